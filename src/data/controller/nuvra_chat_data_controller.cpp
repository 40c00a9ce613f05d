/*
 * Holds the controller's core: building the published lists, moving the selection, and mirroring
 * an outside navigation. Rows from the cache watches become model records, are compared with what
 * is published, and replace it only when they differ; after a change the listeners are notified.
 * Selection changes arrive from a direct call, a new chat list or the navigation mirror, and lead
 * to new watches for the conversation's ids and messages. Without cache hooks the messages are
 * loaded from the remote side instead. The hooks must be stored before a watch is started, and
 * after disposal the entry points that apply rows or selections return at once.
 */
#include "nuvra_chat_data_controller.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "database/cache/nuvra_chat_cache_queries.h"
#include "model/nuvra_chat_dual_upload.h"
#include "model/nuvra_chat_sameness.h"
#include "nuvra_chat_data_controller_private.h"

#include <QPointer>
#include <QVariant>

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logDataController, "nuvra_chat.data")

namespace detail
{

void logWatchFailure(const char *what, std::exception_ptr error)
{
    // The text passes through redactUrl before it reaches the log, because the controller's media
    // and avatar addresses carry the runtime's token.
    qCWarning(logDataController).noquote()
        << "NuvraChat" << what << "watch failed:" << redactUrl(userFacingMessage(error));
}

} // namespace detail

namespace detail
{

std::optional<NuvraChatChat> chatById(const QList<NuvraChatChat> &chats, const QString &id)
{
    for (const auto &chat : chats) {
        if (chat.id == id)
            return chat;
    }
    return std::nullopt;
}

// With chats A and B listed, id B keeps B, while id C or no id gives A. An empty list gives none
// even when an id is set.
std::optional<NuvraChatChat> preserveSelection(const QList<NuvraChatChat> &chats, const std::optional<QString> &id)
{
    if (chats.isEmpty())
        return std::nullopt;
    if (id) {
        if (auto chat = chatById(chats, *id))
            return chat;
    }
    return chats.first();
}

// Three passes in falling order of trust: the exact id, its canonical form, then the phone id in
// both forms. Each pass covers all contacts before the next starts, so one contact's phone id
// cannot take a key that is another contact's own id.
NuvraChatContactsByJid indexContactsByJID(const QList<NuvraChatContact> &contacts)
{
    NuvraChatContactsByJid index;
    const auto addIfNew = [&index](const QString &key, const NuvraChatContact &contact) {
        if (!key.isEmpty() && !index.contains(key))
            index.insert(key, contact);
    };
    // insert overwrites, so of two contacts with the same trimmed id the later one wins. In the
    // passes below the first one wins, since addIfNew leaves a taken key alone.
    for (const auto &contact : contacts) {
        const QString key = trimWs(contact.jid);
        if (!key.isEmpty())
            index.insert(key, contact);
    }
    for (const auto &contact : contacts)
        addIfNew(canonicalJID(contact.jid), contact);
    for (const auto &contact : contacts) {
        addIfNew(trimWs(contact.phoneJid), contact);
        addIfNew(canonicalJID(contact.phoneJid), contact);
    }
    return index;
}

} // namespace detail

namespace
{

// The dynamic property under which attach stores the controller and maybeOf looks for it; both
// must use the same name.
const char scopeProperty[] = "nuvra_chat_data_controller";

} // namespace

// Every published pointer starts at an empty object, so readers can dereference the lists without
// a null check. Nothing is fetched or watched yet.
NuvraChatDataController::NuvraChatDataController(bool remoteEnabled, NuvraChatFullHistoryDataApi *dataApi,
                                                 NuvraChatDataControllerTimings timings, QObject *parent)
    : ChangeNotifier(parent), m_remoteEnabled(remoteEnabled), m_dataApi(dataApi), m_timings(timings),
      m_chats(detail::emptyList<NuvraChatChat>()), m_messages(detail::emptyList<NuvraChatMessage>()),
      m_messageTypeCounts(detail::emptyList<NuvraChatMessageTypeCount>()),
      m_contacts(detail::emptyList<NuvraChatContact>()),
      m_contactsByJID(std::make_shared<const NuvraChatContactsByJid>()),
      m_unreadCounts(std::make_shared<const QHash<QString, qint64>>()),
      m_subscriptions(std::make_unique<Subscriptions>())
{
}

NuvraChatDataController::~NuvraChatDataController()
{
    dispose();
}

// May be called more than once: the destructor calls it again after an explicit dispose, and the
// second call returns early.
void NuvraChatDataController::dispose()
{
    if (m_disposed)
        return;
    // Set before the watches go, so a callback that runs during the teardown already finds the
    // controller disposed.
    m_disposed = true;
    // A fresh, empty set replaces the old one, whose destruction ends the watches. The pointer
    // stays non-null for code that still reaches for it.
    m_subscriptions = std::make_unique<Subscriptions>();
    clearLocalMessageWindowSettles();
}

void NuvraChatDataController::notify()
{
    if (!m_disposed)
        notifyListeners();
}

// Empty both when nothing is selected and when the selected id is blank, so callers need one test
// for the two.
QString NuvraChatDataController::trimmedSelectedChatId() const
{
    return m_selectedChatId ? trimWs(*m_selectedChatId) : QString();
}

bool NuvraChatDataController::hasChatIdsWatch() const
{
    return m_hook && bool(m_hook->watchChatIdsForChat);
}

// With an ids watch the list is returned as it stands, and it can be empty until the watch has
// answered. Otherwise the selected id is put in front, so the conversation includes it even before
// further ids are known.
QStringList NuvraChatDataController::selectedMessageChatIds() const
{
    if (hasChatIdsWatch())
        return m_selectedChatSourceIds;
    return nuvraChatNormalizeAiContextChatIds(QStringList{m_selectedChatId.value_or(QString())} +
                                              m_selectedChatSourceIds);
}

// Swaps in new empty objects rather than emptying the old ones, so a screen that still holds the
// former list keeps it intact. It does not notify; the caller does so once the rest of its state
// is consistent.
void NuvraChatDataController::clearShownMessages()
{
    m_messages = detail::emptyList<NuvraChatMessage>();
    m_messageTypeCounts = detail::emptyList<NuvraChatMessageTypeCount>();
    m_messageCount.reset();
}

void NuvraChatDataController::resetMessageWindow()
{
    clearShownMessages();
    clearContextWindowCounts();
    m_messageWindowLimit = messageWindowStep;
}

void NuvraChatDataController::clearContextWindowCounts()
{
    m_contextWindowMessageCounts.clear();
    m_contextWindowCountsInFlight.clear();
}

// Avatars are filled in first, so the collapsing step works on the records as they will be
// published.
QList<NuvraChatMessage> NuvraChatDataController::publishableMessages(const QList<NuvraChatMessage> &messages) const
{
    QList<NuvraChatMessage> withAvatars;
    withAvatars.reserve(messages.size());
    for (const auto &message : messages)
        withAvatars.append(withDerivedSenderAvatar(message));
    return detail::collapseDualUploadMediaMessages(withAvatars);
}

// Cache mode ---------------------------------------------------------------

void NuvraChatDataController::enableLocalCache(NuvraChatLocalCacheHook hook,
                                               Stream<std::vector<CachedContact>> contacts,
                                               std::function<Stream<CachedUnreadCounts>()> unreadCounts)
{
    if (m_disposed)
        return;
    m_hydratedWindowKeys.clear();
    m_hydratingWindowKeys.clear();
    clearLocalMessageWindowSettles();
    m_awaitingLocalMessages = false;

    // Set before the hook is moved into the member, and it replaces whatever the caller put there.
    hook.typeCountRowToModel = detail::cachedMessageTypeCountToModel;
    m_hook = std::move(hook);
    resubscribeChatsStream();

    m_subscriptions->contacts =
        contacts.listen(this, StreamListener<std::vector<CachedContact>>{
                                  [this](const std::vector<CachedContact> &rows) { applyContactRows(rows); },
                                  [](std::exception_ptr error) { detail::logWatchFailure("contacts", error); },
                                  {}});
    // Cancelled separately because the factory may be empty; an earlier watch would then go on
    // delivering.
    m_subscriptions->unreadCounts.cancel();
    if (unreadCounts) {
        m_subscriptions->unreadCounts = unreadCounts().listen(
            this, StreamListener<CachedUnreadCounts>{
                      [this](const CachedUnreadCounts &counts) { applyUnreadCounts(counts); },
                      [](std::exception_ptr error) { detail::logWatchFailure("unread counts", error); },
                      {}});
    }
    if (m_hook->watchSendOutcomes)
        m_subscriptions->sendOutcomes = m_hook->watchSendOutcomes().listen(
            this, [this](const NuvraChatSendOutcome &outcome) { applySendOutcome(outcome); });
    resubscribeSelectedChatSourceIds(true);
    // Its read may be done before it is awaited: then the kept sends are
    // settled, and said (sendReturned, unconfirmedSendDelivered), within
    // this call. Whoever tells the user connects first, as the shell does.
    detach(restoreUnconfirmedSends(), QStringLiteral("Restoring the unconfirmed sends"));
}

void NuvraChatDataController::setLocalCacheQueries(NuvraChatLocalCacheQueries queries)
{
    m_queries = std::move(queries);
}

void NuvraChatDataController::resubscribeChatsStream()
{
    m_subscriptions->chats.cancel();
    if (!m_hook)
        return;
    // A chat search asks for limit 0 in place of the page limit, which starts at 30. The search
    // text itself is not handed to the watch.
    const qint64 limit = m_chatSearchQuery.isEmpty() ? m_chatPageLimit : 0;
    // A failing watch keeps the last good list: its error is logged and the
    // watch goes on with the next write.
    m_subscriptions->chats = m_hook->watchChats(limit).listen(
        this, StreamListener<std::vector<CachedChat>>{
                  [this](const std::vector<CachedChat> &rows) {
                      if (m_disposed)
                          return;
                      // Counts the raw rows. The published list can be shorter, since rows that
                      // are not primary conversations are dropped later.
                      m_chatRowCount = qsizetype(rows.size());
                      applyLocalChatRows(rows);
                  },
                  [](std::exception_ptr error) { detail::logWatchFailure("chats", error); },
                  {}});
}

void NuvraChatDataController::applyLocalChatRows(const std::vector<CachedChat> &rows)
{
    if (m_disposed || !m_hook)
        return;
    if (rows.empty())
        invalidateLocalMessageHydration();

    // Holding the old pointer keeps its object alive, so the pointer comparison further down
    // cannot be fooled by a new list at the same address.
    const NuvraChatChatsPtr previousChats = m_chats;
    const bool previousHasLoaded = m_hasLoadedChats;
    const std::optional<QString> previousId = m_selectedChatId;
    const QStringList previousSourceIds = m_selectedChatSourceIds;
    const std::optional<NuvraChatChat> previousChat = m_selectedChat;

    QList<NuvraChatChat> chats;
    chats.reserve(qsizetype(rows.size()));
    for (const auto &row : rows) {
        NuvraChatChat chat = withDerivedChatAvatar(m_hook->chatRowToModel(row));
        if (isNuvraChatPrimaryConversationChat(chat))
            chats.append(std::move(chat));
    }
    if (!detail::sameNuvraChatChats(chats, *m_chats))
        m_chats = std::make_shared<const QList<NuvraChatChat>>(std::move(chats));
    // Only ever raised here: a list that becomes empty later still counts as loaded.
    if (!m_chats->isEmpty())
        m_hasLoadedChats = true;

    selectFromChats(previousChat);

    const bool selectionChanged = m_selectedChatId != previousId;
    // Further ids belong to one conversation, so they survive only while the selection stays the
    // same. When it moves from A to C, the list starts again from C alone.
    const QStringList ids = nuvraChatNormalizeAiContextChatIds(QStringList{m_selectedChatId.value_or(QString())} +
                                                               (selectionChanged ? QStringList() : previousSourceIds));
    const bool idsChanged = !detail::sameStrings(ids, m_selectedChatSourceIds);
    if (idsChanged)
        m_selectedChatSourceIds = ids;

    // An empty result onto an empty list is still news: screens learn that
    // the cache has answered.
    const bool emptyOntoEmpty = rows.empty() && previousChats->isEmpty();
    // The pointer comparison is enough to detect a changed list, because the pointer was replaced
    // above only when the contents differed.
    if (m_chats == previousChats && m_hasLoadedChats == previousHasLoaded && !selectionChanged && !idsChanged &&
        !emptyOntoEmpty)
        return;
    // The list itself can move the selection, for instance when the selected chat is no longer
    // listed. The counts of the former chat are then void and the watches must follow the new one.
    if (selectionChanged) {
        clearContextWindowCounts();
        resubscribeSelectedChatSourceIds(true);
    }
    notify();
}

void NuvraChatDataController::applyContactRows(const std::vector<CachedContact> &rows)
{
    if (m_disposed)
        return;
    QList<NuvraChatContact> contacts;
    contacts.reserve(qsizetype(rows.size()));
    for (const auto &row : rows)
        contacts.append(detail::cachedContactToModel(row));
    if (detail::sameNuvraChatContacts(contacts, *m_contacts))
        return;
    // The index is built before the list is moved from on the next line; in the other order it
    // would be built from an emptied list.
    m_contactsByJID = std::make_shared<const NuvraChatContactsByJid>(detail::indexContactsByJID(contacts));
    m_contacts = std::make_shared<const QList<NuvraChatContact>>(std::move(contacts));
    notify();
}

void NuvraChatDataController::applyUnreadCounts(const CachedUnreadCounts &counts)
{
    if (m_disposed)
        return;
    QHash<QString, qint64> map;
    // If a chat id occurs twice, the later count replaces the earlier one; they are not added up.
    for (const auto &[chatId, count] : counts)
        map.insert(chatId, count);
    if (detail::sameUnreadCounts(map, *m_unreadCounts))
        return;
    m_unreadCounts = std::make_shared<const QHash<QString, qint64>>(std::move(map));
    notify();
}

// Selection -----------------------------------------------------------------

std::optional<NuvraChatChat> NuvraChatDataController::listedChatOr(const std::optional<QString> &id,
                                                                   const std::optional<NuvraChatChat> &previous) const
{
    if (!id)
        return std::nullopt;
    if (auto chat = detail::chatById(*m_chats, *id))
        return chat;
    // A selected chat outside the loaded page keeps the record it had.
    if (previous && previous->id == *id)
        return previous;
    // The id can thus be set while there is no record for it, so a selected id does not imply a
    // selected chat.
    return std::nullopt;
}

void NuvraChatDataController::selectFromChats(const std::optional<NuvraChatChat> &previous)
{
    if (!m_persistSelectChat) {
        m_selectedChat = detail::preserveSelection(*m_chats, m_selectedChatId);
        m_selectedChatId = m_selectedChat ? std::optional(m_selectedChat->id) : std::nullopt;
        return;
    }
    // The navigation owns the selection here, so a new chat list can only refresh the record and
    // never move the id, even when that chat is not listed.
    m_selectedChatId = m_mirroredSelectedChatId;
    m_selectedChat = listedChatOr(m_selectedChatId, previous);
}

// The arguments are taken by value because the coroutine can outlive the caller's objects.
// Selecting the chat that is already selected is not skipped: it empties the messages and starts
// the window at its first step again.
QCoro::Task<> NuvraChatDataController::selectChat(std::optional<NuvraChatChat> chat, QStringList furtherChatIds)
{
    if (m_disposed)
        co_return;
    // The given furtherChatIds are not used on this path; only the chat's id goes to the
    // navigation.
    if (m_persistSelectChat) {
        // The selection comes back through applyEffectiveNav.
        auto persist = m_persistSelectChat(chat ? std::optional(chat->id) : std::nullopt);
        co_await std::move(persist);
        co_return;
    }
    if (!chat) {
        if (trimmedSelectedChatId().isEmpty())
            co_return;
        m_selectedChatId.reset();
        m_selectedChat.reset();
        m_selectedChatSourceIds.clear();
        resetMessageWindow();
        m_awaitingLocalMessages = false;
        notify();
        resubscribeSelectedChatSourceIds(false);
        co_return;
    }
    m_selectedChatId = chat->id;
    m_selectedChat = *chat;
    // With an ids watch the list starts empty and is filled by the cache; without one, the chat's
    // own id and those the screen knows are used at once.
    m_selectedChatSourceIds =
        hasChatIdsWatch() ? QStringList() : nuvraChatNormalizeAiContextChatIds(QStringList{chat->id} + furtherChatIds);
    resetMessageWindow();
    // Only cache mode waits for a watch to deliver; in remote mode the load below reports its own
    // progress.
    m_awaitingLocalMessages = m_hook.has_value();
    notify();
    resubscribeSelectedChatSourceIds(true);
    if (!m_hook && m_remoteEnabled) {
        auto load = loadMessages(m_selectedChatSourceIds);
        co_await std::move(load);
    }
}

// Ignored when an ids watch exists, since the cache then decides which ids form the conversation.
void NuvraChatDataController::applySelectedChatSourceIds(const QStringList &ids)
{
    if (m_disposed || !m_selectedChatId || hasChatIdsWatch())
        return;
    const QStringList next = nuvraChatNormalizeAiContextChatIds(QStringList{*m_selectedChatId} + ids);
    if (detail::sameStrings(next, m_selectedChatSourceIds))
        return;
    m_selectedChatSourceIds = next;
    m_messageWindowLimit = messageWindowStep;
    m_awaitingLocalMessages = m_hook.has_value();
    // The shown messages stay until the new ones arrive, but the count was that of the old set of
    // ids and becomes unknown.
    m_messageCount.reset();
    clearContextWindowCounts();
    notify();
    resubscribeMessagesStream(true);
    if (!m_hook && m_remoteEnabled)
        detach(loadMessages(m_selectedChatSourceIds), QStringLiteral("Loading the conversation"));
}

void NuvraChatDataController::enablePersistentNavigation(PersistSelectChat selectChat, PersistText setSearch,
                                                         PersistText setFilter)
{
    m_persistSelectChat = std::move(selectChat);
    m_persistMessageSearchQuery = std::move(setSearch);
    m_persistMessageTypeFilter = std::move(setFilter);
    // Passes the current search and filter back in, so normally only the selection changes: the
    // mirrored id is none until a navigation value has come.
    applyPersistentNavigationMirror(m_messageSearchQuery, m_messageTypeFilter, m_mirroredSelectedChatId);
}

// The current selection stays as it is; from the next chat list on it follows the list again. The
// mirrored id is dropped so that enabling again starts without a stale one.
void NuvraChatDataController::disablePersistentNavigation()
{
    m_persistSelectChat = {};
    m_persistMessageSearchQuery = {};
    m_persistMessageTypeFilter = {};
    m_mirroredSelectedChatId.reset();
}

void NuvraChatDataController::applyEffectiveNav(const NuvraChatEffectiveNav &nav)
{
    // Search comes before filter. Both are strings, so swapped arguments would still compile.
    applyPersistentNavigationMirror(nav.messageSearchQuery, nav.messageTypeFilter, nav.selectedChatId);
}

void NuvraChatDataController::applyPersistentNavigationMirror(const QString &search, const QString &filter,
                                                              const std::optional<QString> &selectedId)
{
    if (m_disposed)
        return;
    // The former values are copied before the members are overwritten, because all the decisions
    // below compare old with new.
    const std::optional<QString> previousId = m_selectedChatId;
    const std::optional<NuvraChatChat> previousChat = m_selectedChat;
    const QString previousFilter = m_messageTypeFilter;
    const QString previousSearch = m_messageSearchQuery;

    m_mirroredSelectedChatId = selectedId;
    m_selectedChatId = selectedId;
    m_selectedChat = listedChatOr(selectedId, previousChat);
    m_messageTypeFilter = detail::normalizeMessageTypeFilter(filter);
    m_messageSearchQuery = trimWs(search);

    const bool selectionChanged = selectedId != previousId;
    // Compared after normalizing: a search of " cat " arriving while "cat" is stored is no change
    // and does not empty the conversation.
    const bool narrowingChanged = m_messageTypeFilter != previousFilter || m_messageSearchQuery != previousSearch;
    if (!hasChatIdsWatch()) {
        m_selectedChatSourceIds = nuvraChatNormalizeAiContextChatIds(
            QStringList{selectedId.value_or(QString())} + (selectionChanged ? QStringList() : m_selectedChatSourceIds));
    } else if (selectionChanged) {
        // Only on a new selection: for the same chat the ids the watch delivered are still right,
        // and clearing them would leave the conversation without ids.
        m_selectedChatSourceIds.clear();
    }
    if (!selectionChanged && !narrowingChanged)
        return;

    clearShownMessages();
    if (selectionChanged) {
        clearContextWindowCounts();
        // A new search or filter keeps the window size: one grown from 15 to 30 stays at 30. Only
        // another chat starts at 15 again.
        m_messageWindowLimit = messageWindowStep;
    }
    // Without a selection no messages will come, so waiting for them would never end.
    m_awaitingLocalMessages = m_hook && !trimmedSelectedChatId().isEmpty();
    notify();
    // Another chat first needs its ids looked up. A new search or filter concerns the same ids, so
    // renewing the messages watch is enough.
    if (selectionChanged)
        resubscribeSelectedChatSourceIds(true);
    else
        resubscribeMessagesStream(false);
    // Remote mode reloads the conversation for a new search or filter as
    // well, or it would stay empty until the next selection.
    if (!m_hook && m_remoteEnabled)
        detach(reloadSelectedMessages(), QStringLiteral("Loading the conversation"));
}

// Scope ---------------------------------------------------------------------

namespace NuvraChatDataControllerScope
{

// Takes no ownership. The QPointer turns null when the controller is destroyed, so a later lookup
// gets null instead of a dangling pointer.
void attach(QObject *root, NuvraChatDataController *controller)
{
    root->setProperty(scopeProperty, QVariant::fromValue(QPointer<QObject>(controller)));
}

NuvraChatDataController *maybeOf(const QObject *context)
{
    for (const QObject *object = context; object; object = object->parent()) {
        const QVariant value = object->property(scopeProperty);
        // The nearest object that carries the property decides, even if its controller is gone:
        // the result is then null and the search does not go on to outer ancestors.
        if (value.isValid())
            return qobject_cast<NuvraChatDataController *>(value.value<QPointer<QObject>>().data());
    }
    return nullptr;
}

} // namespace NuvraChatDataControllerScope

} // namespace nuvra_chat
