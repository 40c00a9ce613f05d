#include "nuvra_chat_keychain_store.h"
#include "support/nuvra_chat_test_support.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::native_secrets;

namespace
{

// Starts gnome-keyring's secrets component, unlocked with an empty password,
// on the private session bus the test runs in.
bool startKeyring(const QString &home)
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
    return daemon.waitForFinished(10000) && daemon.exitCode() == 0;
}

} // namespace

TEST(SystemKeychain, CreatesTheItemOnceAndReadsItBack)
{
    QTemporaryDir home;
    if (!startKeyring(home.path()))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on a private session bus";

    auto backend = makeSystemKeychainBackend(home.filePath(QStringLiteral("lock")));
    const QString service = QStringLiteral("com.nuvrad.chat.cache-master-key.test");
    const QString account = QStringLiteral("default");

    const KeychainRead before = nuvra_chat::testing::runTask(backend->read(service, account));
    ASSERT_EQ(before.status, KeychainRead::Status::NotFound);

    const QByteArray key(32, '\x42');
    EXPECT_EQ(nuvra_chat::testing::runTask(backend->add(service, account, key)), KeychainAdd::Added);
    EXPECT_EQ(nuvra_chat::testing::runTask(backend->add(service, account, QByteArray(32, '\x43'))),
              KeychainAdd::Duplicate);

    const KeychainRead after = nuvra_chat::testing::runTask(backend->read(service, account));
    ASSERT_EQ(after.status, KeychainRead::Status::Found);
    EXPECT_EQ(after.data, key);
}
