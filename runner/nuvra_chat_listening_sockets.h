#pragma once

#include <QHostAddress>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace nuvra_chat::runner
{

// Who listens on a loopback port.
enum class PortOwner {
    None,      // nobody
    Self,      // only sockets of this process's user
    OtherUser, // at least one socket of another user
    Unknown,   // the kernel did not tell
};

// How long a connection's look waits for the kernel to make the other end.
inline constexpr std::chrono::milliseconds kPeerPatience{2000};

// A listening TCP socket as the kernel describes it.
struct ListeningSocket {
    QHostAddress address; // bound to; "any" of its family for every address
    quint16 port = 0;
    uid_t uid = 0;
    bool v6Only = false; // an IPv6 socket that takes no IPv4 connections

    bool operator==(const ListeningSocket &) const = default;
};

struct ListeningSockets {
    std::optional<std::vector<ListeningSocket>> sockets; // none when the kernel did not answer
    QString failure;                                     // why it did not
};

// The listening TCP sockets on a port, IPv4 and IPv6, asked of the kernel
// (NETLINK_SOCK_DIAG). The kernel walks only its table of listening sockets
// for it, so the answer takes tens of microseconds however many connections
// other users keep open or leave waiting to close (reading /proc/net/tcp
// walks all of them, and needs a /proc that shows the network). Thread-safe;
// nothing is kept between calls.
ListeningSockets listeningSockets(quint16 port);

// Who among `sockets` would take a connection to `destination`:`port`: a
// socket bound to that address or to every address of its family, and an
// IPv6 socket on every address (unless it is IPv6-only) or on the IPv4
// address written as IPv6, for an IPv4 destination. `self` is this
// process's user.
PortOwner portOwnerOf(const std::vector<ListeningSocket> &sockets, const QHostAddress &destination, quint16 port,
                      uid_t self);

// The two together, for this process's user: `Unknown` when the kernel does
// not answer (a sandbox without the socket-diagnostics interface, no file
// descriptor left), which is logged with the reason.
PortOwner loopbackPortOwner(const QHostAddress &destination, quint16 port);
// The same for connections to 127.0.0.1.
PortOwner loopbackPortOwner(quint16 port);

// Who owns the other end of one TCP connection of this process, asked of the
// kernel by the connection's four-part address (NETLINK_SOCK_DIAG without a
// dump: a hash lookup, whose cost does not grow with the sockets other users
// hold). The other end is the socket the listener made for the connection,
// which carries the listener's user until a program accepts it, and that
// program's then. While the kernel has not made that socket yet (the
// listener's queue still holds the handshake) the look is asked again, up to
// `patience`; a connection the kernel no longer knows, or one still pending
// then, has nobody. `Unknown` when the kernel does not answer; logged.
struct ConnectionEnds {
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress peer;
    quint16 peerPort = 0;
};
PortOwner connectionPeerOwner(const ConnectionEnds &ends, std::chrono::milliseconds patience = kPeerPatience);

// Why the kernel does not answer a look at a connection (a sandbox without
// the socket-diagnostics interface); empty when it does. Asked once at start.
QString connectionLooksFailure();

} // namespace nuvra_chat::runner
