#pragma once

#include "core/nuvra_chat_stream.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "database/cache/nuvra_chat_cache_chat_tables.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QStringList>

#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatLocalDb;

// Chat ids trimmed, empty ones and repeats dropped (the first kept), order
// otherwise kept: the form of every id list the context source hands out.
QStringList nuvraChatNormalizeAiContextChatIds(const QStringList &ids);

// Answers from the cache alone which chat ids form one conversation (a phone
// chat and its linked-identity chat are one conversation) and which cached
// messages of it fall into an AI context window. The given chat's own id
// always comes first, so a chat that is not cached yet is a conversation of
// one. Holds nothing but the database, which must outlive it.
class NuvraChatLocalAiContextSource
{
public:
    // The limit of a window that names no message count.
    static constexpr qint64 defaultMessageLimit = 1000;

    explicit NuvraChatLocalAiContextSource(NuvraChatLocalDb &db);

    // The conversation's ids, again after every write to chats or contacts;
    // a blank id gives one empty list and ends.
    Stream<QStringList> watchChatIdsForChat(const QString &chatId) const;
    QCoro::Task<QStringList> chatIdsForChat(QString chatId) const;

    // Newest first: the non-reaction messages of the conversation inside the
    // window's time range at now, at most its message count (or 1000).
    QCoro::Task<std::vector<CachedMessage>> messagesForChat(QString chatId, NuvraChatNavAiContextWindow window,
                                                            QDateTime now) const;
    QCoro::Task<std::vector<CachedMessage>> messagesForChatIds(QStringList chatIds, NuvraChatNavAiContextWindow window,
                                                               QDateTime now) const;
    // Newest first: messages at or after since and before before (each bound
    // only when given), at most limit when it is 1 or more.
    QCoro::Task<std::vector<CachedMessage>> messagesForChatIdsInRange(QStringList chatIds,
                                                                      std::optional<QDateTime> before, qint64 limit,
                                                                      std::optional<QDateTime> since) const;

    QCoro::Task<qint64> countMessagesForChat(QString chatId) const;
    QCoro::Task<qint64> countMessagesForChatIds(QStringList chatIds, std::optional<QDateTime> before = std::nullopt,
                                                std::optional<QDateTime> since = std::nullopt) const;

    // The latest updated_at among the conversation's cached chat rows; none
    // when none of them is cached.
    QCoro::Task<std::optional<QDateTime>> latestChatUpdatedAtForChat(QString chatId) const;

private:
    NuvraChatLocalDb &m_db;
};

} // namespace nuvra_chat
