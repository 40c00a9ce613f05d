#pragma once

#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_native_secrets_plugin.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace nuvra_chat::testing
{

// An application data folder of its own, a fast cipher and the real
// secure-key plug-in over an in-memory keychain.
class OpeningTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the application data folder below the temporary folder.
    void useDataHome(const QString &relative);
    QString cacheFile() const;
    QString keyFile() const;
    // The passphrase the plug-in's current key leads to.
    QString passphraseOf(const QByteArray &masterKey) const;

    std::unique_ptr<NuvraChatLocalDb> open();
    // The failure text of an open that must fail.
    QString openFailure();

    static QByteArray headerOf(const QString &path);
    static QByteArray bytesOf(const QString &path);
    static bool isPlainSqlite(const QString &path);
    // Number of rows in t, read through the cipher with a passphrase.
    static qint64 rowsIn(const QString &path, const QString &passphrase);
    static void writeEncrypted(const QString &path, const QString &passphrase, int rows);

    QTemporaryDir dir;
    QString dataHome;
    native_secrets::MemoryKeychainBackend *keychain = nullptr;
    std::unique_ptr<native_secrets::NuvraChatNativeSecretsPlugin> plugin;
};

} // namespace nuvra_chat::testing
