// The engine's way back after the storage failed: a pull whose own write
// failed runs again (at once when a small write finds room after a full
// disk), and what given-up writes held is fetched again: chat rows first,
// then the account, the contacts and each chat's messages back to the
// oldest one given up. The kept writes themselves are in
// nuvra_chat_cache_sync_engine.cpp.
#include "nuvra_chat_cache_sync_engine.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_sync_log.h"
#include "nuvra_chat_cache_sync_writer.h"

#include <QPointer>

#include <algorithm>
#include <type_traits>

namespace nuvra_chat
{

namespace
{

// A failure of the storage itself, which passes once the disk has room or
// the file is free again (a refused or malformed write does not).
bool isStorageFailure(NuvraChatStorageFailure failure)
{
    return failure != NuvraChatStorageFailure::other;
}

// The longest page a given-up chat's messages are fetched in: a few
// megabytes of reply. A chat whose given-up messages lie further back comes
// whole with the full history instead.
constexpr int kLongestRefetchPage = 16000;

} // namespace

template <typename T> QCoro::Task<T> NuvraChatCacheSyncEngine::storePulled(QCoro::Task<T> write)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(write);
            if (self)
                noteWriteOutcome(true, false);
            co_return;
        } else {
            T value = co_await std::move(write);
            if (self)
                noteWriteOutcome(true, false);
            co_return value;
        }
    } catch (...) {
        const NuvraChatStorageFailure kind = storageFailureOf(std::current_exception());
        if (self && isStorageFailure(kind)) {
            noteWriteOutcome(false, kind == NuvraChatStorageFailure::diskFull);
            notePullStorageFailure(kind == NuvraChatStorageFailure::diskFull);
        }
        throw;
    }
}

// The pulls' writes: most store and return nothing, the account's returns
// the state it stored.
template QCoro::Task<void> NuvraChatCacheSyncEngine::storePulled<void>(QCoro::Task<void>);
template QCoro::Task<QString> NuvraChatCacheSyncEngine::storePulled<QString>(QCoro::Task<QString>);

void NuvraChatCacheSyncEngine::notePullStorageFailure(bool diskFull)
{
    m_pullFailed = true;
    if (m_disposed || m_pullRetryTimer.isActive())
        return;
    const auto wait = m_timings.writeRetryDelay * (1 << std::clamp(m_pullStorageFailures++, 0, 5));
    qCWarning(logSync).noquote()
        << QStringLiteral("Cache sync could not store what it pulled; pulling again in %1 ms").arg(wait.count());
    m_pullRetryTimer.start(wait);
    // Room may come back long before the wait is over, with nothing else
    // written meanwhile that would tell (after a failed first pull there is
    // nothing else): a small write now and then finds out.
    if (diskFull && m_timings.storageProbeInterval.count() > 0)
        m_storageProbeTimer.start(m_timings.storageProbeInterval);
}

QCoro::Task<> NuvraChatCacheSyncEngine::probeStorage()
{
    if (m_probingStorage || m_disposed)
        co_return;
    if (!m_pullRetryTimer.isActive()) {
        m_storageProbeTimer.stop();
        co_return;
    }
    m_probingStorage = true;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // Writes the file's header page again as it is: one page through the
    // log, which a full disk refuses. It changes nothing.
    auto write = m_db.transaction([](NuvraChatDbSession &session) { session.setUserVersion(session.userVersion()); });
    bool stored = false;
    try {
        co_await std::move(write);
        stored = true;
    } catch (...) {
    }
    if (!self)
        co_return;
    m_probingStorage = false;
    if (!stored || m_disposed || !m_pullRetryTimer.isActive())
        co_return;
    m_storageProbeTimer.stop();
    qCInfo(logSync) << "The disk has room again: the pull runs now";
    m_pullRetryTimer.start(0);
}

void detail::NuvraChatRefetchScope::addMessages(const QString &chatId, const QDateTime &time)
{
    const auto found = messagesSince.find(chatId);
    if (found == messagesSince.end())
        messagesSince.insert(chatId, time);
    else if (time.isValid() && (!found->isValid() || time < *found))
        *found = time;
}

void detail::NuvraChatRefetchScope::merge(const NuvraChatRefetchScope &other)
{
    account = account || other.account;
    contacts = contacts || other.contacts;
    chatRows = chatRows || other.chatRows;
    for (auto it = other.messagesSince.cbegin(); it != other.messagesSince.cend(); ++it) {
        if (!trimWs(it.key()).isEmpty())
            addMessages(trimWs(it.key()), it.value());
    }
}

QCoro::Task<> NuvraChatCacheSyncEngine::refetchGivenUp()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // Each mark is taken off before its fetch and put back should it fail,
    // so that one set again meanwhile stays.
    if (m_refetch.chatRows && !m_disposed) {
        m_refetch.chatRows = false;
        bool restored = false;
        try {
            auto restore = restoreChatRows();
            restored = co_await std::move(restore);
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync could not restore the chat list: %1")
                                                .arg(redactUrl(userFacingMessage(error)));
        }
        if (!self)
            co_return;
        if (!restored) {
            // Nothing more now: the next pull comes back here.
            m_refetch.chatRows = true;
            co_return;
        }
    }
    if (m_refetch.account && !m_disposed) {
        m_refetch.account = false;
        AccountPull pulled = AccountPull::notFetched;
        try {
            auto account = fetchAndStoreAccountState();
            pulled = co_await std::move(account);
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync could not store the account again: %1")
                                                .arg(redactUrl(userFacingMessage(error)));
        }
        if (!self)
            co_return;
        if (pulled == AccountPull::notFetched)
            m_refetch.account = true;
    }
    if (m_refetch.contacts && !m_disposed) {
        m_refetch.contacts = false;
        bool pulled = false;
        try {
            auto contacts = reconcileContacts();
            pulled = co_await std::move(contacts);
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync could not store the contacts again: %1")
                                                .arg(redactUrl(userFacingMessage(error)));
        }
        if (!self)
            co_return;
        if (!pulled)
            m_refetch.contacts = true;
    }
    QStringList chatIds = m_refetch.messagesSince.keys();
    chatIds.sort();
    for (const QString &chatId : std::as_const(chatIds)) {
        if (m_disposed)
            co_return;
        if (!m_refetch.messagesSince.contains(chatId))
            continue;
        const QDateTime since = m_refetch.messagesSince.take(chatId);
        bool fetched = true;
        try {
            auto refetch = refetchChatMessages(chatId, since);
            co_await std::move(refetch);
        } catch (const std::exception &error) {
            fetched = false;
            const QString why = redactUrl(userFacingMessage(error));
            qCWarning(logSync).noquote()
                << QStringLiteral("Cache sync could not fetch a chat again; it stays marked: %1").arg(why);
        }
        if (!self)
            co_return;
        if (!fetched) {
            m_refetch.addMessages(chatId, since);
            m_pullFailed = true;
        }
    }
}

QCoro::Task<> NuvraChatCacheSyncEngine::refetchChatMessages(QString chatId, QDateTime since)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    for (int limit = defaultMessageLimit;; limit = std::min(limit * 4, kLongestRefetchPage)) {
        auto pull = pullChatPage(chatId, limit);
        const QList<NuvraChatMessage> messages = co_await std::move(pull);
        if (!self || !since.isValid() || messages.size() < limit)
            co_return;
        const bool reached = std::any_of(messages.cbegin(), messages.cend(), [&since](const NuvraChatMessage &message) {
            return detail::hasUsableTime(message.timestamp) && message.timestamp <= since;
        });
        if (reached)
            co_return;
        if (limit >= kLongestRefetchPage) {
            // Longer than a page should be: the whole history comes again
            // as events, and merges over what the cache has.
            auto request = requestFullHistory();
            co_await std::move(request);
            co_return;
        }
    }
}

QCoro::Task<bool> NuvraChatCacheSyncEngine::restoreChatRows()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // The whole list: a chat whose row is missing may be old.
    auto fetch = m_dataApi.fetchChatPage(0);
    std::optional<NuvraChatChatPage> fetched;
    try {
        fetched = co_await std::move(fetch);
    } catch (...) {
    }
    if (!self)
        co_return false;
    if (!fetched) {
        m_pullFailed = true;
        co_return false;
    }
    auto write = m_db.transaction([db = &m_db, chats = fetched->chats](NuvraChatDbSession &session) {
        detail::NuvraChatCacheSyncWriter writer(session, *db);
        for (const NuvraChatChat &chat : chats)
            writer.upsertChat(chat);
    });
    auto stored = storePulled(std::move(write));
    co_await std::move(stored);
    co_return true;
}

} // namespace nuvra_chat
