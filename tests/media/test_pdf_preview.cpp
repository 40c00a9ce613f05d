#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QApplication>
#include <QPdfView>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace nuvra_chat::testing
{
namespace
{

using fake_sidecar::FakeReply;
using fake_sidecar::RecordedRequest;

const QString pdfId = QStringLiteral("491555010003-m010");

class PdfPreviewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        UrlOpener::shared().setSidecar(QUrl(server.baseUrl()), QStringLiteral("tok"));
        window.resize(800, 700);
        window.show();
    }
    void TearDown() override
    {
        UrlOpener::shared().setSidecar(QUrl(), QString());
        UrlOpener::shared().setLauncher({});
        media_files::setStallTimeoutForTesting(std::chrono::seconds(30));
        media_files::setMaxDownloadBytesForTesting(512LL * 1024 * 1024);
    }

    // The page has faded in fully (screens show what the user sees).
    static bool shown(QWidget *page)
    {
        const OverlayLayer *layer = OverlayHost::layerOf(page);
        return layer && layer->presence() >= 1.0;
    }

    std::optional<RecordedRequest> lastMediaRequest() const
    {
        const QList<RecordedRequest> requests = server.server.requestsTo(QStringLiteral("/media/") + pdfId);
        if (requests.isEmpty())
            return std::nullopt;
        return requests.back();
    }

    // Some pixels are white paper and some dark print.
    static bool showsText(const QImage &image)
    {
        if (image.isNull())
            return false;
        bool paper = false;
        bool print = false;
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                const QColor colour = image.pixelColor(x, y);
                paper = paper || colour == QColor(Qt::white);
                print = print || colour.lightness() < 100;
            }
        }
        return paper && print;
    }

    MediaServer server;
    QWidget window;
};

TEST_F(PdfPreviewTest, ShowsEveryPageWithThePageInTheTitle)
{
    const NuvraChatMessage message = server.message(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral(" tok "));
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->state(), PdfPreviewScreen::State::loading);
    ASSERT_TRUE(waitUntil([&] { return screen->state() != PdfPreviewScreen::State::loading; }));
    ASSERT_EQ(screen->state(), PdfPreviewScreen::State::viewer) << screen->errorText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); }));
    EXPECT_EQ(*screen->pageCount(), 3);
    EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf (Page 1/3)"));
    // The sidecar's own origin gets the token as a bearer header.
    ASSERT_TRUE(lastMediaRequest());
    EXPECT_EQ(lastMediaRequest()->header("authorization"), QByteArray("Bearer tok"));
    ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
    // The pages render off the GUI thread; the screen waits for the page's
    // text (a page not yet rendered is white too).
    ASSERT_TRUE(waitUntil([&] { return showsText(screen->view()->viewport()->grab().toImage()); }));
    saveScreen(&window, QStringLiteral("media_pdf_preview"));

    // Control and the wheel zoom from the fitted width up to 8x and back;
    // the plain wheel scrolls.
    QWidget *viewport = screen->view()->viewport();
    const auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(QPointF(200, 200), viewport->mapToGlobal(QPointF(200, 200)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    };
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(screen->zoom(), 1.0);
    EXPECT_EQ(screen->view()->zoomMode(), QPdfView::ZoomMode::FitToWidth);
    wheel(120, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(screen->zoom(), 1.25);
    EXPECT_EQ(screen->view()->zoomMode(), QPdfView::ZoomMode::Custom);
    for (int i = 0; i < 20; ++i)
        wheel(120, Qt::ControlModifier);
    EXPECT_EQ(screen->zoom(), PdfPreviewScreen::maxZoom);
    ASSERT_TRUE(waitUntil([&] { return screen->view()->horizontalScrollBar()->maximum() > 0; }));
    // About 8 viewport widths of page.
    EXPECT_GT(screen->view()->horizontalScrollBar()->maximum(), viewport->width() * 6);
    for (int i = 0; i < 20; ++i)
        wheel(-120, Qt::ControlModifier);
    EXPECT_EQ(screen->zoom(), 1.0);
    EXPECT_EQ(screen->view()->zoomMode(), QPdfView::ZoomMode::FitToWidth);

    // Reading downwards hides the bar; a tap brings it back.
    screen->viewMoved(0);
    screen->viewMoved(3);
    EXPECT_TRUE(screen->operationBarVisible());
    screen->viewMoved(8);
    EXPECT_FALSE(screen->operationBarVisible());
    screen->viewMoved(2);
    EXPECT_FALSE(screen->operationBarVisible());
    screen->toggleOperationBar();
    EXPECT_TRUE(screen->operationBarVisible());

    // After scrolling hid it, a pointer moving over the page brings it back;
    // a move report at the same place (the page moved under a still
    // pointer) does not.
    const auto pointerAt = [&](QPointF at) {
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
    };
    pointerAt(QPointF(100, 100));
    screen->viewMoved(40);
    ASSERT_FALSE(screen->operationBarVisible());
    pointerAt(QPointF(100, 100));
    EXPECT_FALSE(screen->operationBarVisible());
    pointerAt(QPointF(130, 110));
    EXPECT_TRUE(screen->operationBarVisible());
    ASSERT_TRUE(waitUntil([&] {
        return screen->shell()
                   ->findChild<QWidget *>(QStringLiteral("nuvra_chat-preview-page-operation-bar"))
                   ->height() > 0;
    }));
    saveScreen(&window, QStringLiteral("media_pdf_bar_back_on_pointer"));

    // Escape leaves the page from wherever the focus is in it.
    QPointer<OverlayLayer> layer = OverlayHost::layerOf(screen);
    ASSERT_TRUE(layer);
    screen->view()->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(screen->view(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !layer || layer->isClosing(); }));
}

TEST_F(PdfPreviewTest, TheTokenGoesOnlyToTheSidecarItself)
{
    const NuvraChatMessage message = server.message(pdfId);
    // The same server under another name is another origin.
    const QString elsewhere =
        QStringLiteral("http://localhost:%1/media/%2?token=tok").arg(server.server.port()).arg(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, elsewhere, QStringLiteral("tok"));
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->headers().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return screen->state() != PdfPreviewScreen::State::loading; }));
    ASSERT_TRUE(lastMediaRequest());
    EXPECT_FALSE(lastMediaRequest()->header("authorization"));
    // Without a token nothing is sent either; an unparsable address opens nothing.
    EXPECT_TRUE(openPdfPreview(&window, message, QString(), QString())->headers().isEmpty());
    EXPECT_EQ(openPdfPreview(&window, message, QStringLiteral("http://[bad"), QStringLiteral("tok")), nullptr);
}

TEST_F(PdfPreviewTest, AFailedLoadExplainsItselfAndRetries)
{
    server.server.setReply("GET", QStringLiteral("/media/") + pdfId, {404, "text/plain", "gone", false, {}});
    const NuvraChatMessage message = server.message(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return screen->state() == PdfPreviewScreen::State::error; }));
    EXPECT_EQ(screen->errorText(), QStringLiteral("Bad state: HTTP 404: Not Found"));
    EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("nuvra_chat-pdf-preview-retry")));
    ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
    saveScreen(&window, QStringLiteral("media_pdf_error"));

    // Opening elsewhere fails here (no program takes it): a warning says so.
    UrlOpener::shared().setLauncher([](const QUrl &) { return false; });
    server.server.clearReplies();
    runTask(screen->openExternal());
    ASSERT_TRUE(SnackBarCenter::instance().current());
    EXPECT_EQ(SnackBarCenter::instance().current()->message, QStringLiteral("Unable to open externally"));

    screen->retry();
    EXPECT_EQ(screen->state(), PdfPreviewScreen::State::loading);
    EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf"));
    ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); }));
    EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf (Page 1/3)"));
}

// The document is held in memory: one past the limit is stopped and explained.
TEST_F(PdfPreviewTest, ADownloadPastTheLimitIsStopped)
{
    media_files::setMaxDownloadBytesForTesting(256);
    const NuvraChatMessage message = server.message(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(screen);
    const bool ended = waitUntil([&] { return screen->state() != PdfPreviewScreen::State::loading; });
    const QString expected = media_files::tooLargeText();
    media_files::setMaxDownloadBytesForTesting(512LL * 1024 * 1024);
    ASSERT_TRUE(ended);
    EXPECT_EQ(screen->state(), PdfPreviewScreen::State::error);
    EXPECT_EQ(screen->errorText(), expected);
    EXPECT_TRUE(screen->errorText().startsWith(QStringLiteral("The file is larger than")))
        << screen->errorText().toStdString();
}

// A document that stops coming or comes without end ends in the page's
// error, and Retry loads it once the sidecar sends it whole; one that comes
// slowly but steadily loads, however much longer than the stall limit it
// takes.
TEST_F(PdfPreviewTest, ATruncatedOrEndlessDocumentFailsWithRetryAndATrickleLoads)
{
    using std::chrono::milliseconds;
    media_files::setMaxDownloadBytesForTesting(1024 * 1024);
    const QByteArray pdf = server.server.data().media.value(pdfId).bytes;
    ASSERT_GT(pdf.size(), 2000);
    FakeReply truncated{200, "application/pdf", pdf, false, {}};
    truncated.holdBodyAfter = pdf.size() / 2;
    // Four pieces a second for six seconds, of a document long enough that
    // any stall window brings more than a download must. The stall limit
    // is the pieces' gap many times over: the fake sends from this test's
    // own event loop, which a busy machine may hold off for a while.
    QStringList lines;
    for (int line = 0; line < 40; ++line)
        lines.append(QStringLiteral("Line %1 of a page that comes slowly but steadily").arg(line));
    const QByteArray longPdf = fake_sidecar::generatePdf(QStringLiteral("Slow"), lines, 40);
    ASSERT_GT(longPdf.size(), 3 * 16 * 1024);
    FakeReply trickle;
    trickle.contentType = "application/pdf";
    trickle.bodyLength = longPdf.size();
    trickle.bodyPiece = [longPdf](qint64 offset, qint64 wanted) { return longPdf.mid(offset, wanted); };
    trickle.bodyPieceBytes = longPdf.size() / 24 + 1;
    trickle.bodyPieceInterval = milliseconds(250);
    struct Case {
        const char *name;
        FakeReply reply;
        milliseconds stallLimit;
        bool loads;
        int pages;
    };
    const Case cases[] = {
        {"truncated", truncated, milliseconds(1500), false, 0},
        {"endless", fake_sidecar::endlessReply("application/pdf"), milliseconds(30000), false, 0},
        {"trickle", trickle, milliseconds(4000), true, 40},
    };
    const NuvraChatMessage message = server.message(pdfId);
    for (const Case &c : cases) {
        media_files::setStallTimeoutForTesting(c.stallLimit);
        server.server.setReply("GET", QStringLiteral("/media/") + pdfId, c.reply);
        PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
        ASSERT_TRUE(waitUntil([&] { return screen->state() != PdfPreviewScreen::State::loading; })) << c.name;
        if (c.loads) {
            ASSERT_EQ(screen->state(), PdfPreviewScreen::State::viewer) << screen->errorText().toStdString();
            ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << c.name;
            EXPECT_EQ(*screen->pageCount(), c.pages) << c.name;
        } else {
            const QString expected =
                std::string(c.name) == "truncated" ? media_files::stalledText() : media_files::tooLargeText();
            EXPECT_EQ(screen->errorText(), expected) << c.name;
            auto *retry = screen->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-pdf-preview-retry"));
            ASSERT_TRUE(retry) << c.name;
            if (std::string(c.name) == "truncated") {
                ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
                saveScreen(&window, QStringLiteral("media_pdf_stalled"));
            }
            server.server.clearReplies();
            retry->click();
            ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << c.name;
        }
        runTask(screen->close(false));
    }
}

TEST_F(PdfPreviewTest, BytesThatAreNoPdfAndAClosedPageEndCleanly)
{
    server.server.setReply("GET", QStringLiteral("/media/") + pdfId,
                           {200, "application/pdf", "not a pdf at all", false, {}});
    const NuvraChatMessage message = server.message(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return screen->state() == PdfPreviewScreen::State::error; }));
    EXPECT_FALSE(screen->errorText().isEmpty());

    // A download still running when the page closes is ended with it.
    FakeReply hang;
    hang.hang = true;
    server.server.setReply("GET", QStringLiteral("/media/") + pdfId, hang);
    QPointer<PdfPreviewScreen> closing = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] {
        return lastMediaRequest().has_value() &&
               server.server.requestsTo(QStringLiteral("/media/") + pdfId).size() >= 2;
    }));
    QPointer<OverlayLayer> layer = OverlayHost::layerOf(closing);
    EXPECT_TRUE(runTask(closing->close(false)));
    EXPECT_TRUE(layer->isClosing());
    // The layer goes once its exit has played (deferred deletes do not run
    // inside waitUntil).
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !closing;
    }));
}

} // namespace
} // namespace nuvra_chat::testing
