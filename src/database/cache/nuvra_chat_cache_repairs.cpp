/*
 * Holds the data and schema steps that bring older cache files to the present form. The exported
 * functions work in place on the caller's session: some add or rebuild tables, some rewrite stored
 * values, and one folds the rows of the former routine table into the messages they came from.
 * That folding reads legacy rows by column name and decodes their loosely typed values through the
 * small converters at the top, which prefer a fallback to an error. Within a step the order
 * matters, since columns must exist before indexes and statements use them, and references must be
 * cleared or moved when their targets go.
 */
#include "nuvra_chat_cache_repairs.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_chat_identity.h"
#include "database/sqlite/nuvra_chat_db_session.h"
#include "nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_indexes.h"
#include "nuvra_chat_cache_upgrade.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace nuvra_chat::detail
{

namespace
{

// SQLite has no IF NOT EXISTS for an added column, and adding one that is present fails. Use this
// where the file is known to lack them all.
void addColumns(NuvraChatDbSession &session, const TableBase &table, std::initializer_list<const ColumnBase *> columns)
{
    for (const auto *column : columns)
        session.customStatement(table.addColumnStatement(*column));
}

// A column of a legacy row read by name; a column the row lacks reads as
// NULL.
SqlValue valueOf(const QueryRow &row, const char *column)
{
    const SqlValue *value = row.find(QString::fromLatin1(column));
    return value ? *value : SqlValue();
}

// The value as text; NULL gives none.
std::optional<QString> textOf(const SqlValue &value)
{
    return detail::SqlTraits<std::optional<QString>>::fromSql(value, QString());
}

// The value as an integer, as SQLite would cast it: a text that is no
// number reads as 0 rather than failing the upgrade over one legacy flag.
qint64 integerOf(const SqlValue &value)
{
    if (const auto *integer = std::get_if<qint64>(&value))
        return *integer;
    if (const auto *real = std::get_if<double>(&value)) {
        // The limit lies just below 2^63, about 9.223e18, so the cast that follows cannot
        // overflow. NaN and the infinities also give 0.
        if (!std::isfinite(*real) || std::abs(*real) >= 9.2e18)
            return 0;
        return static_cast<qint64>(std::trunc(*real));
    }
    if (const auto *text = std::get_if<QString>(&value)) {
        bool ok = false;
        // The integer reading goes first so that a long number is not rounded by a detour through
        // double. "12" gives 12 here; "1.9" fails, is read as a real and truncated to 1; "yes"
        // fails both and gives 0.
        const qint64 parsed = text->trimmed().toLongLong(&ok);
        if (ok)
            return parsed;
        const double real = text->trimmed().toDouble(&ok);
        return ok ? integerOf(SqlValue(real)) : 0;
    }
    return 0;
}

// The value as JSON in the kind the row holds it: text as a string, a
// number as a number; NULL gives the fallback.
Json jsonOf(const SqlValue &value, const Json &fallback)
{
    // A text is not parsed: "540" stays the JSON string "540" and does not become a number.
    if (const auto *text = std::get_if<QString>(&value))
        return toStd(*text);
    if (const auto *integer = std::get_if<qint64>(&value))
        return *integer;
    if (const auto *real = std::get_if<double>(&value))
        return *real;
    return fallback;
}

// NULL and " hourly " both give "daily"; any other text is returned trimmed, without a check that
// the kind is known.
QString routineScheduleKind(const SqlValue &value)
{
    const auto text = textOf(value);
    if (!text)
        return QStringLiteral("daily");
    // Hourly schedules are no longer offered; they run daily.
    const QString kind = trimWs(*text);
    return kind == QLatin1String("hourly") ? QStringLiteral("daily") : kind;
}

// A missing or unreadable list becomes an empty JSON array, not null, so the field has the same
// kind in every config.
Json intListJson(const SqlValue &value)
{
    Json list = Json::array();
    for (const qint64 item : decodeIntListRaw(textOf(value)))
        list.push_back(item);
    return list;
}

// The legacy row has one time of day where the config has a list: a schedule_time_minutes of 600
// with weekdays "[1,3]" gives schedule_times [600] and schedule_weekdays [1,3]. The fallbacks
// apply to a column that is NULL or missing; an empty text is kept as it is. No legacy column
// feeds skip_dates, so it starts empty.
QString routineConfigJson(const QueryRow &row)
{
    Json config = Json::object();
    config["title"] = jsonOf(valueOf(row, "title"), "");
    config["source_mode"] = jsonOf(valueOf(row, "source_mode"), "general");
    config["instruction"] = jsonOf(valueOf(row, "instruction"), "");
    config["context_window"] = jsonOf(valueOf(row, "context_window"), "recent10");
    config["reply_style"] = jsonOf(valueOf(row, "reply_style"), "like_me");
    config["table_id"] = jsonOf(valueOf(row, "table_id"), "");
    config["table_name"] = jsonOf(valueOf(row, "table_name"), "");
    config["schedule_kind"] = toStd(routineScheduleKind(valueOf(row, "schedule_kind")));
    // Minutes after midnight; 540 is nine in the morning.
    config["schedule_times"] = Json::array({jsonOf(valueOf(row, "schedule_time_minutes"), 540)});
    config["schedule_weekdays"] = intListJson(valueOf(row, "schedule_weekdays_json"));
    config["schedule_month_days"] = intListJson(valueOf(row, "schedule_month_days_json"));
    config["skip_dates"] = Json::array();
    config["timezone"] = jsonOf(valueOf(row, "timezone"), "");
    return writeJsonCompact(config);
}

void foldRoutine(NuvraChatDbSession &session, const QueryRow &row)
{
    // A routine hangs on the message it was created from. Without that id there is no row to carry
    // it, and the legacy routine is passed over.
    const QString sourceId = trimWs(textOf(valueOf(row, "created_from_ai_message_id")).value_or(QString()));
    if (sourceId.isEmpty())
        return;
    const qint64 scheduleOn = integerOf(valueOf(row, "enabled")) != 0 ? 1 : 0;
    // The source row becomes the routine, bound to itself.
    runStatement(
        session,
        "UPDATE ai_workbench_messages SET is_routine = 1, is_schedule_on = ?, routine_config_json = ?, "
        "routine_next_due_at = ?, routine_last_run_at = ?, routine_last_processed_message_at = ?, routine_id = ? "
        "WHERE id = ?",
        {scheduleOn, routineConfigJson(row), valueOf(row, "next_due_at"), valueOf(row, "last_run_at"),
         valueOf(row, "last_processed_message_at"), sourceId, sourceId});

    // Messages and runs still refer to the routine by its former id and must follow it to the new
    // one. If routine r1 came from message m7, m7 gets routine_id m7 above, and whatever pointed
    // at r1 is now moved to m7.
    const QString oldId = trimWs(textOf(valueOf(row, "id")).value_or(QString()));
    if (oldId.isEmpty() || oldId == sourceId)
        return;
    runStatement(session, "UPDATE ai_workbench_messages SET routine_id = ? WHERE routine_id = ?", {sourceId, oldId});
    runStatement(session, "UPDATE ai_routine_runs SET routine_id = ? WHERE routine_id = ?", {sourceId, oldId});
}

} // namespace

void seedNavSelectedTablesFromCompatibilityState(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    // The subquery finds the latest selection time within a chat, so a chat gives one row unless
    // several tables share that time. With t1 and t2 selected at 50 and t3 at 40, the rows are t1
    // and t2, in that order.
    const auto rows = session.customSelect(QStringLiteral(R"(SELECT chat_id, id AS table_id
FROM ai_tables selected
WHERE selected_at IS NOT NULL
  AND selected_at = (
    SELECT MAX(candidate.selected_at)
    FROM ai_tables candidate
    WHERE candidate.chat_id = selected.chat_id
      AND candidate.selected_at IS NOT NULL
  )
ORDER BY chat_id ASC, id ASC
)"));
    const QDateTime now = appClock().now();
    // Rows come in id order, so among tables selected at the same moment the
    // one with the greatest id is written last and stays selected.
    for (const auto &row : rows) {
        // The state belongs to the navigation row "main". The write is an upsert because the chat
        // may have a state already, and a tie writes the same chat twice.
        auto state = NavChatStatesCompanion::insert(QStringLiteral("main"), row.readString(QStringLiteral("chat_id")));
        state.selectedTableId = std::optional<QString>(row.readString(QStringLiteral("table_id")));
        state.createdAt = now;
        state.updatedAt = now;
        session.insertOnConflictUpdate(db.navChatStates, state);
    }
}

void migrateNavigationStateOwnership(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    // A file of this version is known to lack every one of these columns.
    addColumns(session, db.navs, {&db.navs.messageTypeFilter, &db.navs.messageSearchQuery});
    const auto &states = db.navChatStates;
    addColumns(session, states,
               {&states.pinRank, &states.aiMode, &states.aiScope, &states.aiContextWindow, &states.replyStyle,
                &states.aiInstructionDraft});
    // Has to follow the added columns, since one of these indexes is on pin_rank.
    createNavIndexes(session);

    // The filter and search text move up from the selected chat's state to the navigation row. If
    // no chat is selected or the chat has no state, the subquery finds nothing and the value
    // becomes ''.
    runStatement(session, R"(UPDATE navs
SET
  message_type_filter = COALESCE((
    SELECT state.message_type_filter
    FROM nav_chat_states state
    WHERE state.nav_id = navs.id
      AND state.chat_id = navs.selected_chat_id
  ), ''),
  message_search_query = COALESCE((
    SELECT state.message_search_query
    FROM nav_chat_states state
    WHERE state.nav_id = navs.id
      AND state.chat_id = navs.selected_chat_id
  ), '')
)");
    // Gives the selected chat a state row if it has none, so that the next statement has a row to
    // update. OR IGNORE leaves an existing state untouched. The times are written as whole Unix
    // seconds.
    runStatement(session, R"(INSERT OR IGNORE INTO nav_chat_states(nav_id, chat_id, created_at, updated_at)
SELECT
  id,
  selected_chat_id,
  CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER),
  CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)
FROM navs
WHERE selected_chat_id IS NOT NULL
)");
    // The AI settings move the other way, down from the navigation row into the state of its
    // selected chat. The WHERE clause keeps other chats out, so they stay with the defaults of the
    // new columns, and COALESCE keeps the chat's own value where the navigation row holds NULL.
    runStatement(session, R"(UPDATE nav_chat_states
SET
  ai_mode = COALESCE((
    SELECT navs.ai_mode
    FROM navs
    WHERE navs.id = nav_chat_states.nav_id
      AND navs.selected_chat_id = nav_chat_states.chat_id
  ), ai_mode),
  ai_scope = COALESCE((
    SELECT navs.ai_scope
    FROM navs
    WHERE navs.id = nav_chat_states.nav_id
      AND navs.selected_chat_id = nav_chat_states.chat_id
  ), ai_scope),
  ai_context_window = COALESCE((
    SELECT navs.ai_context_window
    FROM navs
    WHERE navs.id = nav_chat_states.nav_id
      AND navs.selected_chat_id = nav_chat_states.chat_id
  ), ai_context_window),
  reply_style = COALESCE((
    SELECT navs.reply_style
    FROM navs
    WHERE navs.id = nav_chat_states.nav_id
      AND navs.selected_chat_id = nav_chat_states.chat_id
  ), reply_style),
  ai_instruction_draft = COALESCE((
    SELECT navs.ai_instruction_draft
    FROM navs
    WHERE navs.id = nav_chat_states.nav_id
      AND navs.selected_chat_id = nav_chat_states.chat_id
  ), ai_instruction_draft)
WHERE EXISTS (
  SELECT 1
  FROM navs
  WHERE navs.id = nav_chat_states.nav_id
    AND navs.selected_chat_id = nav_chat_states.chat_id
)
)");
}

void resetMaintainedTableProtocolState(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    // The maintained tables are emptied by dropping and recreating them, which also gives them the
    // present columns; their former content is not carried over. The dependent tables go before
    // ai_tables and come back after it.
    runStatement(session, "DROP TABLE IF EXISTS ai_table_proposals");
    runStatement(session, "DROP TABLE IF EXISTS ai_table_rows");
    runStatement(session, "DROP TABLE IF EXISTS ai_table_columns");
    runStatement(session, "DROP TABLE IF EXISTS ai_tables");
    for (const TableBase *table : std::initializer_list<const TableBase *>{&db.aiTables, &db.aiTableColumns,
                                                                           &db.aiTableRows, &db.aiTableProposals})
        session.customStatement(table->createTableStatement());
    // Dropping a table drops its indexes as well, so they have to be made anew.
    createAiTableIndexes(session);
    // What remains elsewhere would refer to tables that are gone: the table-mode messages and
    // table explanations are deleted, and the chats' selections are set to NULL.
    runStatement(session, "DELETE FROM ai_workbench_messages WHERE mode = 'table'");
    runStatement(session, "DELETE FROM ai_artifacts WHERE kind = 'table_explanation'");
    runStatement(session, R"(UPDATE nav_chat_states
SET
  selected_table_id = NULL,
  selected_table_proposal_id = NULL,
  selected_table_explanation_artifact_id = NULL
)");
}

void resetLegacyAiModeToAll(NuvraChatDbSession &session)
{
    // The condition spares rows that hold 'all' already. A NULL mode is not touched either, as
    // NULL <> 'all' is not true in SQL.
    runStatement(session, "UPDATE navs SET ai_mode = 'all' WHERE ai_mode <> 'all'");
    runStatement(session, "UPDATE nav_chat_states SET ai_mode = 'all' WHERE ai_mode <> 'all'");
}

void normalizeYardLayoutDefaults(NuvraChatDbSession &session)
{
    // COALESCE and TRIM treat NULL, '' and mere spaces alike; a layout that was chosen is kept.
    runStatement(session, R"(UPDATE navs
SET default_yard_layout_mode = 'both'
WHERE TRIM(COALESCE(default_yard_layout_mode, '')) = ''
)");
}

void migrateAiContextWindowToChatOverride(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    // SQLite's ALTER TABLE cannot make an existing column nullable, so the table is renamed,
    // created afresh and refilled. The new one follows the present definition and already has
    // later columns such as composer_draft; a later step must not add those to a file that has
    // been through here.
    runStatement(session, "ALTER TABLE nav_chat_states RENAME TO nav_chat_states_old");
    session.customStatement(db.navChatStates.createTableStatement());
    // The columns are named on both sides because the new table has more of them than are copied;
    // the rest take their defaults. A context window that is blank or 'recent10' becomes NULL,
    // meaning no window of the chat's own, and any other value is kept.
    runStatement(session, R"(INSERT INTO nav_chat_states(
  nav_id,
  chat_id,
  pin_rank,
  message_type_filter,
  message_search_query,
  ai_mode,
  ai_scope,
  ai_context_window,
  reply_style,
  ai_instruction_draft,
  yard_layout_mode,
  selected_summary_artifact_id,
  selected_reply_artifact_id,
  selected_table_id,
  selected_table_proposal_id,
  selected_table_explanation_artifact_id,
  created_at,
  updated_at
)
SELECT
  nav_id,
  chat_id,
  pin_rank,
  message_type_filter,
  message_search_query,
  ai_mode,
  ai_scope,
  CASE
    WHEN TRIM(COALESCE(ai_context_window, '')) IN ('', 'recent10') THEN NULL
    ELSE ai_context_window
  END,
  reply_style,
  ai_instruction_draft,
  yard_layout_mode,
  selected_summary_artifact_id,
  selected_reply_artifact_id,
  selected_table_id,
  selected_table_proposal_id,
  selected_table_explanation_artifact_id,
  created_at,
  updated_at
FROM nav_chat_states_old
)");
    runStatement(session, "DROP TABLE nav_chat_states_old");
    // The renamed table took the old indexes with it under their names; only
    // now that they are gone can the builder make them on the new table.
    createNavIndexes(session);
}

void migrateReplyStyleToChatOverride(NuvraChatDbSession &session)
{
    // 'like_me' is also the default of the navigation row, so a chat that merely repeats it is
    // blanked. Other styles, and NULL, stay as they are.
    runStatement(session, R"(UPDATE nav_chat_states
SET reply_style = ''
WHERE TRIM(COALESCE(reply_style, '')) = 'like_me'
)");
}

void normalizeAiUsageGeneralTaskLabels(NuvraChatDbSession &session)
{
    const QString oldTask = QStringLiteral(R"("task":"chat")");
    const QString oldLabel = QStringLiteral(R"("label":"Chat")");
    // The JSON is edited as text, so {"task":"chat","label":"Chat"} becomes
    // {"task":"general","label":"General"}. The quotes in the patterns keep longer values such as
    // "chats" from matching, and a space after the colon would prevent a match. LIKE ignores ASCII
    // case and may pick a few more rows, but REPLACE is case-sensitive and leaves those unchanged.
    runStatement(session,
                 "UPDATE ai_usage_monthly_summaries\n"
                 "SET task_usage_json = REPLACE(REPLACE(task_usage_json, ?, ?), ?, ?)\n"
                 "WHERE task_usage_json LIKE ? OR task_usage_json LIKE ?\n",
                 {oldTask, QStringLiteral(R"("task":"general")"), oldLabel, QStringLiteral(R"("label":"General")"),
                  QString(QLatin1Char('%') + oldLabel + QLatin1Char('%')),
                  QString(QLatin1Char('%') + oldTask + QLatin1Char('%'))});
}

void migrateAiRoutinesOntoMessages(NuvraChatDbSession &session)
{
    // Selecting from a table that does not exist would fail, so a file without ai_routines leaves
    // here with nothing to fold.
    if (session.customSelect(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name='ai_routines'"))
            .empty())
        return;
    // SELECT * with lookup by name copes with rows that lack some columns. The table is left in
    // place, and running this again would write the legacy values over the routines' present ones.
    const auto routines = session.customSelect(QStringLiteral("SELECT * FROM ai_routines"));
    for (const auto &row : routines)
        foldRoutine(session, row);
}

// Reads a JSON array of numbers. "[1, 2.9, \"x\", 3]" gives 1, 2, 3: fractions are cut off and
// elements of another kind are skipped. A number beyond the 64-bit range discards the whole list,
// so "[1, 1e30]" gives none, as do NULL, blank text, invalid JSON and JSON that is not an array.
std::vector<qint64> decodeIntListRaw(const std::optional<QString> &text)
{
    if (!text || isBlank(*text))
        return {};
    const auto decoded = tryParseJson(*text);
    if (!decoded || !decoded->is_array())
        return {};
    std::vector<qint64> out;
    for (const auto &element : *decoded) {
        // Must be tested before is_number_integer, which is true for unsigned values too; a number
        // above the signed maximum would otherwise wrap to a negative one.
        if (element.is_number_unsigned()) {
            if (element.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
                return {};
            out.push_back(qint64(element.get<quint64>()));
        } else if (element.is_number_integer()) {
            out.push_back(element.get<qint64>());
        } else if (element.is_number_float()) {
            const double value = std::trunc(element.get<double>());
            // Outside the integer range there is no conversion: the whole
            // list reads as none.
            if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0)
                return {};
            out.push_back(static_cast<qint64>(value));
        }
    }
    return out;
}

// In group messages whose key names a participant, makes that participant the sender and the
// message incoming, unless the participant is one of the account's own ids. The conversation is
// judged by the key's remote id, or by chat_id where that is blank. Rows that are correct already
// get the same values again, so a second run changes nothing.
void repairLegacyGroupProtocolParticipantIdentity(NuvraChatDbSession &session)
{
    // The account must exist because NOT EXISTS alone would also hold for an unknown account,
    // whose own messages would then turn into incoming ones. The own ids are searched as JSON text
    // with the quotes included, so that an id does not match as the tail of a longer one: "23@x"
    // is not found in "123@x".
    runStatement(session,
                 R"(UPDATE messages
SET
  sender_jid = key_participant_jid,
  direction = 'incoming',
  key_from_me = 0
WHERE TRIM(COALESCE(key_participant_jid, '')) <> ''
  AND (
    CASE
      WHEN TRIM(COALESCE(key_remote_jid, '')) <> '' THEN key_remote_jid
      ELSE chat_id
    END
  ) LIKE ?
  AND EXISTS (
    SELECT 1
    FROM accounts
    WHERE accounts.id = messages.account_id
  )
  AND NOT EXISTS (
    SELECT 1
    FROM accounts
    WHERE accounts.id = messages.account_id
      AND accounts.own_jids_json LIKE '%"' || messages.key_participant_jid || '"%'
  )
)",
                 {QString(QStringLiteral("%@") + kNuvraChatGroupJidServer)});
}

} // namespace nuvra_chat::detail
