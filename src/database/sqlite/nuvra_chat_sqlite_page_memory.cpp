#include "nuvra_chat_sqlite_page_memory.h"

#include <sqlite3.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace nuvra_chat
{

namespace
{

// Address space only: the kernel backs what is touched.
constexpr std::size_t kPageRegionBytes = std::size_t(256) << 20;
constexpr std::size_t kPageRegionStep = std::size_t(2) << 20;
// A page cache buffer of a 4 KiB page is the page plus SQLite's headers
// (a few hundred bytes); the sizes above one such page up to half a page
// more are served here, in classes 64 bytes apart.
constexpr std::size_t kPageBufferMin = 4096 + 1;
constexpr std::size_t kPageBufferMax = 4096 + 2048;
constexpr std::size_t kPageClassStep = 64;
constexpr std::size_t kPageClasses = (kPageBufferMax - 4096) / kPageClassStep;
// Before each buffer: its class size; 16 keeps the buffer aligned as
// malloc's are.
constexpr std::size_t kPageBufferHeader = 16;

#ifdef MADV_POPULATE_WRITE
constexpr int kPageRegionFill = MADV_POPULATE_WRITE;
#else
constexpr int kPageRegionFill = 23; // Linux 5.14; older kernels refuse it
#endif

struct SqlitePageRegion {
    sqlite3_mem_methods heap{};
    std::mutex mutex;
    char *begin = nullptr;
    char *end = nullptr;
    char *next = nullptr;   // first byte never handed out
    char *filled = nullptr; // filled ahead up to here
    bool fillingAhead = false;
    std::array<void *, kPageClasses> freed{};
    std::size_t inUse = 0;
};

// Never destroyed: SQLite may free a buffer while the process ends.
SqlitePageRegion &sqlitePageRegion()
{
    static auto *region = new SqlitePageRegion;
    return *region;
}

bool isSqlitePageBufferSize(std::size_t size)
{
    return size >= kPageBufferMin && size <= kPageBufferMax;
}

bool inSqlitePageRegion(const void *pointer)
{
    const auto &region = sqlitePageRegion();
    return pointer >= region.begin && pointer < region.end;
}

std::size_t sqlitePageClassOf(std::size_t size)
{
    return (size - 4096 + kPageClassStep - 1) / kPageClassStep - 1;
}

std::size_t sqlitePageClassSize(std::size_t index)
{
    return 4096 + (index + 1) * kPageClassStep;
}

std::size_t sqlitePageStoredSize(const void *buffer)
{
    std::size_t size = 0;
    std::memcpy(&size, static_cast<const char *>(buffer) - kPageBufferHeader, sizeof size);
    return size;
}

// The kernel clears each step as it fills it, which on a virtual machine
// takes milliseconds: once buffers reach the last filled step, the next one
// is filled on a thread of its own, so that a growing page cache finds it
// ready.
// Called with the region locked.
void fillNextStepAhead(SqlitePageRegion &region)
{
    if (region.fillingAhead || region.filled >= region.end)
        return;
    char *const step = region.filled;
    try {
        std::thread([&region, step] {
            madvise(step, kPageRegionStep, kPageRegionFill);
            const std::lock_guard lock(region.mutex);
            if (region.filled == step)
                region.filled += kPageRegionStep;
            region.fillingAhead = false;
        }).detach();
        region.fillingAhead = true;
    } catch (const std::system_error &) {
        // No thread to spare: the step is filled when it is needed.
    }
}

// nullptr when the region is full: the caller takes the heap.
void *takeSqlitePageBuffer(std::size_t size)
{
    auto &region = sqlitePageRegion();
    const std::size_t index = sqlitePageClassOf(size);
    std::lock_guard lock(region.mutex);
    if (void *reused = region.freed[index]) {
        std::memcpy(&region.freed[index], reused, sizeof(void *));
        ++region.inUse;
        return reused;
    }
    const std::size_t slot = kPageBufferHeader + sqlitePageClassSize(index);
    if (std::size_t(region.end - region.next) < slot)
        return nullptr;
    char *start = region.next;
    region.next += slot;
    // Filling a whole step at once is one call instead of a fault per
    // 4 KiB page (and one 2 MiB page where the kernel gives them).
    while (region.filled < region.next) {
        madvise(region.filled, kPageRegionStep, kPageRegionFill);
        region.filled += kPageRegionStep;
    }
    if (std::size_t(region.filled - region.next) < kPageRegionStep)
        fillNextStepAhead(region);
    const std::size_t stored = sqlitePageClassSize(index);
    std::memcpy(start, &stored, sizeof stored);
    ++region.inUse;
    return start + kPageBufferHeader;
}

void giveBackSqlitePageBuffer(void *buffer)
{
    auto &region = sqlitePageRegion();
    const std::size_t index = sqlitePageClassOf(sqlitePageStoredSize(buffer));
    std::lock_guard lock(region.mutex);
    std::memcpy(buffer, &region.freed[index], sizeof(void *));
    region.freed[index] = buffer;
    --region.inUse;
}

void *sqlitePageMalloc(int size)
{
    if (size > 0 && isSqlitePageBufferSize(std::size_t(size))) {
        if (void *buffer = takeSqlitePageBuffer(std::size_t(size)))
            return buffer;
    }
    return sqlitePageRegion().heap.xMalloc(size);
}

void sqlitePageFree(void *buffer)
{
    if (inSqlitePageRegion(buffer))
        giveBackSqlitePageBuffer(buffer);
    else
        sqlitePageRegion().heap.xFree(buffer);
}

int sqlitePageBufferSize(void *buffer)
{
    if (inSqlitePageRegion(buffer))
        return static_cast<int>(sqlitePageStoredSize(buffer));
    return sqlitePageRegion().heap.xSize(buffer);
}

void *sqlitePageRealloc(void *buffer, int size)
{
    if (!inSqlitePageRegion(buffer) && !(size > 0 && isSqlitePageBufferSize(std::size_t(size))))
        return sqlitePageRegion().heap.xRealloc(buffer, size);
    void *moved = sqlitePageMalloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, buffer, std::min<std::size_t>(std::size_t(sqlitePageBufferSize(buffer)), std::size_t(size)));
    sqlitePageFree(buffer);
    return moved;
}

int sqlitePageRoundup(int size)
{
    return sqlitePageRegion().heap.xRoundup(size);
}

int sqlitePageInit(void *)
{
    auto &heap = sqlitePageRegion().heap;
    return heap.xInit ? heap.xInit(heap.pAppData) : SQLITE_OK;
}

void sqlitePageShutdown(void *)
{
    auto &heap = sqlitePageRegion().heap;
    if (heap.xShutdown)
        heap.xShutdown(heap.pAppData);
}

bool installSqlitePageMemory()
{
    auto &region = sqlitePageRegion();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &region.heap) != SQLITE_OK || !region.heap.xMalloc)
        return false;
    void *mapped = mmap(nullptr, kPageRegionBytes + kPageRegionStep, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    // Aligned to a 2 MiB page, so that every step can be one.
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    char *begin = reinterpret_cast<char *>((address + kPageRegionStep - 1) & ~(kPageRegionStep - 1));
    madvise(begin, kPageRegionBytes, MADV_HUGEPAGE);
    region.begin = region.next = region.filled = begin;
    region.end = begin + kPageRegionBytes;
    static const sqlite3_mem_methods methods{
        sqlitePageMalloc,  sqlitePageFree, sqlitePageRealloc,  sqlitePageBufferSize,
        sqlitePageRoundup, sqlitePageInit, sqlitePageShutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        region.begin = region.end = region.next = region.filled = nullptr;
        munmap(mapped, kPageRegionBytes + kPageRegionStep);
        return false;
    }
    return true;
}

const bool sqlitePageMemoryInstalled = installSqlitePageMemory();

// By default SQLite counts every allocation under one process-wide mutex,
// which each statement step of every connection then takes several times.
// Nothing here reads those counts.
[[maybe_unused]] const bool sqliteAllocationCountsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

} // namespace

NuvraChatSqlitePageMemoryStats nuvraChatSqlitePageMemoryStats()
{
    auto &region = sqlitePageRegion();
    std::lock_guard lock(region.mutex);
    NuvraChatSqlitePageMemoryStats stats;
    stats.installed = sqlitePageMemoryInstalled;
    stats.buffersInUse = region.inUse;
    stats.regionBytesUsed = std::size_t(region.next - region.begin);
    return stats;
}

} // namespace nuvra_chat
