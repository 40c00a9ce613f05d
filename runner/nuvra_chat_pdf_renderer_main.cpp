// The app's PDF renderer: a process of its own that opens one document and
// draws parts of its pages on request (the exchange is described in
// nuvra_chat_pdf_render_protocol.h). A document can cost more to draw than
// anyone could wait for, or more memory than the machine has; here that
// costs this process alone, which the app started with a memory limit and
// ends when a page takes too long, and which dies with the app.
//
// It reads its standard input and writes its standard output and holds
// nothing else of the app's: no address, no token, no file.
//
// Two options play a page that never ends, for tests of the app's limits:
// --hang-on-page N waits for ever when asked for page N (from 0), and
// --fill-memory-on-page N takes memory until none is given (or 4 GiB, should
// the app have set no limit) and then fails as an allocation would.
//
// At its memory limit an allocation fails with std::bad_alloc, thrown
// wherever the engine was: the process then ends quietly with
// kOutOfMemoryExit (the app says the page took more memory than allowed),
// not with the runtime's report on the app's error output.

#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_render_protocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace
{

using namespace nuvra_chat::pdf_render;

// Reads exactly `size` bytes; false at the end of the input or on an error.
bool readFully(char *into, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::read(STDIN_FILENO, into, size_t(std::min<qint64>(size, 1 << 20)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= n;
    }
    return true;
}

bool writeFully(const char *from, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, from, size_t(std::min<qint64>(size, 1 << 20)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        from += n;
        size -= n;
    }
    return true;
}

bool writeFully(const QByteArray &bytes)
{
    return writeFully(bytes.constData(), bytes.size());
}

constexpr int kOutOfMemoryExit = 3;

std::terminate_handler runtimeTerminate = nullptr;

// Whatever leaves an exception uncaught (one thrown through code that may
// not throw, as well as one that reaches main): an allocation that failed
// ends the process without a word; anything else as the runtime would.
[[noreturn]] void onTerminate()
{
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc &) {
            std::_Exit(kOutOfMemoryExit);
        } catch (...) {
        }
    }
    if (runtimeTerminate)
        runtimeTerminate();
    std::abort();
}

[[noreturn]] void hangForEver()
{
    for (;;)
        ::pause();
}

// Takes address space a block at a time until none is given, then fails
// as an allocation inside the PDF engine would. Only a byte of each block is
// touched: the limit is one of address space, and filling gigabytes a page
// at a time would take longer than the time limit on a busy machine.
[[noreturn]] void fillMemory()
{
    constexpr size_t kStep = 16u << 20;
    constexpr size_t kCap = size_t(4) << 30;
    for (size_t taken = 0; taken < kCap; taken += kStep) {
        auto *block = static_cast<volatile char *>(std::malloc(kStep));
        if (!block)
            throw std::bad_alloc();
        block[0] = 1;
    }
    hangForEver();
}

struct Seams {
    std::optional<quint32> hangOnPage;
    std::optional<quint32> fillMemoryOnPage;
};

Seams readSeams(int argc, char **argv)
{
    Seams seams;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name(argv[i]);
        const auto page = quint32(std::strtoul(argv[i + 1], nullptr, 10));
        if (name == "--hang-on-page")
            seams.hangOnPage = page;
        else if (name == "--fill-memory-on-page")
            seams.fillMemoryOnPage = page;
    }
    return seams;
}

QImage render(QPdfDocument &document, const RenderRequest &request)
{
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    if (request.clip == QRect(QPoint(0, 0), request.pageSize))
        return document.render(int(request.page), request.pageSize, options);
    // The clip's far edges count one pixel past it: the scale then is that
    // of the whole page, and neighbouring parts meet without a seam.
    options.setScaledSize(request.pageSize);
    options.setScaledClipRect(request.clip.adjusted(0, 0, 1, 1));
    return document.render(int(request.page), request.clip.size(), options);
}

} // namespace

int main(int argc, char **argv)
{
    // Only the standard streams stay: whatever else the app had open is no
    // business of a process that reads hostile bytes.
    ::close_range(3, ~0u, 0);
    runtimeTerminate = std::set_terminate(onTerminate);
    const Seams seams = readSeams(argc, argv);

    char head[kDocumentHeaderBytes];
    if (!readFully(head, sizeof head))
        return 1;
    const std::optional<quint64> length = decodeDocumentHeader(head);
    if (!length || *length > quint64(std::numeric_limits<qsizetype>::max()))
        return 1;
    QByteArray bytes;
    try {
        bytes.resize(qsizetype(*length));
    } catch (const std::bad_alloc &) {
        return kOutOfMemoryExit;
    }
    if (!readFully(bytes.data(), bytes.size()))
        return 1;

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    const int pages = document.status() == QPdfDocument::Status::Ready ? document.pageCount() : -1;
    if (pages <= 0 || quint32(pages) > kMaxPages) {
        const PdfOpenFailure reason = pages == 0 ? PdfOpenFailure::noPages : PdfOpenFailure::unreadable;
        return writeFully(encodeAnswerHeader(kOpenFailedTag, quint32(reason))) ? 0 : 1;
    }
    QByteArray opened = encodeAnswerHeader(kOpenedTag, quint32(pages));
    for (int page = 0; page < pages; ++page)
        opened += encodePageSize(document.pagePointSize(page));
    if (!writeFully(opened))
        return 1;

    char request[kRenderRequestBytes];
    while (readFully(request, sizeof request)) {
        const std::optional<RenderRequest> asked = decodeRenderRequest(request);
        if (!asked || asked->page >= quint32(pages))
            return 1;
        if (seams.hangOnPage == asked->page)
            hangForEver();
        if (seams.fillMemoryOnPage == asked->page)
            fillMemory();
        QImage image = render(document, *asked);
        if (!image.isNull())
            image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.isNull() || image.size() != asked->clip.size()) {
            if (!writeFully(encodeAnswerHeader(kRenderFailedTag)))
                return 1;
            continue;
        }
        if (!writeFully(encodeAnswerHeader(kImageTag, quint32(image.width()), quint32(image.height()))))
            return 1;
        const qint64 row = qint64(image.width()) * 4;
        for (int y = 0; y < image.height(); ++y) {
            if (!writeFully(reinterpret_cast<const char *>(image.constScanLine(y)), row))
                return 1;
        }
    }
    return 0;
}
