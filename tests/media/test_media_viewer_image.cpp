/*
 * Drives the full-window media viewer with real mouse, wheel and key events against a local media
 * server, and checks what it shows, hands out and leaves behind. Each test opens a viewer over the
 * fixture's window, takes the page it currently shows as a picture or video page, and waits for
 * asynchronous loads and animations before looking. Replies on the server are set before the
 * action that requests them, so a test can turn one address from failing to working or back. The
 * image cache, share handler and snack bars are shared by the process, so the fixture resets the
 * first two around each test.
 */
#include "media_test_support.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_viewer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace nuvra_chat::testing
{
namespace
{

// Members are destroyed in reverse order, so the window goes before the server it was loading
// from.
class MediaViewerImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        // The picture test expects exactly 0 cached bytes after loading; pictures left by an
        // earlier test would break that.
        ImageLoader::shared().clearMemory();
        // The pointer positions and translations in the zoom test are worked out for a page 1000
        // px wide.
        window.resize(1000, 700);
        window.show();
    }
    // The sharing test's handler holds a reference to a local variable, so it must not outlive
    // that test.
    void TearDown() override { media_files::setShareHandler({}); }

    media::GalleryMedia picture(const QString &id = QStringLiteral("491555010001-m007"))
    {
        return media::galleryItemFromMessage(server.message(id));
    }

    MediaServer server;
    QWidget window;
};

TEST_F(MediaViewerImage, ZoomsAroundTheDoubleClickAndReportsItsEdges)
{
    // No controller is passed, so the viewer has only this one picture and no gallery to page
    // through.
    MediaViewerPage *viewer = openMediaViewer(&window, picture(), nullptr, false);
    auto *image = qobject_cast<ZoomableImage *>(viewer->currentPage());
    ASSERT_TRUE(image);
    ASSERT_TRUE(waitUntil([&] { return image->hasImage(); }));
    // The large picture is the page's alone: it leaves memory with the page.
    EXPECT_EQ(ImageLoader::shared().memoryBytes(), 0);
    // The page gets its width from a later layout; clicking earlier would zoom around a point in a
    // page of another size.
    ASSERT_TRUE(waitUntil([&] { return image->width() == 1000; }));
    saveScreen(&window, QStringLiteral("media_viewer_image"));
    EXPECT_TRUE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));

    QTest::mouseDClick(image, Qt::LeftButton, {}, QPoint(100, 50));
    ASSERT_TRUE(waitUntil([&] { return image->scale() == ZoomableImage::doubleTapScale; }));
    // The point under the pointer stays put: a translation of p * (1 - scale) with scale 2.5 gives
    // 100 * -1.5 = -150 and 50 * -1.5 = -75.
    EXPECT_EQ(image->translation(), QPointF(-150, -75));
    EXPECT_TRUE(viewer->isZoomed());
    // Zoomed in the middle of a 1000 px page: neither swipe may start.
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Left));
    saveScreen(&window, QStringLiteral("media_viewer_image_zoomed"));

    // A drag pans while zoomed; the pager stays where it is.
    QTest::mousePress(image, Qt::LeftButton, {}, QPoint(500, 350));
    // The drag asks for -150 + 200 = 50, but the translation stops at 0, where the picture's left
    // edge meets the page's. That is why only the swipe to the right is free afterwards.
    QTest::mouseMove(image, QPoint(700, 350));
    QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(700, 350));
    EXPECT_EQ(image->translation().x(), 0);
    EXPECT_TRUE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Left));

    // The wheel zooms around the pointer within 1x .. 6x.
    for (int i = 0; i < 10; ++i) {
        // An angle delta of 240 is two ordinary wheel notches, so the loop sends twenty, enough to
        // run into the upper limit and show that it holds exactly.
        QWheelEvent wheel(QPointF(500, 350), image->mapToGlobal(QPointF(500, 350)), QPoint(), QPoint(0, 240),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(image, &wheel);
    }
    EXPECT_EQ(image->scale(), ZoomableImage::maxScale);

    // A second double click returns to 1x.
    QTest::mouseDClick(image, Qt::LeftButton, {}, QPoint(400, 300));
    ASSERT_TRUE(waitUntil([&] { return image->scale() == 1; }));
    EXPECT_FALSE(viewer->isZoomed());
    EXPECT_TRUE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Left));

    // A click on the picture shows the chrome; one on the letterbox closes.
    QTest::mouseClick(image, Qt::LeftButton, {}, QPoint(500, 350));
    ASSERT_TRUE(waitUntil([&] { return viewer->chromeVisible(); }));
    EXPECT_FALSE(viewer->findChild<QWidget *>(QStringLiteral("nuvra_chat-media-viewer-previous"))->isVisible());
    // The picture shows the chrome once it has faded in.
    ASSERT_TRUE(waitUntil([&] { return viewer->chromeOpacity() >= 1.0; }));
    saveScreen(&window, QStringLiteral("media_viewer_image_chrome"));
    // Taken before the click, since the viewer may be gone afterwards; the pointer turns null if
    // the layer is deleted, which counts as closed too.
    QPointer<OverlayLayer> layer = OverlayHost::layerOf(viewer);
    QTest::mouseClick(image, Qt::LeftButton, {}, QPoint(20, 350));
    ASSERT_TRUE(waitUntil([&] { return !layer || layer->isClosing(); }));
}

TEST_F(MediaViewerImage, APictureThatFailsSaysWhyAndRetries)
{
    const QString path = QStringLiteral("/media/viewer-retry");
    // The reply must be in place before the viewer opens, because opening starts the load.
    server.server.setReply("GET", path, {404, "text/plain", "gone", false, {}});
    NuvraChatMessage message = server.message(QStringLiteral("491555010001-m007"));
    message.mediaJson = QStringLiteral(R"({"media_url":"%1%2?token=tok"})").arg(server.baseUrl(), path);
    MediaViewerPage *viewer = openMediaViewer(&window, media::galleryItemFromMessage(message), nullptr, false);
    auto *image = qobject_cast<ZoomableImage *>(viewer->currentPage());
    ASSERT_TRUE(image);
    ASSERT_TRUE(waitUntil([&] { return image->hasFailed(); }));
    // The whole text is compared, so neither the address nor its token can appear in it.
    EXPECT_EQ(image->errorText(), QStringLiteral("Could not load the image (HTTP 404)"));
    auto *retry = image->findChild<QWidget *>(QStringLiteral("nuvra_chat-image-retry"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isVisible());
    ASSERT_TRUE(waitUntil([&] {
        const OverlayLayer *layer = OverlayHost::layerOf(viewer);
        return layer && layer->presence() >= 1.0;
    }));
    saveScreen(&window, QStringLiteral("media_viewer_image_failed"));

    // The same address now answers with the picture, so success after the click can only come from
    // a new request.
    server.server.setReply(
        "GET", path,
        {200, "image/png", server.server.data().media.value(QStringLiteral("491555010001-m007")).bytes, false, {}});
    QTest::mouseClick(retry, Qt::LeftButton);
    // Checked without waiting: the button goes as soon as the retry starts, not when the picture
    // arrives.
    EXPECT_FALSE(retry->isVisible());
    ASSERT_TRUE(waitUntil([&] { return image->hasImage(); }));
    EXPECT_FALSE(image->hasFailed());
}

TEST_F(MediaViewerImage, SharesAndCopiesTheShownPicture)
{
    std::optional<media_files::SharedFile> shared;
    media_files::setShareHandler([&shared](QWidget *, media_files::SharedFile file) -> QCoro::Task<> {
        shared = std::move(file);
        co_return;
    });
    MediaViewerPage *viewer = openMediaViewer(&window, picture(), nullptr, false);
    // Runs the task to its end, so the handler has filled the optional by the next line.
    runTask(viewer->download());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->fileName, QStringLiteral("IMG.png"));
    EXPECT_EQ(shared->mimeType, QStringLiteral("image/png"));
    // The shared bytes equal the served ones, so the file is handed on without being encoded
    // again.
    EXPECT_EQ(shared->bytes, server.server.data().media.value(QStringLiteral("491555010001-m007")).bytes);

    runTask(viewer->copyImage());
    EXPECT_FALSE(QApplication::clipboard()->image().isNull());
    ASSERT_TRUE(SnackBarCenter::instance().current());
    EXPECT_EQ(SnackBarCenter::instance().current()->message, QStringLiteral("Image copied"));

    // A failed download says so, without the address.
    server.server.setReply("GET", QStringLiteral("/media/491555010001-m007"), {404, "text/plain", "gone", false, {}});
    // The picture was shared successfully a moment ago, yet the 404 shows up: each call fetches
    // the media anew.
    runTask(viewer->download());
    ASSERT_TRUE(SnackBarCenter::instance().current());
    EXPECT_EQ(SnackBarCenter::instance().current()->message, QStringLiteral("Could not share media: HTTP 404"));
    runTask(viewer->copyImage());
    EXPECT_EQ(SnackBarCenter::instance().current()->message, QStringLiteral("Could not copy image: HTTP 404"));

    // The secondary menu offers both for a picture.
    viewer->showSecondaryMenu(window.mapToGlobal(QPoint(300, 300)));
    auto *menu = viewer->findChild<QMenu *>(QStringLiteral("nuvra_chat-media-viewer-menu"));
    ASSERT_TRUE(menu);
    QStringList entries;
    for (QAction *action : menu->actions())
        entries << action->text();
    // Compared as a list, so the order of the entries counts as well.
    EXPECT_EQ(entries, (QStringList{"Copy image", "Share / save"}));
    menu->close();
}

TEST_F(MediaViewerImage, AClosedViewerTakesItsVideoPlayerAlongAndHandsTheFreedMemoryBack)
{
    MediaViewerPage *viewer = openMediaViewer(
        &window, media::galleryItemFromMessage(server.message(QStringLiteral("491555010004-m010"))), nullptr, false);
    auto *video = qobject_cast<VideoMediaPage *>(viewer->currentPage());
    ASSERT_TRUE(video);
    // Waits for a decoded frame, so that there is a working player to tear down.
    ASSERT_TRUE(waitUntil([&] { return video->player() && video->hasFrame(); })) << video->errorText().toStdString();
    saveScreen(&window, QStringLiteral("media_viewer_video"));
    // Both guarded pointers turn null on deletion; the raw viewer pointer must not be used once
    // the page may have closed.
    const QPointer<MediaViewerPage> page = viewer;
    const QPointer<ThreadedPlayer> player = video->player();
    // The counter may already be above zero, so only a rise from this starting value counts.
    const int releases = media_files::freedMemoryReleasesForTesting();

    // Escape, delivered from the event loop as the app's keys are: a layer
    // that ends its exit at once deletes itself only in a running loop,
    // and QTest hands events over outside of one.
    QMetaObject::invokeMethod(
        viewer, [viewer] { QTest::keyClick(viewer, Qt::Key_Escape); }, Qt::QueuedConnection);
    // The player (and its decoder threads) go with the page, and the memory
    // they freed is handed back to the system.
    ASSERT_TRUE(waitUntil([&] { return !page && media_files::freedMemoryReleasesForTesting() > releases; }))
        << "viewer still there: " << bool(page)
        << ", memory handed back: " << media_files::freedMemoryReleasesForTesting() - releases;
    // Needs no wait of its own: once the page is gone, the player must be gone too.
    EXPECT_FALSE(player);
}

} // namespace
} // namespace nuvra_chat::testing
