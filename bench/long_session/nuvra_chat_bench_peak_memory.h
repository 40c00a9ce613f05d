#pragma once

// The long session's peak: what the resident memory was made of when it was
// highest, sampled on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace nuvra_chat::bench
{

// What the resident memory is made of at one moment, from the process's
// own mappings (/proc/self/smaps) and the C library's and SQLite's counts.
struct Breakdown {
    double residentMb = 0;
    const char *phase = "";
    double mainHeapMb = 0;    // the main thread's pool ([heap])
    double stacksMb = 0;      // the threads' stacks (a mapping behind a guard page)
    double otherAnonMb = 0;   // other threads' pools, blocks of their own mapping, SQLite's region
    double filesMb = 0;       // pages read from files: the libraries' code, fonts
    double libraryDataMb = 0; // pages of file mappings written to (private copies)
    std::map<std::string, double> fileGroupsMb;
    double heapInUseMb = 0;
    double heapMappedMb = 0;
    double heapFreeMb = 0;
    double sqlitePagesMb = 0;      // SQLite's page buffers, in use or kept free
    double sqliteRegionHeldMb = 0; // the page region's chunks the system backs
    int threads = 0;
};

// Samples the resident memory on a thread of its own and keeps the
// breakdown taken closest to the highest figure: the peak comes and goes
// within a phase (a picture decoded, a video playing), between the points
// where the phases are printed.
class PeakWatch
{
public:
    PeakWatch();
    ~PeakWatch();
    PeakWatch(const PeakWatch &) = delete;
    PeakWatch &operator=(const PeakWatch &) = delete;
    // Names what the session does now; a string that lives as long as the watch.
    void setPhase(const char *name) { m_phase.store(name); }
    Breakdown peak();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<const char *> m_phase{"the start"};
    Breakdown m_peak;
    std::thread m_thread;
};

// Prints the breakdown beside the peak the kernel kept (VmHWM).
void printBreakdown(const Breakdown &at, double peakMb);

// The breakdown now, and what changed in each of its parts from one taken
// earlier (what a phase added and gave back).
Breakdown breakdownNow(const char *phase);
void printGrowth(const Breakdown &from, const Breakdown &to);

} // namespace nuvra_chat::bench
