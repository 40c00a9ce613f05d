#pragma once

#include <QByteArray>
#include <QString>

namespace nuvra_chat
{

// The fixed HKDF info that ties a database key to a master key. Changing it
// would orphan every existing cache, so it is the same in every build.
extern const char nuvraChatCacheKeyLabel[];

// HKDF-SHA-256 (RFC 5869) of the 32-byte master key with a zero salt and the
// label as info: the 32-byte database key. Throws ArgumentError
// ("masterKey.length") for any other length.
QByteArray nuvraChatDeriveCacheKey(const QByteArray &masterKey);

// The database key as padded base64url: the 44-character passphrase given to
// the cipher.
QString nuvraChatPassphraseForMasterKey(const QByteArray &masterKey);

} // namespace nuvra_chat
