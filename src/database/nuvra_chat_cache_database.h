#pragma once

#include "nuvra_chat_cache_ai_tables.h"
#include "nuvra_chat_cache_chat_tables.h"
#include "nuvra_chat_cache_nav_tables.h"
#include "nuvra_chat_db_client.h"

#include <memory>
#include <vector>

namespace nuvra_chat
{

// The cache database: the 17 table objects, the schema version with its
// create and upgrade steps, and the cache's queries. A client of the one
// database server of its file; the schema steps run on the server's
// connection when it first opens the file, before any other statement.
class NuvraChatLocalDb : public NuvraChatDbClient
{
public:
    static constexpr qint64 schemaVersion = 41;

    explicit NuvraChatLocalDb(std::shared_ptr<NuvraChatDbServer> server);
    ~NuvraChatLocalDb() override;

    const CacheAccountsTable cacheAccounts{this};
    const CacheChatsTable cacheChats{this};
    const CacheMessagesTable cacheMessages{this};
    const CacheContactsTable cacheContacts{this};
    const CacheCursorsTable cacheCursors{this};
    const CacheSendLedgerTable cacheSendLedger{this};
    const AiTablesTable aiTables{this};
    const AiTableColumnsTable aiTableColumns{this};
    const AiTableRowsTable aiTableRows{this};
    const AiTableProposalsTable aiTableProposals{this};
    const AiWorkbenchMessagesTable aiWorkbenchMessages{this};
    const AiRoutineRunsTable aiRoutineRuns{this};
    const AiUsageMonthlySummariesTable aiUsageMonthlySummaries{this};
    const NavsTable navs{this};
    const NavChatStatesTable navChatStates{this};
    const NavContextChatsTable navContextChats{this};
    const AiArtifactsTable aiArtifacts{this};

    // The 17 tables in creation order; no indexes or triggers.
    std::vector<const TableBase *> allSchemaEntities() const;

    // The navigation seed row "main" (insert-or-ignore).
    void ensureMainNavRow(NuvraChatDbSession &session) const;

private:
    // Runs when the server first opens the file: the create step for a new
    // file (user_version 0), the upgrade step for an older one.
    void migrate(NuvraChatDbSession &session) const;
    void createStep(NuvraChatDbSession &session) const;
    void upgradeStep(NuvraChatDbSession &session, qint64 from, qint64 to) const;
};

} // namespace nuvra_chat
