#include "host_test_support.h"
#include "support/nuvra_chat_test_support.h"

#include "nuvra_chat_app_delegate.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_runtime_start_dialog.h"
#include "nuvra_chat_single_instance.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

using namespace nuvra_chat::runner;
using namespace nuvra_chat::host_testing;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::waitUntil;

namespace
{

const QString goodLink =
    QStringLiteral("nuvrachat://runtime/start?token=link-token-0123456789abcdefXYZ&return=http://localhost/");

QString runnerPath()
{
    return QStringLiteral(NUVRA_CHAT_RUNNER_BIN);
}

QAction *trayAction(AppDelegate &delegate, const char *name)
{
    return delegate.trayMenu()->findChild<QAction *>(QString::fromLatin1(name));
}

// The processes whose parent is this one, exited or not.
QSet<pid_t> childProcessIds()
{
    QSet<pid_t> children;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString stat = readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        // "pid (name) state ppid ...": the name may hold spaces.
        const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.size() > 1 && fields[1] == self)
            children.insert(pid_t(entry.toInt()));
    }
    return children;
}

class DesktopShellTest : public ::testing::Test
{
protected:
    // Links handled by a test may still be probing in the background.
    void TearDown() override
    {
        waitForLauncherRuns();
        drainEvents();
    }
    TestLauncherSetup setup{1};
    std::shared_ptr<RuntimeDeepLinkLauncher> launcher = setup.makeLauncher();
};

// Runs the real executable with its own runtime folder, so that it looks
// for the running instance where the test listens.
class RunnerProcess
{
public:
    RunnerProcess(const QString &runtimeDir, const QStringList &arguments,
                  QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Should it fail to hand over and start for real, it stays out of the
        // user's folders and keyring.
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            environment.insert(QString::fromLatin1(name), runtimeDir + QStringLiteral("/home"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        process.setProcessEnvironment(environment);
        process.setProgram(runnerPath());
        process.setArguments(arguments);
        process.setProcessChannelMode(channels);
        process.start();
    }
    ~RunnerProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool finished() const { return process.state() == QProcess::NotRunning; }
    QProcess process;
};

} // namespace

TEST_F(DesktopShellTest, ClosingTheWindowKeepsTheAppInTheTrayAndReopenBringsItBack)
{
    AppDelegate delegate(launcher);
    delegate.setTrayAvailability([] { return true; });
    int quits = 0;
    QObject::connect(&delegate, &AppDelegate::quitRequested, [&quits] { ++quits; });
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    QMainWindow window;
    delegate.addWindow(&window);
    window.show();
    ASSERT_TRUE(delegate.hasVisibleWindows());

    // With a visible window a reopen keeps it shown.
    EXPECT_TRUE(delegate.applicationShouldHandleReopen());
    EXPECT_TRUE(window.isVisible());

    window.close();
    drainEvents();
    EXPECT_FALSE(delegate.hasVisibleWindows());
    EXPECT_EQ(quits, 0) << "the tray holds the app";
    EXPECT_TRUE(delegate.applicationShouldHandleReopen());
    EXPECT_TRUE(window.isVisible());

    window.close();
    trayAction(delegate, "nuvra_chat-tray-show")->trigger();
    EXPECT_TRUE(window.isVisible());

    window.close();
    delegate.handleInstanceRequest({});
    EXPECT_TRUE(window.isVisible());
}

// Where no tray can hold the app, nothing would be left on screen once the
// window closes: closing it quits. Ctrl+Q and the window's menu quit in
// every case.
TEST_F(DesktopShellTest, WithoutATrayClosingTheWindowQuitsAndCtrlQOrTheMenuQuitsAlways)
{
    for (const bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        AppDelegate delegate(launcher);
        delegate.setTrayAvailability([tray] { return tray; });
        int quits = 0;
        QObject::connect(&delegate, &AppDelegate::quitRequested, [&quits] { ++quits; });
        QMainWindow window;
        delegate.addWindow(&window);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(waitUntil([&window] { return window.isActiveWindow(); }));

        QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits, 1) << "Ctrl+Q";

        const QList<QAction *> menus = window.menuBar()->actions();
        ASSERT_EQ(menus.size(), 1);
        ASSERT_NE(menus.first()->menu(), nullptr);
        EXPECT_EQ(menus.first()->text(), QStringLiteral("Nuvra Chat"));
        QAction *quit = nullptr;
        for (QAction *action : menus.first()->menu()->actions()) {
            if (action->text() == QStringLiteral("Quit"))
                quit = action;
        }
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        quit->trigger();
        EXPECT_EQ(quits, 2) << "the menu's Quit";

        window.close();
        drainEvents();
        EXPECT_EQ(quits, tray ? 2 : 3) << "closing the window";
    }
}

TEST_F(DesktopShellTest, ASecondStartRestoresAMinimizedWindowAndRaisesACoveredOne)
{
    AppDelegate delegate(launcher);
    QMainWindow window;
    delegate.addWindow(&window);
    window.showMaximized();
    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    // A minimized window is still visible to Qt: the second start must not
    // take it for one that is on screen.
    ASSERT_TRUE(delegate.hasVisibleWindows());
    delegate.handleInstanceRequest({});
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isMaximized()) << "it comes back as it was";
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(waitUntil([&window] { return window.isActiveWindow(); }));

    // Covered by another window that has the keyboard.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitUntil([&other] { return other.isActiveWindow(); }));
    delegate.handleInstanceRequest({});
    EXPECT_TRUE(waitUntil([&window] { return window.isActiveWindow(); }));
}

TEST_F(DesktopShellTest, TrayOffersShowAndQuit)
{
    AppDelegate delegate(launcher);
    QStringList texts;
    for (const QAction *action : delegate.trayMenu()->actions())
        texts.append(action->text());
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Show"), QStringLiteral("Quit")}));
    EXPECT_EQ(delegate.trayIcon()->contextMenu(), delegate.trayMenu());

    // The tray shows the icon the app set for its windows.
    QPixmap mark(32, 32);
    mark.fill(Qt::darkCyan);
    QApplication::setWindowIcon(QIcon(mark));
    AppDelegate withIcon(launcher);
    EXPECT_EQ(withIcon.trayIcon()->icon().pixmap(32).toImage(), QApplication::windowIcon().pixmap(32).toImage());
    QApplication::setWindowIcon(QIcon());
}

TEST_F(DesktopShellTest, OpenedUrlsReachTheLauncherOnceEach)
{
    AppDelegate delegate(launcher);
    delegate.handleInstanceRequest({goodLink, QStringLiteral("https://example.com/")});
    EXPECT_EQ(setup.confirmations, 1);
    EXPECT_EQ(setup.log.lines().count(QStringLiteral("Nuvra Chat runtime start requested")), 1);
}

TEST_F(DesktopShellTest, QuitEndsTheLaunchedSidecars)
{
    const QString script = writeSleeperScript(setup.path(QStringLiteral("sleeper.sh")), 30);
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), script);
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), setup.path(QStringLiteral("runtime")));

    AppDelegate delegate(launcher);
    ASSERT_TRUE(launcher->launchSidecar(baseURLOfPort(setup.ports.first), QStringLiteral("t")));
    const auto pids = launcher->launchedProcessIds();
    ASSERT_EQ(pids.size(), 1);
    delegate.applicationWillTerminate();
    EXPECT_TRUE(waitForChildExit(pids.first(), nuvra_chat::testing::defaultWaitMs));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());

    // A launch that was under way when quit came ends at once.
    const QSet<pid_t> before = childProcessIds();
    EXPECT_FALSE(launcher->launchSidecar(baseURLOfPort(setup.ports.first), QStringLiteral("t")));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    const QSet<pid_t> started = childProcessIds() - before;
    ASSERT_EQ(started.size(), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(*started.begin(), &status, 0), *started.begin());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(DesktopShellTest, TheConfirmationDialogNamesTheReturnHostAndStartsOnlyOnStart)
{
    QMainWindow window;
    const auto confirm = runtimeStartDialog(&window);
    for (const bool pressStart : {true, false}) {
        std::optional<bool> answer;
        confirm(QStringLiteral("<b>web.example.test</b>"), [&answer](bool accepted) { answer = accepted; });
        auto *box = window.findChild<QMessageBox *>(QStringLiteral("nuvra_chat-runtime-start-confirm"));
        ASSERT_NE(box, nullptr);
        // Shown even while the window is closed to the tray.
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_TRUE(box->text().contains(QStringLiteral("<b>web.example.test</b>")));
        EXPECT_FALSE(answer);
        QAbstractButton *button = nullptr;
        for (QAbstractButton *candidate : box->buttons()) {
            if ((candidate->text() == QStringLiteral("Start")) == pressStart)
                button = candidate;
        }
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_TRUE(waitUntil([&answer] { return answer.has_value(); }));
        EXPECT_EQ(*answer, pressStart);
        drainEvents();
        EXPECT_EQ(window.findChild<QMessageBox *>(QStringLiteral("nuvra_chat-runtime-start-confirm")), nullptr);
    }
    EXPECT_FALSE(runtimeStartQuestion(std::nullopt).isEmpty());
}

TEST_F(DesktopShellTest, LinksThatArriveWhileTheUserIsAskedAreIgnoredNotStacked)
{
    QMainWindow window;
    launcher->setConfirmation(runtimeStartDialog(&window));
    // A closed question goes later: only those shown count.
    const auto shownQuestion = [&window]() -> QMessageBox * {
        for (QMessageBox *box : window.findChildren<QMessageBox *>(QStringLiteral("nuvra_chat-runtime-start-confirm")))
            if (box->isVisible())
                return box;
        return nullptr;
    };
    const auto questions = [&window] {
        int shown = 0;
        for (QMessageBox *box : window.findChildren<QMessageBox *>(QStringLiteral("nuvra_chat-runtime-start-confirm")))
            shown += box->isVisible() ? 1 : 0;
        return shown;
    };
    for (int i = 0; i < 30; ++i)
        launcher->handle(goodLink);
    EXPECT_EQ(questions(), 1);
    EXPECT_EQ(setup.log.lines().count(
                  QStringLiteral("Nuvra Chat runtime start ignored: another start waits for the user's answer")),
              29);

    // Once answered, the next link is asked about again.
    shownQuestion()->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(questions(), 0);
    launcher->handle(goodLink);
    EXPECT_EQ(questions(), 1);
    shownQuestion()->button(QMessageBox::Cancel)->click();
    drainEvents();
}

TEST_F(DesktopShellTest, ASecondStartHandsItsLinkToTheRunningInstanceAndExits)
{
    const QString runtimeDir = setup.path(QStringLiteral("xdg"));
    QDir().mkpath(runtimeDir);
    const QString name = QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"));
    // A socket file left by a crashed instance is taken over.
    {
        SingleInstanceServer crashed;
        ASSERT_TRUE(crashed.listen(name));
    }
    QFile stale(name);
    stale.open(QIODevice::WriteOnly);
    stale.close();
    SingleInstanceServer server;
    ASSERT_TRUE(server.listen(name));
    SingleInstanceServer second;
    EXPECT_FALSE(second.listen(name));

    AppDelegate delegate(launcher);
    QMainWindow window;
    delegate.addWindow(&window);
    QList<QStringList> received;
    QObject::connect(&server, &SingleInstanceServer::requestReceived, &delegate,
                     [&received, &delegate](const QStringList &urls) {
                         received.append(urls);
                         delegate.handleInstanceRequest(urls);
                     });

    RunnerProcess withLink(runtimeDir, {goodLink});
    ASSERT_TRUE(waitUntil([&withLink] { return withLink.finished(); }));
    EXPECT_EQ(withLink.process.exitCode(), 0);
    EXPECT_EQ(received, QList<QStringList>{QStringList{goodLink}});
    EXPECT_EQ(setup.confirmations, 1);

    RunnerProcess plain(runtimeDir, {});
    ASSERT_TRUE(waitUntil([&plain] { return plain.finished(); }));
    EXPECT_EQ(plain.process.exitCode(), 0);
    EXPECT_EQ(received.size(), 2);
    EXPECT_TRUE(received.last().isEmpty());
    EXPECT_TRUE(window.isVisible());
}

// A second start hands over only links of the app's own: a script that
// starts the app with "$1" and nothing in it passes an empty argument, and
// an option shapes a new instance only (the start says it left it alone).
// Without a link the running window comes back, as for a start with no
// argument. So does a request that brings no link (the desktop's Open, a
// start of an older build).
TEST_F(DesktopShellTest, ASecondStartHandsOverOnlyLinksAndOtherwiseBringsTheWindowBack)
{
    const QString runtimeDir = setup.path(QStringLiteral("xdg"));
    QDir().mkpath(runtimeDir);
    SingleInstanceServer server;
    ASSERT_TRUE(server.listen(QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"))));
    AppDelegate delegate(launcher);
    QMainWindow window;
    delegate.addWindow(&window);
    window.show();
    QList<QStringList> received;
    QObject::connect(&server, &SingleInstanceServer::requestReceived, &delegate,
                     [&received, &delegate](const QStringList &urls) {
                         received.append(urls);
                         delegate.handleInstanceRequest(urls);
                     });
    // Taken by the app itself, so it asks the user nothing.
    const QString signIn = QStringLiteral("nuvrachat://auth/callback#access_token=a&refresh_token=b");
    const QString option = QStringLiteral("--an-option");
    const struct {
        QStringList arguments;
        QStringList links;
        QString leftAlone;
    } cases[] = {
        {{QString()}, {}, {}},
        {{QString(), QStringLiteral("  ")}, {}, {}},
        {{option}, {}, option},
        // Qt's own options go to Qt, and are as much the new instance's.
        {{QStringLiteral("-style"), QStringLiteral("fusion"), option}, {}, QStringLiteral("-style ") + option},
        {{option, QStringLiteral("https://example.com/"), signIn, QStringLiteral("notes.txt")}, {signIn}, option},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char('|')).toStdString());
        window.showMinimized();
        ASSERT_TRUE(window.isMinimized());
        const qsizetype before = received.size();
        RunnerProcess start(runtimeDir, c.arguments, QProcess::SeparateChannels);
        ASSERT_TRUE(waitUntil([&start] { return start.finished(); }));
        EXPECT_EQ(start.process.exitCode(), 0);
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.last(), c.links) << "handed over: " << received.last().join(u'|').toStdString();
        if (c.links.isEmpty())
            EXPECT_FALSE(window.isMinimized());
        const QString said = QString::fromUtf8(start.process.readAllStandardError());
        if (c.leftAlone.isEmpty())
            EXPECT_FALSE(said.contains(QStringLiteral("left alone"))) << said.toStdString();
        else
            EXPECT_TRUE(said.contains(QStringLiteral("Nuvra Chat is already running: ") + c.leftAlone +
                                      QStringLiteral(" left alone")))
                << said.toStdString();
    }
    window.showMinimized();
    delegate.handleInstanceRequest({QString(), QStringLiteral(" "), option});
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(setup.confirmations, 0);
}

TEST_F(DesktopShellTest, ASecondStartsLinkIsGoneFromItsCommandLineWhileItHandsItOver)
{
    const QString runtimeDir = setup.path(QStringLiteral("xdg"));
    QDir().mkpath(runtimeDir);
    // The running instance as the second start meets it, but one that answers
    // only after the test has read the second start's command line.
    QLocalServer instance;
    instance.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(instance.listen(QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"))));
    QPointer<QLocalSocket> peer;
    QByteArray request;
    QObject::connect(&instance, &QLocalServer::newConnection, &instance, [&] {
        peer = instance.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [&] { request += peer->readAll(); });
    });
    // A sign-in link's tokens, readable by every user through /proc while on the command line.
    const QString signInLink =
        QStringLiteral("nuvrachat://auth/callback#access_token=secret-access-0123&refresh_token=secret-refresh-4567");
    RunnerProcess forwarder(runtimeDir, {QStringLiteral("--an-option"), signInLink});
    ASSERT_TRUE(waitUntil([&] { return peer && !request.isEmpty(); }));
    const QString commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(forwarder.process.processId()));
    EXPECT_TRUE(commandLine.startsWith(runnerPath())) << commandLine.toStdString();
    EXPECT_TRUE(commandLine.contains(QStringLiteral("--an-option"))) << "options stay";
    EXPECT_FALSE(commandLine.contains(QStringLiteral("secret-"))) << commandLine.toStdString();
    EXPECT_FALSE(commandLine.contains(QStringLiteral("nuvrachat:"))) << commandLine.toStdString();
    // The link itself still reaches the instance whole.
    peer->putChar('k');
    peer->flush();
    ASSERT_TRUE(waitUntil([&forwarder] { return forwarder.finished(); }));
    EXPECT_EQ(forwarder.process.exitCode(), 0);
    QDataStream in(request);
    QStringList links;
    in >> links;
    EXPECT_EQ(links, QStringList{signInLink});
}

TEST_F(DesktopShellTest, AnInstanceRequestThatClaimsMoreLinksThanItCouldHoldIsDropped)
{
    const QString runtimeDir = setup.path(QStringLiteral("xdg"));
    QDir().mkpath(runtimeDir);
    const QString name = QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"));
    SingleInstanceServer server;
    ASSERT_TRUE(server.listen(name));
    QList<QStringList> received;
    QObject::connect(&server, &SingleInstanceServer::requestReceived,
                     [&received](const QStringList &urls) { received.append(urls); });

    // A list length near the 32-bit limit with no texts behind it, and one
    // link more than a request may bring.
    for (const QByteArray &header :
         {QByteArray::fromHex("fffffff0"), QByteArray::fromHex("10000000"), QByteArray::fromHex("00000041")}) {
        QLocalSocket socket;
        socket.connectToServer(name);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(header);
        ASSERT_TRUE(socket.waitForBytesWritten(2000));
        EXPECT_TRUE(waitUntil([&socket] { return socket.state() == QLocalSocket::UnconnectedState; }))
            << header.toHex().constData();
    }
    EXPECT_TRUE(received.isEmpty());
    // The instance still serves a well-formed request.
    const QStringList links{goodLink, QStringLiteral("nuvrachat://other")};
    // The sending side blocks; it runs beside this thread's event loop.
    std::future<ForwardResult> forwarded =
        std::async(std::launch::async, [name, links] { return forwardToRunningInstance(name, links); });
    ASSERT_TRUE(
        waitUntil([&forwarded] { return forwarded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(forwarded.get().outcome, ForwardResult::Outcome::Forwarded);
    EXPECT_EQ(received, QList<QStringList>{links});
}

TEST_F(DesktopShellTest, ASecondStartWhoseLinksTheInstanceCannotTakeExitsWithAMessage)
{
    const QString runtimeDir = setup.path(QStringLiteral("xdg"));
    QDir().mkpath(runtimeDir);
    SingleInstanceServer server;
    ASSERT_TRUE(server.listen(QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"))));
    QList<QStringList> received;
    QObject::connect(&server, &SingleInstanceServer::requestReceived,
                     [&received](const QStringList &urls) { received.append(urls); });

    // Five links of 120 KB: more than the instance takes in one request.
    const QString longLink = goodLink + QStringLiteral("&pad=") + QString(120 * 1024, QLatin1Char('x'));
    RunnerProcess tooLong(runtimeDir, QStringList(5, longLink), QProcess::SeparateChannels);
    ASSERT_TRUE(waitUntil([&tooLong] { return tooLong.finished(); }));
    EXPECT_EQ(tooLong.process.exitCode(), 1);
    EXPECT_TRUE(tooLong.process.readAllStandardError().contains("did not take this start"));
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(DesktopShellTest, WithoutARuntimeFolderTheSocketLivesInAFolderOnlyThisUserCanEnter)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(setup.path(QStringLiteral("tmp"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(setup.path(QStringLiteral("cache"))));
    QDir().mkpath(setup.path(QStringLiteral("tmp")));
    const QString privateFolder = setup.path(QStringLiteral("tmp/nuvra_chat-%1").arg(::getuid()));
    const QString cacheFolder = setup.path(QStringLiteral("cache/nuvra_chat-instance"));
    const auto modeOf = [](const QString &path) {
        struct stat info = {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };

    EXPECT_EQ(defaultInstanceServerName(), privateFolder + QStringLiteral("/instance"));
    EXPECT_EQ(modeOf(privateFolder), 0700);
    // A folder of this user left open to others is closed again.
    ::chmod(QFile::encodeName(privateFolder).constData(), 0777);
    EXPECT_EQ(defaultInstanceServerName(), privateFolder + QStringLiteral("/instance"));
    EXPECT_EQ(modeOf(privateFolder), 0700);
    SingleInstanceServer server;
    EXPECT_TRUE(server.listen(defaultInstanceServerName())) << server.errorString().toStdString();

    // A link planted under the name, or a folder of another user, is not
    // used: the user's cache folder serves instead.
    QDir(privateFolder).removeRecursively();
    ASSERT_TRUE(QFile::link(setup.path(QStringLiteral("tmp")), privateFolder));
    EXPECT_EQ(defaultInstanceServerName(), cacheFolder + QStringLiteral("/instance"));
    EXPECT_EQ(modeOf(cacheFolder), 0700);
    if (::getuid() == 0) {
        QFile::remove(privateFolder);
        QDir().mkpath(privateFolder);
        ASSERT_EQ(::chown(QFile::encodeName(privateFolder).constData(), 65534, 65534), 0);
        EXPECT_EQ(defaultInstanceServerName(), cacheFolder + QStringLiteral("/instance"));
    }

    const auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_RUNTIME_DIR", savedRuntime);
    restore("TMPDIR", savedTmp);
    restore("XDG_CACHE_HOME", savedCache);
}

TEST_F(DesktopShellTest, TerminationSignalsQuitTheApplication)
{
    AppDelegate delegate(launcher);
    delegate.watchTerminationSignals();
    int requests = 0;
    QObject::connect(&delegate, &AppDelegate::terminationRequested, [&requests] { ++requests; });
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        const int before = requests;
        ::raise(signalNumber);
        EXPECT_TRUE(waitUntil([&] { return requests == before + 1; })) << signalNumber;
    }
}

// What the signal pipe keeps: a signal caught before the delegate watches
// waits there and quits once it does. That `main` catches signals from its
// top, before the platform and the cache are loaded, only a run of the real
// program shows: the scenario AnAppEndedWhileItStartsQuitsCleanlyAndStartsAgain.
TEST_F(DesktopShellTest, ATerminationSignalCaughtBeforeTheWatchQuitsOnceItStarts)
{
    ASSERT_TRUE(installTerminationSignalHandlers());
    ::raise(SIGTERM);
    AppDelegate delegate(launcher);
    int requests = 0;
    QObject::connect(&delegate, &AppDelegate::terminationRequested, [&requests] { ++requests; });
    delegate.watchTerminationSignals();
    EXPECT_TRUE(waitUntil([&] { return requests == 1; }));
}
