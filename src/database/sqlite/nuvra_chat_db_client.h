#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_stream.h"
#include "nuvra_chat_db_server.h"

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace nuvra_chat
{

namespace detail
{

// Which thread a watch's runs go to: the database thread's queue, or the
// reader's (NuvraChatDbServer::postRead) for what the user waits for.
enum class DbReads { queued, interactive };

class DbWatchBase
{
public:
    virtual ~DbWatchBase() = default;
    virtual void shutdown() = 0;
};

// One watched query. While listened to it re-runs on the database thread
// (an interactive one on the reader) after every committed write to a table
// it declares. Re-runs coalesce: one may be queued at a time, and a queued
// run already sees every write that committed before it starts, so a burst
// of writes costs few runs and the last value always arrives. On the reader
// a write can commit while a run reads: the run is no longer queued by then,
// so the write queues the next run, which the reader serves after it.
template <typename R> class DbWatch final : public DbWatchBase, public std::enable_shared_from_this<DbWatch<R>>
{
public:
    DbWatch(std::weak_ptr<NuvraChatDbServer> server, std::shared_ptr<const NuvraChatDbServer::OpenHook> openHook,
            QSet<QString> tables, std::function<R(NuvraChatDbSession &)> query, DbReads reads = DbReads::queued)
        : m_server(std::move(server)), m_openHook(std::move(openHook)), m_tables(std::move(tables)),
          m_query(std::move(query)), m_reads(reads)
    {
    }

    std::weak_ptr<StreamCore<R>> core;

    void start()
    {
        auto self = this->shared_from_this();
        std::lock_guard lock(m_mutex);
        auto server = m_server.lock();
        if (m_shutdown || m_active || !server)
            return;
        m_keepAlive = core.lock();
        m_active = true;
        std::weak_ptr<DbWatch> weak = self;
        m_listenerId = server->addChangeListener([weak](const QSet<QString> &tables) {
            if (auto watch = weak.lock(); watch && watch->m_active && tables.intersects(watch->m_tables))
                watch->schedule();
        });
        schedule();
    }

    void stop()
    {
        auto self = this->shared_from_this();
        std::shared_ptr<StreamCore<R>> released;
        std::lock_guard lock(m_mutex);
        if (!m_active)
            return;
        m_active = false;
        if (auto server = m_server.lock())
            server->removeChangeListener(m_listenerId);
        released = std::move(m_keepAlive);
    }

    void shutdown() override
    {
        auto self = this->shared_from_this();
        {
            std::lock_guard lock(m_mutex);
            m_shutdown = true;
        }
        if (auto stream = core.lock())
            stream->close();
        stop();
    }

private:
    void schedule()
    {
        if (m_queued.exchange(true))
            return;
        auto server = m_server.lock();
        if (!server) {
            m_queued = false;
            return;
        }
        NuvraChatDbServer::Job job;
        job.openHook = m_openHook;
        auto self = this->shared_from_this();
        job.run = [self](NuvraChatDbSession &session) {
            self->m_queued = false;
            if (!self->m_active)
                return;
            R value = self->m_query(session);
            if (auto stream = self->core.lock())
                stream->add(value);
        };
        job.fail = [self](std::exception_ptr error) {
            self->m_queued = false;
            if (!self->m_active)
                return;
            if (auto stream = self->core.lock())
                stream->addError(error);
        };
        if (m_reads == DbReads::interactive)
            server->postRead(std::move(job));
        else
            server->post(std::move(job));
    }

    std::weak_ptr<NuvraChatDbServer> m_server;
    std::shared_ptr<const NuvraChatDbServer::OpenHook> m_openHook;
    QSet<QString> m_tables;
    std::function<R(NuvraChatDbSession &)> m_query;
    DbReads m_reads;

    std::mutex m_mutex;
    std::shared_ptr<StreamCore<R>> m_keepAlive; // the stream lives while listened to
    quint64 m_listenerId = 0;
    bool m_shutdown = false;
    std::atomic_bool m_active = false;
    std::atomic_bool m_queued = false;
};

} // namespace detail

// A client of a database server: runs work on the database thread and
// awaits its result, and makes watched queries. Typed statements name table
// objects that the client (its derived class) owns; close() waits for the
// client's posted work so that none outlives them.
class NuvraChatDbClient
{
public:
    explicit NuvraChatDbClient(std::shared_ptr<NuvraChatDbServer> server, NuvraChatDbServer::OpenHook openHook = {});
    virtual ~NuvraChatDbClient();
    NuvraChatDbClient(const NuvraChatDbClient &) = delete;
    NuvraChatDbClient &operator=(const NuvraChatDbClient &) = delete;

    // Ends every watch (its listeners get done) and waits for posted work.
    void close();
    bool isClosed() const { return m_closed; }
    // Runs once, at the end of close() (at once when already closed): the
    // owner of a connection shared with other clients releases it there.
    void setCloseHook(std::function<void()> hook);

    // Runs fn(session) on the database thread.
    template <typename F> auto run(F fn) -> QCoro::Task<std::invoke_result_t<F &, NuvraChatDbSession &>>
    {
        using R = std::invoke_result_t<F &, NuvraChatDbSession &>;
        Completion<R> done;
        if (m_closed) {
            done.fail(std::make_exception_ptr(StateError(QStringLiteral("The database is closed"))));
            return done.wait();
        }
        NuvraChatDbServer::Job job;
        job.openHook = m_openHook;
        job.run = [done, fn = std::move(fn)](NuvraChatDbSession &session) mutable {
            if constexpr (std::is_void_v<R>) {
                fn(session);
                done.complete();
            } else {
                done.complete(fn(session));
            }
        };
        job.fail = [done](std::exception_ptr error) { done.fail(error); };
        m_server->post(std::move(job));
        return done.wait();
    }

    // Runs fn(session) in one transaction on the database thread; the
    // table-change reports of its writes go out when it commits. A
    // transaction that only reads may begin deferred.
    template <typename F>
    auto transaction(F fn, NuvraChatTransactionBegin begin = NuvraChatTransactionBegin::immediate)
        -> QCoro::Task<std::invoke_result_t<F &, NuvraChatDbSession &>>
    {
        return run([fn = std::move(fn), begin](NuvraChatDbSession &session) mutable {
            return session.transaction(fn, begin);
        });
    }

    template <typename T> QCoro::Task<std::vector<typename T::Row>> get(SelectStatement<T> statement)
    {
        return run([statement](NuvraChatDbSession &session) { return session.get(statement); });
    }
    template <typename T> QCoro::Task<std::optional<typename T::Row>> getSingleOrNull(SelectStatement<T> statement)
    {
        return run([statement](NuvraChatDbSession &session) { return session.getSingleOrNull(statement); });
    }
    template <typename T> QCoro::Task<typename T::Row> getSingle(SelectStatement<T> statement)
    {
        return run([statement](NuvraChatDbSession &session) { return session.getSingle(statement); });
    }
    template <typename T>
    QCoro::Task<qint64> insert(const T &table, typename T::Companion row, InsertMode mode = InsertMode::insert)
    {
        return run([&table, row, mode](NuvraChatDbSession &session) { return session.insert(table, row, mode); });
    }
    template <typename T> QCoro::Task<qint64> insertOnConflictUpdate(const T &table, typename T::Companion row)
    {
        return run([&table, row](NuvraChatDbSession &session) { return session.insertOnConflictUpdate(table, row); });
    }
    template <typename T> QCoro::Task<qint64> write(UpdateStatement<T> statement, typename T::Companion row)
    {
        return run([statement, row](NuvraChatDbSession &session) { return session.write(statement, row); });
    }
    template <typename T> QCoro::Task<qint64> go(DeleteStatement<T> statement)
    {
        return run([statement](NuvraChatDbSession &session) { return session.go(statement); });
    }

    QCoro::Task<std::vector<QueryRow>> customSelect(QString sql, std::vector<SqlValue> variables = {});
    QCoro::Task<> customStatement(QString sql, std::vector<SqlValue> variables = {});
    QCoro::Task<qint64> customUpdate(QString sql, std::vector<SqlValue> variables, QSet<QString> updates);

    // A stream that runs query now and again after every committed write to
    // one of the tables; values arrive on each listener's thread. An
    // interactive one (what the user waits for: a chat's messages, the chat
    // list) runs on the server's reader, beside the database thread's jobs
    // (see NuvraChatDbServer::postRead); its query must only read.
    template <typename R>
    Stream<R> watchQuery(QSet<QString> readsFrom, std::function<R(NuvraChatDbSession &)> query,
                         detail::DbReads reads = detail::DbReads::queued)
    {
        auto core = std::make_shared<detail::StreamCore<R>>();
        // A second listener gets the latest value at once.
        core->replayLast = true;
        auto watch =
            std::make_shared<detail::DbWatch<R>>(m_server, m_openHook, std::move(readsFrom), std::move(query), reads);
        watch->core = core;
        core->onListen = [watch] { watch->start(); };
        core->onCancel = [watch] { watch->stop(); };
        if (m_closed)
            watch->shutdown();
        else
            track(watch);
        return Stream<R>(core);
    }

    template <typename T>
    Stream<std::vector<typename T::Row>> watch(SelectStatement<T> statement,
                                               detail::DbReads reads = detail::DbReads::queued)
    {
        return watchQuery<std::vector<typename T::Row>>(
            {statement.table().actualTableName()},
            [statement](NuvraChatDbSession &session) { return session.get(statement); }, reads);
    }
    template <typename T> Stream<std::optional<typename T::Row>> watchSingleOrNull(SelectStatement<T> statement)
    {
        return watchQuery<std::optional<typename T::Row>>(
            {statement.table().actualTableName()},
            [statement](NuvraChatDbSession &session) { return session.getSingleOrNull(statement); });
    }
    Stream<std::vector<QueryRow>> watchCustomSelect(QString sql, std::vector<SqlValue> variables,
                                                    QSet<QString> readsFrom);

    // A stream that gives one value to each listener and then ends; for
    // inputs that need no query.
    template <typename R> static Stream<R> singleValue(R value)
    {
        auto core = std::make_shared<detail::StreamCore<R>>();
        // The stream ends with its first listener; later ones get the kept
        // value before their done.
        core->replayLast = true;
        std::weak_ptr<detail::StreamCore<R>> weak = core;
        core->onListen = [weak, value] {
            if (auto stream = weak.lock()) {
                stream->add(value);
                stream->close();
            }
        };
        return Stream<R>(core);
    }

    // The database thread's figures since the last call (benchmarks).
    NuvraChatDbServerStats takeServerStats() { return m_server->takeStats(); }

protected:
    const std::shared_ptr<NuvraChatDbServer> &server() const { return m_server; }

    // An already-known result, for inputs that need no statement.
    template <typename R> static QCoro::Task<R> singleResult(R value) { co_return value; }
    static QCoro::Task<> singleResult() { co_return; }

private:
    void track(const std::shared_ptr<detail::DbWatchBase> &watch);
    void runCloseHook();

    std::shared_ptr<NuvraChatDbServer> m_server;
    std::shared_ptr<const NuvraChatDbServer::OpenHook> m_openHook;
    std::atomic_bool m_closed = false;
    std::mutex m_closeHookMutex;
    std::function<void()> m_closeHook;
    std::mutex m_watchMutex;
    std::vector<std::weak_ptr<detail::DbWatchBase>> m_watches;
};

} // namespace nuvra_chat
