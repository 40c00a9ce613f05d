/*
 * Sends method calls through the channel registry to the native secrets plugin, which here works
 * on a keychain held in memory. A call goes from resolve() through call() to the registered
 * handler, and the reply or the error comes back as an Outcome. The fixture keeps a raw pointer to
 * the backend that it hands to the plugin, so a test can preset the item, switch on failures and
 * count the adds between calls.
 */
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::native_secrets;

namespace
{

const QString channel = QStringLiteral("com.nuvrad.chat/native_secrets");
const QByteArray legacyBytes = QByteArray(32, '\x5a');

// A returned Outcome has one of three things filled in: the key, the error code with its message,
// or the notImplemented flag. The key stays empty on both error paths because the exception leaves
// before the assignment.
struct Outcome {
    std::optional<QString> key;
    QString errorCode;
    QString errorMessage;
    bool notImplemented = false;
};

class NativeSecretsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto backend = std::make_unique<MemoryKeychainBackend>();
        // Taken before the move, which leaves the unique_ptr empty. The pointer is good only as
        // long as the plugin keeps the backend.
        store = backend.get();
        plugin = std::make_unique<NuvraChatNativeSecretsPlugin>(std::move(backend));
        engine::ChannelRegistry::instance().setHandler(
            channel, [this](const engine::MethodCall &c, const engine::MethodResult &r) { plugin->handle(c, r); });
    }
    // The handler captures this, so it has to leave the shared registry before the fixture is
    // destroyed.
    void TearDown() override { engine::ChannelRegistry::instance().removeHandler(channel); }

    // Takes both arguments by value: a reference parameter of a coroutine could dangle once the
    // caller's temporaries are gone, as in the test that holds two tasks at once.
    static QCoro::Task<Outcome> call(QString method, QVariant arguments)
    {
        Outcome outcome;
        try {
            outcome.key = (co_await engine::invokeMethod(channel, method, arguments)).toString();
        } catch (const engine::ChannelError &e) {
            outcome.errorCode = e.code();
            outcome.errorMessage = e.message();
        } catch (const engine::NotImplementedError &) {
            outcome.notImplemented = true;
        }
        co_return outcome;
    }

    Outcome resolve(QVariant arguments = {})
    {
        return nuvra_chat::testing::runTask(call(QStringLiteral("resolveCacheMasterKey"), std::move(arguments)));
    }

    static QVariant legacy(QVariant value) { return QVariantMap{{QStringLiteral("legacyKey"), value}}; }

    MemoryKeychainBackend *store = nullptr;
    std::unique_ptr<NuvraChatNativeSecretsPlugin> plugin;
};

void expectFailure(const Outcome &outcome)
{
    EXPECT_FALSE(outcome.key.has_value());
    EXPECT_EQ(outcome.errorCode, QStringLiteral("secure_key_failed"));
    EXPECT_EQ(outcome.errorMessage, QStringLiteral("Could not resolve Nuvra Chat secure cache key."));
}

} // namespace

TEST_F(NativeSecretsTest, FirstCallStoresARandomKeyAndLaterCallsReplyTheSame)
{
    const Outcome first = resolve();
    ASSERT_TRUE(first.key.has_value());
    // 32 bytes make ten groups of 3, giving 40 characters, and the 2 bytes left over give 4 more,
    // one of them padding.
    EXPECT_EQ(first.key->size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(first.key->toLatin1()), store->item);
    EXPECT_EQ(resolve().key, first.key);
    EXPECT_EQ(store->addCalls, 1);
}

TEST_F(NativeSecretsTest, LegacyKeyIsAdoptedOnlyWhenNoItemExists)
{
    const QString encoded = QString::fromLatin1(legacyBytes.toBase64());
    EXPECT_EQ(resolve(legacy(encoded + QStringLiteral("\n"))).key, encoded);
    EXPECT_EQ(store->item, legacyBytes);

    // Once an item exists the legacy key is ignored, even though it is valid, and the stored bytes
    // stay as they are.
    store->item = QByteArray(32, '\x01');
    EXPECT_EQ(resolve(legacy(encoded)).key, QString::fromLatin1(QByteArray(32, '\x01').toBase64()));
    EXPECT_EQ(store->item, QByteArray(32, '\x01'));
}

TEST_F(NativeSecretsTest, BlankOrNonTextLegacyKeysCountAsAbsent)
{
    for (const QVariant &value : {QVariant(QStringLiteral("  \n")), QVariant(QString()), QVariant(42)}) {
        store->item.reset();
        const Outcome outcome = resolve(legacy(value));
        ASSERT_TRUE(outcome.key.has_value()) << value.toString().toStdString();
        EXPECT_EQ(store->item->size(), 32);
    }
}

TEST_F(NativeSecretsTest, InvalidLegacyKeysFailAndStoreNothing)
{
    // Bytes of 0xfb encode to text with '-' and '_' in the URL alphabet. The length is right, so
    // it is the alphabet that gets this key refused; the 16-byte key below fails on its length
    // instead.
    const QByteArray urlSafe = QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding);
    for (const QString &text : {QString::fromLatin1(QByteArray(16, 'a').toBase64()), QString::fromLatin1(urlSafe),
                                QStringLiteral("not base64 at all!")}) {
        expectFailure(resolve(legacy(text)));
        EXPECT_FALSE(store->item.has_value()) << text.toStdString();
    }
}

TEST_F(NativeSecretsTest, KeychainFailuresAndMisshapenItemsGiveTheOneErrorReply)
{
    store->item = QByteArray(16, 'x');
    expectFailure(resolve());
    // Repeated to show that the first failure neither replaced nor removed the misshapen item.
    expectFailure(resolve());
    EXPECT_EQ(store->item, QByteArray(16, 'x'));
    EXPECT_EQ(store->addCalls, 0);

    store->item.reset();
    store->failReads = true;
    expectFailure(resolve());
    store->failReads = false;
    store->failAdds = true;
    expectFailure(resolve());
}

TEST_F(NativeSecretsTest, ADuplicateAddRepliesTheKeyThatTheKeychainHolds)
{
    store->racingItem = QByteArray(32, '\x07');
    EXPECT_EQ(resolve().key, QString::fromLatin1(QByteArray(32, '\x07').toBase64()));

    store->item.reset();
    // Here the add reports a duplicate and the call must fail: replying the new key would hand out
    // one that the keychain does not hold.
    store->phantomDuplicate = true;
    expectFailure(resolve());
}

TEST_F(NativeSecretsTest, AnExistingOnlyCallCreatesAndAdoptsNothing)
{
    const QVariantMap existingOnly{{QStringLiteral("existingOnly"), true}};
    expectFailure(resolve(existingOnly));
    QVariantMap withLegacy = existingOnly;
    withLegacy.insert(QStringLiteral("legacyKey"), QString::fromLatin1(legacyBytes.toBase64()));
    expectFailure(resolve(withLegacy));
    EXPECT_EQ(store->addCalls, 0);
    EXPECT_FALSE(store->item.has_value());

    const Outcome made = resolve();
    ASSERT_TRUE(made.key.has_value());
    EXPECT_EQ(resolve(existingOnly).key, made.key);
    EXPECT_EQ(store->addCalls, 1);
}

TEST_F(NativeSecretsTest, OtherMethodsAreNotImplemented)
{
    EXPECT_TRUE(nuvra_chat::testing::runTask(call(QStringLiteral("somethingElse"), {})).notImplemented);
}

TEST_F(NativeSecretsTest, OverlappingCallsAllReplyOneKey)
{
    // QCoro tasks start when they are created, so both calls are under way before the first is
    // awaited. One add and two equal replies show that they settle on the same key.
    auto a = call(QStringLiteral("resolveCacheMasterKey"), {});
    auto b = call(QStringLiteral("resolveCacheMasterKey"), {});
    const Outcome first = nuvra_chat::testing::runTask(std::move(a));
    const Outcome second = nuvra_chat::testing::runTask(std::move(b));
    ASSERT_TRUE(first.key.has_value());
    EXPECT_EQ(first.key, second.key);
    EXPECT_EQ(store->addCalls, 1);
}
