#pragma once

#include "nuvra_chat_http_wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <array>

// The bytes of a WebSocket client (nuvra_chat_loopback_websocket.h): the
// opening handshake and the frames, pure, so that every framing is tested
// with a table and the reader can be fuzzed on its own.

namespace nuvra_chat
{

namespace detail
{

// A fresh handshake key: 16 random bytes in base64.
QByteArray webSocketKey();
// What a server must answer to `key` in Sec-WebSocket-Accept.
QByteArray webSocketAccept(const QByteArray &key);

// The GET that asks `url` (ws://) to switch to a WebSocket, with `headers`.
QByteArray webSocketHandshakeHead(const QUrl &url, const HttpHeaders &headers, const QByteArray &key);

// The server's answer to the handshake, read from the front of the
// connection's bytes: the head only, what follows it (the first frames)
// stays. Strict and bounded: a head over 16 KiB, a malformed or folded line,
// a header name that is no token, a version other than HTTP/1.1, or a 101
// without "Upgrade: websocket", "Connection: Upgrade" and the right
// Sec-WebSocket-Accept fails.
struct WebSocketHandshakeAnswer {
    enum class Outcome {
        NeedMore, // the head has not ended yet
        Accepted, // 101 with the right answer to the key
        Refused,  // a well-formed answer with another status
        Failed,   // no answer to this handshake
    };
    Outcome outcome = Outcome::NeedMore;
    int status = 0;
    QString failure;
};
WebSocketHandshakeAnswer readWebSocketHandshakeAnswer(QByteArray &in, const QByteArray &key);

enum class WebSocketOpcode : quint8 {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close codes this client sends.
constexpr quint16 kWebSocketNormalClosure = 1000;
constexpr quint16 kWebSocketProtocolError = 1002;
constexpr quint16 kWebSocketInvalidData = 1007;
constexpr quint16 kWebSocketTooBig = 1009;

// One frame from the client: final, masked with `mask`.
QByteArray webSocketClientFrame(WebSocketOpcode opcode, QByteArrayView payload, const std::array<char, 4> &mask);
// The payload of a close frame.
QByteArray webSocketClosePayload(quint16 code, const QByteArray &reason = {});

// Reads the frames a server sends and hands over whole messages: text
// (valid UTF-8) and binary ones put together from their fragments, and the
// control frames (ping, pong, close), which may come between fragments.
// Strict and bounded: a reserved bit, an unknown opcode, a masked frame, a
// length not in its shortest form, a control frame over 125 bytes or
// fragmented, a continuation without a start or a new message inside one,
// a text that is no UTF-8, a malformed close, or a message over the cap
// fails; the close code to answer with says why.
class WebSocketFrameReader
{
public:
    enum class Event {
        NeedMore, // every byte given was taken; more are needed
        Message,  // a message is complete (message())
        Failed,   // the bytes break the protocol (failure(), closeCode())
    };
    struct Message {
        WebSocketOpcode opcode = WebSocketOpcode::Text; // Text, Binary, Close, Ping or Pong
        QByteArray payload;                             // of a close: its reason
        // Of a close: its code; 1005 (none given) when it had no payload.
        quint16 closeCode = 0;
    };

    static constexpr qint64 kDefaultMessageCap = 1024 * 1024;

    explicit WebSocketFrameReader(qint64 messageCap = kDefaultMessageCap) : m_cap(messageCap) {}

    // Takes bytes of `in` from `at` on, moving `at` past them; stops after
    // each message. (An offset, not bytes cut from the front: a piece read
    // from the connection may hold thousands of small frames.)
    Event read(QByteArrayView in, qsizetype &at);
    const Message &message() const { return m_message; }
    // Part of a frame or of a fragmented message has arrived.
    bool inMessage() const { return m_haveHeader || m_fragmented; }
    const QString &failure() const { return m_failure; }
    quint16 closeCode() const { return m_closeCode; }

private:
    Event fail(quint16 code, const QString &why);
    Event finishFrame();

    qint64 m_cap;
    bool m_failed = false;
    // The frame being read.
    bool m_haveHeader = false;
    bool m_final = false;
    WebSocketOpcode m_opcode = WebSocketOpcode::Continuation;
    qint64 m_left = 0;
    QByteArray m_payload;
    // A data message in fragments.
    bool m_fragmented = false;
    WebSocketOpcode m_messageOpcode = WebSocketOpcode::Text;
    QByteArray m_fragments;

    Message m_message;
    QString m_failure;
    quint16 m_closeCode = 0;
};

} // namespace detail

} // namespace nuvra_chat
