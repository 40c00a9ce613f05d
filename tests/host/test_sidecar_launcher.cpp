/*
 * Runs the runtime launcher against real child processes and loopback servers to pin down how it
 * finds, starts, renews and ends a sidecar, and how the owner of a listening port is decided. The
 * launcher tests share a fixture: a test chooses what the launched script runs, builds a launcher
 * from the setup, then makes the blocking search on a pool thread while its own event loop serves
 * the in-process servers. The outcome is read from the returned endpoint, the process list, the
 * files the script records and the captured log lines. The plain tests call the port lookup, the
 * token generator and the HTTP probe without that fixture.
 */
#include "host_test_support.h"
#include "support/nuvra_chat_test_support.h"

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace nuvra_chat::runner;
using namespace nuvra_chat::host_testing;
using nuvra_chat::testing::waitUntil;

namespace
{

// A loopback server run by the test's event loop that answers every request
// with one status and keeps what it was asked.
class StatusServer : public QObject
{
public:
    // A status of 0 makes a server that reads the request and closes the connection without a
    // reply.
    StatusServer(int port, int status) : m_status(status)
    {
        // A constructor cannot use the ASSERT macros, so a port that is already taken marks the
        // test as failed but lets it run on.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, quint16(port)));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // drained until it returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // One readyRead is counted as one request, which holds as long as a short GET
                    // arrives in one piece.
                    const QByteArray request = socket->readAll();
                    requests.append(QString::fromLatin1(request));
                    // The zero Content-Length tells the client that the reply is complete after
                    // the blank line, so it need not wait for a body.
                    if (m_status > 0)
                        socket->write("HTTP/1.1 " + QByteArray::number(m_status) + " X\r\nContent-Length: 0\r\n\r\n");
                    // This closes only after the bytes just written have gone out, so the reply is
                    // not cut off.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    int count(const QString &path) const
    {
        int n = 0;
        for (const QString &request : requests)
            n += request.startsWith(QStringLiteral("GET %1 ").arg(path)) ? 1 : 0;
        return n;
    }
    // In order of arrival. Declared before the server, so it outlives the server and the sockets
    // that are its children, whose handlers append here.
    QStringList requests;

private:
    QTcpServer m_server;
    int m_status;
};

// Runs a blocking launcher call on a pool thread while this thread's event
// loop keeps the test's servers answering.
template <typename F> auto inBackground(F work)
{
    // Callers capture the launcher's shared pointer by value, so the pool thread holds a reference
    // of its own for as long as the call runs.
    auto future = QtConcurrent::run(std::move(work));
    EXPECT_TRUE(waitUntil([&future] { return future.isFinished(); }));
    // If the wait above timed out, this still blocks until the work ends, so nothing the work
    // captured by reference can go away under it.
    return future.result();
}

QStringList argumentLines(const QString &file)
{
    QString text = readFile(file);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Fixture for the tests that need a launcher. Ports and settings have to be changed before the
// launcher is built; the environment may also change afterwards, since the lookups read it again
// at each call, which the two lookup tests rely on.
class LauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a sidecar to start.
        ASSERT_FALSE(fakeSidecarPath().isEmpty());
        // Relative paths from the environment resolve under "cwd", and "support" holds the default
        // runtime folder when no variable names one.
        for (const char *folder : {"bin", "cwd", "support", "runtime"})
            QDir().mkpath(setup.path(QString::fromLatin1(folder)));
        // Keeps the sidecar's session and log under this test's own folder. The expected log path
        // below depends on this value.
        setup.environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), setup.path(QStringLiteral("runtime")));
    }

    // The sidecar the launcher starts: a script recording its command line,
    // then the fake sidecar itself.
    void useRecordingFake(const QString &thenRun = fakeSidecarPath())
    {
        // Each call rewrites the same script, so a test can change what the next launch runs by
        // calling this again. The variable puts the script ahead of the other places where a
        // binary is looked for.
        setup.environment.insert(
            QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"),
            writeSidecarScript(setup.path(QStringLiteral("sidecar.sh")), argsFile(), launchesFile(), thenRun));
    }
    QString argsFile() const { return setup.path(QStringLiteral("args.txt")); }
    QString launchesFile() const { return setup.path(QStringLiteral("launches.txt")); }
    QString logFile() const { return setup.path(QStringLiteral("runtime/logs/desktop_sidecar.log")); }
    // The offset counts from the first candidate port: base(0) is where the search begins, base(1)
    // the port after it.
    QString base(int offset) const { return baseURLOfPort(setup.ports.first + offset); }

    void TearDown() override
    {
        // Null when SetUp failed, since TearDown runs even then.
        if (launcher) {
            // Copied first, because terminating empties the launcher's list and the processes
            // still have to be waited for. Only the current launcher is covered: a test that
            // replaces it must have ended the earlier one's processes itself.
            const auto pids = launcher->launchedProcessIds();
            launcher->terminateLaunchedProcesses();
            for (const pid_t pid : pids)
                waitForChildExit(pid, nuvra_chat::testing::defaultWaitMs);
        }
    }

    // Declared before the launcher and so destroyed after it, while the launcher may still use the
    // log and folders set up here.
    TestLauncherSetup setup;
    std::shared_ptr<RuntimeDeepLinkLauncher> launcher;
};

} // namespace

// A sidecar that accepts the launcher's token is used as it is: its address comes back, no process
// is listed and the recording script has left no file. The launcher is built first because the
// running fake must be given the token that launcher made.
TEST_F(LauncherTest, FindsARunningSidecarThatTakesTheRunnersToken)
{
    useRecordingFake();
    launcher = setup.makeLauncher();
    RunningFake running(setup.ports.first, launcher->nativeRuntimeToken(), setup.path(QStringLiteral("runtime")));

    const QVariantMap endpoint = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    EXPECT_EQ(endpoint.value(QStringLiteral("baseURL")).toString(), base(0));
    EXPECT_EQ(endpoint.value(QStringLiteral("apiToken")).toString(), launcher->nativeRuntimeToken());
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    EXPECT_FALSE(QFile::exists(launchesFile()));

    // Quit leaves a sidecar that was only found alone.
    launcher->terminateLaunchedProcesses();
    EXPECT_EQ(launcher->requestStatus(base(0), QStringLiteral("/health"), std::nullopt), 200);
    EXPECT_TRUE(running.isRunning());
}

TEST_F(LauncherTest, SkipsASidecarOfAnotherTokenLaunchesOnTheNextPortAndEndsItAtQuit)
{
    useRecordingFake();
    launcher = setup.makeLauncher();
    const QString token = launcher->nativeRuntimeToken();
    // Holds the first port but does not accept our token, so the search has to move on to base(1)
    // and must leave this process running.
    RunningFake foreign(setup.ports.first, QStringLiteral("another-token-0123456789abcdef"),
                        setup.path(QStringLiteral("runtime")));
    // A descriptor the runner holds open without close-on-exec must not
    // reach the sidecar.
    const QString markerPath = setup.path(QStringLiteral("marker"));
    const int marker = ::open(markerPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(marker, 0);

    // The empty first argument names no address, so the search starts at the first candidate port.
    const SidecarSearch found = inBackground([l = launcher, token] { return l->ensureSidecar(QString(), token); });
    EXPECT_EQ(found.baseURL, base(1));
    EXPECT_TRUE(found.found);
    // Asked directly on this thread: the launched sidecar is a process of its own and does not
    // need this event loop to answer.
    EXPECT_EQ(launcher->requestStatus(base(1), QStringLiteral("/account"), token), 200);
    // The whole command line in its exact order, with the address of the second port, first + 1,
    // and the token last.
    EXPECT_EQ(
        argumentLines(argsFile()),
        (QStringList{QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(setup.ports.first + 1),
                     QStringLiteral("--runtime-dir"), setup.path(QStringLiteral("runtime")),
                     QStringLiteral("--log-level"), QStringLiteral("OFF"), QStringLiteral("--api-token"), token}));
    // Kept for the checks after the launcher has been told to end its processes, when its own list
    // is empty.
    const auto pids = launcher->launchedProcessIds();
    ASSERT_EQ(pids.size(), 1);
    // Each entry in this folder is a link to what one descriptor of the sidecar has open, so an
    // inherited marker would show as a link to its path. QDir::System is needed to list links to
    // sockets and pipes as well.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pids.first()));
    for (const QString &entry : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries))
        EXPECT_NE(QFileInfo(fds.filePath(entry)).symLinkTarget(), markerPath) << "fd " << entry.toStdString();
    ::close(marker);

    launcher->terminateLaunchedProcesses();
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    // The exit is awaited before the log is read, so the line about SIGTERM has been written by
    // then.
    EXPECT_TRUE(waitForChildExit(pids.first(), nuvra_chat::testing::defaultWaitMs));
    EXPECT_TRUE(readFile(logFile()).contains(QStringLiteral("received SIGTERM")));
    // Ending covers the launcher's own processes; the one it merely passed over keeps running and
    // answering.
    EXPECT_TRUE(foreign.isRunning());
    EXPECT_EQ(launcher->requestStatus(base(0), QStringLiteral("/health"), std::nullopt), 200);
}

TEST_F(LauncherTest, LaunchesOnTheFirstPortWhenNothingRunsAndAppendsToTheLog)
{
    useRecordingFake();
    QDir().mkpath(setup.path(QStringLiteral("runtime/logs")));
    // Set with chmod because the mode mkpath gives depends on the umask. Both folders now start
    // out readable by others, which the mode check below needs.
    for (const char *folder : {"runtime", "runtime/logs"})
        ::chmod(QFile::encodeName(setup.path(QString::fromLatin1(folder))).constData(), 0755);
    QFile earlier(logFile());
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier start\n");
    // Closed before the launch so that the line is on disk when the sidecar's output is added
    // behind it.
    earlier.close();
    launcher = setup.makeLauncher();

    const QVariantMap endpoint = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    EXPECT_EQ(endpoint.value(QStringLiteral("baseURL")).toString(), base(0));
    EXPECT_TRUE(endpoint.value(QStringLiteral("found")).toBool());
    EXPECT_FALSE(endpoint.value(QStringLiteral("portsHeldByAnotherUser")).toBool());
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
    // Entry 1 is the value that follows "--addr".
    EXPECT_EQ(argumentLines(argsFile()).value(1), QStringLiteral("127.0.0.1:%1").arg(setup.ports.first));
    // The launch returned once the sidecar answered "/account", so its line is there.
    EXPECT_TRUE(waitUntil([this] { return readFile(logFile()).contains(QStringLiteral("GET /account")); }))
        << readFile(logFile()).toStdString();
    // The earlier text is still at the start, so the launch appended to the log and did not
    // truncate it.
    EXPECT_TRUE(readFile(logFile()).startsWith(QStringLiteral("earlier start\n")));
    // Where the sidecar keeps its session and its log, made open to others by
    // an earlier start, is this user's alone now.
    for (const char *folder : {"runtime", "runtime/logs"}) {
        // lstat looks at the entry itself and does not follow a link, so a link to a private
        // folder would not pass for one.
        struct stat info = {};
        ASSERT_EQ(::lstat(QFile::encodeName(setup.path(QString::fromLatin1(folder))).constData(), &info), 0);
        // The mask leaves just the nine permission bits: the 0755 set above must have become 0700,
        // which takes read and search from group and others.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // A second resolution finds the sidecar the first one started.
    const QVariantMap again = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    EXPECT_EQ(again.value(QStringLiteral("baseURL")).toString(), base(0));
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
}

TEST_F(LauncherTest, ASidecarThatStoppedAnsweringIsEndedAndARenewalLaunchesAFreshOneOnItsPort)
{
    useRecordingFake();
    launcher = setup.makeLauncher();
    // The result tells whether there was anything to end: false with no launch yet, true further
    // down once a process has been ended.
    EXPECT_FALSE(inBackground([l = launcher] { return l->endLaunchedSidecars(); })) << "none launched yet";
    const QVariantMap first = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    ASSERT_TRUE(first.value(QStringLiteral("found")).toBool());
    // A copy, so that the old process id can be compared with the new one after the list has
    // changed.
    const QList<pid_t> launched = launcher->launchedProcessIds();
    ASSERT_EQ(launched.size(), 1);

    // Stopped: it holds its port and answers nothing, not even SIGTERM.
    ASSERT_EQ(::kill(launched.first(), SIGSTOP), 0);
    // SIGTERM stays pending while a process is stopped, but SIGKILL ends it all the same. The call
    // has to go on to SIGKILL, which is the signal 9 reported below.
    EXPECT_TRUE(inBackground([l = launcher] { return l->endLaunchedSidecars(); }));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty()) << "collected, so its port is free";
    EXPECT_EQ(launcher->launchedSidecarExit(), QStringLiteral("ended by signal 9"));

    // The first port comes back because the old process no longer holds it. Had it still been
    // listening without answering, the search would have moved on to base(1).
    const QVariantMap renewed = inBackground([l = launcher] { return l->renewNativeEndpoint(); });
    EXPECT_TRUE(renewed.value(QStringLiteral("found")).toBool());
    EXPECT_EQ(renewed.value(QStringLiteral("baseURL")).toString(), base(0));
    ASSERT_EQ(launcher->launchedProcessIds().size(), 1);
    // Another process id shows that this is a fresh launch and not the stopped process resumed.
    EXPECT_NE(launcher->launchedProcessIds().first(), launched.first());
    EXPECT_EQ(launcher->requestStatus(base(0), QStringLiteral("/account"), launcher->nativeRuntimeToken()), 200);
}

// Two searches with the same token run at once. Each could find the port free and launch, so the
// launcher has to make one of them wait for, or find, what the other started.
TEST_F(LauncherTest, OverlappingRunsStartOneSidecarForOnePort)
{
    useRecordingFake();
    launcher = setup.makeLauncher();
    const QString token = QStringLiteral("shared-link-token-0123456789");
    // Each task holds its own reference to the launcher, so it stays alive even if the wait below
    // fails and the test returns early.
    auto first = QtConcurrent::run([l = launcher, token] { return l->ensureSidecar(QString(), token); });
    auto second = QtConcurrent::run([l = launcher, token] { return l->ensureSidecar(QString(), token); });
    ASSERT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }));
    EXPECT_EQ(first.result().baseURL, base(0));
    EXPECT_EQ(second.result().baseURL, base(0));
    // Counted by the script itself, so a second process that started and quickly lost the port
    // would show here too.
    EXPECT_EQ(readFile(launchesFile()), QStringLiteral("launch\n"));
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
}

// A program of this user on the first port that answers neither probe (one
// that says 404, one that hangs and says nothing): the port is taken, and the
// sidecar is launched on the next one.
TEST_F(LauncherTest, AListenerOfThisUserThatAnswersNeitherProbeKeepsItsPort)
{
    useRecordingFake();
    // Both rounds use the same fixture and ports, so each has to clean up what it started before
    // the next begins.
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "hangs" : "answers 404");
        launcher = setup.makeLauncher();
        const QString token = launcher->nativeRuntimeToken();
        // Only the listener this round needs is constructed. It is destroyed at the end of the
        // round, which frees the first port for the next one.
        std::optional<StatusServer> answering;
        std::optional<HungListener> hung;
        if (hangs) {
            hung.emplace(setup.ports.first);
            ASSERT_TRUE(hung->isListening());
        } else {
            answering.emplace(setup.ports.first, 404);
        }
        // Without this, the second round could read the command line recorded by the first.
        QFile::remove(argsFile());

        const SidecarSearch found =
            inBackground([l = launcher, token] { return l->ensureSidecar(QString(), token); });
        EXPECT_EQ(found.baseURL, base(1));
        EXPECT_TRUE(found.found);
        EXPECT_EQ(argumentLines(argsFile()).value(1), QStringLiteral("127.0.0.1:%1").arg(setup.ports.first + 1));
        EXPECT_EQ(launcher->requestStatus(base(1), QStringLiteral("/account"), token), 200);
        EXPECT_TRUE(setup.log.lines().contains(
            QStringLiteral("Nuvra Chat runtime start skipped %1: a program there does not answer").arg(base(0))));

        const auto pids = launcher->launchedProcessIds();
        ASSERT_EQ(pids.size(), 1);
        // The process must be gone before the next round, which expects base(1) to be free again
        // and puts a new launcher in this one's place, out of TearDown's reach.
        launcher->terminateLaunchedProcesses();
        ASSERT_TRUE(waitForChildExit(pids.first(), nuvra_chat::testing::defaultWaitMs));
    }
}

// A launched sidecar that exited without answering is no sidecar: the reply
// says none was found, and how it ended is left for the app to read. One
// still running when the wait ends is taken as still starting.
TEST_F(LauncherTest, ALaunchThatExitsWithoutAnsweringIsNoSidecarAndOneStillStartingIsKept)
{
    const QString slow = writeSleeperScript(setup.path(QStringLiteral("slow.sh")), 600);
    // Records its launch and exits.
    useRecordingFake(QString());
    launcher = setup.makeLauncher();
    const SidecarSearch exited =
        inBackground([l = launcher] { return l->ensureSidecar(QString(), QStringLiteral("t-0123456789")); });
    EXPECT_FALSE(exited.found);
    EXPECT_FALSE(exited.portsHeldByAnotherUser);
    // Even a failed search names an address, the first port's, so callers must look at found and
    // not at whether the address is empty.
    EXPECT_EQ(exited.baseURL, base(0));
    EXPECT_EQ(readFile(launchesFile()), QStringLiteral("launch\n")) << "the search ends with it";
    EXPECT_EQ(launcher->launchedSidecarExit(), QStringLiteral("exited with status 0"));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty()) << "collected once read";
    // The whole log is compared: one failure line and no word about further ports.
    EXPECT_EQ(setup.log.lines(),
              QStringList{QStringLiteral(
                  "Nuvra Chat runtime start failed: the runtime launched for %1 exited without answering")
                              .arg(base(0))});

    // Runs without answering for as long as the launcher waits.
    useRecordingFake(slow);
    auto settings = setup.settings();
    // Four polls one millisecond apart keep the wait short; the script is still running when they
    // are used up.
    settings.readinessPolls = 4;
    settings.readinessInterval = std::chrono::milliseconds(1);
    // Replaces the launcher of the first half, whose process has already exited and been
    // collected, so nothing is left behind.
    launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);
    const SidecarSearch starting =
        inBackground([l = launcher] { return l->ensureSidecar(QString(), QStringLiteral("t-0123456789")); });
    // Found is true although nothing has answered: a launched process that is still alive after
    // the last poll counts as a sidecar.
    EXPECT_TRUE(starting.found);
    EXPECT_EQ(starting.baseURL, base(0));
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
}

TEST_F(LauncherTest, APortHeldByAnotherUserIsSkippedAndNeverGetsTheToken)
{
    useRecordingFake();
    auto settings = setup.settings();
    const int squatted = setup.ports.first;
    // Stands in for a second user on the machine: the first port is reported as someone else's,
    // while the others get the real lookup.
    settings.portOwner = [squatted](quint16 port) {
        return port == squatted ? PortOwner::OtherUser : loopbackPortOwner(port);
    };
    launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);
    // It answers 200 to anything, as a program posing as the sidecar would.
    StatusServer squatter(squatted, 200);

    const QVariantMap endpoint = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    EXPECT_EQ(endpoint.value(QStringLiteral("baseURL")).toString(), base(1));
    // A link that names the squatted port is no different.
    const QString linkToken = QStringLiteral("link-token-0123456789abcdef");
    // Naming the port in the call does not exempt it from the owner check, so the result must be
    // some other address.
    EXPECT_NE(inBackground([l = launcher, this, linkToken] { return l->ensureSidecar(base(0), linkToken); }).baseURL,
              base(0));
    // No request at all arrived, not even a probe without a token, so the owner is checked before
    // anything is sent to the port.
    EXPECT_TRUE(squatter.requests.isEmpty()) << squatter.requests.join(u'|').toStdString();
    EXPECT_TRUE(setup.log.lines().contains(
        QStringLiteral("Nuvra Chat runtime start skipped %1: another user listens there").arg(base(0))));
}

TEST_F(LauncherTest, WhenAnotherUserHoldsEveryPortNothingIsLaunchedAndTheReplySaysSo)
{
    useRecordingFake();
    auto settings = setup.settings();
    // Every candidate port is refused, whoever really listens there.
    settings.portOwner = [](quint16) { return PortOwner::OtherUser; };
    launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);

    const QVariantMap endpoint = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    // The address is only where to look again: nothing of the user's answers there.
    EXPECT_EQ(endpoint.value(QStringLiteral("baseURL")).toString(), base(0));
    EXPECT_FALSE(endpoint.value(QStringLiteral("found")).toBool());
    // This flag sets the case apart from a launch that failed, where found is false as well but
    // the flag stays false.
    EXPECT_TRUE(endpoint.value(QStringLiteral("portsHeldByAnotherUser")).toBool());
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    EXPECT_TRUE(setup.log.lines().contains(
        QStringLiteral("Nuvra Chat runtime start failed: another user's programs hold the runtime's ports")));
}

TEST_F(LauncherTest, APortTakenByAnotherUserWhileTheSidecarStartsIsLeftForTheNext)
{
    useRecordingFake();
    auto settings = setup.settings();
    // The first port is free when looked at, and taken as soon as the launch
    // began: the launcher's own record of the launch flips it, so the test
    // does not depend on how fast the launched process starts.
    const int first = setup.ports.first;
    // The callback is written before the launcher exists, so it gets a shared slot that is filled
    // in afterwards. The slot holds a weak pointer because the launcher keeps the callback: a
    // strong one would make the launcher own itself and never be destroyed.
    const auto launched = std::make_shared<std::weak_ptr<RuntimeDeepLinkLauncher>>();
    // Asked about the first port before the launch, the process list is empty and the answer is
    // None, so the sidecar is started. Asked again while it starts, the list has one entry and the
    // answer becomes OtherUser. The second port is reported as None throughout.
    settings.portOwner = [first, launched](quint16 port) {
        const auto l = launched->lock();
        return port == first && l && !l->launchedProcessIds().isEmpty() ? PortOwner::OtherUser : PortOwner::None;
    };
    launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);
    *launched = launcher;
    const SidecarSearch found =
        inBackground([l = launcher] { return l->ensureSidecar(QString(), QStringLiteral("t-0123456789")); });
    EXPECT_EQ(found.baseURL, base(1));
    EXPECT_TRUE(found.found);
    // The launch on the taken port was ended; the one on the next port runs.
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
    // The record now shows the second launch, on the port after the one given up.
    EXPECT_EQ(argumentLines(argsFile()).value(1), QStringLiteral("127.0.0.1:%1").arg(first + 1));
    EXPECT_TRUE(setup.log.lines().contains(
        QStringLiteral("Nuvra Chat runtime start skipped %1: another user listens there").arg(base(0))));
}

TEST(PortOwner, ListenersThatTakeTheConnectionCountWithTheirUser)
{
    constexpr quint16 port = 8799;
    // An invented user id handed to the function under test, so the result does not depend on who
    // runs the tests. Rows with 1001 belong to somebody else.
    constexpr uid_t self = 1000;
    // A default argument may not name a local (clang lets it through, the
    // language and GCC do not): the port is given as an offset from it.
    const auto socket = [](const char *address, uid_t uid, bool v6Only = false, quint16 portOffset = 0) {
        return ListeningSocket{QHostAddress(QString::fromLatin1(address)), quint16(port + portOffset), uid, v6Only};
    };
    using enum PortOwner;
    const struct {
        const char *name;
        // With several matching listeners, one of another user decides: the row with both our own
        // and 1001 expects OtherUser, since either might take the connection.
        std::vector<ListeningSocket> sockets;
        PortOwner to127; // for a connection to 127.0.0.1
        PortOwner toV6;  // for a connection to ::1
    } cases[] = {
        {"nothing", {}, None, None},
        {"own on 127.0.0.1", {socket("127.0.0.1", self)}, Self, None},
        {"other on 127.0.0.1", {socket("127.0.0.1", 1001)}, OtherUser, None},
        {"other on every IPv4 address", {socket("0.0.0.0", 1001)}, OtherUser, None},
        {"other on every address of both families", {socket("::", 1001)}, OtherUser, OtherUser},
        {"other on every IPv6 address only", {socket("::", 1001, true)}, None, OtherUser},
        {"own on ::1", {socket("::1", self)}, None, Self},
        {"other on ::1", {socket("::1", 1001)}, None, OtherUser},
        {"other on 127.0.0.1 written as IPv6", {socket("::ffff:127.0.0.1", 1001)}, OtherUser, None},
        {"own and other", {socket("127.0.0.1", self), socket("0.0.0.0", 1001)}, OtherUser, None},
        // Another address, another port: nobody for our connection.
        {"other on 127.0.0.2", {socket("127.0.0.2", 1001)}, None, None},
        {"other on another port", {socket("127.0.0.1", 1001, false, 1)}, None, None},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(portOwnerOf(c.sockets, QHostAddress(QHostAddress::LocalHost), port, self), c.to127) << c.name;
        EXPECT_EQ(portOwnerOf(c.sockets, QHostAddress(QHostAddress::LocalHostIPv6), port, self), c.toV6) << c.name;
    }
}

TEST(PortOwner, TheKernelNamesTheListenersOfAPortAndTheirUsers)
{
    QTcpServer own;
    // No port is given, so the system picks a free one.
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost));
    const ListeningSockets answer = listeningSockets(own.serverPort());
    ASSERT_TRUE(answer.sockets) << answer.failure.toStdString();
    // Exactly one listener is expected, under the effective user id of this process.
    EXPECT_EQ(*answer.sockets,
              (std::vector{ListeningSocket{QHostAddress(QHostAddress::LocalHost), own.serverPort(), ::geteuid()}}));
    EXPECT_EQ(loopbackPortOwner(own.serverPort()), PortOwner::Self);
    // Read before closing, because a closed QTcpServer reports port 0.
    const quint16 closed = own.serverPort();
    own.close();
    EXPECT_EQ(loopbackPortOwner(closed), PortOwner::None);

    // A listener on ::1 is this user's for connections to ::1 only (where
    // the machine has IPv6 at all).
    QTcpServer ownV6;
    if (ownV6.listen(QHostAddress::LocalHostIPv6)) {
        EXPECT_EQ(loopbackPortOwner(QHostAddress(QHostAddress::LocalHostIPv6), ownV6.serverPort()), PortOwner::Self);
        EXPECT_EQ(loopbackPortOwner(ownV6.serverPort()), PortOwner::None);
    }

    // Another user's listener, where the test may become another user: a
    // child that turns into "nobody" and listens.
    if (::geteuid() != 0)
        return;
    // Carries the port number from the child, where the system chooses it, to the parent.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child keeps to plain system calls and leaves with _exit, so it does not run the exit
    // handlers or flush the buffers it copied from the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The group has to change first: once setuid has given up root, setgid would no longer be
        // allowed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so bind takes any free one and getsockname then writes the chosen
        // number back into this structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ::_exit(3);
        // The socket address holds the port in network byte order; the parent expects it in the
        // machine's own order.
        const quint16 bound = ntohs(address.sin_port);
        if (::write(ready[1], &bound, sizeof bound) != ssize_t(sizeof bound))
            ::_exit(4);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    quint16 foreign = 0;
    // The parent has closed its own write end, so if the child exits early the read returns 0
    // instead of waiting forever, and told becomes false.
    const bool told = ::read(ready[0], &foreign, sizeof foreign) == ssize_t(sizeof foreign);
    ::close(ready[0]);
    // Looked up while the child is still listening, but checked only after it has been killed and
    // collected, so a failed assertion cannot leave it running.
    const PortOwner owner = told ? loopbackPortOwner(foreign) : PortOwner::None;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(told) << "the child could not listen as another user";
    EXPECT_EQ(owner, PortOwner::OtherUser);
}

// Qt's message handler is a plain function pointer, so the lambda installed below cannot capture a
// local list. This static one is reachable without a capture.
static QStringList &capturedWarnings()
{
    static QStringList warnings;
    return warnings;
}

TEST(PortOwner, WithoutTheKernelsAnswerTheOwnerIsUnknownAndTheLogSaysWhyOnce)
{
    // No descriptor left for the look's socket: the limit at the lowest free one.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor number. Closing it again makes that number the one
    // the next socket would get.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If the lowest free descriptor is 7, a
    // limit of 7 permits 0 to 6, so the next socket call fails although descriptors already open
    // keep working.
    tight.rlim_cur = rlim_t(lowest);
    capturedWarnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { capturedWarnings().append(text); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Only the lookups run under the tight limit. Their results are stored and checked after the
    // limit and the message handler are restored, because reporting a failure may need a
    // descriptor itself.
    const ListeningSockets answer = listeningSockets(8799);
    const PortOwner first = loopbackPortOwner(8799);
    const PortOwner second = loopbackPortOwner(8799);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    qInstallMessageHandler(previous);

    EXPECT_FALSE(answer.sockets);
    EXPECT_TRUE(answer.failure.startsWith(QStringLiteral("socket: "))) << answer.failure.toStdString();
    // Cannot tell is not nobody (the guard refuses the connection), and the
    // reason is told once while it stays the same.
    EXPECT_EQ(first, PortOwner::Unknown);
    EXPECT_EQ(second, PortOwner::Unknown);
    // Two owner lookups failed for the same reason, yet one warning was logged.
    ASSERT_EQ(capturedWarnings().size(), 1) << capturedWarnings().join(u'|').toStdString();
    EXPECT_TRUE(capturedWarnings().front().contains(answer.failure)) << capturedWarnings().front().toStdString();
}

TEST_F(LauncherTest, WithoutAnExecutableEveryCandidateLogsAndTheDefaultComesBack)
{
    // Present but not executable: falls through to the other places.
    const QString notExecutable = setup.path(QStringLiteral("bin/not-executable"));
    QFile file(notExecutable);
    // Opening for writing creates the file without any execute permission.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), notExecutable);
    // Four candidate ports, set before the launcher is built; the expected log has one line for
    // each of them.
    setup.ports = freePortRange(4);
    launcher = setup.makeLauncher();

    const QVariantMap endpoint = inBackground([l = launcher] { return l->resolveNativeEndpoint(); });
    // With nothing launched on any port, the address falls back to the first one.
    EXPECT_EQ(endpoint.value(QStringLiteral("baseURL")).toString(), base(0));
    EXPECT_EQ(setup.log.lines(),
              QStringList(4, QStringLiteral("Nuvra Chat runtime start failed: sidecar binary not found")));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
}

// Files are added from the least to the most preferred place, and each usable one must take over
// from the last. The order that results is the environment variable, then the program's folder,
// then the x86_64 build folder, then the aarch64 one. One launcher serves all steps, so the answer
// is worked out afresh at each call.
TEST_F(LauncherTest, ExecutableLookupOrder)
{
    launcher = setup.makeLauncher();
    const auto makeExecutable = [this](const QString &relative, bool executable) {
        const QString path = setup.path(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        file.setPermissions(executable ? (QFile::ReadOwner | QFile::ExeOwner) : QFile::ReadOwner);
        return path;
    };
    // With no file in any of the places there is no path at all.
    EXPECT_EQ(launcher->sidecarBinaryPath(), std::nullopt);

    const QString aarch64 =
        makeExecutable(QStringLiteral("cwd/build/sidecars/linux-aarch64/nuvra_chat-whatsmeow"), true);
    EXPECT_EQ(launcher->sidecarBinaryPath(), aarch64);
    const QString x86 = makeExecutable(QStringLiteral("cwd/build/sidecars/linux-x86_64/nuvra_chat-whatsmeow"), true);
    // With both build folders filled, x86_64 wins over aarch64.
    EXPECT_EQ(launcher->sidecarBinaryPath(), x86);
    makeExecutable(QStringLiteral("bin/nuvra_chat-whatsmeow"), false);
    EXPECT_EQ(launcher->sidecarBinaryPath(), x86);
    const QString beside = makeExecutable(QStringLiteral("bin/nuvra_chat-whatsmeow"), true);
    EXPECT_EQ(launcher->sidecarBinaryPath(), beside);

    makeExecutable(QStringLiteral("cwd/tools/plain"), false);
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), QStringLiteral("tools/plain"));
    // A variable that names a file without execute permission is passed over, and the search goes
    // on to the other places instead of failing.
    EXPECT_EQ(launcher->sidecarBinaryPath(), beside);
    const QString relative = makeExecutable(QStringLiteral("cwd/tools/sidecar"), true);
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), QStringLiteral("tools/sidecar"));
    // The relative value resolves against the working folder, and comes first now that its file
    // can be executed.
    EXPECT_EQ(launcher->sidecarBinaryPath(), relative);
}

TEST_F(LauncherTest, RuntimeDirectoryFromTheEnvironmentOrTheDataFolder)
{
    launcher = setup.makeLauncher();
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), QStringLiteral("rt"));
    // A relative value is taken from the working folder, so "rt" becomes "cwd/rt".
    EXPECT_EQ(launcher->runtimeDirectory().path, setup.path(QStringLiteral("cwd/rt")));
    setup.environment.remove(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"));
    EXPECT_EQ(launcher->runtimeDirectory().path, setup.path(QStringLiteral("support/NuvraChat")));

    auto settings = setup.settings();
    settings.applicationSupportDir = [] { return QString(); };
    // The binary can be found but no runtime folder can, so the launch below fails for want of the
    // folder and not of the program.
    settings.environment = [](const char *name) {
        return QByteArray(name) == "NUVRA_CHAT_SIDECAR_BIN" ? fakeSidecarPath() : QString();
    };
    auto withoutFolder = std::make_shared<RuntimeDeepLinkLauncher>(settings);
    EXPECT_FALSE(withoutFolder->runtimeDirectory().error.isEmpty());
    EXPECT_FALSE(withoutFolder->launchSidecar(base(0), QStringLiteral("t")));
    // One line and no more: the launch stops at the missing folder.
    ASSERT_EQ(setup.log.lines().size(), 1);
    EXPECT_TRUE(setup.log.lines().first().startsWith(QStringLiteral("Nuvra Chat runtime start failed: ")));
}

TEST(RuntimeToken, FortyThreeBase64UrlCharactersMadeOnce)
{
    // 43 characters of six bits are what 32 bytes take in base64 without padding: 42 characters
    // carry 252 bits and the last one the remaining 4.
    const auto check = [](const QString &token) {
        EXPECT_EQ(token.size(), 43);
        for (const QChar c : token)
            EXPECT_TRUE(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) << token.toStdString();
    };
    // The random source is the one setting filled in here; making a token needs none of the
    // others.
    LauncherSettings settings;
    settings.secureRandom = kernelRandomBytes;
    RuntimeDeepLinkLauncher launcher(settings);
    const QString token = launcher.nativeRuntimeToken();
    check(token);
    // The same launcher hands out one token for its whole life, while a second launcher with the
    // same settings makes another.
    EXPECT_EQ(launcher.nativeRuntimeToken(), token);
    EXPECT_NE(RuntimeDeepLinkLauncher(settings).nativeRuntimeToken(), token);

    // A failing source is replaced by another secure one, never by a weak one.
    const QString fallback = generateRuntimeToken([](std::span<std::byte>) { return false; });
    check(fallback);
    // Two tokens made after a failed source differ, so the replacement is not a fixed value.
    EXPECT_NE(fallback, generateRuntimeToken([](std::span<std::byte>) { return false; }));

    // A token goes to the sidecar as the argument after "--api-token": it
    // never begins with "-", whatever the first byte (0xF8..0xFB would make
    // the first character "-"), and the rest of it is the source's.
    for (const unsigned first : {0xF8u, 0xFBu, 0xFCu, 0x00u}) {
        // The first character is the top six bits of the first byte. 0xF8 and 0xFB both shifted
        // right by two give 62, which is "-"; 0xFC gives 63, which is "_", and 0x00 gives 0, which
        // is "A".
        const QString drawn = generateRuntimeToken([first](std::span<std::byte> buffer) {
            std::fill(buffer.begin(), buffer.end(), std::byte{0x5a});
            buffer[0] = std::byte(first);
            return true;
        });
        check(drawn);
        EXPECT_FALSE(drawn.startsWith(QLatin1Char('-'))) << drawn.toStdString();
        // The first byte reaches into the first two characters, six bits in one and two in the
        // next. From the third on, only the 0x5a bytes count, so both tokens must agree there.
        EXPECT_EQ(drawn.mid(2), generateRuntimeToken([](std::span<std::byte> buffer) {
                                    std::fill(buffer.begin(), buffer.end(), std::byte{0x5a});
                                    return true;
                                }).mid(2));
    }
}

TEST(RuntimeProbe, AuthorizationHeaderOnlyWithANonEmptyToken)
{
    const int port = freePortRange(1).first;
    // Served by this thread's event loop, so the probes have to run in the background: made here,
    // they would block the server they wait for.
    StatusServer server(port, 200);
    const QString base = baseURLOfPort(port);
    const auto probe = [&](const std::optional<QString> &token) {
        return inBackground([base, token] {
            return requestStatus(base, QStringLiteral("/account"), token, std::chrono::milliseconds(2000));
        });
    };
    EXPECT_EQ(probe(QStringLiteral("abc")), 200);
    EXPECT_EQ(probe(std::nullopt), 200);
    EXPECT_EQ(probe(QString()), 200);
    // A token that would add header lines of its own is never sent.
    EXPECT_EQ(probe(QStringLiteral("abc\r\nX-Injected: 1")), std::nullopt);
    // Four probes but three requests: the token with a line break was refused before anything
    // reached the server.
    ASSERT_EQ(server.requests.size(), 3);
    // The line breaks on both sides show that the header stands on a line of its own and ends
    // right after the token.
    EXPECT_TRUE(server.requests[0].contains(QStringLiteral("\r\nAuthorization: Bearer abc\r\n")));
    EXPECT_FALSE(server.requests[1].contains(QStringLiteral("Authorization")));
    EXPECT_FALSE(server.requests[2].contains(QStringLiteral("Authorization")));
}

TEST(RuntimeProbe, SilenceAndRefusalGiveNoStatus)
{
    const int port = freePortRange(1).first;
    // Status 0: the request is read and the connection closed without a status line, which must
    // give no status and not some number.
    StatusServer silent(port, 0);
    QElapsedTimer timer;
    timer.start();
    const auto status = inBackground([port] {
        return requestStatus(baseURLOfPort(port), QStringLiteral("/health"), std::nullopt,
                             std::chrono::milliseconds(150));
    });
    EXPECT_EQ(status, std::nullopt);
    // A wide margin over the 150 ms allowed to the probe, so a slow machine does not fail the test
    // but a probe that ignores its limit does.
    EXPECT_LT(timer.elapsed(), 2000);

    // A port that was just found free, with nobody listening, so the connection is refused. No
    // server of this thread is involved, so the call can be made directly.
    const int closed = freePortRange(1).first;
    EXPECT_EQ(
        requestStatus(baseURLOfPort(closed), QStringLiteral("/health"), std::nullopt, std::chrono::milliseconds(500)),
        std::nullopt);
}
