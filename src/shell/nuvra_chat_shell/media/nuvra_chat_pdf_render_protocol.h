#pragma once

#include <QByteArray>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QtGlobal>

#include <optional>

// What the app and its PDF renderer (a helper process of its own, the
// program nuvra_chat_pdf_renderer) say to each other over the helper's
// standard input and output. The helper reads one document and then draws
// parts of its pages on request, one at a time. Everything is little-endian
// and of fixed size but for the document's bytes, the page sizes and the
// pictures, whose lengths the header before them gives.
//
// App to helper: the document header (tag 'D', its length in 8 bytes),
// its bytes, then render requests (tag 'R' and seven 4-byte numbers).
// Helper to app: answers of one 9-byte header (a tag and two 4-byte
// numbers), some followed by a payload:
//   'O' opened: page count, 0; then per page its width and height in
//       points, each an 8-byte IEEE double;
//   'E' could not open: the reason (PdfOpenFailure), 0;
//   'I' a picture: width, height; then width * height premultiplied ARGB32
//       pixels (4 bytes each, native order), row after row;
//   'F' the page could not be drawn: 0, 0.
// The helper reads hostile bytes: the app checks every answer against what
// it asked for and ends a helper that says anything else.
namespace nuvra_chat::pdf_render
{

constexpr char kDocumentTag = 'D';
constexpr char kRenderTag = 'R';
constexpr char kOpenedTag = 'O';
constexpr char kOpenFailedTag = 'E';
constexpr char kImageTag = 'I';
constexpr char kRenderFailedTag = 'F';

constexpr int kDocumentHeaderBytes = 9;
constexpr int kRenderRequestBytes = 29;
constexpr int kAnswerHeaderBytes = 9;
constexpr int kPageSizeBytes = 16;

// The most pages a document may have here, and the largest side of a page
// in points (a PDF page is at most 200 inches, or larger by its user unit):
// answers past them are no PDF's.
constexpr quint32 kMaxPages = 100000;
constexpr double kMaxPagePoints = 14400 * 75;

enum class PdfOpenFailure : quint32 {
    unreadable = 0,
    noPages = 1,
};

// A part of a page drawn at a size: the page as a whole would be
// `pageSize` device pixels; the picture is the `clip` of it.
struct RenderRequest {
    quint32 page = 0;
    QSize pageSize;
    QRect clip;
    bool operator==(const RenderRequest &) const = default;
};

struct AnswerHeader {
    char tag = 0;
    quint32 first = 0;
    quint32 second = 0;
};

QByteArray encodeDocumentHeader(quint64 length);
std::optional<quint64> decodeDocumentHeader(const char *bytes);

QByteArray encodeRenderRequest(const RenderRequest &request);
// None when the bytes are no request or ask for a part outside the page.
std::optional<RenderRequest> decodeRenderRequest(const char *bytes);

QByteArray encodeAnswerHeader(char tag, quint32 first = 0, quint32 second = 0);
AnswerHeader decodeAnswerHeader(const char *bytes);

QByteArray encodePageSize(QSizeF points);
QSizeF decodePageSize(const char *bytes);

} // namespace nuvra_chat::pdf_render
