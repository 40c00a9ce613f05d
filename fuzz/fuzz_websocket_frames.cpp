// The WebSocket client's readers on what a server sends: the answer to the
// handshake, then frames. Besides the sanitizers' findings, an input fails
// when the readers break their own promises: a message over the cap, a
// control frame over 125 bytes, a text that is no UTF-8, or a different
// reading of the same bytes when they come in other pieces.

#include "core/nuvra_chat_websocket_wire.h"

#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

using nuvra_chat::detail::WebSocketFrameReader;
using nuvra_chat::detail::WebSocketHandshakeAnswer;
using nuvra_chat::detail::WebSocketOpcode;

const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Reading {
    std::vector<std::pair<int, QByteArray>> messages;
    int handshake = -1;
    quint16 failedWith = 0;
    bool operator==(const Reading &) const = default;
};

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// Reads `wire` in pieces of `step` bytes (all at once for 0).
Reading readInSteps(const QByteArray &wire, qsizetype step, bool handshakeFirst, qint64 cap)
{
    WebSocketFrameReader reader(cap);
    Reading out;
    QByteArray in;
    bool handshaking = handshakeFirst;
    if (step <= 0)
        step = wire.size() ? wire.size() : 1;
    for (qsizetype at = 0; at < wire.size() && !out.failedWith && out.handshake <= 0; at += step) {
        in += wire.mid(at, step);
        if (handshaking) {
            const auto answer = nuvra_chat::detail::readWebSocketHandshakeAnswer(in, kKey);
            if (answer.outcome == WebSocketHandshakeAnswer::Outcome::NeedMore)
                continue;
            if (answer.outcome != WebSocketHandshakeAnswer::Outcome::Accepted) {
                out.handshake = int(answer.outcome);
                break;
            }
            require(answer.status == 101);
            out.handshake = 0;
            handshaking = false;
        }
        qsizetype taken = 0;
        for (;;) {
            const auto event = reader.read(in, taken);
            if (event == WebSocketFrameReader::Event::NeedMore)
                break;
            if (event == WebSocketFrameReader::Event::Failed) {
                out.failedWith = reader.closeCode();
                require(out.failedWith != 0 && !reader.failure().isEmpty());
                // A failed reader stays failed.
                require(reader.read(in, taken) == WebSocketFrameReader::Event::Failed);
                break;
            }
            const auto &message = reader.message();
            const bool control = message.opcode == WebSocketOpcode::Close || message.opcode == WebSocketOpcode::Ping ||
                                 message.opcode == WebSocketOpcode::Pong;
            require(control ? message.payload.size() <= 125 : message.payload.size() <= cap);
            if (message.opcode == WebSocketOpcode::Text || message.opcode == WebSocketOpcode::Close) {
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                const QString text = decoder.decode(message.payload);
                require(!decoder.hasError());
            }
            out.messages.emplace_back(int(message.opcode) | (message.closeCode << 8), message.payload);
        }
        require(taken <= in.size());
        in.remove(0, taken);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses: whether a handshake's answer comes first, and
    // the cap (small ones reach the cap's checks); the second the pieces.
    const bool handshakeFirst = data[0] & 0x80;
    const qint64 cap = (data[0] & 0x40) ? WebSocketFrameReader::kDefaultMessageCap : 1 + (data[0] & 0x3f) * 8;
    const qsizetype step = data[1] % 9;
    const QByteArray wire(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const Reading whole = readInSteps(wire, 0, handshakeFirst, cap);
    require(readInSteps(wire, step == 0 ? 1 : step, handshakeFirst, cap) == whole);
    return 0;
}
