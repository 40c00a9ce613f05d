/*
 * Derives the cache passphrase from the master key in two HMAC steps, extract and expand, and
 * encodes the result as text, so one master key gives one passphrase.
 */
#include "nuvra_chat_cache_key.h"

#include "core/nuvra_chat_exceptions.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace nuvra_chat
{

const char nuvraChatCacheKeyLabel[] = "nuvra_chat cache database key v1";
static_assert(sizeof(nuvraChatCacheKeyLabel) == 32 + 1, "the label is 32 ASCII characters");

QByteArray nuvraChatDeriveCacheKey(const QByteArray &masterKey)
{
    if (masterKey.size() != 32)
        throw ArgumentError(QStringLiteral("masterKey.length"), QString::number(masterKey.size()), QString());
    // hash takes the message first and the key second: the master key is the message here, and prk
    // is the key in the last step.
    const QByteArray prk =
        QMessageAuthenticationCode::hash(masterKey, QByteArray(32, '\0'), QCryptographicHash::Sha256);
    // One block of output is exactly the 32 bytes wanted: T(1) = HMAC(PRK, info || 0x01).
    QByteArray info(nuvraChatCacheKeyLabel, 32);
    info.append('\x01');
    return QMessageAuthenticationCode::hash(info, prk, QCryptographicHash::Sha256);
}

QString nuvraChatPassphraseForMasterKey(const QByteArray &masterKey)
{
    return QString::fromLatin1(nuvraChatDeriveCacheKey(masterKey).toBase64(QByteArray::Base64UrlEncoding));
}

} // namespace nuvra_chat
