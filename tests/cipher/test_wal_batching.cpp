// The WAL-batching VFS driven the way SQLite writes a log, with the file
// behind it read by plain reads: whatever it gathers, once SQLite's write of
// a commit frame's page returns, or a write that does not append returns,
// the file holds every byte written so far.

#include "cipher_test_db.h"
#include "database/cipher/nuvra_chat_wal_batching.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvra_chat::cipher::testing
{
namespace
{

constexpr int kWalHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
constexpr sqlite3_int64 kFrameSize = kFrameHeaderSize + kPageSize;

sqlite3_int64 frameOffset(int frame)
{
    return kWalHeaderSize + sqlite3_int64(frame) * kFrameSize;
}

// The WAL file of a connection through the VFS, idle in WAL mode with an
// empty log, driven by hand; and the bytes the file must end up holding.
class WalUnderTest
{
public:
    explicit WalUnderTest(const std::filesystem::path &dbPath) : m_path(dbPath.string() + "-wal"), m_db(dbPath, vfsName())
    {
        EXPECT_EQ(m_db.value("PRAGMA journal_mode = WAL"), "wal");
        EXPECT_EQ(m_db.value("SELECT count(*) FROM sqlite_schema"), "0");
        sqlite3_file_control(m_db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &m_file);
        sqlite3_file_control(m_db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &m_main);
    }

    static const char *vfsName()
    {
        EXPECT_EQ(nuvraChatWalBatchingRegister(), SQLITE_OK);
        return kNuvraChatWalBatchingVfsName;
    }

    bool isOpen() const { return m_file && m_file->pMethods && m_main && m_main->pMethods; }

    // What the connection does when it lets go of the log's write lock.
    void releaseWriteLock()
    {
        m_main->pMethods->xShmLock(m_main, 0, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    }

    int write(const std::vector<std::uint8_t> &bytes, sqlite3_int64 offset)
    {
        if (m_written.size() < std::size_t(offset) + bytes.size())
            m_written.resize(std::size_t(offset) + bytes.size());
        std::copy(bytes.begin(), bytes.end(), m_written.begin() + offset);
        return m_file->pMethods->xWrite(m_file, bytes.data(), int(bytes.size()), offset);
    }

    // A frame's header (page number, database size after a commit or 0)
    // and its page, as two writes.
    int writeFrame(int frame, std::uint32_t pgno, std::uint32_t commitSize, std::uint8_t fill)
    {
        std::vector<std::uint8_t> header(kFrameHeaderSize, 0);
        for (int i = 0; i < 4; ++i) {
            header[std::size_t(i)] = std::uint8_t(pgno >> (24 - 8 * i));
            header[std::size_t(4 + i)] = std::uint8_t(commitSize >> (24 - 8 * i));
        }
        header[8] = fill;
        if (const int rc = write(header, frameOffset(frame)); rc != SQLITE_OK)
            return rc;
        return write(std::vector<std::uint8_t>(kPageSize, fill), frameOffset(frame) + kFrameHeaderSize);
    }

    // The log's header, then frames of a transaction not yet committed.
    bool startLog(int uncommittedFrames)
    {
        if (write(std::vector<std::uint8_t>(kWalHeaderSize, 0x37), 0) != SQLITE_OK)
            return false;
        for (int frame = 0; frame < uncommittedFrames; ++frame) {
            if (writeFrame(frame, std::uint32_t(frame + 2), 0, 0x10) != SQLITE_OK)
                return false;
        }
        return true;
    }

    // The file as a reader that does not go through the VFS sees it.
    bool fileHoldsEverythingWritten() const { return readFileBytes(m_path) == m_written; }

    int read(std::vector<std::uint8_t> &into, sqlite3_int64 offset)
    {
        return m_file->pMethods->xRead(m_file, into.data(), int(into.size()), offset);
    }

    int size()
    {
        sqlite3_int64 size = 0;
        return m_file->pMethods->xFileSize(m_file, &size);
    }

    int sync() { return m_file->pMethods->xSync(m_file, SQLITE_SYNC_NORMAL); }

private:
    std::filesystem::path m_path;
    TestDb m_db;
    sqlite3_file *m_file = nullptr;
    sqlite3_file *m_main = nullptr;
    std::vector<std::uint8_t> m_written;
};

class WalBatching : public ::testing::Test
{
protected:
    TempDir dir;
};

// Transactions of 1 to 70 frames one after another: the gathered bytes
// reach the most one call writes at every place relative to a header and
// its page, the commit frame's among them.
TEST_F(WalBatching, EveryCommitIsOnTheFileWhenItsPageWriteReturns)
{
    WalUnderTest wal(dir.file("cache.db"));
    ASSERT_TRUE(wal.isOpen());
    ASSERT_TRUE(wal.startLog(0));
    int frame = 0;
    for (int frames = 1; frames <= 70; ++frames) {
        for (int i = 0; i < frames; ++i) {
            const bool commit = i == frames - 1;
            ASSERT_EQ(wal.writeFrame(frame, std::uint32_t(i + 2), commit ? std::uint32_t(frames + 1) : 0,
                                     std::uint8_t(frame)),
                      SQLITE_OK);
            ++frame;
        }
        ASSERT_TRUE(wal.fileHoldsEverythingWritten()) << "a transaction of " << frames << " frames";
    }
}

// A transaction that changes a page it already wrote, then has its
// checksums rewritten after the commit frame; a read in between sees
// what was written.
TEST_F(WalBatching, WritesThatDoNotAppendReachTheFileInOrder)
{
    WalUnderTest wal(dir.file("cache.db"));
    ASSERT_TRUE(wal.isOpen());
    ASSERT_TRUE(wal.startLog(5));

    std::vector<std::uint8_t> page(kPageSize);
    ASSERT_EQ(wal.read(page, frameOffset(3) + kFrameHeaderSize), SQLITE_OK);
    EXPECT_EQ(page, std::vector<std::uint8_t>(kPageSize, 0x10)) << "a read sees the gathered frames";

    // The page of frame 1 changed again, in place.
    ASSERT_EQ(wal.write(std::vector<std::uint8_t>(kPageSize, 0x20), frameOffset(1) + kFrameHeaderSize), SQLITE_OK);
    EXPECT_TRUE(wal.fileHoldsEverythingWritten());
    ASSERT_EQ(wal.writeFrame(5, 7, 7, 0x30), SQLITE_OK);
    EXPECT_TRUE(wal.fileHoldsEverythingWritten());
    // Checksums of frames 1 to 5 written again, the commit frame's last.
    for (int frame = 1; frame <= 5; ++frame) {
        std::vector<std::uint8_t> header(kFrameHeaderSize, std::uint8_t(0x40 + frame));
        ASSERT_EQ(wal.write(header, frameOffset(frame)), SQLITE_OK);
        EXPECT_TRUE(wal.fileHoldsEverythingWritten()) << "after the header of frame " << frame;
    }
}

// Frames of a transaction that spilled and rolled back reach the file
// before the connection lets go of the write lock: the next writer, here or
// in another process, writes over them.
TEST_F(WalBatching, GatheredFramesReachTheFileBeforeTheWriteLockGoes)
{
    WalUnderTest wal(dir.file("cache.db"));
    ASSERT_TRUE(wal.isOpen());
    ASSERT_TRUE(wal.startLog(3));
    wal.releaseWriteLock();
    EXPECT_TRUE(wal.fileHoldsEverythingWritten());
}

// Once writing gathered frames failed, frames SQLite was told were written
// are lost: every call on the log fails as an I/O error, never as a full
// disk (which SQLite takes as undoing one statement), until the connection
// lets go of the write lock. Then the log takes writes again.
TEST_F(WalBatching, AfterAFailedWriteEveryCallFailsUntilTheWriteLockGoes)
{
    WalUnderTest wal(dir.file("cache.db"));
    ASSERT_TRUE(wal.isOpen());
    ASSERT_TRUE(wal.startLog(3));
    std::vector<std::uint8_t> page(kPageSize);
    {
        const auto full = SystemCallHook::diskFullFor("-wal");
        EXPECT_EQ(wal.read(page, frameOffset(1) + kFrameHeaderSize), SQLITE_IOERR_WRITE);
    }
    // The disk has room again; the frames are lost all the same. Each call
    // tells the first cause where SQLite asks the system for it.
    EXPECT_EQ(wal.read(page, frameOffset(0) + kFrameHeaderSize), SQLITE_IOERR_WRITE);
    errno = 0;
    EXPECT_EQ(wal.size(), SQLITE_IOERR_WRITE);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(wal.sync(), SQLITE_IOERR_WRITE);
    EXPECT_EQ(wal.writeFrame(3, 5, 5, 0x20), SQLITE_IOERR_WRITE);

    wal.releaseWriteLock();
    ASSERT_TRUE(wal.startLog(0));
    ASSERT_EQ(wal.writeFrame(0, 2, 2, 0x30), SQLITE_OK);
    ASSERT_EQ(wal.read(page, frameOffset(0) + kFrameHeaderSize), SQLITE_OK);
    EXPECT_EQ(page, std::vector<std::uint8_t>(kPageSize, 0x30));
}

// A full disk while frames a transaction spilled are still gathered: SQLite
// was told they were written, so the whole transaction must roll back,
// whichever call on the log meets the failure. The file keeps every
// acknowledged commit and stays sound, and the connection writes again once
// the failed transaction is gone.
TEST_F(WalBatching, AFailedWriteOfSpilledFramesRollsTheWholeTransactionBack)
{
    ASSERT_EQ(nuvraChatWalBatchingRegister(), SQLITE_OK);
    registerCipherForTests();
    for (const std::string vfs : {kNuvraChatWalBatchingVfsName, "nuvra_chat_cipher"}) {
        SCOPED_TRACE(vfs);
        TempDir files;
        const auto path = files.file("full.db");
        const auto keyed = [&](TestDb &db) {
            if (vfs != kNuvraChatWalBatchingVfsName) {
                ASSERT_EQ(db.exec("PRAGMA key = 'full disk'"), SQLITE_OK);
            }
        };
        {
            TestDb db(path, vfs);
            keyed(db);
            ASSERT_EQ(db.value("PRAGMA journal_mode = WAL"), "wal");
            ASSERT_EQ(db.exec("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
            // A unique column: an UPDATE of many rows then keeps a statement
            // journal, and SQLite may undo it alone.
            ASSERT_EQ(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT UNIQUE)"), SQLITE_OK);
            ASSERT_EQ(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                              "INSERT INTO t(body) SELECT printf('acknowledged %d', i) FROM n"),
                      SQLITE_OK);

            // Large enough to keep the pages changed again and again: what
            // the transaction spills are new frames, gathered until the
            // next page read from the log, which then meets the full disk.
            ASSERT_EQ(db.exec("PRAGMA cache_size = 100"), SQLITE_OK);
            ASSERT_EQ(db.exec("BEGIN"), SQLITE_OK);
            ASSERT_EQ(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                              "INSERT INTO t(body) SELECT printf('spilled %d ', i * 7919 % 400) || hex(zeroblob(300)) "
                              "FROM n"),
                      SQLITE_OK);
            {
                const auto full = SystemCallHook::diskFullFor("-wal");
                EXPECT_NE(db.exec("UPDATE t SET body = body || ' edited'"), SQLITE_OK);
            }
            // The failure says the disk is full: as SQLite's code, or as
            // the system's error beside the I/O error that ends the
            // transaction, never as a failing disk alone.
            const int code = sqlite3_extended_errcode(db.handle()) & 0xff;
            EXPECT_TRUE(code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(db.handle()) == ENOSPC))
                << db.lastError() << " (system error " << sqlite3_system_errno(db.handle()) << ")";
            EXPECT_TRUE(sqlite3_get_autocommit(db.handle())) << "the transaction went on without frames it spilled";
            EXPECT_NE(db.exec("COMMIT"), SQLITE_OK);
            EXPECT_EQ(db.exec("INSERT INTO t(body) VALUES ('after the full disk')"), SQLITE_OK) << db.lastError();
        }
        TestDb reopened(path, vfs);
        keyed(reopened);
        EXPECT_EQ(reopened.value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(reopened.value("SELECT count(*) FROM t"), "201");
        EXPECT_EQ(reopened.value("SELECT count(*) FROM t WHERE body = printf('acknowledged %d', id)"), "200");
    }
}

// A transaction that spilled frames and rolled back, in one connection;
// then another connection writes and commits over the same part of the log.
// The first connection's frames must never reach the file after that, and
// it reads the other's frames by the page numbers stored there now.
TEST_F(WalBatching, FramesOfATransactionRolledBackNeverLandOnAnotherWritersCommit)
{
    ASSERT_EQ(nuvraChatWalBatchingRegister(), SQLITE_OK);
    registerCipherForTests();
    for (const std::string vfs : {kNuvraChatWalBatchingVfsName, "nuvra_chat_cipher"}) {
        SCOPED_TRACE(vfs);
        TempDir files;
        const auto path = files.file("shared.db");
        TestDb rolledBack(path, vfs);
        TestDb writer(path, vfs);
        for (TestDb *db : {&rolledBack, &writer}) {
            if (vfs != kNuvraChatWalBatchingVfsName) {
                ASSERT_EQ(db->exec("PRAGMA key = 'shared key'"), SQLITE_OK);
            }
        }
        ASSERT_EQ(rolledBack.value("PRAGMA journal_mode = WAL"), "wal");
        ASSERT_EQ(rolledBack.exec("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
        ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
        ASSERT_EQ(rolledBack.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);

        ASSERT_EQ(rolledBack.exec("PRAGMA cache_size = 5"), SQLITE_OK);
        ASSERT_EQ(rolledBack.exec("BEGIN"), SQLITE_OK);
        ASSERT_EQ(rolledBack.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                                  "INSERT INTO t(body) SELECT printf('rolled back %d', i) || zeroblob(500) FROM n"),
                  SQLITE_OK);
        ASSERT_EQ(rolledBack.exec("ROLLBACK"), SQLITE_OK);

        ASSERT_EQ(writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                              "INSERT INTO t(body) SELECT printf('committed %d', i) || zeroblob(500) FROM n"),
                  SQLITE_OK);
        // The first connection reads the writer's commit from the log.
        EXPECT_EQ(rolledBack.value("SELECT count(*) FROM t WHERE body LIKE 'committed %'"), "2000");
        EXPECT_EQ(rolledBack.value("SELECT count(*) FROM t WHERE body LIKE 'rolled back %'"), "0");
        rolledBack.close();
        writer.close();

        TestDb reopened(path, vfs);
        if (vfs != kNuvraChatWalBatchingVfsName) {
            ASSERT_EQ(reopened.exec("PRAGMA key = 'shared key'"), SQLITE_OK);
        }
        EXPECT_EQ(reopened.value("SELECT count(*) FROM t"), "2000");
        EXPECT_EQ(reopened.value("PRAGMA integrity_check"), "ok");
    }
}

} // namespace
} // namespace nuvra_chat::cipher::testing
