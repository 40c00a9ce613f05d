#include "nuvra_chat_cipher_vfs.h"

#include "nuvra_chat_cipher_file.h"
#include "nuvra_chat_vfs_shim.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <strings.h>

namespace nuvra_chat::cipher::detail
{

namespace
{

constexpr char kCipherVersion[] = "1.0.0 nuvra_chat_cipher";
constexpr char kCipherName[] = "aes-256-cbc";

// Set once by nuvraChatCipherRegister and not changed afterwards; cipherOpen and baseVfs read it
// without a lock.
sqlite3_vfs *g_base = nullptr;
sqlite3_vfs g_vfs{};
std::mutex g_registerMutex;

struct PendingKeys {
    std::string path;
    KeyMaterial keys;
};
// Guards g_pending, which is shared by the connections of the whole process.
std::mutex g_pendingMutex;
std::vector<PendingKeys> g_pending;

// Hands out the keys left for this path and removes the entry, so one putPendingKeys serves one
// open. The match is on the exact path text; a null name or an unknown path gives null, and the
// file then opens without a codec.
std::unique_ptr<KeyMaterial> takePendingKeys(const char *path)
{
    if (!path)
        return nullptr;
    const std::lock_guard lock(g_pendingMutex);
    for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
        if (it->path == path) {
            auto keys = std::make_unique<KeyMaterial>(it->keys);
            g_pending.erase(it);
            return keys;
        }
    }
    return nullptr;
}

// ---- pragmas ----

int pragmaError(char **args, const char *message)
{
    args[0] = sqlite3_mprintf("%s", message);
    return SQLITE_ERROR;
}

int handlePragma(CipherFile *file, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    DbCipherState *state = file->state.get();
    if (strcasecmp(name, "key") == 0) {
        if (!value)
            return pragmaError(args, "PRAGMA key needs a passphrase");
        // Pages already read in this transaction were decoded under the old key, so a switch has
        // to wait until no lock is held.
        if (file->lockLevel != SQLITE_LOCK_NONE)
            return pragmaError(args, "cannot change the key inside a transaction");
        // Must come before the new passphrase is stored, because it resets that field too. With an
        // empty value nothing is stored afterwards, and the database is treated as plaintext.
        state->clearKeys();
        if (*value) {
            state->passphrase = std::make_unique<SecretText>(value);
            state->synthesizeEmpty = true;
        }
        args[0] = sqlite3_mprintf("ok");
        return SQLITE_OK;
    }
    if (strcasecmp(name, "rekey") == 0) {
        if (!value)
            return pragmaError(args, "PRAGMA rekey needs a passphrase");
        // rekeyDatabase writes its own error text into args[0], so only success fills it here.
        const int rc = rekeyDatabase(file, value, &args[0]);
        if (rc == SQLITE_OK)
            args[0] = sqlite3_mprintf("ok");
        return rc;
    }
    if (strcasecmp(name, "cipher_version") == 0) {
        if (value)
            return pragmaError(args, "cipher_version is read-only");
        args[0] = sqlite3_mprintf("%s", kCipherVersion);
        return SQLITE_OK;
    }
    if (strcasecmp(name, "cipher") == 0) {
        if (value && strcasecmp(value, kCipherName) != 0)
            return pragmaError(args, "only aes-256-cbc is supported");
        if (!value)
            args[0] = sqlite3_mprintf("%s", kCipherName);
        return SQLITE_OK;
    }
    if (strcasecmp(name, "cipher_compatibility") == 0) {
        if (!value) {
            args[0] = sqlite3_mprintf("%d", state->compatibility);
            return SQLITE_OK;
        }
        // The comparison is on exact text: "4" gives 4, while "04" or "5" gives 0 and is refused.
        const int level = (std::strcmp(value, "3") == 0) ? 3 : (std::strcmp(value, "4") == 0) ? 4 : 0;
        if (level == 0)
            return pragmaError(args, "cipher_compatibility must be 3 or 4");
        // A codec built for another level can be replaced only while its passphrase is still at
        // hand, nothing has been verified and no lock is held. Going from 4 to 3 then drops the
        // codec but keeps the passphrase for a new derivation. A file opened with pending keys has
        // no passphrase, so its level cannot change.
        if (state->codec && state->codec->keys().params.compatibility != level) {
            if (!state->passphrase || state->verified || file->lockLevel != SQLITE_LOCK_NONE)
                return pragmaError(args, "cipher_compatibility must be set before the database is first read");
            state->codec.reset();
        }
        state->compatibility = level;
        return SQLITE_OK;
    }
    return file->real->pMethods->xFileControl(file->real, SQLITE_FCNTL_PRAGMA, args);
}

// ---- io methods ----

int cipherClose(sqlite3_file *pFile)
{
    CipherFile *file = asCipher(pFile);
    int rc = SQLITE_OK;
    // The lower file may already be closed: when a rekey cannot reopen the database, it leaves
    // these methods null. The other io methods test for the same state before they forward a call.
    if (file->real->pMethods)
        rc = file->real->pMethods->xClose(file->real);
    if (!file->plain.empty())
        OPENSSL_cleanse(file->plain.data(), file->plain.size());
    // The object lives in a buffer that SQLite owns, so it is destroyed in place. Clearing
    // pMethods marks the file as closed for SQLite.
    file->~CipherFile();
    pFile->pMethods = nullptr;
    return rc;
}

int cipherRead(sqlite3_file *pFile, void *buffer, int amount, sqlite3_int64 offset)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_READ;
    switch (file->kind) {
    case FileKind::MainDb:
        return readMainDb(file, buffer, amount, offset);
    case FileKind::Journal:
        return readJournal(file, buffer, amount, offset);
    case FileKind::Wal:
        return readWal(file, buffer, amount, offset);
    case FileKind::Other:
        break;
    }
    return realRead(file, buffer, amount, offset);
}

int cipherWrite(sqlite3_file *pFile, const void *buffer, int amount, sqlite3_int64 offset)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_WRITE;
    switch (file->kind) {
    case FileKind::MainDb:
        return writeMainDb(file, buffer, amount, offset);
    case FileKind::Journal:
        return writeJournal(file, buffer, amount, offset);
    case FileKind::Wal:
        return writeWal(file, buffer, amount, offset);
    case FileKind::Other:
        break;
    }
    return realWrite(file, buffer, amount, offset);
}

int cipherTruncate(sqlite3_file *pFile, sqlite3_int64 size)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_TRUNCATE;
    // An emptied database has no stored pages left, so the mark that it has content must go before
    // the truncation is passed down.
    if (file->kind == FileKind::MainDb && size == 0)
        file->state->knownNonEmpty = false;
    return file->real->pMethods->xTruncate(file->real, size);
}

int cipherSync(sqlite3_file *pFile, int flags)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_FSYNC;
    return file->real->pMethods->xSync(file->real, flags);
}

int cipherFileSize(sqlite3_file *pFile, sqlite3_int64 *size)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_FSTAT;
    // The main database has its own size routine; for the other kinds the size of the lower file
    // is reported as it is.
    if (file->kind == FileKind::MainDb)
        return mainDbSize(file, size);
    return realSize(file, size);
}

int cipherLock(sqlite3_file *pFile, int level)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_LOCK;
    int rc = file->real->pMethods->xLock(file->real, level);
    if (rc != SQLITE_OK)
        return rc;
    // Runs only on the step from no lock to SHARED, which opens each transaction. The lower lock
    // is taken beforehand, so other connections cannot commit into the file during the check.
    if (file->kind == FileKind::MainDb && level == SQLITE_LOCK_SHARED && file->lockLevel == SQLITE_LOCK_NONE) {
        rc = checkOnFirstSharedLock(file);
        if (rc != SQLITE_OK) {
            // SQLite regards a failed xLock as no lock gained, so the lower lock is given back.
            // lockLevel was not touched yet and still says NONE.
            file->real->pMethods->xUnlock(file->real, SQLITE_LOCK_NONE);
            return rc;
        }
    }
    file->lockLevel = level;
    return SQLITE_OK;
}

int cipherUnlock(sqlite3_file *pFile, int level)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_UNLOCK;
    const int rc = file->real->pMethods->xUnlock(file->real, level);
    if (rc == SQLITE_OK)
        file->lockLevel = level;
    return rc;
}

int cipherCheckReservedLock(sqlite3_file *pFile, int *result)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_CHECKRESERVEDLOCK;
    return file->real->pMethods->xCheckReservedLock(file->real, result);
}

int cipherFileControl(sqlite3_file *pFile, int op, void *arg)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_NOTFOUND;
    // Only the main database file has the state that handlePragma works on; for the other kinds it
    // is null.
    if (op == SQLITE_FCNTL_PRAGMA && file->kind == FileKind::MainDb)
        return handlePragma(file, static_cast<char **>(arg));
    return file->real->pMethods->xFileControl(file->real, op, arg);
}

int cipherSectorSize(sqlite3_file *pFile)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return 4096;
    return file->real->pMethods->xSectorSize(file->real);
}

int cipherDeviceCharacteristics(sqlite3_file *pFile)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return 0;
    return file->real->pMethods->xDeviceCharacteristics(file->real);
}

int cipherShmMap(sqlite3_file *pFile, int region, int size, int extend, void volatile **pointer)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_SHMMAP;
    // A version 1 method table ends before the shared-memory entries, so they must not even be
    // looked at. The three shared-memory methods below make the same test.
    if (file->real->pMethods->iVersion < 2)
        return SQLITE_IOERR_SHMMAP;
    return file->real->pMethods->xShmMap(file->real, region, size, extend, pointer);
}

int cipherShmLock(sqlite3_file *pFile, int offset, int n, int flags)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_IOERR_SHMLOCK;
    if (file->real->pMethods->iVersion < 2)
        return SQLITE_IOERR_SHMLOCK;
    return file->real->pMethods->xShmLock(file->real, offset, n, flags);
}

void cipherShmBarrier(sqlite3_file *pFile)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return;
    if (file->real->pMethods->iVersion >= 2)
        file->real->pMethods->xShmBarrier(file->real);
}

int cipherShmUnmap(sqlite3_file *pFile, int deleteFlag)
{
    CipherFile *file = asCipher(pFile);
    if (!file->real->pMethods)
        return SQLITE_OK;
    if (file->real->pMethods->iVersion < 2)
        return SQLITE_OK;
    return file->real->pMethods->xShmUnmap(file->real, deleteFlag);
}

// Version 2: shared memory for WAL, but no memory-mapped reads, which
// would hand SQLite the encrypted bytes.
const sqlite3_io_methods g_ioMethods = {
    2,
    cipherClose,
    cipherRead,
    cipherWrite,
    cipherTruncate,
    cipherSync,
    cipherFileSize,
    cipherLock,
    cipherUnlock,
    cipherCheckReservedLock,
    cipherFileControl,
    cipherSectorSize,
    cipherDeviceCharacteristics,
    cipherShmMap,
    cipherShmLock,
    cipherShmBarrier,
    cipherShmUnmap,
    nullptr,
    nullptr,
};

FileKind kindOf(int flags)
{
    if (flags & SQLITE_OPEN_MAIN_DB)
        return FileKind::MainDb;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL)
        return FileKind::Journal;
    if (flags & SQLITE_OPEN_WAL)
        return FileKind::Wal;
    return FileKind::Other;
}

int cipherOpen(sqlite3_vfs *, const char *name, sqlite3_file *pFile, int flags, int *outFlags)
{
    // Decided before the base VFS is involved, so no file is created on disk for temporary data.
    if (isTemporaryFile(flags))
        return openMemoryFile(pFile, flags, outFlags);
    CipherFile *file = nullptr;
    if (const int rc = openLayerFile(g_base, name, pFile, flags, outFlags, file); rc != SQLITE_OK)
        return rc;
    // Keeps the pointer, not a copy: SQLite guarantees that the name passed to xOpen stays valid
    // until xClose. A rekey later reopens the file under this same pointer.
    file->name = name;
    file->openFlags = flags;
    file->kind = kindOf(flags);
    if (file->kind == FileKind::MainDb) {
        file->state = std::make_unique<DbCipherState>();
        // Keys left by a rekey are complete, so the codec is built at once, without a passphrase.
        // The compatibility level is taken from them as well, to keep both in agreement.
        if (auto keys = takePendingKeys(name)) {
            file->state->compatibility = keys->params.compatibility;
            file->state->codec = std::make_unique<PageCodec>(*keys);
        }
    } else if (file->kind != FileKind::Other && name) {
        // The journal and WAL names SQLite passes here lead back to the
        // main database file, whose keys they use.
        sqlite3_file *main = sqlite3_database_file_object(name);
        // The method table is compared before the cast, because a main file opened through another
        // VFS is not a CipherFile. Without a main file to take keys from, the file is handled as
        // Other and its bytes pass through unchanged.
        if (main && main->pMethods == &g_ioMethods && asCipher(main)->kind == FileKind::MainDb)
            file->mainDb = asCipher(main);
        else
            file->kind = FileKind::Other;
    } else {
        file->kind = FileKind::Other;
    }
    pFile->pMethods = &g_ioMethods;
    return SQLITE_OK;
}

} // namespace

SecretText::SecretText(std::string_view text) : m_bytes(text.begin(), text.end()) {}

SecretText::~SecretText()
{
    wipe();
}

SecretText::SecretText(SecretText &&other) noexcept : m_bytes(std::move(other.m_bytes)) {}

// The old text is wiped before the move, which may release its buffer. The self-check keeps an
// object from wiping the text it is about to assign to itself.
SecretText &SecretText::operator=(SecretText &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

// OPENSSL_cleanse is used because an optimizer may drop a plain memset on memory that is about to
// be released.
void SecretText::wipe()
{
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

// An existing codec decides; before there is one, the compatibility level does, and an unknown
// level falls back to the defaults of CipherParams. reserve works the same way.
int DbCipherState::pageSize() const
{
    if (codec)
        return codec->pageSize();
    return cipherParamsFor(compatibility).value_or(CipherParams{}).pageSize;
}

int DbCipherState::reserve() const
{
    if (codec)
        return codec->keys().params.reserve;
    return cipherParamsFor(compatibility).value_or(CipherParams{}).reserve;
}

// Compares the whole stored page, so any change on disk makes the cached plaintext unusable. An
// empty cache never matches, not even an empty page.
bool PageOneCache::holds(const std::vector<std::uint8_t> &storedPage) const
{
    return !stored.empty() && stored == storedPage;
}

void PageOneCache::remember(const std::vector<std::uint8_t> &storedPage, const std::vector<std::uint8_t> &plainPage)
{
    stored = storedPage;
    plain = plainPage;
}

// Only the decrypted copy is wiped; the stored one is what the file holds anyway.
void PageOneCache::forget()
{
    if (!plain.empty())
        OPENSSL_cleanse(plain.data(), plain.size());
    stored.clear();
    plain.clear();
}

// Swaps instead of copying, so the caller gets the memo's previous buffers back and must not
// expect its own contents afterwards.
void LogPageMemo::keep(std::uint64_t codec, std::uint32_t page, std::vector<std::uint8_t> &storedPage,
                       std::vector<std::uint8_t> &plainPage)
{
    codecId = codec;
    pgno = page;
    stored.swap(storedPage);
    plain.swap(plainPage);
}

// Returns the stored form kept for this page if codec, page number and plaintext all match,
// otherwise null. plainPage must have at least as many bytes as the kept plaintext. A codecId of 0
// means the memo is empty.
const std::vector<std::uint8_t> *LogPageMemo::take(std::uint64_t codec, std::uint32_t page,
                                                   const std::uint8_t *plainPage)
{
    if (codecId == 0 || codecId != codec || pgno != page || std::memcmp(plain.data(), plainPage, plain.size()) != 0)
        return nullptr;
    // A hit is given out once. The buffer itself stays, so the returned pointer is good until the
    // next keep swaps it away.
    codecId = 0;
    return &stored;
}

// Needs a codec, which knows where the tag lies in a stored page. After the map starts over,
// knowsTag answers false for the earlier pages until they are remembered again.
void DbCipherState::rememberTag(std::uint32_t pgno, const std::vector<std::uint8_t> &stored)
{
    // Bounded: past a million pages the map starts over.
    if (knownTags.size() >= (1u << 20))
        knownTags.clear();
    knownTags[pgno] = codec->tagOf(stored.data());
}

bool DbCipherState::knowsTag(std::uint32_t pgno, const std::vector<std::uint8_t> &stored) const
{
    const auto it = knownTags.find(pgno);
    return it != knownTags.end() && it->second == codec->tagOf(stored.data());
}

// Drops everything that depends on the current key, including cached pages and tags, which would
// be wrong under another one. The compatibility level, knownNonEmpty and broken stay as they are;
// callers install a new passphrase or codec only afterwards.
void DbCipherState::clearKeys()
{
    knownTags.clear();
    logPage.codecId = 0;
    pageOne.forget();
    passphrase.reset();
    codec.reset();
    verified = false;
    synthesizeEmpty = false;
}

sqlite3_vfs *baseVfs()
{
    return g_base;
}

void putPendingKeys(const std::string &path, const KeyMaterial &keys)
{
    const std::lock_guard lock(g_pendingMutex);
    // Replaces an entry left for the same path, so there is at most one per path and
    // takePendingKeys cannot find an outdated one.
    std::erase_if(g_pending, [&](const PendingKeys &entry) { return entry.path == path; });
    g_pending.push_back({path, keys});
}

void dropPendingKeys(const std::string &path)
{
    const std::lock_guard lock(g_pendingMutex);
    std::erase_if(g_pending, [&](const PendingKeys &entry) { return entry.path == path; });
}

} // namespace nuvra_chat::cipher::detail

namespace nuvra_chat
{

// May be called again: the layer is built once, while each call registers the same g_vfs anew,
// which SQLite allows as a way to change the default. If there is no base VFS, g_base stays null
// and a later call tries again.
int nuvraChatCipherRegister(bool makeDefault)
{
    using namespace cipher::detail;
    const std::lock_guard lock(g_registerMutex);
    if (!g_base) {
        // Below the cipher, the log's frames are gathered per transaction.
        sqlite3_vfs *base = walBatchingVfs();
        if (!base)
            return SQLITE_ERROR;
        g_base = base;
        makeShimVfs(g_vfs, base, kNuvraChatCipherVfsName, shimHeaderSize(sizeof(CipherFile)), cipherOpen);
        registerFileLayer(&g_ioMethods, [](sqlite3_file *file) { return asCipher(file)->real; });
    }
    return sqlite3_vfs_register(&g_vfs, makeDefault ? 1 : 0);
}

void nuvraChatCipherSetKdfIterationsForTesting(int iterations)
{
    cipher::setKdfIterationsForTesting(iterations);
}

} // namespace nuvra_chat
