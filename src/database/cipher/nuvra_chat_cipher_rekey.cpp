// "PRAGMA rekey": the database is copied by a private connection with
// VACUUM INTO into a sibling file keyed with the new passphrase (or
// plaintext for an empty passphrase), and the copy then replaces the file with an
// atomic rename. Unlike rewriting pages in place, this also turns a
// plaintext database, whose pages have no room for IV and HMAC, into an
// encrypted one, and a crash at any point leaves either the old file or the
// new one.

#include "nuvra_chat_cipher_file.h"
#include "nuvra_chat_cipher_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace nuvra_chat::cipher::detail
{

namespace
{

constexpr int kChangeCounterOffset = 24;
constexpr int kVersionValidForOffset = 92;

int fail(char **message, int rc, const std::string &text)
{
    *message = sqlite3_mprintf("%s", text.c_str());
    return rc;
}

class Connection
{
public:
    ~Connection()
    {
        if (m_db)
            sqlite3_close(m_db);
    }
    sqlite3 *get() const { return m_db; }
    sqlite3 **out() { return &m_db; }
    // Runs sql; on failure returns the code and sets text.
    int exec(const std::string &sql, std::string &text, std::string *firstValue = nullptr)
    {
        char *error = nullptr;
        const int rc =
            sqlite3_exec(m_db, sql.c_str(), firstValue ? &Connection::takeFirst : nullptr, firstValue, &error);
        if (rc != SQLITE_OK)
            text = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        return rc;
    }
    // Copies the database into the file named target, bound rather than
    // written into the statement; on failure returns the code and sets text.
    int vacuumInto(const std::string &target, std::string &text)
    {
        sqlite3_stmt *statement = nullptr;
        int rc = sqlite3_prepare_v2(m_db, "VACUUM INTO ?", -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(statement, 1, target.c_str(), int(target.size()), SQLITE_TRANSIENT);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        if (rc != SQLITE_OK)
            text = sqlite3_errmsg(m_db);
        sqlite3_finalize(statement);
        return rc;
    }
    int close()
    {
        const int rc = sqlite3_close(m_db);
        if (rc == SQLITE_OK)
            m_db = nullptr;
        return rc;
    }

private:
    static int takeFirst(void *target, int columns, char **values, char **)
    {
        auto *text = static_cast<std::string *>(target);
        if (columns > 0 && values[0] && text->empty())
            *text = values[0];
        return 0;
    }
    sqlite3 *m_db = nullptr;
};

// Removes the pending-keys entries however the rekey ends.
class PendingKeysGuard
{
public:
    explicit PendingKeysGuard(std::vector<std::string> paths) : m_paths(std::move(paths)) {}
    ~PendingKeysGuard()
    {
        for (const auto &path : m_paths)
            dropPendingKeys(path);
    }
    PendingKeysGuard(const PendingKeysGuard &) = delete;
    PendingKeysGuard &operator=(const PendingKeysGuard &) = delete;

private:
    std::vector<std::string> m_paths;
};

void removeFiles(const std::string &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        baseVfs()->xDelete(baseVfs(), (path + suffix).c_str(), 0);
}

// Gives the copy a change counter above the original's, so that a
// connection that cached pages of the original sees a changed file and
// drops them.
bool raiseChangeCounter(const std::string &path, std::uint32_t above, const std::optional<KeyMaterial> &keys,
                        int pageSize)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(pageSize));
    std::vector<std::uint8_t> page(static_cast<std::size_t>(pageSize));
    bool ok = ::pread(fd, stored.data(), stored.size(), 0) == static_cast<ssize_t>(stored.size());
    std::unique_ptr<PageCodec> codec;
    if (ok && keys) {
        codec = std::make_unique<PageCodec>(*keys);
        ok = codec->decrypt(1, stored.data(), page.data());
    } else if (ok) {
        page = stored;
    }
    if (ok) {
        const std::uint32_t counter = std::max(readBigEndian32(page.data() + kChangeCounterOffset), above) + 1;
        writeBigEndian32(page.data() + kChangeCounterOffset, counter);
        writeBigEndian32(page.data() + kVersionValidForOffset, counter);
        if (codec)
            ok = codec->encrypt(1, page.data(), stored.data());
        else
            stored = page;
    }
    ok = ok && ::pwrite(fd, stored.data(), stored.size(), 0) == static_cast<ssize_t>(stored.size()) && ::fsync(fd) == 0;
    OPENSSL_cleanse(page.data(), page.size());
    ::close(fd);
    return ok;
}

void syncDirectoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::optional<std::uint32_t> changeCounter(CipherFile *file)
{
    std::uint8_t counter[4] = {};
    if (readMainDb(file, counter, 4, kChangeCounterOffset) != SQLITE_OK)
        return std::nullopt;
    return readBigEndian32(counter);
}

int lockExclusively(CipherFile *file)
{
    sqlite3_file *real = file->real;
    for (const int level : {SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED, SQLITE_LOCK_EXCLUSIVE}) {
        if (const int rc = real->pMethods->xLock(real, level); rc != SQLITE_OK) {
            real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
            return rc;
        }
    }
    return SQLITE_OK;
}

// Moves the finished copy over the file, under an exclusive lock so that
// no other connection is inside a transaction meanwhile, and points the
// open file at it.
int replaceWithCopy(CipherFile *file, const std::string &target, std::uint32_t counterBefore,
                    const std::optional<KeyMaterial> &newKeys, int pageSize, char **message)
{
    DbCipherState *state = file->state.get();
    const std::string path = file->name;
    if (const int rc = lockExclusively(file); rc != SQLITE_OK) {
        removeFiles(target);
        return fail(message, rc, "database is locked");
    }
    const auto counterNow = changeCounter(file);
    int rc = SQLITE_OK;
    if (counterNow != counterBefore)
        rc = fail(message, SQLITE_BUSY, "the database changed during rekey");
    else if (!raiseChangeCounter(target, *counterNow, newKeys, pageSize))
        rc = fail(message, SQLITE_IOERR, "cannot finish the rekeyed copy");
    else if (std::rename(target.c_str(), path.c_str()) != 0)
        rc = fail(message, SQLITE_IOERR, "cannot replace the database with the rekeyed copy");
    file->real->pMethods->xUnlock(file->real, SQLITE_LOCK_NONE);
    if (rc != SQLITE_OK) {
        removeFiles(target);
        return rc;
    }
    syncDirectoryOf(path);

    // The open file still refers to the replaced one and holds no lock, so
    // it can be closed and opened again under the same name.
    file->real->pMethods->xClose(file->real);
    file->real->pMethods = nullptr;
    int outFlags = 0;
    if (rc = baseVfs()->xOpen(baseVfs(), file->name, file->real, file->openFlags, &outFlags); rc != SQLITE_OK) {
        state->broken = true;
        return fail(message, rc, "cannot reopen the rekeyed database");
    }
    state->clearKeys();
    if (newKeys) {
        state->codec = std::make_unique<PageCodec>(*newKeys);
        state->verified = true;
    }
    state->knownNonEmpty = true;
    return SQLITE_OK;
}

} // namespace

int rekeyDatabase(CipherFile *file, std::string_view passphrase, char **message)
{
    DbCipherState *state = file->state.get();
    if (!file->name || !*file->name)
        return fail(message, SQLITE_ERROR, "rekey needs a database file");
    if (file->lockLevel != SQLITE_LOCK_NONE)
        return fail(message, SQLITE_BUSY, "cannot rekey inside a transaction");
    sqlite3_int64 size = 0;
    if (const int rc = file->real->pMethods->xFileSize(file->real, &size); rc != SQLITE_OK)
        return fail(message, rc, "cannot read the database size");
    // An empty file has nothing to rewrite: the new key simply applies.
    if (size == 0) {
        state->clearKeys();
        if (!passphrase.empty()) {
            state->passphrase = std::make_unique<SecretText>(passphrase);
            state->synthesizeEmpty = true;
        }
        return SQLITE_OK;
    }

    const auto params = cipherParamsFor(state->compatibility);
    if (!params)
        return fail(message, SQLITE_ERROR, "unknown cipher_compatibility");
    std::optional<KeyMaterial> oldKeys;
    if (state->isKeyed()) {
        if (const int rc = ensureKeys(file); rc != SQLITE_OK)
            return fail(message, rc, "cannot derive the current key");
        oldKeys = state->codec->keys();
    }
    std::optional<KeyMaterial> newKeys;
    if (!passphrase.empty()) {
        const auto salt = randomSalt();
        if (salt)
            newKeys = deriveKeyMaterial(passphrase, *salt, *params);
        if (!newKeys)
            return fail(message, SQLITE_ERROR, "cannot derive the new key");
    }

    // The change counter tells whether anyone wrote between the copy and
    // the swap.
    const auto counterBefore = changeCounter(file);
    if (!counterBefore)
        return fail(message, SQLITE_NOTADB, "cannot read the database header");

    const std::string path = file->name;
    const std::string target = path + "-rekey";
    removeFiles(target);
    const PendingKeysGuard guard({path, target});
    if (oldKeys)
        putPendingKeys(path, *oldKeys);
    if (newKeys)
        putPendingKeys(target, *newKeys);

    std::string error;
    {
        Connection copy;
        if (const int rc = sqlite3_open_v2(path.c_str(), copy.out(), SQLITE_OPEN_READWRITE, kNuvraChatCipherVfsName);
            rc != SQLITE_OK)
            return fail(message, rc, copy.get() ? sqlite3_errmsg(copy.get()) : sqlite3_errstr(rc));
        dropPendingKeys(path);
        sqlite3_busy_timeout(copy.get(), 5000);
        std::string journalMode;
        if (const int rc = copy.exec("PRAGMA journal_mode", error, &journalMode); rc != SQLITE_OK)
            return fail(message, rc, error);
        // A WAL database has a shared-memory index that other connections
        // keep using; its file cannot be swapped underneath them.
        if (journalMode == "wal")
            return fail(message, SQLITE_ERROR, "rekey needs a rollback journal; the database is in WAL mode");
        if (!oldKeys && newKeys) {
            // The copy is laid out with room for IV and HMAC in every page
            // (after the page size, whose pragma resets the wanted reserve).
            if (const int rc = copy.exec("PRAGMA page_size = " + std::to_string(params->pageSize), error);
                rc != SQLITE_OK)
                return fail(message, rc, error);
            int reserve = params->reserve;
            sqlite3_file_control(copy.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        }
        if (const int rc = copy.vacuumInto(target, error); rc != SQLITE_OK) {
            removeFiles(target);
            return fail(message, rc, error);
        }
        if (const int rc = copy.close(); rc != SQLITE_OK) {
            removeFiles(target);
            return fail(message, rc, "cannot close the copy");
        }
    }

    return replaceWithCopy(file, target, *counterBefore, newKeys, params->pageSize, message);
}

} // namespace nuvra_chat::cipher::detail
