/*
 * Lays out the chat cache as column lists that the macros at the end turn into table, row and
 * companion types. Stored rows are read as types such as CachedMessage, and changes are written
 * through companions such as CacheMessagesCompanion, which is also the form in which the sync
 * writer returns a merged message. The defaults describe a row about which little is known yet: an
 * account given only its id and JID cannot send, has session generation 0 and lists no JIDs of its
 * own. Most texts default to "", so unknown and empty look the same to a reader.
 */
#pragma once

#include "database/sqlite/nuvra_chat_typed_table.h"

// The chat cache's tables: accounts, chats, messages, contacts, cursors and
// the send ledger.

#define NUVRA_CHAT_ACCOUNTS_COLUMNS(X)                                                                                 \
    X(id, "id", Text, none())                                                                                          \
    X(jid, "jid", Text, none())                                                                                        \
    X(authState, "auth_state", Text, text(""))                                                                         \
    X(canSend, "can_send", Bool, boolean(false))                                                                       \
    X(sessionGeneration, "session_generation", Int, integer(0))                                                        \
    X(ownJidsJson, "own_jids_json", Text, text("[]"))                                                                  \
    X(selfPushName, "self_push_name", Text, text(""))                                                                  \
    X(updatedAt, "updated_at", Time, currentTime())

// A chat given only its ids counts as read: lastReadIsRead starts true, the unread count is 0 and
// historyMarkedUnread is false, although lastReadAt is still missing. The flag therefore does not
// prove that a read time exists, and code that compares times has to handle the missing one. The
// same holds for lastMessageAt, which is empty until a message time is known; maxDateTime covers
// that case by returning the other time. name and displayName are separate columns that both start
// as "", so a reader needs its own fallback when neither is set.
#define NUVRA_CHAT_CHATS_COLUMNS(X)                                                                                    \
    X(id, "id", Text, none())                                                                                          \
    X(accountId, "account_id", Text, none())                                                                           \
    X(jid, "jid", Text, none())                                                                                        \
    X(name, "name", Text, text(""))                                                                                    \
    X(displayName, "display_name", Text, text(""))                                                                     \
    X(isGroup, "is_group", Bool, boolean(false))                                                                       \
    X(lastMessageAt, "last_message_at", OptTime, none())                                                               \
    X(updatedAt, "updated_at", Time, currentTime())                                                                    \
    X(lastReadAt, "last_read_at", OptTime, none())                                                                     \
    X(lastReadIsRead, "last_read_is_read", Bool, boolean(true))                                                        \
    X(historyUnreadCount, "history_unread_count", Int, integer(0))                                                     \
    X(historyConversationAt, "history_conversation_at", OptTime, none())                                               \
    X(historyMarkedUnread, "history_marked_unread", Bool, boolean(false))

// timestamp has no default on purpose of order: with the current time as fallback, an old message
// without a time would sort as the newest one. direction and keyFromMe are independent columns, so
// a row that sets only keyFromMe to true still reads "incoming"; a writer has to set both.
// mediaJson, stubParametersJson and metadataJson default to "", which is not valid JSON, so
// readers test for emptiness before parsing; sanitizeMediaJson likewise gives "" when no key
// survives. The member messageText is the SQL column "text".
#define NUVRA_CHAT_MESSAGES_COLUMNS(X)                                                                                 \
    X(id, "id", Text, none())                                                                                          \
    X(accountId, "account_id", Text, none())                                                                           \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(senderJid, "sender_jid", Text, text(""))                                                                         \
    X(timestamp, "timestamp", Time, none())                                                                            \
    X(direction, "direction", Text, text("incoming"))                                                                  \
    X(type, "type", Text, text("unknown"))                                                                             \
    X(messageText, "text", Text, text(""))                                                                             \
    X(mediaJson, "media_json", Text, text(""))                                                                         \
    X(replyToMessageId, "reply_to_message_id", Text, text(""))                                                         \
    X(replyToSenderJid, "reply_to_sender_jid", Text, text(""))                                                         \
    X(replyToType, "reply_to_type", Text, text(""))                                                                    \
    X(replyToText, "reply_to_text", Text, text(""))                                                                    \
    X(source, "source", Text, text(""))                                                                                \
    X(keyRemoteJid, "key_remote_jid", Text, text(""))                                                                  \
    X(keyParticipantJid, "key_participant_jid", Text, text(""))                                                        \
    X(keyFromMe, "key_from_me", Bool, boolean(false))                                                                  \
    X(edit, "edit", Text, text(""))                                                                                    \
    X(stubType, "stub_type", Text, text(""))                                                                           \
    X(stubParametersJson, "stub_parameters_json", Text, text(""))                                                      \
    X(metadataJson, "metadata_json", Text, text(""))                                                                   \
    X(senderDisplayName, "sender_display_name", Text, text(""))                                                        \
    X(replyToSenderDisplayName, "reply_to_sender_display_name", Text, text(""))

// id is the key and jid is a separate required column, so two rows with different ids may carry
// the same JID as far as this list is concerned. The name columns and phoneJid are plain texts
// that start as "", never as a missing value, so a fallback from one name to the next has to test
// for the empty text. A contact with only a push name, for example, has "" in firstName, fullName
// and businessName. updatedAt gets the current time only when a new row leaves it out.
#define NUVRA_CHAT_CONTACTS_COLUMNS(X)                                                                                 \
    X(id, "id", Text, none())                                                                                          \
    X(accountId, "account_id", Text, none())                                                                           \
    X(jid, "jid", Text, none())                                                                                        \
    X(phoneJid, "phone_jid", Text, text(""))                                                                           \
    X(firstName, "first_name", Text, text(""))                                                                         \
    X(pushName, "push_name", Text, text(""))                                                                           \
    X(fullName, "full_name", Text, text(""))                                                                           \
    X(businessName, "business_name", Text, text(""))                                                                   \
    X(redactedPhone, "redacted_phone", Text, text(""))                                                                 \
    X(updatedAt, "updated_at", Time, currentTime())

// The id is a number here, unlike the text ids of the other tables, and has no default, so the
// writer must set it by hand to reach the row it means. A new row that gives only its id starts
// with lastEventId 0.
#define NUVRA_CHAT_CURSORS_COLUMNS(X)                                                                                  \
    X(id, "id", Int, none())                                                                                           \
    X(lastEventId, "last_event_id", Int, integer(0))

// The eight text columns match the eight fields of NuvraChatSendLedgerUpdate, which carries no
// times. createdAt and updatedAt can fall back to the current time in a new row, but sentAt stays
// empty until a writer sets it, and a change of status does not fill it in. status starts as ""
// and not as a named state such as "pending", so readers have to expect an empty status.
// ledgerText is the SQL column "text", and whatsAppMessageId is "" as long as no message id is
// known.
#define NUVRA_CHAT_SEND_LEDGER_COLUMNS(X)                                                                              \
    X(id, "id", Text, none())                                                                                          \
    X(accountId, "account_id", Text, none())                                                                           \
    X(chatId, "chat_id", Text, text(""))                                                                               \
    X(ledgerText, "text", Text, text(""))                                                                              \
    X(origin, "origin", Text, text(""))                                                                                \
    X(status, "status", Text, text(""))                                                                                \
    X(whatsAppMessageId, "whatsapp_message_id", Text, text(""))                                                        \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(sentAt, "sent_at", OptTime, none())                                                                              \
    X(lastError, "last_error", Text, text(""))                                                                         \
    X(updatedAt, "updated_at", Time, currentTime())

namespace nuvra_chat
{

// The rowid tag and the column list given here are repeated in the defining macro of the source,
// so a change to either has to be made in both places. Cursors is the one table here with
// NO_ROWID, and both of its trailing arguments are blank because its companion gets no insert. For
// the others the last argument declares insert, whose parameters follow the order of the required
// columns in the list. Several of them are neighbouring QStrings, so swapping two, such as
// accountId and jid, still compiles and stores the values in the wrong columns.
NUVRA_CHAT_DECLARE_TABLE(CacheAccountsTable, CachedAccount, CacheAccountsCompanion, NUVRA_CHAT_ACCOUNTS_COLUMNS,
                         WITH_ROWID, , static CacheAccountsCompanion insert(const QString &id, const QString &jid);)

NUVRA_CHAT_DECLARE_TABLE(CacheChatsTable, CachedChat, CacheChatsCompanion, NUVRA_CHAT_CHATS_COLUMNS, WITH_ROWID, ,
                         static CacheChatsCompanion insert(const QString &id, const QString &accountId,
                                                           const QString &jid);)

NUVRA_CHAT_DECLARE_TABLE(CacheMessagesTable, CachedMessage, CacheMessagesCompanion, NUVRA_CHAT_MESSAGES_COLUMNS,
                         WITH_ROWID, ,
                         static CacheMessagesCompanion insert(const QString &id, const QString &accountId,
                                                              const QString &chatId, const QDateTime &timestamp);)

NUVRA_CHAT_DECLARE_TABLE(CacheContactsTable, CachedContact, CacheContactsCompanion, NUVRA_CHAT_CONTACTS_COLUMNS,
                         WITH_ROWID, ,
                         static CacheContactsCompanion insert(const QString &id, const QString &accountId,
                                                              const QString &jid);)

// The cursor row is written with the plain partial row only.
NUVRA_CHAT_DECLARE_TABLE(CacheCursorsTable, CacheCursor, CacheCursorsCompanion, NUVRA_CHAT_CURSORS_COLUMNS, NO_ROWID,
                         , )

NUVRA_CHAT_DECLARE_TABLE(CacheSendLedgerTable, CachedSendLedger, CacheSendLedgerCompanion,
                         NUVRA_CHAT_SEND_LEDGER_COLUMNS, WITH_ROWID, ,
                         static CacheSendLedgerCompanion insert(const QString &id, const QString &accountId);)

} // namespace nuvra_chat
