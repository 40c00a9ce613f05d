/*
 * Creates the SQL indexes of the cache database, in groups that follow the areas of its schema. A
 * builder hands its fixed list of statements to one helper, which runs them in order on the
 * caller's session, and the last function chains the builders for a complete set. An upgrade step
 * can thus call just the group whose tables and columns are there. IF NOT EXISTS covers an index
 * that is present, not a table or column that is missing. No transaction is opened here, so
 * grouping the statements into one is up to the caller.
 */
#include "nuvra_chat_cache_indexes.h"

#include "database/sqlite/nuvra_chat_db_session.h"

#include <initializer_list>

namespace nuvra_chat::detail
{

namespace
{

// An existing index is matched by name alone. Changing the columns of a statement while keeping
// its name leaves files that have the index with the old columns.
void runAll(NuvraChatDbSession &session, std::initializer_list<const char *> statements)
{
    for (const char *statement : statements)
        session.customStatement(QString::fromLatin1(statement));
}

} // namespace

void createCoreCacheIndexes(NuvraChatDbSession &session)
{
    // SQLite matches an index from its leftmost column. The first index therefore serves reads
    // that fix account_id, while reads by chat_id alone, newest first, need the second one.
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_messages_chat_time ON messages(account_id, chat_id, timestamp)",
                        "CREATE INDEX IF NOT EXISTS idx_messages_chat_timestamp ON messages(chat_id, timestamp DESC)",
                        "CREATE INDEX IF NOT EXISTS idx_messages_chat_type_timestamp ON messages(chat_id, type, "
                        "timestamp DESC)",
                        "CREATE INDEX IF NOT EXISTS idx_messages_chat_direction_timestamp ON messages(chat_id, "
                        "direction, timestamp DESC)",
                        "CREATE INDEX IF NOT EXISTS idx_chats_last_message ON chats(account_id, last_message_at)",
                        "CREATE INDEX IF NOT EXISTS idx_chats_latest_activity ON chats(last_message_at DESC, "
                        "updated_at DESC)",
                        "CREATE INDEX IF NOT EXISTS idx_chats_jid ON chats(jid)",
                        "CREATE INDEX IF NOT EXISTS idx_contacts_jid ON contacts(jid)",
                        "CREATE INDEX IF NOT EXISTS idx_contacts_phone_jid ON contacts(phone_jid)",
                    });
}

void createAiTableIndexes(NuvraChatDbSession &session)
{
    // The rows of a table are indexed twice, so that reading them by last change and reading them
    // by position can both avoid a sort.
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_ai_tables_chat_selected ON ai_tables(chat_id, selected_at)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_table_columns_table_position ON "
                        "ai_table_columns(table_id, position)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_table_rows_table_updated ON ai_table_rows(table_id, "
                        "updated_at)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_table_rows_table_position ON ai_table_rows(table_id, "
                        "position)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_table_proposals_table_status ON "
                        "ai_table_proposals(table_id, status, created_at)",
                    });
}

void createNavIndexes(NuvraChatDbSession &session)
{
    // This group also covers ai_artifacts, so that table must exist besides the navigation ones,
    // and nav_chat_states must have its pin_rank column.
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_navs_account_surface ON navs(account_id, surface)",
                        "CREATE INDEX IF NOT EXISTS idx_nav_chat_states_chat ON nav_chat_states(chat_id)",
                        "CREATE INDEX IF NOT EXISTS idx_nav_chat_states_pin ON nav_chat_states(nav_id, pin_rank)",
                        "CREATE INDEX IF NOT EXISTS idx_nav_context_chats_owner ON nav_context_chats(nav_id, "
                        "owner_chat_id, position)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_artifacts_chat_kind_created ON ai_artifacts(chat_id, "
                        "kind, created_at)",
                    });
}

void createAiWorkbenchIndexes(NuvraChatDbSession &session)
{
    // With status placed before created_at, a read of one status comes out in time order without a
    // sort; the first index does the same for reads of any status.
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_ai_workbench_messages_chat_mode_created ON "
                        "ai_workbench_messages(chat_id, mode, created_at)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_workbench_messages_status ON "
                        "ai_workbench_messages(chat_id, mode, status, created_at)",
                    });
}

void createLegacyRoutineRunIndexes(NuvraChatDbSession &session)
{
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_ai_routine_runs_routine_created ON "
                        "ai_routine_runs(routine_id, created_at)",
                        "CREATE INDEX IF NOT EXISTS idx_ai_workbench_messages_routine ON "
                        "ai_workbench_messages(chat_id, routine_id, created_at)",
                    });
}

void createRoutineDueIndex(NuvraChatDbSession &session)
{
    // The columns compared for equality come first and the due time last, so the routines due
    // before a moment form one contiguous stretch of the index.
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_ai_workbench_routine_due ON ai_workbench_messages(chat_id, "
                        "is_routine, is_schedule_on, routine_next_due_at)",
                    });
}

void createAiUsageIndexes(NuvraChatDbSession &session)
{
    runAll(session, {
                        "CREATE INDEX IF NOT EXISTS idx_ai_usage_monthly_latest ON "
                        "ai_usage_monthly_summaries(user_id, period_start DESC)",
                    });
}

void createAllCacheIndexes(NuvraChatDbSession &session)
{
    // The indexes do not depend on one another, but the tables and columns of every group must
    // exist before this runs.
    createCoreCacheIndexes(session);
    createAiTableIndexes(session);
    createNavIndexes(session);
    createAiWorkbenchIndexes(session);
    createLegacyRoutineRunIndexes(session);
    createRoutineDueIndex(session);
    createAiUsageIndexes(session);
}

} // namespace nuvra_chat::detail
