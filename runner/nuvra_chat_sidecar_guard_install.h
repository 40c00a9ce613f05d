#pragma once

// Header-only: the runner library is built without the app library, whose
// guard this fills; the executable (and tests that run both) include it.

#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <memory>

namespace nuvra_chat::runner
{

inline NuvraChatSidecarListenerGuard::Listener listenerOf(PortOwner owner)
{
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    switch (owner) {
    case PortOwner::Self:
        return Listener::ThisUser;
    case PortOwner::OtherUser:
        return Listener::AnotherUser;
    case PortOwner::Unknown:
        return Listener::Unknown;
    case PortOwner::None:
        break;
    }
    return Listener::Nobody;
}

// The app's sidecar clients hand the token over a loopback connection only
// when a program of this user owns its other end, and a cloud backend on
// loopback gets its secrets only while programs of this user alone listen
// on its port, as the launcher judges both (its `portOwner` seam, else the
// kernel's answer, asked afresh for every connection and every look).
// Whether the kernel answers such looks at all is decided here, once: where
// it never does (a sandbox without the interface) nothing is looked at, as
// the log says; where it does, a look that fails later refuses.
inline void installSidecarListenerGuard(const std::shared_ptr<RuntimeDeepLinkLauncher> &launcher)
{
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    const std::weak_ptr<RuntimeDeepLinkLauncher> weak = launcher;
    NuvraChatSidecarListenerGuard &guard = NuvraChatSidecarListenerGuard::instance();
    if (const QString failure = launcher->connectionLooksFailure(); !failure.isEmpty()) {
        qWarning("Nuvra Chat cannot tell who listens on loopback ports (%s): the sidecar's token and the cloud "
                 "session go to them without that look",
                 qUtf8Printable(failure));
        guard.setListenerCheck({});
        return;
    }
    guard.setListenerLook([weak](const QHostAddress &destination, quint16 port) {
        const auto launcher = weak.lock();
        return launcher ? listenerOf(launcher->portOwner(destination, port)) : Listener::Nobody;
    });
    guard.setConnectionLook([weak](const NuvraChatSidecarListenerGuard::ConnectionEnds &ends) {
        const auto launcher = weak.lock();
        return launcher ? listenerOf(launcher->connectionOwner(
                              ConnectionEnds{ends.local, ends.localPort, ends.peer, ends.peerPort}))
                        : Listener::Nobody;
    });
}

} // namespace nuvra_chat::runner
