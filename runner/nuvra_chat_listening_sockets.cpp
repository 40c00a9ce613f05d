#include "nuvra_chat_listening_sockets.h"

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

#include <atomic>
#include <cerrno>
#include <cstring>

namespace nuvra_chat::runner
{

namespace
{

// The kernel's number for a listening TCP socket's state.
constexpr int kTcpListen = 10;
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
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            qWarning("Nuvra Chat cannot tell who listens on loopback ports (%s): the sidecar's token and the cloud "
                     "session go to them without that look",
                     qUtf8Printable(answer.failure));
        return PortOwner::Unknown;
    }
    // The kernel gives a socket the effective user of the process that made it.
    return portOwnerOf(*answer.sockets, destination, port, ::geteuid());
}

PortOwner loopbackPortOwner(quint16 port)
{
    return loopbackPortOwner(QHostAddress(QHostAddress::LocalHost), port);
}

} // namespace nuvra_chat::runner
