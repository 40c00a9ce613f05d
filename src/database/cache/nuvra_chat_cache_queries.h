#pragma once

#include "database/sqlite/nuvra_chat_sql_value.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace nuvra_chat
{

class NuvraChatDbSession;

// One row of the per-type message counts of a conversation.
struct CachedMessageTypeCount {
    QString type;
    qint64 count = 0;
    bool operator==(const CachedMessageTypeCount &) const = default;
};

// Unread counts by chat id, in the order of the statement's rows; only
// chats with at least one unread message.
using CachedUnreadCounts = std::vector<std::pair<QString, qint64>>;

namespace detail
{

// Trimmed, empty ones and repeats dropped, first kept, order kept.
QStringList normalizeChatIds(const QStringList &chatIds);

// "?,?,?": one placeholder per id.
QString idPlaceholders(qsizetype count);
std::vector<SqlValue> idVariables(const QStringList &ids);

// The common table expressions source_messages (every row of the ids) and
// target_messages (without reaction rows).
struct MessageScopeSql {
    QStringList ids;
    QString ctes() const;
    std::vector<SqlValue> variables() const { return idVariables(ids); }
};

// The expression head_messages (every row of the ids) of the watch streams.
struct MessageScopeBuilder {
    QStringList ids;
    QString fromClause() const;
    std::vector<SqlValue> variables() const { return idVariables(ids); }
};

// The time bounds of a message read: lower bound first.
struct MessageTimeRangeSql {
    QString predicate;
    std::vector<SqlValue> variables;
};
MessageTimeRangeSql messageTimeRangeSql(const std::optional<QDateTime> &until, const std::optional<QDateTime> &since,
                                        bool sinceExclusive = false);

// The message type filter's normal form: "" for all, "from_me" for the
// user's own messages, otherwise the trimmed, lower-cased text.
QString normalizeMessageTypeFilter(const QString &filter);
bool isReactedMessageTypeFilter(const QString &filter);
bool isFromMeType(const QString &filter);

// The search predicate over a statement's message rows and its five
// variables.
QString messageSearchPredicateSql();
std::vector<SqlValue> messageSearchVariables(const QString &search);

// json_extract of a key of the media JSON of the rows under alias (empty:
// unqualified). A media JSON that is not valid JSON (the sync engine stores
// '' for none) reads as NULL instead of failing the whole statement.
QString reactionField(const QString &alias, const char *key);
// The conversation a reaction row under alias (not empty) targets: the one
// its media JSON names, else its own.
QString reactionTargetChatSql(const QString &alias);

// The common table expression reaction_rows: every reaction row that can
// aim at a message of the ids (those filed under them, and those filed
// under another conversation that name a target conversation), with its
// variables. The session must have run prepareCrossFiledReactions first.
QString reactionRowsSql(qsizetype idCount);
std::vector<SqlValue> reactionRowsVariables(const QStringList &ids);
void prepareCrossFiledReactions(NuvraChatDbSession &session);
// The statement that lists the reaction rows filed under another
// conversation afresh (into the connection's temporary list).
QString crossFiledReactionsRebuildSql();

// The unread messages of every chat, a row per chat (chat_id,
// unread_count); watchUnreadCounts runs it.
QString unreadCountsSql();

} // namespace detail

} // namespace nuvra_chat
