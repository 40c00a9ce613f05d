#include "nuvra_chat_wal_batching.h"

#include "nuvra_chat_vfs_shim.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace nuvra_chat::cipher::batching
{

namespace
{

using detail::openLayerFile;

constexpr int kWalFrameHeaderSize = 24;
// Past this much the gathered frames are written anyway: the default VFS
// writes at most 128 KiB - 1 in one call.
constexpr std::size_t kMostPending = std::size_t(120) << 10;

sqlite3_vfs *g_walBase = nullptr;
sqlite3_vfs g_walVfs{};
std::mutex g_walRegisterMutex;

struct BatchedMain;

// A WAL file opened through this VFS. SQLite appends a transaction's frames
// one after another, each as a 24-byte header and then its page; a commit
// frame's header holds the database size after the commit, which is never
// zero. Appended writes are gathered from the last write's end; any other
// write (a page changed twice in one transaction, checksums rewritten after
// the commit) first writes what is gathered, then goes through, so the file
// always receives its bytes in SQLite's order.
struct BatchedWal {
    sqlite3_file base;
    sqlite3_file *real = nullptr;
    // The same connection's database file; without it nothing is gathered.
    BatchedMain *main = nullptr;
    std::vector<std::uint8_t> pending;
    sqlite3_int64 pendingStart = 0;
    // End of the last write; -1 until the first.
    sqlite3_int64 lastEnd = -1;
    // Offset of the page whose write completes the last commit frame
    // header written; it stays set across a write of what is gathered in
    // between (the header and its page may fall on either side of it).
    sqlite3_int64 commitPageAt = -1;
    // Writing gathered frames failed, and SQLite was told earlier that
    // they were written: the transaction they belong to must not go on.
    // Until the connection lets go of the write lock (by then SQLite has
    // rolled the transaction back), every call on the log fails as an I/O
    // error, which makes SQLite roll back the whole transaction. A full
    // disk must not surface as SQLITE_FULL there: SQLite takes that from a
    // statement as undoing the statement alone and lets the transaction
    // commit, with the frames lost. (A connection that takes no shared-
    // memory locks, in exclusive locking mode, stays failed until it
    // closes.)
    bool failed = false;
    // The system's error of the write that failed the log (ENOSPC for a
    // full disk). Every later I/O error is answered with it, so that SQLite
    // reports the first cause beside its code rather than a failing disk.
    int failedErrno = 0;

    sqlite3_int64 pendingEnd() const { return pendingStart + static_cast<sqlite3_int64>(pending.size()); }
};

// A database file opened through this VFS: the file below does the work;
// this layer only sees when the connection lets go of the log's write lock.
struct BatchedMain {
    sqlite3_file base;
    sqlite3_file *real = nullptr;
    BatchedWal *wal = nullptr;
};

// See nuvraChatTakeWalWriteFailure: SQLite calls the file on the thread
// that runs the statement.
thread_local int t_walWriteFailure = 0;

BatchedWal *asBatched(sqlite3_file *file)
{
    return reinterpret_cast<BatchedWal *>(file);
}

BatchedMain *asMain(sqlite3_file *file)
{
    return reinterpret_cast<BatchedMain *>(file);
}

int writeThrough(BatchedWal *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    return file->real->pMethods->xWrite(file->real, buffer, amount, offset);
}

// Writes what is gathered. On failure it is dropped and the log is failed.
int flush(BatchedWal *file)
{
    if (file->pending.empty())
        return SQLITE_OK;
    errno = 0;
    const int rc = writeThrough(file, file->pending.data(), static_cast<int>(file->pending.size()), file->pendingStart);
    file->pending.clear();
    if (rc != SQLITE_OK) {
        file->failed = true;
        // A short write of a full disk leaves no errno behind.
        file->failedErrno = (rc & 0xff) == SQLITE_FULL ? ENOSPC : errno;
        t_walWriteFailure = file->failedErrno;
    }
    return rc;
}

// The answer to every call while the log is failed: an I/O error (see
// BatchedWal::failed), with the system's error of the first failure where
// SQLite looks for it (the base VFS reports errno as its last error).
int failedCall(const BatchedWal *file)
{
    if (file->failedErrno != 0) {
        errno = file->failedErrno;
        t_walWriteFailure = file->failedErrno;
    }
    return SQLITE_IOERR_WRITE;
}

// Before any call on the log but SQLite's own writes: writes what is
// gathered, and answers an I/O error while the log is failed.
int flushBeforeCall(BatchedWal *file)
{
    if (!file->failed)
        flush(file);
    return file->failed ? failedCall(file) : SQLITE_OK;
}

bool isCommitFrameHeader(const void *buffer, int amount)
{
    if (amount != kWalFrameHeaderSize)
        return false;
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int walWrite(sqlite3_file *pFile, const void *buffer, int amount, sqlite3_int64 offset)
{
    BatchedWal *file = asBatched(pFile);
    if (!file->main)
        return writeThrough(file, buffer, amount, offset);
    if (file->failed)
        return failedCall(file);
    const bool appends = file->pending.empty() ? offset == file->lastEnd || offset == 0 : offset == file->pendingEnd();
    // A write of what is gathered that fails here (and for a commit frame's
    // page below) answers with its cause, a full disk too: SQLite ends the
    // transaction whose write to the log failed.
    if (!appends || file->pending.size() + static_cast<std::size_t>(amount) > kMostPending) {
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
    }
    file->lastEnd = offset + amount;
    if (!appends || static_cast<std::size_t>(amount) > kMostPending) {
        const int rc = writeThrough(file, buffer, amount, offset);
        // A commit frame whose header went through still completes with its
        // page, which may then be the first gathered write.
        if (rc == SQLITE_OK && isCommitFrameHeader(buffer, amount))
            file->commitPageAt = offset + amount;
        return rc;
    }
    if (file->pending.empty())
        file->pendingStart = offset;
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    file->pending.insert(file->pending.end(), bytes, bytes + amount);
    if (isCommitFrameHeader(buffer, amount)) {
        file->commitPageAt = offset + amount;
    } else if (offset == file->commitPageAt) {
        file->commitPageAt = -1;
        return flush(file);
    }
    return SQLITE_OK;
}

int walClose(sqlite3_file *pFile)
{
    BatchedWal *file = asBatched(pFile);
    const int flushRc = flushBeforeCall(file);
    const int rc = file->real->pMethods->xClose(file->real);
    if (file->main)
        file->main->wal = nullptr;
    file->~BatchedWal();
    pFile->pMethods = nullptr;
    return flushRc != SQLITE_OK ? flushRc : rc;
}

int walRead(sqlite3_file *pFile, void *buffer, int amount, sqlite3_int64 offset)
{
    BatchedWal *file = asBatched(pFile);
    if (const int rc = flushBeforeCall(file); rc != SQLITE_OK)
        return rc;
    return file->real->pMethods->xRead(file->real, buffer, amount, offset);
}

int walTruncate(sqlite3_file *pFile, sqlite3_int64 size)
{
    BatchedWal *file = asBatched(pFile);
    if (const int rc = flushBeforeCall(file); rc != SQLITE_OK)
        return rc;
    file->lastEnd = -1;
    return file->real->pMethods->xTruncate(file->real, size);
}

int walSync(sqlite3_file *pFile, int flags)
{
    BatchedWal *file = asBatched(pFile);
    if (const int rc = flushBeforeCall(file); rc != SQLITE_OK)
        return rc;
    return file->real->pMethods->xSync(file->real, flags);
}

int walFileSize(sqlite3_file *pFile, sqlite3_int64 *size)
{
    BatchedWal *file = asBatched(pFile);
    if (const int rc = flushBeforeCall(file); rc != SQLITE_OK)
        return rc;
    return file->real->pMethods->xFileSize(file->real, size);
}

int walLock(sqlite3_file *pFile, int level)
{
    BatchedWal *file = asBatched(pFile);
    return file->real->pMethods->xLock(file->real, level);
}

int walUnlock(sqlite3_file *pFile, int level)
{
    BatchedWal *file = asBatched(pFile);
    return file->real->pMethods->xUnlock(file->real, level);
}

int walCheckReservedLock(sqlite3_file *pFile, int *result)
{
    BatchedWal *file = asBatched(pFile);
    return file->real->pMethods->xCheckReservedLock(file->real, result);
}

int walFileControl(sqlite3_file *pFile, int op, void *arg)
{
    BatchedWal *file = asBatched(pFile);
    if (const int rc = flushBeforeCall(file); rc != SQLITE_OK)
        return rc;
    return file->real->pMethods->xFileControl(file->real, op, arg);
}

int walSectorSize(sqlite3_file *pFile)
{
    BatchedWal *file = asBatched(pFile);
    return file->real->pMethods->xSectorSize(file->real);
}

int walDeviceCharacteristics(sqlite3_file *pFile)
{
    BatchedWal *file = asBatched(pFile);
    return file->real->pMethods->xDeviceCharacteristics(file->real);
}

// Version 1: SQLite maps and shares memory through the database file
// only, never through its log.
const sqlite3_io_methods g_walMethods = {
    1,
    walClose,
    walRead,
    walWrite,
    walTruncate,
    walSync,
    walFileSize,
    walLock,
    walUnlock,
    walCheckReservedLock,
    walFileControl,
    walSectorSize,
    walDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sqlite3_file *below(sqlite3_file *file)
{
    return asMain(file)->real;
}

int mainClose(sqlite3_file *pFile)
{
    BatchedMain *file = asMain(pFile);
    const int rc = below(pFile)->pMethods->xClose(below(pFile));
    if (file->wal)
        file->wal->main = nullptr;
    file->~BatchedMain();
    pFile->pMethods = nullptr;
    return rc;
}

int mainRead(sqlite3_file *pFile, void *buffer, int amount, sqlite3_int64 offset)
{
    return below(pFile)->pMethods->xRead(below(pFile), buffer, amount, offset);
}

int mainWrite(sqlite3_file *pFile, const void *buffer, int amount, sqlite3_int64 offset)
{
    return below(pFile)->pMethods->xWrite(below(pFile), buffer, amount, offset);
}

int mainTruncate(sqlite3_file *pFile, sqlite3_int64 size)
{
    return below(pFile)->pMethods->xTruncate(below(pFile), size);
}

int mainSync(sqlite3_file *pFile, int flags)
{
    return below(pFile)->pMethods->xSync(below(pFile), flags);
}

int mainFileSize(sqlite3_file *pFile, sqlite3_int64 *size)
{
    return below(pFile)->pMethods->xFileSize(below(pFile), size);
}

int mainLock(sqlite3_file *pFile, int level)
{
    return below(pFile)->pMethods->xLock(below(pFile), level);
}

int mainUnlock(sqlite3_file *pFile, int level)
{
    return below(pFile)->pMethods->xUnlock(below(pFile), level);
}

int mainCheckReservedLock(sqlite3_file *pFile, int *result)
{
    return below(pFile)->pMethods->xCheckReservedLock(below(pFile), result);
}

int mainFileControl(sqlite3_file *pFile, int op, void *arg)
{
    return below(pFile)->pMethods->xFileControl(below(pFile), op, arg);
}

int mainSectorSize(sqlite3_file *pFile)
{
    return below(pFile)->pMethods->xSectorSize(below(pFile));
}

int mainDeviceCharacteristics(sqlite3_file *pFile)
{
    return below(pFile)->pMethods->xDeviceCharacteristics(below(pFile));
}

int mainShmMap(sqlite3_file *pFile, int region, int size, int extend, void volatile **pointer)
{
    if (below(pFile)->pMethods->iVersion < 2)
        return SQLITE_IOERR_SHMMAP;
    return below(pFile)->pMethods->xShmMap(below(pFile), region, size, extend, pointer);
}

// SQLite's lock on writing the log: the first of the shared-memory locks.
constexpr int kWalWriteLock = 0;

int mainShmLock(sqlite3_file *pFile, int offset, int n, int flags)
{
    if (below(pFile)->pMethods->iVersion < 2)
        return SQLITE_IOERR_SHMLOCK;
    // A transaction that gathered frames and did not commit (it spilled,
    // then rolled back) leaves them gathered. They reach the file before
    // the connection lets go of the write lock, as they would have without
    // gathering: the next writer, here or in another process, writes over
    // them, and they must never land on its frames later.
    BatchedMain *file = asMain(pFile);
    const bool releasesWriteLock = (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
                                   offset <= kWalWriteLock && kWalWriteLock < offset + n;
    if (releasesWriteLock && file->wal) {
        flushBeforeCall(file->wal);
        file->wal->failed = false;
        file->wal->failedErrno = 0;
    }
    return below(pFile)->pMethods->xShmLock(below(pFile), offset, n, flags);
}

void mainShmBarrier(sqlite3_file *pFile)
{
    if (below(pFile)->pMethods->iVersion >= 2)
        below(pFile)->pMethods->xShmBarrier(below(pFile));
}

int mainShmUnmap(sqlite3_file *pFile, int deleteFlag)
{
    if (below(pFile)->pMethods->iVersion < 2)
        return SQLITE_OK;
    return below(pFile)->pMethods->xShmUnmap(below(pFile), deleteFlag);
}

int mainFetch(sqlite3_file *pFile, sqlite3_int64 offset, int amount, void **pointer)
{
    if (below(pFile)->pMethods->iVersion < 3) {
        *pointer = nullptr;
        return SQLITE_OK;
    }
    return below(pFile)->pMethods->xFetch(below(pFile), offset, amount, pointer);
}

int mainUnfetch(sqlite3_file *pFile, sqlite3_int64 offset, void *pointer)
{
    if (below(pFile)->pMethods->iVersion < 3)
        return SQLITE_OK;
    return below(pFile)->pMethods->xUnfetch(below(pFile), offset, pointer);
}

const sqlite3_io_methods g_mainMethods = {
    3,
    mainClose,
    mainRead,
    mainWrite,
    mainTruncate,
    mainSync,
    mainFileSize,
    mainLock,
    mainUnlock,
    mainCheckReservedLock,
    mainFileControl,
    mainSectorSize,
    mainDeviceCharacteristics,
    mainShmMap,
    mainShmLock,
    mainShmBarrier,
    mainShmUnmap,
    mainFetch,
    mainUnfetch,
};

// The connection's database file in this layer, from the one SQLite holds
// (which a layer above may wrap).
BatchedMain *mainFileOf(const char *walName)
{
    for (sqlite3_file *file = sqlite3_database_file_object(walName); file; file = detail::layerFileBelow(file)) {
        if (file->pMethods == &g_mainMethods)
            return asMain(file);
    }
    return nullptr;
}

int batchingOpen(sqlite3_vfs *, const char *name, sqlite3_file *pFile, int flags, int *outFlags)
{
    if (flags & SQLITE_OPEN_MAIN_DB) {
        BatchedMain *file = nullptr;
        if (const int rc = openLayerFile(g_walBase, name, pFile, flags, outFlags, file); rc != SQLITE_OK)
            return rc;
        pFile->pMethods = &g_mainMethods;
        return SQLITE_OK;
    }
    // Every other file but the log is the base VFS's own, with its methods.
    if (!(flags & SQLITE_OPEN_WAL))
        return g_walBase->xOpen(g_walBase, name, pFile, flags, outFlags);
    BatchedWal *file = nullptr;
    if (const int rc = openLayerFile(g_walBase, name, pFile, flags, outFlags, file); rc != SQLITE_OK)
        return rc;
    if (name) {
        file->main = mainFileOf(name);
        if (file->main)
            file->main->wal = file;
    }
    pFile->pMethods = &g_walMethods;
    return SQLITE_OK;
}

} // namespace

} // namespace nuvra_chat::cipher::batching

namespace nuvra_chat::cipher::detail
{

sqlite3_vfs *walBatchingVfs()
{
    using batching::g_walBase, batching::g_walVfs, batching::g_walRegisterMutex;
    const std::lock_guard lock(g_walRegisterMutex);
    if (g_walBase)
        return &g_walVfs;
    sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
    if (!base)
        return nullptr;
    makeShimVfs(g_walVfs, base, kNuvraChatWalBatchingVfsName,
                shimHeaderSize(std::max(sizeof(batching::BatchedWal), sizeof(batching::BatchedMain))),
                batching::batchingOpen);
    if (sqlite3_vfs_register(&g_walVfs, 0) != SQLITE_OK)
        return nullptr;
    g_walBase = base;
    return &g_walVfs;
}

} // namespace nuvra_chat::cipher::detail

namespace nuvra_chat
{

int nuvraChatWalBatchingRegister()
{
    return cipher::detail::walBatchingVfs() ? SQLITE_OK : SQLITE_ERROR;
}

int nuvraChatTakeWalWriteFailure()
{
    return std::exchange(cipher::batching::t_walWriteFailure, 0);
}

} // namespace nuvra_chat
