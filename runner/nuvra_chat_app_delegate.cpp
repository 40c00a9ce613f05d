#include "nuvra_chat_app_delegate.h"

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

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
    // Closing the main window keeps the app and its sidecars running while
    // a tray holds it; without one, the delegate quits (eventFilter).
    QApplication::setQuitOnLastWindowClosed(false);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    m_trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    m_quit = new QAction(QStringLiteral("Quit"), this);
    m_quit->setObjectName(QStringLiteral("nuvra_chat-quit"));
    // Ctrl+Q by name: the platform's standard Quit keys are none on some
    // desktops.
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Also while a viewer or dialog window of the app has the keyboard.
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_quit, &QAction::triggered, this, &AppDelegate::requestQuit);
    createTrayIcon();
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::createTrayIcon()
{
    m_trayMenu = std::make_unique<QMenu>();
    QAction *show = m_trayMenu->addAction(QStringLiteral("Show"));
    show->setObjectName(QStringLiteral("nuvra_chat-tray-show"));
    connect(show, &QAction::triggered, this, [this] { applicationShouldHandleReopen(); });
    QAction *quit = m_trayMenu->addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("nuvra_chat-tray-quit"));
    connect(quit, &QAction::triggered, this, &AppDelegate::requestQuit, Qt::QueuedConnection);

    m_tray = new QSystemTrayIcon(this);
    // The app's own icon once the app has set it for its windows.
    m_tray->setIcon(QApplication::windowIcon().isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)
                                                        : QApplication::windowIcon());
    m_tray->setToolTip(QStringLiteral("Nuvra Chat"));
    m_tray->setContextMenu(m_trayMenu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            applicationShouldHandleReopen();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_tray->show();
}

void AppDelegate::addWindow(QWidget *window)
{
    m_windows.append(window);
    window->addAction(m_quit);
    if (auto *main = qobject_cast<QMainWindow *>(window)) {
        QMenu *menu = main->menuBar()->addMenu(QStringLiteral("Nuvra Chat"));
        menu->setObjectName(QStringLiteral("nuvra_chat-app-menu"));
        menu->addAction(m_quit);
    }
    window->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    // Without a tray nothing would be left on screen to bring the window
    // back or quit: closing it is quitting. Queued, so the close completes
    // first and the quit takes the usual way out of the event loop.
    if (event->type() == QEvent::Close && !(m_trayAvailable && m_trayAvailable()) &&
        m_windows.contains(qobject_cast<QWidget *>(watched)))
        QMetaObject::invokeMethod(this, &AppDelegate::requestQuit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void AppDelegate::requestQuit()
{
    emit quitRequested();
    QCoreApplication::quit();
}

bool AppDelegate::hasVisibleWindows() const
{
    for (const auto &window : m_windows) {
        if (window && window->isVisible())
            return true;
    }
    return false;
}

bool AppDelegate::applicationShouldHandleReopen()
{
    // Whatever the windows look like to Qt: a minimized window counts as
    // visible, and a visible one may be covered by others.
    for (const auto &window : std::as_const(m_windows)) {
        if (!window)
            continue;
        // Only the minimized state goes: a maximized window stays so.
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        // Asked of the window itself even when Qt counts it active already
        // (QWidget::activateWindow then asks nothing): without a window
        // manager the display may have given the keyboard to nobody.
        if (QWindow *handle = window->windowHandle())
            handle->requestActivate();
        else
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

QStringList linksAmong(const QStringList &arguments)
{
    QStringList links;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("nuvrachat:"), Qt::CaseInsensitive))
            links.append(argument);
    }
    return links;
}

void AppDelegate::handleInstanceRequest(const QStringList &urls)
{
    // A start of an older build, or the desktop's Open, may still bring an
    // empty argument or an option.
    const QStringList links = linksAmong(urls);
    if (links.isEmpty())
        applicationShouldHandleReopen();
    else
        openUrls(links);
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
