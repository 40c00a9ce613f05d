// The HTTP client's reader on what a server answers. Besides the sanitizers'
// findings, an input fails when the reader breaks its own promises: more body
// bytes in one read than the room it was given, a complete body other than
// its announced length, or a different reading of the same bytes when they
// come in other pieces or are taken with other room.
//
// The first byte of an input says whether the answer is to a HEAD request
// and whether the connection ends after the bytes; the rest is the answer.

#include "core/nuvra_chat_http_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

using nuvra_chat::detail::HttpHeaders;
using nuvra_chat::detail::HttpResponseReader;
using Event = HttpResponseReader::Event;

struct Reading {
    bool complete = false;
    bool failed = false;
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool keepsConnection = false;
    bool operator==(const Reading &) const = default;
};

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// Reads `wire` in pieces of `step` bytes, taking at most `room` body bytes a read.
Reading readInSteps(const QByteArray &wire, qsizetype step, qint64 room, bool headRequest, bool closedAfter)
{
    HttpResponseReader reader(headRequest);
    Reading out;
    QByteArray in;
    for (qsizetype at = 0; at < wire.size() && !out.complete && !out.failed; at += step) {
        in += wire.mid(at, step);
        for (;;) {
            const qsizetype before = out.body.size();
            const Event event = reader.read(in, out.body, room);
            require(out.body.size() - before <= room);
            out.complete = event == Event::Complete || (event == Event::Head && reader.isComplete());
            out.failed = event == Event::Failed;
            if (event == Event::NeedMore || out.complete || out.failed)
                break;
        }
    }
    if (closedAfter && !out.complete && !out.failed) {
        const Event end = reader.closed();
        out.complete = end == Event::Complete;
        out.failed = end == Event::Failed;
    }
    const auto length = reader.contentLength();
    if (out.complete && length && !headRequest && reader.status() >= 200 && reader.status() != 204 &&
        reader.status() != 304)
        require(out.body.size() == *length);
    out.status = reader.status();
    out.headers = reader.headers();
    out.keepsConnection = reader.keepsConnection();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool headRequest = data[0] & 1;
    const bool closedAfter = data[0] & 2;
    const QByteArray wire(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const Reading whole = readInSteps(wire, qMax<qsizetype>(1, wire.size()), 1 << 20, headRequest, closedAfter);
    require(readInSteps(wire, 1, 3, headRequest, closedAfter) == whole);
    require(readInSteps(wire, 7, 1 << 20, headRequest, closedAfter) == whole);
    return 0;
}
