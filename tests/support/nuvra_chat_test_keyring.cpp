#include "nuvra_chat_test_keyring.h"

#include "nuvra_chat_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace nuvra_chat::testing
{
namespace
{

// One keychain per test process, kept in a folder of its own that lives as
// long as the process. A second daemon on the same bus cannot take the
// secrets name from the first, and the first would then keep serving out of
// an earlier test's deleted home, where it can no longer store anything.
bool startKeyringOnce()
{
    static QTemporaryDir keyringHome;
    static const bool started = [] {
        if (!keyringHome.isValid())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), keyringHome.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), keyringHome.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), keyringHome.path());
        QProcess daemon;
        daemon.setProcessEnvironment(environment);
        daemon.start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!daemon.waitForStarted(defaultWaitMs))
            return false;
        daemon.write("\n");
        daemon.closeWriteChannel();
        if (!daemon.waitForFinished(defaultWaitMs) || daemon.exitCode() != 0)
            return false;
        // Asking whether the name is taken does not start anything.
        return waitUntil(
            [] {
                return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.secrets"));
            });
    }();
    return started;
}

} // namespace

bool startUnlockedKeyring(const QString &home)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.toLocal8Bit());
    return startKeyringOnce();
}

} // namespace nuvra_chat::testing
