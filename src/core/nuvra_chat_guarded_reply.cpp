/*
 * Puts one QNetworkReply in front of a chain of hops, so that the caller sees a single answer
 * whatever redirects were followed. startHop sends a hop; its head then decides in hopMetaData
 * whether it is the answer, which is passed on, or a redirect, which followRedirect turns into the
 * next hop. m_hop is the current hop, and signals of a hop that is no longer the current one are
 * ignored. Body bytes are not copied on arrival: readData takes them from the hop.
 */
#include "nuvra_chat_guarded_reply.h"

#include "core/nuvra_chat_http_wire.h"
#include "core/nuvra_chat_loopback_http.h"

#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <array>

namespace nuvra_chat
{

namespace
{

bool isFollowedRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // A port left out counts as the scheme's own, so http without a port and http on port 80 are
    // one origin, while http and https on the same host are two.
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool isTokenParameter(const QString &name)
{
    static const std::array<QLatin1String, 7> names{
        QLatin1String("token"),    QLatin1String("access_token"), QLatin1String("api_token"), QLatin1String("apitoken"),
        QLatin1String("id_token"), QLatin1String("apikey"),       QLatin1String("api_key")};
    return std::any_of(names.begin(), names.end(),
                       [&name](QLatin1String known) { return name.compare(known, Qt::CaseInsensitive) == 0; });
}

// Looks for a secret anywhere inside the text, so one embedded in a longer value counts. An empty
// secret would match every text, which is why requestSecrets leaves empty values out.
bool holdsSecret(const QString &text, const QStringList &secrets)
{
    return std::any_of(secrets.begin(), secrets.end(),
                       [&text](const QString &secret) { return text.contains(secret); });
}

} // namespace

namespace detail
{

QStringList requestSecrets(const QNetworkRequest &request)
{
    QStringList secrets;
    // "Bearer <token>", "Basic <credentials>": the part after the scheme.
    const QByteArray authorization = request.rawHeader("Authorization").trimmed();
    const qsizetype space = authorization.indexOf(' ');
    // "Bearer abc" gives "abc"; a header without a space is taken whole as the credential.
    const QString credential = QString::fromUtf8(space < 0 ? authorization : authorization.mid(space + 1).trimmed());
    if (!credential.isEmpty())
        secrets.append(credential);
    const QUrlQuery query(request.url());
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (isTokenParameter(name) && !value.isEmpty())
            secrets.append(value);
    }
    return secrets;
}

std::optional<QUrl> withoutSecrets(const QUrl &url, const QStringList &secrets)
{
    if (secrets.isEmpty())
        return url;
    QUrl out = url;
    if (url.hasQuery()) {
        const QUrlQuery query(url);
        QUrlQuery kept;
        // The two lists hold the same items in the same order. The decoded one is searched, so a
        // percent-encoded secret is still recognised; the encoded one is written back, so the kept
        // items stay as they came. With the secret "a b", "x=a%20b&y=1" becomes "y=1".
        const auto decoded = query.queryItems(QUrl::FullyDecoded);
        const auto encoded = query.queryItems(QUrl::FullyEncoded);
        for (qsizetype i = 0; i < decoded.size() && i < encoded.size(); ++i) {
            if (!holdsSecret(decoded[i].first, secrets) && !holdsSecret(decoded[i].second, secrets))
                kept.addQueryItem(encoded[i].first, encoded[i].second);
        }
        // A null query also removes the question mark.
        if (kept.isEmpty())
            out.setQuery(QString());
        else
            out.setQuery(kept.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    out.setFragment(QString());
    // A secret in one of these parts cannot be cut out without changing where the address leads,
    // so there is no address to give.
    if (holdsSecret(out.userName(QUrl::FullyDecoded), secrets) ||
        holdsSecret(out.password(QUrl::FullyDecoded), secrets) || holdsSecret(out.host(QUrl::FullyDecoded), secrets) ||
        holdsSecret(out.path(QUrl::FullyDecoded), secrets))
        return std::nullopt;
    return out;
}

} // namespace detail

NuvraChatGuardedReply *nuvraChatSendGuarded(QNetworkAccessManager &manager, NuvraChatGuardedRequest request)
{
    return new NuvraChatGuardedReply(manager, std::move(request));
}

NuvraChatGuardedReply::NuvraChatGuardedReply(QNetworkAccessManager &manager, NuvraChatGuardedRequest request)
    : QNetworkReply(&manager), m_manager(&manager), m_first(std::move(request))
{
    if (m_first.multiPart)
        m_first.multiPart->setParent(this);
    // Only a plain GET is sent again to a new address.
    m_first.followRedirects =
        m_first.followRedirects && m_first.method == "GET" && m_first.body.isEmpty() && !m_first.multiPart;
    // Taken once, from the first request: a later hop's request may already be stripped, yet a
    // redirect can still repeat these values in its address.
    m_secrets = detail::requestSecrets(m_first.request);
    setOperation(detail::httpOperationOf(m_first.method));
    setRequest(m_first.request);
    setUrl(m_first.request.url());
    open(QIODevice::ReadOnly);
    startHop(m_first.request);
}

NuvraChatGuardedReply::~NuvraChatGuardedReply()
{
    dropHop();
}

void NuvraChatGuardedReply::startHop(QNetworkRequest request)
{
    const QUrl url = request.url();
    const bool loopback = !nuvraChatLoopbackDestinations(url.host()).isEmpty();
    // Checked again at each hop, on that hop's own request. A token parameter that a redirect's
    // address brings along counts too, even if its value is not among m_secrets.
    if (!loopback && !detail::requestSecrets(request).isEmpty()) {
        const QString text = QStringLiteral("Connection refused (the sidecar's token goes to loopback addresses only)");
        if (m_redirects > 0) {
            fail(ConnectionRefusedError, text);
            return;
        }
        // Nothing was sent; the caller learns it as from a refused
        // connection, after it had the chance to connect to the reply.
        m_refusal = Listener::Nobody;
        // Error and finished state are set now, so the caller can ask for them as soon as it has
        // the reply; only the signals wait for the event loop. With this reply as the timer's
        // context, they are not sent once it is deleted.
        setError(ConnectionRefusedError, text);
        setFinished(true);
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(error());
            emit finished();
        });
        return;
    }
    // Keeps the manager from following a redirect by itself, so that it reaches hopMetaData and
    // the checks in followRedirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_hopRequest = request;
    m_hopIsAnswer = false;
    m_redirecting = false;
    // After a redirect this is always a plain GET, since the constructor turns followRedirects off
    // for anything else. A GET with a body or a form is not plain and keeps what it carries.
    const bool plainGet = m_redirects > 0 || (m_first.method == "GET" && m_first.body.isEmpty() && !m_first.multiPart);
    const QByteArray method = plainGet ? QByteArray("GET") : m_first.method;
    const QByteArray body = plainGet ? QByteArray() : m_first.body;
    NuvraChatMultipartForm *form = plainGet ? nullptr : m_first.multiPart;
    if (form && !request.hasRawHeader("Content-Type"))
        request.setRawHeader("Content-Type", form->contentType());
    QNetworkReply *hop = nullptr;
    // The hop stays the manager's child, as its own replies are: the
    // manager deletes every reply among its descendants when it goes, and
    // one it found twice (here and under this reply) would go twice.
    if (loopback)
        hop = nuvraChatSendOverCheckedConnection(*m_manager, request, method, body, form);
    else if (plainGet)
        hop = m_manager->get(request);
    else if (form)
        hop = m_manager->sendCustomRequest(request, method, form);
    else
        hop = m_manager->sendCustomRequest(request, method, body);
    // Carries a limit the caller has set on this reply over to a hop started after a redirect.
    hop->setReadBufferSize(readBufferSize());
    m_hop = hop;
    connect(hop, &QNetworkReply::metaDataChanged, this, [this, hop] { hopMetaData(hop); });
    connect(hop, &QNetworkReply::readyRead, this, [this, hop] {
        if (hop == m_hop && m_hopIsAnswer)
            emit readyRead();
    });
    connect(hop, &QNetworkReply::downloadProgress, this, [this, hop](qint64 received, qint64 total) {
        if (hop == m_hop && m_hopIsAnswer)
            emit downloadProgress(received, total);
    });
    connect(hop, &QNetworkReply::uploadProgress, this, [this, hop](qint64 sent, qint64 total) {
        // Passed on without waiting for m_hopIsAnswer, because the upload runs before the answer's
        // head is in.
        if (hop == m_hop)
            emit uploadProgress(sent, total);
    });
    connect(hop, &QNetworkReply::finished, this, [this, hop] { hopFinished(hop); });
}

void NuvraChatGuardedReply::hopMetaData(QNetworkReply *hop)
{
    if (hop != m_hop || m_redirecting || isFinished())
        return;
    const int status = hop->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A redirect status without a Location header leads nowhere and is passed on as the answer.
    if (m_first.followRedirects && isFollowedRedirect(status) && hop->hasRawHeader("Location")) {
        // Followed from the event loop, outside the hop's own signal.
        m_redirecting = true;
        QMetaObject::invokeMethod(
            this, [this, hop] { followRedirect(hop); }, Qt::QueuedConnection);
        return;
    }
    // Set before metaDataChanged is emitted, so that a slot of that signal can already read the
    // body through readsFromHop.
    m_hopIsAnswer = true;
    static constexpr std::array attributes{
        QNetworkRequest::HttpStatusCodeAttribute,    QNetworkRequest::HttpReasonPhraseAttribute,
        QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::ConnectionEncryptedAttribute,
        QNetworkRequest::SourceIsFromCacheAttribute, QNetworkRequest::OriginalContentLengthAttribute,
        QNetworkRequest::Http2WasUsedAttribute,
    };
    for (const QNetworkRequest::Attribute attribute : attributes)
        setAttribute(attribute, hop->attribute(attribute));
    for (const RawHeaderPair &header : hop->rawHeaderPairs())
        setRawHeader(header.first, header.second);
    static constexpr std::array knownHeaders{
        QNetworkRequest::ContentTypeHeader,  QNetworkRequest::ContentLengthHeader,      QNetworkRequest::LocationHeader,
        QNetworkRequest::LastModifiedHeader, QNetworkRequest::ContentDispositionHeader, QNetworkRequest::ETagHeader,
    };
    for (const QNetworkRequest::KnownHeaders known : knownHeaders) {
        if (const QVariant value = hop->header(known); value.isValid())
            setHeader(known, value);
    }
    setUrl(hop->url());
    emit metaDataChanged();
}

void NuvraChatGuardedReply::hopFinished(QNetworkReply *hop)
{
    // A redirect's hop may finish before the queued followRedirect runs; that end is not the end
    // of this reply.
    if (hop != m_hop || m_redirecting || isFinished())
        return;
    // A hop that ended before its head (a transport failure) is the answer.
    if (!m_hopIsAnswer) {
        m_hopIsAnswer = true;
        setUrl(hop->url());
    }
    if (hop->error() != NoError)
        setError(hop->error(), hop->errorString());
    // The hop is kept, not dropped, so that the caller can still read the rest of the body after
    // finished().
    finishNow();
}

void NuvraChatGuardedReply::followRedirect(QNetworkReply *hop)
{
    if (hop != m_hop || isFinished())
        return;
    // Both are read before dropHop gives the hop up.
    const QUrl from = hop->url();
    const QUrl location = QUrl::fromEncoded(hop->rawHeader("Location"));
    dropHop();
    // Counted before the comparison: with a limit of 8, the eighth redirect is followed and the
    // ninth fails.
    if (++m_redirects > maxRedirects) {
        fail(TooManyRedirectsError, QStringLiteral("Too many redirects"));
        return;
    }
    // A relative Location is resolved against the address that sent it: "next" from /a/b leads to
    // /a/next.
    QUrl target = from.resolved(location);
    if (!target.isValid() || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https"))) {
        fail(ProtocolUnknownError, QStringLiteral("The redirect leads to no web address"));
        return;
    }
    if (from.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http")) {
        fail(InsecureRedirectError, QStringLiteral("A redirect from https to http is not followed"));
        return;
    }
    // Starts from the last hop's request, not the first one's, so headers removed at a change of
    // origin stay removed even if a later redirect leads back.
    QNetworkRequest next = m_hopRequest;
    if (!sameOrigin(from, target)) {
        const auto stripped = detail::withoutSecrets(target, m_secrets);
        if (!stripped) {
            fail(InsecureRedirectError, QStringLiteral("A redirect would carry the token to another address"));
            return;
        }
        target = *stripped;
        const QList<QByteArray> names = next.rawHeaderList();
        for (const QByteArray &name : names) {
            const bool credential = name.compare("Authorization", Qt::CaseInsensitive) == 0 ||
                                    name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 ||
                                    name.compare("Cookie", Qt::CaseInsensitive) == 0;
            // Any other header that repeats a secret in its value goes as well. Setting a null
            // value removes the header from the request.
            if (credential || holdsSecret(QString::fromUtf8(next.rawHeader(name)), m_secrets))
                next.setRawHeader(name, QByteArray());
        }
    }
    next.setUrl(target);
    emit redirected(target);
    startHop(next);
}

void NuvraChatGuardedReply::dropHop()
{
    // m_hop is cleared and the signals are cut before abort(), which may emit at once; otherwise
    // the hop's cancellation would be taken for this reply's end. The pointer is already null when
    // the manager has deleted the hop.
    QNetworkReply *hop = std::exchange(m_hop, nullptr).data();
    if (!hop)
        return;
    hop->disconnect(this);
    if (hop->isRunning())
        hop->abort();
    // Deferred, because this can run inside a signal of the hop itself.
    hop->deleteLater();
}

void NuvraChatGuardedReply::fail(NetworkError error, const QString &text)
{
    dropHop();
    setError(error, text);
    finishNow();
}

void NuvraChatGuardedReply::finishNow()
{
    // Set before the signals, so that slots see a finished reply and readData can report the end.
    setFinished(true);
    if (error() != NoError)
        emit errorOccurred(error());
    emit finished();
}

void NuvraChatGuardedReply::abort()
{
    if (isFinished()) {
        QNetworkReply::close();
        return;
    }
    // The base class's close, since this class's own close() calls abort() again.
    QNetworkReply::close();
    // A running hop reports its cancellation at once, as Qt's replies do.
    if (m_hop && m_hop->isRunning() && !m_redirecting)
        m_hop->abort();
    // Still unfinished when there was no running hop to report the cancellation, or when a
    // redirect was pending. fail() clears m_hop, so a queued followRedirect then returns without
    // doing anything.
    if (!isFinished())
        fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void NuvraChatGuardedReply::close()
{
    abort();
}

void NuvraChatGuardedReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    if (m_hop)
        m_hop->setReadBufferSize(size);
}

bool NuvraChatGuardedReply::readsFromHop() const
{
    return m_hop && m_hopIsAnswer && !m_redirecting && m_hop->isOpen();
}

qint64 NuvraChatGuardedReply::bytesAvailable() const
{
    // The base class counts what QIODevice itself has buffered; what the hop holds comes on top.
    return QNetworkReply::bytesAvailable() + (readsFromHop() ? m_hop->bytesAvailable() : 0);
}

qint64 NuvraChatGuardedReply::readData(char *data, qint64 maxSize)
{
    // With nothing to read from, 0 means "nothing yet" and -1 means the end.
    if (!readsFromHop())
        return isFinished() ? -1 : 0;
    const qint64 count = m_hop->read(data, maxSize);
    if (count <= 0 && isFinished())
        return -1;
    // Before the finish, a hop's -1 is turned into 0, so that a reader does not take a pause for
    // the end of the body.
    return std::max<qint64>(count, 0);
}

} // namespace nuvra_chat
