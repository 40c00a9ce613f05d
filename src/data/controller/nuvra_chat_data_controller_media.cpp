// Avatar and media addresses of the controller. The sidecar's addresses
// carry its token: they are built here and loaded inside the app, and none
// of them is ever written to a log.

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"
#include "nuvra_chat_data_controller.h"
#include "nuvra_chat_data_controller_private.h"

#include <QPointer>

namespace nuvra_chat
{

namespace
{

// Stands in for the HTTP base URI when the data API is a NuvraChatAvatarDataApi. The resolver then
// gets an empty token along with it.
const QUrl browserRuntimeBase(QStringLiteral("nuvra-chat-browser-runtime://runtime"));

QString directMediaURLForRole(const NuvraChatMessage &message, NuvraChatMediaURLRole role)
{
    const Json media = message.media();
    switch (role) {
    case NuvraChatMediaURLRole::media:
        return detail::messageMediaString(media, "media_url");
    case NuvraChatMediaURLRole::thumbnail:
        return detail::messageMediaString(media, "thumbnail_url");
    case NuvraChatMediaURLRole::download: {
        const QString download = detail::messageMediaString(media, "download_url");
        // The download role falls back to the media address: with download_url empty and media_url
        // "a", the result is "a". resolveMediaURLs reads download_url itself first and relies on
        // this fallback afterwards.
        return download.isEmpty() ? detail::messageMediaString(media, "media_url") : download;
    }
    }
    return {};
}

// Yields at most one id. The download role shares media_store_id with the media role, and an empty
// id gives an empty list, so the loop in resolveMediaURL is simply skipped.
QStringList mediaStoreIDsForRole(const NuvraChatMessage &message, NuvraChatMediaURLRole role)
{
    const QString id = detail::messageMediaString(
        message.media(), role == NuvraChatMediaURLRole::thumbnail ? "thumbnail_store_id" : "media_store_id");
    return id.isEmpty() ? QStringList() : QStringList{id};
}

// Runs a request once and hands its outcome to every caller that waits for
// it; a failed request is forgotten so that it can be asked again.
template <typename T>
QCoro::Task<T> shared(QHash<QString, Completion<T>> &requests, const QString &key,
                      std::function<QCoro::Task<T>()> start)
{
    // Keeps one entry per key, whether its request is still running or already done. Nothing is
    // removed here: a caller that catches a failure must remove its own key, otherwise later calls
    // would meet the same failed entry.
    auto found = requests.constFind(key);
    if (found == requests.cend()) {
        Completion<T> done;
        // Stored before the request starts, so that a second caller with the same key finds this
        // entry instead of starting another request.
        found = requests.insert(key, done);
        // The lambda captures nothing and takes both values as parameters, because parameters are
        // copied into the coroutine frame while captures would die with the temporary closure at
        // the first suspension.
        detach(
            [](Completion<T> done, std::function<QCoro::Task<T>()> start) -> QCoro::Task<> {
                try {
                    // Called inside the try, so that an exception thrown while the request is
                    // being created also reaches the waiters.
                    auto request = start();
                    done.complete(co_await std::move(request));
                } catch (...) {
                    done.fail(std::current_exception());
                }
            }(done, std::move(start)),
            QStringLiteral("Media request"));
    }
    // A copy of its own, taken before suspending: the table may change or lose this entry while
    // the caller waits, and neither the table nor the key is touched after this point.
    const Completion<T> done = found.value();
    co_return co_await done.wait();
}

} // namespace

QString NuvraChatDataController::avatarURLForJID(const QString &jid) const
{
    if (isBlank(jid))
        return {};
    // The order decides: an API that offers avatar data gets the runtime base even if it is an
    // HTTP one too. Any other API, or a null one, leads to the empty result at the end.
    if (dynamic_cast<NuvraChatAvatarDataApi *>(m_dataApi))
        return NuvraChatAvatarResolver(browserRuntimeBase, QString()).avatarURLForJID(jid);
    if (const auto *http = dynamic_cast<HttpNuvraChatDataApi *>(m_dataApi))
        return NuvraChatAvatarResolver(http->baseUri(), http->token()).avatarURLForJID(jid);
    return {};
}

NuvraChatMessage NuvraChatDataController::withDerivedSenderAvatar(const NuvraChatMessage &message) const
{
    // An avatar the message already carries wins; the derived address only fills a blank one.
    if (!isBlank(message.senderAvatarUrl))
        return message;
    const QString url = avatarURLForJID(message.senderJid);
    if (url.isEmpty())
        return message;
    NuvraChatMessage copy = message;
    copy.senderAvatarUrl = url;
    return copy;
}

NuvraChatMessage NuvraChatDataController::withMediaAddresses(const NuvraChatMessage &message) const
{
    // The cache adds these when it maps its rows; a message read from the
    // sidecar directly needs them as well, or its picture cannot load.
    std::optional<NuvraChatAvatarResolver> resolver;
    if (dynamic_cast<NuvraChatAvatarDataApi *>(m_dataApi))
        resolver.emplace(browserRuntimeBase, QString());
    else if (const auto *http = dynamic_cast<HttpNuvraChatDataApi *>(m_dataApi))
        resolver.emplace(http->baseUri(), http->token());
    if (!resolver)
        return message;
    const QString mediaJson = resolver->mediaJSONForMessage(message.mediaJson, message.id, message.type);
    // When the resolver had nothing to change, the message is returned as it came.
    if (mediaJson == message.mediaJson)
        return message;
    NuvraChatMessage copy = message;
    copy.mediaJson = mediaJson;
    return copy;
}

NuvraChatChat NuvraChatDataController::withDerivedChatAvatar(const NuvraChatChat &chat) const
{
    if (!isBlank(chat.avatarUrl))
        return chat;
    // A chat without a JID is looked up by its id, so a blank jid with id "x" asks for the avatar
    // of "x".
    const QString url = avatarURLForJID(isBlank(chat.jid) ? chat.id : chat.jid);
    if (url.isEmpty())
        return chat;
    NuvraChatChat copy = chat;
    copy.avatarUrl = url;
    return copy;
}

QString NuvraChatDataController::selfAvatarURL() const
{
    // Takes the first outgoing message in list order that has a non-blank sender avatar, and
    // returns that address trimmed.
    for (const auto &message : *m_messages) {
        const QString url = trimWs(message.senderAvatarUrl);
        if (message.direction == QLatin1String("outgoing") && !url.isEmpty())
            return url;
    }
    return {};
}

QString NuvraChatDataController::selfAvatarURLForOwnJIDs(const QStringList &ownJids) const
{
    // An avatar seen on a sent message comes before derived ones. After that the JIDs are tried in
    // the order given, and the first that yields an address is used.
    if (const QString url = selfAvatarURL(); !url.isEmpty())
        return url;
    for (const QString &jid : ownJids) {
        if (const QString url = avatarURLForJID(jid); !url.isEmpty())
            return url;
    }
    return {};
}

QCoro::Task<QString> NuvraChatDataController::resolveAvatarURL(QString url)
{
    const QString trimmed = trimWs(url);
    if (trimmed.isEmpty())
        co_return QString();
    // An address of the sidecar loads directly.
    if (!isNuvraChatBrowserAvatarReference(trimmed))
        co_return trimmed;
    const QString jid = nuvraChatBrowserAvatarReferenceJID(trimmed);
    if (jid.isEmpty())
        co_return QString();
    if (const QString cached = m_avatarObjectURLs.value(jid); !cached.isEmpty())
        co_return cached;
    auto *api = dynamic_cast<NuvraChatAvatarDataApi *>(m_dataApi);
    if (!api)
        co_return QString();
    // The controller may be destroyed while the request is awaited, so its members are touched
    // afterwards only if this pointer still holds. The address itself is returned either way.
    QPointer<NuvraChatDataController> self(this);
    try {
        auto request = shared<NuvraChatAvatarObjectURL>(m_avatarRequests, jid,
                                                        [api, jid] { return api->resolveAvatarObjectURL(jid); });
        const NuvraChatAvatarObjectURL result = co_await std::move(request);
        const QString objectUrl = trimWs(result.url);
        if (self && !objectUrl.isEmpty())
            m_avatarObjectURLs.insert(jid, objectUrl);
        co_return objectUrl;
    } catch (const std::exception &) {
        if (self)
            m_avatarRequests.remove(jid);
    }
    co_return QString();
}

void NuvraChatDataController::invalidateAvatarURL(const QString &jid)
{
    const QString id = trimWs(jid);
    if (id.isEmpty())
        return;
    // Both tables have to be cleared. If only the address were dropped, the next resolveAvatarURL
    // would find the finished request and get the old address back from it.
    m_avatarObjectURLs.remove(id);
    m_avatarRequests.remove(id);
}

QCoro::Task<QString> NuvraChatDataController::resolveMediaStoreObjectURL(QString storeId)
{
    // Only non-empty addresses are stored here, so an empty lookup means that the API has to be
    // asked. A failure leaves no entry and becomes an empty string, and the next call asks again.
    if (const QString cached = m_mediaObjectURLs.value(storeId); !cached.isEmpty())
        co_return cached;
    auto *api = dynamic_cast<NuvraChatMediaDataApi *>(m_dataApi);
    if (!api)
        co_return QString();
    QPointer<NuvraChatDataController> self(this);
    try {
        auto request = api->resolveMediaObjectURL(storeId);
        const NuvraChatMediaObjectURL result = co_await std::move(request);
        const QString url = trimWs(result.url);
        if (self && !url.isEmpty())
            m_mediaObjectURLs.insert(storeId, url);
        co_return url;
    } catch (const std::exception &) {
    }
    co_return QString();
}

QCoro::Task<std::optional<NuvraChatMediaDownloadResult>>
NuvraChatDataController::downloadMessageMedia(QString messageId)
{
    const QString id = trimWs(messageId);
    auto *api = dynamic_cast<NuvraChatMediaDataApi *>(m_dataApi);
    if (id.isEmpty() || !api)
        co_return std::nullopt;
    QPointer<NuvraChatDataController> self(this);
    try {
        // A successful download stays in the table, so later calls for the same message id get
        // that result without downloading again. The lambda holds api and id by value because it
        // is moved into the detached request.
        auto request =
            shared<NuvraChatMediaDownloadResult>(m_mediaDownloads, id, [api, id] { return api->downloadMedia(id); });
        co_return co_await std::move(request);
    } catch (const std::exception &) {
        if (self)
            m_mediaDownloads.remove(id);
    }
    co_return std::nullopt;
}

QCoro::Task<QString> NuvraChatDataController::resolveMediaURL(NuvraChatMessage message, NuvraChatMediaURLRole role,
                                                              bool downloadIfMissing)
{
    // Tries the cheapest source first: the address in the message, then the store id in the
    // message, then a download if the caller allows it. The message is taken by value so that it
    // outlives the suspensions.
    if (const QString direct = directMediaURLForRole(message, role); !direct.isEmpty())
        co_return direct;
    // Only a runtime that holds the media itself resolves anything further.
    if (!dynamic_cast<NuvraChatMediaDataApi *>(m_dataApi))
        co_return QString();
    QPointer<NuvraChatDataController> self(this);
    for (const QString &storeId : mediaStoreIDsForRole(message, role)) {
        auto resolve = resolveMediaStoreObjectURL(storeId);
        const QString url = co_await std::move(resolve);
        if (!url.isEmpty())
            co_return url;
        // Another round, or the download below, would call a member function, which needs a living
        // controller.
        if (!self)
            co_return QString();
    }
    if (!downloadIfMissing)
        co_return QString();
    auto download = downloadMessageMedia(message.id);
    const auto result = co_await std::move(download);
    if (!result || !self)
        co_return QString();
    // A download may answer with an address or only with a store id; the address is preferred, and
    // the id needs one more lookup.
    if (const QString url = trimWs(result->mediaUrl); !url.isEmpty())
        co_return url;
    const QString storeId = trimWs(result->mediaStoreId);
    if (storeId.isEmpty())
        co_return QString();
    auto resolve = resolveMediaStoreObjectURL(storeId);
    co_return co_await std::move(resolve);
}

QCoro::Task<NuvraChatResolvedMediaURLs> NuvraChatDataController::resolveMediaURLs(NuvraChatMessage message)
{
    QPointer<NuvraChatDataController> self(this);
    NuvraChatResolvedMediaURLs urls;
    // The three roles run one after another, and if the controller goes away in between, the
    // addresses found so far are returned. Only the thumbnail is resolved without permission to
    // download, so a missing one stays empty.
    auto media = resolveMediaURL(message, NuvraChatMediaURLRole::media, true);
    urls.mediaURL = co_await std::move(media);
    if (!self)
        co_return urls;
    auto thumbnail = resolveMediaURL(message, NuvraChatMediaURLRole::thumbnail, false);
    urls.thumbnailURL = co_await std::move(thumbnail);
    if (!self)
        co_return urls;
    urls.downloadURL = detail::messageMediaString(message.media(), "download_url");
    if (urls.downloadURL.isEmpty()) {
        // This may ask for a download again, but if the media role already completed one for this
        // message, downloadMessageMedia hands back that same result.
        auto download = resolveMediaURL(message, NuvraChatMediaURLRole::download, true);
        urls.downloadURL = co_await std::move(download);
    }
    co_return urls;
}

} // namespace nuvra_chat
