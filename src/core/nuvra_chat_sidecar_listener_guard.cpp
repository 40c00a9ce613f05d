#include "nuvra_chat_sidecar_listener_guard.h"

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
        setListenerLook({});
        return;
    }
    setListenerLook([check = std::move(check)](const QHostAddress &, quint16 port) { return check(port); });
}

void NuvraChatSidecarListenerGuard::setListenerLook(ListenerLook look)
{
    const std::lock_guard lock(m_mutex);
    m_look = std::move(look);
}

NuvraChatSidecarListenerGuard::LookTime NuvraChatSidecarListenerGuard::lookTime() const
{
    const std::lock_guard lock(m_mutex);
    return m_lookTime;
}

NuvraChatSidecarListenerGuard::Listener NuvraChatSidecarListenerGuard::tokenReceiver(const QUrl &url)
{
    ListenerLook look;
    {
        const std::lock_guard lock(m_mutex);
        look = m_look;
    }
    if (!look)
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
        switch (look(destination, quint16(port))) {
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
    {
        const std::lock_guard lock(m_mutex);
        ++m_lookTime.looks;
        m_lookTime.spent += std::chrono::nanoseconds(clock.nsecsElapsed());
    }
    if (anotherUser) {
        emit foreignListener(nuvraChatUrlOrigin(url));
        return Listener::AnotherUser;
    }
    // The look's own reason for not telling is logged where it is known.
    return thisUser || unknown ? Listener::ThisUser : Listener::Nobody;
}

QString NuvraChatSidecarListenerGuard::refusalText(Listener listener)
{
    return listener == Listener::AnotherUser
               ? QStringLiteral("Connection refused (another user's program listens on the sidecar's port)")
               : QStringLiteral("Connection refused");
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
