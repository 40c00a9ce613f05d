#include "database/sqlite/nuvra_chat_db_session.h"
#include "nuvra_chat_cache_queries.h"

namespace nuvra_chat::detail
{

namespace
{

// A reaction row can name a target conversation other than its own only
// through reaction_target_chat_id in its media JSON, and that key cannot be
// there unless its name, or a JSON escape, appears in the raw text.
constexpr char crossFiledTest[] = "%1type = 'reaction' AND (instr(%1media_json, 'reaction_target_chat_id') > 0 OR "
                                  "instr(%1media_json, '\\') > 0)";

QString crossFiledPredicate(const QString &prefix)
{
    return QString::fromLatin1(crossFiledTest).arg(prefix);
}

// The listed rows found again, conversation by conversation: the recursive
// part steps from one chat id of the table to the next (the least one above
// it, a single search in an index that leads with the chat id), and each
// conversation's reaction rows are a search in the (chat_id, type) index.
// So only reaction rows are read from the table. A plain filter on the type
// scans every row instead: some 40 MB for 200,000 messages, all read on the
// first conversation opened and then held in the page cache. chat_id is
// NOT NULL, so stepping through its values misses no row.
constexpr char rebuildCrossFiledSql[] =
    "INSERT INTO cross_filed_reactions\n"
    "WITH RECURSIVE filed(chat_id) AS (\n"
    "  SELECT (SELECT MIN(chat_id) FROM main.messages)\n"
    "  UNION ALL\n"
    "  SELECT (SELECT MIN(chat_id) FROM main.messages WHERE chat_id > filed.chat_id)\n"
    "  FROM filed\n"
    "  WHERE filed.chat_id IS NOT NULL\n"
    ")\n"
    "SELECT m.id\n"
    "FROM filed\n"
    "CROSS JOIN main.messages m ON m.chat_id = filed.chat_id\n"
    "WHERE %1";

} // namespace

// Such rows are rare, yet finding them by their text means reading every
// reaction row of the table, and no index of the file leads with the type
// (rebuildCrossFiledSql walks the conversations instead). So the connection
// keeps their ids in a temporary table, kept out of the file (whose schema
// peers rely on) and up to date by temporary triggers on this connection's
// own writes. A commit by any other connection shows in PRAGMA data_version
// and lists them afresh. Rows that stop qualifying stay listed; the readers
// test every listed row again.
void prepareCrossFiledReactions(NuvraChatDbSession &session)
{
    const auto created = session.customSelect(
        QStringLiteral("SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = 'cross_filed_reactions_seen'"));
    if (created.empty()) {
        session.customStatement(
            QStringLiteral("CREATE TEMP TABLE cross_filed_reactions (message_id TEXT PRIMARY KEY) WITHOUT ROWID"));
        session.customStatement(QStringLiteral("CREATE TEMP TABLE cross_filed_reactions_seen (data_version INTEGER)"));
        // A statement inside a trigger takes the conflict policy of the
        // statement that fired it, not its own: under the writer's upsert an
        // "OR IGNORE" here would abort on a row already listed, and the
        // whole write with it. So the insert never conflicts at all.
        for (const char *event : {"INSERT", "UPDATE"}) {
            session.customStatement(QStringLiteral("CREATE TEMP TRIGGER cross_filed_reactions_%1\n"
                                                   "AFTER %2 ON main.messages\n"
                                                   "WHEN %3\n"
                                                   "BEGIN\n"
                                                   "  INSERT INTO cross_filed_reactions SELECT NEW.id\n"
                                                   "  WHERE NOT EXISTS (SELECT 1 FROM cross_filed_reactions\n"
                                                   "                    WHERE message_id = NEW.id);\n"
                                                   "END")
                                        .arg(QString::fromLatin1(event).toLower(), QLatin1String(event),
                                             crossFiledPredicate(QStringLiteral("NEW."))));
        }
    }
    const qint64 version = session.customSelect(QStringLiteral("SELECT data_version FROM pragma_data_version"))
                               .front()
                               .readInt(QStringLiteral("data_version"));
    const auto seen = session.customSelect(QStringLiteral("SELECT data_version FROM cross_filed_reactions_seen"));
    if (!seen.empty() && seen.front().readInt(QStringLiteral("data_version")) == version)
        return;
    session.customStatement(QStringLiteral("DELETE FROM cross_filed_reactions"));
    session.customStatement(crossFiledReactionsRebuildSql());
    session.customStatement(QStringLiteral("DELETE FROM cross_filed_reactions_seen"));
    session.customStatement(QStringLiteral("INSERT INTO cross_filed_reactions_seen VALUES (?)"), {SqlValue(version)});
}

QString crossFiledReactionsRebuildSql()
{
    return QString::fromLatin1(rebuildCrossFiledSql).arg(crossFiledPredicate(QStringLiteral("m.")));
}

// CROSS JOIN keeps the short list as the outer loop: the planner has no
// figures for a temporary table and would rather walk the type index.
QString reactionRowsSql(qsizetype idCount)
{
    return QStringLiteral("reaction_rows AS (\n"
                          "  SELECT *\n"
                          "  FROM messages\n"
                          "  WHERE chat_id IN (%1)\n"
                          "    AND type = 'reaction'\n"
                          "  UNION ALL\n"
                          "  SELECT m.*\n"
                          "  FROM temp.cross_filed_reactions listed\n"
                          "  CROSS JOIN main.messages m ON m.id = listed.message_id\n"
                          "  WHERE m.chat_id NOT IN (%1)\n"
                          "    AND %2\n"
                          ")")
        .arg(idPlaceholders(idCount), crossFiledPredicate(QStringLiteral("m.")));
}

std::vector<SqlValue> reactionRowsVariables(const QStringList &ids)
{
    auto variables = idVariables(ids);
    const auto again = idVariables(ids);
    variables.insert(variables.end(), again.begin(), again.end());
    return variables;
}

} // namespace nuvra_chat::detail
