// Pages too large to draw, alone and among pages that can be.

#include "pdf_preview_fixture.h"

namespace nuvra_chat::testing
{
namespace
{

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

} // namespace
} // namespace nuvra_chat::testing
