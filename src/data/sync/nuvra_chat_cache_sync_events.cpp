// How the engine turns sidecar events into queued cache work, and how it
// groups the floods of history messages and contacts into batches.
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_sync_engine.h"
#include "nuvra_chat_cache_sync_log.h"
#include "nuvra_chat_cache_sync_payloads.h"
#include "nuvra_chat_cache_sync_writer.h"

#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

using detail::NuvraChatCacheSyncWriter;
// Event types are the sidecar's text; a log line keeps only a short piece.
QString loggedType(const QString &type)
{
    return truncateUtf16(type, 64);
}

// A message's time as the limit of a fetch back in its chat; none when the
// sidecar gave none.
QDateTime usableTimeOrNone(const QDateTime &time)
{
    return detail::hasUsableTime(time) ? time : QDateTime();
}

} // namespace

void NuvraChatCacheSyncEngine::onEvent(const SidecarEvent &event)
{
    if (m_disposed)
        return;
    try {
        dispatchEvent(event);
    } catch (const std::exception &error) {
        // A member of the wrong kind drops this event; the next one is
        // handled as usual.
        qCWarning(logSync).noquote() << QStringLiteral("Dropped a sidecar \"%1\" event: %2")
                                            .arg(loggedType(event.type), userFacingMessage(error));
    }
}

void NuvraChatCacheSyncEngine::dispatchEvent(const SidecarEvent &event)
{
    const QString &type = event.type;
    const Json &payload = event.payload;
    if (event.isSyncReset()) {
        enqueueCacheTask([this, payload] { return reconcileForReset(payload); });
    } else if (type == QLatin1String("history_message")) {
        handleMessageEvent(event, /*coalesce=*/true);
    } else if (type == QLatin1String("message")) {
        handleMessageEvent(event, /*coalesce=*/false);
    } else if (type == QLatin1String("group_info")) {
        handleChatEvent(payload);
    } else if (type == QLatin1String("contact_upsert")) {
        handleContactEvent(payload);
    } else if (type == QLatin1String("history_sync_batch")) {
        handleHistorySyncBatchEvent(payload);
    } else if (type == QLatin1String("connected")) {
        handleAccountStateEvent(payload, true, QStringLiteral("connected"));
        // One task, so that its chats reconcile knows what its own account
        // fetch found.
        enqueueCacheTask([this] { return initialReconcile(defaultChatLimit); });
    } else if (type == QLatin1String("logged_out")) {
        handleAccountStateEvent(payload, false, QStringLiteral("logged_out"));
        enqueueCacheTask([this] { return softReconcile(); });
    } else if (type == QLatin1String("auth.state")) {
        handleAuthStateEvent(payload);
    } else if (type == QLatin1String("receipt")) {
        handleReceiptEvent(payload);
    } else if (type == QLatin1String("chat_read")) {
        handleChatReadEvent(payload);
    } else if (type == QLatin1String("send.sent") || type == QLatin1String("send.failed")) {
        handleSendLedgerEvent(type, payload);
    }
}

void NuvraChatCacheSyncEngine::handleMessageEvent(const SidecarEvent &event, bool coalesce)
{
    // The bus has read the records on its parser thread; another source
    // leaves them to this thread.
    NuvraChatMessage message;
    std::optional<NuvraChatChat> chat;
    if (event.messageRecords) {
        message = event.messageRecords->message;
        if (message.id.isEmpty())
            return;
        chat = event.messageRecords->chat;
    } else {
        const Json &messageJson = member(event.payload, "message");
        if (!messageJson.is_object())
            return;
        message = NuvraChatMessage::fromJson(messageJson);
        if (message.id.isEmpty())
            return;
        if (const Json &chatJson = member(event.payload, "chat"); chatJson.is_object())
            chat = NuvraChatChat::fromJson(chatJson);
    }
    if (coalesce) {
        enqueueHistoryMessageUpsert(std::move(message), std::move(chat));
        return;
    }
    // An older copy of this chat's messages waiting in the batch must not be
    // written over the live one: it goes first.
    if (hasPendingHistoryFor(message))
        flushPendingHistoryMessageUpserts();
    detail::NuvraChatRefetchScope refetch;
    refetch.chatRows = true;
    refetch.addMessages(message.chatId, usableTimeOrNone(message.timestamp));
    const Completion<void> written = enqueueCacheWrite(
        [message, chat](NuvraChatCacheSyncWriter &writer) {
            if (chat && !chat->id.isEmpty())
                writer.upsertChat(*chat);
            if (!message.chatId.isEmpty())
                writer.bumpChatLastMessage(message.chatId, message.timestamp);
            writer.upsertMessage(message);
        },
        /*inTransaction=*/true, /*runsAfterDispose=*/false, std::move(refetch));
    if (m_sentAwaitingWrite.contains(message.id))
        detach(markSentMessageWritten(written, message.id), QStringLiteral("Cache sync sent message"));
}

void NuvraChatCacheSyncEngine::noteMessageSent(const QString &chatId, const std::optional<QString> &messageId,
                                               const QString &text, const QDateTime &sentAt)
{
    const QString chat = trimWs(chatId);
    if (m_disposed || chat.isEmpty())
        return;
    const QString id = trimWs(messageId.value_or(QString()));
    if (!id.isEmpty())
        m_sentAwaitingWrite.insert(id);
    if (!id.isEmpty() && !trimWs(text).isEmpty() && sentAt.isValid()) {
        // Message times may be whole seconds: the second the send began counts.
        const QDateTime from = QDateTime::fromSecsSinceEpoch(sentAt.toSecsSinceEpoch(), Qt::UTC);
        m_sentClaims.push_back(SentClaim{chat, id, trimWs(text), from});
        if (m_sentClaims.size() > kSentClaimsKept)
            m_sentClaims.erase(m_sentClaims.begin());
    }
    // A timer of the engine's own: it goes with the engine.
    QTimer::singleShot(m_timings.sentMessageGrace, this, [this, chat, id] {
        if (m_disposed || (!id.isEmpty() && !m_sentAwaitingWrite.contains(id)))
            return;
        detach(bringSentMessage(chat, id), QStringLiteral("Cache sync sent message"));
    });
}

QCoro::Task<> NuvraChatCacheSyncEngine::markSentMessageWritten(Completion<void> write, QString messageId)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    co_await write.wait();
    if (self)
        m_sentAwaitingWrite.remove(messageId);
}

QCoro::Task<> NuvraChatCacheSyncEngine::bringSentMessage(QString chatId, QString messageId)
{
    // Apart from the queue: what is queued (a flood of history, a slow pull)
    // must not hold up the message the user just sent. Every row merges by
    // its id, so it does not matter whether this page or the message's own
    // event is written first. A message that no page lists once the tries
    // end may never have been sent: whoever sent it is told.
    QPointer<NuvraChatCacheSyncEngine> self(this);
    const int attempts = std::max(1, m_timings.sentMessageAttempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // A failed fetch or write may have been the engine going away (its
        // client closed): it is not touched again once it has gone.
        if (attempt > 1 && self)
            co_await delayUnlessGone(this, m_timings.sentMessageRetryDelay);
        if (!self || m_disposed || (!messageId.isEmpty() && !m_sentAwaitingWrite.contains(messageId)))
            co_return;
        QList<NuvraChatMessage> messages;
        try {
            auto fetch = m_dataApi.fetchMessages(chatId, m_timings.sentMessagePageLimit);
            messages = co_await std::move(fetch);
        } catch (const std::exception &error) {
            qCDebug(logSync).noquote()
                << QStringLiteral("Fetching a chat for a sent message failed: %1").arg(userFacingMessage(error));
            continue;
        }
        if (!self || m_disposed)
            co_return;
        try {
            auto write = writeChatPage(chatId, messages);
            co_await std::move(write);
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote()
                << QStringLiteral("Writing a sent message failed: %1").arg(userFacingMessage(error));
            continue;
        }
        if (!self)
            co_return;
        // Found also when the page listed it under another id (written as it).
        const bool found = messageId.isEmpty() || std::any_of(messages.cbegin(), messages.cend(),
                                                              [&messageId](const NuvraChatMessage &message) {
                                                                  return message.id == messageId;
                                                              });
        if (found) {
            m_sentAwaitingWrite.remove(messageId);
            co_return;
        }
    }
    // Its own event may have been written meanwhile: then it was seen.
    if (!self || !m_sentAwaitingWrite.remove(messageId) || m_disposed)
        co_return;
    NuvraChatSendOutcome missing;
    missing.kind = NuvraChatSendOutcome::Kind::notSeen;
    missing.chatId = chatId;
    missing.messageId = messageId;
    m_sendOutcomes.add(std::move(missing));
}

bool NuvraChatCacheSyncEngine::hasPendingHistoryFor(const NuvraChatMessage &message) const
{
    if (!message.chatId.isEmpty() && m_pendingHistory.chatIndex.contains(message.chatId))
        return true;
    for (const NuvraChatMessage &pending : m_pendingHistory.messages) {
        if (pending.id == message.id || (!message.chatId.isEmpty() && pending.chatId == message.chatId))
            return true;
    }
    return false;
}

void NuvraChatCacheSyncEngine::enqueueHistoryMessageUpsert(NuvraChatMessage message, std::optional<NuvraChatChat> chat)
{
    if (m_disposed)
        return;
    PendingHistoryBatch &batch = m_pendingHistory;
    if (batch.messages.empty())
        batch.messages.reserve(size_t(std::max(1, m_timings.historyBatchSize)));
    batch.messages.push_back(std::move(message));
    if (chat && !chat->id.isEmpty()) {
        const auto found = batch.chatIndex.constFind(chat->id);
        if (found == batch.chatIndex.constEnd()) {
            batch.chatIndex.insert(chat->id, qsizetype(batch.chats.size()));
            batch.chats.push_back(std::move(*chat));
        } else {
            batch.chats[size_t(*found)] = std::move(*chat);
        }
    }
    if (int(batch.messages.size()) >= m_timings.historyBatchSize) {
        flushPendingHistoryMessageUpserts();
        return;
    }
    // Not restarted by later messages: a batch waits at most one delay
    // after its first message.
    if (!m_historyFlushTimer.isActive())
        m_historyFlushTimer.start();
}

void NuvraChatCacheSyncEngine::flushPendingHistoryMessageUpserts(bool runsAfterDispose)
{
    m_historyFlushTimer.stop();
    if (m_pendingHistory.messages.empty())
        return;
    auto batch = std::make_shared<const PendingHistoryBatch>(std::exchange(m_pendingHistory, {}));
    // The database thread, a flood's slowest, only drops its reference: the
    // records are freed on this thread once it has written them (see
    // releaseWrittenHistoryBatches).
    releaseWrittenHistoryBatches();
    m_sentHistoryBatches.push_back(batch);
    // Given up, each chat's messages are fetched back to its oldest here.
    detail::NuvraChatRefetchScope refetch;
    refetch.chatRows = true;
    for (const NuvraChatMessage &message : batch->messages)
        refetch.addMessages(message.chatId, usableTimeOrNone(message.timestamp));
    enqueueCacheWrite(
        [batch](NuvraChatCacheSyncWriter &writer) {
            // One write per chat however many of its messages the batch holds.
            for (const NuvraChatChat &chat : batch->chats)
                writer.upsertChat(chat);
            std::vector<const NuvraChatMessage *> messages;
            std::vector<std::pair<QString, QDateTime>> chatTimes;
            messages.reserve(batch->messages.size());
            chatTimes.reserve(batch->messages.size());
            for (const NuvraChatMessage &message : batch->messages) {
                messages.push_back(&message);
                chatTimes.emplace_back(message.chatId, message.timestamp);
            }
            writer.upsertMessages(messages);
            writer.bumpChatsToNewest(chatTimes);
        },
        /*inTransaction=*/true, runsAfterDispose, std::move(refetch));
}

void NuvraChatCacheSyncEngine::releaseWrittenHistoryBatches()
{
    while (!m_sentHistoryBatches.empty() && m_sentHistoryBatches.front().use_count() == 1)
        m_sentHistoryBatches.pop_front();
}

void NuvraChatCacheSyncEngine::handleChatEvent(const Json &payload)
{
    const Json &chatJson = member(payload, "chat");
    if (!chatJson.is_object())
        return;
    const NuvraChatChat chat = NuvraChatChat::fromJson(chatJson);
    if (chat.id.isEmpty())
        return;
    detail::NuvraChatRefetchScope refetch;
    refetch.chatRows = true;
    enqueueCacheWrite([chat](NuvraChatCacheSyncWriter &writer) { writer.upsertChat(chat); }, false, false,
                      std::move(refetch));
}

void NuvraChatCacheSyncEngine::handleContactEvent(const Json &payload)
{
    const Json &contactJson = member(payload, "contact");
    if (!contactJson.is_object())
        return;
    const NuvraChatContact contact = NuvraChatContact::fromJson(contactJson);
    if (contact.id.isEmpty())
        return;
    // The first contact of a quiet period is written at once; those that
    // follow within the window wait for it to close.
    if (m_contactWindowTimer.isActive()) {
        m_pendingContacts.append(contact);
        return;
    }
    enqueueContactBatch({contact});
    m_contactWindowTimer.start();
}

void NuvraChatCacheSyncEngine::flushPendingContactUpserts(bool runsAfterDispose)
{
    m_contactWindowTimer.stop();
    if (!m_pendingContacts.isEmpty())
        enqueueContactBatch(std::exchange(m_pendingContacts, {}), runsAfterDispose);
}

void NuvraChatCacheSyncEngine::enqueueContactBatch(QList<NuvraChatContact> contacts, bool runsAfterDispose)
{
    const bool inTransaction = contacts.size() > 1;
    detail::NuvraChatRefetchScope refetch;
    refetch.contacts = true;
    enqueueCacheWrite(
        [contacts](NuvraChatCacheSyncWriter &writer) {
            for (const NuvraChatContact &contact : contacts)
                writer.upsertContact(contact);
        },
        inTransaction, runsAfterDispose, std::move(refetch));
}

void NuvraChatCacheSyncEngine::handleHistorySyncBatchEvent(const Json &payload)
{
    const std::optional<detail::NuvraChatHistorySyncBatch> batch = detail::historySyncBatchFromPayload(payload);
    if (!batch || (batch->chats.isEmpty() && batch->contacts.isEmpty()))
        return;
    detail::NuvraChatRefetchScope refetch;
    refetch.chatRows = !batch->chats.isEmpty();
    refetch.contacts = !batch->contacts.isEmpty();
    enqueueCacheWrite(
        [batch = *batch](NuvraChatCacheSyncWriter &writer) {
            for (const NuvraChatChat &chat : batch.chats)
                writer.upsertChat(chat);
            for (const NuvraChatContact &contact : batch.contacts)
                writer.upsertContact(contact);
        },
        /*inTransaction=*/true, /*runsAfterDispose=*/false, std::move(refetch));
}

void NuvraChatCacheSyncEngine::handleAccountStateEvent(const Json &payload, std::optional<bool> fallbackCanSend,
                                                       const QString &fallbackState)
{
    queueAccountStateUpsert(payload, fallbackCanSend, fallbackState);
}

void NuvraChatCacheSyncEngine::queueAccountStateUpsert(const Json &payload, std::optional<bool> fallbackCanSend,
                                                       const QString &fallbackState)
{
    detail::NuvraChatRefetchScope refetch;
    refetch.account = true;
    enqueueCacheWrite(
        [payload, fallbackCanSend, fallbackState](NuvraChatCacheSyncWriter &writer) {
            writer.upsertAccountState(payload, fallbackCanSend, fallbackState);
        },
        false, false, std::move(refetch));
}

void NuvraChatCacheSyncEngine::handleAuthStateEvent(const Json &payload)
{
    queueAccountStateUpsert(payload, std::nullopt, QString());
    const std::optional<detail::NuvraChatAuthStateReport> report = detail::authStateReportOf(payload);
    if (!report)
        return;
    // A generation the event does not give is unknown, not a change: only two
    // known, different generations mean a new session.
    const bool generationChanged = m_lastSessionGeneration > 0 && report->sessionGeneration &&
                                   *report->sessionGeneration != m_lastSessionGeneration;
    const bool becameConnected = report->state == QLatin1String("connected") && !m_connectedSeen;
    if (report->state == QLatin1String("connected"))
        m_connectedSeen = true;
    else if (report->state == QLatin1String("logged_out"))
        m_connectedSeen = false;
    if (report->sessionGeneration)
        m_lastSessionGeneration = *report->sessionGeneration;

    if (report->state == QLatin1String("logged_out") || generationChanged)
        enqueueCacheTask([this] { return softReconcile(); });
    else if (becameConnected)
        enqueueCacheTask([this] { return reconcileAccountState(); });
}

void NuvraChatCacheSyncEngine::handleReceiptEvent(const Json &payload)
{
    if (const auto mark = detail::readMarkFromReceipt(payload))
        queueReadMark(mark->chatId, mark->time, mark->isRead);
}

void NuvraChatCacheSyncEngine::handleChatReadEvent(const Json &payload)
{
    if (const auto mark = detail::readMarkFromChatRead(payload))
        queueReadMark(mark->chatId, mark->time, mark->isRead);
}

void NuvraChatCacheSyncEngine::queueReadMark(const QString &chatId, const QDateTime &time, bool isRead)
{
    enqueueCacheTask([db = &m_db, chatId, time, isRead] { return db->applyChatReadMark(chatId, time, isRead); });
}

void NuvraChatCacheSyncEngine::handleSendLedgerEvent(const QString &type, const Json &payload)
{
    const std::optional<detail::NuvraChatSendLedgerUpdate> update = detail::sendLedgerUpdateFromEvent(type, payload);
    if (!update)
        return;
    // The sidecar gives no way to fetch its ledger again: a given-up
    // report of it is lost, as the log says.
    enqueueCacheWrite([update = *update](NuvraChatCacheSyncWriter &writer) { writer.upsertSendLedger(update); }, false);
    NuvraChatSendOutcome outcome;
    outcome.kind =
        type == QLatin1String("send.failed") ? NuvraChatSendOutcome::Kind::failed : NuvraChatSendOutcome::Kind::sent;
    outcome.chatId = update->chatId;
    outcome.ledgerId = update->id;
    outcome.messageId = update->whatsAppMessageId;
    outcome.text = update->ledgerText;
    outcome.error = update->lastError;
    m_sendOutcomes.add(std::move(outcome));
}

} // namespace nuvra_chat
