#pragma once

#include <QObject>
#include <QUrl>

#include <functional>

namespace nuvra_chat
{

// Whoever listens on the sidecar's port receives its bearer token with every
// request. A port is not the sidecar's for good: after the sidecar dies any
// program may bind it, and one of another user of this machine would then be
// handed the token (and could answer as the sidecar). So the token goes to a
// loopback port only after a look at who listens there, before every request
// and every event-stream connection (the HTTP stack opens new connections by
// itself, unseen).
//
// It lives in core so that every client of the sidecar can ask it (the HTTP
// client and event streams in runtime, the picture and file downloads).
// The runner installs the look (the kernel's socket tables); without one, as
// in tests that serve the sidecar in-process, every listener passes. A
// refusal sends nothing, fails the request as a refused connection and is
// announced, so that the composition root goes back through the launcher for
// a sidecar with a fresh token.
class NuvraChatSidecarListenerGuard : public QObject
{
    Q_OBJECT
public:
    // True when a program of another user listens on the loopback port.
    using ForeignListenerCheck = std::function<bool(quint16 port)>;

    static NuvraChatSidecarListenerGuard &instance();

    // Main thread; an empty check lets every listener pass.
    void setForeignListenerCheck(ForeignListenerCheck check);

    // Whether a request to `url` may carry the sidecar's token. Only
    // loopback addresses are looked at; a refusal emits foreignListener.
    bool mayReceiveToken(const QUrl &url);

signals:
    // Another user's program listens on the port of `origin` (scheme, host
    // and port of the refused address).
    void foreignListener(const QUrl &origin);

private:
    ForeignListenerCheck m_check;
};

// Scheme, host and port of an address: what two addresses of one sidecar share.
QUrl nuvraChatUrlOrigin(const QUrl &url);

} // namespace nuvra_chat
