// The file format judged by other programs: Debian's sqlcipher tool (the
// older parameter set, compatibility 3) both ways, and the loadable
// extension inside the standard sqlite3 shell.

#include "cipher_test_db.h"

#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

namespace nuvra_chat::cipher::testing
{
namespace
{

struct ToolRun {
    // Stays -1 when the program could not be started, so a caller's check for exit code 0 fails
    // instead of going on with empty output.
    int exitCode = -1;
    std::string out;
    std::string err;
};

ToolRun runTool(const QString &program, const QStringList &arguments, const std::string &input)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(nuvra_chat::testing::defaultWaitMs))
        return run;
    process.write(input.data(), static_cast<qint64>(input.size()));
    // End of input is what makes the shell leave after the last statement; with the channel open
    // it would wait for more until the timeout below.
    process.closeWriteChannel();
    process.waitForFinished(120000);
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// A tool's script: the key, then the statements. Built by appending: g++ 12
// at -O2 warns falsely about a chain of string additions here.
std::string keyed(std::string_view statements)
{
    std::string script = "PRAGMA key = 'interop pass phrase';\n";
    script += statements;
    return script;
}

// Statements that read every page of the table t(id, body) and its index.
constexpr char kReadBack[] = "SELECT count(*), sum(length(body)), total(id) FROM t;\n"
                             "SELECT count(*) FROM t INDEXED BY t_body WHERE body > '';\n"
                             "SELECT body FROM t WHERE id = 1234;\n"
                             "PRAGMA integrity_check;\n";

class CipherInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nuvraChatCipherRegister(false);
        // Other programs derive keys with the real iteration counts.
        nuvraChatCipherSetKdfIterationsForTesting(0);
    }
    // The count is set through a free function and not on a connection, so without this it would
    // outlive the fixture and reach later tests in the same process.
    void TearDown() override { nuvraChatCipherSetKdfIterationsForTesting(kTestKdfIterations); }

    static QString tool(const char *name) { return QStandardPaths::findExecutable(QString::fromLatin1(name)); }

    // What our VFS reads from the file with the given compatibility level.
    static std::vector<std::string> readBackOurselves(const std::filesystem::path &path, int compatibility)
    {
        // The key comes first, then the level, and both before the first query, because that query
        // reads page 1 and needs the right parameters by then.
        TestDb db(path);
        db.exec("PRAGMA key = 'interop pass phrase'");
        std::string setLevel = "PRAGMA cipher_compatibility = ";
        setLevel += std::to_string(compatibility);
        db.exec(setLevel);
        std::vector<std::string> lines;
        // Joined with '|' because the shell separates columns that way by default, which lets one
        // string stand against the first output line of kReadBack. total() gives a floating-point
        // result on both sides, so the texts match there too.
        for (const char *sql : {"SELECT count(*) || '|' || sum(length(body)) || '|' || total(id) FROM t",
                                "SELECT count(*) FROM t INDEXED BY t_body WHERE body > ''",
                                "SELECT body FROM t WHERE id = 1234", "PRAGMA integrity_check"})
            lines.push_back(db.value(sql));
        return lines;
    }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::size_t start = 0;
        // Only text ended by a newline becomes an entry, so the final newline adds no empty one:
        // "400", newline, "ok", newline gives two entries, and the search from position 7 then
        // finds nothing.
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    TempDir dir;
};

// With a rollback journal, and with a log whose pages a checkpoint (on
// another connection) copied into the file as they were stored.
class CipherInteropJournal : public CipherInterop, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(CipherInteropJournal, AFileWeWriteReadsInTheSqlcipherTool)
{
    const QString sqlcipher = tool("sqlcipher");
    if (sqlcipher.isEmpty())
        GTEST_SKIP() << "the sqlcipher command-line tool (Debian package sqlcipher) is not installed: "
                        "format interoperability NOT checked";
    const auto path = dir.file("ours.db");
    const std::string mode = GetParam();
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'interop pass phrase'");
        db.exec("PRAGMA cipher_compatibility = 3");
        std::string setMode = "PRAGMA journal_mode = ";
        setMode += mode;
        EXPECT_EQ(db.value(setMode), mode);
        // Keeps the pages in the log until the second connection below checkpoints them; automatic
        // checkpoints would let the writing connection copy pages itself.
        db.exec("PRAGMA wal_autocheckpoint = 0");
        fillRows(db, 4000, "interop");
        db.exec("CREATE TABLE other(x)");
        EXPECT_EQ(db.value("PRAGMA page_size"), "1024");
        if (mode == "wal") {
            TestDb checkpointer(path);
            checkpointer.exec("PRAGMA key = 'interop pass phrase'");
            checkpointer.exec("PRAGMA cipher_compatibility = 3");
            // The first column of the answer is the busy flag, so 0 means no lock stopped the
            // checkpoint.
            EXPECT_EQ(checkpointer.value("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
        }
    }
    ASSERT_GT(std::filesystem::file_size(path), 1024u * 300);
    const auto expected = readBackOurselves(path, 3);
    const auto run = runTool(sqlcipher, {QString::fromStdString(path.string())},
                             keyed(kReadBack));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto got = lines(run.out);
    // One line for each statement of kReadBack; the tool prints nothing for the key.
    ASSERT_EQ(got.size(), 4u) << run.out << run.err;
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], "4000");
    // Messages are numbered from 0 and ids from 1, so id 1234 holds message 1233.
    EXPECT_EQ(got[2], "interop message 1233 with some ordinary chat text");
    EXPECT_EQ(got[3], "ok");
}

INSTANTIATE_TEST_SUITE_P(Journals, CipherInteropJournal, ::testing::Values("delete", "wal"));

TEST_F(CipherInterop, AFileTheSqlcipherToolWritesReadsAndWritesInOurs)
{
    const QString sqlcipher = tool("sqlcipher");
    if (sqlcipher.isEmpty())
        GTEST_SKIP() << "the sqlcipher command-line tool (Debian package sqlcipher) is not installed: "
                        "format interoperability NOT checked";
    const auto path = dir.file("theirs.db");
    const auto made =
        runTool(sqlcipher, {QString::fromStdString(path.string())},
                keyed("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);\n"
                      "CREATE INDEX t_body ON t(body);\n"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999)\n"
                      "  INSERT INTO t(body) SELECT 'theirs message ' || i || ' with some ordinary chat text' FROM n;\n"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The script above sets no level, so this relies on the tool's own default being the level 3
    // parameter set.
    const auto ours = readBackOurselves(path, 3);
    EXPECT_EQ(ours[1], "4000");
    EXPECT_EQ(ours[2], "theirs message 1233 with some ordinary chat text");
    EXPECT_EQ(ours[3], "ok");

    // Our changes to their file read back in the tool.
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'interop pass phrase'");
        db.exec("PRAGMA cipher_compatibility = 3");
        // Ids 10, 20 and so on up to 4000 match, which gives the 400 rows the tool must report
        // below. Being spread over the table, they make us rewrite pages all through a file we did
        // not create.
        ASSERT_EQ(db.exec("UPDATE t SET body = 'changed by us' WHERE id % 10 = 0"), SQLITE_OK);
    }
    const auto run = runTool(sqlcipher, {QString::fromStdString(path.string())},
                             keyed("SELECT count(*) FROM t WHERE body = 'changed by us';\nPRAGMA integrity_check;\n"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{"400", "ok"})) << run.err;
}

TEST_F(CipherInterop, TheExtensionOpensCachesInTheSqliteShell)
{
    const QString sqlite3 = tool("sqlite3");
    if (sqlite3.isEmpty())
        GTEST_SKIP() << "the sqlite3 shell is not installed: the loadable extension is NOT checked";
    const QString extension = QStringLiteral(NUVRA_CHAT_CIPHER_EXTENSION);
    // The -cmd commands run before standard input is read. The extension has to be loaded before
    // .open, which names no VFS itself: a file opened earlier would not go through the cipher.
    const auto shellArguments = [&](const std::filesystem::path &path) {
        return QStringList{"-batch", "-cmd", ".load " + extension, "-cmd",
                           ".open " + QString::fromStdString(path.string())};
    };

    const auto fromShell = dir.file("shell.db");
    const auto made =
        runTool(sqlite3, shellArguments(fromShell),
                keyed("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);\n"
                      "CREATE INDEX t_body ON t(body);\n"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)\n"
                      "  INSERT INTO t(body) SELECT 'shell message ' || i || ' with some ordinary chat text' FROM n;\n"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, "ok\n");
    EXPECT_FALSE(containsText(readFileBytes(fromShell), "ordinary chat text"));
    const auto ours = readBackOurselves(fromShell, 4);
    EXPECT_EQ(ours[1], "2000");
    EXPECT_EQ(ours[3], "ok");

    const auto fromUs = dir.file("ours.db");
    {
        TestDb db(fromUs);
        db.exec("PRAGMA key = 'interop pass phrase'");
        fillRows(db, 2000, "ours");
    }
    const auto run =
        runTool(sqlite3, shellArguments(fromUs), keyed(kReadBack));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto got = lines(run.out);
    // Five lines and not four as with sqlcipher: the extension answers the key with "ok" first, so
    // each result of kReadBack sits one index later.
    ASSERT_EQ(got.size(), 5u) << run.out << run.err;
    EXPECT_EQ(got[2], "2000");
    EXPECT_EQ(got[3], "ours message 1233 with some ordinary chat text");
    EXPECT_EQ(got[4], "ok");
    // Without the key the shell sees no database.
    const auto keyless = runTool(sqlite3, shellArguments(fromUs), "SELECT count(*) FROM t;\n");
    EXPECT_NE(keyless.err.find("file is not a database"), std::string::npos) << keyless.err;
}

} // namespace
} // namespace nuvra_chat::cipher::testing
