/*
 * Pins the cache database schema at version 42 to literal SQL, and checks how opening a file
 * creates that schema or leaves it alone. Two arrays hold the expected table and index statements;
 * one test compares them with what SQLite stored in a new file, another compares the table array
 * with the text the table classes generate. The remaining tests reopen or prepare the same file to
 * cover a finished, a failed and a half-done create step. Opening through NuvraChatLocalDb runs
 * the schema step, while a bare NuvraChatDbClient reaches the file without it, so the tests use
 * the bare client to set up or inspect raw states. A schema change therefore has to be made in the
 * arrays, the index count and the version number together.
 */
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/cache/nuvra_chat_cache_indexes.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cache_schema
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// a variable could not be spliced between the raw strings below. Each fragment before it ends in a
// space: `"updated_at" INTEGER NOT NULL ` plus this text gives `NOT NULL DEFAULT (CAST(...))`, and
// the next fragment resumes with a comma. The comparisons are exact, so a lost space or bracket
// fails them. strftime returns text, which the cast turns into an integer. The accounts statement
// spells the same expression out in full.
#define NOW_DEFAULT "DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))"

// The tables' statements as the schema defines them, in creation order.
const char *const expectedTables[] =
    {
        R"(CREATE TABLE IF NOT EXISTS "accounts" ("id" TEXT NOT NULL, "jid" TEXT NOT NULL, "auth_state" TEXT NOT NULL DEFAULT '', "can_send" INTEGER NOT NULL DEFAULT 0 CHECK ("can_send" IN (0, 1)), "session_generation" INTEGER NOT NULL DEFAULT 0, "own_jids_json" TEXT NOT NULL DEFAULT '[]', "self_push_name" TEXT NOT NULL DEFAULT '', "updated_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "chats" ("id" TEXT NOT NULL, "account_id" TEXT NOT NULL, "jid" TEXT NOT NULL, "name" TEXT NOT NULL DEFAULT '', "display_name" TEXT NOT NULL DEFAULT '', "is_group" INTEGER NOT NULL DEFAULT 0 CHECK ("is_group" IN (0, 1)), "last_message_at" INTEGER NULL, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "last_read_at" INTEGER NULL, "last_read_is_read" INTEGER NOT NULL DEFAULT 1 CHECK ("last_read_is_read" IN (0, 1)), "history_unread_count" INTEGER NOT NULL DEFAULT 0, "history_conversation_at" INTEGER NULL, "history_marked_unread" INTEGER NOT NULL DEFAULT 0 CHECK ("history_marked_unread" IN (0, 1)), PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "messages" ("id" TEXT NOT NULL, "account_id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "sender_jid" TEXT NOT NULL DEFAULT '', "timestamp" INTEGER NOT NULL, "direction" TEXT NOT NULL DEFAULT 'incoming', "type" TEXT NOT NULL DEFAULT 'unknown', "text" TEXT NOT NULL DEFAULT '', "media_json" TEXT NOT NULL DEFAULT '', "reply_to_message_id" TEXT NOT NULL DEFAULT '', "reply_to_sender_jid" TEXT NOT NULL DEFAULT '', "reply_to_type" TEXT NOT NULL DEFAULT '', "reply_to_text" TEXT NOT NULL DEFAULT '', "source" TEXT NOT NULL DEFAULT '', "key_remote_jid" TEXT NOT NULL DEFAULT '', "key_participant_jid" TEXT NOT NULL DEFAULT '', "key_from_me" INTEGER NOT NULL DEFAULT 0 CHECK ("key_from_me" IN (0, 1)), "edit" TEXT NOT NULL DEFAULT '', "stub_type" TEXT NOT NULL DEFAULT '', "stub_parameters_json" TEXT NOT NULL DEFAULT '', "metadata_json" TEXT NOT NULL DEFAULT '', "sender_display_name" TEXT NOT NULL DEFAULT '', "reply_to_sender_display_name" TEXT NOT NULL DEFAULT '', PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "contacts" ("id" TEXT NOT NULL, "account_id" TEXT NOT NULL, "jid" TEXT NOT NULL, "phone_jid" TEXT NOT NULL DEFAULT '', "first_name" TEXT NOT NULL DEFAULT '', "push_name" TEXT NOT NULL DEFAULT '', "full_name" TEXT NOT NULL DEFAULT '', "business_name" TEXT NOT NULL DEFAULT '', "redacted_phone" TEXT NOT NULL DEFAULT '', "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "cursors" ("id" INTEGER NOT NULL, "last_event_id" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "send_ledger" ("id" TEXT NOT NULL, "account_id" TEXT NOT NULL, "chat_id" TEXT NOT NULL DEFAULT '', "text" TEXT NOT NULL DEFAULT '', "origin" TEXT NOT NULL DEFAULT '', "status" TEXT NOT NULL DEFAULT '', "whatsapp_message_id" TEXT NOT NULL DEFAULT '', "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "sent_at" INTEGER NULL, "last_error" TEXT NOT NULL DEFAULT '', "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_tables" ("id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "name" TEXT NOT NULL, "description" TEXT NOT NULL DEFAULT '', "selected_at" INTEGER NULL, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_table_columns" ("table_id" TEXT NOT NULL, "column_key" TEXT NOT NULL, "label" TEXT NOT NULL, "description" TEXT NOT NULL DEFAULT '', "value_type" TEXT NOT NULL DEFAULT 'text', "required" INTEGER NOT NULL DEFAULT 0 CHECK ("required" IN (0, 1)), "position" REAL NOT NULL DEFAULT 0.0, "is_deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("is_deleted" IN (0, 1)), "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("table_id", "column_key"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_table_rows" ("table_id" TEXT NOT NULL, "row_key" TEXT NOT NULL, "cells_json" TEXT NOT NULL DEFAULT '{}', "position" REAL NOT NULL DEFAULT 0.0, "is_deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("is_deleted" IN (0, 1)), "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("table_id", "row_key"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_table_proposals" ("id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "table_id" TEXT NOT NULL DEFAULT '', "kind" TEXT NOT NULL, "payload_json" TEXT NOT NULL DEFAULT '{}', "status" TEXT NOT NULL DEFAULT 'pending', "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "applied_at" INTEGER NULL, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_workbench_messages" ("id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "mode" TEXT NOT NULL, "role" TEXT NOT NULL, "text" TEXT NOT NULL DEFAULT '', "prompt" TEXT NOT NULL DEFAULT '', "result_json" TEXT NOT NULL DEFAULT '{}', "artifact_id" TEXT NULL, "table_proposal_id" TEXT NULL, "source_ai_message_id" TEXT NULL, "routine_id" TEXT NULL, "routine_run_id" TEXT NULL, "is_routine" INTEGER NOT NULL DEFAULT 0 CHECK ("is_routine" IN (0, 1)), "is_schedule_on" INTEGER NOT NULL DEFAULT 0 CHECK ("is_schedule_on" IN (0, 1)), "routine_config_json" TEXT NOT NULL DEFAULT '{}', "routine_next_due_at" INTEGER NULL, "routine_last_run_at" INTEGER NULL, "routine_last_processed_message_at" INTEGER NULL, "status" TEXT NOT NULL DEFAULT 'active', "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "completed_at" INTEGER NULL, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_routine_runs" ("id" TEXT NOT NULL, "routine_id" TEXT NOT NULL, "trigger" TEXT NOT NULL DEFAULT 'manual', "status" TEXT NOT NULL DEFAULT 'pending', "due_at" INTEGER NULL, "completed_at" INTEGER NULL, "error_text" TEXT NOT NULL DEFAULT '', "freshness_json" TEXT NOT NULL DEFAULT '{}', "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_usage_monthly_summaries" ("user_id" TEXT NOT NULL, "period_start" INTEGER NOT NULL, "period_end" INTEGER NOT NULL, "usage_percent" REAL NOT NULL DEFAULT 0.0, "request_count" INTEGER NOT NULL DEFAULT 0, "task_usage_json" TEXT NOT NULL DEFAULT '[]', "last_usage_cost_event_id" TEXT NOT NULL DEFAULT '', "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, PRIMARY KEY ("user_id", "period_start"));)",
        R"(CREATE TABLE IF NOT EXISTS "navs" ("id" TEXT NOT NULL, "account_id" TEXT NOT NULL DEFAULT '', "surface" TEXT NOT NULL DEFAULT 'main', "selected_chat_id" TEXT NULL, "message_type_filter" TEXT NOT NULL DEFAULT '', "message_search_query" TEXT NOT NULL DEFAULT '', "ai_mode" TEXT NOT NULL DEFAULT 'all', "ai_scope" TEXT NOT NULL DEFAULT 'this_chat', "ai_context_window" TEXT NOT NULL DEFAULT 'recent10', "reply_style" TEXT NOT NULL DEFAULT 'like_me', "ai_instruction_draft" TEXT NOT NULL DEFAULT '', "ai_user_preference" TEXT NOT NULL DEFAULT '', "ai_context_marks_enabled" INTEGER NOT NULL DEFAULT 0 CHECK ("ai_context_marks_enabled" IN (0, 1)), "voice_input_enabled" INTEGER NOT NULL DEFAULT 1 CHECK ("voice_input_enabled" IN (0, 1)), "voice_auto_transcribe_enabled" INTEGER NOT NULL DEFAULT 0 CHECK ("voice_auto_transcribe_enabled" IN (0, 1)), "voice_transcription_terminal_punctuation_enabled" INTEGER NOT NULL DEFAULT 0 CHECK ("voice_transcription_terminal_punctuation_enabled" IN (0, 1)), "default_yard_layout_mode" TEXT NOT NULL DEFAULT 'both', "message_time_toggle_count" INTEGER NOT NULL DEFAULT 0, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, PRIMARY KEY ("id"), UNIQUE ("account_id", "surface"));)",
        R"(CREATE TABLE IF NOT EXISTS "nav_chat_states" ("nav_id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "pin_rank" REAL NULL, "message_type_filter" TEXT NOT NULL DEFAULT '', "message_search_query" TEXT NOT NULL DEFAULT '', "ai_mode" TEXT NOT NULL DEFAULT 'all', "ai_scope" TEXT NOT NULL DEFAULT 'this_chat', "ai_context_window" TEXT NULL, "reply_style" TEXT NOT NULL DEFAULT 'like_me', "ai_instruction_draft" TEXT NOT NULL DEFAULT '', "composer_draft" TEXT NOT NULL DEFAULT '', "composer_draft_revision" INTEGER NOT NULL DEFAULT 0, "yard_layout_mode" TEXT NULL, "selected_summary_artifact_id" TEXT NULL, "selected_reply_artifact_id" TEXT NULL, "selected_table_id" TEXT NULL, "selected_table_proposal_id" TEXT NULL, "selected_table_explanation_artifact_id" TEXT NULL, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "composer_unconfirmed_sends" TEXT NOT NULL DEFAULT '', PRIMARY KEY ("nav_id", "chat_id"));)",
        R"(CREATE TABLE IF NOT EXISTS "nav_context_chats" ("nav_id" TEXT NOT NULL, "owner_chat_id" TEXT NOT NULL, "context_chat_id" TEXT NOT NULL, "position" INTEGER NOT NULL DEFAULT 0, "created_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, PRIMARY KEY ("nav_id", "owner_chat_id", "context_chat_id"));)",
        R"(CREATE TABLE IF NOT EXISTS "ai_artifacts" ("id" TEXT NOT NULL, "chat_id" TEXT NOT NULL, "kind" TEXT NOT NULL, "title" TEXT NOT NULL DEFAULT '', "markdown" TEXT NOT NULL DEFAULT '', "body" TEXT NOT NULL DEFAULT '', "raw_json" TEXT NOT NULL DEFAULT '', "prompt_json" TEXT NOT NULL DEFAULT '{}', "model_name" TEXT NOT NULL DEFAULT '', "source_message_ids_json" TEXT NOT NULL DEFAULT '[]', "context_chat_ids_json" TEXT NOT NULL DEFAULT '[]', "created_at" INTEGER NOT NULL )" NOW_DEFAULT R"(, "updated_at" INTEGER NOT NULL )" NOW_DEFAULT
        R"(, PRIMARY KEY ("id"));)",
};

// Sources compiled after this one in its unity batch must not see it.
#undef NOW_DEFAULT

// Every index, as SQLite keeps its statement.
const char *const expectedIndexes[] = {
    "CREATE INDEX idx_messages_chat_time ON messages(account_id, chat_id, timestamp)",
    "CREATE INDEX idx_messages_chat_timestamp ON messages(chat_id, timestamp DESC)",
    "CREATE INDEX idx_messages_chat_type_timestamp ON messages(chat_id, type, timestamp DESC)",
    "CREATE INDEX idx_messages_chat_direction_timestamp ON messages(chat_id, direction, timestamp DESC)",
    "CREATE INDEX idx_chats_last_message ON chats(account_id, last_message_at)",
    "CREATE INDEX idx_chats_latest_activity ON chats(last_message_at DESC, updated_at DESC)",
    "CREATE INDEX idx_chats_jid ON chats(jid)",
    "CREATE INDEX idx_contacts_jid ON contacts(jid)",
    "CREATE INDEX idx_contacts_phone_jid ON contacts(phone_jid)",
    "CREATE INDEX idx_ai_tables_chat_selected ON ai_tables(chat_id, selected_at)",
    "CREATE INDEX idx_ai_table_columns_table_position ON ai_table_columns(table_id, position)",
    "CREATE INDEX idx_ai_table_rows_table_updated ON ai_table_rows(table_id, updated_at)",
    "CREATE INDEX idx_ai_table_rows_table_position ON ai_table_rows(table_id, position)",
    "CREATE INDEX idx_ai_table_proposals_table_status ON ai_table_proposals(table_id, status, created_at)",
    "CREATE INDEX idx_navs_account_surface ON navs(account_id, surface)",
    "CREATE INDEX idx_nav_chat_states_chat ON nav_chat_states(chat_id)",
    "CREATE INDEX idx_nav_chat_states_pin ON nav_chat_states(nav_id, pin_rank)",
    "CREATE INDEX idx_nav_context_chats_owner ON nav_context_chats(nav_id, owner_chat_id, position)",
    "CREATE INDEX idx_ai_artifacts_chat_kind_created ON ai_artifacts(chat_id, kind, created_at)",
    "CREATE INDEX idx_ai_workbench_messages_chat_mode_created ON ai_workbench_messages(chat_id, mode, created_at)",
    "CREATE INDEX idx_ai_workbench_messages_status ON ai_workbench_messages(chat_id, mode, status, created_at)",
    "CREATE INDEX idx_ai_routine_runs_routine_created ON ai_routine_runs(routine_id, created_at)",
    "CREATE INDEX idx_ai_workbench_messages_routine ON ai_workbench_messages(chat_id, routine_id, created_at)",
    ("CREATE INDEX idx_ai_workbench_routine_due ON ai_workbench_messages(chat_id, is_routine, is_schedule_on, "
     "routine_next_due_at)"),
    "CREATE INDEX idx_ai_usage_monthly_latest ON ai_usage_monthly_summaries(user_id, period_start DESC)",
};

// Flattens one named column into a list in row order, so a single comparison with an expected list
// catches a missing, extra, reordered or altered entry. No rows give an empty list.
QStringList column(const std::vector<QueryRow> &rows, const QString &name)
{
    QStringList out;
    for (const auto &row : rows)
        out << row.readString(name);
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// directory, while repeated openings inside one test meet the same file.
class CacheSchemaTest : public ::testing::Test
{
protected:
    // Gives the same file name on every call within a test; the reopening tests depend on that to
    // find what an earlier connection wrote.
    QString path() const { return m_dir.filePath(QStringLiteral("cache.sqlite")); }
    // Starts a new server on the test's file with each call and returns the database as sole
    // owner, so leaving the caller's scope destroys it. A failing schema step does not surface
    // here: the interrupted-create test gets its database back normally and sees the exception
    // from the first task it runs.
    std::unique_ptr<NuvraChatLocalDb> open() const
    {
        return std::make_unique<NuvraChatLocalDb>(NuvraChatDbServer::start({path(), {}, {}}));
    }
    static std::vector<QueryRow> select(NuvraChatLocalDb &db, const QString &sql)
    {
        return runTask(db.customSelect(sql));
    }

    // Deletes the directory and its contents when the fixture is destroyed. That happens after the
    // test body has ended, so the databases held in its local variables are already gone by then.
    QTemporaryDir m_dir;
};

// Reads the schema back from sqlite_master instead of asking the table classes, so it checks what
// really reached the file. Ordering by rowid returns the entries in the order they were created,
// which makes creation order part of the expectation.
TEST_F(CacheSchemaTest, NewFileHoldsTheTablesIndexesAndSeedRowsOfVersion42)
{
    auto db = open();
    const auto tables =
        select(*db, QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"));
    QStringList expected;
    for (const char *statement : expectedTables) {
        // The array keeps the generated form, so each entry is reduced to the stored form first:
        // `CREATE TABLE IF NOT EXISTS "cursors" (... PRIMARY KEY ("id"));` becomes `CREATE TABLE
        // "cursors" (... PRIMARY KEY ("id"))`.
        QString text = QString::fromUtf8(statement);
        // SQLite keeps the statement without IF NOT EXISTS and the semicolon.
        text.replace(QStringLiteral("CREATE TABLE IF NOT EXISTS "), QStringLiteral("CREATE TABLE "));
        // Drops exactly one character whatever it is, so every array entry must end in its
        // semicolon; an entry without one would lose its closing bracket and fail the comparison.
        text.chop(1);
        expected << text;
    }
    EXPECT_EQ(column(tables, QStringLiteral("sql")), expected);

    QStringList expectedIndexTexts;
    for (const char *statement : expectedIndexes)
        expectedIndexTexts << QString::fromUtf8(statement);
    // SQLite builds its own indexes for the text and composite primary keys and for the UNIQUE
    // pair in navs, and stores NULL as their sql. The filter leaves just the indexes created by an
    // explicit statement.
    const auto indexes = select(*db, QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS "
                                                    "NOT NULL ORDER BY rowid"));
    EXPECT_EQ(column(indexes, QStringLiteral("sql")), expectedIndexTexts);
    // Fixes the number independently of the array, so adding or removing an index in both the
    // schema and the array still fails until this count is changed too. The index builder test
    // repeats the same number.
    EXPECT_EQ(indexes.size(), 25u);
    // The query yields one row per view or trigger, so an empty result means the schema has
    // neither.
    EXPECT_TRUE(select(*db, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type IN ('view', 'trigger')")).empty());

    EXPECT_EQ(select(*db, QStringLiteral("PRAGMA user_version")).front().readInt(QStringLiteral("user_version")), 42);

    // The id column has no default in the navs statement, so "main" has to come from the seed
    // insert. The other values checked here equal the column defaults, which means a changed
    // default shows up here as well as in the statement text.
    const auto nav = runTask(db->getSingle(sql::select(db->navs)));
    EXPECT_EQ(nav.id, "main");
    EXPECT_EQ(nav.accountId, "");
    EXPECT_EQ(nav.surface, "main");
    // selected_chat_id is nullable and has no default, so it reads back as no value, unlike
    // account_id, whose default is an empty string.
    EXPECT_EQ(nav.selectedChatId, std::nullopt);
    EXPECT_EQ(nav.aiMode, "all");
    EXPECT_EQ(nav.aiScope, "this_chat");
    EXPECT_EQ(nav.aiContextWindow, "recent10");
    EXPECT_EQ(nav.replyStyle, "like_me");
    EXPECT_EQ(nav.defaultYardLayoutMode, "both");
    EXPECT_TRUE(nav.voiceInputEnabled);
    // These three flags default to 0 while voice input defaults to 1. Joined with "or", the check
    // fails if one of them is set, but does not tell which.
    EXPECT_FALSE(nav.aiContextMarksEnabled || nav.voiceAutoTranscribeEnabled ||
                 nav.voiceTranscriptionTerminalPunctuationEnabled);
    EXPECT_EQ(nav.messageTimeToggleCount, 0);

    const auto cursors = runTask(db->get(sql::select(db->cacheCursors)));
    // Stops the test on a wrong count, because calling front() on an empty vector below would be
    // undefined behaviour.
    ASSERT_EQ(cursors.size(), 1u);
    // Covers the row class along with the seed: the column last_event_id appears as lastEventId in
    // both the text and the JSON form, and its 0 matches the column default.
    EXPECT_EQ(cursors.front().toString(), "CacheCursor(id: 1, lastEventId: 0)");
    EXPECT_EQ(writeJsonCompact(cursors.front().toJson()), R"({"id":1,"lastEventId":0})");
    // Guards against seeding too much: the per-chat navigation states and the accounts start
    // without rows.
    EXPECT_TRUE(runTask(db->get(sql::select(db->navChatStates))).empty());
    EXPECT_TRUE(runTask(db->get(sql::select(db->cacheAccounts))).empty());
}

// Compares the generated statements with the array unchanged, including IF NOT EXISTS and the
// semicolon that the stored form lacks. Entities and array are matched by position, so a new table
// must take the same place in both.
TEST_F(CacheSchemaTest, TableStatementsFollowTheColumnLists)
{
    auto db = open();
    const auto entities = db->allSchemaEntities();
    // Has to stop the test on a mismatch: the loop runs to the size of entities, and a longer list
    // would read past the end of expectedTables. Equal sizes also mean the list holds the 17
    // tables and not the indexes.
    ASSERT_EQ(entities.size(), std::size(expectedTables));
    for (std::size_t i = 0; i < entities.size(); ++i)
        EXPECT_EQ(entities[i]->createTableStatement(), QString::fromUtf8(expectedTables[i]));
    // A column added later must carry the same type, default and check as in the CREATE TABLE
    // text, or migrated and new files would differ. SQLite also accepts a NOT NULL column in ADD
    // COLUMN only with a default that is not null, here 0.
    EXPECT_EQ(
        db->cacheChats.addColumnStatement(db->cacheChats.historyMarkedUnread),
        R"(ALTER TABLE "chats" ADD COLUMN "history_marked_unread" INTEGER NOT NULL DEFAULT 0 CHECK ("history_marked_unread" IN (0, 1));)");
}

// Uses the seed row of navs as a marker: it is deleted in a finished file, and its absence after
// reopening shows that nothing was seeded again.
TEST_F(CacheSchemaTest, OpeningAFileAtVersion42RunsNoStep)
{
    {
        // The inner scope destroys the first database before the second is opened, so the second
        // opening has to go by what the file itself holds.
        auto db = open();
        runTask(db->customStatement(QStringLiteral("DELETE FROM navs")));
    }
    auto db = open();
    // The create step would have put the seed row back.
    EXPECT_TRUE(runTask(db->get(sql::select(db->navs))).empty());
}

// By the time the lambda runs, the create step has already made all 25 indexes. SQLite rejects a
// plain CREATE INDEX for a name that exists, and that error would leave runTask as an exception
// and fail the test. The unchanged count shows that the second run added nothing.
TEST_F(CacheSchemaTest, IndexBuildersCanRunAgain)
{
    auto db = open();
    runTask(db->run([](NuvraChatDbSession &session) { detail::createAllCacheIndexes(session); }));
    EXPECT_EQ(
        select(*db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")).size(),
        25u);
}

// Shows that the create step takes effect as a whole or not at all: after a failure at its last
// index, none of the earlier tables, indexes or seed rows remain, and the file can still be
// completed once the obstacle is gone.
TEST_F(CacheSchemaTest, AnInterruptedCreateStepLeavesAnEmptyFileThatTheNextOpeningCompletes)
{
    // An object that takes the name of the last index makes the create step
    // fail at its very end.
    {
        auto server = NuvraChatDbServer::start({path(), {}, {}});
        NuvraChatDbClient raw(server);
        // SQLite keeps tables and indexes in one namespace, so this table blocks the index of the
        // same name, even for a CREATE INDEX with IF NOT EXISTS, which skips only an existing
        // index. The bare client keeps the schema step from running first.
        runTask(raw.customStatement(QStringLiteral("CREATE TABLE idx_ai_usage_monthly_latest (x)")));
    }
    {
        auto db = open();
        EXPECT_THROW(runTask(db->get(sql::select(db->navs))), NuvraChatSqliteError);
        // The failed opening stays with the connection.
        EXPECT_THROW(runTask(db->customSelect(QStringLiteral("SELECT 1"))), NuvraChatSqliteError);
    }
    {
        // Opening through NuvraChatLocalDb here would start the create step again and change the
        // state under inspection, so the bare client is used.
        auto server = NuvraChatDbServer::start({path(), {}, {}});
        NuvraChatDbClient raw(server);
        // Has no filter on type, so a leftover table, index or automatic index would appear in the
        // list. The blocking table has no key and brings no index of its own.
        const auto tables = runTask(raw.customSelect(QStringLiteral("SELECT name FROM sqlite_master")));
        EXPECT_EQ(column(tables, QStringLiteral("name")), QStringList{QStringLiteral("idx_ai_usage_monthly_latest")});
        // The version must have stayed at 0, since a file already marked 42 would skip the create
        // step at the next opening and remain without its tables.
        EXPECT_EQ(runTask(raw.customSelect(QStringLiteral("PRAGMA user_version")))
                      .front()
                      .readInt(QStringLiteral("user_version")),
                  0);
        // Frees the name, so the opening below can create its last index.
        runTask(raw.customStatement(QStringLiteral("DROP TABLE idx_ai_usage_monthly_latest")));
    }
    auto db = open();
    // One row in each seeded table shows that the step ran to its end this time and that the
    // failed attempt left no second copy.
    EXPECT_EQ(runTask(db->get(sql::select(db->navs))).size(), 1u);
    EXPECT_EQ(runTask(db->get(sql::select(db->cacheCursors))).size(), 1u);
}

// Complements the interrupted case: here the leftovers really are in the file, so the create step
// must cope with a table and a row that already exist.
TEST_F(CacheSchemaTest, CreateStepRunsAgainOverAHalfCreatedFile)
{
    // A file left by an older build whose create step ran part-way without a
    // transaction: a table and the seed rows exist, the version is 0.
    {
        auto server = NuvraChatDbServer::start({path(), {}, {}});
        NuvraChatDbClient raw(server);
        // Supplies just the text of the cursors statement, which keeps the prepared table
        // identical to the real one. The statements themselves go through the bare client.
        NuvraChatLocalDb shapes(server);
        runTask(raw.customStatement(shapes.cacheCursors.createTableStatement()));
        // Uses id 1, the id of the seed row, so a seed insert that ignored existing rows would hit
        // the primary key and make the opening fail. last_event_id falls back to its default of 0.
        runTask(raw.customStatement(QStringLiteral("INSERT INTO cursors (id) VALUES (1)")));
        shapes.close();
    }
    auto db = open();
    // IF NOT EXISTS lets the step pass over the cursors table already there, and the count of 1
    // shows that its row was neither lost nor doubled.
    EXPECT_EQ(runTask(db->get(sql::select(db->cacheCursors))).size(), 1u);
    // Reaching 42 shows that the step went on past the leftovers and recorded its version, so
    // later openings treat the file as finished.
    EXPECT_EQ(select(*db, QStringLiteral("PRAGMA user_version")).front().readInt(QStringLiteral("user_version")), 42);
}

} // namespace

} // namespace test_cache_schema
