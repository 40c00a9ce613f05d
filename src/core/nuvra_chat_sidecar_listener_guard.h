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
// in tests that serve the sidecar in-process, every listener passes. The
// token goes only to a port a program of this user listens on: with nobody
// there the request would be refused anyway, and letting it go on would let
// a program that binds the port between the look and the HTTP stack's
// connect receive it. A refusal sends nothing and fails the request as a
// refused connection; one for another user's listener is announced, so that
// the composition root goes back through the launcher for a sidecar with a
// fresh token.
class NuvraChatSidecarListenerGuard : public QObject
{
    Q_OBJECT
public:
    enum class Listener {
        ThisUser,    // only programs of this process's user
        Nobody,      // nothing listens
        AnotherUser, // at least one program of another user
    };
    // Who listens on the loopback port.
    using ListenerCheck = std::function<Listener(quint16 port)>;

    static NuvraChatSidecarListenerGuard &instance();

    // Main thread; an empty check lets every listener pass.
    void setListenerCheck(ListenerCheck check);

    // Who would receive a request to `url`: `ThisUser` when it may carry the
    // sidecar's token. Only loopback addresses are looked at (any other reads
    // as `ThisUser`); `AnotherUser` emits foreignListener.
    Listener tokenReceiver(const QUrl &url);
    bool mayReceiveToken(const QUrl &url) { return tokenReceiver(url) == Listener::ThisUser; }

    // The text of a refused request's failure: "Connection refused", with the
    // reason when another user's program listens.
    static QString refusalText(Listener listener);

signals:
    // Another user's program listens on the port of `origin` (scheme, host
    // and port of the refused address).
    void foreignListener(const QUrl &origin);

private:
    ListenerCheck m_check;
};

// Scheme, host and port of an address: what two addresses of one sidecar share.
QUrl nuvraChatUrlOrigin(const QUrl &url);

} // namespace nuvra_chat
