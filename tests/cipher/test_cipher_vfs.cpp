// The cipher VFS against real SQLite files: what reaches the disk, what a
// wrong key or a damaged file gives, and the key-changing paths.

#include "cipher_test_db.h"
#include "database/cipher/nuvra_chat_cipher_codec.h"

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <random>

namespace nuvra_chat::cipher::testing
{
namespace
{

std::vector<std::uint8_t> firstPageOf(const std::filesystem::path &path)
{
    auto bytes = readFileBytes(path);
    bytes.resize(kPageSize);
    return bytes;
}

void replaceFirstPage(const std::filesystem::path &path, const std::vector<std::uint8_t> &page)
{
    auto bytes = readFileBytes(path);
    std::copy(page.begin(), page.end(), bytes.begin());
    writeFileBytes(path, bytes);
}

// Stores page 1 of the keyed file at path again, with the first two bytes
// of its ciphertext (bytes 16-17 of the file, where a plain header has its
// page size) chosen. That block of ciphertext is AES of the plain block
// XOR the IV, so the IV that gives it is the block decrypted XOR the plain
// block.
void storePageOneWithHeaderBytes(const std::filesystem::path &path, const std::string &passphrase, std::uint8_t byte16,
                                 std::uint8_t byte17)
{
    auto page = firstPageOf(path);
    Salt salt;
    std::copy_n(page.begin(), kSaltSize, salt.begin());
    const auto keys = deriveKeyMaterial(passphrase, salt, *cipherParamsFor(4));
    ASSERT_TRUE(keys);
    PageCodec codec(*keys);
    std::vector<std::uint8_t> plain(kPageSize);
    ASSERT_TRUE(codec.decrypt(1, page.data(), plain.data()));
    const std::array<std::uint8_t, kIvSize> block{byte16, byte17};
    std::array<std::uint8_t, kIvSize> iv{};
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool decrypted =
        EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, keys->encryptionKey.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_DecryptUpdate(context, iv.data(), &written, block.data(), kIvSize) == 1 && written == kIvSize;
    EVP_CIPHER_CTX_free(context);
    ASSERT_TRUE(decrypted);
    for (int i = 0; i < kIvSize; ++i)
        iv[i] ^= plain[kSaltSize + i];
    ASSERT_TRUE(codec.encryptWithIvForTesting(1, plain.data(), iv.data(), page.data()));
    ASSERT_EQ(page[16], byte16);
    ASSERT_EQ(page[17], byte17);
    replaceFirstPage(path, page);
}

class CipherVfs : public ::testing::Test
{
protected:
    void SetUp() override { registerCipherForTests(); }

    // A keyed database with rows over many pages.
    void makeKeyedDb(const std::filesystem::path &path, const std::string &key, int rows = 2000)
    {
        TestDb db(path);
        ASSERT_EQ(db.value("PRAGMA key = '" + key + "'"), "ok");
        fillRows(db, rows, kMarker);
    }

    // A keyed connection in WAL mode, checkpointing only when told to, with
    // rows over many pages.
    static void fillKeyedLog(TestDb &db, int rows)
    {
        db.value("PRAGMA key = 'k'");
        ASSERT_EQ(db.value("PRAGMA journal_mode = WAL"), "wal");
        db.exec("PRAGMA wal_autocheckpoint = 0");
        fillRows(db, rows, kMarker);
    }

    // What a crash leaves of a database in WAL mode: the file and its log.
    static void copyCrashImage(const std::filesystem::path &from, const std::filesystem::path &to)
    {
        std::filesystem::copy_file(from, to);
        std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal");
    }

    static void expectNoPlaintext(const std::filesystem::path &path)
    {
        if (!std::filesystem::exists(path))
            return;
        const auto bytes = readFileBytes(path);
        EXPECT_FALSE(containsText(bytes, kMarker)) << path;
        EXPECT_FALSE(containsText(bytes, "ordinary chat text")) << path;
        EXPECT_FALSE(containsText(bytes, "CREATE TABLE")) << path;
        EXPECT_FALSE(containsText(bytes, "SQLite format 3")) << path;
    }

    TempDir dir;
};

TEST_F(CipherVfs, KeyedDatabaseRoundTripsAndAnswersTheCipherPragmas)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "pass phrase");
    TestDb db(path);
    EXPECT_EQ(db.column("PRAGMA cipher_version").size(), 1u);
    EXPECT_EQ(db.column("PRAGMA cipher"), std::vector<std::string>{"aes-256-cbc"});
    EXPECT_EQ(db.value("PRAGMA cipher_compatibility"), "4");
    EXPECT_EQ(db.value("PRAGMA key = 'pass phrase'"), "ok");
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "2000");
    EXPECT_EQ(db.value("SELECT body FROM t WHERE id = 1234"),
              std::string(kMarker) + " message 1233 with some ordinary chat text");
    EXPECT_EQ(db.value("SELECT count(*) FROM t WHERE body >= 'SECRETMARKER message 5'"), "555");
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.value("PRAGMA page_size"), "4096");
    EXPECT_EQ(std::filesystem::file_size(path) % 4096, 0u);
}

TEST_F(CipherVfs, UnkeyedConnectionsStayPlainSqlite)
{
    const auto path = dir.file("plain.db");
    {
        TestDb db(path);
        EXPECT_EQ(db.column("PRAGMA cipher_version").size(), 1u);
        fillRows(db, 50, kMarker);
    }
    TestDb plain(path, "");
    EXPECT_EQ(plain.value("SELECT count(*) FROM t"), "50");
    EXPECT_EQ(plain.value("PRAGMA integrity_check"), "ok");
    // An empty key is no key.
    TestDb db(path);
    EXPECT_EQ(db.value("PRAGMA key = ''"), "ok");
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "50");
}

TEST_F(CipherVfs, TwoConnectionsKeyingTheSameNewFileAgreeOnItsSalt)
{
    const auto path = dir.file("cache.db");
    TestDb first(path);
    first.value("PRAGMA key = 'k'");
    // The first connection derives its keys with a salt of its own for the
    // empty file, then rolls back before anything reaches the file.
    ASSERT_EQ(first.exec("BEGIN; CREATE TABLE early(a); ROLLBACK"), SQLITE_OK);
    ASSERT_EQ(std::filesystem::file_size(path), 0u);
    {
        TestDb second(path);
        second.value("PRAGMA key = 'k'");
        fillRows(second, 20, kMarker);
    }
    EXPECT_EQ(first.value("SELECT count(*) FROM t"), "20");
    EXPECT_EQ(first.exec("INSERT INTO t(body) VALUES ('from the first')"), SQLITE_OK);
    first.close();
    TestDb again(path);
    again.value("PRAGMA key = 'k'");
    EXPECT_EQ(again.value("SELECT count(*) FROM t"), "21");
}

TEST_F(CipherVfs, TemporaryTablesStayInMemoryWhateverTheTempStore)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "k", 500);
    TestDb db(path);
    db.value("PRAGMA key = 'k'");
    db.exec("PRAGMA temp_store = FILE");
    db.exec("PRAGMA cache_size = 5");
    ASSERT_EQ(db.value("SELECT count(*) FROM t"), "500");
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFiles();
    ASSERT_EQ(db.exec("CREATE TEMP TABLE copy AS SELECT * FROM t"), SQLITE_OK) << db.lastError();
    ASSERT_EQ(db.exec("CREATE INDEX temp.copy_body ON copy(body)"), SQLITE_OK) << db.lastError();
    ASSERT_EQ(db.exec("UPDATE copy SET body = body || '!'"), SQLITE_OK) << db.lastError();
    EXPECT_EQ(db.value("SELECT count(*) FROM copy WHERE body LIKE '%!'"), "500");
    EXPECT_EQ(openFiles(), before) << "a temporary file was opened on disk";
    ASSERT_EQ(db.exec("VACUUM"), SQLITE_OK) << db.lastError();
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
}

class NoPlaintextOnDisk : public CipherVfs, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(NoPlaintextOnDisk, InTheDatabaseItsJournalAndItsWal)
{
    const std::string mode = GetParam();
    const auto path = dir.file("cache.db");
    TestDb db(path);
    db.value("PRAGMA key = 'k'");
    EXPECT_EQ(db.value("PRAGMA journal_mode = " + mode), mode == "WAL"       ? "wal"
                                                         : mode == "PERSIST" ? "persist"
                                                                             : "delete");
    db.exec("PRAGMA wal_autocheckpoint = 0");
    fillRows(db, 1500, kMarker);
    // A small cache makes the transaction spill changed pages to the file
    // while the journal holds the originals.
    db.exec("PRAGMA cache_size = 5");
    ASSERT_EQ(db.exec("BEGIN"), SQLITE_OK);
    ASSERT_EQ(db.exec("UPDATE t SET body = body || ' edited'"), SQLITE_OK);
    if (mode != "WAL") {
        EXPECT_TRUE(std::filesystem::exists(dir.file("cache.db-journal")));
    }
    for (const char *suffix : {"", "-journal", "-wal"})
        expectNoPlaintext(dir.file(std::string("cache.db") + suffix));
    ASSERT_EQ(db.exec("COMMIT"), SQLITE_OK);
    for (const char *suffix : {"", "-journal", "-wal"})
        expectNoPlaintext(dir.file(std::string("cache.db") + suffix));
    db.close();
    TestDb again(path);
    again.value("PRAGMA key = 'k'");
    EXPECT_EQ(again.value("SELECT count(*) FROM t WHERE body LIKE '% edited'"), "1500");
    EXPECT_EQ(again.value("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, NoPlaintextOnDisk, ::testing::Values("DELETE", "PERSIST", "WAL"));

struct WrongKeyCase {
    const char *name;
    const char *setup;
};

class WrongKey : public CipherVfs, public ::testing::WithParamInterface<WrongKeyCase>
{
};

TEST_P(WrongKey, IsNotADatabaseAndLeavesTheFileAlone)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "right");
    const auto before = readFileBytes(path);
    {
        TestDb db(path, GetParam().setup[0] == '-' ? "" : "nuvra_chat_cipher");
        if (GetParam().setup[0] != '-')
            db.exec(GetParam().setup);
        EXPECT_EQ(db.resultOf("SELECT count(*) FROM t"), SQLITE_NOTADB);
        EXPECT_EQ(db.resultOf("INSERT INTO t(body) VALUES ('x')"), SQLITE_NOTADB);
    }
    EXPECT_EQ(readFileBytes(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongKey,
    ::testing::Values(WrongKeyCase{"WrongPassphrase", "PRAGMA key = 'wrong'"}, WrongKeyCase{"NoKey", "SELECT 1"},
                      WrongKeyCase{"OtherFormat", "PRAGMA key = 'right'; PRAGMA cipher_compatibility = 3"},
                      WrongKeyCase{"PlainSqlite", "-"}),
    [](const auto &info) { return std::string(info.param.name); });

struct TamperCase {
    const char *name;
    std::size_t offset;
    int expected;
};

class TamperedPage : public CipherVfs, public ::testing::WithParamInterface<TamperCase>
{
};

TEST_P(TamperedPage, IsAnErrorNeverData)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "k", 300);
    auto bytes = readFileBytes(path);
    ASSERT_GT(bytes.size(), 4096u * 3);
    bytes[GetParam().offset] ^= 0x04;
    writeFileBytes(path, bytes);
    TestDb db(path);
    db.exec("PRAGMA key = 'k'");
    // Reads every page of the table and of its index.
    const int rc = db.resultOf("SELECT (SELECT sum(length(body)) FROM t NOT INDEXED),"
                               " (SELECT count(*) FROM t INDEXED BY t_body WHERE body > '')");
    EXPECT_EQ(rc, GetParam().expected) << db.lastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, TamperedPage,
                         ::testing::Values(TamperCase{"PageOneCiphertext", 200, SQLITE_NOTADB},
                                           TamperCase{"PageOneIv", 4020, SQLITE_NOTADB},
                                           TamperCase{"PageOneHmac", 4090, SQLITE_NOTADB},
                                           TamperCase{"PageOneSalt", 3, SQLITE_NOTADB},
                                           TamperCase{"SchemaPageCiphertext", 4096 + 10, SQLITE_CORRUPT},
                                           TamperCase{"DataPageHmac", 4096 * 3 + 4050, SQLITE_CORRUPT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CipherVfs, EveryStoredByteIsAuthenticated)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "k", 300);
    const auto original = readFileBytes(path);
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> anyByte(0, original.size() - 1);
    for (int round = 0; round < 48; ++round) {
        const std::size_t at = anyByte(random);
        auto bytes = original;
        bytes[at] ^= static_cast<std::uint8_t>(1u << (round % 8));
        writeFileBytes(path, bytes);
        TestDb db(path);
        db.exec("PRAGMA key = 'k'");
        const int rc = db.resultOf("SELECT (SELECT sum(length(body)) FROM t NOT INDEXED),"
                                   " (SELECT count(*) FROM t INDEXED BY t_body WHERE body > ''),"
                                   " (SELECT count(*) FROM sqlite_schema)");
        std::string check;
        try {
            check = db.value("PRAGMA integrity_check");
        } catch (const std::exception &) {
        }
        EXPECT_TRUE(rc != SQLITE_OK || check != "ok") << "flipped byte " << at << " went unnoticed";
    }
}

TEST_F(CipherVfs, GarbageJournalAndWalNeverCrash)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "k", 300);
    std::vector<std::uint8_t> garbage(9000);
    std::mt19937 random(99);
    for (auto &byte : garbage)
        byte = static_cast<std::uint8_t>(random());
    // Garbage as a WAL, and as a hot rollback journal: a valid journal
    // header (magic, 2 records, the database's size, 512-byte sectors,
    // 4096-byte pages) followed by garbage records.
    const auto pages = static_cast<std::uint32_t>(std::filesystem::file_size(path) / 4096);
    for (const char *suffix : {"-wal", "-journal"}) {
        if (std::string(suffix) == "-journal") {
            std::vector<std::uint8_t> header;
            for (const std::uint32_t word : {0xd9d505f9u, 0x20a163d7u, 2u, 0u, pages, 512u, 4096u})
                for (int shift = 24; shift >= 0; shift -= 8)
                    header.push_back(static_cast<std::uint8_t>(word >> shift));
            std::copy(header.begin(), header.end(), garbage.begin());
        }
        writeFileBytes(dir.file(std::string("cache.db") + suffix), garbage);
        TestDb db(path);
        db.exec("PRAGMA key = 'k'");
        const int rc = db.resultOf("SELECT count(*) FROM t");
        EXPECT_TRUE(rc == SQLITE_OK || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) << suffix << " " << rc;
        std::filesystem::remove(dir.file(std::string("cache.db") + suffix));
    }
    TestDb db(path);
    db.exec("PRAGMA key = 'k'");
    EXPECT_EQ(db.value("SELECT count(*) FROM t"), "300");
}

TEST_F(CipherVfs, TruncatedAndGarbageFilesFailWithoutCrashing)
{
    const auto source = dir.file("source.db");
    makeKeyedDb(source, "k", 600);
    const auto whole = readFileBytes(source);
    std::vector<std::uint8_t> garbage(5000);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"ten bytes", {garbage.begin(), garbage.begin() + 10}},
        {"garbage", garbage},
        {"page and a half", {whole.begin(), whole.begin() + 6144}},
        {"three pages", {whole.begin(), whole.begin() + 3 * 4096}},
        {"one byte short", {whole.begin(), whole.end() - 1}},
    };
    for (const auto &[name, bytes] : cases) {
        const auto path = dir.file("broken.db");
        writeFileBytes(path, bytes);
        TestDb db(path);
        db.exec("PRAGMA key = 'k'");
        const int count = db.resultOf("SELECT count(*), max(body) FROM t");
        std::string check;
        try {
            check = db.value("PRAGMA integrity_check");
        } catch (const std::exception &) {
        }
        EXPECT_TRUE(count != SQLITE_OK || check != "ok") << name;
    }
}

TEST_F(CipherVfs, SubPageReadsSeeThePlainPages)
{
    const auto path = dir.file("cache.db");
    makeKeyedDb(path, "k", 400);
    TestDb db(path);
    db.value("PRAGMA key = 'k'");
    ASSERT_EQ(db.value("SELECT count(*) FROM t"), "400");
    sqlite3_file *file = nullptr;
    ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    std::vector<std::uint8_t> pages(8192), header(100), slice(16), straddle(8);
    ASSERT_EQ(file->pMethods->xRead(file, pages.data(), 8192, 0), SQLITE_OK);
    ASSERT_EQ(file->pMethods->xRead(file, header.data(), 100, 0), SQLITE_OK);
    ASSERT_EQ(file->pMethods->xRead(file, slice.data(), 16, 24), SQLITE_OK);
    ASSERT_EQ(file->pMethods->xRead(file, straddle.data(), 8, 4092), SQLITE_OK);
    EXPECT_EQ(std::memcmp(header.data(), "SQLite format 3", 16), 0);
    EXPECT_EQ(header[16], 0x10);
    EXPECT_EQ(header[17], 0x00);
    EXPECT_EQ(header[20], 80) << "reserved bytes per page";
    EXPECT_TRUE(std::equal(header.begin(), header.end(), pages.begin()));
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), pages.begin() + 24));
    EXPECT_TRUE(std::equal(straddle.begin(), straddle.end(), pages.begin() + 4092));
    // Past the end: zeros and a short read, as SQLite expects.
    std::vector<std::uint8_t> beyond(4096, 0xff);
    const auto size = static_cast<sqlite3_int64>(std::filesystem::file_size(path));
    EXPECT_EQ(file->pMethods->xRead(file, beyond.data(), 4096, size), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::count(beyond.begin(), beyond.end(), 0), 4096);
}

// SQLite reads a page from the log in a slice while its page size is still
// smaller than the log's (page 1, when the header it read before the key
// showed a smaller size).
TEST_F(CipherVfs, SlicesOfALogPageSeeThePlainPage)
{
    TestDb db(dir.file("cache.db"));
    fillKeyedLog(db, 400);
    sqlite3_file *wal = nullptr;
    ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal), SQLITE_OK);
    ASSERT_TRUE(wal && wal->pMethods);
    const auto stored = readFileBytes(dir.file("cache.db-wal"));
    constexpr int kFirstPage = 32 + 24;
    ASSERT_GT(stored.size(), std::size_t{kFirstPage + kPageSize});
    ASSERT_EQ(stored[32 + 3], 1) << "the log's first frame holds page 1";
    for (const int frame : {0, 1, 5}) {
        SCOPED_TRACE(frame);
        const sqlite3_int64 page = kFirstPage + sqlite3_int64(frame) * (kPageSize + 24);
        std::vector<std::uint8_t> whole(kPageSize);
        ASSERT_EQ(wal->pMethods->xRead(wal, whole.data(), kPageSize, page), SQLITE_OK);
        for (const auto &[start, size] : {std::pair{0, 512}, {0, 100}, {24, 16}, {4000, 96}}) {
            std::vector<std::uint8_t> slice(static_cast<std::size_t>(size));
            ASSERT_EQ(wal->pMethods->xRead(wal, slice.data(), size, page + start), SQLITE_OK);
            EXPECT_TRUE(std::equal(slice.begin(), slice.end(), whole.begin() + start)) << start << "+" << size;
        }
        if (frame == 0) {
            EXPECT_EQ(std::memcmp(whole.data(), "SQLite format 3", 16), 0);
            EXPECT_EQ(whole[16], 0x10);
        }
    }
}

// A checkpoint copies each page of the log into the file as it is stored
// in the log, authenticated and not encrypted again; the file then reads as
// written, from a fresh connection too. The checkpoint runs on a second
// connection, as the app's checkpoint thread does.
TEST_F(CipherVfs, ACheckpointStoresTheLogsPagesUnchanged)
{
    const auto path = dir.file("cache.db");
    TestDb writer(path);
    fillKeyedLog(writer, 1500);
    ASSERT_EQ(writer.exec("UPDATE t SET body = body || ' changed' WHERE id % 7 = 0"), SQLITE_OK);
    // The last frame of each page is the page the checkpoint copies.
    const auto log = readFileBytes(dir.file("cache.db-wal"));
    std::map<std::uint32_t, std::vector<std::uint8_t>> lastStored;
    for (std::size_t frame = 32; frame + 24 + kPageSize <= log.size(); frame += 24 + kPageSize) {
        const std::uint32_t pgno = std::uint32_t(log[frame]) << 24 | std::uint32_t(log[frame + 1]) << 16 |
                                   std::uint32_t(log[frame + 2]) << 8 | log[frame + 3];
        lastStored[pgno].assign(log.begin() + std::ptrdiff_t(frame + 24),
                                log.begin() + std::ptrdiff_t(frame + 24 + kPageSize));
    }
    ASSERT_GT(lastStored.size(), 50u);
    {
        TestDb checkpointer(path);
        checkpointer.value("PRAGMA key = 'k'");
        ASSERT_EQ(checkpointer.value("PRAGMA wal_checkpoint(PASSIVE)"), "0");
    }
    const auto file = readFileBytes(path);
    for (const auto &[pgno, stored] : lastStored) {
        ASSERT_GE(file.size(), std::size_t(pgno) * kPageSize);
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), file.begin() + std::ptrdiff_t(pgno - 1) * kPageSize))
            << "page " << pgno;
    }
    writer.close();
    TestDb fresh(path);
    fresh.value("PRAGMA key = 'k'");
    EXPECT_EQ(fresh.value("SELECT count(*) FROM t WHERE body LIKE '% changed'"), "214");
    EXPECT_EQ(fresh.value("SELECT count(*) FROM t"), "1500");
    EXPECT_EQ(fresh.value("PRAGMA integrity_check"), "ok");
}

// Every checkpoint stores page 1 with a fresh IV, so the bytes where a plain
// header has its page size read anything, and SQLite reads them before the
// key is given. With page 1 in the log, a fresh connection opens the file
// whatever they read: beside the writer, and from the image a crash leaves
// (the file and its log).
class StoredHeader : public CipherVfs, public ::testing::WithParamInterface<std::array<std::uint8_t, 2>>
{
};

TEST_P(StoredHeader, AFreshConnectionOpensTheFileWithPageOneInTheLog)
{
    const auto path = dir.file("cache.db");
    TestDb writer(path);
    fillKeyedLog(writer, 600);
    ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    ASSERT_EQ(writer.exec("PRAGMA user_version = 7"), SQLITE_OK);
    const auto image = dir.file("image.db");
    copyCrashImage(path, image);

    const auto [byte16, byte17] = GetParam();
    for (const auto &opened : {image, path}) {
        SCOPED_TRACE(opened.filename());
        storePageOneWithHeaderBytes(opened, "k", byte16, byte17);
        TestDb fresh(opened);
        EXPECT_EQ(fresh.value("PRAGMA page_size"), "4096") << "taken from the header before the key";
        fresh.value("PRAGMA key = 'k'");
        EXPECT_EQ(fresh.value("PRAGMA user_version"), "7");
        EXPECT_EQ(fresh.value("SELECT count(*) FROM t"), "600");
        EXPECT_EQ(fresh.value("PRAGMA integrity_check"), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, StoredHeader,
    ::testing::Values(std::array<std::uint8_t, 2>{0x02, 0x00}, std::array<std::uint8_t, 2>{0x04, 0x00},
                      std::array<std::uint8_t, 2>{0x08, 0x00}, std::array<std::uint8_t, 2>{0x10, 0x00}),
    [](const auto &info) { return "Reads" + std::to_string(info.param[0] << 8 | info.param[1] << 16); });

// A fresh connection checks page 1 of the file before SQLite reads the log,
// outside its read lock: a checkpoint in another process may be writing
// page 1 meanwhile, and a crash in the middle of one leaves it torn (part
// the old page, part the new) until the next checkpoint. Neither is a
// wrong key.
TEST_F(CipherVfs, APageOneTornByACheckpointIsNoWrongKey)
{
    const auto path = dir.file("cache.db");
    const auto image = dir.file("image.db");
    const auto stale = dir.file("stale.db");
    std::vector<std::uint8_t> torn;
    {
        TestDb writer(path);
        fillKeyedLog(writer, 400);
        ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        torn = firstPageOf(path);
        ASSERT_EQ(writer.exec("PRAGMA user_version = 1; PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        const auto after = firstPageOf(path);
        std::copy(after.begin(), after.begin() + kPageSize / 2, torn.begin());
        ASSERT_EQ(writer.exec("PRAGMA user_version = 2"), SQLITE_OK);
        copyCrashImage(path, image);
        copyCrashImage(path, stale);
    }
    const auto expectTheRows = [](const std::filesystem::path &opened) {
        TestDb fresh(opened);
        fresh.value("PRAGMA key = 'k'");
        EXPECT_EQ(fresh.value("PRAGMA user_version"), "2");
        EXPECT_EQ(fresh.value("SELECT count(*) FROM t"), "400");
        EXPECT_EQ(fresh.value("PRAGMA integrity_check"), "ok");
    };
    {
        SCOPED_TRACE("torn in the file, page 1 in the log");
        replaceFirstPage(image, torn);
        expectTheRows(image);
        // The checkpoint of the last connection's close stored page 1 whole.
        EXPECT_FALSE(std::filesystem::exists(dir.file("image.db-wal")));
        expectTheRows(image);
    }
    {
        SCOPED_TRACE("torn in the file, page 1 only in an earlier log's frames");
        // The log started over: its header has new salts, and the frames
        // past its end (all of them here) belong to the log before. Their
        // page 1 proves nothing about the file now.
        replaceFirstPage(stale, torn);
        std::fstream log(dir.file("stale.db-wal"), std::ios::in | std::ios::out | std::ios::binary);
        log.seekp(16);
        log.write("\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a", 8);
        log.close();
        const auto logBefore = readFileBytes(dir.file("stale.db-wal"));
        {
            TestDb fresh(stale);
            fresh.value("PRAGMA key = 'k'");
            EXPECT_EQ(fresh.exec("SELECT count(*) FROM t") & 0xff, SQLITE_NOTADB) << fresh.lastError();
        }
        // Refused before SQLite opened the log: a connection whose key had
        // passed would have recovered it and, closing last, checkpointed and
        // removed it.
        ASSERT_TRUE(std::filesystem::exists(dir.file("stale.db-wal")));
        EXPECT_TRUE(readFileBytes(dir.file("stale.db-wal")) == logBefore);
        EXPECT_FALSE(std::filesystem::exists(dir.file("stale.db-shm")));
    }
    {
        SCOPED_TRACE("torn for the first read, written whole meanwhile");
        int pageOneReads = 0;
        const SystemCallHook tearsTheFirstRead(
            [&](const std::string &file, std::uint8_t *bytes, std::size_t size, std::int64_t offset) {
                if (file.ends_with("/cache.db") && offset == 0 && size == kPageSize && pageOneReads++ == 0)
                    std::copy(torn.begin(), torn.end(), bytes);
            },
            nullptr);
        expectTheRows(path);
        EXPECT_GT(pageOneReads, 0) << "no read of page 1 was torn";
    }
}

} // namespace
} // namespace nuvra_chat::cipher::testing
