#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nuvra_chat::testing
{

// A small desktop notification service (org.freedesktop.Notifications) on
// the session bus, on a connection of its own, that records what it is asked
// to show and can "click" a notification. Tests run it on a private bus.
class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        uint id = 0;
        uint replacesId = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    explicit FakeNotificationServer(bool bodyMarkup = true, QObject *parent = nullptr);
    ~FakeNotificationServer() override;

    // Takes the service name; false when the bus or the name is not there.
    bool start();

    // Every Notify in the order received (a replacement is a new entry).
    const QList<Notification> &received() const { return m_received; }
    // The notifications on screen now, oldest first.
    QList<Notification> showing() const;
    // Clicks a notification: the service reports the action.
    void click(uint id, const QString &action = QStringLiteral("default"));

public slots:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString &vendor, QString &version, QString &protocolVersion);

signals:
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    bool m_bodyMarkup;
    uint m_nextId = 1;
    QList<Notification> m_received;
    QList<uint> m_open;
};

} // namespace nuvra_chat::testing
