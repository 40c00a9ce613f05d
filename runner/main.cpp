#include "app/nuvra_chat_app_entry.h"
#include "data/ai/routines/nuvra_chat_routine_background.h"
#include "nuvra_chat_app_delegate.h"
#include "nuvra_chat_desktop_activation.h"
#include "nuvra_chat_main_window.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "nuvra_chat_plugin_registry.h"
#include "nuvra_chat_process_arguments.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_runtime_start_dialog.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "nuvra_chat_single_instance.h"
#include "utils/nuvra_chat_window_keyboard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace
{

// The names that place the application's data folder: the window and the
// background pass must find the same cache and lock file.
void setApplicationNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
}

bool wantsBackgroundRoutines(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--run-due-routines") == 0)
            return true;
    }
    return false;
}

// `nuvra_chat --run-due-routines`: one background pass over due routines,
// without a window (and without a display), then exit.
int runDueRoutines(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setApplicationNames();
    // A cloud backend on loopback gets the session only after a look at who
    // listens there, as in the window.
    nuvra_chat::runner::installSidecarListenerGuard(nuvra_chat::runner::RuntimeDeepLinkLauncher::shared());
    nuvra_chat::engine::PluginRegistry::instance().registerPlugin(
        QString::fromLatin1(nuvra_chat::native_secrets::NuvraChatNativeSecretsPlugin::pluginName),
        &nuvra_chat::native_secrets::NuvraChatNativeSecretsPlugin::registerWith);
    return nuvra_chat::nuvraChatRoutineBackgroundCallbackDispatcher();
}

// Hands the start's links to a running instance. The exit status when this
// process is done: it handed them over, or it must not go on as a second
// instance beside one that refused them.
// The options of this start shape a new instance (Qt's platform and style
// options among them): the running one is left as it is, and says so.
std::optional<int> handToRunningInstance(const QString &instanceName, const QStringList &urls,
                                         const QStringList &options)
{
    using Outcome = nuvra_chat::runner::ForwardResult::Outcome;
    const auto result = nuvra_chat::runner::forwardToRunningInstance(instanceName, urls);
    switch (result.outcome) {
    case Outcome::NoInstance:
        return std::nullopt;
    case Outcome::Forwarded:
        if (!options.isEmpty())
            std::fprintf(stderr, "Nuvra Chat is already running: %s left alone (options apply when it starts)\n",
                         qUtf8Printable(options.join(QLatin1Char(' '))));
        return 0;
    case Outcome::Refused:
        break;
    }
    std::fprintf(stderr, "Nuvra Chat is already running and did not take this start: %s\n",
                 qUtf8Printable(result.error));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace nuvra_chat::runner;

    // Before anything else: a link on the command line (a sign-in link holds
    // an account's tokens) leaves what other users can read of it.
    ProcessArguments arguments(argc, argv);
    if (wantsBackgroundRoutines(arguments.argc(), arguments.argv()))
        return runDueRoutines(arguments.argc(), arguments.argv());
    // A desktop session may end the app while it starts (loading the
    // platform, opening the cache): the signal then quits it the normal way
    // once its event loop runs.
    installTerminationSignalHandlers();

    QApplication app(arguments.argc(), arguments.argv());
    setApplicationNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Nuvra Chat"));
    QApplication::setDesktopFileName(QString::fromLatin1(desktopApplicationId));

    // The links among the arguments are opened (the desktop entry passes
    // one); none asks for the window.
    const QStringList urls = linksAmong(QApplication::arguments().mid(1));
    const QString instanceName = defaultInstanceServerName();
    const QStringList options = arguments.options();
    if (const auto status = handToRunningInstance(instanceName, urls, options))
        return *status;
    SingleInstanceServer instanceServer;
    if (!instanceServer.listen(instanceName)) {
        // Another instance may have come up since the first look.
        if (const auto status = handToRunningInstance(instanceName, urls, options))
            return *status;
        std::fprintf(stderr,
                     "Nuvra Chat cannot receive later starts (%s); links opened later start a second instance\n",
                     qUtf8Printable(instanceName.isEmpty() ? QStringLiteral("no private folder for its socket")
                                                           : instanceServer.errorString()));
    }

    // The cache key's stretching takes a good part of a start: it runs while
    // the appearance and the backend client are prepared.
    nuvra_chat::engine::PluginRegistry::instance().registerPlugin(
        QString::fromLatin1(nuvra_chat::native_secrets::NuvraChatNativeSecretsPlugin::pluginName),
        &nuvra_chat::native_secrets::NuvraChatNativeSecretsPlugin::registerWith);
    nuvra_chat::startNuvraChatCacheOpening();

    // The backend client exists before any sign-in link can arrive.
    nuvra_chat::prepareNuvraChatProcess();

    const auto launcher = RuntimeDeepLinkLauncher::shared();
    installSidecarListenerGuard(launcher);
    AppDelegate delegate(launcher);
    delegate.setAppLinkHandler(&nuvra_chat::handleNuvraChatAppLink);
    delegate.watchTerminationSignals();

    MainWindow window(launcher);
    launcher->setConfirmation(runtimeStartDialog(&window));
    delegate.addWindow(&window);

    QObject::connect(&instanceServer, &SingleInstanceServer::requestReceived, &delegate,
                     &AppDelegate::handleInstanceRequest);
    // The desktop hands links over the session bus where it can (the entry
    // is DBusActivatable): no process with the link on its command line.
    DesktopActivationService activation;
    QObject::connect(&activation, &DesktopActivationService::requestReceived, &delegate,
                     &AppDelegate::handleInstanceRequest);
    if (!activation.registerOn(QDBusConnection::sessionBus()))
        std::fprintf(stderr, "Nuvra Chat takes no links over the session bus (no bus, or its name is taken)\n");

    // Where no window manager hands the keyboard to a new window, the first
    // keys would otherwise reach nobody.
    nuvra_chat::showWithKeyboard(&window);
    if (!urls.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, urls] { delegate.openUrls(urls); });
    const int status = app.exec();
    // The services end before the window: pending cache writes land and the
    // cache is closed.
    const bool servicesEnded = nuvra_chat::finishNuvraChatRootWidget(window.centralWidget());
    delegate.applicationWillTerminate();
    if (!servicesEnded) {
        // A step past its limit still runs (the database thread may be
        // writing): nothing it uses is destroyed under it. What was
        // committed is in the cache, and the next start completes the rest.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
