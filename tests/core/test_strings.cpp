/*
 * Checks the string helpers for trimming, for choosing the first candidate with content, and for
 * shortening by UTF-16 units.
 */
#include "core/nuvra_chat_strings.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_strings
{
using namespace nuvra_chat;

// Only the ends are trimmed; the blank inside "a b" stays.
TEST(Strings, TrimWsRemovesUnicodeWhiteSpaceAndByteOrderMark)
{
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {QStringLiteral("  a b  "), QStringLiteral("a b")},
        {QString(QChar(0xFEFF)) + QStringLiteral("x") + QChar(0x00A0), QStringLiteral("x")},
        {QString(QChar(0x3000)) + QChar(0x2028) + QStringLiteral("\ty\n"), QStringLiteral("y")},
        {QString(QChar(0x200B)) + QStringLiteral("z"), QString(QChar(0x200B)) + QStringLiteral("z")}, // not White_Space
        {QStringLiteral(" \t "), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trimWs(c.input), c.expected) << c.input.toStdString();
}

TEST(Strings, FirstNonEmptyStringSkipsBlankCandidates)
{
    // The blank candidates are skipped, and the chosen one comes back trimmed: " b " gives "b".
    EXPECT_EQ(firstNonEmptyString({QString(), QStringLiteral("  "), QStringLiteral(" b "), QStringLiteral("c")}),
              QStringLiteral("b"));
    EXPECT_EQ(firstNonEmptyString({QStringLiteral(" "), QString()}), QString());
    EXPECT_TRUE(isBlank(QString(QChar(0xFEFF))));
    EXPECT_FALSE(isBlank(QStringLiteral(" a")));
}

TEST(Strings, TruncateNeverSplitsASurrogatePair)
{
    // The emoji takes two UTF-16 units, so the text has five: a, b, the two halves, c.
    const QString text = QStringLiteral("ab") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("c");
    // A cut at 3 would fall between the halves, so the result is one unit shorter than allowed. At
    // 4 the pair fits whole.
    EXPECT_EQ(truncateUtf16(text, 3), QStringLiteral("ab"));
    EXPECT_EQ(truncateUtf16(text, 4), text.left(4));
    EXPECT_EQ(truncateUtf16(text, 10), text);
    EXPECT_EQ(truncateUtf16(text, 0), QString());
}

} // namespace test_strings
