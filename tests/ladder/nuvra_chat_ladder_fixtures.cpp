/*
 * Builds cache files in the form that older versions had, by copying a file made by the current
 * create step and taking away what later versions added. Three lists record the version at which
 * tables, columns and indexes appeared; writeLegacyCache walks them inside one transaction and
 * stamps the version number last. RawCache opens such a file directly and turns its schema or rows
 * into text lines, so two files can be compared as string lists. Stored values pass through
 * valueText on the way, which gives numbers and NULL a fixed spelling.
 */
#include "nuvra_chat_ladder_fixtures.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

namespace nuvra_chat::ladder_testing
{

namespace
{

// When each table first appeared.
struct TableSince {
    const char *table;
    // The first version that has the table. The drop test is version < this value, so a file of
    // exactly this version keeps the table.
    qint64 version;
};
// Tables not listed here, such as messages, are left alone by the loop over this list. Version 4,
// for instance, keeps ai_tables (3) and loses navs (5).
const TableSince tablesSince[] = {
    {"ai_tables", 3},
    {"ai_table_columns", 3},
    {"ai_table_rows", 3},
    {"ai_table_proposals", 3},
    {"navs", 5},
    {"nav_chat_states", 5},
    {"nav_context_chats", 5},
    {"ai_artifacts", 5},
    {"ai_workbench_messages", 7},
    {"send_ledger", 19},
    {"ai_usage_monthly_summaries", 20},
    {"ai_routine_runs", 23},
};

// When each column that the current schema holds beyond a table's first
// form was added.
struct ColumnSince {
    const char *table;
    const char *column;
    qint64 version;
};
// An entry's version lies above that of its table: navs starts at 5 and its first added columns at
// 6. Version 20 therefore keeps ai_usage_monthly_summaries but loses its task_usage_json (21).
const ColumnSince columnsSince[] = {
    {"navs", "message_type_filter", 6},
    {"navs", "message_search_query", 6},
    {"nav_chat_states", "pin_rank", 6},
    {"nav_chat_states", "ai_mode", 6},
    {"nav_chat_states", "ai_scope", 6},
    {"nav_chat_states", "ai_context_window", 6},
    {"nav_chat_states", "reply_style", 6},
    {"nav_chat_states", "ai_instruction_draft", 6},
    {"ai_workbench_messages", "prompt", 8},
    {"ai_table_rows", "position", 10},
    {"navs", "ai_user_preference", 14},
    {"navs", "default_yard_layout_mode", 15},
    {"nav_chat_states", "yard_layout_mode", 15},
    {"navs", "message_time_toggle_count", 18},
    {"ai_usage_monthly_summaries", "task_usage_json", 21},
    {"ai_workbench_messages", "completed_at", 22},
    {"ai_workbench_messages", "routine_id", 23},
    {"ai_workbench_messages", "routine_run_id", 23},
    {"navs", "ai_context_marks_enabled", 26},
    {"accounts", "own_jids_json", 27},
    {"accounts", "self_push_name", 27},
    {"nav_chat_states", "composer_draft", 28},
    {"nav_chat_states", "composer_draft_revision", 28},
    {"messages", "source", 29},
    {"messages", "key_remote_jid", 29},
    {"messages", "key_participant_jid", 29},
    {"messages", "key_from_me", 29},
    {"messages", "edit", 29},
    {"messages", "stub_type", 29},
    {"messages", "stub_parameters_json", 29},
    {"messages", "metadata_json", 29},
    {"chats", "last_read_at", 30},
    {"chats", "last_read_is_read", 30},
    {"chats", "history_unread_count", 30},
    {"chats", "history_conversation_at", 30},
    {"chats", "history_marked_unread", 30},
    {"navs", "voice_input_enabled", 31},
    {"ai_workbench_messages", "is_routine", 34},
    {"ai_workbench_messages", "is_schedule_on", 34},
    {"ai_workbench_messages", "routine_config_json", 34},
    {"ai_workbench_messages", "routine_next_due_at", 34},
    {"ai_workbench_messages", "routine_last_run_at", 34},
    {"ai_workbench_messages", "routine_last_processed_message_at", 34},
    {"navs", "voice_auto_transcribe_enabled", 35},
    {"navs", "voice_transcription_terminal_punctuation_enabled", 36},
    {"ai_workbench_messages", "source_ai_message_id", 40},
    {"nav_chat_states", "composer_unconfirmed_sends", 42},
};

// Indexes that came later than their table's first form.
struct IndexSince {
    const char *index;
    qint64 version;
};
// An index over a listed column needs an entry here that drops it no later than the column, or the
// column drop fails. The row position column and idx_ai_table_rows_table_position both carry 10
// for that reason.
const IndexSince indexesSince[] = {
    {"idx_messages_chat_timestamp", 38},
    {"idx_messages_chat_type_timestamp", 38},
    {"idx_messages_chat_direction_timestamp", 38},
    {"idx_chats_latest_activity", 38},
    {"idx_chats_jid", 38},
    {"idx_contacts_jid", 38},
    {"idx_contacts_phone_jid", 38},
    {"idx_nav_chat_states_pin", 6},
    {"idx_ai_table_rows_table_position", 10},
    {"idx_ai_workbench_messages_routine", 23},
    {"idx_ai_workbench_routine_due", 34},
};

// The chat cache of version 1, which the ladder discards.
const char *const versionOneChatTables = R"(
CREATE TABLE accounts (id TEXT PRIMARY KEY, jid TEXT);
CREATE TABLE chats (id TEXT PRIMARY KEY, account_id TEXT, title TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT, body TEXT, sent INTEGER);
CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT);
CREATE INDEX idx_messages_by_chat ON messages(chat_id, sent);
)";

// The routines of the versions before they moved onto workbench rows.
const char *const legacyRoutineTable = R"(
CREATE TABLE ai_routines (
  id TEXT NOT NULL PRIMARY KEY,
  chat_id TEXT NOT NULL,
  created_from_ai_message_id TEXT,
  title TEXT,
  source_mode TEXT,
  instruction TEXT,
  context_window TEXT,
  reply_style TEXT,
  table_id TEXT,
  table_name TEXT,
  schedule_kind TEXT,
  schedule_time_minutes INTEGER,
  schedule_weekdays_json TEXT,
  schedule_month_days_json TEXT,
  timezone TEXT,
  enabled INTEGER,
  next_due_at INTEGER,
  last_run_at INTEGER,
  last_processed_message_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))
);
CREATE INDEX idx_ai_routines_chat_due ON ai_routines(chat_id, enabled, next_due_at);
)";

} // namespace

// The session is built on the dereferenced connection, so m_connection has to stay declared before
// m_session in the class.
RawCache::RawCache(const QString &path)
    : m_connection(NuvraChatSqliteConnection::open(path)),
      m_session(std::make_unique<NuvraChatDbSession>(*m_connection))
{
}

RawCache::~RawCache()
{
    // The session was built on the connection, so it has to go first. Spelling it out keeps that
    // order even if the members are rearranged.
    m_session.reset();
    m_connection.reset();
}

void RawCache::exec(const QString &sql, const std::vector<SqlValue> &values)
{
    // Without bound values the text runs as a script, which is what lets callers pass several
    // statements in one string. Adding a value switches to the single-statement path.
    if (values.empty())
        m_connection->executeScript(sql);
    else
        m_session->customStatement(sql, values);
}

std::vector<QueryRow> RawCache::select(const QString &sql, const std::vector<SqlValue> &values)
{
    return m_session->customSelect(sql, values);
}

QStringList RawCache::column(const QString &sql, const std::vector<SqlValue> &values)
{
    QStringList out;
    // Rows keep the order of the query, so callers that compare lists add an ORDER BY. No rows
    // give an empty list.
    for (const auto &row : select(sql, values))
        out << valueText(row.values().front());
    return out;
}

// The text drops the type: the text '3', the integer 3 and the real 3.0 all come out as 3.
QString valueText(const SqlValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return *text;
    if (const auto *integer = std::get_if<qint64>(&value))
        return QString::number(*integer);
    // Seventeen significant digits are enough to tell any two doubles apart, while short values
    // stay short: 2.5 gives "2.5".
    if (const auto *real = std::get_if<double>(&value))
        return QString::number(*real, 'g', 17);
    return QStringLiteral("NULL");
}

QStringList RawCache::schema()
{
    QStringList out;
    // The underscore is a LIKE wildcard, so it is escaped to match SQLite's own sqlite_ tables
    // literally and leave them out.
    const auto tables = select(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT "
                                              "LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    // Matches a CHECK whose condition holds one inner pair of parentheses, closed directly by the
    // outer one, as in CHECK (mode IN ('a', 'b')).
    static const QRegularExpression check(QStringLiteral(R"(CHECK \([^()]*\([^()]*\)\))"));
    for (const auto &table : tables) {
        const QString name = table.readString(QStringLiteral("name"));
        out << QStringLiteral("table ") + name;
        for (const auto &column :
             select(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY "
                                   "name"),
                    {name})) {
            QStringList parts;
            for (const auto &value : column.values())
                parts << valueText(value);
            out << QStringLiteral("  column ") + parts.join(QLatin1Char('|'));
        }
        QStringList checks;
        for (auto match = check.globalMatch(table.readString(QStringLiteral("sql"))); match.hasNext();)
            checks << QStringLiteral("  ") + match.next().captured(0);
        // The constraints are found in the order of the CREATE text, which differs when a column
        // was added later; sorting removes that difference.
        checks.sort();
        out << checks;
        // This list also holds the indexes SQLite makes itself for keys and UNIQUE constraints;
        // origin tells them apart (c for CREATE INDEX, u for UNIQUE, pk for a primary key).
        for (const auto &index :
             select(QStringLiteral("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name"),
                    {name})) {
            const QString indexName = index.readString(QStringLiteral("name"));
            QStringList keys;
            // The xinfo form also returns the auxiliary columns stored at the end of an index,
            // such as the rowid, and key = 1 leaves them out. The order here is seqno, not name,
            // because the order of its columns changes what an index can do. A key that is an
            // expression has no name and reads as NULL.
            for (const auto &key :
                 select(QStringLiteral("SELECT name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER "
                                       "BY seqno"),
                        {indexName}))
                keys << valueText(key.values()[0]) +
                            (key.readInt(QStringLiteral("desc")) ? QStringLiteral(" DESC") : QString()) +
                            QLatin1Char(' ') + valueText(key.values()[2]);
            out << QStringLiteral("  index %1 unique=%2 origin=%3 partial=%4 (%5)")
                       .arg(indexName, valueText(index.values()[1]), valueText(index.values()[2]),
                            valueText(index.values()[3]), keys.join(QStringLiteral(", ")));
        }
    }
    return out;
}

QStringList RawCache::data()
{
    QStringList out;
    const QStringList tables = column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                                                     "LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    for (const QString &table : tables) {
        out << QStringLiteral("table ") + table;
        // A table name cannot be bound as a value, so it is quoted into the text. Ordering by
        // rowid makes the dump repeatable and needs tables that have a rowid.
        for (const auto &row :
             select(QStringLiteral("SELECT * FROM ") + quoteIdentifier(table) + QStringLiteral(" ORDER BY rowid"))) {
            QStringList parts;
            for (std::size_t i = 0; i < row.values().size(); ++i)
                parts << row.columnNames()[i] + QLatin1Char('=') + valueText(row.values()[i]);
            out << QStringLiteral("  ") + parts.join(QLatin1Char('|'));
        }
    }
    return out;
}

QString currentSchemaFile()
{
    // Declared before path because the lambda below writes into it. Being static, the directory
    // lasts until the program ends, so the file stays available to later tests.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("current.sqlite"));
        NuvraChatLocalDb db(NuvraChatDbServer::start({file, {}, {}}));
        // The query is there to make the database open, which runs the create step. The database
        // object is gone before the path reaches a caller, and callers work on copies, so one
        // test's changes do not reach another.
        testing::runTask(db.customSelect(QStringLiteral("SELECT 1")));
        return file;
    }();
    return path;
}

void writeLegacyCache(const QString &path, qint64 version)
{
    // QFile::copy refuses to overwrite, so an earlier file has to go first. This lets a test write
    // several versions to the same path.
    QFile::remove(path);
    if (!QFile::copy(currentSchemaFile(), path))
        throw StateError(QStringLiteral("Cannot copy the schema file"));
    RawCache raw(path);
    raw.session().transaction([version](NuvraChatDbSession &s) {
        const auto exec = [&s](const QString &sql) { s.connection().executeScript(sql); };
        // Indexes go first: SQLite drops no column that an index names.
        for (const auto &index : indexesSince) {
            if (version < index.version)
                exec(QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(index.index)));
        }
        // Columns go before tables, because ALTER TABLE fails on a table that is gone: for version
        // 4 the later columns of navs are dropped first, then navs itself.
        for (const auto &column : columnsSince) {
            if (version < column.version)
                exec(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2")
                         .arg(QLatin1String(column.table), QLatin1String(column.column)));
        }
        for (const auto &table : tablesSince) {
            if (version < table.version)
                exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(table.table)));
        }
        // Below 6 the loop above has already dropped the column, and from 16 on the current
        // nullable form is right. SQLite adds a NOT NULL column only with a non-null default,
        // which also fills the rows already there.
        if (version >= 6 && version < 16) {
            // Before the chat's context window became an override, every
            // state row held one.
            exec(QStringLiteral("ALTER TABLE nav_chat_states DROP COLUMN ai_context_window"));
            exec(QStringLiteral(
                "ALTER TABLE nav_chat_states ADD COLUMN ai_context_window TEXT NOT NULL DEFAULT 'recent10'"));
        }
        // This comes after the loops because they still alter the current accounts, chats and
        // messages tables, which version 1 replaces with its own.
        if (version == 1) {
            exec(QStringLiteral("DROP TABLE accounts; DROP TABLE chats; DROP TABLE messages; DROP TABLE contacts;"));
            exec(QString::fromLatin1(versionOneChatTables));
        }
        // Versions 22 to 33 had the table; from 34 on the routine columns on ai_workbench_messages
        // take its place.
        if (version >= 22 && version < 34)
            exec(QString::fromLatin1(legacyRoutineTable));
        // The version number is what tells a later opening where to start upgrading. Set in the
        // same transaction, it is committed together with the schema it describes.
        s.setUserVersion(version);
    });
}

} // namespace nuvra_chat::ladder_testing
