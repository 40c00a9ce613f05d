/*
 * Speaks the client side of one WebSocket over loopback as a chain of phases. open() works out the
 * addresses, connectNext() tries them in turn, and looked() writes the handshake only when the
 * other end belongs to this user. From then on readAvailable() passes received bytes through
 * readPieces() and takeMessages(), which emit the signals. Failures, timeouts and the server's end
 * meet in finish(), which enters Closed once and lets the socket go before it reports. A slot may
 * delete the object, so the reading methods and finish() hold a QPointer to it across their
 * signals.
 */
#include "nuvra_chat_loopback_websocket.h"

#include "nuvra_chat_loopback_http.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <cstring>

namespace nuvra_chat
{

namespace
{

using Listener = NuvraChatSidecarListenerGuard::Listener;
using detail::WebSocketOpcode;

// What is read from the connection in one go: the reader holds no more than
// this besides the message it puts together.
constexpr qint64 kWebSocketReadPiece = 64 * 1024;

} // namespace

NuvraChatLoopbackWebSocket::NuvraChatLoopbackWebSocket(QObject *parent, Limits limits)
    : NuvraChatWebSocketChannel(parent), m_limits(limits), m_reader(limits.messageCap)
{
    // One timer serves the handshake, a message and the closing in turn: starting it again
    // replaces the limit that was running.
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, this, &NuvraChatLoopbackWebSocket::timedOut);
}

NuvraChatLoopbackWebSocket::~NuvraChatLoopbackWebSocket()
{
    dropSocket();
}

QAbstractSocket::SocketState NuvraChatLoopbackWebSocket::state() const
{
    // Looking and Handshaking still read as connecting, though TCP is up: users may send only once
    // the server has accepted the handshake.
    switch (m_phase) {
    case Phase::Connecting:
    case Phase::Looking:
    case Phase::Handshaking:
        return QAbstractSocket::ConnectingState;
    case Phase::Open:
        return QAbstractSocket::ConnectedState;
    case Phase::Closing:
        return QAbstractSocket::ClosingState;
    case Phase::Idle:
    case Phase::Closed:
        break;
    }
    return QAbstractSocket::UnconnectedState;
}

void NuvraChatLoopbackWebSocket::open(const QNetworkRequest &request)
{
    // An object opens once. After abort() the phase is Closed, even if it was never opened, and
    // open() does nothing.
    if (m_phase != Phase::Idle)
        return;
    m_request = request;
    const QUrl url = request.url();
    m_destinations = nuvraChatLoopbackDestinations(url.host());
    const int port = url.port(80);
    // Set before the check, so that a second open() is ignored while the failure is queued. An
    // abort() in that time makes the queued finish() do nothing.
    m_phase = Phase::Connecting;
    if (url.scheme() != QLatin1String("ws") || m_destinations.isEmpty() || port <= 0 || port > 65535) {
        // Reported after open() returns, as every other failure is.
        QMetaObject::invokeMethod(
            this,
            [this] {
                finish(QAbstractSocket::UnsupportedSocketOperationError,
                       QStringLiteral("The address is no ws:// loopback address"));
            },
            Qt::QueuedConnection);
        return;
    }
    connectNext();
}

void NuvraChatLoopbackWebSocket::connectNext()
{
    // A retry comes here with the refused socket still set; each address gets a socket of its own.
    dropSocket();
    m_phase = Phase::Connecting;
    m_socket = new QTcpSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // This is 4 * 64 KiB = 256 KiB. Once it is full the socket stops reading, and TCP holds the
    // server back.
    m_socket->setReadBufferSize(4 * kWebSocketReadPiece);
    QObject::connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_phase = Phase::Looking;
        nuvraChatLookAtConnection(*m_socket, this, [this](Listener owner) { looked(owner); });
    });
    QObject::connect(m_socket, &QTcpSocket::readyRead, this, &NuvraChatLoopbackWebSocket::readAvailable);
    QObject::connect(m_socket, &QTcpSocket::disconnected, this, &NuvraChatLoopbackWebSocket::onPeerClosed);
    QObject::connect(m_socket, &QAbstractSocket::errorOccurred, this, &NuvraChatLoopbackWebSocket::onSocketError);
    m_socket->connectToHost(m_destinations[m_destination], quint16(m_request.url().port(80)));
}

void NuvraChatLoopbackWebSocket::looked(Listener owner)
{
    // The connection may have ended, or abort() been called, while the look was under way; its
    // verdict then no longer counts.
    if (m_phase != Phase::Looking)
        return;
    if (owner != Listener::ThisUser) {
        // Kept before finish(), so that a slot on errorOccurred can already ask refusedBy().
        m_refusedBy = owner;
        if (owner == Listener::AnotherUser)
            NuvraChatSidecarListenerGuard::instance().reportForeignListener(m_request.url());
        finish(QAbstractSocket::ConnectionRefusedError, NuvraChatSidecarListenerGuard::refusalText(owner));
        return;
    }
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        // Gone during the look: nothing was sent.
        finish(QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection closed"));
        return;
    }
    detail::HttpHeaders headers;
    for (const QByteArray &name : m_request.rawHeaderList())
        headers.append({name, m_request.rawHeader(name)});
    m_key = detail::webSocketKey();
    m_phase = Phase::Handshaking;
    // Runs from the sending of the handshake, so a server that never answers fails too.
    m_deadline.start(m_limits.message);
    m_socket->write(detail::webSocketHandshakeHead(m_request.url(), headers, m_key));
    // Whatever the server said before the handshake is read as its answer.
    readAvailable();
}

void NuvraChatLoopbackWebSocket::readAvailable()
{
    // Bytes that arrive during the look stay in the socket's buffer until looked() has written the
    // handshake and calls this itself.
    if (m_phase != Phase::Handshaking && m_phase != Phase::Open && m_phase != Phase::Closing)
        return;
    // A slot that runs an event loop of its own must not read from inside
    // this read: what arrives meanwhile is read once this read goes on.
    if (m_reading)
        return;
    const QPointer<NuvraChatLoopbackWebSocket> self(this);
    // After the server's close nothing it sends means anything.
    if (m_closeReceived) {
        if (m_socket)
            m_socket->readAll();
        return;
    }
    m_reading = true;
    readPieces();
    if (!self)
        return;
    m_reading = false;
    // Below, the clock is started only when it is not running, so further bytes of an unfinished
    // message do not extend its time.
    if (!m_socket || m_phase == Phase::Closed)
        return;
    // The clock runs from the first byte of a message to its end.
    if (m_phase == Phase::Open && (m_in.isEmpty() && !m_reader.inMessage()))
        m_deadline.stop();
    else if (m_phase == Phase::Open && !m_deadline.isActive())
        m_deadline.start(m_limits.message);
}

void NuvraChatLoopbackWebSocket::readPieces()
{
    const QPointer<NuvraChatLoopbackWebSocket> self(this);
    // m_in counts as well as the socket: frames that came along with the handshake's answer must
    // be handled even if nothing more arrives.
    while (self && m_socket && (m_socket->bytesAvailable() > 0 || !m_in.isEmpty())) {
        const QByteArray piece = m_socket->read(kWebSocketReadPiece);
        m_in += piece;
        if (m_phase == Phase::Handshaking) {
            const auto answer = detail::readWebSocketHandshakeAnswer(m_in, m_key);
            using Outcome = detail::WebSocketHandshakeAnswer::Outcome;
            if (answer.outcome == Outcome::NeedMore) {
                // Without new bytes the answer cannot become complete, and m_in, not being empty,
                // would keep this loop turning.
                if (piece.isEmpty())
                    return;
                continue;
            }
            // Stored before finish(), so that refusedTheSession() is already right when
            // errorOccurred is emitted.
            m_handshakeStatus = answer.status;
            if (answer.outcome != Outcome::Accepted) {
                finish(answer.outcome == Outcome::Refused ? QAbstractSocket::ConnectionRefusedError
                                                          : QAbstractSocket::UnknownSocketError,
                       answer.failure);
                return;
            }
            // Phase and flag change before the signal, so a slot on connected() can send at once.
            m_phase = Phase::Open;
            m_wasOpen = true;
            m_deadline.stop();
            emit connected();
            if (!self)
                return;
        }
        const qsizetype before = m_in.size();
        if (!takeMessages())
            break;
        // Nothing new arrived and nothing was taken: the rest is a part.
        if (piece.isEmpty() && m_in.size() == before)
            break;
    }
}

bool NuvraChatLoopbackWebSocket::takeMessages()
{
    const QPointer<NuvraChatLoopbackWebSocket> self(this);
    qsizetype at = 0;
    for (;;) {
        const auto event = m_reader.read(m_in, at);
        if (event == detail::WebSocketFrameReader::Event::NeedMore) {
            // The reader moves "at" over what it has used; the bytes are removed once, after the
            // last whole message, not after each one.
            m_in.remove(0, at);
            return true;
        }
        if (event == detail::WebSocketFrameReader::Event::Failed) {
            // Said to the server before the connection goes.
            if (!m_closeSent)
                send(WebSocketOpcode::Close, detail::webSocketClosePayload(m_reader.closeCode()));
            // The close frame has set m_closeSent, so dropSocket() ends the connection gently and
            // the frame can still go out.
            finish(QAbstractSocket::UnknownSocketError, m_reader.failure());
            return false;
        }
        const auto &message = m_reader.message();
        // While closing, the timer holds the limit for the server's end, which a late message must
        // not stop.
        if (m_phase == Phase::Open)
            m_deadline.stop();
        switch (message.opcode) {
        case WebSocketOpcode::Text:
            emit textMessageReceived(QString::fromUtf8(message.payload));
            break;
        case WebSocketOpcode::Binary:
            emit binaryMessageReceived(message.payload);
            break;
        case WebSocketOpcode::Ping:
            if (!m_closeSent)
                send(WebSocketOpcode::Pong, message.payload);
            break;
        case WebSocketOpcode::Pong:
        case WebSocketOpcode::Continuation:
            break;
        case WebSocketOpcode::Close:
            // The server ends: its close is answered (with its code), and
            // the connection is the server's to end, within the limit.
            if (!m_closeSent) {
                // 1005 is the protocol's mark for a close frame without a code and may not be sent
                // itself, so the answer is empty then. A close with 1000 is answered with 1000.
                send(WebSocketOpcode::Close,
                     message.closeCode == 1005 ? QByteArray() : detail::webSocketClosePayload(message.closeCode));
                m_closeSent = true;
            }
            m_closeReceived = true;
            m_phase = Phase::Closing;
            m_deadline.start(m_limits.closing);
            // What follows a close frame is thrown away. "at" no longer fits m_in after this, so
            // the loop must be left here.
            m_in.clear();
            if (m_socket)
                m_socket->readAll();
            return false;
        }
        // A slot may have deleted the object or aborted it. After a mere close() reading goes on,
        // since the server's own close is still to come.
        if (!self || !m_socket || m_phase == Phase::Closed)
            return false;
    }
}

void NuvraChatLoopbackWebSocket::send(WebSocketOpcode opcode, QByteArrayView payload)
{
    // Nothing may follow a close frame, so this check holds for every kind of frame.
    if (!m_socket || m_closeSent)
        return;
    // The protocol asks clients to mask each frame with a fresh random key.
    std::array<char, 4> mask{};
    const quint32 random = QRandomGenerator::global()->generate();
    std::memcpy(mask.data(), &random, mask.size());
    m_socket->write(detail::webSocketClientFrame(opcode, payload, mask));
    if (opcode == WebSocketOpcode::Close)
        m_closeSent = true;
}

void NuvraChatLoopbackWebSocket::sendTextMessage(const QString &text)
{
    // Outside Open the text is dropped without a signal; it is not kept for later.
    if (m_phase == Phase::Open)
        send(WebSocketOpcode::Text, text.toUtf8());
}

void NuvraChatLoopbackWebSocket::sendBinaryMessage(const QByteArray &data)
{
    if (m_phase == Phase::Open)
        send(WebSocketOpcode::Binary, data);
}

void NuvraChatLoopbackWebSocket::close()
{
    if (m_phase == Phase::Open) {
        send(WebSocketOpcode::Close, detail::webSocketClosePayload(detail::kWebSocketNormalClosure));
        m_phase = Phase::Closing;
        m_deadline.start(m_limits.closing);
        return;
    }
    // Before the handshake is accepted there is no WebSocket to close, so the attempt is simply
    // given up, without disconnected().
    if (m_phase != Phase::Closing && m_phase != Phase::Closed)
        abort();
}

void NuvraChatLoopbackWebSocket::abort()
{
    if (m_phase == Phase::Idle || m_phase == Phase::Closed) {
        m_phase = Phase::Closed;
        return;
    }
    finish(std::nullopt);
}

void NuvraChatLoopbackWebSocket::onSocketError(QAbstractSocket::SocketError error)
{
    if (m_phase == Phase::Connecting) {
        // "localhost" may be reached on its other address.
        if (error == QAbstractSocket::ConnectionRefusedError && m_destination + 1 < m_destinations.size()) {
            ++m_destination;
            connectNext();
            return;
        }
        finish(error, m_socket ? m_socket->errorString() : QString());
        return;
    }
    // Not reported directly: bytes received before the end may hold the server's close frame or
    // its last messages.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onPeerClosed();
        return;
    }
    finish(error, m_socket ? m_socket->errorString() : QString());
}

void NuvraChatLoopbackWebSocket::onPeerClosed()
{
    // A socket can report its end through both errorOccurred and disconnected; the second report
    // stops here.
    if (m_phase == Phase::Closed || m_phase == Phase::Idle)
        return;
    // What arrived before the end is read first.
    readAvailable();
    if (m_phase == Phase::Closed)
        return;
    // With a close frame sent, the server's end is the expected one and is no error.
    if (m_phase == Phase::Closing && m_closeSent) {
        finish(std::nullopt);
        return;
    }
    finish(QAbstractSocket::RemoteHostClosedError, QStringLiteral("The connection closed without a close frame"));
}

void NuvraChatLoopbackWebSocket::timedOut()
{
    // A server that does not end the connection in time is no failure: the close counts as done.
    if (m_phase == Phase::Closing) {
        finish(std::nullopt);
        return;
    }
    finish(QAbstractSocket::SocketTimeoutError, m_phase == Phase::Handshaking
                                                    ? QStringLiteral("The handshake's answer did not end in time")
                                                    : QStringLiteral("A message did not end in time"));
}

void NuvraChatLoopbackWebSocket::finish(std::optional<QAbstractSocket::SocketError> error, const QString &text)
{
    if (m_phase == Phase::Closed)
        return;
    // Set before anything is emitted, so that a slot calling abort() or close() finds the end
    // already reached.
    m_phase = Phase::Closed;
    m_deadline.stop();
    dropSocket();
    const QPointer<NuvraChatLoopbackWebSocket> self(this);
    if (error) {
        m_errorString = text;
        emit errorOccurred(*error);
        if (!self)
            return;
    }
    // Pairs with connected(): an attempt that never opened reports only its error.
    if (m_wasOpen)
        emit disconnected();
}

void NuvraChatLoopbackWebSocket::dropSocket()
{
    // Cleared first, so that nothing reached from here on finds the old socket.
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    if (!socket)
        return;
    socket->disconnect(this);
    if (m_closeSent && socket->state() == QAbstractSocket::ConnectedState) {
        // A close frame is on its way: the connection ends after it, not
        // with a reset that could overtake it.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the timer's context, so the timer falls away if the connection ends and
        // the socket is deleted earlier.
        QTimer::singleShot(m_limits.closing, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
        return;
    }
    socket->abort();
    // Deleted later because this may run inside one of the socket's own signals.
    socket->deleteLater();
}

} // namespace nuvra_chat
