// Changing keys: rekey from plaintext, from another key and to plaintext,
// and the plaintext conversion through VACUUM INTO.

#include "cipher_test_db.h"

#include <gtest/gtest.h>

namespace nuvra_chat::cipher::testing
{
namespace
{

class CipherRekey : public ::testing::Test
{
protected:
    void SetUp() override { registerCipherForTests(); }

    // The number of rows a fresh connection sees with the key, or the error.
    static std::string rowsWith(const std::filesystem::path &path, const std::string &key)
    {
        TestDb db(path);
        if (!key.empty())
            db.exec("PRAGMA key = '" + key + "'");
        try {
            const auto count = db.value("SELECT count(*) FROM t");
            const auto check = db.value("PRAGMA integrity_check");
            // Damage replaces the count, so a test expecting a number fails and shows the first
            // complaint of the integrity check.
            return check == "ok" ? count : check;
        } catch (const std::exception &error) {
            return error.what();
        }
    }

    static std::string plainRows(const std::filesystem::path &path)
    {
        // The empty VFS name selects SQLite's ordinary one, so a count comes back only if the file
        // itself is plaintext.
        TestDb db(path, "");
        try {
            return db.value("SELECT count(*) FROM t");
        } catch (const std::exception &error) {
            return error.what();
        }
    }

    TempDir dir;
};

TEST_F(CipherRekey, EncryptsAPlaintextDatabaseMadeByPlainSqlite)
{
    const auto path = dir.file("plain.db");
    {
        TestDb plain(path, "");
        fillRows(plain, 1200, kMarker);
        // Lives in the database header and not in a table, so it shows below whether the rekey
        // carries this field over as well as the rows.
        plain.exec("PRAGMA user_version = 7");
    }
    {
        TestDb db(path);
        ASSERT_EQ(db.value("PRAGMA rekey = 'new key'"), "ok");
        // The connection that rekeyed carries on with the encrypted file.
        EXPECT_EQ(db.value("SELECT count(*) FROM t"), "1200");
        EXPECT_EQ(db.exec("INSERT INTO t(body) VALUES ('after rekey')"), SQLITE_OK);
    }
    EXPECT_EQ(rowsWith(path, "new key"), "1201");
    EXPECT_EQ(rowsWith(path, ""), "file is not a database");
    EXPECT_EQ(plainRows(path), "file is not a database");
    TestDb db(path);
    db.exec("PRAGMA key = 'new key'");
    EXPECT_EQ(db.value("PRAGMA user_version"), "7");
    EXPECT_EQ(db.value("PRAGMA page_size"), "4096");
    EXPECT_FALSE(containsText(readFileBytes(path), kMarker));
    EXPECT_FALSE(std::filesystem::exists(dir.file("plain.db-rekey")));
}

TEST_F(CipherRekey, ReplacesOneKeyWithAnother)
{
    const auto path = dir.file("cache.db");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'old'");
        fillRows(db, 800, kMarker);
        // Pages cached by this connection before the rekey must not be
        // served afterwards.
        EXPECT_EQ(db.value("SELECT count(*) FROM t"), "800");
        ASSERT_EQ(db.value("PRAGMA rekey = 'new'"), "ok");
        EXPECT_EQ(db.exec("DELETE FROM t WHERE id <= 100"), SQLITE_OK);
        EXPECT_EQ(db.value("SELECT count(*) FROM t"), "700");
    }
    EXPECT_EQ(rowsWith(path, "new"), "700");
    EXPECT_EQ(rowsWith(path, "old"), "file is not a database");
}

TEST_F(CipherRekey, CopiesAFileWhoseNameHoldsAQuote)
{
    // A single quote ends an SQL string literal unless it is doubled, so a path pasted unescaped
    // into a statement would break here.
    const auto path = dir.file("it's cache.db");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'old'");
        fillRows(db, 50, kMarker);
        ASSERT_EQ(db.value("PRAGMA rekey = 'new'"), "ok");
    }
    EXPECT_EQ(rowsWith(path, "new"), "50");
    EXPECT_FALSE(std::filesystem::exists(dir.file("it's cache.db-rekey")));
}

TEST_F(CipherRekey, ToAnEmptyPassphraseLeavesAPlainDatabase)
{
    const auto path = dir.file("cache.db");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'old'");
        fillRows(db, 300, kMarker);
        ASSERT_EQ(db.value("PRAGMA rekey = ''"), "ok");
    }
    EXPECT_EQ(plainRows(path), "300");
}

TEST_F(CipherRekey, OfAnEmptyFileKeysIt)
{
    const auto path = dir.file("cache.db");
    {
        TestDb db(path);
        ASSERT_EQ(db.value("PRAGMA rekey = 'k'"), "ok");
        // The file held no pages to convert. Had the rekey not set the key, these rows would be
        // stored plain and "k" would not open the file below.
        fillRows(db, 10, kMarker);
    }
    EXPECT_EQ(rowsWith(path, "k"), "10");
}

TEST_F(CipherRekey, IsRefusedInsideATransactionAndInWalMode)
{
    const auto path = dir.file("cache.db");
    TestDb db(path);
    db.exec("PRAGMA key = 'k'");
    fillRows(db, 10, kMarker);
    db.exec("BEGIN");
    // BEGIN alone takes no lock; the SELECT makes this a real read transaction.
    db.value("SELECT count(*) FROM t");
    EXPECT_NE(db.resultOf("PRAGMA rekey = 'other'"), SQLITE_OK);
    // SQLite cannot switch the journal mode to WAL inside a transaction, so this one has to end
    // first.
    db.exec("COMMIT");
    db.value("PRAGMA journal_mode = WAL");
    EXPECT_NE(db.resultOf("PRAGMA rekey = 'other'"), SQLITE_OK);
    EXPECT_NE(db.lastError().find("WAL"), std::string::npos);
    db.close();
    EXPECT_EQ(rowsWith(path, "k"), "10");
}

TEST_F(CipherRekey, WaitsForNoOneAndFailsWhileAnotherConnectionReads)
{
    const auto path = dir.file("cache.db");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'k'");
        fillRows(db, 100, kMarker);
    }
    TestDb reader(path);
    reader.exec("PRAGMA key = 'k'");
    reader.exec("BEGIN");
    // The open read transaction keeps a shared lock on the file until COMMIT, and that lock is
    // what makes the rekey below answer SQLITE_BUSY.
    EXPECT_EQ(reader.value("SELECT count(*) FROM t"), "100");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'k'");
        EXPECT_EQ(db.resultOf("PRAGMA rekey = 'new'"), SQLITE_BUSY);
    }
    reader.exec("COMMIT");
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache.db-rekey")));
    EXPECT_EQ(rowsWith(path, "k"), "100");
}

TEST_F(CipherRekey, WithTheWrongCurrentKeyFailsAndChangesNothing)
{
    const auto path = dir.file("cache.db");
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'right'");
        fillRows(db, 50, kMarker);
    }
    const auto before = readFileBytes(path);
    {
        TestDb db(path);
        db.exec("PRAGMA key = 'wrong'");
        EXPECT_EQ(db.resultOf("PRAGMA rekey = 'new'"), SQLITE_NOTADB);
    }
    // Compared byte for byte, since a file that merely still opens with the right key could have
    // been rewritten.
    EXPECT_EQ(readFileBytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache.db-rekey")));
}

// The cache's conversion of a plaintext file: a plaintext copy made with
// VACUUM INTO is encrypted by rekey on a keyless connection.
TEST_F(CipherRekey, PlaintextConversionThroughVacuumInto)
{
    const auto plainPath = dir.file("cache's.db");
    const auto copyPath = dir.file("cache's.db.encrypted-migrating");
    {
        TestDb plain(plainPath, "");
        fillRows(plain, 1500, kMarker);
    }
    {
        TestDb source(plainPath);
        EXPECT_EQ(source.column("PRAGMA cipher_version").size(), 1u);
        // Quotes doubled, built forwards (g++ 12 at -O2 misreads an insert
        // in a loop as an overflow).
        std::string literal;
        for (const char c : copyPath.string()) {
            literal += c;
            if (c == '\'')
                literal += c;
        }
        ASSERT_EQ(source.exec("VACUUM INTO '" + literal + "'"), SQLITE_OK) << source.lastError();
    }
    EXPECT_EQ(plainRows(copyPath), "1500");
    {
        TestDb copy(copyPath);
        ASSERT_EQ(copy.value("PRAGMA rekey = 'passphrase'"), "ok");
    }
    TestDb check(copyPath);
    check.exec("PRAGMA key = 'passphrase'");
    EXPECT_NO_THROW(check.value("PRAGMA schema_version"));
    EXPECT_EQ(rowsWith(copyPath, "passphrase"), "1500");
    EXPECT_FALSE(containsText(readFileBytes(copyPath), kMarker));
}

TEST_F(CipherRekey, VacuumIntoFromAnEncryptedDatabaseGivesAPlainCopy)
{
    const auto path = dir.file("cache.db");
    const auto copyPath = dir.file("copy.db");
    TestDb db(path);
    db.exec("PRAGMA key = 'k'");
    fillRows(db, 400, kMarker);
    // The copy is a new database that was given no key, so it comes out plain even though the
    // source is encrypted.
    ASSERT_EQ(db.exec("VACUUM INTO '" + copyPath.string() + "'"), SQLITE_OK) << db.lastError();
    EXPECT_EQ(plainRows(copyPath), "400");
    // A plain VACUUM keeps the database encrypted.
    ASSERT_EQ(db.exec("DELETE FROM t WHERE id % 2 = 0"), SQLITE_OK);
    ASSERT_EQ(db.exec("VACUUM"), SQLITE_OK) << db.lastError();
    db.close();
    // Ids 1, 3 and so on up to 399 remain, 200 of the 400 rows.
    EXPECT_EQ(rowsWith(path, "k"), "200");
    EXPECT_FALSE(containsText(readFileBytes(path), kMarker));
}

} // namespace
} // namespace nuvra_chat::cipher::testing
