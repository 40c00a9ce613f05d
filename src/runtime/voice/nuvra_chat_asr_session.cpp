/*
 * Carries one speech-to-text session over a WebSocket. connect() gets a token, has openSocket() do
 * the handshake, tries once more with a renewed token after a 401, and then sends the session
 * settings. Recorded audio goes out as base64 in JSON frames, and onText() turns the server's
 * frames into events on m_events. While m_connecting is set, connect() alone decides what a socket
 * failure means; afterwards the handlers set in replaceSocket() end the session. The coroutines
 * keep a QPointer to the session, because it may be destroyed while they wait.
 */
#include "nuvra_chat_asr_session.h"

#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_loopback_websocket.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_records.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logVoice, "nuvra_chat.voice")

namespace
{

const QString kSignIn = QStringLiteral("Sign in to Nuvra Chat AI to use voice input.");
const QString kConnectionFailed = QStringLiteral("Voice transcription connection failed.");

// Gives a fragment without capital or full stop, since connect() puts it into a longer sentence.
// The default also serves UnknownSocketError, the value an opening keeps when the socket closed
// without reporting an error.
QString socketFailureText(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("secure connection failed");
    default:
        return QStringLiteral("the connection was refused");
    }
}

// Qt's WebSocket, for wss:// and hosts other than loopback.
class QtWebSocketChannel final : public NuvraChatWebSocketChannel
{
public:
    explicit QtWebSocketChannel(QObject *parent)
        : NuvraChatWebSocketChannel(parent),
          m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
    {
        // The socket's signals are passed straight on as the channel's own, so the session handles
        // both kinds of socket through one set of connections.
        QObject::connect(m_socket, &QWebSocket::connected, this, &NuvraChatWebSocketChannel::connected);
        QObject::connect(m_socket, &QWebSocket::textMessageReceived, this,
                         &NuvraChatWebSocketChannel::textMessageReceived);
        QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, this,
                         &NuvraChatWebSocketChannel::binaryMessageReceived);
        QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         &NuvraChatWebSocketChannel::errorOccurred);
        QObject::connect(m_socket, &QWebSocket::disconnected, this, &NuvraChatWebSocketChannel::disconnected);
    }

    void open(const QNetworkRequest &request) override { m_socket->open(request); }
    QAbstractSocket::SocketState state() const override { return m_socket->state(); }
    void sendTextMessage(const QString &text) override { m_socket->sendTextMessage(text); }
    void close() override { m_socket->close(); }
    void abort() override { m_socket->abort(); }
    QString errorString() const override { return m_socket->errorString(); }
    bool refusedTheSession() const override { return detail::handshakeRefusedTheSession(m_socket->errorString()); }

private:
    QWebSocket *m_socket;
};

bool speaksOverCheckedConnection(const QUrl &address)
{
    return address.scheme() == QLatin1String("ws") && !nuvraChatLoopbackDestinations(address.host()).isEmpty();
}

} // namespace

namespace detail
{

QUrl asrSocketUrl(const NuvraChatBackendClient &client)
{
    QUrl url =
        client.endpoint(QStringLiteral("/functions/v1/nuvra_chat-asr"), {{QStringLiteral("runtime"), "realtime"}});
    // Anything but plain "http" becomes "wss", so an unexpected scheme ends up on the encrypted
    // side.
    url.setScheme(client.url().scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    return url;
}

bool handshakeRefusedTheSession(const QString &socketError)
{
    // Qt's socket reports a handshake answered with a status other than 101
    // only in its error text ("... Unhandled http status code: 401 (...)").
    static const QRegularExpression refused(QStringLiteral(R"(\bstatus code: 401\b)"));
    // The word boundaries make the number match as a whole: "status code: 401 (" matches, "status
    // code: 4010" does not.
    return refused.match(socketError).hasMatch();
}

QString neutralServerError(const Json &error)
{
    // An object gives its "message", a string gives itself, and any other kind leaves the text
    // empty, which leads to the general message below.
    QString text;
    if (error.is_object())
        text = lenientString(member(error, "message"));
    else if (error.is_string())
        text = toQString(error.get<std::string>());
    text = trimWs(text);
    if (text.isEmpty())
        return QStringLiteral("Voice transcription failed.");
    // The match runs to the next white space, so a port, a path or a bracket directly after the
    // address is replaced along with it.
    static const QRegularExpression address(QStringLiteral(R"(https?://\S+)"));
    return trimWs(text.replace(address, QStringLiteral("AI service")));
}

} // namespace detail

NuvraChatAsrSession::NuvraChatAsrSession(Options options, QObject *parent) : QObject(parent), m_options(options) {}

void NuvraChatAsrSession::replaceSocket(const QUrl &address)
{
    if (m_socket) {
        // Cut off before abort(), so that the old socket's closing cannot reach the handlers below
        // and be taken for the end of the session when the handshake is tried a second time.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    if (speaksOverCheckedConnection(address))
        m_socket = new NuvraChatLoopbackWebSocket(this);
    else
        m_socket = new QtWebSocketChannel(this);
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::textMessageReceived, this, &NuvraChatAsrSession::onText);
    // During connecting, openSocket() records the failure through its own connection and a renewed
    // token may still help, so nothing is reported here. Later the error event has to go out
    // before endSession(), which closes the event stream.
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_connecting || isEnded())
            return;
        qCInfo(logVoice) << "Voice transcription socket failed";
        emitEvent(NuvraChatAsrError{kConnectionFailed});
        endSession();
    });
    // The usual way a session ends: the socket closes, endSession() completes m_done, and a
    // waiting finish() goes on.
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::disconnected, this, [this] {
        if (!m_connecting)
            endSession();
    });
}

NuvraChatAsrSession::~NuvraChatAsrSession()
{
    // An openSocket() still waiting is released here. Its timer and signal connections hang on a
    // child of this object and go with it, so nothing else would ever settle that wait.
    if (m_opening)
        m_opening->complete();
    stopCapture();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Releases whoever still waits in finish() or on done().
    m_done.complete();
    m_events.close();
}

QCoro::Task<std::unique_ptr<NuvraChatAsrSession>> NuvraChatAsrSession::open(Options options)
{
    // The coroutine owns the session until it is returned, so when connect() throws, the session
    // is destroyed and its socket aborted with it.
    auto session = std::make_unique<NuvraChatAsrSession>(options);
    co_await session->connect();
    co_return session;
}

QCoro::Task<> NuvraChatAsrSession::connect()
{
    QPointer<NuvraChatAsrSession> self(this);
    // Held as a QPointer because the client, too, may be destroyed during the waits below; it is
    // tested again before each later use.
    const QPointer<NuvraChatBackendClient> client =
        m_options.client ? m_options.client : nuvraChatResolveSupabaseClient();
    if (!client || !client->currentSession())
        throw NuvraChatAiException(kSignIn);
    QString accessToken;
    try {
        accessToken = co_await client->freshAccessToken();
    } catch (const NuvraChatBackendSignedOut &) {
        // Being signed out while the token is refreshed reads the same to the user as having had
        // no session at all.
        throw NuvraChatAiException(kSignIn);
    }
    if (!self || !client)
        throw NuvraChatAsrCancelled();
    // A cancel() during the token wait found m_connecting unset and has already ended the session
    // itself, so only the exception is left to raise.
    if (m_cancelled)
        throw NuvraChatAsrCancelled();

    const QUrl address = detail::asrSocketUrl(*client);
    const QByteArray key = client->publishableKey().toUtf8();
    // Set before the socket exists: from here on cancel() only wakes the wait and leaves the
    // ending to this method, and the handlers of replaceSocket() keep quiet.
    m_connecting = true;
    SocketOpening opening = co_await openSocket(address, accessToken, key);
    if (!self)
        throw NuvraChatAsrCancelled();
    // The backend refused a token the clock calls valid (it forgot or
    // revoked the session): the session is renewed once and the socket
    // opened again; refused then too, the session has ended.
    if (opening.refusedSession && !m_cancelled && client) {
        bool ended = false;
        try {
            accessToken = co_await client->renewRefusedToken(accessToken);
        } catch (const NuvraChatBackendSignedOut &) {
            ended = true;
        } catch (...) {
            // Any other failure of the renewal, such as a network error, goes on to the caller.
            // The session is ended first, as no socket handler will do it while m_connecting is
            // set.
            if (self) {
                m_connecting = false;
                endSession();
            }
            throw;
        }
        if (!self)
            throw NuvraChatAsrCancelled();
        // When this is skipped because of a cancel or a vanished client, `opening` still holds the
        // first refusal and its socket is aborted, so the state check further down raises the
        // exception.
        if (!ended && !m_cancelled && client) {
            opening = co_await openSocket(address, accessToken, key);
            if (!self)
                throw NuvraChatAsrCancelled();
            if (opening.refusedSession && !m_cancelled && client) {
                // accessToken is the renewed token by now, the one that was just refused, not the
                // one the method began with.
                co_await client->endRefusedSession(accessToken);
                if (!self)
                    throw NuvraChatAsrCancelled();
                ended = true;
            }
        }
        if (ended) {
            m_connecting = false;
            endSession();
            throw NuvraChatAiException(kSignIn);
        }
    }
    m_connecting = false;
    // The socket's state decides, not the outcome alone: a cancel may arrive just after the
    // handshake succeeded, and then a connected socket has to be aborted too.
    if (m_cancelled || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        if (m_socket)
            m_socket->abort();
        endSession();
        // The causes are tested from the most specific to the least. A timeout, for example,
        // leaves `error` at UnknownSocketError, so without its own test it would be shown as "the
        // connection was refused".
        if (m_cancelled)
            throw NuvraChatAsrCancelled();
        if (opening.refusedBy == NuvraChatSidecarListenerGuard::Listener::AnotherUser ||
            opening.refusedBy == NuvraChatSidecarListenerGuard::Listener::Unknown)
            throw NuvraChatBackendTransportError(detail::backendRefusalText(*opening.refusedBy),
                                                 NuvraChatNetworkFailure::connectionRefused);
        if (opening.timedOut)
            throw NuvraChatBackendTransportError(
                QStringLiteral("The voice transcription service did not answer in time."), true);
        throw NuvraChatBackendTransportError(QStringLiteral("Could not reach the voice transcription service: %1.")
                                                 .arg(socketFailureText(opening.error)),
                                             false);
    }

    Json settings = Json::object();
    settings["type"] = "session.update";
    // The format and rate must agree with what the microphone source records, 16-bit samples at
    // 16000 a second. Turn detection is null, and finish() sends the commit itself.
    settings["session"] = Json::parse(R"({"modalities":["text"],"input_audio_format":"pcm","sample_rate":16000,)"
                                      R"("input_audio_transcription":{"language":"en"},"turn_detection":null})");
    send(settings);
}

// The parameters are taken by value so that the coroutine keeps its own copies while it is
// suspended.
QCoro::Task<NuvraChatAsrSession::SocketOpening> NuvraChatAsrSession::openSocket(QUrl address, QString accessToken,
                                                                                QByteArray key)
{
    QPointer<NuvraChatAsrSession> self(this);
    // The session's token and the key go in the socket's handshake. Over
    // ws:// to loopback the app's own socket writes it only once the
    // connection's other end was looked at. Qt's socket writes it the moment
    // it has connected: over TLS to a loopback address the certificate
    // answers for the other end, and the port's listeners are looked at
    // first; other hosts are not this computer's to look at.
    if (!speaksOverCheckedConnection(address)) {
        const auto receiver = NuvraChatSidecarListenerGuard::instance().tokenReceiver(address);
        if (receiver != NuvraChatSidecarListenerGuard::Listener::ThisUser) {
            // connect() gets an exception here instead of an outcome and does not catch it, so the
            // flag is cleared and the session ended before throwing.
            m_connecting = false;
            endSession();
            throw NuvraChatBackendTransportError(detail::backendRefusalText(receiver),
                                                 NuvraChatNetworkFailure::connectionRefused);
        }
    }
    replaceSocket(address);
    QNetworkRequest request(address);
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    request.setRawHeader("apikey", key);

    // Settles when the socket is connected, fails, closes, is cancelled or
    // the limit passes.
    const auto opened = std::make_shared<Completion<void>>();
    // Shared through the member so that cancel() and the destructor can end the wait from outside.
    m_opening = opened;
    auto outcome = std::make_shared<SocketOpening>();
    // Receiver of the three connections and the timer below. Deleting it after the wait drops them
    // all at once, so a later close or a late timeout no longer touches this opening. The lambdas
    // share ownership of `opened` and `outcome`, which therefore outlive whichever of them fires.
    auto *context = new QObject(this);
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::connected, context, [opened] { opened->complete(); });
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::errorOccurred, context,
                     [opened, outcome](QAbstractSocket::SocketError failure) {
                         outcome->error = failure;
                         opened->complete();
                     });
    QObject::connect(m_socket, &NuvraChatWebSocketChannel::disconnected, context, [opened] { opened->complete(); });
    QTimer::singleShot(m_options.connectLimit, context, [opened, outcome] {
        outcome->timedOut = true;
        opened->complete();
    });
    m_socket->open(request);
    co_await opened->wait();
    if (!self)
        throw NuvraChatAsrCancelled();
    delete context;
    m_opening.reset();
    // Reached after a failure, a timeout or a cancel. What the socket knows about the refusal is
    // read before abort(), while it still describes this handshake. A timeout is never counted as
    // a refused session, so it does not trigger a token renewal.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        outcome->refusedSession = !outcome->timedOut && m_socket->refusedTheSession();
        if (const auto *checked = qobject_cast<NuvraChatLoopbackWebSocket *>(m_socket))
            outcome->refusedBy = checked->refusedBy();
        m_socket->abort();
    }
    const SocketOpening result = *outcome;
    co_return result;
}

void NuvraChatAsrSession::send(const Json &message)
{
    // A socket that is already closed drops the message; the session's end
    // is reported by the socket itself.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->sendTextMessage(writeJsonCompact(message));
}

// Once m_finished is set, chunks are dropped, so no audio can follow the commit. Base64 adds a
// third: 100 ms of sound is 3200 bytes and travels as 4268 characters.
void NuvraChatAsrSession::sendAudio(const QByteArray &pcm)
{
    if (m_finished || pcm.isEmpty() || isEnded())
        return;
    Json append = Json::object();
    append["type"] = "input_audio_buffer.append";
    append["audio"] = pcm.toBase64().toStdString();
    send(append);
}

void NuvraChatAsrSession::attachCapture(Stream<QByteArray> pcm, std::function<void()> stopCapture)
{
    // The recording attached before is stopped first. "this->" is needed because the parameter
    // hides the method of the same name.
    this->stopCapture();
    m_stopCapture = std::move(stopCapture);
    // The callback is stored before this test so that a recording attached too late, for instance
    // after the user has already stopped, is switched off at once instead of running on unheard.
    if (m_finished || isEnded()) {
        this->stopCapture();
        return;
    }
    m_capture = pcm.listen(this, [this](const QByteArray &chunk) { sendAudio(chunk); });
}

void NuvraChatAsrSession::stopCapture()
{
    m_capture.cancel();
    // The member is emptied before the call, so the callback runs once per attached recording,
    // although finish(), cancel(), endSession() and the destructor all come through here, and a
    // callback that leads back here finds nothing to call.
    if (auto stop = std::exchange(m_stopCapture, {}))
        stop();
}

QCoro::Task<> NuvraChatAsrSession::finish()
{
    QPointer<NuvraChatAsrSession> self(this);
    // A second call sends nothing again but still waits for the end. The flag goes up before the
    // capture stops, so a chunk delivered during the stopping is dropped; the two messages below
    // use send(), which does not look at the flag.
    if (!m_finished) {
        m_finished = true;
        stopCapture();
        send(Json{{"type", "input_audio_buffer.commit"}});
        send(Json{{"type", "session.finish"}});
    }
    if (isEnded())
        co_return;
    // A completion of its own, settled by the time limit or by m_done, whichever comes first.
    // m_done stays untouched by the timeout, so isEnded() can tell the two apart after the wait.
    const auto ended = std::make_shared<Completion<void>>();
    auto *context = new QObject(this);
    QTimer::singleShot(m_options.finishLimit, context, [ended] { ended->complete(); });
    // The values are passed as parameters, not captured: a coroutine keeps its parameters, while a
    // lambda's captures vanish with the temporary lambda at the end of this statement.
    detach([](Completion<void> done, std::shared_ptr<Completion<void>> ended) -> QCoro::Task<> {
        co_await done.wait();
        ended->complete();
    }(m_done, ended));
    co_await ended->wait();
    if (!self)
        co_return;
    delete context;
    if (!isEnded()) {
        qCInfo(logVoice) << "Voice transcription did not end after finishing; cancelled";
        co_await cancel();
    }
}

void NuvraChatAsrSession::dropLater(std::unique_ptr<NuvraChatAsrSession> session)
{
    if (!session)
        return;
    // Ownership passes from the pointer to the event loop. cancel() runs up to its first wait
    // right here, so the capture has stopped before the deletion is queued.
    NuvraChatAsrSession *raw = session.release();
    detach(raw->cancel(), QStringLiteral("voice session cancel"));
    raw->deleteLater();
}

QCoro::Task<> NuvraChatAsrSession::cancel()
{
    QPointer<NuvraChatAsrSession> self(this);
    m_finished = true;
    m_cancelled = true;
    stopCapture();
    // If m_opening is empty, connect() is renewing the token and sees m_cancelled when that
    // returns.
    if (m_connecting) {
        // connect() is waiting: wake it; it ends the session.
        if (m_opening)
            m_opening->complete();
        co_return;
    }
    if (!isEnded() && m_socket && m_socket->state() != QAbstractSocket::UnconnectedState) {
        const auto closed = std::make_shared<Completion<void>>();
        auto *context = new QObject(this);
        QObject::connect(m_socket, &NuvraChatWebSocketChannel::disconnected, context, [closed] { closed->complete(); });
        // An orderly close gets two seconds; after that the socket is aborted, whether the other
        // end answered or not.
        QTimer::singleShot(std::chrono::seconds(2), context, [closed] { closed->complete(); });
        m_socket->close();
        co_await closed->wait();
        if (!self)
            co_return;
        delete context;
        m_socket->abort();
    }
    // The disconnected handler may have ended the session already; this call covers a socket that
    // never opened or did not close in time.
    endSession();
}

// May run several times for one session. The event stream is closed before m_done completes, so
// whoever waits for the end finds no further events coming.
void NuvraChatAsrSession::endSession()
{
    stopCapture();
    m_finished = true;
    m_events.close();
    m_done.complete();
}

void NuvraChatAsrSession::emitEvent(const NuvraChatAsrEvent &event)
{
    if (!isEnded())
        m_events.add(event);
}

void NuvraChatAsrSession::onText(const QString &text)
{
    const auto frame = tryParseJson(text);
    if (!frame || !frame->is_object())
        return;
    // A missing type counts as empty and matches no branch below; a type that is neither missing
    // nor a string drops the frame here.
    const Json &typeMember = member(*frame, "type");
    if (!typeMember.is_null() && !typeMember.is_string())
        return;
    const QString type = typeMember.is_string() ? trimWs(toQString(typeMember.get<std::string>())) : QString();
    // Tells three cases apart: a missing member gives an empty text, a string gives its value, and
    // any other kind gives none, upon which the caller ignores the frame.
    const auto textOf = [&](const char *key) -> std::optional<QString> {
        const Json &value = member(*frame, key);
        if (value.is_null())
            return QString();
        if (!value.is_string())
            return std::nullopt;
        return toQString(value.get<std::string>());
    };

    if (type == QLatin1String("conversation.item.input_audio_transcription.text")) {
        const auto said = textOf("text");
        const auto stash = textOf("stash");
        if (!said || !stash)
            return;
        // The two parts make one running text: "good mor" and "ning" are reported as "good
        // morning". An empty result is left out, which keeps the promise that a partial text is
        // never empty.
        const QString partial = *said + *stash;
        if (!partial.isEmpty())
            emitEvent(NuvraChatAsrPartial{partial});
    } else if (type == QLatin1String("conversation.item.input_audio_transcription.completed")) {
        const auto transcript = textOf("transcript");
        if (transcript)
            emitEvent(NuvraChatAsrFinal{*transcript});
    } else if (type == QLatin1String("nuvra_chat.usage")) {
        // A summary the app cannot read is left out; the transcription goes on.
        const Json &summary = member(*frame, "usage_summary");
        if (!summary.is_object()) {
            qCInfo(logVoice) << "Ignored a voice usage event without a usage summary";
            return;
        }
        try {
            emitEvent(NuvraChatAsrUsage{NuvraChatAiUsageSummary::fromJson(summary)});
        } catch (const std::exception &error) {
            qCInfo(logVoice).noquote() << "Ignored an unreadable voice usage summary:" << userFacingMessage(error);
        }
    } else if (type == QLatin1String("session.finished")) {
        // Only the closing is started here; the socket's disconnected signal then ends the session
        // and releases finish().
        if (m_socket)
            m_socket->close();
    } else if (type == QLatin1String("error") || type == QLatin1String("nuvra_chat.error")) {
        // Reports the error without ending the session, which lasts until the socket closes or
        // someone cancels it.
        emitEvent(NuvraChatAsrError{detail::neutralServerError(member(*frame, "error"))});
    }
}

} // namespace nuvra_chat
