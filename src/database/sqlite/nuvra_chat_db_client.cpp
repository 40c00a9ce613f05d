/*
 * Closes a client and wraps raw SQL as jobs for the database server. The SQL calls pack their
 * arguments into a closure for run() or watchQuery(). Closing first marks the client closed, which
 * makes run() refuse new work, then shuts the watches down, waits for posted jobs and last runs
 * the close hook, so that a shared connection is given up after this client's jobs.
 */
#include "nuvra_chat_db_client.h"

namespace nuvra_chat
{

NuvraChatDbClient::NuvraChatDbClient(std::shared_ptr<NuvraChatDbServer> server, NuvraChatDbServer::OpenHook openHook)
    : m_server(std::move(server)), m_openHook(std::make_shared<const NuvraChatDbServer::OpenHook>(std::move(openHook)))
{
}

NuvraChatDbClient::~NuvraChatDbClient()
{
    close();
}

void NuvraChatDbClient::close()
{
    if (m_closed.exchange(true))
        return;
    std::vector<std::weak_ptr<detail::DbWatchBase>> watches;
    {
        std::lock_guard lock(m_watchMutex);
        watches.swap(m_watches);
    }
    for (const auto &weak : watches) {
        if (auto watch = weak.lock())
            watch->shutdown();
    }
    // Returns at once on the database or reader thread, which would otherwise wait for itself.
    m_server->waitForPostedJobs();
    runCloseHook();
}

void NuvraChatDbClient::setCloseHook(std::function<void()> hook)
{
    {
        std::lock_guard lock(m_closeHookMutex);
        m_closeHook = std::move(hook);
    }
    if (m_closed)
        runCloseHook();
}

void NuvraChatDbClient::runCloseHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_closeHookMutex);
        // Taking the hook out under the lock makes it run once even when close() and
        // setCloseHook() both get here.
        hook = std::exchange(m_closeHook, {});
    }
    if (hook)
        hook();
}

void NuvraChatDbClient::track(const std::shared_ptr<detail::DbWatchBase> &watch)
{
    std::lock_guard lock(m_watchMutex);
    // Streams that are gone leave expired entries, dropped here so that the list does not grow
    // with each watchQuery().
    std::erase_if(m_watches, [](const auto &weak) { return weak.expired(); });
    m_watches.push_back(watch);
}

QCoro::Task<std::vector<QueryRow>> NuvraChatDbClient::customSelect(QString sql, std::vector<SqlValue> variables)
{
    // The closure holds copies, since the job may run after this call has returned.
    return run([sql, variables](NuvraChatDbSession &session) { return session.customSelect(sql, variables); });
}

QCoro::Task<> NuvraChatDbClient::customStatement(QString sql, std::vector<SqlValue> variables)
{
    return run([sql, variables](NuvraChatDbSession &session) { session.customStatement(sql, variables); });
}

QCoro::Task<qint64> NuvraChatDbClient::customUpdate(QString sql, std::vector<SqlValue> variables, QSet<QString> updates)
{
    return run([sql, variables, updates](NuvraChatDbSession &session) {
        return session.customUpdate(sql, variables, updates);
    });
}

Stream<std::vector<QueryRow>> NuvraChatDbClient::watchCustomSelect(QString sql, std::vector<SqlValue> variables,
                                                                   QSet<QString> readsFrom)
{
    return watchQuery<std::vector<QueryRow>>(std::move(readsFrom), [sql, variables](NuvraChatDbSession &session) {
        return session.customSelect(sql, variables);
    });
}

} // namespace nuvra_chat
