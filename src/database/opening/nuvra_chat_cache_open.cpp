#include "nuvra_chat_cache_open.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_startup_trace.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_cache_master_key.h"
#include "nuvra_chat_encrypted_connection.h"
#include "nuvra_chat_encrypted_server.h"

#include <QFileInfo>

namespace nuvra_chat
{

QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openNuvraChatCacheDb()
{
    const QString file = nuvraChatCacheDbFilePath();
    // A fresh user account may have no application data folder yet; SQLite
    // creates the file but not its folder.
    makeNuvraChatCacheFolderPrivate(QFileInfo(file).absolutePath());
    const QString keyFile = nuvraChatCacheKeyFilePath();
    markStartupPhase("cache: reading the key from the keychain");
    const QString passphrase = co_await nuvraChatCacheDbPassphrase(keyFile);
    markStartupPhase("cache: key read");
    std::shared_ptr<NuvraChatCacheConnection> connection = co_await sharedEncryptedNativeConnection(file, passphrase);
    markStartupPhase("cache: connection ready");
    auto database = std::make_unique<NuvraChatLocalDb>(connection->server());
    database->setCloseHook([connection] { connection->disconnect(); });
    co_return database;
}

QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openExistingNuvraChatCacheDb()
{
    const QString file = nuvraChatCacheDbFilePath();
    if (!QFileInfo::exists(file))
        throw StateError(QStringLiteral("There is no cache yet."));
    // A key made now could never open the file there: the key is only read.
    const QString passphrase = co_await nuvraChatExistingCacheDbPassphrase();
    std::shared_ptr<NuvraChatCacheConnection> connection = co_await sharedEncryptedNativeConnection(file, passphrase);
    auto database = std::make_unique<NuvraChatLocalDb>(connection->server());
    database->setCloseHook([connection] { connection->disconnect(); });
    co_return database;
}

} // namespace nuvra_chat
