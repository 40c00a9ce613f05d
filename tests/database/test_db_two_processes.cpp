#include "database/sqlite/nuvra_chat_db_session.h"
#include "support/nuvra_chat_test_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_db_two_processes
{
using namespace nuvra_chat;
using nuvra_chat::testing::defaultWaitMs;
using nuvra_chat::testing::waitUntil;

// Another process on the same file: SQLite's own shell, which takes the
// write lock and keeps it until the test lets it commit.
class OtherProcess
{
public:
    explicit OtherProcess(const QString &path)
    {
        m_shell.setProgram(QStandardPaths::findExecutable(QStringLiteral("sqlite3")));
        m_shell.setArguments({QStringLiteral("-batch"), path});
        m_shell.setProcessChannelMode(QProcess::MergedChannels);
        m_shell.start();
    }

    ~OtherProcess()
    {
        m_shell.closeWriteChannel();
        if (!m_shell.waitForFinished(defaultWaitMs))
            m_shell.kill();
        m_shell.waitForFinished(defaultWaitMs);
    }

    bool started() { return m_shell.waitForStarted(defaultWaitMs); }

    // Runs SQL and waits until it printed mark.
    bool run(const QByteArray &sql, const QByteArray &mark)
    {
        m_shell.write(sql + "\nSELECT '" + mark + "';\n");
        return waitUntil([&] {
            m_output += m_shell.readAll();
            return m_output.contains(mark);
        });
    }

    const QByteArray &output() const { return m_output; }

private:
    QProcess m_shell;
    QByteArray m_output;
};

// Counts SQLite's calls of the busy handler (the wait for a lock that the
// busy timeout gives the app's connections), and keeps waiting as long as
// a generous deadline allows.
int countingBusyHandler(void *calls, int)
{
    static_cast<std::atomic<int> *>(calls)->fetch_add(1);
    sqlite3_sleep(1);
    return 1;
}

struct LockCase {
    const char *name;
    // None: the session's default.
    std::optional<NuvraChatTransactionBegin> begin;
    // The transaction's work; it reads first.
    std::function<void(NuvraChatDbSession &)> work;
    // Whether it has to wait for the other process's write lock.
    bool waits;
};

void PrintTo(const LockCase &value, std::ostream *out)
{
    *out << value.name;
}

class TwoProcesses : public ::testing::TestWithParam<LockCase>
{
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("shared.sqlite")); }
    QTemporaryDir m_dir;
};

// While another process holds the write lock (as `--run-due-routines`
// does), a transaction that reads before it writes waits for the lock and
// then commits; it must not fail at once, as one that began deferred would
// (SQLite calls no busy handler once a read has begun). A transaction that
// only reads begins deferred and reads without waiting.
TEST_P(TwoProcesses, ATransactionWaitsForTheOtherProcesssWriteLockOnlyWhenItWrites)
{
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
        GTEST_SKIP() << "SQLite's shell is not installed";
    {
        auto setup = NuvraChatSqliteConnection::open(path());
        setup->executeScript(QStringLiteral("PRAGMA journal_mode = WAL; "
                                            "CREATE TABLE rows (id INTEGER PRIMARY KEY, who TEXT NOT NULL); "
                                            "INSERT INTO rows (who) VALUES ('before')"));
    }
    OtherProcess other(path());
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.run("BEGIN IMMEDIATE; INSERT INTO rows (who) VALUES ('other');", "locked"))
        << other.output().toStdString();

    std::atomic<int> busyCalls = 0;
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    std::thread app([&] {
        try {
            auto connection = NuvraChatSqliteConnection::open(path());
            sqlite3_busy_handler(connection->handle(), countingBusyHandler, &busyCalls);
            NuvraChatDbSession session(*connection);
            if (GetParam().begin)
                session.transaction(GetParam().work, *GetParam().begin);
            else
                session.transaction(GetParam().work);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    // The write lock is let go only once the transaction waits for it (or
    // has ended without waiting).
    EXPECT_TRUE(waitUntil([&] { return busyCalls > 0 || done; }));
    EXPECT_EQ(busyCalls > 0, GetParam().waits);
    EXPECT_TRUE(other.run("COMMIT;", "committed")) << other.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return bool(done); }));
    app.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "the transaction failed: " << error.what();
        }
    }
    auto check = NuvraChatSqliteConnection::open(path());
    const auto rows = check
                          ->prepare(QStringLiteral("SELECT group_concat(who, ',') AS who FROM "
                                                   "(SELECT who FROM rows ORDER BY id)"))
                          .readAll();
    EXPECT_EQ(rows.at(0).readString(QStringLiteral("who")),
              GetParam().waits ? QStringLiteral("before,other,app") : QStringLiteral("before,other"));
}

void readThenWrite(NuvraChatDbSession &session)
{
    const auto rows = session.customSelect(QStringLiteral("SELECT count(*) AS n FROM rows"));
    EXPECT_GE(rows.at(0).readInt(QStringLiteral("n")), 1);
    session.customStatement(QStringLiteral("INSERT INTO rows (who) VALUES ('app')"));
}

void readOnly(NuvraChatDbSession &session)
{
    // The snapshot from before the other process's transaction.
    const auto rows = session.customSelect(QStringLiteral("SELECT count(*) AS n FROM rows"));
    EXPECT_EQ(rows.at(0).readInt(QStringLiteral("n")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoProcesses,
    ::testing::Values(LockCase{"ReadThenWrite", NuvraChatTransactionBegin::immediate, readThenWrite, true},
                      // A transaction begins so unless it says otherwise.
                      LockCase{"ReadThenWriteByDefault", std::nullopt, readThenWrite, true},
                      LockCase{"ReadOnlyDeferred", NuvraChatTransactionBegin::deferred, readOnly, false}),
    [](const ::testing::TestParamInfo<LockCase> &info) { return info.param.name; });

} // namespace test_db_two_processes
