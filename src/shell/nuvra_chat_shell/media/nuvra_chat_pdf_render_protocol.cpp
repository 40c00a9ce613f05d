/*
 * Converts the messages between the app and its PDF helper to and from little-endian bytes,
 * without doing any input or output itself. Decoders take a bare pointer and check no length, so
 * the caller must already hold the whole fixed-size message, as PdfRenderer::readAnswers does
 * before it decodes a header. Field order in each encoder must match the offsets in its decoder.
 */
#include "nuvra_chat_pdf_render_protocol.h"

#include "core/nuvra_chat_little_endian.h"

#include <QtEndian>

#include <bit>

namespace nuvra_chat::pdf_render
{

namespace
{

// Fields follow a one-byte tag and so sit at odd addresses; qFromLittleEndian reads them without
// needing alignment.
quint32 getLe32(const char *bytes)
{
    return qFromLittleEndian<quint32>(bytes);
}

quint64 getLe64(const char *bytes)
{
    return qFromLittleEndian<quint64>(bytes);
}

} // namespace

QByteArray encodeDocumentHeader(quint64 length)
{
    QByteArray out(1, kDocumentTag);
    appendLittleEndian<quint64>(out, length);
    return out;
}

std::optional<quint64> decodeDocumentHeader(const char *bytes)
{
    if (bytes[0] != kDocumentTag)
        return std::nullopt;
    return getLe64(bytes + 1);
}

QByteArray encodeRenderRequest(const RenderRequest &request)
{
    QByteArray out(1, kRenderTag);
    appendLittleEndian<quint32>(out, request.page);
    appendLittleEndian<quint32>(out, quint32(request.pageSize.width()));
    appendLittleEndian<quint32>(out, quint32(request.pageSize.height()));
    appendLittleEndian<quint32>(out, quint32(request.clip.x()));
    appendLittleEndian<quint32>(out, quint32(request.clip.y()));
    appendLittleEndian<quint32>(out, quint32(request.clip.width()));
    appendLittleEndian<quint32>(out, quint32(request.clip.height()));
    return out;
}

std::optional<RenderRequest> decodeRenderRequest(const char *bytes)
{
    if (bytes[0] != kRenderTag)
        return std::nullopt;
    quint32 numbers[7];
    // The tag takes byte 0, so the seventh number starts at 25 and ends the 29-byte request.
    for (int i = 0; i < 7; ++i)
        numbers[i] = getLe32(bytes + 1 + 4 * i);
    // Sides past 2^30 would overflow QRect's arithmetic; nothing asks for them.
    constexpr quint32 kLargest = 1u << 30;
    // A negative coordinate is refused here too: -1 was encoded as 4294967295.
    for (const quint32 number : numbers) {
        if (number >= kLargest)
            return std::nullopt;
    }
    RenderRequest request;
    request.page = numbers[0];
    request.pageSize = QSize(int(numbers[1]), int(numbers[2]));
    request.clip = QRect(int(numbers[3]), int(numbers[4]), int(numbers[5]), int(numbers[6]));
    // On a page 600 wide, a clip at x 500 may be 100 wide (last pixel 599) but not 101.
    if (request.pageSize.isEmpty() || request.clip.isEmpty() ||
        !QRect(QPoint(0, 0), request.pageSize).contains(request.clip))
        return std::nullopt;
    return request;
}

QByteArray encodeAnswerHeader(char tag, quint32 first, quint32 second)
{
    QByteArray out(1, tag);
    appendLittleEndian<quint32>(out, first);
    appendLittleEndian<quint32>(out, second);
    return out;
}

// Accepts any tag and numbers; PdfRenderer::takeAnswerHeader checks them against the current
// phase.
AnswerHeader decodeAnswerHeader(const char *bytes)
{
    return {bytes[0], getLe32(bytes + 1), getLe32(bytes + 5)};
}

QByteArray encodePageSize(QSizeF points)
{
    QByteArray out;
    appendLittleEndian<quint64>(out, std::bit_cast<quint64>(points.width()));
    appendLittleEndian<quint64>(out, std::bit_cast<quint64>(points.height()));
    return out;
}

// The bits pass through unchanged, so NaN or infinity can come out; PdfRenderer::finishAnswer
// replaces such sizes.
QSizeF decodePageSize(const char *bytes)
{
    return QSizeF(std::bit_cast<double>(getLe64(bytes)), std::bit_cast<double>(getLe64(bytes + 8)));
}

} // namespace nuvra_chat::pdf_render
