#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "database/sqlite/nuvra_chat_sqlite.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace nuvra_chat
{

class NuvraChatSqliteConnection;

// The cache could not be opened for a reason that passes (a full disk, an
// I/O error, a file held by another process) or that the user mends (the
// file or folder cannot be opened): it says nothing about the key, and the
// cache is left exactly as it was, to be opened again later.
class NuvraChatCacheUnavailableError : public StateError
{
public:
    NuvraChatCacheUnavailableError(NuvraChatStorageFailure failure, const QString &message);
    NuvraChatStorageFailure failure() const { return m_failure; }

private:
    NuvraChatStorageFailure m_failure;
};

// The name of the page-encryption VFS, registered on first use.
QByteArray cacheCipherVfs();

// Opens path through the page-encryption VFS (registered on first use),
// creating the file when missing. Without a key the file reads as plain
// SQLite.
std::unique_ptr<NuvraChatSqliteConnection> openCipherSqlite(const QString &path);

// The busy timeout every connection to the cache file gets: SQLite waits up
// to five seconds for another connection's lock before reporting busy.
void configureNuvraChatNativeSqlite(NuvraChatSqliteConnection &connection);

// The page cache of the connection that serves the cache, in KiB: it holds
// the working set of a large account, so that warm reads are not decrypted
// again. A long session fills it whatever its size (a 200,000-message cache
// filled 44 MB while the first chat opened), so its size is what the
// process keeps: at 64 MiB it was the largest part of the resident memory
// and grew it by a further 17 MB over 100 chats. 40 MiB still holds
// bench_cipher's 100,000-row file (40 MB), whose encrypted range reads took
// 1.03 times plain at 64 MiB and about 1.25 at 32 MiB (target 1.3).
inline constexpr int kNuvraChatCachePageCacheKib = 40 * 1024;

// The settings of the connection that serves the cache (after the key): a
// write-ahead log with synchronous = NORMAL, so that a commit does not wait
// for the disk and readers (the background routine process) do not wait
// for the writer; a crash loses nothing committed, a power cut at most the
// last commits. The page cache above. Temporary files and statement
// journals in memory: a statement of several upserted rows in a
// transaction journals its pages, and on a plain file SQLite would spill
// that journal into a file created and deleted for each transaction (300
// KB of writes a transaction, a seventh of a burst of upserts).
void configureNuvraChatCacheConnection(NuvraChatSqliteConnection &connection);

// The cache's files are their user's alone, whatever the umask: its folder
// is created with mode 0700 (a folder left more open by an earlier version
// is narrowed), and its files get 0600 (ensureEncryptedDatabase). The key
// material is safe in them, but the log's frame headers are in the clear.
void makeNuvraChatCacheFolderPrivate(const QString &folder);

// Makes sure the cache file at path can be served with passphrase: a
// missing or empty file is left for the server to create; a file encrypted
// with the passphrase is kept; a plaintext file is replaced by an encrypted
// copy. A file that reads as neither (another key, not a database) is
// refused with a StateError and left untouched; so is a file that cannot be
// read now for another reason, with a NuvraChatCacheUnavailableError that
// names it (only "not a database" on the first keyed read counts as a key
// that does not fit).
// Returns the connection that proved the key (null for a missing or empty
// file): kept open until the server's own connection has read the file,
// it lets that connection reuse the derived keys instead of stretching the
// passphrase a second time. Before anything opens it, the file (created
// empty when missing) and its side files get mode 0600: SQLite creates the
// log and its index with the database file's mode.
std::unique_ptr<NuvraChatSqliteConnection> ensureEncryptedDatabase(const QString &path, const QString &passphrase);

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
// The encrypted probe, keeping the connection open. Null when the file is
// not a database under this key (another key, plaintext, not SQLite); any
// other failure (the disk, a lock, the cipher missing) is thrown, a
// failure of the disk or a lock as a NuvraChatCacheUnavailableError.
std::unique_ptr<NuvraChatSqliteConnection> openEncrypted(const QString &path, const QString &passphrase);
// The plaintext probe the same way: false only for "not a database".
bool opensAsPlaintext(const QString &path);

// Replaces the plaintext file at path by an encrypted copy under the same
// name; on failure the original stays in place. Every step is synced to the
// disk, and a crash after any of them is mended by
// recoverInterruptedConversion on the next start.
void migratePlaintextToEncrypted(const QString &path, const QString &passphrase);

// When path is missing after a conversion was cut short: puts the finished
// encrypted copy in its place, or else the plaintext file that was moved
// aside (to be converted again). Nothing happens when path exists.
void recoverInterruptedConversion(const QString &path, const QString &passphrase);
// Deletes the copies a cut-short conversion left beside path, the plaintext
// one included; only called once path opens encrypted.
void removeConversionLeftovers(const QString &path);

// Test-only: called after each step of a conversion (a test ends the
// process there to play a crash). An empty hook removes it.
enum class ConversionStep { copied, encrypted, plaintextMovedAside, encryptedInPlace };
void setConversionStepHookForTesting(std::function<void(ConversionStep)> hook);

// Gives path and its side files mode 0600, creating path empty with that
// mode when asked and missing. Best effort: a file system without modes
// must not keep the cache from opening.
void makeSqliteFilesPrivate(const QString &path, bool createWhenMissing = false);

// Delete path and its side files (-wal, -shm, -journal), or only the side
// files, ignoring files that are missing or cannot be removed.
void removeSqliteFiles(const QString &path);
void removeSqliteSidecars(const QString &path);

inline constexpr char kMigratingSuffix[] = ".encrypted-migrating";
inline constexpr char kPlaintextBackupSuffix[] = ".plaintext-migrated-";

} // namespace detail

} // namespace nuvra_chat
