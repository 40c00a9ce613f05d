// The engine's queue, its pulls from the sidecar, the full-history requests,
// the resets and disposal. Event handling and batching are in
// nuvra_chat_cache_sync_events.cpp; the row merges in the writer; what
// follows a storage failure (a pull again, given-up chats fetched again)
// in nuvra_chat_cache_sync_recovery.cpp.
#include "nuvra_chat_cache_sync_engine.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_sync_log.h"
#include "nuvra_chat_cache_sync_payloads.h"
#include "nuvra_chat_cache_sync_writer.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <mutex>

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logSync, "nuvra_chat.sync")
Q_LOGGING_CATEGORY(logSyncEngine, "NuvraChatCacheSyncEngine")

namespace
{

using detail::NuvraChatCacheSyncWriter;

// Queued writes handed to the database thread whose jobs have not run: one
// running and one waiting keep it busy without a round trip between them.
constexpr size_t kWriteJobsAhead = 2;

// Below this many cached messages (with at least one chat) the cache counts
// as sparse and the whole history is asked for.
constexpr qint64 kSparseMessageCount = 200;

QString errorText(const std::exception &error)
{
    return redactUrl(userFacingMessage(error));
}

// The two tables whose rows the sparse check counts; the names are fixed,
// never taken from input.
enum class CountedTable { chats, messages };

// Rows of the table, counted up to limit: the sparse check only needs to
// know whether there are fewer than that.
qint64 countTableRows(NuvraChatDbSession &session, CountedTable table, qint64 limit)
{
    const QString sql = table == CountedTable::chats
                            ? QStringLiteral("SELECT COUNT(*) AS count FROM (SELECT 1 FROM chats LIMIT ?)")
                            : QStringLiteral("SELECT COUNT(*) AS count FROM (SELECT 1 FROM messages LIMIT ?)");
    return session.customSelect(sql, {SqlValue(limit)}).front().readInt(QStringLiteral("count"));
}

// The chat's row says it has a message newer than any the cache holds.
bool isMessageHeadStale(NuvraChatDbSession &session, const QString &chatId)
{
    static const QString sql =
        QStringLiteral("SELECT COALESCE((SELECT MAX(last_message_at) FROM chats WHERE id = ?), 0) AS chat_last, "
                       "COALESCE((SELECT MAX(timestamp) FROM messages WHERE chat_id = ?), 0) AS message_last");
    const auto rows = session.customSelect(sql, {SqlValue(chatId), SqlValue(chatId)});
    const QueryRow &row = rows.front();
    return row.readTime(QStringLiteral("chat_last")) > row.readTime(QStringLiteral("message_last"));
}

// The fetch's value, or none when it fails: a sidecar that is down or still
// starting ends that step of a reconcile without a message.
//
// Throughout this file a co_await never takes a temporary object as a call
// argument (a closure, a task): g++ 12 destroys such temporaries twice. The
// call is made first, its task bound to a name, and that is awaited.
template <typename T> QCoro::Task<std::optional<T>> valueOrNothing(QCoro::Task<T> fetch)
{
    try {
        T value = co_await std::move(fetch);
        co_return std::optional<T>(std::move(value));
    } catch (...) {
    }
    co_return std::nullopt;
}

// Runs one queued write on the database thread, in a transaction of its own
// when it asks for one, so that a failure rolls all of it back.
void runWriteJob(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                 const std::function<void(NuvraChatCacheSyncWriter &)> &write, bool inTransaction)
{
    const auto job = [&db, &write](NuvraChatDbSession &inner) {
        NuvraChatCacheSyncWriter writer(inner, db);
        write(writer);
    };
    if (inTransaction)
        session.transaction(job);
    else
        job(session);
}

// The failure of a write, as the log shows it.
QString currentErrorText()
{
    try {
        throw;
    } catch (const std::exception &error) {
        return errorText(error);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// What became of a queued write on the database thread.
enum class WriteOutcome {
    written,
    // Queued behind a kept write: it waits there for its turn.
    held,
    // Failed, and kept to be tried again.
    kept,
    // Failed with nobody left to try again (the engine is gone).
    lost,
};

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::lost;
    QString error;
    // The failure was a full disk.
    bool diskFull = false;
};

// Whether the failure being handled is a full disk.
bool currentErrorIsDiskFull()
{
    return storageFailureOf(std::current_exception()) == NuvraChatStorageFailure::diskFull;
}

// What one pass over the kept writes did.
struct HeldWritesPass {
    std::vector<Completion<void>> finished;
    detail::NuvraChatRefetchScope givenUpScope;
    int givenUp = 0;
    // Failures of the write now first in line; 0 when none is left.
    int failures = 0;
    QString error;
    // A write was stored; the last failure was a full disk.
    bool wrote = false;
    bool diskFull = false;
};

// The id set of a chat list as one bound JSON array, so that a page of any
// size is one statement with one variable.
QString idSetJson(const QStringList &ids)
{
    Json array = Json::array();
    for (const QString &id : ids)
        array.push_back(toStd(id));
    return writeJsonCompact(array);
}

} // namespace

// Lives as long as any write job that may still touch it. After the engine
// is gone (closed), nothing is held any more.
struct NuvraChatCacheSyncEngine::HeldWrites {
    std::mutex mutex;
    bool closed = false;
    std::deque<HeldWrite> writes;
};

NuvraChatCacheSyncEngine::NuvraChatCacheSyncEngine(NuvraChatRuntimeDescriptorApi &accountApi,
                                                   NuvraChatFullHistoryDataApi &dataApi, NuvraChatLocalDb &db,
                                                   Stream<SidecarEvent> events, NuvraChatCacheSyncTimings timings,
                                                   QObject *parent)
    : QObject(parent), m_accountApi(accountApi), m_dataApi(dataApi), m_db(db), m_events(std::move(events)),
      m_timings(timings), m_heldWrites(std::make_shared<HeldWrites>())
{
    m_writeRetryTimer.setSingleShot(true);
    connect(&m_writeRetryTimer, &QTimer::timeout, this,
            [this] { detach(retryHeldWrites(), QStringLiteral("Cache sync write retry")); });
    m_pullRetryTimer.setSingleShot(true);
    connect(&m_pullRetryTimer, &QTimer::timeout, this, [this] {
        m_storageProbeTimer.stop();
        if (!m_disposed)
            enqueueCacheTask([this] { return initialReconcile(defaultChatLimit); });
    });
    connect(&m_storageProbeTimer, &QTimer::timeout, this,
            [this] { detach(probeStorage(), QStringLiteral("Cache sync storage probe")); });
    m_tail.complete();
    m_lastWrite.complete();
    m_contactWindowTimer.setSingleShot(true);
    m_contactWindowTimer.setInterval(m_timings.contactWindow);
    connect(&m_contactWindowTimer, &QTimer::timeout, this, [this] { flushPendingContactUpserts(); });
    m_historyFlushTimer.setSingleShot(true);
    m_historyFlushTimer.setInterval(m_timings.historyFlushDelay);
    connect(&m_historyFlushTimer, &QTimer::timeout, this, [this] { flushPendingHistoryMessageUpserts(); });
}

NuvraChatCacheSyncEngine::~NuvraChatCacheSyncEngine()
{
    // Without dispose() the pending batches are lost; whoever waits for a
    // queued task is still released.
    m_disposed = true;
    m_eventSubscription.cancel();
    for (QueuedTask &task : m_queue)
        task.done.complete();
    m_queue.clear();
    std::lock_guard lock(m_heldWrites->mutex);
    m_heldWrites->closed = true;
    for (HeldWrite &held : m_heldWrites->writes)
        held.done.complete();
    m_heldWrites->writes.clear();
}

QCoro::Task<> NuvraChatCacheSyncEngine::start()
{
    if (m_started || m_disposed)
        co_return;
    m_started = true;
    m_eventSubscription = m_events.listen(this, [this](const SidecarEvent &event) { onEvent(event); });
    // Queued before any event can arrive (events are delivered through the
    // event loop), so everything the stream causes runs after it.
    const Completion<void> done = enqueueCacheTask([this] { return initialReconcile(defaultChatLimit); });
    co_await done.wait();
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileAll(int chatLimit)
{
    const Completion<void> done = enqueueCacheTask([this, chatLimit] { return initialReconcile(chatLimit); });
    co_await done.wait();
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileChatsHead(int limit)
{
    // Paging through the list never deletes: it has not read the account.
    const Completion<void> done =
        enqueueCacheTask([this, limit] { return reconcileChats(limit, /*accountConnected=*/false); });
    co_await done.wait();
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileChat(QString chatId, int limit)
{
    const Completion<void> done =
        enqueueCacheTask([this, chatId, limit] { return reconcileChatMessages(chatId, limit); });
    co_await done.wait();
}

QCoro::Task<> NuvraChatCacheSyncEngine::dispose()
{
    if (!m_disposed) {
        // The batches still open are written: they are events the sidecar
        // will not send again.
        flushPendingContactUpserts(/*runsAfterDispose=*/true);
        flushPendingHistoryMessageUpserts(/*runsAfterDispose=*/true);
        m_disposed = true;
        m_eventSubscription.cancel();
        m_pullRetryTimer.stop();
        m_storageProbeTimer.stop();
        // Kept writes get their last try now rather than after the wait.
        if (m_writeRetryTimer.isActive()) {
            m_writeRetryTimer.stop();
            detach(retryHeldWrites(), QStringLiteral("Cache sync write retry"));
        }
    }
    const Completion<void> tail = m_tail;
    co_await tail.wait();
}

Completion<void> NuvraChatCacheSyncEngine::enqueueCacheTask(TaskFactory task, bool runsAfterDispose)
{
    QueuedTask queued;
    queued.run = std::move(task);
    queued.runsAfterDispose = runsAfterDispose;
    return enqueue(std::move(queued));
}

Completion<void> NuvraChatCacheSyncEngine::enqueueCacheWrite(WriteFn write, bool inTransaction, bool runsAfterDispose,
                                                             detail::NuvraChatRefetchScope refetch)
{
    QueuedTask queued;
    queued.write = std::move(write);
    queued.inTransaction = inTransaction;
    queued.runsAfterDispose = runsAfterDispose;
    queued.refetch = std::move(refetch);
    return enqueue(std::move(queued));
}

Completion<void> NuvraChatCacheSyncEngine::enqueue(QueuedTask task)
{
    if (m_disposed && !task.runsAfterDispose) {
        task.done.complete();
        return task.done;
    }
    const Completion<void> done = task.done;
    m_queue.push_back(std::move(task));
    m_tail = done;
    // A pump stopped at a write goes on once a job ahead of it has run: a
    // flood's next batch hands its write over as soon as the database thread
    // has room, without waiting for the news of that job to come round.
    if (!m_pumping && (!m_pumpAwaitsWrite || (!m_writeJobs.empty() && m_writeJobs.front().isCompleted())))
        startPump();
    return done;
}

void NuvraChatCacheSyncEngine::startPump()
{
    m_pumpAwaitsWrite = false;
    m_pumping = true;
    detach(pumpQueue(), QStringLiteral("Cache sync queue"));
}

QCoro::Task<> NuvraChatCacheSyncEngine::pumpQueue()
{
    // A task is created only when its turn comes: a coroutine starts running
    // the moment it is called.
    QPointer<NuvraChatCacheSyncEngine> self(this);
    while (self && !m_queue.empty()) {
        QueuedTask task = std::move(m_queue.front());
        m_queue.pop_front();
        if (m_disposed && !task.runsAfterDispose) {
            task.done.complete();
            continue;
        }
        if (task.write) {
            // A write is one job of the database thread, which runs its jobs
            // in order: it is handed over without waiting for the one before,
            // so the database works on it while this thread reads the next
            // events, instead of waiting for a round trip through this
            // thread's busy event queue. But only while few wait there: a
            // flood parsed faster than it is written waits here instead, so
            // that a job from outside the queue (the message the user just
            // sent) comes after a job or two, not after the whole flood.
            // The pump stops there; the next write queued or the news of a
            // job's end starts it again (see enqueue and runQueuedWrite):
            // awaiting that end here would cost one more trip through this
            // thread's event queue, full of a flood's events, while the
            // database thread runs dry.
            while (!m_writeJobs.empty() && m_writeJobs.front().isCompleted())
                m_writeJobs.pop_front();
            if (m_writeJobs.size() >= kWriteJobsAhead) {
                m_queue.push_front(std::move(task));
                m_pumpAwaitsWrite = true;
                break;
            }
            m_lastWrite = task.done;
            const Completion<void> returned;
            m_writeJobs.push_back(returned);
            detach(runQueuedWrite(std::move(task), returned), QStringLiteral("Cache sync write"));
            continue;
        }
        // A task that fetches and waits starts after every write before it.
        const Completion<void> writesBefore = m_lastWrite;
        co_await writesBefore.wait();
        if (!self) {
            task.done.complete();
            co_return;
        }
        try {
            co_await task.run();
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync task failed: %1").arg(errorText(error));
        } catch (...) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync task failed");
        }
        task.done.complete();
    }
    if (self)
        m_pumping = false;
}

QCoro::Task<> NuvraChatCacheSyncEngine::runQueuedWrite(QueuedTask task, Completion<void> returned)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    const Completion<void> done = task.done;
    HeldWrite entry{std::move(task.write), task.inTransaction, task.done, std::move(task.refetch), 0};
    // The check and the write happen on the database thread, which runs its
    // jobs in the order they were handed over: a write queued behind a kept
    // one joins it there, however far this thread is behind.
    auto job = [db = &m_db, held = m_heldWrites, entry = std::move(entry),
                returned](NuvraChatDbSession &session) mutable {
        // Told on this thread, so that the queue can hand over the next write
        // before the result reaches it.
        const auto finished = qScopeGuard([&returned] { returned.complete(); });
        {
            std::lock_guard lock(held->mutex);
            if (!held->closed && !held->writes.empty()) {
                held->writes.push_back(std::move(entry));
                return WriteResult{WriteOutcome::held, {}};
            }
        }
        try {
            runWriteJob(session, *db, entry.write, entry.inTransaction);
            return WriteResult{WriteOutcome::written, {}};
        } catch (...) {
            const QString error = currentErrorText();
            const bool diskFull = currentErrorIsDiskFull();
            std::lock_guard lock(held->mutex);
            if (held->closed)
                return WriteResult{WriteOutcome::lost, error, diskFull};
            entry.failures = 1;
            held->writes.push_back(std::move(entry));
            return WriteResult{WriteOutcome::kept, error, diskFull};
        }
    };
    WriteResult result;
    try {
        auto running = m_db.run(std::move(job));
        result = co_await std::move(running);
    } catch (...) {
        // The database is closed: the job never ran.
        result = WriteResult{WriteOutcome::lost, currentErrorText()};
    }
    // The job may never have run (the database closed).
    returned.complete();
    if (self && m_pumpAwaitsWrite && !m_pumping)
        startPump();
    // A flood's last batches are let go too, not only when a next one comes.
    if (self)
        releaseWrittenHistoryBatches();
    if (self && result.outcome == WriteOutcome::written)
        noteWriteOutcome(true, false);
    else if (self && (result.outcome == WriteOutcome::kept || result.outcome == WriteOutcome::lost))
        noteWriteOutcome(false, result.diskFull);
    switch (result.outcome) {
    case WriteOutcome::written:
        done.complete();
        break;
    case WriteOutcome::held:
        // Completes when it is written or given up.
        break;
    case WriteOutcome::kept:
        qCWarning(logSync).noquote()
            << QStringLiteral("Cache sync write failed; kept to be tried again: %1").arg(result.error);
        if (self)
            scheduleHeldWriteRetry(1);
        break;
    case WriteOutcome::lost:
        qCWarning(logSync).noquote() << QStringLiteral("Cache sync task failed: %1").arg(result.error);
        done.complete();
        break;
    }
}

void NuvraChatCacheSyncEngine::noteWriteOutcome(bool wrote, bool diskFull)
{
    // Said while it lasts: the first write that fails for a full disk
    // raises it, the first that is stored again ends it.
    const bool full = wrote ? false : (diskFull ? true : m_diskFull);
    if (full == m_diskFull)
        return;
    // A pull the full disk cut short need not wait out its back-off once
    // there is room again.
    if (!full && m_pullRetryTimer.isActive())
        m_pullRetryTimer.start(0);
    m_diskFull = full;
    if (full)
        qCWarning(logSync) << "The disk is full: new messages are not stored in the cache until there is room";
    else
        qCInfo(logSync) << "The cache stores new messages again";
    emit diskFullChanged(full);
}

void NuvraChatCacheSyncEngine::scheduleHeldWriteRetry(int failures)
{
    if (m_retryingHeldWrites || m_writeRetryTimer.isActive())
        return;
    if (m_disposed) {
        m_writeRetryTimer.start(0);
        return;
    }
    const int doublings = std::clamp(failures - 1, 0, 5);
    m_writeRetryTimer.start(m_timings.writeRetryDelay * (1 << doublings));
}

QCoro::Task<> NuvraChatCacheSyncEngine::retryHeldWrites()
{
    if (m_retryingHeldWrites)
        co_return;
    m_retryingHeldWrites = true;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    const int attempts = std::max(1, m_timings.writeAttempts);
    // After dispose() each kept write gets one more try.
    const bool lastTry = m_disposed;
    auto job = [db = &m_db, held = m_heldWrites, attempts, lastTry](NuvraChatDbSession &session) {
        HeldWritesPass pass;
        for (;;) {
            HeldWrite entry;
            {
                std::lock_guard lock(held->mutex);
                if (held->writes.empty())
                    return pass;
                entry = std::move(held->writes.front());
                held->writes.pop_front();
            }
            try {
                runWriteJob(session, *db, entry.write, entry.inTransaction);
                pass.finished.push_back(entry.done);
                pass.wrote = true;
                pass.diskFull = false;
                continue;
            } catch (...) {
                pass.error = currentErrorText();
                pass.diskFull = currentErrorIsDiskFull();
            }
            if (++entry.failures >= attempts || lastTry) {
                // Given up; the writes behind it may well succeed.
                pass.finished.push_back(entry.done);
                pass.givenUpScope.merge(entry.refetch);
                ++pass.givenUp;
                continue;
            }
            pass.failures = entry.failures;
            std::lock_guard lock(held->mutex);
            if (held->closed) {
                pass.finished.push_back(entry.done);
                pass.failures = 0;
                return pass;
            }
            held->writes.push_front(std::move(entry));
            return pass;
        }
    };
    HeldWritesPass pass;
    bool ran = true;
    try {
        auto running = m_db.run(std::move(job));
        pass = co_await std::move(running);
    } catch (...) {
        ran = false;
        pass.error = currentErrorText();
    }
    for (const Completion<void> &done : pass.finished)
        done.complete();
    if (!self)
        co_return;
    m_retryingHeldWrites = false;
    if (ran && (pass.wrote || !pass.error.isEmpty()))
        noteWriteOutcome(pass.wrote && pass.error.isEmpty(), pass.diskFull);
    if (!ran) {
        // The database is closed; nothing kept can be written any more.
        qCWarning(logSync).noquote() << QStringLiteral("Cache sync dropped the kept writes: %1").arg(pass.error);
        std::lock_guard lock(m_heldWrites->mutex);
        for (HeldWrite &held : m_heldWrites->writes)
            held.done.complete();
        m_heldWrites->writes.clear();
        co_return;
    }
    if (pass.givenUp > 0) {
        qCWarning(logSync).noquote() << QStringLiteral("Cache sync gave up %1 write(s) after %2 tries: %3")
                                            .arg(pass.givenUp)
                                            .arg(lastTry ? 1 : attempts)
                                            .arg(pass.error);
        m_refetch.merge(pass.givenUpScope);
        emit writesGivenUp(pass.givenUp);
    }
    if (pass.failures > 0) {
        qCWarning(logSync).noquote() << QStringLiteral("Cache sync write failed again (try %1 of %2): %3")
                                            .arg(pass.failures)
                                            .arg(attempts)
                                            .arg(pass.error);
        scheduleHeldWriteRetry(pass.failures);
        co_return;
    }
    // A write that failed after this pass had emptied the list may have
    // reported while the pass was running, when it could not schedule.
    int failuresOfNext = 0;
    {
        std::lock_guard lock(m_heldWrites->mutex);
        if (!m_heldWrites->writes.empty())
            failuresOfNext = std::max(1, m_heldWrites->writes.front().failures);
    }
    if (failuresOfNext > 0) {
        scheduleHeldWriteRetry(failuresOfNext);
        co_return;
    }
    if (!m_refetch.isEmpty() && !m_disposed)
        enqueueCacheTask([this] { return refetchGivenUp(); });
}

QCoro::Task<> NuvraChatCacheSyncEngine::initialReconcile(int chatLimit)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    const int storageFailuresBefore = m_pullStorageFailures;
    co_await softReconcile(chatLimit);
    if (!self)
        co_return;
    // A whole pull stored: the next storage failure starts its back-off anew.
    if (m_pullStorageFailures == storageFailuresBefore)
        m_pullStorageFailures = 0;
    co_await requestFullHistoryIfSparse();
}

void NuvraChatCacheSyncEngine::followEventBus(SidecarEventBus &bus)
{
    m_eventStreamOpened = bus.isConnected();
    connect(&bus, &SidecarEventBus::connectionOpened, this,
            [this, bus = &bus] { noteEventStreamOpened(bus->reopenedWithoutResumePoint()); });
}

void NuvraChatCacheSyncEngine::noteEventStreamOpened(bool missedWithoutResume)
{
    m_eventStreamOpened = true;
    if (!m_disposed && std::exchange(m_fullHistoryHeld, false))
        enqueueCacheTask([this] { return requestHeldFullHistory(); });
    if (!m_started || m_disposed || (!m_pullFailed && !missedWithoutResume))
        return;
    m_pullFailed = false;
    enqueueCacheTask([this] { return initialReconcile(defaultChatLimit); });
}

QCoro::Task<> NuvraChatCacheSyncEngine::softReconcile(int chatLimit)
{
    // Each step's fetch failure ends only that step; it is remembered, so
    // the next connection of the event stream pulls again.
    m_pullFailed = false;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // What a given-up write held before these fetches began comes with them.
    const bool accountMarked = m_refetch.account;
    const bool contactsMarked = m_refetch.contacts;
    auto account = fetchAndStoreAccountState();
    const AccountPull pulled = co_await std::move(account);
    if (!self)
        co_return;
    if (pulled != AccountPull::notFetched && accountMarked)
        m_refetch.account = false;
    auto contacts = reconcileContacts();
    const bool contactsPulled = co_await std::move(contacts);
    if (!self)
        co_return;
    if (contactsPulled && contactsMarked)
        m_refetch.contacts = false;
    co_await reconcileChats(chatLimit, pulled == AccountPull::connected);
    if (!self || m_refetch.isEmpty())
        co_return;
    co_await refetchGivenUp();
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileAccountState()
{
    auto account = fetchAndStoreAccountState();
    co_await std::move(account);
}

QCoro::Task<NuvraChatCacheSyncEngine::AccountPull> NuvraChatCacheSyncEngine::fetchAndStoreAccountState()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    auto fetch = m_accountApi.fetchAccount();
    const std::optional<NuvraChatAccountState> state = co_await valueOrNothing(std::move(fetch));
    if (self && !state)
        m_pullFailed = true;
    if (!self || !state)
        co_return AccountPull::notFetched;
    const Json payload = detail::accountStatePayload(*state);
    auto write = m_db.run([db = &m_db, payload](NuvraChatDbSession &session) {
        return NuvraChatCacheSyncWriter(session, *db).upsertAccountState(payload);
    });
    auto storing = storePulled(std::move(write));
    const QString stored = co_await std::move(storing);
    co_return stored == QLatin1String("connected") ? AccountPull::connected : AccountPull::notConnected;
}

QCoro::Task<bool> NuvraChatCacheSyncEngine::reconcileContacts()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    auto fetch = m_dataApi.fetchContacts();
    const std::optional<QList<NuvraChatContact>> contacts = co_await valueOrNothing(std::move(fetch));
    if (self && !contacts)
        m_pullFailed = true;
    if (!contacts)
        co_return false;
    if (contacts->isEmpty())
        co_return true;
    auto write = m_db.transaction([db = &m_db, contacts = *contacts](NuvraChatDbSession &session) {
        NuvraChatCacheSyncWriter writer(session, *db);
        for (const NuvraChatContact &contact : contacts)
            writer.upsertContact(contact);
    });
    auto stored = storePulled(std::move(write));
    co_await std::move(stored);
    co_return true;
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileChats(int limit, bool accountConnected)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    auto fetch = m_dataApi.fetchChatPage(limit);
    const std::optional<NuvraChatChatPage> fetched = co_await valueOrNothing(std::move(fetch));
    if (self && !fetched)
        m_pullFailed = true;
    if (!self || !fetched)
        co_return;
    const NuvraChatChatPage &page = *fetched;
    QStringList ids;
    QSet<QString> seen;
    for (const NuvraChatChat &chat : page.chats) {
        if (!seen.contains(chat.id)) {
            seen.insert(chat.id);
            ids.append(chat.id);
        }
    }
    // A page shorter than the limit is the sidecar's whole list, counted
    // before status and channel chats were dropped from it.
    // A sidecar that is starting or still syncing reports a short list;
    // deleting then would throw away the user's cached history. The cached
    // account row cannot tell: it says what an earlier fetch found, and a
    // failed fetch of the account leaves it as it was.
    const bool deletesMissing = accountConnected && limit > 0 && !ids.isEmpty() && page.unfilteredCount < limit;
    auto write = m_db.transaction([db = &m_db, chats = page.chats, ids, deletesMissing](NuvraChatDbSession &session) {
        NuvraChatCacheSyncWriter writer(session, *db);
        for (const NuvraChatChat &chat : chats)
            writer.upsertChat(chat);
        if (!deletesMissing)
            return;
        const std::vector<SqlValue> idSet{SqlValue(idSetJson(ids))};
        session.customUpdate(QStringLiteral("DELETE FROM chats WHERE id NOT IN (SELECT value FROM json_each(?))"),
                             idSet, {QStringLiteral("chats")});
        session.customUpdate(
            QStringLiteral("DELETE FROM messages WHERE chat_id NOT IN (SELECT value FROM json_each(?))"), idSet,
            {QStringLiteral("messages")});
    });
    auto stored = storePulled(std::move(write));
    co_await std::move(stored);
    if (!self)
        co_return;
    co_await requestFullHistoryForStaleMessageHeads(ids);
}

QCoro::Task<> NuvraChatCacheSyncEngine::writeChatPage(const QString &chatId, QList<NuvraChatMessage> &messages)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    std::vector<std::pair<QString, QDateTime>> chatTimes;
    std::vector<SentClaim> claims;
    for (NuvraChatMessage &message : messages) {
        // The chat's own reply: a message that names no chat belongs to it.
        if (message.chatId.isEmpty())
            message.chatId = chatId;
        chatTimes.emplace_back(message.chatId, message.timestamp);
        // A sent message this engine has seen listed under another id before.
        if (const auto sent = m_sentIdsByListedId.constFind(message.id); sent != m_sentIdsByListedId.cend())
            message.id = *sent;
    }
    for (const SentClaim &claim : m_sentClaims) {
        if (claim.chatId == trimWs(chatId))
            claims.push_back(claim);
    }
    auto write = m_db.transaction([db = &m_db, messages, chatTimes, claims](NuvraChatDbSession &session) {
        NuvraChatCacheSyncWriter writer(session, *db);
        // A copy per try: a transaction begun again starts from the page.
        QList<NuvraChatMessage> page = messages;
        std::vector<ClaimMatch> matches = matchSentClaims(writer, claims, page);
        std::vector<const NuvraChatMessage *> withIds;
        for (const NuvraChatMessage &message : page) {
            if (!message.id.isEmpty())
                withIds.push_back(&message);
        }
        writer.upsertMessages(withIds);
        writer.bumpChatsToNewest(chatTimes);
        return matches;
    });
    const std::vector<ClaimMatch> matches = co_await std::move(write);
    if (!self)
        co_return;
    for (const ClaimMatch &match : matches) {
        std::erase_if(m_sentClaims, [&match](const SentClaim &claim) { return claim.messageId == match.messageId; });
        if (match.listedId.isEmpty())
            continue;
        m_sentIdsByListedId.insert(match.listedId, match.messageId);
        for (NuvraChatMessage &message : messages) {
            if (message.id == match.listedId)
                message.id = match.messageId;
        }
    }
}

std::vector<NuvraChatCacheSyncEngine::ClaimMatch>
NuvraChatCacheSyncEngine::matchSentClaims(NuvraChatCacheSyncWriter &writer, const std::vector<SentClaim> &claims,
                                          QList<NuvraChatMessage> &messages)
{
    // Runs on the database thread, inside the page's transaction, so that
    // "the cache does not know the id" holds when the page is written.
    std::vector<ClaimMatch> matches;
    QSet<QString> listedIds;
    QSet<QString> sentIds;
    for (const NuvraChatMessage &message : messages)
        listedIds.insert(message.id);
    for (const SentClaim &claim : claims)
        sentIds.insert(claim.messageId);
    for (const SentClaim &claim : claims) {
        if (listedIds.contains(claim.messageId)) {
            matches.push_back(ClaimMatch{claim.messageId, {}});
            continue;
        }
        // The oldest that fits (claims come oldest first), so that two sends
        // of one text each take their own.
        NuvraChatMessage *taken = nullptr;
        for (NuvraChatMessage &message : messages) {
            const bool own = message.keyFromMe || message.direction == QLatin1String("outgoing");
            if (!own || message.id.isEmpty() || trimWs(message.text) != claim.text ||
                message.timestamp < claim.sentAt || (taken && taken->timestamp < message.timestamp) ||
                sentIds.contains(message.id) || writer.hasMessage(message.id))
                continue;
            taken = &message;
        }
        if (!taken)
            continue;
        // Taken once: a message taken by one send is no other's.
        matches.push_back(ClaimMatch{claim.messageId, taken->id});
        taken->id = claim.messageId;
    }
    return matches;
}

QCoro::Task<QList<NuvraChatMessage>> NuvraChatCacheSyncEngine::pullChatPage(QString chatId, int limit)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    QList<NuvraChatMessage> messages = co_await m_dataApi.fetchMessages(chatId, limit);
    if (!self)
        co_return messages;
    auto stored = storePulled(writeChatPage(chatId, messages));
    try {
        co_await std::move(stored);
    } catch (...) {
        // What was fetched is fetched again later rather than lost.
        if (self && !trimWs(chatId).isEmpty())
            m_refetch.addMessages(trimWs(chatId), {});
        throw;
    }
    co_return messages;
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileChatMessages(QString chatId, int limit)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // A failure here fails the task, which the queue logs.
    auto pull = pullChatPage(chatId, limit);
    co_await std::move(pull);
    if (!self || m_disposed)
        co_return;
    const QStringList checked{trimWs(chatId)};
    if (!checked.front().isEmpty())
        co_await requestFullHistoryForStaleMessageHeads(checked);
}

QCoro::Task<> NuvraChatCacheSyncEngine::requestFullHistoryForStaleMessageHeads(QStringList chatIds)
{
    if (m_disposed)
        co_return;
    QStringList candidates;
    QSet<QString> seen;
    for (const QString &chatId : chatIds) {
        const QString trimmed = trimWs(chatId);
        if (trimmed.isEmpty() || m_staleHeadRequestedChatIds.contains(trimmed) || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        candidates.append(trimmed);
    }
    if (candidates.isEmpty())
        co_return;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // One small read per chat, all in one visit to the database thread.
    auto read = m_db.run([candidates](NuvraChatDbSession &session) {
        QStringList found;
        for (const QString &chatId : candidates) {
            if (isMessageHeadStale(session, chatId))
                found.append(chatId);
        }
        return found;
    });
    const QStringList stale = co_await std::move(read);
    if (!self || stale.isEmpty())
        co_return;
    for (const QString &chatId : stale)
        m_staleHeadRequestedChatIds.insert(chatId);
    bool requested = true;
    try {
        co_await requestFullHistory();
    } catch (const std::exception &error) {
        requested = false;
        qCWarning(logSyncEngine).noquote()
            << QStringLiteral("NuvraChat stale message-head full-history request failed: %1").arg(errorText(error));
    }
    if (!self)
        co_return;
    for (const QString &chatId : stale) {
        if (requested)
            refetchStaleHeadLater(chatId);
        else
            m_staleHeadRequestedChatIds.remove(chatId);
    }
}

void NuvraChatCacheSyncEngine::refetchStaleHeadLater(const QString &chatId)
{
    // A timer of the engine's own, not a detached coroutine asleep: a sleeping
    // frame outlives an engine that goes first and is never freed; the timer
    // goes with the engine. The refetch queues behind the task that runs this.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, chatId] {
        timer->deleteLater();
        if (!m_disposed)
            enqueueCacheTask([this, chatId] { return refetchStaleHead(chatId); });
    });
    timer->start(m_timings.staleHeadRefetchDelay);
}

QCoro::Task<> NuvraChatCacheSyncEngine::refetchStaleHead(QString chatId)
{
    if (m_disposed)
        co_return;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    co_await reconcileChatMessages(chatId, defaultMessageLimit);
    if (!self)
        co_return;
    auto read = m_db.run([chatId](NuvraChatDbSession &session) { return isMessageHeadStale(session, chatId); });
    const bool stale = co_await std::move(read);
    // Still stale: a later check may ask again. Fixed: this chat has had its
    // request for the engine's life.
    if (self && stale)
        m_staleHeadRequestedChatIds.remove(chatId);
}

QCoro::Task<> NuvraChatCacheSyncEngine::requestFullHistory()
{
    // The history comes as events of the stream, sent to the streams open at
    // the time: asked for while none of this engine's was (a sidecar that
    // answers before the stream has connected), it would be gone.
    if (!m_eventStreamOpened) {
        m_fullHistoryHeld = true;
        co_return;
    }
    co_await m_dataApi.requestFullHistory(fullHistoryDays);
}

QCoro::Task<> NuvraChatCacheSyncEngine::requestHeldFullHistory()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    try {
        co_await m_dataApi.requestFullHistory(fullHistoryDays);
    } catch (const std::exception &error) {
        qCWarning(logSyncEngine).noquote()
            << QStringLiteral("NuvraChat held full-history request failed: %1").arg(errorText(error));
        // The next check of a sparse cache asks again.
        if (self)
            m_sparseHistoryRequested = false;
    }
}

QCoro::Task<> NuvraChatCacheSyncEngine::requestFullHistoryIfSparse()
{
    if (m_disposed || m_sparseHistoryRequested)
        co_return;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    auto read = m_db.run([db = &m_db](NuvraChatDbSession &session) {
        const auto &accounts = db->cacheAccounts;
        const auto account = session.getSingleOrNull(
            sql::select(accounts).where(accounts.id.equals(QString(detail::kNuvraChatDefaultAccountId))));
        if (!account || account->authState != QLatin1String("connected") || !account->canSend)
            return false;
        if (countTableRows(session, CountedTable::chats, 1) < 1)
            return false;
        return countTableRows(session, CountedTable::messages, kSparseMessageCount) < kSparseMessageCount;
    });
    const bool sparse = co_await std::move(read);
    if (!self || !sparse)
        co_return;
    try {
        co_await requestFullHistory();
    } catch (const std::exception &error) {
        // The flag stays unset: the next check asks again.
        qCWarning(logSyncEngine).noquote()
            << QStringLiteral("NuvraChat sparse full-history request failed: %1").arg(errorText(error));
        co_return;
    }
    if (self)
        m_sparseHistoryRequested = true;
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileForReset(Json payload)
{
    const QString reason = trimWs(readOptionalString(payload, "reason").value_or(QString())).toLower();
    if (reason == QLatin1String("archive_cleared")) {
        co_await hardResetAndReconcile();
        co_return;
    }
    QPointer<NuvraChatCacheSyncEngine> self(this);
    co_await softReconcile();
    // A reset says the sidecar lost what it was still to send (it restarted,
    // say): a full history this engine asked for may have been cut short with
    // it, and the cache is no longer sparse enough to ask by itself. So it is
    // asked for once more; what arrives again merges over what came.
    if (!self || m_disposed || !m_sparseHistoryRequested)
        co_return;
    try {
        co_await requestFullHistory();
    } catch (const std::exception &error) {
        qCWarning(logSyncEngine).noquote()
            << QStringLiteral("NuvraChat full-history request after a reset failed: %1").arg(errorText(error));
    }
}

QCoro::Task<> NuvraChatCacheSyncEngine::hardResetAndReconcile()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    auto wipe = m_db.transaction([db = &m_db](NuvraChatDbSession &session) {
        session.go(sql::deleteFrom(db->cacheMessages));
        session.go(sql::deleteFrom(db->cacheChats));
        session.go(sql::deleteFrom(db->cacheContacts));
        session.go(sql::deleteFrom(db->cacheAccounts));
        session.go(sql::deleteFrom(db->cacheSendLedger));
    });
    auto wiped = storePulled(std::move(wipe));
    co_await std::move(wiped);
    if (!self)
        co_return;
    // The emptied cache is sparse again and must be able to ask for history,
    // and every chat's head is missing again, those already fixed too.
    m_sparseHistoryRequested = false;
    m_staleHeadRequestedChatIds.clear();
    co_await reconcileContacts();
    if (!self)
        co_return;
    // Nothing cached is left to delete, and the account was not read here.
    co_await reconcileChats(defaultChatLimit, /*accountConnected=*/false);
}

} // namespace nuvra_chat
