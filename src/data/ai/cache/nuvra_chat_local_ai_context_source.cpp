/*
 * Turns a chat id into the id list of its conversation, then reads, counts or dates cached rows by
 * that list. The methods that take one chat id first await chatIdsForChat(), which gives the first
 * value of the watched stream, and the message and count methods then pass the list to their
 * id-list counterparts. Those normalize it again, because a caller may hand them a raw list. The
 * ids and the messages come from separate queries, not from one transaction.
 */
#include "nuvra_chat_local_ai_context_source.h"

#include "core/nuvra_chat_stream_ops.h"
#include "core/nuvra_chat_strings.h"
#include "database/cache/nuvra_chat_cache_database.h"

namespace nuvra_chat
{

QStringList nuvraChatNormalizeAiContextChatIds(const QStringList &ids)
{
    return detail::normalizeChatIds(ids);
}

NuvraChatLocalAiContextSource::NuvraChatLocalAiContextSource(NuvraChatLocalDb &db) : m_db(db) {}

Stream<QStringList> NuvraChatLocalAiContextSource::watchChatIdsForChat(const QString &chatId) const
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return NuvraChatDbClient::singleValue(QStringList());
    // The given id leads even while its chat is not cached: the linked ids
    // only ever add to it.
    return mapStream(m_db.watchLinkedChatIdsForChat(id), [id](const QStringList &ids) {
        // With id "a" and linked ids b, a the joined list is a, b, a, and normalizing drops the
        // later repeat, which leaves a, b.
        return nuvraChatNormalizeAiContextChatIds(QStringList{id} + ids);
    });
}

QCoro::Task<QStringList> NuvraChatLocalAiContextSource::chatIdsForChat(QString chatId) const
{
    if (isBlank(chatId))
        co_return QStringList();
    const Stream<QStringList> ids = watchChatIdsForChat(chatId);
    // One value is enough here: a later change of the links is seen only by the next call.
    co_return co_await firstValueOf(ids);
}

QCoro::Task<std::vector<CachedMessage>>
NuvraChatLocalAiContextSource::messagesForChat(QString chatId, NuvraChatNavAiContextWindow window, QDateTime now) const
{
    const QStringList ids = co_await chatIdsForChat(chatId);
    co_return co_await messagesForChatIds(ids, window, now);
}

QCoro::Task<std::vector<CachedMessage>>
NuvraChatLocalAiContextSource::messagesForChatIds(QStringList chatIds, NuvraChatNavAiContextWindow window,
                                                  QDateTime now) const
{
    const NuvraChatNavAiContextTimeRange range = window.timeRange(now);
    const qint64 limit = window.recentCount().value_or(defaultMessageLimit);
    // The end of the range comes before its start in this call, while the database call below
    // takes since first. Both are times, so a swap would compile and select the wrong messages.
    return messagesForChatIdsInRange(chatIds, range.end, limit, range.start);
}

QCoro::Task<std::vector<CachedMessage>>
NuvraChatLocalAiContextSource::messagesForChatIdsInRange(QStringList chatIds, std::optional<QDateTime> before,
                                                         qint64 limit, std::optional<QDateTime> since) const
{
    return m_db.getAiContextMessages(nuvraChatNormalizeAiContextChatIds(chatIds), since, before, limit);
}

QCoro::Task<qint64> NuvraChatLocalAiContextSource::countMessagesForChat(QString chatId) const
{
    const QStringList ids = co_await chatIdsForChat(chatId);
    const std::optional<QDateTime> unbounded;
    co_return co_await countMessagesForChatIds(ids, unbounded, unbounded);
}

QCoro::Task<qint64> NuvraChatLocalAiContextSource::countMessagesForChatIds(QStringList chatIds,
                                                                           std::optional<QDateTime> before,
                                                                           std::optional<QDateTime> since) const
{
    return m_db.countMessagesForChatIds(nuvraChatNormalizeAiContextChatIds(chatIds), since, before);
}

QCoro::Task<std::optional<QDateTime>> NuvraChatLocalAiContextSource::latestChatUpdatedAtForChat(QString chatId) const
{
    const QStringList ids = co_await chatIdsForChat(chatId);
    // A blank chat id arrives here as an empty list and gives none without a query.
    if (ids.isEmpty())
        co_return std::nullopt;
    auto query = sql::select(m_db.cacheChats);
    query.where(m_db.cacheChats.id.isIn(ids)).orderBy({m_db.cacheChats.updatedAt.desc()}).limit(1);
    const std::optional<CachedChat> latest = co_await m_db.getSingleOrNull(query);
    if (!latest)
        co_return std::nullopt;
    co_return latest->updatedAt;
}

} // namespace nuvra_chat
