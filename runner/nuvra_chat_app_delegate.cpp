#include "nuvra_chat_app_delegate.h"

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra_chat::runner
{

namespace
{

// Written by the signal handler, read on the main thread: the only thing a
// handler may safely do is write a byte.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool installSignalPipe()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return false;
    // A signal's byte waits here until the event loop reads it.
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    return true;
}

} // namespace

bool installTerminationSignalHandlers()
{
    static const bool installed = installSignalPipe();
    return installed;
}

AppDelegate::AppDelegate(std::shared_ptr<RuntimeDeepLinkLauncher> launcher, QObject *parent)
    : QObject(parent), m_launcher(std::move(launcher))
{
    // Closing the main window keeps the app and its sidecars running.
    QApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    createTrayIcon();
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::createTrayIcon()
{
    m_trayMenu = std::make_unique<QMenu>();
    QAction *show = m_trayMenu->addAction(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("nuvra_chat-tray-show"));
    connect(show, &QAction::triggered, this, [this] { applicationShouldHandleReopen(false); });
    QAction *quit = m_trayMenu->addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("nuvra_chat-tray-quit"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    m_tray = new QSystemTrayIcon(this);
    // The app's own icon once the app has set it for its windows.
    m_tray->setIcon(QApplication::windowIcon().isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)
                                                        : QApplication::windowIcon());
    m_tray->setToolTip(QStringLiteral("Nuvra Chat"));
    m_tray->setContextMenu(m_trayMenu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            applicationShouldHandleReopen(hasVisibleWindows());
    });
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_tray->show();
}

void AppDelegate::addWindow(QWidget *window)
{
    m_windows.append(window);
}

bool AppDelegate::hasVisibleWindows() const
{
    for (const auto &window : m_windows) {
        if (window && window->isVisible())
            return true;
    }
    return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (hasVisibleWindows)
        return true;
    for (const auto &window : std::as_const(m_windows)) {
        if (!window)
            continue;
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
    }
    return true;
}

void AppDelegate::openUrls(const QStringList &urls)
{
    for (const QString &url : urls) {
        if (m_appLinkHandler && m_appLinkHandler(url))
            continue;
        m_launcher->handle(url);
    }
}

void AppDelegate::handleInstanceRequest(const QStringList &urls)
{
    if (urls.isEmpty())
        applicationShouldHandleReopen(hasVisibleWindows());
    else
        openUrls(urls);
}

void AppDelegate::applicationWillTerminate()
{
    m_launcher->terminateLaunchedProcesses();
}

void AppDelegate::watchTerminationSignals()
{
    if (!installTerminationSignalHandlers() || m_signalNotifier)
        return;
    m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        emit terminationRequested();
        QCoreApplication::quit();
    });
}

} // namespace nuvra_chat::runner
