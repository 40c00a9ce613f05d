#include "nuvra_chat_encrypted_server.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_startup_trace.h"
#include "database/sqlite/nuvra_chat_db_server.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "nuvra_chat_encrypted_connection.h"

#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

namespace nuvra_chat
{

namespace
{

std::mutex g_timingsMutex;
detail::CacheServerTimings g_timings;

detail::CacheServerTimings timings()
{
    std::lock_guard lock(g_timingsMutex);
    return g_timings;
}

class ServerControl;

// A cache server: it takes the connect name, prepares the file, then serves
// it through a database thread until its last client leaves. It lives in
// this process's memory, so "alive" means "not ended": it cannot vanish
// without passing through end() or its last client's release.
class EncryptedServer final : public NuvraChatCacheConnectPort, public std::enable_shared_from_this<EncryptedServer>
{
public:
    static std::shared_ptr<EncryptedServer> create();

    QCoro::Task<Result> connect(std::optional<int> timeoutMs) override;

    const std::shared_ptr<ServerControl> &control() const { return m_control; }
    bool isAlive();
    void serve(std::shared_ptr<NuvraChatDbServer> server);
    // Failed to start or lost the race for the name.
    void end();

private:
    enum class State { preparing, serving, ended };

    void whenSettled(std::function<void(bool)> waiter);
    std::shared_ptr<NuvraChatCacheConnection> attach();
    void detach();
    void settle(State state);
    void removeNames();

    std::shared_ptr<ServerControl> m_control;
    std::mutex m_mutex;
    State m_state = State::preparing;
    std::vector<std::function<void(bool)>> m_waiters;
    std::shared_ptr<NuvraChatDbServer> m_server;
    int m_clients = 0;
};

// The liveness endpoint of a server; it does not keep the server alive.
class ServerControl final : public NuvraChatControlPort
{
public:
    explicit ServerControl(std::weak_ptr<EncryptedServer> server) : m_server(std::move(server)) {}

    void ping(std::function<void()> reply) override
    {
        if (auto server = m_server.lock(); server && server->isAlive())
            reply();
    }

private:
    std::weak_ptr<EncryptedServer> m_server;
};

std::shared_ptr<EncryptedServer> EncryptedServer::create()
{
    auto server = std::make_shared<EncryptedServer>();
    server->m_control = std::make_shared<ServerControl>(server);
    return server;
}

bool EncryptedServer::isAlive()
{
    std::lock_guard lock(m_mutex);
    return m_state != State::ended;
}

QCoro::Task<NuvraChatCacheConnectPort::Result> EncryptedServer::connect(std::optional<int> timeoutMs)
{
    const auto self = shared_from_this();
    const Completion<Outcome> settled;
    whenSettled([settled](bool serving) { settled.complete(serving ? Outcome::connected : Outcome::closed); });
    if (timeoutMs)
        QTimer::singleShot(*timeoutMs, [settled] { settled.complete(Outcome::timedOut); });
    const Outcome outcome = co_await settled.wait();
    if (outcome != Outcome::connected)
        co_return Result{outcome, {}};
    // The last client may have left between the answer and now.
    auto connection = self->attach();
    co_return connection ? Result{Outcome::connected, std::move(connection)} : Result{};
}

void EncryptedServer::whenSettled(std::function<void(bool)> waiter)
{
    std::unique_lock lock(m_mutex);
    if (m_state == State::preparing) {
        m_waiters.push_back(std::move(waiter));
        return;
    }
    const bool serving = m_state == State::serving;
    lock.unlock();
    waiter(serving);
}

void EncryptedServer::serve(std::shared_ptr<NuvraChatDbServer> server)
{
    {
        std::lock_guard lock(m_mutex);
        m_server = std::move(server);
    }
    settle(State::serving);
}

void EncryptedServer::end()
{
    settle(State::ended);
}

void EncryptedServer::settle(State state)
{
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::preparing)
            return;
        m_state = state;
        waiters.swap(m_waiters);
    }
    for (const auto &waiter : waiters)
        waiter(state == State::serving);
}

std::shared_ptr<NuvraChatCacheConnection> EncryptedServer::attach()
{
    std::lock_guard lock(m_mutex);
    if (m_state != State::serving)
        return {};
    ++m_clients;
    auto self = shared_from_this();
    return std::make_shared<NuvraChatCacheConnection>(m_server, [self] { self->detach(); });
}

void EncryptedServer::detach()
{
    std::shared_ptr<NuvraChatDbServer> released;
    std::lock_guard lock(m_mutex);
    if (--m_clients > 0 || m_state != State::serving)
        return;
    // The names go before the server counts as ended, so that a client that
    // finds it closed and looks again finds no name and starts a new one.
    removeNames();
    m_state = State::ended;
    released = std::move(m_server);
}

void EncryptedServer::removeNames()
{
    NuvraChatPortRegistry::removeNameIfOwnedBy(QString::fromLatin1(kNuvraChatCacheServerName), this);
    NuvraChatPortRegistry::removeNameIfOwnedBy(QString::fromLatin1(kNuvraChatCacheControlName), m_control.get());
}

struct SpawnMessage {
    QString passphrase;
    QString path;
};

// The first answer of a starting server: its connect port when it serves,
// its error text when it failed, neither when it lost the race for the name.
struct SpawnResponse {
    std::shared_ptr<NuvraChatCacheConnectPort> port;
    std::optional<QString> error;
    // A cache that cannot be read now (NuvraChatCacheUnavailableError): the
    // client fails with it, so that its cause reaches the app.
    std::exception_ptr unavailable;
};

SpawnResponse encryptedServerEntrypoint(const SpawnMessage &message)
{
    auto server = EncryptedServer::create();
    const QString serverName = QString::fromLatin1(kNuvraChatCacheServerName);
    const QString controlName = QString::fromLatin1(kNuvraChatCacheControlName);
    if (!NuvraChatPortRegistry::registerPort(serverName, server)) {
        server->end();
        return {};
    }
    try {
        if (const auto hook = timings().beforePrepare)
            hook();
        // Held until the server's connection has read the file with the
        // same keys, so that a start stretches the passphrase once.
        markStartupPhase("cache: stretching the key");
        auto proved = std::make_shared<std::unique_ptr<NuvraChatSqliteConnection>>(
            ensureEncryptedDatabase(message.path, message.passphrase));
        markStartupPhase("cache: key stretched, file read");
        NuvraChatDbServer::Options options;
        options.path = message.path;
        options.vfs = cacheCipherVfs();
        options.setup = [passphrase = message.passphrase, proved](NuvraChatSqliteConnection &connection) {
            detail::configureEncryptedSqlite(connection, passphrase);
            configureNuvraChatCacheConnection(connection);
            // The checkpoint connection is set up here too, later: only the
            // serving connection's is a step of the start.
            if (*proved) {
                proved->reset();
                markStartupPhase("cache: serving connection set up");
            }
        };
        auto database = NuvraChatDbServer::start(std::move(options));
        // The control name is taken before the first client can connect:
        // a server can only shut down after that, and it then removes both
        // names, never leaving a control name behind that nobody answers.
        NuvraChatPortRegistry::removeName(controlName);
        NuvraChatPortRegistry::registerPort(controlName, server->control());
        server->serve(std::move(database));
        return {server, std::nullopt, nullptr};
    } catch (...) {
        const QString text = userFacingMessage(std::current_exception());
        NuvraChatPortRegistry::removeNameIfOwnedBy(serverName, server.get());
        NuvraChatPortRegistry::removeNameIfOwnedBy(controlName, server->control().get());
        server->end();
        std::exception_ptr unavailable;
        try {
            throw;
        } catch (const NuvraChatCacheUnavailableError &) {
            unavailable = std::current_exception();
        } catch (...) {
        }
        return {{}, text, unavailable};
    }
}

QCoro::Task<SpawnResponse> spawnServer(SpawnMessage message)
{
    co_return co_await QtConcurrent::run(QThreadPool::globalInstance(), encryptedServerEntrypoint, std::move(message));
}

} // namespace

NuvraChatCacheConnection::NuvraChatCacheConnection(std::shared_ptr<NuvraChatDbServer> server,
                                                   std::function<void()> release)
    : m_server(std::move(server)), m_release(std::move(release))
{
}

NuvraChatCacheConnection::~NuvraChatCacheConnection()
{
    disconnect();
}

void NuvraChatCacheConnection::disconnect()
{
    std::function<void()> release;
    {
        std::lock_guard lock(m_mutex);
        release = std::exchange(m_release, {});
    }
    if (release)
        release();
}

QCoro::Task<bool> pingWithTimeout(std::shared_ptr<NuvraChatControlPort> port, int timeoutMs)
{
    const Completion<bool> answered;
    port->ping([answered] { answered.complete(true); });
    QTimer::singleShot(timeoutMs, [answered] { answered.complete(false); });
    co_return co_await answered.wait();
}

QCoro::Task<std::shared_ptr<NuvraChatCacheConnection>> sharedEncryptedNativeConnection(QString path, QString passphrase)
{
    const QString serverName = QString::fromLatin1(kNuvraChatCacheServerName);
    const QString controlName = QString::fromLatin1(kNuvraChatCacheControlName);
    for (;;) {
        const detail::CacheServerTimings limits = timings();
        if (const auto found = NuvraChatPortRegistry::lookup(serverName)) {
            const auto port = std::dynamic_pointer_cast<NuvraChatCacheConnectPort>(found);
            if (!port) {
                NuvraChatPortRegistry::removeNameIfOwnedBy(serverName, found.get());
                continue;
            }
            auto result = co_await port->connect(limits.connectTimeoutMs);
            if (result.outcome == NuvraChatCacheConnectPort::Outcome::connected)
                co_return std::move(result.connection);
            if (result.outcome == NuvraChatCacheConnectPort::Outcome::closed)
                continue;
            // Timed out: either still preparing the file (no control name
            // yet), busy, or gone without removing its name.
            const auto control =
                std::dynamic_pointer_cast<NuvraChatControlPort>(NuvraChatPortRegistry::lookup(controlName));
            if (!control)
                continue;
            if (!co_await pingWithTimeout(control, limits.pingTimeoutMs))
                NuvraChatPortRegistry::removeNameIfOwnedBy(serverName, port.get());
            continue;
        }
        // A named message: temporaries inside a co_await expression are
        // not reliably destroyed once by this compiler.
        SpawnMessage message;
        message.passphrase = passphrase;
        message.path = path;
        const SpawnResponse response = co_await spawnServer(std::move(message));
        if (response.port) {
            auto result = co_await response.port->connect(std::nullopt);
            if (result.outcome == NuvraChatCacheConnectPort::Outcome::connected)
                co_return std::move(result.connection);
            continue;
        }
        if (response.unavailable)
            std::rethrow_exception(response.unavailable);
        if (response.error)
            throw StateError(*response.error);
        // The server lost the race for the name: look again.
    }
}

namespace detail
{

void setCacheServerTimingsForTesting(CacheServerTimings value)
{
    std::lock_guard lock(g_timingsMutex);
    g_timings = std::move(value);
}

} // namespace detail

} // namespace nuvra_chat
