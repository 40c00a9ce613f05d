/*
 * Checks the chat's media rules (sizes, addresses, times, grids, titles, gallery windows, swipe
 * edges) and the file side of media against fixed expected values. Rule tests build a message from
 * raw JSON with messageWith, or pass plain numbers, and compare what the rule functions return.
 * The gallery tests chain these steps: messages become gallery items, and the items feed share
 * names or a deduplicated window. The file tests write to temporary folders and change
 * process-wide state, namely the path picker of the shared ShareService and XDG_RUNTIME_DIR. Both
 * are put back at the end of their tests so that later tests don't inherit them.
 */
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_share_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nuvra_chat
{
namespace
{

using namespace std::chrono_literals;
using namespace media;

// Every message gets the id "m1", so two results of this helper count as the same message wherever
// ids are compared; the gallery window test sets its own ids for that reason. The JSON is stored
// as given, valid or not, which lets a case pass broken text straight to the parser.
NuvraChatMessage messageWith(const QString &mediaJson, const QString &type = QStringLiteral("image"))
{
    NuvraChatMessage message;
    message.id = QStringLiteral("m1");
    message.type = type;
    message.mediaJson = mediaJson;
    return message;
}

// The width is 240 or maxWidth, whichever is smaller, and the height follows from the ratio after
// clamping. 1920x1080 is about 1.78, is held at 4:3 and gives 240x180; 600x1200 is 0.5, is held at
// 3:4 and gives 240x320.
TEST(MediaRules, PictureSizeFollowsTheClampedRatio)
{
    struct Case {
        const char *media;
        double maxWidth;
        QSizeF size;
    };
    // A missing, zero or negative side, or text that isn't JSON, falls back to the 4:3 box instead
    // of dividing by a bad number. Numbers sent as strings with blanks around them still count, so
    // " 800 " by " 800" is a square.
    const Case cases[] = {
        {R"({"width":1920,"height":1080})", 400, QSizeF(240, 180)},
        {R"({"width":600,"height":1200})", 400, QSizeF(240, 320)},
        {R"({"width":0,"height":100})", 400, QSizeF(240, 180)},
        {R"({"width":100,"height":-5})", 400, QSizeF(240, 180)},
        {R"({"width":100})", 400, QSizeF(240, 180)},
        {R"({"width":" 800 ","height":" 800"})", 400, QSizeF(240, 240)},
        {R"(not json)", 400, QSizeF(240, 180)},
        {R"({"width":800,"height":800})", 150, QSizeF(150, 150)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pictureSize(messageWith(QString::fromUtf8(c.media)), c.maxWidth), c.size) << c.media;
}

// A narrow sticker is not shrunk to its true ratio: 300x600 would be 90 wide at 180 high, but the
// clamp at 0.65 gives 117. Likewise 900x300 gets a height of 133 rather than 60. Without
// dimensions the sticker is a square, still limited by maxWidth.
TEST(MediaRules, StickerSizeKeepsItsLongerSideAt180)
{
    EXPECT_EQ(stickerSize(messageWith(R"({"width":512,"height":512})"), 400), QSizeF(180, 180));
    EXPECT_EQ(stickerSize(messageWith(R"({"width":300,"height":600})"), 400), QSizeF(117, 180));
    EXPECT_EQ(stickerSize(messageWith(R"({"width":900,"height":300})"), 400), QSizeF(180, 133));
    EXPECT_EQ(stickerSize(messageWith(R"({})"), 400), QSizeF(180, 180));
    EXPECT_EQ(stickerSize(messageWith(R"({})"), 100), QSizeF(100, 100));
}

TEST(MediaRules, AddressesFallBackInTheirOrder)
{
    // With nothing but a thumbnail, the media and download addresses stay empty: the thumbnail
    // serves as a preview and is not offered as the file itself. Blanks around the stored address
    // are trimmed.
    const NuvraChatMessage onlyThumb = messageWith(R"({"thumbnail_url":" T "})");
    const NuvraChatResolvedMediaURLs direct = directResolvedMediaURLs(onlyThumb);
    EXPECT_EQ(direct.mediaURL, QString());
    EXPECT_EQ(direct.thumbnailURL, QStringLiteral("T"));
    EXPECT_EQ(direct.downloadURL, QString());
    EXPECT_EQ(inlineImagePreviewURL(direct.mediaURL, direct.thumbnailURL), QStringLiteral("T"));
    // A fallback equal to the address already in use is no fallback, so the result is empty and
    // the same address isn't tried twice.
    EXPECT_EQ(imageFallbackURL(QStringLiteral("T"), QStringLiteral("T")), QString());
    EXPECT_EQ(imageFallbackURL(QStringLiteral("M"), QStringLiteral("T")), QStringLiteral("T"));
    // Downloading prefers its own address and otherwise takes the media address. A download
    // address of blanks counts as absent, which is why the third check opens "M" and not a blank.
    EXPECT_EQ(directResolvedMediaURLs(messageWith(R"({"media_url":"M"})")).downloadURL, QStringLiteral("M"));
    EXPECT_EQ(openableMediaURL(messageWith(R"({"media_url":"M","download_url":"D"})")), QStringLiteral("D"));
    EXPECT_EQ(openableMediaURL(messageWith(R"({"media_url":"M","download_url":" "})")), QStringLiteral("M"));
    // The key keeps the stored text exactly: a blank more is another key.
    EXPECT_NE(messageMediaResolutionKey(messageWith(R"({"a":1})")),
              messageMediaResolutionKey(messageWith(R"({"a":1} )")));
}

TEST(MediaRules, DurationsReadAndFormat)
{
    // Fractions are rounded to the nearest second, so 59.6 reads as 60. Unlike width and height, a
    // duration sent as a string is not converted: "90" reads as 0.
    EXPECT_EQ(mediaSeconds(messageWith(R"({"seconds":42})")), 42);
    EXPECT_EQ(mediaSeconds(messageWith(R"({"seconds":59.6})")), 60);
    EXPECT_EQ(mediaSeconds(messageWith(R"({"seconds":"90"})")), 0);
    const std::pair<int, const char *> durations[] = {
        {5, "0:05"}, {75, "1:15"}, {600, "10:00"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
    for (const auto &[seconds, text] : durations)
        EXPECT_EQ(formatDuration(seconds), QString::fromLatin1(text)) << seconds;
    // Zero yields no text at all instead of "0:00", so a caller has to test the result before
    // using it. The audio clock below differs here: it shows "0:00" for zero and for negative
    // positions.
    EXPECT_FALSE(formatDuration(0));
    EXPECT_EQ(formatAudioTime(0ms), QStringLiteral("0:00"));
    EXPECT_EQ(formatAudioTime(65s), QStringLiteral("1:05"));
    EXPECT_EQ(formatAudioTime(3661s), QStringLiteral("1:01:01"));
    EXPECT_EQ(formatAudioTime(-3s), QStringLiteral("0:00"));
    // The player clock pads minutes to two digits below an hour ("01:05"), where the audio clock
    // writes "1:05". From one hour on it leads with an unpadded hour, as in 3725 s = 1:02:05.
    EXPECT_EQ(formatPlayerTime(3725s), QStringLiteral("1:02:05"));
    EXPECT_EQ(formatPlayerTime(65s), QStringLiteral("01:05"));
    EXPECT_EQ(formatPlayerTime(0s), QStringLiteral("00:00"));
}

TEST(MediaRules, AudioWidthAndWaveform)
{
    // Between the limits the width grows by 23 for each 15 seconds: 174 at 30 s, 197 at 45 s, 220
    // at 60 s. Carried back to 20 s that line would give about 158.7, so the floor of 160 applies;
    // past 60 s the width stays at 220.
    const std::pair<int, double> widths[] = {{0, 160},  {10, 160}, {20, 160}, {30, 174},
                                             {45, 197}, {60, 220}, {600, 220}};
    for (const auto &[seconds, width] : widths)
        EXPECT_NEAR(audioBubbleWidth(seconds), width, 0.5) << seconds;
    // Progress is rounded to the nearest of ten bars, not cut down: 0.04 is 0.4 of a bar and fills
    // none, while 0.05 is half a bar and fills the first.
    EXPECT_EQ(waveformFilledBars(0.04), 0);
    EXPECT_EQ(waveformFilledBars(0.05), 1);
    EXPECT_EQ(waveformFilledBars(1.0), 10);
    // An unknown or zero total counts as no progress, which keeps the division from running on a
    // missing or zero length.
    EXPECT_EQ(playbackProgress(500ms, std::nullopt), 0);
    EXPECT_EQ(playbackProgress(500ms, 0ms), 0);
    EXPECT_DOUBLE_EQ(playbackProgress(500ms, 1000ms), 0.5);
}

TEST(MediaRules, VideoControlsStayInsideTheClip)
{
    // Seeking adds the step to the position and clamps to the clip: 5 s - 10 s stops at 0, and 85
    // s + 10 s = 95 s stops at 90 s.
    EXPECT_EQ(seekTarget(5s, -10s, 90s), 0ms);
    EXPECT_EQ(seekTarget(85s, 10s, 90s), 90s);
    EXPECT_EQ(fractionToDuration(0.5, 0ms), 0ms);
    EXPECT_EQ(fractionToDuration(0.25, 10s), 2500ms);
    // Joining the labels in list order pins both the order of the speeds and their format:
    // trailing zeros are dropped, so 1.0 shows as "1x" and not "1.00x".
    QStringList labels;
    for (double speed : playbackSpeeds())
        labels << speedLabel(speed);
    EXPECT_EQ(labels, (QStringList{"0.5x", "0.75x", "1x", "1.25x", "1.5x", "2x"}));
}

TEST(MediaRules, BurstGridsByCount)
{
    // Tiles are half the width after a gap of 2: (240 - 2) / 2 = 119. A single picture still takes
    // one such tile, not the full width, though the grid itself remains 240 wide.
    const BurstGrid one = burstGrid(1, 400);
    EXPECT_EQ(one.size, QSizeF(240, 119));
    EXPECT_EQ(one.tiles, QList<QRectF>{QRectF(0, 0, 119, 119)});
    const BurstGrid three = burstGrid(3, 400);
    EXPECT_EQ(three.size, QSizeF(240, 240));
    // With three pictures the first fills the left column over both rows. The other two stack on
    // the right, the last starting at 119 + 2 = 121 on both axes.
    EXPECT_EQ(three.tiles.front(), QRectF(0, 0, 119, 240));
    EXPECT_EQ(three.tiles.at(2), QRectF(121, 121, 119, 119));
    // At most four pictures are shown, and overflow counts the rest: 5 - 4 = 1, while exactly four
    // leave 0.
    EXPECT_EQ(burstGrid(5, 400).overflow, 1);
    EXPECT_EQ(burstGrid(4, 400).overflow, 0);
    // A narrow limit shrinks the tiles but keeps the gap: (200 - 2) / 2 = 99, so the second tile
    // starts at 99 + 2 = 101.
    EXPECT_EQ(burstGrid(2, 200).tiles.at(1), QRectF(101, 0, 99, 99));
}

TEST(MediaRules, PdfMessagesAndTitles)
{
    // Either sign is enough: a PDF MIME type, compared without case or outer blanks, or a .pdf
    // ending in any case. The second message has a generic MIME type and the helper's default type
    // "image", so its file name alone decides.
    EXPECT_TRUE(isPdfMessage(messageWith(R"({"mime_type":" Application/PDF "})", "document")));
    EXPECT_TRUE(isPdfMessage(messageWith(R"({"file_name":"scan.PDF","mime_type":"application/octet-stream"})")));
    EXPECT_FALSE(isPdfMessage(messageWith(R"({"file_name":"notes.txt"})", "document")));
    EXPECT_EQ(pdfTitle(QStringLiteral("report.pdf"), 2, 7), QStringLiteral("report.pdf (Page 2/7)"));
    // Without a known page count the page number is left out too, so the title is the bare file
    // name.
    EXPECT_EQ(pdfTitle(QStringLiteral("report.pdf"), 1, std::nullopt), QStringLiteral("report.pdf"));
    EXPECT_EQ(pdfHttpError(404, QStringLiteral("Not Found")), QStringLiteral("Bad state: HTTP 404: Not Found"));
    // A missing reason phrase is printed as the word "null", so the message keeps its shape
    // instead of ending after the colon.
    EXPECT_EQ(pdfHttpError(500, QString()), QStringLiteral("Bad state: HTTP 500: null"));
}

TEST(MediaRules, GalleryItemsAndShareNames)
{
    NuvraChatMessage video = messageWith(R"({"media_url":"V"})", QStringLiteral("video"));
    // With no file name the title comes from the message type, and the share name adds an
    // extension that fits the kind: "Video" becomes "Video.mp4". The download address falls back
    // to the media address.
    const GalleryMedia videoItem = galleryItemFromMessage(video);
    EXPECT_EQ(videoItem.kind, MediaKind::video);
    EXPECT_EQ(videoItem.title, QStringLiteral("Video"));
    EXPECT_EQ(videoItem.downloadURL, QStringLiteral("V"));
    EXPECT_EQ(shareFileName(videoItem), QStringLiteral("Video.mp4"));
    EXPECT_EQ(shareMimeType(videoItem), QStringLiteral("video/mp4"));
    const GalleryMedia named =
        galleryMediaFromMessage(messageWith(R"({"file_name":" beach.png ","mime_type":"image/png"})"),
                                QStringLiteral("Image"), MediaKind::image, QStringLiteral(" P "));
    // The preview passed by the caller and the sender's file name are both trimmed. A name that
    // already has an extension gets no second one; a name of blanks, as in the last check, falls
    // back to the title and gives "Image.jpg".
    EXPECT_EQ(named.previewURL, QStringLiteral("P"));
    EXPECT_EQ(shareFileName(named), QStringLiteral("beach.png"));
    EXPECT_EQ(shareMimeType(named), QStringLiteral("image/png"));
    EXPECT_EQ(shareFileName(galleryItemFromMessage(messageWith(R"({"file_name":"  "})"))), QStringLiteral("Image.jpg"));
}

TEST(MediaRules, GalleryWindowTakesEachMessageOnce)
{
    // Distinct ids are what the window sorts duplicates out by, so each message here gets its own
    // in place of "m1".
    const auto message = [](const char *id) {
        NuvraChatMessage m = messageWith(R"({"media_url":"x"})");
        m.id = QString::fromLatin1(id);
        return m;
    };
    const GalleryMedia seed = galleryItemFromMessage(message("s"));
    // Two empty pages give no window, even though the seed itself is known, so the result must be
    // tested before it is read.
    EXPECT_FALSE(galleryWindowForSeed(seed, {}, {}));
    // The same second can bring the seed and its neighbour in both pages.
    const auto window = galleryWindowForSeed(seed, {message("a"), message("b"), message("s")},
                                             {message("b"), message("s"), message("c")});
    ASSERT_TRUE(window);
    QStringList ids;
    for (const GalleryMedia &item : window->items)
        ids << item.message.id;
    // The pages a, b, s and b, s, c overlap in b and s. The first occurrence wins, which keeps the
    // order a, b, s, c and puts the seed at index 2.
    EXPECT_EQ(ids, (QStringList{"a", "b", "s", "c"}));
    EXPECT_EQ(window->index, 2);
    // Only messages not yet in the window count as fresh: c is already there, so d alone remains.
    EXPECT_EQ(freshGalleryItems(window->items, {message("c"), message("d")}).size(), 1);
}

TEST(MediaRules, ZoomBoundaryAndBackGesture)
{
    // An unknown width, or a scale barely above 1 such as 1.04, is treated as not zoomed: the
    // first flag is off and both edges count as reached.
    EXPECT_EQ(horizontalBoundary(std::nullopt, 2, 0), (HorizontalBoundary{false, true, true}));
    EXPECT_EQ(horizontalBoundary(1000, 1.04, 0), (HorizontalBoundary{false, true, true}));
    // At scale 2 a 1000 wide picture can move from 0 to -1000. Offset 0 is one edge and -999
    // already counts as the other, since a small tolerance absorbs rounding; -500 is at neither.
    EXPECT_EQ(horizontalBoundary(1000, 2, 0), (HorizontalBoundary{true, true, false}));
    EXPECT_EQ(horizontalBoundary(1000, 2, -999), (HorizontalBoundary{true, false, true}));
    EXPECT_EQ(horizontalBoundary(1000, 2, -500), (HorizontalBoundary{true, false, false}));
    EXPECT_EQ(horizontalBoundary(1000, 2.5, -150), (HorizontalBoundary{true, false, false}));
    // With the first argument false the gesture is free. With it true, a missing boundary blocks
    // it and an unzoomed one allows it; for a zoomed picture at offset 0 the last argument
    // decides.
    EXPECT_TRUE(canStartMediaBackGesture(false, std::nullopt, true));
    EXPECT_FALSE(canStartMediaBackGesture(true, std::nullopt, true));
    EXPECT_TRUE(canStartMediaBackGesture(true, HorizontalBoundary{false, true, true}, false));
    EXPECT_TRUE(canStartMediaBackGesture(true, HorizontalBoundary{true, true, false}, true));
    EXPECT_FALSE(canStartMediaBackGesture(true, HorizontalBoundary{true, true, false}, false));
}

// Names come from senders: what the save dialog suggests stays in the folder
// the user picks and shows the extension it has.
TEST(MediaFiles, SuggestedNamesAreMadeSafe)
{
    // Both kinds of slash separate folders, whatever the platform, and only the last part is kept.
    // Invisible and direction-changing characters go as well, since they can make the visible
    // ending differ from the real one. The bell case is split into two literals because \x takes
    // every hex digit after it: joined, "\x07bell" would start with \x07be.
    const struct {
        const char16_t *name;
        const char16_t *suggested;
    } cases[] = {
        {u"photo.png", u"photo.png"},
        {u"../.config/autostart/evil.desktop", u"evil.desktop"},
        {u"/etc/passwd", u"passwd"},
        {u"C:\\Users\\x\\run.bat", u"run.bat"},
        {u"..hidden", u"hidden"},
        {u"line\nbreak\r.txt", u"linebreak.txt"},
        {u"tab\tand\x07"
         u"bell.pdf",
         u"tabandbell.pdf"},
        {u"invoice\u202Efdp.exe", u"invoicefdp.exe"},
        {u"zero\u200Bwidth\u2060.jpg", u"zerowidth.jpg"},
        {u"  spaced name.jpg  ", u"spaced name.jpg"},
        {u"../..", u"media"},
        {u"\u202E", u"media"},
        {u"", u"media"},
        // Trimming and stripping dots uncover each other until nothing is left.
        {u". ..", u"media"},
        {u". \x03.", u"media"},
        {u" . . ", u"media"},
        {u"\u2028..\u00A0.name.txt", u"name.txt"},
        {u"flag\U000E0067\U000E007F.png", u"flag.png"},
        {u"report. ", u"report."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(safeFileName(QString::fromUtf16(c.name), QStringLiteral("media")), QString::fromUtf16(c.suggested))
            << QString::fromUtf16(c.name).toStdString();
    }

    // A name longer than a file system takes (255 UTF-8 bytes) is cut
    // between characters and keeps a short extension.
    const auto repeated = [](const char16_t *part, int times) { return QString::fromUtf16(part).repeated(times); };
    // The limit counts bytes, not characters: ".pdf" leaves 251 bytes, enough for 125 two-byte
    // letters (250), as a 126th would make 256 in all. With ".txt", 62 four-byte emoji fit for the
    // same reason. The 300 letters after "a." are too long to be kept as an extension, so that
    // name is cut at the end like plain text.
    const struct {
        QString name;
        QString suggested;
    } longNames[] = {
        {repeated(u"a", 300) + QStringLiteral(".pdf"), repeated(u"a", 251) + QStringLiteral(".pdf")},
        {repeated(u"\u00E9", 130) + QStringLiteral(".pdf"), repeated(u"\u00E9", 125) + QStringLiteral(".pdf")},
        {repeated(u"\U0001F600", 70) + QStringLiteral(".txt"), repeated(u"\U0001F600", 62) + QStringLiteral(".txt")},
        {repeated(u"\u20AC", 100), repeated(u"\u20AC", 85)},
        {QStringLiteral("a.") + repeated(u"b", 300), QStringLiteral("a.") + repeated(u"b", 253)},
        {repeated(u"x", 255), repeated(u"x", 255)},
        {repeated(u"\u00E9", 128) + QStringLiteral("."), repeated(u"\u00E9", 127) + QStringLiteral(".")},
    };
    for (const auto &c : longNames) {
        const QString safe = safeFileName(c.name, QStringLiteral("media"));
        EXPECT_EQ(safe, c.suggested) << c.name.toStdString();
        EXPECT_LE(safe.toUtf8().size(), 255);
        // Half of a surrogate pair has no UTF-8 form and would come back as a replacement
        // character, so a round trip that changes nothing shows the cut fell between characters.
        EXPECT_EQ(QString::fromUtf8(safe.toUtf8()), safe) << "no character is split";
    }
}

// Without a handler of its own, media is kept through the app's save-as
// service: the bytes land where the user chose, and a dismissed dialog ends
// the share without a file and without an error.
TEST(MediaFiles, ShareKeepsTheFileWhereTheUserChose)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString keptPath = folder.filePath(QStringLiteral("kept.png"));
    std::optional<QString> chosen = keptPath;
    QString suggested;
    // Stands in for the save dialog: it records the suggested name and answers with whatever
    // chosen holds at that moment. Both are captured by reference, so changing chosen later alters
    // the answer without installing a new picker.
    ShareService::shared().setPathPicker([&](QWidget *, ShareFile file) -> QCoro::Task<std::optional<QString>> {
        suggested = file.fileName;
        const std::optional<QString> answer = chosen;
        co_return answer;
    });
    testing::runTask(media_files::share(
        nullptr, {QByteArray("picture bytes"), QStringLiteral("image/png"), QStringLiteral("photo.png")}));
    EXPECT_EQ(suggested, QStringLiteral("photo.png"));
    // A sender's path is never suggested as it is.
    testing::runTask(media_files::share(
        nullptr, {QByteArray("picture bytes"), QStringLiteral("image/png"), QStringLiteral("../../.bashrc")}));
    // The folders are dropped and then the leading dot, so the suggestion is not a hidden file.
    EXPECT_EQ(suggested, QStringLiteral("bashrc"));
    QFile kept(keptPath);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("picture bytes"));

    // An empty answer means the dialog was dismissed.
    chosen = std::nullopt;
    testing::runTask(
        media_files::share(nullptr, {QByteArray("other"), QStringLiteral("image/png"), QStringLiteral("other.png")}));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("other.png"))));
    // The service is shared by the whole process and the picker refers to locals of this test, so
    // it is cleared before they go out of scope.
    ShareService::shared().setPathPicker({});
}

// Copies handed to other programs stay in a private folder of the runtime
// folder (a large one in a private folder on disk), and the app removes them
// all (never anything it did not make).
TEST(MediaFiles, PrivateCopiesLiveInTheRuntimeFolderAndAreAllRemoved)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    // Kept so the variable can be restored at the end. A null array means it was unset, which is
    // not the same as set but empty, hence isNull and not isEmpty below.
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    // Must come before the first call into media_files here, so that the small copies land in the
    // temporary folder and not in the user's real runtime folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString folder = media_files::privateCopiesFolder();
    EXPECT_EQ(folder, QDir(runtime.path()).filePath(QStringLiteral("nuvra_chat-open")));

    const QString first = media_files::writePrivateCopy("first", QStringLiteral("first.pdf"));
    const QString second = media_files::writePrivateCopy("second", QStringLiteral("../second.pdf"));
    // One folder level lies between a copy and the common folder, so the path is stripped twice:
    // first the file name, then that inner folder.
    EXPECT_EQ(QFileInfo(QFileInfo(first).absolutePath()).absolutePath(), folder);
    EXPECT_EQ(QFileInfo(second).fileName(), QStringLiteral("second.pdf"));
    // The mask picks out group entry, entry by others and reading by others; an empty result means
    // none of these is granted.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ExeGroup | QFile::ExeOther | QFile::ReadOther),
              QFile::Permissions());
    // One byte over the limit is enough to send the copy to disk, which keeps large media out of
    // the runtime folder.
    const QString large =
        media_files::writePrivateCopy(QByteArray(media_files::largeCopyBytes() + 1, 'v'), QStringLiteral("large.avi"));
    EXPECT_EQ(QFileInfo(QFileInfo(large).absolutePath()).absolutePath(), media_files::diskCopiesFolder());
    EXPECT_FALSE(media_files::diskCopiesFolder().startsWith(runtime.path()));
    EXPECT_EQ(QFileInfo(media_files::diskCopiesFolder()).permissions() &
                  (QFile::ExeGroup | QFile::ExeOther | QFile::ReadOther),
              QFile::Permissions());
    // Something of someone else's beside them is left alone.
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("kept")));

    // However fresh: a copy lasts only as long as the app that made it.
    EXPECT_EQ(media_files::removePrivateCopies(), 3);
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_FALSE(QFileInfo::exists(large));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("kept"))));

    if (previous.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", previous);
}

} // namespace
} // namespace nuvra_chat
