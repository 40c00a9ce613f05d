#pragma once

#include "nuvra_chat_db_session.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace nuvra_chat
{

// When a database server checkpoints its write-ahead log, in log frames
// (pages).
struct NuvraChatDbCheckpointPolicy {
    // A log at least this long is checkpointed once no write has committed
    // for idleDelay.
    int idleFrames = 1000;
    std::chrono::milliseconds idleDelay{100};
    // A log this long is checkpointed after the job that took it there, even
    // while jobs keep coming: the log stays bounded.
    int boundFrames = 65536;
};

// The one thread that owns the only connection to a database file. Clients
// post jobs, which run one at a time in order; after each job the tables it
// wrote (and committed) are reported to every change listener, on this
// thread. The connection is opened by the first job that needs it: the
// per-connection setup runs first, then the open hook that came with the job
// (schema creation and upgrades). A failed opening is kept: every later job
// fails with the same error.
//
// In write-ahead-log mode the server, not the commit, copies the log back
// into the file (a checkpoint, with its two flushes to the disk): SQLite's
// own checkpoint after the commit that crosses 1,000 pages is turned off,
// and the server runs a passive one once no write has committed for a short
// while, or at once after a job when the log has grown past a bound. A
// burst of writes thus commits without waiting for the disk; it costs a
// longer log, and commits since the last checkpoint are what a power
// failure may undo (synchronous = NORMAL), as before, only more of them
// during a burst.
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

    using CheckpointPolicy = NuvraChatDbCheckpointPolicy;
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

    static std::shared_ptr<NuvraChatDbServer> start(Options options, CheckpointPolicy checkpoints = {});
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
    NuvraChatDbServer(Options options, CheckpointPolicy checkpoints);
    void loop();
    static int walCommitted(void *server, sqlite3 *db, const char *schema, int frames);
    void checkpoint();
    void runJob(Job &job);
    void ensureOpen(const std::shared_ptr<const OpenHook> &hook);
    void dispatch(const QSet<QString> &tables);

    Options m_options;
    CheckpointPolicy m_checkpoints;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;

    // Touched on the database thread only.
    std::unique_ptr<NuvraChatSqliteConnection> m_connection;
    std::unique_ptr<NuvraChatDbSession> m_session;
    std::exception_ptr m_openError;
    // Frames in the main database's log after its last commit, as SQLite
    // reports them; 0 once checkpointed.
    int m_walFrames = 0;
    std::chrono::steady_clock::time_point m_lastCommit;

    std::mutex m_listenerMutex;
    std::map<quint64, std::shared_ptr<ChangeListener>> m_listeners;
    quint64 m_nextListener = 1;
};

} // namespace nuvra_chat
