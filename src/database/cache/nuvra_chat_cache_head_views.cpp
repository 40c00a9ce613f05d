/*
 * Builds the watched queries for the newest messages of a set of conversations. The public entry
 * point normalises the chat ids and the window, then picks one of three statements: all messages
 * with their reactions, one message type without reactions, or messages that have been reacted to.
 * Each statement starts from the head_messages scope, narrows it by search and cuts it to the
 * window, and the two reaction statements then add the reactions in force on the messages that are
 * left. Placeholders are positional, so each variable list must follow the order of the question
 * marks in its SQL. All three end in one helper, which runs the statement and maps its rows.
 */
#include "nuvra_chat_cache_database.h"

namespace nuvra_chat
{

namespace
{

// The window used when the caller gives no positive limit: 0 or -1 becomes 200, while 50 stays 50.
constexpr qint64 defaultWindow = 200;

// UNION ALL pairs columns by position, so this list must match what SELECT * from target_head
// yields, in number and order. It is spelled out because the reaction rows carry helper columns
// besides (target_chat_id, target_message_id, emoji, removed, rn), which a star would let through
// and so break the union.
const char messageColumns[] = "m.id, m.account_id, m.chat_id, m.sender_jid, m.timestamp, m.direction,\n"
                              "    m.type, m.text, m.media_json, m.reply_to_message_id, m.reply_to_sender_jid,\n"
                              "    m.reply_to_type, m.reply_to_text, m.source, m.key_remote_jid,\n"
                              "    m.key_participant_jid, m.key_from_me, m.edit, m.stub_type,\n"
                              "    m.stub_parameters_json, m.metadata_json, m.sender_display_name,\n"
                              "    m.reply_to_sender_display_name";

// The reaction rows that can target a message of the ids, with their target
// read once from the media JSON.
QString headReactionsSql(qsizetype idCount)
{
    using detail::reactionField;
    // The alias the field expressions are built on; it must be the one given to reaction_rows in
    // the FROM clause below.
    const QString r = QStringLiteral("r");
    return QStringLiteral("%1,\n"
                          "head_reactions AS (\n"
                          "  SELECT\n"
                          "    r.*,\n"
                          "    %2 AS target_chat_id,\n"
                          "    %3 AS target_message_id,\n"
                          "    COALESCE(%4, '') AS emoji,\n"
                          "    COALESCE(%5, 0) AS removed\n"
                          "  FROM reaction_rows r\n"
                          ")")
        .arg(detail::reactionRowsSql(idCount), detail::reactionTargetChatSql(r),
             reactionField(r, "reaction_target_message_id"), reactionField(r, "reaction_emoji"),
             reactionField(r, "reaction_removed"));
}

// The reaction rows in force on the messages of target_head: among the rows
// of one target conversation, target message and sender, the latest (by time,
// then id) when it is active.
QString activeHeadReactionsSql()
{
    // Rows are ranked before the withdrawn and empty ones are dropped, and that order matters. If
    // a sender reacts at 10:00 and withdraws at 10:05, the withdrawal gets rn 1 and fails removed
    // = 0, while the 10:00 row has rn 2, so nothing is shown. Filtering inside the subquery would
    // bring the 10:00 reaction back. The EXISTS test keeps the ranking to reactions on messages
    // within the window.
    return QStringLiteral("active_head_reactions AS (\n"
                          "  SELECT\n"
                          "    %1\n"
                          "  FROM (\n"
                          "    SELECT\n"
                          "      m.*,\n"
                          "      ROW_NUMBER() OVER (\n"
                          "        PARTITION BY m.target_chat_id, m.target_message_id, m.sender_jid\n"
                          "        ORDER BY m.timestamp DESC, m.id DESC\n"
                          "      ) AS rn\n"
                          "    FROM head_reactions m\n"
                          "    WHERE EXISTS (\n"
                          "      SELECT 1\n"
                          "      FROM target_head t\n"
                          "      WHERE t.chat_id = m.target_chat_id\n"
                          "        AND t.id = m.target_message_id\n"
                          "    )\n"
                          "  ) m\n"
                          "  WHERE m.rn = 1\n"
                          "    AND m.target_message_id IS NOT NULL\n"
                          "    AND m.target_message_id <> ''\n"
                          "    AND TRIM(m.emoji) <> ''\n"
                          "    AND m.removed = 0\n"
                          ")")
        .arg(QString::fromLatin1(messageColumns));
}

// Values for a statement that reads the scope, an optional type test, the search and the limit, in
// that order.
std::vector<SqlValue> headVariables(const QStringList &ids, const std::optional<QString> &filter, const QString &search,
                                    qint64 window)
{
    auto variables = detail::idVariables(ids);
    // Bound only when the SQL holds a matching "type = ?"; a value too many or too few would shift
    // all those after it.
    if (filter)
        variables.emplace_back(*filter);
    const auto searchVariables = detail::messageSearchVariables(search);
    variables.insert(variables.end(), searchVariables.begin(), searchVariables.end());
    variables.emplace_back(window);
    return variables;
}

// Adds the ids for reactionRowsSql, which lists them twice, in its IN and its NOT IN test. Call it
// at the point in the list where that SQL stands in the statement.
void appendReactionRowVariables(std::vector<SqlValue> &variables, const QStringList &ids)
{
    const auto reactionVariables = detail::reactionRowsVariables(ids);
    variables.insert(variables.end(), reactionVariables.begin(), reactionVariables.end());
}

} // namespace

Stream<std::vector<CachedMessage>> NuvraChatLocalDb::watchChatMessagesHeadForChatIds(QStringList chatIds, qint64 limit,
                                                                                     QString search, QString typeFilter)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    // With no usable id there is nothing to watch: the stream gives an empty list and no query is
    // registered.
    if (ids.isEmpty())
        return singleValue(std::vector<CachedMessage>());
    const qint64 window = limit > 0 ? limit : defaultWindow;
    // Tested on the filter as given, before it is normalised to a message type, since it selects
    // another statement rather than a value for the type column.
    if (detail::isReactedMessageTypeFilter(typeFilter))
        return watchReactedMessagesHeadForChatIds(ids, window, search);
    const QString filter = detail::normalizeMessageTypeFilter(typeFilter);
    // An empty result means no type filter, and falls through to the full view with reactions.
    if (!filter.isEmpty())
        return watchTypedMessagesHeadForChatIds(ids, window, search, filter);
    return watchMessagesHeadWithReactionsForChatIds(ids, window, search);
}

// The limit and the search apply to the target messages, not to their reactions: a window of 50
// with 8 reactions in force gives 58 rows. The final sort is by time across both kinds, so a
// reaction need not stand next to its target.
Stream<std::vector<CachedMessage>>
NuvraChatLocalDb::watchMessagesHeadWithReactionsForChatIds(const QStringList &ids, qint64 limit, const QString &search)
{
    const detail::MessageScopeBuilder scope{ids};
    const QString sql = QStringLiteral("WITH %1,\n"
                                       "target_head AS (\n"
                                       "  SELECT *\n"
                                       "  FROM head_messages\n"
                                       "  WHERE type <> 'reaction'\n"
                                       "    AND %2\n"
                                       "  ORDER BY timestamp DESC\n"
                                       "  LIMIT ?\n"
                                       "),\n"
                                       "%3,\n"
                                       "%4\n"
                                       "SELECT * FROM target_head\n"
                                       "UNION ALL\n"
                                       "SELECT * FROM active_head_reactions\n"
                                       "ORDER BY timestamp DESC")
                            .arg(scope.fromClause(), detail::messageSearchPredicateSql(), headReactionsSql(ids.size()),
                                 activeHeadReactionsSql());
    auto variables = headVariables(ids, std::nullopt, search, limit);
    // Comes after the window value because reaction_rows follows target_head, and its LIMIT, in
    // this statement.
    appendReactionRowVariables(variables, ids);
    return watchMessageRows(sql, variables, true);
}

// Lists messages of one type, or the outgoing ones, without their reactions. Rows of type reaction
// are excluded first, so a filter naming that type would match nothing.
Stream<std::vector<CachedMessage>> NuvraChatLocalDb::watchTypedMessagesHeadForChatIds(const QStringList &ids,
                                                                                      qint64 limit,
                                                                                      const QString &search,
                                                                                      const QString &typeFilter)
{
    const detail::MessageScopeBuilder scope{ids};
    // This filter tests the direction with a literal instead of a bound type, so no filter value
    // may be passed for it below.
    const bool fromMe = detail::isFromMeType(typeFilter);
    const QString sql =
        QStringLiteral("WITH %1,\n"
                       "filtered_target_messages AS (\n"
                       "  SELECT *\n"
                       "  FROM head_messages\n"
                       "  WHERE type <> 'reaction'\n"
                       "    AND %2\n"
                       "    AND %3\n"
                       ")\n"
                       "SELECT *\n"
                       "FROM filtered_target_messages\n"
                       "ORDER BY timestamp DESC\n"
                       "LIMIT ?")
            .arg(scope.fromClause(), fromMe ? QStringLiteral("direction = 'outgoing'") : QStringLiteral("type = ?"),
                 detail::messageSearchPredicateSql());
    return watchMessageRows(sql, headVariables(ids, fromMe ? std::nullopt : std::optional(typeFilter), search, limit),
                            false);
}

// Here head_reactions comes before target_head, which reads it to choose the messages. The
// reactions shown still come from the latest row per sender, so a message whose one reaction was
// withdrawn is listed with no reaction row.
Stream<std::vector<CachedMessage>>
NuvraChatLocalDb::watchReactedMessagesHeadForChatIds(const QStringList &ids, qint64 limit, const QString &search)
{
    const detail::MessageScopeBuilder scope{ids};
    // Any reaction row with an emoji that is not withdrawn admits its
    // target, even when a later row of the same sender withdrew it. The
    // targets are collected once and matched as a set: a correlated test
    // per message would scan every reaction row of the table for each
    // message of the conversation.
    const QString sql = QStringLiteral("WITH %1,\n"
                                       "%2,\n"
                                       "target_head AS (\n"
                                       "  SELECT *\n"
                                       "  FROM head_messages\n"
                                       "  WHERE type <> 'reaction'\n"
                                       "    AND %3\n"
                                       "    AND (chat_id, id) IN (\n"
                                       "      SELECT target_chat_id, target_message_id\n"
                                       "      FROM head_reactions\n"
                                       "      WHERE removed = 0\n"
                                       "        AND TRIM(emoji) <> ''\n"
                                       "    )\n"
                                       "  ORDER BY timestamp DESC\n"
                                       "  LIMIT ?\n"
                                       "),\n"
                                       "%4\n"
                                       "SELECT * FROM target_head\n"
                                       "UNION ALL\n"
                                       "SELECT * FROM active_head_reactions\n"
                                       "ORDER BY timestamp DESC")
                            .arg(scope.fromClause(), headReactionsSql(ids.size()), detail::messageSearchPredicateSql(),
                                 activeHeadReactionsSql());
    // Built by hand, as headVariables would put the search and window too early: this SQL takes
    // the scope ids, the ids twice for reaction_rows, the search, then the window.
    auto variables = detail::idVariables(ids);
    appendReactionRowVariables(variables, ids);
    const auto searchVariables = detail::messageSearchVariables(search);
    variables.insert(variables.end(), searchVariables.begin(), searchVariables.end());
    variables.emplace_back(limit);
    return watchMessageRows(sql, variables, true);
}

Stream<std::vector<CachedMessage>>
NuvraChatLocalDb::watchMessageRows(const QString &sql, const std::vector<SqlValue> &variables, bool withReactions)
{
    // The SQL and its values are captured by copy because the query runs again after later writes
    // to messages, when the caller's references are gone.
    return watchQuery<std::vector<CachedMessage>>(
        {QStringLiteral("messages")},
        [this, sql, variables, withReactions](NuvraChatDbSession &session) {
            // Must run before the select and on the same session: reaction_rows reads a temporary
            // table that belongs to the connection. Calling it on every run also picks up commits
            // made by other connections since the last one.
            if (withReactions)
                detail::prepareCrossFiledReactions(session);
            std::vector<CachedMessage> rows;
            for (const auto &row : session.customSelect(sql, variables))
                rows.push_back(cacheMessages.map(row));
            return rows;
        },
        // What the window waits for when a chat opens or a search runs.
        detail::DbReads::interactive);
}

} // namespace nuvra_chat
