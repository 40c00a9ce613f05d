#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// Where the cache lives: "nuvra_chat_cache.sqlite" in the application data
// folder, and the legacy key file "secrets/nuvra_chat_cache_master_key" there.
QString nuvraChatCacheDbFilePath();
QString nuvraChatCacheKeyFilePath();

namespace detail
{
// The 32 bytes a legacy key file holds (trimmed base64), or none for a
// missing or unreadable file, invalid base64 or another length.
std::optional<QByteArray> readMasterKey(const QString &path);
// The plug-in's key, its failures turned into StateErrors that say whether
// the storage is unavailable or failed.
QCoro::Task<QByteArray> getNativeMasterKey(std::optional<QByteArray> legacyKey, bool existingOnly = false);
} // namespace detail

// The master key from the plug-in, offering the legacy key file's key for
// adoption; the file is deleted after every successful answer.
QCoro::Task<QByteArray> getOrCreateMasterKey(QString legacyKeyFilePath);

// The passphrase of the cache: master key, derived, padded base64url.
QCoro::Task<QString> nuvraChatCacheDbPassphrase(QString legacyKeyFilePath);
// The passphrase from the key the keychain already holds; fails without
// one, creating, adopting and deleting nothing.
QCoro::Task<QString> nuvraChatExistingCacheDbPassphrase();

} // namespace nuvra_chat
