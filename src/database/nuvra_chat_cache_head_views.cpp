/*
 * Serves the newest messages of a set of chats as streams of rows. watchChatMessagesHeadForChatIds
 * cleans its arguments and picks one of three views: all messages, one type, or messages with
 * reactions. Each view builds one SQL statement on the head_messages source that
 * MessageScopeBuilder supplies, binds it through headVariables and hands both to watchMessageRows.
 * The first and last views also append the reactions in force on the messages they chose, as extra
 * rows of the same shape. Placeholders are positional, so the SQL text and headVariables must
 * change together.
 */
#include "nuvra_chat_cache_database.h"

namespace nuvra_chat
{

namespace
{

// Used when the caller's limit is zero or negative. SQLite reads a negative LIMIT as no limit at
// all, so such a value must not reach the query.
constexpr qint64 defaultWindow = 200;

// The 23 columns a reaction row brings to the UNION ALL with target_head. SQLite matches the two
// sides by position, so head_messages must yield the same columns in the same order. The m. prefix
// ties the list to a source aliased m.
const char messageColumns[] = "m.id, m.account_id, m.chat_id, m.sender_jid, m.timestamp, m.direction,\n"
                              "    m.type, m.text, m.media_json, m.reply_to_message_id, m.reply_to_sender_jid,\n"
                              "    m.reply_to_type, m.reply_to_text, m.source, m.key_remote_jid,\n"
                              "    m.key_participant_jid, m.key_from_me, m.edit, m.stub_type,\n"
                              "    m.stub_parameters_json, m.metadata_json, m.sender_display_name,\n"
                              "    m.reply_to_sender_display_name";

// The reaction rows in force on the messages of head_targets: among the rows
// of one target conversation, target message and sender, the latest (by time,
// then id) when it is active. Reaction rows of any conversation count.
QString activeHeadReactionsSql(bool withTargetChatColumn)
{
    using detail::reactionField;
    using detail::reactionTargetChatSql;
    const QString m = QStringLiteral("m");
    // The fragment carries its own line break, so that leaving it out leaves no gap in the SELECT
    // list. The outer SELECT names its columns, so the result has the same shape either way.
    const QString targetChatColumn = withTargetChatColumn
                                         ? QStringLiteral("      %1 AS target_chat_id,\n").arg(reactionTargetChatSql(m))
                                         : QString();
    // The surrounding WITH must define head_targets with chat_id and id. The EXISTS test looks
    // only at partition keys, so it keeps or drops whole partitions and cannot change which row is
    // latest. Withdrawal is tested after numbering: if a sender reacts at 100 and withdraws at
    // 200, the row of 200 gets rn = 1 and is then dropped, and the one of 100 has rn = 2 and does
    // not come back. Moving those tests inside would revive it.
    return QStringLiteral("active_head_reactions AS (\n"
                          "  SELECT\n"
                          "    %1\n"
                          "  FROM (\n"
                          "    SELECT\n"
                          "      m.*,\n"
                          "%2"
                          "      %3 AS target_message_id,\n"
                          "      COALESCE(%4, '') AS emoji,\n"
                          "      COALESCE(%5, 0) AS removed,\n"
                          "      ROW_NUMBER() OVER (\n"
                          "        PARTITION BY\n"
                          "          %6,\n"
                          "          %3,\n"
                          "          m.sender_jid\n"
                          "        ORDER BY m.timestamp DESC, m.id DESC\n"
                          "      ) AS rn\n"
                          "    FROM messages m\n"
                          "    WHERE m.type = 'reaction'\n"
                          "      AND EXISTS (\n"
                          "        SELECT 1\n"
                          "        FROM head_targets t\n"
                          "        WHERE t.chat_id = %6\n"
                          "          AND t.id = %3\n"
                          "      )\n"
                          "  ) m\n"
                          "  WHERE m.rn = 1\n"
                          "    AND m.target_message_id IS NOT NULL\n"
                          "    AND m.target_message_id <> ''\n"
                          "    AND TRIM(m.emoji) <> ''\n"
                          "    AND m.removed = 0\n"
                          ")")
        .arg(QString::fromLatin1(messageColumns), targetChatColumn, reactionField(m, "reaction_target_message_id"),
             reactionField(m, "reaction_emoji"), reactionField(m, "reaction_removed"), reactionTargetChatSql(m));
}

// Binds in the order the placeholders appear: chat ids, the type if there is one, the search
// values, then the LIMIT. The search predicate's text does not depend on the search, so
// messageSearchVariables must give the same number of values for an empty search too.
std::vector<SqlValue> headVariables(const QStringList &ids, const std::optional<QString> &filter, const QString &search,
                                    qint64 window)
{
    auto variables = detail::idVariables(ids);
    if (filter)
        variables.emplace_back(*filter);
    const auto searchVariables = detail::messageSearchVariables(search);
    variables.insert(variables.end(), searchVariables.begin(), searchVariables.end());
    variables.emplace_back(window);
    return variables;
}

} // namespace

// With no usable chat id the answer is an empty list and no query is set up. The test for the
// reacted filter comes before normalizing, since that filter selects a view of its own and is not
// compared with the type column.
Stream<std::vector<CachedMessage>> NuvraChatLocalDb::watchChatMessagesHeadForChatIds(QStringList chatIds, qint64 limit,
                                                                                     QString search, QString typeFilter)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleValue(std::vector<CachedMessage>());
    const qint64 window = limit > 0 ? limit : defaultWindow;
    if (detail::isReactedMessageTypeFilter(typeFilter))
        return watchReactedMessagesHeadForChatIds(ids, window, search);
    const QString filter = detail::normalizeMessageTypeFilter(typeFilter);
    if (!filter.isEmpty())
        return watchTypedMessagesHeadForChatIds(ids, window, search, filter);
    return watchMessagesHeadWithReactionsForChatIds(ids, window, search);
}

// The LIMIT counts messages only; reactions come on top. With a limit of 2 and three active
// reactions on those two messages, five rows are returned. The final ORDER BY sorts both kinds by
// their own time, so a reaction normally comes before the older message it belongs to.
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
                                       "head_targets AS (\n"
                                       "  SELECT chat_id, id\n"
                                       "  FROM target_head\n"
                                       "),\n"
                                       "%3\n"
                                       "SELECT * FROM target_head\n"
                                       "UNION ALL\n"
                                       "SELECT * FROM active_head_reactions\n"
                                       "ORDER BY timestamp DESC")
                            .arg(scope.fromClause(), detail::messageSearchPredicateSql(), activeHeadReactionsSql(true));
    return watchMessageRows(sql, headVariables(ids, std::nullopt, search, limit));
}

// Returns messages without their reactions, so the LIMIT is also the most rows that can come back.
Stream<std::vector<CachedMessage>> NuvraChatLocalDb::watchTypedMessagesHeadForChatIds(const QStringList &ids,
                                                                                      qint64 limit,
                                                                                      const QString &search,
                                                                                      const QString &typeFilter)
{
    const detail::MessageScopeBuilder scope{ids};
    // This filter tests the direction instead of the type and has no placeholder. The binding
    // below must then leave the type out, or every later value would shift by one.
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
    return watchMessageRows(sql, headVariables(ids, fromMe ? std::nullopt : std::optional(typeFilter), search, limit));
}

// The LIMIT applies after the reacted test, so unreacted messages take no place in the window.
// Admission is looser than the reactions shown: a message whose only reaction was made at 100 and
// withdrawn at 200 is still listed, but with no reaction row.
Stream<std::vector<CachedMessage>>
NuvraChatLocalDb::watchReactedMessagesHeadForChatIds(const QStringList &ids, qint64 limit, const QString &search)
{
    using detail::reactionField;
    const detail::MessageScopeBuilder scope{ids};
    const QString r = QStringLiteral("r");
    // Any reaction row with an emoji that is not withdrawn admits its
    // target, even when a later row of the same sender withdrew it. The
    // targets are collected once and matched as a set: a correlated test
    // per message would scan every reaction row of the table for each
    // message of the conversation.
    const QString sql =
        QStringLiteral("WITH %1,\n"
                       "reacted_targets AS (\n"
                       "  SELECT DISTINCT\n"
                       "    %2 AS target_chat_id,\n"
                       "    %3 AS target_message_id\n"
                       "  FROM messages r\n"
                       "  WHERE r.type = 'reaction'\n"
                       "    AND COALESCE(%4, 0) = 0\n"
                       "    AND TRIM(COALESCE(%5, '')) <> ''\n"
                       "),\n"
                       "target_head AS (\n"
                       "  SELECT *\n"
                       "  FROM head_messages\n"
                       "  WHERE type <> 'reaction'\n"
                       "    AND %6\n"
                       "    AND (chat_id, id) IN (SELECT target_chat_id, target_message_id FROM reacted_targets)\n"
                       "  ORDER BY timestamp DESC\n"
                       "  LIMIT ?\n"
                       "),\n"
                       "head_targets AS (\n"
                       "  SELECT chat_id, id\n"
                       "  FROM target_head\n"
                       "),\n"
                       "%7\n"
                       "SELECT * FROM target_head\n"
                       "UNION ALL\n"
                       "SELECT * FROM active_head_reactions\n"
                       "ORDER BY timestamp DESC")
            .arg(scope.fromClause(), detail::reactionTargetChatSql(r), reactionField(r, "reaction_target_message_id"),
                 reactionField(r, "reaction_removed"), reactionField(r, "reaction_emoji"),
                 detail::messageSearchPredicateSql(), activeHeadReactionsSql(false));
    return watchMessageRows(sql, headVariables(ids, std::nullopt, search, limit));
}

// Reactions are rows of messages too, so this one table name covers both sides of the union. SQL
// that reads another table would need that name added here.
Stream<std::vector<CachedMessage>> NuvraChatLocalDb::watchMessageRows(const QString &sql,
                                                                      const std::vector<SqlValue> &variables)
{
    // The SQL and its values are captured by copy because the callers pass temporaries that are
    // gone once they return. The object itself is captured by pointer and must outlive the query.
    return watchQuery<std::vector<CachedMessage>>({QStringLiteral("messages")},
                                                  [this, sql, variables](NuvraChatDbSession &session) {
                                                      std::vector<CachedMessage> rows;
                                                      for (const auto &row : session.customSelect(sql, variables))
                                                          rows.push_back(cacheMessages.map(row));
                                                      return rows;
                                                  });
}

} // namespace nuvra_chat
