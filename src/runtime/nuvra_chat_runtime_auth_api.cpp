#include "nuvra_chat_runtime_api.h"

#include "nuvra_chat_runtime_http.h"
#include "nuvra_chat_runtime_sse.h"
#include "nuvra_chat_runtime_sse_reader.h"

#include <QNetworkReply>
#include <QPointer>

namespace nuvra_chat
{

namespace
{

QString httpStatusMessage(int status)
{
    return QStringLiteral("Sidecar returned HTTP %1").arg(status);
}

Json parseObjectReply(const QByteArray &body)
{
    Json value = parseJson(std::string_view(body.constData(), size_t(body.size())));
    if (!value.is_object())
        throw JsonTypeError(QStringLiteral("Expected a JSON object from the sidecar, got %1").arg(jsonKindName(value)));
    return value;
}

const NuvraChatHttpResponse &throwIfFailed(const NuvraChatHttpResponse &response)
{
    if (!response.isSuccess())
        throw NuvraChatAuthException(httpStatusMessage(response.status));
    return response;
}

// A POST without a body whose reply is the link state. A free function: the
// API object may be gone when the reply comes.
QCoro::Task<NuvraChatAuthSnapshot> postForSnapshot(NuvraChatHttpClient *client, NuvraChatHttpClient::Request request)
{
    const NuvraChatHttpResponse response = throwIfFailed(co_await client->send(std::move(request)));
    co_return NuvraChatAuthSnapshot::fromJson(parseObjectReply(response.body));
}

} // namespace

// One running watchAuth() stream: its own "/events" connection, opened by
// the first listener and closed when the listener leaves or the body ends.
struct HttpNuvraChatAuthApi::AuthWatch {
    AuthWatch(std::function<void()> onListen, std::function<void()> onCancel)
        : controller(std::move(onListen), std::move(onCancel))
    {
    }

    StreamController<NuvraChatAuthSnapshot> controller;
    std::shared_ptr<NuvraChatSseReader> reader;
    NuvraChatSseEventAssembler assembler;
    bool ended = false;

    void end(std::exception_ptr failure)
    {
        if (ended)
            return;
        ended = true;
        if (reader)
            reader->stop();
        if (failure)
            controller.addError(failure);
        controller.close();
    }

    void handleLine(const QString &line)
    {
        const auto frame = assembler.addLine(line);
        if (!frame)
            return;
        try {
            // Every event of the sidecar comes through this stream, on the
            // window thread: a history flood of thousands too, which the
            // event bus parses on threads of its own. Building each one's
            // value here took the window thread from the cache's writes
            // behind the flood for minutes on a busy machine. Only an event
            // whose text names an "auth" member (as such, or spelled with
            // \u escapes) is parsed; the rest is only checked to be JSON,
            // so that a broken event still ends the watch.
            if (!mayNameAuthMember(frame->data)) {
                // A broken one fails as the parse below would.
                if (!isJsonText(frame->data))
                    static_cast<void>(parseJson(frame->data));
                return;
            }
            const Json value = parseJson(frame->data);
            const Json &auth = member(value, "auth");
            if (auth.is_object())
                controller.add(NuvraChatAuthSnapshot::fromJson(auth));
        } catch (...) {
            end(std::current_exception());
        }
    }

    static bool mayNameAuthMember(const QString &data)
    {
        return data.contains(QLatin1String("\"auth\"")) || data.contains(QLatin1String("\\u"));
    }

    void handleEnd(const NuvraChatSseReader::End &how)
    {
        using Kind = NuvraChatSseReader::End::Kind;
        switch (how.kind) {
        case Kind::Clean:
            end(nullptr);
            break;
        case Kind::Status:
            end(std::make_exception_ptr(NuvraChatAuthException(httpStatusMessage(how.status))));
            break;
        case Kind::Transport:
            end(std::make_exception_ptr(*how.failure));
            break;
        case Kind::MalformedUtf8:
            end(std::make_exception_ptr(FormatError(QStringLiteral("Malformed UTF-8 in the sidecar event stream"))));
            break;
        case Kind::TooLarge:
            end(std::make_exception_ptr(FormatError(
                QStringLiteral("A sidecar event is larger than %1").arg(sizeText(how.limit)))));
            break;
        }
    }
};

HttpNuvraChatAuthApi::HttpNuvraChatAuthApi(QUrl baseUri, QString token, NuvraChatHttpApiTimings timings,
                                           QObject *parent)
    : QObject(parent), m_baseUri(std::move(baseUri)), m_token(std::move(token)), m_timings(timings),
      m_client(new NuvraChatHttpClient(timings.transferTimeout, this))
{
    m_client->setMaxReplyBytes(timings.maxReplyBytes);
}

HttpNuvraChatAuthApi::~HttpNuvraChatAuthApi()
{
    close();
}

void HttpNuvraChatAuthApi::close()
{
    for (const auto &watch : m_watches)
        watch->end(nullptr);
    m_watches.clear();
    m_client->close();
}

QCoro::Task<NuvraChatAccountState> HttpNuvraChatAuthApi::fetchAccount()
{
    auto request = nuvraChatSidecarRequest("GET", m_baseUri, m_token, {QStringLiteral("account")});
    request.overallLimit = m_timings.accountTimeout;
    const NuvraChatHttpResponse response = throwIfFailed(co_await m_client->send(std::move(request)));
    co_return NuvraChatAccountState::fromJson(parseObjectReply(response.body));
}

QCoro::Task<NuvraChatAuthSnapshot> HttpNuvraChatAuthApi::startAuth()
{
    auto request =
        nuvraChatSidecarRequest("POST", m_baseUri, m_token, {QStringLiteral("auth"), QStringLiteral("start")});
    request.overallLimit = m_timings.requestTimeout;
    return postForSnapshot(m_client, std::move(request));
}

QCoro::Task<NuvraChatAuthSnapshot> HttpNuvraChatAuthApi::logout()
{
    auto request =
        nuvraChatSidecarRequest("POST", m_baseUri, m_token, {QStringLiteral("auth"), QStringLiteral("logout")});
    request.overallLimit = m_timings.requestTimeout;
    return postForSnapshot(m_client, std::move(request));
}

QCoro::Task<> HttpNuvraChatAuthApi::clearLocalArchive()
{
    auto request = nuvraChatSidecarJsonPost(m_baseUri, m_token, {QStringLiteral("local-data"), QStringLiteral("clear")},
                                            Json{{"scope", "archive"}});
    request.overallLimit = m_timings.requestTimeout;
    throwIfFailed(co_await m_client->send(std::move(request)));
}

Stream<NuvraChatAuthSnapshot> HttpNuvraChatAuthApi::watchAuth()
{
    std::erase_if(m_watches, [](const auto &w) { return w->ended; });
    // The callbacks reach their watch through this holder, filled in once the
    // watch exists; a watch never keeps itself alive.
    auto holder = std::make_shared<std::weak_ptr<AuthWatch>>();
    QPointer<HttpNuvraChatAuthApi> self(this);
    auto onListen = [self, holder] {
        const auto watch = holder->lock();
        if (!watch || !self || watch->reader || watch->ended)
            return;
        QNetworkReply *reply = nullptr;
        try {
            reply = self->m_client->openStream(nuvraChatSidecarUrl(self->m_baseUri, {QStringLiteral("events")}),
                                               nuvraChatAuthHeaders(self->m_token));
        } catch (...) {
            // Another user's program on the sidecar's port: nothing was sent.
            watch->end(std::current_exception());
            return;
        }
        if (!reply) {
            watch->end(std::make_exception_ptr(
                NuvraChatHttpException(NuvraChatHttpException::Kind::Closed, QStringLiteral("HTTP client closed"))));
            return;
        }
        const std::weak_ptr<AuthWatch> weak = watch;
        NuvraChatSseReader::Handlers handlers;
        handlers.onLine = [weak](const QString &line) {
            if (const auto w = weak.lock())
                w->handleLine(line);
        };
        handlers.onEnd = [weak](const NuvraChatSseReader::End &how) {
            if (const auto w = weak.lock())
                w->handleEnd(how);
        };
        watch->reader = NuvraChatSseReader::start(reply, self, std::move(handlers), self->m_timings.maxReplyBytes);
    };
    auto onCancel = [holder] {
        if (const auto watch = holder->lock())
            watch->end(nullptr);
    };
    auto watch = std::make_shared<AuthWatch>(std::move(onListen), std::move(onCancel));
    *holder = watch;
    m_watches.push_back(watch);
    return watch->controller.stream();
}

} // namespace nuvra_chat
