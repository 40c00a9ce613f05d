/*
 * Runs ImageLoader against a fake server and judges it by the size of the picture handed back, the
 * number of requests the server saw and the bytes held in memory. Each fixture test makes its own
 * loader over one temporary folder. Pictures are asked for either with fetch, run to its end by
 * runTask, or with load, whose answer arrives through a callback as long as its ticket is alive.
 * After a load, a test has to wait for that callback before it checks any counts.
 */
#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::fake_sidecar::FakeReply;
using nuvra_chat::fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace
{

// PNG is lossless and the picture has one colour, so a pixel can be compared exactly even after
// scaling. The search through the disk folder also relies on equal arguments giving equal bytes.
QByteArray png(QSize size, QColor color = QColor(40, 120, 200))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The loader is a local of the test body, so it is destroyed before the server and the folder it
// uses, which belong to the fixture.
class ImageLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        server.setReply("GET", QStringLiteral("/media/wide"), FakeReply{200, "image/png", png({400, 200}), false, {}});
    }
    QUrl media(const QString &id, const QString &token = QStringLiteral("tok3n")) const
    {
        return QUrl(server.baseUrl() + QStringLiteral("/media/") + id + QStringLiteral("?token=") + token);
    }
    std::unique_ptr<ImageLoader> loader(qint64 memoryBytes = 64LL * 1024 * 1024) const
    {
        return std::make_unique<ImageLoader>(
            ImageLoader::Settings{.memoryBytes = memoryBytes, .diskFolder = disk.filePath(QStringLiteral("images"))});
    }
    // Counts by path without the query, so requests made with different tokens add up.
    int requestsFor(const QString &id) const { return int(server.requestsTo(QStringLiteral("/media/") + id).size()); }

    FakeSidecarServer server{QStringLiteral("tok3n")};
    QTemporaryDir disk;
};

} // namespace

TEST(ImageLoaderSizes, DecodesToCoverTheTargetWithoutEnlarging)
{
    struct Case {
        QSize source, target, decoded;
    };
    // 400x200 for 100x100 has side ratios 0.25 and 0.5; the larger one covers the target and gives
    // 200x100. For 400x50 the ratios are 1 and 0.25, so the full size stays, as it does for an
    // empty target. Covering 36x36 from 1000x10 takes a factor of 3.6, which would enlarge it.
    const Case cases[] = {
        {{400, 200}, {100, 100}, {200, 100}}, {{400, 200}, {400, 50}, {400, 200}}, {{400, 200}, {800, 800}, {400, 200}},
        {{400, 200}, {}, {400, 200}},         {{1000, 10}, {36, 36}, {3600, 36}},  {{3, 3}, {1, 1}, {1, 1}},
    };
    // boundedTo takes the smaller of each side, which turns the 3600x36 in the table into an
    // expected 1000x10 and leaves the other rows as they are.
    for (const Case &c : cases)
        EXPECT_EQ(ImageLoader::decodeSize(c.source, c.target), c.decoded.boundedTo(c.source))
            << c.source.width() << "x" << c.source.height() << " to " << c.target.width();
    // The token and the fragment are dropped and other query items stay, so a renewed token still
    // finds a picture that is already in memory.
    EXPECT_EQ(ImageLoader::addressKey(QUrl(QStringLiteral("http://h:1/media/a?download=1&token=x#f"))),
              QStringLiteral("http://h:1/media/a?download=1"));
}

TEST_F(ImageLoaderTest, LoadsOnceAndThenServesFromMemory)
{
    const auto images = loader();
    const QImage first = runTask(images->fetch(media(QStringLiteral("wide")), {100, 100}));
    EXPECT_EQ(first.size(), QSize(200, 100));
    EXPECT_EQ(first.pixelColor(10, 10), QColor(40, 120, 200));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 1);
    EXPECT_GT(images->memoryBytes(), 0);

    ASSERT_TRUE(images->cached(media(QStringLiteral("wide")), {100, 100}));
    const QImage again = runTask(images->fetch(media(QStringLiteral("wide"), QStringLiteral("new-token")), {100, 100}));
    EXPECT_EQ(again.size(), QSize(200, 100));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 1);
}

TEST_F(ImageLoaderTest, TransientPicturesStayOutOfMemoryUnlessAKeptLoadSharesThem)
{
    const auto images = loader();
    const QUrl wide = media(QStringLiteral("wide"));
    EXPECT_EQ(runTask(images->fetch(wide, {}, ImageLoader::Retention::Transient)).size(), QSize(400, 200));
    EXPECT_EQ(images->memoryBytes(), 0);
    EXPECT_FALSE(images->cached(wide, {}));

    // A kept load that joins a transient one keeps the picture, and a
    // transient load is then served from memory like any other.
    int done = 0;
    // Both loads start before the event loop runs again, so the second finds the first under way.
    // The tickets are held in variables because a dropped ticket ends its load, and done would
    // never reach 2.
    ImageTicket transient =
        images->load(wide, {}, [&](const ImageResult &) { ++done; }, ImageLoader::Retention::Transient);
    ImageTicket kept = images->load(wide, {}, [&](const ImageResult &) { ++done; });
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 2);
    EXPECT_TRUE(images->cached(wide, {}));
    runTask(images->fetch(wide, {}, ImageLoader::Retention::Transient));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 2);
}

TEST_F(ImageLoaderTest, LoadsOfOneAddressShareOneDownload)
{
    const auto images = loader();
    int done = 0;
    QList<QSize> sizes;
    const auto record = [&](const ImageResult &r) {
        ++done;
        sizes.append(r.image.size());
    };
    // The address decides what is downloaded, the target only how it is decoded. 50x50 has ratios
    // 0.125 and 0.25, hence 100x50; the empty target gives the full 400x200.
    ImageTicket a = images->load(media(QStringLiteral("wide")), {50, 50}, record);
    ImageTicket b = images->load(media(QStringLiteral("wide")), {}, record);
    ImageTicket c = images->load(media(QStringLiteral("wide")), {50, 50}, record);
    ASSERT_TRUE(waitUntil([&] { return done == 3; }));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 1);
    EXPECT_TRUE(sizes.contains(QSize(100, 50)));
    EXPECT_TRUE(sizes.contains(QSize(400, 200)));
}

TEST_F(ImageLoaderTest, FailuresNeverNameTheAddress)
{
    server.setReply("GET", QStringLiteral("/media/gone"), FakeReply{404, "text/plain", "not found", false, {}});
    server.setReply("GET", QStringLiteral("/media/junk"), FakeReply{200, "image/png", "not an image", false, {}});
    const auto images = loader();
    struct Case {
        QString id;
        QString error;
    };
    const Case cases[] = {{QStringLiteral("gone"), QStringLiteral("Could not load the image (HTTP 404)")},
                          {QStringLiteral("junk"), QStringLiteral("The image could not be read")}};
    for (const Case &c : cases) {
        // Empty until the callback runs, which tells a failed load from one still going. It is
        // declared before the ticket, so the ticket is destroyed first and cannot call back into a
        // result that is gone.
        std::optional<ImageResult> result;
        ImageTicket ticket = images->load(media(c.id), {64, 64}, [&](const ImageResult &r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(result->ok());
        EXPECT_EQ(result->error, c.error);
        EXPECT_FALSE(result->error.contains(QStringLiteral("tok3n")));
        EXPECT_FALSE(result->error.contains(QStringLiteral("127.0.0.1")));
    }
    // load reports a failure in its result, while fetch throws it as a StateError.
    EXPECT_THROW(runTask(images->fetch(media(QStringLiteral("gone")), {})), StateError);
}

TEST_F(ImageLoaderTest, NoPictureStaysOnDiskAndOldOnesAreRemoved)
{
    // What an earlier version left: pictures in the clear, and a file of
    // something else beside them.
    const QString folder = disk.filePath(QStringLiteral("images"));
    const auto files = [&folder] { return QDir(folder).entryList(QDir::Files | QDir::Hidden); };
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray picture = png({400, 200});
    for (const auto &[name, bytes] : {std::pair{QStringLiteral("0a1b.img"), picture},
                                      std::pair{QStringLiteral("0a1c.img"), picture},
                                      std::pair{QStringLiteral("notes.txt"), QByteArray("keep me")}}) {
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    const auto images = loader();
    runTask(images->fetch(media(QStringLiteral("wide")), {100, 100}));
    // The old files may still be going when the fetch ends, so this polls the folder.
    ASSERT_TRUE(waitUntil([&] { return files().size() == 1; }));
    EXPECT_EQ(files(), QStringList{QStringLiteral("notes.txt")});
    // Nothing under the folder holds the picture that was shown.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // The server sends the same encoded picture as the one searched for, so a copy stored as
    // received would be found, in a subfolder too.
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(picture)) << it.filePath().toStdString();
    }

    // The next start downloads again (a new token, the same address).
    images->clearMemory();
    const QImage again = runTask(images->fetch(media(QStringLiteral("wide"), QStringLiteral("other")), {}));
    EXPECT_EQ(again.size(), QSize(400, 200));
    EXPECT_EQ(requestsFor(QStringLiteral("wide")), 2);

    // Without anything else in it, the folder goes too.
    ASSERT_TRUE(QFile::remove(QDir(folder).filePath(QStringLiteral("notes.txt"))));
    QFile old(QDir(folder).filePath(QStringLiteral("0a1d.img")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    EXPECT_EQ(ImageLoader::removeOldDiskCache(folder), 1);
    EXPECT_FALSE(QDir(folder).exists());
}

TEST_F(ImageLoaderTest, ADroppedTicketNeverCallsBackAndStopsItsDownload)
{
    server.setReply("GET", QStringLiteral("/media/slow"), FakeReply{200, "image/png", {}, true, {}});
    const auto images = loader();
    bool called = false;
    {
        ImageTicket ticket =
            images->load(media(QStringLiteral("slow")), {10, 10}, [&](const ImageResult &) { called = true; });
        // Waits for the download to start, so that the end of the block drops a ticket whose
        // request is already under way.
        ASSERT_TRUE(waitUntil([&] { return images->pendingDownloads() == 1; }));
    }
    // The event loop has not run since the block ended, so destroying the ticket must itself have
    // removed the load and its download.
    EXPECT_EQ(images->pendingLoads(), 0);
    EXPECT_EQ(images->pendingDownloads(), 0);
    nuvra_chat::testing::drainEvents(100);
    EXPECT_FALSE(called);

    // A ticket of an image already in memory is dropped before its queued
    // answer: no call either.
    runTask(images->fetch(media(QStringLiteral("wide")), {}));
    // The returned ticket is a temporary, destroyed at the end of this statement, before the event
    // loop can deliver anything.
    images->load(media(QStringLiteral("wide")), {}, [&](const ImageResult &) { called = true; });
    nuvra_chat::testing::drainEvents(50);
    EXPECT_FALSE(called);
}

TEST_F(ImageLoaderTest, MemoryStaysWithinItsBoundAndLocalFilesLoad)
{
    // Each decoded 400x200 image takes 320,000 bytes; room for two.
    const auto images = loader(700000);
    // A third picture would bring the total to 960,000 bytes, so from the third round on an older
    // one has to go.
    for (int i = 0; i < 5; ++i) {
        const QString id = QStringLiteral("pic%1").arg(i);
        server.setReply("GET", QStringLiteral("/media/") + id, FakeReply{200, "image/png", png({400, 200}), false, {}});
        runTask(images->fetch(media(id), {}));
        EXPECT_LE(images->memoryBytes(), 700000);
    }
    EXPECT_FALSE(images->cached(media(QStringLiteral("pic0")), {}));
    EXPECT_TRUE(images->cached(media(QStringLiteral("pic4")), {}));

    const QString path = disk.filePath(QStringLiteral("local.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png({30, 60}));
    file.close();
    // 30x60 for 15x15 has ratios 0.5 and 0.25, so it is decoded at 15x30.
    EXPECT_EQ(runTask(images->fetch(QUrl::fromLocalFile(path), {15, 15})).size(), QSize(15, 30));
}
