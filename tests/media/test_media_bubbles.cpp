/*
 * Lays out media messages as bubbles, puts them on screen and clicks them, with a fake server
 * delivering the media. The layout tests stop at layoutMediaBubble and compare sizes, texts and
 * symbols. The screen tests add rows to a RowStack, show it, wait until no tile is loading, and
 * then read tile states or click. A click is followed to what it opens: the viewer, the PDF
 * preview, another program or a message to the user. The image loader, media addresses, URL opener
 * and snack bar are shared by the whole process, so a test has to clear or restore what it depends
 * on.
 */
#include "media_test_support.h"

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_addresses.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_layout.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_view.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_viewer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_image_loader.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace nuvra_chat::testing
{
namespace
{

using TileState = MediaBubbleView::TileState;

// The media JSON goes in as raw text, so a test can pass an empty or malformed object. Sender and
// time are fixed, the time in UTC, so that saved screens don't change with the clock or the time
// zone.
NuvraChatMessage made(const QString &id, const QString &type, const QString &mediaJson, const QString &text = {})
{
    NuvraChatMessage message;
    message.id = id;
    message.chatId = QStringLiteral("chat");
    message.type = type;
    message.mediaJson = mediaJson;
    message.text = text;
    message.senderJid = QStringLiteral("491555010001@s.whatsapp.net");
    message.senderDisplayName = QStringLiteral("Ada Quist");
    message.timestamp = QDateTime(QDate(2026, 5, 4), QTime(10, 30), Qt::UTC);
    return message;
}

class MediaBubblesTest : public ::testing::Test
{
protected:
    // The theme is read after the test theme is in place, since the fixture keeps it as a value.
    // Addresses and pictures in memory would otherwise carry over from the test before. The
    // loader's disk cache is not cleared here, which is why the failure test below needs an
    // address of its own.
    void SetUp() override
    {
        useTestTheme();
        theme = TimelineTheme::current();
        MediaAddresses::clear();
        ImageLoader::shared().clearMemory();
    }

    // The inputs hold plain pointers to the message and the group, so both must live until the
    // call returns; a temporary message passed by a caller does. An empty result means the message
    // is not a media bubble. The header is off, so the text counts in the tests concern the body.
    std::optional<nuvra_chat::detail::BubbleParts> layout(const NuvraChatMessage &message, double maxWidth = 400,
                                                          const MessagePointers *grouped = nullptr)
    {
        nuvra_chat::detail::BubbleInputs inputs;
        inputs.message = &message;
        inputs.withHeader = false;
        inputs.maxWidth = maxWidth;
        inputs.grouped = grouped;
        return media::layoutMediaBubble(inputs, ChatMessagesScope(), theme);
    }

    // Keeps the order of the layout's text list, which the document test compares as a whole.
    static QStringList textsOf(const nuvra_chat::detail::BubbleParts &parts)
    {
        QStringList texts;
        for (const BubbleText &text : parts.texts)
            texts << text.document->toPlainText();
        return texts;
    }

    // Qt reports a widget as visible only once its window is shown, so before show() this list is
    // empty. Tests index it in the order in which the rows were added.
    static QList<MediaBubbleView *> viewsOf(QWidget *root)
    {
        QList<MediaBubbleView *> views;
        for (MediaBubbleView *view : root->findChildren<MediaBubbleView *>()) {
            if (view->isVisible())
                views.append(view);
        }
        return views;
    }

    // Failed tiles count as settled, and so does a root without visible views, so callers still
    // check the tile states they expect. Four indexes are asked of each view whatever its kind, so
    // tileState() has to accept an index beyond the view's tiles.
    static bool settled(QWidget *root)
    {
        for (MediaBubbleView *view : viewsOf(root)) {
            for (int i = 0; i < 4; ++i) {
                if (view->tileState(i) == TileState::loading)
                    return false;
            }
        }
        return true;
    }

    TimelineTheme theme;
    MediaServer server;
};

TEST_F(MediaBubblesTest, BubblesLayOutFromTheirMediaJson)
{
    // An empty slot means the bubble has no media part. An empty slotSize or a null shownText
    // leaves that check out for the row.
    struct Case {
        const char *type;
        const char *media;
        const char *text;
        std::optional<MediaSlot::Kind> slot;
        QSizeF slotSize;
        const char *shownText;
    };
    // The sizes show limits at work. At 240 wide, 1920x1080 would be 135 high but 180 is expected,
    // and 600x1200 would be 480 high but 320 is expected. A 300x600 sticker at 180 high would be
    // 90 wide, yet 117 is expected.
    const Case cases[] = {
        {"image", R"({"media_url":"http://h/m","width":1920,"height":1080})", "", MediaSlot::Kind::image,
         QSizeF(240, 180), nullptr},
        {"image", R"({"thumbnail_url":"http://h/t","width":600,"height":1200})", "", MediaSlot::Kind::image,
         QSizeF(240, 320), nullptr},
        {"image", R"({"width":600})", "A caption", std::nullopt, {}, "Image. Unavailable"},
        {"image", R"(not an object)", "", std::nullopt, {}, "Image. Unavailable"},
        {"video", R"({"media_url":"http://h/v","seconds":75})", "", MediaSlot::Kind::video, QSizeF(240, 180), nullptr},
        {"video", R"({})", "", std::nullopt, {}, "No video available"},
        {"sticker", R"({"media_url":"http://h/s","width":300,"height":600})", "", MediaSlot::Kind::sticker,
         QSizeF(117, 180), nullptr},
        {"sticker", R"({})", "", std::nullopt, {}, "No sticker available"},
        {"audio", R"({"media_url":"http://h/a","seconds":45})", "", MediaSlot::Kind::audio, QSizeF(197, 48), nullptr},
        {"document", R"({"media_url":"http://h/d","file_name":"plan.zip"})", "", MediaSlot::Kind::file, {}, "plan.zip"},
        {"document", R"({"mime_type":"application/zip"})", "", std::nullopt, {}, "application/zip"},
        {"album", R"({"album_expected_image_count":3,"album_expected_video_count":1})", "", std::nullopt, {}, "Album"},
    };
    for (const Case &c : cases) {
        const NuvraChatMessage message = made(QStringLiteral("m"), QString::fromLatin1(c.type),
                                              QString::fromUtf8(c.media), QString::fromUtf8(c.text));
        const std::optional<nuvra_chat::detail::BubbleParts> parts = layout(message);
        ASSERT_TRUE(parts) << c.type << c.media;
        EXPECT_EQ(parts->media.has_value(), c.slot.has_value()) << c.type << c.media;
        // A wrong slot has already been reported by the line above; the guard keeps the remaining
        // checks from reading an empty optional.
        if (c.slot && parts->media) {
            EXPECT_EQ(parts->media->kind, *c.slot) << c.media;
            if (!c.slotSize.isEmpty()) {
                EXPECT_EQ(parts->media->rect.size(), c.slotSize) << c.media;
            }
        }
        if (c.shownText) {
            // Looks for one text among several, because a caption or a second line may stand
            // beside it.
            EXPECT_TRUE(textsOf(*parts).contains(QString::fromUtf8(c.shownText)))
                << c.media << textsOf(*parts).join(u'|').toStdString();
        }
    }
    // Without an address the caption follows the unavailable row in a frame
    // of at most 260 px.
    const auto unavailable =
        layout(made(QStringLiteral("m"), QStringLiteral("image"), QStringLiteral("{}"),
                    QStringLiteral("A caption long enough to need more than one line inside the bubble")));
    // The layout was offered 400, so this limit comes from the unavailable frame itself and not
    // from the width passed in.
    EXPECT_LE(unavailable->size.width(), 260);
    EXPECT_EQ(textsOf(*unavailable).size(), 2);
    // A sticker stands without a frame; the album card has none to tap.
    EXPECT_TRUE(
        layout(made(QStringLiteral("s"), QStringLiteral("sticker"), R"({"media_url":"http://h/s"})"))->frameless);
    // The table above looks for the title alone; this count makes sure that one further line
    // stands with it.
    EXPECT_EQ(textsOf(*layout(made(QStringLiteral("a"), QStringLiteral("album"),
                                   R"({"album_expected_image_count":3,"album_expected_video_count":1})")))
                  .size(),
              2);
    // A short file name stays on one line.
    for (const char *name : {"nightjar-plan.pdf", "plan.zip", "Q3-report-final.xlsx", "a-b.txt"}) {
        // Some of these names hold hyphens, where a line may break even without a space. A label
        // given slightly too little width would therefore wrap, and the line count would show it.
        const auto file = layout(made(QStringLiteral("f"), QStringLiteral("document"),
                                      QStringLiteral(R"({"media_url":"http://h/d","file_name":"%1"})").arg(name)));
        ASSERT_TRUE(file && !file->texts.isEmpty()) << name;
        const QTextDocument &label = *file->texts.front().document;
        EXPECT_EQ(label.toPlainText(), QString::fromUtf8(name));
        EXPECT_EQ(label.firstBlock().layout()->lineCount(), 1) << name;
    }
    // A text message is left to the timeline.
    EXPECT_FALSE(layout(made(QStringLiteral("t"), QStringLiteral("text"), {}, QStringLiteral("hi"))));
}

TEST_F(MediaBubblesTest, ADocumentShowsItsSymbolBesideTheNameAndItsSize)
{
    struct Case {
        const char *media;
        QStringList texts;
        char32_t symbol;
    };
    // Sizes are in steps of 1024: 48213 / 1024 is about 47.08, shown as 47.1 KB, and 3145728 is 3
    // x 1024 x 1024, shown as 3.00 MB. 512 stays below the first step and is shown in bytes. The
    // size may come from file_length or from file_size.
    const Case cases[] = {
        {R"({"media_url":"http://h/d","file_name":"plan.pdf","file_length":48213})", {"plan.pdf", "47.1 KB"}, 0xE415},
        {R"({"media_url":"http://h/d","file_name":"plan.zip","file_size":3145728})", {"plan.zip", "3.00 MB"}, 0xE873},
        {R"({"media_url":"http://h/d","file_name":"notes.txt","file_length":512})", {"notes.txt", "512 B"}, 0xE873},
        // No size, or none that is a size: the name alone.
        {R"({"media_url":"http://h/d","file_name":"plan.zip"})", {"plan.zip"}, 0xE873},
        {R"({"media_url":"http://h/d","file_name":"plan.zip","file_length":-4})", {"plan.zip"}, 0xE873},
        {R"({"media_url":"http://h/d","file_name":"plan.zip","file_length":"big"})", {"plan.zip"}, 0xE873},
    };
    for (const Case &c : cases) {
        const auto file = layout(made(QStringLiteral("f"), QStringLiteral("document"), QString::fromUtf8(c.media)));
        ASSERT_TRUE(file) << c.media;
        EXPECT_EQ(textsOf(*file), c.texts) << c.media;
        ASSERT_EQ(file->symbols.size(), 1) << c.media;
        const SymbolGlyph &symbol = file->symbols.front();
        EXPECT_EQ(symbol.codePoint, c.symbol) << c.media;
        // The symbol stands left of the name, inside the part a tap opens.
        const QRectF name = file->texts.front().rect();
        EXPECT_LE(symbol.rect.right(), name.left()) << c.media;
        ASSERT_TRUE(file->media) << c.media;
        EXPECT_TRUE(file->media->rect.contains(symbol.rect)) << c.media;
        EXPECT_TRUE(file->media->rect.contains(name)) << c.media;
        // Narrower than the 400 offered, so a file bubble keeps its own limit.
        EXPECT_LE(file->size.width(), 320) << c.media;
    }
}

TEST_F(MediaBubblesTest, AnAlbumOfImagesAndAVideoShowsTheVideoAsAVideo)
{
    const NuvraChatMessage a = server.message(QStringLiteral("491555010001-m007"));
    const NuvraChatMessage b = server.message(QStringLiteral("491555010001-m008"));
    const NuvraChatMessage video = server.message(QStringLiteral("491555010004-m010"));
    // Checks the fake server's data first: with another type under this id the rest of the test
    // would fail for a misleading reason.
    ASSERT_EQ(video.type, QStringLiteral("video"));
    const MessagePointers grouped = {&video, &b, &a}; // newest first, as the row hands them
    QWidget window;
    window.resize(800, 700);
    auto *stack = new RowStack(420);
    // The window owns the stack and deletes it, and the viewer opened below is looked for under
    // the same window.
    stack->setParent(&window);
    // The row is built from the newest message, with the whole group passed beside it. The group
    // runs video, b, a and the tiles run the other way, so the video ends up at index 2.
    stack->add(rowEntry(video, grouped));
    ASSERT_EQ(stack->layouts.front()->media->kind, MediaSlot::Kind::burst);
    EXPECT_EQ(stack->layouts.front()->media->tiles.size(), 3);
    window.show();
    // value(0) gives null for an empty list where at(0) would assert, so a missing view ends in a
    // plain test failure.
    MediaBubbleView *view = viewsOf(stack).value(0);
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return settled(stack); }));
    // Oldest first; the video's tile shows its thumbnail as its poster.
    EXPECT_EQ(view->tileState(0), TileState::loaded);
    EXPECT_EQ(view->tileState(2), TileState::loaded);
    // The second argument asks for the thumbnail address. The tile must load that one, since the
    // video file itself is not a picture.
    EXPECT_EQ(view->tileUrl(2), server.mediaUrl(video.id, true));
    saveScreen(stack, QStringLiteral("media_burst_with_video"));

    // A tap on the video's tile opens the viewer on the video.
    const QRect videoTile = stack->layouts.front()->media->tiles.at(2).toRect();
    QTest::mouseClick(view, Qt::LeftButton, {}, videoTile.center());
    MediaViewerPage *viewer = nullptr;
    // The page may appear some time after the click, so the wait looks for it again on each round
    // and keeps the pointer once it is found.
    ASSERT_TRUE(waitUntil([&] { return (viewer = window.findChild<MediaViewerPage *>()) != nullptr; }));
    EXPECT_EQ(viewer->current().kind, media::MediaKind::video);
    EXPECT_EQ(viewer->current().message.id, video.id);
}

TEST_F(MediaBubblesTest, EveryKindOnScreen)
{
    const NuvraChatMessage image = server.message(QStringLiteral("491555010001-m007"));
    const NuvraChatMessage tall = server.message(QStringLiteral("491555010001-m008"));
    const NuvraChatMessage video = server.message(QStringLiteral("491555010004-m010"));
    const NuvraChatMessage sticker = server.message(QStringLiteral("491555010004-m011"));
    const NuvraChatMessage voice = server.message(QStringLiteral("491555010002-m008"));
    const NuvraChatMessage pdf = server.message(QStringLiteral("491555010003-m010"));
    const NuvraChatMessage album =
        made(QStringLiteral("album"), QStringLiteral("album"),
             R"({"album_expected_image_count":3,"album_expected_video_count":1})", QStringLiteral("Weekend"));
    const NuvraChatMessage missing =
        made(QStringLiteral("missing"), QStringLiteral("image"), QStringLiteral("{}"), QStringLiteral("Lost one"));
    // The ids say nothing about the kind of message, so the types are checked before the rows are
    // built on them.
    ASSERT_EQ(sticker.type, QStringLiteral("sticker"));
    ASSERT_EQ(voice.type, QStringLiteral("audio"));
    ASSERT_EQ(pdf.type, QStringLiteral("document"));

    RowStack stack(520);
    // The order matters further down: the PDF is the sixth row and is read back as index 5. The
    // album and the image without an address have no media slot and are here for the saved screen.
    for (const NuvraChatMessage *message : {&image, &tall, &video, &sticker, &voice, &pdf, &album, &missing})
        stack.add(rowEntry(*message));
    stack.show();
    ASSERT_TRUE(waitUntil([&] { return settled(&stack); }));
    // File bubbles are left out because their content is a symbol and a label, not a picture to
    // load. The voice message is held to the same loaded state as the pictures.
    for (MediaBubbleView *view : viewsOf(&stack)) {
        if (view->slot()->kind == MediaSlot::Kind::file)
            continue;
        EXPECT_EQ(view->tileState(0), TileState::loaded) << int(view->slot()->kind);
    }
    // The file bubble's label is drawn in the link colour when it opens.
    const auto &pdfRow = *stack.layouts.at(5);
    ASSERT_TRUE(pdfRow.media);
    EXPECT_EQ(pdfRow.media->kind, MediaSlot::Kind::file);
    saveScreen(&stack, QStringLiteral("media_bubbles_every_kind"));
}

TEST_F(MediaBubblesTest, AFailedPictureFallsBackThenShowsTheFailureMarkAndRetries)
{
    const QString thumbnail = server.mediaUrl(QStringLiteral("491555010001-m007"), true);
    const QString broken = server.baseUrl() + QStringLiteral("/media/nothing-here?token=tok");
    // The full address leads nowhere and the thumbnail is served, so a loaded tile proves the
    // fallback. Passing both strings to one arg() call fills them in together, so a percent sign
    // in the first address can't be taken for a placeholder.
    const NuvraChatMessage fallback =
        made(QStringLiteral("f1"), QStringLiteral("image"),
             QStringLiteral(R"({"media_url":"%1","thumbnail_url":"%2"})").arg(broken, thumbnail));
    // An address no earlier test of this process loaded: the disk cache keys
    // by address, and a fake server that got an earlier one's port would
    // otherwise have the picture answered from there.
    const QString flaky = server.mediaUrl(QStringLiteral("491555010001-m008")) + QStringLiteral("&probe=failing");
    // One arg() call replaces both %1 marks, so the picture and its thumbnail share the failing
    // address and no fallback is left.
    const NuvraChatMessage failing = made(QStringLiteral("f2"), QStringLiteral("image"),
                                          QStringLiteral(R"({"media_url":"%1","thumbnail_url":"%1"})").arg(flaky));
    // The reply is set by path, so it also answers the address with the extra probe parameter.
    server.server.setReply("GET", QStringLiteral("/media/491555010001-m008"), {500, "text/plain", "down", false, {}});

    RowStack stack(420);
    stack.add(rowEntry(fallback));
    stack.add(rowEntry(failing));
    stack.show();
    // Waits for the success and for the failure alike, since a failed tile is no longer loading.
    ASSERT_TRUE(waitUntil([&] { return settled(&stack); }));
    const QList<MediaBubbleView *> views = viewsOf(&stack);
    ASSERT_EQ(views.size(), 2);
    EXPECT_EQ(views.at(0)->tileState(0), TileState::loaded);
    EXPECT_EQ(views.at(1)->tileState(0), TileState::failed);
    saveScreen(&stack, QStringLiteral("media_image_fallback_and_failure"));

    // The failure mark is not a dead end: a tap loads the picture again.
    server.server.clearReplies();
    QTest::mouseClick(views.at(1), Qt::LeftButton, {}, views.at(1)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return views.at(1)->tileState(0) == TileState::loaded; }));
    saveScreen(&stack, QStringLiteral("media_image_after_retry"));
}

TEST_F(MediaBubblesTest, DocumentsOpenInThePdfPreviewOrAsAPrivateCopy)
{
    UrlOpener::shared().setSidecar(QUrl(server.baseUrl()), QStringLiteral("tok"));
    QList<QUrl> launched;
    // Records the address instead of starting a program, and returns true to report that the
    // launch worked. It refers to a local list, so it has to be taken out again before the test
    // returns.
    UrlOpener::shared().setLauncher([&launched](const QUrl &url) {
        launched.append(url);
        return true;
    });
    // The desktop has a program for archives, and none for anything else.
    UrlOpener::shared().setHandlerLookup([](const QString &type) {
        return type == QStringLiteral("application/zip") ? QStringLiteral("archives.desktop") : QString();
    });
    const NuvraChatMessage pdf = server.message(QStringLiteral("491555010003-m010"));
    // A document that is no PDF: the served bytes of a picture, named as an archive.
    NuvraChatMessage other = server.message(QStringLiteral("491555010001-m007"));
    other.id = QStringLiteral("doc");
    other.type = QStringLiteral("document");
    // The name tries to climb out of the folder with ../../, while the copy is expected to be
    // called just photos.zip.
    other.mediaJson =
        QStringLiteral(R"({"media_url":"%1","file_name":"../../photos.zip","mime_type":"application/zip"})")
            .arg(server.mediaUrl(QStringLiteral("491555010001-m007")));
    // One of a type nothing opens.
    NuvraChatMessage unknown = other;
    // Copied from the archive document, so it is still of type document. Its JSON gives no MIME
    // type, and the lookup above knows no program for it.
    unknown.id = QStringLiteral("unknown");
    unknown.mediaJson =
        QStringLiteral(R"({"media_url":"%1/media/unknown?token=tok","file_name":"notes.xyz"})").arg(server.baseUrl());

    // Starts from an empty folder and no message on show. Otherwise the folder counts would
    // include older copies, and the wait for a message could end on an old one.
    media_files::removePrivateCopies();
    SnackBarCenter::instance().dismiss();
    QWidget window;
    window.resize(700, 900);
    auto *stack = new RowStack(520);
    stack->setParent(&window);
    stack->add(rowEntry(pdf));
    stack->add(rowEntry(other));
    stack->add(rowEntry(unknown));
    auto *bar = new CustomSnackBarOverlay(&window);
    window.show();
    const QList<MediaBubbleView *> targets = viewsOf(&window);
    ASSERT_EQ(targets.size(), 3);

    QTest::mouseClick(targets.at(1), Qt::LeftButton, {}, targets.at(1)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return !launched.isEmpty(); }));
    // The other program gets a private copy, never the token-bearing address.
    const QUrl opened = launched.front();
    ASSERT_TRUE(opened.isLocalFile());
    const QFileInfo copy(opened.toLocalFile());
    EXPECT_EQ(copy.fileName(), QStringLiteral("photos.zip"));
    // A copy sits in a subfolder of its own, which is why counting the subfolders below counts the
    // copies.
    EXPECT_EQ(QFileInfo(copy.absolutePath()).absolutePath(), media_files::privateCopiesFolder());
    // Group and others may neither read nor write the file, and without the execute bit on its
    // folder they can't reach anything inside it either.
    EXPECT_EQ(copy.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    EXPECT_EQ(QFileInfo(copy.absolutePath()).permissions() & (QFile::ExeGroup | QFile::ExeOther), QFile::Permissions());
    QFile file(copy.absoluteFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes must arrive unchanged even though they are a picture under an archive's name.
    EXPECT_EQ(file.readAll(), server.server.data().media.value(QStringLiteral("491555010001-m007")).bytes);
    // A second click hands on the same copy: no second download, no
    // second copy.
    QTest::mouseClick(targets.at(1), Qt::LeftButton, {}, targets.at(1)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return launched.size() == 2; }));
    EXPECT_EQ(launched.at(1), opened);
    // One request in total also shows that the bubble itself fetched nothing for this document
    // before it was clicked.
    EXPECT_EQ(server.server.requestsTo(QStringLiteral("/media/491555010001-m007")).size(), 1);
    EXPECT_EQ(QDir(media_files::privateCopiesFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);

    // Nothing opens the other type: nothing is downloaded or copied, and
    // the user is told so.
    QTest::mouseClick(targets.at(2), Qt::LeftButton, {}, targets.at(2)->rect().center());
    ASSERT_TRUE(waitUntil([&] { return bool(SnackBarCenter::instance().current()); }));
    EXPECT_EQ(SnackBarCenter::instance().current()->message,
              QStringLiteral("No program on this computer opens notes.xyz"));
    EXPECT_EQ(launched.size(), 2);
    EXPECT_TRUE(server.server.requestsTo(QStringLiteral("/media/unknown")).isEmpty());
    EXPECT_EQ(QDir(media_files::privateCopiesFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    // Waits for the bar to be fully shown, so that the saved screen doesn't catch it halfway
    // through its animation.
    ASSERT_TRUE(waitUntil([&] { return bar->presence() == 1.0; }));
    saveScreen(&window, QStringLiteral("media_document_no_program"));
    SnackBarCenter::instance().dismiss();
    // The return value is the number of copies removed: the archive's single one, after two clicks
    // on it and one on the document that nothing opens.
    EXPECT_EQ(media_files::removePrivateCopies(), 1);

    QTest::mouseClick(targets.at(0), Qt::LeftButton, {}, targets.at(0)->rect().center());
    PdfPreviewScreen *preview = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (preview = window.findChild<PdfPreviewScreen *>()) != nullptr; }));
    // Outside a conversation there is no token to send.
    EXPECT_TRUE(preview->headers().isEmpty());
    // The opener outlives this test, and its launcher refers to the local list above. Empty
    // functions and an empty sidecar put it back for the tests that follow.
    UrlOpener::shared().setLauncher({});
    UrlOpener::shared().setHandlerLookup({});
    UrlOpener::shared().setSidecar(QUrl(), QString());
}

TEST_F(MediaBubblesTest, AStickerOpensAloneInTheViewer)
{
    const NuvraChatMessage sticker = server.message(QStringLiteral("491555010004-m011"));
    QWidget window;
    window.resize(700, 600);
    auto *stack = new RowStack(520);
    stack->setParent(&window);
    stack->add(rowEntry(sticker));
    window.show();
    // The window must already be shown here, because hidden views are not listed.
    MediaBubbleView *view = viewsOf(&window).value(0);
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return view->tileState(0) == TileState::loaded; }));
    // Only the thumbnail is loaded for the bubble when both addresses exist.
    EXPECT_EQ(view->tileUrl(0), server.mediaUrl(sticker.id, true));
    QTest::mouseClick(view, Qt::LeftButton, {}, view->rect().center());
    MediaViewerPage *viewer = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (viewer = window.findChild<MediaViewerPage *>()) != nullptr; }));
    // One item and no gallery load under way: the sticker is shown by itself, without other media
    // of the chat to page through.
    EXPECT_EQ(viewer->items().size(), 1);
    EXPECT_EQ(viewer->current().title, QStringLiteral("sticker.png"));
    EXPECT_FALSE(viewer->isLoadingGallery());
}

} // namespace
} // namespace nuvra_chat::testing
