#include "nuvra_chat_sqlite_page_memory.h"

#include <sqlite3.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace nuvra_chat
{

namespace
{

// Address space only: the kernel backs what is touched. The region is
// handed out in chunks of one 2 MiB page each (the steps it is filled in);
// a chunk whose buffers are all free can be given back to the kernel.
constexpr std::size_t kPageRegionStep = std::size_t(2) << 20;
constexpr std::size_t kPageRegionChunks = 128;
constexpr std::size_t kPageRegionBytes = kPageRegionChunks * kPageRegionStep;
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
constexpr std::size_t kPageSlotMax = kPageBufferHeader + kPageBufferMax;

#ifdef MADV_POPULATE_WRITE
constexpr int kPageRegionFill = MADV_POPULATE_WRITE;
#else
constexpr int kPageRegionFill = 23; // Linux 5.14; older kernels refuse it
#endif

// One bit per chunk.
class ChunkSet
{
public:
    static constexpr std::size_t kNone = kPageRegionChunks;
    void add(std::size_t chunk) { m_words[chunk / 64] |= std::uint64_t(1) << (chunk % 64); }
    void remove(std::size_t chunk) { m_words[chunk / 64] &= ~(std::uint64_t(1) << (chunk % 64)); }
    bool contains(std::size_t chunk) const { return (m_words[chunk / 64] >> (chunk % 64)) & 1; }
    // The lowest chunk in the set; kNone when there is none.
    std::size_t lowest() const
    {
        for (std::size_t word = 0; word < m_words.size(); ++word) {
            if (m_words[word])
                return word * 64 + std::size_t(std::countr_zero(m_words[word]));
        }
        return kNone;
    }

private:
    std::array<std::uint64_t, kPageRegionChunks / 64> m_words{};
};

struct PageChunk {
    // Bytes handed out from its start (in use or freed), buffers in use,
    // and the freed buffers of each class, each linked through its first
    // bytes.
    std::uint32_t bumped = 0;
    std::uint32_t inUse = 0;
    std::array<void *, kPageClasses> freed{};
};

struct SqlitePageRegion {
    sqlite3_mem_methods heap{};
    std::mutex mutex;
    char *begin = nullptr;
    char *end = nullptr;
    std::array<PageChunk, kPageRegionChunks> chunks{};
    // Buffers are taken from the lowest chunk that has one of their class
    // freed, else cut from the lowest chunk with room: the buffers in use
    // gather in the low chunks, and the high ones empty as a page cache
    // shrinks.
    std::array<ChunkSet, kPageClasses> withFreed{};
    ChunkSet withRoom;
    // The chunks the kernel backs (filled before their first buffer, or
    // ahead of it), and the one being filled ahead on a thread of its own.
    // A chunk being given back is out of withRoom until the kernel has it.
    ChunkSet filled;
    std::size_t fillingAhead = ChunkSet::kNone;
    std::size_t inUse = 0;
    std::size_t releasedBytes = 0;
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

char *chunkStart(SqlitePageRegion &region, std::size_t chunk)
{
    return region.begin + chunk * kPageRegionStep;
}

std::size_t chunkOf(const SqlitePageRegion &region, const void *buffer)
{
    return std::size_t(static_cast<const char *>(buffer) - region.begin) / kPageRegionStep;
}

// The kernel clears each chunk as it fills it, which on a virtual machine
// takes milliseconds: once buffers are cut from a fresh chunk, the one that
// comes after it (the next lowest with room) is filled on a thread of its
// own, so that a growing page cache finds it ready. One chunk at most is
// filled ahead of the buffers.
// Called with the region locked.
void fillNextChunkAhead(SqlitePageRegion &region, std::size_t current)
{
    if (region.fillingAhead != ChunkSet::kNone)
        return;
    ChunkSet others = region.withRoom;
    others.remove(current);
    const std::size_t chunk = others.lowest();
    if (chunk == ChunkSet::kNone || region.filled.contains(chunk))
        return;
    char *const start = chunkStart(region, chunk);
    try {
        std::thread([&region, chunk, start] {
            madvise(start, kPageRegionStep, kPageRegionFill);
            const std::lock_guard lock(region.mutex);
            region.filled.add(chunk);
            region.fillingAhead = ChunkSet::kNone;
        }).detach();
        region.fillingAhead = chunk;
    } catch (const std::system_error &) {
        // No thread to spare: the chunk is filled when it is needed.
    }
}

// nullptr when the region is full: the caller takes the heap.
void *takeSqlitePageBuffer(std::size_t size)
{
    auto &region = sqlitePageRegion();
    const std::size_t index = sqlitePageClassOf(size);
    std::lock_guard lock(region.mutex);
    if (const std::size_t chunk = region.withFreed[index].lowest(); chunk != ChunkSet::kNone) {
        PageChunk &owner = region.chunks[chunk];
        void *reused = owner.freed[index];
        std::memcpy(&owner.freed[index], reused, sizeof(void *));
        if (!owner.freed[index])
            region.withFreed[index].remove(chunk);
        ++owner.inUse;
        ++region.inUse;
        return reused;
    }
    const std::size_t chunk = region.withRoom.lowest();
    if (chunk == ChunkSet::kNone)
        return nullptr;
    PageChunk &owner = region.chunks[chunk];
    if (!region.filled.contains(chunk)) {
        // Filling a whole chunk at once is one call instead of a fault per
        // 4 KiB page (and one 2 MiB page where the kernel gives them).
        madvise(chunkStart(region, chunk), kPageRegionStep, kPageRegionFill);
        region.filled.add(chunk);
        fillNextChunkAhead(region, chunk);
    }
    char *start = chunkStart(region, chunk) + owner.bumped;
    const std::size_t stored = sqlitePageClassSize(index);
    owner.bumped += std::uint32_t(kPageBufferHeader + stored);
    // A chunk with less than the largest slot left is full: at most that
    // much of it stays unused.
    if (kPageRegionStep - owner.bumped < kPageSlotMax)
        region.withRoom.remove(chunk);
    std::memcpy(start, &stored, sizeof stored);
    ++owner.inUse;
    ++region.inUse;
    return start + kPageBufferHeader;
}

void giveBackSqlitePageBuffer(void *buffer)
{
    auto &region = sqlitePageRegion();
    const std::size_t index = sqlitePageClassOf(sqlitePageStoredSize(buffer));
    const std::size_t chunk = chunkOf(region, buffer);
    std::lock_guard lock(region.mutex);
    PageChunk &owner = region.chunks[chunk];
    std::memcpy(buffer, &owner.freed[index], sizeof(void *));
    owner.freed[index] = buffer;
    region.withFreed[index].add(chunk);
    --owner.inUse;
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
    region.begin = begin;
    region.end = begin + kPageRegionBytes;
    for (std::size_t chunk = 0; chunk < kPageRegionChunks; ++chunk)
        region.withRoom.add(chunk);
    static const sqlite3_mem_methods methods{
        sqlitePageMalloc,  sqlitePageFree, sqlitePageRealloc,  sqlitePageBufferSize,
        sqlitePageRoundup, sqlitePageInit, sqlitePageShutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        region.begin = region.end = nullptr;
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
    for (std::size_t chunk = 0; chunk < kPageRegionChunks; ++chunk) {
        stats.regionBytesUsed += region.chunks[chunk].bumped;
        if (region.filled.contains(chunk))
            stats.regionBytesHeld += kPageRegionStep;
    }
    stats.regionBytesGivenBack = region.releasedBytes;
    return stats;
}

std::size_t releaseNuvraChatSqlitePageMemory()
{
    if (!sqlitePageMemoryInstalled)
        return 0;
    auto &region = sqlitePageRegion();
    ChunkSet giving;
    std::size_t count = 0;
    {
        std::lock_guard lock(region.mutex);
        for (std::size_t chunk = 0; chunk < kPageRegionChunks; ++chunk) {
            PageChunk &owner = region.chunks[chunk];
            if (owner.inUse != 0 || !region.filled.contains(chunk) || chunk == region.fillingAhead)
                continue;
            for (std::size_t index = 0; index < kPageClasses; ++index) {
                if (owner.freed[index]) {
                    owner.freed[index] = nullptr;
                    region.withFreed[index].remove(chunk);
                }
            }
            owner.bumped = 0;
            // Out of reach until the kernel has it: a buffer cut from it
            // meanwhile would lose what was written into it.
            region.withRoom.remove(chunk);
            region.filled.remove(chunk);
            giving.add(chunk);
            ++count;
        }
    }
    if (count == 0)
        return 0;
    for (std::size_t chunk = giving.lowest(); chunk != ChunkSet::kNone; chunk = giving.lowest()) {
        madvise(chunkStart(region, chunk), kPageRegionStep, MADV_DONTNEED);
        giving.remove(chunk);
        const std::lock_guard lock(region.mutex);
        region.withRoom.add(chunk);
    }
    const std::lock_guard lock(region.mutex);
    region.releasedBytes += count * kPageRegionStep;
    return count * kPageRegionStep;
}

} // namespace nuvra_chat
