#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QWidget;

namespace nuvra_chat::runner
{

class RuntimeDeepLinkLauncher;

// Catches SIGTERM, SIGINT and SIGHUP (once per process; later calls only
// report whether it worked). Called first thing in main: a signal that comes
// while the app is still starting is kept until an AppDelegate watches for
// it, instead of ending the process by the signal's default action.
bool installTerminationSignalHandlers();

// The arguments of a start that are links to open: those of the app's own
// scheme ("nuvrachat:"), the only links it opens. An option ("--name"), an
// empty argument (a script's "$1" with nothing in it) or any other text is
// none: a start that brings no link asks for the window, as a start with no
// argument does.
QStringList linksAmong(const QStringList &arguments);

// The application's side of the desktop: keeps running in the tray without
// a window (and quits with the window where there is no tray), brings the
// window back, hands opened links to the launcher and ends the launched
// sidecars at quit.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(std::shared_ptr<RuntimeDeepLinkLauncher> launcher, QObject *parent = nullptr);
    ~AppDelegate() override;

    const std::shared_ptr<RuntimeDeepLinkLauncher> &runtimeDeepLinkLauncher() const { return m_launcher; }

    // The windows a reopen request brings back, in order. Each gets the
    // Quit action (Ctrl+Q), in its menu bar when it is a main window;
    // closing one quits the app when no tray holds it.
    void addWindow(QWidget *window);
    bool hasVisibleWindows() const;

    // Always true: every window is shown, restored when minimized, raised
    // and given the keyboard, also one that is shown but covered by others.
    bool applicationShouldHandleReopen();
    // "Quit", Ctrl+Q anywhere in the app: the normal way out (drafts are
    // saved and the launched sidecars ended as on any quit).
    QAction *quitAction() const { return m_quit; }
    // Whether a tray can hold the app while no window is shown; the
    // desktop's answer unless a test says otherwise.
    void setTrayAvailability(std::function<bool()> available) { m_trayAvailable = std::move(available); }
    // Takes the links the app itself handles (true when it took one).
    void setAppLinkHandler(std::function<bool(const QString &)> handler) { m_appLinkHandler = std::move(handler); }
    // Each URL in order to the app's link handler, else the launcher's `handle`.
    void openUrls(const QStringList &urls);
    // A later start's request: its links, or a reopen when it brought none.
    void handleInstanceRequest(const QStringList &urls);
    // Ends the sidecars the launcher started; nothing waits for them.
    void applicationWillTerminate();

    // "Show" and "Quit" (the icon shows only where a tray exists).
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QMenu *trayMenu() const { return m_trayMenu.get(); }

    // SIGTERM, SIGINT and SIGHUP quit the application the normal way, so
    // that the launched sidecars are ended; one that came before this call
    // quits it as soon as the event loop runs.
    void watchTerminationSignals();

signals:
    // A termination signal arrived; the application is quitting.
    void terminationRequested();
    // Quit was chosen, or the window closed with no tray to hold the app.
    void quitRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createTrayIcon();
    void requestQuit();

    std::shared_ptr<RuntimeDeepLinkLauncher> m_launcher;
    std::function<bool(const QString &)> m_appLinkHandler;
    QList<QPointer<QWidget>> m_windows;
    std::unique_ptr<QMenu> m_trayMenu;
    QSystemTrayIcon *m_tray = nullptr;
    QAction *m_quit = nullptr;
    std::function<bool()> m_trayAvailable;
    QSocketNotifier *m_signalNotifier = nullptr;
};

} // namespace nuvra_chat::runner
