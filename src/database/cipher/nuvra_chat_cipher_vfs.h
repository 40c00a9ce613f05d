#pragma once

// A VFS that keeps SQLite database files encrypted page by page. It wraps
// the default VFS: a file behaves as plain SQLite until "PRAGMA key" gives
// it a passphrase; from then on every page of the database file, of its
// rollback journal and of its WAL is encrypted on its way to disk.
//
// Pragmas answered on a connection that uses the VFS: "key", "rekey",
// "cipher_version", "cipher" and "cipher_compatibility" (3 or 4, before the
// first access). Temporary files (temporary tables, statement journals,
// sorter spills) are kept in memory by the VFS and never reach the disk.
//
// "PRAGMA rekey" (also from plaintext, or to plaintext with '') copies the
// database into a sibling file and renames it over the original: other
// connections to the file must be closed first, and WAL mode is refused.

namespace nuvra_chat
{

// The name under which the VFS is registered.
inline constexpr char kNuvraChatCipherVfsName[] = "nuvra_chat_cipher";

// Registers the VFS (once per process; later calls only change whether it
// is the default). Returns an SQLite result code.
int nuvraChatCipherRegister(bool makeDefault);

// Test-only: replaces the passphrase KDF iteration count (0 restores it).
void nuvraChatCipherSetKdfIterationsForTesting(int iterations);

} // namespace nuvra_chat
