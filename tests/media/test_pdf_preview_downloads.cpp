// How the PDF preview takes its document: past the size limit, stalled,
// endless or trickling, handed on while it arrives, no PDF at all.

#include "pdf_preview_fixture.h"

namespace nuvra_chat::testing
{
namespace
{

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
