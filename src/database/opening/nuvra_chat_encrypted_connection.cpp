#include "nuvra_chat_encrypted_connection.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "database/sqlite/nuvra_chat_typed_table.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace nuvra_chat
{

namespace
{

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

} // namespace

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

void ensureEncryptedDatabase(const QString &path, const QString &passphrase)
{
    const QFileInfo file(path);
    if (!file.exists() || file.size() == 0)
        return;
    if (detail::canOpenEncrypted(path, passphrase))
        return;
    if (detail::canOpenPlaintext(path)) {
        detail::migratePlaintextToEncrypted(path, passphrase);
        return;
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
        auto connection = openCipherSqlite(path);
        configureEncryptedSqlite(*connection, passphrase);
        readSchemaVersion(*connection);
        return true;
    } catch (...) {
        return false;
    }
}

bool canOpenPlaintext(const QString &path)
{
    try {
        auto connection = openCipherSqlite(path);
        verifyEncryptedSqlite(*connection);
        readSchemaVersion(*connection);
        return true;
    } catch (...) {
        return false;
    }
}

void migratePlaintextToEncrypted(const QString &path, const QString &passphrase)
{
    const QString migrating = path + QLatin1String(kMigratingSuffix);
    const QString backup = path + QLatin1String(kPlaintextBackupSuffix) + QString::number(appClock().nowMicros());
    std::unique_ptr<NuvraChatSqliteConnection> source;
    std::unique_ptr<NuvraChatSqliteConnection> copy;
    std::exception_ptr failure;
    try {
        // What an interrupted earlier conversion left behind.
        removeSqliteFiles(migrating);

        source = openCipherSqlite(path);
        verifyEncryptedSqlite(*source);
        vacuumInto(*source, migrating, QStringLiteral("Copying the plaintext cache failed"));
        source.reset();

        copy = openCipherSqlite(migrating);
        verifyEncryptedSqlite(*copy);
        executeQuietly(*copy, QStringLiteral("PRAGMA rekey = ") + quoteText(passphrase),
                       QStringLiteral("Encrypting the cache copy failed"));
        copy.reset();

        if (!canOpenEncrypted(migrating, passphrase))
            throw StateError(QStringLiteral("Verifying the encrypted copy of the Nuvra Chat cache failed."));

        renameFile(path, backup);
        try {
            renameFile(migrating, path);
            // The plaintext copy goes only now that the encrypted one holds
            // the name; side files of the plaintext database must never be
            // applied to the encrypted file.
            removeSqliteFiles(backup);
            removeSqliteSidecars(path);
        } catch (...) {
            if (!exists(path) && exists(backup)) {
                // The caller learns of the first failure, not of this one.
                std::error_code ignored;
                std::filesystem::rename(fsPath(backup), fsPath(path), ignored);
            }
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    source.reset();
    copy.reset();
    removeSqliteFiles(migrating);
    if (failure)
        std::rethrow_exception(failure);
}

void removeSqliteFiles(const QString &path)
{
    removeQuietly(path);
    removeSqliteSidecars(path);
}

void removeSqliteSidecars(const QString &path)
{
    removeQuietly(path + QStringLiteral("-wal"));
    removeQuietly(path + QStringLiteral("-shm"));
}

} // namespace detail

} // namespace nuvra_chat
