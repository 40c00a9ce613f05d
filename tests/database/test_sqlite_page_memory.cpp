#include "database/sqlite/nuvra_chat_sqlite.h"
#include "database/sqlite/nuvra_chat_sqlite_page_memory.h"

#include <QTemporaryDir>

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

} // namespace test_sqlite_page_memory
