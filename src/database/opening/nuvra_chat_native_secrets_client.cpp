/*
 * Fetches the cache master key over a method channel: it sends the optional inputs as a map,
 * awaits a text reply and decodes it, throwing unless the result is exactly 32 bytes.
 */
#include "nuvra_chat_native_secrets_client.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_method_channel.h"

#include <QVariantMap>

namespace nuvra_chat
{

QCoro::Task<QByteArray> NuvraChatNativeSecrets::resolveCacheMasterKey(std::optional<QByteArray> legacyKey,
                                                                       bool existingOnly)
{
    QVariantMap arguments;
    if (existingOnly)
        arguments.insert(QStringLiteral("existingOnly"), true);
    if (legacyKey)
        arguments.insert(QStringLiteral("legacyKey"), QString::fromLatin1(legacyKey->toBase64()));
    const QVariant reply = co_await engine::invokeMethod(QStringLiteral("com.nuvrad.chat/native_secrets"),
                                                         QStringLiteral("resolveCacheMasterKey"), arguments);
    // The strict decoding below rejects whitespace, so any around the reply is trimmed first. An
    // empty reply decodes to zero bytes and therefore fails the size check, not the base64 one.
    const QByteArray text = trimWs(reply.toString()).toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError(QStringLiteral("Invalid base64 data"));
    if (decoded.decoded.size() != 32)
        throw StateError(QStringLiteral("Nuvra Chat native cache key must be 32 bytes."));
    co_return decoded.decoded;
}

} // namespace nuvra_chat
