#pragma once

#include "nuvra_chat_db_session.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace nuvra_chat
{

// When a database server checkpoints its write-ahead log, in log frames
// (pages), and how long the log file may stay.
struct NuvraChatDbCheckpointPolicy {
    // A log at least this long is checkpointed once no write has committed
    // for idleDelay: the copying falls into a pause, and the next burst
    // starts the log over.
    int idleFrames = 250;
    std::chrono::milliseconds idleDelay{100};
    // Every this many new frames a checkpoint starts on the checkpoint
    // thread, however busy the database thread is. A log this long is then
    // chased to its end: each checkpoint copies what came during the one
    // before. Once one has at most finishFrames to copy, the next job waits
    // for it, finishWait at most and no more often than every
    // finishInterval, and starts the log over from its beginning (a job that
    // begins while any of the log is left appends to it). A burst the disk
    // keeps up with thus keeps a log of a few steps, and loses at most a
    // twentieth of its time to the waits; a faster one lets the log grow,
    // up to boundFrames.
    int stepFrames = 1000;
    int finishFrames = 250;
    std::chrono::milliseconds finishWait{20};
    std::chrono::milliseconds finishInterval{400};
    // A burst faster than the checkpoints is paced: once the log holds this
    // many frames, each job first waits for the checkpoint thread, paceWait
    // at most, and asks it again for what came meanwhile; a job that begins
    // on a log copied to its end starts it over. So the log stays a few
    // steps long, and no wait holds the jobs behind it for long. Each
    // start-over costs a burst one such wait: at 4,000 frames (16 MB) a
    // burst of upserts started over every 4,000 frames and lost a tenth
    // to a fifth of its rows a second; 8,000 (33 MB) halves the waits and
    // keeps the log well under the bound.
    int paceFrames = 8000;
    std::chrono::milliseconds paceWait{25};
    // The log's bound, some 60 MB of 4 KiB pages: the last resort of a
    // burst faster than the disk even when paced. A job that would take the
    // log past it (by as many frames as the largest job of the burst so
    // far added, a quarter of the bound at most) first waits, as long as it
    // takes, until the checkpoint thread has copied the log, and then
    // starts it over. A job that took the log past it anyway has the log
    // checkpointed behind it; on the database thread only while the
    // checkpoint connection cannot be opened.
    int boundFrames = 15000;
    // SQLite's journal_size_limit: when the log starts over from its
    // beginning after writes paused, its file is cut back to this size
    // (negative: left as the connection's set-up has it). A burst's long log
    // does not stay on the disk, and the burst itself reuses the file.
    // A file longer than this is also cut back (to nothing) once writes
    // paused and its log is copied, tried again every cutRetryDelay while
    // another connection still reads the log.
    // While another connection keeps reading the log (another process's
    // snapshot), each try waits twice as long as the one before, up to
    // cutRetryMaxDelay: a cut that cannot succeed does not wake the
    // database thread every second for ever.
    qint64 logFileLimitBytes = qint64(4) << 20;
    std::chrono::milliseconds cutRetryDelay{1000};
    std::chrono::milliseconds cutRetryMaxDelay{60'000};
    // The checkpoint connection that could not be opened is tried again
    // after this long; meanwhile the database thread checkpoints itself.
    std::chrono::milliseconds connectionRetryDelay{1000};
    // Once no job has come for this long, the serving connection's page
    // cache is emptied and its memory given back to the system (negative:
    // never). Two seconds of nothing to do is a user reading a chat or
    // looking at a picture: what the session does next (media, another
    // window) then has the cache's tens of megabytes to itself, while a
    // burst of jobs keeps its cache throughout. Giving a chat's few
    // megabytes back took the database thread 0.1-0.3 ms, and the next
    // jobs read their pages from the file again: a long session that
    // opened each of a hundred chats after such a pause took as long as
    // one that kept the cache.
    std::chrono::milliseconds pageCacheReleaseDelay{2000};
    // A quiet server gives it back too, without a whole pause: once no job
    // has read a page from the file for that delay, and the jobs since kept
    // the database thread busy for one part in quietReleaseShare of the time
    // at most (0: never), as a viewer's lookups every fifth of a second do,
    // the cache answering them all. Only a cache that took at least
    // quietReleasePages from the file since it was last given back goes so:
    // what a scroll or a count over all chats filled, not the few pages the
    // lookups themselves read again after it (those wait for a pause). A
    // steady stream of queries keeps the cache, as does any job that still
    // reads from the file.
    int quietReleaseShare = 10;
    int quietReleasePages = 256;
    // After a job, while none waits, the database thread first watches for
    // the next one this long (a busy loop with a pause instruction) before
    // it goes to sleep (zero: never). A caller that awaits each result and
    // then posts its next transaction comes back within some tens of
    // microseconds, and a thread that slept must be woken for it: on a
    // virtual machine that wake-up, and the caches the sleep let go cold,
    // cost bench_typed_layer's upserts about a tenth of their rows a second.
    // Watching costs at most this much processor time per job; a machine
    // with a single processor never watches.
    std::chrono::microseconds nextJobWatch{50};
};

// What a database server has done, for benchmarks.
struct NuvraChatDbServerStats {
    // The longest single stretch of work on the database thread, which the
    // jobs behind it wait for: a job whole (its waits for the checkpoints
    // before it, its run and the checkpoint after it), or a checkpoint
    // between jobs.
    std::chrono::microseconds longestJob{0};
    // All the database thread's time on such stretches (the rest it waited
    // for work), and how much of the jobs' time went to waiting for the
    // checkpoint thread (pacing, finishing the log, its bound).
    std::chrono::microseconds busy{0};
    std::chrono::microseconds checkpointWaits{0};
    // Checkpoints on either thread, and how many of them ran on the
    // database thread.
    std::chrono::microseconds longestCheckpoint{0};
    int checkpoints = 0;
    int checkpointsOnDatabaseThread = 0;
    // The most frames the main database's log held after a commit, and how
    // often it started over from its beginning.
    int peakLogFrames = 0;
    int logRestarts = 0;
    // Jobs that waited for a checkpoint to finish the log, jobs held back
    // because the log had grown long (pacing), and jobs that waited for
    // the log to be copied before they took it past its bound.
    int finishWaits = 0;
    int paceWaits = 0;
    int boundWaits = 0;
    // Times the log file was cut back after writes paused, and tries.
    int logFileCuts = 0;
    int logFileCutTries = 0;
    // Times the page cache was emptied for a pause, and the bytes of the
    // page region given back to the system then.
    int pageCacheReleases = 0;
    qint64 pageCacheBytesGivenBack = 0;
    // Of those, the releases on a quiet server (see quietReleaseShare).
    int quietPageCacheReleases = 0;
};

// The one thread that owns the connection that serves a database file.
// Clients post jobs, which run one at a time in order; after each job the
// tables it wrote (and committed) are reported to every change listener, on
// this thread. The connection is opened by the first job that needs it: the
// per-connection setup runs first, then the open hook that came with the job
// (schema creation and upgrades). A failed opening is kept: every later job
// fails with the same error.
//
// In write-ahead-log mode the server, not the commit, copies the log back
// into the file (a checkpoint): SQLite's own checkpoint after the commit that
// crosses 1,000 pages is turned off. A checkpoint flushes the log and the
// file to the disk, which takes about as long per page as a burst of writes
// takes to make it, and it cannot copy a part of the log: run between jobs,
// one of 65,536 pages held the thread more than a second, and steps of 1,000
// pages halved a burst of upserts. So the server's checkpoints run on a
// thread of their own, over a second connection that does nothing else
// (opened with the same setup), and the database thread only finishes a log
// that is nearly copied (see NuvraChatDbCheckpointPolicy), paces a burst
// that outruns the checkpoints, or checkpoints itself while that connection
// cannot be opened. Commits since the last checkpoint are what a power
// failure may undo (synchronous = NORMAL). Once writes pause, a log file
// that a burst left long is cut back.
//
// The reads the user waits for (postRead) have a thread and a connection of
// their own: a chat opened while the database thread counts the unread
// messages of every chat (half a second on a cold cache at a start) or
// stores a history batch no longer waits for it. The write-ahead log lets
// that reader run beside the writer and see each commit once it is made;
// watches re-run there after every commit as they do on the database
// thread. The reader opens only after the serving connection (whose open
// hook makes the schema), with the same setup (the cipher's key and VFS):
// at the first read, or with a reader open hook at once (setReaderOpenHook);
// it ends before that connection closes, as the checkpoint connection does.
class NuvraChatDbServer
{
public:
    struct Options {
        QString path;
        // A registered SQLite VFS to open the file with (empty: the default).
        QByteArray vfs;
        // Runs on every new connection before any other statement (keys,
        // pragmas).
        std::function<void(NuvraChatSqliteConnection &)> setup;
    };

    using CheckpointPolicy = NuvraChatDbCheckpointPolicy;
    using OpenHook = std::function<void(NuvraChatDbSession &)>;
    using ChangeListener = std::function<void(const QSet<QString> &)>;

    struct Job {
        std::function<void(NuvraChatDbSession &)> run;
        // Called instead of run when the connection cannot be opened, and
        // with whatever run throws.
        std::function<void(std::exception_ptr)> fail;
        std::shared_ptr<const OpenHook> openHook;
        // A job that does not touch the database (a barrier) sets this
        // instead of run; the connection is not opened for it.
        std::function<void()> withoutConnection;
    };

    static std::shared_ptr<NuvraChatDbServer> start(Options options, CheckpointPolicy checkpoints = {});
    // Runs the jobs already posted, closes the connection and ends the thread.
    ~NuvraChatDbServer();
    NuvraChatDbServer(const NuvraChatDbServer &) = delete;
    NuvraChatDbServer &operator=(const NuvraChatDbServer &) = delete;

    const QString &path() const { return m_options.path; }
    void post(Job job);
    // A job that only reads and that the user waits for (a chat's messages,
    // the chat list): it runs on the reader thread over a connection of its
    // own (opened with the same setup once the serving connection has
    // opened), so it never waits behind the jobs of the database thread.
    // In write-ahead-log mode a reader sees every transaction committed
    // before it begins. Until that connection can be opened (or while it
    // cannot), and for a file without a write-ahead log, the job goes to
    // the database thread. Its writes, if any,
    // are reported like the database thread's, but it must not write: the
    // log's checkpoints follow the database thread's commits only.
    void postRead(Job job);
    // Runs on the reader's connection once it has opened, before any read
    // there. With a hook set the reader opens as soon as the serving
    // connection has (or at once, when it already has), without waiting
    // for a read: what its reads build per connection (a temporary table,
    // a page cache) is built then, not by the first read the user waits
    // for. A hook set later runs before the reader's next read. What it
    // throws is dropped: the reads build what they need themselves.
    void setReaderOpenHook(OpenHook hook);
    bool isDatabaseThread() const;
    // Blocks until every job and read posted before has run (not from the
    // database thread or the reader thread).
    void waitForPostedJobs();

    quint64 addChangeListener(ChangeListener listener);
    void removeChangeListener(quint64 id);

    // The figures since the last call (or the start), and afresh from now.
    NuvraChatDbServerStats takeStats();

private:
    NuvraChatDbServer(Options options, CheckpointPolicy checkpoints);
    void loop();
    // Watches for a change for nextJobWatch at most (without the lock).
    void watchForNextJob(unsigned seen);
    static int walCommitted(void *server, sqlite3 *db, const char *schema, int frames);
    // A job whole: the waits for the checkpoints, its run, the checkpoint
    // after it.
    void serveJob(Job &job);
    void runJob(Job &job);
    int framesSinceCheckpoint() const { return m_walFrames - m_checkpointedFrames; }
    // When the next checkpoint between jobs is due; none while nothing waits.
    std::optional<std::chrono::steady_clock::time_point> idleCheckpointDue() const;
    void idleCheckpoint();
    // When the page cache is next given back; none while it holds nothing
    // since the last time.
    std::optional<std::chrono::steady_clock::time_point> pageCacheReleaseDue() const;
    void releasePageCache(std::chrono::steady_clock::time_point now);
    // After a job through the connection: what it read and how long it took.
    void notePageCacheUse(std::chrono::steady_clock::time_point started);
    int pagesReadFromFile() const;
    void checkpointAfterJob();
    // Before a job that would take the log past its bound: waits until
    // the log is copied (see boundFrames).
    void holdForBound();
    // Waits, until deadline at most, for the checkpoint thread to finish
    // what it was asked; true when it did.
    bool waitForCheckpointThread(std::optional<std::chrono::steady_clock::time_point> deadline);
    // On the database thread, waiting first for a checkpoint running on the
    // checkpoint thread; cutBack: and cuts a log copied to its end back.
    void checkpointHere(bool cutBack = false);
    // The connection's busy timeout in milliseconds; none when it cannot
    // be read.
    std::optional<int> busyTimeout();
    // Hands a checkpoint to the checkpoint thread; false when it has none.
    bool requestCheckpoint(bool finishing, bool cutBack = false);
    void waitForFinishingCheckpoint();
    // Holds a job back while a long log is being copied (see paceFrames).
    void paceWrites();
    // What the checkpoint thread reported since (a failed opening, a cut).
    void takeCheckpointNews();
    // On the connection, with no busy wait: copies the log, then truncates
    // the file when all of it was copied. True when it was cut.
    static bool checkpointAndCut(sqlite3 *db, bool cutBack);
    // Sets journal_size_limit to the policy's limit, or lifts it.
    void limitLogFile(bool limited);
    bool checkpointThreadBusy();
    void checkpointLoop();
    void stopCheckpointThread();
    void noteJob(std::chrono::steady_clock::time_point since);
    void noteCheckpoint(std::chrono::steady_clock::time_point since, bool onDatabaseThread);
    void noteCutTry();
    void ensureOpen(const std::shared_ptr<const OpenHook> &hook);
    void dispatch(const QSet<QString> &tables);
    bool isReaderThread() const;
    void readerLoop();
    void serveRead(Job &job);
    // Whether the reader's connection is open, opening it when it may; an
    // open one has run the latest reader open hook.
    bool readerReady();
    // Starts the reader thread (under m_readerMutex, before the stop).
    void startReaderThread();
    // With a reader open hook, has the reader open now (see
    // setReaderOpenHook).
    void openReaderEarly();
    // On the reader thread: runs the open hook its connection has not run.
    void runReaderOpenHook();
    // Ends the reader thread once it has served (or handed on) every read.
    void stopReader();

    Options m_options;
    CheckpointPolicy m_checkpoints;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    // Counts every change the loop waits for (a job, the stop, the
    // checkpoint thread's news), so that it can watch for one without the
    // lock (see nextJobWatch).
    std::atomic<unsigned> m_wakeEvents{0};
    std::thread m_thread;

    // Touched on the database thread only.
    std::unique_ptr<NuvraChatSqliteConnection> m_connection;
    std::unique_ptr<NuvraChatDbSession> m_session;
    std::exception_ptr m_openError;
    // Frames in the main database's log after its last commit, as SQLite
    // reports them, and how many of them a checkpoint has been asked for.
    int m_walFrames = 0;
    int m_checkpointedFrames = 0;
    // The checkpoint handed to the checkpoint thread last copies all the
    // log and little of it: the next job waits for it.
    bool m_finishingCheckpoint = false;
    std::chrono::steady_clock::time_point m_lastFinishWait;
    std::chrono::steady_clock::time_point m_lastCommit;
    // A job has read or written through the connection since its page
    // cache was last given back, the last one ending then.
    bool m_pageCacheHeld = false;
    std::chrono::steady_clock::time_point m_lastJobEnd;
    // The pages the connection has read from the file (SQLite's count of
    // cache misses), that count when its cache was last given back, when the
    // last job that read any ended, and the database thread's time on jobs
    // since then.
    int m_pagesRead = 0;
    int m_pagesReadAtRelease = 0;
    std::chrono::steady_clock::time_point m_lastReadEnd;
    std::chrono::steady_clock::duration m_busySinceRead{0};
    // Whether the connection's journal_size_limit is the policy's (set when
    // it opens) or lifted for a burst.
    bool m_logFileLimited = true;
    // The bytes of one log frame (a page and its header).
    qint64 m_frameBytes = 4096 + 24;
    // The log's file may be longer than the limit: cut it back once writes
    // pause, not before m_nextCutAttempt.
    bool m_cutPending = false;
    std::chrono::steady_clock::time_point m_nextCutAttempt;
    std::chrono::milliseconds m_cutRetryDelay{0};
    // The frames the running job added to the log, and the most one job of
    // the current burst added.
    int m_framesAddedByJob = 0;
    int m_largestJobFrames = 0;

    // The checkpoint thread, started with the first checkpoint; its
    // connection lives on it.
    std::thread m_checkpointThread;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWake;
    bool m_checkpointWanted = false;
    bool m_checkpointRunning = false;
    bool m_checkpointStopping = false;
    // What the next pass is asked to do, and what the last one did.
    bool m_cutWanted = false;
    bool m_lastPassCut = false;
    // Its connection could not be opened: the database thread checkpoints
    // until it is tried again, connectionRetryDelay later.
    bool m_passFailed = false;
    std::optional<std::chrono::steady_clock::time_point> m_connectionFailedAt;
    std::unique_ptr<NuvraChatSqliteConnection> m_checkpointConnection;
    // Set (under m_mutex) when a pass failed or cut the file: the database
    // thread takes the news between jobs.
    bool m_checkpointNews = false;

    std::mutex m_statsMutex;
    NuvraChatDbServerStats m_stats;

    // The serving connection has opened and its open hook has run: the
    // reader may open its own.
    std::atomic<bool> m_opened{false};
    // And it keeps a write-ahead log: the reader may open before a read.
    std::atomic<bool> m_writeAheadLog{false};

    // The reader thread, started with the first read, and its queue.
    std::thread m_readerThread;
    std::atomic<std::thread::id> m_readerId;
    std::mutex m_readerMutex;
    std::condition_variable m_readerWake;
    std::deque<Job> m_reads;
    bool m_readerStopping = false;
    std::shared_ptr<const OpenHook> m_readerOpenHook;
    // The reader is asked to open before any read (setReaderOpenHook).
    bool m_readerOpenWanted = false;
    // Touched on the reader thread only.
    std::unique_ptr<NuvraChatSqliteConnection> m_readerConnection;
    std::unique_ptr<NuvraChatDbSession> m_readerSession;
    std::optional<std::chrono::steady_clock::time_point> m_readerFailedAt;
    // The file has no write-ahead log: the reads stay on the database thread.
    bool m_readerUnneeded = false;
    bool m_readerCacheHeld = false;
    // The open hook the reader's connection has run.
    std::shared_ptr<const OpenHook> m_readerHookRun;

    std::mutex m_listenerMutex;
    std::map<quint64, std::shared_ptr<ChangeListener>> m_listeners;
    quint64 m_nextListener = 1;
};

} // namespace nuvra_chat
