/*
 * Merges what is reported about messages, chats, contacts, the account and sends into the rows the
 * cache already holds. Each upsert reads the stored row, decides field by field between the report
 * and that row, and writes the result as an insert or an update through the one session. A merge
 * depends on what earlier writes left in the database, so two reports on the same row have to be
 * applied one after the other. The tables also lean on each other: a chat upsert looks up the
 * chat's newest cached message, while the bumps only touch chats whose row already exists.
 */
#include "nuvra_chat_cache_sync_writer.h"

#include "auth/nuvra_chat_account_state.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_media_json_sanitizer.h"

#include <QHash>
#include <QStringList>

#include <unordered_map>
#include <unordered_set>

namespace nuvra_chat
{

namespace detail
{

namespace
{

// The incoming text when it says something; otherwise what is stored, so a
// report that leaves a field empty does not erase it. Written as it came.
QString preserveMessageField(const QString &incoming, const QString *stored)
{
    if (!isBlank(incoming))
        return incoming;
    // With no stored row, a text of nothing but blanks becomes empty rather than being kept.
    return stored ? *stored : QString();
}

// A member of a payload object read as text only (anything else is empty), trimmed.
QString payloadText(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    return value.is_string() ? trimWs(toQString(value.get_ref<const std::string &>())) : QString();
}

// Returns a reference, into the payload or to one shared empty object, so the payload must outlive
// it. A missing or wrongly typed member can then be read like an object without members.
const Json &objectMember(const Json &object, std::string_view key)
{
    static const Json empty = Json::object();
    const Json &value = member(object, key);
    return value.is_object() ? value : empty;
}

// Whole seconds: the cache keeps no more, so finer differences never move a
// stored time and would only cost a write.
bool isAfterInSeconds(const QDateTime &time, const QDateTime &stored)
{
    // Strictly later: with 10:00:05 stored, another time within that same second is not after it,
    // while 10:00:06 is.
    return toUnixSeconds(time) > toUnixSeconds(stored);
}

// The own ids of a payload list: its texts trimmed, empty ones dropped;
// none when the value is not a list.
std::optional<QStringList> ownJidsOf(const Json &value)
{
    // No list and an empty list stay distinct here, though upsertAccountState keeps the stored ids
    // for both.
    if (!value.is_array())
        return std::nullopt;
    QStringList jids;
    for (const Json &item : value) {
        if (!item.is_string())
            continue;
        const QString jid = trimWs(toQString(item.get_ref<const std::string &>()));
        if (!jid.isEmpty())
            jids.append(jid);
    }
    return jids;
}

// Goes through the JSON writer so that quotes and backslashes in an id are escaped; an empty list
// gives "[]".
QString jsonArrayText(const QStringList &texts)
{
    Json array = Json::array();
    for (const QString &text : texts)
        array.push_back(toStd(text));
    return writeJsonCompact(array);
}

} // namespace

std::optional<QDateTime> maxDateTime(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    // On a tie the first argument is returned, and none comes back only when both are none.
    return *b > *a ? b : a;
}

bool isDeletedMessageType(const QString &type)
{
    // Tolerates spaces and letter case, so " Deleted " counts as well. messageRow puts both the
    // reported and the stored type through this test.
    return trimWs(type).toLower() == QLatin1String("deleted");
}

bool hasUsableTime(const QDateTime &time)
{
    // Exactly 1970-01-01 00:00 UTC is how a zero timestamp reads, so it counts as no time at all.
    return time.isValid() && time.toMSecsSinceEpoch() != 0 && !isMissingTime(time);
}

// The database object serves only to name the tables; reads and writes go through the session, and
// so belong to whatever transaction the caller opened.
NuvraChatCacheSyncWriter::NuvraChatCacheSyncWriter(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
    : m_session(session), m_db(db)
{
}

void NuvraChatCacheSyncWriter::upsertMessage(const NuvraChatMessage &message)
{
    // The stored row is read first because messageRow needs it to fill in what the report leaves
    // blank.
    const auto &table = m_db.cacheMessages;
    const std::optional<CachedMessage> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(message.id)));
    m_session.insertOnConflictUpdate(table, messageRow(message, stored ? &*stored : nullptr));
}

// Same result as calling upsertMessage for each entry in order, with far fewer statements: a first
// pass reads the stored rows in groups, a second merges and writes. The pointers must not be null
// and must stay valid throughout the call.
void NuvraChatCacheSyncWriter::upsertMessages(const std::vector<const NuvraChatMessage *> &messages)
{
    // Ids per statement, well below SQLite's limit on bound variables.
    constexpr qsizetype idsPerRead = 500;
    const auto &table = m_db.cacheMessages;
    std::unordered_map<QString, CachedMessage> stored;
    QStringList ids;
    // Reads the rows of the collected ids and empties the list for the next group. Nothing has
    // been written yet, so an id that falls into two groups reads the same row twice, and emplace
    // keeps the first.
    const auto readStored = [&] {
        for (CachedMessage &row : m_session.get(sql::select(table).where(table.id.isIn(ids))))
            stored.emplace(row.id, std::move(row));
        ids.clear();
    };
    for (const NuvraChatMessage *message : messages) {
        ids.append(message->id);
        // 1200 messages are read as 500, 500 and a last 200, which the check after the loop picks
        // up.
        if (ids.size() == idsPerRead)
            readStored();
    }
    if (!ids.isEmpty())
        readStored();
    // First copies are upserted together, several rows a statement. A
    // second copy of a message in the same list merges over the first one's
    // row, which only the database has by then: the rows ahead of it are
    // written first.
    std::vector<CacheMessagesCompanion> pending;
    pending.reserve(messages.size());
    const auto writePending = [&] {
        m_session.insertAllOnConflictUpdate(table, pending);
        pending.clear();
    };
    std::unordered_set<QString> written;
    for (const NuvraChatMessage *message : messages) {
        // For the list A, B, A the second A finds its id taken: A and B are written, then
        // upsertMessage reads A's fresh row and merges over it. Using the map instead would merge
        // over the row from before this call and lose what the first copy added.
        if (!written.insert(message->id).second) {
            writePending();
            upsertMessage(*message);
            continue;
        }
        const auto found = stored.find(message->id);
        pending.push_back(messageRow(*message, found == stored.end() ? nullptr : &found->second));
    }
    // Writes the rows gathered since the last repeated id; without it they would be lost.
    writePending();
}

// Builds the merged row without touching the database; a null old means the message is not stored
// yet. The caller must pass the row as it stands now, or newer stored values are overwritten by
// older ones.
CacheMessagesCompanion NuvraChatCacheSyncWriter::messageRow(const NuvraChatMessage &message, const CachedMessage *old)
{
    // Once deleted, a message stays deleted: a late copy of its original
    // text must not bring it back.
    const bool deleted = isDeletedMessageType(message.type) || (old && isDeletedMessageType(old->type));

    CacheMessagesCompanion row;
    row.id = message.id;
    // Not taken from the stored row: a report without an account id goes to the default account.
    row.accountId = message.accountId.isEmpty() ? QString(kNuvraChatDefaultAccountId) : message.accountId;
    row.chatId = preserveMessageField(message.chatId, old ? &old->chatId : nullptr);
    row.senderJid = preserveMessageField(message.senderJid, old ? &old->senderJid : nullptr);
    // A deleted message keeps its place in the timeline; a report without a
    // usable time keeps the stored one rather than moving the message to 1970.
    if (old && (deleted || !hasUsableTime(message.timestamp)))
        row.timestamp = old->timestamp;
    else
        row.timestamp = message.timestamp;
    row.direction = preserveMessageField(message.direction, old ? &old->direction : nullptr);
    // Type, text and media follow the report even when it leaves them empty, unlike the preserved
    // fields around them. For a deleted message the type is pinned and the content emptied, which
    // also wipes text stored before the deletion.
    row.type = deleted ? QStringLiteral("deleted") : message.type;
    row.messageText = deleted ? QString() : message.text;
    row.mediaJson = deleted ? QString() : sanitizeMediaJson(message.mediaJson);
    row.replyToMessageId = preserveMessageField(message.replyToMessageId, old ? &old->replyToMessageId : nullptr);
    row.replyToSenderJid = preserveMessageField(message.replyToSenderJid, old ? &old->replyToSenderJid : nullptr);
    row.replyToType = preserveMessageField(message.replyToType, old ? &old->replyToType : nullptr);
    row.replyToText = preserveMessageField(message.replyToText, old ? &old->replyToText : nullptr);
    row.replyToSenderDisplayName =
        preserveMessageField(message.replyToSenderDisplayName, old ? &old->replyToSenderDisplayName : nullptr);
    row.source = preserveMessageField(message.source, old ? &old->source : nullptr);
    row.keyRemoteJid = preserveMessageField(message.keyRemoteJid, old ? &old->keyRemoteJid : nullptr);
    row.keyParticipantJid = preserveMessageField(message.keyParticipantJid, old ? &old->keyParticipantJid : nullptr);
    // key_from_me only means something beside the key's remote id.
    row.keyFromMe = (!isBlank(message.keyRemoteJid) || !old) ? message.keyFromMe : old->keyFromMe;
    row.edit = preserveMessageField(message.edit, old ? &old->edit : nullptr);
    row.stubType = preserveMessageField(message.stubType, old ? &old->stubType : nullptr);
    row.stubParametersJson = preserveMessageField(message.stubParametersJson, old ? &old->stubParametersJson : nullptr);
    row.metadataJson = preserveMessageField(message.metadataJson, old ? &old->metadataJson : nullptr);
    // Replaced on every report, so an empty name clears the stored one.
    row.senderDisplayName = message.senderDisplayName;
    return row;
}

// Merges a reported chat over its stored row: names survive blank reports, the last-message time
// only moves forward, and the read mark and the history fields are each settled as a group.
void NuvraChatCacheSyncWriter::upsertChat(const NuvraChatChat &chat)
{
    // A row without an id is no chat anyone can open.
    if (chat.id.isEmpty() || !isNuvraChatPrimaryConversationChat(chat))
        return;
    const auto &table = m_db.cacheChats;
    const QDateTime now = appClock().now();
    const std::optional<QDateTime> incomingLast =
        hasUsableTime(chat.lastMessageAt) ? std::optional<QDateTime>(chat.lastMessageAt) : std::nullopt;
    const std::optional<CachedChat> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(chat.id)));
    // Taken from the cached messages, so the chat's time does not fall behind them when the report
    // and the stored row are both older or have none.
    const std::optional<QDateTime> newestMessage = latestMessageTimestampForChat(chat.id);

    CacheChatsCompanion row = CacheChatsCompanion::insert(
        chat.id, chat.accountId.isEmpty() ? QString(kNuvraChatDefaultAccountId) : chat.accountId, chat.jid);
    if (!isBlank(chat.name))
        row.name = chat.name;
    else if (stored)
        row.name = stored->name;
    if (!isBlank(chat.displayName))
        row.displayName = chat.displayName;
    else if (stored)
        row.displayName = stored->displayName;
    row.isGroup = chat.isGroup;
    // The latest of the three wins: reported 10:00, stored 10:05 and newest message 10:03 give
    // 10:05. If none is known the field stays none.
    row.lastMessageAt =
        maxDateTime(maxDateTime(incomingLast, stored ? stored->lastMessageAt : std::nullopt), newestMessage);
    row.updatedAt = now;

    const std::optional<QDateTime> storedReadAt = stored ? stored->lastReadAt : std::nullopt;
    if (chat.readMarkAt) {
        row.lastReadAt = maxDateTime(chat.readMarkAt, storedReadAt);
        // The flag must come from the same side as the time. With 12:00 stored, a mark of 11:00
        // changes neither; one of 12:00 or later brings its own flag, so on a tie the report wins.
        if (!storedReadAt || !(*chat.readMarkAt < *storedReadAt))
            row.lastReadIsRead = chat.readMarkRead;
        else
            row.lastReadIsRead = stored->lastReadIsRead;
    } else if (stored) {
        if (storedReadAt)
            row.lastReadAt = storedReadAt;
        row.lastReadIsRead = stored->lastReadIsRead;
    }

    // The three history fields describe one moment and travel together.
    if (chat.historyConversationAt) {
        // The moment alone decides: an unread count or flag reported without it is ignored and the
        // stored three stay.
        row.historyUnreadCount = chat.historyUnreadCount;
        row.historyConversationAt = chat.historyConversationAt;
        row.historyMarkedUnread = chat.historyMarkedAsUnread;
    } else if (stored) {
        row.historyUnreadCount = stored->historyUnreadCount;
        row.historyConversationAt = stored->historyConversationAt;
        row.historyMarkedUnread = stored->historyMarkedUnread;
    }
    m_session.insertOnConflictUpdate(table, row);
}

// Moves a chat's last-message time forward and leaves its other fields alone. A time that is
// unusable, or not at least a whole second later than the stored one, writes nothing.
void NuvraChatCacheSyncWriter::bumpChatLastMessage(const QString &chatId, const QDateTime &time)
{
    if (!hasUsableTime(time))
        return;
    const auto &table = m_db.cacheChats;
    const std::optional<CachedChat> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(chatId)));
    if (stored && stored->lastMessageAt && !isAfterInSeconds(time, *stored->lastMessageAt))
        return;
    CacheChatsCompanion bump;
    bump.lastMessageAt = std::optional<QDateTime>(time);
    bump.updatedAt = appClock().now();
    // An update, not an upsert: for a chat without a row it matches nothing and creates nothing.
    m_session.write(sql::update(table).where(table.id.equals(chatId)), bump);
}

// Reduces a batch to one bump per chat: A 10:00, B 10:02, A 10:05 becomes A 10:05 and B 10:02.
void NuvraChatCacheSyncWriter::bumpChatsToNewest(const std::vector<std::pair<QString, QDateTime>> &chatTimes)
{
    // Keeps the order in which chats first appear, since QHash iterates in no dependable order.
    QStringList order;
    QHash<QString, QDateTime> newest;
    for (const auto &[chatId, time] : chatTimes) {
        if (chatId.isEmpty() || !hasUsableTime(time))
            continue;
        auto found = newest.find(chatId);
        if (found == newest.end()) {
            order.append(chatId);
            newest.insert(chatId, time);
        } else if (time > *found) {
            *found = time;
        }
    }
    for (const QString &chatId : order)
        bumpChatLastMessage(chatId, newest.value(chatId));
}

std::optional<QDateTime> NuvraChatCacheSyncWriter::latestMessageTimestampForChat(const QString &chatId)
{
    const auto &table = m_db.cacheMessages;
    const auto rows =
        m_session.get(sql::select(table).where(table.chatId.equals(chatId)).orderBy({table.timestamp.desc()}).limit(1));
    // None tells a chat with no cached messages apart from one with a time; upsertChat then relies
    // on its other two sources.
    if (rows.empty())
        return std::nullopt;
    return rows.front().timestamp;
}

bool NuvraChatCacheSyncWriter::hasMessage(const QString &id)
{
    const auto &table = m_db.cacheMessages;
    return m_session.getSingleOrNull(sql::select(table).where(table.id.equals(id))).has_value();
}

// Merges a reported person over the stored row, found by id first and then by account and jid. A
// contact whose jid is blank is dropped.
void NuvraChatCacheSyncWriter::upsertContact(const NuvraChatContact &contact)
{
    const QString jid = trimWs(contact.jid);
    if (jid.isEmpty())
        return;
    const auto &table = m_db.cacheContacts;
    const QString accountId = contact.accountId.isEmpty() ? QString(kNuvraChatDefaultAccountId) : contact.accountId;
    // A contact without an id of its own is filed under its jid.
    const QString lookupId = firstNonEmptyString({contact.id, jid});
    std::optional<CachedContact> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(lookupId)));
    // The same person reported under another id: update the row already
    // there rather than keep two.
    if (!stored) {
        const auto rows = m_session.get(
            sql::select(table).where(table.accountId.equals(accountId) && table.jid.equals(jid)).limit(1));
        if (!rows.empty())
            stored = rows.front();
    }
    // Takes the reported text unless it is empty, then the stored one, so a report that knows only
    // the push name leaves the other names in place.
    const auto prefer = [&stored](const QString &incoming, QString CachedContact::*field) {
        return firstNonEmptyString({incoming, stored ? (*stored).*field : QString()});
    };
    // Keeps the stored id even if the report has another, because the write finds its conflict by
    // id: a row stored as X and reported as Y stays X, where using Y would add a second row.
    CacheContactsCompanion row = CacheContactsCompanion::insert(stored ? stored->id : lookupId, accountId, jid);
    row.phoneJid = prefer(contact.phoneJid, &CachedContact::phoneJid);
    row.firstName = prefer(contact.firstName, &CachedContact::firstName);
    row.pushName = prefer(contact.pushName, &CachedContact::pushName);
    row.fullName = prefer(contact.fullName, &CachedContact::fullName);
    row.businessName = prefer(contact.businessName, &CachedContact::businessName);
    row.redactedPhone = prefer(contact.redactedPhone, &CachedContact::redactedPhone);
    row.updatedAt = appClock().now();
    m_session.insertOnConflictUpdate(table, row);
}

// Merges an account payload into the single row kept under the default account id. Returns the
// state it stored, or an empty text when the state or the jid cannot be determined, in which case
// nothing is written.
QString NuvraChatCacheSyncWriter::upsertAccountState(const Json &payload, std::optional<bool> fallbackCanSend,
                                                     const QString &fallbackState)
{
    const Json &auth = objectMember(payload, "auth");
    const Json &account = objectMember(payload, "account");
    // A link report that names no state reads as the account record does:
    // "idle", the state of a link nobody has started. A payload without a
    // link report says nothing about the link: the account's own state or
    // the event's fallback decides.
    QString authState;
    // A state that is present but not a text reads as empty, not as "idle", and so leaves the
    // choice to the account's state or the fallback.
    if (member(payload, "auth").is_object())
        authState = member(auth, "state").is_null() ? QStringLiteral("idle") : payloadText(auth, "state");
    const QString accountState = payloadText(account, "auth_state");

    const auto &table = m_db.cacheAccounts;
    const QString id(kNuvraChatDefaultAccountId);
    const std::optional<CachedAccount> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(id)));

    QString state;
    // Stays unset unless the branch below settles it; unset is what lets the later lookups run,
    // whereas false would count as an answer.
    std::optional<bool> canSend;
    // The link state machine can lag behind an account that is already linked.
    if (canUseConnectedAccountFallback(authState) &&
        (accountState == QLatin1String("connected") || accountState == QLatin1String("syncing")) &&
        lenientBoolOrNone(member(account, "can_send")).value_or(false)) {
        state = accountState;
        canSend = true;
    } else {
        // The stored state is not among the sources, so a payload that names none, with no
        // fallback either, ends at the next check.
        state = firstNonEmptyString({authState, accountState, fallbackState});
    }
    if (state.isEmpty())
        return {};
    const QString jid = firstNonEmptyString(
        {payloadText(payload, "account_jid"), payloadText(account, "jid"), stored ? stored->jid : QString()});
    if (jid.isEmpty())
        return {};
    // The first source that gives an answer wins, and false is an answer: with nothing in "auth",
    // false in "account" and a fallback of true, the result is false.
    if (!canSend) {
        canSend = lenientBoolOrNone(member(auth, "can_send"));
        if (!canSend)
            canSend = lenientBoolOrNone(member(account, "can_send"));
        if (!canSend)
            canSend = fallbackCanSend;
        if (!canSend && stored)
            canSend = stored->canSend;
    }
    // Same order as for sending: link report, account record, stored row, and 0 when none of them
    // has one.
    std::optional<qint64> generation = lenientInt(member(auth, "session_generation"));
    if (!generation)
        generation = lenientInt(member(account, "session_generation"));
    if (!generation && stored)
        generation = stored->sessionGeneration;

    const Json &topLevelOwnJids = member(payload, "own_jids");
    // The account's list is consulted only when the top-level member is null. A top-level value of
    // another kind hides it, and the stored ids stay.
    const std::optional<QStringList> ownJids =
        ownJidsOf(topLevelOwnJids.is_null() ? member(account, "own_jids") : topLevelOwnJids);
    QString ownJidsJson = stored ? stored->ownJidsJson : QStringLiteral("[]");
    // An empty list does not erase ids already known.
    if (ownJids && !ownJids->isEmpty())
        ownJidsJson = jsonArrayText(*ownJids);

    CacheAccountsCompanion row = CacheAccountsCompanion::insert(id, jid);
    row.authState = state;
    row.canSend = canSend.value_or(false);
    row.sessionGeneration = generation.value_or(0);
    row.ownJidsJson = ownJidsJson;
    row.selfPushName =
        firstNonEmptyString({payloadText(account, "push_name"), stored ? stored->selfPushName : QString()});
    row.updatedAt = appClock().now();
    m_session.insertOnConflictUpdate(table, row);
    return state;
}

// Merges a send report into its ledger row, so that a later event carrying only an id and a status
// keeps the chat, text and origin recorded earlier.
void NuvraChatCacheSyncWriter::upsertSendLedger(const NuvraChatSendLedgerUpdate &update)
{
    const auto &table = m_db.cacheSendLedger;
    const QDateTime now = appClock().now();
    const std::optional<CachedSendLedger> stored =
        m_session.getSingleOrNull(sql::select(table).where(table.id.equals(update.id)));
    const auto givenOrStored = [&stored](const QString &given, QString CachedSendLedger::*field) {
        if (!given.isEmpty())
            return given;
        return stored ? (*stored).*field : QString();
    };
    // Settled before the row is built because the sent time and the error below depend on the
    // merged status, not just on the reported one.
    const QString status = givenOrStored(update.status, &CachedSendLedger::status);

    CacheSendLedgerCompanion row = CacheSendLedgerCompanion::insert(
        update.id, !update.accountId.isEmpty() ? update.accountId
                                               : (stored ? stored->accountId : QString(kNuvraChatDefaultAccountId)));
    row.chatId = givenOrStored(update.chatId, &CachedSendLedger::chatId);
    row.ledgerText = givenOrStored(update.ledgerText, &CachedSendLedger::ledgerText);
    row.origin = givenOrStored(update.origin, &CachedSendLedger::origin);
    row.whatsAppMessageId = givenOrStored(update.whatsAppMessageId, &CachedSendLedger::whatsAppMessageId);
    row.status = status;
    row.createdAt = stored ? stored->createdAt : now;
    std::optional<QDateTime> sentAt = stored ? stored->sentAt : std::nullopt;
    // Set once, from the clock at the time of writing: first seen as sent at 10:01 and reported
    // again at 10:05, the row keeps 10:01.
    if (!sentAt && status == QLatin1String("sent"))
        sentAt = now;
    row.sentAt = sentAt;
    // A reported error always wins. A failure without one clears the old text, so that an earlier
    // attempt's reason is not shown for this one; any other status keeps what is stored.
    if (!update.lastError.isEmpty())
        row.lastError = update.lastError;
    else if (status == QLatin1String("failed"))
        row.lastError = QString();
    else
        row.lastError = stored ? stored->lastError : QString();
    row.updatedAt = now;
    m_session.insertOnConflictUpdate(table, row);
}

} // namespace detail

} // namespace nuvra_chat
