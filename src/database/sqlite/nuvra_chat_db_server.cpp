#include "nuvra_chat_db_server.h"

#include "nuvra_chat_sqlite_page_memory.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

namespace nuvra_chat
{

namespace
{

// A reader runs beside the writer only over a write-ahead log.
bool keepsWriteAheadLog(NuvraChatSqliteConnection &connection)
{
    const auto mode = connection.prepare(QStringLiteral("PRAGMA journal_mode")).readAll();
    return !mode.empty() &&
           mode.front().readString(QStringLiteral("journal_mode")).compare(QLatin1String("wal"), Qt::CaseInsensitive) ==
               0;
}

} // namespace

std::shared_ptr<NuvraChatDbServer> NuvraChatDbServer::start(Options options, CheckpointPolicy checkpoints)
{
    // The last reference can go away inside a job, on the database thread
    // itself (a watch re-run holds one briefly). The loop is still running on
    // the object then, so it is ended and freed from another thread, which
    // waits for the loop to finish first.
    return std::shared_ptr<NuvraChatDbServer>(new NuvraChatDbServer(std::move(options), checkpoints),
                                              [](NuvraChatDbServer *server) {
                                                  if (server->isDatabaseThread() || server->isReaderThread())
                                                      std::thread([server] { delete server; }).detach();
                                                  else
                                                      delete server;
                                              });
}

NuvraChatDbServer::NuvraChatDbServer(Options options, CheckpointPolicy checkpoints)
    : m_options(std::move(options)), m_checkpoints(checkpoints), m_cutRetryDelay(checkpoints.cutRetryDelay)
{
    m_thread = std::thread([this] { loop(); });
}

NuvraChatDbServer::~NuvraChatDbServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_wakeEvents.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    // Never the database thread itself: the deleter of start() sees to that.
    if (m_thread.joinable())
        m_thread.join();
}

void NuvraChatDbServer::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_wakeEvents.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_one();
}

void NuvraChatDbServer::postRead(Job job)
{
    bool queued = false;
    {
        std::lock_guard lock(m_readerMutex);
        // After the stop nothing serves the reader's queue: the database
        // thread runs what is still posted (see loop()).
        if (!m_readerStopping) {
            startReaderThread();
            m_reads.push_back(std::move(job));
            queued = true;
        }
    }
    if (queued)
        m_readerWake.notify_one();
    else
        post(std::move(job));
}

void NuvraChatDbServer::startReaderThread()
{
    if (!m_readerThread.joinable()) {
        m_readerThread = std::thread([this] { readerLoop(); });
        m_readerId.store(m_readerThread.get_id(), std::memory_order_release);
    }
}

void NuvraChatDbServer::setReaderOpenHook(OpenHook hook)
{
    {
        std::lock_guard lock(m_readerMutex);
        m_readerOpenHook = hook ? std::make_shared<const OpenHook>(std::move(hook)) : nullptr;
    }
    openReaderEarly();
}

void NuvraChatDbServer::openReaderEarly()
{
    if (!m_writeAheadLog.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard lock(m_readerMutex);
        if (!m_readerOpenHook || m_readerStopping)
            return;
        startReaderThread();
        m_readerOpenWanted = true;
    }
    m_readerWake.notify_one();
}

bool NuvraChatDbServer::isDatabaseThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

bool NuvraChatDbServer::isReaderThread() const
{
    return std::this_thread::get_id() == m_readerId.load(std::memory_order_acquire);
}

void NuvraChatDbServer::waitForPostedJobs()
{
    if (isDatabaseThread() || isReaderThread())
        return;
    const auto barrier = [this](auto postJob) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        Job job;
        job.withoutConnection = [done] { done->set_value(); };
        (this->*postJob)(std::move(job));
        future.wait();
    };
    // The reads first: one the reader hands to the database thread is
    // queued there before the reader's barrier runs.
    bool reading = false;
    {
        std::lock_guard lock(m_readerMutex);
        reading = m_readerThread.joinable();
    }
    if (reading)
        barrier(&NuvraChatDbServer::postRead);
    barrier(&NuvraChatDbServer::post);
}

quint64 NuvraChatDbServer::addChangeListener(ChangeListener listener)
{
    std::lock_guard lock(m_listenerMutex);
    const quint64 id = m_nextListener++;
    m_listeners.emplace(id, std::make_shared<ChangeListener>(std::move(listener)));
    return id;
}

void NuvraChatDbServer::removeChangeListener(quint64 id)
{
    std::lock_guard lock(m_listenerMutex);
    m_listeners.erase(id);
}

void NuvraChatDbServer::watchForNextJob(unsigned seen)
{
    const auto until = std::chrono::steady_clock::now() + m_checkpoints.nextJobWatch;
    while (m_wakeEvents.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

void NuvraChatDbServer::loop()
{
    // On a single processor the watch would only keep the poster from
    // running.
    const bool watchesForNextJob =
        m_checkpoints.nextJobWatch > std::chrono::microseconds(0) && std::thread::hardware_concurrency() > 1;
    bool afterJob = false;
    for (;;) {
        Job job;
        bool haveJob = false;
        bool checkpointNow = false;
        bool releaseNow = false;
        bool news = false;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] { return m_stopping || !m_jobs.empty() || m_checkpointNews; };
            if (afterJob && watchesForNextJob && !ready()) {
                // Whatever comes meanwhile counts: the lock is taken again
                // below and the state read afresh.
                const unsigned seen = m_wakeEvents.load(std::memory_order_acquire);
                lock.unlock();
                watchForNextJob(seen);
                lock.lock();
            }
            const auto checkpointDue = idleCheckpointDue();
            const auto releaseDue = pageCacheReleaseDue();
            auto due = checkpointDue ? checkpointDue : releaseDue;
            if (checkpointDue && releaseDue)
                due = std::min(*checkpointDue, *releaseDue);
            if (due) {
                // The checkpoint is due once no write has committed for the
                // delay: reads in between do not put it off, so a steady
                // stream of them cannot starve it. The page cache goes only
                // while no job waits for it.
                static_cast<void>(m_wake.wait_until(lock, *due, ready));
                const auto now = std::chrono::steady_clock::now();
                checkpointNow = checkpointDue && now >= *checkpointDue;
                releaseNow = releaseDue && now >= *releaseDue && m_jobs.empty() && !m_stopping;
            } else {
                m_wake.wait(lock, ready);
            }
            news = std::exchange(m_checkpointNews, false);
            if (!checkpointNow && !releaseNow && !news) {
                if (m_jobs.empty())
                    break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                haveJob = true;
            }
        }
        if (news)
            takeCheckpointNews();
        if (checkpointNow || releaseNow) {
            const auto started = std::chrono::steady_clock::now();
            if (checkpointNow)
                idleCheckpoint();
            if (releaseNow)
                releasePageCache(started);
            noteJob(started);
        } else if (haveJob) {
            serveJob(job);
        }
        afterJob = haveJob;
    }
    // The reader ends first (its reads may come here meanwhile: they are
    // run below), then the checkpoint connection: the last connection to
    // close copies the log into the file and deletes it.
    stopReader();
    for (;;) {
        Job job;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty())
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        serveJob(job);
    }
    stopCheckpointThread();
    m_session.reset();
    m_connection.reset();
}

void NuvraChatDbServer::readerLoop()
{
    for (;;) {
        Job job;
        bool release = false;
        bool open = false;
        {
            std::unique_lock lock(m_readerMutex);
            const auto ready = [this] { return m_readerStopping || !m_reads.empty() || m_readerOpenWanted; };
            // Its page cache goes after a pause, as the database thread's.
            if (m_readerCacheHeld && m_checkpoints.pageCacheReleaseDelay >= std::chrono::milliseconds(0))
                release = !m_readerWake.wait_for(lock, m_checkpoints.pageCacheReleaseDelay, ready);
            else
                m_readerWake.wait(lock, ready);
            open = std::exchange(m_readerOpenWanted, false) && !m_readerStopping;
            if (!release && !open) {
                if (m_reads.empty())
                    break;
                job = std::move(m_reads.front());
                m_reads.pop_front();
            }
        }
        if (open) {
            // Before the reads that came meanwhile: they are what it is for.
            if (readerReady())
                m_readerCacheHeld = true;
            continue;
        }
        if (release) {
            m_readerCacheHeld = false;
            if (m_readerConnection)
                sqlite3_db_release_memory(m_readerConnection->handle());
            continue;
        }
        serveRead(job);
    }
    m_readerSession.reset();
    m_readerConnection.reset();
}

void NuvraChatDbServer::serveRead(Job &job)
{
    if (job.withoutConnection) {
        try {
            job.withoutConnection();
        } catch (...) {
            if (job.fail)
                job.fail(std::current_exception());
        }
        return;
    }
    if (!readerReady()) {
        post(std::move(job));
        return;
    }
    try {
        job.run(*m_readerSession);
    } catch (...) {
        if (job.fail)
            job.fail(std::current_exception());
    }
    m_readerCacheHeld = true;
    const QSet<QString> updates = m_readerSession->takeCommittedUpdates();
    if (!updates.isEmpty())
        dispatch(updates);
}

bool NuvraChatDbServer::readerReady()
{
    if (m_readerSession) {
        runReaderOpenHook();
        return true;
    }
    // The serving connection opens first: its open hook makes and
    // upgrades the schema the reads expect.
    if (!m_opened.load(std::memory_order_acquire) || m_readerUnneeded)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (m_readerFailedAt && now - *m_readerFailedAt < m_checkpoints.connectionRetryDelay)
        return false;
    try {
        auto connection = NuvraChatSqliteConnection::open(m_options.path, m_options.vfs);
        if (m_options.setup)
            m_options.setup(*connection);
        // Only a write-ahead log lets a reader run beside the writer; with
        // a rollback journal each would wait for (or fail on) the other's
        // lock, so the database thread keeps serving the reads.
        if (!keepsWriteAheadLog(*connection)) {
            m_readerUnneeded = true;
            return false;
        }
        m_readerSession = std::make_unique<NuvraChatDbSession>(*connection);
        m_readerConnection = std::move(connection);
        m_readerFailedAt.reset();
        runReaderOpenHook();
        return true;
    } catch (...) {
        // A busy or unopenable file: the database thread serves the reads
        // until the reader is tried again.
        m_readerSession.reset();
        m_readerConnection.reset();
        m_readerFailedAt = now;
        return false;
    }
}

void NuvraChatDbServer::runReaderOpenHook()
{
    std::shared_ptr<const OpenHook> hook;
    {
        std::lock_guard lock(m_readerMutex);
        hook = m_readerOpenHook;
    }
    if (!hook || hook == m_readerHookRun)
        return;
    m_readerHookRun = hook;
    try {
        (*hook)(*m_readerSession);
    } catch (...) {
        // The reads build what they need themselves.
    }
    // A hook only builds the connection's own state: nothing to report.
    static_cast<void>(m_readerSession->takeCommittedUpdates());
}

void NuvraChatDbServer::stopReader()
{
    {
        std::lock_guard lock(m_readerMutex);
        m_readerStopping = true;
    }
    m_readerWake.notify_all();
    if (m_readerThread.joinable())
        m_readerThread.join();
}

void NuvraChatDbServer::serveJob(Job &job)
{
    // What a job waits for before it runs is part of its delay, as much as
    // its run: the jobs behind it wait for all of it.
    const auto started = std::chrono::steady_clock::now();
    if (m_walFrames + std::min(m_largestJobFrames, m_checkpoints.boundFrames / 4) > m_checkpoints.boundFrames) {
        holdForBound();
    } else {
        paceWrites();
        waitForFinishingCheckpoint();
    }
    if (const auto waited = std::chrono::steady_clock::now() - started; waited > std::chrono::microseconds(0)) {
        std::lock_guard lock(m_statsMutex);
        m_stats.checkpointWaits += std::chrono::duration_cast<std::chrono::microseconds>(waited);
    }
    m_framesAddedByJob = 0;
    runJob(job);
    m_largestJobFrames = std::max(m_largestJobFrames, m_framesAddedByJob);
    checkpointAfterJob();
    noteJob(started);
    if (m_connection && !job.withoutConnection)
        notePageCacheUse(started);
}

void NuvraChatDbServer::notePageCacheUse(std::chrono::steady_clock::time_point started)
{
    const auto now = std::chrono::steady_clock::now();
    m_pageCacheHeld = true;
    m_lastJobEnd = now;
    const int read = pagesReadFromFile();
    if (read != m_pagesRead) {
        m_pagesRead = read;
        m_lastReadEnd = now;
        m_busySinceRead = {};
    } else {
        m_busySinceRead += now - started;
    }
}

int NuvraChatDbServer::pagesReadFromFile() const
{
    // Pages fetched from the file (or its log), not new ones nor the
    // temporary database's.
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(m_connection->handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0) != SQLITE_OK)
        return m_pagesRead;
    return current;
}

void NuvraChatDbServer::runJob(Job &job)
{
    try {
        if (job.withoutConnection) {
            job.withoutConnection();
        } else {
            ensureOpen(job.openHook);
            job.run(*m_session);
        }
    } catch (...) {
        if (job.fail)
            job.fail(std::current_exception());
    }
    if (m_session) {
        const QSet<QString> updates = m_session->takeCommittedUpdates();
        if (!updates.isEmpty())
            dispatch(updates);
    }
}

std::optional<std::chrono::steady_clock::time_point> NuvraChatDbServer::idleCheckpointDue() const
{
    const auto afterWrites = m_lastCommit + m_checkpoints.idleDelay;
    // A burst's last checkpoint may have copied all its log: the pause must
    // still put the file's limit back.
    if ((m_walFrames >= m_checkpoints.idleFrames && framesSinceCheckpoint() > 0) || !m_logFileLimited)
        return afterWrites;
    if (m_cutPending && m_connection)
        return std::max(afterWrites, m_nextCutAttempt);
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> NuvraChatDbServer::pageCacheReleaseDue() const
{
    if (!m_pageCacheHeld || !m_connection || m_checkpoints.pageCacheReleaseDelay < std::chrono::milliseconds(0))
        return std::nullopt;
    const auto idle = m_lastJobEnd + m_checkpoints.pageCacheReleaseDelay;
    // SQLite's count wraps as an unsigned one.
    const unsigned readSinceRelease = unsigned(m_pagesRead) - unsigned(m_pagesReadAtRelease);
    if (m_checkpoints.quietReleaseShare <= 0 ||
        readSinceRelease < unsigned(std::max(m_checkpoints.quietReleasePages, 0)))
        return idle;
    // The earliest moment the jobs since the last read from the file fill
    // at most their share of the time since: each job puts it off.
    const auto quiet = m_lastReadEnd +
                       std::max<std::chrono::steady_clock::duration>(m_checkpoints.pageCacheReleaseDelay,
                                                                     m_busySinceRead * m_checkpoints.quietReleaseShare);
    return std::min(idle, quiet);
}

void NuvraChatDbServer::releasePageCache(std::chrono::steady_clock::time_point now)
{
    m_pageCacheHeld = false;
    const bool quiet = now < m_lastJobEnd + m_checkpoints.pageCacheReleaseDelay;
    // Only pages no statement holds go; the next job reads what it needs
    // from the file again.
    sqlite3_db_release_memory(m_connection->handle());
    m_pagesReadAtRelease = m_pagesRead;
    const std::size_t givenBack = releaseNuvraChatSqlitePageMemory();
    std::lock_guard lock(m_statsMutex);
    ++m_stats.pageCacheReleases;
    m_stats.quietPageCacheReleases += quiet ? 1 : 0;
    m_stats.pageCacheBytesGivenBack += qint64(givenBack);
}

void NuvraChatDbServer::idleCheckpoint()
{
    // Writes have paused: the log that starts over after this checkpoint
    // has its file cut back, and a file that a burst left long goes back
    // to nothing once its log is copied.
    limitLogFile(true);
    // The next burst measures its own jobs.
    m_largestJobFrames = 0;
    const bool cut = m_cutPending && m_connection;
    if (framesSinceCheckpoint() <= 0 && !cut)
        return;
    if (cut) {
        // Tried again later, less and less often while it cannot succeed
        // (another connection reads the log); a cut puts the delay back.
        m_nextCutAttempt = std::chrono::steady_clock::now() + m_cutRetryDelay;
        m_cutRetryDelay = std::min(m_cutRetryDelay * 2, std::max(m_checkpoints.cutRetryMaxDelay, m_cutRetryDelay));
        noteCutTry();
    }
    // No job waits for this pass: writes have paused, so the next write
    // most likely finds the log copied anyway, and a read gains nothing
    // from waiting.
    if (!requestCheckpoint(false, cut))
        checkpointHere(cut);
}

void NuvraChatDbServer::takeCheckpointNews()
{
    bool failed = false;
    bool cut = false;
    {
        std::lock_guard lock(m_checkpointMutex);
        failed = std::exchange(m_passFailed, false);
        cut = std::exchange(m_lastPassCut, false);
    }
    // The frames that pass was asked for were not copied: they are asked
    // for again, by the database thread until the connection opens.
    if (failed)
        m_checkpointedFrames = 0;
    if (cut) {
        m_cutPending = false;
        m_cutRetryDelay = m_checkpoints.cutRetryDelay;
    }
}

void NuvraChatDbServer::paceWrites()
{
    if (m_walFrames < m_checkpoints.paceFrames || (framesSinceCheckpoint() <= 0 && !checkpointThreadBusy()))
        return;
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + m_checkpoints.paceWait;
    for (;;) {
        // What committed since the last pass is asked for; a pass that then
        // copies everything lets this job start the log over.
        if (framesSinceCheckpoint() > 0 && !checkpointThreadBusy() && !requestCheckpoint(true))
            break;
        if (!waitForCheckpointThread(until) || framesSinceCheckpoint() <= 0)
            break;
    }
    std::lock_guard lock(m_statsMutex);
    ++m_stats.paceWaits;
}

void NuvraChatDbServer::holdForBound()
{
    if (framesSinceCheckpoint() <= 0 && !checkpointThreadBusy())
        return;
    // Two passes at most: the one running may have begun before the last
    // commit, the next copies the rest. The passes never wait for a lock,
    // so neither does this; a log that another connection's snapshot keeps
    // from being copied whole is not waited for further.
    for (int pass = 0; pass < 2; ++pass) {
        if (framesSinceCheckpoint() > 0 && !checkpointThreadBusy() && !requestCheckpoint(false)) {
            checkpointHere();
            break;
        }
        waitForCheckpointThread(std::nullopt);
        if (framesSinceCheckpoint() <= 0)
            break;
    }
    std::lock_guard lock(m_statsMutex);
    ++m_stats.boundWaits;
}

bool NuvraChatDbServer::waitForCheckpointThread(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    const auto idle = [this] { return !m_checkpointWanted && !m_checkpointRunning; };
    std::unique_lock lock(m_checkpointMutex);
    if (!deadline) {
        m_checkpointWake.wait(lock, idle);
        return true;
    }
    return m_checkpointWake.wait_until(lock, *deadline, idle);
}

void NuvraChatDbServer::checkpointAfterJob()
{
    const int uncopied = framesSinceCheckpoint();
    if (uncopied <= 0)
        return;
    if (m_walFrames >= m_checkpoints.stepFrames)
        limitLogFile(false);
    if (m_walFrames >= m_checkpoints.boundFrames) {
        // The next job waits for the copy (see holdForBound); the database
        // thread copies it only while the checkpoint thread cannot.
        if (!checkpointThreadBusy() && !requestCheckpoint(false))
            checkpointHere();
        return;
    }
    if (m_walFrames >= m_checkpoints.stepFrames && !checkpointThreadBusy()) {
        // A long log is chased to its end: each pass copies what came during
        // the one before, and once one copies only a little, the next job
        // waits for it (see waitForFinishingCheckpoint).
        if (requestCheckpoint(uncopied <= m_checkpoints.finishFrames))
            return;
    } else if (uncopied < m_checkpoints.stepFrames || requestCheckpoint(false)) {
        return;
    }
    checkpointHere();
}

void NuvraChatDbServer::waitForFinishingCheckpoint()
{
    // Only a job that begins on a log copied to its end can start it over
    // from its beginning: one that begins while any of it is left appends.
    // A short pass that copies everything committed is waited for, a little
    // while at most and now and then only, so that a burst of jobs loses
    // little time to it.
    if (!std::exchange(m_finishingCheckpoint, false) || framesSinceCheckpoint() > 0)
        return;
    const auto started = std::chrono::steady_clock::now();
    if (started < m_lastFinishWait + m_checkpoints.finishInterval)
        return;
    m_lastFinishWait = started;
    waitForCheckpointThread(started + m_checkpoints.finishWait);
    std::lock_guard lock(m_statsMutex);
    ++m_stats.finishWaits;
}

int NuvraChatDbServer::walCommitted(void *server, sqlite3 *, const char *schema, int frames)
{
    if (std::strcmp(schema, "main") == 0) {
        auto *self = static_cast<NuvraChatDbServer *>(server);
        // A shorter log than before has started over from its beginning.
        const bool restarted = frames < self->m_walFrames;
        if (restarted)
            self->m_checkpointedFrames = 0;
        self->m_framesAddedByJob += restarted ? frames : frames - self->m_walFrames;
        self->m_walFrames = frames;
        if (self->m_checkpoints.logFileLimitBytes >= 0 &&
            qint64(frames) * self->m_frameBytes > self->m_checkpoints.logFileLimitBytes)
            self->m_cutPending = true;
        self->m_lastCommit = std::chrono::steady_clock::now();
        std::lock_guard lock(self->m_statsMutex);
        self->m_stats.peakLogFrames = std::max(self->m_stats.peakLogFrames, frames);
        self->m_stats.logRestarts += restarted ? 1 : 0;
    }
    return SQLITE_OK;
}

void NuvraChatDbServer::limitLogFile(bool limited)
{
    // Cutting the file back when the log starts over in a burst costs the
    // job that does it, and the burst then grows the file again, every new
    // page of it allocated and flushed afresh: most of a burst's slowest
    // jobs. So the file keeps its length while writes go on, and is cut back
    // at the first start-over once they pause.
    if (m_checkpoints.logFileLimitBytes < 0 || m_logFileLimited == limited || !m_connection)
        return;
    m_logFileLimited = limited;
    try {
        m_connection->executeScript(
            QStringLiteral("PRAGMA journal_size_limit = %1").arg(limited ? m_checkpoints.logFileLimitBytes : -1));
    } catch (...) {
        // The file keeps the length it has; the log itself is unharmed.
    }
}

bool NuvraChatDbServer::checkpointAndCut(sqlite3 *db, bool cutBack)
{
    // Passive: it copies what it can and never waits for, or blocks,
    // anyone else. A failure leaves the log as it is, to be copied later.
    int logFrames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    if (!cutBack || rc != SQLITE_OK || logFrames != copied)
        return false;
    // With nothing left to copy, this only waits for the log's readers and
    // its writer to go, and truncates: it must not wait for them, so the
    // connection's busy wait is off meanwhile (the checkpoint connection
    // has none anyway). Busy: tried again later.
    sqlite3_busy_timeout(db, 0);
    return sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

void NuvraChatDbServer::checkpointHere(bool cutBack)
{
    // Tried once per log length: a checkpoint that cannot finish (a
    // transaction a job left open, a reader of another process) waits for
    // more commits.
    m_checkpointedFrames = m_walFrames;
    if (!m_connection || !m_connection->inAutocommit())
        return;
    const auto started = std::chrono::steady_clock::now();
    {
        // Only one checkpoint runs at a time; a second one gives up at once.
        std::unique_lock lock(m_checkpointMutex);
        m_checkpointWanted = false;
        m_checkpointWake.wait(lock, [this] { return !m_checkpointRunning; });
    }
    // The cut turns the connection's busy wait off for a moment: without
    // the wait to put back, there is no cut this time (it is tried again).
    const std::optional<int> busyTimeoutMs = cutBack ? busyTimeout() : std::nullopt;
    const bool cut = checkpointAndCut(m_connection->handle(), busyTimeoutMs.has_value());
    if (busyTimeoutMs)
        sqlite3_busy_timeout(m_connection->handle(), *busyTimeoutMs);
    if (cut) {
        m_cutPending = false;
        m_cutRetryDelay = m_checkpoints.cutRetryDelay;
        std::lock_guard lock(m_statsMutex);
        ++m_stats.logFileCuts;
    }
    noteCheckpoint(started, true);
}

std::optional<int> NuvraChatDbServer::busyTimeout()
{
    try {
        const auto rows = m_connection->prepare(QStringLiteral("PRAGMA busy_timeout")).readAll();
        return rows.empty() ? 0 : int(rows.front().readInt(QStringLiteral("timeout")));
    } catch (...) {
        // A statement on the database thread's loop, outside any job: what
        // it throws must not end the thread.
        return std::nullopt;
    }
}

bool NuvraChatDbServer::requestCheckpoint(bool finishing, bool cutBack)
{
    {
        std::lock_guard lock(m_checkpointMutex);
        // A connection that could not be opened is tried again only later;
        // meanwhile the caller checkpoints on the database thread.
        if (m_connectionFailedAt &&
            std::chrono::steady_clock::now() < *m_connectionFailedAt + m_checkpoints.connectionRetryDelay)
            return false;
        m_checkpointWanted = true;
        m_cutWanted = m_cutWanted || cutBack;
    }
    m_finishingCheckpoint = finishing;
    m_checkpointedFrames = m_walFrames;
    if (!m_checkpointThread.joinable())
        m_checkpointThread = std::thread([this] { checkpointLoop(); });
    m_checkpointWake.notify_all();
    return true;
}

bool NuvraChatDbServer::checkpointThreadBusy()
{
    std::lock_guard lock(m_checkpointMutex);
    return m_checkpointWanted || m_checkpointRunning;
}

void NuvraChatDbServer::checkpointLoop()
{
    for (;;) {
        bool cutBack = false;
        {
            std::unique_lock lock(m_checkpointMutex);
            m_checkpointWake.wait(lock, [this] { return m_checkpointStopping || m_checkpointWanted; });
            if (m_checkpointStopping)
                break;
            m_checkpointWanted = false;
            m_checkpointRunning = true;
            cutBack = std::exchange(m_cutWanted, false);
        }
        bool failed = false;
        bool cut = false;
        try {
            if (!m_checkpointConnection) {
                auto connection = NuvraChatSqliteConnection::open(m_options.path, m_options.vfs);
                if (m_options.setup)
                    m_options.setup(*connection);
                // It only checkpoints: it never waits for a lock.
                sqlite3_busy_timeout(connection->handle(), 0);
                m_checkpointConnection = std::move(connection);
            }
            const auto started = std::chrono::steady_clock::now();
            cut = checkpointAndCut(m_checkpointConnection->handle(), cutBack);
            noteCheckpoint(started, false);
        } catch (...) {
            // A full disk, a file held elsewhere: tried again later, and the
            // database thread checkpoints meanwhile.
            failed = true;
        }
        {
            std::lock_guard lock(m_checkpointMutex);
            m_checkpointRunning = false;
            m_lastPassCut = m_lastPassCut || cut;
            m_passFailed = m_passFailed || failed;
            if (failed)
                m_connectionFailedAt = std::chrono::steady_clock::now();
            else
                m_connectionFailedAt.reset();
        }
        m_checkpointWake.notify_all();
        if (cut) {
            std::lock_guard lock(m_statsMutex);
            ++m_stats.logFileCuts;
        }
        if (failed || cut) {
            {
                std::lock_guard lock(m_mutex);
                m_checkpointNews = true;
                m_wakeEvents.fetch_add(1, std::memory_order_release);
            }
            m_wake.notify_all();
        }
    }
    m_checkpointConnection.reset();
}

void NuvraChatDbServer::stopCheckpointThread()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_checkpointStopping = true;
    }
    m_checkpointWake.notify_all();
    if (m_checkpointThread.joinable())
        m_checkpointThread.join();
}

namespace
{
std::chrono::microseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}
} // namespace

void NuvraChatDbServer::noteJob(std::chrono::steady_clock::time_point started)
{
    const auto took = since(started);
    std::lock_guard lock(m_statsMutex);
    m_stats.longestJob = std::max(m_stats.longestJob, took);
    m_stats.busy += took;
}

void NuvraChatDbServer::noteCheckpoint(std::chrono::steady_clock::time_point started, bool onDatabaseThread)
{
    const auto took = since(started);
    std::lock_guard lock(m_statsMutex);
    m_stats.longestCheckpoint = std::max(m_stats.longestCheckpoint, took);
    ++m_stats.checkpoints;
    if (onDatabaseThread)
        ++m_stats.checkpointsOnDatabaseThread;
}

void NuvraChatDbServer::noteCutTry()
{
    std::lock_guard lock(m_statsMutex);
    ++m_stats.logFileCutTries;
}

NuvraChatDbServerStats NuvraChatDbServer::takeStats()
{
    std::lock_guard lock(m_statsMutex);
    return std::exchange(m_stats, {});
}

void NuvraChatDbServer::ensureOpen(const std::shared_ptr<const OpenHook> &hook)
{
    if (m_openError)
        std::rethrow_exception(m_openError);
    if (m_session)
        return;
    try {
        m_connection = NuvraChatSqliteConnection::open(m_options.path, m_options.vfs);
        if (m_options.setup)
            m_options.setup(*m_connection);
        // After the setup, whose pragmas choose the journal: this hook
        // replaces SQLite's checkpoint at commit (see the class comment).
        sqlite3_wal_hook(m_connection->handle(), &NuvraChatDbServer::walCommitted, this);
        if (m_checkpoints.logFileLimitBytes >= 0) {
            m_connection->executeScript(
                QStringLiteral("PRAGMA journal_size_limit = %1").arg(m_checkpoints.logFileLimitBytes));
            const auto pageSize = m_connection->prepare(QStringLiteral("PRAGMA page_size")).readAll();
            if (!pageSize.empty())
                m_frameBytes = pageSize.front().readInt(QStringLiteral("page_size")) + 24;
            // A long log file that an earlier run left is cut back at the
            // first pause.
            const QFileInfo log(m_options.path + QStringLiteral("-wal"));
            m_cutPending = log.exists() && log.size() > m_checkpoints.logFileLimitBytes;
        }
        m_session = std::make_unique<NuvraChatDbSession>(*m_connection);
        if (hook && *hook)
            (*hook)(*m_session);
        m_opened.store(true, std::memory_order_release);
        // Only a write-ahead log lets the reader open beside the writer: with
        // a rollback journal even its opening reads take a lock that a
        // commit then waits for (see readerReady). A mode that cannot be
        // read leaves the reader to the first read.
        bool writeAheadLog = false;
        try {
            writeAheadLog = keepsWriteAheadLog(*m_connection);
        } catch (const std::exception &) {
        }
        if (writeAheadLog) {
            m_writeAheadLog.store(true, std::memory_order_release);
            openReaderEarly();
        }
    } catch (...) {
        m_openError = std::current_exception();
        m_session.reset();
        m_connection.reset();
        throw;
    }
}

void NuvraChatDbServer::dispatch(const QSet<QString> &tables)
{
    std::vector<std::shared_ptr<ChangeListener>> listeners;
    {
        std::lock_guard lock(m_listenerMutex);
        for (const auto &[id, listener] : m_listeners)
            listeners.push_back(listener);
    }
    for (const auto &listener : listeners)
        (*listener)(tables);
}

} // namespace nuvra_chat
