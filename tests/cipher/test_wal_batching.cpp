// The WAL-batching VFS driven the way SQLite writes a log, with the file
// behind it read by plain reads: whatever it gathers, once SQLite's write of
// a commit frame's page returns, or a write that does not append returns,
// the file holds every byte written so far.

#include "cipher_test_db.h"
#include "database/cipher/nuvra_chat_wal_batching.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace nuvra_chat::cipher::testing
{
namespace
{

constexpr int kPageSize = 4096;
constexpr int kWalHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
constexpr sqlite3_int64 kFrameSize = kFrameHeaderSize + kPageSize;

sqlite3_int64 frameOffset(int frame)
{
    return kWalHeaderSize + sqlite3_int64(frame) * kFrameSize;
}

// A WAL file open through the VFS, and the bytes it must end up holding.
class WalUnderTest
{
public:
    explicit WalUnderTest(const std::filesystem::path &walPath) : m_path(walPath)
    {
        EXPECT_EQ(nuvraChatWalBatchingRegister(), SQLITE_OK);
        m_vfs = sqlite3_vfs_find(kNuvraChatWalBatchingVfsName);
        EXPECT_NE(m_vfs, nullptr);
        m_memory.reset(static_cast<char *>(std::calloc(1, std::size_t(m_vfs->szOsFile))));
        m_file = reinterpret_cast<sqlite3_file *>(m_memory.get());
        int outFlags = 0;
        m_openResult = m_vfs->xOpen(m_vfs, m_path.c_str(), m_file,
                                    SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &outFlags);
    }
    ~WalUnderTest()
    {
        if (m_file->pMethods)
            m_file->pMethods->xClose(m_file);
    }

    int openResult() const { return m_openResult; }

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

    // The file as a reader that does not go through the VFS sees it.
    bool fileHoldsEverythingWritten() const { return readFileBytes(m_path) == m_written; }

    int read(std::vector<std::uint8_t> &into, sqlite3_int64 offset)
    {
        return m_file->pMethods->xRead(m_file, into.data(), int(into.size()), offset);
    }

private:
    std::filesystem::path m_path;
    sqlite3_vfs *m_vfs = nullptr;
    std::unique_ptr<char, decltype(&std::free)> m_memory{nullptr, &std::free};
    sqlite3_file *m_file = nullptr;
    int m_openResult = SQLITE_ERROR;
    std::vector<std::uint8_t> m_written;
};

class WalBatching : public ::testing::Test
{
protected:
    void SetUp() override { writeFileBytes(dir.file("cache.db"), {}); }
    TempDir dir;
};

// Transactions of 1 to 70 frames one after another: the gathered bytes
// reach the most one call writes at every place relative to a header and
// its page, the commit frame's among them.
TEST_F(WalBatching, EveryCommitIsOnTheFileWhenItsPageWriteReturns)
{
    WalUnderTest wal(dir.file("cache.db-wal"));
    ASSERT_EQ(wal.openResult(), SQLITE_OK);
    ASSERT_EQ(wal.write(std::vector<std::uint8_t>(kWalHeaderSize, 0x37), 0), SQLITE_OK);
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
    WalUnderTest wal(dir.file("cache.db-wal"));
    ASSERT_EQ(wal.openResult(), SQLITE_OK);
    ASSERT_EQ(wal.write(std::vector<std::uint8_t>(kWalHeaderSize, 0x37), 0), SQLITE_OK);
    for (int frame = 0; frame < 5; ++frame)
        ASSERT_EQ(wal.writeFrame(frame, std::uint32_t(frame + 2), 0, 0x10), SQLITE_OK);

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

} // namespace
} // namespace nuvra_chat::cipher::testing
