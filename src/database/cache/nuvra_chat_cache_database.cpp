#include "nuvra_chat_cache_database.h"

#include "nuvra_chat_cache_indexes.h"
#include "nuvra_chat_cache_queries.h"
#include "nuvra_chat_cache_upgrade.h"

namespace nuvra_chat
{

NuvraChatLocalDb::NuvraChatLocalDb(std::shared_ptr<NuvraChatDbServer> server)
    : NuvraChatDbClient(std::move(server), [this](NuvraChatDbSession &session) { migrate(session); })
{
    // The reader lists the cross-filed reactions as it opens, with the
    // serving connection: not in the first message window of a start.
    // A file whose schema is not made yet has nothing to list.
    this->server()->setReaderOpenHook([](NuvraChatDbSession &session) {
        if (!session
                 .customSelect(
                     QStringLiteral("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'messages'"))
                 .empty())
            detail::prepareCrossFiledReactions(session);
    });
}

NuvraChatLocalDb::~NuvraChatLocalDb()
{
    // Posted work names the table objects below: it must end before they go.
    close();
}

std::vector<const TableBase *> NuvraChatLocalDb::allSchemaEntities() const
{
    return {&cacheAccounts,       &cacheChats,    &cacheMessages,           &cacheContacts, &cacheCursors,
            &cacheSendLedger,     &aiTables,      &aiTableColumns,          &aiTableRows,   &aiTableProposals,
            &aiWorkbenchMessages, &aiRoutineRuns, &aiUsageMonthlySummaries, &navs,          &navChatStates,
            &navContextChats,     &aiArtifacts};
}

void NuvraChatLocalDb::migrate(NuvraChatDbSession &session) const
{
    const qint64 version = session.userVersion();
    if (version == schemaVersion)
        return;
    if (version == 0) {
        // One transaction, version included: a first start that is cut short
        // leaves an empty file at version 0, and the next start creates it
        // whole.
        session.transaction([this](NuvraChatDbSession &s) {
            createStep(s);
            s.setUserVersion(schemaVersion);
        });
        return;
    }
    upgradeStep(session, version, schemaVersion);
}

void NuvraChatLocalDb::createStep(NuvraChatDbSession &session) const
{
    for (const auto *table : allSchemaEntities())
        session.customStatement(table->createTableStatement());
    detail::createAllCacheIndexes(session);
    ensureMainNavRow(session);
    // Insert-or-ignore, so that the step can run again over a file that
    // already holds the row.
    CacheCursorsCompanion cursor;
    cursor.id = qint64(1);
    session.insert(cacheCursors, cursor, InsertMode::insertOrIgnore);
}

void NuvraChatLocalDb::ensureMainNavRow(NuvraChatDbSession &session) const
{
    auto row = NavsCompanion::insert(QStringLiteral("main"));
    row.aiMode = QStringLiteral("all");
    row.defaultYardLayoutMode = QStringLiteral("both");
    session.insert(navs, row, InsertMode::insertOrIgnore);
}

void NuvraChatLocalDb::upgradeStep(NuvraChatDbSession &session, qint64 from, qint64 to) const
{
    detail::runCacheUpgrade(session, *this, from, to);
}

} // namespace nuvra_chat
