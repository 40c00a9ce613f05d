// A writer process killed with SIGKILL in the middle of a transaction: the
// encrypted journal or WAL must bring the database back to its last commit,
// and a connection with the wrong key must not disturb that.

#include "cipher_test_db.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace nuvra_chat::cipher::testing
{
namespace
{

struct Settings {
    const char *journalMode;
    // Empty: SQLite's default (FULL).
    const char *synchronous;
};

class WriterKilledMidTransaction : public ::testing::TestWithParam<Settings>
{
protected:
    void SetUp() override { registerCipherForTests(); }
    TempDir dir;
};

TEST_P(WriterKilledMidTransaction, ReopensWithTheCommittedDataIntact)
{
    const std::string mode = GetParam().journalMode;
    const QString synchronous = QString::fromLatin1(GetParam().synchronous);
    const auto path = dir.file("cache.db");
    const auto sideFile = dir.file(mode == "WAL" ? "cache.db-wal" : "cache.db-journal");

    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QString::fromStdString(path.string()), QString::fromStdString(mode),
                          QString::number(kTestKdfIterations)};
    if (!synchronous.isEmpty())
        arguments << synchronous;
    writer.start(QStringLiteral(NUVRA_CHAT_CIPHER_CRASH_WRITER), arguments);
    ASSERT_TRUE(writer.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    QByteArray output;
    while (!output.contains("inflight") && writer.state() == QProcess::Running) {
        if (writer.waitForReadyRead(30000))
            output += writer.readAllStandardOutput();
        else
            break;
    }
    ASSERT_TRUE(output.contains("inflight")) << output.toStdString();
    ASSERT_TRUE(std::filesystem::exists(sideFile));
    writer.kill();
    ASSERT_TRUE(writer.waitForFinished(nuvra_chat::testing::defaultWaitMs));
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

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
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "500");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE body = 'overwritten' OR body LIKE 'uncommitted%'"), "0");
    EXPECT_EQ(db.value("SELECT body FROM t WHERE id = 250"), "committed 2 50 with ordinary chat text");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.exec("INSERT INTO t(body) VALUES ('after the crash')"), SQLITE_OK);
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "501");
}

// The last one is the cache's own setting: a commit does not wait for the
// disk, yet a killed writer must lose nothing it committed.
INSTANTIATE_TEST_SUITE_P(JournalModes, WriterKilledMidTransaction,
                         ::testing::Values(Settings{"DELETE", ""}, Settings{"WAL", ""}, Settings{"WAL", "NORMAL"}));

} // namespace
} // namespace nuvra_chat::cipher::testing
