// A generated account of 2,000 chats and 200,000 messages, served by the fake
// sidecar on a thread of its own: the time from the sync engine's start until
// every message is in the encrypted cache (through the real event stream and
// the encrypted file, opened the way the app opens it), then the latency from
// one live message event to the watch emission that shows it. Every request
// asks the kernel who listens on the sidecar's port first, as in the app; the
// time that took is printed beside the sync's. During the flood it watches the
// write-ahead log's file and the database thread: the log's largest size and
// the longest single stretch of work on the thread (a job or a checkpoint),
// which every job behind it waits for.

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    native_secrets::NuvraChatNativeSecretsPlugin plugin(std::make_unique<native_secrets::MemoryKeychainBackend>());
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/native_secrets"),
        [&plugin](const engine::MethodCall &call, const engine::MethodResult &result) { plugin.handle(call, result); });

    std::printf("generating %d chats with %d messages...\n", chatCount, messageCount);
    std::fflush(stdout);
    SidecarThread sidecar;
    const auto launcher = std::make_shared<runner::RuntimeDeepLinkLauncher>(runner::systemLauncherSettings());
    runner::installSidecarListenerGuard(launcher);
    auto db = runToEnd(openNuvraChatCacheDb());
    // The first statement creates the schema; it is not part of the sync.
    cachedMessages(*db);
    db->takeServerStats();
    const QString logFile = nuvraChatCacheDbFilePath() + QStringLiteral("-wal");
    qint64 largestLog = 0;

    HttpNuvraChatAuthApi accountApi(QUrl(sidecar.baseUrl()), token);
    HttpNuvraChatDataApi dataApi(QUrl(sidecar.baseUrl()), token);
    SidecarEventBus bus(token, QUrl(sidecar.baseUrl()));
    NuvraChatCacheSyncEngine engine(accountApi, dataApi, *db, bus.events());

    QElapsedTimer clock;
    clock.start();
    runToEnd(engine.start());
    while (cachedMessages(*db) < messageCount) {
        if (clock.elapsed() > 600'000)
            fail("the history did not arrive within ten minutes");
        largestLog = std::max(largestLog, QFileInfo(logFile).size());
        pause(10);
    }
    const double floodSeconds = double(clock.nsecsElapsed()) / 1e9;
    const NuvraChatSidecarListenerGuard::LookTime guardTime = NuvraChatSidecarListenerGuard::instance().lookTime();
    largestLog = std::max(largestLog, QFileInfo(logFile).size());
    const NuvraChatDbServerStats flood = db->takeServerStats();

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
    for (int run = 0; run < 5; ++run) {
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

    runToEnd(engine.dispose());
    runToEnd(bus.dispose());
    db->close();

    std::printf("sync of a generated account: %d chats, %d messages through the event stream\n", chatCount,
                messageCount);
    std::printf("  every message cached after: %8.2f s\n", floodSeconds);
    const double guardMs = double(guardTime.spent.count()) / 1e6;
    std::printf("  of which in the listener guard: %.2f ms (%.3f %%), %lld looks, %.1f us per look\n", guardMs,
                100.0 * guardMs / (floodSeconds * 1000.0), static_cast<long long>(guardTime.looks),
                guardTime.looks > 0 ? 1000.0 * guardMs / double(guardTime.looks) : 0.0);
    std::printf("  the head view's own query, for reference: median %.2f ms\n", percentile(queryTimes, 0.5));
    std::printf("  live message event to watch emission (%d messages): median %.2f ms, p99 %.2f ms\n", liveMessages,
                percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::printf("  during the flood: %d checkpoints (%d on the database thread), the longest %.1f ms; the log held "
                "at most %d frames after a commit, started over %d times; %d jobs waited for one\n",
                flood.checkpoints, flood.checkpointsOnDatabaseThread, double(flood.longestCheckpoint.count()) / 1e3,
                flood.peakLogFrames, flood.logRestarts, flood.finishWaits);
    std::printf("messages per second: %.0f\n", double(messageCount) / floodSeconds);
    std::printf("write-ahead log file at its largest during the flood: %.1f MB\n", double(largestLog) / 1e6);
    std::printf("longest database-thread job during the flood: %.1f ms\n", double(flood.longestJob.count()) / 1e3);
    return 0;
}
