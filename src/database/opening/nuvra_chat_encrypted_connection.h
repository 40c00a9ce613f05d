#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace nuvra_chat
{

class NuvraChatSqliteConnection;

// The name of the page-encryption VFS, registered on first use.
QByteArray cacheCipherVfs();

// Opens path through the page-encryption VFS (registered on first use),
// creating the file when missing. Without a key the file reads as plain
// SQLite.
std::unique_ptr<NuvraChatSqliteConnection> openCipherSqlite(const QString &path);

// The busy timeout every connection to the cache file gets: SQLite waits up
// to five seconds for another connection's lock before reporting busy.
void configureNuvraChatNativeSqlite(NuvraChatSqliteConnection &connection);

// Makes sure the cache file at path can be served with passphrase: a
// missing or empty file is left for the server to create; a file encrypted
// with the passphrase is kept; a plaintext file is replaced by an encrypted
// copy. Anything else is refused with a StateError and left untouched.
void ensureEncryptedDatabase(const QString &path, const QString &passphrase);

namespace detail
{

// Fails with a StateError unless the connection answers the cipher pragmas.
void verifyEncryptedSqlite(NuvraChatSqliteConnection &connection);
// The setup of every connection to the cache file: cipher check, key,
// in-memory temporary storage, busy timeout.
void configureEncryptedSqlite(NuvraChatSqliteConnection &connection, const QString &passphrase);

// Probes that open the file, read its schema version and close it again;
// any failure gives false.
bool canOpenEncrypted(const QString &path, const QString &passphrase);
bool canOpenPlaintext(const QString &path);

// Replaces the plaintext file at path by an encrypted copy under the same
// name; on failure the original stays in place.
void migratePlaintextToEncrypted(const QString &path, const QString &passphrase);

// Delete path, path-wal and path-shm (or only the last two), ignoring files
// that are missing or cannot be removed.
void removeSqliteFiles(const QString &path);
void removeSqliteSidecars(const QString &path);

inline constexpr char kMigratingSuffix[] = ".encrypted-migrating";
inline constexpr char kPlaintextBackupSuffix[] = ".plaintext-migrated-";

} // namespace detail

} // namespace nuvra_chat
