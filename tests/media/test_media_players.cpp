#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_audio_bubble.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_addresses.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QTest>

#include <gtest/gtest.h>

namespace nuvra_chat::testing
{
namespace
{

using namespace std::chrono_literals;

class MediaPlayersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        MediaAddresses::clear();
        // The test machine has no sound device: the players run without an
        // output, on their own clock.
        setAudioOutputCheck([] { return true; });
        SnackBarCenter::instance().dismiss();
    }

    void TearDown() override
    {
        setAudioOutputCheck({});
        SnackBarCenter::instance().dismiss();
    }

    static QString notice()
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }

    static QList<AudioBubbleView *> audioViews(QWidget *root) { return root->findChildren<AudioBubbleView *>(); }

    MediaServer server;
};

TEST_F(MediaPlayersTest, AudioBubblesPlayOneAtATimeAndResetAtTheEnd)
{
    const NuvraChatMessage longer = server.message(QStringLiteral("491555010002-m008"));
    const NuvraChatMessage shorter = server.message(QStringLiteral("491555010002-m009"));
    RowStack stack(420);
    stack.add(rowEntry(longer));
    stack.add(rowEntry(shorter));
    stack.show();
    const QList<AudioBubbleView *> views = audioViews(&stack);
    ASSERT_EQ(views.size(), 2);
    AudioBubbleView *first = views.at(0);
    AudioBubbleView *second = views.at(1);
    // Before anything loads the label is the duration the message names.
    EXPECT_EQ(first->labelText(), QStringLiteral("0:06"));
    EXPECT_EQ(first->accessibleName(), QStringLiteral("Audio"));
    saveScreen(&stack, QStringLiteral("media_audio_idle"));

    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    EXPECT_EQ(first->labelText(), QStringLiteral("Loading"));
    ASSERT_TRUE(waitUntil([&] { return first->isPlaying(); })) << first->labelText().toStdString();
    EXPECT_EQ(AudioBubbleView::active(), first);
    EXPECT_FALSE(first->isLoading());
    saveScreen(&stack, QStringLiteral("media_audio_playing"));

    // Starting the second stops the first.
    QTest::mouseClick(second, Qt::LeftButton, {}, second->rect().center());
    EXPECT_FALSE(first->isPlaying());
    ASSERT_TRUE(waitUntil([&] { return second->isPlaying(); }));
    EXPECT_EQ(AudioBubbleView::active(), second);
    EXPECT_EQ(first->labelText(), QStringLiteral("0:06"));

    // Once loaded, the label falls back to the player's own duration; the
    // end of the clip gives up playback and rewinds.
    ASSERT_TRUE(waitUntil([&] { return second->player()->duration() > 0; }));
    emit second->player()->mediaStatusChanged(QMediaPlayer::EndOfMedia);
    EXPECT_FALSE(second->isPlaying());
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
    EXPECT_EQ(second->player()->position(), 0);
    EXPECT_EQ(second->progress(), 0);
    EXPECT_EQ(second->labelText(), QStringLiteral("0:03"));
    EXPECT_FALSE(second->hasFailed());

    // A tap on a playing bubble stops it (there is no pause).
    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    ASSERT_TRUE(waitUntil([&] { return first->isPlaying(); }));
    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    EXPECT_FALSE(first->isPlaying());
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
}

TEST_F(MediaPlayersTest, AudioStopsWhileLoadingFailsClearlyAndStopsWhenRemoved)
{
    const NuvraChatMessage voice = server.message(QStringLiteral("491555010002-m008"));
    NuvraChatMessage broken = voice;
    broken.id = QStringLiteral("broken");
    broken.mediaJson = QStringLiteral(R"({"media_url":"%1/media/none?token=tok","seconds":4})").arg(server.baseUrl());
    NuvraChatMessage unsynced = voice;
    unsynced.id = QStringLiteral("unsynced");
    unsynced.mediaJson = QStringLiteral(R"({"seconds":4})");

    auto *stack = new RowStack(420);
    stack->add(rowEntry(voice));
    stack->add(rowEntry(broken));
    stack->add(rowEntry(unsynced));
    stack->show();
    const QList<AudioBubbleView *> views = audioViews(stack);
    ASSERT_EQ(views.size(), 3);

    // A tap while loading stops: the bubble is idle, not failed.
    views.at(0)->handleTap();
    EXPECT_TRUE(views.at(0)->isLoading());
    views.at(0)->handleTap();
    EXPECT_FALSE(views.at(0)->isLoading());
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
    EXPECT_FALSE(views.at(0)->isPlaying());
    EXPECT_FALSE(views.at(0)->hasFailed());

    views.at(1)->handleTap();
    ASSERT_TRUE(waitUntil([&] { return views.at(1)->hasFailed(); }));
    EXPECT_EQ(views.at(1)->labelText(), QStringLiteral("Failed"));
    EXPECT_EQ(views.at(2)->labelText(), QStringLiteral("Not synced"));
    EXPECT_EQ(views.at(2)->accessibleName(), QStringLiteral("Audio not synced"));
    // In the narrowest bubble the labels still get their whole width.
    for (AudioBubbleView *view : {views.at(1), views.at(2)}) {
        EXPECT_EQ(view->width(), 160);
        EXPECT_GE(view->labelRect().width(),
                  QFontMetricsF(AudioBubbleView::labelFont()).horizontalAdvance(view->labelText()))
            << view->labelText().toStdString();
        EXPECT_LE(view->labelRect().right(), view->width());
    }
    saveScreen(stack, QStringLiteral("media_audio_failed_and_unsynced"));

    views.at(0)->handleTap();
    ASSERT_TRUE(waitUntil([&] { return views.at(0)->isPlaying(); }));
    delete stack;
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
}

// A voice note that fails says why: a word or two beside the waveform, the
// whole sentence in its tip and its accessible name.
TEST_F(MediaPlayersTest, AFailedVoiceNoteSaysWhy)
{
    const NuvraChatMessage voice = server.message(QStringLiteral("491555010002-m008"));
    fake_sidecar::FakeReply silent{200, "audio/wav", QByteArray(64 * 1024, 'a'), false, {}};
    silent.holdBodyAfter = 0;
    struct Case {
        QString name;
        fake_sidecar::FakeReply reply;
        std::function<void()> arrange;
        QString label;
        QString reason;
    };
    const auto noRoom = [] {
        media_files::setDiskSpaceForTesting([] { return media_files::DiskSpace{0, 1LL << 40}; });
    };
    const Case cases[] = {
        {QStringLiteral("no-room"),
         {200, "audio/wav", QByteArray(64 * 1024, 'a'), false, {}},
         noRoom,
         QStringLiteral("No disk space"),
         QStringLiteral("Not enough disk space. Free up at least ")},
        {QStringLiteral("stalled"), silent, [] { media_files::setStallTimeoutForTesting(1500ms); },
         QStringLiteral("Stalled"), QStringLiteral("The download stalled: less than 16 KB arrived in 1.5 s")},
        {QStringLiteral("too-large"),
         {200, "audio/wav", QByteArray(64 * 1024, 'a'), false, {}},
         [] { media_files::setMaxDownloadBytesForTesting(1024); },
         QStringLiteral("Too large"),
         QStringLiteral("The file is larger than ")},
        {QStringLiteral("unreadable"),
         {200, "audio/wav", QByteArray(64 * 1024, 'a'), false, {}},
         [] {},
         QStringLiteral("Unreadable"),
         QStringLiteral("This voice note could not be read (")},
        {QStringLiteral("gone"),
         {404, "text/plain", "gone", false, {}},
         [] {},
         QStringLiteral("Failed"),
         QStringLiteral("HTTP 404")},
    };
    for (const Case &c : cases) {
        server.server.setReply("GET", QStringLiteral("/media/") + c.name, c.reply);
        NuvraChatMessage message = voice;
        message.id = c.name;
        message.mediaJson =
            QStringLiteral(R"({"media_url":"%1/media/%2?token=tok","seconds":4})").arg(server.baseUrl(), c.name);
        RowStack stack(420);
        stack.add(rowEntry(message));
        stack.show();
        AudioBubbleView *bubble = audioViews(&stack).value(0);
        ASSERT_TRUE(bubble) << c.name.toStdString();
        c.arrange();
        // The reason is worked out as the note fails, with the limits then.
        const QString tooLarge = media_files::tooLargeText();
        bubble->handleTap();
        const bool failed = waitUntil([&] { return bubble->hasFailed(); });
        media_files::setDiskSpaceForTesting({});
        media_files::setStallTimeoutForTesting(30s);
        media_files::setMaxDownloadBytesForTesting(512LL * 1024 * 1024);
        ASSERT_TRUE(failed) << c.name.toStdString() << " " << bubble->labelText().toStdString();
        EXPECT_EQ(bubble->labelText(), c.label) << c.name.toStdString();
        EXPECT_TRUE(bubble->errorText().startsWith(c.reason)) << bubble->errorText().toStdString();
        if (c.label == QStringLiteral("Too large")) {
            EXPECT_EQ(bubble->errorText(), tooLarge);
        }
        EXPECT_EQ(bubble->toolTip(), QStringLiteral("Audio failed. ") + bubble->errorText());
        EXPECT_EQ(bubble->accessibleName(), bubble->toolTip());
        EXPECT_GE(bubble->labelRect().width(),
                  QFontMetricsF(AudioBubbleView::labelFont()).horizontalAdvance(bubble->labelText()))
            << c.name.toStdString();
        saveScreen(&stack, QStringLiteral("media_audio_failed_") + c.name);
        // Stopped, the bubble is idle again and says so.
        bubble->stopPlayback();
        EXPECT_EQ(bubble->accessibleName(), QStringLiteral("Audio"));
    }
}

TEST_F(MediaPlayersTest, AudioWithoutASoundOutputSaysSoAndAFailingPlayerOffersPlayAgain)
{
    // The bubble under test is the second: the notice slides over the first.
    RowStack stack(420);
    stack.add(rowEntry(server.message(QStringLiteral("491555010002-m009"))));
    stack.add(rowEntry(server.message(QStringLiteral("491555010002-m008"))));
    auto *bar = new CustomSnackBarOverlay(&stack);
    stack.show();
    const QList<AudioBubbleView *> views = audioViews(&stack);
    ASSERT_EQ(views.size(), 2);
    AudioBubbleView *bubble = views.at(1);

    // No output: a clip would never advance, so it does not start.
    setAudioOutputCheck([] { return false; });
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
    EXPECT_EQ(notice(), QStringLiteral("No audio output found"));
    EXPECT_FALSE(bubble->isPlaying());
    EXPECT_FALSE(bubble->isLoading());
    EXPECT_FALSE(bubble->hasFailed()) << "nothing is wrong with the clip";
    EXPECT_EQ(bubble->labelText(), QStringLiteral("0:06"));
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return bar->presence() == 1.0; }));
    saveScreen(&stack, QStringLiteral("media_audio_no_output"));

    // With an output it plays; a player that fails while playing stops and
    // says so, and a tap tries again.
    setAudioOutputCheck([] { return true; });
    SnackBarCenter::instance().dismiss();
    ASSERT_TRUE(waitUntil([&] { return bar->presence() == 0.0; }));
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
    ASSERT_TRUE(waitUntil([&] { return bubble->isPlaying(); }));
    emit bubble->player()->errorOccurred(QMediaPlayer::ResourceError, QStringLiteral("The audio device went away"));
    EXPECT_FALSE(bubble->isPlaying()) << "the button offers Play again";
    EXPECT_TRUE(bubble->hasFailed());
    EXPECT_EQ(bubble->labelText(), QStringLiteral("Failed"));
    EXPECT_EQ(AudioBubbleView::active(), nullptr);
    saveScreen(&stack, QStringLiteral("media_audio_player_failed"));
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->rect().center());
    ASSERT_TRUE(waitUntil([&] { return bubble->isPlaying(); }));
    EXPECT_FALSE(bubble->hasFailed());
    bubble->stopPlayback();
}

TEST_F(MediaPlayersTest, ALongVoiceNotePlaysWhileItArrivesAndLetsGoOfItsFileWhenRemoved)
{
    const fake_sidecar::StreamedBody note = fake_sidecar::generateLongVoiceNote(16 * 1024 * 1024);
    fake_sidecar::FakeReply reply{200, "audio/wav", note.piece(0, note.length), false, {}};
    // The first megabytes, the rest when the test says.
    reply.holdBodyAfter = 2 * 1024 * 1024;
    server.server.setReply("GET", QStringLiteral("/media/long-note"), reply);
    NuvraChatMessage message = server.message(QStringLiteral("491555010002-m008"));
    message.mediaJson =
        QStringLiteral(R"({"media_url":"%1/media/long-note?token=tok","seconds":520})").arg(server.baseUrl());
    auto stack = std::make_unique<RowStack>(420);
    stack->add(rowEntry(message));
    stack->show();
    AudioBubbleView *bubble = audioViews(stack.get()).value(0);
    ASSERT_TRUE(bubble);
    bubble->handleTap();
    // It plays with most of the note not even sent.
    ASSERT_TRUE(waitUntil([&] { return bubble->isPlaying() && !bubble->isLoading(); }))
        << bubble->labelText().toStdString();
    EXPECT_EQ(server.server.heldBodyCount(), 1);
    EXPECT_EQ(openSpoolFiles().size(), 1);
    // A stop keeps the note for the next start, which plays at once.
    bubble->stopPlayback();
    bubble->handleTap();
    EXPECT_TRUE(bubble->isPlaying());
    // Scrolled away, the bubble ends the download and its file.
    stack.reset();
    ASSERT_TRUE(waitUntil([&] { return server.server.heldBodyCount() == 0; }));
    EXPECT_TRUE(waitUntil([] { return openSpoolFiles().isEmpty(); }));
}

TEST_F(MediaPlayersTest, AVideoWithoutThumbnailShowsItsOwnFrame)
{
    VideoPosterFrame poster(QUrl(server.mediaUrl(QStringLiteral("491555010004-m010"))));
    ASSERT_TRUE(waitUntil([&] { return !poster.frame().isNull() || poster.hasFailed(); }));
    ASSERT_FALSE(poster.hasFailed());
    EXPECT_EQ(poster.frame().size(), QSize(320, 240));
}

// A 12 s clip without an index, so that a player can start it from its
// first bytes, of some 100 KB a second.
QByteArray longClip(int hue)
{
    return fake_sidecar::generateVideo(12, 640, 480, hue, false);
}

TEST_F(MediaPlayersTest, APosterFrameReadsOnlyTheFirstBytesOfALongVideo)
{
    constexpr qint64 cap = 256 * 1024;
    const qint64 normalCap = media_files::maxPosterBytes();
    media_files::setMaxPosterBytesForTesting(cap);
    const QByteArray clip = longClip(200);
    ASSERT_GT(clip.size(), 4 * cap);
    struct Case {
        QString name;
        QByteArray body;
        bool hasFrame;
    };
    // The sidecar sends twice the cap and holds the rest: a poster that
    // wanted the whole would wait for ever.
    const Case cases[] = {
        {QStringLiteral("frame-in-front"), clip, true},
        {QStringLiteral("no-frame-in-front"), QByteArray(clip.size(), 'x'), false},
    };
    for (const Case &c : cases) {
        const QString path = QStringLiteral("/media/") + c.name;
        fake_sidecar::FakeReply reply{200, "video/x-msvideo", c.body, false, {}};
        reply.holdBodyAfter = 2 * cap;
        server.server.setReply("GET", path, reply);
        VideoPosterFrame poster(QUrl(server.baseUrl() + path + QStringLiteral("?token=tok")));
        ASSERT_TRUE(waitUntil([&] { return !poster.frame().isNull() || poster.hasFailed(); })) << c.name.toStdString();
        EXPECT_EQ(!poster.frame().isNull(), c.hasFrame) << c.name.toStdString();
        if (c.hasFrame) {
            EXPECT_EQ(poster.frame().size(), QSize(640, 480));
        }
        // It hung up at its cap, with the rest still unsent.
        ASSERT_TRUE(waitUntil([&] { return server.server.heldBodyCount() == 0; })) << c.name.toStdString();
    }
    media_files::setMaxPosterBytesForTesting(normalCap);
}

class LongVideoPageTest : public MediaPlayersTest
{
protected:
    void SetUp() override
    {
        MediaPlayersTest::SetUp();
        media_files::setStreamStartBytesForTesting(128 * 1024);
    }
    void TearDown() override
    {
        media_files::setStreamStartBytesForTesting(normalStart);
        media_files::setStallTimeoutForTesting(std::chrono::seconds(30));
        media_files::setDiskSpaceForTesting({});
    }

    // The viewer's page for a clip the sidecar sends only the first bytes of
    // until the test releases the rest.
    std::unique_ptr<VideoMediaPage> heldPage(const QString &name, const QByteArray &clip, qint64 sentAtFirst)
    {
        fake_sidecar::FakeReply reply{200, "video/x-msvideo", clip, false, {}};
        reply.holdBodyAfter = sentAtFirst;
        server.server.setReply("GET", QStringLiteral("/media/") + name, reply);
        NuvraChatMessage message = server.message(QStringLiteral("491555010004-m010"));
        message.mediaJson = QStringLiteral(R"({"media_url":"%1/media/%2?token=tok"})").arg(server.baseUrl(), name);
        auto page =
            std::make_unique<VideoMediaPage>(media::galleryItemFromMessage(message), nullptr, MediaPageCallbacks{});
        page->resize(640, 480);
        page->show();
        return page;
    }

    const qint64 normalStart = media_files::streamStartBytes();
};

TEST_F(LongVideoPageTest, PlaysWhileTheVideoArrivesAndASeekLandsOnceItsBytesAre)
{
    const QByteArray clip = longClip(120);
    const auto page = heldPage(QStringLiteral("long-play"), clip, clip.size() / 2);
    ASSERT_TRUE(waitUntil([&] { return page->player() && page->hasFrame(); })) << page->errorText().toStdString();
    EXPECT_EQ(page->player()->playbackState(), QMediaPlayer::PlayingState);
    // Playing, and the second half of the file not even sent.
    EXPECT_EQ(server.server.heldBodyCount(), 1);
    saveScreen(page.get(), QStringLiteral("media_video_streaming"));

    // A seek into what has not arrived waits for it on the player's thread
    // (the page shows where it goes), then lands.
    page->togglePlayPause();
    ASSERT_EQ(page->player()->playbackState(), QMediaPlayer::PausedState);
    page->seekToFraction(0.75);
    EXPECT_EQ(page->player()->position(), 9000);
    server.server.releaseHeldBodies();
    ASSERT_TRUE(waitUntil([&] { return page->stream() && page->stream()->isDone(); }));
    page->togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return page->player()->position() > 9000; })) << page->player()->position();
    EXPECT_TRUE(page->errorText().isEmpty()) << page->errorText().toStdString();
}

TEST_F(LongVideoPageTest, FramesComeAtTheSizeThePageDrawsThem)
{
    const auto page = heldPage(QStringLiteral("long-sized"), longClip(150), -1);
    page->resize(320, 240);
    ASSERT_TRUE(waitUntil([&] { return page->frame().size() == QSize(320, 240); }))
        << page->frame().width() << "x" << page->frame().height() << " " << page->errorText().toStdString();
    // Wider than the picture's shape: as high as the page.
    page->resize(960, 540);
    ASSERT_TRUE(waitUntil([&] { return page->frame().size() == QSize(720, 540); }));
    saveScreen(page.get(), QStringLiteral("media_video_resized"));
}

TEST_F(LongVideoPageTest, AVideoWhoseOpeningReadsItsEndPlaysOnceWhole)
{
    // Its index is at the end of the file, where the opening looks.
    const QByteArray clip = fake_sidecar::generateVideo(12, 640, 480, 60);
    const auto page = heldPage(QStringLiteral("long-indexed"), clip, clip.size() / 2);
    // The opening waits for the end on the player's thread: nothing plays,
    // nothing failed, and the window is free meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        return page->stream() && page->stream()->received() == clip.size() / 2 && page->stream()->waitingReaders() > 0;
    }));
    EXPECT_EQ(page->player(), nullptr);
    EXPECT_TRUE(page->errorText().isEmpty());
    server.server.releaseHeldBodies();
    ASSERT_TRUE(waitUntil([&] { return page->player() && page->hasFrame(); })) << page->errorText().toStdString();
}

TEST_F(LongVideoPageTest, ClosingAPageWhosePlayerWaitsForBytesEndsItTheDownloadAndItsFile)
{
    auto page = heldPage(QStringLiteral("long-closed"), longClip(300), 256 * 1024);
    ASSERT_TRUE(waitUntil([&] { return page->player() && page->stream() && page->stream()->waitingReaders() > 0; }));
    EXPECT_EQ(openSpoolFiles().size(), 1);
    const QPointer<MediaStream> stream = page->stream();
    page.reset();
    ASSERT_TRUE(waitUntil([&] { return server.server.heldBodyCount() == 0; }));
    // The stream goes after its player, once the player's thread let go,
    // and the file that held the video is closed.
    ASSERT_TRUE(waitUntil([&] { return !stream; }));
    EXPECT_TRUE(waitUntil([] { return openSpoolFiles().isEmpty(); }));
}

TEST_F(LongVideoPageTest, AVideoThatStallsSaysSoAndRetries)
{
    media_files::setStallTimeoutForTesting(1500ms);
    const QByteArray clip = longClip(30);
    // Its head, and then nothing (the rest is held): the page waits no
    // longer than the stall limit.
    const auto page = heldPage(QStringLiteral("stalled"), clip, 0);
    ASSERT_TRUE(waitUntil([&] { return !page->errorText().isEmpty(); }));
    EXPECT_EQ(page->errorText(), media_files::stalledText());
    media_files::setStallTimeoutForTesting(30s);
    EXPECT_EQ(page->player(), nullptr);
    auto *retry = page->findChild<QWidget *>(QStringLiteral("nuvra_chat-video-retry"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isVisible());
    saveScreen(page.get(), QStringLiteral("media_video_stalled"));

    // The sidecar sends it whole now; Retry plays it.
    server.server.setReply("GET", QStringLiteral("/media/stalled"), {200, "video/x-msvideo", clip, false, {}});
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_TRUE(page->errorText().isEmpty());
    EXPECT_FALSE(retry->isVisible());
    ASSERT_TRUE(waitUntil([&] { return page->player() && page->hasFrame(); })) << page->errorText().toStdString();
}

TEST_F(LongVideoPageTest, ATrickleShowsWhatArrivedAndEndsAsStalled)
{
    media_files::setStallTimeoutForTesting(3s);
    // 200 bytes every 100 ms: far too little, but never silent.
    fake_sidecar::FakeReply reply;
    reply.contentType = "video/x-msvideo";
    reply.bodyLength = 8 * 1024 * 1024;
    reply.bodyPiece = [](qint64, qint64 wanted) { return QByteArray(int(wanted), 'v'); };
    reply.bodyPieceBytes = 200;
    reply.bodyPieceInterval = 100ms;
    server.server.setReply("GET", QStringLiteral("/media/trickle"), reply);
    NuvraChatMessage message = server.message(QStringLiteral("491555010004-m010"));
    message.mediaJson = QStringLiteral(R"({"media_url":"%1/media/trickle?token=tok"})").arg(server.baseUrl());
    VideoMediaPage page(media::galleryItemFromMessage(message), nullptr, MediaPageCallbacks{});
    page.resize(640, 480);
    page.show();
    // While it waits the page says how much has come, and it grows.
    ASSERT_TRUE(waitUntil([&] { return page.stream() && page.stream()->received() >= 1000; }));
    EXPECT_TRUE(page.progressText().endsWith(QStringLiteral(" of 8.00 MB"))) << page.progressText().toStdString();
    EXPECT_NE(page.progressText(), QStringLiteral("0 B of 8.00 MB"));
    saveScreen(&page, QStringLiteral("media_video_trickle"));
    // Bytes keep coming, yet the page gives up as for silence.
    ASSERT_TRUE(waitUntil([&] { return !page.errorText().isEmpty(); }));
    EXPECT_EQ(page.errorText(), media_files::stalledText());
    EXPECT_TRUE(page.findChild<QWidget *>(QStringLiteral("nuvra_chat-video-retry"))->isVisible());
}

TEST_F(LongVideoPageTest, AVideoWithoutRoomOnTheDiskSaysWhatToFreeAndRetries)
{
    // Not a byte more than the room the spools leave free.
    media_files::setDiskSpaceForTesting([] {
        constexpr qint64 size = 1LL << 40;
        return media_files::DiskSpace{media_files::spoolReserveBytes(size), size};
    });
    const QByteArray clip = longClip(210);
    const auto page = heldPage(QStringLiteral("no-room"), clip, -1);
    ASSERT_TRUE(waitUntil([&] { return !page->errorText().isEmpty(); }));
    EXPECT_TRUE(page->errorText().startsWith(QStringLiteral("Not enough disk space. Free up at least ")))
        << page->errorText().toStdString();
    auto *retry = page->findChild<QWidget *>(QStringLiteral("nuvra_chat-video-retry"));
    ASSERT_TRUE(retry && retry->isVisible());
    saveScreen(page.get(), QStringLiteral("media_video_no_disk_space"));
    // Room was made: Retry plays it.
    media_files::setDiskSpaceForTesting({});
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->player() && page->hasFrame(); })) << page->errorText().toStdString();
}

// A video larger than the whole disk of the spools: freeing space would
// not help, so the page says so and offers no Retry.
TEST_F(LongVideoPageTest, AVideoLargerThanItsDiskSaysSoWithoutRetry)
{
    const QByteArray clip = longClip(230);
    const qint64 disk = clip.size() / 2;
    media_files::setDiskSpaceForTesting([disk] { return media_files::DiskSpace{disk, disk}; });
    const auto page = heldPage(QStringLiteral("larger-than-disk"), clip, -1);
    ASSERT_TRUE(waitUntil([&] { return !page->errorText().isEmpty(); }));
    EXPECT_EQ(page->errorText(), media_files::largerThanDiskText(clip.size(), disk));
    EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("nuvra_chat-video-retry"))->isVisible());
    saveScreen(page.get(), QStringLiteral("media_video_larger_than_disk"));
}

TEST_F(LongVideoPageTest, AVideoWithoutEndFailsAtTheCap)
{
    media_files::setMaxDownloadBytesForTesting(4 * 1024 * 1024);
    server.server.setReply("GET", QStringLiteral("/media/endless"), fake_sidecar::endlessReply("video/x-msvideo"));
    NuvraChatMessage message = server.message(QStringLiteral("491555010004-m010"));
    message.mediaJson = QStringLiteral(R"({"media_url":"%1/media/endless?token=tok"})").arg(server.baseUrl());
    VideoMediaPage page(media::galleryItemFromMessage(message), nullptr, MediaPageCallbacks{});
    page.resize(640, 480);
    page.show();
    const bool ended = waitUntil([&] { return !page.errorText().isEmpty(); });
    const QString expected = media_files::tooLargeText();
    media_files::setMaxDownloadBytesForTesting(512LL * 1024 * 1024);
    ASSERT_TRUE(ended);
    EXPECT_EQ(page.errorText(), expected);
    // Another attempt would end at the cap again: no Retry.
    EXPECT_FALSE(page.findChild<QWidget *>(QStringLiteral("nuvra_chat-video-retry"))->isVisible());
}

TEST_F(MediaPlayersTest, TheVideoPagePlaysAndItsControlsActOnThePlayer)
{
    const NuvraChatMessage clip = server.message(QStringLiteral("491555010004-m010"));
    QList<bool> chrome;
    MediaPageCallbacks callbacks;
    callbacks.onChromeVisibilityChanged = [&chrome](bool visible) { chrome.append(visible); };
    VideoMediaPage page(media::galleryItemFromMessage(clip), nullptr, callbacks);
    page.resize(640, 480);
    page.setStyleSheet(QStringLiteral("background: black"));
    page.show();
    ASSERT_TRUE(waitUntil([&] { return page.player() && page.hasFrame(); })) << page.errorText().toStdString();
    EXPECT_EQ(page.player()->playbackState(), QMediaPlayer::PlayingState);

    page.setControlsVisible(true);
    EXPECT_EQ(chrome, QList<bool>{true});
    saveScreen(&page, QStringLiteral("media_video_player_controls"));
    page.togglePlayPause();
    EXPECT_EQ(page.player()->playbackState(), QMediaPlayer::PausedState);
    page.seekBy(-10s);
    ASSERT_TRUE(waitUntil([&] { return page.player()->position() == 0; }));
    page.toggleMute();
    EXPECT_TRUE(page.isMuted());
    page.toggleMute();
    EXPECT_FALSE(page.isMuted());
    page.setSpeed(1.25);
    EXPECT_EQ(page.player()->playbackRate(), 1.25);
    // Paused, the controls stay; playing, they hide again by themselves
    // (slowly, so that the short clip outlasts the wait).
    page.setSpeed(0.5);
    page.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return !page.controlsVisible(); }));
    EXPECT_EQ(chrome, (QList<bool>{true, false}));
}

TEST_F(MediaPlayersTest, ThePointerShowsTheVideoControlsAndAClipEndsAtItsWholeLength)
{
    const NuvraChatMessage clip = server.message(QStringLiteral("491555010004-m010"));
    VideoMediaPage page(media::galleryItemFromMessage(clip), nullptr, MediaPageCallbacks{});
    page.resize(640, 480);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return page.player() && page.hasFrame(); })) << page.errorText().toStdString();
    EXPECT_FALSE(page.controlsVisible());
    // Moving the pointer over the picture shows the controls.
    QTest::mouseMove(page.windowHandle(), page.videoRect().center().toPoint() + QPoint(0, 60));
    QTest::mouseMove(page.windowHandle(), page.videoRect().center().toPoint() + QPoint(8, 64));
    EXPECT_TRUE(page.controlsVisible());

    // The 3 s clip plays to its end and says so: its whole length.
    ASSERT_TRUE(waitUntil([&] { return page.player()->mediaStatus() == QMediaPlayer::EndOfMedia; }));
    EXPECT_EQ(page.timeText(), QStringLiteral("00:03 / 00:03"));
    page.setControlsVisible(true);
    saveScreen(&page, QStringLiteral("media_video_player_ended"));
}

TEST_F(MediaPlayersTest, AVideoThatCannotPlaySaysWhy)
{
    NuvraChatMessage clip = server.message(QStringLiteral("491555010004-m010"));
    clip.mediaJson = QStringLiteral(R"({"media_url":"%1/media/none?token=tok"})").arg(server.baseUrl());
    VideoMediaPage broken(media::galleryItemFromMessage(clip), nullptr, {});
    broken.resize(480, 320);
    broken.show();
    ASSERT_TRUE(waitUntil([&] { return !broken.errorText().isEmpty(); }));
    EXPECT_FALSE(broken.errorText().contains(QStringLiteral("tok")));
    // Light text on the page's own black, wherever the page is shown.
    const QImage shown = broken.grab().toImage();
    EXPECT_EQ(shown.pixelColor(4, 4), QColor(Qt::black));
    saveScreen(&broken, QStringLiteral("media_video_error"));

    clip.mediaJson = QStringLiteral("{}");
    VideoMediaPage empty(media::galleryItemFromMessage(clip), nullptr, {});
    EXPECT_EQ(empty.errorText(), QStringLiteral("Media unavailable"));
}

} // namespace
} // namespace nuvra_chat::testing
