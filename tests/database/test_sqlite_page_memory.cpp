#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/sqlite/nuvra_chat_db_client.h"
#include "database/sqlite/nuvra_chat_db_server.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "database/sqlite/nuvra_chat_sqlite_page_memory.h"
#include "support/nuvra_chat_test_support.h"

#include <sqlite3.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace test_sqlite_page_memory
{
using namespace nuvra_chat;

// Fills about 2,000 pages of a connection's page cache (rows of 3 KB) and
// reads every row back.
void fillAndCheck(NuvraChatSqliteConnection &connection, int firstRow)
{
    connection.executeScript(QStringLiteral("BEGIN"));
    auto &insert = connection.prepare(QStringLiteral("INSERT INTO rows(id, body) VALUES (?1, ?2)"));
    for (int row = firstRow; row < firstRow + 2000; ++row) {
        insert.bind(std::vector<SqlValue>{qint64(row), QString(3000, QChar(u'a' + row % 26))});
        insert.run();
    }
    connection.executeScript(QStringLiteral("COMMIT"));
    auto &check = connection.prepare(QStringLiteral("PRAGMA integrity_check"));
    check.bind(std::vector<SqlValue>{});
    const auto verdict = check.readAll();
    ASSERT_EQ(verdict.size(), 1u);
    EXPECT_EQ(verdict.front().readString(QStringLiteral("integrity_check")), QStringLiteral("ok"));
}

std::unique_ptr<NuvraChatSqliteConnection> openWithLargeCache(const QString &path)
{
    auto connection = NuvraChatSqliteConnection::open(path);
    connection->executeScript(
        QStringLiteral("PRAGMA cache_size = -65536; "
                       "CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
    return connection;
}

// The page buffers come from the page region and go back to it when their
// connection closes; a second connection doing the same work reuses them
// instead of taking more of the region, and what was written through them
// reads back whole from a fresh connection.
TEST(SqlitePageMemory, PageBuffersComeFromTheRegionAndAreReused)
{
    const auto before = nuvraChatSqlitePageMemoryStats();
    ASSERT_TRUE(before.installed);
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first.sqlite"));
    const QString second = dir.filePath(QStringLiteral("second.sqlite"));

    std::size_t regionAfterFirst = 0;
    {
        auto connection = openWithLargeCache(first);
        fillAndCheck(*connection, 0);
        const auto filled = nuvraChatSqlitePageMemoryStats();
        // SQLite takes its first few pages from one block of its own.
        EXPECT_GE(filled.buffersInUse, before.buffersInUse + 1900);
        regionAfterFirst = filled.regionBytesUsed;
    }
    EXPECT_EQ(nuvraChatSqlitePageMemoryStats().buffersInUse, before.buffersInUse);
    {
        auto connection = openWithLargeCache(second);
        fillAndCheck(*connection, 0);
    }
    // A few buffers of slack for SQLite's other allocations of that size.
    EXPECT_LE(nuvraChatSqlitePageMemoryStats().regionBytesUsed, regionAfterFirst + 64 * 8192);

    auto reopened = NuvraChatSqliteConnection::open(first);
    auto &count = reopened->prepare(QStringLiteral("SELECT count(*) AS n, sum(length(body)) AS bytes FROM rows"));
    count.bind(std::vector<SqlValue>{});
    const auto totals = count.readAll();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals.front().readInt(QStringLiteral("n")), 2000);
    EXPECT_EQ(totals.front().readInt(QStringLiteral("bytes")), 2000 * 3000);
}

// Every row of fillAndCheck's, each body the one letter it was written with.
void expectRowsWhole(NuvraChatSqliteConnection &connection)
{
    auto &count = connection.prepare(QStringLiteral(
        "SELECT count(*) AS n, sum(body = printf('%.*c', 3000, char(97 + id % 26))) AS whole FROM rows"));
    count.bind(std::vector<SqlValue>{});
    const auto totals = count.readAll();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals.front().readInt(QStringLiteral("n")), 2000);
    EXPECT_EQ(totals.front().readInt(QStringLiteral("whole")), 2000);
}

// A connection's unused pages freed (as an idle server frees them), the
// chunks they emptied go back to the system; the next reads and writes take
// buffers again, from those chunks, and what the file holds reads back
// whole through them, also after a second round.
TEST(SqlitePageMemory, EmptiedChunksGoBackAndAreTakenAgain)
{
    QTemporaryDir dir;
    auto connection = openWithLargeCache(dir.filePath(QStringLiteral("release.sqlite")));
    fillAndCheck(*connection, 0);
    const auto filled = nuvraChatSqlitePageMemoryStats();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sqlite3_db_release_memory(connection->handle());
        const auto freed = nuvraChatSqlitePageMemoryStats();
        EXPECT_LE(freed.buffersInUse + 1900, filled.buffersInUse);
        const std::size_t givenBack = releaseNuvraChatSqlitePageMemory();
        // What stays is the chunks that hold a buffer still in use (SQLite
        // keeps a few of that size besides its pages) and one being filled
        // ahead.
        const auto released = nuvraChatSqlitePageMemoryStats();
        EXPECT_LE(released.regionBytesHeld, (released.buffersInUse + 1) * (std::size_t(2) << 20));
        EXPECT_GE(givenBack, std::size_t(4) << 20);
        EXPECT_EQ(released.regionBytesGivenBack, freed.regionBytesGivenBack + givenBack);
        EXPECT_LE(released.regionBytesHeld + givenBack, freed.regionBytesHeld);
        EXPECT_LT(released.regionBytesUsed, freed.regionBytesUsed);
        EXPECT_EQ(releaseNuvraChatSqlitePageMemory(), 0u);

        // Read back through fresh buffers, then written through them.
        expectRowsWhole(*connection);
        connection->executeScript(QStringLiteral("UPDATE rows SET body = upper(body) WHERE id < 100; "
                                                 "UPDATE rows SET body = lower(body) WHERE id < 100"));
        expectRowsWhole(*connection);
        const auto again = nuvraChatSqlitePageMemoryStats();
        EXPECT_GE(again.buffersInUse, released.buffersInUse + 1900);
        EXPECT_GT(again.regionBytesHeld, released.regionBytesHeld);
        EXPECT_LE(again.regionBytesUsed, filled.regionBytesUsed + 64 * 8192);
    }
    auto reopened = NuvraChatSqliteConnection::open(dir.filePath(QStringLiteral("release.sqlite")));
    expectRowsWhole(*reopened);
    auto &check = reopened->prepare(QStringLiteral("PRAGMA integrity_check"));
    check.bind(std::vector<SqlValue>{});
    EXPECT_EQ(check.readAll().front().readString(QStringLiteral("integrity_check")), QStringLiteral("ok"));
}

// A database server that has had nothing to do for its delay empties its
// connection's page cache and gives the region's chunks back; a job after
// that reads every row whole, and fills the cache again.
TEST(SqlitePageMemory, AnIdleServerGivesItsPageCacheBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("idle.sqlite"));
    {
        auto connection = openWithLargeCache(path);
        fillAndCheck(*connection, 0);
    }
    NuvraChatDbCheckpointPolicy policy;
    policy.pageCacheReleaseDelay = std::chrono::milliseconds(200);
    NuvraChatDbServer::Options options{path, {}, [](NuvraChatSqliteConnection &connection) {
                                           connection.executeScript(QStringLiteral("PRAGMA cache_size = -65536"));
                                       }};
    auto server = NuvraChatDbServer::start(std::move(options), policy);
    NuvraChatDbClient db(server);
    const auto readAll = [&db] {
        const auto rows = nuvra_chat::testing::runTask(db.customSelect(
            QStringLiteral("SELECT count(*) AS n, sum(body = printf('%.*c', 3000, char(97 + id % 26))) AS whole "
                           "FROM rows")));
        return rows.front().readInt(QStringLiteral("whole"));
    };

    const auto before = nuvraChatSqlitePageMemoryStats();
    server->takeStats();
    EXPECT_EQ(readAll(), 2000);
    EXPECT_GE(nuvraChatSqlitePageMemoryStats().buffersInUse, before.buffersInUse + 1900);
    NuvraChatDbServerStats stats;
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] {
        const auto taken = server->takeStats();
        stats.pageCacheReleases += taken.pageCacheReleases;
        stats.pageCacheBytesGivenBack += taken.pageCacheBytesGivenBack;
        return stats.pageCacheReleases > 0;
    }));
    EXPECT_EQ(stats.pageCacheReleases, 1);
    EXPECT_GE(stats.pageCacheBytesGivenBack, qint64(4) << 21);
    const auto released = nuvraChatSqlitePageMemoryStats();
    EXPECT_LE(released.buffersInUse + 1900, before.buffersInUse + 2000);

    EXPECT_EQ(readAll(), 2000);
    EXPECT_GE(nuvraChatSqlitePageMemoryStats().buffersInUse, released.buffersInUse + 1900);
}

// A server that never pauses for its delay but only answers small lookups
// from its cache (a viewer's, every fifth of a second) gives back what a
// read of the whole file filled; the pages the lookups then read again do
// not make it give its cache back over and over. On the app's encrypted
// file, through the app's own connection set-up.
TEST(SqlitePageMemory, AQuietServerGivesBackWhatALargeReadFilled)
{
    nuvraChatCipherSetKdfIterationsForTesting(16);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quiet.sqlite"));
    const QString passphrase = QStringLiteral("quiet server passphrase");
    const auto setup = [passphrase](NuvraChatSqliteConnection &connection) {
        detail::configureEncryptedSqlite(connection, passphrase);
        connection.executeScript(QStringLiteral("PRAGMA cache_size = -65536"));
    };
    {
        auto connection = NuvraChatSqliteConnection::open(path, cacheCipherVfs());
        setup(*connection);
        connection->executeScript(QStringLiteral("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
        fillAndCheck(*connection, 0);
    }
    NuvraChatDbCheckpointPolicy policy;
    policy.pageCacheReleaseDelay = std::chrono::milliseconds(1000);
    auto server = NuvraChatDbServer::start({path, cacheCipherVfs(), setup}, policy);
    NuvraChatDbClient db(server);
    const auto run = [&db](const QString &sql) {
        const auto rows = nuvra_chat::testing::runTask(db.customSelect(sql));
        return rows.front().readInt(QStringLiteral("n"));
    };
    // Lookups a twentieth of a second apart: the server never waits its
    // delay for the next job.
    QElapsedTimer sinceLookup;
    const auto lookUpNowAndThen = [&] {
        if (sinceLookup.isValid() && sinceLookup.elapsed() < 50)
            return;
        sinceLookup.start();
        EXPECT_EQ(run(QStringLiteral("SELECT length(body) AS n FROM rows WHERE id = 7")), 3000);
    };
    NuvraChatDbServerStats stats;
    const auto takeStats = [&] {
        const auto taken = server->takeStats();
        stats.pageCacheReleases += taken.pageCacheReleases;
        stats.quietPageCacheReleases += taken.quietPageCacheReleases;
        stats.pageCacheBytesGivenBack += taken.pageCacheBytesGivenBack;
    };

    lookUpNowAndThen();
    takeStats();
    EXPECT_EQ(run(QStringLiteral("SELECT sum(body = printf('%.*c', 3000, char(97 + id % 26))) AS n FROM rows")), 2000);
    const auto filled = nuvraChatSqlitePageMemoryStats();
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] {
        lookUpNowAndThen();
        takeStats();
        return stats.quietPageCacheReleases > 0;
    }));
    EXPECT_GE(stats.pageCacheBytesGivenBack, qint64(4) << 21);
    EXPECT_LE(nuvraChatSqlitePageMemoryStats().buffersInUse + 1900, filled.buffersInUse);

    // Twice the delay of lookups alone: they read a few pages again, the
    // cache stays.
    QElapsedTimer lookingUp;
    lookingUp.start();
    while (lookingUp.elapsed() < 2 * policy.pageCacheReleaseDelay.count()) {
        lookUpNowAndThen();
        QThread::msleep(5);
    }
    takeStats();
    EXPECT_EQ(stats.quietPageCacheReleases, 1);
}

} // namespace test_sqlite_page_memory
