/*
 * Checks how a 32-byte master key becomes the cache passphrase, and how that master key is
 * obtained over the method channel. The derivation is compared with OpenSSL's HKDF as the
 * reference, the passphrase with the text shape it must have. The master-key tests put a recording
 * handler on the channel, so one run shows both what was offered to the plug-in and what became of
 * its reply. The legacy key file ties these steps together: it is written before a call and
 * checked for deletion or survival after it.
 */
#include "core/nuvra_chat_exceptions.h"
#include "database/opening/nuvra_chat_cache_key.h"
#include "database/opening/nuvra_chat_cache_master_key.h"
#include "nuvra_chat_method_channel.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

QByteArray opensslHkdf(const QByteArray &ikm, const QByteArray &salt, const QByteArray &info)
{
    QByteArray out(32, '\0');
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    // In and out parameter: it goes in as the room in the buffer and comes back as the number of
    // bytes written.
    size_t length = size_t(out.size());
    // The chain stops at the first step that fails, including a null context. The empty result
    // then differs from a 32-byte key, so a failure inside OpenSSL fails the comparison instead of
    // passing unnoticed.
    const bool ok =
        ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char *>(ikm.data()), int(ikm.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char *>(info.data()), int(info.size())) > 0 &&
        EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out : QByteArray();
}

QByteArray bytes(char fill)
{
    return QByteArray(32, fill);
}

} // namespace

TEST(CacheKey, DerivationMatchesRfc5869WithZeroOrEmptySalt)
{
    // The explicit length takes exactly 32 bytes of the label instead of measuring up to a
    // terminator.
    const QByteArray info(nuvraChatCacheKeyLabel, 32);
    // The last master key is 64 hex digits, which decode to 32 bytes of 0xaa.
    for (const QByteArray &master : {bytes('\0'), bytes('\x7f'), QByteArray::fromHex(QByteArray(64, 'a'))}) {
        const QByteArray derived = nuvraChatDeriveCacheKey(master);
        EXPECT_EQ(derived, opensslHkdf(master, QByteArray(32, '\0'), info));
        // HMAC pads a short key with zero bytes up to its block size, so both salts must lead to
        // the same output.
        EXPECT_EQ(derived, opensslHkdf(master, QByteArray(), info));
    }
}

TEST(CacheKey, PassphraseShapeAndLengthErrors)
{
    // 32 bytes are 256 bits, which take 43 characters of six bits each, and one '=' fills the text
    // up to 44. The alphabet is the URL-safe one, with '-' and '_' instead of '+' and '/'.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{43}=$"));
    for (char fill : {'\0', '\x01', '\xff', '\x3e'}) {
        const QString passphrase = nuvraChatPassphraseForMasterKey(bytes(fill));
        EXPECT_TRUE(shape.match(passphrase).hasMatch()) << passphrase.toStdString();
        EXPECT_EQ(passphrase, nuvraChatPassphraseForMasterKey(bytes(fill)));
    }
    // One byte short, one byte too long, and empty.
    for (int length : {31, 33, 0}) {
        try {
            nuvraChatDeriveCacheKey(QByteArray(length, 'k'));
            FAIL() << "expected an argument error for length " << length;
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.name(), QStringLiteral("masterKey.length"));
            // The error carries the length as text, not the key bytes.
            EXPECT_EQ(e.invalidValue(), QString::number(length));
        }
    }
}

namespace
{

// Runs getOrCreateMasterKey against a scripted reply and a key file in a temporary folder. offered
// holds the arguments of the latest call and calls the running total; answerWith resets neither.
class MasterKeyTest : public ::testing::Test
{
protected:
    // Only the path is set. Neither the file nor its folder exists until writeKeyFile makes them,
    // so a test starts without a legacy key.
    void SetUp() override { keyFile = dir.filePath(QStringLiteral("secrets/nuvra_chat_cache_master_key")); }
    void TearDown() override { engine::ChannelRegistry::instance().removeHandler(channel); }

    // A plug-in stand-in that records what it was offered.
    void answerWith(QString reply, bool fail = false)
    {
        // reply and fail are captured by value because the handler runs after answerWith has
        // returned. A later answerWith takes the place of the earlier handler.
        engine::ChannelRegistry::instance().setHandler(
            channel, [this, reply, fail](const engine::MethodCall &call, const engine::MethodResult &result) {
                offered = call.arguments.toMap();
                ++calls;
                if (fail)
                    result.error(QStringLiteral("secure_key_failed"), QStringLiteral("Could not resolve."));
                else
                    result.success(reply);
            });
    }

    void writeKeyFile(const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(keyFile).absolutePath());
        // Opening for writing truncates what an earlier round left, and the destructor flushes and
        // closes the file before the caller goes on.
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QString failureOf()
    {
        try {
            runTask(getOrCreateMasterKey(keyFile));
        } catch (const std::exception &e) {
            return userFacingMessage(e);
        }
        return QStringLiteral("<no failure>");
    }

    const QString channel = QStringLiteral("com.nuvrad.chat/native_secrets");
    QTemporaryDir dir;
    QString keyFile;
    QVariantMap offered;
    int calls = 0;
};

} // namespace

TEST_F(MasterKeyTest, NoLegacyFileSendsAnEmptyMap)
{
    answerWith(QString::fromLatin1(bytes('a').toBase64()));
    EXPECT_EQ(runTask(getOrCreateMasterKey(keyFile)), bytes('a'));
    EXPECT_TRUE(offered.isEmpty());
    EXPECT_EQ(calls, 1);
}

TEST_F(MasterKeyTest, LegacyFileIsOfferedWhenValidAndDeletedAfterEveryAnswer)
{
    // The first three hold a good key with something around it. The fourth is proper base64 but
    // decodes to 16 bytes, and the last has characters outside the alphabet.
    const struct {
        QByteArray content;
        bool offeredKey;
    } cases[] = {
        {bytes('L').toBase64() + "\n", true},
        {"  " + bytes('L').toBase64() + "  ", true},
        {"\xef\xbb\xbf" + bytes('L').toBase64() + "\r\n", true}, // a byte-order mark from an editor
        {QByteArray(16, 'x').toBase64(), false},
        {"not base64!", false},
    };
    for (const auto &c : cases) {
        // Written anew for each case, since the call before has deleted it.
        writeKeyFile(c.content);
        answerWith(QString::fromLatin1(bytes('k').toBase64()));
        EXPECT_EQ(runTask(getOrCreateMasterKey(keyFile)), bytes('k'));
        EXPECT_EQ(offered.contains(QStringLiteral("legacyKey")), c.offeredKey) << c.content.toStdString();
        if (c.offeredKey) {
            // What is offered is the bare base64 text, without the spaces, line ends or byte-order
            // mark of the file.
            EXPECT_EQ(offered.value(QStringLiteral("legacyKey")).toString(),
                      QString::fromLatin1(bytes('L').toBase64()));
        }
        // Holds for the unusable contents too, although they were not offered.
        EXPECT_FALSE(QFile::exists(keyFile));
    }
}

TEST_F(MasterKeyTest, PluginFailuresKeepTheLegacyFileAndSayWhatFailed)
{
    writeKeyFile(bytes('L').toBase64());
    // No handler is registered yet, so the request itself finds nobody; the next step has a
    // handler that answers with an error.
    EXPECT_TRUE(failureOf().startsWith(QStringLiteral("NuvraChat native secure cache key storage is unavailable: ")));
    answerWith(QString(), /*fail=*/true);
    EXPECT_EQ(failureOf(), QStringLiteral("NuvraChat native secure cache key storage failed: secure_key_failed"));
    EXPECT_TRUE(QFile::exists(keyFile));

    // Now the call succeeds but the reply is unusable: first a key of 16 bytes, then text that is
    // not base64, which raises a different error.
    answerWith(QString::fromLatin1(QByteArray(16, 'x').toBase64()));
    EXPECT_EQ(failureOf(), QStringLiteral("Nuvra Chat native cache key must be 32 bytes."));
    answerWith(QStringLiteral("%%%"));
    EXPECT_THROW(runTask(getOrCreateMasterKey(keyFile)), FormatError);
}

TEST_F(MasterKeyTest, SameMasterKeyGivesTheSamePassphrase)
{
    answerWith(QString::fromLatin1(bytes('m').toBase64()));
    const QString first = runTask(nuvraChatCacheDbPassphrase(keyFile));
    // The second call asks the handler again; the same reply must lead to the same text, with
    // nothing random mixed in.
    EXPECT_EQ(first, runTask(nuvraChatCacheDbPassphrase(keyFile)));
    EXPECT_EQ(first, nuvraChatPassphraseForMasterKey(bytes('m')));
}
