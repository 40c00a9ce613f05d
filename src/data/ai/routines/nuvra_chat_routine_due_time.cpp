#include "nuvra_chat_routine_repository.h"

#include <QDate>
#include <QSet>
#include <QTime>

#include <algorithm>

namespace nuvra_chat
{

namespace detail
{

QList<int> normalizeRoutineTimes(const QList<int> &times)
{
    QList<int> out;
    for (int time : times) {
        const int clamped = std::clamp(time, 0, 1439);
        if (!out.contains(clamped))
            out.append(clamped);
    }
    return out;
}

namespace
{

QList<int> inRangeAscending(const QList<int> &values, int low, int high)
{
    QList<int> out;
    for (int value : values) {
        if (value >= low && value <= high && !out.contains(value))
            out.append(value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

QList<int> normalizeRoutineWeekdays(const QList<int> &weekdays)
{
    return inRangeAscending(weekdays, 1, 7);
}

QList<int> normalizeRoutineMonthDays(const QList<int> &monthDays)
{
    return inRangeAscending(monthDays, 1, 31);
}

} // namespace detail

namespace
{

// The local time of a slot, resolved the same way on every run (the C
// library's own resolution of an ambiguous local time depends on what it
// converted before). A wall time in the repeated hour of a daylight-saving
// change is its first occurrence; one in the skipped hour is moved forward
// by the gap (02:30 becomes 03:30), so the day keeps its run.
QDateTime localSlot(const QDate &date, int minutes)
{
    const QTime time(minutes / 60, minutes % 60);
    const QDateTime wall(date, time, Qt::UTC);
    // Noon of the days around is never inside a change.
    const int offsetBefore = QDateTime(date.addDays(-1), QTime(12, 0), Qt::LocalTime).offsetFromUtc();
    const int offsetAfter = QDateTime(date.addDays(1), QTime(12, 0), Qt::LocalTime).offsetFromUtc();
    for (const int offset : {offsetBefore, offsetAfter}) {
        const QDateTime candidate = wall.addSecs(-offset).toLocalTime();
        if (candidate.date() == date && candidate.time() == time)
            return candidate;
    }
    return wall.addSecs(-offsetBefore).toLocalTime();
}

} // namespace

std::optional<QDateTime> NuvraChatRoutineRepository::nextDueAtFor(const QDateTime &reference,
                                                                  NuvraChatRoutineScheduleKind kind,
                                                                  const QList<int> &monthDays,
                                                                  const QStringList &skipDates, const QList<int> &times,
                                                                  const QList<int> &weekdays)
{
    // A weekly or monthly schedule without days has no slot. Falling back to
    // the reference's own day would tie the routine to whatever day it last
    // ran on, moving with every run.
    if ((kind == NuvraChatRoutineScheduleKind::weekly && weekdays.isEmpty()) ||
        (kind == NuvraChatRoutineScheduleKind::monthly && monthDays.isEmpty()))
        return std::nullopt;

    QList<int> slotTimes = detail::normalizeRoutineTimes(times);
    std::sort(slotTimes.begin(), slotTimes.end());
    if (slotTimes.isEmpty())
        slotTimes = {540};
    const QSet<QString> skipped(skipDates.cbegin(), skipDates.cend());

    const QDateTime localReference = reference.toLocalTime();
    const QDate firstDate = localReference.date();
    for (int offset = 0; offset <= 400; ++offset) {
        const QDate date = firstDate.addDays(offset);
        if (kind == NuvraChatRoutineScheduleKind::weekly && !weekdays.contains(date.dayOfWeek()))
            continue;
        if (kind == NuvraChatRoutineScheduleKind::monthly && !monthDays.contains(date.day()))
            continue;
        const QString key = QStringLiteral("%1-%2-%3")
                                .arg(date.year())
                                .arg(date.month(), 2, 10, QLatin1Char('0'))
                                .arg(date.day(), 2, 10, QLatin1Char('0'));
        if (skipped.contains(key))
            continue;
        for (int time : slotTimes) {
            const QDateTime slot = localSlot(date, time);
            if (slot > localReference)
                return slot;
        }
    }
    return std::nullopt;
}

std::optional<QDateTime> NuvraChatRoutineRepository::nextDueAtForRoutine(const NuvraChatRoutine &routine,
                                                                         const QDateTime &reference)
{
    const NuvraChatRoutineConfig &config = routine.config;
    return nextDueAtFor(reference, config.scheduleKind, config.scheduleMonthDays, config.skipDates,
                        config.scheduleTimes, config.scheduleWeekdays);
}

} // namespace nuvra_chat
