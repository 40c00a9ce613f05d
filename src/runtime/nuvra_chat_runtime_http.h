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

class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkReply;

namespace nuvra_chat
{

// A request that never got an HTTP reply. The texts carry the words by which
// the link controller recognises a runtime that cannot be reached ("connection
// refused", "SocketException", "TimeoutException").
class NuvraChatHttpException : public NuvraChatError
{
public:
    enum class Kind { Refused, Unreachable, TimedOut, Closed, Other };
    NuvraChatHttpException(Kind kind, const QString &message) : NuvraChatError(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct NuvraChatHttpResponse {
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// The sidecar's bearer rule: the token trimmed; no header when it is empty.
std::vector<std::pair<QByteArray, QByteArray>> nuvraChatAuthHeaders(const QString &token);

// The address of an API path on the sidecar: the path replaces any path of
// the base (scheme, host and port kept); each segment is percent-encoded as
// one segment, and the query items are form-encoded in order with every
// reserved character (also "+") escaped.
QUrl nuvraChatSidecarUrl(const QUrl &base, const QStringList &segments,
                         const std::vector<std::pair<QString, QString>> &query = {});

// The current time in microseconds since the epoch, in decimal: makes every
// read a distinct address that no cache in between can answer.
QString nuvraChatFreshRequestId();

// One HTTP client per owner, on QNetworkAccessManager. Loopback traffic never
// goes through a configured proxy. Every request gets an inactivity limit
// (no bytes moving for the transfer timeout) unless it is opened as a
// stream, and closing the client aborts everything still open on it, so a
// hung sidecar cannot hold a caller forever.
class NuvraChatHttpClient : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultTransferTimeout{30000};

    explicit NuvraChatHttpClient(std::chrono::milliseconds transferTimeout = defaultTransferTimeout,
                                 QObject *parent = nullptr);
    ~NuvraChatHttpClient() override;

    struct Request {
        QByteArray method = "GET";
        QUrl url;
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QHttpMultiPart *multiPart = nullptr; // taken over by the client
        // Limits the whole exchange, on top of the inactivity limit.
        std::optional<std::chrono::milliseconds> overallLimit;
    };

    // Sends the request and reads the whole reply. An HTTP status of any kind
    // is a response; a request that got none throws NuvraChatHttpException.
    QCoro::Task<NuvraChatHttpResponse> send(Request request);

    // Opens a long-lived reply (an event stream) without the inactivity limit.
    // The caller reads it as it arrives and deletes it; close() aborts it.
    // Nullptr when the client is closed.
    QNetworkReply *openStream(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers);

    // Aborts every request still open; later requests fail at once.
    void close();
    bool isClosed() const { return m_closed; }

    // The failure of a reply that ended without an HTTP status.
    static NuvraChatHttpException transportError(QNetworkReply *reply, bool timedOut);

private:
    QNetworkRequest prepare(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                            bool withTransferTimeout) const;

    QNetworkAccessManager *m_manager;
    std::chrono::milliseconds m_transferTimeout;
    // Replies still open; a QPointer because their readers may delete them.
    QHash<QNetworkReply *, QPointer<QNetworkReply>> m_open;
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
