// The message window of the selected conversation in cache mode: which chat
// ids form the conversation, the four message watches, the one fetch per
// window (hydration), the settle period and the refetch of a stale head.

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "model/nuvra_chat_sameness.h"
#include "nuvra_chat_data_controller.h"
#include "nuvra_chat_data_controller_private.h"

#include <QPointer>

namespace nuvra_chat
{

// The key joins the ids in the order given and adds the limit, so ids a and b with a limit of 50
// give "a,b:50". A larger limit or another id order is therefore a different window, with its own
// fetch and its own settle timer.
QString NuvraChatDataController::localMessageWindowKey(const QStringList &chatIds) const
{
    return chatIds.join(QLatin1Char(',')) + QLatin1Char(':') + QString::number(m_messageWindowLimit);
}

// Loading is true while the id lookup or the first rows are outstanding, and after that while the
// current window is being fetched or is settling. Both sets can hold keys of windows left earlier,
// so only the key of the present ids and limit is tested.
bool NuvraChatDataController::isHydratingSelectedMessages() const
{
    if (trimmedSelectedChatId().isEmpty())
        return false;
    if (m_sourceIdsPending || m_awaitingLocalMessages)
        return true;
    const QStringList ids = selectedMessageChatIds();
    if (ids.isEmpty())
        return false;
    const QString key = localMessageWindowKey(ids);
    return m_hydratingWindowKeys.contains(key) || m_settlingWindowKeys.contains(key);
}

// The hydrate argument counts only on the path without a chat id watch. With a watch, the fetch is
// put off until applyChatIds has the ids.
void NuvraChatDataController::resubscribeSelectedChatSourceIds(bool hydrate)
{
    m_subscriptions->chatIds.cancel();
    const QString id = trimmedSelectedChatId();
    if (!id.isEmpty() && hasChatIdsWatch()) {
        // Must be set before the lookup answers: applyChatIds reads it to start the fetch even
        // when the answer is the same single id that is already shown.
        m_sourceIdsPending = true;
        m_selectedChatSourceIds = nuvraChatNormalizeAiContextChatIds({id});
        m_awaitingLocalMessages = true;
        // The chat's own messages show while its linked chats are looked up;
        // the first answer of the lookup fetches the whole conversation.
        resubscribeMessagesStream(false);
        m_subscriptions->chatIds = m_hook->watchChatIdsForChat(id).listen(
            this, StreamListener<QStringList>{
                      [this, id](const QStringList &ids) { applyChatIds(id, ids); },
                      [](std::exception_ptr error) { detail::logWatchFailure("conversation ids", error); },
                      {}});
        return;
    }
    m_sourceIdsPending = false;
    if (!id.isEmpty()) {
        // With no watch to supply ids, the known ones are kept and the selected id is put in front
        // of them.
        m_selectedChatSourceIds = nuvraChatNormalizeAiContextChatIds(QStringList{id} + m_selectedChatSourceIds);
    } else {
        m_selectedChatSourceIds.clear();
        clearContextWindowCounts();
    }
    resubscribeMessagesStream(hydrate);
}

void NuvraChatDataController::applyChatIds(const QString &forChatId, const QStringList &emitted)
{
    // The id was captured when the lookup started, so an answer for a chat that is no longer
    // selected is dropped here.
    if (m_disposed || trimmedSelectedChatId() != forChatId)
        return;
    const QStringList ids = nuvraChatNormalizeAiContextChatIds(QStringList{forChatId} + emitted);
    const bool wasPending = m_sourceIdsPending;
    m_sourceIdsPending = false;
    const bool changed = !detail::sameStrings(ids, m_selectedChatSourceIds);
    // Another set of ids is another conversation: the limit returns to its first step, and the
    // messages and counts of the old set are dropped before the new watches start.
    if (changed) {
        m_selectedChatSourceIds = ids;
        m_messageWindowLimit = messageWindowStep;
        clearShownMessages();
        clearContextWindowCounts();
        m_awaitingLocalMessages = true;
    }
    // A repeated answer with unchanged ids does nothing. The first answer always passes, because
    // the watches made during the lookup were started without a fetch.
    if (changed || wasPending) {
        notify();
        resubscribeMessagesStream(true);
    }
}

void NuvraChatDataController::resubscribeMessagesStream(bool hydrate)
{
    // Cancelling comes before the early returns, so no watch of the previous window stays active
    // when there is no hook or no id.
    m_subscriptions->cancelMessageWatches();
    if (!m_hook)
        return;
    if (trimmedSelectedChatId().isEmpty())
        m_selectedChatSourceIds.clear();
    const QStringList ids = selectedMessageChatIds();
    if (ids.isEmpty()) {
        clearShownMessages();
        // No watch is made on this path, so no first rows would arrive to clear the flag.
        m_awaitingLocalMessages = false;
        notify();
        return;
    }
    // Computed once and captured by the row listener, so arriving rows end the settle period of
    // the window they were read for, even if the limit has changed since.
    const QString key = localMessageWindowKey(ids);
    m_awaitingLocalMessages = true;
    if (hydrate)
        detach(hydrateLocalMessageWindow(ids), QStringLiteral("Fetching the conversation"));

    auto &subs = *m_subscriptions;
    // The window first: the database runs the watches' first reads in the
    // order they are made, and the messages are what the screen waits for.
    subs.messagesHead =
        m_hook->watchMessagesHead(ids, m_messageWindowLimit, m_messageTypeFilter, m_messageSearchQuery)
            .listen(this, StreamListener<std::vector<CachedMessage>>{
                              [this, key](const std::vector<CachedMessage> &rows) { applyMessageRows(key, rows); },
                              [](std::exception_ptr error) { detail::logWatchFailure("messages", error); },
                              {}});
    subs.messageCount = m_hook->watchMessageCount(ids).listen(
        this, StreamListener<qint64>{[this, ids](const qint64 &count) {
                                         // The ids are compared again on delivery, because the
                                         // selection can move on while this listener still exists.
                                         // An unchanged count does not notify.
                                         if (m_disposed || !detail::sameStrings(ids, selectedMessageChatIds()) ||
                                             m_messageCount == count)
                                             return;
                                         m_messageCount = count;
                                         notify();
                                     },
                                     [](std::exception_ptr error) { detail::logWatchFailure("message count", error); },
                                     {}});
    if (m_remoteEnabled) {
        // Only a change to stale fetches: a head that stays stale (the
        // runtime's newest message is simply older than the chat says)
        // would otherwise be fetched again after every write of the cache.
        auto wasStale = std::make_shared<bool>(false);
        subs.headStale = m_hook->watchMessageHeadStale(ids).listen(
            this, StreamListener<bool>{[this, ids, wasStale](const bool &stale) {
                                           // The values false, true, true, false, true start two
                                           // fetches, one at each step from false to true. The
                                           // flag starts as false, so a first answer of true also
                                           // fetches. It is updated before the checks below, so a
                                           // skipped change is still remembered.
                                           const bool turnedStale = stale && !*wasStale;
                                           *wasStale = stale;
                                           if (m_disposed || !turnedStale ||
                                               !detail::sameStrings(ids, selectedMessageChatIds()))
                                               return;
                                           rehydrateStaleLocalMessageWindow(ids);
                                       },
                                       [](std::exception_ptr error) { detail::logWatchFailure("head", error); },
                                       {}});
    }
    subs.typeCounts =
        m_hook->watchTypeCounts(ids, m_messageSearchQuery)
            .listen(this, StreamListener<std::vector<CachedMessageTypeCount>>{
                              [this](const std::vector<CachedMessageTypeCount> &rows) {
                                  if (m_disposed)
                                      return;
                                  QList<NuvraChatMessageTypeCount> counts;
                                  for (const auto &row : rows)
                                      counts.append(m_hook->typeCountRowToModel(row));
                                  if (detail::sameNuvraChatMessageTypeCounts(counts, *m_messageTypeCounts))
                                      return;
                                  // The list is replaced and not edited, so whoever holds the old
                                  // pointer keeps an unchanged list.
                                  m_messageTypeCounts =
                                      std::make_shared<const QList<NuvraChatMessageTypeCount>>(std::move(counts));
                                  notify();
                              },
                              [](std::exception_ptr error) { detail::logWatchFailure("type counts", error); },
                              {}});
}

void NuvraChatDataController::applyMessageRows(const QString &windowKey, const std::vector<CachedMessage> &rows)
{
    if (m_disposed)
        return;
    // Both old states are read before they are cleared, because the comparison below needs them.
    const bool wasAwaiting = m_awaitingLocalMessages;
    m_awaitingLocalMessages = false;
    const bool wasSettling = clearLocalMessageWindowSettle(windowKey);
    QList<NuvraChatMessage> mapped;
    mapped.reserve(qsizetype(rows.size()));
    for (const auto &row : rows)
        mapped.append(m_hook->messageRowToModel(row));
    QList<NuvraChatMessage> messages = publishableMessages(mapped);
    // Equal rows are skipped only if no loading state ended. For an empty conversation the new
    // list equals the empty one on show, and this notify is what ends the loading display.
    if (detail::sameNuvraChatMessages(messages, *m_messages) && !wasAwaiting && !wasSettling)
        return;
    m_messages = std::make_shared<const QList<NuvraChatMessage>>(std::move(messages));
    notify();
    settleUnconfirmedSends();
    detach(maybeMarkSelectedChatRead(), QStringLiteral("Marking the conversation read"));
}

// The ids are taken by value because the coroutine outlives the call that started it.
QCoro::Task<> NuvraChatDataController::hydrateLocalMessageWindow(QStringList chatIds)
{
    if (!m_hook || !m_hook->reconcileChats)
        co_return;
    const QString key = localMessageWindowKey(chatIds);
    // One fetch per window: a key that is already fetched or still in flight ends the call here.
    if (m_hydratedWindowKeys.contains(key) || m_hydratingWindowKeys.contains(key))
        co_return;
    clearLocalMessageWindowSettle(key);
    m_hydratingWindowKeys.insert(key);
    notify();

    // The controller can be destroyed during the wait. The pointer then reads null, and no member
    // may be touched after co_await before it is checked.
    QPointer<NuvraChatDataController> self(this);
    try {
        auto fetch = m_hook->reconcileChats(chatIds, m_messageWindowLimit);
        co_await std::move(fetch);
        if (self)
            m_hydratedWindowKeys.insert(key);
    } catch (...) {
        // Not recorded as fetched: the next resubscription tries again.
    }
    if (!self)
        co_return;
    // Removed after success and failure alike; otherwise a failed window would stay loading and
    // could not be fetched again.
    m_hydratingWindowKeys.remove(key);
    if (m_disposed)
        co_return;
    // The fetch can end before the watch delivers its rows. If the current window still shows
    // nothing, its key moves to the settling set before notify, so the loading state has no gap
    // between fetch and rows.
    if (m_messages->isEmpty() && key == localMessageWindowKey(selectedMessageChatIds()))
        settleLocalMessageWindow(key);
    else
        clearLocalMessageWindowSettle(key);
    notify();
}

void NuvraChatDataController::rehydrateStaleLocalMessageWindow(const QStringList &chatIds)
{
    if (m_disposed || !m_remoteEnabled || chatIds.isEmpty())
        return;
    // Without this removal hydrateLocalMessageWindow would return at once. A fetch of the same
    // window that is still in flight is not doubled, since its key stays in the hydrating set.
    m_hydratedWindowKeys.remove(localMessageWindowKey(chatIds));
    // For ids a and b the prefix is "a,b:aictx:", which drops the keys of exactly this id list,
    // whatever follows the prefix.
    const QString aiPrefix = chatIds.join(QLatin1Char(',')) + QStringLiteral(":aictx:");
    m_aiContextHydratedKeys.removeIf([&aiPrefix](const QString &key) { return key.startsWith(aiPrefix); });
    detach(hydrateLocalMessageWindow(chatIds), QStringLiteral("Fetching the conversation"));
}

void NuvraChatDataController::settleLocalMessageWindow(const QString &key)
{
    m_settlingWindowKeys.insert(key);
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(m_timings.settleDelay);
    connect(timer.get(), &QTimer::timeout, this, [this, key] {
        // The timer is destroyed later: this runs inside its signal.
        if (auto found = m_settleTimers.find(key); found != m_settleTimers.end()) {
            // Release takes the timer out of the map's ownership, so erasing the entry does not
            // delete it while its own signal is running.
            found->second.release()->deleteLater();
            m_settleTimers.erase(found);
        }
        if (m_settlingWindowKeys.remove(key) && !m_disposed)
            notify();
    });
    timer->start();
    // The map owns the timer. Storing a second one under the same key destroys the first, which
    // then no longer fires.
    m_settleTimers[key] = std::move(timer);
}

// Erasing the entry destroys the timer and so stops it. The result tells applyMessageRows whether
// a settle period was cut short and has to be published.
bool NuvraChatDataController::clearLocalMessageWindowSettle(const QString &key)
{
    m_settleTimers.erase(key);
    return m_settlingWindowKeys.remove(key);
}

void NuvraChatDataController::clearLocalMessageWindowSettles()
{
    m_settleTimers.clear();
    m_settlingWindowKeys.clear();
}

// After this the next hydrateLocalMessageWindow call for a window fetches again. Nothing is
// fetched or notified here; that is left to the caller.
void NuvraChatDataController::invalidateLocalMessageHydration()
{
    m_hydratedWindowKeys.clear();
    m_hydratingWindowKeys.clear();
    m_aiContextHydratedKeys.clear();
    clearLocalMessageWindowSettles();
}

} // namespace nuvra_chat
