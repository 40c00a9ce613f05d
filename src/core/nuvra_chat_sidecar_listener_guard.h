#pragma once

#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace nuvra_chat
{

// Whoever listens on the sidecar's port receives its bearer token with every
// request. A port is not the sidecar's for good: after the sidecar dies any
// program may bind it, and one of another user of this machine would then be
// handed the token (and could answer as the sidecar). So the token goes over
// a loopback connection only once the kernel has said who owns the other end
// of that very connection (`connectionReceiver`, asked by the sidecar's
// client between the connect and the first byte, off the GUI thread). A look
// before connecting cannot do it: a program may bind the port between the
// look and the connect, and a connection made later (a request queued, or
// sent again after a dropped connection) would have had no look at all.
//
// It lives in core so that every client of the sidecar can ask it (the one
// request path, `nuvraChatSendGuarded`, and the backend client).
// The runner installs the looks (the kernel's socket tables, asked afresh for
// every connection: an answer kept would outlive a sidecar that died);
// without them, as in tests that serve the sidecar in-process, every listener
// passes. The token goes only to a socket of this user: with nobody at the
// other end (the connection is gone) nothing is sent, and another user's
// program there is announced, so that the composition root goes back through
// the launcher for a sidecar with a fresh token. The runner installs the
// looks only once it has seen the kernel answer them at start; after that a
// look that cannot tell (no descriptor left, a kernel error) refuses the
// connection, and the reason is logged.
//
// The look by listener (`tokenReceiver`) stays for the clients that cannot
// look at their connections (a cloud backend on a loopback address over
// TLS): it asks who listens on the port before they connect.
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
    // The two ends of a TCP connection this process made.
    struct ConnectionEnds {
        QHostAddress local;
        quint16 localPort = 0;
        QHostAddress peer;
        quint16 peerPort = 0;
    };
    // Who owns the other end of the connection; called on any thread.
    using ConnectionLook = std::function<Listener(const ConnectionEnds &ends)>;

    static NuvraChatSidecarListenerGuard &instance();

    // Main thread; an empty check lets every listener pass. A check by port
    // answers for every loopback address of that port, before a connection
    // and for the other end of one (by the port it reached).
    void setListenerCheck(ListenerCheck check);
    void setListenerLook(ListenerLook look);
    void setConnectionLook(ConnectionLook look);

    // Who would receive a request to `url`: `ThisUser` when it may carry the
    // sidecar's token (`Unknown`, refused, when the look could not tell). Only loopback
    // addresses are looked at (any other reads as `ThisUser`); "localhost"
    // counts for 127.0.0.1 and ::1 together. `AnotherUser` emits
    // foreignListener.
    Listener tokenReceiver(const QUrl &url);
    bool mayReceiveToken(const QUrl &url) { return tokenReceiver(url) == Listener::ThisUser; }

    // Who owns the other end of a connection made to a loopback address:
    // `ThisUser` when the token may go over it; `Unknown` (logged) when the
    // look could not tell. A connection whose other end is no loopback address is nobody's.
    // Any thread; reports nothing (see reportForeignListener).
    Listener connectionReceiver(const ConnectionEnds &ends);
    // A look at connections is installed: every loopback connection is
    // checked before its first byte.
    bool looksAtConnections() const;
    // Emits foreignListener for the origin of `url` (main thread).
    void reportForeignListener(const QUrl &url);

    // The text of a refused request's failure: "Connection refused", with the
    // reason when another user's program listens or the look could not tell.
    static QString refusalText(Listener listener);

    // The time the looks took since the process started (benchmarks), both
    // kinds together.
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
    void addLookTime(std::chrono::nanoseconds spent);

    ListenerLook m_look;
    mutable QMutex m_connectionLookLock;
    std::shared_ptr<const ConnectionLook> m_connectionLook;
    std::atomic<qint64> m_looks{0};
    std::atomic<qint64> m_lookNanoseconds{0};
};

// Scheme, host and port of an address: what two addresses of one sidecar share.
QUrl nuvraChatUrlOrigin(const QUrl &url);

// The addresses a connection to `host` may reach on this machine: the
// loopback IP itself, both loopback addresses for "localhost", none for any
// other host.
QList<QHostAddress> nuvraChatLoopbackDestinations(const QString &host);

} // namespace nuvra_chat
