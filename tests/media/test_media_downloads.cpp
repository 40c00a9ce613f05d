// Every download of media from the sidecar has an end: silence or a trickle
// ends it after the stall limit, a body without end at its cap, a disk
// short of space before it fills; and a long video waits in a private
// unlinked file, encrypted, not in memory.

#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace nuvra_chat::testing
{
namespace
{

using fake_sidecar::FakeReply;
using namespace std::chrono_literals;

constexpr qint64 kMiB = 1024 * 1024;

class MediaDownloadsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        media_files::setStallTimeoutForTesting(30s);
        media_files::setMaxDownloadBytesForTesting(512 * kMiB);
        media_files::setDiskSpaceForTesting({});
    }

    QUrl serve(const QString &name, const FakeReply &reply)
    {
        server.server.setReply("GET", QStringLiteral("/media/") + name, reply);
        return QUrl(server.baseUrl() + QStringLiteral("/media/") + name + QStringLiteral("?token=tok"));
    }

    static QString failureOf(QCoro::Task<QByteArray> task, const char *file = __builtin_FILE(),
                             int line = __builtin_LINE())
    {
        try {
            runTask(std::move(task), taskDeadline, file, line);
        } catch (const NuvraChatError &error) {
            return error.message();
        }
        return QStringLiteral("(no failure)");
    }

    MediaServer server;
};

// A video made while it is sent, its length announced.
FakeReply streamedVideo(const fake_sidecar::StreamedBody &video)
{
    FakeReply reply;
    reply.contentType = "video/x-msvideo";
    reply.bodyPiece = video.piece;
    reply.bodyLength = video.length;
    return reply;
}

// How a sidecar can fall silent: before its head, after its head, or with
// its announced length not reached; or send too little to count: a few
// bytes now and then, each of which a timer that waits for silence would
// take for progress.
std::vector<std::pair<QString, FakeReply>> silences()
{
    FakeReply noHead;
    noHead.hang = true;
    FakeReply headOnly{200, "video/x-msvideo", QByteArray(64 * 1024, 'v'), false, {}};
    headOnly.holdBodyAfter = 0;
    // 16 MiB announced that never come.
    FakeReply shortOfLength;
    shortOfLength.contentType = "video/x-msvideo";
    shortOfLength.bodyLength = 16 * kMiB + 64 * 1024;
    shortOfLength.bodyPiece = [](qint64 offset, qint64 wanted) {
        return QByteArray(int(std::clamp<qint64>(64 * 1024 - offset, 0, wanted)), 'v');
    };
    FakeReply trickle;
    trickle.contentType = "video/x-msvideo";
    trickle.bodyLength = 16 * kMiB;
    trickle.bodyPiece = [](qint64, qint64 wanted) { return QByteArray(int(wanted), 'v'); };
    trickle.bodyPieceBytes = 64;
    trickle.bodyPieceInterval = 100ms;
    return {{QStringLiteral("no-head"), noHead},
            {QStringLiteral("head-only"), headOnly},
            {QStringLiteral("short-of-length"), shortOfLength},
            {QStringLiteral("trickle"), trickle}};
}

TEST_F(MediaDownloadsTest, EveryDownloadEndsWhenTheSidecarFallsSilent)
{
    media_files::setStallTimeoutForTesting(1500ms);
    QTemporaryDir disk;
    ImageLoader pictures(ImageLoader::Settings{.diskFolder = disk.path(), .transferTimeoutMs = 1500});
    for (const auto &[name, reply] : silences()) {
        const QUrl url = serve(name, reply);
        // Side by side: the stream a video or document is read from, the
        // picture loader and a file download.
        MediaStream stream(url, media_files::maxDownloadBytes(), MediaStream::OverLimit::fail);
        std::optional<ImageResult> picture;
        const ImageTicket ticket =
            pictures.load(url, QSize(64, 64), [&picture](const ImageResult &result) { picture = result; });
        EXPECT_EQ(failureOf(media_files::fetchBytes(url)), media_files::stalledText()) << name.toStdString();
        ASSERT_TRUE(waitUntil([&] { return stream.isDone() && picture.has_value(); })) << name.toStdString();
        EXPECT_EQ(stream.failure(), media_files::stalledText()) << name.toStdString();
        EXPECT_EQ(picture->error, QStringLiteral("Could not load the image (timed out)")) << name.toStdString();
    }
    EXPECT_EQ(media_files::stalledText(), QStringLiteral("The download stalled: less than 16 KB arrived in 1.5 s"));
}

TEST_F(MediaDownloadsTest, ABodyWithoutEndEndsAtTheCap)
{
    media_files::setMaxDownloadBytesForTesting(4 * kMiB);
    const QUrl url = serve(QStringLiteral("endless"), fake_sidecar::endlessReply("video/x-msvideo"));
    // A video or document fails; a poster frame keeps the first bytes.
    MediaStream failing(url, media_files::maxDownloadBytes(), MediaStream::OverLimit::fail);
    MediaStream cut(url, 1 * kMiB, MediaStream::OverLimit::cut);
    EXPECT_EQ(failureOf(media_files::fetchBytes(url)), media_files::tooLargeText());
    ASSERT_TRUE(waitUntil([&] { return failing.isDone() && cut.isDone(); }));
    EXPECT_EQ(failing.failure(), media_files::tooLargeText());
    EXPECT_TRUE(cut.failure().isEmpty()) << cut.failure().toStdString();
    EXPECT_EQ(cut.received(), 1 * kMiB);
    EXPECT_EQ(cut.size(), 1 * kMiB);
}

TEST_F(MediaDownloadsTest, ALongVideoWaitsInAPrivateUnlinkedEncryptedFileNotInMemory)
{
    const fake_sidecar::StreamedBody video = fake_sidecar::generateLongVideo(48 * kMiB, 320, 240, 30);
    auto stream = std::make_unique<MediaStream>(serve(QStringLiteral("long"), streamedVideo(video)),
                                                media_files::maxDownloadBytes(), MediaStream::OverLimit::fail);
    qint64 mostInMemory = 0;
    int progressed = 0;
    QObject::connect(stream.get(), &MediaStream::progressed, [&] {
        ++progressed;
        mostInMemory = std::max(mostInMemory, stream->bytesInMemory());
    });
    // 48 MiB through the sidecar's client: the wait follows the bytes, which
    // a busy machine moves slowly.
    ASSERT_TRUE(waitUntilWhileProgressing(
        QStringLiteral("the long video's bytes"), [&] { return stream->isDone(); },
        [&] { return stream->received(); }));
    ASSERT_TRUE(stream->failure().isEmpty()) << stream->failure().toStdString();
    EXPECT_EQ(stream->received(), video.length);
    EXPECT_GT(progressed, 0);
    // Nothing but the network's read buffer (and a piece on its way into
    // it) was ever held in memory.
    EXPECT_LE(mostInMemory, 2 * kMiB);
    EXPECT_EQ(stream->bytesInMemory(), 0);

    // The bytes read back as they were sent, at any offset (within a
    // cipher block too), from a player's thread as well.
    const qint64 offsets[] = {0, 7, video.length / 2 + 12345, video.length - 1000};
    std::vector<QByteArray> read;
    std::thread reader([&] {
        for (const qint64 offset : offsets) {
            stream->seek(offset);
            read.push_back(stream->read(1000));
        }
    });
    reader.join();
    for (size_t i = 0; i < std::size(offsets); ++i)
        EXPECT_EQ(read[i], video.piece(offsets[i], 1000)) << offsets[i];

    // The file has no name anyone could open, in a folder of the user's own
    // on disk (the cache folder: not the runtime folder, which is memory).
    const QFileInfo folder(media_files::spoolFolder());
    EXPECT_TRUE(folder.absoluteFilePath().startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QDir(folder.filePath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    // What the disk holds is not the video: no slice of the file is what
    // was sent.
    const QStringList files = openSpoolFiles();
    ASSERT_EQ(files.size(), 1);
    QFile onDisk(files.front());
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    EXPECT_EQ(onDisk.size(), video.length);
    for (const qint64 offset : offsets) {
        ASSERT_TRUE(onDisk.seek(offset));
        EXPECT_NE(onDisk.read(1000), video.piece(offset, 1000)) << offset;
    }
    onDisk.close();

    // Opened in another program, it is copied from what arrived: the
    // sidecar is not asked again. A copy this large goes to the private
    // folder on disk, not to the runtime folder (memory on a desktop).
    QList<QUrl> launched;
    UrlOpener::shared().setLauncher([&launched](const QUrl &url) {
        launched.append(url);
        return true;
    });
    UrlOpener::shared().setHandlerLookup([](const QString &) { return QStringLiteral("player.desktop"); });
    EXPECT_TRUE(runTask(media_files::openExternally(stream->bytes(), QStringLiteral("long.avi"))));
    ASSERT_EQ(launched.size(), 1);
    QFile copy(launched.front().toLocalFile());
    EXPECT_EQ(QFileInfo(QFileInfo(copy).absolutePath()).absolutePath(), media_files::diskCopiesFolder());
    EXPECT_EQ(QFileInfo(media_files::diskCopiesFolder()).permissions() &
                  (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
              QFile::Permissions());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll() == video.piece(0, video.length));
    EXPECT_EQ(server.server.requestsTo(QStringLiteral("/media/long")).size(), 1);
    EXPECT_EQ(media_files::removePrivateCopies(), 1);
    EXPECT_FALSE(copy.exists());

    // Without room for it on either disk nothing is written, and the
    // failure says what to free.
    media_files::setDiskSpaceForTesting([] { return media_files::DiskSpace{1 * kMiB, 1LL << 40}; });
    QString failure;
    try {
        runTask(media_files::openExternally(stream->bytes(), QStringLiteral("long.avi")));
    } catch (const NuvraChatError &error) {
        failure = error.message();
    }
    media_files::setDiskSpaceForTesting({});
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Not enough disk space. Free up at least ")))
        << failure.toStdString();
    EXPECT_EQ(launched.size(), 1);
    EXPECT_EQ(media_files::removePrivateCopies(), 0);
    UrlOpener::shared().setLauncher({});
    UrlOpener::shared().setHandlerLookup({});

    // The file is closed once the stream is gone.
    stream.reset();
    EXPECT_TRUE(waitUntil([] { return openSpoolFiles().isEmpty(); }));
}

QCoro::Task<> openInto(QUrl url, std::optional<bool> *opened)
{
    *opened = co_await media_files::openExternally(url, QStringLiteral("report.pdf"));
}

// A second tap on a file while its opening is under way (at once, or while
// it downloads) waits for that opening: the file is downloaded once, copied
// once and one program is started; both taps hear the same outcome.
TEST_F(MediaDownloadsTest, TwoOpeningsOfOneFileAtOnceDownloadCopyAndLaunchOnce)
{
    QList<QUrl> launched;
    UrlOpener::shared().setLauncher([&launched](const QUrl &url) {
        launched.append(url);
        return true;
    });
    UrlOpener::shared().setHandlerLookup([](const QString &) { return QStringLiteral("viewer.desktop"); });
    const QByteArray document(256 * 1024, 'd');
    for (const bool duringDownload : {false, true}) {
        const QString name = duringDownload ? QStringLiteral("held") : QStringLiteral("quick");
        SCOPED_TRACE(name.toStdString());
        launched.clear();
        FakeReply reply{200, "application/pdf", document, false, {}};
        if (duringDownload)
            reply.holdBodyAfter = 1024;
        const QUrl url = serve(name, reply);
        std::optional<bool> first;
        std::optional<bool> second;
        detach(openInto(url, &first));
        if (duringDownload)
            ASSERT_TRUE(waitUntil([&] { return server.server.requestsTo(url.path()).size() == 1; }));
        detach(openInto(url, &second));
        server.server.releaseHeldBodies();
        ASSERT_TRUE(waitUntil([&] { return first && second; }));
        EXPECT_TRUE(*first);
        EXPECT_TRUE(*second);
        EXPECT_EQ(server.server.requestsTo(url.path()).size(), 1);
        EXPECT_EQ(launched.size(), 1);
        EXPECT_EQ(media_files::removePrivateCopies(), 1);
    }
    UrlOpener::shared().setLauncher({});
    UrlOpener::shared().setHandlerLookup({});
}

// The free space of the disk is looked at once the length is known (for
// the length and the reserve together) and as the file grows; the reserve
// is sized to the disk, so a small disk nearly full still takes a small
// file; what a download fails with says in one figure how much to free.
TEST_F(MediaDownloadsTest, ADownloadThatWouldFillTheDiskFailsSayingWhatToFree)
{
    const fake_sidecar::StreamedBody video = fake_sidecar::generateLongVideo(48 * kMiB, 320, 240, 90);
    const FakeReply announced = streamedVideo(video);
    constexpr qint64 kLargeDisk = 1024 * 1024 * kMiB;
    constexpr qint64 kSmallDisk = 50 * kMiB;
    const qint64 reserve = media_files::spoolReserveBytes(kLargeDisk);
    const qint64 smallReserve = media_files::spoolReserveBytes(kSmallDisk);
    EXPECT_EQ(reserve, 256 * kMiB);
    EXPECT_EQ(smallReserve, kSmallDisk / 20);
    const QByteArray document(3 * kMiB / 2, 'p');
    struct Case {
        QString name;
        FakeReply reply;
        // Free bytes the disk reports, by how often it was asked.
        std::function<qint64(int asked)> free;
        qint64 diskSize;
        // None: the download succeeds.
        std::optional<QString> failure;
    };
    constexpr qint64 kMidDisk = 100 * kMiB;
    const qint64 midReserve = media_files::spoolReserveBytes(kMidDisk);
    const Case cases[] = {
        // 5 MiB free of 50 MiB: a 1.5 MiB document fits beside the reserve.
        {QStringLiteral("small-on-nearly-full"), FakeReply{200, "application/pdf", document, false, {}},
         [](int) { return 5 * kMiB; }, kSmallDisk, std::nullopt},
        // Less free than the reserve: the figure counts the length too.
        {QStringLiteral("full-before"), announced, [](int) { return 1 * kMiB; }, kMidDisk,
         media_files::notEnoughSpaceText(midReserve + video.length - 1 * kMiB)},
        {QStringLiteral("too-long"), announced, [=](int) { return reserve + 10 * kMiB; }, kLargeDisk,
         media_files::notEnoughSpaceText(video.length - 10 * kMiB)},
        // No length announced: the disk fills up as it comes.
        {QStringLiteral("fills-up"), fake_sidecar::endlessReply("video/x-msvideo"),
         [=](int asked) { return asked < 3 ? reserve + 100 * kMiB : reserve - 1 * kMiB; }, kLargeDisk,
         media_files::notEnoughSpaceText(1 * kMiB)},
        // With its reserve the file needs more than the whole disk: nothing
        // to free would help, so it says the file is larger than the disk.
        {QStringLiteral("larger-than-disk"), announced, [](int) { return 1 * kMiB; }, kSmallDisk,
         media_files::largerThanDiskText(video.length, kSmallDisk)},
        {QStringLiteral("larger-than-empty-disk"), announced, [](int) { return kSmallDisk; }, kSmallDisk,
         media_files::largerThanDiskText(video.length, kSmallDisk)},
    };
    for (const Case &c : cases) {
        auto asked = std::make_shared<std::atomic<int>>(0);
        media_files::setDiskSpaceForTesting([asked, free = c.free, size = c.diskSize] {
            return media_files::DiskSpace{free((*asked)++), size};
        });
        const QUrl url = serve(c.name, c.reply);
        MediaStream stream(url, media_files::maxDownloadBytes(), MediaStream::OverLimit::fail);
        bool ended = false;
        QObject::connect(&stream, &MediaStream::ended, [&ended] { ended = true; });
        ASSERT_TRUE(waitUntil([&] { return ended; })) << c.name.toStdString();
        if (c.failure) {
            EXPECT_EQ(stream.failure(), *c.failure) << c.name.toStdString();
            // Freeing space helps only where the file fits the disk.
            EXPECT_EQ(media_files::mayRetry(stream.failure()), !c.name.startsWith(QStringLiteral("larger")))
                << c.name.toStdString();
        } else {
            EXPECT_EQ(stream.failure(), QString()) << c.name.toStdString();
            EXPECT_EQ(stream.received(), document.size()) << c.name.toStdString();
        }
        EXPECT_EQ(server.server.requestsTo(url.path()).size(), 1) << c.name.toStdString();
        EXPECT_LT(stream.received(), 64 * kMiB) << c.name.toStdString();
        media_files::setDiskSpaceForTesting({});
    }
    // In words a user acts on: how much (rounded up), where, and what then.
    const QString text = media_files::notEnoughSpaceText(38 * kMiB + 1);
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("Not enough disk space. Free up at least 39.0 MB on the disk that holds ")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(", then try again"))) << text.toStdString();
    const QString tooLarge = media_files::largerThanDiskText(500 * 1000 * 1000, 50 * kMiB);
    EXPECT_TRUE(tooLarge.startsWith(QStringLiteral(
        "The file is larger than the disk can hold. It takes 479 MB with what the app leaves free, and the disk "
        "that holds ")))
        << tooLarge.toStdString();
    EXPECT_TRUE(tooLarge.endsWith(QStringLiteral(" has 50.0 MB in all"))) << tooLarge.toStdString();
}

} // namespace
} // namespace nuvra_chat::testing
