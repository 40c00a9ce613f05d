#include "controller/controller_test_fixture.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_viewer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"
#include "support/nuvra_chat_screen_support.h"

#include <QTest>

#include <gtest/gtest.h>

namespace nuvra_chat::testing
{
namespace
{

const QString anna = QStringLiteral("anna@s.whatsapp.net");

Json mediaMessageJson(const QString &id, int minute, const char *type = "image")
{
    Json message = messageJson(id, anna, minute, QString());
    message["type"] = type;
    message["media_json"] = R"({"mime_type":"image/png","width":800,"height":600,"has_thumbnail":true})";
    return message;
}

QString idsOf(const QList<media::GalleryMedia> &items)
{
    QStringList ids;
    for (const media::GalleryMedia &item : items)
        ids << item.message.id;
    return ids.join(u',');
}

void pressKey(QWidget *widget, Qt::Key key, bool autoRepeat = false)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(widget, &press);
}

class MediaViewerGallery : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        useTestTheme();
    }
};

TEST_F(MediaViewerGallery, PagesThroughTheConversationsMediaInTimeOrder)
{
    std::vector<Json> messages;
    for (int minute = 1; minute <= 45; ++minute)
        messages.push_back(mediaMessageJson(QStringLiteral("p%1").arg(minute, 2, 10, QLatin1Char('0')), minute));
    // Sent in the same second as the seed: it belongs in the window.
    messages.push_back(mediaMessageJson(QStringLiteral("p30b"), 30));
    messages.push_back(mediaMessageJson(QStringLiteral("v50"), 50, "video"));
    messages.push_back(messageJson(QStringLiteral("t20"), anna, 20, QStringLiteral("words")));
    serveChats({chatJson(anna, 50, QStringLiteral("Anna"))}, messages);
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return runTask(c.loadChatMediaMessages(testTime(29), testTime(31))).size() == 2; }));
    NuvraChatMessage seed;
    for (const NuvraChatMessage &message : runTask(c.loadChatMediaMessages(testTime(29), testTime(31)))) {
        if (message.id == QLatin1String("p30"))
            seed = message;
    }
    ASSERT_EQ(seed.id, QStringLiteral("p30"));

    QWidget window;
    window.resize(900, 700);
    window.show();
    MediaViewerPage *viewer = openMediaViewer(&window, media::galleryItemFromMessage(seed), &c);
    ASSERT_TRUE(viewer);
    // It opens on the seed at once; the rest of the gallery may come at any
    // time after, even before the page has been pushed.
    ASSERT_FALSE(viewer->items().isEmpty());
    EXPECT_EQ(viewer->current().message.id, QStringLiteral("p30"));
    ASSERT_TRUE(eventually([&] { return viewer->items().size() > 1; }));
    EXPECT_EQ(viewer->items().size(), 47) << idsOf(viewer->items()).toStdString();
    EXPECT_TRUE(idsOf(viewer->items()).contains(QStringLiteral("p30b")));
    EXPECT_EQ(viewer->current().message.id, QStringLiteral("p30"));
    EXPECT_EQ(viewer->items().back().message.id, QStringLiteral("v50"));
    EXPECT_EQ(viewer->items().back().kind, media::MediaKind::video);
    EXPECT_FALSE(idsOf(viewer->items()).contains(QStringLiteral("t20")));
    const int seedIndex = viewer->index();
    ASSERT_GT(seedIndex, 0);

    // The seed's page was built before the gallery moved it off index 0; its
    // edge reports still count. Zoomed in the middle no swipe may start; at
    // the left edge only the swipe to the right (which closes the viewer).
    auto *seedPage = qobject_cast<ZoomableImage *>(viewer->currentPage());
    ASSERT_TRUE(seedPage);
    ASSERT_TRUE(eventually([&] { return seedPage->width() == 900; }));
    seedPage->setTransform(2.5, QPointF(-600, 0));
    EXPECT_TRUE(viewer->isZoomed());
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Left));
    seedPage->setTransform(2.5, QPointF(0, 0));
    EXPECT_TRUE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Left));
    seedPage->setTransform(2.5, QPointF(-600, 0));
    EXPECT_FALSE(viewer->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    seedPage->setTransform(1, QPointF(0, 0));
    EXPECT_FALSE(viewer->isZoomed());

    // The chrome starts hidden; a tap fades it in with the counter.
    EXPECT_FALSE(viewer->chromeVisible());
    EXPECT_FALSE(viewer->actionBar()->isVisible());
    viewer->toggleChrome();
    EXPECT_TRUE(viewer->actionBar()->isVisible());
    EXPECT_LT(viewer->chromeOpacity(), 1.0);
    auto *counter = viewer->findChild<QWidget *>(QStringLiteral("nuvra_chat-media-viewer-counter"));
    ASSERT_TRUE(counter);
    ASSERT_TRUE(eventually([&] { return OverlayHost::layerOf(viewer)->presence() >= 1.0; }));
    ASSERT_TRUE(eventually([&] { return viewer->chromeOpacity() >= 1.0; }));
    saveScreen(&window, QStringLiteral("media_viewer_gallery_chrome"));

    // Keys: one step per press, none for a held key's repeats. The next
    // item slides up from below.
    pressKey(viewer, Qt::Key_Down);
    EXPECT_EQ(viewer->index(), seedIndex + 1);
    EXPECT_GT(viewer->currentPage()->y(), 0);
    ASSERT_TRUE(eventually([&] { return viewer->currentPage()->y() == 0; }));
    pressKey(viewer, Qt::Key_Down, true);
    EXPECT_EQ(viewer->index(), seedIndex + 1);
    pressKey(viewer, Qt::Key_Left);
    pressKey(viewer, Qt::Key_Up);
    EXPECT_EQ(viewer->index(), seedIndex - 1);

    // Near the oldest end an older page is asked for; it comes back short.
    viewer->goTo(1);
    ASSERT_TRUE(eventually([&] { return viewer->reachedOldest() && !viewer->isLoadingGallery(); }));
    EXPECT_EQ(viewer->current().message.id, QStringLiteral("p02"));
    viewer->goTo(0);
    EXPECT_EQ(viewer->index(), 0);
    pressKey(viewer, Qt::Key_Up);
    EXPECT_EQ(viewer->index(), 0);

    // The last item is the video: no copy control, Down does nothing.
    viewer->goTo(int(viewer->items().size()) - 1);
    EXPECT_EQ(viewer->current().kind, media::MediaKind::video);
    EXPECT_FALSE(viewer->findChild<QWidget *>(QStringLiteral("nuvra_chat-media-viewer-copy"))->isVisible());
    const int last = viewer->index();
    pressKey(viewer, Qt::Key_Down);
    EXPECT_EQ(viewer->index(), last);

    // A tap hides the chrome again; it fades out and then takes no room.
    viewer->toggleChrome();
    ASSERT_TRUE(eventually([&] { return !viewer->actionBar()->isVisible(); }));
    EXPECT_EQ(viewer->chromeOpacity(), 0.0);

    // Escape closes from anywhere.
    QPointer<OverlayLayer> layer = OverlayHost::layerOf(viewer);
    ASSERT_TRUE(layer);
    pressKey(viewer, Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return !layer || layer->isClosing(); }));
    // Gone for good, and with it the video download it had started.
    ASSERT_TRUE(eventually([&] { return !layer; }));
}

} // namespace
} // namespace nuvra_chat::testing
