#pragma once

#include "nuvra_chat_sidecar_listener_guard.h"
#include "nuvra_chat_websocket_wire.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

class QTcpSocket;

namespace nuvra_chat
{

// A WebSocket as its users see it, whichever client speaks it: opened once
// with a request, then text messages both ways until it closes. Its state
// and failures read like a QAbstractSocket's.
class NuvraChatWebSocketChannel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void open(const QNetworkRequest &request) = 0;
    virtual QAbstractSocket::SocketState state() const = 0;
    virtual void sendTextMessage(const QString &text) = 0;
    // Ends with the closing handshake (disconnected follows).
    virtual void close() = 0;
    // Ends at once.
    virtual void abort() = 0;
    virtual QString errorString() const = 0;
    // The server answered the opening handshake with 401.
    virtual bool refusedTheSession() const = 0;

signals:
    void connected();
    void textMessageReceived(const QString &text);
    void binaryMessageReceived(const QByteArray &data);
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();
};

struct NuvraChatLoopbackWebSocketLimits {
    // From the first byte of a message (or of the handshake's answer) to
    // its end: one trickled a byte at a time must end.
    std::chrono::milliseconds message{std::chrono::seconds(30)};
    // From the close sent to the server's end of the connection.
    std::chrono::milliseconds closing{std::chrono::seconds(2)};
    qint64 messageCap = detail::WebSocketFrameReader::kDefaultMessageCap;
};

// The client side of a WebSocket to a ws:// address on loopback, spoken by
// the app itself over a connection of its own, so that the handshake (which
// carries the request's secrets) goes only where the sidecar's requests go:
// once the connection is made and before its first byte, the listener guard
// is asked who owns its other end (nuvraChatLookAtConnection); nothing is
// written on a connection whose other end is not this user's, and such a
// refusal fails as ConnectionRefusedError with the look's verdict in
// refusedBy(). The answer to the handshake must carry the accept value of
// its key; the server's frames are read strictly (detail::WebSocketFrameReader)
// within the limits, pings are answered and the close handshake is kept.
// Every frame sent is one whole, masked message.
class NuvraChatLoopbackWebSocket final : public NuvraChatWebSocketChannel
{
    Q_OBJECT
public:
    using Limits = NuvraChatLoopbackWebSocketLimits;

    explicit NuvraChatLoopbackWebSocket(QObject *parent = nullptr, Limits limits = {});
    ~NuvraChatLoopbackWebSocket() override;

    void open(const QNetworkRequest &request) override;
    QAbstractSocket::SocketState state() const override;
    void sendTextMessage(const QString &text) override;
    void sendBinaryMessage(const QByteArray &data);
    void close() override;
    void abort() override;
    QString errorString() const override { return m_errorString; }
    bool refusedTheSession() const override { return m_handshakeStatus == 401; }

    // The status the server answered the handshake with; 0 before an answer.
    int handshakeStatus() const { return m_handshakeStatus; }
    // What the look said of a connection it refused.
    std::optional<NuvraChatSidecarListenerGuard::Listener> refusedBy() const { return m_refusedBy; }

private:
    enum class Phase { Idle, Connecting, Looking, Handshaking, Open, Closing, Closed };

    void connectNext();
    void looked(NuvraChatSidecarListenerGuard::Listener owner);
    void readAvailable();
    void readPieces();
    // Handles the messages read; false once nothing more is to be read.
    bool takeMessages();
    void send(detail::WebSocketOpcode opcode, QByteArrayView payload);
    void onSocketError(QAbstractSocket::SocketError error);
    void onPeerClosed();
    void timedOut();
    // The end: the connection goes, a failure is reported (when given) and
    // then its end, once it was open.
    void finish(std::optional<QAbstractSocket::SocketError> error, const QString &text = {});
    void dropSocket();

    Limits m_limits;
    Phase m_phase = Phase::Idle;
    QTcpSocket *m_socket = nullptr;
    QNetworkRequest m_request;
    QList<QHostAddress> m_destinations;
    qsizetype m_destination = 0;
    QByteArray m_key;
    QByteArray m_in;
    detail::WebSocketFrameReader m_reader;
    QTimer m_deadline;
    bool m_closeSent = false;
    bool m_closeReceived = false;
    bool m_reading = false;
    bool m_wasOpen = false;
    int m_handshakeStatus = 0;
    std::optional<NuvraChatSidecarListenerGuard::Listener> m_refusedBy;
    QString m_errorString;
};

} // namespace nuvra_chat
