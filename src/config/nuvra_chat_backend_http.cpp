#include "nuvra_chat_backend_client.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace nuvra_chat::detail
{

namespace
{

// Fixed words for what went wrong: the reply's own error text can carry the
// address of the request.
QString transportText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("timed out");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("secure connection failed");
    default:
        return QStringLiteral("network error");
    }
}

} // namespace

QCoro::Task<BackendHttpResponse> sendBackendRequest(QNetworkAccessManager *network, BackendRequest backendRequest)
{
    QNetworkRequest request(backendRequest.url);
    for (const auto &[name, value] : backendRequest.headers)
        request.setRawHeader(name, value);
    // A redirect would carry the session's token to another address; the
    // backend's API never redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The call's own limit is the only one: an AI function may stay silent
    // for minutes while it works.
    request.setTransferTimeout(0);
    QNetworkReply *reply = backendRequest.method == "GET"
                               ? network->get(request)
                               : network->sendCustomRequest(request, backendRequest.method, backendRequest.body);
    const auto limit = backendRequest.limit;

    struct Outcome {
        Completion<void> done;
        BackendHttpResponse response;
        std::optional<NuvraChatBackendTransportError> error;
        bool timedOut = false;
    };
    auto outcome = std::make_shared<Outcome>();
    if (limit) {
        auto *deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, reply, [reply, outcome] {
            outcome->timedOut = true;
            reply->abort();
        });
        deadline->start(*limit);
    }
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool connectionFailed = reply->error() != QNetworkReply::NoError && int(reply->error()) < 200;
        if (outcome->timedOut)
            outcome->error.emplace(QStringLiteral("The cloud service did not answer in time."), true);
        else if (!status.isValid() || connectionFailed)
            outcome->error.emplace(
                QStringLiteral("Could not reach the cloud service: %1.").arg(transportText(reply->error())), false);
        else
            outcome->response = {status.toInt(), reply->readAll()};
        reply->deleteLater();
        outcome->done.complete();
    });
    // The network object goes with its client; its replies go with it.
    QObject::connect(reply, &QObject::destroyed, [outcome] {
        if (!outcome->done.isCompleted()) {
            outcome->error.emplace(QStringLiteral("The cloud client was closed."), false);
            outcome->done.complete();
        }
    });
    co_await outcome->done.wait();
    if (outcome->error)
        throw *outcome->error;
    co_return outcome->response;
}

Json decodeBackendBody(const QByteArray &body)
{
    if (body.isEmpty())
        return nullptr;
    const QString text = QString::fromUtf8(body);
    if (auto json = tryParseJson(text))
        return std::move(*json);
    return toStd(text);
}

NuvraChatBackendAuthError backendAuthError(const BackendHttpResponse &response)
{
    const Json body = decodeBackendBody(response.body);
    // The service has answered in several shapes over time; take the first
    // message it gives.
    const QString message =
        firstNonEmptyString({lenientString(member(body, "msg")), lenientString(member(body, "message")),
                             lenientString(member(body, "error_description")), lenientString(member(body, "error"))});
    const QString code =
        firstNonEmptyString({lenientString(member(body, "error_code")),
                             member(body, "code").is_string() ? lenientString(member(body, "code")) : QString()});
    return NuvraChatBackendAuthError(message, response.status, code);
}

} // namespace nuvra_chat::detail
