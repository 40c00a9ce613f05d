#include "nuvra_chat_app_delegate.h"
#include "nuvra_chat_main_window.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_runtime_start_dialog.h"
#include "nuvra_chat_single_instance.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace
{

// Hands the start's links to a running instance. The exit status when this
// process is done: it handed them over, or it must not go on as a second
// instance beside one that refused them.
std::optional<int> handToRunningInstance(const QString &instanceName, const QStringList &urls)
{
    using Outcome = nuvra_chat::runner::ForwardResult::Outcome;
    const auto result = nuvra_chat::runner::forwardToRunningInstance(instanceName, urls);
    switch (result.outcome) {
    case Outcome::NoInstance:
        return std::nullopt;
    case Outcome::Forwarded:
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

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QApplication::setApplicationDisplayName(QStringLiteral("Nuvra Chat"));
    QApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    QApplication::setDesktopFileName(QStringLiteral("nuvra_chat"));

    // Every argument left after Qt's own is a URL to open (the desktop entry
    // passes one link).
    const QStringList urls = QApplication::arguments().mid(1);
    const QString instanceName = defaultInstanceServerName();
    if (const auto status = handToRunningInstance(instanceName, urls))
        return *status;
    SingleInstanceServer instanceServer;
    if (!instanceServer.listen(instanceName)) {
        // Another instance may have come up since the first look.
        if (const auto status = handToRunningInstance(instanceName, urls))
            return *status;
        std::fprintf(stderr,
                     "Nuvra Chat cannot receive later starts (%s); links opened later start a second instance\n",
                     qUtf8Printable(instanceName.isEmpty() ? QStringLiteral("no private folder for its socket")
                                                           : instanceServer.errorString()));
    }

    const auto launcher = RuntimeDeepLinkLauncher::shared();
    AppDelegate delegate(launcher);
    delegate.watchTerminationSignals();

    MainWindow window(launcher);
    launcher->setConfirmation(runtimeStartDialog(&window));
    delegate.addWindow(&window);

    QObject::connect(&instanceServer, &SingleInstanceServer::requestReceived, &delegate,
                     &AppDelegate::handleInstanceRequest);

    window.show();
    if (!urls.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, urls] { delegate.openUrls(urls); });
    const int status = app.exec();
    delegate.applicationWillTerminate();
    return status;
}
