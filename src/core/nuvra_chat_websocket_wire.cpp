/*
 * Client side of the WebSocket protocol on plain byte arrays, with no socket of its own. A random
 * key goes into the upgrade request, and the server's answer is accepted only if it proves that it
 * saw that key. Bytes after the answer's head stay in the buffer and belong to the frame reader.
 * The reader takes input in pieces of any size, keeps a half-read frame and the fragments of a
 * message in its members, and reports one message at a time or a lasting failure with a close
 * code. Outgoing frames are built whole and masked.
 */
#include "nuvra_chat_websocket_wire.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <algorithm>
#include <string_view>

namespace nuvra_chat
{

namespace detail
{

namespace
{

// Counts the closing blank line too.
constexpr qsizetype kMaxAnswerHead = 16 * 1024;
constexpr qint64 kMaxControlPayload = 125;

bool isToken(QByteArrayView name)
{
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               marks.find(c) != std::string_view::npos;
    });
}

// A field value or reason phrase: visible bytes, spaces and tabs only (a NUL
// or a bare line feed would be read differently by the next reader).
bool isFieldText(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f); });
}

// Reads a comma-separated value, so "keep-alive, Upgrade" contains "upgrade", while "upgraded"
// does not match.
bool listHasToken(const QByteArray &list, const char *token)
{
    const QList<QByteArray> items = list.split(',');
    return std::any_of(items.cbegin(), items.cend(), [token](const QByteArray &item) {
        return item.trimmed().compare(token, Qt::CaseInsensitive) == 0;
    });
}

bool isUtf8(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would wait for
    // its remaining bytes in a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result, and only the conversion to QString runs the decoder. Without
    // this variable hasError() would have nothing to report.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// The close codes a peer may send: the registered ones it may put in a
// frame, and those of applications.
bool isSendableCloseCode(quint16 code)
{
    if (code >= 3000 && code <= 4999)
        return true;
    // Leaves out 1004 to 1006 and 1015. finishFrame reports 1005 itself for a close without a
    // code, so a frame that carries it is refused.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

} // namespace

QByteArray webSocketKey()
{
    // Left uninitialized because the four 32-bit numbers fill all 16 bytes. The result is 24
    // Base64 characters.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), 4);
    return nonce.toBase64();
}

QByteArray webSocketAccept(const QByteArray &key)
{
    // The key is hashed as its Base64 text, not as the 16 bytes behind it. The 20 raw bytes of the
    // hash become 28 characters.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// The same key must later go to readWebSocketHandshakeAnswer, which computes the expected answer
// from it.
QByteArray webSocketHandshakeHead(const QUrl &url, const HttpHeaders &headers, const QByteArray &key)
{
    HttpHeaders all;
    for (const auto &header : headers) {
        const QByteArray &name = header.first;
        if (name.compare("Upgrade", Qt::CaseInsensitive) != 0 && !name.startsWith("Sec-WebSocket-"))
            all.append(header);
    }
    all.append({QByteArray("Upgrade"), QByteArray("websocket")});
    all.append({QByteArray("Sec-WebSocket-Key"), key});
    all.append({QByteArray("Sec-WebSocket-Version"), QByteArray("13")});
    // The lines below rely on this head ending in its blank line: taking off the last CRLF lets
    // "Connection" join as one more header before the blank line is written again.
    QByteArray head = httpRequestHead("GET", url, all, std::nullopt);
    // The request head leaves "Connection" to the connection; here it is
    // the handshake's to say.
    head.chop(2);
    head += "Connection: Upgrade\r\n\r\n";
    return head;
}

// Call it again with the grown buffer until the blank line is there; up to then `in` stays as it
// is and a default answer comes back. Once the head is complete it is removed from `in`, also when
// the answer is then refused or failed.
WebSocketHandshakeAnswer readWebSocketHandshakeAnswer(QByteArray &in, const QByteArray &key)
{
    using Outcome = WebSocketHandshakeAnswer::Outcome;
    const auto failed = [](const QString &why, int status = 0) {
        return WebSocketHandshakeAnswer{Outcome::Failed, status, why};
    };
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) {
        // Gives up on a head that never ends, so that the caller's buffer does not grow without
        // limit.
        if (in.size() > kMaxAnswerHead)
            return failed(QStringLiteral("The handshake's answer is too long"));
        return {};
    }
    if (end + 4 > kMaxAnswerHead)
        return failed(QStringLiteral("The handshake's answer is too long"));
    const QByteArray head = in.left(end);
    // What remains are bytes the server sent right behind its answer, possibly the first frames
    // already.
    in.remove(0, end + 4);

    // Split at the line feed alone, so that a bare one shows up as a line without its carriage
    // return.
    const QList<QByteArray> lines = head.split('\n');
    // Every line ends in CRLF (the last one's was cut with the blank line).
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].endsWith('\r'))
            return failed(QStringLiteral("A line of the handshake's answer ends without CRLF"));
    }
    const auto line = [&](qsizetype i) { return i + 1 < lines.size() ? lines[i].chopped(1) : lines[i]; };

    const QByteArray statusLine = line(0);
    // "HTTP/1.1 " takes nine characters, so the status stands at 9 to 11 and position 12 is a
    // space or the end. "HTTP/1.1 101" passes without a reason phrase, "HTTP/1.1 1010" does not.
    if (!statusLine.startsWith("HTTP/1.1 ") || statusLine.size() < 12 ||
        (statusLine.size() > 12 && statusLine[12] != ' ') || !isFieldText(statusLine))
        return failed(QStringLiteral("The handshake's answer has no HTTP/1.1 status line"));
    const QByteArray digits = statusLine.mid(9, 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return failed(QStringLiteral("The handshake's answer has no status"));
    const int status = digits.toInt();

    HttpHeaders headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray text = line(i);
        const qsizetype colon = text.indexOf(':');
        // The token test also refuses a blank before the colon and a folded line, whose name would
        // begin with white space.
        if (colon <= 0 || !isToken(QByteArrayView(text).first(colon)))
            return failed(QStringLiteral("The handshake's answer has a malformed header"), status);
        const QByteArray value = text.mid(colon + 1).trimmed();
        if (!isFieldText(value))
            return failed(QStringLiteral("The handshake's answer has a malformed header"), status);
        headers.append({text.left(colon), value});
    }
    // Comes after the headers are read, so a malformed head is Failed whatever its status, and
    // Refused means a well-formed answer other than 101.
    if (status != 101)
        return {Outcome::Refused, status, QStringLiteral("The handshake was answered with %1").arg(status)};

    // nullopt when the header is absent, empty when it comes twice. Empty matches none of the
    // values required below, yet still counts as present in the check for extensions and
    // protocols.
    const auto only = [&](const char *name) -> std::optional<QByteArray> {
        std::optional<QByteArray> found;
        for (const auto &[header, value] : headers) {
            if (header.compare(name, Qt::CaseInsensitive) != 0)
                continue;
            if (found)
                return QByteArray(); // twice: no single answer
            found = value;
        }
        return found;
    };
    const auto upgrade = only("Upgrade");
    if (!upgrade || upgrade->compare("websocket", Qt::CaseInsensitive) != 0)
        return failed(QStringLiteral("The handshake's answer does not switch to a WebSocket"), status);
    const auto connection = only("Connection");
    if (!connection || !listHasToken(*connection, "upgrade"))
        return failed(QStringLiteral("The handshake's answer does not switch to a WebSocket"), status);
    if (only("Sec-WebSocket-Accept") != webSocketAccept(key))
        return failed(QStringLiteral("The handshake's answer does not answer its key"), status);
    // Nothing was asked for: an extension or subprotocol would change what
    // the frames mean.
    if (only("Sec-WebSocket-Extensions") || only("Sec-WebSocket-Protocol"))
        return failed(QStringLiteral("The handshake's answer names an extension or protocol nobody asked for"), status);
    return {Outcome::Accepted, status, {}};
}

QByteArray webSocketClientFrame(WebSocketOpcode opcode, QByteArrayView payload, const std::array<char, 4> &mask)
{
    QByteArray frame;
    // The largest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    // The high bit marks the frame as final: a message is always sent in one piece.
    frame += char(0x80 | quint8(opcode));
    const auto length = quint64(payload.size());
    if (length < 126) {
        // Here the high bit says that a mask follows; the other seven hold the length or the
        // marker 126 or 127. A payload of 300 bytes is written as 126, 0x01, 0x2c.
        frame += char(0x80 | length);
    } else if (length <= 0xffff) {
        frame += char(0x80 | 126);
        frame += char(length >> 8);
        frame += char(length & 0xff);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((length >> shift) & 0xff);
    }
    frame.append(mask.data(), 4);
    const qsizetype start = frame.size();
    frame.append(payload.data(), payload.size());
    char *bytes = frame.data() + start;
    // The mask repeats every four bytes, counted from the start of the payload and not of the
    // frame.
    for (qsizetype i = 0; i < payload.size(); ++i)
        bytes[i] = char(bytes[i] ^ mask[size_t(i & 3)]);
    return frame;
}

QByteArray webSocketClosePayload(quint16 code, const QByteArray &reason)
{
    QByteArray payload;
    // High byte first: 1000 goes out as 0x03 0xe8.
    payload += char(code >> 8);
    payload += char(code & 0xff);
    payload += reason.left(kMaxControlPayload - 2);
    return payload;
}

// The failure is final: each later read returns Failed at once, and the code and text of this
// first one stay.
WebSocketFrameReader::Event WebSocketFrameReader::fail(quint16 code, const QString &why)
{
    m_failed = true;
    m_closeCode = code;
    m_failure = why;
    return Event::Failed;
}

// Moves `at` past what it has used. On NeedMore an incomplete header is left unread, so the caller
// must pass the bytes from `at` on again together with the new ones; payload bytes are already
// kept here. After a message, call again with the same input, as more frames may follow in it, and
// take the message first because the next one replaces it.
WebSocketFrameReader::Event WebSocketFrameReader::read(QByteArrayView in, qsizetype &at)
{
    if (m_failed)
        return Event::Failed;
    for (;;) {
        const qsizetype left = in.size() - at;
        if (!m_haveHeader) {
            if (left < 2)
                return Event::NeedMore;
            const auto first = quint8(in[at]);
            const auto second = quint8(in[at + 1]);
            if (first & 0x70)
                return fail(kWebSocketProtocolError, QStringLiteral("A frame has a reserved bit set"));
            const quint8 opcode = first & 0x0f;
            // Refuses unknown values before the cast below, so that finishFrame's switch covers
            // every opcode that reaches it.
            if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xa)
                return fail(kWebSocketProtocolError, QStringLiteral("A frame has an unknown opcode"));
            if (second & 0x80)
                return fail(kWebSocketProtocolError, QStringLiteral("A frame from the server is masked"));
            qsizetype headerSize = 2;
            quint64 length = second & 0x7f;
            if (length == 126 || length == 127) {
                const int bytes = length == 126 ? 2 : 8;
                if (left < 2 + bytes)
                    return Event::NeedMore;
                // Built up high byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
                length = 0;
                for (int i = 0; i < bytes; ++i)
                    length = (length << 8) | quint8(in[at + 2 + i]);
                headerSize += bytes;
                // Keeps the length within qint64, in which m_left counts it down.
                if (bytes == 8 && (length >> 63))
                    return fail(kWebSocketProtocolError, QStringLiteral("A frame's length is out of range"));
                // A length of 100 must stand in the first seven bits, and one of 65535 in two
                // bytes.
                if ((bytes == 2 && length < 126) || (bytes == 8 && length <= 0xffff))
                    return fail(kWebSocketProtocolError,
                                QStringLiteral("A frame's length is not in its shortest form"));
            }
            const bool final = first & 0x80;
            const auto kind = WebSocketOpcode(opcode);
            // Control frames may come between the fragments of a message, so this branch neither
            // looks at nor changes the fragment state.
            if (opcode & 0x8) {
                if (!final)
                    return fail(kWebSocketProtocolError, QStringLiteral("A control frame is fragmented"));
                if (length > quint64(kMaxControlPayload))
                    return fail(kWebSocketProtocolError, QStringLiteral("A control frame is too long"));
            } else {
                if (kind == WebSocketOpcode::Continuation && !m_fragmented)
                    return fail(kWebSocketProtocolError, QStringLiteral("A continuation frame continues nothing"));
                if (kind != WebSocketOpcode::Continuation && m_fragmented)
                    return fail(kWebSocketProtocolError, QStringLiteral("A message began inside another"));
                // Refused before its payload arrives: nothing over the cap
                // is ever held.
                const quint64 held = m_fragmented ? quint64(m_fragments.size()) : 0;
                // The cap holds for the whole message: with a cap of 1000 and 600 bytes held, a
                // fragment of 500 is refused.
                if (length > quint64(m_cap) || held + length > quint64(m_cap))
                    return fail(kWebSocketTooBig, QStringLiteral("A message is too large"));
            }
            // Used up only now that the header is complete and valid. From here the members carry
            // the frame, and a later read goes straight on with its payload.
            at += headerSize;
            m_haveHeader = true;
            m_final = final;
            m_opcode = kind;
            m_left = qint64(length);
            m_payload.clear();
        }
        const qint64 take = std::min<qint64>(m_left, in.size() - at);
        if (take > 0) {
            m_payload.append(in.data() + at, qsizetype(take));
            at += qsizetype(take);
            m_left -= take;
        }
        // An empty payload has nothing left at once and is finished in the same pass.
        if (m_left > 0)
            return Event::NeedMore;
        m_haveHeader = false;
        const Event event = finishFrame();
        // NeedMore from finishFrame means that a fragment was put aside, not that the input ran
        // out, so the loop goes on to the next frame.
        if (event != Event::NeedMore)
            return event;
    }
}

WebSocketFrameReader::Event WebSocketFrameReader::finishFrame()
{
    // Leaves m_payload empty for the next frame, whichever way this one ends.
    QByteArray payload = std::exchange(m_payload, {});
    switch (m_opcode) {
    case WebSocketOpcode::Ping:
    case WebSocketOpcode::Pong:
        m_message = {m_opcode, std::move(payload), 0};
        return Event::Message;
    case WebSocketOpcode::Close: {
        if (payload.isEmpty()) {
            m_message = {m_opcode, {}, 1005};
            return Event::Message;
        }
        // The code takes two bytes, so a close payload is either empty or at least two long.
        if (payload.size() == 1)
            return fail(kWebSocketProtocolError, QStringLiteral("A close frame's code is cut short"));
        const quint16 code = quint16((quint8(payload[0]) << 8) | quint8(payload[1]));
        if (!isSendableCloseCode(code))
            return fail(kWebSocketProtocolError, QStringLiteral("A close frame has an invalid code"));
        QByteArray reason = payload.mid(2);
        if (!isUtf8(reason))
            return fail(kWebSocketInvalidData, QStringLiteral("A close frame's reason is no UTF-8"));
        m_message = {m_opcode, std::move(reason), code};
        return Event::Message;
    }
    case WebSocketOpcode::Continuation:
        // The size was checked against the cap when the frame's header was read.
        m_fragments += payload;
        if (!m_final)
            return Event::NeedMore;
        m_fragmented = false;
        payload = std::exchange(m_fragments, {});
        break;
    case WebSocketOpcode::Text:
    case WebSocketOpcode::Binary:
        // Remembered for the whole message, because the frames that continue it carry only the
        // continuation opcode.
        m_messageOpcode = m_opcode;
        if (!m_final) {
            m_fragmented = true;
            m_fragments = std::move(payload);
            return Event::NeedMore;
        }
        break;
    }
    // Checked on the joined message, since a character may be split between fragments: 0xc3 at the
    // end of one and 0xa9 at the start of the next are valid only together.
    if (m_messageOpcode == WebSocketOpcode::Text && !isUtf8(payload))
        return fail(kWebSocketInvalidData, QStringLiteral("A text message is no UTF-8"));
    m_message = {m_messageOpcode, std::move(payload), 0};
    return Event::Message;
}

} // namespace detail

} // namespace nuvra_chat
