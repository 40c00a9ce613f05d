#pragma once

// Header-only: the runner library is built without the app library, whose
// guard this fills; the executable (and tests that run both) include it.

#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <memory>

namespace nuvra_chat::runner
{

// The app's sidecar clients (and a cloud backend on loopback) hand the token
// to a loopback port only while programs of this user alone listen there, as
// the launcher judges it (its `portOwner` seam, else the kernel's answer,
// asked afresh for every request).
inline void installSidecarListenerGuard(const std::shared_ptr<RuntimeDeepLinkLauncher> &launcher)
{
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    const std::weak_ptr<RuntimeDeepLinkLauncher> weak = launcher;
    NuvraChatSidecarListenerGuard::instance().setListenerLook([weak](const QHostAddress &destination, quint16 port) {
        const auto launcher = weak.lock();
        if (!launcher)
            return Listener::Nobody;
        switch (launcher->portOwner(destination, port)) {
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
    });
}

} // namespace nuvra_chat::runner
