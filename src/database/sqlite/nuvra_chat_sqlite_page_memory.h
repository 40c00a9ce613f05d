#pragma once

#include <cstddef>

namespace nuvra_chat
{

// SQLite's page buffers (a 4 KiB page with its header, the bulk of its page
// cache) come from one region of address space that the kernel may back
// with 2 MiB pages, and that is filled ahead in 2 MiB steps: a 64 MiB
// page cache filling costs a few dozen faults instead of some 16,000. On a
// virtual machine a fault is dear (tens of microseconds each); they were a
// quarter of a burst of upserts. Every other allocation keeps SQLite's own
// allocator. Freed buffers are kept for the next page, never given back to
// the system, so the region holds at most what the page caches of the
// process held at once (in whole 2 MiB steps). Buffers past the region's
// size come from the heap as before.
//
// Installed when the app library is loaded, before SQLite is first used
// (SQLite takes an allocator only before it starts); where SQLite was
// already started it stays off and nothing changes. SQLite's own count of
// its allocations is turned off at the same time (sqlite3_memory_used()
// reads 0): it takes a process-wide mutex on every allocation.
struct NuvraChatSqlitePageMemoryStats {
    bool installed = false;
    // Buffers handed out and not freed, and bytes of the region in use
    // (handed out or kept for reuse).
    std::size_t buffersInUse = 0;
    std::size_t regionBytesUsed = 0;
};

NuvraChatSqlitePageMemoryStats nuvraChatSqlitePageMemoryStats();

} // namespace nuvra_chat
