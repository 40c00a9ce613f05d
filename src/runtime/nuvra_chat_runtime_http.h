#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace nuvra_chat
{

class NuvraChatMultipartForm;

// A request that never got an HTTP reply. The texts carry the words by which
// the link controller recognises a runtime that cannot be reached ("connection
// refused", "SocketException", "TimeoutException").
class NuvraChatHttpException : public NuvraChatError
{
public:
    enum class Kind { Refused, Unreachable, TimedOut, Closed, TooLarge, Other };
    NuvraChatHttpException(Kind kind, const QString &message) : NuvraChatError(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }
    // The request's whole body had gone out when it ended (known for requests
    // with an answer limit, and for any that got a status line): the peer
    // may have acted on it (a message sent) without its answer coming back.
    bool afterBodySent() const { return m_afterBodySent; }
    void setAfterBodySent(bool sent) { m_afterBodySent = sent; }

private:
    Kind m_kind;
    bool m_afterBodySent = false;
};

struct NuvraChatHttpResponse {
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// The sidecar's bearer rule: the token trimmed; no header when it is empty.
std::vector<std::pair<QByteArray, QByteArray>> nuvraChatAuthHeaders(const QString &token);

// Whether a text can be one segment of a request path: not empty, "." or
// "..", which the path's normalisation on the wire would drop or turn into a
// step up, whatever the encoding.
bool nuvraChatIsPathSegment(const QString &segment);

// The address of an API path on the sidecar: the path replaces any path of
// the base (scheme, host and port kept); each segment is percent-encoded as
// one segment, and the query items are form-encoded in order with every
// reserved character (also "+") escaped. A segment that is not one
// (nuvraChatIsPathSegment) throws ArgumentError.
QUrl nuvraChatSidecarUrl(const QUrl &base, const QStringList &segments,
                         const std::vector<std::pair<QString, QString>> &query = {});

// "32 MiB", or "1000 bytes" for a size that is no whole number of MiB.
QString sizeText(qint64 bytes);

// The current time in microseconds since the epoch, in decimal: makes every
// read a distinct address that no cache in between can answer.
QString nuvraChatFreshRequestId();

// One HTTP client per owner, over the one request path (the sidecar's own
// connections on loopback). Loopback traffic never goes through a proxy. Every request gets an inactivity limit
// (no bytes moving for the transfer timeout) unless it is opened as a
// stream, a reply is read into memory only up to a size limit, and closing
// the client aborts everything still open on it, so a hung or hostile
// sidecar cannot hold a caller forever or exhaust its memory.
class NuvraChatHttpClient : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultTransferTimeout{30000};
    // Replies are JSON (media goes to files through other means): tens of
    // MiB is far beyond any real one.
    static constexpr qint64 defaultMaxReplyBytes = 32 * 1024 * 1024;

    explicit NuvraChatHttpClient(std::chrono::milliseconds transferTimeout = defaultTransferTimeout,
                                 QObject *parent = nullptr);
    ~NuvraChatHttpClient() override;

    struct Request {
        QByteArray method = "GET";
        QUrl url;
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        NuvraChatMultipartForm *multiPart = nullptr; // taken over by the client
        // Limits the whole exchange, on top of the inactivity limit.
        std::optional<std::chrono::milliseconds> overallLimit;
        // When set, the inactivity limit covers only the sending of the body;
        // from the moment the body is out, the whole answer may take this
        // long (a peer that does slow work before it answers, as a send does).
        std::optional<std::chrono::milliseconds> answerLimit;
    };

    // Sends the request and reads the whole reply. An HTTP status of any kind
    // is a response; a request that got none, or whose reply is larger than
    // the limit (Kind::TooLarge), throws NuvraChatHttpException. Requests go
    // through the guarded path (nuvraChatSendGuarded): one the listener guard
    // refuses (a loopback port that another user's program or nobody listens
    // on) is not sent, Kind::Refused. A redirect is an answer, never followed.
    QCoro::Task<NuvraChatHttpResponse> send(Request request);

    void setMaxReplyBytes(qint64 bytes) { m_maxReplyBytes = bytes; }
    qint64 maxReplyBytes() const { return m_maxReplyBytes; }

    // Opens a long-lived reply (an event stream) without the inactivity limit.
    // The caller reads it as it arrives and deletes it; close() aborts it.
    // Nullptr when the client is closed; throws NuvraChatHttpException
    // (Kind::Refused) as send() does for a listener that may not have the token.
    QNetworkReply *openStream(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers);

    // Aborts every request still open; later requests fail at once.
    void close();
    bool isClosed() const { return m_closed; }
    // Ends every request whose body is out and that waits for its answer
    // (a send) as timed out: its peer was found to have stopped answering.
    void cutAnswerWaits();

signals:
    // A request failed by its own deadline (not one cut by cutAnswerWaits).
    void requestTimedOut();

public:
    // The failure of a reply that ended without an HTTP status.
    static NuvraChatHttpException transportError(QNetworkReply *reply, bool timedOut);

private:
    QNetworkRequest prepare(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                            bool withTransferTimeout) const;

    QNetworkAccessManager *m_manager;
    std::chrono::milliseconds m_transferTimeout;
    qint64 m_maxReplyBytes = defaultMaxReplyBytes;
    // Replies still open; a QPointer because their readers may delete them.
    QHash<QNetworkReply *, QPointer<QNetworkReply>> m_open;
    // The requests waiting for their answer, each with its way to end it.
    QHash<QNetworkReply *, std::function<void()>> m_answerWaits;
    bool m_closed = false;
};

// A request to a sidecar path (addressed as nuvraChatSidecarUrl does) that
// carries the bearer header.
NuvraChatHttpClient::Request nuvraChatSidecarRequest(const char *method, const QUrl &base, const QString &token,
                                                     const QStringList &segments,
                                                     const std::vector<std::pair<QString, QString>> &query = {});
// A POST of a JSON body, with its content type.
NuvraChatHttpClient::Request nuvraChatSidecarJsonPost(const QUrl &base, const QString &token,
                                                      const QStringList &segments, const Json &body);

} // namespace nuvra_chat
