#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// Where the app finds its WhatsApp runtime: the sidecar's address, its
// bearer token (empty: no "Authorization" header) and how it was found.
struct NuvraChatRuntimeEndpoint {
    static constexpr auto nativeRuntimeBridgeMode = "native_runtime_bridge";
    static constexpr auto localhostSidecarMode = "localhost_sidecar";
    static constexpr auto buildDefineMode = "build_define";
    static constexpr auto browserRuntimeMode = "browser_wasm_runtime";

    QString baseURL;
    QString apiToken;
    QString mode;

    // The sidecar on its first port, without a token.
    static NuvraChatRuntimeEndpoint defaultEndpoint();
    // The runner's "resolveEndpoint" reply; anything unusable gives the
    // default endpoint.
    static NuvraChatRuntimeEndpoint fromNative(const QVariant &reply);

    // A runtime inside a web page, reached through a page bridge.
    bool isBrowserHosted() const;
    // The same runtime: base URL and token (the mode alone does not count).
    bool sameRuntimeAs(const NuvraChatRuntimeEndpoint &other) const;
    bool operator==(const NuvraChatRuntimeEndpoint &) const = default;
};

// The runner's answer to a renewal: the endpoint, and whether a sidecar
// answers there.
struct NuvraChatRenewedEndpoint {
    NuvraChatRuntimeEndpoint endpoint;
    // A sidecar of the endpoint's token answers at its address, or was
    // launched there. When not, the address is only where the runner looked
    // first: the app must not move there.
    bool found = true;
    // None was found, and other users' programs hold the sidecar's ports.
    bool portsHeldByAnotherUser = false;

    // The runner's "renewEndpoint" reply; a reply that does not say whether
    // a sidecar was found counts as found (as every reply did before).
    static NuvraChatRenewedEndpoint fromNative(const QVariant &reply);
    bool operator==(const NuvraChatRenewedEndpoint &) const = default;
};

// Asks where the runtime is.
class NuvraChatRuntimeBridge
{
public:
    virtual ~NuvraChatRuntimeBridge() = default;
    // Never fails: every failure gives the default endpoint.
    virtual QCoro::Task<NuvraChatRuntimeEndpoint> resolveEndpoint() = 0;
    // How the sidecar the runner launched has ended; none while it runs,
    // when none was launched, or when that cannot be known.
    virtual QCoro::Task<std::optional<QString>> launchedRuntimeExit();
    // Where the runtime is after its sidecar died or its port was taken:
    // found or launched anew with a fresh token. Never fails; by default (a
    // bridge that cannot renew) the same as resolveEndpoint(), taken as found.
    virtual QCoro::Task<NuvraChatRenewedEndpoint> renewEndpoint();
    // Ends the sidecar the runner launched, which stopped answering; false
    // when it launched none that still runs (by default: nothing to end).
    virtual QCoro::Task<bool> endLaunchedRuntime();
};

// A sidecar fixed for this installation. The base URL is a build setting;
// a token is never compiled in: it comes from the environment at run time
// (NUVRA_CHAT_SIDECAR_TOKEN).
struct NuvraChatSidecarOverride {
    QString baseURL;
    QString apiToken;

    static NuvraChatSidecarOverride fromBuildAndEnvironment();
};

// The runner's answer on the channel "com.nuvrad.chat/runtime", unless a
// sidecar is fixed for this installation.
class DefaultNuvraChatRuntimeBridge : public NuvraChatRuntimeBridge
{
public:
    explicit DefaultNuvraChatRuntimeBridge(
        NuvraChatSidecarOverride sidecarOverride = NuvraChatSidecarOverride::fromBuildAndEnvironment());
    QCoro::Task<NuvraChatRuntimeEndpoint> resolveEndpoint() override;
    QCoro::Task<std::optional<QString>> launchedRuntimeExit() override;
    // The runner's "renewEndpoint"; a runner without it resolves as before.
    QCoro::Task<NuvraChatRenewedEndpoint> renewEndpoint() override;
    // The runner's "endLaunchedRuntime"; false for a sidecar fixed for this
    // installation and for a runner without the method.
    QCoro::Task<bool> endLaunchedRuntime() override;

private:
    const NuvraChatSidecarOverride m_override;
};

} // namespace nuvra_chat
