/*
 * Plays the part of the desktop's notification daemon. start() must succeed before clients can
 * reach it; Notify then adds an entry to m_received for each request and keeps the numbers on
 * screen in m_open. CloseNotification takes a number out of m_open but leaves the log as it is, so
 * showing() combines the two.
 */
#include "fake_notification_server.h"

#include <QUuid>

namespace nuvra_chat::testing
{

// The UUID makes the connection name unique, so each instance has a bus connection of its own and
// can drop it by name without cutting off another.
FakeNotificationServer::FakeNotificationServer(bool bodyMarkup, QObject *parent)
    : QObject(parent),
      m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                          QStringLiteral("fake-notifications-") + QUuid::createUuid().toString())),
      m_bodyMarkup(bodyMarkup)
{
}

FakeNotificationServer::~FakeNotificationServer()
{
    if (m_bus.isConnected()) {
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }
    QDBusConnection::disconnectFromBus(m_bus.name());
}

bool FakeNotificationServer::start()
{
    // The object goes first, so a client that sees the service name finds the object behind it.
    return m_bus.isConnected() &&
           m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

QList<FakeNotificationServer::Notification> FakeNotificationServer::showing() const
{
    QList<Notification> out;
    for (const uint id : m_open) {
        // Searched from the newest entry, because a replacement repeats the number: after one
        // Notify gives 1 and a second replaces 1, m_open is [1] and the second entry is the one
        // shown.
        for (auto it = m_received.crbegin(); it != m_received.crend(); ++it) {
            if (it->id == id) {
                out.append(*it);
                break;
            }
        }
    }
    return out;
}

void FakeNotificationServer::click(uint id, const QString &action)
{
    emit ActionInvoked(id, action);
}

uint FakeNotificationServer::Notify(const QString &appName, uint replacesId, const QString &, const QString &summary,
                                    const QString &body, const QStringList &actions, const QVariantMap &hints, int)
{
    // Replacing keeps the number, as the service does for a number it knows.
    const uint id = replacesId != 0 && m_open.contains(replacesId) ? replacesId : m_nextId++;
    if (!m_open.contains(id))
        m_open.append(id);
    m_received.append({id, replacesId, appName, summary, body, actions, hints});
    return id;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    // An unknown or already closed number sends no signal; reason 3 stands for a close by this
    // call.
    if (m_open.removeAll(id) > 0)
        emit NotificationClosed(id, 3);
}

QStringList FakeNotificationServer::GetCapabilities()
{
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    if (m_bodyMarkup)
        capabilities << QStringLiteral("body-markup");
    return capabilities;
}

QString FakeNotificationServer::GetServerInformation(QString &vendor, QString &version, QString &protocolVersion)
{
    vendor = QStringLiteral("tests");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

} // namespace nuvra_chat::testing
