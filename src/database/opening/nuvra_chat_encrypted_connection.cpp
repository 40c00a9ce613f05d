#include "nuvra_chat_encrypted_connection.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "database/sqlite/nuvra_chat_typed_table.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace nuvra_chat
{

namespace
{

// Whether the disk that holds path has (next to) no room left: SQLite
// reports some writes that a full disk refuses (growing the log's index) as
// plain I/O errors, and the system's error may be gone by then.
bool diskOfIsFull(const QString &path)
{
    struct statvfs disk {};
    if (::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &disk) != 0)
        return false;
    constexpr unsigned long long kRoomNeeded = 1024 * 1024;
    return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < kRoomNeeded;
}

// A failure of a probe of path: "not a database" answers the probe (the
// caller goes on); a failure of the disk or a lock is thrown named for what
// it is; the rest (the cipher missing, say) is thrown as it came.
void rethrowUnlessNotADatabase(const std::exception_ptr &failure, const QString &path)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NuvraChatSqliteError &error) {
        if ((error.code() & 0xff) == SQLITE_NOTADB)
            return;
        NuvraChatStorageFailure kind = storageFailureOf(error);
        if ((kind == NuvraChatStorageFailure::ioError || kind == NuvraChatStorageFailure::cannotOpen) &&
            diskOfIsFull(path))
            kind = NuvraChatStorageFailure::diskFull;
        if (kind != NuvraChatStorageFailure::other)
            throw NuvraChatCacheUnavailableError(kind, QStringLiteral("The Nuvra Chat cache cannot be read now: ") +
                                                           error.message());
        throw;
    }
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(path.toStdString());
}

// Runs a pragma that carries a secret (a key): a pragma takes no bound
// values. Its text never goes into the error, which may be logged or shown;
// the buffer that held it is wiped afterwards.
void executeQuietly(NuvraChatSqliteConnection &connection, const QString &sql, const QString &what)
{
    QByteArray text = sql.toUtf8();
    char *error = nullptr;
    const int rc = sqlite3_exec(connection.handle(), text.constData(), nullptr, nullptr, &error);
    const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(connection.handle()));
    sqlite3_free(error);
    std::memset(text.data(), 0, std::size_t(text.size()));
    if (rc != SQLITE_OK)
        throw NuvraChatSqliteError(sqlite3_extended_errcode(connection.handle()),
                                   what + QStringLiteral(": ") + message);
}

// Copies the open database into a new file. The file name is bound rather
// than written into the statement; like executeQuietly, the failure names
// what was being done and SQLite's message, never the statement.
void vacuumInto(NuvraChatSqliteConnection &connection, const QString &target, const QString &what)
{
    sqlite3 *db = connection.handle();
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        const QByteArray name = target.toUtf8();
        rc = sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
    }
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    const int code = sqlite3_extended_errcode(db);
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw NuvraChatSqliteError(code, what + QStringLiteral(": ") + message);
}

bool returnsRow(NuvraChatSqliteConnection &connection, const QString &sql)
{
    return !connection.prepare(sql).readAll().empty();
}

void readSchemaVersion(NuvraChatSqliteConnection &connection)
{
    if (!returnsRow(connection, QStringLiteral("PRAGMA schema_version")))
        throw StateError(QStringLiteral("The database has no schema version"));
}

void renameFile(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::rename(fsPath(from), fsPath(to), error);
    if (error)
        throw StateError(QStringLiteral("Could not move %1: %2")
                             .arg(QFileInfo(from).fileName(), QString::fromStdString(error.message())));
}

void removeQuietly(const QString &path)
{
    std::error_code ignored;
    std::filesystem::remove(fsPath(path), ignored);
}

bool exists(const QString &path)
{
    std::error_code ignored;
    return std::filesystem::exists(fsPath(path), ignored);
}

// Flushes a file or a folder to the disk: a rename is durable only once its
// folder is synced, and a copy only once its own bytes are.
void syncToDisk(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        throw StateError(QStringLiteral("Could not write %1 to the disk: %2")
                             .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(std::strerror(error))));
    }
    ::close(fd);
}

void syncFolderOf(const QString &path)
{
    syncToDisk(QFileInfo(path).absolutePath());
}

// The side files SQLite may keep beside a database: its write-ahead log,
// the log's index and a rollback journal. Any of them applied to another
// file than their own would corrupt it.
const QStringList &sideFileSuffixes()
{
    static const QStringList suffixes{QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};
    return suffixes;
}

// Moves a database with whatever side files it has; a side file already
// present at the target (an earlier attempt's) is kept.
void renameWithSideFiles(const QString &from, const QString &to)
{
    if (exists(from))
        renameFile(from, to);
    for (const QString &suffix : sideFileSuffixes()) {
        if (!exists(from + suffix))
            continue;
        if (exists(to + suffix))
            removeQuietly(from + suffix);
        else
            renameFile(from + suffix, to + suffix);
    }
}

// Plaintext copies an interrupted conversion left beside path (side files
// excluded), newest last.
QStringList plaintextBackups(const QString &path)
{
    const QFileInfo file(path);
    const QString prefix = file.fileName() + QLatin1String(detail::kPlaintextBackupSuffix);
    // The name ends in the time of the conversion in microseconds.
    std::vector<std::pair<qint64, QString>> found;
    for (const QString &name : file.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
        bool isNumber = false;
        const qint64 stamp = name.mid(prefix.size()).toLongLong(&isNumber);
        if (isNumber)
            found.emplace_back(stamp, file.dir().filePath(name));
    }
    std::sort(found.begin(), found.end());
    QStringList backups;
    for (auto &[stamp, name] : found)
        backups.push_back(std::move(name));
    return backups;
}

std::function<void(detail::ConversionStep)> &conversionStepHook()
{
    static std::function<void(detail::ConversionStep)> hook;
    return hook;
}

void reachedStep(detail::ConversionStep step)
{
    if (const auto &hook = conversionStepHook())
        hook(step);
}

} // namespace

NuvraChatCacheUnavailableError::NuvraChatCacheUnavailableError(NuvraChatStorageFailure failure,
                                                               const QString &message)
    : StateError(message), m_failure(failure)
{
}

QByteArray cacheCipherVfs()
{
    static std::once_flag registered;
    std::call_once(registered, [] { nuvraChatCipherRegister(false); });
    return QByteArray(kNuvraChatCipherVfsName);
}

std::unique_ptr<NuvraChatSqliteConnection> openCipherSqlite(const QString &path)
{
    return NuvraChatSqliteConnection::open(path, cacheCipherVfs());
}

void configureNuvraChatNativeSqlite(NuvraChatSqliteConnection &connection)
{
    connection.executeScript(QStringLiteral("PRAGMA busy_timeout = 5000"));
}

void configureNuvraChatCacheConnection(NuvraChatSqliteConnection &connection)
{
    connection.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                            "PRAGMA cache_size = -%1; PRAGMA temp_store = MEMORY")
                                 .arg(kNuvraChatCachePageCacheKib));
}

void makeNuvraChatCacheFolderPrivate(const QString &folder)
{
    QDir().mkpath(QFileInfo(folder).absolutePath());
    const QByteArray name = QFile::encodeName(folder);
    // Made with its mode rather than narrowed after: nothing can be put into
    // it meanwhile. Both are best effort, like the files' modes.
    ::mkdir(name.constData(), 0700);
    ::chmod(name.constData(), 0700);
}

std::unique_ptr<NuvraChatSqliteConnection> ensureEncryptedDatabase(const QString &path, const QString &passphrase)
{
    detail::recoverInterruptedConversion(path, passphrase);
    detail::makeSqliteFilesPrivate(path, true);
    const QFileInfo file(path);
    if (!file.exists() || file.size() == 0)
        return {};
    if (auto proved = detail::openEncrypted(path, passphrase)) {
        detail::removeConversionLeftovers(path);
        return proved;
    }
    if (detail::opensAsPlaintext(path)) {
        detail::migratePlaintextToEncrypted(path, passphrase);
        detail::removeConversionLeftovers(path);
        return detail::openEncrypted(path, passphrase);
    }
    throw StateError(
        QStringLiteral("The Nuvra Chat cache is neither encrypted with the configured key nor readable as plaintext."));
}

namespace detail
{

void verifyEncryptedSqlite(NuvraChatSqliteConnection &connection)
{
    // Both are asked, so that a cipher answering only one of them counts.
    const bool version = returnsRow(connection, QStringLiteral("PRAGMA cipher_version"));
    const bool cipher = returnsRow(connection, QStringLiteral("PRAGMA cipher"));
    if (!version && !cipher)
        throw StateError(QStringLiteral("Encrypted SQLite is not available for the Nuvra Chat cache."));
}

void configureEncryptedSqlite(NuvraChatSqliteConnection &connection, const QString &passphrase)
{
    verifyEncryptedSqlite(connection);
    executeQuietly(connection, QStringLiteral("PRAGMA key = ") + quoteText(passphrase),
                   QStringLiteral("Setting the cache key failed"));
    // Temporary tables and statement journals bypass the page cipher: kept
    // in memory, they never reach the disk in clear.
    connection.executeScript(QStringLiteral("PRAGMA temp_store = MEMORY"));
    configureNuvraChatNativeSqlite(connection);
}

bool canOpenEncrypted(const QString &path, const QString &passphrase)
{
    try {
        return openEncrypted(path, passphrase) != nullptr;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<NuvraChatSqliteConnection> openEncrypted(const QString &path, const QString &passphrase)
{
    try {
        auto connection = openCipherSqlite(path);
        configureEncryptedSqlite(*connection, passphrase);
        readSchemaVersion(*connection);
        return connection;
    } catch (...) {
        rethrowUnlessNotADatabase(std::current_exception(), path);
    }
    return {};
}

bool opensAsPlaintext(const QString &path)
{
    try {
        auto connection = openCipherSqlite(path);
        verifyEncryptedSqlite(*connection);
        readSchemaVersion(*connection);
        return true;
    } catch (...) {
        rethrowUnlessNotADatabase(std::current_exception(), path);
    }
    return false;
}

bool canOpenPlaintext(const QString &path)
{
    try {
        return opensAsPlaintext(path);
    } catch (...) {
        return false;
    }
}

// The conversion, and the state a crash leaves after each step:
//  1. the plaintext file is copied to <path>.encrypted-migrating and the copy
//     encrypted, verified and synced; a crash leaves the plaintext file in
//     place and the next start begins again;
//  2. the plaintext file (and its side files) moves aside to a backup name;
//     a crash leaves no file at path, and the next start puts the finished
//     copy there;
//  3. the copy takes the name;
//  4. the backup is deleted; a crash before that leaves it for the next
//     start, which deletes it once the encrypted file opens.
void migratePlaintextToEncrypted(const QString &path, const QString &passphrase)
{
    const QString migrating = path + QLatin1String(kMigratingSuffix);
    const QString backup = path + QLatin1String(kPlaintextBackupSuffix) + QString::number(appClock().nowMicros());
    std::unique_ptr<NuvraChatSqliteConnection> source;
    std::unique_ptr<NuvraChatSqliteConnection> copy;
    std::exception_ptr failure;
    bool copyInPlace = false;
    try {
        // What an interrupted earlier conversion left behind.
        removeSqliteFiles(migrating);
        // The plaintext keeps its mode when it moves aside, and the copy is
        // plaintext until it is encrypted: both are private from the start.
        makeSqliteFilesPrivate(path);
        makeSqliteFilesPrivate(migrating, true);

        source = openCipherSqlite(path);
        verifyEncryptedSqlite(*source);
        vacuumInto(*source, migrating, QStringLiteral("Copying the plaintext cache failed"));
        // Closing the last connection folds a write-ahead log into the file
        // and deletes it, so that the plaintext leaves no side files.
        source.reset();
        reachedStep(ConversionStep::copied);

        copy = openCipherSqlite(migrating);
        verifyEncryptedSqlite(*copy);
        executeQuietly(*copy, QStringLiteral("PRAGMA rekey = ") + quoteText(passphrase),
                       QStringLiteral("Encrypting the cache copy failed"));
        copy.reset();
        // The encrypted file that replaced the copy came with the umask's mode.
        makeSqliteFilesPrivate(migrating);

        if (!openEncrypted(migrating, passphrase))
            throw StateError(QStringLiteral("Verifying the encrypted copy of the Nuvra Chat cache failed."));
        syncToDisk(migrating);
        syncFolderOf(path);
        reachedStep(ConversionStep::encrypted);

        renameWithSideFiles(path, backup);
        syncFolderOf(path);
        reachedStep(ConversionStep::plaintextMovedAside);
        try {
            renameFile(migrating, path);
            syncFolderOf(path);
            copyInPlace = true;
        } catch (...) {
            if (!exists(path) && exists(backup)) {
                // The caller learns of the first failure, not of this one.
                try {
                    renameWithSideFiles(backup, path);
                } catch (...) {
                }
            }
            throw;
        }
        reachedStep(ConversionStep::encryptedInPlace);
        // The plaintext copy goes only now that the encrypted one holds the
        // name.
        removeSqliteFiles(backup);
        syncFolderOf(path);
    } catch (...) {
        failure = std::current_exception();
    }
    source.reset();
    copy.reset();
    if (!copyInPlace)
        removeSqliteFiles(migrating);
    if (failure)
        std::rethrow_exception(failure);
}

void recoverInterruptedConversion(const QString &path, const QString &passphrase)
{
    if (exists(path))
        return;
    const QString migrating = path + QLatin1String(kMigratingSuffix);
    const QStringList backups = plaintextBackups(path);
    // Side files left at path belong to the plaintext file that moved
    // aside; they must never meet the encrypted file that comes next.
    if (!backups.isEmpty())
        renameWithSideFiles(path, backups.last());
    else
        removeSqliteSidecars(path);
    // A copy that cannot be read now (a full disk, a lock) stops the
    // recovery here, with nothing moved: it may be the finished copy.
    if (exists(migrating) && openEncrypted(migrating, passphrase)) {
        // The copy was finished, encrypted and verified before anything
        // moved aside: it holds everything the plaintext file held.
        removeSqliteSidecars(migrating);
        renameFile(migrating, path);
        syncFolderOf(path);
        return;
    }
    // Half a copy, possibly still in the clear, is worth nothing.
    removeSqliteFiles(migrating);
    if (!backups.isEmpty()) {
        // The plaintext file goes back to its name and is converted again.
        renameWithSideFiles(backups.last(), path);
        syncFolderOf(path);
    }
}

void removeConversionLeftovers(const QString &path)
{
    removeSqliteFiles(path + QLatin1String(kMigratingSuffix));
    const QStringList backups = plaintextBackups(path);
    for (const QString &backup : backups)
        removeSqliteFiles(backup);
    if (!backups.isEmpty())
        syncFolderOf(path);
}

void setConversionStepHookForTesting(std::function<void(ConversionStep)> hook)
{
    conversionStepHook() = std::move(hook);
}

void makeSqliteFilesPrivate(const QString &path, bool createWhenMissing)
{
    const QByteArray name = QFile::encodeName(path);
    if (createWhenMissing) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    ::chmod(name.constData(), 0600);
    for (const QString &suffix : sideFileSuffixes())
        ::chmod(QFile::encodeName(path + suffix).constData(), 0600);
}

void removeSqliteFiles(const QString &path)
{
    removeQuietly(path);
    removeSqliteSidecars(path);
}

void removeSqliteSidecars(const QString &path)
{
    for (const QString &suffix : sideFileSuffixes())
        removeQuietly(path + suffix);
}

} // namespace detail

} // namespace nuvra_chat
