#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_cache_database.h"

namespace nuvra_chat
{

namespace
{

const QString chatsTable = QStringLiteral("chats");
const QString messagesTable = QStringLiteral("messages");
const QString contactsTable = QStringLiteral("contacts");

// The number of unread messages of chat c newer than the reference time: a
// message counts when it is not the user's own, no stub and no reaction. The
// rows are walked oldest first: messages mostly arrive in time order, so the
// table reads for the columns the index lacks move forward through the file
// instead of jumping back for each row. The tests go in the order of the
// row's columns, the ones that fail most often first.
QString unreadNewerThanSql(const char *reference)
{
    return QStringLiteral("(SELECT COUNT(*) FROM (\n"
                          "        SELECT 1 FROM messages m\n"
                          "        WHERE m.chat_id = c.id\n"
                          "          AND m.direction <> 'outgoing'\n"
                          "          AND m.type <> 'reaction'\n"
                          "          AND COALESCE(m.key_from_me, 0) = 0\n"
                          "          AND COALESCE(m.stub_type, '') = ''\n"
                          "          AND m.timestamp > %1\n"
                          "        ORDER BY m.timestamp ASC))")
        .arg(QLatin1String(reference));
}

// The unread messages of chat c newer than its newest outgoing message
// (newest.at), in one walk of those rows; null when one of them is the
// user's own all the same (key_from_me on a row not marked outgoing), which
// only the whole reference can tell.
const char unreadNewerThanOutgoingSql[] = "(SELECT CASE WHEN MAX(own) = 1 THEN NULL ELSE COUNT(counted) END FROM (\n"
                                          "          SELECT m.key_from_me AS own,\n"
                                          "            CASE WHEN m.direction <> 'outgoing'\n"
                                          "              AND m.type <> 'reaction'\n"
                                          "              AND COALESCE(m.key_from_me, 0) = 0\n"
                                          "              AND COALESCE(m.stub_type, '') = '' THEN 1 END AS counted\n"
                                          "          FROM messages m\n"
                                          "          WHERE m.chat_id = c.id\n"
                                          "            AND m.timestamp > newest.at\n"
                                          "          ORDER BY m.timestamp ASC))";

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
// sender among reaction_rows; active when it names a target, has an emoji
// and is not withdrawn.
QString activeReactedTargetsSql()
{
    using detail::reactionField;
    const QString m = QStringLiteral("m");
    const QString targetChat = detail::reactionTargetChatSql(m);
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
                          "    FROM reaction_rows m\n"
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

// The reference is the read mark when it is not older than the history's
// conversation time; else the history's time, on top of its unread count;
// else the newest message the user sent (none: nothing is unread). That
// last one is nearly always the newest outgoing message, which the
// direction index gives at once (looked up once per chat): the rows after
// it are walked once, both to count them and to make sure none of them is
// the user's own too. Only where that fails, or nothing went out, is the
// newest own message looked for row by row.
QString detail::unreadCountsSql()
{
    const QString newestOwn =
        unreadNewerThanSql("(\n"
                           "            SELECT MAX(o.timestamp) FROM messages o\n"
                           "              WHERE o.chat_id = c.id\n"
                           "                AND (o.direction = 'outgoing' OR o.key_from_me = 1))");
    return QStringLiteral("SELECT c.id AS chat_id,\n"
                          "  CASE\n"
                          "    WHEN c.last_read_at IS NOT NULL\n"
                          "      AND (c.history_conversation_at IS NULL\n"
                          "        OR c.last_read_at >= c.history_conversation_at) THEN\n"
                          "      %1\n"
                          "    WHEN c.history_conversation_at IS NOT NULL THEN\n"
                          "      c.history_unread_count +\n"
                          "      %2\n"
                          "    ELSE\n"
                          "      COALESCE((SELECT CASE WHEN newest.at IS NOT NULL THEN\n"
                          "          %3 END\n"
                          "        FROM (SELECT MAX(o.timestamp) AS at FROM messages o\n"
                          "          WHERE o.chat_id = c.id AND o.direction = 'outgoing') AS newest),\n"
                          "        %4)\n"
                          "  END AS unread_count\n"
                          "FROM chats c\n"
                          "WHERE 1 = 1")
        .arg(unreadNewerThanSql("c.last_read_at"), unreadNewerThanSql("c.history_conversation_at"),
             QLatin1String(unreadNewerThanOutgoingSql), newestOwn);
}

Stream<std::vector<CachedChat>> NuvraChatLocalDb::watchChats(qint64 limit)
{
    // SQLite sorts NULL lowest, so chats without a last message come last.
    auto statement = sql::select(cacheChats);
    statement.orderBy({cacheChats.lastMessageAt.desc(), cacheChats.updatedAt.desc()});
    if (limit > 0)
        statement.limit(limit);
    // The list (and a search of it) is what the window waits for.
    return watch(statement, detail::DbReads::interactive);
}

Stream<std::optional<CachedAccount>> NuvraChatLocalDb::watchPrimaryAccount()
{
    auto statement = sql::select(cacheAccounts);
    statement.where(cacheAccounts.id.equals(QStringLiteral("default")));
    return watchSingleOrNull(statement);
}

Stream<std::vector<CachedContact>> NuvraChatLocalDb::watchContacts()
{
    return watch(sql::select(cacheContacts));
}

Stream<CachedUnreadCounts> NuvraChatLocalDb::watchUnreadCounts()
{
    const QString sql = detail::unreadCountsSql();
    return watchQuery<CachedUnreadCounts>({chatsTable, messagesTable}, [sql](NuvraChatDbSession &session) {
        CachedUnreadCounts counts;
        for (const auto &row : session.customSelect(sql)) {
            const SqlValue &count = row.require(QStringLiteral("unread_count"));
            if (isSqlNull(count))
                continue;
            const qint64 unread = row.readInt(QStringLiteral("unread_count"));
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
    const detail::MessageScopeSql scope{ids};
    const QString sql = QStringLiteral("WITH %1\nSELECT COUNT(*) AS count\nFROM target_messages").arg(scope.ctes());
    const auto variables = scope.variables();
    return watchQuery<qint64>({messagesTable}, [sql, variables](NuvraChatDbSession &session) {
        return session.customSelect(sql, variables).front().readInt(QStringLiteral("count"));
    });
}

Stream<bool> NuvraChatLocalDb::watchMessageHeadStaleForChatIds(QStringList chatIds)
{
    const QStringList ids = detail::normalizeChatIds(chatIds);
    if (ids.isEmpty())
        return singleValue(false);
    const detail::MessageScopeSql scope{ids};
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
    const QString sql = QStringLiteral("WITH %1,\n"
                                       "filtered_target_messages AS (\n"
                                       "  SELECT *\n"
                                       "  FROM head_messages\n"
                                       "  WHERE type <> 'reaction'\n"
                                       "    AND %2\n"
                                       "),\n"
                                       "%3,\n"
                                       "%4\n"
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
                            .arg(scope.fromClause(), detail::messageSearchPredicateSql(),
                                 detail::reactionRowsSql(ids.size()), activeReactedTargetsSql());
    auto variables = scope.variables();
    const auto searchVariables = detail::messageSearchVariables(search);
    variables.insert(variables.end(), searchVariables.begin(), searchVariables.end());
    const auto reactionVariables = detail::reactionRowsVariables(ids);
    variables.insert(variables.end(), reactionVariables.begin(), reactionVariables.end());
    return watchQuery<std::vector<CachedMessageTypeCount>>(
        {messagesTable}, [sql, variables](NuvraChatDbSession &session) {
            detail::prepareCrossFiledReactions(session);
            std::vector<CachedMessageTypeCount> counts;
            for (const auto &row : session.customSelect(sql, variables)) {
                const qint64 count = row.readInt(QStringLiteral("count"));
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
    const QString sql = QString::fromUtf8(linkedChatIdsSql);
    const std::vector<SqlValue> variables(7, SqlValue(id));
    return watchQuery<QStringList>({chatsTable, contactsTable}, [sql, variables](NuvraChatDbSession &session) {
        QStringList ids;
        for (const auto &row : session.customSelect(sql, variables))
            ids << row.readString(QStringLiteral("id"));
        return ids;
    });
}

} // namespace nuvra_chat
