#pragma once

#include <QString>
#include <QUrl>

namespace nuvra_chat
{

// Builds the sidecar's avatar, media and thumbnail addresses. They carry the
// bearer token as a query parameter so that image and video views can load
// them without headers: such an address stays inside the process. It is
// never logged (pass texts through redactUrl), never shown and never handed
// to another program.
//
// A runtime hosted in a web page (base scheme "nuvra-chat-browser-runtime")
// has no addresses: avatars become references that only that runtime
// resolves, and media get store ids instead.
class NuvraChatAvatarResolver
{
public:
    NuvraChatAvatarResolver() = default;
    // The token is kept trimmed.
    NuvraChatAvatarResolver(QUrl runtimeBaseUri, const QString &token);

    const QUrl &runtimeBaseUri() const { return m_base; }
    const QString &token() const { return m_token; }
    bool usesBrowserRuntime() const;

    // "" for a blank jid or id.
    QString avatarURLForJID(const QString &jid) const;
    QString mediaURLForMessage(const QString &messageId, bool download = false) const;
    QString thumbnailURLForMessage(const QString &messageId) const;
    // The media JSON of an image, video, audio, document or sticker message
    // with the addresses of its media added where it names none; any other
    // message's JSON, and JSON that is no object, comes back unchanged.
    QString mediaJSONForMessage(const QString &mediaJson, const QString &messageId, const QString &messageType) const;

private:
    QString address(const QString &encodedPath, const QList<std::pair<QString, QString>> &query) const;

    QUrl m_base;
    QString m_token;
};

// A reference to an avatar that only a web-page runtime can resolve:
// "nuvra-chat-browser-avatar://avatar?jid=...".
bool isNuvraChatBrowserAvatarReference(const QString &text);
// The reference's trimmed jid; "" for anything else.
QString nuvraChatBrowserAvatarReferenceJID(const QString &text);

} // namespace nuvra_chat
