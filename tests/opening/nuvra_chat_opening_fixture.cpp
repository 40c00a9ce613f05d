/*
 * Gives an opening test a private data folder, a cheap key derivation and the real secure-key
 * plug-in on an in-memory backend, and undoes the process-wide parts afterwards. Setup puts the
 * plug-in on the channel the key lookup calls, so an open runs from the application's entry point
 * through the plug-in down to the file. The path helpers ask QStandardPaths on each call and so
 * follow the folder useDataHome set last. The remaining helpers look at a file without the shared
 * server, as raw bytes or through a cipher connection of their own.
 */
#include "nuvra_chat_opening_fixture.h"

#include "core/nuvra_chat_exceptions.h"
#include "database/cipher/nuvra_chat_cipher_codec.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_cache_key.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/opening/nuvra_chat_encrypted_server.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "nuvra_chat_method_channel.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace nuvra_chat::testing
{

namespace
{
const QString channel = QStringLiteral("com.nuvrad.chat/native_secrets");
} // namespace

void OpeningTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    // Real key stretching costs a large share of a second per file; the
    // format is the same with fewer rounds.
    nuvraChatCipherSetKdfIterationsForTesting(16);
    useDataHome(QStringLiteral("data"));
    // The raw pointer is taken before the move empties the unique_ptr. The plug-in owns the
    // backend from then on, so keychain is valid only while plugin lives.
    auto backend = std::make_unique<native_secrets::MemoryKeychainBackend>();
    keychain = backend.get();
    plugin = std::make_unique<native_secrets::NuvraChatNativeSecretsPlugin>(std::move(backend));
    engine::ChannelRegistry::instance().setHandler(
        channel,
        [this](const engine::MethodCall &call, const engine::MethodResult &result) { plugin->handle(call, result); });
}

void OpeningTest::TearDown()
{
    // The handler captures this and must be gone before the fixture is destroyed.
    engine::ChannelRegistry::instance().removeHandler(channel);
    nuvra_chat::detail::setCacheServerTimingsForTesting({});
    // Zero selects the real round count again; the setting would otherwise carry over into the
    // next test of the process.
    nuvraChatCipherSetKdfIterationsForTesting(0);
    // Every test closes what it opened: no server may outlive it.
    EXPECT_TRUE(NuvraChatPortRegistry::names().isEmpty()) << NuvraChatPortRegistry::names().join(u' ').toStdString();
}

void OpeningTest::useDataHome(const QString &relative)
{
    dataHome = dir.filePath(relative);
    QDir().mkpath(dataHome);
    // On Linux QStandardPaths takes the data location from this variable, so cacheFile() and
    // keyFile() change with it at once.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
}

QString OpeningTest::cacheFile() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/nuvra_chat_cache.sqlite");
}

QString OpeningTest::keyFile() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/secrets/nuvra_chat_cache_master_key");
}

QString OpeningTest::passphraseOf(const QByteArray &masterKey) const
{
    return nuvraChatPassphraseForMasterKey(masterKey);
}

std::unique_ptr<NuvraChatLocalDb> OpeningTest::open()
{
    return runTask(openNuvraChatCacheDb());
}

QString OpeningTest::openFailure()
{
    try {
        auto db = open();
        // An unexpected success is closed here, so that it does not also leave server names behind
        // for TearDown to report.
        db->close();
    } catch (const std::exception &e) {
        return userFacingMessage(e);
    }
    return QStringLiteral("<opened>");
}

QByteArray OpeningTest::bytesOf(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty result as an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray OpeningTest::headerOf(const QString &path)
{
    return bytesOf(path).left(16);
}

bool OpeningTest::isPlainSqlite(const QString &path)
{
    // The explicit size keeps the NUL byte that ends SQLite's 16-byte header string. A file
    // shorter than 16 bytes never compares equal.
    return headerOf(path) == QByteArray(cipher::kSqliteMagic.data(), int(cipher::kSqliteMagic.size()));
}

qint64 OpeningTest::rowsIn(const QString &path, const QString &passphrase)
{
    auto connection = openCipherSqlite(path);
    // The key has to be set before the first statement that reads a page.
    nuvra_chat::detail::configureEncryptedSqlite(*connection, passphrase);
    return connection->prepare(QStringLiteral("SELECT count(*) AS n FROM t"))
        .readAll()
        .at(0)
        .readInt(QStringLiteral("n"));
}

void OpeningTest::writeEncrypted(const QString &path, const QString &passphrase, int rows)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    auto connection = openCipherSqlite(path);
    nuvra_chat::detail::configureEncryptedSqlite(*connection, passphrase);
    connection->executeScript(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"));
    for (int i = 0; i < rows; ++i)
        connection->executeScript(QStringLiteral("INSERT INTO t(body) VALUES ('row %1')").arg(i));
}

} // namespace nuvra_chat::testing
