// A generated account of 2,000 chats and 200,000 messages, served by the fake
// sidecar on a thread of its own: the time from the sync engine's start until
// every message is in the encrypted cache (through the real event stream and
// the encrypted file, opened the way the app opens it), then the latency from
// one live message event to the watch emission that shows it. Every
// connection the sidecar's client makes is looked at by the kernel before its
// first byte, as in the app; the time that took is printed beside the sync's.
// During the flood it watches the write-ahead log's file and the database
// thread: the log's largest size and the longest single stretch of work on the
// thread (a job or a checkpoint), which every job behind it waits for. Then
// small requests one after another, as the sync's fetches go: how many a
// second, and what each costs (its connection and look included).
//
// Then (as root, which can play another user) five child processes that
// become "nobody" hold 95,000 idle listening sockets, and the flood runs again
// on a fresh cache: the guard's time per request and its share of the sync
// with them, against the first run without; and the look itself, on a
// connection, asked many times with and without them.

#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_master_key.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "support/nuvra_chat_bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QTcpServer>
#include <QTcpSocket>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace nuvra_chat;
using namespace std::chrono_literals;
using nuvra_chat::bench::runToEnd;
using nuvra_chat::fake_sidecar::FakeSidecarData;
using nuvra_chat::fake_sidecar::FakeSidecarServer;

namespace
{

constexpr int chatCount = 2000;
constexpr int messageCount = 200'000;
constexpr int liveMessages = 200;
constexpr int backToBackRequests = 2000;
const QString token = QStringLiteral("bench-token");

qint64 steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
}

// Rows are only ever added while the benchmark runs, so the largest row id
// is the row count, read without a scan.
qint64 cachedMessages(NuvraChatLocalDb &db)
{
    const auto rows = runToEnd(db.customSelect(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) AS n FROM messages")));
    return rows.front().readInt(QStringLiteral("n"));
}

// The fake sidecar lives on its own thread; everything it does is asked of
// it there.
class SidecarThread
{
public:
    SidecarThread()
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        run([this] {
            m_server = new FakeSidecarServer(token);
            m_server->setKeepAliveInterval(0ms);
            m_server->data() = FakeSidecarData::generatedAccount(chatCount, messageCount,
                                                                 QDateTime::currentDateTimeUtc().addSecs(-3600));
            m_server->setStreamsHistoryOnRequest(true);
            if (!m_server->listen())
                fail("the fake sidecar cannot listen");
            m_baseUrl = m_server->baseUrl();
        });
    }
    ~SidecarThread()
    {
        run([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
    }

    template <typename F> void run(F work) { QMetaObject::invokeMethod(&m_anchor, work, Qt::BlockingQueuedConnection); }
    // Stamps the moment the event is handed to the open streams.
    void pushStamped(const Json &event, std::atomic<qint64> *pushedAt)
    {
        QMetaObject::invokeMethod(
            &m_anchor,
            [this, event, pushedAt] {
                pushedAt->store(steadyNanos());
                m_server->pushEvent(event);
            },
            Qt::QueuedConnection);
    }
    int requestCount()
    {
        int count = 0;
        run([&] { count = int(m_server->requests().size()); });
        return count;
    }
    int messageFetches()
    {
        int count = 0;
        run([&] {
            for (const auto &request : m_server->requests())
                count += request.path.endsWith(QLatin1String("/messages")) ? 1 : 0;
        });
        return count;
    }
    QString baseUrl() const { return m_baseUrl; }

private:
    QThread m_thread;
    QObject m_anchor;
    FakeSidecarServer *m_server = nullptr;
    QString m_baseUrl;
};

Json liveMessage(const QString &chatId, int n, const QDateTime &at)
{
    const std::string chat = toStd(chatId);
    return Json{{"type", "message"},
                {"message",
                 {{"id", "live-" + std::to_string(n)},
                  {"account_id", "default"},
                  {"chat_id", chat},
                  {"sender_jid", chat},
                  {"timestamp", toStd(at.toString(Qt::ISODateWithMs))},
                  {"direction", "incoming"},
                  {"type", "text"},
                  {"text", "Live message " + std::to_string(n)},
                  {"key_remote_jid", chat}}},
                {"chat",
                 {{"id", chat},
                  {"account_id", "default"},
                  {"jid", chat},
                  {"last_message_at", toStd(at.toString(Qt::ISODateWithMs))}}}};
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Idle listening sockets of another user: `processes` children that become
// "nobody", each on a loopback address of its own (127.0.0.2 on), holding up
// to `perProcess` ports from 20000 on. Killed with the object.
class OtherUsersListeners
{
public:
    OtherUsersListeners(int processes, int perProcess)
    {
        for (int p = 0; p < processes; ++p) {
            int ready[2];
            if (::pipe(ready) != 0)
                fail("no pipe for a listener process");
            const pid_t child = ::fork();
            if (child < 0)
                fail("cannot start a listener process");
            if (child == 0) {
                // Only calls that are safe after a fork in a threaded process.
                ::close(ready[0]);
                const rlimit files{rlim_t(perProcess + 64), rlim_t(perProcess + 64)};
                constexpr uid_t nobody = 65534;
                if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 ||
                    ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
                    ::_exit(2);
                int held = 0;
                for (int port = 20000; port < 65536 && held < perProcess; ++port) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(uint16_t(port));
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(p));
                    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                        ::listen(fd, 1) == 0)
                        ++held;
                    else if (fd >= 0)
                        ::close(fd);
                }
                (void)!::write(ready[1], &held, sizeof held);
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            m_children.push_back(child);
            int held = 0;
            if (::read(ready[0], &held, sizeof held) == sizeof held)
                m_held += held;
            ::close(ready[0]);
        }
    }
    ~OtherUsersListeners()
    {
        for (const pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    int held() const { return m_held; }

private:
    std::vector<pid_t> m_children;
    int m_held = 0;
};

// The look a request's connection gets, asked `times` over on one connection
// to a listener of this user; and the look at listeners before a connection
// (the speech socket's and the loopback cloud's), for comparison. Microseconds.
struct LookCost {
    double connection = 0;
    double listeners = 0;
};
LookCost measureLooks(int times)
{
    QTcpServer own;
    if (!own.listen(QHostAddress::LocalHost))
        fail("cannot listen for the look's measure");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, own.serverPort());
    if (!socket.waitForConnected(10'000))
        fail("cannot connect for the look's measure");
    NuvraChatSidecarListenerGuard &guard = NuvraChatSidecarListenerGuard::instance();
    const NuvraChatSidecarListenerGuard::ConnectionEnds ends{socket.localAddress(), socket.localPort(),
                                                             socket.peerAddress(), socket.peerPort()};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < times; ++i) {
        if (guard.connectionReceiver(ends) != NuvraChatSidecarListenerGuard::Listener::ThisUser)
            fail("the look did not find this user's listener");
    }
    LookCost cost;
    cost.connection = double(clock.nsecsElapsed()) / 1e3 / times;
    const QUrl address(QStringLiteral("http://127.0.0.1:%1").arg(own.serverPort()));
    const int listenerTimes = std::max(1, times / 50);
    clock.restart();
    for (int i = 0; i < listenerTimes; ++i)
        guard.tokenReceiver(address);
    cost.listeners = double(clock.nsecsElapsed()) / 1e3 / listenerTimes;
    return cost;
}

// The sync of the generated account from a fake sidecar of its own into a
// fresh cache (in the XDG_DATA_HOME of the moment it is made).
class SyncRun
{
public:
    SyncRun()
        : db(runToEnd(openNuvraChatCacheDb())), accountApi(QUrl(sidecar.baseUrl()), token),
          dataApi(QUrl(sidecar.baseUrl()), token), bus(token, QUrl(sidecar.baseUrl())),
          engine(accountApi, dataApi, *db, bus.events())
    {
        // The first statement creates the schema; it is not part of the sync.
        cachedMessages(*db);
        db->takeServerStats();
    }

    // Until every message is cached.
    void flood()
    {
        const NuvraChatSidecarListenerGuard::LookTime before = NuvraChatSidecarListenerGuard::instance().lookTime();
        const QString logFile = nuvraChatCacheDbFilePath() + QStringLiteral("-wal");
        QElapsedTimer clock;
        clock.start();
        runToEnd(engine.start());
        while (cachedMessages(*db) < messageCount) {
            if (clock.elapsed() > 600'000)
                fail("the history did not arrive within ten minutes");
            largestLog = std::max(largestLog, QFileInfo(logFile).size());
            pause(10);
        }
        floodSeconds = double(clock.nsecsElapsed()) / 1e9;
        const NuvraChatSidecarListenerGuard::LookTime after = NuvraChatSidecarListenerGuard::instance().lookTime();
        guard = {after.looks - before.looks, after.spent - before.spent};
        requests = sidecar.requestCount();
        largestLog = std::max(largestLog, QFileInfo(logFile).size());
        stats = db->takeServerStats();
    }

    void printGuard(const char *label) const
    {
        const double guardMs = double(guard.spent.count()) / 1e6;
        std::printf("  %s: every message cached after %.2f s; in the listener guard %.3f ms (%.4f %%), %lld "
                    "looks for %d requests, %.1f us per look, %.1f us per request\n",
                    label, floodSeconds, guardMs, 100.0 * guardMs / (floodSeconds * 1000.0),
                    static_cast<long long>(guard.looks), requests,
                    guard.looks > 0 ? 1000.0 * guardMs / double(guard.looks) : 0.0,
                    requests > 0 ? 1000.0 * guardMs / double(requests) : 0.0);
    }

    void dispose()
    {
        runToEnd(engine.dispose());
        runToEnd(bus.dispose());
        db->close();
    }

    SidecarThread sidecar;
    std::unique_ptr<NuvraChatLocalDb> db;
    HttpNuvraChatAuthApi accountApi;
    HttpNuvraChatDataApi dataApi;
    SidecarEventBus bus;
    NuvraChatCacheSyncEngine engine;
    double floodSeconds = 0;
    NuvraChatSidecarListenerGuard::LookTime guard;
    int requests = 0;
    qint64 largestLog = 0;
    NuvraChatDbServerStats stats;
};

const char kUsage[] = R"(Usage: bench_sync [--help]

Serves a generated account of 2,000 chats and 200,000 messages from the fake
sidecar and times the cache sync engine: from its start until every message
is in the encrypted cache (messages a second), with the write-ahead log's
largest file and the longest whole job of the database thread meanwhile, and
a live message's way from its event to the watch that shows it. As root it
then runs the flood again beside 95,000 listening sockets of another user.
Build in Release for figures.
)";

} // namespace

int main(int argc, char **argv)
{
    if (const int status = bench::checkArguments(argc, argv, kUsage, {}); status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    native_secrets::NuvraChatNativeSecretsPlugin plugin(std::make_unique<native_secrets::MemoryKeychainBackend>());
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/native_secrets"),
        [&plugin](const engine::MethodCall &call, const engine::MethodResult &result) { plugin.handle(call, result); });

    std::printf("generating %d chats with %d messages...\n", chatCount, messageCount);
    std::fflush(stdout);
    const auto launcher = std::make_shared<runner::RuntimeDeepLinkLauncher>(runner::systemLauncherSettings());
    runner::installSidecarListenerGuard(launcher);
    SyncRun run;
    run.flood();
    SidecarThread &sidecar = run.sidecar;
    NuvraChatLocalDb *db = run.db.get();
    const NuvraChatDbServerStats &flood = run.stats;
    QElapsedTimer clock;
    clock.start();

    // The chats whose newest message was missing at start are fetched again
    // a few seconds later; the live figures are taken once that is over.
    while (sidecar.messageFetches() < 80 && clock.elapsed() < 60'000)
        pause(50);
    pause(500);

    const QString chatId = QStringLiteral("491700000000@s.whatsapp.net");
    QString expected;
    std::atomic<qint64> pushedAt{0};
    qint64 seenAt = 0;
    QEventLoop waiting;
    const Stream<std::vector<CachedMessage>> head =
        db->watchChatMessagesHeadForChatIds(QStringList{chatId}, 50, QString(), QString());
    Subscription subscription = head.listen(&app, [&](const std::vector<CachedMessage> &rows) {
        if (!rows.empty() && rows.front().id == expected && seenAt == 0) {
            seenAt = steadyNanos();
            waiting.quit();
        }
    });
    pause(200);

    // For reference: the part of a live message's latency that is the head
    // view's own query, run afresh a few times.
    std::vector<double> queryTimes;
    for (int attempt = 0; attempt < 5; ++attempt) {
        QElapsedTimer timer;
        timer.start();
        QEventLoop answered;
        const auto fresh = db->watchChatMessagesHeadForChatIds(QStringList{chatId}, 50, QString(), QString());
        Subscription once = fresh.listen(&app, [&](const std::vector<CachedMessage> &) { answered.quit(); });
        answered.exec();
        queryTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    std::vector<double> latencies;
    const QDateTime liveBase = QDateTime::currentDateTimeUtc().addSecs(3600);
    for (int n = 0; n < liveMessages; ++n) {
        expected = QStringLiteral("live-%1").arg(n);
        seenAt = 0;
        sidecar.pushStamped(liveMessage(chatId, n, liveBase.addSecs(n)), &pushedAt);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &waiting, &QEventLoop::quit);
        guard.start(10'000);
        if (seenAt == 0)
            waiting.exec();
        if (seenAt == 0)
            fail("a live message did not reach the watch within ten seconds");
        latencies.push_back(double(seenAt - pushedAt.load()) / 1e6);
    }
    subscription.cancel();

    // Small requests one after another, each sent when the one before has
    // its answer.
    QElapsedTimer backToBack;
    backToBack.start();
    for (int n = 0; n < backToBackRequests; ++n)
        runToEnd(run.accountApi.fetchAccount());
    const double backToBackSeconds = double(backToBack.nsecsElapsed()) / 1e9;

    run.dispose();

    // The same with other users' idle listeners on the machine.
    const LookCost quiet = measureLooks(10'000);
    std::optional<SyncRun> crowded;
    std::optional<LookCost> crowdedLooks;
    int othersHeld = 0;
    if (::geteuid() == 0) {
        const OtherUsersListeners others(5, 19'000);
        othersHeld = others.held();
        crowdedLooks = measureLooks(10'000);
        QTemporaryDir crowdedDir;
        qputenv("XDG_DATA_HOME", QFile::encodeName(crowdedDir.path()));
        crowded.emplace();
        crowded->flood();
        crowded->dispose();
    }

    std::printf("sync of a generated account: %d chats, %d messages through the event stream\n", chatCount,
                messageCount);
    std::printf("  every message cached after: %8.2f s\n", run.floodSeconds);
    run.printGuard("without other users' listeners");
    if (crowded)
        crowded->printGuard(qPrintable(QStringLiteral("with %1 listening sockets of another user").arg(othersHeld)));
    else
        std::printf("  with other users' listeners: not measured (only root can play another user)\n");
    std::printf("  one look at a connection: %.1f us without other users' listeners", quiet.connection);
    if (crowdedLooks)
        std::printf(", %.1f us with them", crowdedLooks->connection);
    std::printf("; a look at a port's listeners (speech socket, loopback cloud): %.1f us", quiet.listeners);
    if (crowdedLooks)
        std::printf(", %.1f us with them", crowdedLooks->listeners);
    std::printf("\n");
    std::printf("  %d small requests back to back (the account's state): %.0f requests per second, %.1f us per "
                "request\n",
                backToBackRequests, double(backToBackRequests) / backToBackSeconds,
                1e6 * backToBackSeconds / double(backToBackRequests));
    std::printf("  the head view's own query, for reference: median %.2f ms\n", percentile(queryTimes, 0.5));
    std::printf("  live message event to watch emission (%d messages): median %.2f ms, p99 %.2f ms\n", liveMessages,
                percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::printf("  during the flood: %d checkpoints (%d on the database thread), the longest %.1f ms; the log held "
                "at most %d frames after a commit, started over %d times; %d jobs waited for one\n",
                flood.checkpoints, flood.checkpointsOnDatabaseThread, double(flood.longestCheckpoint.count()) / 1e3,
                flood.peakLogFrames, flood.logRestarts, flood.finishWaits);
    std::printf("  the database thread during the flood: busy %.2f s (%.0f %% of it), of which %.2f s waiting for the "
                "checkpoint thread\n",
                double(flood.busy.count()) / 1e6, 100.0 * double(flood.busy.count()) / 1e6 / run.floodSeconds,
                double(flood.checkpointWaits.count()) / 1e6);
    std::printf("messages per second: %.0f (target at least 50,000); load %s\n",
                double(messageCount) / run.floodSeconds, bench::loadAverage().c_str());
    std::printf("write-ahead log file at its largest during the flood: %.1f MB (target under 64)\n",
                double(run.largestLog) / 1e6);
    std::printf("longest whole database-thread job during the flood: %.1f ms (target at most 50); load %s\n",
                double(flood.longestJob.count()) / 1e3, bench::loadAverage().c_str());
    return 0;
}
