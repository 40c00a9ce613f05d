#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_stream.h"
#include "model/nuvra_chat_chat_records.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatLocalDb;

namespace detail
{
class NuvraChatCacheSyncWriter;

// What a write holds, in terms of what the sidecar can give again: the
// account, the contacts, chat rows, and per chat the messages back to the
// oldest time among them (an invalid time: the chat's newest page is enough).
struct NuvraChatRefetchScope {
    bool account = false;
    bool contacts = false;
    bool chatRows = false;
    QHash<QString, QDateTime> messagesSince;

    // Adds the chat's messages back to this time (none: its newest page).
    void addMessages(const QString &chatId, const QDateTime &time);
    void merge(const NuvraChatRefetchScope &other);
    bool isEmpty() const { return !account && !contacts && !chatRows && messagesSince.isEmpty(); }
};
} // namespace detail

// Durations and sizes of the engine; tests shorten them.
struct NuvraChatCacheSyncTimings {
    // A history message waits at most this long for its batch.
    std::chrono::milliseconds historyFlushDelay{32};
    // A batch is written at once when it holds this many messages, in one
    // transaction: each commit writes every page it touched of the message
    // table's six b-trees, so small batches write the same pages over and
    // over. A batch this size stays a job of some milliseconds.
    int historyBatchSize = 500;
    // Contacts that follow a written contact within this window are written together.
    std::chrono::milliseconds contactWindow{100};
    // The wait before a chat whose newest message was missing is fetched again.
    std::chrono::milliseconds staleHeadRefetchDelay{8000};
    // A write that fails (a busy or full disk, a constraint) is kept, with
    // every write queued after it, and tried again after this wait, doubled
    // after each failure up to 32 times as long...
    std::chrono::milliseconds writeRetryDelay{1000};
    // ...for this many tries in all. Then it is given up, the writes behind
    // it go on, and what it held is fetched again.
    int writeAttempts = 5;
    // While a pull cut short by a full disk waits for its next run, a small
    // write tries this often whether there is room again, so that the pull
    // need not wait out its back-off.
    std::chrono::milliseconds storageProbeInterval{3000};
    // A message the user sent whose own event has not been written this long
    // after the send's answer is fetched with its chat's newest messages...
    std::chrono::milliseconds sentMessageGrace{300};
    // ...this many of them, asked again after this wait while the page
    // lacks it, for this many tries in all.
    int sentMessagePageLimit = 20;
    std::chrono::milliseconds sentMessageRetryDelay{1000};
    int sentMessageAttempts = 5;
};

// The one writer of the cache's chat tables (accounts, chats, messages,
// contacts, send ledger). It pulls from the sidecar (account, contacts, the
// chat list, a chat's newest messages, full-history requests) and follows its
// event stream, and runs every resulting write as one task of a single serial
// queue, so the cache sees one writer doing one thing at a time, in the order
// the work was asked for. History messages are written in batches, contacts
// in short windows, a live message at once in a transaction of its own.
//
// Every returned task completes when its queued work has finished, whether
// that work succeeded or not: a failing task is logged and the queue goes on.
// A failing write is not dropped: it is kept and tried again (see
// NuvraChatCacheSyncTimings::writeRetryDelay), and the writes and tasks
// queued after it wait for it, so that an older report is never written over
// a newer one.
// The engine does not own the APIs, the database or the event stream; they
// must outlive it until dispose() has completed.
class NuvraChatCacheSyncEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultChatLimit = 80;
    static constexpr int defaultMessageLimit = 1000;
    // Every full-history request asks for ten years.
    static constexpr int fullHistoryDays = 3650;

    NuvraChatCacheSyncEngine(NuvraChatRuntimeDescriptorApi &accountApi, NuvraChatFullHistoryDataApi &dataApi,
                             NuvraChatLocalDb &db, Stream<SidecarEvent> events, NuvraChatCacheSyncTimings timings = {},
                             QObject *parent = nullptr);
    ~NuvraChatCacheSyncEngine() override;

    // The first call starts following the event stream and queues the initial
    // reconcile (account, contacts, chats, sparse-cache check); it completes
    // when that has run. Later calls, and calls after dispose(), do nothing.
    QCoro::Task<> start();
    // Account, contacts, the newest chatLimit chats (0: the sidecar's whole
    // list), then the sparse-cache check, as one queued task.
    QCoro::Task<> reconcileAll(int chatLimit);
    // The newest limit chats.
    QCoro::Task<> reconcileChatsHead(int limit);
    // The chat's newest limit messages.
    QCoro::Task<> reconcileChat(QString chatId, int limit = defaultMessageLimit);
    // Writes the pending history and contact batches, then takes no further
    // events or tasks, skips the tasks still waiting and waits for the running
    // task and the two batch writes; kept writes that failed get one last
    // try. Nothing runs after it completes.
    QCoro::Task<> dispose();
    // The event stream has (re)connected: the sidecar answers again. When a
    // fetch of the last reconcile failed (a sidecar that was late or
    // restarting), or the stream could not resume where it had been (it
    // dropped before its first event), the full reconcile is queued again,
    // once.
    void noteEventStreamOpened(bool missedWithoutResume = false);
    // Follows the bus that this engine's events come from: each opening of
    // its stream is noted (above), and until the first one a full history
    // is held back: the sidecar sends it only to the streams open when it
    // does, and a stream opened later starts at its next event.
    void followEventBus(SidecarEventBus &bus);
    // The sidecar took a message that the user sent to the chat (the send's
    // answer, with the message's id when it gave one). The message must show
    // at once, also while its event waits behind a history flood or the event
    // stream does not answer: unless its event has been written by
    // sentMessageGrace, the chat's newest messages are fetched and written
    // ahead of everything queued.
    // A sidecar may list the message on its pages under another id than its
    // answer gave. With the send's text and the time it began, the first own
    // message of the chat that a page lists with that text, at that time or
    // later, under an id the cache does not know, is written as the sent
    // message (once per send; later pages list it under the same id).
    void noteMessageSent(const QString &chatId, const std::optional<QString> &messageId, const QString &text = {},
                         const QDateTime &sentAt = {});
    // What becomes of the messages the sidecar took: its reports of them,
    // and the sent messages still missing once the tries above ended.
    Stream<NuvraChatSendOutcome> sendOutcomes() const { return m_sendOutcomes.stream(); }
    // The event of this sent message has not been written since the send
    // was noted: the grace's end fetches its chat.
    bool awaitsSentMessageEvent(const QString &messageId) const { return m_sentAwaitingWrite.contains(messageId); }

    bool isStarted() const { return m_started; }
    // The last write that reached the database failed for a full disk.
    bool isDiskFull() const { return m_diskFull; }
    bool isDisposed() const { return m_disposed; }

signals:
    // Writes that kept failing were given up (their chats are fetched again
    // from the sidecar); the app tells the user, since the cache is behind.
    void writesGivenUp(int count);
    // Writes fail because the disk is full (true), or one was stored again
    // after that (false): the cache is not keeping up meanwhile.
    void diskFullChanged(bool full);

private:
    using TaskFactory = std::function<QCoro::Task<>()>;
    using WriteFn = std::function<void(detail::NuvraChatCacheSyncWriter &)>;

    // A queued task: a coroutine that may fetch, wait and write, or a write
    // that is one database job and nothing else.
    struct QueuedTask {
        TaskFactory run;
        WriteFn write;
        bool inTransaction = false;
        Completion<void> done;
        // The batch writes that dispose() hands over still run.
        bool runsAfterDispose = false;
        // What the write holds: fetched again should it have to be given up.
        detail::NuvraChatRefetchScope refetch;
    };

    // A write that failed, or is queued behind one that did, kept on the
    // database thread until it is written or given up.
    struct HeldWrite {
        WriteFn write;
        bool inTransaction = false;
        Completion<void> done;
        detail::NuvraChatRefetchScope refetch;
        int failures = 0;
    };
    struct HeldWrites;

    // Sent messages whose page is awaited that are kept: a page normally
    // lists a send soon after it, and an old one is given up.
    static constexpr size_t kSentClaimsKept = 32;
    // A sent message as its page may list it under another id.
    struct SentClaim {
        QString chatId;
        QString messageId;
        QString text;
        QDateTime sentAt;
    };
    // What a page write made of the sent messages: listed under their own
    // id (listedId empty) or under listedId.
    struct ClaimMatch {
        QString messageId;
        QString listedId;
    };
    static std::vector<ClaimMatch> matchSentClaims(detail::NuvraChatCacheSyncWriter &writer,
                                                   const std::vector<SentClaim> &claims,
                                                   QList<NuvraChatMessage> &messages);

    // History messages waiting for their batch, and the chats that came with
    // them: one per id, a later chat object replacing an earlier one, the
    // first fixing the order (a flood brings its chat with every message).
    struct PendingHistoryBatch {
        std::vector<NuvraChatMessage> messages;
        std::vector<NuvraChatChat> chats;
        QHash<QString, qsizetype> chatIndex;
    };

    // The serial queue.
    Completion<void> enqueueCacheTask(TaskFactory task, bool runsAfterDispose = false);
    Completion<void> enqueueCacheWrite(WriteFn write, bool inTransaction, bool runsAfterDispose = false,
                                       detail::NuvraChatRefetchScope refetch = {});
    Completion<void> enqueue(QueuedTask task);
    QCoro::Task<> pumpQueue();
    void startPump();

    // Failed writes.
    // returned completes once the database thread has run the job, whatever
    // became of the write.
    QCoro::Task<> runQueuedWrite(QueuedTask task, Completion<void> returned);
    void scheduleHeldWriteRetry(int failures);
    // A write was stored, or failed (for a full disk or not).
    void noteWriteOutcome(bool wrote, bool diskFull);
    QCoro::Task<> retryHeldWrites();
    // Fetches again what given-up writes held (m_refetch): the chat rows
    // first, and only once they are stored the rest, so that no message is
    // written under a chat the list lacks. What fails stays marked.
    QCoro::Task<> refetchGivenUp();
    // Fetches what one mark of m_refetch stands for; the mark stays unless
    // it was fetched and stored. True when it was.
    QCoro::Task<bool> refetchMarked(bool detail::NuvraChatRefetchScope::*mark, std::function<QCoro::Task<bool>()> fetch,
                                    QString what);
    // The account fetched and stored.
    QCoro::Task<bool> refetchAccount();
    // The sidecar's whole chat list written over the cache's rows, nothing
    // deleted: brings back the chats of writes that were given up. True when
    // it was fetched and stored.
    QCoro::Task<bool> restoreChatRows();
    // The chat's messages back to `since` (invalid: its newest page), in
    // pages that grow until they reach it or hold the whole chat.
    QCoro::Task<> refetchChatMessages(QString chatId, QDateTime since);

    // A pull's own write counts like a queued one: stored, or failed (a full
    // disk says so). A storage failure (a full or failing disk, a file held
    // past the busy timeout) also fails the pull, which runs again later.
    // Instantiated for writes that give nothing and for a QString.
    template <typename T> QCoro::Task<T> storePulled(QCoro::Task<T> write);
    void notePullStorageFailure(bool diskFull);
    // One small write while a pull waits for room: stored, the pull runs now.
    QCoro::Task<> probeStorage();

    // Pulls; each runs inside a queued task.
    QCoro::Task<> initialReconcile(int chatLimit);
    QCoro::Task<> reconcileAccountState();
    // Whether the account was fetched and stored, and stored as connected.
    enum class AccountPull { notFetched, connected, notConnected };
    QCoro::Task<AccountPull> fetchAndStoreAccountState();
    // True when the contacts were fetched (and stored, when there were any).
    QCoro::Task<bool> reconcileContacts();
    // accountConnected: this same reconcile has just fetched the account and
    // it is connected; only then may a complete list delete the chats it lacks.
    QCoro::Task<> reconcileChats(int limit, bool accountConnected);
    QCoro::Task<> reconcileChatMessages(QString chatId, int limit);
    // Fetches and writes the chat's newest limit messages and gives them
    // back; a failed write marks the chat to be fetched again.
    QCoro::Task<QList<NuvraChatMessage>> pullChatPage(QString chatId, int limit);
    // Writes a page of one chat's messages as fetched (a message that names
    // no chat belongs to it) and moves the chats forward to their newest.
    QCoro::Task<> writeChatPage(const QString &chatId, QList<NuvraChatMessage> &messages);
    QCoro::Task<> softReconcile(int chatLimit = defaultChatLimit);
    QCoro::Task<> reconcileForReset(Json payload);
    QCoro::Task<> hardResetAndReconcile();

    // Full-history requests.
    QCoro::Task<> requestFullHistoryIfSparse();
    // Asks for the full history, or holds the request until the event stream
    // first opens (see followEventBus).
    QCoro::Task<> requestFullHistory();
    QCoro::Task<> requestHeldFullHistory();
    QCoro::Task<> requestFullHistoryForStaleMessageHeads(QStringList chatIds);
    void refetchStaleHeadLater(const QString &chatId);
    QCoro::Task<> refetchStaleHead(QString chatId);

    // Events.
    void onEvent(const SidecarEvent &event);
    void dispatchEvent(const SidecarEvent &event);
    void handleMessageEvent(const SidecarEvent &event, bool coalesce);
    void handleChatEvent(const Json &payload);
    void handleContactEvent(const Json &payload);
    void handleHistorySyncBatchEvent(const Json &payload);
    void handleAccountStateEvent(const Json &payload, std::optional<bool> fallbackCanSend,
                                 const QString &fallbackState);
    void handleAuthStateEvent(const Json &payload);
    void handleReceiptEvent(const Json &payload);
    void handleChatReadEvent(const Json &payload);
    void handleSendLedgerEvent(const QString &type, const Json &payload);
    void queueAccountStateUpsert(const Json &payload, std::optional<bool> fallbackCanSend,
                                 const QString &fallbackState);
    void queueReadMark(const QString &chatId, const QDateTime &time, bool isRead);

    // Sent messages.
    QCoro::Task<> bringSentMessage(QString chatId, QString messageId);
    QCoro::Task<> markSentMessageWritten(Completion<void> write, QString messageId);

    // Batching.
    void enqueueHistoryMessageUpsert(NuvraChatMessage message, std::optional<NuvraChatChat> chat);
    void flushPendingHistoryMessageUpserts(bool runsAfterDispose = false);
    // Lets go of the history batches the database thread is done with.
    void releaseWrittenHistoryBatches();
    bool hasPendingHistoryFor(const NuvraChatMessage &message) const;
    void enqueueContactBatch(QList<NuvraChatContact> contacts, bool runsAfterDispose = false);
    void flushPendingContactUpserts(bool runsAfterDispose = false);

    NuvraChatRuntimeDescriptorApi &m_accountApi;
    NuvraChatFullHistoryDataApi &m_dataApi;
    NuvraChatLocalDb &m_db;
    const Stream<SidecarEvent> m_events;
    const NuvraChatCacheSyncTimings m_timings;

    Subscription m_eventSubscription;
    std::deque<QueuedTask> m_queue;
    bool m_pumping = false;
    // The pump stopped at a write with kWriteJobsAhead jobs on the database
    // thread; it starts again once one of them has run.
    bool m_pumpAwaitsWrite = false;
    // Completes when the last queued task has finished.
    Completion<void> m_tail;
    // Completes when the last write handed to the database thread has finished.
    Completion<void> m_lastWrite;
    // The writes handed to the database thread whose jobs have not run yet,
    // oldest first (see pumpQueue).
    std::deque<Completion<void>> m_writeJobs;

    QList<NuvraChatContact> m_pendingContacts;
    PendingHistoryBatch m_pendingHistory;
    // History batches handed to the database thread, let go here once it has
    // let go of them (see releaseWrittenHistoryBatches).
    std::deque<std::shared_ptr<const PendingHistoryBatch>> m_sentHistoryBatches;
    QTimer m_contactWindowTimer;
    QTimer m_historyFlushTimer;

    qint64 m_lastSessionGeneration = -1;
    bool m_connectedSeen = false;
    // A fetch of a reconcile failed since the last full reconcile began.
    bool m_pullFailed = false;
    // A pull whose write failed for storage runs again after this timer,
    // its wait doubled with each such failure in a row; the first write
    // stored after a full disk runs it at once.
    QTimer m_pullRetryTimer;
    int m_pullStorageFailures = 0;
    // Meanwhile, after a full disk, tries a small write now and then.
    QTimer m_storageProbeTimer;
    bool m_probingStorage = false;
    bool m_sparseHistoryRequested = false;
    // The event stream has opened at least once (sources that do not say
    // count as open); a full history asked for before is held until then.
    bool m_eventStreamOpened = true;
    bool m_fullHistoryHeld = false;
    QSet<QString> m_staleHeadRequestedChatIds;
    // Shared with the write jobs on the database thread.
    std::shared_ptr<HeldWrites> m_heldWrites;
    QTimer m_writeRetryTimer;
    bool m_retryingHeldWrites = false;
    // The last write that reached the database failed for a full disk.
    bool m_diskFull = false;
    // What given-up writes held (and chats whose fetched messages could not
    // be written): fetched again until that succeeds.
    detail::NuvraChatRefetchScope m_refetch;
    // Ids of messages the user sent whose event has not been written yet.
    QSet<QString> m_sentAwaitingWrite;
    // Sent messages that no page has listed yet, newest last (at most
    // kSentClaimsKept), and the ids pages list them under where those differ.
    std::vector<SentClaim> m_sentClaims;
    QHash<QString, QString> m_sentIdsByListedId;
    StreamController<NuvraChatSendOutcome> m_sendOutcomes;
    bool m_started = false;
    bool m_disposed = false;
};

} // namespace nuvra_chat
