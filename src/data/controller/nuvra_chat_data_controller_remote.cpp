// Loading, paging, search and counts: from the runtime's data API in remote
// mode, through the cache watches and the sync engine in cache mode.

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "model/nuvra_chat_dual_upload.h"
#include "database/cache/nuvra_chat_cache_queries.h"
#include "nuvra_chat_data_controller.h"
#include "nuvra_chat_data_controller_private.h"

#include <QPointer>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// How many own messages are fetched to check a conversation whose counts
// report none: the sidecar may leave them out.
constexpr int fromMeFallbackLimit = 15;

// Trims and lower-cases before comparing, so " Reaction " matches too. The count total and
// hasMoreRenderedMessages both leave reactions out through this test, which keeps the two numbers
// comparable.
bool isReactionType(const QString &type)
{
    return trimWs(type).toLower() == QLatin1String("reaction");
}

} // namespace

namespace detail
{

// Accepts the spellings with a space, an underscore or a hyphen, in any case.
// withFromMeCountFallback writes its own entry as "From me", which still matches here, so that
// entry stays out of the message total.
bool isFromMeTypeCount(const QString &type)
{
    const QString normalized = trimWs(type).toLower();
    return normalized == QLatin1String("from me") || normalized == QLatin1String("from_me") ||
           normalized == QLatin1String("from-me");
}

// Sums the entries that stand for messages. Text 40, image 10, reaction 5 and From me 20 give 50;
// an empty list gives 0.
qint64 messageCountFromTypeCounts(const QList<NuvraChatMessageTypeCount> &counts)
{
    qint64 total = 0;
    for (const auto &count : counts) {
        if (!isFromMeTypeCount(count.type) && !isReactionType(count.type))
            total += count.count;
    }
    return total;
}

} // namespace detail

// In cache mode this just asks the sync engine to reconcile and leaves m_chats alone. In remote
// mode it replaces the chat list, settles the selection, loads the messages of the selected chat
// and then starts on the contacts.
QCoro::Task<> NuvraChatDataController::reload()
{
    if (m_disposed || !m_remoteEnabled)
        co_return;
    // The controller may be destroyed while a request is awaited. The guarded pointer turns null
    // then, so it is tested after each wait before a member is touched.
    QPointer<NuvraChatDataController> self(this);
    if (m_hook) {
        if (!m_hook->reconcileAll)
            co_return;
        m_isLoadingChats = true;
        m_chatsError.clear();
        notify();
        try {
            // A search passes 0 in place of the page limit, here and in the remote fetch below.
            auto reconcile = m_hook->reconcileAll(m_chatSearchQuery.isEmpty() ? m_chatPageLimit : 0);
            co_await std::move(reconcile);
        } catch (const std::exception &error) {
            if (self)
                m_chatsError = userFacingMessage(error);
        }
        if (!self)
            co_return;
        m_isLoadingChats = false;
        notify();
        co_return;
    }

    m_isLoadingChats = true;
    m_chatsError.clear();
    notify();
    bool loadSelected = false;
    try {
        auto fetch = m_dataApi->fetchChats(m_chatSearchQuery.isEmpty() ? remoteChatFetchLimit : 0);
        const QList<NuvraChatChat> fetched = co_await std::move(fetch);
        if (!self)
            co_return;
        // A disposed controller takes over no new list and sends no notification; just the loading
        // flag goes back.
        if (m_disposed) {
            m_isLoadingChats = false;
            co_return;
        }
        QList<NuvraChatChat> chats;
        for (const auto &chat : fetched) {
            if (isNuvraChatPrimaryConversationChat(chat))
                chats.append(withDerivedChatAvatar(chat));
        }
        // The list is replaced as a whole behind a pointer to const. A reader that still holds the
        // former list keeps one that does not change under it.
        m_chats = std::make_shared<const QList<NuvraChatChat>>(std::move(chats));
        m_hasLoadedChats = true;
        selectFromChats(std::nullopt);
        // The message sources start over from the selected chat alone. Without a selection an
        // empty id goes into the normalizer.
        m_selectedChatSourceIds = nuvraChatNormalizeAiContextChatIds({m_selectedChatId.value_or(QString())});
        clearContextWindowCounts();
        if (!m_selectedChatId) {
            clearShownMessages();
        }
        m_chatsError.clear();
        loadSelected = m_selectedChatId.has_value();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        m_chatsError = userFacingMessage(error);
    }
    if (!self)
        co_return;
    m_isLoadingChats = false;
    notify();
    if (m_disposed)
        co_return;
    // Runs after the list has been announced, so the chats can show while their messages are still
    // on the way. loadMessages keeps its own errors in m_messagesError, apart from m_chatsError.
    if (loadSelected) {
        auto load = loadMessages(m_selectedChatSourceIds);
        co_await std::move(load);
        if (!self)
            co_return;
    }
    // Detached, so reload ends without waiting for the contacts.
    detach(loadContactsBestEffort(), QStringLiteral("Loading contacts"));
}

QCoro::Task<> NuvraChatDataController::loadContactsBestEffort()
{
    if (m_disposed || !m_remoteEnabled)
        co_return;
    QPointer<NuvraChatDataController> self(this);
    try {
        auto fetch = m_dataApi->fetchContacts();
        QList<NuvraChatContact> contacts = co_await std::move(fetch);
        if (!self || m_disposed)
            co_return;
        // The index has to be built first: the next line moves the contacts away, and an index
        // made after it would be built from a moved-from list.
        m_contactsByJID = std::make_shared<const NuvraChatContactsByJid>(detail::indexContactsByJID(contacts));
        m_contacts = std::make_shared<const QList<NuvraChatContact>>(std::move(contacts));
        notify();
    } catch (const std::exception &) {
        // Contacts only improve names; the list works without them.
    }
}

// Fetches the counts, then the messages, and publishes both together without a wait in between, so
// they belong to the same load. A load that is outdated by then drops its results. Request errors
// end in m_messagesError instead of reaching the caller.
QCoro::Task<> NuvraChatDataController::loadMessages(QStringList chatIds)
{
    if (m_disposed || !m_remoteEnabled)
        co_return;
    QPointer<NuvraChatDataController> self(this);
    // Each load takes a new number. If load 5 starts while load 4 is waiting, load 4 no longer
    // matches and publishes nothing.
    const quint64 generation = ++m_messageLoadGeneration;
    const std::optional<QString> selectedId = m_selectedChatId;
    // The order of the tests matters: self comes first because the members may be read only while
    // the controller lives.
    const auto current = [&] {
        return self && !m_disposed && m_selectedChatId == selectedId && m_messageLoadGeneration == generation;
    };
    m_isLoadingMessages = true;
    m_messagesError.clear();
    notify();
    try {
        auto countsFetch =
            fetchTotalMessageTypeCountsForChatIds(chatIds, std::nullopt, m_messageSearchQuery, std::nullopt);
        auto counts = co_await std::move(countsFetch);
        // Tested between the steps as well, so an outdated load does not start the next one.
        if (current()) {
            auto fallback = withFromMeCountFallback(chatIds, std::move(counts));
            counts = co_await std::move(fallback);
        }
        if (current()) {
            auto messagesFetch = fetchMessagesForChatIds(chatIds);
            const auto messages = co_await std::move(messagesFetch);
            if (current()) {
                // The total must be taken before the next line moves counts into the shared list.
                m_messageCount = detail::messageCountFromTypeCounts(counts);
                m_messageTypeCounts = std::make_shared<const QList<NuvraChatMessageTypeCount>>(std::move(counts));
                m_messages =
                    std::make_shared<const QList<NuvraChatMessage>>(detail::collapseDualUploadMediaMessages(messages));
                m_messagesError.clear();
            }
        }
    } catch (const std::exception &error) {
        if (current())
            m_messagesError = userFacingMessage(error);
    }
    // An older load leaves the flag to the newest one.
    if (self && !m_disposed && m_messageLoadGeneration == generation) {
        // The test above leaves the selection out on purpose of the flag: if the selection changed
        // without a new load starting, the newest load still has to lower it.
        m_isLoadingMessages = false;
        notify();
    }
}

// Asks each chat for the full limit, merges the answers newest first and cuts the result to the
// limit. With two chats and a limit of 50, up to 50 rows are asked of each and the newest 50 of
// all are kept. If one fetch throws, the whole call fails.
QCoro::Task<QList<NuvraChatMessage>> NuvraChatDataController::fetchMessagesForChatIds(QStringList chatIds,
                                                                                      std::optional<int> limit,
                                                                                      std::optional<QString> type)
{
    // Limit, filter and search text are read before the first wait, so one call asks each chat the
    // same question even if the user changes them meanwhile.
    const int rows = limit.value_or(m_messageWindowLimit);
    const QString filter = type.value_or(m_messageTypeFilter);
    const QString query = m_messageSearchQuery;
    QPointer<NuvraChatDataController> self(this);
    QList<NuvraChatMessage> all;
    // One chat after another: the runtime is asked one thing at a time.
    for (const QString &chatId : chatIds) {
        auto fetch = m_dataApi->fetchMessages(chatId, rows, query, filter);
        all += co_await std::move(fetch);
        if (!self)
            co_return all;
    }
    for (auto &message : all)
        message = withMediaAddresses(withDerivedSenderAvatar(message));
    // The sort is stable: messages with equal timestamps keep the order of the chats and of the
    // runtime's answers.
    std::stable_sort(all.begin(), all.end(),
                     [](const NuvraChatMessage &a, const NuvraChatMessage &b) { return a.timestamp > b.timestamp; });
    // A limit of 0 or less cuts nothing.
    if (rows >= 1 && rows < all.size())
        all.resize(rows);
    co_return all;
}

// Adds up the counts of several chats by type, in the order the types are first met. Text 3 in one
// chat and text 4, image 1 in another give text 7, image 1. Type names are compared exactly, so
// two spellings stay two entries.
QCoro::Task<QList<NuvraChatMessageTypeCount>>
NuvraChatDataController::fetchTotalMessageTypeCountsForChatIds(QStringList chatIds, std::optional<QDateTime> before,
                                                               QString query, std::optional<QDateTime> since)
{
    QList<NuvraChatMessageTypeCount> totals;
    for (const QString &chatId : chatIds) {
        auto fetch = m_dataApi->fetchMessageTypes(chatId, before, query, since);
        const auto counts = co_await std::move(fetch);
        for (const auto &count : counts) {
            const auto existing = std::find_if(
                totals.begin(), totals.end(), [&](const NuvraChatMessageTypeCount &t) { return t.type == count.type; });
            if (existing != totals.end())
                existing->count += count.count;
            else
                totals.append(count);
        }
    }
    co_return totals;
}

// Counts that report at least one own message are returned as they are. Otherwise a few own
// messages are fetched and the outgoing ones counted, so the number put in is at most
// fromMeFallbackLimit: it tells that there are own messages, not how many in all.
QCoro::Task<QList<NuvraChatMessageTypeCount>>
NuvraChatDataController::withFromMeCountFallback(QStringList chatIds, QList<NuvraChatMessageTypeCount> counts)
{
    const auto fromMe = std::find_if(counts.cbegin(), counts.cend(), [](const NuvraChatMessageTypeCount &count) {
        return detail::isFromMeTypeCount(count.type);
    });
    const qint64 reported = fromMe != counts.cend() ? fromMe->count : 0;
    if (reported >= 1)
        co_return counts;
    auto fetch = fetchMessagesForChatIds(chatIds, fromMeFallbackLimit, QStringLiteral("from_me"));
    const auto own = co_await std::move(fetch);
    const qint64 outgoing = std::count_if(own.cbegin(), own.cend(), [](const NuvraChatMessage &message) {
        return message.direction.toLower() == QLatin1String("outgoing");
    });
    // With 0 reported and 0 found the counts go back as they came, without an added zero entry.
    // With 0 reported and 4 found, "From me" 4 goes in front and replaces an existing entry for
    // it.
    if (outgoing <= reported)
        co_return counts;
    QList<NuvraChatMessageTypeCount> replaced{{QStringLiteral("From me"), outgoing}};
    for (const auto &count : counts) {
        if (!detail::isFromMeTypeCount(count.type))
            replaced.append(count);
    }
    co_return replaced;
}

// Without a selection there is nothing to fetch, so the shown messages and the counts of the
// context windows are cleared and announced here.
QCoro::Task<> NuvraChatDataController::reloadSelectedMessages()
{
    if (m_selectedChatId) {
        auto load = loadMessages(selectedMessageChatIds());
        co_await std::move(load);
        co_return;
    }
    clearShownMessages();
    clearContextWindowCounts();
    notify();
}

// A page that came back full is taken as a sign of more: with a limit of 100, 100 rows say yes and
// 99 say no. Outside cache mode and during a search the answer is no.
bool NuvraChatDataController::hasMoreRenderedChats() const
{
    return m_hook && m_chatSearchQuery.isEmpty() && m_chatPageLimit > 0 && m_chatRowCount >= m_chatPageLimit;
}

// Raises the limit by one step, restarts the chat watch and then has the sync engine fetch that
// many chats. The m_isPrefetchingChats flag stays up until the fetch ends, so repeated calls from
// scrolling add one step and not several.
QCoro::Task<> NuvraChatDataController::prefetchMoreChats()
{
    if (m_disposed || !m_hook || m_isPrefetchingChats || !hasMoreRenderedChats())
        co_return;
    QPointer<NuvraChatDataController> self(this);
    m_isPrefetchingChats = true;
    m_chatPageLimit += chatPageStep;
    resubscribeChatsStream();
    if (m_hook->reconcileChatsHead && m_remoteEnabled) {
        try {
            auto fetch = m_hook->reconcileChatsHead(m_chatPageLimit);
            co_await std::move(fetch);
        } catch (const std::exception &) {
            // The cached page shows; a failed fetch is tried with the next page.
        }
    }
    if (self)
        m_isPrefetchingChats = false;
}

bool NuvraChatDataController::hasMoreRenderedMessages() const
{
    if (!m_selectedChatId)
        return false;
    const auto shown = std::count_if(m_messages->cbegin(), m_messages->cend(),
                                     [](const NuvraChatMessage &m) { return !isReactionType(m.type); });
    // The count is the whole conversation's: under a search or a type filter
    // it would ask for more pages for ever (each reading the window again,
    // until the window's size overflows). There a window that came back
    // short holds every message that matches.
    if (!m_messageSearchQuery.isEmpty() || !m_messageTypeFilter.isEmpty())
        return shown >= m_messageWindowLimit;
    // Reactions were left out of shown because messageCountFromTypeCounts leaves them out of its
    // total too. Counting them on one side would end the paging early.
    if (m_messageCount)
        return shown < *m_messageCount;
    // No total is known yet, so any message on screen is taken to mean that there may be older
    // ones.
    return !m_messages->isEmpty();
}

// Works in cache mode only. It refuses while messages load or hydrate, so the window does not grow
// again before the last growth has arrived.
QCoro::Task<> NuvraChatDataController::prefetchOlderRenderedMessages()
{
    if (!m_hook || m_disposed || m_isLoadingMessages || isHydratingSelectedMessages() || !hasMoreRenderedMessages())
        co_return;
    auto grow = ensureMessageWindowLimit(nextMessageWindowLimit(m_messageWindowLimit));
    co_await std::move(grow);
}

// The window can only grow here; a limit at or below the present one does nothing. narrowMessages
// is what sets it back to one step.
QCoro::Task<> NuvraChatDataController::ensureMessageWindowLimit(int limit)
{
    if (m_disposed || m_messageWindowLimit >= limit || !m_selectedChatId || selectedMessageChatIds().isEmpty())
        co_return;
    m_messageWindowLimit = limit;
    if (m_hook) {
        resubscribeMessagesStream(true);
    } else if (m_remoteEnabled) {
        auto load = loadMessages(selectedMessageChatIds());
        co_await std::move(load);
    }
}

// Compares after trimming, so a space typed at the end neither restarts the watch nor notifies.
void NuvraChatDataController::setChatSearchQuery(const QString &query)
{
    if (m_disposed)
        return;
    const QString trimmed = trimWs(query);
    if (trimmed == m_chatSearchQuery)
        return;
    m_chatSearchQuery = trimmed;
    resubscribeChatsStream();
    notify();
}

QCoro::Task<> NuvraChatDataController::setMessageSearchQuery(QString query)
{
    return narrowMessages(m_persistMessageSearchQuery, &NuvraChatDataController::m_messageSearchQuery, trimWs(query));
}

QCoro::Task<> NuvraChatDataController::setMessageTypeFilter(QString filter)
{
    return narrowMessages(m_persistMessageTypeFilter, &NuvraChatDataController::m_messageTypeFilter,
                          detail::normalizeMessageTypeFilter(filter));
}

// Shared by the search text and the type filter; field points to the member to set. Without a
// persist callback it sets the member, empties the shown messages, returns the window to one step
// and then restarts the watch or, in remote mode, reloads.
QCoro::Task<> NuvraChatDataController::narrowMessages(PersistText persist, QString NuvraChatDataController::*field,
                                                      QString value)
{
    if (m_disposed)
        co_return;
    // With persistent navigation the value comes back through
    // applyEffectiveNav; nothing changes here before it does.
    if (persist) {
        auto write = persist(value);
        co_await std::move(write);
        co_return;
    }
    // An unchanged value keeps the messages on screen and the window as far as it has grown.
    if (this->*field == value)
        co_return;
    // Must be set before the reload below, because fetchMessagesForChatIds reads the search text
    // and the filter from the members when it starts.
    this->*field = value;
    m_messages = detail::emptyList<NuvraChatMessage>();
    m_messageWindowLimit = messageWindowStep;
    // With a cache and a selected chat, the list just emptied is waiting for the watch and is not
    // known to be empty.
    m_awaitingLocalMessages = m_hook && m_selectedChatId;
    notify();
    resubscribeMessagesStream(false);
    if (!m_hook && m_remoteEnabled) {
        auto reload = reloadSelectedMessages();
        co_await std::move(reload);
    }
}

// In remote mode the runtime is asked again. Otherwise the last known counts are returned without
// a request.
QCoro::Task<QList<NuvraChatMessageTypeCount>> NuvraChatDataController::refreshMessageTypeCounts()
{
    if (!m_hook && m_remoteEnabled && m_selectedChatId && !m_disposed) {
        auto refresh = refreshSelectedMessageTypeCounts(selectedMessageChatIds());
        co_return co_await std::move(refresh);
    }
    co_return *m_messageTypeCounts;
}

// Has a generation counter of its own, so refreshing the counts does not outdate a message load
// under way. A refresh that fails or is overtaken returns the counts the controller holds by then.
QCoro::Task<QList<NuvraChatMessageTypeCount>>
NuvraChatDataController::refreshSelectedMessageTypeCounts(QStringList chatIds)
{
    if (m_disposed || chatIds.isEmpty() || !m_remoteEnabled || !m_selectedChatId)
        co_return *m_messageTypeCounts;
    QPointer<NuvraChatDataController> self(this);
    const quint64 generation = ++m_typeCountGeneration;
    const std::optional<QString> selectedId = m_selectedChatId;
    const auto current = [&] {
        return self && !m_disposed && m_selectedChatId == selectedId && m_typeCountGeneration == generation;
    };
    notify();
    std::optional<QList<NuvraChatMessageTypeCount>> stored;
    try {
        auto fetch = fetchTotalMessageTypeCountsForChatIds(chatIds, std::nullopt, m_messageSearchQuery, std::nullopt);
        auto counts = co_await std::move(fetch);
        if (current()) {
            // Copied and not moved, because the same list goes to the caller through stored.
            m_messageTypeCounts = std::make_shared<const QList<NuvraChatMessageTypeCount>>(counts);
            m_messagesError.clear();
            stored = std::move(counts);
        }
    } catch (const std::exception &error) {
        if (current())
            m_messagesError = userFacingMessage(error);
    }
    // With the controller gone there is no member left to read, so the answer is an empty list.
    if (!self)
        co_return QList<NuvraChatMessageTypeCount>();
    if (!m_disposed && m_typeCountGeneration == generation)
        notify();
    if (stored)
        co_return *stored;
    co_return *m_messageTypeCounts;
}

// Without the cache query, without a selected conversation or after a failed read the caller gets
// an empty list and no error.
QCoro::Task<QList<NuvraChatMessage>> NuvraChatDataController::loadChatMediaMessages(std::optional<QDateTime> after,
                                                                                    std::optional<QDateTime> before)
{
    const QStringList ids = selectedMessageChatIds();
    if (!m_queries.loadChatMediaPage || ids.isEmpty())
        co_return QList<NuvraChatMessage>();
    try {
        // The query takes before ahead of after, the reverse of this method's parameters. Both
        // have the same type, so a swap would compile.
        auto page = m_queries.loadChatMediaPage(ids, before, after, mediaPageLimit);
        co_return co_await std::move(page);
    } catch (const std::exception &) {
        co_return QList<NuvraChatMessage>();
    }
}

} // namespace nuvra_chat
