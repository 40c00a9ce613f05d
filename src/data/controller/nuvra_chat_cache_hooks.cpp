/*
 * Connects the data controller to the local cache by filling two sets of callbacks, one for live
 * streams, syncing and sends, the other for single queries. The callbacks forward to the database,
 * the context source, the sync engine and the drafts' repository, and turn cached rows into models
 * on the way. They hold plain pointers to the first three, which must therefore outlive them, but
 * share ownership of the repository. The resolver is copied in, so another base address or token
 * takes effect only when the callbacks are built again.
 */
#include "nuvra_chat_cache_hooks.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "nuvra_chat_data_controller.h"

#include <QPointer>

namespace nuvra_chat
{

namespace
{

// Keeps the order of the rows. Addresses are worked out for each row here, with the resolver's
// present base and token.
QList<NuvraChatMessage> messagesOf(const std::vector<CachedMessage> &rows, const NuvraChatAvatarResolver &resolver)
{
    QList<NuvraChatMessage> messages;
    messages.reserve(qsizetype(rows.size()));
    for (const auto &row : rows)
        messages.append(detail::cachedMessageToModel(row, resolver));
    return messages;
}

// Takes its arguments by value because the coroutine is suspended during the read, when references
// to the caller's variables could already be dangling.
QCoro::Task<QList<NuvraChatMessage>> mediaPage(NuvraChatLocalDb *db, NuvraChatAvatarResolver resolver,
                                               QStringList chatIds, std::optional<QDateTime> before,
                                               std::optional<QDateTime> after, int limit)
{
    // The database takes after ahead of before, the reverse of this function's order. Both have
    // the same type, so swapping them would compile and silently ask for the wrong span.
    auto read = db->getChatMediaMessagesPage(std::move(chatIds), std::move(after), std::move(before), limit);
    const auto rows = co_await std::move(read);
    co_return messagesOf(rows, resolver);
}

QCoro::Task<QList<NuvraChatMessage>> contextRange(NuvraChatLocalAiContextSource *source,
                                                  NuvraChatAvatarResolver resolver, QStringList chatIds,
                                                  std::optional<QDateTime> start, std::optional<QDateTime> end,
                                                  int limit)
{
    // Here too the order differs: the source takes the end first and the start last, behind the
    // limit.
    auto read = source->messagesForChatIdsInRange(std::move(chatIds), std::move(end), limit, std::move(start));
    const auto rows = co_await std::move(read);
    co_return messagesOf(rows, resolver);
}

// One read: every chat's kept unconfirmed sends with its draft, the
// sidecar's reports of sends to that chat that the cache holds, and which of
// the messages these name are the user's own messages in the cache.
std::vector<NuvraChatKeptSends> readKeptSends(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    const auto &states = db.navChatStates;
    const auto &ledger = db.cacheSendLedger;
    const auto &messages = db.cacheMessages;
    std::vector<NuvraChatKeptSends> kept;
    // Only rows of the main navigation with something in their unconfirmed sends are read, so a
    // chat that has just a draft is not part of the result.
    const auto rows = session.get(sql::select(states).where(states.navId.equals(detail::mainNavId) &&
                                                            states.composerUnconfirmedSends.notEquals(QString())));
    for (const NavChatState &row : rows) {
        NuvraChatKeptSends chat{row.chatId, row.composerDraft, row.composerUnconfirmedSends, {}, {}};
        // Collects message ids from both sides, the kept sends and the sidecar's reports, so that
        // one query can look them all up in the cache.
        QStringList named;
        for (const auto &send : detail::unconfirmedSendsFromJson(row.chatId, row.composerUnconfirmedSends)) {
            // A send without a message id has nothing to look up; it still reaches the caller
            // inside the raw text copied above.
            if (!send.messageId.isEmpty())
                named << send.messageId;
        }
        chat.reports = session.get(sql::select(ledger).where(ledger.chatId.equals(row.chatId)));
        for (const CachedSendLedger &report : chat.reports) {
            if (!trimWs(report.whatsAppMessageId).isEmpty())
                named << trimWs(report.whatsAppMessageId);
        }
        // A send and its report can name the same message. With no names left the query is skipped
        // and ownMessageIds stays empty.
        named.removeDuplicates();
        if (!named.isEmpty()) {
            // Either sign is enough to make a message the user's own: the key's flag or the
            // outgoing direction. A named message that is missing from the cache, or came from
            // someone else, is left out of ownMessageIds.
            const auto own = session.get(sql::select(messages).where(
                messages.id.isIn(named) &&
                (messages.keyFromMe.equals(true) || messages.direction.equals(QStringLiteral("outgoing")))));
            for (const CachedMessage &message : own)
                chat.ownMessageIds.insert(message.id);
        }
        kept.push_back(std::move(chat));
    }
    return kept;
}

// The shared pointer is a parameter by value, so the coroutine itself keeps the repository alive
// until the draft is written, even if the hook is dropped meanwhile. Whatever the repository's
// call yields is discarded, which gives the hook a task without a result.
QCoro::Task<> takeSentText(std::shared_ptr<NuvraChatNavRepository> navigation, QString chatId, QString text)
{
    co_await navigation->takeSentTextFromComposerDraft(std::move(chatId), std::move(text));
}

} // namespace

namespace detail
{

// Builds the avatar address from the JID with the resolver instead of copying one from the row, so
// it matches the runtime in use.
NuvraChatChat cachedChatToModel(const CachedChat &row, const NuvraChatAvatarResolver &resolver)
{
    NuvraChatChat chat;
    chat.id = row.id;
    chat.accountId = row.accountId;
    chat.jid = row.jid;
    chat.name = row.name;
    chat.displayName = row.displayName;
    chat.avatarUrl = resolver.avatarURLForJID(row.jid);
    chat.isGroup = row.isGroup;
    // The model's time is not optional here: a chat without a last message gets the epoch and so
    // compares as older than chats with recent ones.
    chat.lastMessageAt = row.lastMessageAt.value_or(epochLocal());
    chat.readMarkAt = row.lastReadAt;
    chat.readMarkRead = row.lastReadIsRead;
    chat.historyUnreadCount = row.historyUnreadCount;
    chat.historyConversationAt = row.historyConversationAt;
    chat.historyMarkedAsUnread = row.historyMarkedUnread;
    return chat;
}

// Copies the row's fields except for two that the resolver makes: the sender's avatar address and
// the media JSON, which gains media addresses or store ids according to the runtime and the
// message type.
NuvraChatMessage cachedMessageToModel(const CachedMessage &row, const NuvraChatAvatarResolver &resolver)
{
    NuvraChatMessage message;
    message.id = row.id;
    message.accountId = row.accountId;
    message.chatId = row.chatId;
    message.senderJid = row.senderJid;
    message.senderDisplayName = row.senderDisplayName;
    message.senderAvatarUrl = resolver.avatarURLForJID(row.senderJid);
    message.timestamp = row.timestamp;
    message.direction = row.direction;
    message.type = row.type;
    message.text = row.messageText;
    message.mediaJson = resolver.mediaJSONForMessage(row.mediaJson, row.id, row.type);
    message.replyToMessageId = row.replyToMessageId;
    message.replyToSenderJid = row.replyToSenderJid;
    message.replyToSenderDisplayName = row.replyToSenderDisplayName;
    message.replyToType = row.replyToType;
    message.replyToText = row.replyToText;
    message.source = row.source;
    message.keyRemoteJid = row.keyRemoteJid;
    message.keyParticipantJid = row.keyParticipantJid;
    message.keyFromMe = row.keyFromMe;
    message.edit = row.edit;
    message.stubType = row.stubType;
    message.stubParametersJson = row.stubParametersJson;
    message.metadataJson = row.metadataJson;
    return message;
}

NuvraChatContact cachedContactToModel(const CachedContact &row)
{
    // Filled by position, so the order must follow the fields of NuvraChatContact. Exchanging two
    // fields of the same type there would still compile and would mix up names or numbers here.
    return NuvraChatContact{row.id,       row.accountId, row.jid,          row.phoneJid,     row.firstName,
                            row.pushName, row.fullName,  row.businessName, row.redactedPhone};
}

NuvraChatMessageTypeCount cachedMessageTypeCountToModel(const CachedMessageTypeCount &row)
{
    return NuvraChatMessageTypeCount{row.type, row.count};
}

// Blank text, text that does not parse and JSON that is no array all give an empty list. Items
// that are not strings, or are blank, are skipped and the rest trimmed: [" 1@x ", 5, ""] gives
// just "1@x". Order and duplicates are kept.
QStringList decodeOwnJids(const QString &text)
{
    // The plain empty array is answered without starting the parser.
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty() || trimmed == QLatin1String("[]"))
        return {};
    const std::optional<Json> decoded = tryParseJson(trimmed);
    QStringList ids;
    if (!decoded || !decoded->is_array())
        return ids;
    for (const Json &item : *decoded) {
        if (!item.is_string())
            continue;
        const QString id = trimWs(toQString(item.get_ref<const std::string &>()));
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}

// Fetches one chat after another, never two at once, with the limit applying to each chat. If the
// engine goes away, the task ends normally and the remaining chats are not fetched.
QCoro::Task<> reconcileChatsInTurn(NuvraChatCacheSyncEngine *engine, QStringList chatIds, int limit)
{
    // The engine completes a failed fetch normally (it logs it), so one
    // chat's failure does not keep the next one from being fetched. Each
    // fetch waits on the event loop, and the runtime may be torn down
    // meanwhile: the engine is looked at again before every chat.
    const QPointer<NuvraChatCacheSyncEngine> guarded(engine);
    for (const QString &chatId : chatIds) {
        // Two different endings are covered: the QPointer turns null when the engine has been
        // destroyed, and isDisposed tells of one that still exists but has been shut down.
        if (!guarded || guarded->isDisposed())
            co_return;
        auto fetch = guarded->reconcileChat(chatId, limit);
        co_await std::move(fetch);
    }
}

} // namespace detail

// Only builds the callbacks; no stream is opened and no fetch is started until one of them is
// called.
NuvraChatLocalCacheHook nuvraChatLocalCacheHook(NuvraChatLocalDb &db, NuvraChatLocalAiContextSource &contextSource,
                                                NuvraChatCacheSyncEngine &syncEngine, NuvraChatAvatarResolver resolver)
{
    NuvraChatLocalDb *database = &db;
    NuvraChatLocalAiContextSource *source = &contextSource;
    NuvraChatCacheSyncEngine *engine = &syncEngine;
    NuvraChatLocalCacheHook hook;
    hook.watchChats = [database](qint64 limit) { return database->watchChats(limit); };
    // The cache's query takes the search before the filter.
    hook.watchMessagesHead = [database](QStringList ids, qint64 limit, QString typeFilter, QString search) {
        return database->watchChatMessagesHeadForChatIds(std::move(ids), limit, std::move(search),
                                                         std::move(typeFilter));
    };
    hook.watchTypeCounts = [database](QStringList ids, QString search) {
        return database->watchMessageTypeCountsForChatIds(std::move(ids), std::move(search));
    };
    hook.watchChatIdsForChat = [source](QString chatId) { return source->watchChatIdsForChat(chatId); };
    hook.watchMessageCount = [database](QStringList ids) { return database->watchMessageCountForChatIds(ids); };
    hook.watchMessageHeadStale = [database](QStringList ids) { return database->watchMessageHeadStaleForChatIds(ids); };
    hook.reconcileChats = [engine](QStringList ids, int limit) {
        return detail::reconcileChatsInTurn(engine, std::move(ids), limit);
    };
    hook.reconcileChatsHead = [engine](int limit) { return engine->reconcileChatsHead(limit); };
    hook.reconcileAll = [engine](int limit) { return engine->reconcileAll(limit); };
    // Of the send's result only the message id goes on to the engine, together with the chat, the
    // text and the time of sending.
    hook.noteMessageSent = [engine](QString chatId, NuvraChatSendResult result, QString text, QDateTime sentAt) {
        engine->noteMessageSent(chatId, result.messageId, text, sentAt);
    };
    hook.watchSendOutcomes = [engine] { return engine->sendOutcomes(); };
    // The drafts' store, over the same file.
    auto navigation = std::make_shared<NuvraChatNavRepository>(db);
    hook.storeUnconfirmedSends = [navigation](QString chatId, QString sends) {
        return navigation->setComposerUnconfirmedSends(std::move(chatId), std::move(sends));
    };
    hook.loadUnconfirmedSends = [database] {
        // Everything is read within a single session call, so the drafts, the reports and the
        // user's own messages are gathered in one go and not through separate awaited reads.
        return database->run([database](NuvraChatDbSession &session) { return readKeptSends(session, *database); });
    };
    hook.takeSentTextFromDraft = [navigation](QString chatId, QString text) {
        return takeSentText(navigation, std::move(chatId), std::move(text));
    };
    // Each converter has its own copy of the resolver and so does not depend on the one passed in
    // staying alive.
    hook.chatRowToModel = [resolver](const CachedChat &row) { return detail::cachedChatToModel(row, resolver); };
    hook.messageRowToModel = [resolver](const CachedMessage &row) {
        return detail::cachedMessageToModel(row, resolver);
    };
    return hook;
}

// Builds the one-off queries, as opposed to the streams of the hook. The two page loaders return
// models, while the count passes through unchanged.
NuvraChatLocalCacheQueries nuvraChatLocalCacheQueries(NuvraChatLocalDb &db,
                                                      NuvraChatLocalAiContextSource &contextSource,
                                                      NuvraChatAvatarResolver resolver)
{
    NuvraChatLocalDb *database = &db;
    NuvraChatLocalAiContextSource *source = &contextSource;
    NuvraChatLocalCacheQueries queries;
    // The callback takes before ahead of after, as mediaPage does; the change to the database's
    // order happens inside mediaPage.
    queries.loadChatMediaPage = [database, resolver](QStringList ids, std::optional<QDateTime> before,
                                                     std::optional<QDateTime> after, int limit) {
        return mediaPage(database, resolver, std::move(ids), std::move(before), std::move(after), limit);
    };
    queries.loadAiContextRange = [source, resolver](QStringList ids, std::optional<QDateTime> start,
                                                    std::optional<QDateTime> end, int limit) {
        return contextRange(source, resolver, std::move(ids), std::move(start), std::move(end), limit);
    };
    queries.countContextWindowMessages = [source](QStringList ids, std::optional<QDateTime> since,
                                                  std::optional<QDateTime> before) {
        // The source takes the upper bound first, so before and since change places here.
        return source->countMessagesForChatIds(std::move(ids), std::move(before), std::move(since));
    };
    return queries;
}

// Installs both sets on the controller. The database, the context source and the sync engine must
// stay alive for as long as the controller can call them.
void nuvraChatEnableLocalCache(NuvraChatDataController &controller, NuvraChatLocalDb &db,
                               NuvraChatLocalAiContextSource &contextSource, NuvraChatCacheSyncEngine &syncEngine,
                               const NuvraChatAvatarResolver &resolver)
{
    NuvraChatLocalDb *database = &db;
    // The contacts stream is created right here, while the unread counts are handed over as a
    // function that creates a stream at each call.
    controller.enableLocalCache(nuvraChatLocalCacheHook(db, contextSource, syncEngine, resolver), db.watchContacts(),
                                [database] { return database->watchUnreadCounts(); });
    controller.setLocalCacheQueries(nuvraChatLocalCacheQueries(db, contextSource, resolver));
}

} // namespace nuvra_chat
