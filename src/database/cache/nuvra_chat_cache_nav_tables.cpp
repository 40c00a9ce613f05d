/*
 * Defines the navigation tables from the column lists of the header, and adds what those lists do
 * not carry: the keys and the partial rows that start with their key columns filled in.
 */
#include "nuvra_chat_cache_nav_tables.h"

namespace nuvra_chat
{

NUVRA_CHAT_DEFINE_TABLE(NavsTable, Nav, NavsCompanion, NUVRA_CHAT_NAVS_COLUMNS, WITH_ROWID, "navs")
NUVRA_CHAT_DEFINE_TABLE(NavChatStatesTable, NavChatState, NavChatStatesCompanion, NUVRA_CHAT_NAV_CHAT_STATES_COLUMNS,
                        WITH_ROWID, "nav_chat_states")
NUVRA_CHAT_DEFINE_TABLE(NavContextChatsTable, NavContextChat, NavContextChatsCompanion,
                        NUVRA_CHAT_NAV_CONTEXT_CHATS_COLUMNS, WITH_ROWID, "nav_context_chats")

std::vector<const ColumnBase *> NavsTable::primaryKey() const
{
    return {&id};
}
std::vector<std::vector<const ColumnBase *>> NavsTable::uniqueKeys() const
{
    // A second row for the same account and surface conflicts even under another id.
    return {{&accountId, &surface}};
}
std::vector<const ColumnBase *> NavChatStatesTable::primaryKey() const
{
    return {&navId, &chatId};
}
std::vector<const ColumnBase *> NavContextChatsTable::primaryKey() const
{
    // A context chat can serve several owner chats but appears once per owner.
    return {&navId, &ownerChatId, &contextChatId};
}

NavsCompanion NavsCompanion::insert(const QString &id)
{
    NavsCompanion row;
    row.id = id;
    return row;
}

NavChatStatesCompanion NavChatStatesCompanion::insert(const QString &navId, const QString &chatId)
{
    NavChatStatesCompanion row;
    row.navId = navId;
    row.chatId = chatId;
    return row;
}

} // namespace nuvra_chat
