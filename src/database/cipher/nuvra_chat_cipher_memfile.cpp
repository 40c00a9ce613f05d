// Temporary files (temporary tables and databases, statement journals,
// sorter spills) opened through the cipher VFS live in memory: they hold
// plain pages and carry no room for IV and HMAC, so they never go to disk,
// whatever "PRAGMA temp_store" a connection uses.

#include "nuvra_chat_cipher_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace nuvra_chat::cipher::detail
{

namespace
{

// Undoes openMemoryFile. The object was built inside SQLite's own buffer, so its destructor is
// called by hand and nothing frees the buffer itself. The content is wiped first, while the vector
// still owns it.
int memoryClose(sqlite3_file *pFile)
{
    CipherFile *file = asCipher(pFile);
    if (!file->memory.empty())
        OPENSSL_cleanse(file->memory.data(), file->memory.size());
    file->~CipherFile();
    pFile->pMethods = nullptr;
    return SQLITE_OK;
}

int memoryRead(sqlite3_file *pFile, void *buffer, int amount, sqlite3_int64 offset)
{
    const auto &memory = asCipher(pFile)->memory;
    const auto size = static_cast<sqlite3_int64>(memory.size());
    // With 1000 bytes stored, a read of 200 at offset 900 finds 100 available. An offset past the
    // end gives a negative difference, clamped to 0, so nothing is copied.
    const sqlite3_int64 available = std::clamp<sqlite3_int64>(size - offset, 0, amount);
    if (available > 0)
        std::memcpy(buffer, memory.data() + offset, static_cast<std::size_t>(available));
    if (available == amount)
        return SQLITE_OK;
    // SQLite requires the unread tail of a short read to be zeroed, and it may go on to use the
    // buffer.
    std::memset(static_cast<std::uint8_t *>(buffer) + available, 0, static_cast<std::size_t>(amount - available));
    return SQLITE_IOERR_SHORT_READ;
}

int memoryWrite(sqlite3_file *pFile, const void *buffer, int amount, sqlite3_int64 offset)
{
    auto &memory = asCipher(pFile)->memory;
    // Writing 50 bytes at offset 200 into a 100-byte file grows it to 250, and resize fills the
    // gap from 100 to 199 with zeros.
    const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
    try {
        if (end > memory.size())
            memory.resize(end);
    } catch (const std::bad_alloc &) {
        return SQLITE_IOERR_NOMEM;
    }
    std::memcpy(memory.data() + offset, buffer, static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

int memoryTruncate(sqlite3_file *pFile, sqlite3_int64 size)
{
    auto &memory = asCipher(pFile)->memory;
    // Only shrinks: a size at or above the current one changes nothing. The cut bytes are wiped
    // before resize drops them.
    if (static_cast<std::size_t>(size) < memory.size()) {
        OPENSSL_cleanse(memory.data() + size, memory.size() - static_cast<std::size_t>(size));
        memory.resize(static_cast<std::size_t>(size));
    }
    return SQLITE_OK;
}

int memorySync(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int memoryFileSize(sqlite3_file *pFile, sqlite3_int64 *size)
{
    *size = static_cast<sqlite3_int64>(asCipher(pFile)->memory.size());
    return SQLITE_OK;
}

// Serves as both xLock and xUnlock in the table below; the content belongs to one open file, so
// there is nobody to lock out.
int memoryLock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int memoryCheckReservedLock(sqlite3_file *, int *result)
{
    *result = 0;
    return SQLITE_OK;
}

int memoryFileControl(sqlite3_file *, int, void *)
{
    return SQLITE_NOTFOUND;
}

int memorySectorSize(sqlite3_file *)
{
    return 4096;
}

int memoryDeviceCharacteristics(sqlite3_file *)
{
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

const sqlite3_io_methods g_memoryMethods = {
    1,
    memoryClose,
    memoryRead,
    memoryWrite,
    memoryTruncate,
    memorySync,
    memoryFileSize,
    memoryLock,
    memoryLock,
    memoryCheckReservedLock,
    memoryFileControl,
    memorySectorSize,
    memoryDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

// Main journals and WAL files are not in the mask: they must survive a crash, so they go to disk
// through the cipher.
bool isTemporaryFile(int flags)
{
    constexpr int temporary =
        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
    return (flags & temporary) != 0;
}

int openMemoryFile(sqlite3_file *pFile, int flags, int *outFlags)
{
    auto *file = new (pFile) CipherFile;
    file->kind = FileKind::Other;
    file->openFlags = flags;
    if (outFlags)
        *outFlags = flags;
    // Set after the construction above, which takes over the same storage. From here on SQLite
    // calls this table, and memoryClose must end the object.
    pFile->pMethods = &g_memoryMethods;
    return SQLITE_OK;
}

} // namespace nuvra_chat::cipher::detail
