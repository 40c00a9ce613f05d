#include "nuvra_chat_runtime_http.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_guarded_reply.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace nuvra_chat
{

namespace
{

// What Qt may read of a reply ahead of the client taking it out.
constexpr qint64 kReplyReadBuffer = 256 * 1024;

// A request refused by the listener guard before anything was sent fails
// as a refused connection does (the link controller then sees the sidecar out
// of reach), at once and with the guard's reason.
void throwIfRefused(NuvraChatGuardedReply *reply)
{
    if (!reply->refusal())
        return;
    const QString text = reply->errorString();
    delete reply;
    throw NuvraChatHttpException(NuvraChatHttpException::Kind::Refused, QStringLiteral("SocketException: ") + text);
}

} // namespace

QString sizeText(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return QStringLiteral("%1 MiB").arg(bytes / mebibyte);
    return QStringLiteral("%1 bytes").arg(bytes);
}

std::vector<std::pair<QByteArray, QByteArray>> nuvraChatAuthHeaders(const QString &token)
{
    const QString trimmed = trimWs(token);
    if (trimmed.isEmpty())
        return {};
    return {{QByteArrayLiteral("Authorization"), "Bearer " + trimmed.toUtf8()}};
}

bool nuvraChatIsPathSegment(const QString &segment)
{
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..");
}

QUrl nuvraChatSidecarUrl(const QUrl &base, const QStringList &segments,
                         const std::vector<std::pair<QString, QString>> &query)
{
    QByteArray path;
    for (const QString &segment : segments) {
        if (!nuvraChatIsPathSegment(segment))
            throw ArgumentError(QStringLiteral("segment"), segment,
                                QStringLiteral("A path segment may not be empty, \".\" or \"..\""));
        path += '/' + QUrl::toPercentEncoding(segment);
    }
    if (path.isEmpty())
        path = "/";
    QByteArray encodedQuery;
    for (const auto &[key, value] : query) {
        if (!encodedQuery.isEmpty())
            encodedQuery += '&';
        encodedQuery += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl url = base;
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    if (query.empty())
        url.setQuery(QString());
    else
        url.setQuery(QString::fromLatin1(encodedQuery), QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QString nuvraChatFreshRequestId()
{
    return QString::number(appClock().nowMicros());
}

NuvraChatHttpClient::NuvraChatHttpClient(std::chrono::milliseconds transferTimeout, QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_transferTimeout(transferTimeout)
{
    m_manager->setProxy(QNetworkProxy::NoProxy);
}

NuvraChatHttpClient::~NuvraChatHttpClient()
{
    close();
}

QNetworkRequest NuvraChatHttpClient::prepare(const QUrl &url,
                                             const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                                             bool withTransferTimeout) const
{
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    request.setTransferTimeout(withTransferTimeout ? int(m_transferTimeout.count()) : 0);
    // The sidecar's API never redirects: a redirect is its answer, not followed.
    return request;
}

NuvraChatHttpException NuvraChatHttpClient::transportError(QNetworkReply *reply, bool timedOut)
{
    using Kind = NuvraChatHttpException::Kind;
    const QNetworkReply::NetworkError error = reply->error();
    if (timedOut || error == QNetworkReply::TimeoutError)
        return {Kind::TimedOut, QStringLiteral("TimeoutException: the sidecar did not answer in time")};
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: {
        // The sidecar's client refuses a connection whose other end is not
        // this user's with the reason (NuvraChatSidecarListenerGuard::refusalText).
        const QString text = reply->errorString();
        return {Kind::Refused,
                QStringLiteral("SocketException: ") + (text.startsWith(QLatin1String("Connection refused ("))
                                                           ? text
                                                           : QStringLiteral("Connection refused"))};
    }
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return {
            Kind::Unreachable,
            QStringLiteral("SocketException: the sidecar cannot be reached (%1)").arg(redactUrl(reply->errorString()))};
    case QNetworkReply::RemoteHostClosedError:
        return {Kind::Other, QStringLiteral("SocketException: Connection closed by the sidecar")};
    default:
        return {Kind::Other, QStringLiteral("SocketException: %1").arg(redactUrl(reply->errorString()))};
    }
}

QCoro::Task<NuvraChatHttpResponse> NuvraChatHttpClient::send(Request request)
{
    if (m_closed) {
        delete request.multiPart;
        throw NuvraChatHttpException(NuvraChatHttpException::Kind::Closed, QStringLiteral("HTTP client closed"));
    }
    // With an answer limit the inactivity limit is kept here rather than by
    // Qt, whose limit would also end a quiet wait for the answer.
    NuvraChatGuardedRequest guarded{.request = prepare(request.url, request.headers, !request.answerLimit),
                                    .method = request.method,
                                    .body = request.body,
                                    .multiPart = request.multiPart};
    NuvraChatGuardedReply *reply = nuvraChatSendGuarded(*m_manager, std::move(guarded));
    throwIfRefused(reply);
    m_open.insert(reply, reply);

    // The reply's outcome is copied out when it finishes, and the awaiting
    // side resumes from the event loop, never inside close(): the owner may be
    // going away when its requests are aborted.
    struct Outcome {
        Completion<void> done;
        NuvraChatHttpResponse response;
        std::optional<NuvraChatHttpException> error;
        bool timedOut = false;
        // Ended by cutAnswerWaits, not by its own deadline.
        bool cut = false;
        bool tooLarge = false;
        // The whole body was handed to the connection.
        bool bodySent = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const auto abortWhenDue = [reply, outcome](std::chrono::milliseconds limit) {
        auto *deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [reply, outcome] {
            outcome->timedOut = true;
            reply->abort();
        });
        deadline->start(limit);
        return deadline;
    };
    if (request.overallLimit)
        abortWhenDue(*request.overallLimit);
    if (request.answerLimit) {
        QTimer *idle = abortWhenDue(m_transferTimeout);
        connect(reply, &QNetworkReply::uploadProgress, idle,
                [this, reply, outcome, idle, abortWhenDue, limit = *request.answerLimit](qint64 sent, qint64 total) {
                    if (!idle->isActive())
                        return;
                    if (total > 0 && sent >= total) {
                        // The body is out: from now on only the answer limit
                        // counts, unless the peer is found silent first.
                        outcome->bodySent = true;
                        idle->stop();
                        abortWhenDue(limit);
                        m_answerWaits.insert(reply, [reply, outcome] {
                            outcome->timedOut = true;
                            outcome->cut = true;
                            reply->abort();
                        });
                    } else {
                        idle->start(m_transferTimeout);
                    }
                });
    }
    // The body is kept in memory until it is complete: a reply larger than
    // any real one ends the request before it takes the process's memory.
    // Qt reads a reply into its own buffer as fast as the peer sends, and a
    // chunked or close-delimited reply announces no length: so the buffer is
    // bounded and the body is taken out of it as it comes, and the limit
    // counts every byte that arrived.
    reply->setReadBufferSize(kReplyReadBuffer);
    const auto takeBody = [reply, outcome, limit = m_maxReplyBytes] {
        if (outcome->tooLarge || !reply->isOpen())
            return;
        outcome->response.body += reply->readAll();
        if (outcome->response.body.size() <= limit)
            return;
        outcome->tooLarge = true;
        outcome->response.body.clear();
        reply->abort();
    };
    connect(reply, &QNetworkReply::readyRead, reply, takeBody);
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, outcome, limit = m_maxReplyBytes](qint64, qint64 total) {
                // An announced length over the limit ends it before any byte.
                if (outcome->tooLarge || total <= limit)
                    return;
                outcome->tooLarge = true;
                reply->abort();
            });
    connect(reply, &QNetworkReply::finished, this, [this, reply, outcome, takeBody] {
        m_open.remove(reply);
        m_answerWaits.remove(reply);
        takeBody();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = int(reply->error());
        // Errors below 200 are those of the connection (and of a proxy): the
        // reply, even with a status line, is incomplete.
        const bool connectionFailed = reply->error() != QNetworkReply::NoError && code < 200;
        if (outcome->tooLarge) {
            outcome->error.emplace(
                NuvraChatHttpException::Kind::TooLarge,
                QStringLiteral("The sidecar's reply is larger than %1").arg(sizeText(m_maxReplyBytes)));
        } else if (!status.isValid() || connectionFailed || outcome->timedOut) {
            const bool cancelledByOwner = m_closed && reply->error() == QNetworkReply::OperationCanceledError;
            if (cancelledByOwner && !outcome->timedOut)
                outcome->error.emplace(NuvraChatHttpException::Kind::Closed, QStringLiteral("HTTP client closed"));
            else
                outcome->error.emplace(transportError(
                    reply, outcome->timedOut || reply->error() == QNetworkReply::OperationCanceledError));
        } else {
            outcome->response.status = status.toInt();
        }
        // A status line came only after the whole request did.
        if (outcome->error)
            outcome->error->setAfterBodySent(outcome->bodySent || status.isValid());
        reply->deleteLater();
        // Past a deadline of its own: one of this client's, or the loopback
        // client's limit on a connection where no byte moved.
        if (!outcome->cut && outcome->error && outcome->error->kind() == NuvraChatHttpException::Kind::TimedOut)
            emit requestTimedOut();
        outcome->done.complete();
    });
    co_await outcome->done.wait();
    if (outcome->error)
        throw *outcome->error;
    co_return outcome->response;
}

QNetworkReply *NuvraChatHttpClient::openStream(const QUrl &url,
                                               const std::vector<std::pair<QByteArray, QByteArray>> &headers)
{
    if (m_closed)
        return nullptr;
    NuvraChatGuardedReply *reply = nuvraChatSendGuarded(*m_manager, {.request = prepare(url, headers, false)});
    throwIfRefused(reply);
    m_open.insert(reply, reply);
    connect(reply, &QObject::destroyed, this, [this, reply] { m_open.remove(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { m_open.remove(reply); });
    return reply;
}

void NuvraChatHttpClient::cutAnswerWaits()
{
    // Each cut ends its reply, whose end takes it out of the list.
    const QList<std::function<void()>> cuts = m_answerWaits.values();
    m_answerWaits.clear();
    for (const std::function<void()> &cut : cuts)
        cut();
}

void NuvraChatHttpClient::close()
{
    m_closed = true;
    m_answerWaits.clear();
    const QList<QPointer<QNetworkReply>> open = m_open.values();
    for (const QPointer<QNetworkReply> &reply : open) {
        if (reply)
            reply->abort();
    }
    m_open.clear();
}

NuvraChatHttpClient::Request nuvraChatSidecarRequest(const char *method, const QUrl &base, const QString &token,
                                                     const QStringList &segments,
                                                     const std::vector<std::pair<QString, QString>> &query)
{
    NuvraChatHttpClient::Request request;
    request.method = method;
    request.url = nuvraChatSidecarUrl(base, segments, query);
    request.headers = nuvraChatAuthHeaders(token);
    return request;
}

NuvraChatHttpClient::Request nuvraChatSidecarJsonPost(const QUrl &base, const QString &token,
                                                      const QStringList &segments, const Json &body)
{
    NuvraChatHttpClient::Request request = nuvraChatSidecarRequest("POST", base, token, segments);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = QByteArray::fromStdString(body.dump());
    return request;
}

} // namespace nuvra_chat
