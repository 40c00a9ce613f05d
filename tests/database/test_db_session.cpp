#include "core/nuvra_chat_exceptions.h"
#include "database/sqlite/nuvra_chat_db_session.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_db_session
{
using namespace nuvra_chat;

// What a transaction does before its acknowledgement row: each case undoes a
// part of itself after its pages have spilled into the log.
struct PartlyUndoneCase {
    const char *name;
    std::function<void(NuvraChatDbSession &)> write;
};

void PrintTo(const PartlyUndoneCase &value, std::ostream *out)
{
    *out << value.name;
}

// A nested level writes new pages, rewrites some of them once they have
// spilled, and fails: only its own writes are undone.
void nestedLevelFails(NuvraChatDbSession &session)
{
    session.customStatement(QStringLiteral("INSERT INTO rows (body) VALUES ('outer')"));
    try {
        session.transaction([](NuvraChatDbSession &inner) {
            for (int i = 0; i < 30; ++i)
                inner.customStatement(QStringLiteral("INSERT INTO rows (body, shuffle) "
                                                     "VALUES ('inner' || printf('%.3000c', 'x'), randomblob(300))"));
            inner.customStatement(QStringLiteral("UPDATE rows SET body = body || 'y' WHERE id IN (SELECT id FROM rows "
                                                 "WHERE body LIKE 'inner%' ORDER BY id LIMIT 5 OFFSET 15)"));
            throw StateError(QStringLiteral("the inner level fails"));
        });
    } catch (const StateError &) {
    }
}

// One statement writes new pages (rows and an index in random order) and
// fails on its last row; the transaction goes on without it.
void statementFails(NuvraChatDbSession &session)
{
    try {
        session.customStatement(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO rows (body, tag, shuffle) "
            "SELECT 'inner' || printf('%.1000c', 'x'), CASE WHEN i >= 299 THEN -1 END, randomblob(300) FROM n"));
        ADD_FAILURE() << "the statement did not fail";
    } catch (const NuvraChatSqliteError &) {
    }
    session.customStatement(QStringLiteral("INSERT INTO rows (body) VALUES ('outer')"));
}

class SpillingSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_connection = NuvraChatSqliteConnection::open(path());
        // A page cache of ten pages: a transaction of a few dozen rows
        // spills; no checkpoint, so every commit stays in the log.
        m_connection->executeScript(
            QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0; "
                           "PRAGMA cache_size = 10; "
                           "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT, tag INTEGER UNIQUE, shuffle BLOB); "
                           "CREATE INDEX rows_shuffle ON rows (shuffle); "
                           "CREATE TABLE acks (id INTEGER PRIMARY KEY)"));
        m_session = std::make_unique<NuvraChatDbSession>(*m_connection);
    }

    QString path() const { return m_dir.filePath(QStringLiteral("spill.sqlite")); }

    int spills() const
    {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(m_connection->handle(), SQLITE_DBSTATUS_CACHE_SPILL, &current, &highest, 0);
        return current;
    }

    // What a crash now would leave: the file and its log, without the log's
    // index, opened afresh.
    std::unique_ptr<NuvraChatSqliteConnection> openCrashImage()
    {
        const QString image = m_dir.filePath(QStringLiteral("image"));
        QDir(image).removeRecursively();
        QDir().mkpath(image);
        const QString copy = image + QStringLiteral("/spill.sqlite");
        EXPECT_TRUE(QFile::copy(path(), copy));
        EXPECT_TRUE(QFile::copy(path() + QStringLiteral("-wal"), copy + QStringLiteral("-wal")));
        return NuvraChatSqliteConnection::open(copy);
    }

    static qint64 count(NuvraChatSqliteConnection &connection, const QString &sql)
    {
        return connection.prepare(sql).readAll().at(0).readInt(QStringLiteral("n"));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<NuvraChatSqliteConnection> m_connection;
    std::unique_ptr<NuvraChatDbSession> m_session;
};

class PartlyUndoneAfterSpill : public SpillingSession, public ::testing::WithParamInterface<PartlyUndoneCase>
{
};

// SQLite 3.40 computes the log's running checksum from frames that the undo
// dropped, and a crash then loses this commit or the next ones. Every
// acknowledged commit must be in the crash image, with the undone part
// absent and the rest present.
TEST_P(PartlyUndoneAfterSpill, EveryAcknowledgedCommitSurvivesACrashImage)
{
    constexpr int commits = 6;
    const int spillsBefore = spills();
    for (int ack = 1; ack <= commits; ++ack) {
        int runs = 0;
        m_session->transaction([&](NuvraChatDbSession &session) {
            ++runs;
            GetParam().write(session);
            session.customStatement(QStringLiteral("INSERT INTO acks (id) VALUES (?)"), {SqlValue(qint64(ack))});
        });
        EXPECT_LE(runs, 2);
        auto image = openCrashImage();
        ASSERT_EQ(count(*image, QStringLiteral("SELECT count(*) AS n FROM acks")), ack) << "after commit " << ack;
        EXPECT_EQ(count(*image, QStringLiteral("SELECT count(*) AS n FROM rows WHERE body LIKE 'inner%'")), 0);
        EXPECT_EQ(count(*image, QStringLiteral("SELECT count(*) AS n FROM rows WHERE body = 'outer'")), ack);
    }
    EXPECT_GT(spills(), spillsBefore) << "the fixture no longer spills: it shows nothing";
    EXPECT_TRUE(m_connection->inAutocommit());
    // Spilling is on again after a run that kept its pages in memory.
    EXPECT_GT(m_connection->prepare(QStringLiteral("PRAGMA cache_spill"))
                  .readAll()
                  .at(0)
                  .readInt(QStringLiteral("cache_spill")),
              0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartlyUndoneAfterSpill,
                         ::testing::Values(PartlyUndoneCase{"NestedLevelFails", nestedLevelFails},
                                           PartlyUndoneCase{"StatementFails", statementFails}),
                         [](const ::testing::TestParamInfo<PartlyUndoneCase> &info) { return info.param.name; });

// Where a part of a transaction fails, in its own level or not, and whether
// its pages spilled before: in every case the failing part ends the whole
// transaction inside SQLite, and the caller goes on.
struct EndedCase {
    const char *name;
    bool nested;
    bool spillFirst;
};

// A failure that makes SQLite roll the whole transaction back, which the
// transaction's code catches: nothing it writes afterwards may be stored on
// its own, and the transaction must fail, never run again.
TEST_F(SpillingSession, WritesAfterSqliteEndedTheTransactionAreNeverStored)
{
    m_connection->executeScript(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON rows WHEN NEW.body = 'refused' "
                                               "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
    const auto insert = [](NuvraChatDbSession &session, const char *body) {
        session.customStatement(QStringLiteral("INSERT INTO rows (body) VALUES (?)"),
                                {SqlValue(QString::fromLatin1(body))});
    };
    const int spillsBefore = spills();
    for (const EndedCase &scenario :
         {EndedCase{"a nested level", true, false}, EndedCase{"the outermost level", false, false},
          EndedCase{"a nested level after a spill", true, true}}) {
        SCOPED_TRACE(scenario.name);
        int runs = 0;
        int failure = SQLITE_OK;
        try {
            m_session->transaction([&](NuvraChatDbSession &session) {
                ++runs;
                insert(session, "before");
                if (scenario.spillFirst)
                    session.customStatement(QStringLiteral(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                        "INSERT INTO rows (body, shuffle) SELECT printf('%.3000c', 'x'), randomblob(300) FROM n"));
                try {
                    if (scenario.nested)
                        session.transaction([&](NuvraChatDbSession &inner) { insert(inner, "refused"); });
                    else
                        insert(session, "refused");
                } catch (const std::exception &) {
                }
                insert(session, "after");
                session.transaction([&](NuvraChatDbSession &inner) { insert(inner, "after"); });
            });
        } catch (const NuvraChatSqliteError &error) {
            failure = error.code();
        }
        // The caller sees the failure that ended the transaction.
        EXPECT_EQ(failure & 0xff, SQLITE_CONSTRAINT);
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(m_connection->inAutocommit());
        EXPECT_EQ(count(*m_connection, QStringLiteral("SELECT count(*) AS n FROM rows")), 0);

        // The session serves the next transaction as usual.
        m_session->transaction([&](NuvraChatDbSession &session) { insert(session, "next"); });
        EXPECT_EQ(count(*m_connection, QStringLiteral("SELECT count(*) AS n FROM rows")), 1);
        m_connection->executeScript(QStringLiteral("DELETE FROM rows"));
    }
    EXPECT_GT(spills(), spillsBefore) << "the fixture no longer spills";
}

} // namespace test_db_session
