#include "nuvra_chat_backend_client.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_loopback_http.h"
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

// Why the checked client refused a connection before its first byte,
// when it did for its owner.
std::optional<NuvraChatSidecarListenerGuard::Listener> refusalOf(const QNetworkReply &reply)
{
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    if (reply.error() != QNetworkReply::ConnectionRefusedError)
        return std::nullopt;
    for (const Listener listener : {Listener::AnotherUser, Listener::Unknown}) {
        if (reply.errorString() == NuvraChatSidecarListenerGuard::refusalText(listener))
            return listener;
    }
    return std::nullopt;
}

} // namespace

QString backendRefusalText(NuvraChatSidecarListenerGuard::Listener listener)
{
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    switch (listener) {
    case Listener::AnotherUser:
        return QStringLiteral(
            "Could not reach the cloud service: connection refused (another user's program listens on its port).");
    case Listener::Unknown:
        return QStringLiteral("Could not reach the cloud service: connection refused (who listens on its port "
                              "could not be checked).");
    case Listener::ThisUser:
    case Listener::Nobody:
        break;
    }
    return QStringLiteral("Could not reach the cloud service: connection refused.");
}

NuvraChatNetworkFailure backendTransportFailure(QNetworkReply::NetworkError error)
{
    using Failure = NuvraChatNetworkFailure;
    switch (error) {
    case QNetworkReply::NoError:
        return Failure::none;
    case QNetworkReply::ConnectionRefusedError:
        return Failure::connectionRefused;
    case QNetworkReply::RemoteHostClosedError:
        return Failure::connectionClosed;
    case QNetworkReply::HostNotFoundError:
        return Failure::hostNotFound;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return Failure::timedOut;
    case QNetworkReply::OperationCanceledError:
        return Failure::cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return Failure::tlsFailed;
    // The socket layer's "network unreachable" and a lost interface arrive
    // as an unknown network error.
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
        return Failure::networkUnavailable;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownProxyError:
        return Failure::proxyFailed;
    default:
        return Failure::other;
    }
}

QCoro::Task<> awaitWithin(std::shared_ptr<Completion<void>> completion, QDeadlineTimer deadline, QString message)
{
    // A gate that either the completion or the deadline settles first.
    const Completion<void> gate;
    detach(
        [](std::shared_ptr<Completion<void>> awaited, Completion<void> gate) -> QCoro::Task<> {
            try {
                co_await awaited->wait();
                gate.complete();
            } catch (...) {
                gate.fail(std::current_exception());
            }
        }(std::move(completion), gate),
        QStringLiteral("Cloud wait"));
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [gate, message] {
        gate.fail(std::make_exception_ptr(NuvraChatBackendTransportError(message, NuvraChatNetworkFailure::timedOut)));
    });
    timer->start(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
    std::exception_ptr failure;
    try {
        co_await gate.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Not deleted at once: the wait may end inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<BackendHttpResponse> sendBackendRequest(QNetworkAccessManager *network, BackendRequest backendRequest)
{
    // Every call carries the publishable key, and a sign-in the e-mail or the
    // session's token: to a backend on loopback they go only over a
    // connection whose other end is this user's. Plain HTTP there goes over
    // the checked client, which looks at each connection it writes on (Qt's
    // would send the call again on a new, unseen connection after a reset).
    // Over TLS, which Qt alone speaks, the certificate answers for the other
    // end, and the port's listeners are looked at first.
    const bool checked = backendRequest.url.scheme() == QLatin1String("http") &&
                         !nuvraChatLoopbackDestinations(backendRequest.url.host()).isEmpty();
    if (!checked) {
        const auto receiver = NuvraChatSidecarListenerGuard::instance().tokenReceiver(backendRequest.url);
        if (receiver != NuvraChatSidecarListenerGuard::Listener::ThisUser)
            throw NuvraChatBackendTransportError(backendRefusalText(receiver),
                                                 NuvraChatNetworkFailure::connectionRefused);
    }
    QNetworkRequest request(backendRequest.url);
    for (const auto &[name, value] : backendRequest.headers)
        request.setRawHeader(name, value);
    // A redirect would carry the session's token to another address; the
    // backend's API never redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The call's own limit is the only one: an AI function may stay silent
    // for minutes while it works, yet no call waits for ever.
    request.setTransferTimeout(0);
    QNetworkReply *reply = checked ? nuvraChatSendOverCheckedConnection(*network, request, backendRequest.method,
                                                                        backendRequest.body, nullptr)
                           : backendRequest.method == "GET"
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
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, outcome] {
        outcome->timedOut = true;
        reply->abort();
    });
    deadline->start(std::max(limit, std::chrono::milliseconds(0)));
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool connectionFailed = reply->error() != QNetworkReply::NoError && int(reply->error()) < 200;
        if (outcome->timedOut)
            outcome->error.emplace(QStringLiteral("The cloud service did not answer in time."),
                                   NuvraChatNetworkFailure::timedOut);
        else if (const auto refused = refusalOf(*reply))
            outcome->error.emplace(backendRefusalText(*refused), NuvraChatNetworkFailure::connectionRefused);
        else if (!status.isValid() || connectionFailed)
            outcome->error.emplace(
                QStringLiteral("Could not reach the cloud service: %1.").arg(transportText(reply->error())),
                reply->error() == QNetworkReply::NoError ? NuvraChatNetworkFailure::other
                                                         : backendTransportFailure(reply->error()));
        else
            outcome->response = {status.toInt(), reply->readAll()};
        reply->deleteLater();
        outcome->done.complete();
    });
    // The network object goes with its client; its replies go with it.
    QObject::connect(reply, &QObject::destroyed, [outcome] {
        if (!outcome->done.isCompleted()) {
            outcome->error.emplace(QStringLiteral("The cloud client was closed."), NuvraChatNetworkFailure::cancelled);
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
