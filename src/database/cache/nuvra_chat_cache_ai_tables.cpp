/*
 * Supplies the bodies for the AI cache tables: the defining macro takes each column list from the
 * header and ties it to its SQL table name, primaryKey tells which columns identify a row, and
 * insert starts a partial row. An insert takes just the columns that have neither a default nor an
 * optional kind, and leaves the others unassigned for the caller to fill or the defaults to cover.
 * No SQL is run here: insert only returns an object, and writing it is up to the caller.
 */
#include "nuvra_chat_cache_ai_tables.h"

namespace nuvra_chat
{

// The type names, the column list and the rowid tag repeat what the declaring macro in the header
// was given and have to match it. The quoted name is the table's name in the database, so changing
// it points the code at a different table and does not rename the stored one.
NUVRA_CHAT_DEFINE_TABLE(AiTablesTable, AiTable, AiTablesCompanion, NUVRA_CHAT_AI_TABLES_COLUMNS, WITH_ROWID,
                        "ai_tables")
NUVRA_CHAT_DEFINE_TABLE(AiTableColumnsTable, AiTableColumn, AiTableColumnsCompanion,
                        NUVRA_CHAT_AI_TABLE_COLUMNS_COLUMNS, WITH_ROWID, "ai_table_columns")
NUVRA_CHAT_DEFINE_TABLE(AiTableRowsTable, AiTableRow, AiTableRowsCompanion, NUVRA_CHAT_AI_TABLE_ROWS_COLUMNS,
                        WITH_ROWID, "ai_table_rows")
NUVRA_CHAT_DEFINE_TABLE(AiTableProposalsTable, AiTableProposal, AiTableProposalsCompanion,
                        NUVRA_CHAT_AI_TABLE_PROPOSALS_COLUMNS, WITH_ROWID, "ai_table_proposals")
NUVRA_CHAT_DEFINE_TABLE(AiWorkbenchMessagesTable, AiWorkbenchMessage, AiWorkbenchMessagesCompanion,
                        NUVRA_CHAT_AI_WORKBENCH_MESSAGES_COLUMNS, WITH_ROWID, "ai_workbench_messages")
NUVRA_CHAT_DEFINE_TABLE(AiRoutineRunsTable, AiRoutineRun, AiRoutineRunsCompanion, NUVRA_CHAT_AI_ROUTINE_RUNS_COLUMNS,
                        WITH_ROWID, "ai_routine_runs")
NUVRA_CHAT_DEFINE_TABLE(AiUsageMonthlySummariesTable, AiUsageMonthlySummaryRow, AiUsageMonthlySummariesCompanion,
                        NUVRA_CHAT_AI_USAGE_MONTHLY_SUMMARIES_COLUMNS, WITH_ROWID, "ai_usage_monthly_summaries")
NUVRA_CHAT_DEFINE_TABLE(AiArtifactsTable, AiArtifact, AiArtifactsCompanion, NUVRA_CHAT_AI_ARTIFACTS_COLUMNS, WITH_ROWID,
                        "ai_artifacts")

std::vector<const ColumnBase *> AiTablesTable::primaryKey() const
{
    // The entries are pointers to this table object's own column members, so the list may be used
    // only while the table object lives.
    return {&id};
}
std::vector<const ColumnBase *> AiTableColumnsTable::primaryKey() const
{
    // The table id belongs to the key because a column key is unique only within its table: ("t1",
    // "price") and ("t2", "price") are two rows, while a second ("t1", "price") addresses the
    // first one again, even if that one is flagged as deleted.
    return {&tableId, &columnKey};
}
std::vector<const ColumnBase *> AiTableRowsTable::primaryKey() const
{
    return {&tableId, &rowKey};
}
std::vector<const ColumnBase *> AiTableProposalsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> AiWorkbenchMessagesTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> AiRoutineRunsTable::primaryKey() const
{
    return {&id};
}
std::vector<const ColumnBase *> AiUsageMonthlySummariesTable::primaryKey() const
{
    // periodEnd is not part of the key, so a user has one row per start time: the same user and
    // start with a different end meets the stored row instead of adding another.
    return {&userId, &periodStart};
}
std::vector<const ColumnBase *> AiArtifactsTable::primaryKey() const
{
    return {&id};
}

AiTablesCompanion AiTablesCompanion::insert(const QString &id, const QString &chatId, const QString &name)
{
    AiTablesCompanion row;
    row.id = id;
    row.chatId = chatId;
    row.name = name;
    return row;
}

AiTableColumnsCompanion AiTableColumnsCompanion::insert(const QString &tableId, const QString &columnKey,
                                                        const QString &label)
{
    AiTableColumnsCompanion row;
    row.tableId = tableId;
    row.columnKey = columnKey;
    row.label = label;
    return row;
}

AiTableRowsCompanion AiTableRowsCompanion::insert(const QString &tableId, const QString &rowKey)
{
    AiTableRowsCompanion row;
    row.tableId = tableId;
    row.rowKey = rowKey;
    return row;
}

AiTableProposalsCompanion AiTableProposalsCompanion::insert(const QString &id, const QString &chatId,
                                                            const QString &kind)
{
    AiTableProposalsCompanion row;
    row.id = id;
    row.chatId = chatId;
    row.kind = kind;
    return row;
}

AiWorkbenchMessagesCompanion AiWorkbenchMessagesCompanion::insert(const QString &id, const QString &chatId,
                                                                  const QString &mode, const QString &role)
{
    AiWorkbenchMessagesCompanion row;
    row.id = id;
    row.chatId = chatId;
    row.mode = mode;
    row.role = role;
    return row;
}

AiRoutineRunsCompanion AiRoutineRunsCompanion::insert(const QString &id, const QString &routineId)
{
    AiRoutineRunsCompanion row;
    row.id = id;
    row.routineId = routineId;
    return row;
}

AiUsageMonthlySummariesCompanion AiUsageMonthlySummariesCompanion::insert(const QString &userId,
                                                                          const QDateTime &periodStart,
                                                                          const QDateTime &periodEnd)
{
    AiUsageMonthlySummariesCompanion row;
    row.userId = userId;
    row.periodStart = periodStart;
    row.periodEnd = periodEnd;
    return row;
}

AiArtifactsCompanion AiArtifactsCompanion::insert(const QString &id, const QString &chatId, const QString &kind)
{
    AiArtifactsCompanion row;
    row.id = id;
    row.chatId = chatId;
    row.kind = kind;
    return row;
}

} // namespace nuvra_chat
