/*
 * Watches the process's own resident memory from a background thread and keeps a breakdown taken
 * near its highest point. The thread polls a cheap total and reads the costly per-mapping listing
 * only when that total has grown enough; the result is handed over under one mutex, which also
 * guards the stop flag. A breakdown can also be taken directly on the calling thread, and two of
 * them can be printed as a difference. Sizes are in units of 1024 * 1024 bytes. The phase is kept
 * as a bare pointer, so its text must outlive the breakdown.
 */
#include "nuvra_chat_bench_peak_memory.h"

#include "database/sqlite/nuvra_chat_sqlite_page_memory.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

namespace nuvra_chat::bench
{

namespace
{

// Counts one directory entry per thread, the sampling thread included; 0 means the directory could
// not be opened.
int threadCount()
{
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The second field of statm is the resident size in pages. A failed read gives 0, which run()
// never takes for a new high.
long residentPages()
{
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long size = 0;
    long resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident : 0;
}

// The group a mapped file is counted in.
const char *fileGroup(const std::string &path)
{
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto starts = [](const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; };
    const auto ends = [](const std::string &text, const std::string &suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (starts(name, "libnuvra_chat") || starts(name, "bench_"))
        return "the app's own code";
    // Plugins are known by their directory, as their file names need not start with libQt6.
    if (starts(name, "libQt6") || path.find("/qt6/plugins/") != std::string::npos)
        return "Qt";
    if (starts(name, "libav") || starts(name, "libsw") || starts(name, "libpostproc"))
        return "FFmpeg";
    if (starts(path, "/usr/share/fonts") || path.find("fontconfig") != std::string::npos || ends(name, ".ttf") ||
        ends(name, ".otf") || ends(name, ".ttc") || ends(name, ".woff2"))
        return "fonts";
    return "other libraries and files";
}

// Read a line at a time into a fixed buffer: the sampler's own allocations
// would otherwise be part of what it measures.
Breakdown takeBreakdown(const char *phase)
{
    Breakdown out;
    out.phase = phase;
    if (FILE *smaps = std::fopen("/proc/self/smaps", "r")) {
        char line[1024];
        std::string path;
        // These flags describe the latest mapping header and decide where the field lines below it
        // are counted.
        bool anonymous = false;
        bool afterGuard = false;
        bool guard = false;
        bool mainHeap = false;
        bool mainStack = false;
        while (std::fgets(line, sizeof line, smaps)) {
            unsigned long from = 0;
            unsigned long to = 0;
            char permissions[8] = {};
            int consumed = 0;
            // Only a header line passes: "Anonymous:" reads its A as a hex number, then fails at
            // the missing dash. %n is not counted in the result, so consumed shows whether the
            // skipped offset, device and inode matched too.
            if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s%n", &from, &to, permissions, &consumed) == 3 &&
                consumed > 0) {
                const char *rest = line + consumed;
                while (*rest == ' ')
                    ++rest;
                path.assign(rest);
                while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
                    path.pop_back();
                anonymous = path.empty() || path.front() == '[';
                mainHeap = path == "[heap]";
                mainStack = path == "[stack]";
                // A thread's stack lies right above its guard page (one
                // page; the unused end of a thread's pool is no guard).
                afterGuard = guard && path.empty() && permissions[0] == 'r' && permissions[1] == 'w';
                // Updated after afterGuard, which needs the value of the previous mapping, the
                // next lower one in the listing.
                guard = path.empty() && permissions[0] == '-' && permissions[1] == '-' && to - from <= 64 * 1024;
                continue;
            }
            unsigned long kb = 0;
            // A library's written data (relocations, globals) is private
            // memory inside its file's mapping: counted apart from its code.
            if (!anonymous && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1) {
                // The Rss line comes earlier in the same mapping and has already added these pages
                // to the files. With Rss 2048 kB and Anonymous 512 kB, 1.5 MB stays with the file
                // and 0.5 MB moves to library data; residentMb is unchanged.
                out.filesMb -= double(kb) / 1024.0;
                out.fileGroupsMb[fileGroup(path)] -= double(kb) / 1024.0;
                out.libraryDataMb += double(kb) / 1024.0;
                continue;
            }
            if (std::sscanf(line, "Rss: %lu kB", &kb) != 1)
                continue;
            const double mb = double(kb) / 1024.0;
            out.residentMb += mb;
            if (!anonymous) {
                out.filesMb += mb;
                out.fileGroupsMb[fileGroup(path)] += mb;
            } else if (mainHeap) {
                out.mainHeapMb += mb;
            } else if (afterGuard || mainStack) {
                out.stacksMb += mb;
            } else {
                out.otherAnonMb += mb;
            }
        }
        std::fclose(smaps);
    }
    // The allocator's own view, in bytes it manages rather than resident pages. It overlaps the
    // figures above and must not be added to them.
    const struct mallinfo2 heap = mallinfo2();
    const double mb = 1024.0 * 1024.0;
    out.heapInUseMb = double(heap.uordblks + heap.hblkhd) / mb;
    out.heapMappedMb = double(heap.hblkhd) / mb;
    out.heapFreeMb = double(heap.fordblks) / mb;
    const auto pages = nuvraChatSqlitePageMemoryStats();
    out.sqlitePagesMb = double(pages.regionBytesUsed) / mb;
    out.sqliteRegionHeldMb = double(pages.regionBytesHeld) / mb;
    out.threads = threadCount();
    return out;
}

} // namespace

// The thread may run before the constructor ends, so every member run() uses must be declared
// ahead of m_thread.
PeakWatch::PeakWatch() : m_thread([this] { run(); }) {}

PeakWatch::~PeakWatch()
{
    {
        // Setting the flag under the lock keeps the wake from falling between the waiter's check
        // and its sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Waits out a breakdown in progress, since the thread still uses the members.
    m_thread.join();
}

// Returns a copy; before the first stored sample it is a default Breakdown.
Breakdown PeakWatch::peak()
{
    std::lock_guard lock(m_mutex);
    return m_peak;
}

void PeakWatch::run()
{
    const double pageMb = double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    double highest = 0;
    double sampledAt = 0;
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // Files are read without the lock, so peak() and the destructor need not wait for them.
        lock.unlock();
        const double resident = double(residentPages()) * pageMb;
        // A full breakdown reads every mapping: taken again only once the
        // figure passed the last one by half a megabyte.
        if (resident > highest) {
            highest = resident;
            // Compared with the last breakdown, not the last high, so small steps add up: totals
            // of 100.0, 100.4 and 100.6 give breakdowns at the first and third.
            if (resident > sampledAt + 0.5) {
                sampledAt = resident;
                Breakdown breakdown = takeBreakdown(m_phase.load());
                lock.lock();
                m_peak = std::move(breakdown);
                lock.unlock();
            }
        }
        lock.lock();
        // Stopping ends the pause early.
        m_wake.wait_for(lock, std::chrono::milliseconds(2), [this] { return m_stop; });
    }
}

// Both totals are printed because sampling can miss a short spike that the kernel's high-water
// mark records.
void printBreakdown(const Breakdown &at, double peakMb)
{
    std::printf("at the peak (VmHWM %.1f MB; sampled at %.1f MB, during %s):\n", peakMb, at.residentMb, at.phase);
    std::printf("      anonymous: main thread's heap %.1f MB, thread stacks %.1f MB (%d threads), other %.1f MB "
                "(other threads' pools, large blocks, SQLite's page region)\n",
                at.mainHeapMb, at.stacksMb, at.threads, at.otherAnonMb);
    std::printf("      heap in use %.1f MB (mapped blocks %.1f MB), free but kept by the allocator %.1f MB, "
                "SQLite's page buffers %.1f MB (its region holds %.1f MB)\n",
                at.heapInUseMb, at.heapMappedMb, at.heapFreeMb, at.sqlitePagesMb, at.sqliteRegionHeldMb);
    std::printf("      libraries' written data %.1f MB; mapped files %.1f MB:", at.libraryDataMb, at.filesMb);
    const char *separator = " ";
    for (const auto &[group, mb] : at.fileGroupsMb) {
        std::printf("%s%s %.1f MB", separator, group.c_str(), mb);
        separator = ", ";
    }
    std::printf("\n");
    std::fflush(stdout);
}

Breakdown breakdownNow(const char *phase)
{
    return takeBreakdown(phase);
}

void printGrowth(const Breakdown &from, const Breakdown &to)
{
    std::printf("from %s to %s: resident %+.1f MB (%.1f to %.1f)\n", from.phase, to.phase,
                to.residentMb - from.residentMb, from.residentMb, to.residentMb);
    std::printf("      anonymous: main thread's heap %+.1f MB, thread stacks %+.1f MB, other %+.1f MB; "
                "libraries' written data %+.1f MB\n",
                to.mainHeapMb - from.mainHeapMb, to.stacksMb - from.stacksMb, to.otherAnonMb - from.otherAnonMb,
                to.libraryDataMb - from.libraryDataMb);
    std::printf("      heap in use %+.1f MB, free but kept by the allocator %+.1f MB, SQLite's page region holds "
                "%+.1f MB (%.1f to %.1f)\n",
                to.heapInUseMb - from.heapInUseMb, to.heapFreeMb - from.heapFreeMb,
                to.sqliteRegionHeldMb - from.sqliteRegionHeldMb, from.sqliteRegionHeldMb, to.sqliteRegionHeldMb);
    std::printf("      mapped files %+.1f MB:", to.filesMb - from.filesMb);
    // Groups found only in the later breakdown show their full size. One found only in the earlier
    // starts from an inserted 0, so 3.0 MB of fonts no longer mapped prints as -3.0.
    std::map<std::string, double> groups = to.fileGroupsMb;
    for (const auto &[group, mb] : from.fileGroupsMb)
        groups[group] -= mb;
    const char *separator = " ";
    for (const auto &[group, mb] : groups) {
        std::printf("%s%s %+.1f MB", separator, group.c_str(), mb);
        separator = ", ";
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace nuvra_chat::bench
