// Upserts 100,000 message rows through the typed layer in transactions of
// 100, in statements of several rows, on a plain file, then reads them back
// chat by chat. Then bursts of large transactions (some 250 pages each, as a
// wipe or an upgrade writes), each followed by a pause: how long the
// write-ahead log grows, how much of its file is left 2 s after a burst, and
// the longest job meanwhile. Then
// large transactions posted all at once, as the sync posts its queue.

#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "support/nuvra_chat_bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>

#include <sys/resource.h>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

const char kUsage[] = R"(Usage: bench_typed_layer [--help] [--rollback | --commit-checkpoints]

Upserts 100,000 message rows through the typed layer in transactions of 100,
in statements of 32 rows, and reads them back chat by chat (rows a second;
the log's peak during the upserts, target under 64 MB beside at least
100,000 upserts a second). Then five bursts of 40 transactions of 250
pages, each followed by a 2 s pause, and transactions posted all at once as
the sync posts its queue (60 of 1,000 pages, 200 of 250 pages): the
write-ahead log's peak (target under 64 MB), its file 2 s after a burst
(target at most 4 MiB) and the longest whole job of the database thread, its
waits for the checkpoints included (target under 50 ms on a quiet machine).
Each figure is printed beside the load.

  --commit-checkpoints  SQLite checkpoints at the commit that takes the log
                        past 1,000 pages (its default) instead of the server
  --rollback            SQLite's defaults: a rollback journal, no log
Build in Release for figures.
)";

constexpr int chatCount = 1000;
constexpr int messagesPerChat = 100;
constexpr int batchSize = 100;

// Times are UTC, as the sidecar's parsed times are: a local time costs a
// time-zone lookup on every conversion.
CacheMessagesCompanion message(int chat, int index)
{
    const QString chatId = QStringLiteral("chat-%1@s.whatsapp.net").arg(chat);
    auto row =
        CacheMessagesCompanion::insert(QStringLiteral("msg-%1-%2").arg(chat).arg(index), QStringLiteral("default"),
                                       chatId, QDateTime::fromSecsSinceEpoch(1'700'000'000 + index * 60, Qt::UTC));
    row.senderJid = chatId;
    row.direction = index % 3 == 0 ? QStringLiteral("outgoing") : QStringLiteral("incoming");
    row.type = QStringLiteral("text");
    row.messageText =
        QStringLiteral("Message number %1 of a benchmark conversation, long enough to be real").arg(index);
    row.keyRemoteJid = chatId;
    row.keyFromMe = index % 3 == 0;
    row.senderDisplayName = QStringLiteral("Sender %1").arg(chat);
    return row;
}

QCoro::Task<> countChat(NuvraChatLocalDb &db, QString chatId, std::size_t &read)
{
    // Built before the co_await: g++ 12 cannot keep a braced list alive
    // across a suspension.
    auto statement = sql::select(db.cacheMessages).where(db.cacheMessages.chatId.equals(chatId));
    statement.orderBy({db.cacheMessages.timestamp.desc()});
    const auto messages = co_await db.get(statement);
    read += messages.size();
}

// Minor page faults of the whole process so far: on a virtual machine a
// first touch of fresh memory is dear, so the count per row shows how much
// of the run is the heap growing (or being given back and taken again).
long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

constexpr int kBursts = 5;
constexpr int kBurstTransactions = 40;
constexpr int kBurstPages = 250;

struct BurstFigures {
    NuvraChatDbServerStats stats;
    // The clean-up between bursts (a DELETE of every burst row, thousands
    // of pages in one job) is the benchmark's own work, not a burst's:
    // its time is shown apart.
    std::chrono::microseconds longestCleanUp{0};
    qint64 peakFileBytes = 0;
    qint64 fileAfterPauseBytes = 0;
};

void addStats(NuvraChatDbServerStats &into, const NuvraChatDbServerStats &more)
{
    into.longestJob = std::max(into.longestJob, more.longestJob);
    into.longestCheckpoint = std::max(into.longestCheckpoint, more.longestCheckpoint);
    into.checkpoints += more.checkpoints;
    into.checkpointsOnDatabaseThread += more.checkpointsOnDatabaseThread;
    into.peakLogFrames = std::max(into.peakLogFrames, more.peakLogFrames);
    into.logRestarts += more.logRestarts;
    into.finishWaits += more.finishWaits;
    into.paceWaits += more.paceWaits;
    into.boundWaits += more.boundWaits;
    into.logFileCuts += more.logFileCuts;
}

struct QueuedFigures {
    NuvraChatDbServerStats stats;
    double seconds = 0;
};

// Posts every transaction before the first has run, as the sync posts its
// queue of pulled pages, and waits for them all: the jobs come one after
// another with no pause between them.
QueuedFigures runQueued(NuvraChatLocalDb &db, int transactions, int pages)
{
    const QString write = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                         "INSERT INTO burst (body) SELECT hex(randomblob(1800)) FROM n")
                              .arg(pages);
    QueuedFigures figures;
    db.takeServerStats();
    QElapsedTimer timer;
    timer.start();
    std::vector<QCoro::Task<>> posted;
    posted.reserve(transactions);
    for (int transaction = 0; transaction < transactions; ++transaction)
        posted.push_back(db.transaction([write](NuvraChatDbSession &session) { session.customStatement(write); }));
    for (auto &task : posted)
        runToEnd(std::move(task));
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.stats = db.takeServerStats();
    // Not timed: the clean-up and the pause after it.
    runToEnd(db.customStatement(QStringLiteral("DELETE FROM burst")));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    db.takeServerStats();
    return figures;
}

void printQueued(int transactions, int pages, const QueuedFigures &figures)
{
    std::printf("queued: %d transactions of %d pages posted at once in %.2f s (%.0f pages/s); log peak %d frames "
                "(%.1f MB, target under 64); longest whole job %.1f ms (target under 50); %d paced jobs, %d held "
                "for the bound, %d checkpoints (%d on the database thread); load %s\n",
                transactions, pages, figures.seconds, transactions * pages / figures.seconds,
                figures.stats.peakLogFrames, double(figures.stats.peakLogFrames) * (4096 + 24) / 1e6,
                double(figures.stats.longestJob.count()) / 1e3, figures.stats.paceWaits, figures.stats.boundWaits,
                figures.stats.checkpoints, figures.stats.checkpointsOnDatabaseThread, bench::loadAverage().c_str());
}

BurstFigures runBursts(NuvraChatLocalDb &db, const QString &logPath)
{
    runToEnd(db.customStatement(QStringLiteral("CREATE TABLE burst (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")));
    // Rows of most of a page each, in random bytes: every row a page.
    const QString write = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                         "INSERT INTO burst (body) SELECT hex(randomblob(1800)) FROM n")
                              .arg(kBurstPages);
    BurstFigures figures;
    db.takeServerStats();
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int transaction = 0; transaction < kBurstTransactions; ++transaction) {
            runToEnd(db.transaction([&write](NuvraChatDbSession &session) { session.customStatement(write); }));
            figures.peakFileBytes = std::max(figures.peakFileBytes, QFileInfo(logPath).size());
        }
        // Nothing else runs: the server's own pause handling is measured.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        figures.fileAfterPauseBytes = std::max(figures.fileAfterPauseBytes, QFileInfo(logPath).size());
        addStats(figures.stats, db.takeServerStats());
        runToEnd(db.customStatement(QStringLiteral("DELETE FROM burst")));
        figures.longestCleanUp = std::max(figures.longestCleanUp, db.takeServerStats().longestJob);
    }
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = bench::checkArguments(argc, argv, kUsage, {"--rollback", "--commit-checkpoints"});
        status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // By default the connection gets the cache's own settings (write-ahead
    // log, synchronous = NORMAL, its page cache) and the server checkpoints
    // the log between jobs, a step of frames at a time.
    // "--commit-checkpoints" lets SQLite checkpoint at the commit that takes
    // the log past 1,000 pages instead (its default), to show what that
    // costs on the same machine at the same time. "--rollback" measures the same work
    // with SQLite's defaults, where each commit flushes a rollback journal to
    // the disk.
    const bool wal = !app.arguments().contains(QStringLiteral("--rollback"));
    const bool commitCheckpoints = app.arguments().contains(QStringLiteral("--commit-checkpoints"));
    NuvraChatDbServer::Options options{dir.filePath(QStringLiteral("bench.sqlite")), {}, {}};
    if (wal)
        options.setup = [](NuvraChatSqliteConnection &c) { configureNuvraChatCacheConnection(c); };
    NuvraChatLocalDb db(NuvraChatDbServer::start(options));
    runToEnd(db.customSelect(QStringLiteral("SELECT 1"))); // creates the schema
    // Set after the server's own set-up, this puts SQLite's checkpoint back.
    if (wal && commitCheckpoints)
        runToEnd(db.customSelect(QStringLiteral("PRAGMA wal_autocheckpoint = 1000")));

    std::vector<CacheMessagesCompanion> rows;
    rows.reserve(chatCount * messagesPerChat);
    // A conversation's messages arrive together, as a history batch does.
    for (int chat = 0; chat < chatCount; ++chat)
        for (int index = 0; index < messagesPerChat; ++index)
            rows.push_back(message(chat, index));

    db.takeServerStats();
    const long faultsBefore = minorFaults();
    QElapsedTimer timer;
    timer.start();
    for (std::size_t start = 0; start < rows.size(); start += batchSize) {
        const auto batch = std::span<const CacheMessagesCompanion>(rows).subspan(start, batchSize);
        runToEnd(db.transaction(
            [&db, batch](NuvraChatDbSession &session) { session.insertAllOnConflictUpdate(db.cacheMessages, batch); }));
    }
    const double upsertSeconds = timer.nsecsElapsed() / 1e9;
    const long upsertFaults = minorFaults() - faultsBefore;
    const NuvraChatDbServerStats upserts = db.takeServerStats();

    timer.restart();
    std::size_t read = 0;
    for (int chat = 0; chat < chatCount; ++chat) {
        const QString chatId = QStringLiteral("chat-%1@s.whatsapp.net").arg(chat);
        runToEnd(countChat(db, chatId, read));
    }
    const double readSeconds = timer.nsecsElapsed() / 1e9;
    if (read != rows.size()) {
        std::fprintf(stderr, "read %zu rows, expected %zu\n", read, rows.size());
        return 1;
    }

    std::printf("rows: %zu in transactions of %d, in statements of %zu rows, over %d chats, %s\n", rows.size(),
                batchSize, NuvraChatDbSession::upsertRowsPerStatement, chatCount,
                !wal                ? "SQLite's defaults (rollback journal)"
                : commitCheckpoints ? "the cache's settings (write-ahead log), checkpoints at commit"
                                    : "the cache's settings (write-ahead log)");
    std::printf("upsert: %.3f s\nread back by chat: %.3f s\n", upsertSeconds, readSeconds);
    std::printf("upsert page faults per row: %.2f\n", double(upsertFaults) / double(rows.size()));
    std::printf("upsert checkpoints: %d (%d on the database thread), the longest %.1f ms; longest whole "
                "database-thread job %.1f ms; the log held at most %d frames (%.1f MB), started over %d times, %d "
                "finish waits, %d paced jobs\n",
                upserts.checkpoints, upserts.checkpointsOnDatabaseThread,
                double(upserts.longestCheckpoint.count()) / 1e3, double(upserts.longestJob.count()) / 1e3,
                upserts.peakLogFrames, double(upserts.peakLogFrames) * (4096 + 24) / 1e6, upserts.logRestarts,
                upserts.finishWaits, upserts.paceWaits);
    // Where the wall-clock time went: the database thread's jobs (their
    // waits for the checkpoint thread apart), and the gaps in which it
    // waited for the next transaction (the result going back, the next
    // one posted).
    const double busySeconds = double(upserts.busy.count()) / 1e6;
    std::printf("upsert time on the database thread: jobs %.3f s (%.1f ms of it waiting for the checkpoint thread), "
                "between jobs %.3f s\n",
                busySeconds, double(upserts.checkpointWaits.count()) / 1e3, std::max(0.0, upsertSeconds - busySeconds));
    const std::string upsertLoad = bench::loadAverage();
    const BurstFigures bursts = runBursts(db, options.path + QStringLiteral("-wal"));
    const std::string burstLoad = bench::loadAverage();
    printQueued(60, 1000, runQueued(db, 60, 1000));
    printQueued(200, 250, runQueued(db, 200, 250));
    std::printf("bursts: %d of %d transactions of %d pages; the log held at most %d frames (%.1f MB), its file at "
                "most %.1f MB; 2 s after a burst its file held at most %.2f MiB; longest database-thread job %.1f ms; "
                "%d paced jobs, %d checkpoints (%d on the database thread), %d cuts of the file\n",
                kBursts, kBurstTransactions, kBurstPages, bursts.stats.peakLogFrames,
                double(bursts.stats.peakLogFrames) * (4096 + 24) / 1e6, double(bursts.peakFileBytes) / 1e6,
                double(bursts.fileAfterPauseBytes) / (1024.0 * 1024.0), double(bursts.stats.longestJob.count()) / 1e3,
                bursts.stats.paceWaits, bursts.stats.checkpoints, bursts.stats.checkpointsOnDatabaseThread,
                bursts.stats.logFileCuts);
    std::printf("read rows/s: %.0f\n", rows.size() / readSeconds);
    std::printf("upsert rows/s: %.0f (target at least 100,000) with the log at most %.1f MB (target under 64); "
                "load %s\n",
                rows.size() / upsertSeconds, double(upserts.peakLogFrames) * (4096 + 24) / 1e6, upsertLoad.c_str());
    std::printf("burst log peak: %.1f MB (target under 64); file 2 s after a burst: %.2f MiB (target at most 4); "
                "longest whole job: %.1f ms (target under 50); the clean-up between bursts: %.1f ms; load %s\n",
                double(std::max<qint64>(bursts.peakFileBytes, qint64(bursts.stats.peakLogFrames) * (4096 + 24))) / 1e6,
                double(bursts.fileAfterPauseBytes) / (1024.0 * 1024.0), double(bursts.stats.longestJob.count()) / 1e3,
                double(bursts.longestCleanUp.count()) / 1e3, burstLoad.c_str());
    return 0;
}
