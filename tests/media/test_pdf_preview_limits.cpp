// The page renderer's limits: a page that costs too much, never ends or
// takes too much memory ends as that page's error.

#include "pdf_preview_fixture.h"

namespace nuvra_chat::testing
{
namespace
{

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
    // wait follows its work. The page runs into the limit however it is
    // set; a second of the renderer's time, not the app's ten, keeps that
    // within minutes where the renderer gets a hundredth of a processor.
    setPdfRendererWorkLimitForTesting(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntilWhileProgressing(
        QStringLiteral("the page past the renderer's limit"),
        [&] { return screen->view()->pageState(0) == PdfPagesView::PageState::failed; },
        [&] { return processorTicks(screen->rendererProcessId()); }));
    EXPECT_TRUE(screen->view()->pageFailure(0).startsWith(QStringLiteral("This page could not be shown: ")))
        << screen->view()->pageFailure(0).toStdString();
    EXPECT_EQ(screen->state(), PdfPreviewScreen::State::viewer);
    ASSERT_TRUE(waitUntil([&] { return shown(screen); }));
    saveScreen(&window, QStringLiteral("media_pdf_page_failed"));

    // Back in the middle of drawing it (with the app's limit: the drawing
    // goes on until Back).
    setPdfRendererWorkLimitForTesting({});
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

} // namespace
} // namespace nuvra_chat::testing
