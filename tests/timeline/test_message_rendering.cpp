/*
 * These tests check how chat text becomes what a reader sees, in three stages: message text to a
 * rich-text document, document and message to a row layout, and layout to a widget drawn for a
 * picture. The document tests call the builder directly and read formats, anchors and plain text
 * back. The row tests go through one helper, which sets up a list, contacts and reactions for a
 * single message and returns its layout, so the fixture's pointers describe just the latest row.
 * Pointer handling is tested apart, with invented times and positions.
 */
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h"
#include "support/nuvra_chat_screen_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "timeline_demo.h"
#include "timeline_test_messages.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// Looks up the first place the needle occurs, ignoring case, and returns the format there. A
// cursor reports the format of the character before it, so the position is moved one past the
// start of the match; at the start itself it would give the format of the text in front. A missing
// needle is recorded as a failure, but the test runs on.
QTextCharFormat formatOf(const QTextDocument &document, const QString &needle)
{
    const QTextCursor found = document.find(needle);
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    // QTextCursor takes a non-const document, hence the cast. The cursor just reads, so the
    // document stays unchanged.
    QTextCursor at(const_cast<QTextDocument *>(&document));
    at.setPosition(found.selectionStart() + 1);
    return at.charFormat();
}

// Gives one "text=href" entry per anchor fragment, in document order. A fragment is a run of
// characters sharing one format, so a link with a single look gives one entry, while a format
// change inside a link would split it into several.
QStringList anchorsOf(const QTextDocument &document)
{
    QStringList anchors;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor())
                anchors.append(it.fragment().text() + QLatin1Char('=') + format.anchorHref());
        }
    }
    return anchors;
}

// Shared inputs for building documents. The style is made from the theme in a member initialiser,
// so the theme has to be declared first.
class MessageRenderingTest : public ::testing::Test
{
protected:
    TimelineTheme theme = testTheme();
    MessageMarkdownStyle style = MessageMarkdownStyle::forTheme(theme, theme.bodyMedium);
    // The resolver gets the digits without the "@". It knows a single number; for others it
    // returns no value, which lets the tests tell a mention shown by name from one that keeps its
    // digits.
    ChatMentionResolver resolver = [](const QString &digits) -> std::optional<QString> {
        if (digits == QLatin1String("4915551111"))
            return QStringLiteral("Bartholomew Longname");
        return std::nullopt;
    };
};

} // namespace

TEST_F(MessageRenderingTest, ChatFormattingBecomesRichText)
{
    // One message carries each kind of inline mark plus two mentions, one the resolver knows and
    // one it doesn't. The plain text proves the marks are gone, and the formats read afterwards
    // prove they were turned into looks and not merely dropped.
    const auto document = buildMessageMarkdownDocument(
        QStringLiteral("*bold* ~gone~ ```mono``` _it_ @4915551111 @12345"), style, resolver);
    EXPECT_EQ(document->toPlainText(), QStringLiteral("bold gone mono it @Bartholomew Longname @12345"));
    EXPECT_EQ(formatOf(*document, QStringLiteral("bold")).fontWeight(), QFont::DemiBold);
    EXPECT_TRUE(formatOf(*document, QStringLiteral("gone")).fontStrikeOut());
    EXPECT_TRUE(formatOf(*document, QStringLiteral("mono")).fontFixedPitch());
    EXPECT_TRUE(formatOf(*document, QStringLiteral("it")).fontItalic());
    // The unknown number keeps its digits yet gets the same colour and weight as the resolved
    // name, so the look of a mention doesn't depend on finding a contact.
    for (const QString &mention : {QStringLiteral("@Bartholomew"), QStringLiteral("@12345")}) {
        const QTextCharFormat format = formatOf(*document, mention);
        EXPECT_EQ(format.foreground().color(), theme.primary) << mention.toStdString();
        EXPECT_EQ(format.fontWeight(), QFont::DemiBold);
    }
    // Inside code a mention stays as typed.
    EXPECT_EQ(buildMessageMarkdownDocument(QStringLiteral("`@4915551111`"), style, resolver)->toPlainText(),
              QStringLiteral("@4915551111"));
    // Soft line breaks are kept; blank text renders nothing.
    EXPECT_EQ(buildMessageMarkdownDocument(QStringLiteral("one\ntwo"), style, resolver)->toRawText(),
              QStringLiteral("one") + QChar::LineSeparator + QStringLiteral("two"));
    // A message of spaces, a tab and a newline must give a document with no content at all, not
    // one with blank lines that would take up height.
    EXPECT_TRUE(buildMessageMarkdownDocument(QStringLiteral(" \n\t "), style, resolver)->isEmpty());
}

TEST_F(MessageRenderingTest, OnlySafeTargetsBecomeLinksAndImagesAreNeverFetched)
{
    // Seven candidates go in and three anchors come out. The refused ones (javascript, file, the
    // app's own scheme) and the image stay as plain text or disappear from the anchor list, which
    // is compared whole, so an extra link would fail the test as surely as a missing one.
    const auto document = buildMessageMarkdownDocument(
        QStringLiteral("[a](https://x.org/p) [b](javascript:alert(1)) [c](file:///etc/passwd) www.y.org "
                       "<mailto:me@x.org> [d](nuvrachat://runtime/start) ![pic](https://tracker.example/p.png)"),
        style, resolver);
    // The bare www address gets an http scheme in the document's anchor, while messageLinkTarget
    // below adds https to the same kind of text. The two expectations differ on purpose of the
    // code as it stands, so changing one doesn't change the other.
    EXPECT_EQ(anchorsOf(*document),
              (QStringList{"a=https://x.org/p", "www.y.org=http://www.y.org", "mailto:me@x.org=mailto:me@x.org"}));
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("pic")));
    // The image's alternative text survives as words. No fragment may carry an image format, since
    // drawing one would make the document ask for the picture's address.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
    }

    // An empty target stands for a refusal. The second row shows the clean-up of an accepted
    // address: surrounding spaces go, scheme and host become lower case, and the path keeps its
    // case.
    const struct {
        const char *href;
        const char *target;
    } targets[] = {
        {"https://x.org", "https://x.org"},
        {" HTTP://X.ORG/a ", "http://x.org/a"},
        {"www.x.org", "https://www.x.org"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"tel:+49123", "tel:+49123"},
        {"javascript:alert(1)", ""},
        {"file:///etc", ""},
        {"ftp://x.org", ""},
        {"relative/path", ""},
        {"http://", ""},
        {"", ""},
    };
    for (const auto &t : targets) {
        const auto url = messageLinkTarget(QString::fromLatin1(t.href));
        // A missing result is turned into a null string, which compares equal to the empty target
        // in the table, so one comparison serves accepted and refused addresses.
        EXPECT_EQ(url ? url->toString() : QString(), QString::fromLatin1(t.target)) << t.href;
    }
}

// A link's text that is itself an address cannot name another place than the
// link opens without the text saying where it goes.
TEST_F(MessageRenderingTest, ALinkWhoseTextNamesAnotherPlaceSaysWhereItGoes)
{
    const struct {
        const char *message;
        const char *shown;
    } cases[] = {
        {"[https://bank.example/login](https://evil.example/phish)", "https://bank.example/login (evil.example)"},
        {"[bank.example](https://evil.example)", "bank.example (evil.example)"},
        {"[a@bank.example](mailto:b@evil.example)", "a@bank.example (b@evil.example)"},
        // The same place, or a text that is no address: nothing to add.
        {"[bank.example/login](https://www.bank.example/login)", "bank.example/login"},
        {"[click here](https://evil.example)", "click here"},
        {"see https://x.org/a and <https://y.org>", "see https://x.org/a and https://y.org"},
        {"[a@bank.example](mailto:a@bank.example)", "a@bank.example"},
        // An address among other words, in punctuation or split by an
        // invisible character counts as well.
        {"[Login at https://bank.example](https://evil.example)", "Login at https://bank.example (evil.example)"},
        {"[Login at bank.example.](https://evil.example)", "Login at bank.example. (evil.example)"},
        {"[your bank (bank.example)](https://evil.example)", "your bank (bank.example) (evil.example)"},
        {"[bank\u200B.example](https://evil.example)", "bank%E2%80%8B.example (evil.example)"},
        {"[log in at bank.example](https://bank.example/login)", "log in at bank.example"},
        {"[mail a@bank.example now](mailto:b@evil.example)", "mail a@bank.example now (b@evil.example)"},
        {"[call +49 151 000](tel:+49999)", "call +49 151 000 (+49999)"},
        {"[+49 (999)](tel:+49999)", "+49 (999)"},
        // Words that merely hold a dot name no place.
        {"[version 2.0, e.g. here](https://x.org)", "version 2.0, e.g. here"},
        // A host that mixes scripts is named in its ASCII form.
        {"[apple.com](https://xn--pple-43d.com)", "apple.com (xn--pple-43d.com)"},
    };
    // The messages are read as UTF-8 because one holds a zero-width space, U+200B, whose bytes E2
    // 80 8B appear as %E2%80%8B in the expected text.
    for (const auto &c : cases) {
        EXPECT_EQ(
            buildMessageMarkdownDocument(QString::fromUtf8(c.message), style, resolver)->toPlainText().toStdString(),
            c.shown)
            << c.message;
    }
    // Hovering shows the host apart from the whole address, without the
    // user part that can dress one host up as another.
    const QString longPath(400, QLatin1Char('a'));
    // A web address gives two lines, host first and the address below, while mailto and tel give a
    // single line without their scheme. The port belongs to the address line alone: bücher.de with
    // port 8080 has just the name on its first line. A mailto query such as the subject is
    // dropped.
    const struct {
        QString target;
        QString tip;
    } tips[] = {
        {QStringLiteral("https://evil.example/phish"), QStringLiteral("evil.example\nhttps://evil.example/phish")},
        {QStringLiteral("https://bank.example@evil.example/x"), QStringLiteral("evil.example\nhttps://evil.example/x")},
        {QStringLiteral("mailto:b@evil.example?subject=Hi"), QStringLiteral("b@evil.example")},
        {QStringLiteral("tel:+49123"), QStringLiteral("+49123")},
        // Direction and invisible characters show as their bytes on every
        // line, so nothing reads reversed or hidden.
        {QStringLiteral("mailto:%E2%80%AEmoc.elgoog@evil.example"), QStringLiteral("%E2%80%AEmoc.elgoog@evil.example")},
        {QStringLiteral("https://evil.example/%D8%9Cgro.knab/%E2%81%A6x%E2%81%A9%E2%80%8E%E2%80%8F"),
         QStringLiteral("evil.example\nhttps://evil.example/%D8%9Cgro.knab/%E2%81%A6x%E2%81%A9%E2%80%8E%E2%80%8F")},
        {QStringLiteral("https://evil.example/a%E2%80%AAb%E2%80%ABc%E2%80%ACd%E2%80%ADe%E2%81%A0%F3%A0%80%81"),
         QStringLiteral(
             "evil.example\nhttps://evil.example/a%E2%80%AAb%E2%80%ABc%E2%80%ACd%E2%80%ADe%E2%81%A0%F3%A0%80%81")},
        {QStringLiteral("tel:+49%E2%80%AE123"), QStringLiteral("+49%E2%80%AE123")},
        // A host whose letters mix scripts shows in its ASCII form, also in
        // a mailbox; a host of one script shows as written.
        {QStringLiteral("https://xn--pple-43d.com/login"),
         QStringLiteral("xn--pple-43d.com\nhttps://xn--pple-43d.com/login")},
        {QStringLiteral("https://xn--80ak6aa92e.com/"),
         QStringLiteral("xn--80ak6aa92e.com\nhttps://xn--80ak6aa92e.com/")},
        {QStringLiteral("mailto:a@xn--pple-43d.com"), QStringLiteral("a@xn--pple-43d.com")},
        {QStringLiteral("https://b%C3%BCcher.de:8080/x?q=1#top"),
         QStringLiteral("b\u00FCcher.de\nhttps://b\u00FCcher.de:8080/x?q=1#top")},
        {QStringLiteral("https://xn--e1afmkfd.xn--p1ai/"),
         QStringLiteral("\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444\n"
                        "https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/")},
    };
    for (const auto &t : tips)
        EXPECT_EQ(linkTargetTip(QUrl(t.target)).toStdString(), t.tip.toStdString()) << t.target.toStdString();
    // The 400 letters of the path would make the tip far longer than the limit of 200 characters.
    // Both the beginning and the end have to survive, so the shortening must take from the middle.
    const QString tip = linkTargetTip(QUrl(QStringLiteral("https://x.example/") + longPath + QStringLiteral("/end")));
    EXPECT_TRUE(tip.startsWith(QStringLiteral("x.example\nhttps://x.example/aaa")));
    EXPECT_TRUE(tip.endsWith(QStringLiteral("aa/end")));
    EXPECT_LT(tip.size(), 200);

    // The note is plain text, not part of the link.
    const auto document =
        buildMessageMarkdownDocument(QStringLiteral("[bank.example](https://evil.example)"), style, resolver);
    // The two searches look at the link's text and at the note after it. Were the note an anchor
    // too, a reader couldn't tell the writer's words from what was added.
    EXPECT_TRUE(formatOf(*document, QStringLiteral("bank.example")).isAnchor());
    EXPECT_FALSE(formatOf(*document, QStringLiteral("(evil.example)")).isAnchor());
    // An address inside a link's text is part of that link, not one of its own.
    const auto nested = buildMessageMarkdownDocument(
        QStringLiteral("[Login at https://bank.example](https://evil.example)"), style, resolver);
    EXPECT_EQ(formatOf(*nested, QStringLiteral("https://bank.example")).anchorHref(),
              QStringLiteral("https://evil.example"));
}

// Walks the blocks once and writes down the special ones in order, so a single list comparison
// checks both that each property was set and that it landed on the right block.
TEST_F(MessageRenderingTest, BlocksListsQuotesRulesAndTables)
{
    const auto document = buildMessageMarkdownDocument(
        QStringLiteral("# Title\n\n> quoted\n\n- a\n- [x] done\n\n1. one\n2. two\n\n---\n\n| h | i |\n|---|---|\n"
                       "| 1 | 2 |\n\nafter"),
        style, resolver);
    QStringList kinds;
    int lists = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        if (format.property(markdown_property::QuoteDepth).toInt() > 0)
            kinds.append(QStringLiteral("quote:") + block.text());
        if (format.property(markdown_property::Rule).toBool())
            kinds.append(QStringLiteral("rule"));
        // This counts blocks that belong to a list, not lists. The items "a", "done", "one" and
        // "two" make 4, although the message holds just one bulleted and one numbered list.
        if (block.textList())
            ++lists;
        if (format.marker() == QTextBlockFormat::MarkerType::Checked)
            kinds.append(QStringLiteral("checked:") + block.text());
    }
    EXPECT_EQ(kinds, (QStringList{"quote:quoted", "checked:done", "rule"}));
    EXPECT_EQ(lists, 4);
    EXPECT_EQ(formatOf(*document, QStringLiteral("Title")).fontWeight(), QFont::DemiBold);
    // The search takes the first "h" in the document. None of the texts before the table contains
    // that letter, so the cursor lands in the header cell; adding one earlier in the message would
    // move it out of the table.
    QTextCursor table = document->find(QStringLiteral("h"));
    ASSERT_NE(table.currentTable(), nullptr);
    EXPECT_EQ(table.currentTable()->columns(), 2);
    // A text document has a block after a table in any case. The paragraph must end up as the last
    // block, with no empty one trailing behind it to add height.
    EXPECT_EQ(document->lastBlock().text(), QStringLiteral("after"));
}

// Feeds press, move and release by hand, with the pointer's id, position and time in milliseconds,
// so no real events or waiting are involved. A release counts as a click when the same pointer was
// pressed, stayed near and came up soon enough.
TEST(TapTracker, TellsClicksFromDragsAndOtherButtons)
{
    using Kind = TapTracker::PointerKind;
    // The rows sit right on the limits: 18 px and 450 ms still count, 18.5 px or 451 ms don't. For
    // the mouse exactly the left button must be down, whereas touch reports no buttons and is
    // accepted without them.
    const struct {
        const char *what;
        Kind kind;
        Qt::MouseButtons buttons;
        double moveBy;
        qint64 releaseAt;
        bool click;
    } cases[] = {
        {"still click", Kind::Mouse, Qt::LeftButton, 0, 100, true},
        {"18 px, 450 ms", Kind::Mouse, Qt::LeftButton, 18, 450, true},
        {"18.5 px", Kind::Mouse, Qt::LeftButton, 18.5, 100, false},
        {"451 ms", Kind::Mouse, Qt::LeftButton, 0, 451, false},
        {"right button", Kind::Mouse, Qt::RightButton, 0, 100, false},
        {"two buttons", Kind::Mouse, Qt::LeftButton | Qt::RightButton, 0, 100, false},
        {"touch without buttons", Kind::Touch, Qt::NoButton, 3, 100, true},
    };
    for (const auto &c : cases) {
        TapTracker tracker;
        tracker.press(1, c.kind, c.buttons, QPointF(10, 10), 1000);
        // The move is along x alone, so the distance equals moveBy: from 10 to 28 is 18 px, the
        // largest that passes.
        tracker.move(1, QPointF(10 + c.moveBy, 10));
        EXPECT_EQ(tracker.release(1, 1000 + c.releaseAt), c.click) << c.what;
    }

    // A second finger takes over; the first one's release does nothing.
    TapTracker touch;
    // The tracker follows one pointer at a time. The press with id 2 replaces id 1, so releasing 1
    // reports no click and must not end the tracking of 2, whose release 20 ms after its own press
    // does count.
    touch.press(1, Kind::Touch, Qt::NoButton, QPointF(), 0);
    touch.press(2, Kind::Touch, Qt::NoButton, QPointF(), 10);
    EXPECT_FALSE(touch.release(1, 20));
    EXPECT_TRUE(touch.release(2, 30));
    touch.press(3, Kind::Touch, Qt::NoButton, QPointF(), 0);
    // A cancelled press is forgotten, so the release that follows is no click even though it is
    // quick and still.
    touch.cancel(3);
    EXPECT_FALSE(touch.release(3, 10));
}

namespace
{

class RowLayoutTest : public MessageRenderingTest
{
protected:
    // Lays one message out as a row of its own.
    std::shared_ptr<const MessageRowLayout> row(const NuvraChatMessage &message, int width, bool expanded = false,
                                                const QList<NuvraChatMessage> &reactions = {}, bool marked = false)
    {
        // The reactions go in first and the message last, because its address is taken with last()
        // further down. Nothing may be appended after that, since growing the list can move its
        // elements.
        auto list = std::make_shared<NuvraChatMessageList>(reactions);
        list->append(message);
        auto contacts = std::make_shared<NuvraChatContactsByJid>();
        NuvraChatContact bart;
        bart.jid = bart.id = kTestPeer;
        bart.fullName = QStringLiteral("Bartholomew Longname");
        // The contact is stored under the test peer's jid. Rows get mention names from these
        // contacts through the scope, not from the resolver that the document tests use.
        contacts->insert(bart.jid, bart);
        scope = ChatMessagesScope(list, contacts, {kTestOwn}, QString(), QStringLiteral("Me"));
        pointers = {&list->last()};
        // The entries are kept in a member because the inputs hold a pointer to the first one.
        // Each call replaces them, so what an earlier call left in the fixture is gone.
        entries = messageTimelineRowEntries(pointers, {kTestOwn});
        MessageRowInputs inputs;
        inputs.entry = &entries.first();
        // The index covers the whole list, and the entry then picks the reactions aimed at its own
        // message. A reaction shows up in a test just when its target id matches the message's id.
        const ReactionIndex index = reactionEventsByTarget(*list);
        inputs.reactions = reactionEventsForRow(entries.first(), index);
        inputs.expanded = expanded;
        inputs.marked = marked;
        inputs.showTimeToggleHint = true;
        auto layout = layoutMessageRow(inputs, scope, theme, width);
        // The estimate is checked merely for being positive; how close it comes to the real height
        // isn't tested here.
        EXPECT_GT(estimateMessageRowHeight(inputs, width), 0);
        // Holds the list after the call returns, so the message addresses in the fixture stay
        // valid until the next call.
        keep = list;
        return layout;
    }

    NuvraChatMessage text(const QString &body, const QString &sender = kTestPeer)
    {
        // The fixed id "m1" is what the reaction in a later test names as its target. The seconds
        // in the time matter as well: the expanded row is expected to show 14:34:56, the local
        // form of this UTC time.
        return testMessage(QStringLiteral("m1"), QStringLiteral("text"), utc("2024-05-10T12:34:56Z"), sender, body);
    }

    ChatMessagesScope scope;
    MessagePointers pointers;
    QList<MessageTimelineRowEntry> entries;
    std::shared_ptr<NuvraChatMessageList> keep;
};

} // namespace

TEST_F(RowLayoutTest, TextBubblesFitTheirTextWithinTheRowsLimits)
{
    // Twenty repeats give 540 characters, enough to wrap at the widest limit of 480 px, so the
    // bubble must be exactly as wide as allowed and the test can compare for equality.
    const QString longText = QString(QStringLiteral("A long message that wraps. ")).repeated(20);
    const struct {
        int width;
        double shortMax;
        double longWidth;
    } widths[] = {
        {200, 132, 132}, // the bubble column never gets less than 132 px
        {420, 330, 330}, // the row minus avatar, gap and far-side room
        {900, 480, 480}, // a text bubble is at most 480 px wide
    };
    // A column is the row width minus 90, held between 132 and 480: 200 gives 110 and so 132, 420
    // gives 330, and 900 gives 810 and so 480. The left edge at 44 is the 36 px avatar plus an 8
    // px gap.
    for (const auto &w : widths) {
        const auto shortRow = row(text(QStringLiteral("Hi")), w.width);
        EXPECT_LE(shortRow->bubbleRect.width(), w.shortMax) << w.width;
        EXPECT_EQ(shortRow->bubbleRect.left(), 44);
        EXPECT_EQ(shortRow->avatarRect, QRectF(0, shortRow->bubbleRect.top(), 36, 36));
        EXPECT_EQ(row(text(longText), w.width)->bubbleRect.width(), w.longWidth) << w.width;
    }

    // Own messages sit on the right with the avatar outermost.
    const auto own = row(text(QStringLiteral("Hi"), kTestOwn), 600);
    EXPECT_TRUE(own->outgoing);
    EXPECT_EQ(own->bubbleRect.right(), 600 - 44);
    EXPECT_EQ(own->avatarRect.right(), 600);

    // The width follows the text as shown: hidden link targets and marks do
    // not widen the bubble; a mention is measured by the name it shows.
    const QString linked = QStringLiteral("[see](https://example.org/a/very/long/path/nobody/reads/here)");
    // Measured as typed, the message would be mostly its address. A bubble under 60 percent of
    // that width shows that the layout measured the short visible word.
    const auto link = row(text(linked), 900);
    EXPECT_LT(link->bubbleRect.width(), QFontMetricsF(theme.bodyMedium.font).horizontalAdvance(linked) * 0.6);
    const auto mention = row(text(QStringLiteral("@4915551111")), 900);
    const double nameWidth = QFontMetricsF(theme.bodyMedium.withWeight(QFont::DemiBold).font)
                                 .horizontalAdvance(QStringLiteral("@Bartholomew Longname"));
    // The 24 px are the padding, 12 on each side. The bubble must hold the name in its semi-bold
    // weight, and may be less than 12 px wider than that, which rules out measuring some other,
    // longer text.
    EXPECT_GE(mention->bubbleRect.width(), nameWidth + 24);
    EXPECT_LT(mention->bubbleRect.width(), nameWidth + 24 + 12);
}

TEST_F(RowLayoutTest, DetailsReactionsAndMarks)
{
    // The same message is laid out closed and expanded. Buttons exist just in the expanded row, so
    // their absence in the first one is part of the check.
    const auto closed = row(text(QStringLiteral("Hi")), 600);
    EXPECT_FALSE(closed->replyButton);
    const auto open = row(text(QStringLiteral("Hi")), 600, true);
    ASSERT_TRUE(open->replyButton && open->copyButton);
    // A two-letter message is much narrower than the button group, so the expanded bubble has to
    // grow to the group's width plus its padding, or the buttons would stick out.
    EXPECT_GE(open->bubbleRect.width(), messageInlineActionGroupWidth(theme) + 24);
    EXPECT_TRUE(open->texts.first().document->toPlainText().contains(QStringLiteral("2024-05-10 14:34:56")));
    EXPECT_TRUE(open->bubbleRect.contains(*open->copyButton));

    NuvraChatMessage message = text(QStringLiteral("Hi"));
    // The reaction names "m1", the id that text() gives. The badge hangs 14 px below the bubble's
    // lower edge and starts 10 px in from its left, so it overlaps the bubble's outline.
    const auto reacted =
        row(message, 600, false,
            {testReaction("r", "m1", QString::fromUtf8("\U0001F44D"), utc("2024-05-10T12:40:00Z"))}, true);
    ASSERT_TRUE(reacted->reactionBadge);
    EXPECT_EQ(reacted->reactionBadge->bottom(), reacted->bubbleRect.bottom() + 14);
    EXPECT_EQ(reacted->reactionBadge->left(), reacted->bubbleRect.left() + 10);
    ASSERT_TRUE(reacted->contextMark);
    EXPECT_EQ(reacted->contextMark->left(), reacted->bubbleRect.right() + 6);

    // Own bubbles sit at the right, so the mark moves to the inner side: its left edge is 21 px
    // before the bubble, where an incoming row has it 6 px after the bubble's right edge.
    const auto ownMarked = row(text(QStringLiteral("Hi"), kTestOwn), 600, false, {}, true);
    EXPECT_EQ(ownMarked->contextMark->left(), ownMarked->bubbleRect.left() - 21);
}

TEST_F(RowLayoutTest, EachBubbleKindAtSeveralWidths)
{
    NuvraChatMessage location = testMessage("l", "location", utc("2024-05-10T12:00:00Z"));
    location.mediaJson = QStringLiteral(
        R"({"location_latitude":47.3,"location_longitude":11.4,"location_name":"Nordkette car park",)"
        R"("location_address":"A very long address that needs more than one line to show, Innsbruck, Austria"})");
    NuvraChatMessage deleted = testMessage("d", "deleted", utc("2024-05-10T12:00:00Z"));
    // Copying the deleted message and adding a quote leaves one difference between the two rows,
    // so a change in width can come from nothing else.
    NuvraChatMessage quoting = deleted;
    quoting.replyToText = QStringLiteral("the quoted words");
    NuvraChatMessage poll = testMessage("p", "poll_creation", utc("2024-05-10T12:00:00Z"));
    NuvraChatMessage image = testMessage("i", "image", utc("2024-05-10T12:00:00Z"));

    for (int width : {220, 420, 900}) {
        // The three panes give columns of 132, 330 and 810 px: 220 minus 90 is 130, which the
        // minimum lifts to 132.
        const double column = std::max(132, width - 90);
        const auto place = row(location, width);
        // The location card's content is limited to 336 px, with 24 px of padding added back, so
        // the bubble may be 132, 330 and 360 px wide in the three panes.
        EXPECT_LE(place->bubbleRect.width(), std::min(336.0, column - 24) + 24) << width;
        ASSERT_TRUE(place->location);
        // In the narrowest pane the texts are cut; wider ones show them whole.
        if (width > 220) {
            EXPECT_EQ(place->texts.at(1).document->toPlainText(), QStringLiteral("Nordkette car park")) << width;
        }

        const auto gone = row(deleted, width);
        EXPECT_LE(gone->bubbleRect.width(), std::min(320.0, column));
        if (width > 220) {
            EXPECT_EQ(gone->texts.last().document->toPlainText(), QStringLiteral("This message was deleted")) << width;
        }
        // A reply preview gives the bubble its whole width.
        EXPECT_EQ(row(quoting, width)->bubbleRect.width(), std::min(320.0, column)) << width;

        const auto other = row(poll, width);
        // The poll's limit is 360 px including padding, so the three panes allow 132, 330 and 360.
        EXPECT_LE(other->bubbleRect.width(), std::min(360.0, column));
        ASSERT_EQ(other->boxes.size(), 1);
        EXPECT_EQ(other->symbols.last().codePoint, 0xE172);

        // Media kinds show their header above the bubble.
        const auto photo = row(image, width);
        ASSERT_TRUE(photo->headerTarget);
        // The header's lower edge must be at least 4 px above the bubble. The 0.01 allows for
        // rounding in floating-point positions.
        EXPECT_LE(photo->headerTarget->bottom() + 4, photo->bubbleRect.top() + 0.01);
        const auto photoOpen = row(image, width, true);
        ASSERT_TRUE(photoOpen->replyButton);
        // For an image the buttons go below the bubble, at least 4 px down, unlike the text
        // bubble, which holds them inside.
        EXPECT_GE(photoOpen->replyButton->top(), photoOpen->bubbleRect.bottom() + 4);
    }
    EXPECT_EQ(row(testMessage("o", "deleted", utc("2024-05-10T12:00:00Z"), kTestOwn), 600)
                  ->texts.last()
                  .document->toPlainText(),
              QStringLiteral("You deleted this message"));
}

namespace
{

// The link's text as the bubble shows it, and whether it reads from left to
// right on screen: each character stands right of the one before it.
struct ShownLink {
    QString text;
    bool leftToRight = false;
};

// Collects the text of the anchor fragments and compares the horizontal cursor positions of
// neighbouring characters. A document without a link gives empty text and false, so a lost link
// fails both expectations of the caller.
ShownLink shownLink(const QTextDocument &document)
{
    ShownLink shown;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isAnchor())
                continue;
            shown.text += fragment.text();
            const QTextLayout *layout = block.layout();
            shown.leftToRight = true;
            // Starting below zero lets a first character at x = 0 count as standing right of the
            // one before.
            double previous = -1;
            for (int i = fragment.position(); i < fragment.position() + fragment.length(); ++i) {
                // A fragment's position counts from the start of the document, while the layout
                // expects one counted from the start of its block.
                const int at = i - block.position();
                // Positions are measured from the line's start, so a link that wrapped would jump
                // back to the left and read as false. The check therefore suits links that fit on
                // one line, as the callers' wide rows allow.
                const double x = layout->lineForTextPosition(at).cursorToX(at);
                shown.leftToRight = shown.leftToRight && x > previous;
                previous = x;
            }
        }
    }
    return shown;
}

} // namespace

// A direction or invisible character cannot make a link's text read as
// another address than it is, neither inside the link nor before it.
TEST_F(RowLayoutTest, ALinksShownTextReadsAsItIs)
{
    // Inside a link the character is replaced by its UTF-8 bytes in percent form, in an address
    // and in a link's text alike: U+202E becomes %E2%80%AE. In the two rows where it stands before
    // the link, the link's text is unchanged and what matters is that it still runs left to right.
    const struct {
        const char *what;
        QString message;
        QString shown;
    } cases[] = {
        {"override in an address", QStringLiteral("https://example.com/\u202Egpj.exe"),
         QStringLiteral("https://example.com/%E2%80%AEgpj.exe")},
        {"embedding and pop", QStringLiteral("https://example.com/\u202Bfdp\u202C.exe"),
         QStringLiteral("https://example.com/%E2%80%ABfdp%E2%80%AC.exe")},
        {"isolate", QStringLiteral("https://example.com/\u2067gpj\u2069.exe"),
         QStringLiteral("https://example.com/%E2%81%A7gpj%E2%81%A9.exe")},
        {"marks", QStringLiteral("https://example.com/a\u200F.b\u061C.c"),
         QStringLiteral("https://example.com/a%E2%80%8F.b%D8%9C.c")},
        {"zero-width space", QStringLiteral("https://example.com/a\u200Bb"),
         QStringLiteral("https://example.com/a%E2%80%8Bb")},
        {"in a link's text", QStringLiteral("[report\u202Efdp.exe](https://example.com/r)"),
         QStringLiteral("report%E2%80%AEfdp.exe")},
        {"written as an entity", QStringLiteral("[report&#x202E;fdp.exe](https://example.com/r)"),
         QStringLiteral("report%E2%80%AEfdp.exe")},
        {"override before the link", QStringLiteral("\u202E[moc.knab](https://example.com/r)"),
         QStringLiteral("moc.knab")},
        {"override before an address", QStringLiteral("\u202E see https://example.com/abc"),
         QStringLiteral("https://example.com/abc")},
        {"plain address", QStringLiteral("https://example.com/photo.jpg"),
         QStringLiteral("https://example.com/photo.jpg")},
    };
    for (const auto &c : cases) {
        const auto layout = row(text(c.message), 900);
        ASSERT_FALSE(layout->texts.isEmpty()) << c.what;
        // The message body is the last text of these rows, after the header.
        const ShownLink link = shownLink(*layout->texts.last().document);
        EXPECT_EQ(link.text.toStdString(), c.shown.toStdString()) << c.what;
        EXPECT_TRUE(link.leftToRight) << c.what;
    }

    // Text around a link keeps its own characters; the link still opens
    // where the message says.
    const auto around = row(text(QStringLiteral("\u202Bnote\u202C https://example.com/\u202Egpj.exe")), 900);
    const QTextDocument &document = *around->texts.last().document;
    EXPECT_TRUE(document.toPlainText().startsWith(QStringLiteral("\u202Bnote\u202C")));
    // Each entry reads "text=href", so the part from the first "=" onwards is the target. With no
    // link at all value(0) gives an empty string, and the comparison fails without reading past
    // the list.
    EXPECT_EQ(anchorsOf(document).value(0).section(QLatin1Char('='), 1),
              QStringLiteral("https://example.com/%E2%80%AEgpj.exe"));

    // The handlers are declared before the widget, which is given their address, so they are
    // destroyed after it. The widget takes its height from the bound layout, so bind comes before
    // resize.
    MessageRowHandlers handlers;
    MessageRowWidget widget(&theme, &handlers);
    widget.bind(row(text(QStringLiteral("Invoice: https://example.com/\u202Egpj.exe")), 600));
    widget.resize(600, int(widget.rowLayout()->height));
    saveScreen(&widget, QStringLiteral("timeline_link_with_direction_override"));
}

// A quote shows the quoted message's chat marks as formatting and its
// mentions as names, as the message itself shows them; collapsed, it is cut
// after the first 60 code points that show, keeping their looks.
TEST_F(RowLayoutTest, AReplyQuoteShowsMarksAsFormatting)
{
    // No message with the id "q1" is in the list, so the quote has to come from the text stored in
    // the reply itself.
    NuvraChatMessage quoting = text(QStringLiteral("Sounds good"));
    quoting.replyToMessageId = QStringLiteral("q1");
    quoting.replyToText = QStringLiteral("Climb on *Saturday* at ```07:30```, ~Sunday~ @4915551111");
    const auto collapsed = row(quoting, 600);
    // In a reply the quote is the row's last text, added after the body. Its 56 visible characters
    // stay under the limit of 60, so nothing is cut here.
    const QTextDocument &quote = *collapsed->texts.last().document;
    EXPECT_EQ(quote.toPlainText(), QStringLiteral("Climb on Saturday at 07:30, Sunday @Bartholomew Longname"));
    EXPECT_EQ(formatOf(quote, QStringLiteral("Saturday")).fontWeight(), QFont::DemiBold);
    EXPECT_TRUE(formatOf(quote, QStringLiteral("07:30")).fontFixedPitch());
    EXPECT_TRUE(formatOf(quote, QStringLiteral("Sunday")).fontStrikeOut());
    EXPECT_EQ(formatOf(quote, QStringLiteral("@Bartholomew")).foreground().color(), theme.primary);
    // Bold text stays in the quote's faded colour and size.
    EXPECT_EQ(formatOf(quote, QStringLiteral("Saturday")).foreground().color(),
              formatOf(quote, QStringLiteral("Climb")).foreground().color());
    EXPECT_EQ(formatOf(quote, QStringLiteral("Saturday")).font().pixelSize(),
              formatOf(quote, QStringLiteral("Climb")).font().pixelSize());
    // The bubble is measured by the quote as shown, marks gone.
    const double withMarks = QFontMetricsF(theme.bodySmall.font)
                                 .horizontalAdvance(QStringLiteral("Climb on *Saturday* at ```07:30```, ~Sunday~ "
                                                                   "@Bartholomew Longname"));
    // The typed quote has ten mark characters: two asterisks, six backticks and two tildes. The
    // bubble must be at least 20 px narrower than a measurement that includes them, padding
    // counted in.
    EXPECT_LT(collapsed->bubbleRect.width(), withMarks + 24 - 20);

    // List items are lines of their own, each with its mark before it.
    quoting.replyToText = QStringLiteral("Plan:\n* meet at ```07:30```\n1. rope");
    EXPECT_EQ(row(quoting, 600)->texts.last().document->toPlainText(),
              QStringLiteral("Plan:\n\u2022 meet at 07:30\n1. rope"));

    quoting.replyToText = QStringLiteral("*Saturday* ") + QString(60, QLatin1Char('x'));
    const auto cut = row(quoting, 600);
    const QString shown = cut->texts.last().document->toPlainText();
    // The asterisks don't count towards the limit. "Saturday " takes 9 of the 60 code points,
    // which leaves 51 of the 60 letters, and the ellipsis comes on top.
    EXPECT_EQ(shown, QStringLiteral("Saturday ") + QString(51, QLatin1Char('x')) + QChar(0x2026));
    EXPECT_EQ(formatOf(*cut->texts.last().document, QStringLiteral("Saturday")).fontWeight(), QFont::DemiBold);

    MessageRowHandlers handlers;
    MessageRowWidget widget(&theme, &handlers);
    // Puts the first quote back, since the picture is meant to show the different marks and not
    // the cut text.
    quoting.replyToText = QStringLiteral("Climb on *Saturday* at ```07:30```, ~Sunday~ @4915551111");
    widget.bind(row(quoting, 600));
    widget.resize(600, int(widget.rowLayout()->height));
    saveScreen(&widget, QStringLiteral("timeline_reply_quote_with_marks"));
}

// A bubble is as wide as its header line (sender, time, the expand mark)
// needs whenever the pane has room, and elides it only when the pane is too
// narrow. In the app's default family here (Noto Sans) some times, a colon
// between certain digits, lay out a pixel wider than the font metrics
// measure them: a bubble sized by the metrics showed "Chiara Vento   22:…".
TEST_F(RowLayoutTest, AHeaderShowsItsTimeWholeWhenThePaneHasRoom)
{
    const QString family = QStringLiteral("Noto Sans");
    ASSERT_TRUE(QFontDatabase::families().contains(family)) << "fonts-noto-core (scripts/bootstrap) is missing";
    ThemeController::instance().setFontFamily(family);
    // Replaces the fixture's theme, which row() reads on each call, so the layouts below use the
    // new family. The check after it stops the test if the theme didn't take it over, as the
    // measurements would then say nothing about this font.
    theme = TimelineTheme::current();
    ASSERT_EQ(theme.metaStyle().font.families().value(0), family);

    // The last row crosses midnight: 22:40 UTC on the 9th is 00:40 on the 10th, and the collapsed
    // header shows the time alone.
    const struct {
        const char *sender;
        const char *utc; // shown in Berlin time, two hours later in May
        const char *shown;
    } cases[] = {
        {"Chiara Vento", "2024-05-10T20:55:00Z", "22:55"},
        {"Chiara Vento", "2024-05-10T12:34:00Z", "14:34"},
        {"Chiara Vento", "2024-05-10T02:44:00Z", "04:44"},
        {"Longname", "2024-05-10T12:34:00Z", "14:34"},
        {"Bartholomew Longname", "2024-05-10T12:34:00Z", "14:34"},
        {"Mia Rautenberg", "2024-05-10T09:11:00Z", "11:11"},
        {"Tobias Fjellström", "2024-05-10T17:08:00Z", "19:08"},
        {"Yvonne Kowalczyk", "2024-05-10T21:47:00Z", "23:47"},
        {"Ana Lucía Ortega", "2024-05-09T22:40:00Z", "00:40"},
    };
    int saved = 0;
    for (const auto &c : cases) {
        // This sender isn't the contact that row() sets up, so the name in the header comes from
        // the message's own display name.
        NuvraChatMessage message =
            testMessage(QStringLiteral("m1"), QStringLiteral("text"), utc(c.utc),
                        QStringLiteral("4915552222@s.whatsapp.net"), QString::fromUtf8("Sounds good \U0001F44D"));
        message.senderDisplayName = QString::fromUtf8(c.sender);
        const QString full = QString::fromUtf8(c.sender) + QStringLiteral("   ") + QString::fromLatin1(c.shown);
        const std::string what = full.toStdString();

        // A wide pane: the header shows whole, the expand mark after it, both
        // inside the bubble's padding.
        const auto wide = row(message, 900);
        ASSERT_FALSE(wide->texts.isEmpty()) << what;
        const QTextDocument &header = *wide->texts.first().document;
        EXPECT_EQ(header.toPlainText().toStdString(), what);
        EXPECT_EQ(header.lineCount(), 1) << what;
        ASSERT_TRUE(wide->headerTarget) << what;
        // Taking the 12 px padding off each side gives the area where text and expand mark have to
        // fit; checking against the bubble's edge would miss a mark that runs into the padding.
        const QRectF content = wide->bubbleRect.adjusted(12, 12, -12, -12);
        EXPECT_LE(wide->texts.first().rect().right(), content.right() + 0.01) << what;
        EXPECT_LE(wide->symbols.first().rect.right(), content.right() + 0.01) << what;

        // The narrowest pane that holds the header as painted (in whole
        // pixels, the expand mark and the bubble's padding beside it, the
        // avatar and the far side's room) shows it whole; a pixel less
        // elides it.
        QTextDocument painted;
        // A text document has a margin of its own by default, which idealWidth() would include. At
        // zero the result is the width of the text alone.
        painted.setDocumentMargin(0);
        painted.setDefaultFont(theme.metaStyle().font);
        painted.setPlainText(full);
        // The sum is the text rounded up, 14 for the expand mark, 24 for padding and 90 for what
        // lies beside the bubble. A header 150.3 px wide needs 151 + 128 = 279; at 278 just 150 px
        // are left for it, so it must be elided.
        const int needed = int(std::ceil(painted.idealWidth())) + 14 + 24 + 90;
        const auto fits = row(message, needed);
        EXPECT_EQ(fits->texts.first().document->toPlainText().toStdString(), what) << needed;
        const QString cut = row(message, needed - 1)->texts.first().document->toPlainText();
        EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << what << " at " << needed - 1 << ": " << cut.toStdString();

        // The counter goes up for each case, and the picture is taken for the second one alone.
        if (saved++ == 1) {
            MessageRowHandlers handlers;
            MessageRowWidget widget(&theme, &handlers);
            widget.bind(fits);
            widget.resize(needed, fits->height);
            saveScreen(&widget, QStringLiteral("timeline_header_time_whole"));
        }
    }

    // A location bubble's header may take the whole width the bubble may
    // have, beyond the width its card's texts are held to.
    NuvraChatMessage place = testMessage(QStringLiteral("l"), QStringLiteral("location"), utc("2024-05-10T12:34:00Z"),
                                         QStringLiteral("4915552222@s.whatsapp.net"));
    place.senderDisplayName = QStringLiteral("Bartholomew Longname-Fitzgerald Hohenstein");
    place.mediaJson = QStringLiteral(R"({"location_latitude":47.3,"location_longitude":11.4,"location_name":"Hut"})");
    const auto located = row(place, 900);
    const QString placeLabel = place.senderDisplayName + QStringLiteral("   14:34");
    EXPECT_EQ(located->texts.first().document->toPlainText().toStdString(), placeLabel.toStdString());
    // The short place name can't widen the bubble, so the long sender name must. A width above 314
    // shows that the header isn't held to the 290 px of the card's texts, and one below 360 that
    // it didn't need the full width allowed.
    EXPECT_GT(located->bubbleRect.width(), 290 + 24);
    EXPECT_LT(located->bubbleRect.width(), 336 + 24);
}
