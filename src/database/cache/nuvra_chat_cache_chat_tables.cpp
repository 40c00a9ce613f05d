/*
 * Gives the chat cache tables their code from the header's column lists, along with their SQL
 * names and keys, and builds the partial rows that an insertion starts from. An insert sets the
 * columns that have neither a default nor an optional kind; the others stay unassigned until the
 * caller sets them. The cursors table has a key but no such helper.
 */
#include "nuvra_chat_cache_chat_tables.h"

namespace nuvra_chat
{

NUVRA_CHAT_DEFINE_TABLE(CacheAccountsTable, CachedAccount, CacheAccountsCompanion, NUVRA_CHAT_ACCOUNTS_COLUMNS,
                        WITH_ROWID, "accounts")
NUVRA_CHAT_DEFINE_TABLE(CacheChatsTable, CachedChat, CacheChatsCompanion, NUVRA_CHAT_CHATS_COLUMNS, WITH_ROWID, "chats")
NUVRA_CHAT_DEFINE_TABLE(CacheMessagesTable, CachedMessage, CacheMessagesCompanion, NUVRA_CHAT_MESSAGES_COLUMNS,
                        WITH_ROWID, "messages")
NUVRA_CHAT_DEFINE_TABLE(CacheContactsTable, CachedContact, CacheContactsCompanion, NUVRA_CHAT_CONTACTS_COLUMNS,
                        WITH_ROWID, "contacts")
NUVRA_CHAT_DEFINE_TABLE(CacheCursorsTable, CacheCursor, CacheCursorsCompanion, NUVRA_CHAT_CURSORS_COLUMNS, NO_ROWID,
                        "cursors")
NUVRA_CHAT_DEFINE_TABLE(CacheSendLedgerTable, CachedSendLedger, CacheSendLedgerCompanion,
                        NUVRA_CHAT_SEND_LEDGER_COLUMNS, WITH_ROWID, "send_ledger")

std::vector<const ColumnBase *> CacheAccountsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> CacheChatsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> CacheMessagesTable::primaryKey() const
{
    // The message id alone is the key. Account and chat are ordinary columns, so the same id
    // arriving under another chat addresses the same row and does not make a second one.
    return {&id};
}
std::vector<const ColumnBase *> CacheContactsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> CacheCursorsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> CacheSendLedgerTable::primaryKey() const
{
    return {&id};
}

CacheAccountsCompanion CacheAccountsCompanion::insert(const QString &id, const QString &jid)
{
    CacheAccountsCompanion row;
    row.id = id;
    row.jid = jid;
    return row;
}

CacheChatsCompanion CacheChatsCompanion::insert(const QString &id, const QString &accountId, const QString &jid)
{
    CacheChatsCompanion row;
    row.id = id;
    row.accountId = accountId;
    row.jid = jid;
    return row;
}

CacheMessagesCompanion CacheMessagesCompanion::insert(const QString &id, const QString &accountId,
                                                      const QString &chatId, const QDateTime &timestamp)
{
    // direction and type are not set here, so a row passed on as it stands falls back to
    // "incoming" and "unknown"; an outgoing message needs its direction assigned on the returned
    // object.
    CacheMessagesCompanion row;
    row.id = id;
    row.accountId = accountId;
    row.chatId = chatId;
    row.timestamp = timestamp;
    return row;
}

CacheContactsCompanion CacheContactsCompanion::insert(const QString &id, const QString &accountId, const QString &jid)
{
    CacheContactsCompanion row;
    row.id = id;
    row.accountId = accountId;
    row.jid = jid;
    return row;
}

CacheSendLedgerCompanion CacheSendLedgerCompanion::insert(const QString &id, const QString &accountId)
{
    CacheSendLedgerCompanion row;
    row.id = id;
    row.accountId = accountId;
    return row;
}

} // namespace nuvra_chat
