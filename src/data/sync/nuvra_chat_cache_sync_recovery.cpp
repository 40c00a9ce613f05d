// The engine's way back after the storage failed: a pull whose own write
// failed runs again, and the chats of given-up writes are fetched again,
// their rows and their messages. The kept writes themselves are in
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
            notePullStorageFailure();
        }
        throw;
    }
}

// The pulls' writes: most store and return nothing, the account's returns
// the state it stored.
template QCoro::Task<void> NuvraChatCacheSyncEngine::storePulled<void>(QCoro::Task<void>);
template QCoro::Task<QString> NuvraChatCacheSyncEngine::storePulled<QString>(QCoro::Task<QString>);

void NuvraChatCacheSyncEngine::notePullStorageFailure()
{
    m_pullFailed = true;
    if (m_disposed || m_pullRetryTimer.isActive())
        return;
    const auto wait = m_timings.writeRetryDelay * (1 << std::clamp(m_pullStorageFailures++, 0, 5));
    qCWarning(logSync).noquote()
        << QStringLiteral("Cache sync could not store what it pulled; pulling again in %1 ms").arg(wait.count());
    m_pullRetryTimer.start(wait);
}

QCoro::Task<> NuvraChatCacheSyncEngine::reconcileMarkedChats()
{
    QPointer<NuvraChatCacheSyncEngine> self(this);
    // The chat rows first, so that the messages fetched below move their
    // chats forward.
    if (m_restoreChatRows && !m_disposed) {
        auto restore = restoreChatRows();
        try {
            co_await std::move(restore);
        } catch (const std::exception &error) {
            qCWarning(logSync).noquote() << QStringLiteral("Cache sync could not restore the chat list: %1")
                                                .arg(redactUrl(userFacingMessage(error)));
        }
        if (!self)
            co_return;
    }
    QStringList chatIds(m_chatsToReconcile.begin(), m_chatsToReconcile.end());
    chatIds.sort();
    for (const QString &chatId : std::as_const(chatIds)) {
        if (m_disposed)
            co_return;
        auto reconcile = reconcileChatMessages(chatId, defaultMessageLimit);
        bool fetched = true;
        try {
            co_await std::move(reconcile);
        } catch (const std::exception &error) {
            fetched = false;
            const QString why = redactUrl(userFacingMessage(error));
            qCWarning(logSync).noquote()
                << QStringLiteral("Cache sync could not fetch a chat again; it stays marked: %1").arg(why);
        }
        if (!self)
            co_return;
        if (fetched)
            m_chatsToReconcile.remove(chatId);
    }
}

QCoro::Task<> NuvraChatCacheSyncEngine::restoreChatRows()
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
        co_return;
    if (!fetched) {
        m_pullFailed = true;
        co_return;
    }
    auto write = m_db.transaction([db = &m_db, chats = fetched->chats](NuvraChatDbSession &session) {
        detail::NuvraChatCacheSyncWriter writer(session, *db);
        for (const NuvraChatChat &chat : chats)
            writer.upsertChat(chat);
    });
    auto stored = storePulled(std::move(write));
    co_await std::move(stored);
    if (self)
        m_restoreChatRows = false;
}

} // namespace nuvra_chat
