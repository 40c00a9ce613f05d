#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ostream>

// A failed comparison names the state ("failed") instead of printing the
// enum's bytes; GoogleTest finds these by argument-dependent lookup, so they
// live in the enums' namespace. No other test prints these enums.
namespace nuvra_chat
{
inline void PrintTo(PdfPreviewScreen::State state, std::ostream *out)
{
    switch (state) {
    case PdfPreviewScreen::State::loading:
        *out << "loading";
        return;
    case PdfPreviewScreen::State::viewer:
        *out << "viewer";
        return;
    case PdfPreviewScreen::State::error:
        *out << "error";
        return;
    }
    *out << "State(" << int(state) << ")";
}

inline void PrintTo(PdfPagesView::PageState state, std::ostream *out)
{
    switch (state) {
    case PdfPagesView::PageState::waiting:
        *out << "waiting";
        return;
    case PdfPagesView::PageState::shown:
        *out << "shown";
        return;
    case PdfPagesView::PageState::failed:
        *out << "failed";
        return;
    }
    *out << "PageState(" << int(state) << ")";
}
} // namespace nuvra_chat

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
        UrlOpener::shared().setHandlerLookup({});
        setPdfRendererArgumentsForTesting({});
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

    // The process ended (a zombie not yet reaped has ended too).
    static bool processEnded(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype state = line.lastIndexOf(')') + 2;
        return state >= 2 && state < line.size() && line.at(state) == 'Z';
    }

    // The process's processor time so far, in clock ticks (0 once it is gone).
    static qint64 processorTicks(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid == 0 || !stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() < 13 ? 0 : fields.at(11).toLongLong() + fields.at(12).toLongLong();
    }

    void serve(const QByteArray &pdf)
    {
        server.server.setReply("GET", QStringLiteral("/media/") + pdfId, {200, "application/pdf", pdf, false, {}});
    }

    // The preview of the served document once its pages show; null (and a
    // failure) when they do not.
    PdfPreviewScreen *openShownPages()
    {
        PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
        if (!screen || !waitUntil([&] { return screen->view() && shown(screen); })) {
            ADD_FAILURE() << "no pages shown: " << (screen ? screen->errorText().toStdString() : std::string());
            return nullptr;
        }
        return screen;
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
    // The pages render in the renderer process; the screen waits for the
    // page's text (a page not yet rendered is white too).
    PdfPagesView *view = screen->view();
    ASSERT_TRUE(waitUntil([&] { return view->pageState(0) != PdfPagesView::PageState::waiting; }));
    ASSERT_EQ(view->pageState(0), PdfPagesView::PageState::shown) << view->pageFailure(0).toStdString();
    ASSERT_TRUE(waitUntil([&] { return showsText(view->viewport()->grab().toImage()); }));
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
    EXPECT_EQ(screen->view()->horizontalScrollBar()->maximum(), 0);
    wheel(120, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(screen->zoom(), 1.25);
    EXPECT_DOUBLE_EQ(screen->view()->zoom(), 1.25);
    for (int i = 0; i < 20; ++i)
        wheel(120, Qt::ControlModifier);
    EXPECT_EQ(screen->zoom(), PdfPreviewScreen::maxZoom);
    ASSERT_TRUE(waitUntil([&] { return screen->view()->horizontalScrollBar()->maximum() > 0; }));
    // About 8 viewport widths of page, drawn in parts: the part in view shows.
    EXPECT_GT(screen->view()->horizontalScrollBar()->maximum(), viewport->width() * 6);
    ASSERT_TRUE(waitUntil([&] { return screen->view()->pageState(0) == PdfPagesView::PageState::shown; }));
    saveScreen(&window, QStringLiteral("media_pdf_zoomed"));
    for (int i = 0; i < 20; ++i)
        wheel(-120, Qt::ControlModifier);
    EXPECT_EQ(screen->zoom(), 1.0);
    EXPECT_EQ(screen->view()->horizontalScrollBar()->maximum(), 0);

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

// Pages that fit the width get no sideways bar (nor a strip kept for one),
// also once the vertical bar has taken its part of the width; zoomed wider
// than the view they get one that scrolls them, gone again at the fitted
// width.
TEST_F(PdfPreviewTest, ASidewaysBarShowsOnlyWhileThePagesAreWiderThanTheView)
{
    PdfPreviewScreen *screen = openShownPages();
    ASSERT_TRUE(screen);
    PdfPagesView *view = screen->view();
    const QScrollBar *across = view->horizontalScrollBar();
    const QScrollBar *down = view->verticalScrollBar();
    // Three pages are taller than the view: the vertical bar comes, laid out
    // together with the sideways one.
    ASSERT_TRUE(waitUntil([&] { return down->isVisible() && view->pageState(0) == PdfPagesView::PageState::shown; }))
        << "ranges " << across->maximum() << " " << down->maximum();
    saveScreen(&window, QStringLiteral("media_pdf_fitted_width"));
    EXPECT_EQ(across->maximum(), 0);
    EXPECT_FALSE(across->isVisible());
    EXPECT_EQ(view->viewport()->height(), view->height());

    screen->setZoom(2);
    ASSERT_TRUE(waitUntil([&] { return across->isVisible(); }));
    const QRect page = view->pageRect(0);
    EXPECT_GT(page.width(), view->viewport()->width());
    EXPECT_EQ(across->maximum(), page.width() + 16 - view->viewport()->width());
    EXPECT_EQ(view->viewport()->height(), view->height() - across->height());
    // The bar scrolls the pages: its right end shows the page's right edge.
    const_cast<QScrollBar *>(across)->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(across->value(), across->maximum());
    ASSERT_TRUE(waitUntil([&] { return view->pageState(0) == PdfPagesView::PageState::shown; }));
    saveScreen(&window, QStringLiteral("media_pdf_zoomed_scrolled_right"));
    const QImage picture = view->viewport()->grab().toImage();
    const int edge = page.right() - across->value();
    ASSERT_GT(edge, 0);
    ASSERT_LT(edge + 2, picture.width());
    EXPECT_EQ(picture.pixelColor(edge, 40), QColor(Qt::white));
    EXPECT_NE(picture.pixelColor(edge + 2, 40), QColor(Qt::white));

    screen->setZoom(1);
    ASSERT_TRUE(waitUntil([&] { return !across->isVisible(); }));
    EXPECT_EQ(across->maximum(), 0);
    EXPECT_TRUE(down->isVisible());
    EXPECT_EQ(view->viewport()->height(), view->height());
    saveScreen(&window, QStringLiteral("media_pdf_back_to_fitted_width"));
}

// A page that needs the vertical bar at the view's whole width but not at
// the width the bar leaves: laid out to the view's width it would take the
// bar and drop it again for ever. It is laid out to the narrower width and
// shows whole, without bars.
TEST_F(PdfPreviewTest, APageThatFitsOnlyBesideAVerticalBarGetsNoBarsAndShowsWhole)
{
    serve(fake_sidecar::generatePdf(QStringLiteral("Single"), {QStringLiteral("one page")}));
    PdfPreviewScreen *screen = openShownPages();
    ASSERT_TRUE(screen);
    PdfPagesView *view = screen->view();
    const QScrollBar *across = view->horizontalScrollBar();
    const QScrollBar *down = view->verticalScrollBar();
    const auto columnHeight = [](int width) { return int(std::lround((width - 16) * 792.0 / 612.0)) + 16; };
    const int whole = view->maximumViewportSize().width();
    const int height = (columnHeight(whole) + columnHeight(whole - down->sizeHint().width())) / 2;
    window.resize(window.width(), window.height() + height - view->height());
    ASSERT_TRUE(waitUntil([&] {
        return view->height() == height && across->isVisible() == (across->maximum() > 0) &&
               down->isVisible() == (down->maximum() > 0) && view->pageState(0) == PdfPagesView::PageState::shown;
    })) << "bars "
        << across->isVisible() << down->isVisible() << ", ranges " << across->maximum() << " " << down->maximum();
    saveScreen(&window, QStringLiteral("media_pdf_page_fits_beside_a_bar"));
    EXPECT_FALSE(down->isVisible());
    EXPECT_FALSE(across->isVisible());
    EXPECT_LE(view->pageRect(0).bottom(), view->viewport()->height());
}

// A PDF opened from the keyboard reads its page keys at once: the page holds
// the keyboard while the document arrives (not the bar's Open, where Enter
// would hand the document elsewhere), and the pages take it, with their
// ring, as soon as they show.
TEST_F(PdfPreviewTest, ThePagesHaveTheKeyboardAsSoonAsTheyShow)
{
    QPushButton opener(QStringLiteral("itinerary.pdf"), &window);
    opener.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    opener.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&opener, Qt::Key_Shift);
    PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
    ASSERT_TRUE(screen);
    EXPECT_EQ(QApplication::focusWidget(), screen);
    ASSERT_TRUE(waitUntil([&] { return screen->view() && shown(screen); })) << screen->errorText().toStdString();
    PdfPagesView *view = screen->view();
    EXPECT_TRUE(view->hasFocus()) << "the keyboard is on "
                                  << (QApplication::focusWidget()
                                          ? QApplication::focusWidget()->objectName().toStdString()
                                          : std::string("nothing"));
    ASSERT_TRUE(waitUntil([&] { return view->pageState(0) == PdfPagesView::PageState::shown; }));
    saveScreen(&window, QStringLiteral("media_pdf_pages_have_the_keyboard"));
    const int top = view->verticalScrollBar()->value();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    EXPECT_GT(view->verticalScrollBar()->value(), top);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !OverlayHost::of(&window)->topLayer(); }));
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

    // Opening elsewhere fails here (the program would not start): a warning says so.
    UrlOpener::shared().setHandlerLookup([](const QString &) { return QStringLiteral("viewer.desktop"); });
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

// A document past the limit is stopped and explained.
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
// error, and Retry loads a stalled one once the sidecar sends it whole (one
// past the size limit offers none); one that comes slowly but steadily
// loads, however much longer than the stall limit it takes.
TEST_F(PdfPreviewTest, ATruncatedDocumentFailsWithRetryAnEndlessOneWithoutAndATrickleLoads)
{
    using std::chrono::milliseconds;
    media_files::setMaxDownloadBytesForTesting(1024 * 1024);
    const QByteArray pdf = server.server.data().media.value(pdfId).bytes;
    ASSERT_GT(pdf.size(), 2000);
    FakeReply truncated{200, "application/pdf", pdf, false, {}};
    truncated.holdBodyAfter = pdf.size() / 2;
    // Ten pieces a second for about five seconds, of a document long enough
    // that any stall window brings more than a download must, paced by a
    // sidecar on a thread of its own: the gap between pieces stays a tenth
    // of a second however long this test's thread is held off, forty times
    // less than the stall limit.
    QStringList lines;
    for (int line = 0; line < 40; ++line)
        lines.append(QStringLiteral("Line %1 of a page that comes slowly but steadily").arg(line));
    const QByteArray longPdf = fake_sidecar::generatePdf(QStringLiteral("Slow"), lines, 40);
    ASSERT_GT(longPdf.size(), 3 * 16 * 1024);
    FakeReply trickle;
    trickle.contentType = "application/pdf";
    trickle.bodyLength = longPdf.size();
    trickle.bodyPiece = [longPdf](qint64 offset, qint64 wanted) { return longPdf.mid(offset, wanted); };
    trickle.bodyPieceBytes = longPdf.size() / 48 + 1;
    trickle.bodyPieceInterval = milliseconds(100);
    ThreadedSidecar pacedSidecar;
    pacedSidecar.setReply("GET", QStringLiteral("/media/") + pdfId, trickle);
    const QString pacedAddress =
        pacedSidecar.baseUrl() + QStringLiteral("/media/") + pdfId + QStringLiteral("?token=tok");
    struct Case {
        const char *name;
        FakeReply reply;
        milliseconds stallLimit;
        bool paced;
        int pages;
    };
    const Case cases[] = {
        {"truncated", truncated, milliseconds(1500), false, 0},
        {"endless", fake_sidecar::endlessReply("application/pdf"), milliseconds(30000), false, 0},
        {"trickle", {}, milliseconds(4000), true, 40},
    };
    const NuvraChatMessage message = server.message(pdfId);
    for (const Case &c : cases) {
        media_files::setStallTimeoutForTesting(c.stallLimit);
        if (!c.paced)
            server.server.setReply("GET", QStringLiteral("/media/") + pdfId, c.reply);
        PdfPreviewScreen *screen =
            openPdfPreview(&window, message, c.paced ? pacedAddress : QString(), QStringLiteral("tok"));
        if (c.paced) {
            // While it comes, the page says how much has come.
            ASSERT_TRUE(waitUntil([&] {
                return screen->state() != PdfPreviewScreen::State::loading ||
                       (screen->stream() && screen->stream()->received() > 0 && shown(screen));
            }));
            if (screen->state() == PdfPreviewScreen::State::loading) {
                const QString text = receivedText(*screen->stream());
                EXPECT_TRUE(text.endsWith(QStringLiteral(" of ") + formatBytes(longPdf.size()))) << text.toStdString();
                saveScreen(&window, QStringLiteral("media_pdf_arriving"));
            }
        }
        ASSERT_TRUE(waitUntil([&] { return screen->state() != PdfPreviewScreen::State::loading; })) << c.name;
        if (c.paced) {
            ASSERT_EQ(screen->state(), PdfPreviewScreen::State::viewer) << screen->errorText().toStdString();
            ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << c.name;
            EXPECT_EQ(*screen->pageCount(), c.pages) << c.name;
        } else {
            const QString expected =
                std::string(c.name) == "truncated" ? media_files::stalledText() : media_files::tooLargeText();
            EXPECT_EQ(screen->errorText(), expected) << c.name;
            auto *retry = screen->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-pdf-preview-retry"));
            if (std::string(c.name) == "truncated") {
                ASSERT_TRUE(retry) << c.name;
                ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
                saveScreen(&window, QStringLiteral("media_pdf_stalled"));
                server.server.clearReplies();
                retry->click();
                ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << c.name;
            } else {
                // Past the size limit another attempt ends there again.
                EXPECT_FALSE(retry) << c.name;
                ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
                saveScreen(&window, QStringLiteral("media_pdf_too_large"));
            }
        }
        runTask(screen->close(false));
    }
}

// "Open externally" hands another program a private copy of the bytes the
// page received, never downloading them again; asked while they still
// arrive, it opens them once they are in; asked again, it hands on the
// same copy.
TEST_F(PdfPreviewTest, OpenExternallyHandsOnTheBytesAlreadyReceived)
{
    media_files::removePrivateCopies();
    QList<QUrl> launched;
    UrlOpener::shared().setLauncher([&launched](const QUrl &url) {
        launched.append(url);
        return true;
    });
    UrlOpener::shared().setHandlerLookup([](const QString &type) {
        return type == QStringLiteral("application/pdf") ? QStringLiteral("viewer.desktop") : QString();
    });
    const QByteArray pdf = server.server.data().media.value(pdfId).bytes;
    FakeReply held{200, "application/pdf", pdf, false, {}};
    held.holdBodyAfter = pdf.size() / 2;
    server.server.setReply("GET", QStringLiteral("/media/") + pdfId, held);
    PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return server.server.heldBodyCount() == 1; }));
    runTask(screen->openExternal());
    EXPECT_TRUE(launched.isEmpty());
    server.server.releaseHeldBodies();
    ASSERT_TRUE(waitUntil([&] { return launched.size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); }));
    runTask(screen->openExternal());
    ASSERT_EQ(launched.size(), 2);
    EXPECT_EQ(launched.at(0), launched.at(1));
    EXPECT_EQ(server.server.requestsTo(QStringLiteral("/media/") + pdfId).size(), 1);
    EXPECT_EQ(QDir(media_files::privateCopiesFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    ASSERT_TRUE(launched.front().isLocalFile());
    const QFileInfo copy(launched.front().toLocalFile());
    EXPECT_EQ(copy.fileName(), QStringLiteral("itinerary.pdf"));
    EXPECT_EQ(QFileInfo(copy.absolutePath()).absolutePath(), media_files::privateCopiesFolder());
    EXPECT_EQ(copy.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    QFile file(copy.absoluteFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), pdf);
    // A copy gone (the user removed it) is made again.
    file.remove();
    runTask(screen->openExternal());
    ASSERT_EQ(launched.size(), 3);
    EXPECT_TRUE(QFileInfo(launched.at(2).toLocalFile()).isFile());
    EXPECT_EQ(media_files::removePrivateCopies(), 2);
}

// A page that costs more than anyone could wait for (nested forms, each
// drawing the next four times) ends as that page's error, within the
// renderer's limits, while the window goes on working; Back leaves at once
// whatever the renderer is doing, and its process goes.
TEST_F(PdfPreviewTest, ARenderBombEndsAsThePagesErrorWhileTheWindowWorks)
{
    serve(fake_sidecar::generatePdfRenderBomb());
    const NuvraChatMessage message = server.message(pdfId);
    PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << screen->errorText().toStdString();
    EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf (Page 1/1)"));
    // While the page is being drawn the window answers: a click on the
    // page hides the bar and shows it again, the zoom follows the wheel.
    ASSERT_NE(screen->rendererProcessId(), 0);
    QWidget *viewport = screen->view()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_FALSE(screen->operationBarVisible());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(screen->operationBarVisible());
    screen->setZoom(2);
    EXPECT_EQ(screen->view()->zoom(), 2);
    screen->setZoom(1);
    EXPECT_EQ(screen->view()->pageState(0), PdfPagesView::PageState::waiting);

    // The limit counts the renderer's processor time: on a busy machine the
    // wait follows its work.
    ASSERT_TRUE(waitUntilWhileProgressing(
        QStringLiteral("the page past the renderer's limit"),
        [&] { return screen->view()->pageState(0) == PdfPagesView::PageState::failed; },
        [&] { return processorTicks(screen->rendererProcessId()); }));
    EXPECT_TRUE(screen->view()->pageFailure(0).startsWith(QStringLiteral("This page could not be shown: ")))
        << screen->view()->pageFailure(0).toStdString();
    EXPECT_EQ(screen->state(), PdfPreviewScreen::State::viewer);
    ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
    saveScreen(&window, QStringLiteral("media_pdf_page_failed"));

    // Back in the middle of drawing it.
    PdfPreviewScreen *again = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return again->pageCount().has_value(); }));
    const qint64 helper = again->rendererProcessId();
    ASSERT_NE(helper, 0);
    QPointer<OverlayLayer> layer = OverlayHost::layerOf(again);
    auto *back = again->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-pdf-preview-back-button"));
    ASSERT_TRUE(back);
    back->click();
    EXPECT_TRUE(!layer || layer->isClosing());
    ASSERT_TRUE(waitUntil([&] { return processEnded(helper); }));
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !layer;
    }));
    // With both pages gone, the document's spool file is closed.
    runTask(screen->close(false));
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return openSpoolFiles().isEmpty();
    })) << openSpoolFiles().join(' ').toStdString();
}

// A page whose drawing never ends, or takes memory until none is left, is
// ended at the renderer's limit and says so; the next page gets a fresh
// renderer and shows. Closing the page ends the renderer.
TEST_F(PdfPreviewTest, APageThatNeverEndsIsEndedAtTheLimitAndTheNextPageShows)
{
    struct Case {
        const char *name;
        QStringList arguments;
        QString says;
    };
    const Case cases[] = {
        {"endless page",
         {QStringLiteral("--hang-on-page"), QStringLiteral("1")},
         QStringLiteral("it takes longer than 10 s to draw.")},
        {"endless memory",
         {QStringLiteral("--fill-memory-on-page"), QStringLiteral("1")},
         QStringLiteral("drawing it took more memory than allowed, or failed.")},
    };
    const NuvraChatMessage message = server.message(pdfId);
    for (const Case &c : cases) {
        setPdfRendererArgumentsForTesting(c.arguments);
        PdfPreviewScreen *screen = openPdfPreview(&window, message, QString(), QStringLiteral("tok"));
        ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << c.name;
        PdfPagesView *view = screen->view();
        ASSERT_TRUE(waitUntil([&] { return view->pageState(0) == PdfPagesView::PageState::shown; })) << c.name;
        // The second page is drawn ahead of the reader, below the first.
        ASSERT_TRUE(waitUntil([&] { return view->pageState(1) == PdfPagesView::PageState::failed; })) << c.name;
        EXPECT_EQ(view->pageFailure(1), QStringLiteral("This page could not be shown: ") + c.says) << c.name;
        view->showPage(1);
        ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
        saveScreen(&window,
                   QStringLiteral("media_pdf_page_ended_%1").arg(QString::fromLatin1(c.name).replace(' ', '_')));
        view->showPage(2);
        ASSERT_TRUE(waitUntil([&] { return view->pageState(2) == PdfPagesView::PageState::shown; })) << c.name;
        EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf (Page 3/3)")) << c.name;
        const qint64 helper = screen->rendererProcessId();
        ASSERT_NE(helper, 0) << c.name;
        runTask(screen->close(false));
        ASSERT_TRUE(waitUntil([&] { return processEnded(helper); })) << c.name;
    }
}

// An allocation past the renderer's memory limit ends it quietly: the app
// says what happened, and the runtime's report of the failed allocation
// never reaches the error output.
TEST(PdfRendererProcess, AnAllocationPastItsLimitEndsItWithoutAWord)
{
    QProcess helper;
    helper.setChildProcessModifier([] {
        const rlimit addressSpace{rlim_t(PdfRenderer::memoryLimitBytes()), rlim_t(PdfRenderer::memoryLimitBytes())};
        ::setrlimit(RLIMIT_AS, &addressSpace);
    });
    helper.start(QStringLiteral(NUVRA_CHAT_PDF_RENDERER_BIN),
                 {QStringLiteral("--fill-memory-on-page"), QStringLiteral("0")});
    ASSERT_TRUE(helper.waitForStarted(60000));
    const QByteArray pdf = fake_sidecar::generatePdf(QStringLiteral("Full"), {QStringLiteral("line")});
    helper.write(pdf_render::encodeDocumentHeader(quint64(pdf.size())) + pdf +
                 pdf_render::encodeRenderRequest({0, QSize(100, 100), QRect(0, 0, 100, 100)}));
    helper.closeWriteChannel();
    ASSERT_TRUE(helper.waitForFinished(120000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 3);
    EXPECT_EQ(helper.readAllStandardError(), QByteArray());
    // It had opened the document: the end came with the page.
    EXPECT_EQ(helper.readAllStandardOutput().left(1), QByteArray(1, pdf_render::kOpenedTag));
}

// Where pages lie and which parts of them are drawn one at a time.
TEST(PdfPagesLayout, PagesFitTheWidthAndAreDrawnInParts)
{
    const QList<QSizeF> letter{{612, 792}, {612, 792}};
    const PdfPagesLayout fitted = layoutPdfPages(letter, 628, 1);
    ASSERT_EQ(fitted.pages.size(), 2);
    EXPECT_EQ(fitted.pages.at(0), QRect(8, 8, 612, 792));
    EXPECT_EQ(fitted.pages.at(1), QRect(8, 808, 612, 792));
    EXPECT_EQ(fitted.documentSize, QSize(628, 1608));
    // A narrower page is centred; zoomed, the document is wider than the view.
    const PdfPagesLayout mixed = layoutPdfPages({{612, 792}, {306, 396}}, 628, 2);
    EXPECT_EQ(mixed.pages.at(0), QRect(8, 8, 1224, 1584));
    EXPECT_EQ(mixed.pages.at(1), QRect(314, 1600, 612, 792));
    EXPECT_EQ(mixed.documentSize, QSize(1240, 2400));
    // The page being read is the one the line at 40 % of the view crosses.
    EXPECT_EQ(pdfPageAtReadingLine(fitted, QRect(0, 0, 628, 500)), 0);
    EXPECT_EQ(pdfPageAtReadingLine(fitted, QRect(0, 700, 628, 500)), 1);
    EXPECT_EQ(pdfPageAtReadingLine(PdfPagesLayout{}, QRect(0, 0, 10, 10)), -1);

    struct Case {
        QSize page;
        QRect area;
        QList<QRect> tiles;
    };
    const Case cases[] = {
        {{800, 600}, {0, 0, 800, 600}, {{0, 0, 800, 600}}},
        {{2000, 1100},
         {1000, 1000, 100, 50},
         {{0, 0, 1024, 1024}, {1024, 0, 976, 1024}, {0, 1024, 1024, 76}, {1024, 1024, 976, 76}}},
        {{3000, 3000}, {2100, 10, 20, 20}, {{2048, 0, 952, 1024}}},
        {{800, 600}, {900, 0, 10, 10}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pdfTilesMeeting(c.page, c.area), c.tiles) << c.page.width() << "x" << c.page.height();
}

// Page sizes at the edge of what a document may say lay out without
// overflow: a page too large to draw lies there as a box of bounded size,
// and a column too long for the scroll positions is laid out smaller.
TEST(PdfPagesLayout, ExtremePageSizesLayOutWithinBounds)
{
    struct Case {
        const char *name;
        QList<QSizeF> pages;
        double zoom;
        QList<bool> tooLarge;
    };
    const QSizeF needle(1, 1000000);
    const QSizeF letter(612, 792);
    const Case cases[] = {
        {"four needles", {needle, needle, needle, needle}, 1, {true, true, true, true}},
        {"needle among letters", {letter, needle, letter}, 8, {false, true, false}},
        {"a wide strip", {QSizeF(1000000, 1), letter}, 8, {true, false}},
        {"letters at the largest zoom", QList<QSizeF>(20, letter), 8, QList<bool>(20, false)},
        // 100000 pages of 14400 pt squares at 8x: twice the scroll range.
        {"the most pages, largest", QList<QSizeF>(100000, QSizeF(14400, 14400)), 8, {}},
        {"the most needles", QList<QSizeF>(100000, needle), 8, {}},
    };
    for (const Case &c : cases) {
        const PdfPagesLayout layout = layoutPdfPages(c.pages, 2560, c.zoom);
        ASSERT_EQ(layout.pages.size(), c.pages.size()) << c.name;
        ASSERT_EQ(layout.tooLarge.size(), c.pages.size()) << c.name;
        if (!c.tooLarge.isEmpty()) {
            EXPECT_EQ(layout.tooLarge, c.tooLarge) << c.name;
        }
        EXPECT_GT(layout.documentSize.height(), 0) << c.name;
        EXPECT_LE(layout.documentSize.height(), kPdfLargestDocumentSide) << c.name;
        int y = 0;
        for (qsizetype page = 0; page < layout.pages.size(); ++page) {
            const QRect rect = layout.pages.at(page);
            const int largest = layout.tooLarge.at(page) ? kPdfTooLargePageSide : kPdfLargestPageSide;
            ASSERT_TRUE(rect.width() >= 1 && rect.width() <= largest && rect.height() >= 1 && rect.height() <= largest)
                << c.name << " page " << page << ": " << rect.width() << "x" << rect.height();
            // Top to bottom, none overlapping, all inside the document.
            ASSERT_GT(rect.top(), y) << c.name << " page " << page;
            ASSERT_LE(rect.bottom(), layout.documentSize.height()) << c.name << " page " << page;
            y = rect.bottom();
        }
    }
    EXPECT_EQ(pdfPageTooLargeText(), QStringLiteral("This page is too large to show"));
}

// A page too large to draw among pages that can be: its box holds its
// sentence, and it sets the scale of no other page: a letter page beside a
// strip a million points wide still fills the width.
TEST(PdfPagesLayout, APageTooLargeToDrawSetsNoScaleAndItsBoxHoldsItsSentence)
{
    const QSizeF letter(612, 792);
    struct Case {
        const char *name;
        QList<QSizeF> pages;
        double zoom;
        QList<bool> tooLarge;
    };
    const Case cases[] = {
        {"a needle among letters", {letter, QSizeF(1, 1000000), letter}, 1, {false, true, false}},
        {"a wide strip, then a letter", {QSizeF(1000000, 1), letter}, 1, {true, false}},
        {"a wide strip, then a letter, zoomed", {QSizeF(1000000, 1), letter}, 8, {true, false}},
        {"a tall wide page among letters", {letter, QSizeF(1000000, 1000000), letter}, 2, {false, true, false}},
    };
    constexpr int kView = 628;
    for (const Case &c : cases) {
        const PdfPagesLayout layout = layoutPdfPages(c.pages, kView, c.zoom);
        ASSERT_EQ(layout.tooLarge, c.tooLarge) << c.name;
        for (qsizetype page = 0; page < c.pages.size(); ++page) {
            const QRect rect = layout.pages.at(page);
            if (c.tooLarge.at(page)) {
                EXPECT_GE(rect.width(), kPdfTooLargeBoxMinimum.width()) << c.name << " page " << page;
                EXPECT_GE(rect.height(), kPdfTooLargeBoxMinimum.height()) << c.name << " page " << page;
                // No wider than the pages that are read.
                EXPECT_LE(rect.width(), qRound(612 * c.zoom)) << c.name << " page " << page;
            } else {
                EXPECT_EQ(rect.size(), (letter * c.zoom).toSize()) << c.name << " page " << page;
            }
        }
    }
}

// What the viewer shows of such a document: the letter pages drawn at
// their size, the too large one a box with its sentence in words.
TEST_F(PdfPreviewTest, APageTooLargeAmongOthersIsABoxThatSaysSo)
{
    const QSizeF letter(612, 792);
    const struct {
        const char *name;
        QList<QSizeF> pages;
        int tooLarge;
    } cases[] = {
        {"needle_among_letters", {letter, QSizeF(1, 1000000), letter}, 1},
        {"wide_strip_then_letter", {QSizeF(1000000, 1), letter}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(fake_sidecar::generatePdf(QStringLiteral("Mixed"), {QStringLiteral("mixed")}, c.pages));
        PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
        ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << screen->errorText().toStdString();
        PdfPagesView *view = screen->view();
        view->showPage(c.tooLarge);
        // Every page in view drawn (or saying why not).
        ASSERT_TRUE(waitUntil([&] {
            const QRect seen(QPoint(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value()),
                             view->viewport()->size());
            for (int page = 0; page < int(c.pages.size()); ++page) {
                if (view->pageRect(page).intersects(seen) && view->pageState(page) == PdfPagesView::PageState::waiting)
                    return false;
            }
            return shown(screen);
        }));
        // The pages fit the width: nothing to scroll across.
        EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
        EXPECT_EQ(view->pageFailure(c.tooLarge), pdfPageTooLargeText());
        const QRect box = view->pageRect(c.tooLarge);
        EXPECT_GE(box.width(), kPdfTooLargeBoxMinimum.width());
        for (int page = 0; page < int(c.pages.size()); ++page) {
            if (page != c.tooLarge) {
                EXPECT_EQ(view->pageFailure(page), QString()) << page;
                EXPECT_GE(view->pageRect(page).width(), view->viewport()->width() - 16) << page;
            }
        }
        const QString shot = QStringLiteral("media_pdf_too_large_") + QLatin1String(c.name);
        saveScreen(&window, shot);
        // The sentence is there in the box: its words are drawn in the
        // text colour, which a bare box has nowhere.
        const QImage image = view->viewport()->grab().toImage();
        const QRect inView = box.translated(-view->horizontalScrollBar()->value(), -view->verticalScrollBar()->value())
                                 .intersected(image.rect());
        ASSERT_FALSE(inView.isEmpty());
        const QColor ink = appTheme().colors.onSurface;
        int inked = 0;
        for (int y = inView.top(); y <= inView.bottom(); ++y) {
            for (int x = inView.left(); x <= inView.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (std::abs(pixel.red() - ink.red()) + std::abs(pixel.green() - ink.green()) +
                        std::abs(pixel.blue() - ink.blue()) <
                    60)
                    ++inked;
            }
        }
        EXPECT_GT(inked, 50);
        EXPECT_TRUE(runTask(screen->close(false)));
    }
}

// A document of four pages of 1 x 1,000,000 pt: each says it is too large
// to show, and the title counts from the first page to the last.
TEST_F(PdfPreviewTest, PagesTooLargeToDrawSaySo)
{
    const QSizeF needle(1, 1000000);
    serve(fake_sidecar::generatePdf(QStringLiteral("Needles"), {QStringLiteral("thin")}, 4, needle));
    PdfPreviewScreen *screen = openPdfPreview(&window, server.message(pdfId), QString(), QStringLiteral("tok"));
    ASSERT_TRUE(waitUntil([&] { return screen->pageCount().has_value(); })) << screen->errorText().toStdString();
    EXPECT_EQ(*screen->pageCount(), 4);
    EXPECT_EQ(screen->titleText(), QStringLiteral("itinerary.pdf (Page 1/4)"));
    PdfPagesView *view = screen->view();
    ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
    for (int page = 0; page < 4; ++page) {
        EXPECT_EQ(view->pageState(page), PdfPagesView::PageState::failed) << page;
        EXPECT_EQ(view->pageFailure(page), QStringLiteral("This page is too large to show")) << page;
        EXPECT_LE(view->pageRect(page).height(), kPdfTooLargePageSide) << page;
    }
    EXPECT_GT(view->pageRect(3).top(), view->pageRect(0).bottom());
    saveScreen(&window, QStringLiteral("media_pdf_page_too_large"));
    // The last page is reached by scrolling, and the title follows.
    view->showPage(3);
    ASSERT_TRUE(waitUntil([&] { return screen->titleText() == QStringLiteral("itinerary.pdf (Page 4/4)"); }))
        << screen->titleText().toStdString();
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
