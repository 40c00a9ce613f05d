/*
 * Checks the byte level of a WebSocket client without a socket: the opening request, the reading
 * of its answer, the frames a server sends and the frames the client sends. Small helpers build
 * unmasked server frames, and one reading loop feeds them to a WebSocketFrameReader in pieces of a
 * chosen size, as a network might deliver them. The tables then compare the messages that came
 * out, or the close code the reader gave up with, against what the wire bytes call for. The last
 * test takes the mask off a client frame and has the same reader judge it.
 */
#include "core/nuvra_chat_websocket_wire.h"

#include <gtest/gtest.h>

#include <vector>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_websocket_wire
{
using namespace nuvra_chat;
using namespace nuvra_chat::detail;
using Outcome = WebSocketHandshakeAnswer::Outcome;
using Opcode = WebSocketOpcode;

// A frame as a server sends it (unmasked); `lengthBytes` forces the length's
// form (0: the shortest, 2 or 8: that many bytes after 126 or 127).
QByteArray serverFrame(quint8 firstByte, const QByteArray &payload, int lengthBytes = 0)
{
    // The first byte goes out as given, so a case can set the final bit, the reserved bits and the
    // opcode at will: 0x81 is a whole text, 0x01 a text that goes on, 0xc1 a text with a reserved
    // bit set.
    QByteArray frame(1, char(firstByte));
    const auto length = quint64(payload.size());
    // The shortest form puts 125 in the second byte itself, 126 to 65535 in two bytes and more in
    // eight. A caller that forces 2 or 8 on a five-byte payload gets the overlong form the reader
    // must refuse.
    if (lengthBytes == 0)
        lengthBytes = length < 126 ? 0 : length <= 0xffff ? 2 : 8;
    if (lengthBytes == 0) {
        // Being below 126, the length leaves the top bit of this byte clear, which marks the frame
        // as unmasked.
        frame += char(length);
    } else {
        frame += char(lengthBytes == 2 ? 126 : 127);
        // The length goes highest byte first: 300 is 0x012c, so shift 8 gives 0x01 and shift 0
        // gives 0x2c.
        for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8)
            frame += char((length >> shift) & 0xff);
    }
    return frame + payload;
}
QByteArray text(const QByteArray &payload)
{
    return serverFrame(0x81, payload);
}
QByteArray closeFrame(quint16 code, const QByteArray &reason = {})
{
    return serverFrame(0x88, webSocketClosePayload(code, reason));
}

// What a reader made of a server's bytes, given in pieces of `step` bytes.
struct Reading {
    std::vector<std::pair<Opcode, QByteArray>> messages; // a close's payload reads "<code> <reason>"
    // Zero means the reader has not failed; readInSteps also uses it as the sign to stop feeding.
    quint16 failedWith = 0;
    bool leftWaiting = false; // part of a frame or message is held
};

// The step must be positive: with 0 the position would stay where it is and the loop would not
// end. The cap goes to the reader as its size limit for a message.
Reading readInSteps(const QByteArray &wire, qsizetype step, qint64 cap)
{
    WebSocketFrameReader reader(cap);
    Reading out;
    QByteArray in;
    for (qsizetype at = 0; at < wire.size() && !out.failedWith; at += step) {
        in += wire.mid(at, step);
        // The reader moves this offset forward inside `in`. It starts at 0 for each piece because
        // the bytes taken before were cut off the front at the end of the last round.
        qsizetype taken = 0;
        // One piece may complete several messages, as when the whole wire comes at once, so the
        // reader is asked again until it needs more bytes or fails.
        for (;;) {
            const auto event = reader.read(in, taken);
            if (event == WebSocketFrameReader::Event::NeedMore)
                break;
            if (event == WebSocketFrameReader::Event::Failed) {
                // The break leaves just the inner loop; the outer one ends because this code is no
                // longer 0.
                out.failedWith = reader.closeCode();
                EXPECT_FALSE(reader.failure().isEmpty());
                break;
            }
            const auto &message = reader.message();
            // A close keeps its code apart from its payload, so both are joined into one text to
            // compare: code 1000 with "bye" reads "1000 bye", and a close without a code reads
            // "1005 " with the space at its end.
            out.messages.emplace_back(message.opcode,
                                      message.opcode == Opcode::Close
                                          ? QByteArray::number(message.closeCode) + ' ' + message.payload
                                          : message.payload);
        }
        in.remove(0, taken);
    }
    // Two places can hold unfinished data: the reader, for fragments it has already taken, and
    // `in`, for the bytes of a frame that is not complete.
    out.leftWaiting = reader.inMessage() || !in.isEmpty();
    return out;
}

TEST(WebSocketWire, TheHandshakeAsksForAWebSocketWithAFreshKey)
{
    // The example of the protocol's definition.
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // Decoding must give 16 bytes, and a second call must give another key, since a fixed key
    // would make the server's answer predictable.
    const QByteArray key = webSocketKey();
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    EXPECT_NE(webSocketKey(), key);

    // The caller's Connection, Upgrade and Sec-WebSocket-Key must give way to the handshake's own,
    // while Authorization passes through. The head is compared byte for byte, so the order of the
    // lines counts as well.
    const QByteArray head = webSocketHandshakeHead(QUrl(QStringLiteral("ws://127.0.0.1:8850/f/asr?runtime=realtime")),
                                                   {{"Authorization", "Bearer t"},
                                                    {"Connection", "keep-alive"},
                                                    {"Sec-WebSocket-Key", "other"},
                                                    {"Upgrade", "h2c"}},
                                                   "a2V5");
    EXPECT_EQ(head, QByteArray("GET /f/asr?runtime=realtime HTTP/1.1\r\nHost: 127.0.0.1:8850\r\n"
                               "Authorization: Bearer t\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n"
                               "Sec-WebSocket-Version: 13\r\nConnection: Upgrade\r\n\r\n"));
}

TEST(WebSocketWire, OnlyTheRightAnswerToTheKeyOpensTheSocket)
{
    // This is the key whose answer the previous test computes, so `accept` below is the one value
    // that fits it.
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    const QByteArray accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const QByteArray upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const struct {
        const char *name;
        QByteArray wire;
        Outcome outcome;
        // Stays 0 when no status was taken from the head: it has not ended, it is too long, or its
        // first line is malformed or of another version. A failure with 101 means the first line
        // was good and a later line was not.
        int status;
    } cases[] = {
        {"the answer", upgrade + accept + "\r\n", Outcome::Accepted, 101},
        {"names in other cases, a list of connection options",
         "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n" + accept + "\r\n",
         Outcome::Accepted, 101},
        {"not ended yet", upgrade + accept, Outcome::NeedMore, 0},
        {"a refusal of the session", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n", Outcome::Refused, 401},
        {"an ordinary answer", "HTTP/1.1 200 OK\r\n\r\n", Outcome::Refused, 200},
        {"the answer to another key", upgrade + "Sec-WebSocket-Accept: x3JJHMbDL1EzLkh9GBhXDw==\r\n\r\n",
         Outcome::Failed, 101},
        {"no answer to the key", upgrade + "\r\n", Outcome::Failed, 101},
        {"the answer twice", upgrade + accept + accept + "\r\n", Outcome::Failed, 101},
        {"another protocol", "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         Outcome::Failed, 101},
        {"no switch of the connection", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + accept + "\r\n", Outcome::Failed,
         101},
        {"an extension nobody asked for", upgrade + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         Outcome::Failed, 101},
        {"an old version", "HTTP/1.0 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         Outcome::Failed, 0},
        {"no status", "HTTP/1.1 1O1 x\r\n\r\n", Outcome::Failed, 0},
        {"a folded line", upgrade + accept + " more\r\n\r\n", Outcome::Failed, 101},
        {"a name that is no token",
         "HTTP/1.1 101 x\r\nUpgrade : websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", Outcome::Failed, 101},
        {"a NUL in a value", upgrade + accept + QByteArray("X-A: a\0b\r\n\r\n", 13), Outcome::Failed, 101},
        {"a bare line feed", "HTTP/1.1 101 x\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         Outcome::Failed, 0},
        {"a head too long", upgrade + "X-A: " + QByteArray(20000, 'a') + "\r\n" + accept + "\r\n", Outcome::Failed, 0},
        {"a head that never ends", upgrade + QByteArray(20000, 'a'), Outcome::Failed, 0},
    };
    for (const auto &c : cases) {
        // A frame follows each answer in the same buffer, as when a server sends at once. The
        // buffer is a copy because the call takes an accepted head off its front.
        QByteArray in = c.wire + text("first");
        const auto answer = readWebSocketHandshakeAnswer(in, key);
        EXPECT_EQ(answer.outcome, c.outcome) << c.name << ": " << answer.failure.toStdString();
        EXPECT_EQ(answer.status, c.status) << c.name;
        // The frames after the answer stay for the frame reader.
        if (c.outcome == Outcome::Accepted)
            EXPECT_EQ(in, text("first")) << c.name;
    }
}

TEST(WebSocketWire, ReadsEveryMessageWhateverPiecesTheBytesComeIn)
{
    // 70000 bytes are more than 65535 and so need the 64-bit length; the first 300 of them need
    // the 16-bit one.
    const QByteArray binary = [] {
        QByteArray bytes;
        for (int i = 0; i < 70000; ++i)
            bytes += char(i & 0xff);
        return bytes;
    }();
    // Two bytes long, so left(1) and mid(1) cut the character in half between two fragments.
    const QByteArray e = "\xc3\xa9"; // "é"
    using Messages = std::vector<std::pair<Opcode, QByteArray>>;
    const struct {
        const char *name;
        QByteArray wire;
        Messages messages;
        quint16 failedWith; // the close code answered; 0: read cleanly
        // The small cap of 16 shows the exact limit: fragments of 10 and 6 bytes pass, 10 and 7 do
        // not. The frame of 2^62 bytes has a valid length form, as its top bit is clear, so it
        // fails for its size (1009) and not for its framing (1002).
        qint64 cap = 1024 * 1024;
    } cases[] = {
        {"a text", text("hello"), {{Opcode::Text, "hello"}}, 0},
        {"an empty text", text(""), {{Opcode::Text, ""}}, 0},
        {"a binary with a 16-bit length", serverFrame(0x82, binary.left(300)), {{Opcode::Binary, binary.left(300)}}, 0},
        {"a binary with a 64-bit length", serverFrame(0x82, binary), {{Opcode::Binary, binary}}, 0},
        {"fragments with a ping between",
         serverFrame(0x01, "Hel") + serverFrame(0x89, "p") + serverFrame(0x00, "l") + serverFrame(0x80, "o"),
         {{Opcode::Ping, "p"}, {Opcode::Text, "Hello"}},
         0},
        {"a character cut between fragments",
         serverFrame(0x01, "caf" + e.left(1)) + serverFrame(0x80, e.mid(1)),
         {{Opcode::Text, "caf" + e}},
         0},
        {"empty fragments",
         serverFrame(0x02, "") + serverFrame(0x00, "") + serverFrame(0x80, "x"),
         {{Opcode::Binary, "x"}},
         0},
        {"a pong, then a close with a reason",
         serverFrame(0x8a, "") + closeFrame(1000, "bye"),
         {{Opcode::Pong, ""}, {Opcode::Close, "1000 bye"}},
         0},
        {"a close without a code", serverFrame(0x88, ""), {{Opcode::Close, "1005 "}}, 0},
        {"a close of an application", closeFrame(4000), {{Opcode::Close, "4000 "}}, 0},
        // Broken framing: answered with a protocol error.
        {"a reserved bit", serverFrame(0xc1, "x"), {}, 1002},
        {"an unknown opcode", serverFrame(0x83, "x"), {}, 1002},
        {"a masked frame", QByteArray("\x81\x81\x01\x02\x03\x04\x60", 7), {}, 1002},
        {"a 16-bit length below 126", serverFrame(0x81, "short", 2), {}, 1002},
        {"a 64-bit length below 65536", serverFrame(0x81, "short", 8), {}, 1002},
        {"a 64-bit length with its top bit", QByteArray("\x82\x7f\x80\0\0\0\0\0\0\x01", 10), {}, 1002},
        {"a ping over 125 bytes", serverFrame(0x89, QByteArray(126, 'p')), {}, 1002},
        {"a fragmented ping", serverFrame(0x09, "p") + serverFrame(0x80, "q"), {}, 1002},
        {"a continuation of nothing", serverFrame(0x80, "x"), {}, 1002},
        {"a message inside a message", serverFrame(0x01, "a") + text("b"), {}, 1002},
        {"a close cut short", serverFrame(0x88, "\x03"), {}, 1002},
        {"a close saying no code was given", closeFrame(1005), {}, 1002},
        {"a close with a code below the range", closeFrame(999), {}, 1002},
        {"a close with a reserved code", closeFrame(1004), {}, 1002},
        {"a close with a code above the range", closeFrame(5000), {}, 1002},
        // Texts that are no UTF-8: answered as invalid data.
        {"a byte that is no UTF-8", text("a\xff"), {}, 1007},
        {"an overlong form", text("\xc0\xaf"), {}, 1007},
        {"a surrogate", text("\xed\xa0\x80"), {}, 1007},
        {"a character cut at the end", serverFrame(0x01, "a") + serverFrame(0x80, e.left(1)), {}, 1007},
        {"a close whose reason is no UTF-8", closeFrame(1000, "\xff"), {}, 1007},
        // Over the cap: refused from the frame's head, before its payload.
        {"a frame over the cap", serverFrame(0x82, QByteArray(17, 'x')).left(4), {}, 1009, 16},
        {"fragments over the cap",
         serverFrame(0x02, QByteArray(10, 'x')) + serverFrame(0x80, QByteArray(7, 'x')),
         {},
         1009,
         16},
        {"a frame announcing 2^62 bytes", QByteArray("\x82\x7f\x40\0\0\0\0\0\0\0", 10), {}, 1009},
        {"fragments up to the cap",
         serverFrame(0x02, QByteArray(10, 'x')) + serverFrame(0x80, QByteArray(6, 'x')),
         {{Opcode::Binary, QByteArray(16, 'x')}},
         0,
         16},
    };
    for (const auto &c : cases) {
        // Single bytes make the reader keep its state across each possible cut, threes cut at
        // shifting places, and the full size puts all frames in one buffer. The result must not
        // depend on the step.
        for (const qsizetype step : {qsizetype(1), qsizetype(3), c.wire.size()}) {
            const Reading reading = readInSteps(c.wire, step, c.cap);
            EXPECT_EQ(reading.failedWith, c.failedWith) << c.name << " in steps of " << step;
            EXPECT_EQ(reading.messages, c.messages) << c.name << " in steps of " << step;
            if (!c.failedWith)
                EXPECT_FALSE(reading.leftWaiting) << c.name << " in steps of " << step;
        }
    }
}

TEST(WebSocketWire, TheClientsFramesAreMaskedAndLengthedAsTheirPayloadsAsk)
{
    const std::array<char, 4> mask{'\x12', '\x34', '\x56', '\x78'};
    // The sizes lie on both sides of each change of the length's form: 125 and 126, 65535 and
    // 65536, with the empty payload besides.
    for (const int size : {0, 125, 126, 65535, 65536}) {
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = char(i * 7);
        const QByteArray frame = webSocketClientFrame(Opcode::Binary, payload, mask);
        const int lengthBytes = size < 126 ? 0 : size <= 0xffff ? 2 : 8;
        // For 126 bytes this is 2 + 2 + 4 + 126 = 134. It must hold before the fixed offsets below
        // are used.
        ASSERT_EQ(frame.size(), 2 + lengthBytes + 4 + size) << size;
        EXPECT_EQ(quint8(frame[0]), 0x82) << size;
        EXPECT_EQ(quint8(frame[1]) & 0x80, 0x80) << "masked, size " << size;
        EXPECT_EQ(frame.mid(2 + lengthBytes, 4), QByteArray(mask.data(), 4)) << size;
        // Read back as a server would: the unmasked bytes are the payload.
        QByteArray unmasked = frame;
        unmasked[1] = char(quint8(unmasked[1]) & 0x7f);
        // With the four mask bytes gone, the payload starts at 2 + lengthBytes; the mask is
        // counted from the payload's first byte, not from the frame's.
        unmasked.remove(2 + lengthBytes, 4);
        for (int i = 0; i < size; ++i)
            unmasked[2 + lengthBytes + i] = char(unmasked[2 + lengthBytes + i] ^ mask[size_t(i % 4)]);
        const Reading reading = readInSteps(unmasked, unmasked.size() ? unmasked.size() : 1, 1024 * 1024);
        // Also shows that the length was in its shortest form, since the reader refuses a longer
        // one; front() below needs the one message.
        ASSERT_EQ(reading.messages.size(), 1u) << size;
        EXPECT_EQ(reading.messages.front().second, payload) << size;
    }
}

} // namespace test_websocket_wire
