// The PDF preview: its pages, title, zoom and keyboard, the token, a failed
// load, and where pages lie (pdf_preview_fixture.h says why it is split).

#include "pdf_preview_fixture.h"

namespace nuvra_chat::testing
{
namespace
{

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

} // namespace
} // namespace nuvra_chat::testing
