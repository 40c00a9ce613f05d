// When a routine is next due, in Berlin local time (the tests run with
// TZ=Europe/Berlin: summer time starts on 31 March 2024 and ends on 27
// October 2024).

#include "data/ai/routines/nuvra_chat_routine_repository.h"

#include <gmock/gmock.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_routine_due_time
{
using namespace nuvra_chat;
using ::testing::ElementsAre;

namespace
{

using Kind = NuvraChatRoutineScheduleKind;

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// Names one instant where the local clock repeats or skips an hour: 02:30 on 27 October 2024 is
// both 00:30 and 01:30 UTC.
QDateTime utc(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC);
}

// One row of the table below, filled in field order. Times are minutes after midnight, so 540 is
// 09:00 and 1080 is 18:00; weekdays run from 1 for Monday to 7 for Sunday. An empty expected value
// means that no slot is found.
struct Case {
    const char *what;
    Kind kind;
    QList<int> times;
    QList<int> weekdays;
    QList<int> monthDays;
    QStringList skipDates;
    QDateTime reference;
    std::optional<QDateTime> expected;
};

} // namespace

TEST(RoutineDueTime, ScheduleListsAreNormalised)
{
    // Times are clamped to 0..1439 and lose duplicates but keep their order: 1500 becomes 1439, -5
    // becomes 0 and the second 540 goes.
    EXPECT_THAT(detail::normalizeRoutineTimes({1500, -5, 540, 540, 1439}), ElementsAre(1439, 0, 540));
    // Days out of range are dropped, not clamped, and the rest is sorted without duplicates: 9 and
    // 0 go, and 7, 1, 1 become 1, 7.
    EXPECT_THAT(detail::normalizeRoutineWeekdays({7, 1, 1, 9, 0}), ElementsAre(1, 7));
    EXPECT_THAT(detail::normalizeRoutineMonthDays({31, 0, 15, 15, 32}), ElementsAre(15, 31));
}

// The clock changes are the hardest rows. On 31 March 2024 the clock goes from 02:00 to 03:00, so
// the slot at minute 150, 02:30, is expected at 01:30 UTC, which is 03:30 summer time. On 27
// October a reference of 00:45 UTC is 02:45 in the first pass of the repeated hour; a second 02:30
// is still ahead, but the slot expected is 02:30 on the 28th.
TEST(RoutineDueTime, TheFirstSlotStrictlyAfterTheReference)
{
    // 13 March 2024 is a Wednesday.
    const std::vector<Case> cases = {
        {"before today's slot", Kind::daily, {540}, {}, {}, {}, local(2024, 3, 13, 8, 59), local(2024, 3, 13, 9)},
        {"exactly at the slot", Kind::daily, {540}, {}, {}, {}, local(2024, 3, 13, 9), local(2024, 3, 14, 9)},
        {"inside the slot's minute",
         Kind::daily,
         {540},
         {},
         {},
         {},
         local(2024, 3, 13, 9, 0, 30),
         local(2024, 3, 14, 9)},
        {"a later time today", Kind::daily, {540, 1080}, {}, {}, {}, local(2024, 3, 13, 12), local(2024, 3, 13, 18)},
        {"times clamped and sorted",
         Kind::daily,
         {1500, -5, 540},
         {},
         {},
         {},
         local(2024, 3, 13, 9, 30),
         local(2024, 3, 13, 23, 59)},
        {"past the last time",
         Kind::daily,
         {1500, -5, 540},
         {},
         {},
         {},
         local(2024, 3, 13, 23, 59, 30),
         local(2024, 3, 14, 0, 0)},
        {"no times: nine o'clock", Kind::daily, {}, {}, {}, {}, local(2024, 3, 13, 12), local(2024, 3, 14, 9)},
        {"a UTC reference", Kind::daily, {540}, {}, {}, {}, utc(2024, 3, 13, 7, 30), local(2024, 3, 13, 9)},
        {"Monday after its slot", Kind::weekly, {540}, {1}, {}, {}, local(2024, 3, 11, 20), local(2024, 3, 18, 9)},
        {"weekdays without a valid day", Kind::weekly, {540}, {0, 8}, {}, {}, local(2024, 3, 13), std::nullopt},
        {"weekly without days", Kind::weekly, {540}, {}, {}, {}, local(2024, 3, 13, 8), std::nullopt},
        {"monthly without days", Kind::monthly, {540}, {}, {}, {}, local(2024, 3, 13, 8), std::nullopt},
        {"the 31st from April", Kind::monthly, {540}, {}, {31}, {}, local(2024, 4, 1), local(2024, 5, 31, 9)},
        {"the 30th skips February", Kind::monthly, {540}, {}, {30}, {}, local(2024, 2, 1), local(2024, 3, 30, 9)},
        {"the 29th of a leap year", Kind::monthly, {540}, {}, {29}, {}, local(2024, 1, 30), local(2024, 2, 29, 9)},
        {"the 31st after January", Kind::monthly, {540}, {}, {31}, {}, local(2024, 1, 31, 10), local(2024, 3, 31, 9)},
        {"the month end into the next year",
         Kind::monthly,
         {540},
         {},
         {31},
         {},
         local(2024, 12, 31, 10),
         local(2025, 1, 31, 9)},
        {"a skipped Wednesday",
         Kind::weekly,
         {540},
         {3},
         {},
         {QStringLiteral("2024-03-13")},
         local(2024, 3, 12),
         local(2024, 3, 20, 9)},
        {"a skip date with blanks never matches",
         Kind::daily,
         {540},
         {},
         {},
         {QStringLiteral(" 2024-03-13")},
         local(2024, 3, 13, 8),
         local(2024, 3, 13, 9)},
        {"spring forward: 09:00 stays 09:00",
         Kind::daily,
         {540},
         {},
         {},
         {},
         local(2024, 3, 30, 10),
         utc(2024, 3, 31, 7, 0)},
        {"spring forward: 02:30 does not exist",
         Kind::daily,
         {150},
         {},
         {},
         {},
         local(2024, 3, 30, 12),
         utc(2024, 3, 31, 1, 30)},
        {"fall back: 09:00 stays 09:00",
         Kind::daily,
         {540},
         {},
         {},
         {},
         local(2024, 10, 26, 10),
         utc(2024, 10, 27, 8, 0)},
        {"fall back: 02:30 happens twice, the first counts",
         Kind::daily,
         {150},
         {},
         {},
         {},
         local(2024, 10, 26, 12),
         utc(2024, 10, 27, 0, 30)},
        {"fall back: after the first 02:30 the second does not count",
         Kind::daily,
         {150},
         {},
         {},
         {},
         utc(2024, 10, 27, 0, 45),
         local(2024, 10, 28, 2, 30)},
    };
    for (const Case &c : cases) {
        // The arguments go month days, skip dates, times, weekdays, unlike the fields of Case; the
        // three int lists have one type, so a swap would still compile.
        const auto due = NuvraChatRoutineRepository::nextDueAtFor(c.reference, c.kind, c.monthDays, c.skipDates,
                                                                  c.times, c.weekdays);
        EXPECT_EQ(due.has_value(), c.expected.has_value()) << c.what;
        if (due && c.expected) {
            // QDateTime compares instants, so a UTC expectation matches a local result; the time
            // spec is therefore checked on its own.
            EXPECT_EQ(*due, *c.expected) << c.what << ": " << due->toString(Qt::ISODate).toStdString();
            EXPECT_EQ(due->timeSpec(), Qt::LocalTime) << c.what;
        }
    }
}

TEST(RoutineDueTime, NoSlotWhenEveryQualifyingDateOfTheWindowIsSkipped)
{
    QStringList mondays;
    // Collects the Mondays from 18 March 2024 to 28 April 2025, 59 dates, written as yyyy-MM-dd
    // like the skip dates above.
    for (QDate day(2024, 3, 18); day <= QDate(2025, 4, 30); day = day.addDays(7))
        mondays << day.toString(Qt::ISODate);
    EXPECT_EQ(NuvraChatRoutineRepository::nextDueAtFor(local(2024, 3, 13), Kind::weekly, {}, mondays, {540}, {1}),
              std::nullopt);
    // Takes out 28 April 2025. Counting 13 March 2024 as the first, the 401st date is 17 April
    // 2025, so that Monday is not reached and the result is still empty.
    mondays.removeLast();
    EXPECT_EQ(NuvraChatRoutineRepository::nextDueAtFor(local(2024, 3, 13), Kind::weekly, {}, mondays, {540}, {1}),
              std::nullopt)
        << "the last Monday lies beyond the 401 dates looked at";
}

TEST(RoutineDueTime, ARoutineUsesItsStoredLists)
{
    NuvraChatRoutine routine;
    routine.config.scheduleKind = Kind::weekly;
    routine.config.scheduleWeekdays = {5};
    routine.config.scheduleTimes = {1080, 480};
    // Weekday 5 is Friday, and 15 March 2024 is the first one after the reference. The stored
    // times are out of order, yet 480, 08:00, wins over 1080, 18:00.
    EXPECT_EQ(NuvraChatRoutineRepository::nextDueAtForRoutine(routine, local(2024, 3, 13)), local(2024, 3, 15, 8));
}

} // namespace test_routine_due_time
