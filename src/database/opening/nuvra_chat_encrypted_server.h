#pragma once

#include "nuvra_chat_port_registry.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nuvra_chat
{

class NuvraChatDbServer;

// Registry names of the process's cache server: its connect endpoint and
// its liveness endpoint.
inline constexpr char kNuvraChatCacheServerName[] = "cache-db/nuvra_chat_cache";
inline constexpr char kNuvraChatCacheControlName[] = "cache-db/nuvra_chat_cache/control";

// One client's share of the process's cache server. The database object
// built over it releases it when closed; the server shuts down and frees
// its names when the last share is released.
class NuvraChatCacheConnection
{
public:
    NuvraChatCacheConnection(std::shared_ptr<NuvraChatDbServer> server, std::function<void()> release);
    ~NuvraChatCacheConnection();
    NuvraChatCacheConnection(const NuvraChatCacheConnection &) = delete;
    NuvraChatCacheConnection &operator=(const NuvraChatCacheConnection &) = delete;

    const std::shared_ptr<NuvraChatDbServer> &server() const { return m_server; }
    // Idempotent.
    void disconnect();

private:
    std::shared_ptr<NuvraChatDbServer> m_server;
    std::mutex m_mutex;
    std::function<void()> m_release;
};

// The endpoint registered under kNuvraChatCacheServerName.
class NuvraChatCacheConnectPort : public NuvraChatNamedPort
{
public:
    enum class Outcome { connected, timedOut, closed };
    struct Result {
        Outcome outcome = Outcome::closed;
        std::shared_ptr<NuvraChatCacheConnection> connection;
    };
    // Waits until the server serves (without a limit when timeoutMs is
    // none). closed: the server has shut down or failed to start.
    virtual QCoro::Task<Result> connect(std::optional<int> timeoutMs) = 0;
};

// The endpoint registered under kNuvraChatCacheControlName.
class NuvraChatControlPort : public NuvraChatNamedPort
{
public:
    // Calls reply, on any thread, while the server lives; a dead one never
    // does.
    virtual void ping(std::function<void()> reply) = 0;
};

// True when the port answered within timeoutMs.
QCoro::Task<bool> pingWithTimeout(std::shared_ptr<NuvraChatControlPort> port, int timeoutMs);

// A connection to the process's cache server for the file at path, starting
// the server when none runs. The server first makes sure the file is
// encrypted with passphrase; its failure to do so fails this with a
// StateError carrying the server's message.
QCoro::Task<std::shared_ptr<NuvraChatCacheConnection>> sharedEncryptedNativeConnection(QString path,
                                                                                       QString passphrase);

namespace detail
{

struct CacheServerTimings {
    int connectTimeoutMs = 1000;
    int pingTimeoutMs = 500;
    // Runs on a starting server's thread before it prepares the file.
    std::function<void()> beforePrepare;
};

// Test-only: replaces the timings (a default-constructed value restores them).
void setCacheServerTimingsForTesting(CacheServerTimings timings);

} // namespace detail

} // namespace nuvra_chat
