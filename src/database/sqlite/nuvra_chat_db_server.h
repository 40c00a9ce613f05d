#pragma once

#include "nuvra_chat_db_session.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace nuvra_chat
{

// The one thread that owns the only connection to a database file. Clients
// post jobs, which run one at a time in order; after each job the tables it
// wrote (and committed) are reported to every change listener, on this
// thread. The connection is opened by the first job that needs it: the
// per-connection setup runs first, then the open hook that came with the job
// (schema creation and upgrades). A failed opening is kept: every later job
// fails with the same error.
class NuvraChatDbServer
{
public:
    struct Options {
        QString path;
        // A registered SQLite VFS to open the file with (empty: the default).
        QByteArray vfs;
        // Runs on every new connection before any other statement (keys,
        // pragmas).
        std::function<void(NuvraChatSqliteConnection &)> setup;
    };

    using OpenHook = std::function<void(NuvraChatDbSession &)>;
    using ChangeListener = std::function<void(const QSet<QString> &)>;

    struct Job {
        std::function<void(NuvraChatDbSession &)> run;
        // Called instead of run when the connection cannot be opened, and
        // with whatever run throws.
        std::function<void(std::exception_ptr)> fail;
        std::shared_ptr<const OpenHook> openHook;
        // A job that does not touch the database (a barrier) sets this
        // instead of run; the connection is not opened for it.
        std::function<void()> withoutConnection;
    };

    static std::shared_ptr<NuvraChatDbServer> start(Options options);
    // Runs the jobs already posted, closes the connection and ends the thread.
    ~NuvraChatDbServer();
    NuvraChatDbServer(const NuvraChatDbServer &) = delete;
    NuvraChatDbServer &operator=(const NuvraChatDbServer &) = delete;

    const QString &path() const { return m_options.path; }
    void post(Job job);
    bool isDatabaseThread() const;
    // Blocks until every job posted before has run (not from the database
    // thread itself).
    void waitForPostedJobs();

    quint64 addChangeListener(ChangeListener listener);
    void removeChangeListener(quint64 id);

private:
    explicit NuvraChatDbServer(Options options);
    void loop();
    void runJob(Job &job);
    void ensureOpen(const std::shared_ptr<const OpenHook> &hook);
    void dispatch(const QSet<QString> &tables);

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;

    // Touched on the database thread only.
    std::unique_ptr<NuvraChatSqliteConnection> m_connection;
    std::unique_ptr<NuvraChatDbSession> m_session;
    std::exception_ptr m_openError;

    std::mutex m_listenerMutex;
    std::map<quint64, std::shared_ptr<ChangeListener>> m_listeners;
    quint64 m_nextListener = 1;
};

} // namespace nuvra_chat
