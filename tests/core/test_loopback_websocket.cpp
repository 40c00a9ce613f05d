/*
 * Runs the loopback WebSocket client against a real TCP server inside the test process. The server
 * waits for the end of the handshake's head, hands the key to a scripted answer, then unmasks and
 * stores the frames the client sends, while a second object records the client's signals. The
 * tests compare both records, so they cover what went over the wire as well as what the client
 * reported. Both sides share the event loop, hence the waits on a condition after each step. The
 * listener guard is one object for the whole process, so what a test installs there has to be
 * taken out again.
 */
#include "core/nuvra_chat_loopback_websocket.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "support/nuvra_chat_test_support.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_loopback_websocket
{
using namespace nuvra_chat;
using namespace nuvra_chat::detail;
using nuvra_chat::testing::waitUntil;
using Listener = NuvraChatSidecarListenerGuard::Listener;

// Builds a frame in the server's direction: the first byte holds the final-fragment bit and the
// opcode, the second the length with the mask bit clear. For example, 0x89 with "p1" gives the
// bytes 89 02 70 31.
QByteArray unmaskedFrame(quint8 firstByte, const QByteArray &payload)
{
    // In the length byte, 126 and 127 announce a longer length field, which is not written here,
    // so the payload has to stay below that.
    Q_ASSERT(payload.size() < 126);
    return QByteArray(1, char(firstByte)) + char(payload.size()) + payload;
}

// A WebSocket server on loopback whose answers the test writes: `answer`
// gets the connection and the key of its handshake once the handshake's
// head is in. It reads the client's frames (which must be masked).
class ScriptedWebSocketServer : public QObject
{
public:
    using Answer = std::function<void(QTcpSocket &connection, const QByteArray &key)>;

    explicit ScriptedWebSocketServer(Answer answer) : m_answer(std::move(answer))
    {
        // Port 0 lets the system choose a free port, which url() reads back, so servers do not
        // compete for a fixed one.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied. `connection` ends up as the latest of them.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connection = socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { take(*socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this] { ended = true; });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/socket?x=1").arg(m_server.serverPort())); }

    // Frames from the client, with the close code of a close in front.
    std::vector<std::pair<WebSocketOpcode, QByteArray>> frames;
    // Everything the client sent, handshake included. Unlike m_in it is never shortened, so a test
    // can tell from it that not a single byte arrived.
    QByteArray received;
    // The request up to and including its blank line. While it is empty, take() is still waiting
    // for the handshake.
    QByteArray head;
    bool unmaskedFrameSeen = false;
    bool ended = false;
    // The QTcpServer owns its sockets, so this is a guarded pointer that turns null when the
    // socket goes.
    QPointer<QTcpSocket> connection;

private:
    // TCP may deliver the bytes in pieces of any size. New bytes are therefore added to m_in,
    // whatever is complete is used up, and the rest waits for the next readyRead.
    void take(QTcpSocket &socket)
    {
        const QByteArray got = socket.readAll();
        received += got;
        m_in += got;
        if (head.isEmpty()) {
            const qsizetype end = m_in.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            head = m_in.left(end + 4);
            // Bytes behind the head stay in m_in and go through the frame loop below in this same
            // call.
            m_in.remove(0, end + 4);
            QByteArray key;
            for (const QByteArray &line : head.split('\n')) {
                // The prefix with its blank is 19 characters long. Splitting at the line feed
                // leaves a carriage return at the end, which trimmed() removes.
                if (line.startsWith("Sec-WebSocket-Key: "))
                    key = line.mid(19).trimmed();
            }
            // Reached once per server, because `head` is no longer empty on later calls.
            m_answer(socket, key);
        }
        // Client frames: short ones only in these tests.
        while (m_in.size() >= 6) {
            // Six bytes are the smallest client frame: two of header and four of mask key. The low
            // four bits are the opcode; the final-fragment bit is dropped.
            const auto opcode = WebSocketOpcode(quint8(m_in[0]) & 0x0f);
            unmaskedFrameSeen = unmaskedFrameSeen || !(quint8(m_in[1]) & 0x80);
            const qsizetype length = quint8(m_in[1]) & 0x7f;
            // An incomplete frame stays in m_in until more bytes arrive. With a payload of 3
            // bytes, nothing is taken before 9 are there.
            if (length > 125 || m_in.size() < 6 + length)
                return;
            QByteArray payload = m_in.mid(6, length);
            // The mask key lies at offsets 2 to 5 and repeats every four bytes, so payload byte 5
            // is combined with m_in[3]. This has to happen before the frame is removed from m_in.
            for (qsizetype i = 0; i < length; ++i)
                payload[i] = char(payload[i] ^ m_in[2 + (i % 4)]);
            m_in.remove(0, 6 + length);
            frames.emplace_back(opcode, payload);
        }
    }

    QTcpServer m_server;
    Answer m_answer;
    // Bytes not yet used up: part of the head at first, later part of a frame.
    QByteArray m_in;
};

// The accept value is computed from the key passed in, so a script that passes a key other than
// the client's produces a well-formed answer with the wrong proof.
QByteArray switchingAnswer(const QByteArray &key)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           webSocketAccept(key) + "\r\n\r\n";
}

// What the client said and did.
struct Observed {
    // Has to be built before open() so that no signal is missed. The tests declare it after the
    // socket, so it is destroyed first, and the end of `context` cuts the connections before the
    // socket itself goes.
    explicit Observed(NuvraChatLoopbackWebSocket &socket)
    {
        QObject::connect(&socket, &NuvraChatWebSocketChannel::connected, &context, [this] { connected = true; });
        QObject::connect(&socket, &NuvraChatWebSocketChannel::textMessageReceived, &context,
                         [this](const QString &text) { texts.append(text); });
        QObject::connect(&socket, &NuvraChatWebSocketChannel::binaryMessageReceived, &context,
                         [this](const QByteArray &data) { binaries.append(data); });
        QObject::connect(&socket, &NuvraChatWebSocketChannel::errorOccurred, &context,
                         [this](QAbstractSocket::SocketError e) { error = e; });
        QObject::connect(&socket, &NuvraChatWebSocketChannel::disconnected, &context, [this] { disconnected = true; });
    }
    QObject context;
    bool connected = false;
    bool disconnected = false;
    QStringList texts;
    QList<QByteArray> binaries;
    // Optional because ConnectionRefusedError has the value 0, so a plain zero could not stand for
    // "no error".
    std::optional<QAbstractSocket::SocketError> error;
};

class LoopbackWebSocket : public ::testing::Test
{
protected:
    // The guard outlives the fixture, and a connection look left in it would decide the handshakes
    // of later tests. Setting an empty check lets connections pass again.
    void TearDown() override { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }
};

TEST_F(LoopbackWebSocket, SpeaksWithTheServerAndKeepsTheClosingHandshake)
{
    // The first frames come with the handshake's answer: a ping, a text in
    // two fragments and a binary.
    ScriptedWebSocketServer server([](QTcpSocket &connection, const QByteArray &key) {
        // 0x89 is a complete ping, 0x01 a text that is not final, 0x80 the final continuation and
        // 0x82 a complete binary. "Hel" and "lo" must therefore arrive as one text. The explicit
        // size keeps the zero byte in the binary.
        connection.write(switchingAnswer(key) + unmaskedFrame(0x89, "p1") + unmaskedFrame(0x01, "Hel") +
                         unmaskedFrame(0x80, "lo") + unmaskedFrame(0x82, QByteArray("\0\1", 2)));
    });
    NuvraChatLoopbackWebSocket socket;
    Observed observed(socket);
    QNetworkRequest request(server.url());
    request.setRawHeader("Authorization", "Bearer secret");
    socket.open(request);
    // The binary is the last frame of the answer, so once it is in, the ping and the text have
    // been dealt with and can be checked without another wait.
    ASSERT_TRUE(waitUntil([&] { return observed.binaries.size() == 1; }));
    EXPECT_EQ(observed.binaries.first(), QByteArray("\0\1", 2));
    EXPECT_TRUE(observed.connected);
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(observed.texts, QStringList{QStringLiteral("Hello")});
    EXPECT_TRUE(server.head.startsWith("GET /socket?x=1 HTTP/1.1\r\n")) << server.head.toStdString();
    EXPECT_TRUE(server.head.contains("Authorization: Bearer secret\r\n"));

    socket.sendTextMessage(QStringLiteral("hi é"));
    socket.sendBinaryMessage(QByteArray("\0\2", 2));
    // Three frames, because the pong for "p1" goes out as well as the two messages, and ahead of
    // them.
    ASSERT_TRUE(waitUntil([&] { return server.frames.size() == 3; }));
    EXPECT_EQ(server.frames[0], std::make_pair(WebSocketOpcode::Pong, QByteArray("p1")));
    EXPECT_EQ(server.frames[1], std::make_pair(WebSocketOpcode::Text, QString("hi é").toUtf8()));
    EXPECT_EQ(server.frames[2], std::make_pair(WebSocketOpcode::Binary, QByteArray("\0\2", 2)));
    EXPECT_FALSE(server.unmaskedFrameSeen);

    // The server closes: its close is answered with its code, and the end
    // of the connection is no failure.
    server.connection->write(unmaskedFrame(0x88, webSocketClosePayload(4001, "done")));
    ASSERT_TRUE(waitUntil([&] { return server.frames.size() == 4; }));
    // The answer repeats the code 4001 but not the reason "done".
    EXPECT_EQ(server.frames[3], std::make_pair(WebSocketOpcode::Close, webSocketClosePayload(4001)));
    // The server ends the connection only after the client's close has arrived, which completes
    // the closing handshake.
    server.connection->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return observed.disconnected; }));
    EXPECT_FALSE(observed.error.has_value());
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
}

TEST_F(LoopbackWebSocket, AServerThatBreaksTheProtocolEndsTheSocketWithAFailure)
{
    using Error = QAbstractSocket::SocketError;
    const struct {
        const char *name;
        ScriptedWebSocketServer::Answer answer;
        Error error;
        // Whether the handshake succeeds. It is also the expectation for `disconnected`, since a
        // socket that never connected reports no disconnect.
        bool opened;
        quint16 closedWith; // the close frame the client sent; 0: none
    } cases[] = {
        {"the answer to another key",
         [](QTcpSocket &c, const QByteArray &) { c.write(switchingAnswer("b3RoZXIga2V5IGF0IGFsbA==")); },
         Error::UnknownSocketError, false, 0},
        {"a refused session",
         [](QTcpSocket &c, const QByteArray &) { c.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"); },
         Error::ConnectionRefusedError, false, 0},
        {"an answer that never ends",
         [](QTcpSocket &c, const QByteArray &) { c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: web"); },
         Error::SocketTimeoutError, false, 0},
        {"a masked frame",
         [](QTcpSocket &c, const QByteArray &key) {
             // A text of one byte with the mask bit set: key 01 02 03 04, then 0x60, which unmasks
             // to 0x61, "a". Apart from the masking the frame is valid, so the masking alone must
             // cause the failure.
             c.write(switchingAnswer(key) + QByteArray("\x81\x81\x01\x02\x03\x04\x60", 7));
         },
         Error::UnknownSocketError, true, kWebSocketProtocolError},
        {"a frame over the cap",
         [](QTcpSocket &c, const QByteArray &key) {
             // The length byte 0x7e says that a 16-bit length follows, here 0x0100 = 256, one
             // above the cap of 255. No payload is sent, so the client has to refuse on the header
             // alone.
             c.write(switchingAnswer(key) + QByteArray("\x82\x7e\x01\x00", 4));
         },
         Error::UnknownSocketError, true, kWebSocketTooBig},
        {"a text that is no UTF-8",
         [](QTcpSocket &c, const QByteArray &key) { c.write(switchingAnswer(key) + unmaskedFrame(0x81, "\xff")); },
         Error::UnknownSocketError, true, kWebSocketInvalidData},
        {"a frame that never ends",
         [](QTcpSocket &c, const QByteArray &key) { c.write(switchingAnswer(key) + "\x81\x05he"); },
         Error::SocketTimeoutError, true, 0},
        {"an end without a close",
         [](QTcpSocket &c, const QByteArray &key) {
             c.write(switchingAnswer(key));
             c.disconnectFromHost();
         },
         Error::RemoteHostClosedError, true, 0},
    };
    for (const auto &c : cases) {
        ScriptedWebSocketServer server(c.answer);
        NuvraChatLoopbackWebSocket::Limits limits;
        // Keeps the wait short for the frame that announces five bytes and sends two, as nothing
        // but a time limit can end it.
        limits.message = std::chrono::milliseconds(300);
        limits.messageCap = 255;
        NuvraChatLoopbackWebSocket socket(nullptr, limits);
        Observed observed(socket);
        socket.open(QNetworkRequest(server.url()));
        ASSERT_TRUE(waitUntil([&] { return observed.error.has_value(); })) << c.name;
        EXPECT_EQ(*observed.error, c.error) << c.name << ": " << socket.errorString().toStdString();
        EXPECT_EQ(observed.connected, c.opened) << c.name;
        // Checked without another wait, so `disconnected` must already have been reported when the
        // wait for the error returns.
        EXPECT_EQ(observed.disconnected, c.opened) << c.name;
        EXPECT_EQ(socket.refusedTheSession(), c.error == Error::ConnectionRefusedError) << c.name;
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState) << c.name;
        // The server sees the end after everything the client sent.
        ASSERT_TRUE(waitUntil([&] { return server.ended; })) << c.name;
        if (c.closedWith) {
            ASSERT_EQ(server.frames.size(), 1u) << c.name;
            EXPECT_EQ(server.frames[0], std::make_pair(WebSocketOpcode::Close, webSocketClosePayload(c.closedWith)))
                << c.name;
        } else {
            EXPECT_TRUE(server.frames.empty()) << c.name;
        }
    }
}

// The server answers the handshake and then stays silent, so the closing limit has to end the
// connection.
TEST_F(LoopbackWebSocket, ClosingWaitsForTheServerAtMostTheClosingLimit)
{
    ScriptedWebSocketServer server([](QTcpSocket &c, const QByteArray &key) { c.write(switchingAnswer(key)); });
    NuvraChatLoopbackWebSocket::Limits limits;
    limits.closing = std::chrono::milliseconds(200);
    NuvraChatLoopbackWebSocket socket(nullptr, limits);
    Observed observed(socket);
    socket.open(QNetworkRequest(server.url()));
    ASSERT_TRUE(waitUntil([&] { return observed.connected; }));
    socket.close();
    // close() only begins the closing; the socket still waits for the server's close frame.
    EXPECT_EQ(socket.state(), QAbstractSocket::ClosingState);
    socket.sendTextMessage(QStringLiteral("too late"));
    // The server never answers the close: the socket ends by itself.
    ASSERT_TRUE(waitUntil([&] { return observed.disconnected; }));
    ASSERT_TRUE(waitUntil([&] { return server.ended; }));
    // The single frame is the close with code 1000, which shows that the text sent after close()
    // was dropped.
    ASSERT_EQ(server.frames.size(), 1u);
    EXPECT_EQ(server.frames[0], std::make_pair(WebSocketOpcode::Close, webSocketClosePayload(1000)));
    EXPECT_FALSE(observed.error.has_value());
}

TEST_F(LoopbackWebSocket, TheHandshakeGoesOnlyOverAConnectionOfThisUser)
{
    const struct {
        Listener owner;
        bool opens;
    } cases[] = {{Listener::ThisUser, true}, {Listener::AnotherUser, false}, {Listener::Unknown, false}};
    for (const auto &c : cases) {
        ScriptedWebSocketServer server(
            [](QTcpSocket &conn, const QByteArray &key) { conn.write(switchingAnswer(key)); });
        // The guard keeps the look beyond this statement, so the lambda holds a copy of the owner.
        const Listener owner = c.owner;
        NuvraChatSidecarListenerGuard::instance().setConnectionLook(
            [owner](const NuvraChatSidecarListenerGuard::ConnectionEnds &) { return owner; });
        QList<QUrl> reported;
        // Lives for one round of the loop, so its end disconnects the lambda before the list it
        // writes to is gone.
        QObject context;
        QObject::connect(&NuvraChatSidecarListenerGuard::instance(), &NuvraChatSidecarListenerGuard::foreignListener,
                         &context, [&reported](const QUrl &origin) { reported.append(origin); });
        NuvraChatLoopbackWebSocket socket;
        Observed observed(socket);
        QNetworkRequest request(server.url());
        request.setRawHeader("Authorization", "Bearer secret");
        socket.open(request);
        ASSERT_TRUE(waitUntil([&] { return observed.connected || observed.error; })) << int(owner);
        EXPECT_EQ(observed.connected, c.opens) << int(owner);
        if (c.opens)
            continue;
        EXPECT_EQ(*observed.error, QAbstractSocket::ConnectionRefusedError) << int(owner);
        EXPECT_EQ(socket.refusedBy(), owner);
        // Another user's listener is reported; one whose owner cannot be told is refused without a
        // report.
        EXPECT_EQ(reported.size(), owner == Listener::AnotherUser ? 1 : 0);
        // Nothing arrived before the connection's end.
        ASSERT_TRUE(waitUntil([&] { return server.ended; })) << int(owner);
        // Looks at the raw bytes, not at `head`, because even an unfinished handshake could
        // already carry the Authorization header.
        EXPECT_TRUE(server.received.isEmpty()) << int(owner);
    }
}

} // namespace test_loopback_websocket
