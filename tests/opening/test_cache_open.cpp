// Opening the cache from the application side: the key from the plug-in,
// the shared server, and what happens to the file on the way.

#include "core/nuvra_chat_exceptions.h"
#include "database/nuvra_chat_cache_open.h"
#include "database/nuvra_chat_encrypted_connection.h"
#include "database/nuvra_chat_encrypted_server.h"
#include "database/nuvra_chat_sqlite.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_opening_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

class CacheOpen : public nuvra_chat::testing::OpeningTest
{
protected:
    qint64 tableCount(NuvraChatLocalDb &db)
    {
        const auto rows = runTask(db.customSelect(
            QStringLiteral("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name <> 't'")));
        return rows.at(0).readInt(QStringLiteral("n"));
    }
    qint64 rowsOfT(NuvraChatLocalDb &db)
    {
        return runTask(db.customSelect(QStringLiteral("SELECT count(*) AS n FROM t")))
            .at(0)
            .readInt(QStringLiteral("n"));
    }
    QStringList filesBesideCache() const
    {
        return QFileInfo(cacheFile()).dir().entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
};

} // namespace

TEST_F(CacheOpen, FirstStartCreatesTheKeyAndAnEncryptedFileAtTheFirstStatement)
{
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(keychain->item.has_value());
    EXPECT_EQ(keychain->item->size(), 32);
    EXPECT_FALSE(QFile::exists(cacheFile())) << "the server opens the file lazily";

    EXPECT_EQ(tableCount(*db), 17);
    db->close();
    EXPECT_TRUE(QFile::exists(cacheFile()));
    EXPECT_FALSE(isPlainSqlite(cacheFile()));
    EXPECT_GT(QFileInfo(cacheFile()).size(), 0);

    // A second start reads the same file with the key from the keychain.
    auto again = open();
    EXPECT_EQ(tableCount(*again), 17);
}

TEST_F(CacheOpen, LegacyKeyIsAdoptedDeletedAndOpensItsCache)
{
    const QByteArray legacy(32, '\x42');
    writeEncrypted(cacheFile(), passphraseOf(legacy), 3);
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    QFile file(keyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(legacy.toBase64() + "\n");
    file.close();

    auto db = open();
    EXPECT_EQ(keychain->item, legacy);
    EXPECT_FALSE(QFile::exists(keyFile()));
    EXPECT_EQ(rowsOfT(*db), 3);
}

TEST_F(CacheOpen, PluginMissingOrFailingFailsTheOpenAndKeepsTheLegacyFile)
{
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    QFile file(keyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(32, 'L').toBase64());
    file.close();

    const QString channel = QStringLiteral("com.nuvrad.chat/native_secrets");
    engine::ChannelRegistry::instance().removeHandler(channel);
    const QString missing = openFailure();
    EXPECT_TRUE(missing.startsWith(QStringLiteral("NuvraChat native secure cache key storage is unavailable: ")))
        << missing.toStdString();

    keychain->failReads = true;
    engine::ChannelRegistry::instance().setHandler(
        channel,
        [this](const engine::MethodCall &call, const engine::MethodResult &result) { plugin->handle(call, result); });
    EXPECT_EQ(openFailure(), QStringLiteral("NuvraChat native secure cache key storage failed: secure_key_failed"));

    EXPECT_TRUE(QFile::exists(keyFile()));
    EXPECT_FALSE(QFile::exists(cacheFile()));
}

TEST_F(CacheOpen, TwoConcurrentOpensShareOneServerAndTheLastCloseFreesTheNames)
{
    auto [first, second] =
        runTask([]() -> QCoro::Task<std::pair<std::unique_ptr<NuvraChatLocalDb>, std::unique_ptr<NuvraChatLocalDb>>> {
            // Both start before either awaits anything.
            auto a = openNuvraChatCacheDb();
            auto b = openNuvraChatCacheDb();
            auto firstDb = co_await std::move(a);
            auto secondDb = co_await std::move(b);
            co_return std::pair{std::move(firstDb), std::move(secondDb)};
        }());
    ASSERT_TRUE(first && second);
    const QStringList both{QString::fromLatin1(kNuvraChatCacheServerName),
                           QString::fromLatin1(kNuvraChatCacheControlName)};
    EXPECT_EQ(NuvraChatPortRegistry::names(), both);

    runTask(first->customStatement(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)")));
    runTask(first->customStatement(QStringLiteral("INSERT INTO t(body) VALUES ('shared')")));
    EXPECT_EQ(rowsOfT(*second), 1);

    first->close();
    EXPECT_EQ(NuvraChatPortRegistry::names(), both) << "one client is still connected";
    EXPECT_EQ(rowsOfT(*second), 1);
    second->close();
    EXPECT_TRUE(NuvraChatPortRegistry::names().isEmpty());

    // The next open starts a new server over the same file.
    auto third = open();
    EXPECT_EQ(NuvraChatPortRegistry::names(), both);
    EXPECT_EQ(rowsOfT(*third), 1);
    third.reset();
    EXPECT_TRUE(NuvraChatPortRegistry::names().isEmpty()) << "destroying an open database closes it";
}

TEST_F(CacheOpen, EmptyFileIsCreatedEncryptedLikeAMissingOne)
{
    QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
    QFile empty(cacheFile());
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    auto db = open();
    EXPECT_EQ(tableCount(*db), 17);
    db->close();
    EXPECT_FALSE(isPlainSqlite(cacheFile()));
    EXPECT_GT(QFileInfo(cacheFile()).size(), 0);
}

TEST_F(CacheOpen, FileUnderAnotherKeyIsRefusedAndLeftUntouched)
{
    writeEncrypted(cacheFile(), QStringLiteral("another passphrase"), 2);
    const QByteArray before = bytesOf(cacheFile());

    EXPECT_EQ(
        openFailure(),
        QStringLiteral("The Nuvra Chat cache is neither encrypted with the configured key nor readable as plaintext."));
    EXPECT_EQ(bytesOf(cacheFile()), before);
    EXPECT_EQ(filesBesideCache(), QStringList{QStringLiteral("nuvra_chat_cache.sqlite")});
    // The refusal is no lasting state: the file can be opened again later.
    EXPECT_EQ(rowsIn(cacheFile(), QStringLiteral("another passphrase")), 2);
}

TEST_F(CacheOpen, FailedConversionLeavesThePlaintextFileInPlace)
{
    {
        QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
        auto plain = NuvraChatSqliteConnection::open(cacheFile());
        plain->executeScript(QStringLiteral("CREATE TABLE t(body TEXT); INSERT INTO t VALUES ('kept')"));
    }
    // A folder where the encrypted copy would go, which cannot be cleared.
    const QString blocked = cacheFile() + QStringLiteral(".encrypted-migrating");
    QDir().mkpath(blocked + QStringLiteral("/inside"));
    const QByteArray before = bytesOf(cacheFile());

    const QString failure = openFailure();
    EXPECT_TRUE(failure.contains(QStringLiteral("Copying the plaintext cache failed"))) << failure.toStdString();
    EXPECT_EQ(bytesOf(cacheFile()), before);
    EXPECT_TRUE(isPlainSqlite(cacheFile()));
}
