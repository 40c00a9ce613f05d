/*
 * Checks the value types behind the nav settings: how stored texts are read into enums and context
 * windows, how they are written back, and which time range a window covers. It needs neither a
 * database nor an event loop. The current time is passed in as an argument, so results do not
 * depend on the clock, but they do depend on the process's time zone. Larger groups of inputs sit
 * in tables that a loop runs through, with the input added to the failure message.
 */
#include "model/nuvra_chat_nav_context_window.h"
#include "model/nuvra_chat_nav_enums.h"

#include <gmock/gmock.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_nav_values
{
using namespace nuvra_chat;

namespace
{

// Both the current time and the expected bounds of a case are built here, so the two sides of a
// comparison share the process's time zone.
QDateTime local(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); // no zone: local time
}

TEST(NavEnums, ReadersTrimAndFallBackToTheDefault)
{
    // Surrounding white space is dropped, then the text must match exactly. "Table" with a
    // capital, "more chats" with a space and "ai-only" with a hyphen are all unknown and give the
    // default.
    EXPECT_EQ(detail::aiModeFromWire(" table "), NuvraChatNavAiMode::table);
    EXPECT_EQ(detail::aiModeFromWire("all_ai_chat"), NuvraChatNavAiMode::all);
    EXPECT_EQ(detail::aiModeFromWire("Table"), NuvraChatNavAiMode::all);
    EXPECT_EQ(detail::aiModeFromWire(""), NuvraChatNavAiMode::all);
    EXPECT_EQ(detail::aiScopeFromWire(" more_chats"), NuvraChatNavAiScope::moreChats);
    EXPECT_EQ(detail::aiScopeFromWire("more chats"), NuvraChatNavAiScope::thisChat);
    EXPECT_EQ(detail::replyStyleFromWire("warm\n"), NuvraChatNavReplyStyle::warm);
    EXPECT_EQ(detail::replyStyleFromWire("casual"), NuvraChatNavReplyStyle::likeMe);
    EXPECT_EQ(detail::yardLayoutModeFromWire("ai_only"), NuvraChatNavYardLayoutMode::aiOnly);
    EXPECT_EQ(detail::yardLayoutModeFromWire("ai-only"), NuvraChatNavYardLayoutMode::both);

    // The nullable readers keep "no override" apart from "unreadable override". A null or blank
    // text gives no value, while unknown text that is not blank gives the default, as "nonsense"
    // does below.
    EXPECT_EQ(detail::nullableReplyStyleFromWire(std::nullopt), std::nullopt);
    EXPECT_EQ(detail::nullableReplyStyleFromWire(QStringLiteral("  ")), std::nullopt);
    // A stored "like_me" is an override like any other.
    EXPECT_EQ(detail::nullableReplyStyleFromWire(QStringLiteral("like_me")), NuvraChatNavReplyStyle::likeMe);
    EXPECT_EQ(detail::nullableYardLayoutModeFromWire(QStringLiteral("")), std::nullopt);
    EXPECT_EQ(detail::nullableYardLayoutModeFromWire(QStringLiteral("nonsense")), NuvraChatNavYardLayoutMode::both);
    EXPECT_EQ(detail::nullableAiContextWindowFromWire(QStringLiteral(" \t")), std::nullopt);
    EXPECT_EQ(detail::nullableAiContextWindowFromWire(QStringLiteral("x"))->wire(), "recent10");

    // The wire texts are the form the readers above accept, so changing one would make values
    // already stored under it fall back to the default. toString gives a different form, with the
    // type's name in front.
    EXPECT_EQ(toWire(NuvraChatNavAiScope::moreChats), "more_chats");
    EXPECT_EQ(toWire(NuvraChatNavYardLayoutMode::chatOnly), "chat_only");
    EXPECT_EQ(toWire(NuvraChatNavReplyStyle::likeMe), "like_me");
    EXPECT_EQ(toString(NuvraChatNavAiMode::rephrase), "NuvraChatNavAiMode.rephrase");
    EXPECT_EQ(toString(NuvraChatNavYardLayoutMode::aiOnly), "NuvraChatNavYardLayoutMode.aiOnly");
}

TEST(NavContextWindow, ReadsStoredTexts)
{
    // Reading also normalises. A count that has a preset takes the preset's text (recent_n:20
    // becomes recent20), and others keep the custom form (recent_n:37). Counts above 1000 are cut
    // to 1000, but zero or text that is no number falls back to recent10. Windows defined by time
    // have no count.
    const struct {
        const char *text;
        const char *wire;
        const char *label;
        std::optional<int> count;
    } cases[] = {
        {" days7 ", "days7", "7 days", std::nullopt},      {"recent_n:37", "recent_n:37", "Recent 37", 37},
        {"recent_n: 37 ", "recent_n:37", "Recent 37", 37}, {"recent_n:20", "recent20", "Recent 20", 20},
        {"recent_n:10", "recent10", "Recent 10", 10},      {"recent_n:0", "recent10", "Recent 10", 10},
        {"recent_n:abc", "recent10", "Recent 10", 10},     {"recent_n:5000", "recent_n:1000", "Recent 1000", 1000},
        {"whatever", "recent10", "Recent 10", 10},         {"years2", "years2", "2 years", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto window = NuvraChatNavAiContextWindow::fromWire(QString::fromLatin1(c.text));
        EXPECT_EQ(window.wire(), c.wire) << c.text;
        EXPECT_EQ(window.label(), c.label) << c.text;
        EXPECT_EQ(window.recentCount(), c.count) << c.text;
    }
    // Adding or removing a preset means changing this number as well.
    EXPECT_EQ(NuvraChatNavAiContextWindow::presets().size(), 25u);
    EXPECT_EQ(NuvraChatNavAiContextWindow::fromWire("years10").years(), 10);
    // Building from a number treats zero differently from reading a text: recentN(0) is raised to
    // 1, whereas the stored text recent_n:0 becomes recent10.
    EXPECT_EQ(NuvraChatNavAiContextWindow::recentN(0).wire(), "recent_n:1");
    EXPECT_EQ(NuvraChatNavAiContextWindow::recentN(7).wire(), "recent_n:7");
    // A count with a preset takes the preset's text here too, so a window has the same text
    // whether it was built or read.
    EXPECT_EQ(NuvraChatNavAiContextWindow::recentN(100).wire(), "recent100");
    EXPECT_TRUE(NuvraChatNavAiContextWindow::recentN(7).isCustomRecent());
    EXPECT_TRUE(NuvraChatNavAiContextWindow::fromWire("all").isAll());
    // Equality depends on the value and not on how the window was made.
    EXPECT_EQ(NuvraChatNavAiContextWindow::fromWire("recent_n:37"), NuvraChatNavAiContextWindow::recentN(37));
    EXPECT_EQ(NuvraChatNavAiContextWindow::recentN(37).toString(), "NuvraChatNavAiContextWindow(recent_n:37)");
}

// ctest runs with TZ=Europe/Berlin; summer time began on 30 March 2025 and
// ended on 26 October 2025.
TEST(NavContextWindow, TimeRangesInLocalTime)
{
    // Weeks start on Monday, so Sunday 19 January belongs to the week of the 13th. Stepping back
    // by months or years must not run past a month's end: from 31 March the previous month starts
    // on 1 February, and two years before 29 February 2024 is 28 February 2022 at the same time of
    // day. For the clock change, midnight on 31 March 2025 is 22:00 UTC on the 30th; 24 hours
    // earlier is 22:00 UTC on the 29th, which is 23:00 in Berlin's winter time.
    const struct {
        const char *wire;
        const char *now;
        const char *start; // empty: none
        // Empty means that the window is open towards the future, as with "today" or "days7".
        const char *end;
    } cases[] = {
        {"today", "2025-01-15T10:30:00", "2025-01-15T00:00:00", ""},
        {"yesterday", "2025-01-15T10:30:00", "2025-01-14T00:00:00", "2025-01-15T00:00:00"},
        {"hours24", "2025-01-15T10:30:00", "2025-01-14T10:30:00", ""},
        {"last_month", "2025-01-15T10:30:00", "2024-12-01T00:00:00", "2025-01-01T00:00:00"},
        {"this_month", "2025-01-15T10:30:00", "2025-01-01T00:00:00", ""},
        {"from_last_month", "2025-03-31T08:00:00", "2025-02-01T00:00:00", ""},
        {"this_week", "2025-01-19T23:00:00", "2025-01-13T00:00:00", ""}, // a Sunday
        {"this_week", "2025-01-13T09:00:00", "2025-01-13T00:00:00", ""}, // a Monday
        {"last_week", "2025-01-15T10:30:00", "2025-01-06T00:00:00", "2025-01-13T00:00:00"},
        {"days7", "2025-01-15T10:30:00", "2025-01-08T10:30:00", ""},
        {"this_year", "2025-07-01T12:00:00", "2025-01-01T00:00:00", ""},
        {"last_year", "2025-07-01T12:00:00", "2024-01-01T00:00:00", "2025-01-01T00:00:00"},
        {"years2", "2024-02-29T10:30:00", "2022-02-28T10:30:00", ""},
        // The day and week steps are fixed durations: across the change to
        // summer time they start an hour before local midnight.
        {"yesterday", "2025-03-31T12:00:00", "2025-03-29T23:00:00", "2025-03-31T00:00:00"},
        {"last_week", "2025-03-31T12:00:00", "2025-03-23T23:00:00", "2025-03-31T00:00:00"},
        // Calendar months are not: they start at local midnight.
        {"last_month", "2025-04-15T12:00:00", "2025-03-01T00:00:00", "2025-04-01T00:00:00"},
        {"recent5", "2025-01-15T10:30:00", "", ""},
        {"all", "2025-01-15T10:30:00", "", ""},
    };
    for (const auto &c : cases) {
        const auto range = NuvraChatNavAiContextWindow::fromWire(QString::fromLatin1(c.wire)).timeRange(local(c.now));
        // Turns an empty text into a missing bound, so that "no bound" is compared with an empty
        // optional and not with an invalid date.
        const auto expect = [](const char *text) {
            return *text ? std::optional<QDateTime>(local(text)) : std::nullopt;
        };
        EXPECT_EQ(range.start, expect(c.start)) << c.wire << " at " << c.now;
        EXPECT_EQ(range.end, expect(c.end)) << c.wire << " at " << c.now;
    }
}

TEST(NavContextWindow, MembershipIsStartInclusiveEndExclusive)
{
    const auto now = local("2025-01-15T10:30:00");
    const auto yesterday = NuvraChatNavAiContextWindow::fromWire("yesterday");
    // Seen from 15 January, yesterday runs from midnight on the 14th up to, but not including,
    // midnight on the 15th. That midnight belongs to today, so no timestamp falls into both
    // windows.
    EXPECT_FALSE(yesterday.includesTimestamp(local("2025-01-15T00:00:00"), now));
    EXPECT_TRUE(yesterday.includesTimestamp(local("2025-01-14T00:00:00"), now));
    // The same moment expressed in UTC must give the same answer: moments are compared, not the
    // date and time fields. In Berlin this one reads 22:59:59 UTC.
    EXPECT_TRUE(yesterday.includesTimestamp(local("2025-01-14T23:59:59").toUTC(), now));
    EXPECT_FALSE(yesterday.includesTimestamp(local("2025-01-13T23:59:59"), now));
    // A window that counts messages has no time bounds, so even a timestamp from 1990 is inside.
    // The limit of 20 plays no part in this check.
    EXPECT_TRUE(NuvraChatNavAiContextWindow::fromWire("recent20").includesTimestamp(local("1990-01-01T00:00:00"), now));
    // February's length depends on the year, which is why the years2 case above has to move from
    // the 29th to the 28th.
    EXPECT_EQ(detail::daysInMonth(2024, 2), 29);
    EXPECT_EQ(detail::daysInMonth(2023, 2), 28);
}

} // namespace

} // namespace test_nav_values
