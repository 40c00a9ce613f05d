#include "nuvra_chat_test_keyring.h"

#include "nuvra_chat_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

namespace nuvra_chat::testing
{

bool startUnlockedKeyring(const QString &home)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.toLocal8Bit());
    QProcess daemon;
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon.waitForStarted(5000))
        return false;
    daemon.write("\n");
    daemon.closeWriteChannel();
    if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0)
        return false;
    // Asking whether the name is taken does not start anything.
    return waitUntil(
        [] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("org.freedesktop.secrets"));
        },
        20000);
}

} // namespace nuvra_chat::testing
