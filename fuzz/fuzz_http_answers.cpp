// The HTTP client's reader on what a server answers. Besides the sanitizers'
// findings, an input fails when the reader breaks its own promises: more body
// bytes in one read than the room it was given, a complete body other than
// its announced length, or a different reading of the same bytes when they
// come in other pieces or are taken with other room.
//
// The first byte of an input says whether the answer is to a HEAD request
// and whether the connection ends after the bytes; the rest is the answer.

#include "support/nuvra_chat_http_reading.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

using nuvra_chat::testing::HttpReading;
using nuvra_chat::testing::readHttpAnswerInSteps;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool headRequest = data[0] & 1;
    const bool closedAfter = data[0] & 2;
    const QByteArray wire(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const HttpReading whole =
        readHttpAnswerInSteps(wire, qMax<qsizetype>(1, wire.size()), 1 << 20, headRequest, closedAfter);
    require(!whole.overfilled);
    const bool hasBody = !headRequest && whole.status >= 200 && whole.status != 204 && whole.status != 304;
    if (whole.complete && whole.contentLength && hasBody)
        require(whole.body.size() == *whole.contentLength);
    require(readHttpAnswerInSteps(wire, 1, 3, headRequest, closedAfter) == whole);
    require(readHttpAnswerInSteps(wire, 7, 1 << 20, headRequest, closedAfter) == whole);
    return 0;
}
