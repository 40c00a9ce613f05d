#include "database/opening/nuvra_chat_encrypted_server.h"
#include "database/sqlite/nuvra_chat_db_client.h"
#include "database/sqlite/nuvra_chat_db_server.h"
#include "support/nuvra_chat_test_support.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_db_server
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

// A job may hold the last reference to its own server (a watch re-run does,
// briefly). Dropping it there must still end the thread cleanly and free the
// server only after its loop is done with it; the sanitizers catch a use
// after free.
TEST(DbServer, LastReferenceDroppedOnItsOwnThreadEndsCleanly)
{
    QTemporaryDir dir;
    auto server = NuvraChatDbServer::start({dir.filePath(QStringLiteral("server.sqlite")), {}, {}});
    std::promise<void> released;
    auto releasedFuture = released.get_future();
    std::promise<void> laterJobRan;
    auto laterJobFuture = laterJobRan.get_future();

    NuvraChatDbServer::Job last;
    auto held = std::make_shared<std::shared_ptr<NuvraChatDbServer>>(server);
    last.withoutConnection = [held, &released] {
        held->reset();
        released.set_value();
    };
    NuvraChatDbServer::Job after;
    after.withoutConnection = [&laterJobRan] { laterJobRan.set_value(); };
    server->post(std::move(last));
    server->post(std::move(after));
    server.reset();
    held.reset();

    ASSERT_EQ(releasedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Jobs posted before the end still run.
    EXPECT_EQ(laterJobFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// What the user waits for (a chat's messages, the chat list) is read beside
// the database thread's jobs, on the page-encrypted file the app keeps: an
// interactive watch delivers while a long job holds the database thread,
// re-runs after a write queued behind that job commits and sees it, and
// the client's close waits for it.
TEST(DbServerReads, AnInteractiveWatchRunsBesideALongJobAndSeesEveryCommit)
{
    QTemporaryDir dir;
    auto connection = runTask(
        sharedEncryptedNativeConnection(dir.filePath(QStringLiteral("cache.sqlite")), QStringLiteral("passphrase")));
    auto db = std::make_unique<NuvraChatDbClient>(connection->server());
    runTask(db->customStatement(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY)")));
    runTask(db->customStatement(QStringLiteral("INSERT INTO rows VALUES (1)")));

    std::promise<void> release;
    auto released = release.get_future().share();
    struct Release {
        std::promise<void> &promise;
        bool done = false;
        void operator()()
        {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { (*this)(); }
    } releaseOnExit{release};
    std::atomic<bool> holding = false;
    auto held = db->run([released, &holding](NuvraChatDbSession &) {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return holding.load(); }));
    // Queued behind the long job.
    auto write = db->customUpdate(QStringLiteral("INSERT INTO rows VALUES (2)"), {}, {QStringLiteral("rows")});

    QObject context;
    std::vector<qint64> counts;
    const auto count = [](NuvraChatDbSession &session) {
        return session.customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM rows"))
            .front()
            .readInt(QStringLiteral("n"));
    };
    auto subscription = db->watchQuery<qint64>({QStringLiteral("rows")}, count, detail::DbReads::interactive)
                            .listen(&context, [&counts](const qint64 &value) { counts.push_back(value); });
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !counts.empty(); }));
    EXPECT_EQ(counts, std::vector<qint64>{1});
    EXPECT_TRUE(holding.load());

    releaseOnExit();
    runTask(std::move(held));
    runTask(std::move(write));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !counts.empty() && counts.back() == 2; }));
    subscription.cancel();
    db->close();
    db.reset();
    connection->disconnect();
}

// On the reader a commit can land while a watch's run is under way, which
// on the database thread never happens: whether the commit comes before the
// run's read or after it, the value that arrives last holds it, and the
// watch re-runs no more than that needs.
TEST(DbServerReads, ACommitDuringAnInteractiveRunIsReadByTheRunOrItsReRun)
{
    for (const bool beforeTheRead : {true, false}) {
        SCOPED_TRACE(beforeTheRead ? "the commit lands before the run reads" : "the commit lands after the run read");
        QTemporaryDir dir;
        auto connection = runTask(sharedEncryptedNativeConnection(dir.filePath(QStringLiteral("cache.sqlite")),
                                                                  QStringLiteral("passphrase")));
        auto db = std::make_unique<NuvraChatDbClient>(connection->server());
        runTask(db->customStatement(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY)")));
        runTask(db->customStatement(QStringLiteral("INSERT INTO rows VALUES (1)")));

        // The second run (the first after the watch's own) waits in the
        // middle of the reader until the test's commit is made.
        std::promise<void> committed;
        auto commitMade = committed.get_future().share();
        std::promise<void> holding;
        auto runHeld = holding.get_future();
        std::atomic<int> runs = 0;
        const auto count = [&](NuvraChatDbSession &session) {
            const bool held = ++runs == 2;
            const auto read = [&session] {
                return session.customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM rows"))
                    .front()
                    .readInt(QStringLiteral("n"));
            };
            if (held && beforeTheRead) {
                holding.set_value();
                commitMade.wait();
            }
            const qint64 value = read();
            if (held && !beforeTheRead) {
                holding.set_value();
                commitMade.wait();
            }
            return value;
        };
        QObject context;
        std::vector<qint64> counts;
        auto subscription = db->watchQuery<qint64>({QStringLiteral("rows")}, count, detail::DbReads::interactive)
                                .listen(&context, [&counts](const qint64 &value) { counts.push_back(value); });
        ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !counts.empty(); }));
        runTask(db->customUpdate(QStringLiteral("INSERT INTO rows VALUES (2)"), {}, {QStringLiteral("rows")}));
        ASSERT_EQ(runHeld.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // Made and reported while the run waits.
        runTask(db->customUpdate(QStringLiteral("INSERT INTO rows VALUES (3)"), {}, {QStringLiteral("rows")}));
        committed.set_value();
        ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return counts.back() == 3; })) << counts.back();
        // Everything posted before has been served: no older value comes after.
        connection->server()->waitForPostedJobs();
        QCoreApplication::processEvents();
        EXPECT_EQ(counts.back(), 3);
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        subscription.cancel();
        db->close();
        db.reset();
        connection->disconnect();
    }
}

// What the reads build per connection is built by the reader's open hook as
// soon as the serving connection has opened, before any read is asked, and
// a hook set later runs before the next read; each runs once.
TEST(DbServerReads, TheReaderOpensWithItsHookBeforeAnyReadIsAsked)
{
    QTemporaryDir dir;
    auto connection = runTask(
        sharedEncryptedNativeConnection(dir.filePath(QStringLiteral("cache.sqlite")), QStringLiteral("passphrase")));
    const auto server = connection->server();
    std::atomic<int> firstHookRuns = 0;
    std::atomic<bool> ranOnTheReader = false;
    server->setReaderOpenHook([&](NuvraChatDbSession &session) {
        session.customStatement(QStringLiteral("CREATE TEMP TABLE built AS SELECT 0 AS n"));
        ranOnTheReader = !server->isDatabaseThread();
        ++firstHookRuns;
    });
    auto db = std::make_unique<NuvraChatDbClient>(server, [](NuvraChatDbSession &session) {
        session.customStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY)"));
    });
    runTask(db->customStatement(QStringLiteral("INSERT INTO rows VALUES (1)")));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return firstHookRuns.load() == 1; }));
    EXPECT_TRUE(ranOnTheReader.load());

    std::atomic<int> laterHookRuns = 0;
    server->setReaderOpenHook([&](NuvraChatDbSession &) { ++laterHookRuns; });
    QObject context;
    std::vector<qint64> built;
    const auto readBuilt = [&](NuvraChatDbSession &session) {
        // The later hook has run before this read.
        return session.customSelect(QStringLiteral("SELECT n FROM temp.built")).front().readInt(QStringLiteral("n")) +
               10 * laterHookRuns.load();
    };
    auto subscription = db->watchQuery<qint64>({QStringLiteral("rows")}, readBuilt, detail::DbReads::interactive)
                            .listen(&context, [&built](const qint64 &value) { built.push_back(value); });
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !built.empty(); }));
    EXPECT_EQ(built.front(), 0 + 10);
    runTask(db->customUpdate(QStringLiteral("INSERT INTO rows VALUES (2)"), {}, {QStringLiteral("rows")}));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return built.size() >= 2; }));
    EXPECT_EQ(firstHookRuns.load(), 1);
    EXPECT_EQ(laterHookRuns.load(), 1);
    subscription.cancel();
    db->close();
    db.reset();
    connection->disconnect();
}

// A write-ahead-logged file whose rows each fill most of a page, so that
// every commit adds at least one page to the log.
class DbServerLogTest : public ::testing::Test
{
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("log.sqlite")); }
    qint64 fileSize(const QString &suffix = {}) const { return QFileInfo(path() + suffix).size(); }

    // A policy that never checkpoints for a pause in the writes: only the
    // burst steps and the bound do.
    static NuvraChatDbCheckpointPolicy burstOnlyPolicy()
    {
        NuvraChatDbCheckpointPolicy policy;
        policy.idleFrames = 1'000'000;
        policy.idleDelay = std::chrono::hours(1);
        return policy;
    }

    std::unique_ptr<NuvraChatDbClient> open(NuvraChatDbCheckpointPolicy policy)
    {
        NuvraChatDbServer::Options options{
            path(), {}, [](NuvraChatSqliteConnection &connection) {
                connection.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
            }};
        auto db = std::make_unique<NuvraChatDbClient>(NuvraChatDbServer::start(std::move(options), policy));
        runTask(db->customStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, body)")));
        return db;
    }

    static void insertRows(NuvraChatDbClient &db, int from, int count)
    {
        for (int id = from; id < from + count; ++id)
            runTask(db.customStatement(QStringLiteral("INSERT INTO rows VALUES (?, ?)"),
                                       {SqlValue(qint64(id)), SqlValue(QString(3000, QLatin1Char('x')))}));
    }

    // Posts count transactions of rowsEach rows (a page each) at once,
    // behind a job that holds them all until every one is queued, and
    // waits for them: jobs that come one after another with no pause, as
    // the sync's queue comes.
    static void insertQueued(NuvraChatDbClient &db, int from, int count, int rowsEach)
    {
        std::promise<void> queued;
        auto release = queued.get_future().share();
        std::vector<QCoro::Task<>> posted;
        posted.push_back(db.run([release](NuvraChatDbSession &) { release.wait(); }));
        for (int job = 0; job < count; ++job) {
            const int first = from + job * rowsEach;
            posted.push_back(db.transaction([first, rowsEach](NuvraChatDbSession &session) {
                for (int id = first; id < first + rowsEach; ++id)
                    session.customStatement(QStringLiteral("INSERT INTO rows VALUES (?, ?)"),
                                            {SqlValue(qint64(id)), SqlValue(QString(3000, QLatin1Char('x')))});
            }));
        }
        queued.set_value();
        for (auto &task : posted)
            runTask(std::move(task));
    }

    static qint64 rowCount(NuvraChatDbClient &db)
    {
        return runTask(db.customSelect(QStringLiteral("SELECT COUNT(*) AS n FROM rows")))
            .front()
            .readInt(QStringLiteral("n"));
    }

    QTemporaryDir m_dir;
};

// Commits that come one after another leave the server no idle moment: the
// log is still checkpointed at its bound, so it stops growing, and every row
// is in the file after a reopen.
TEST_F(DbServerLogTest, ABurstOfCommitsKeepsTheLogBoundedAndEveryRow)
{
    constexpr int bound = 40;
    constexpr int rows = 400;
    {
        NuvraChatDbCheckpointPolicy policy = burstOnlyPolicy();
        policy.boundFrames = bound;
        auto db = open(policy);
        insertRows(*db, 0, rows);
        // Frames of 4 KiB pages, each behind a 24-byte header; a commit adds
        // a few at most. Unchecked, the log would hold every row's page.
        EXPECT_LT(fileSize(QStringLiteral("-wal")), 2 * bound * (4096 + 24));
        EXPECT_EQ(rowCount(*db), rows);
    }
    auto reopened = open({});
    EXPECT_EQ(rowCount(*reopened), rows);
}

// Once no write has come for a while, a log past its idle length goes into
// the file (the rows are then in the file itself), even while reads keep
// the server busy: they must not put the checkpoint off for ever.
TEST_F(DbServerLogTest, TheLogIsCheckpointedOnceWritesPauseEvenWhileReadsGoOn)
{
    constexpr int rows = 30;
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = std::chrono::milliseconds(200);
    policy.boundFrames = 1'000'000;
    auto db = open(policy);
    insertRows(*db, 0, rows);
    QElapsedTimer waited;
    waited.start();
    while (fileSize() < rows * 4096 && waited.elapsed() < nuvra_chat::testing::defaultWaitMs)
        EXPECT_EQ(rowCount(*db), rows);
    EXPECT_GE(fileSize(), rows * 4096);
}

// Commits that come one after another, never reaching the bound: every
// step of frames is still checkpointed, on a thread and connection of the
// server's own, so the database thread never waits for the disk's flushes.
TEST_F(DbServerLogTest, ABurstIsCheckpointedStepByStepOffTheDatabaseThread)
{
    constexpr int step = 20;
    constexpr int rows = 300;
    NuvraChatDbCheckpointPolicy policy = burstOnlyPolicy();
    policy.stepFrames = step;
    policy.finishFrames = 0;
    policy.boundFrames = 1'000'000;
    auto db = open(policy);
    db->takeServerStats();
    insertRows(*db, 0, rows);
    // Each step's checkpoint copies what was committed when it began: all
    // but the last steps reach the file without a pause in the writes. A
    // checkpoint is counted once it has returned, which on a busy machine
    // can be well after its pages are in the file: the wait takes both.
    int checkpoints = 0;
    int onDatabaseThread = 0;
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        const NuvraChatDbServerStats stats = db->takeServerStats();
        checkpoints += stats.checkpoints;
        onDatabaseThread += stats.checkpointsOnDatabaseThread;
        return checkpoints > 0 && fileSize() >= (rows - 3 * step) * 4096;
    }));
    EXPECT_GT(checkpoints, 0);
    EXPECT_EQ(onDatabaseThread, 0);
    EXPECT_EQ(rowCount(*db), rows);
}

// A burst in one transaction makes a long log. Once writes pause and it is
// copied, its file goes back to the limit by itself, instead of keeping the
// burst's size on the disk until the next write or until the server closes.
TEST_F(DbServerLogTest, ALongLogFileIsCutBackOnceWritesPause)
{
    constexpr int rows = 400;
    constexpr qint64 limit = 64 * 1024;
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = std::chrono::milliseconds(50);
    policy.logFileLimitBytes = limit;
    auto db = open(policy);
    db->takeServerStats();
    runTask(db->transaction([](NuvraChatDbSession &session) {
        for (int id = 0; id < rows; ++id)
            session.customStatement(QStringLiteral("INSERT INTO rows VALUES (?, ?)"),
                                    {SqlValue(qint64(id)), SqlValue(QString(3000, QLatin1Char('x')))});
    }));
    int peak = 0;
    int cuts = 0;
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        const NuvraChatDbServerStats stats = db->takeServerStats();
        peak = std::max(peak, stats.peakLogFrames);
        cuts += stats.logFileCuts;
        return cuts > 0 && fileSize(QStringLiteral("-wal")) <= limit;
    }));
    EXPECT_GE(peak, rows);
    EXPECT_GE(fileSize(), rows * 4096);
    // The log goes on from its beginning.
    insertRows(*db, rows, 1);
    EXPECT_LE(fileSize(QStringLiteral("-wal")), limit);
    EXPECT_EQ(rowCount(*db), rows + 1);
}

// The checkpoint connection may fail to open (a full disk, a file held
// elsewhere for a moment): the database thread checkpoints meanwhile, and
// the connection is tried again later, so the checkpoints go back off the
// database thread instead of staying on it for the server's whole life.
TEST_F(DbServerLogTest, TheCheckpointConnectionIsTriedAgainAfterItFailedToOpen)
{
    constexpr int step = 10;
    NuvraChatDbCheckpointPolicy policy = burstOnlyPolicy();
    policy.stepFrames = step;
    policy.finishFrames = 0;
    policy.boundFrames = 1'000'000;
    policy.connectionRetryDelay = std::chrono::milliseconds(0);
    auto setups = std::make_shared<std::atomic<int>>(0);
    NuvraChatDbServer::Options options{
        path(), {}, [setups](NuvraChatSqliteConnection &connection) {
            // The second connection is the checkpoint connection's first try.
            if (setups->fetch_add(1) == 1)
                throw NuvraChatSqliteError(SQLITE_FULL, QStringLiteral("disk full"));
            connection.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
        }};
    NuvraChatDbClient db(NuvraChatDbServer::start(std::move(options), policy));
    runTask(db.customStatement(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY, body)")));
    db.takeServerStats();
    int id = 0;
    int offIt = 0;
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        insertRows(db, id, step);
        id += step;
        const NuvraChatDbServerStats stats = db.takeServerStats();
        offIt += stats.checkpoints - stats.checkpointsOnDatabaseThread;
        return setups->load() > 2 && offIt > 0;
    }));
    EXPECT_EQ(rowCount(db), id);
}

// Within a burst the log starts over at its bound again and again: its file
// keeps its length instead of being cut back and grown anew each time. Once
// writes pause, the next start-over cuts it back to the limit.
TEST_F(DbServerLogTest, ABurstKeepsItsLogFileAndAPauseCutsItBack)
{
    constexpr int bound = 40;
    constexpr qint64 limit = 64 * 1024;
    constexpr auto pause = std::chrono::seconds(2);
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = pause;
    policy.stepFrames = bound / 2;
    policy.boundFrames = bound;
    policy.logFileLimitBytes = limit;
    // A burst is commits without a pause between them. A busy machine may
    // hold this thread off for longer than the pause: the stretch of the
    // burst since its last start-over then does not count, and the next
    // stretch is watched instead. Gaps are measured from one insert's start
    // to the next's, which is longer than the server's from commit to job.
    QElapsedTimer sinceInsert;
    sinceInsert.start();
    auto db = open(policy);
    db->takeServerStats();
    int id = 0;
    bool pausedInStretch = false;
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] {
        pausedInStretch = pausedInStretch || sinceInsert.restart() >= std::chrono::milliseconds(pause).count();
        insertRows(*db, id++, 1);
        if (db->takeServerStats().logRestarts == 0)
            return false;
        return !std::exchange(pausedInStretch, false);
    }));
    // Right after the start-over the log holds a frame or two; the file
    // still has the burst's length.
    EXPECT_GT(fileSize(QStringLiteral("-wal")), limit);
    // A write after a pause cuts the file back. Each try leaves the server
    // twice the pause, however slowly a busy machine lets it notice.
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        if (sinceWrite.elapsed() < 2 * std::chrono::milliseconds(pause).count())
            return false;
        insertRows(*db, id++, 1);
        sinceWrite.restart();
        return fileSize(QStringLiteral("-wal")) <= limit;
    }));
    EXPECT_EQ(rowCount(*db), id);
}

// Jobs that come one after another leave no moment in which a log copied
// to its end can start over: past paceFrames each job first waits (up to
// paceWait) for the checkpoint thread to copy it, and so starts it over.
// Without pacing the same queue grows the log by every job's pages.
TEST_F(DbServerLogTest, PacingKeepsAQueueOfJobsNearThePaceLength)
{
    constexpr int pace = 40;
    constexpr int jobs = 300;
    struct Case {
        const char *name;
        int paceFrames;
        bool paced;
    };
    for (const Case &c : {Case{"paced", pace, true}, Case{"never paced", 1'000'000, false}}) {
        SCOPED_TRACE(c.name);
        NuvraChatDbCheckpointPolicy policy = burstOnlyPolicy();
        policy.stepFrames = pace / 2;
        policy.finishFrames = 0;
        policy.boundFrames = 1'000'000;
        policy.paceFrames = c.paceFrames;
        // Long enough for any pass on a busy machine: the wait ends as soon
        // as the log is copied.
        policy.paceWait = std::chrono::milliseconds(nuvra_chat::testing::defaultWaitMs);
        QTemporaryDir dir;
        NuvraChatDbServer::Options options{
            dir.filePath(QStringLiteral("paced.sqlite")), {}, [](NuvraChatSqliteConnection &connection) {
                connection.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
            }};
        NuvraChatDbClient db(NuvraChatDbServer::start(std::move(options), policy));
        runTask(db.customStatement(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY, body)")));
        db.takeServerStats();
        insertQueued(db, 0, jobs, 1);
        const NuvraChatDbServerStats stats = db.takeServerStats();
        EXPECT_EQ(rowCount(db), jobs);
        if (c.paced) {
            // A job adds a frame or two past the length that held it.
            EXPECT_GT(stats.paceWaits, 0);
            EXPECT_LT(stats.peakLogFrames, 2 * pace);
            EXPECT_GT(stats.logRestarts, 0);
        } else {
            EXPECT_EQ(stats.paceWaits, 0);
            EXPECT_GE(stats.peakLogFrames, jobs / 2);
        }
    }
}

// A job that would take the log past its bound waits for the checkpoint
// thread to copy the log and starts it over: the log never passes the
// bound, and the database thread copies none of it itself.
TEST_F(DbServerLogTest, AJobWaitsForTheLogToBeCopiedBeforeItPassesTheBound)
{
    constexpr int bound = 100;
    // Some 32 frames each: the fourth would end past the bound.
    constexpr int rowsEach = 30;
    constexpr int jobs = 24;
    NuvraChatDbCheckpointPolicy policy = burstOnlyPolicy();
    policy.stepFrames = 1'000'000;
    policy.paceFrames = 1'000'000;
    policy.boundFrames = bound;
    auto db = open(policy);
    db->takeServerStats();
    insertQueued(*db, 0, jobs, rowsEach);
    const NuvraChatDbServerStats stats = db->takeServerStats();
    // A job may add a frame or two more than the largest before it.
    EXPECT_LT(stats.peakLogFrames, bound + 5);
    EXPECT_GT(stats.boundWaits, 0);
    EXPECT_GT(stats.logRestarts, 0);
    EXPECT_EQ(stats.checkpointsOnDatabaseThread, 0);
    EXPECT_EQ(rowCount(*db), jobs * rowsEach);
}

// A checkpoint after writes paused is handed to the checkpoint thread, and
// the next job does not wait for it: a read that comes then runs at once.
TEST_F(DbServerLogTest, AReadAfterAPauseDoesNotWaitForThePausesCheckpoint)
{
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = std::chrono::milliseconds(20);
    policy.finishInterval = std::chrono::milliseconds(0);
    policy.finishWait = std::chrono::milliseconds(nuvra_chat::testing::defaultWaitMs);
    auto db = open(policy);
    db->takeServerStats();
    // One job: the only checkpoint is the pause's.
    insertQueued(*db, 0, 1, 20);
    int checkpoints = 0;
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] {
        checkpoints += db->takeServerStats().checkpoints;
        return checkpoints > 0;
    }));
    EXPECT_EQ(rowCount(*db), 20);
    EXPECT_EQ(db->takeServerStats().finishWaits, 0);
}

// While another connection keeps a read snapshot, a long log file cannot be
// cut back: the tries come less and less often instead of at a fixed pace,
// and the cut succeeds once the reader is gone.
TEST_F(DbServerLogTest, TriesToCutTheLogFileBackComeLessOftenWhileAReaderStays)
{
    constexpr int rows = 200;
    constexpr qint64 limit = 64 * 1024;
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = std::chrono::milliseconds(10);
    policy.logFileLimitBytes = limit;
    policy.cutRetryDelay = std::chrono::milliseconds(20);
    policy.cutRetryMaxDelay = std::chrono::milliseconds(640);
    auto db = open(policy);
    // The snapshot is taken before the writes, so that no cut can come
    // first.
    auto reader = NuvraChatSqliteConnection::open(path());
    reader->executeScript(QStringLiteral("BEGIN"));
    reader->prepare(QStringLiteral("SELECT COUNT(*) AS n FROM rows")).readAll();
    db->takeServerStats();
    insertQueued(*db, 0, 1, rows);
    // Four seconds at a fixed 20 ms would be some 200 tries; doubling up to
    // 640 ms makes them a dozen at most, fewer on a busy machine.
    QElapsedTimer held;
    held.start();
    int tries = 0;
    int cuts = 0;
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        const NuvraChatDbServerStats stats = db->takeServerStats();
        tries += stats.logFileCutTries;
        cuts += stats.logFileCuts;
        return held.elapsed() >= 4000;
    }));
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, 14);
    EXPECT_EQ(cuts, 0);
    EXPECT_GT(fileSize(QStringLiteral("-wal")), limit);
    reader->executeScript(QStringLiteral("COMMIT"));
    reader.reset();
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        cuts += db->takeServerStats().logFileCuts;
        return cuts > 0 && fileSize(QStringLiteral("-wal")) <= limit;
    }));
    EXPECT_EQ(rowCount(*db), rows);
}

// Denies one pragma to every connection of the server.
int denyBusyTimeoutPragma(void *, int action, const char *name, const char *, const char *, const char *)
{
    return action == SQLITE_PRAGMA && name && QByteArray(name).compare("busy_timeout", Qt::CaseInsensitive) == 0
               ? SQLITE_DENY
               : SQLITE_OK;
}

// While the checkpoint connection cannot be opened, the database thread
// checkpoints and cuts the log file back itself, between jobs, reading its
// connection's busy timeout first. A failure there must not end the thread:
// the cut waits, and every job still runs.
TEST_F(DbServerLogTest, AFailedReadOfTheBusyTimeoutBetweenJobsLeavesTheServerRunning)
{
    constexpr int rows = 100;
    NuvraChatDbCheckpointPolicy policy;
    policy.idleFrames = 1;
    policy.idleDelay = std::chrono::milliseconds(10);
    policy.stepFrames = 10;
    policy.logFileLimitBytes = 64 * 1024;
    policy.connectionRetryDelay = std::chrono::hours(1);
    auto setups = std::make_shared<std::atomic<int>>(0);
    NuvraChatDbServer::Options options{
        path(), {}, [setups](NuvraChatSqliteConnection &connection) {
            if (setups->fetch_add(1) == 1)
                throw NuvraChatSqliteError(SQLITE_FULL, QStringLiteral("disk full"));
            connection.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
            sqlite3_set_authorizer(connection.handle(), denyBusyTimeoutPragma, nullptr);
        }};
    NuvraChatDbClient db(NuvraChatDbServer::start(std::move(options), policy));
    runTask(db.customStatement(QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY, body)")));
    db.takeServerStats();
    insertQueued(db, 0, 1, rows);
    // The cut is tried on the database thread, between jobs.
    int tries = 0;
    int onDatabaseThread = 0;
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] {
        const NuvraChatDbServerStats stats = db.takeServerStats();
        tries += stats.logFileCutTries;
        onDatabaseThread += stats.checkpointsOnDatabaseThread;
        return tries > 0 && onDatabaseThread > 0;
    }));
    insertRows(db, rows, 1);
    EXPECT_EQ(rowCount(db), rows + 1);
}

} // namespace test_db_server
