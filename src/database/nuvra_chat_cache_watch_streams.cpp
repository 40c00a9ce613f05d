/*
 * Turns tables of the chat cache into streams of typed results. The simple reads build a statement
 * with the query builder and pass it to a watch call; the others hand watchQuery the names of the
 * tables they read and a callback that runs raw SQL and maps the rows. Methods that take chat ids
 * or a chat id clean the input first and answer an empty one with a fixed value instead of a
 * query. Placeholders are positional, so values must be listed in the order in which the finished
 * SQL text uses them.
 */
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_cache_database.h"

namespace nuvra_chat
{

namespace
{

// The raw queries below spell these names out again in their SQL. A query that starts to read a
// further table needs that table in its watchQuery list as well.
const QString chatsTable = QStringLiteral("chats");
const QString messagesTable = QStringLiteral("messages");
const QString contactsTable = QStringLiteral("contacts");

// A message counts as unread when it is not the user's own, no stub and no
// reaction, and newer than the chat's reference time.
const char unreadCountsSql[] = R"(SELECT c.id AS chat_id,
  CASE
    WHEN c.last_read_at IS NOT NULL
      AND (c.history_conversation_at IS NULL
        OR c.last_read_at >= c.history_conversation_at) THEN
      (SELECT COUNT(*) FROM messages m
        WHERE m.chat_id = c.id
          AND m.direction <> 'outgoing'
          AND COALESCE(m.key_from_me, 0) = 0
          AND COALESCE(m.stub_type, '') = ''
          AND m.type <> 'reaction'
          AND m.timestamp > c.last_read_at)
    WHEN c.history_conversation_at IS NOT NULL THEN
      c.history_unread_count +
      (SELECT COUNT(*) FROM messages m
        WHERE m.chat_id = c.id
          AND m.direction <> 'outgoing'
          AND COALESCE(m.key_from_me, 0) = 0
          AND COALESCE(m.stub_type, '') = ''
          AND m.type <> 'reaction'
          AND m.timestamp > c.history_conversation_at)
    ELSE
      (SELECT COUNT(*) FROM messages m
        WHERE m.chat_id = c.id
          AND m.direction <> 'outgoing'
          AND COALESCE(m.key_from_me, 0) = 0
          AND COALESCE(m.stub_type, '') = ''
          AND m.type <> 'reaction'
          AND m.timestamp > (
            SELECT MAX(o.timestamp) FROM messages o
              WHERE o.chat_id = c.id
                AND (o.direction = 'outgoing' OR o.key_from_me = 1)))
  END AS unread_count
FROM chats c
WHERE 1 = 1)";

// Finds the chats tied to one id or jid through contacts. For input A and a contact with jid A and
// phone_jid B, chats whose id or jid is A or B are returned, A's own first, then the others by
// latest message. Only one hop is followed: a contact that mentions B but not A adds nothing,
// unless a chat row already pairs A with B. The tests against '' also drop NULL, so contacts with
// a blank jid do not link unrelated chats.
const char linkedChatIdsSql[] = R"(WITH selected_jids(jid) AS (
  SELECT ? AS jid
  UNION
  SELECT id FROM chats WHERE id = ? OR jid = ?
  UNION
  SELECT jid FROM chats WHERE id = ? OR jid = ?
),
contact_edges AS (
  SELECT jid, phone_jid
  FROM contacts
  WHERE jid IN (SELECT jid FROM selected_jids WHERE jid <> '')
     OR phone_jid IN (SELECT jid FROM selected_jids WHERE jid <> '')
),
linked_jids(jid) AS (
  SELECT jid FROM selected_jids WHERE jid <> ''
  UNION
  SELECT jid FROM contact_edges WHERE jid <> ''
  UNION
  SELECT phone_jid FROM contact_edges WHERE phone_jid <> ''
),
linked_chats AS (
  SELECT
    chats.id AS id,
    chats.last_message_at AS last_message_at,
    CASE WHEN chats.id = ? OR chats.jid = ? THEN 0 ELSE 1 END AS selected_rank
  FROM chats
  WHERE chats.id IN (SELECT jid FROM linked_jids)
     OR chats.jid IN (SELECT jid FROM linked_jids)
)
SELECT id
FROM linked_chats
GROUP BY id
ORDER BY MIN(selected_rank) ASC, MAX(last_message_at) DESC, id ASC)";

// The latest reaction row per target conversation, target message and
// sender over the whole table; active when it names a target, has an emoji
// and is not withdrawn.
QString activeReactedTargetsSql()
{
    using detail::reactionField;
    // This alias must match the FROM clause below, because the text also writes m.sender_jid,
    // m.timestamp and m.id directly.
    const QString m = QStringLiteral("m");
    const QString targetChat = detail::reactionTargetChatSql(m);
    // The emoji and removal tests stand outside the ranking, so they judge only the newest row.
    // With an emoji at time 10 and its removal at 20, the row at 20 gets rn 1 and fails removed =
    // 0, so the target is not listed; filtering inside would bring the row at 10 back. Equal
    // timestamps are settled by the higher id, and DISTINCT folds reactions of several senders to
    // one message into one row.
    return QStringLiteral("active_reacted_targets AS (\n"
                          "  SELECT DISTINCT target_chat_id, target_message_id\n"
                          "  FROM (\n"
                          "    SELECT\n"
                          "      %1 AS target_chat_id,\n"
                          "      %2 AS target_message_id,\n"
                          "      ROW_NUMBER() OVER (\n"
                          "        PARTITION BY\n"
                          "          %1,\n"
                          "          %2,\n"
                          "          m.sender_jid\n"
                          "        ORDER BY m.timestamp DESC, m.id DESC\n"
                          "      ) AS rn,\n"
                          "      COALESCE(%3, 0) AS removed,\n"
                          "      COALESCE(%4, '') AS emoji\n"
                          "    FROM messages m\n"
                          "    WHERE m.type = 'reaction'\n"
                          "  )\n"
                          "  WHERE rn = 1\n"
                          "    AND target_message_id <> ''\n"
                          "    AND TRIM(emoji) <> ''\n"
                          "    AND removed = 0\n"
                          ")")
        .arg(targetChat, reactionField(m, "reaction_target_message_id"), reactionField(m, "reaction_removed"),
             reactionField(m, "reaction_emoji"));
}

} // namespace

Stream<std::vector<CachedChat>> NuvraChatLocalDb::watchChats(qint64 limit)
{
    // SQLite sorts NULL lowest, so chats without a last message come last.
    auto statement = sql::select(cacheChats);
    // updatedAt decides between chats whose last message times are equal or both missing.
    statement.orderBy({cacheChats.lastMessageAt.desc(), cacheChats.updatedAt.desc()});
    // Zero or a negative limit means all chats.
    if (limit > 0)
        statement.limit(limit);
    return watch(statement);
}

Stream<std::optional<CachedAccount>> NuvraChatLocalDb::watchPrimaryAccount()
{
    auto statement = sql::select(cacheAccounts);
    // Only the row with the id "default" is the primary account; rows under other ids do not show
    // up here.
    statement.where(cacheAccounts.id.equals(QStringLiteral("default")));
    return watchSingleOrNull(statement);
}

Stream<std::vector<CachedContact>> NuvraChatLocalDb::watchContacts()
{
    // No order is requested, so the sequence of contacts must not be relied on.
    return watch(sql::select(cacheContacts));
}

Stream<CachedUnreadCounts> NuvraChatLocalDb::watchUnreadCounts()
{
    // Chats are watched too, because the reference times and the history count live there. With
    // last_read_at 100, history_conversation_at 150 and history_unread_count 3, the read time is
    // older than the history, so two messages newer than 150 give 5. A chat with neither time and
    // no message of the user's own compares against NULL and counts 0.
    return watchQuery<CachedUnreadCounts>({chatsTable, messagesTable}, [](NuvraChatDbSession &session) {
        CachedUnreadCounts counts;
        for (const auto &row : session.customSelect(QString::fromUtf8(unreadCountsSql))) {
            const SqlValue &count = row.require(QStringLiteral("unread_count"));
            // NULL plus a number is NULL in SQL, so a chat counted from its history without a
            // history_unread_count would have no usable count; it is left out.
            if (isSqlNull(count))
                continue;
            const qint64 unread = row.readInt(QStringLiteral("unread_count"));
            // Chats with nothing unread are omitted, so a chat absent from the result has to be
            // read as zero.
            if (unread >= 1)
                counts.emplace_back(row.readString(QStringLiteral("chat_id")), unread);
        }
        return counts;
    });
}

Stream<qint64> NuvraChatLocalDb::watchMessageCountForChatIds(QStringList chatIds)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleValue<qint64>(0);
    const auto scope = detail::messageScopeSql(ids);
    const QString sql = QStringLiteral("WITH %1\nSELECT COUNT(*) AS count\nFROM target_messages").arg(scope.ctes());
    // The callback can run after this method has returned, so it captures copies of the text and
    // the values, not the scope.
    const auto variables = scope.variables();
    return watchQuery<qint64>({messagesTable}, [sql, variables](NuvraChatDbSession &session) {
        // An aggregate without GROUP BY yields one row even when no message matches, so front()
        // has a row to read.
        return session.customSelect(sql, variables).front().readInt(QStringLiteral("count"));
    });
}

Stream<bool> NuvraChatLocalDb::watchMessageHeadStaleForChatIds(QStringList chatIds)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleValue(false);
    const auto scope = detail::messageScopeSql(ids);
    // COALESCE makes a missing time 0, so the comparison does not meet NULL. A chat head of 200
    // over messages up to 150 is stale, and so is 200 with no messages at all; equal times, or
    // nothing on both sides, are not.
    const QString sql = QStringLiteral("WITH %1,\n"
                                       "chat_head AS (\n"
                                       "  SELECT COALESCE(MAX(last_message_at), 0) AS chat_last\n"
                                       "  FROM chats\n"
                                       "  WHERE id IN (%2)\n"
                                       "),\n"
                                       "message_head AS (\n"
                                       "  SELECT COALESCE(MAX(timestamp), 0) AS message_last\n"
                                       "  FROM source_messages\n"
                                       ")\n"
                                       "SELECT CASE\n"
                                       "  WHEN chat_head.chat_last > message_head.message_last THEN 1\n"
                                       "  ELSE 0\n"
                                       "END AS is_stale\n"
                                       "FROM chat_head, message_head")
                            .arg(scope.ctes(), detail::idPlaceholders(ids.size()));
    // The ids occur twice in the text, in the scope's tables and in the chat_head list, so the
    // values are bound twice. This needs scope.variables() to give one value per id, matching
    // idPlaceholders(ids.size()).
    auto variables = scope.variables();
    const auto again = scope.variables();
    variables.insert(variables.end(), again.begin(), again.end());
    return watchQuery<bool>({chatsTable, messagesTable}, [sql, variables](NuvraChatDbSession &session) {
        return session.customSelect(sql, variables).front().readInt(QStringLiteral("is_stale")) == 1;
    });
}

Stream<std::vector<CachedMessageTypeCount>> NuvraChatLocalDb::watchMessageTypeCountsForChatIds(QStringList chatIds,
                                                                                               QString search)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleValue(std::vector<CachedMessageTypeCount>());
    const detail::MessageScopeBuilder scope{ids};
    // The counts overlap and do not add up to a total: three outgoing and two incoming messages of
    // one type give 3 for 'From me' and 5 for that type. Reaction rows are left out of the type
    // groups; the 'reaction' line counts the filtered messages with at least one active reaction,
    // so two people reacting to one message count once. sort_group keeps 'From me' ahead of the
    // rest.
    const QString sql = QStringLiteral("WITH %1,\n"
                                       "filtered_target_messages AS (\n"
                                       "  SELECT *\n"
                                       "  FROM head_messages\n"
                                       "  WHERE type <> 'reaction'\n"
                                       "    AND %2\n"
                                       "),\n"
                                       "%3\n"
                                       "SELECT 'From me' AS type, COUNT(*) AS count, 0 AS sort_group\n"
                                       "FROM filtered_target_messages\n"
                                       "WHERE direction = 'outgoing'\n"
                                       "UNION ALL\n"
                                       "SELECT type, COUNT(*) AS count, 1 AS sort_group\n"
                                       "FROM filtered_target_messages\n"
                                       "GROUP BY type\n"
                                       "UNION ALL\n"
                                       "SELECT 'reaction' AS type, COUNT(*) AS count, 1 AS sort_group\n"
                                       "FROM active_reacted_targets reacted\n"
                                       "WHERE EXISTS (\n"
                                       "  SELECT 1\n"
                                       "  FROM filtered_target_messages target\n"
                                       "  WHERE target.chat_id = reacted.target_chat_id\n"
                                       "    AND target.id = reacted.target_message_id\n"
                                       ")\n"
                                       "ORDER BY sort_group ASC, count DESC, type COLLATE NOCASE ASC")
                            .arg(scope.fromClause(), detail::messageSearchPredicateSql(), activeReactedTargetsSql());
    // The scope's values come first and the search values second, as %1 stands before %2 in the
    // text; the reaction part gets no values of its own.
    auto variables = scope.variables();
    const auto searchVariables = detail::messageSearchVariables(search);
    variables.insert(variables.end(), searchVariables.begin(), searchVariables.end());
    return watchQuery<std::vector<CachedMessageTypeCount>>(
        {messagesTable}, [sql, variables](NuvraChatDbSession &session) {
            std::vector<CachedMessageTypeCount> counts;
            for (const auto &row : session.customSelect(sql, variables)) {
                const qint64 count = row.readInt(QStringLiteral("count"));
                // The 'From me' and 'reaction' selects return a row even when nothing matches, so
                // their zeros are dropped here.
                if (count != 0)
                    counts.push_back({row.readString(QStringLiteral("type")), count});
            }
            return counts;
        });
}

Stream<QStringList> NuvraChatLocalDb::watchLinkedChatIdsForChat(QString chatId)
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return singleValue(QStringList());
    // linkedChatIdsSql has seven placeholders, all for the same id; adding or removing one there
    // means changing this number.
    const std::vector<SqlValue> variables(7, SqlValue(id));
    return watchQuery<QStringList>({chatsTable, contactsTable}, [variables](NuvraChatDbSession &session) {
        QStringList ids;
        for (const auto &row : session.customSelect(QString::fromUtf8(linkedChatIdsSql), variables))
            ids << row.readString(QStringLiteral("id"));
        // The ids come from rows of chats, so the list is empty when no chat matches, and the
        // given id is not added by itself.
        return ids;
    });
}

} // namespace nuvra_chat
