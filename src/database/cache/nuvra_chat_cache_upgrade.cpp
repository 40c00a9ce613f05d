#include "nuvra_chat_cache_upgrade.h"

#include "database/sqlite/nuvra_chat_db_session.h"
#include "nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_indexes.h"
#include "nuvra_chat_cache_repairs.h"

#include <initializer_list>
#include <iterator>

namespace nuvra_chat::detail
{

namespace
{

using Session = NuvraChatDbSession;
using Db = NuvraChatLocalDb;

void createTables(Session &session, std::initializer_list<const TableBase *> tables)
{
    for (const auto *table : tables)
        session.customStatement(table->createTableStatement());
}

void addColumnsIfMissing(Session &session, const TableBase &table, std::initializer_list<const ColumnBase *> columns)
{
    for (const auto *column : columns)
        addColumnIfMissing(session, table, *column);
}

// One rung of the ladder: it runs when the stored version is below its
// threshold, or, for the one step that only a file of exactly that version
// needs, when the stored version equals it.
struct Step {
    qint64 threshold;
    bool onlyAtThreshold;
    void (*apply)(Session &, const Db &);
};

bool applies(const Step &step, qint64 from)
{
    return step.onlyAtThreshold ? from == step.threshold : from < step.threshold;
}

// Oldest first. Tables are always created in their current form, so a step
// that adds a column probes first; only the version-5 step adds columns to
// tables it knows to lack them.
const Step steps[] = {
    // The chat cache of version 1 cannot be carried over: it is discarded.
    {2, false,
     [](Session &s, const Db &db) {
         runStatement(s, "DROP TABLE IF EXISTS messages");
         runStatement(s, "DROP TABLE IF EXISTS chats");
         runStatement(s, "DROP TABLE IF EXISTS accounts");
         runStatement(s, "DROP TABLE IF EXISTS contacts");
         createTables(s, {&db.cacheAccounts, &db.cacheChats, &db.cacheMessages, &db.cacheContacts});
         createCoreCacheIndexes(s);
     }},
    {3, false,
     [](Session &s, const Db &db) {
         createTables(s, {&db.aiTables, &db.aiTableColumns, &db.aiTableRows, &db.aiTableProposals});
         createAiTableIndexes(s);
     }},
    {5, false,
     [](Session &s, const Db &db) {
         createTables(s, {&db.navs, &db.navChatStates, &db.navContextChats, &db.aiArtifacts});
         createNavIndexes(s);
         db.ensureMainNavRow(s);
         seedNavSelectedTablesFromCompatibilityState(s, db);
     }},
    {5, true, [](Session &s, const Db &db) { migrateNavigationStateOwnership(s, db); }},
    {7, false,
     [](Session &s, const Db &db) {
         createTables(s, {&db.aiWorkbenchMessages});
         createAiWorkbenchIndexes(s);
     }},
    {8, false,
     [](Session &s, const Db &db) { addColumnIfMissing(s, db.aiWorkbenchMessages, db.aiWorkbenchMessages.prompt); }},
    // The builder's row-position index needs the column that the next step
    // adds: a file of versions 3 to 8 gets it here first, probed, instead of
    // failing the whole upgrade on the index.
    {9, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.aiTableRows, db.aiTableRows.position);
         createAiTableIndexes(s);
     }},
    {10, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.aiTableRows, db.aiTableRows.position);
         createAiTableIndexes(s);
     }},
    {11, false, [](Session &s, const Db &db) { resetMaintainedTableProtocolState(s, db); }},
    {13, false, [](Session &s, const Db &) { resetLegacyAiModeToAll(s); }},
    {14, false, [](Session &s, const Db &db) { addColumnIfMissing(s, db.navs, db.navs.aiUserPreference); }},
    {15, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.navs, db.navs.defaultYardLayoutMode);
         addColumnIfMissing(s, db.navChatStates, db.navChatStates.yardLayoutMode);
         normalizeYardLayoutDefaults(s);
     }},
    {16, false, [](Session &s, const Db &db) { migrateAiContextWindowToChatOverride(s, db); }},
    {17, false, [](Session &s, const Db &) { migrateReplyStyleToChatOverride(s); }},
    {18, false, [](Session &s, const Db &db) { addColumnIfMissing(s, db.navs, db.navs.messageTimeToggleCount); }},
    {19, false, [](Session &s, const Db &db) { createTables(s, {&db.cacheSendLedger}); }},
    {20, false,
     [](Session &s, const Db &db) {
         createTables(s, {&db.aiUsageMonthlySummaries});
         createAiUsageIndexes(s);
     }},
    {21, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.aiUsageMonthlySummaries, db.aiUsageMonthlySummaries.taskUsageJson);
     }},
    {22, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.aiWorkbenchMessages, db.aiWorkbenchMessages.completedAt);
     }},
    {23, false,
     [](Session &s, const Db &db) {
         createTables(s, {&db.aiRoutineRuns});
         addColumnIfMissing(s, db.aiWorkbenchMessages, db.aiWorkbenchMessages.routineId);
         addColumnIfMissing(s, db.aiWorkbenchMessages, db.aiWorkbenchMessages.routineRunId);
         createLegacyRoutineRunIndexes(s);
     }},
    // The run table of the first routine design is discarded.
    {25, false,
     [](Session &s, const Db &db) {
         runStatement(s, "DROP TABLE IF EXISTS ai_routine_runs");
         createTables(s, {&db.aiRoutineRuns});
         createLegacyRoutineRunIndexes(s);
     }},
    {26, false, [](Session &s, const Db &db) { addColumnIfMissing(s, db.navs, db.navs.aiContextMarksEnabled); }},
    {27, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.cacheAccounts, db.cacheAccounts.ownJidsJson);
         addColumnIfMissing(s, db.cacheAccounts, db.cacheAccounts.selfPushName);
     }},
    {28, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.navChatStates, db.navChatStates.composerDraft);
         addColumnIfMissing(s, db.navChatStates, db.navChatStates.composerDraftRevision);
     }},
    {29, false,
     [](Session &s, const Db &db) {
         const auto &m = db.cacheMessages;
         addColumnsIfMissing(s, m,
                             {&m.source, &m.keyRemoteJid, &m.keyParticipantJid, &m.keyFromMe, &m.edit, &m.stubType,
                              &m.stubParametersJson, &m.metadataJson});
     }},
    {30, false,
     [](Session &s, const Db &db) {
         const auto &c = db.cacheChats;
         addColumnsIfMissing(s, c,
                             {&c.lastReadAt, &c.lastReadIsRead, &c.historyUnreadCount, &c.historyConversationAt,
                              &c.historyMarkedUnread});
     }},
    {31, false, [](Session &s, const Db &db) { addColumnIfMissing(s, db.navs, db.navs.voiceInputEnabled); }},
    {33, false, [](Session &s, const Db &) { normalizeAiUsageGeneralTaskLabels(s); }},
    // Routines move from their own table onto the workbench rows they were
    // made from.
    {34, false,
     [](Session &s, const Db &db) {
         const auto &w = db.aiWorkbenchMessages;
         addColumnsIfMissing(s, w,
                             {&w.isRoutine, &w.isScheduleOn, &w.routineConfigJson, &w.routineNextDueAt,
                              &w.routineLastRunAt, &w.routineLastProcessedMessageAt});
         migrateAiRoutinesOntoMessages(s);
         runStatement(s, "DROP TABLE IF EXISTS ai_routines");
         runStatement(s, "DROP INDEX IF EXISTS idx_ai_routines_chat_due");
         createRoutineDueIndex(s);
     }},
    {35, false, [](Session &s, const Db &db) { addColumnIfMissing(s, db.navs, db.navs.voiceAutoTranscribeEnabled); }},
    {36, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.navs, db.navs.voiceTranscriptionTerminalPunctuationEnabled);
     }},
    {38, false, [](Session &s, const Db &) { createCoreCacheIndexes(s); }},
    {39, false, [](Session &s, const Db &) { repairLegacyGroupProtocolParticipantIdentity(s); }},
    {40, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.aiWorkbenchMessages, db.aiWorkbenchMessages.sourceAiMessageId);
     }},
    // Every navigation row, whatever it held.
    {41, false,
     [](Session &s, const Db &) {
         runStatement(s, "UPDATE navs SET voice_transcription_terminal_punctuation_enabled = 0");
     }},
    // Probed: a program that knows only version 41 writes 41 back over a
    // file of 42, and the next opening here runs this step again.
    {42, false,
     [](Session &s, const Db &db) {
         addColumnIfMissing(s, db.navChatStates, db.navChatStates.composerUnconfirmedSends);
     }},
};

} // namespace

void runStatement(NuvraChatDbSession &session, const char *statement, const std::vector<SqlValue> &variables)
{
    session.customStatement(QString::fromUtf8(statement), variables);
}

bool tableHasColumn(NuvraChatDbSession &session, const QString &table, const QString &column)
{
    // The table-valued form of PRAGMA table_info takes the table name as a
    // bound value.
    const auto rows = session.customSelect(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table});
    for (const auto &row : rows) {
        const SqlValue *name = row.find(QStringLiteral("name"));
        if (name && std::holds_alternative<QString>(*name) && std::get<QString>(*name) == column)
            return true;
    }
    return false;
}

void addColumnIfMissing(NuvraChatDbSession &session, const TableBase &table, const ColumnBase &column)
{
    if (!tableHasColumn(session, table.actualTableName(), column.name()))
        session.customStatement(table.addColumnStatement(column));
}

void runCacheUpgrade(NuvraChatDbSession &session, const NuvraChatLocalDb &db, qint64 from, qint64 to)
{
    // SQLite keeps DDL, renames and user_version inside a transaction, so the
    // file never shows a half-upgraded schema: the steps that rebuild a table
    // under a fixed name, or add columns without probing, could not run again
    // over their own earlier results.
    session.transaction([&](NuvraChatDbSession &s) {
        for (const Step &step : steps) {
            if (applies(step, from))
                step.apply(s, db);
        }
        s.setUserVersion(to);
    });
}

} // namespace nuvra_chat::detail
