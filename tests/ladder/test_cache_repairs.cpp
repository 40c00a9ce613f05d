/*
 * Checks the data repairs that run while an old cache file is brought up to date, using real
 * SQLite files. Some tests call a repair function directly on a raw session, which shows that step
 * alone; others write a file of an old version, add rows, open it through the cache database and
 * read what the whole upgrade left. Results are mostly joined into one string per row in SQL,
 * where a single NULL would turn the whole string into NULL, so columns that may be NULL are
 * wrapped in COALESCE. Files start with the create step's seed rows, among them a nav called main
 * that the tests update or refer to.
 */
#include "core/nuvra_chat_time.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/cache/nuvra_chat_cache_repairs.h"
#include "nuvra_chat_ladder_fixtures.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QFile>
#include <QTemporaryDir>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cache_repairs
{
using namespace nuvra_chat;
using namespace nuvra_chat::ladder_testing;
using nuvra_chat::testing::runTask;
using ::testing::ElementsAre;

namespace
{

// GoogleTest makes a new fixture object for each test, so each has an empty directory of its own.
// Within one test path() stays the same, and a second upgradeFrom replaces the first file.
class CacheRepairTest : public ::testing::Test
{
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("cache.sqlite")); }

    // A file of the given version holding the given rows, upgraded through an
    // opening as the app makes it; the result is read directly.
    std::unique_ptr<RawCache> upgradeFrom(qint64 version, const QString &rows)
    {
        // The version picks which steps run: those after it, up to the current one. The result
        // therefore shows the effect of later steps as well as the one a test is named for.
        writeLegacyCache(path(), version);
        // The temporary RawCache is destroyed at the end of this statement, so the raw connection
        // is closed before the database below opens the file.
        RawCache(path()).exec(rows);
        {
            // The block ends the database object's life before the file is opened again for
            // reading.
            NuvraChatLocalDb db(NuvraChatDbServer::start({path(), {}, {}}));
            // The answer is not used; running any query makes the database open, and opening runs
            // the upgrade.
            runTask(db.customSelect(QStringLiteral("SELECT 1")));
        }
        return std::make_unique<RawCache>(path());
    }

    // Table objects for calling a repair on a session of its own; their
    // database is never opened.
    NuvraChatLocalDb &tables()
    {
        if (!m_tables)
            m_tables = std::make_unique<NuvraChatLocalDb>(
                NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("unused.sqlite")), {}, {}}));
        return *m_tables;
    }

    // Declared before m_tables, so it is destroyed after it and the directory outlives the
    // database object that points into it.
    QTemporaryDir m_dir;
    std::unique_ptr<NuvraChatLocalDb> m_tables;
};

TEST(DecodeIntListRaw, ReadsNumbersOfAJsonArrayAndNothingElse)
{
    struct Case {
        // No value stands for a NULL column, which is a different input from an empty string; both
        // decode to an empty list.
        std::optional<QString> text;
        std::vector<qint64> expected;
    };
    // Fractions are cut towards zero, so 3.9 gives 3 and -2.7 gives -2. An element that is not a
    // number is skipped and the rest kept, while text that is not a JSON array, or is cut short,
    // gives an empty list. A JSON string that contains an array is not parsed a second time. The
    // last case holds both ends of the 64-bit range: 9223372036854775807 has no exact double, so
    // the decoder must not read integers by way of one.
    const Case cases[] = {
        {std::nullopt, {}},
        {QString(), {}},
        {QStringLiteral(" \t "), {}},
        {QStringLiteral("[1, 3.9, \"x\"]"), {1, 3}},
        {QStringLiteral("[-2.7, 0, 7]"), {-2, 0, 7}},
        {QStringLiteral("[true, null, {}, [5], 4]"), {4}},
        {QStringLiteral("[]"), {}},
        {QStringLiteral("{\"a\": 1}"), {}},
        {QStringLiteral("5"), {}},
        {QStringLiteral("\"[1]\""), {}},
        {QStringLiteral("[1, 2"), {}},
        {QStringLiteral("not json"), {}},
        // Beyond the integer range the conversion fails, and so does the list.
        {QStringLiteral("[1, 1e300]"), {}},
        {QStringLiteral("[1, 18446744073709551615]"), {}},
        {QStringLiteral("[9223372036854775807, -9223372036854775808]"),
         {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::decodeIntListRaw(c.text), c.expected)
            << c.text.value_or(QStringLiteral("<null>")).toStdString();
}

TEST_F(CacheRepairTest, SeedingSelectedTablesKeepsEachChatsLatestSelection)
{
    // The repair is called on a file of the current schema, so no other upgrade step touches the
    // rows.
    QFile::copy(currentSchemaFile(), path());
    RawCache raw(path());
    // Chat A has a tie at 200 between t3 and t2, and t3 is expected although t2 was inserted after
    // it. Chat B has no selection time at all and must get no state row. Chat C has one table
    // without a time and one with 50, plus a state row that names another table.
    raw.exec(QStringLiteral(R"(
INSERT INTO ai_tables(id, chat_id, name, selected_at) VALUES
  ('t1', 'A', 'n', 100), ('t3', 'A', 'n', 200), ('t2', 'A', 'n', 200),
  ('t4', 'B', 'n', NULL), ('t6', 'C', 'n', NULL), ('t5', 'C', 'n', 50);
INSERT INTO nav_chat_states(nav_id, chat_id, pin_rank, selected_table_id, created_at, updated_at)
  VALUES ('main', 'C', 3.0, 'old', 1, 1);
)"));
    // The repair writes the current time into the rows, so the clock is held at a known second for
    // the comparison below.
    const ManualClock clock(QDateTime::fromSecsSinceEpoch(1700000000));
    const ScopedClock scoped(clock);
    detail::seedNavSelectedTablesFromCompatibilityState(raw.session(), tables());

    // C keeps its pin rank of 3.0 while its selection changes from 'old' to t5 and both times move
    // from 1 to the clock's value. A's row is new, so it has no pin rank and shows '-'.
    EXPECT_EQ(raw.column(QStringLiteral("SELECT chat_id || ' ' || selected_table_id || ' ' || COALESCE(pin_rank, "
                                        "'-') || ' ' || created_at || ' ' || updated_at FROM nav_chat_states WHERE "
                                        "nav_id = 'main' ORDER BY chat_id")),
              (QStringList{QStringLiteral("A t3 - 1700000000 1700000000"),
                           QStringLiteral("C t5 3.0 1700000000 1700000000")}));
}

TEST_F(CacheRepairTest, OwnershipStepSwapsFilterAndAiSettingsAlongTheSelectedChat)
{
    // Version 5 has neither the filter columns on navs nor the AI columns on nav_chat_states, so
    // the step has to add them before it can copy anything.
    writeLegacyCache(path(), 5);
    RawCache raw(path());
    // Three navs cover the cases: main selects c1 and has a state row for it, n2 has a state row
    // but selects nothing, and n3 selects c9 without having a state row for it.
    raw.exec(QStringLiteral(R"(
UPDATE navs SET selected_chat_id = 'c1', ai_mode = 'summary', ai_scope = 'more_chats',
  ai_context_window = 'recent20', reply_style = 'formal', ai_instruction_draft = 'be brief';
INSERT INTO navs(id, account_id, selected_chat_id) VALUES ('n2', 'a2', NULL);
INSERT INTO navs(id, account_id, selected_chat_id, ai_mode) VALUES ('n3', 'a3', 'c9', 'table');
INSERT INTO nav_chat_states(nav_id, chat_id, message_type_filter, message_search_query) VALUES
  ('main', 'c1', 'image', 'cat'), ('main', 'c2', 'video', 'dog'), ('n2', 'c1', 'audio', 'x');
)"));
    // The nav takes the message filter and search of its selected chat, and that chat takes the AI
    // settings of the nav. The nav id and selected chat id together decide which rows are paired.
    detail::migrateNavigationStateOwnership(raw.session(), tables());

    // Only main finds a state row for its selection and takes over image and cat. The audio filter
    // of n2 stays behind because nothing is selected there, and n3 has no row to take one from.
    EXPECT_EQ(raw.column(QStringLiteral("SELECT id || '|' || message_type_filter || '|' || message_search_query "
                                        "FROM navs ORDER BY id")),
              (QStringList{QStringLiteral("main|image|cat"), QStringLiteral("n2||"), QStringLiteral("n3||")}));
    // c1 receives the settings of main, and a row is created for c9 with those of n3, including
    // the recent10 that n3 holds by default. Rows of chats that are not selected get the column
    // defaults instead, with NULL as their context window. The filters remain on the state rows
    // too: they are copied, not moved.
    EXPECT_EQ(raw.column(QStringLiteral(
                  "SELECT nav_id || '|' || chat_id || '|' || ai_mode || '|' || ai_scope || '|' || "
                  "COALESCE(ai_context_window, 'NULL') || '|' || reply_style || '|' || ai_instruction_draft || '|' || "
                  "message_type_filter FROM nav_chat_states ORDER BY nav_id, chat_id")),
              (QStringList{QStringLiteral("main|c1|summary|more_chats|recent20|formal|be brief|image"),
                           QStringLiteral("main|c2|all|this_chat|NULL|like_me||video"),
                           QStringLiteral("n2|c1|all|this_chat|NULL|like_me||audio"),
                           QStringLiteral("n3|c9|table|this_chat|recent10|like_me||")}));
    // The fixture dropped this index for version 5, so finding it shows that the step created it.
    EXPECT_EQ(raw.column(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'idx_nav_chat_states_pin'")),
              QStringList{QStringLiteral("idx_nav_chat_states_pin")});
}

TEST_F(CacheRepairTest, MaintainedTableResetDiscardsTablesTurnsExplanationsAndTheirSelections)
{
    // Each kind of table data has a neighbour that must survive: w2 is a summary turn beside the
    // table turn w1, and x2 a summary beside the table explanation x1. The state row points at
    // both sides.
    auto raw = upgradeFrom(10, QStringLiteral(R"(
INSERT INTO ai_tables(id, chat_id, name) VALUES ('t1', 'c1', 'Tasks');
INSERT INTO ai_table_columns(table_id, column_key, label) VALUES ('t1', 'k', 'K');
INSERT INTO ai_table_rows(table_id, row_key, position) VALUES ('t1', 'r', 1.0);
INSERT INTO ai_table_proposals(id, chat_id, table_id, kind) VALUES ('p1', 'c1', 't1', 'add_rows');
INSERT INTO ai_workbench_messages(id, chat_id, mode, role) VALUES ('w1', 'c1', 'table', 'user'), ('w2', 'c1', 'summary', 'user');
INSERT INTO ai_artifacts(id, chat_id, kind) VALUES ('x1', 'c1', 'table_explanation'), ('x2', 'c1', 'summary');
INSERT INTO nav_chat_states(nav_id, chat_id, selected_table_id, selected_table_proposal_id,
  selected_table_explanation_artifact_id, selected_summary_artifact_id) VALUES ('main', 'c1', 't1', 'p1', 'x1', 'x2');
)"));
    for (const char *table : {"ai_tables", "ai_table_columns", "ai_table_rows", "ai_table_proposals"})
        EXPECT_EQ(raw->column(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))),
                  QStringList{QStringLiteral("0")})
            << table;
    EXPECT_EQ(raw->column(QStringLiteral("SELECT id FROM ai_workbench_messages")), QStringList{QStringLiteral("w2")});
    EXPECT_EQ(raw->column(QStringLiteral("SELECT id FROM ai_artifacts")), QStringList{QStringLiteral("x2")});
    // The state row itself stays. Its three table selections are cleared, giving NULLNULLNULL, and
    // the summary selection x2 is untouched.
    EXPECT_EQ(raw->column(QStringLiteral("SELECT COALESCE(selected_table_id, 'NULL') || COALESCE("
                                         "selected_table_proposal_id, 'NULL') || COALESCE("
                                         "selected_table_explanation_artifact_id, 'NULL') || '|' || "
                                         "selected_summary_artifact_id FROM nav_chat_states")),
              QStringList{QStringLiteral("NULLNULLNULL|x2")});
}

TEST_F(CacheRepairTest, LegacyAiModesBecomeAllOnlyBelowVersion13)
{
    // The two versions sit on either side of the step. From 12 the modes table and summary both
    // become all; from 13 the step no longer runs and the same rows keep their modes.
    for (const auto &[version, expected] :
         {std::pair{12, QStringList{QStringLiteral("all"), QStringLiteral("all"), QStringLiteral("all")}},
          std::pair{13, QStringList{QStringLiteral("table"), QStringLiteral("summary"), QStringLiteral("all")}}}) {
        auto raw = upgradeFrom(version, QStringLiteral(R"(
UPDATE navs SET ai_mode = 'table';
INSERT INTO nav_chat_states(nav_id, chat_id, ai_mode) VALUES ('main', 'c1', 'summary'), ('main', 'c2', 'all');
)"));
        // An ORDER BY at the end would sort the whole UNION, so the state rows are ordered in a
        // subquery. The result is the nav's mode first, then c1 and c2.
        EXPECT_EQ(raw->column(QStringLiteral("SELECT ai_mode FROM navs UNION ALL SELECT ai_mode FROM (SELECT ai_mode "
                                             "FROM nav_chat_states ORDER BY chat_id)")),
                  expected)
            << version;
    }
}

TEST_F(CacheRepairTest, BlankYardLayoutDefaultsBecomeBoth)
{
    // Called directly on the current schema, so the blank values inserted here reach this one
    // function and no other step.
    QFile::copy(currentSchemaFile(), path());
    RawCache raw(path());
    raw.exec(QStringLiteral(R"(
UPDATE navs SET default_yard_layout_mode = '';
INSERT INTO navs(id, account_id, default_yard_layout_mode) VALUES ('n2', 'a2', '  '), ('n3', 'a3', 'ai_only'),
  ('n4', 'a4', 'chat_only');
)"));
    detail::normalizeYardLayoutDefaults(raw.session());
    // Both the empty text and the one made of spaces count as blank and become both; a layout that
    // was chosen is kept.
    EXPECT_EQ(raw.column(QStringLiteral("SELECT default_yard_layout_mode FROM navs ORDER BY id")),
              (QStringList{QStringLiteral("both"), QStringLiteral("both"), QStringLiteral("ai_only"),
                           QStringLiteral("chat_only")}));
}

TEST_F(CacheRepairTest, ContextWindowRebuildTurnsTheDefaultIntoNoOverride)
{
    // Version 15 is the last where the column is NOT NULL, so blanks stand in for a missing value.
    // Row c4 gives its columns distinct values, which shows a value lost or put in the wrong
    // column when the table is rebuilt.
    auto raw = upgradeFrom(15, QStringLiteral(R"(
INSERT INTO nav_chat_states(nav_id, chat_id, ai_context_window) VALUES
  ('main', 'c1', 'recent10'), ('main', 'c2', '   '), ('main', 'c3', ' recent10 '), ('main', 'c5', 'recent_n:37'),
  ('main', 'c6', '');
INSERT INTO nav_chat_states(nav_id, chat_id, ai_context_window, pin_rank, message_type_filter, message_search_query,
  ai_mode, ai_scope, reply_style, ai_instruction_draft, yard_layout_mode, selected_summary_artifact_id,
  selected_reply_artifact_id, selected_table_id, selected_table_proposal_id, selected_table_explanation_artifact_id,
  created_at, updated_at)
  VALUES ('main', 'c4', 'recent20', 2.5, 'image', 'cat', 'summary', 'more_chats', 'formal', 'draft', 'chat_only',
  's1', 'r1', 't1', 'p1', 'x1', 123, 456);
)"));
    // NULL now means that the chat follows the nav's setting. The old default becomes NULL even
    // with spaces around it, and so do blanks; recent20 and recent_n:37 differ from the default
    // and stay as they are.
    EXPECT_EQ(
        raw->column(QStringLiteral(
            "SELECT chat_id || '=' || COALESCE(ai_context_window, 'NULL') FROM nav_chat_states ORDER BY chat_id")),
        (QStringList{QStringLiteral("c1=NULL"), QStringLiteral("c2=NULL"), QStringLiteral("c3=NULL"),
                     QStringLiteral("c4=recent20"), QStringLiteral("c5=recent_n:37"), QStringLiteral("c6=NULL")}));
    // Every other value of a row is carried over; the table selections
    // too, since the maintained-table reset lies before this version.
    EXPECT_EQ(raw->column(QStringLiteral(
                  "SELECT pin_rank || message_type_filter || message_search_query || ai_mode || ai_scope || "
                  "ai_instruction_draft || yard_layout_mode || selected_summary_artifact_id || "
                  "selected_reply_artifact_id || selected_table_id || selected_table_proposal_id || "
                  "selected_table_explanation_artifact_id || created_at || updated_at || '|' || composer_draft || "
                  "composer_draft_revision FROM nav_chat_states WHERE chat_id = 'c4'")),
              QStringList{QStringLiteral("2.5imagecatsummarymore_chatsdraftchat_onlys1r1t1p1x1123456|0")});
}

TEST_F(CacheRepairTest, PerChatLikeMeBecomesFollowingTheDefault)
{
    // The comparison trims spaces but respects case: ' like_me ' is emptied, LIKE_ME is kept. A
    // style that is already empty stays empty.
    auto raw = upgradeFrom(16, QStringLiteral(R"(
INSERT INTO nav_chat_states(nav_id, chat_id, reply_style) VALUES
  ('main', 'c1', 'like_me'), ('main', 'c2', ' like_me '), ('main', 'c3', 'formal'), ('main', 'c4', ''),
  ('main', 'c5', 'LIKE_ME');
UPDATE navs SET reply_style = 'like_me';
)"));
    EXPECT_EQ(raw->column(QStringLiteral("SELECT '[' || reply_style || ']' FROM nav_chat_states ORDER BY chat_id")),
              (QStringList{QStringLiteral("[]"), QStringLiteral("[]"), QStringLiteral("[formal]"), QStringLiteral("[]"),
                           QStringLiteral("[LIKE_ME]")}));
    // The nav's own like_me has to stay, because it is the default that the emptied chats now
    // follow.
    EXPECT_EQ(raw->column(QStringLiteral("SELECT reply_style FROM navs")), QStringList{QStringLiteral("like_me")});
}

TEST_F(CacheRepairTest, UsageTaskChatIsRenamedGeneralExactly)
{
    // The match covers the key, the colon and the quoted value as one piece of text, without
    // spaces and with exact case. So "chatty", "CHAT" and a pair written with a space after the
    // colon come through unchanged, while a label that occurs twice is replaced both times.
    const std::pair<QString, QString> cases[] = {
        {R"([{"task":"chat","label":"Chat","count":2}])", R"([{"task":"general","label":"General","count":2}])"},
        {R"([{"label":"Chat"},{"label":"Chat"}])", R"([{"label":"General"},{"label":"General"}])"},
        {R"([{"task":"CHAT","label":"chat"}])", R"([{"task":"CHAT","label":"chat"}])"},
        {R"([{"task": "chat"}])", R"([{"task": "chat"}])"},
        {R"([{"task":"chatty"}])", R"([{"task":"chatty"}])"},
        {R"([{"task":"summary","label":"Summary"}])", R"([{"task":"summary","label":"Summary"}])"},
    };
    QString rows;
    // The index goes into period_start, which makes the rows distinct and lets the query below
    // return them in the order of the cases. The JSON holds no single quote, so it fits into the
    // SQL text as it stands.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows += QStringLiteral("INSERT INTO ai_usage_monthly_summaries(user_id, period_start, period_end, "
                               "task_usage_json) VALUES ('u', %1, 0, '%2');")
                    .arg(i)
                    .arg(cases[i].first);
    auto raw = upgradeFrom(32, rows);
    QStringList expected;
    for (const auto &c : cases)
        expected << c.second;
    EXPECT_EQ(raw->column(QStringLiteral("SELECT task_usage_json FROM ai_usage_monthly_summaries ORDER BY "
                                         "period_start")),
              expected);
}

TEST_F(CacheRepairTest, LegacyRoutinesFoldOntoTheirSourceWorkbenchRows)
{
    // Version 33 is the last with the ai_routines table. The source id of r1 has spaces around it,
    // that of r2 names no row, that of r3 is blank, and the routine m3 has the same id as its
    // source. The schedule fields mix odd forms: the text '600' becomes a number through the
    // column's INTEGER type, enabled is 7, and one weekday list is not JSON.
    auto raw = upgradeFrom(33, QStringLiteral(R"(
INSERT INTO ai_workbench_messages(id, chat_id, mode, role, routine_id) VALUES
  ('m1', 'c1', 'routine', 'user', NULL), ('m2', 'c1', 'routine', 'assistant', 'r1'),
  ('m3', 'c1', 'routine', 'user', NULL), ('m4', 'c1', 'routine', 'assistant', 'r2'),
  ('m5', 'c1', 'routine', 'assistant', 'r3'), ('m6', 'c1', 'routine', 'user', NULL);
INSERT INTO ai_routine_runs(id, routine_id) VALUES ('run1', 'r1'), ('run2', 'r2'), ('run3', 'r3');
INSERT INTO ai_routines(id, chat_id, created_from_ai_message_id, title, source_mode, instruction, context_window,
  reply_style, table_id, table_name, schedule_kind, schedule_time_minutes, schedule_weekdays_json,
  schedule_month_days_json, timezone, enabled, next_due_at, last_run_at, last_processed_message_at) VALUES
  ('r1', 'c1', ' m1 ', 'Daily digest', 'summary', 'Sum up', 'today', 'formal', 't1', 'Tasks', 'hourly', NULL,
   '[1, 3.9, "x"]', '[15]', 'Europe/Berlin', 1, 1000, 900, 800),
  ('r2', 'c1', 'gone', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  ('r3', 'c1', '  ', 'No source', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL),
  ('m3', 'c1', 'm3', 'Self', NULL, NULL, NULL, NULL, NULL, NULL, ' weekly ', '600', 'bad json', NULL, NULL, 7, NULL,
   NULL, NULL),
  ('r6', 'c1', 'm6', 'Text kind', NULL, NULL, NULL, NULL, NULL, NULL, '', 75, '[]', '[1.5]', NULL, 0, NULL, NULL,
   NULL);
)"));
    // The configuration is compared as text, so the order of its keys counts as well. For m1,
    // hourly becomes daily, the missing time becomes 540 minutes (09:00), and the weekdays [1,
    // 3.9, "x"] become [1,3]. For m3, ' weekly ' is trimmed, the unreadable weekdays give an empty
    // list and enabled 7 turns the schedule on. For m6, an empty schedule kind stays empty while
    // 75 is kept as the time, and enabled 0 turns the schedule off. Missing settings become
    // general, recent10 and like_me.
    EXPECT_EQ(
        raw->column(QStringLiteral(
            "SELECT id || '|' || is_routine || '|' || is_schedule_on || '|' || COALESCE(routine_id, 'NULL') || '|' || "
            "COALESCE(routine_next_due_at, 'NULL') || '|' || COALESCE(routine_last_run_at, 'NULL') || '|' || "
            "COALESCE(routine_last_processed_message_at, 'NULL') || '|' || routine_config_json FROM "
            "ai_workbench_messages ORDER BY id")),
        (QStringList{
            QStringLiteral(
                R"(m1|1|1|m1|1000|900|800|{"title":"Daily digest","source_mode":"summary","instruction":"Sum up","context_window":"today","reply_style":"formal","table_id":"t1","table_name":"Tasks","schedule_kind":"daily","schedule_times":[540],"schedule_weekdays":[1,3],"schedule_month_days":[15],"skip_dates":[],"timezone":"Europe/Berlin"})"),
            // Rows that named an old routine id now name its source row.
            QStringLiteral("m2|0|0|m1|NULL|NULL|NULL|{}"),
            QStringLiteral(
                R"(m3|1|1|m3|NULL|NULL|NULL|{"title":"Self","source_mode":"general","instruction":"","context_window":"recent10","reply_style":"like_me","table_id":"","table_name":"","schedule_kind":"weekly","schedule_times":[600],"schedule_weekdays":[],"schedule_month_days":[],"skip_dates":[],"timezone":""})"),
            // The source of r2 is gone, but what named r2 follows it.
            QStringLiteral("m4|0|0|gone|NULL|NULL|NULL|{}"),
            // r3 has no source: nothing changes.
            QStringLiteral("m5|0|0|r3|NULL|NULL|NULL|{}"),
            QStringLiteral(
                R"(m6|1|0|m6|NULL|NULL|NULL|{"title":"Text kind","source_mode":"general","instruction":"","context_window":"recent10","reply_style":"like_me","table_id":"","table_name":"","schedule_kind":"","schedule_times":[75],"schedule_weekdays":[],"schedule_month_days":[1],"skip_dates":[],"timezone":""})"),
        }));
    // The runs are renamed by the same rule as the workbench rows: r1 becomes m1, r2 becomes gone
    // although no such row exists, and r3 stays because its source is blank.
    EXPECT_EQ(raw->column(QStringLiteral("SELECT id || '=' || routine_id FROM ai_routine_runs ORDER BY id")),
              (QStringList{QStringLiteral("run1=m1"), QStringLiteral("run2=gone"), QStringLiteral("run3=r3")}));
    // The pattern covers the table as well as its index idx_ai_routines_chat_due, but not
    // ai_routine_runs, which has to remain.
    EXPECT_TRUE(
        raw->column(QStringLiteral("SELECT name FROM sqlite_master WHERE name LIKE '%ai_routines%'")).isEmpty());
}

TEST_F(CacheRepairTest, RoutineColumnsALegacyTableLacksReadAsNull)
{
    // The replacement table has two columns, so the step cannot assume that the others exist. It
    // also stores the source id as the integer 42, which has to find the workbench row whose id is
    // the text '42'.
    auto raw = upgradeFrom(33, QStringLiteral(R"(
DROP TABLE ai_routines;
CREATE TABLE ai_routines (id TEXT, created_from_ai_message_id INTEGER);
INSERT INTO ai_workbench_messages(id, chat_id, mode, role) VALUES ('42', 'c1', 'routine', 'user');
INSERT INTO ai_routines(id, created_from_ai_message_id) VALUES ('r1', 42);
)"));
    // A missing enabled column leaves the schedule off, yet the configuration is complete: a
    // missing kind reads as daily and a missing time as 540, just as NULL does in a full table.
    EXPECT_EQ(
        raw->column(QStringLiteral("SELECT is_routine || '|' || is_schedule_on || '|' || routine_id || '|' || "
                                   "routine_config_json FROM ai_workbench_messages")),
        QStringList{QStringLiteral(
            R"(1|0|42|{"title":"","source_mode":"general","instruction":"","context_window":"recent10","reply_style":"like_me","table_id":"","table_name":"","schedule_kind":"daily","schedule_times":[540],"schedule_weekdays":[],"schedule_month_days":[],"skip_dates":[],"timezone":""})")});
}

TEST_F(CacheRepairTest, GroupMessagesTakeTheirKeyParticipantAsSenderUnlessItIsTheUsersOwn)
{
    struct Case {
        const char *id;
        const char *account;
        const char *chat;
        const char *remote;
        const char *participant;
        // Tells whether the row must come out changed; if not, all three checked columns must keep
        // their inserted values.
        bool repaired;
    };
    // The key's remote id decides whether the message belongs to a group, and the chat id counts
    // only when the remote id is blank. So group-by-remote is repaired although its chat is "x",
    // and remote-wins is left alone although its chat is a group. A participant that is one of the
    // account's own ids, its second device included, is left as it is, and so is a message whose
    // account has no row, as with a9.
    const Case cases[] = {
        {"group-by-remote", "a1", "x", "g1@g.us", "p1@s.whatsapp.net", true},
        {"group-by-chat", "a1", "g2@g.us", "  ", "p2@s.whatsapp.net", true},
        {"own-participant", "a1", "g3@g.us", "", "me@s.whatsapp.net", false},
        {"own-device", "a1", "g3@g.us", "", "me:2@s.whatsapp.net", false},
        {"one-to-one", "a1", "p4@s.whatsapp.net", "", "p4@s.whatsapp.net", false},
        {"remote-wins", "a1", "g5@g.us", "p5@s.whatsapp.net", "p5@s.whatsapp.net", false},
        {"no-account", "a9", "g6@g.us", "", "p6@s.whatsapp.net", false},
        {"blank-participant", "a1", "g7@g.us", "", "   ", false},
    };
    // The account lists both of its ids in own_jids_json. The second one appears nowhere else in
    // the row, so own-device passes only if that list is read.
    QString rows = QStringLiteral("INSERT INTO accounts(id, jid, own_jids_json) VALUES ('a1', 'me@s.whatsapp.net', "
                                  "'[\"me@s.whatsapp.net\",\"me:2@s.whatsapp.net\"]');");
    // The rows start with the sender 'old', as outgoing and marked as the user's own, so a repair
    // has to change all three columns to show up as expected.
    for (const auto &c : cases)
        rows += QStringLiteral("INSERT INTO messages(id, account_id, chat_id, timestamp, key_remote_jid, "
                               "key_participant_jid, sender_jid, direction, key_from_me) VALUES ('%1', '%2', '%3', 1, "
                               "'%4', '%5', 'old', 'outgoing', 1);")
                    .arg(QLatin1String(c.id), QLatin1String(c.account), QLatin1String(c.chat), QLatin1String(c.remote),
                         QLatin1String(c.participant));
    auto raw = upgradeFrom(38, rows);
    for (const auto &c : cases) {
        // A repaired row takes the participant as its sender and becomes incoming with key_from_me
        // 0, since the message came from someone else.
        const QString expected = c.repaired ? QLatin1String(c.participant) + QStringLiteral("|incoming|0")
                                            : QStringLiteral("old|outgoing|1");
        EXPECT_EQ(raw->column(QStringLiteral("SELECT sender_jid || '|' || direction || '|' || key_from_me FROM "
                                             "messages WHERE id = ?"),
                              {QString::fromLatin1(c.id)}),
                  QStringList{expected})
            << c.id;
    }
}

} // namespace

} // namespace test_cache_repairs
