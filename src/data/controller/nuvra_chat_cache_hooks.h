#pragma once

#include "core/nuvra_chat_stream.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "model/nuvra_chat_chat_records.h"
#include "nuvra_chat_avatar_resolver.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatCacheSyncEngine;
class NuvraChatDataController;
class NuvraChatLocalAiContextSource;

// What the cache keeps of one chat's unconfirmed sends: the kept JSON, the
// chat's stored draft, the sidecar's reports of sends to the chat that the
// cache holds, and which of the messages these and the kept sends name the
// cache holds as the user's own.
struct NuvraChatKeptSends {
    QString chatId;
    QString draft;
    QString sends;
    std::vector<CachedSendLedger> reports;
    QSet<QString> ownMessageIds;
};

// What the data controller reads and asks for in cache mode: the cache's
// watches, the sync engine's fetches and the row mappers. An empty
// watchChatIdsForChat means the conversation is the ids the screens give.
struct NuvraChatLocalCacheHook {
    std::function<Stream<std::vector<CachedChat>>(qint64 limit)> watchChats;
    std::function<Stream<std::vector<CachedMessage>>(QStringList chatIds, qint64 limit, QString typeFilter,
                                                     QString searchQuery)>
        watchMessagesHead;
    std::function<Stream<std::vector<CachedMessageTypeCount>>(QStringList chatIds, QString searchQuery)>
        watchTypeCounts;
    std::function<Stream<QStringList>(QString chatId)> watchChatIdsForChat;
    std::function<Stream<qint64>(QStringList chatIds)> watchMessageCount;
    std::function<Stream<bool>(QStringList chatIds)> watchMessageHeadStale;
    std::function<QCoro::Task<>(QStringList chatIds, int limit)> reconcileChats;
    std::function<QCoro::Task<>(int limit)> reconcileChatsHead;
    std::function<QCoro::Task<>(int chatLimit)> reconcileAll;
    // The sidecar took a message for the chat (its answer came): the sync
    // engine makes sure it reaches the cache soon, whatever else it is busy with.
    std::function<void(QString chatId, NuvraChatSendResult result, QString text, QDateTime sentAt)> noteMessageSent;
    // What the sync engine learns of the messages the sidecar took.
    std::function<Stream<NuvraChatSendOutcome>()> watchSendOutcomes;
    // The unconfirmed sends of a chat's draft, kept beside it (empty: none).
    std::function<QCoro::Task<>(QString chatId, QString sends)> storeUnconfirmedSends;
    std::function<QCoro::Task<std::vector<NuvraChatKeptSends>>()> loadUnconfirmedSends;
    // A kept send went: its text leaves the chat's stored draft.
    std::function<QCoro::Task<>(QString chatId, QString text)> takeSentTextFromDraft;
    std::function<NuvraChatChat(const CachedChat &)> chatRowToModel;
    std::function<NuvraChatMessage(const CachedMessage &)> messageRowToModel;
    // Set by the controller itself.
    std::function<NuvraChatMessageTypeCount(const CachedMessageTypeCount &)> typeCountRowToModel;
};

// The one-shot cache reads of cache mode.
struct NuvraChatLocalCacheQueries {
    // Images and videos strictly between after and before, oldest first.
    std::function<QCoro::Task<QList<NuvraChatMessage>>(QStringList chatIds, std::optional<QDateTime> before,
                                                       std::optional<QDateTime> after, int limit)>
        loadChatMediaPage;
    // Newest first.
    std::function<QCoro::Task<QList<NuvraChatMessage>>(QStringList chatIds, std::optional<QDateTime> start,
                                                       std::optional<QDateTime> end, int limit)>
        loadAiContextRange;
    std::function<QCoro::Task<qint64>(QStringList chatIds, std::optional<QDateTime> since,
                                      std::optional<QDateTime> before)>
        countContextWindowMessages;
};

// The hooks over one runtime's cache, context source, sync engine and
// addresses. They keep these objects, which must outlive the controller.
NuvraChatLocalCacheHook nuvraChatLocalCacheHook(NuvraChatLocalDb &db, NuvraChatLocalAiContextSource &contextSource,
                                                NuvraChatCacheSyncEngine &syncEngine, NuvraChatAvatarResolver resolver);
NuvraChatLocalCacheQueries nuvraChatLocalCacheQueries(NuvraChatLocalDb &db,
                                                      NuvraChatLocalAiContextSource &contextSource,
                                                      NuvraChatAvatarResolver resolver);
// Puts the controller in cache mode over them: the hooks, the contacts
// watch, the unread counts and the three queries.
void nuvraChatEnableLocalCache(NuvraChatDataController &controller, NuvraChatLocalDb &db,
                               NuvraChatLocalAiContextSource &contextSource, NuvraChatCacheSyncEngine &syncEngine,
                               const NuvraChatAvatarResolver &resolver);

namespace detail
{

// Cache rows as the domain records; a chat without a last-message time
// sorts last (the epoch). Message media JSON gains its addresses.
NuvraChatChat cachedChatToModel(const CachedChat &row, const NuvraChatAvatarResolver &resolver);
NuvraChatMessage cachedMessageToModel(const CachedMessage &row, const NuvraChatAvatarResolver &resolver);
NuvraChatContact cachedContactToModel(const CachedContact &row);
NuvraChatMessageTypeCount cachedMessageTypeCountToModel(const CachedMessageTypeCount &row);

// The user's own ids stored in the account row: the JSON array's texts,
// trimmed, blank ones dropped; anything else gives none.
QStringList decodeOwnJids(const QString &text);

// The sync engine's fetch of each chat's newest messages, one after another;
// stops early once the engine is destroyed or disposed.
QCoro::Task<> reconcileChatsInTurn(NuvraChatCacheSyncEngine *engine, QStringList chatIds, int limit);

} // namespace detail

} // namespace nuvra_chat
