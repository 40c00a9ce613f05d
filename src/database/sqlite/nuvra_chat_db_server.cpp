#include "nuvra_chat_db_server.h"

#include <sqlite3.h>

#include <cstring>
#include <future>
#include <thread>

namespace nuvra_chat
{

std::shared_ptr<NuvraChatDbServer> NuvraChatDbServer::start(Options options, CheckpointPolicy checkpoints)
{
    // The last reference can go away inside a job, on the database thread
    // itself (a watch re-run holds one briefly). The loop is still running on
    // the object then, so it is ended and freed from another thread, which
    // waits for the loop to finish first.
    return std::shared_ptr<NuvraChatDbServer>(new NuvraChatDbServer(std::move(options), checkpoints),
                                              [](NuvraChatDbServer *server) {
                                                  if (server->isDatabaseThread())
                                                      std::thread([server] { delete server; }).detach();
                                                  else
                                                      delete server;
                                              });
}

NuvraChatDbServer::NuvraChatDbServer(Options options, CheckpointPolicy checkpoints)
    : m_options(std::move(options)), m_checkpoints(checkpoints)
{
    m_thread = std::thread([this] { loop(); });
}

NuvraChatDbServer::~NuvraChatDbServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Never the database thread itself: the deleter of start() sees to that.
    if (m_thread.joinable())
        m_thread.join();
}

void NuvraChatDbServer::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

bool NuvraChatDbServer::isDatabaseThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void NuvraChatDbServer::waitForPostedJobs()
{
    if (isDatabaseThread())
        return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    Job barrier;
    barrier.withoutConnection = [done] { done->set_value(); };
    post(std::move(barrier));
    future.wait();
}

quint64 NuvraChatDbServer::addChangeListener(ChangeListener listener)
{
    std::lock_guard lock(m_listenerMutex);
    const quint64 id = m_nextListener++;
    m_listeners.emplace(id, std::make_shared<ChangeListener>(std::move(listener)));
    return id;
}

void NuvraChatDbServer::removeChangeListener(quint64 id)
{
    std::lock_guard lock(m_listenerMutex);
    m_listeners.erase(id);
}

void NuvraChatDbServer::loop()
{
    for (;;) {
        Job job;
        bool checkpointNow = false;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] { return m_stopping || !m_jobs.empty(); };
            if (m_walFrames >= m_checkpoints.idleFrames && m_walFrames > 0) {
                // Due once no write has committed for the delay: reads in
                // between do not put it off, so a steady stream of them
                // cannot starve it.
                const auto due = m_lastCommit + m_checkpoints.idleDelay;
                checkpointNow = !m_wake.wait_until(lock, due, ready) || std::chrono::steady_clock::now() >= due;
            } else {
                m_wake.wait(lock, ready);
            }
            if (!checkpointNow) {
                if (m_jobs.empty())
                    break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
        }
        if (checkpointNow)
            checkpoint();
        else
            runJob(job);
    }
    m_session.reset();
    m_connection.reset();
}

void NuvraChatDbServer::runJob(Job &job)
{
    try {
        if (job.withoutConnection) {
            job.withoutConnection();
        } else {
            ensureOpen(job.openHook);
            job.run(*m_session);
        }
    } catch (...) {
        if (job.fail)
            job.fail(std::current_exception());
    }
    if (m_session) {
        const QSet<QString> updates = m_session->takeCommittedUpdates();
        if (!updates.isEmpty())
            dispatch(updates);
    }
    if (m_walFrames >= m_checkpoints.boundFrames)
        checkpoint();
}

int NuvraChatDbServer::walCommitted(void *server, sqlite3 *, const char *schema, int frames)
{
    if (std::strcmp(schema, "main") == 0) {
        auto *self = static_cast<NuvraChatDbServer *>(server);
        self->m_walFrames = frames;
        self->m_lastCommit = std::chrono::steady_clock::now();
    }
    return SQLITE_OK;
}

void NuvraChatDbServer::checkpoint()
{
    // Tried once per log length: a checkpoint that cannot finish (a
    // transaction a job left open) waits for the next commit.
    m_walFrames = 0;
    if (!m_connection || !m_connection->inAutocommit())
        return;
    // Passive: it copies what it can and never waits for, or blocks,
    // anyone else. A failure leaves the log as it is, to be copied later.
    sqlite3_wal_checkpoint_v2(m_connection->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void NuvraChatDbServer::ensureOpen(const std::shared_ptr<const OpenHook> &hook)
{
    if (m_openError)
        std::rethrow_exception(m_openError);
    if (m_session)
        return;
    try {
        m_connection = NuvraChatSqliteConnection::open(m_options.path, m_options.vfs);
        if (m_options.setup)
            m_options.setup(*m_connection);
        // After the setup, whose pragmas choose the journal: this hook
        // replaces SQLite's checkpoint at commit (see the class comment).
        sqlite3_wal_hook(m_connection->handle(), &NuvraChatDbServer::walCommitted, this);
        m_session = std::make_unique<NuvraChatDbSession>(*m_connection);
        if (hook && *hook)
            (*hook)(*m_session);
    } catch (...) {
        m_openError = std::current_exception();
        m_session.reset();
        m_connection.reset();
        throw;
    }
}

void NuvraChatDbServer::dispatch(const QSet<QString> &tables)
{
    std::vector<std::shared_ptr<ChangeListener>> listeners;
    {
        std::lock_guard lock(m_listenerMutex);
        for (const auto &[id, listener] : m_listeners)
            listeners.push_back(listener);
    }
    for (const auto &listener : listeners)
        (*listener)(tables);
}

} // namespace nuvra_chat
