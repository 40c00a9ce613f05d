#pragma once

#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <mutex>

namespace nuvra_chat
{

// Whoever listens on the sidecar's port receives its bearer token with every
// request. A port is not the sidecar's for good: after the sidecar dies any
// program may bind it, and one of another user of this machine would then be
// handed the token (and could answer as the sidecar). So the token goes to a
// loopback port only after a look at who listens there, before every request,
// every redirect hop and every event-stream connection (the HTTP stack opens
// new connections by itself, unseen). The same look guards a cloud backend
// on loopback, whose key and session would go there.
//
// It lives in core so that every client of the sidecar can ask it (the one
// request path, `nuvraChatSendGuarded`, and the backend client).
// The runner installs the look (the kernel's socket tables, asked afresh for
// every request: an answer kept would outlive a sidecar that died); without
// one, as in tests that serve the sidecar in-process, every listener passes.
// The token goes only to a port a program of this user listens on: with
// nobody there the request would be refused anyway, and letting it go on
// would let a program that binds the port between the look and the HTTP
// stack's connect receive it. A refusal sends nothing and fails the request
// as a refused connection; one for another user's listener is announced, so
// that the composition root goes back through the launcher for a sidecar with
// a fresh token. A look that cannot tell (the kernel did not answer) lets the
// request go, as it went before there was a look.
class NuvraChatSidecarListenerGuard : public QObject
{
    Q_OBJECT
public:
    enum class Listener {
        ThisUser,    // only programs of this process's user
        Nobody,      // nothing listens
        AnotherUser, // at least one program of another user
        Unknown,     // the look could not tell
    };
    // Who listens on the loopback port.
    using ListenerCheck = std::function<Listener(quint16 port)>;
    // Who would take a connection to the loopback address and port.
    using ListenerLook = std::function<Listener(const QHostAddress &destination, quint16 port)>;

    static NuvraChatSidecarListenerGuard &instance();

    // Main thread; an empty check lets every listener pass. A check by port
    // answers for every loopback address of that port. The look may be
    // asked from any thread (media downloads run on a thread of their own),
    // also from several at once.
    void setListenerCheck(ListenerCheck check);
    void setListenerLook(ListenerLook look);

    // Who would receive a request to `url`: `ThisUser` when it may carry the
    // sidecar's token (also when the look could not tell). Only loopback
    // addresses are looked at (any other reads as `ThisUser`); "localhost"
    // counts for 127.0.0.1 and ::1 together. `AnotherUser` emits
    // foreignListener.
    Listener tokenReceiver(const QUrl &url);
    bool mayReceiveToken(const QUrl &url) { return tokenReceiver(url) == Listener::ThisUser; }

    // The text of a refused request's failure: "Connection refused", with the
    // reason when another user's program listens.
    static QString refusalText(Listener listener);

    // The time the looks took since the process started (benchmarks).
    struct LookTime {
        qint64 looks = 0;
        std::chrono::nanoseconds spent{0};
    };
    LookTime lookTime() const;

signals:
    // Another user's program listens on the port of `origin` (scheme, host
    // and port of the refused address).
    void foreignListener(const QUrl &origin);

private:
    mutable std::mutex m_mutex;
    ListenerLook m_look;
    LookTime m_lookTime;
};

// Scheme, host and port of an address: what two addresses of one sidecar share.
QUrl nuvraChatUrlOrigin(const QUrl &url);

// The addresses a connection to `host` may reach on this machine: the
// loopback IP itself, both loopback addresses for "localhost", none for any
// other host.
QList<QHostAddress> nuvraChatLoopbackDestinations(const QString &host);

} // namespace nuvra_chat
