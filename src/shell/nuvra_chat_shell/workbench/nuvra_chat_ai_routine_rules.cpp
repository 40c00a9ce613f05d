/*
 * Turns conversation turns, stored routines and form edits into titles, labels, filtered lists and
 * a starting configuration. No state is kept between calls: the list edits take their list by
 * value and return the changed copy, so a caller has to store the result. Times are minutes after
 * midnight, which makes a whole division by 60 the hour of a chip. The schedule edits append new
 * entries at the end without sorting, so the order of a result is the order of the edits.
 */
#include "nuvra_chat_ai_routine_rules.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"

#include <QHash>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

constexpr int kTitleTextLimit = 42;

QString prefixFor(AiWorkbenchMode mode)
{
    switch (mode) {
    case AiWorkbenchMode::summary:
        return QStringLiteral("Summary");
    case AiWorkbenchMode::reply:
        return QStringLiteral("Reply");
    case AiWorkbenchMode::table:
        return QStringLiteral("Table update");
    case AiWorkbenchMode::general:
    case AiWorkbenchMode::rephrase:
        break;
    }
    return QStringLiteral("Analysis");
}

// Tests a trimmed copy but returns the value as it came, so spaces around a non-blank value
// survive into the configuration.
QString firstNonBlank(const QString &value, const QString &fallback)
{
    return trimWs(value).isEmpty() ? fallback : value;
}

} // namespace

QString routineDefaultTitle(AiWorkbenchMode mode, const QString &instruction)
{
    const QString prefix = prefixFor(mode);
    const QString trimmed = trimWs(instruction);
    if (trimmed.isEmpty())
        return prefix;
    // Line breaks and runs of spaces are collapsed before the cut so that they don't use up the
    // limit. The limit covers the instruction alone: a "Summary: " title can reach 9 + 42 = 51
    // units.
    QString text = collapseWs(trimmed);
    if (text.size() > kTitleTextLimit)
        text.truncate(kTitleTextLimit);
    return prefix + QStringLiteral(": ") + text;
}

QList<AiConversationMessage> collapseRoutineSeriesToLatestTurn(QList<AiConversationMessage> turns)
{
    // First pass: a later insert overwrites an earlier one, which leaves the index of the last
    // request per routine id. Answers are not recorded, so a series present only through answers
    // has no entry and is kept whole.
    QHash<QString, qsizetype> lastRequest;
    for (qsizetype i = 0; i < turns.size(); ++i) {
        const QString routineId = trimWs(turns[i].routineId);
        if (!turns[i].isAssistant() && !routineId.isEmpty())
            lastRequest.insert(routineId, i);
    }
    if (lastRequest.isEmpty())
        return turns;
    QList<AiConversationMessage> kept;
    kept.reserve(turns.size());
    for (qsizetype i = 0; i < turns.size(); ++i) {
        const QString routineId = trimWs(turns[i].routineId);
        const auto at = lastRequest.constFind(routineId);
        // With a request of one routine at 0, its answer at 1, a plain turn at 2, and the next
        // request and answer at 3 and 4, the recorded index is 3 and turns 2, 3 and 4 stay. Moving
        // out of the list is fine because it is this function's own copy and each element is
        // visited once.
        if (routineId.isEmpty() || at == lastRequest.cend() || i >= *at)
            kept.append(std::move(turns[i]));
    }
    return kept;
}

QString allTasksLabel(qint64 seriesCount)
{
    if (seriesCount <= 1)
        return QStringLiteral("All tasks");
    return QStringLiteral("All %1 tasks").arg(seriesCount);
}

std::optional<NuvraChatRoutine> routineForMessage(const AiConversationMessage &turn,
                                                  const QList<NuvraChatRoutine> &routines)
{
    const QString routineId = trimWs(turn.routineId);
    for (const auto &routine : routines) {
        // The blank check keeps a turn without a routine id from matching a routine whose id is
        // empty.
        if (routine.id == turn.id || (!routineId.isEmpty() && routine.id == routineId))
            return routine;
    }
    return std::nullopt;
}

bool routineControlsQuiet(const AiConversationMessage &turn)
{
    return turn.processing || isTerminalFailure(turn.status);
}

bool canShowRoutineButton(const AiConversationMessage &turn, bool hasRoutine, bool hasRepository, bool hasRunner)
{
    if (turn.isAssistant() || routineControlsQuiet(turn) || !hasRepository)
        return false;
    // Comes before the routine check, so a rephrase request gets no button even if a routine
    // exists for it.
    if (turn.mode == AiWorkbenchMode::rephrase)
        return false;
    // An existing routine keeps its button without a runner; a request that is not yet a routine
    // needs one.
    return hasRoutine || hasRunner;
}

NuvraChatRoutineConfig routineInitialConfig(const std::optional<NuvraChatRoutineConfig> &base,
                                            const RoutineConfigDefaults &defaults)
{
    const QString modeName = toWire(defaults.mode);
    // The stored request text is tried first, and a message is composed from mode, context and
    // tone when that yields nothing. Either way this is just the fallback for a blank instruction
    // in the base.
    QString instruction = nuvraChatRoutineInstructionFromComposedUserMessage(defaults.userText, modeName);
    if (trimWs(instruction).isEmpty())
        instruction =
            nuvraChatComposedUserMessage(defaults.tableMode, modeName, defaults.contextWindowLabel, defaults.toneLabel);
    instruction = trimWs(instruction);

    NuvraChatRoutineConfig config;
    const NuvraChatRoutineConfig none{};
    const NuvraChatRoutineConfig &from = base ? *base : none;
    const bool hasBase = base.has_value();
    config.contextWindow = firstNonBlank(hasBase ? from.contextWindow : QString(), defaults.contextWindowWire);
    config.sourceMode = firstNonBlank(hasBase ? from.sourceMode : QString(), modeName);
    config.instruction = firstNonBlank(hasBase ? from.instruction : QString(), instruction);
    config.replyStyle = firstNonBlank(hasBase ? from.replyStyle : QString(), defaults.toneWire);
    config.tableId = firstNonBlank(hasBase ? from.tableId : QString(), defaults.tableId);
    config.tableName = firstNonBlank(hasBase ? from.tableName : QString(), defaults.tableName);
    // Has to follow the instruction assignment: the default title is built from the instruction
    // that won, which may be the one from the base.
    config.title =
        firstNonBlank(hasBase ? from.title : QString(), routineDefaultTitle(defaults.mode, config.instruction));
    // The schedule is copied as a block, not field by field, so an empty list in the base stays
    // empty instead of being replaced by a default.
    if (hasBase) {
        config.scheduleKind = from.scheduleKind;
        config.scheduleTimes = from.scheduleTimes;
        config.scheduleWeekdays = from.scheduleWeekdays;
        config.scheduleMonthDays = from.scheduleMonthDays;
        config.skipDates = from.skipDates;
        config.timezone = from.timezone;
    } else {
        config.scheduleKind = NuvraChatRoutineScheduleKind::daily;
        // 540 / 60 = 9, so a new routine starts with one daily run at 09:00.
        config.scheduleTimes = {540};
        config.scheduleWeekdays.clear();
        config.scheduleMonthDays.clear();
        config.skipDates.clear();
        config.timezone = defaults.timezone;
    }
    return config;
}

QString routineTimeLabel(int minutes)
{
    // Keeps the label within one day: 545 gives "09:05", 1500 is cut to 1439 and gives "23:59",
    // and a negative value gives "00:00".
    const int clamped = std::clamp(minutes, 0, 24 * 60 - 1);
    return QStringLiteral("%1:%2")
        .arg(clamped / 60, 2, 10, QLatin1Char('0'))
        .arg(clamped % 60, 2, 10, QLatin1Char('0'));
}

QString isoDateLabel(const QDate &date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

std::optional<int> routineTimeForHour(const QList<int> &times, int hour)
{
    for (const int time : times) {
        if (time / 60 == hour)
            return time;
    }
    return std::nullopt;
}

QList<int> routineTimesAfterHourTap(QList<int> times, int hour)
{
    const auto existing = routineTimeForHour(times, hour);
    if (!existing) {
        times.append(hour * 60);
        return times;
    }
    // Hour 9 on [540, 600] leaves [600], while [540] alone comes back unchanged, so a tap can't
    // empty the schedule.
    if (times.size() > 1)
        times.removeOne(*existing);
    return times;
}

QList<int> routineTimesAfterAdjust(QList<int> times, int hour, const QTime &picked)
{
    const int pickedHour = picked.hour();
    // Clearing the picked hour too prevents two times in one hour. With [540, 615], hour 9 and a
    // pick of 10:30, both entries go and the result is [630].
    times.removeIf([hour, pickedHour](int time) { return time / 60 == hour || time / 60 == pickedHour; });
    times.append(pickedHour * 60 + picked.minute());
    return times;
}

QList<int> routineSetAfterTap(QList<int> values, int value)
{
    if (!values.contains(value)) {
        values.append(value);
        return values;
    }
    if (values.size() > 1)
        values.removeAll(value);
    return values;
}

QDate routineSkipDateLastDay(const QDate &today)
{
    // QDate doesn't roll an impossible day over into the next month but becomes invalid, hence the
    // check: 2028-02-29 gives 2029-03-01.
    const QDate sameDay(today.year() + 1, today.month(), today.day());
    if (sameDay.isValid())
        return sameDay;
    // 29 February without a leap year next year.
    return QDate(today.year() + 1, 3, 1);
}

} // namespace nuvra_chat
