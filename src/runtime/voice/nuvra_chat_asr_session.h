#pragma once

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_stream.h"
#include "model/ai/nuvra_chat_ai_usage.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace nuvra_chat
{

class NuvraChatWebSocketChannel;

struct NuvraChatAsrPartial {
    QString text; // the transcription so far, never empty
    bool operator==(const NuvraChatAsrPartial &) const = default;
};
struct NuvraChatAsrFinal {
    QString transcript; // of the committed audio; may be empty
    bool operator==(const NuvraChatAsrFinal &) const = default;
};
struct NuvraChatAsrError {
    QString message; // ready to show; names no address
    bool operator==(const NuvraChatAsrError &) const = default;
};
struct NuvraChatAsrUsage {
    NuvraChatAiUsageSummary usageSummary; // the account's AI usage after this transcription
    bool operator==(const NuvraChatAsrUsage &) const = default;
};
using NuvraChatAsrEvent = std::variant<NuvraChatAsrPartial, NuvraChatAsrFinal, NuvraChatAsrError, NuvraChatAsrUsage>;

// connect() was stopped by cancel() before the socket was ready.
class NuvraChatAsrCancelled : public NuvraChatError
{
public:
    NuvraChatAsrCancelled() : NuvraChatError(QStringLiteral("Voice transcription was stopped.")) {}
};

struct NuvraChatAsrSessionOptions {
    // The backend client; the process-wide one when none is given.
    NuvraChatBackendClient *client = nullptr;
    std::chrono::milliseconds connectLimit{std::chrono::seconds(12)};
    std::chrono::milliseconds finishLimit{std::chrono::seconds(12)};
};

// One streaming speech-to-text session with the backend's "nuvra_chat-asr"
// function over a WebSocket, with the signed-in cloud session. To a ws://
// address on loopback the app speaks the WebSocket itself over a connection
// looked at before its first byte (NuvraChatLoopbackWebSocket), like every
// request that carries the session there; wss:// and other hosts use Qt's. Fed with PCM
// (16 kHz mono 16-bit) while the user speaks, it reports partial texts, the
// final transcript, the usage it cost and errors. The composer and the AI
// prompt each open one per recording and own it.
//
// Stopping it, or destroying it, closes its socket and stops the capture
// attached to it: no audio is sent after the user stopped.
class NuvraChatAsrSession : public QObject
{
    Q_OBJECT
public:
    using Options = NuvraChatAsrSessionOptions;

    explicit NuvraChatAsrSession(Options options = {}, QObject *parent = nullptr);
    ~NuvraChatAsrSession() override;

    // Opens the socket and sends the session settings. Fails with
    // NuvraChatAiException "Sign in to Nuvra Chat AI to use voice input."
    // without a cloud session, NuvraChatBackendTransportError when the socket
    // is refused or not ready in time, NuvraChatAsrCancelled after cancel().
    QCoro::Task<> connect();
    // Makes a session and connects it in one step.
    static QCoro::Task<std::unique_ptr<NuvraChatAsrSession>> open(Options options = {});

    // Events while the session is open; what is sent while nobody listens is lost.
    Stream<NuvraChatAsrEvent> events() const { return m_events.stream(); }

    // Queues one PCM chunk; ignored when empty or once finishing has begun.
    void sendAudio(const QByteArray &pcm);
    // Feeds the session from a recording and stops the recording when the
    // session finishes, is cancelled, ends or is destroyed.
    void attachCapture(Stream<QByteArray> pcm, std::function<void()> stopCapture);

    // Commits the audio and waits for the server to end the session, at most
    // the finish limit; then cancels.
    QCoro::Task<> finish();
    // Ends the session at once.
    QCoro::Task<> cancel();
    // Cancels without waiting: the object goes once its socket is closed.
    static void dropLater(std::unique_ptr<NuvraChatAsrSession> session);

    bool isEnded() const { return m_done.isCompleted(); }
    // Completes once, when the session ends.
    QCoro::Task<> done() const { return m_done.wait(); }

private:
    struct SocketOpening {
        bool timedOut = false;
        // The backend answered the handshake with 401: it refused the token.
        bool refusedSession = false;
        QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
        // The look at the connection refused it: another user's program, or
        // one it could not tell.
        std::optional<NuvraChatSidecarListenerGuard::Listener> refusedBy;
    };
    // Opens the socket with the session's token; the outcome once it is
    // connected, failed, timed out or cancelled (the socket aborted unless
    // connected).
    QCoro::Task<SocketOpening> openSocket(QUrl address, QString accessToken, QByteArray key);
    // A fresh socket for `address`, in place of the one before.
    void replaceSocket(const QUrl &address);
    void onText(const QString &text);
    void send(const Json &message);
    void emitEvent(const NuvraChatAsrEvent &event);
    void stopCapture();
    void endSession();

    Options m_options;
    NuvraChatWebSocketChannel *m_socket = nullptr;
    StreamController<NuvraChatAsrEvent> m_events;
    Completion<void> m_done;
    std::shared_ptr<Completion<void>> m_opening; // while connect() waits for the socket
    Subscription m_capture;
    std::function<void()> m_stopCapture;
    bool m_finished = false;
    bool m_connecting = false;
    bool m_cancelled = false;
};

namespace detail
{

// The address of the speech-to-text socket of a backend: its address with
// "ws" for "http" and "wss" otherwise.
QUrl asrSocketUrl(const NuvraChatBackendClient &client);
// A server's error member as shown: addresses become "AI service"; nothing
// usable gives "Voice transcription failed.".
QString neutralServerError(const Json &error);
// Whether the socket's failure text says its handshake was answered with 401.
bool handshakeRefusedTheSession(const QString &socketError);

} // namespace detail

} // namespace nuvra_chat
