/*
 * Builds and runs message reads over sets of chats, along with two small writes to chats and
 * cursors. A read cleans the ids, returns an empty result at once if none remain, composes the
 * statement from shared fragments and passes it to run, whose callback executes it on the session.
 * Values are bound by position, so a fragment and its variables must change together and be joined
 * in the same order. The callbacks hold the statement and its values by copy and so do not depend
 * on the locals of the method that built them.
 */
#include "nuvra_chat_cache_queries.h"

#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_cache_database.h"

#include <QSet>

namespace nuvra_chat
{

namespace detail
{

// For example " a ", "", "a", "b" gives "a", "b". An empty result tells the callers to skip the
// statement altogether.
QStringList normalizeChatIds(const QStringList &chatIds)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString &id : chatIds) {
        const QString trimmed = trimWs(id);
        if (trimmed.isEmpty() || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        out << trimmed;
    }
    return out;
}

QString idPlaceholders(qsizetype count)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1Char(','));
}

std::vector<SqlValue> idVariables(const QStringList &ids)
{
    std::vector<SqlValue> out;
    out.reserve(static_cast<std::size_t>(ids.size()));
    for (const QString &id : ids)
        out.emplace_back(id);
    return out;
}

// The ids are bound once although there are two expressions, because target_messages reads from
// source_messages. The text has no WITH, so that a caller can append expressions of its own. A row
// whose type is NULL fails the <> test and drops out together with the reactions.
QString MessageScopeSql::ctes() const
{
    return QStringLiteral("source_messages AS (\n"
                          "  SELECT *\n"
                          "  FROM messages\n"
                          "  WHERE chat_id IN (%1)\n"
                          "),\n"
                          "target_messages AS (\n"
                          "  SELECT *\n"
                          "  FROM source_messages\n"
                          "  WHERE type <> 'reaction'\n"
                          ")")
        .arg(idPlaceholders(ids.size()));
}

QString MessageScopeBuilder::fromClause() const
{
    // Not materialised: the views read only a window of it, in index order,
    // and copying every row of a long conversation first costs more than
    // the whole rest of the statement.
    return QStringLiteral("head_messages AS NOT MATERIALIZED (\n"
                          "  SELECT *\n"
                          "  FROM messages\n"
                          "  WHERE chat_id IN (%1)\n"
                          ")")
        .arg(idPlaceholders(ids.size()));
}

// The range is half open, so adjoining ranges neither overlap nor leave a gap. With since 10:00
// and until 11:00 the predicate is "timestamp >= ? AND timestamp < ?" and the variables are 10:00,
// 11:00: lower bound first, although the parameters come the other way round.
MessageTimeRangeSql messageTimeRangeSql(const std::optional<QDateTime> &until, const std::optional<QDateTime> &since,
                                        bool sinceExclusive)
{
    QStringList clauses;
    MessageTimeRangeSql out;
    if (since) {
        clauses << (sinceExclusive ? QStringLiteral("timestamp > ?") : QStringLiteral("timestamp >= ?"));
        out.variables.push_back(toSqlValue(*since));
    }
    if (until) {
        clauses << QStringLiteral("timestamp < ?");
        out.variables.push_back(toSqlValue(*until));
    }
    // A predicate that is true for any row lets callers write it after WHERE or AND without a
    // special case for no bounds.
    out.predicate = clauses.isEmpty() ? QStringLiteral("1 = 1") : clauses.join(QStringLiteral(" AND "));
    return out;
}

// " From-Me " gives "from_me", "All Messages" gives "", and a text that is already "from_me"
// passes through the last return unchanged.
QString normalizeMessageTypeFilter(const QString &filter)
{
    const QString text = trimWs(filter).toLower();
    if (text == QLatin1String("all") || text == QLatin1String("all messages"))
        return {};
    if (text == QLatin1String("from me") || text == QLatin1String("from-me"))
        return QStringLiteral("from_me");
    return text;
}

bool isReactedMessageTypeFilter(const QString &filter)
{
    const QString text = normalizeMessageTypeFilter(filter);
    return text == QLatin1String("reaction") || text == QLatin1String("reacted") ||
           text == QLatin1String("reacted messages");
}

bool isFromMeType(const QString &filter)
{
    const QString text = trimWs(filter).toLower();
    return text == QLatin1String("from me") || text == QLatin1String("from_me") || text == QLatin1String("from-me");
}

QString messageSearchPredicateSql()
{
    // The first variable switches the search: 0 makes the whole predicate true, so the statement
    // text is the same with and without a search.
    return QStringLiteral("(\n"
                          "  ? = 0\n"
                          "  OR text LIKE ?\n"
                          "  OR media_json LIKE ?\n"
                          "  OR sender_jid LIKE ?\n"
                          "  OR id LIKE ?\n"
                          ")");
}

std::vector<SqlValue> messageSearchVariables(const QString &search)
{
    const QString trimmed = trimWs(search);
    const QString pattern = QLatin1Char('%') + trimmed + QLatin1Char('%');
    // A search for "foo" binds 1 and four times "%foo%"; a blank one binds 0, and its patterns no
    // longer matter. The order and number must match the five placeholders of
    // messageSearchPredicateSql.
    return {qint64(trimmed.isEmpty() ? 0 : 1), pattern, pattern, pattern, pattern};
}

QString reactionField(const QString &alias, const char *key)
{
    const QString column = alias.isEmpty() ? QStringLiteral("media_json") : alias + QStringLiteral(".media_json");
    // The CASE has no ELSE, so invalid JSON becomes NULL before json_extract can raise an error on
    // it. Alias and key become part of the SQL text instead of being bound, so they must be plain
    // identifiers.
    return QStringLiteral("json_extract(CASE WHEN json_valid(%1) THEN %1 END, '$.%2')").arg(column, QLatin1String(key));
}

QString reactionTargetChatSql(const QString &alias)
{
    // NULLIF turns an empty target into NULL, so a missing and an empty one both fall back to the
    // row's own chat_id.
    return QStringLiteral("COALESCE(NULLIF(%1, ''), %2.chat_id)")
        .arg(reactionField(alias, "reaction_target_chat_id"), alias);
}

} // namespace detail

namespace
{

std::vector<CachedMessage> mapMessages(const CacheMessagesTable &table, const std::vector<QueryRow> &rows)
{
    std::vector<CachedMessage> out;
    out.reserve(rows.size());
    for (const auto &row : rows)
        out.push_back(table.map(row));
    return out;
}

// The messages of the ids within the time bounds: the common table
// expressions, the predicate over target_messages and their variables in
// statement order.
struct ScopedRangeSql {
    QString ctes;
    QString predicate;
    std::vector<SqlValue> variables;
};

ScopedRangeSql scopedRangeSql(const QStringList &ids, const std::optional<QDateTime> &until,
                              const std::optional<QDateTime> &since, bool sinceExclusive = false)
{
    const detail::MessageScopeSql scope{ids};
    const auto range = detail::messageTimeRangeSql(until, since, sinceExclusive);
    // The ids come before the time bounds because the common table expressions stand before the
    // predicate in the statement.
    auto variables = scope.variables();
    variables.insert(variables.end(), range.variables.begin(), range.variables.end());
    return {scope.ctes(), range.predicate, std::move(variables)};
}

} // namespace

QCoro::Task<std::vector<CachedMessage>> NuvraChatLocalDb::getAiContextMessages(QStringList chatIds,
                                                                               std::optional<QDateTime> since,
                                                                               std::optional<QDateTime> until,
                                                                               qint64 limit)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleResult(std::vector<CachedMessage>());
    const auto scoped = scopedRangeSql(ids, until, since);
    // A limit of zero or less leaves out the LIMIT clause and its variable together; the variable
    // goes last, as its placeholder does.
    const QString sql = QStringLiteral("WITH %1\nSELECT *\nFROM target_messages\nWHERE %2\nORDER BY timestamp DESC\n%3")
                            .arg(scoped.ctes, scoped.predicate, limit > 0 ? QStringLiteral("LIMIT ?") : QString());
    auto variables = scoped.variables;
    if (limit > 0)
        variables.emplace_back(limit);
    return run([this, sql, variables](NuvraChatDbSession &session) {
        return mapMessages(cacheMessages, session.customSelect(sql, variables));
    });
}

QCoro::Task<qint64> NuvraChatLocalDb::countMessagesForChatIds(QStringList chatIds, std::optional<QDateTime> since,
                                                              std::optional<QDateTime> until)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleResult(qint64(0));
    // The scope and bounds are those of getAiContextMessages, so for the same arguments this is
    // the number of rows that method gives without a limit.
    const auto scoped = scopedRangeSql(ids, until, since);
    const QString sql = QStringLiteral("WITH %1\nSELECT COUNT(*) AS count\nFROM target_messages\nWHERE %2")
                            .arg(scoped.ctes, scoped.predicate);
    const auto variables = scoped.variables;
    return run([sql, variables](NuvraChatDbSession &session) {
        const auto rows = session.customSelect(sql, variables);
        return rows.empty() ? qint64(0) : rows.front().readInt(QStringLiteral("count"));
    });
}

QCoro::Task<std::vector<CachedMessage>> NuvraChatLocalDb::getChatMediaMessagesPage(QStringList chatIds,
                                                                                   std::optional<QDateTime> since,
                                                                                   std::optional<QDateTime> until,
                                                                                   qint64 limit)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleResult(std::vector<CachedMessage>());
    // The strict lower bound keeps a message at exactly that time out of the page, so a caller can
    // pass the time of the last message it holds without getting it again.
    const auto scoped = scopedRangeSql(ids, until, since, /*sinceExclusive=*/true);
    // Above a lower bound alone the page holds the oldest media after it;
    // otherwise the newest below the upper bound (or the newest of all).
    const bool ascending = since && !until;
    // The inner query chooses the page and the outer one puts it in ascending order. With media at
    // times 1 to 5 and a limit of 2, since 2 alone gives 3, 4; until 4 gives 2, 3; no bounds give
    // 4, 5; since 1 with until 5 gives 3, 4.
    const QString sql =
        QStringLiteral("WITH %1,\n"
                       "media_page AS (\n"
                       "  SELECT *\n"
                       "  FROM target_messages\n"
                       "  WHERE type IN ('image', 'video')\n"
                       "    AND %2\n"
                       "  ORDER BY timestamp %3\n"
                       "  LIMIT ?\n"
                       ")\n"
                       "SELECT *\n"
                       "FROM media_page\n"
                       "ORDER BY timestamp ASC")
            .arg(scoped.ctes, scoped.predicate, ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    auto variables = scoped.variables;
    // A limit of zero or less becomes 1 here, whereas in getAiContextMessages it lifts the limit.
    variables.emplace_back(limit > 0 ? limit : qint64(1));
    return run([this, sql, variables](NuvraChatDbSession &session) {
        return mapMessages(cacheMessages, session.customSelect(sql, variables));
    });
}

QCoro::Task<> NuvraChatLocalDb::applyChatReadMark(QString chatId, QDateTime markTime, bool isRead)
{
    // The trimmed id serves both the emptiness test and the match, so that a
    // padded id neither writes nothing nor misses its chat.
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return singleResult();
    CacheChatsCompanion mark;
    mark.lastReadAt = markTime;
    mark.lastReadIsRead = isRead;
    auto statement = sql::update(cacheChats);
    // The mark only moves forward: a chat without one takes any time, and otherwise the new time
    // must be later than the stored one. A late or repeated mark matches no row, even if its
    // isRead differs.
    statement.where((cacheChats.id.equals(id) || cacheChats.jid.equals(id)) &&
                    (cacheChats.lastReadAt.isNull() || cacheChats.lastReadAt.isSmallerThan(markTime)));
    return run([statement, mark](NuvraChatDbSession &session) { session.write(statement, mark); });
}

// Takes no value: it sets the stored event id back to 0 in the cursor row with id 1. Being an
// update, it writes nothing if that row does not exist.
QCoro::Task<> NuvraChatLocalDb::writeLastEventId()
{
    CacheCursorsCompanion reset;
    reset.lastEventId = qint64(0);
    auto statement = sql::update(cacheCursors);
    statement.where(cacheCursors.id.equals(1));
    return run([statement, reset](NuvraChatDbSession &session) { session.write(statement, reset); });
}

} // namespace nuvra_chat
