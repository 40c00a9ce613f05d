#include "nuvra_chat_listening_sockets.h"

#include <QMutex>
#include <QtEndian>
#include <QtGlobal>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace nuvra_chat::runner
{

namespace
{

// The kernel's numbers for TCP states: a listening socket, and the half-made
// socket of a handshake the listener has not finished (reported with no user).
constexpr int kTcpEstablished = 1;
constexpr int kTcpListen = 10;
constexpr int kTcpSynRecv = 3;
constexpr int kTcpNewSynRecv = 12;
// Netlink messages and their attributes start on 4-byte boundaries.
constexpr size_t alignedLength(size_t length)
{
    return (length + 3) & ~size_t(3);
}

class NetlinkSocket
{
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

QString failureText(const char *step, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error)));
}

QHostAddress boundAddress(const inet_diag_msg &message)
{
    if (message.idiag_family == AF_INET) {
        quint32 address = 0;
        std::memcpy(&address, message.id.idiag_src, sizeof address);
        return QHostAddress(qFromBigEndian(address));
    }
    Q_IPV6ADDR address;
    std::memcpy(address.c, message.id.idiag_src, sizeof address.c);
    return QHostAddress(address);
}

// Whether the socket of this message takes no IPv4 connections; the kernel
// adds the attribute to every listening IPv6 socket it reports.
bool isV6Only(const char *attributes, size_t length)
{
    while (length >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, attributes, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length)
            return false;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > alignedLength(sizeof(rtattr)))
            return attributes[alignedLength(sizeof(rtattr))] != 0;
        const size_t step = std::min(length, alignedLength(attribute.rta_len));
        attributes += step;
        length -= step;
    }
    return false;
}

// Asks for the listening sockets of one address family on the port and reads
// the answer up to its end; the failure's text, or empty.
QString dumpFamily(int fd, quint8 family, quint16 port, quint32 sequence, std::vector<ListeningSocket> &out)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << kTcpListen;
    // The kernel passes over listening sockets of other ports by itself.
    request.body.id.idiag_sport = htons(port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof request))
        return failureText("send", sent < 0 ? errno : EIO);

    // The kernel fills a message of at most this size per read.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t received = -1;
        do {
            received = ::recvmsg(fd, &message, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0)
            return failureText("receive", errno);
        if (received == 0 || (message.msg_flags & MSG_TRUNC))
            return failureText("receive", EIO);
        size_t left = size_t(received);
        const char *at = buffer;
        while (left >= sizeof(nlmsghdr)) {
            nlmsghdr header;
            std::memcpy(&header, at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
                return failureText("receive", EIO);
            const char *payload = at + alignedLength(sizeof header);
            const size_t payloadLength = header.nlmsg_len - alignedLength(sizeof header);
            if (header.nlmsg_seq == sequence) {
                if (header.nlmsg_type == NLMSG_DONE)
                    return {};
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error;
                    std::memset(&error, 0, sizeof error);
                    std::memcpy(&error, payload, std::min(payloadLength, sizeof error));
                    return failureText("kernel", error.error < 0 ? -error.error : EIO);
                }
                if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadLength >= sizeof(inet_diag_msg)) {
                    inet_diag_msg socketMessage;
                    std::memcpy(&socketMessage, payload, sizeof socketMessage);
                    if (socketMessage.idiag_state == kTcpListen && ntohs(socketMessage.id.idiag_sport) == port) {
                        const size_t attributesAt = alignedLength(sizeof socketMessage);
                        out.push_back(
                            ListeningSocket{boundAddress(socketMessage), port, uid_t(socketMessage.idiag_uid),
                                            family == AF_INET6 && payloadLength > attributesAt &&
                                                isV6Only(payload + attributesAt, payloadLength - attributesAt)});
                    }
                }
            }
            const size_t step = std::min(left, alignedLength(header.nlmsg_len));
            at += step;
            left -= step;
        }
    }
}

bool takesConnectionsTo(const ListeningSocket &socket, const QHostAddress &destination)
{
    const bool toIPv4 = destination.protocol() == QAbstractSocket::IPv4Protocol;
    if (socket.address.protocol() == QAbstractSocket::IPv4Protocol)
        return toIPv4 && (socket.address == destination || socket.address == QHostAddress(QHostAddress::AnyIPv4));
    if (socket.address == QHostAddress(QHostAddress::AnyIPv6))
        return !toIPv4 || !socket.v6Only;
    if (toIPv4) {
        bool mapped = false;
        const quint32 v4 = socket.address.toIPv4Address(&mapped);
        return mapped && !socket.v6Only && v4 == destination.toIPv4Address();
    }
    return socket.address == destination;
}

void writeAddress(const QHostAddress &address, __be32 (&out)[4])
{
    std::memset(out, 0, sizeof out);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = qToBigEndian(address.toIPv4Address());
        std::memcpy(out, &v4, sizeof v4);
        return;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(out, v6.c, sizeof v6.c);
}

// What the kernel said of the other end of a connection.
struct PeerAnswer {
    enum class Kind { Owner, Pending, Gone, Failure } kind = Kind::Failure;
    uid_t uid = 0;
    QString failure;
};

// One exact lookup: the socket whose own end is the connection's peer and
// whose other end is this process's socket.
PeerAnswer askPeer(int fd, const ConnectionEnds &ends, quint32 sequence)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = ends.peer.protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(ends.peerPort);
    request.body.id.idiag_dport = htons(ends.localPort);
    writeAddress(ends.peer, request.body.id.idiag_src);
    writeAddress(ends.local, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof request))
        return {PeerAnswer::Kind::Failure, 0, failureText("send", sent < 0 ? errno : EIO)};

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        ssize_t received = -1;
        do {
            received = ::recv(fd, buffer, sizeof buffer, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0)
            return {PeerAnswer::Kind::Failure, 0, failureText("receive", errno)};
        size_t left = size_t(received);
        const char *at = buffer;
        while (left >= sizeof(nlmsghdr)) {
            nlmsghdr header;
            std::memcpy(&header, at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > left)
                return {PeerAnswer::Kind::Failure, 0, failureText("receive", EIO)};
            const char *payload = at + alignedLength(sizeof header);
            const size_t payloadLength = header.nlmsg_len - alignedLength(sizeof header);
            if (header.nlmsg_seq == sequence) {
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error;
                    std::memset(&error, 0, sizeof error);
                    std::memcpy(&error, payload, std::min(payloadLength, sizeof error));
                    if (error.error == -ENOENT)
                        return {PeerAnswer::Kind::Gone, 0, {}};
                    return {PeerAnswer::Kind::Failure, 0, failureText("kernel", error.error < 0 ? -error.error : EIO)};
                }
                if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg))
                    return {PeerAnswer::Kind::Failure, 0, failureText("receive", EIO)};
                inet_diag_msg answer;
                std::memcpy(&answer, payload, sizeof answer);
                // Without a socket for the connection the kernel names its
                // listener, or the handshake it keeps for it (with no user):
                // neither is the other end yet.
                const bool exact =
                    ntohs(answer.id.idiag_sport) == ends.peerPort && ntohs(answer.id.idiag_dport) == ends.localPort;
                if (!exact || answer.idiag_state == kTcpListen || answer.idiag_state == kTcpSynRecv ||
                    answer.idiag_state == kTcpNewSynRecv)
                    return {PeerAnswer::Kind::Pending, 0, {}};
                // An end that is closing (or only remembered, as a socket
                // waiting out its close is, with user 0) takes nothing.
                if (answer.idiag_state != kTcpEstablished)
                    return {PeerAnswer::Kind::Gone, 0, {}};
                return {PeerAnswer::Kind::Owner, uid_t(answer.idiag_uid), {}};
            }
            const size_t step = std::min(left, alignedLength(header.nlmsg_len));
            at += step;
            left -= step;
        }
    }
}

// The looks are installed only once the kernel answered one at start
// (connectionLooksFailure): a look that fails later is refused by the guard,
// with the kernel's reason here, told again only when it changes (at the
// descriptor limit every connection would say the same).
void logUnknown(const QString &failure)
{
    static QMutex lock;
    static QString told;
    const QMutexLocker locker(&lock);
    if (told == failure)
        return;
    told = failure;
    qWarning("Nuvra Chat could not tell who owns the other end of a loopback connection (%s): it is refused",
             qUtf8Printable(failure));
}

} // namespace

ListeningSockets listeningSockets(quint16 port)
{
    NetlinkSocket netlink;
    if (netlink.fd() < 0)
        return {std::nullopt, failureText("socket", errno)};
    // The kernel answers at once; a wait bounds a kernel that never does.
    const timeval limit{1, 0};
    ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<ListeningSocket> sockets;
    quint32 sequence = 0;
    for (const quint8 family : {quint8(AF_INET), quint8(AF_INET6)}) {
        const QString failure = dumpFamily(netlink.fd(), family, port, ++sequence, sockets);
        if (!failure.isEmpty())
            return {std::nullopt, failure};
    }
    return {std::move(sockets), {}};
}

PortOwner portOwnerOf(const std::vector<ListeningSocket> &sockets, const QHostAddress &destination, quint16 port,
                      uid_t self)
{
    PortOwner owner = PortOwner::None;
    for (const ListeningSocket &socket : sockets) {
        if (socket.port != port || !takesConnectionsTo(socket, destination))
            continue;
        if (socket.uid != self)
            return PortOwner::OtherUser;
        owner = PortOwner::Self;
    }
    return owner;
}

PortOwner loopbackPortOwner(const QHostAddress &destination, quint16 port)
{
    const ListeningSockets answer = listeningSockets(port);
    if (!answer.sockets) {
        logUnknown(answer.failure);
        return PortOwner::Unknown;
    }
    // The kernel gives a socket the effective user of the process that made it.
    return portOwnerOf(*answer.sockets, destination, port, ::geteuid());
}

PortOwner loopbackPortOwner(quint16 port)
{
    return loopbackPortOwner(QHostAddress(QHostAddress::LocalHost), port);
}

QString connectionLooksFailure()
{
    NetlinkSocket netlink;
    if (netlink.fd() < 0)
        return failureText("socket", errno);
    const timeval limit{1, 0};
    ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A connection nobody has: the kernel answers that it knows none.
    const QHostAddress loopback(QHostAddress::LocalHost);
    const PeerAnswer answer = askPeer(netlink.fd(), ConnectionEnds{loopback, 1, loopback, 1}, 1);
    return answer.kind == PeerAnswer::Kind::Failure ? answer.failure : QString();
}

PortOwner connectionPeerOwner(const ConnectionEnds &ends, std::chrono::milliseconds patience)
{
    NetlinkSocket netlink;
    if (netlink.fd() < 0) {
        logUnknown(failureText("socket", errno));
        return PortOwner::Unknown;
    }
    const timeval limit{1, 0};
    ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // On loopback the kernel makes the other end within microseconds of the
    // handshake; a listener whose queue is full keeps it waiting longer.
    std::chrono::microseconds pause{20};
    for (quint32 sequence = 1;; ++sequence) {
        const PeerAnswer answer = askPeer(netlink.fd(), ends, sequence);
        switch (answer.kind) {
        case PeerAnswer::Kind::Owner:
            return answer.uid == ::geteuid() ? PortOwner::Self : PortOwner::OtherUser;
        case PeerAnswer::Kind::Gone:
            return PortOwner::None;
        case PeerAnswer::Kind::Failure:
            logUnknown(answer.failure);
            return PortOwner::Unknown;
        case PeerAnswer::Kind::Pending:
            break;
        }
        if (std::chrono::steady_clock::now() + pause > deadline)
            return PortOwner::None;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace nuvra_chat::runner
