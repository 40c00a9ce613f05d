// The routine's value types and texts.

#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_model.h"

#include <gmock/gmock.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_routine_model
{
using namespace nuvra_chat;
using ::testing::ElementsAre;

namespace
{

// Builds wall-clock time in the machine's own zone. The label test works in any zone, but the
// freshness test compares against fixed UTC texts and so needs a zone one hour ahead of UTC on
// that March date.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

} // namespace

TEST(RoutineConfig, AnythingUnreadableIsTheDefaultDailyNineOClockRoutine)
{
    // One field of the wrong type voids the whole configuration rather than just that field: a
    // numeric title also resets schedule and instruction. The loop covers blank text, valid JSON
    // that is not an object, truncated JSON and wrongly typed members.
    for (const char *text : {"", "  \n", "[1,2]", "null", "{\"title\":", R"({"title": 5})", R"({"instruction": [1]})",
                             R"({"schedule_kind": 2})"})
        EXPECT_EQ(NuvraChatRoutineConfig::fromJsonString(QString::fromUtf8(text)), NuvraChatRoutineConfig()) << text;
    // The same text that fromJsonString turns into the default makes fromJson throw, so callers of
    // the object form have to handle the error themselves.
    EXPECT_THROW(NuvraChatRoutineConfig::fromJson(parseJson(std::string_view(R"({"title": 5})"))), JsonTypeError);
}

TEST(RoutineConfig, ListsKeepTheirUsableElements)
{
    // Lists are more lenient than plain fields, because a bad element is dropped and its
    // neighbours stay. Of the four times, the text "480" goes and the number 480 stays, leaving
    // 600, 480 and -30. No range check happens here either, which is why -30 and weekday 9
    // survive.
    const auto config = NuvraChatRoutineConfig::fromJsonString(QStringLiteral(
        R"({"schedule_kind":" Weekly ","schedule_times":[600.9,"480",480,-30.5],"schedule_weekdays":[0,9],)"
        R"("schedule_month_days":"1,2","skip_dates":[" 2024-05-01 ","",3,null],"title":null})"));
    EXPECT_EQ(config.scheduleKind, NuvraChatRoutineScheduleKind::weekly);
    EXPECT_THAT(config.scheduleTimes, ElementsAre(600, 480, -30)) << "not sorted, not deduplicated, cut toward zero";
    EXPECT_THAT(config.scheduleWeekdays, ElementsAre(0, 9)) << "the repository drops them when it saves";
    // A text where a list belongs counts as an empty list and is not split at its comma.
    EXPECT_TRUE(config.scheduleMonthDays.isEmpty());
    EXPECT_THAT(config.skipDates, ElementsAre(QStringLiteral("2024-05-01")));
    // A null title reads as empty, unlike a numeric one, which would have reset everything.
    EXPECT_EQ(config.title, QString());

    // Times are minutes after midnight, so 540 is 9:00. A routine needs at least one time, so an
    // empty list, a missing key and a list whose elements were all dropped end at that same
    // default.
    for (const char *times : {R"({"schedule_times":[]})", R"({})", R"({"schedule_times":["9"]})"})
        EXPECT_THAT(NuvraChatRoutineConfig::fromJsonString(QString::fromUtf8(times)).scheduleTimes, ElementsAre(540));
    EXPECT_EQ(nuvraChatScheduleKindFromWire(QStringLiteral("yearly")), NuvraChatRoutineScheduleKind::daily);
    EXPECT_EQ(nuvraChatScheduleKindFromWire(QStringLiteral("MONTHLY")), NuvraChatRoutineScheduleKind::monthly);
}

TEST(RoutineConfig, TheJsonFormKeepsItsKeyOrderAndReadsBack)
{
    // Compared as exact text, so renaming, reordering or leaving out a key fails here. Empty
    // fields are written too.
    EXPECT_EQ(NuvraChatRoutineConfig().toJsonString(),
              QStringLiteral(R"({"title":"","source_mode":"general","instruction":"","context_window":"recent10",)"
                             R"("reply_style":"like_me","table_id":"","table_name":"","schedule_kind":"daily",)"
                             R"("schedule_times":[540],"schedule_weekdays":[],"schedule_month_days":[],)"
                             R"("skip_dates":[],"timezone":""})"));
    // Most fields get a value other than their default, so one lost in writing or reading shows up
    // as a difference.
    NuvraChatRoutineConfig config;
    config.title = QStringLiteral("Stand-up");
    config.sourceMode = QStringLiteral("table");
    config.tableId = QStringLiteral("table-1");
    config.scheduleKind = NuvraChatRoutineScheduleKind::monthly;
    config.scheduleTimes = {540, 1080};
    config.scheduleMonthDays = {1, 15};
    config.skipDates = {QStringLiteral("2024-12-25")};
    config.timezone = QStringLiteral("Europe/Berlin");
    EXPECT_EQ(NuvraChatRoutineConfig::fromJsonString(config.toJsonString()), config);
}

TEST(RoutineTexts, LabelsAndTitles)
{
    struct Case {
        const char *mode;
        const char *label;
    };
    // Modes are matched after trimming and without regard to case; an unknown or empty mode falls
    // back to General.
    for (const Case &c : {Case{"summary", "Summary"}, Case{" REPLY ", "Reply"}, Case{"Table", "Table"},
                          Case{"rephrase", "General"}, Case{"", "General"}})
        EXPECT_EQ(nuvraChatRoutineTypeLabel(QString::fromLatin1(c.mode)), QLatin1String(c.label)) << c.mode;
    EXPECT_EQ(nuvraChatRoutineScheduledTitle(QStringLiteral("summary")), QStringLiteral("Scheduled Summary Task"));
    // A count of 0 leaves the number out of the title instead of printing it.
    EXPECT_EQ(nuvraChatRoutineStackTitle(QStringLiteral("table"), 0), QStringLiteral("All Table Tasks"));
    EXPECT_EQ(nuvraChatRoutineStackTitle(QStringLiteral("reply"), 3), QStringLiteral("All 3 Reply Tasks"));
}

TEST(RoutineTexts, DescriptionClipAndNotificationBody)
{
    // A written instruction wins even in table mode, with its runs of spaces and line breaks
    // folded into single spaces. The table name is used when the instruction is blank, and the
    // general sentence when both are.
    EXPECT_EQ(nuvraChatRoutineDescription(QStringLiteral("  Sum up\n\n the   week "), QStringLiteral("table"),
                                          QStringLiteral("Tasks")),
              QStringLiteral("Sum up the week"));
    EXPECT_EQ(nuvraChatRoutineDescription(QStringLiteral(" "), QStringLiteral(" TABLE "), QStringLiteral("  Tasks ")),
              QStringLiteral("Maintain table: Tasks"));
    EXPECT_EQ(nuvraChatRoutineDescription({}, QStringLiteral("table"), QStringLiteral(" ")),
              QStringLiteral("Runs on a schedule in this chat."));

    struct Clip {
        const char *text;
        int max;
        QString expected;
    };
    // A limit of 0 or below means no cut. The ellipsis comes on top of the limit: "abcdef" at 5
    // gives five letters plus the mark. A space left at the cut is removed first, so "abc defgh"
    // at 4 becomes "abc" and the mark, while text exactly as long as the limit stays whole.
    for (const Clip &c : {Clip{"  one \n\n two\t three  ", 0, "one two three"}, Clip{"abcdef", 5, "abcde\u2026"},
                          Clip{"abc defgh", 4, "abc\u2026"}, Clip{"abcde", 5, "abcde"}, Clip{"abc", -1, "abc"}})
        EXPECT_EQ(nuvraChatRoutineClip(QString::fromUtf8(c.text), c.max), c.expected) << c.text;

    // The status is the last argument but comes first in the body. A blank chat name disappears
    // along with its separator, and an empty description is replaced by the invitation to open the
    // app.
    EXPECT_EQ(nuvraChatRoutineNotificationBody({}, {}, QStringLiteral("Open App")),
              QStringLiteral("Open App \u00b7 Open Nuvra Chat to review this routine."));
    EXPECT_EQ(nuvraChatRoutineNotificationBody(QStringLiteral(" Team "), QStringLiteral("Maintain table: Tasks"),
                                               QStringLiteral("Completed")),
              QStringLiteral("Completed \u00b7 Team \u00b7 Maintain table: Tasks"));
}

TEST(RoutineTexts, NextRunLabel)
{
    struct Case {
        QDateTime now;
        std::optional<QDateTime> time;
        const char *label;
    };
    const QDateTime wednesday = local(2024, 3, 13, 12);
    // Days are compared as local calendar dates, so 08:00 is still "Today" at noon and a UTC value
    // is converted first. Up to six days ahead a weekday name is enough; on the seventh, 20 March,
    // it would be Wednesday again, so the full date appears. Past days get the full date too, as
    // does 2 January seen from 30 December, although it is three days off.
    const std::vector<Case> cases = {
        {wednesday, std::nullopt, "No upcoming run"},
        {wednesday, local(2024, 3, 13, 18, 5), "Today 18:05"},
        {wednesday, local(2024, 3, 13, 8).toUTC(), "Today 08:00"},
        {wednesday, local(2024, 3, 14, 9), "Tomorrow 09:00"},
        {wednesday, local(2024, 3, 16, 9), "Sat 09:00"},
        {wednesday, local(2024, 3, 19, 23, 59), "Tue 23:59"},
        {wednesday, local(2024, 3, 20, 9), "2024-03-20 09:00"},
        {wednesday, local(2024, 3, 12, 9), "2024-03-12 09:00"},
        {local(2024, 12, 30, 12), local(2025, 1, 2, 9), "2025-01-02 09:00"},
    };
    for (const Case &c : cases) {
        // The label reads the current time through the installed clock. The clock is declared
        // before its scope guard, so it is still alive when the guard is destroyed.
        ManualClock clock(c.now);
        ScopedClock useClock(clock);
        EXPECT_EQ(nuvraChatNextRunLabel(c.time), QLatin1String(c.label)) << c.label;
    }
}

TEST(RoutineFreshness, TheJsonNamesOnlyWhatIsKnown)
{
    // The due time and the chat's update time are left unset, and their keys are missing from the
    // output rather than null. The reason is trimmed and the milliseconds are kept.
    NuvraChatRoutineFreshness blocked;
    blocked.checkedAt = QDateTime(QDate(2024, 3, 13), QTime(11, 0, 0, 250), Qt::UTC);
    blocked.reason = QStringLiteral("  Chat data is not available locally. ");
    EXPECT_EQ(
        writeJsonCompact(blocked.toJson()),
        QStringLiteral(
            R"({"can_run":false,"checked_at":"2024-03-13T11:00:00.250Z","reason":"Chat data is not available locally."})"));

    // The initializer order differs from the JSON order: due time, chat update and check time go
    // in, while checked_at comes out first. A blank reason is left out like an unset time.
    NuvraChatRoutineFreshness fine{true, local(2024, 3, 13, 9), local(2024, 3, 13, 11, 50), local(2024, 3, 13, 12),
                                   " "};
    EXPECT_EQ(writeJsonCompact(fine.toJson()),
              QStringLiteral(R"({"can_run":true,"checked_at":"2024-03-13T11:00:00.000Z",)"
                             R"("due_at":"2024-03-13T08:00:00.000Z","chat_updated_at":"2024-03-13T10:50:00.000Z"})"));
}

} // namespace test_routine_model
