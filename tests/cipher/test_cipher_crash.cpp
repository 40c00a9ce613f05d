// A writer process killed with SIGKILL in the middle of a transaction: the
// encrypted journal or WAL must bring the database back to its last commit,
// and a connection with the wrong key must not disturb that.

#include "cipher_test_db.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <tuple>

namespace nuvra_chat::cipher::testing
{
namespace
{

struct Settings {
    const char *journalMode;
    // Empty: SQLite's default (FULL).
    const char *synchronous;
};

// Starts the writer, waits for it to print marker, and kills it there.
void killWriterAt(const std::filesystem::path &path, const Settings &settings, const QByteArray &marker,
                  const QStringList &extraArguments = {})
{
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QString::fromStdString(path.string()), QString::fromLatin1(settings.journalMode),
                          QString::number(kTestKdfIterations), QString::fromLatin1(settings.synchronous)};
    writer.start(QStringLiteral(NUVRA_CHAT_CIPHER_CRASH_WRITER), arguments + extraArguments);
    ASSERT_TRUE(writer.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    QByteArray output;
    while (!output.contains(marker) && writer.state() == QProcess::Running) {
        if (writer.waitForReadyRead(30000))
            output += writer.readAllStandardOutput();
        else
            break;
    }
    ASSERT_TRUE(output.contains(marker)) << output.toStdString();
    writer.kill();
    ASSERT_TRUE(writer.waitForFinished(nuvra_chat::testing::defaultWaitMs));
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
}

// Everything the writer committed up to its last commit, and nothing else.
void expectTheCommittedRows(TestDb &db, bool withTheLastCommit)
{
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), withTheLastCommit ? "2501" : "2500");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE body = 'overwritten' OR body LIKE 'uncommitted%'"), "0");
    EXPECT_EQ(db.value("SELECT body FROM t WHERE id = 250"), "committed 2 50 with ordinary chat text");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE body = printf('committed again %d', id)"), "2000");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE body = 'the last commit'"), withTheLastCommit ? "1" : "0");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

class WriterKilledMidTransaction : public ::testing::TestWithParam<Settings>
{
protected:
    void SetUp() override { registerCipherForTests(); }
    TempDir dir;
};

TEST_P(WriterKilledMidTransaction, ReopensWithTheCommittedDataIntact)
{
    const std::string mode = GetParam().journalMode;
    const auto path = dir.file("cache.db");
    const auto sideFile = dir.file(mode == "WAL" ? "cache.db-wal" : "cache.db-journal");

    killWriterAt(path, GetParam(), "inflight");
    ASSERT_TRUE(std::filesystem::exists(sideFile));
    const auto sideBefore = readFileBytes(sideFile);
    ASSERT_FALSE(sideBefore.empty());
    {
        TestDb wrong(path);
        wrong.exec("PRAGMA key = 'not the key'");
        EXPECT_EQ(wrong.resultOf("SELECT count(*) FROM t"), SQLITE_NOTADB);
        TestDb keyless(path);
        EXPECT_EQ(keyless.resultOf("SELECT count(*) FROM t"), SQLITE_NOTADB);
    }
    EXPECT_EQ(readFileBytes(sideFile), sideBefore) << "a connection without the key touched the journal";

    TestDb db(path);
    db.exec("PRAGMA key = 'crash key'");
    expectTheCommittedRows(db, true);
    EXPECT_EQ(db.exec("INSERT INTO t(body) VALUES ('after the crash')"), SQLITE_OK);
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "2502");
}

// Killed the moment a commit returned, with nothing written after it: the
// log holds that commit whole, with the checksums written after the commit
// frame for frames changed in place.
TEST(WriterKilledAfterACommit, ReopensWithThatCommitIntact)
{
    registerCipherForTests();
    for (const auto &[stopAt, marker, withTheLastCommit] :
         {std::tuple{"after-spilled-commit", "spilled", false}, std::tuple{"after-commit", "committed", true}}) {
        SCOPED_TRACE(stopAt);
        TempDir dir;
        const auto path = dir.file("cache.db");
        killWriterAt(path, Settings{"WAL", "NORMAL"}, marker, {QString::fromLatin1(stopAt)});
        TestDb db(path);
        db.exec("PRAGMA key = 'crash key'");
        expectTheCommittedRows(db, withTheLastCommit);
    }
}

// The last one is the cache's own setting: a commit does not wait for the
// disk, yet a killed writer must lose nothing it committed.
INSTANTIATE_TEST_SUITE_P(JournalModes, WriterKilledMidTransaction,
                         ::testing::Values(Settings{"DELETE", ""}, Settings{"WAL", ""}, Settings{"WAL", "NORMAL"}));

} // namespace
} // namespace nuvra_chat::cipher::testing
