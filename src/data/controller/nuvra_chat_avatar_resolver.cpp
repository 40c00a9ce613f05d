/*
 * Turns JIDs and message ids into addresses that views can load, or into references and store ids
 * when the base's scheme says the runtime lives in a web page. Ids and tokens are percent-encoded
 * first, and the address is then assembled in strict mode so that the encoding survives. The media
 * JSON step builds on the media and thumbnail addresses. The free functions at the end recognise
 * an avatar reference and read its JID back.
 */
#include "nuvra_chat_avatar_resolver.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"

#include <QUrlQuery>

namespace nuvra_chat
{

namespace
{

// Both must be lower case: QUrl gives a parsed scheme in lower case, and the comparisons are
// exact.
const QString browserRuntimeScheme = QStringLiteral("nuvra-chat-browser-runtime");
const QString browserAvatarScheme = QStringLiteral("nuvra-chat-browser-avatar");

// Everything but the unreserved characters is escaped, so the receiver's
// standard decoding gets every id and token back exactly ("+" included,
// which form decoders would read as a space).
QString encodeComponent(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString encodedQuery(const QList<std::pair<QString, QString>> &items)
{
    QStringList parts;
    for (const auto &[key, value] : items)
        parts << encodeComponent(key) + QLatin1Char('=') + encodeComponent(value);
    return parts.join(QLatin1Char('&'));
}

bool isAddressedMediaType(const QString &type)
{
    static const QStringList types{QStringLiteral("image"), QStringLiteral("video"), QStringLiteral("audio"),
                                   QStringLiteral("document"), QStringLiteral("sticker")};
    return types.contains(trimWs(type).toLower());
}

// A value that is not a string, such as null, counts as blank.
bool isNonBlankText(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    return value.is_string() && !isBlank(toQString(value.get_ref<const std::string &>()));
}

} // namespace

NuvraChatAvatarResolver::NuvraChatAvatarResolver(QUrl runtimeBaseUri, const QString &token)
    : m_base(std::move(runtimeBaseUri)), m_token(trimWs(token))
{
}

bool NuvraChatAvatarResolver::usesBrowserRuntime() const
{
    return m_base.scheme() == browserRuntimeScheme;
}

// Keeps the base's scheme, host and port but replaces its path, query and fragment. The path must
// arrive already encoded: an id "a/b" comes as "a%2Fb" and stays a single segment.
QString NuvraChatAvatarResolver::address(const QString &encodedPath,
                                         const QList<std::pair<QString, QString>> &query) const
{
    QUrl url = m_base;
    url.setPath(encodedPath, QUrl::StrictMode);
    // A null text clears the query; without parameters there is no "?".
    url.setQuery(query.isEmpty() ? QString() : encodedQuery(query), QUrl::StrictMode);
    url.setFragment(QString());
    return url.toString(QUrl::FullyEncoded);
}

QString NuvraChatAvatarResolver::avatarURLForJID(const QString &jid) const
{
    const QString id = trimWs(jid);
    if (id.isEmpty())
        return {};
    // The reference carries no token.
    if (usesBrowserRuntime())
        return browserAvatarScheme + QStringLiteral("://avatar?") + encodedQuery({{QStringLiteral("jid"), id}});
    QList<std::pair<QString, QString>> query{{QStringLiteral("jid"), id}};
    if (!m_token.isEmpty())
        query.append({QStringLiteral("token"), m_token});
    return address(QStringLiteral("/contacts/avatar"), query);
}

// Id "a/b" with download set and token "t" gives the path "/media/a%2Fb" and the query
// "download=1&token=t".
QString NuvraChatAvatarResolver::mediaURLForMessage(const QString &messageId, bool download) const
{
    const QString id = trimWs(messageId);
    if (id.isEmpty() || usesBrowserRuntime())
        return {};
    QList<std::pair<QString, QString>> query;
    if (download)
        query.append({QStringLiteral("download"), QStringLiteral("1")});
    if (!m_token.isEmpty())
        query.append({QStringLiteral("token"), m_token});
    return address(QStringLiteral("/media/") + encodeComponent(id), query);
}

QString NuvraChatAvatarResolver::thumbnailURLForMessage(const QString &messageId) const
{
    const QString id = trimWs(messageId);
    if (id.isEmpty() || usesBrowserRuntime())
        return {};
    QList<std::pair<QString, QString>> query;
    if (!m_token.isEmpty())
        query.append({QStringLiteral("token"), m_token});
    // The slash before "thumbnail" is a real separator, while one inside the id is escaped.
    return address(QStringLiteral("/media/") + encodeComponent(id) + QStringLiteral("/thumbnail"), query);
}

QString NuvraChatAvatarResolver::mediaJSONForMessage(const QString &mediaJson, const QString &messageId,
                                                     const QString &messageType) const
{
    const QString id = trimWs(messageId);
    if (!isAddressedMediaType(messageType) || id.isEmpty() || isBlank(mediaJson))
        return mediaJson;
    std::optional<Json> decoded = tryParseJson(mediaJson);
    if (!decoded || !decoded->is_object())
        return mediaJson;
    Json &media = *decoded;
    const bool thumbnail = detail::hasThumbnail(media);
    if (usesBrowserRuntime()) {
        // Keys already present win, whatever their value. For id "M1" the store ids are "M1" and
        // "M1/thumbnail".
        if (!media.contains("media_store_id"))
            media["media_store_id"] = toStd(id);
        if (thumbnail && !media.contains("thumbnail_store_id"))
            media["thumbnail_store_id"] = toStd(id + QStringLiteral("/thumbnail"));
        // Addresses mean nothing to this runtime, so any that came with the JSON are removed.
        media.erase("media_url");
        media.erase("download_url");
        media.erase("thumbnail_url");
    } else {
        if (!media.contains("media_url"))
            media["media_url"] = toStd(mediaURLForMessage(id));
        if (!media.contains("download_url"))
            media["download_url"] = toStd(mediaURLForMessage(id, true));
        // Unlike the two keys above, a thumbnail address that is present but blank is replaced.
        // One is added only when the media has a thumbnail, so views are not sent to an address
        // without a picture.
        if (thumbnail && !isNonBlankText(media, "thumbnail_url"))
            media["thumbnail_url"] = toStd(thumbnailURLForMessage(id));
    }
    return writeJsonCompact(media);
}

// Only the scheme is tested; a reference without a jid passes here and yields "" below.
bool isNuvraChatBrowserAvatarReference(const QString &text)
{
    const QUrl url(trimWs(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == browserAvatarScheme;
}

QString nuvraChatBrowserAvatarReferenceJID(const QString &text)
{
    if (!isNuvraChatBrowserAvatarReference(text))
        return {};
    const QUrl url(trimWs(text), QUrl::StrictMode);
    return trimWs(QUrlQuery(url).queryItemValue(QStringLiteral("jid"), QUrl::FullyDecoded));
}

} // namespace nuvra_chat
