#include "nuvra_chat_sidecar_listener_guard.h"

#include <QStringList>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// The names and addresses by which a connection stays on this machine (the
// kernel's tables describe only those).
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1"))
        return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts[0] != QLatin1String("127"))
        return false;
    return std::all_of(parts.begin(), parts.end(), [](const QString &part) {
        bool ok = false;
        const int value = part.toInt(&ok);
        return ok && value >= 0 && value <= 255;
    });
}

} // namespace

NuvraChatSidecarListenerGuard &NuvraChatSidecarListenerGuard::instance()
{
    static NuvraChatSidecarListenerGuard guard;
    return guard;
}

void NuvraChatSidecarListenerGuard::setListenerCheck(ListenerCheck check)
{
    m_check = std::move(check);
}

NuvraChatSidecarListenerGuard::Listener NuvraChatSidecarListenerGuard::tokenReceiver(const QUrl &url)
{
    if (!m_check || !isLoopbackHost(url.host()))
        return Listener::ThisUser;
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    if (port <= 0 || port > 65535)
        return Listener::ThisUser;
    const Listener listener = m_check(quint16(port));
    if (listener == Listener::AnotherUser)
        emit foreignListener(nuvraChatUrlOrigin(url));
    return listener;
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
    origin.setPort(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    return origin;
}

} // namespace nuvra_chat
