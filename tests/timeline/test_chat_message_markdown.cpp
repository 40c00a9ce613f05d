#include "utils/nuvra_chat_chat_message_markdown.h"

#include "core/nuvra_chat_strings.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::detail;

namespace
{

QString q(const char16_t *text)
{
    return QString::fromUtf16(text);
}

} // namespace

TEST(ChatMessageMarkdown, ConvertsChatMarksToMarkdown)
{
    const struct {
        const char16_t *input;
        const char16_t *markdown;
    } cases[] = {
        // Pairs of single marks become markdown pairs; doubled ones stay.
        {u"*bold*", u"**bold**"},
        {u"~gone~", u"~~gone~~"},
        {u"**already**", u"**already**"},
        {u"~~already~~", u"~~already~~"},
        {u"a *b* and *c d* e", u"a **b** and **c d** e"},
        {u"  *trimmed*  \n", u"**trimmed**"},
        // A mark after a word character does not open; one before a word
        // character does not close.
        {u"2*3*4", u"2*3*4"},
        {u"*half*way", u"*half*way"},
        {u"x*y* z", u"x*y* z"},
        {u"(*quoted*)", u"(**quoted**)"},
        {u"*b*, then", u"**b**, then"},
        // Bullets, a mark before white space, a mark at the very end.
        {u"* item\n* item two", u"* item\n* item two"},
        {u"a\n* item *b*", u"a\n* item **b**"},
        {u"a * b * c", u"a * b * c"},
        {u"end*", u"end*"},
        {u"*a *b*", u"**a *b**"},
        // Escapes: one backslash keeps the mark, two do not.
        {u"\\*no*", u"\\*no*"},
        {u"\\\\*yes*", u"\\\\**yes**"},
        // Code spans and web addresses are never rewritten.
        {u"`*code*` *b*", u"`*code*` **b**"},
        {u"see https://x.org/*a*b* now", u"see https://x.org/*a*b* now"},
        {u"www.x.org/~a~b.", u"www.x.org/~a~b."},
        {u"*https://x.org*", u"*https://x.org*"},
        {u"(https://x.org/*y*)", u"(https://x.org/*y*)"},
        // Marks of the other kind inside a pair are rewritten by their own pass.
        {u"*a ~b~ c*", u"**a ~~b~~ c**"},
        {u"~a *b* c~", u"~~a **b** c~~"},
        // Monospace: one line without backticks becomes a code span.
        {u"```mono```", u"`mono`"},
        {u"say ```x *y*``` now", u"say `x *y*` now"},
        {u"``````", u"``````"},
        {u"```a\nb```", u"```a\nb```"},
        {u"```a`b```", u"```a`b```"},
        {u"lone ``` mark", u"lone ``` mark"},
        // Inside a fenced block nothing changes; an unclosed fence protects nothing.
        {u"```\n```x```\n```", u"```\n```x```\n```"},
        {u"```js\n*a*\n```\n*b*", u"```js\n*a*\n```\n**b**"},
        {u"```\n*b*", u"```\n**b**"},
        {u"~~~\n```x```\n~~~~", u"~~~\n```x```\n~~~~"},
        // A longer fence that found no closer does not stop a shorter one later.
        {u"````\nx\n```\n*a*\n```\n*b*", u"````\nx\n```\n*a*\n```\n**b**"},
        // Backtick runs pair with a run of their own length only.
        {u"x `` *a* `` *b*", u"x `` *a* `` **b**"},
        {u"x `` *a* ` *b*", u"x `` **a** ` **b**"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeChatMessageMarkdown(q(c.input)), q(c.markdown)) << QString(q(c.input)).toStdString();
}

// Texts of thousands of marks that never pair (or a pair at the far end):
// each mark used to search the rest of the text, so such a message froze the
// window for minutes. The results show the marks are still read right.
TEST(ChatMessageMarkdown, LongTextsOfUnpairedMarksKeepTheirMarks)
{
    const auto repeated = [](const QString &unit, int times) {
        QString text;
        for (int i = 0; i < times; ++i)
            text += unit;
        return text;
    };
    const QString spans = repeated(QStringLiteral("`x` *a "), 10000);
    EXPECT_EQ(normalizeChatMessageMarkdown(spans), trimWs(spans));

    const QString paired = repeated(QStringLiteral("*a "), 20000) + QStringLiteral("b*");
    const QString converted = normalizeChatMessageMarkdown(paired);
    EXPECT_TRUE(converted.startsWith(QStringLiteral("**a *a "))) << converted.left(20).toStdString();
    EXPECT_TRUE(converted.endsWith(QStringLiteral("*a b**")));

    // Opening fences that nothing closes (an info string cannot close).
    const QString fences = repeated(QStringLiteral("```js\n*a*\n"), 10000);
    EXPECT_EQ(normalizeChatMessageMarkdown(fences).count(QStringLiteral("**a**")), 5000);

    const QString backticks = repeated(QStringLiteral("`` *a* "), 10000) + QStringLiteral("``` *a*");
    EXPECT_EQ(normalizeChatMessageMarkdown(backticks).count(QStringLiteral("**a**")), 5001);
}

TEST(ChatMessageMarkdown, TextWithoutMarksIsReturnedAsIs)
{
    const QString text = QString::fromLatin1("plain words, no marks");
    EXPECT_EQ(normalizeChatMessageMarkdown(text).constData(), text.constData());
    EXPECT_EQ(normalizeWhatsAppDelimited(text, QLatin1Char('*'), QStringLiteral("**")).constData(), text.constData());
}

TEST(ChatMessageMarkdown, ProtectedRanges)
{
    const struct {
        const char16_t *input;
        TextRanges ranges;
    } cases[] = {
        {u"a `b` c", {{2, 5}}},
        {u"``a`b``", {{0, 7}}},
        {u"\\`a` `b`", {{3, 6}}},
        {u"`open only", {}},
        {u"go to https://x.org/a.", {{6, 21}}},
        {u"HTTP://X.ORG, www.y.de)", {{0, 12}, {14, 22}}},
        {u"(see www.a.b/c)!", {{5, 14}}},
        {u"http://\u4E2Dx", {}},
        {u"www.a\u3002b", {{0, 5}}},
        {u"https://a'b", {{0, 9}}},
        {u"www.x `https://y.z`", {{0, 5}, {6, 19}, {7, 19}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(protectedInlineRanges(q(c.input)), c.ranges) << QString(q(c.input)).toStdString();

    EXPECT_EQ(fencedCodeRanges(QStringLiteral("a\n   ```x\ncode\n  ````  \nb")), (TextRanges{{2, 23}}));
    EXPECT_EQ(fencedCodeRanges(QStringLiteral("    ```\nx\n```")), (TextRanges{}));
    EXPECT_EQ(fencedCodeRanges(QStringLiteral("```\nx\n``")), (TextRanges{}));
    EXPECT_EQ(fencedCodeRanges(QStringLiteral("~~~\n```\n~~~")), (TextRanges{{0, 11}}));

    const TextRanges ranges = {{2, 4}, {6, 8}};
    EXPECT_FALSE(insideRanges(1, ranges));
    EXPECT_TRUE(insideRanges(2, ranges));
    EXPECT_FALSE(insideRanges(4, ranges));
    EXPECT_TRUE(insideRanges(7, ranges));
    EXPECT_FALSE(insideRanges(8, ranges));
}

TEST(ChatMessageMarkdown, ResolvesMentionsInThePlainForm)
{
    const ChatMentionResolver resolver = [](const QString &digits) -> std::optional<QString> {
        if (digits == QLatin1String("4915550101"))
            return QStringLiteral("  Ada  ");
        if (digits == QLatin1String("12345"))
            return QStringLiteral("Five");
        if (digits == QLatin1String("123456789012345"))
            return QStringLiteral("Fifteen");
        if (digits == QLatin1String("99999"))
            return QStringLiteral("  ");
        return std::nullopt;
    };
    const struct {
        const char16_t *input;
        const char16_t *plain;
    } cases[] = {
        {u" hi @4915550101! ", u"hi @Ada!"},
        {u"@12345 and @4915550101", u"@Five and @Ada"},
        {u"@1234 is too short", u"@1234 is too short"},
        {u"@1234567890123456", u"@Fifteen6"},
        {u"@777777 unknown", u"@777777 unknown"},
        {u"@99999 blank name", u"@99999 blank name"},
        {u"`@12345` stays", u"`@12345` stays"},
        {u"https://x.org/@12345 stays, @12345 not", u"https://x.org/@12345 stays, @Five not"},
        {u"*@12345*", u"*@Five*"},
        {u"mail a@12345", u"mail a@Five"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plainChatMessageText(q(c.input), resolver), q(c.plain)) << QString(q(c.input)).toStdString();

    EXPECT_EQ(plainChatMessageText(QStringLiteral(" @12345 "), nullptr), QStringLiteral("@12345"));
    const QString unresolved = QString::fromLatin1("@777777");
    EXPECT_EQ(resolveMentions(unresolved, resolver).constData(), unresolved.constData());
}
