#include "nuvra_chat_sidecar_listener_guard.h"

#include "nuvra_chat_log.h"

#include <QElapsedTimer>

namespace nuvra_chat
{

namespace
{

int portOf(const QUrl &url)
{
    const bool secure = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("wss");
    return url.port(secure ? 443 : 80);
}

} // namespace

NuvraChatSidecarListenerGuard &NuvraChatSidecarListenerGuard::instance()
{
    static NuvraChatSidecarListenerGuard guard;
    return guard;
}

void NuvraChatSidecarListenerGuard::setListenerCheck(ListenerCheck check)
{
    if (!check) {
        m_look = {};
        setConnectionLook({});
        return;
    }
    m_look = [check](const QHostAddress &, quint16 port) { return check(port); };
    setConnectionLook([check](const ConnectionEnds &ends) { return check(ends.peerPort); });
}

void NuvraChatSidecarListenerGuard::setConnectionLook(ConnectionLook look)
{
    auto shared = look ? std::make_shared<const ConnectionLook>(std::move(look)) : nullptr;
    const QMutexLocker locker(&m_connectionLookLock);
    m_connectionLook = std::move(shared);
}

NuvraChatSidecarListenerGuard::Listener NuvraChatSidecarListenerGuard::connectionReceiver(const ConnectionEnds &ends)
{
    // Only a connection between two loopback addresses may carry the token,
    // whatever a look would say of it.
    if (!ends.peer.isLoopback() || !ends.local.isLoopback() || ends.peerPort == 0)
        return Listener::Nobody;
    std::shared_ptr<const ConnectionLook> look;
    {
        const QMutexLocker locker(&m_connectionLookLock);
        look = m_connectionLook;
    }
    if (!look)
        return Listener::ThisUser;
    QElapsedTimer clock;
    clock.start();
    const Listener owner = (*look)(ends);
    addLookTime(std::chrono::nanoseconds(clock.nsecsElapsed()));
    // The look was found to work when it was installed: one that cannot tell
    // now (no descriptor left, a kernel error) refuses the connection.
    if (owner == Listener::Unknown)
        qCWarning(logCore, "Refused a loopback connection to port %u: who owns its other end could not be told",
                  unsigned(ends.peerPort));
    return owner;
}

bool NuvraChatSidecarListenerGuard::looksAtConnections() const
{
    const QMutexLocker locker(&m_connectionLookLock);
    return bool(m_connectionLook);
}

void NuvraChatSidecarListenerGuard::reportForeignListener(const QUrl &url)
{
    emit foreignListener(nuvraChatUrlOrigin(url));
}

void NuvraChatSidecarListenerGuard::addLookTime(std::chrono::nanoseconds spent)
{
    m_looks.fetch_add(1, std::memory_order_relaxed);
    m_lookNanoseconds.fetch_add(qint64(spent.count()), std::memory_order_relaxed);
}

NuvraChatSidecarListenerGuard::LookTime NuvraChatSidecarListenerGuard::lookTime() const
{
    return {m_looks.load(std::memory_order_relaxed),
            std::chrono::nanoseconds(m_lookNanoseconds.load(std::memory_order_relaxed))};
}

void NuvraChatSidecarListenerGuard::setListenerLook(ListenerLook look)
{
    m_look = std::move(look);
}

NuvraChatSidecarListenerGuard::Listener NuvraChatSidecarListenerGuard::tokenReceiver(const QUrl &url)
{
    if (!m_look)
        return Listener::ThisUser;
    const QList<QHostAddress> destinations = nuvraChatLoopbackDestinations(url.host());
    const int port = portOf(url);
    if (destinations.isEmpty() || port <= 0 || port > 65535)
        return Listener::ThisUser;
    QElapsedTimer clock;
    clock.start();
    // A connection may reach any of the destinations: the most worrying
    // answer of them counts.
    bool thisUser = false;
    bool unknown = false;
    bool anotherUser = false;
    for (const QHostAddress &destination : destinations) {
        switch (m_look(destination, quint16(port))) {
        case Listener::ThisUser:
            thisUser = true;
            break;
        case Listener::Unknown:
            unknown = true;
            break;
        case Listener::AnotherUser:
            anotherUser = true;
            break;
        case Listener::Nobody:
            break;
        }
    }
    addLookTime(std::chrono::nanoseconds(clock.nsecsElapsed()));
    if (anotherUser) {
        emit foreignListener(nuvraChatUrlOrigin(url));
        return Listener::AnotherUser;
    }
    // A look that cannot tell refuses, like a connection's (the look's own
    // reason is logged where it is known).
    if (unknown) {
        qCWarning(logCore, "Refused a connection to loopback port %d: who listens there could not be told", port);
        return Listener::Unknown;
    }
    return thisUser ? Listener::ThisUser : Listener::Nobody;
}

QString NuvraChatSidecarListenerGuard::refusalText(Listener listener)
{
    switch (listener) {
    case Listener::AnotherUser:
        return QStringLiteral("Connection refused (another user's program listens on the sidecar's port)");
    case Listener::Unknown:
        return QStringLiteral("Connection refused (who listens on the sidecar's port could not be checked)");
    case Listener::ThisUser:
    case Listener::Nobody:
        break;
    }
    return QStringLiteral("Connection refused");
}

QUrl nuvraChatUrlOrigin(const QUrl &url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(portOf(url));
    return origin;
}

QList<QHostAddress> nuvraChatLoopbackDestinations(const QString &host)
{
    // The system's host table answers "localhost" with both loopback
    // addresses, and the HTTP stack may take either.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    QHostAddress address;
    if (!address.setAddress(host) || !address.isLoopback())
        return {};
    // An IPv4 address written as IPv6 ("::ffff:127.0.0.1") is reached as IPv4.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        address = QHostAddress(v4);
    return {address};
}

} // namespace nuvra_chat
