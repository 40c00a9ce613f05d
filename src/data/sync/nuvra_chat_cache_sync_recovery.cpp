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

QCoro::Task<bool> NuvraChatCacheSyncEngine::refetchMarked(bool detail::NuvraChatRefetchScope::*mark,
                                                          std::function<QCoro::Task<bool>()> fetch, QString what)
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // Taken off before the fetch and put back should it fail, so that a
    // mark set again meanwhile stays.
    m_refetch.*mark = false;
    bool done = false;
    try {
        auto running = fetch();
        done = co_await std::move(running);
    } catch (const std::exception &error) {
        qCWarning(logSync).noquote()
            << QStringLiteral("Cache sync could not store %1 again: %2").arg(what, redactUrl(userFacingMessage(error)));
    }
    if (self && !done)
        m_refetch.*mark = true;
    co_return done;
}

QCoro::Task<bool> NuvraChatCacheSyncEngine::refetchAccount()
{
    auto account = fetchAndStoreAccountState();
    co_return co_await std::move(account) != AccountPull::notFetched;
}

QCoro::Task<> NuvraChatCacheSyncEngine::refetchGivenUp()
{
    using Scope = detail::NuvraChatRefetchScope;
    QPointer<NuvraChatCacheSyncEngine> self(this);
    if (m_refetch.chatRows && !m_disposed) {
        auto rows = refetchMarked(
            &Scope::chatRows, [this] { return restoreChatRows(); }, QStringLiteral("the chat list"));
        const bool restored = co_await std::move(rows);
        // Without the rows nothing more now: the next pull comes back here.
        if (!self || !restored)
            co_return;
    }
    if (m_refetch.account && !m_disposed) {
        auto account = refetchMarked(
            &Scope::account, [this] { return refetchAccount(); }, QStringLiteral("the account"));
        co_await std::move(account);
        if (!self)
            co_return;
    }
    if (m_refetch.contacts && !m_disposed) {
        auto contacts = refetchMarked(
            &Scope::contacts, [this] { return reconcileContacts(); }, QStringLiteral("the contacts"));
        co_await std::move(contacts);
        if (!self)
            co_return;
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
