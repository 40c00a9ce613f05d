// The composer's rules as tables of cases: byte sizes, media kinds, the
// voice transcript rules, the emoji order and rail, and which navigation
// values and reply targets belong to a composer's chat.
#include "core/nuvra_chat_json.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;

// The unit follows from the raw byte count: 1048575 is below 1048576, so it stays in KB, and
// 1023.999 then rounds to "1024 KB". Values below 10 get two decimals, below 100 one, and from 100
// none. TB is the largest unit, so 3 << 50 bytes become 3072 TB.
TEST(ComposerRules, ByteSizesChooseTheUnitBeforeRounding)
{
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {10240, "10.0 KB"},
        {102400, "100 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.00 MB"},
        {2147483648, "2.00 GB"},
        {2147483649, "2.00 GB"},
        {5LL << 40, "5.00 TB"},
        {3LL << 50, "3072 TB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatBytes(bytes), text) << bytes;
    EXPECT_EQ(attachmentTooLargeMessage(), "WhatsApp files must be under 2.00 GB");
}

// A known MIME type wins over the name and ignores letter case, so "a.bin" with IMAGE/JPEG is an
// image. With an empty type the extension decides. A name without a dot is looked up whole, which
// makes "jpg" an image and "noextension" a document. GIF counts as video by either route.
TEST(ComposerRules, MediaKindByMimeTypeThenByExtension)
{
    struct Case {
        QString name, mime, kind;
    };
    const std::vector<Case> cases = {
        {"a.png", "image/png", "image"},
        {"anim.gif", "image/gif", "video"},
        {"a.bin", "IMAGE/JPEG", "image"},
        {"clip", "video/mp4", "video"},
        {"CLIP.MOV", "", "video"},
        {"photo.heic", "", "image"},
        {"x.HEIF", "", "image"},
        {"noextension", "", "document"},
        {"a.gif", "", "video"},
        {"report.pdf", "application/pdf", "document"},
        {"jpg", "", "image"},
        {"a.3gpp", "", "video"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(inferOutgoingMediaKind(c.name, c.mime), c.kind) << c.name.toStdString();
    EXPECT_EQ(attachmentKindLabel("image"), "Photo");
    EXPECT_EQ(attachmentKindLabel("video"), "Video");
    EXPECT_EQ(attachmentKindLabel("document"), "File");
}

// Milliseconds are cut off, not rounded: 61500 gives 01:01. Whole hours drop out, so 3605000 ms,
// an hour and five seconds, reads 00:05.
TEST(ComposerRules, VoiceDurations)
{
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, "00:00"}, {7000, "00:07"}, {60000, "01:00"}, {61500, "01:01"}, {3600000 + 5000, "00:05"}};
    for (const auto &[ms, text] : cases)
        EXPECT_EQ(formatVoiceDuration(ms), text) << ms;
}

// The addition is trimmed, and a blank one leaves the text as it was. A space goes between the two
// unless the text ends in a space or a line break, or a Chinese character stands on either side of
// the join. A tab doesn't count as a separator, so "Hi\t" still gets its space.
TEST(ComposerRules, TranscriptsJoinTheDraft)
{
    struct Case {
        QString text, addition, joined;
    };
    const std::vector<Case> cases = {
        {"", "  hello ", "hello"},
        {"Hi", "   ", "Hi"},
        {"Hi", "there", "Hi there"},
        {"Hi ", "there", "Hi there"},
        {"Hi\n", "there", "Hi\nthere"},
        {QString::fromUtf8("你好"), QString::fromUtf8("世界"), QString::fromUtf8("你好世界")},
        {QString::fromUtf8("你好"), "world", QString::fromUtf8("你好world")},
        {"Hi", QString::fromUtf8("世界"), QString::fromUtf8("Hi世界")},
        {"Hi\t", "there", "Hi\t there"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(joinTranscript(c.text, c.addition), c.joined)
            << c.text.toStdString() << "|" << c.addition.toStdString();
}

// The comma goes when a letter stands before it, white space follows it and the next word is
// exactly "and" or "or" in any letter case. A digit before it ("1, and 2"), a missing space
// ("yes,and") or a longer word ("andy") keeps it. The flag affects the ending punctuation alone:
// with true the comma still goes and the period stays.
TEST(ComposerRules, TranscriptsLoseTheCommaBeforeAndOrAndTheirEndingPunctuation)
{
    struct Case {
        QString text;
        bool keep;
        QString normalized;
    };
    const std::vector<Case> cases = {
        {"Apples, and pears.", false, "Apples and pears"},
        {"red , or blue", false, "red or blue"},
        {"Tea, AND coffee", false, "Tea AND coffee"},
        {"1, and 2", false, "1, and 2"},
        {"yes,and no", false, "yes,and no"},
        {"cats, andy", false, "cats, andy"},
        {"Really?", false, "Really?"},
        {"Hello. ", false, "Hello"},
        {"Apples, and pears.", true, "Apples and pears."},
        {"   ", false, ""},
        {"Sure.", false, "Sure"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalizeVoiceTranscript(c.text, c.keep), c.normalized) << c.text.toStdString();
    // A whole run of periods is removed, and the Chinese full stop counts as one. Question and
    // exclamation marks stay because they carry meaning. Nothing is trimmed here, so "Yes ." keeps
    // its space.
    EXPECT_EQ(stripTerminalVoicePunctuation("Hello..."), "Hello");
    EXPECT_EQ(stripTerminalVoicePunctuation(QString::fromUtf8("你好。")), QString::fromUtf8("你好"));
    EXPECT_EQ(stripTerminalVoicePunctuation("Wait!"), "Wait!");
    EXPECT_EQ(stripTerminalVoicePunctuation("Yes ."), "Yes ");
    // A final "Sure." joined to "Ok", with ending punctuation off and on.
    EXPECT_EQ(joinTranscript("Ok", normalizeVoiceTranscript("Sure.", false)), "Ok Sure");
    EXPECT_EQ(joinTranscript("Ok", normalizeVoiceTranscript("Sure.", true)), "Ok Sure.");
}

TEST(ComposerRules, TheBuiltInEmojisAndTheirDefaultOrder)
{
    const QStringList &all = composerEmojis();
    ASSERT_EQ(all.size(), 94);
    // As many distinct strings as entries means no duplicates, which matters because weights are
    // looked up by the emoji's string.
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 94);
    EXPECT_EQ(all[1], QString::fromUtf16(u"\u2764\uFE0F"));
    EXPECT_EQ(all[53], QString::fromUtf16(u"\u270C\uFE0F"));
    EXPECT_EQ(all[68], QString::fromUtf16(u"\u2600\uFE0F"));
    EXPECT_EQ(all[64], QString::fromUtf16(u"\u2B50"));
    EXPECT_EQ(all[75], QString::fromUtf16(u"\u2615"));
    // The three emojis with U+FE0F are those at 1, 53 and 68; the ones at 64 and 75 go without. A
    // string with the selector and one without are different keys, so adding or dropping it would
    // detach weights already stored.
    int selectors = 0;
    for (const QString &emoji : all)
        selectors += emoji.contains(QChar(0xFE0F)) ? 1 : 0;
    EXPECT_EQ(selectors, 3);
    EXPECT_EQ(orderedComposerEmojis(defaultEmojiWeights()), all) << "no stored weights: the built-in order";
    EXPECT_EQ(orderedComposerEmojis({}), all);
}

TEST(ComposerRules, APickWeighsALittleMoreThanOneAndReordersTheRail)
{
    const QStringList &all = composerEmojis();
    const QDateTime when(QDate(2026, 12, 13), QTime(21, 20, 45), Qt::LocalTime);
    // The digits after "0.0" are the local date and time as year, month, day, hour, minute and
    // second: 2026 12 13 21 20 45. A later pick thus adds slightly more than an earlier one.
    EXPECT_DOUBLE_EQ(composerEmojiTimeFraction(when), 0.020261213212045);

    const QString pray = all[5]; // 0.1 by default
    // A pick adds one plus the time fraction: 0.1 + 1 + 0.0203 = 1.1203, which is what the two
    // bounds below enclose.
    const EmojiWeights once = bumpedEmojiWeights(defaultEmojiWeights(), pray, when);
    EXPECT_GT(once.value(pray), 1.12);
    EXPECT_LT(once.value(pray), 1.13);
    const QStringList ordered = orderedComposerEmojis(once);
    EXPECT_EQ(ordered.indexOf(pray), 4) << "above the crying face (1.1), below the thumbs up (2.1)";
    EXPECT_EQ(ordered.indexOf(all[4]), 5);

    // Any weight above none comes before every emoji without one; the
    // others keep their built-in order.
    const QString last = all[93];
    const QStringList withLast = orderedComposerEmojis({{last, 0.01}});
    EXPECT_EQ(withLast.first(), last);
    EXPECT_EQ(withLast.mid(1), all.mid(0, 93));

    EXPECT_EQ(bumpedEmojiWeights(once, QStringLiteral("🦄"), when), once) << "not a built-in emoji";
}

TEST(ComposerRules, StoredWeightsKeepOnlyBuiltInEmojisWithNumbers)
{
    const QStringList &all = composerEmojis();
    Json stored = Json::object();
    stored[toStd(all[10])] = 7.5;
    stored[toStd(all[0])] = 0.5;
    stored["🦄"] = 9;
    // A number written as a string is refused, not converted. This emoji has no default weight
    // either, so it ends up with no entry at all.
    stored[toStd(all[11])] = "3";
    const auto weights = emojiWeightsFromJson(writeJsonCompact(stored));
    ASSERT_TRUE(weights);
    EXPECT_EQ(weights->value(all[10]), 7.5);
    EXPECT_EQ(weights->value(all[0]), 0.5);
    EXPECT_EQ(weights->value(all[1]), 4.1) << "defaults stay under what was stored";
    EXPECT_FALSE(weights->contains(QStringLiteral("🦄")));
    EXPECT_FALSE(weights->contains(all[11]));

    // Text that isn't JSON, or whose top level isn't an object, gives no value instead of the
    // defaults, so a caller can tell it from an empty store.
    for (const QString &bad : {QStringLiteral("not json"), QStringLiteral("[1,2]"), QStringLiteral("3")})
        EXPECT_FALSE(emojiWeightsFromJson(bad)) << bad.toStdString();

    // What is written reads back the same.
    EXPECT_EQ(emojiWeightsFromJson(emojiWeightsToJson(*weights)), weights);
}

// An emoji takes 32 plus a gap of 6, so a row holds (width + 6) / 38, rounded down and at least
// one: 390 / 38 gives 10 at width 384, and 76 / 38 gives 2 at width 70. The 94 emojis then need 94
// / 10, rounded up, so 10 rows. The height stops growing at five rows, 5 * 32 + 4 * 6 = 184. The
// bottom row is full, so a shorter row, such as the 4 left over at width 384, lies above it.
TEST(ComposerRules, TheRailCutsRowsByWidthWithTheHeaviestRowLast)
{
    const QStringList ordered = orderedComposerEmojis(defaultEmojiWeights());
    struct Case {
        int width;
        int perRow;
        int rows;
        int height;
    };
    const std::vector<Case> cases = {
        {0, 1, 94, 5 * 32 + 4 * 6},
        {-1, 10, 10, 5 * 32 + 4 * 6}, // unknown width counts as 384
        {384, 10, 10, 184},
        {32, 1, 94, 184},
        {70, 2, 47, 184},
        {19 * 38 - 6, 19, 5, 184},
        {47 * 38 - 6, 47, 2, 2 * 32 + 6},
    };
    for (const Case &c : cases) {
        const auto rows = emojiRailRows(ordered, c.width);
        EXPECT_EQ(rows.size(), c.rows) << c.width;
        EXPECT_EQ(rows.last().size(), c.perRow) << c.width;
        EXPECT_EQ(rows.last().first(), ordered.first()) << "the heaviest row is at the bottom";
        EXPECT_EQ(emojiRailHeight(int(rows.size())), c.height) << c.width;
    }
}

// The two checks treat a missing chat in opposite ways. A navigation value needs a selected chat,
// trimmed, that equals the composer's, so a blank on either side fails. A reply applies when
// either side names no chat, but a blank message id makes it no target, even in the right chat.
TEST(ComposerRules, OnlyValuesNamingTheComposersChatAndRepliesOfItApply)
{
    NuvraChatEffectiveNav nav;
    EXPECT_FALSE(navTargetsChat(nav, "a")) << "a value without a chat never seeds a draft";
    nav.selectedChatId = QStringLiteral("  a ");
    EXPECT_TRUE(navTargetsChat(nav, "a"));
    EXPECT_FALSE(navTargetsChat(nav, "b"));
    EXPECT_FALSE(navTargetsChat(nav, ""));

    NuvraChatReplyReference reply{"a", "m1", "s", "Sam", "text", "hi"};
    EXPECT_TRUE(replyAppliesToChat(reply, "a"));
    EXPECT_FALSE(replyAppliesToChat(reply, "b"));
    EXPECT_TRUE(replyAppliesToChat(reply, ""));
    reply.chatId = " ";
    EXPECT_TRUE(replyAppliesToChat(reply, "b")) << "a target without a chat applies everywhere";
    EXPECT_FALSE(replyAppliesToChat(NuvraChatReplyReference{"a", " ", "", "", "", ""}, "a")) << "an empty target";
}
