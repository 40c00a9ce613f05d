#pragma once

// Internals of the cipher VFS shared by its source files.

#include "nuvra_chat_cipher_codec.h"
#include "nuvra_chat_cipher_sqlite.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuvra_chat::cipher::detail
{

// A passphrase held only until the keys are derived; wiped on release.
class SecretText
{
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    ~SecretText();
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    SecretText(SecretText &&other) noexcept;
    SecretText &operator=(SecretText &&other) noexcept;

    std::string_view view() const { return {m_bytes.data(), m_bytes.size()}; }
    void wipe();

private:
    std::vector<char> m_bytes;
};

// The last page 1 read, stored and decrypted. SQLite reads 16 bytes of
// page 1 at the start of every transaction to see whether the file changed;
// a fresh IV on every write makes identical stored bytes mean an identical
// page, so the decryption is skipped while they stay the same.
struct PageOneCache {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> plain;

    bool holds(const std::vector<std::uint8_t> &storedPage) const;
    void remember(const std::vector<std::uint8_t> &storedPage, const std::vector<std::uint8_t> &plainPage);
    void forget();
    ~PageOneCache() { forget(); }
};

// The last whole page this connection read from the log and authenticated:
// its stored bytes and its plain text. A checkpoint copies log pages into
// the file unchanged, each read just before it is written: a write of the
// same plain page to the same page number stores these bytes as they are,
// as valid as a fresh encryption (they authenticated with the same keys,
// and the same IV over the same plain page gives the same bytes), at a
// fraction of its cost.
struct LogPageMemo {
    std::uint64_t codecId = 0;
    std::uint32_t pgno = 0;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> plain;

    // Takes the file's buffers (swapped, not copied).
    void keep(std::uint64_t codec, std::uint32_t page, std::vector<std::uint8_t> &storedPage,
              std::vector<std::uint8_t> &plainPage);
    // The stored bytes of plainPage at pgno under codec, once; null when
    // this is not the page kept.
    const std::vector<std::uint8_t> *take(std::uint64_t codec, std::uint32_t page, const std::uint8_t *plainPage);
};

// Cipher state of one open main database file.
struct DbCipherState {
    int compatibility = kDefaultCompatibility;
    // Set by "PRAGMA key"; kept until page 1 proves the derived keys right
    // (the salt of a new file may still change), then wiped.
    std::unique_ptr<SecretText> passphrase;
    std::unique_ptr<PageCodec> codec;
    PageOneCache pageOne;
    // Tags of stored pages this connection authenticated or wrote. A page
    // journalled with the same tag on disk needs no second HMAC check.
    std::unordered_map<std::uint32_t, PageTag> knownTags;
    LogPageMemo logPage;
    // An empty keyed file reads as a one-page empty database laid out with
    // the reserved bytes the format needs: SQLite takes a new file's layout
    // from its first page, and cannot be told the reserve from inside the
    // VFS. Off for files that SQLite itself must find empty (VACUUM INTO
    // targets), which get their reserve from the source instead.
    bool synthesizeEmpty = false;
    // Page 1 decrypted with these keys once: the key is right.
    bool verified = false;
    bool knownNonEmpty = false;
    // The underlying file could not be reopened after a rekey.
    bool broken = false;

    bool isKeyed() const { return passphrase || codec; }
    void rememberTag(std::uint32_t pgno, const std::vector<std::uint8_t> &stored);
    bool knowsTag(std::uint32_t pgno, const std::vector<std::uint8_t> &stored) const;
    int pageSize() const;
    int reserve() const;
    void clearKeys();
};

enum class FileKind { MainDb, Journal, Wal, Other };

struct CipherFile {
    sqlite3_file base;
    sqlite3_file *real = nullptr;
    FileKind kind = FileKind::Other;
    const char *name = nullptr;
    int openFlags = 0;
    int lockLevel = 0;
    // Main database file of a journal or WAL; the journal never outlives it.
    CipherFile *mainDb = nullptr;
    std::unique_ptr<DbCipherState> state;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> plain;
    // A log frame read whole (its header and page).
    std::vector<std::uint8_t> frame;
    // The last 4-byte page number written or read just before a page record,
    // so that a record's page need not be read back from disk. Trusted only
    // for what this connection writes next: the WAL is shared with others.
    sqlite3_int64 pgnoOffset = -1;
    std::uint32_t pgno = 0;
    // Contents of a temporary file kept in memory.
    std::vector<std::uint8_t> memory;
};

// SQLite hands each method back the block it allocated with the VFS's file
// size, which holds a CipherFile whose first member is the sqlite3_file.
inline CipherFile *asCipher(sqlite3_file *file)
{
    return reinterpret_cast<CipherFile *>(file);
}

sqlite3_vfs *baseVfs();

// Temporary files are kept in memory instead of on disk.
bool isTemporaryFile(int flags);
int openMemoryFile(sqlite3_file *file, int flags, int *outFlags);

inline int realRead(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return file->real->pMethods->xRead(file->real, buffer, amount, offset);
}

inline int realWrite(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    return file->real->pMethods->xWrite(file->real, buffer, amount, offset);
}

inline int realSize(CipherFile *file, sqlite3_int64 *size)
{
    return file->real->pMethods->xFileSize(file->real, size);
}

// Page I/O per kind of file. Unkeyed files pass through unchanged.
int writeMainDb(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset);
int mainDbSize(CipherFile *file, sqlite3_int64 *size);
int checkOnFirstSharedLock(CipherFile *file);
int readJournal(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset);
int writeJournal(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset);
int readWal(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset);
int writeWal(CipherFile *file, const void *buffer, int amount, sqlite3_int64 offset);

// Derives the keys of a keyed main database file on first use (reading the
// salt from the file, or making one for an empty file).
int ensureKeys(CipherFile *file);

// Reads through the cipher (decrypted pages when keyed).
int readMainDb(CipherFile *file, void *buffer, int amount, sqlite3_int64 offset);

// Keys waiting for the next open of a path, used by rekey to key the
// connections and files it makes itself. Taken once.
void putPendingKeys(const std::string &path, const KeyMaterial &keys);
void dropPendingKeys(const std::string &path);

// "PRAGMA rekey": rewrites the database under the new passphrase (empty:
// plaintext). On failure *message is an sqlite3_mprintf text.
int rekeyDatabase(CipherFile *file, std::string_view passphrase, char **message);

inline std::uint32_t readBigEndian32(const std::uint8_t *bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

inline void writeBigEndian32(std::uint8_t *bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

} // namespace nuvra_chat::cipher::detail
