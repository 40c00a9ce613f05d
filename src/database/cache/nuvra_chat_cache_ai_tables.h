/*
 * Describes the AI cache tables as column lists and turns each list into a table type, a row type
 * and a partial-row type called a companion. A list is a macro that applies its argument X to one
 * entry per column: the C++ member, the SQL column name, the kind of value and the default. The
 * declaring macro here and the defining macro in the source both read the same list, so a column
 * is added or renamed in one place. A column with none() and a kind that is not an Opt kind must
 * be supplied, and exactly those columns are the parameters of the companion's insert.
 */
#pragma once

#include "database/sqlite/nuvra_chat_typed_table.h"

// The AI side of the cache: maintained tables, the workbench log, routine
// runs, usage summaries and artifacts.

#define NUVRA_CHAT_AI_TABLES_COLUMNS(X)                                                                                \
    X(id, "id", Text, none())                                                                                          \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(name, "name", Text, none())                                                                                      \
    X(description, "description", Text, text(""))                                                                      \
    X(selectedAt, "selected_at", OptTime, none())                                                                      \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// One row describes one column of a maintained table. position is a real number, so a column can
// go between neighbours at 1.0 and 2.0 by taking 1.5, with no renumbering; columns that leave it
// out all get 0.0 and tie, so position alone then gives no order. isDeleted marks a row that stays
// stored and keeps its key occupied, so code that reads the live columns has to filter on it. The
// defaults matter to new rows only: a change to a stored row must set updatedAt itself.
#define NUVRA_CHAT_AI_TABLE_COLUMNS_COLUMNS(X)                                                                         \
    X(tableId, "table_id", Text, none())                                                                               \
    X(columnKey, "column_key", Text, none())                                                                           \
    X(label, "label", Text, none())                                                                                    \
    X(description, "description", Text, text(""))                                                                      \
    X(valueType, "value_type", Text, text("text"))                                                                     \
    X(required, "required", Bool, boolean(false))                                                                      \
    X(position, "position", Real, real(0.0))                                                                           \
    X(isDeleted, "is_deleted", Bool, boolean(false))                                                                   \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// The cells of a row sit together in one JSON text, so changing a single cell means rewriting the
// whole of cellsJson. Its default is "{}" and not an empty text, because "{}" parses as an object
// without members while an empty text is not valid JSON. For example, insert("t1", "r1") with
// nothing else set describes a row with no cells, at position 0.0, not deleted. Adding or dropping
// a column in the column table does not touch the JSON stored here.
#define NUVRA_CHAT_AI_TABLE_ROWS_COLUMNS(X)                                                                            \
    X(tableId, "table_id", Text, none())                                                                               \
    X(rowKey, "row_key", Text, none())                                                                                 \
    X(cellsJson, "cells_json", Text, text("{}"))                                                                       \
    X(position, "position", Real, real(0.0))                                                                           \
    X(isDeleted, "is_deleted", Bool, boolean(false))                                                                   \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// A proposal starts as "pending" with no appliedAt, and the two are separate columns: setting a
// new status does not fill in the time, so a writer that marks a proposal as applied has to set
// both. tableId is a plain text that defaults to "", so a proposal that names no table is found by
// comparing with the empty text and not by testing for a missing value. The kind has no default
// and must be given, while the payload falls back to an empty JSON object.
#define NUVRA_CHAT_AI_TABLE_PROPOSALS_COLUMNS(X)                                                                       \
    X(id, "id", Text, none())                                                                                          \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(tableId, "table_id", Text, text(""))                                                                             \
    X(kind, "kind", Text, none())                                                                                      \
    X(payloadJson, "payload_json", Text, text("{}"))                                                                   \
    X(status, "status", Text, text("pending"))                                                                         \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(appliedAt, "applied_at", OptTime, none())

// The links to an artifact, a proposal, a source message, a routine and a run are optional texts,
// so an unset link is a missing value; this differs from the proposals' tableId, where it is "".
// The member messageText maps to the SQL column "text", which is the name that hand-written SQL
// must use. isRoutine and isScheduleOn both start false and are independent, so setting the
// schedule flag does not make the entry a routine. With only the four required values given, an
// entry is "active", has no completion time and carries "{}" as result and routine configuration.
#define NUVRA_CHAT_AI_WORKBENCH_MESSAGES_COLUMNS(X)                                                                    \
    X(id, "id", Text, none())                                                                                          \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(mode, "mode", Text, none())                                                                                      \
    X(role, "role", Text, none())                                                                                      \
    X(messageText, "text", Text, text(""))                                                                             \
    X(prompt, "prompt", Text, text(""))                                                                                \
    X(resultJson, "result_json", Text, text("{}"))                                                                     \
    X(artifactId, "artifact_id", OptText, none())                                                                      \
    X(tableProposalId, "table_proposal_id", OptText, none())                                                           \
    X(sourceAiMessageId, "source_ai_message_id", OptText, none())                                                      \
    X(routineId, "routine_id", OptText, none())                                                                        \
    X(routineRunId, "routine_run_id", OptText, none())                                                                 \
    X(isRoutine, "is_routine", Bool, boolean(false))                                                                   \
    X(isScheduleOn, "is_schedule_on", Bool, boolean(false))                                                            \
    X(routineConfigJson, "routine_config_json", Text, text("{}"))                                                      \
    X(routineNextDueAt, "routine_next_due_at", OptTime, none())                                                        \
    X(routineLastRunAt, "routine_last_run_at", OptTime, none())                                                        \
    X(routineLastProcessedMessageAt, "routine_last_processed_message_at", OptTime, none())                             \
    X(status, "status", Text, text("active"))                                                                          \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(completedAt, "completed_at", OptTime, none())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// Each run is a row of its own under its own id, so one routine can have many runs, and routineId
// is an ordinary column. insert("run1", "r1") alone describes a "manual" run in status "pending"
// with no due time; a scheduled run therefore has to set trigger and dueAt explicitly. Note that a
// new run is "pending" while a new workbench entry is "active", so the two status columns do not
// share a starting value. TRIGGER is also an SQL keyword, so hand-written SQL should quote that
// column name.
#define NUVRA_CHAT_AI_ROUTINE_RUNS_COLUMNS(X)                                                                          \
    X(id, "id", Text, none())                                                                                          \
    X(routineId, "routine_id", Text, none())                                                                           \
    X(trigger, "trigger", Text, text("manual"))                                                                        \
    X(status, "status", Text, text("pending"))                                                                         \
    X(dueAt, "due_at", OptTime, none())                                                                                \
    X(completedAt, "completed_at", OptTime, none())                                                                    \
    X(errorText, "error_text", Text, text(""))                                                                         \
    X(freshnessJson, "freshness_json", Text, text("{}"))                                                               \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

// Both ends of the period must be supplied, and nothing in the list ties them to a calendar month
// or checks that the end follows the start. A row given only its three required values reads as no
// usage: 0.0 percent, 0 requests and an empty JSON array of task usage. That default is "[]" and
// not "{}", so readers should expect a list. lastUsageCostEventId is "" when no event is recorded.
// There is no creation time here, only updatedAt, which a later write to the same row has to
// refresh itself.
#define NUVRA_CHAT_AI_USAGE_MONTHLY_SUMMARIES_COLUMNS(X)                                                               \
    X(userId, "user_id", Text, none())                                                                                 \
    X(periodStart, "period_start", Time, none())                                                                       \
    X(periodEnd, "period_end", Time, none())                                                                           \
    X(usagePercent, "usage_percent", Real, real(0.0))                                                                  \
    X(requestCount, "request_count", Int, integer(0))                                                                  \
    X(taskUsageJson, "task_usage_json", Text, text("[]"))                                                              \
    X(lastUsageCostEventId, "last_usage_cost_event_id", Text, text(""))                                                \
    X(updatedAt, "updated_at", Time, currentTime())

// The JSON columns do not share one empty form. promptJson falls back to "{}" and the two id lists
// to "[]", which all parse, but rawJson falls back to "", which does not, so a reader has to test
// it for emptiness before parsing. The ids of source messages and context chats are kept as JSON
// text, so the database sees no link to those rows: deleting a message leaves its id in the list,
// and finding the artifacts of one message means looking inside the text. title, markdown and body
// are separate columns that may each be empty.
#define NUVRA_CHAT_AI_ARTIFACTS_COLUMNS(X)                                                                             \
    X(id, "id", Text, none())                                                                                          \
    X(chatId, "chat_id", Text, none())                                                                                 \
    X(kind, "kind", Text, none())                                                                                      \
    X(title, "title", Text, text(""))                                                                                  \
    X(markdown, "markdown", Text, text(""))                                                                            \
    X(body, "body", Text, text(""))                                                                                    \
    X(rawJson, "raw_json", Text, text(""))                                                                             \
    X(promptJson, "prompt_json", Text, text("{}"))                                                                     \
    X(modelName, "model_name", Text, text(""))                                                                         \
    X(sourceMessageIdsJson, "source_message_ids_json", Text, text("[]"))                                               \
    X(contextChatIdsJson, "context_chat_ids_json", Text, text("[]"))                                                   \
    X(createdAt, "created_at", Time, currentTime())                                                                    \
    X(updatedAt, "updated_at", Time, currentTime())

namespace nuvra_chat
{

// The last argument adds a member to the companion, here its insert. The commas in its parameter
// list do not split the macro argument because they stand inside parentheses; a comma outside them
// would. The argument before it is left blank for these tables, but its comma has to stay so that
// insert lands in the right place. A new table needs a column list, this declaration, and in the
// source the defining macro plus the bodies of primaryKey and insert. When a required column is
// added, insert must gain a parameter in both places.
NUVRA_CHAT_DECLARE_TABLE(AiTablesTable, AiTable, AiTablesCompanion, NUVRA_CHAT_AI_TABLES_COLUMNS, WITH_ROWID, ,
                         static AiTablesCompanion insert(const QString &id, const QString &chatId,
                                                         const QString &name);)

NUVRA_CHAT_DECLARE_TABLE(AiTableColumnsTable, AiTableColumn, AiTableColumnsCompanion,
                         NUVRA_CHAT_AI_TABLE_COLUMNS_COLUMNS, WITH_ROWID, ,
                         static AiTableColumnsCompanion insert(const QString &tableId, const QString &columnKey,
                                                               const QString &label);)

NUVRA_CHAT_DECLARE_TABLE(AiTableRowsTable, AiTableRow, AiTableRowsCompanion, NUVRA_CHAT_AI_TABLE_ROWS_COLUMNS,
                         WITH_ROWID, ,
                         static AiTableRowsCompanion insert(const QString &tableId, const QString &rowKey);)

NUVRA_CHAT_DECLARE_TABLE(AiTableProposalsTable, AiTableProposal, AiTableProposalsCompanion,
                         NUVRA_CHAT_AI_TABLE_PROPOSALS_COLUMNS, WITH_ROWID, ,
                         static AiTableProposalsCompanion insert(const QString &id, const QString &chatId,
                                                                 const QString &kind);)

NUVRA_CHAT_DECLARE_TABLE(AiWorkbenchMessagesTable, AiWorkbenchMessage, AiWorkbenchMessagesCompanion,
                         NUVRA_CHAT_AI_WORKBENCH_MESSAGES_COLUMNS, WITH_ROWID, ,
                         static AiWorkbenchMessagesCompanion insert(const QString &id, const QString &chatId,
                                                                    const QString &mode, const QString &role);)

NUVRA_CHAT_DECLARE_TABLE(AiRoutineRunsTable, AiRoutineRun, AiRoutineRunsCompanion, NUVRA_CHAT_AI_ROUTINE_RUNS_COLUMNS,
                         WITH_ROWID, ,
                         static AiRoutineRunsCompanion insert(const QString &id, const QString &routineId);)

NUVRA_CHAT_DECLARE_TABLE(AiUsageMonthlySummariesTable, AiUsageMonthlySummaryRow, AiUsageMonthlySummariesCompanion,
                         NUVRA_CHAT_AI_USAGE_MONTHLY_SUMMARIES_COLUMNS, WITH_ROWID, ,
                         static AiUsageMonthlySummariesCompanion insert(const QString &userId,
                                                                        const QDateTime &periodStart,
                                                                        const QDateTime &periodEnd);)

NUVRA_CHAT_DECLARE_TABLE(AiArtifactsTable, AiArtifact, AiArtifactsCompanion, NUVRA_CHAT_AI_ARTIFACTS_COLUMNS,
                         WITH_ROWID, ,
                         static AiArtifactsCompanion insert(const QString &id, const QString &chatId,
                                                            const QString &kind);)

} // namespace nuvra_chat
