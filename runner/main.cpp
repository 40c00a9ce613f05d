#include "nuvra_chat_app_delegate.h"
#include "nuvra_chat_main_window.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_runtime_start_dialog.h"
#include "nuvra_chat_single_instance.h"

#include <QApplication>
#include <QTimer>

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
    if (forwardToRunningInstance(instanceName, urls))
        return 0;

    const auto launcher = RuntimeDeepLinkLauncher::shared();
    AppDelegate delegate(launcher);
    delegate.watchTerminationSignals();

    MainWindow window(launcher);
    launcher->setConfirmation(runtimeStartDialog(&window));
    delegate.addWindow(&window);

    SingleInstanceServer instanceServer;
    QObject::connect(&instanceServer, &SingleInstanceServer::requestReceived, &delegate,
                     &AppDelegate::handleInstanceRequest);
    instanceServer.listen(instanceName);

    window.show();
    if (!urls.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, urls] { delegate.openUrls(urls); });
    const int status = app.exec();
    delegate.applicationWillTerminate();
    return status;
}
