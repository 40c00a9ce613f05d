#pragma once

#include <cstddef>

namespace nuvra_chat
{

// SQLite's page buffers (a 4 KiB page with its header, the bulk of its page
// cache) come from one region of address space that the kernel may back
// with 2 MiB pages, and that is filled ahead in chunks of 2 MiB: a 64 MiB
// page cache filling costs a few dozen faults instead of some 16,000. On a
// virtual machine a fault is dear (tens of microseconds each); they were a
// quarter of a burst of upserts. Every other allocation keeps SQLite's own
// allocator. Freed buffers are kept for the next page; a buffer is taken
// from the lowest chunk that has room, so that the buffers in use gather at
// the bottom of the region and the chunks above empty as page caches
// shrink. Chunks go back to the system only when asked
// (releaseNuvraChatSqlitePageMemory): until then the region holds what the
// page caches of the process held at most at once (in whole chunks).
// Buffers past the region's size come from the heap as before.
//
// Installed when the app library is loaded, before SQLite is first used
// (SQLite takes an allocator only before it starts); where SQLite was
// already started it stays off and nothing changes. SQLite's own count of
// its allocations is turned off at the same time (sqlite3_memory_used()
// reads 0): it takes a process-wide mutex on every allocation.
struct NuvraChatSqlitePageMemoryStats {
    bool installed = false;
    // Buffers handed out and not freed, bytes of the region in use (handed
    // out or kept for reuse), the bytes of the chunks the system backs
    // (filled, ahead of use too), and all bytes given back so far.
    std::size_t buffersInUse = 0;
    std::size_t regionBytesUsed = 0;
    std::size_t regionBytesHeld = 0;
    std::size_t regionBytesGivenBack = 0;
};

NuvraChatSqlitePageMemoryStats nuvraChatSqlitePageMemoryStats();

// Gives every chunk whose buffers are all free back to the system, and
// returns its bytes. Free buffers in chunks that still hold one in use
// stay. SQLite frees a connection's unused pages with
// sqlite3_db_release_memory; call this after it.
std::size_t releaseNuvraChatSqlitePageMemory();

} // namespace nuvra_chat
