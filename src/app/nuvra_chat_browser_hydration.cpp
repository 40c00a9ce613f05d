/*
 * Reads the newest rows of three cache tables and turns them into JSON arrays that the page's
 * runtime ingests in one call. The coroutine awaits the three reads in turn, maps each row through
 * its browserSnapshot function and returns the summary of the ingest. It holds the database and
 * the data API by reference, so both must outlive it. A failed read or ingest throws to the
 * awaiting caller.
 */
#include "nuvra_chat_browser_hydration.h"

#include "core/nuvra_chat_time.h"

namespace nuvra_chat
{

namespace
{

// Each limit applies to its own table, with no join between them: a message among the newest 1000
// can belong to a chat that is not among the 80.
constexpr qint64 chatLimit = 80;
constexpr qint64 contactLimit = 2000;
constexpr qint64 messageLimit = 1000;

// Converts to UTC before formatting, so a time of 14:00 at offset +02:00 is written as 12:00 UTC.
std::string isoUtc(const QDateTime &time)
{
    return toStd(toIso8601(time.toUTC()));
}

} // namespace

namespace detail
{

Json browserSnapshotChat(const CachedChat &row)
{
    Json chat{{"id", toStd(row.id)},     {"account_id", toStd(row.accountId)},     {"jid", toStd(row.jid)},
              {"name", toStd(row.name)}, {"display_name", toStd(row.displayName)}, {"is_group", row.isGroup}};
    // A chat without a last message leaves the key out; the optional must not be dereferenced
    // while it is empty.
    if (row.lastMessageAt)
        chat["last_message_at"] = isoUtc(*row.lastMessageAt);
    return chat;
}

Json browserSnapshotContact(const CachedContact &row)
{
    return Json{{"id", toStd(row.id)},
                {"account_id", toStd(row.accountId)},
                {"jid", toStd(row.jid)},
                {"phone_jid", toStd(row.phoneJid)},
                {"first_name", toStd(row.firstName)},
                {"push_name", toStd(row.pushName)},
                {"full_name", toStd(row.fullName)},
                {"business_name", toStd(row.businessName)},
                {"redacted_phone", toStd(row.redactedPhone)}};
}

Json browserSnapshotMessage(const CachedMessage &row)
{
    return Json{{"id", toStd(row.id)},
                {"account_id", toStd(row.accountId)},
                {"chat_id", toStd(row.chatId)},
                {"sender_jid", toStd(row.senderJid)},
                {"sender_display_name", toStd(row.senderDisplayName)},
                {"timestamp", isoUtc(row.timestamp)},
                {"direction", toStd(row.direction)},
                {"type", toStd(row.type)},
                {"text", toStd(row.messageText)},
                {"media_json", toStd(row.mediaJson)},
                {"reply_to_message_id", toStd(row.replyToMessageId)},
                {"reply_to_sender_jid", toStd(row.replyToSenderJid)},
                {"reply_to_sender_display_name", toStd(row.replyToSenderDisplayName)},
                {"reply_to_type", toStd(row.replyToType)},
                {"reply_to_text", toStd(row.replyToText)}};
}

} // namespace detail

QCoro::Task<NuvraChatBrowserRuntimeIngestSummary>
hydrateNuvraChatBrowserRuntimeSnapshotFromCache(NuvraChatLocalDb &db, NuvraChatBrowserRuntimeDataApi &dataApi)
{
    auto chatsQuery = sql::select(db.cacheChats);
    // The limit cuts after the sorting, so the descending order is what keeps the newest rows;
    // updatedAt decides between chats with an equal lastMessageAt.
    chatsQuery.orderBy({db.cacheChats.lastMessageAt.desc(), db.cacheChats.updatedAt.desc()}).limit(chatLimit);
    auto contactsQuery = sql::select(db.cacheContacts);
    contactsQuery.orderBy({db.cacheContacts.updatedAt.desc()}).limit(contactLimit);
    auto messagesQuery = sql::select(db.cacheMessages);
    messagesQuery.orderBy({db.cacheMessages.timestamp.desc()}).limit(messageLimit);

    const std::vector<CachedChat> chatRows = co_await db.get(chatsQuery);
    const std::vector<CachedContact> contactRows = co_await db.get(contactsQuery);
    const std::vector<CachedMessage> messageRows = co_await db.get(messagesQuery);

    // Starts as an array, so that an empty table is handed over as an empty list and not as null.
    Json chats = Json::array();
    for (const CachedChat &row : chatRows)
        chats.push_back(detail::browserSnapshotChat(row));
    Json contacts = Json::array();
    for (const CachedContact &row : contactRows)
        contacts.push_back(detail::browserSnapshotContact(row));
    Json messages = Json::array();
    for (const CachedMessage &row : messageRows)
        messages.push_back(detail::browserSnapshotMessage(row));
    co_return co_await dataApi.ingestSnapshot(std::move(chats), std::move(contacts), std::move(messages));
}

} // namespace nuvra_chat
