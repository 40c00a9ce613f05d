/*
 * Takes one keychain item on the system backend through its whole life: absent, added, refused on
 * a second add, read back. Each step relies on the one before it, and the private session bus
 * gives the test a keyring of its own.
 */
#include "nuvra_chat_keychain_store.h"
#include "support/nuvra_chat_test_keyring.h"
#include "support/nuvra_chat_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::native_secrets;

TEST(SystemKeychain, CreatesTheItemOnceAndReadsItBack)
{
    QTemporaryDir home;
    if (!nuvra_chat::testing::startUnlockedKeyring(home.path()))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on a private session bus";

    auto backend = makeSystemKeychainBackend(home.filePath(QStringLiteral("lock")));
    const QString service = QStringLiteral("com.nuvrad.chat.cache-master-key.test");
    const QString account = QStringLiteral("default");

    const KeychainRead before = nuvra_chat::testing::runTask(backend->read(service, account));
    ASSERT_EQ(before.status, KeychainRead::Status::NotFound);

    const QByteArray key(32, '\x42');
    EXPECT_EQ(nuvra_chat::testing::runTask(backend->add(service, account, key)), KeychainAdd::Added);
    // The second key differs from the first in every byte, so the read below would reveal an add
    // that reported a duplicate and still overwrote the item.
    EXPECT_EQ(nuvra_chat::testing::runTask(backend->add(service, account, QByteArray(32, '\x43'))),
              KeychainAdd::Duplicate);

    const KeychainRead after = nuvra_chat::testing::runTask(backend->read(service, account));
    ASSERT_EQ(after.status, KeychainRead::Status::Found);
    EXPECT_EQ(after.data, key);
}
