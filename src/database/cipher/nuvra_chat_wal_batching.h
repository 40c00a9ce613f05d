#pragma once

// A VFS over the default one that writes each transaction's WAL frames in
// one call. SQLite writes every frame as two calls (its header, then its
// page), so a transaction of forty pages costs eighty system calls; here
// the frames a transaction appends are gathered in memory and written
// together when its commit frame is complete. Nothing of a commit stays
// behind once SQLite's write of the commit frame returns, so other
// connections, a checkpoint and a crash see the log exactly as before.
// Frames of a transaction that rolled back are written before the
// connection lets go of the log's write lock, which the layer sees on the
// database file; every other call on either file, and every other file,
// goes straight through.

namespace nuvra_chat
{

// The name under which the VFS is registered.
inline constexpr char kNuvraChatWalBatchingVfsName[] = "nuvra_chat_wal_batching";

// Registers the VFS over the default VFS of that moment, once per process
// and never as the default itself. Returns an SQLite result code.
int nuvraChatWalBatchingRegister();

// The system's error (ENOSPC for a full disk) of the last failed write of
// gathered frames on this thread, and of the calls failed after it; 0 when
// there was none since the last call, which clears it. SQLite reports those
// failures as I/O errors, and does not always ask for the system's error
// (not for a failed commit): the connection takes the cause from here.
int nuvraChatTakeWalWriteFailure();

} // namespace nuvra_chat
