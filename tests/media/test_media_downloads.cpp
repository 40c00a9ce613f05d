// Every download of media from the sidecar has an end: silence ends it after
// the stall limit, a body without end at its cap; and a long video waits in
// a private unlinked file, not in memory.

#include "media_test_support.h"

#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QDir>
#include <QFileInfo>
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
    }

    QUrl serve(const QString &name, const FakeReply &reply)
    {
        server.server.setReply("GET", QStringLiteral("/media/") + name, reply);
        return QUrl(server.baseUrl() + QStringLiteral("/media/") + name + QStringLiteral("?token=tok"));
    }

    static QString failureOf(QCoro::Task<QByteArray> task)
    {
        try {
            runTask(std::move(task));
        } catch (const NuvraChatError &error) {
            return error.message();
        }
        return QStringLiteral("(no failure)");
    }

    MediaServer server;
};

// How a sidecar can fall silent: before its head, after its head, or with
// its announced length not reached.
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
    return {{QStringLiteral("no-head"), noHead},
            {QStringLiteral("head-only"), headOnly},
            {QStringLiteral("short-of-length"), shortOfLength}};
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
    EXPECT_EQ(media_files::stalledText(), QStringLiteral("The download stalled: nothing arrived for 1.5 s"));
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

TEST_F(MediaDownloadsTest, ALongVideoWaitsInAPrivateUnlinkedFileNotInMemory)
{
    const fake_sidecar::StreamedBody video = fake_sidecar::generateLongVideo(48 * kMiB, 320, 240, 30);
    FakeReply reply;
    reply.contentType = "video/x-msvideo";
    reply.bodyPiece = video.piece;
    reply.bodyLength = video.length;
    MediaStream stream(serve(QStringLiteral("long"), reply), media_files::maxDownloadBytes(),
                       MediaStream::OverLimit::fail);
    qint64 mostInMemory = 0;
    int progressed = 0;
    QObject::connect(&stream, &MediaStream::progressed, [&] {
        ++progressed;
        mostInMemory = std::max(mostInMemory, stream.bytesInMemory());
    });
    // 48 MiB through the sidecar's client, both ends on this thread: the
    // wait follows the bytes, which a busy machine moves slowly.
    ASSERT_TRUE(waitUntilWhileProgressing(
        QStringLiteral("the long video's bytes"), [&] { return stream.isDone(); }, [&] { return stream.received(); }));
    ASSERT_TRUE(stream.failure().isEmpty()) << stream.failure().toStdString();
    EXPECT_EQ(stream.received(), video.length);
    EXPECT_GT(progressed, 0);
    // Nothing but the network's read buffer (and a piece on its way into
    // it) was ever held in memory.
    EXPECT_LE(mostInMemory, 2 * kMiB);
    EXPECT_EQ(stream.bytesInMemory(), 0);

    // The bytes read back as they were sent, from a player's thread too.
    const qint64 offsets[] = {0, video.length / 2 + 12345, video.length - 1000};
    std::vector<QByteArray> read;
    std::thread reader([&] {
        for (const qint64 offset : offsets) {
            stream.seek(offset);
            read.push_back(stream.read(1000));
        }
    });
    reader.join();
    for (size_t i = 0; i < std::size(offsets); ++i)
        EXPECT_EQ(read[i], video.piece(offsets[i], 1000)) << offsets[i];

    // The file has no name anyone could open, in a folder of the user's own.
    const QFileInfo folder(media_files::spoolFolder());
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QDir(folder.filePath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace
} // namespace nuvra_chat::testing
