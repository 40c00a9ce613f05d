/*
 * Locates the cache files and obtains the passphrase that opens the database. The normal path
 * reads the legacy key file, offers its key to the native store, removes the file and derives the
 * passphrase from the key the store answers with; the existing-only path asks the store alone.
 */
#include "nuvra_chat_cache_master_key.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_cache_key.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_client.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace nuvra_chat
{

namespace
{

QString appDataFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // With an empty folder the paths built below would start at the root, as in
    // /nuvra_chat_cache.sqlite.
    if (folder.isEmpty())
        throw StateError(QStringLiteral("The application data folder is unavailable."));
    return folder;
}

} // namespace

QString nuvraChatCacheDbFilePath()
{
    return appDataFolder() + QStringLiteral("/nuvra_chat_cache.sqlite");
}

QString nuvraChatCacheKeyFilePath()
{
    return appDataFolder() + QStringLiteral("/secrets/nuvra_chat_cache_master_key");
}

namespace detail
{

std::optional<QByteArray> readMasterKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = trimWs(QString::fromUtf8(file.readAll())).toLatin1();
    // Without this option the decoder skips invalid characters, and a damaged file could still
    // yield 32 wrong bytes.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

QCoro::Task<QByteArray> getNativeMasterKey(std::optional<QByteArray> legacyKey, bool existingOnly)
{
    try {
        co_return co_await NuvraChatNativeSecrets::resolveCacheMasterKey(std::move(legacyKey), existingOnly);
    } catch (const engine::MissingPluginError &e) {
        throw StateError(QStringLiteral("NuvraChat native secure cache key storage is unavailable: ") +
                         QString::fromUtf8(e.what()));
    } catch (const engine::NotImplementedError &e) {
        throw StateError(QStringLiteral("NuvraChat native secure cache key storage is unavailable: ") +
                         QString::fromUtf8(e.what()));
    } catch (const engine::ChannelError &e) {
        throw StateError(QStringLiteral("NuvraChat native secure cache key storage failed: ") + e.code());
    }
}

} // namespace detail

QCoro::Task<QByteArray> getOrCreateMasterKey(QString legacyKeyFilePath)
{
    const std::optional<QByteArray> legacy = detail::readMasterKey(legacyKeyFilePath);
    // This must finish before the file is removed: if it throws, the removal is not reached and
    // the legacy key can be offered again next time.
    QByteArray key = co_await detail::getNativeMasterKey(legacy);
    // After the keychain holds the key, the file has no further use; a
    // missing file is fine.
    QFile::remove(legacyKeyFilePath);
    co_return key;
}

QCoro::Task<QString> nuvraChatCacheDbPassphrase(QString legacyKeyFilePath)
{
    const QByteArray master = co_await getOrCreateMasterKey(std::move(legacyKeyFilePath));
    co_return nuvraChatPassphraseForMasterKey(master);
}

QCoro::Task<QString> nuvraChatExistingCacheDbPassphrase()
{
    // Passing no legacy key and existingOnly as true keeps this path to a lookup; a failure
    // arrives as an exception, so no passphrase is derived.
    const QByteArray master = co_await detail::getNativeMasterKey(std::nullopt, /*existingOnly=*/true);
    co_return nuvraChatPassphraseForMasterKey(master);
}

} // namespace nuvra_chat
