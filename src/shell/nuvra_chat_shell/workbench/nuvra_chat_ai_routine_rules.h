#pragma once

#include "data/ai/routines/nuvra_chat_routine_model.h"
#include "nuvra_chat_ai_conversation.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QTime>

#include <optional>

namespace nuvra_chat
{

// The rules of the routine controls in the AI pane and of the routine form,
// without widgets.

// "Analysis", "Summary", "Reply" or "Table update", then ": " and the
// instruction on one line cut to 42 UTF-16 units; the bare prefix for a
// blank instruction.
QString routineDefaultTitle(AiWorkbenchMode mode, const QString &instruction);

// Keeps only the latest run of each routine series: every turn of a series
// before the series' last request is dropped. Without routine requests the
// list comes back unchanged.
QList<AiConversationMessage> collapseRoutineSeriesToLatestTurn(QList<AiConversationMessage> turns);

// "All tasks" up to a count of 1, else "All <count> tasks".
QString allTasksLabel(qint64 seriesCount);

// The routine a request belongs to: the first whose id is the turn's own id
// or its (trimmed) routine id.
std::optional<NuvraChatRoutine> routineForMessage(const AiConversationMessage &turn,
                                                  const QList<NuvraChatRoutine> &routines);

// A turn that is still running, or ended in a failure, offers no routine
// control.
bool routineControlsQuiet(const AiConversationMessage &turn);

// Whether a request may carry routine controls: a finished request of a task
// that can repeat, in a pane that stores routines, that either is a routine
// already or could be run by the pane's runner.
bool canShowRoutineButton(const AiConversationMessage &turn, bool hasRoutine, bool hasRepository, bool hasRunner);

// What the routine sheet starts from when the turn has no stored settings of
// its own.
struct RoutineConfigDefaults {
    AiWorkbenchMode mode = AiWorkbenchMode::general;
    // The request's stored text (empty without a request).
    QString userText;
    // "update_table" or "create_table" in table mode, else empty.
    QString tableMode;
    QString contextWindowWire = QStringLiteral("recent10");
    QString contextWindowLabel;
    QString toneWire = QStringLiteral("like_me");
    QString toneLabel = QStringLiteral("Like me");
    QString tableId;
    QString tableName;
    QString timezone;
};
// Each field of the base configuration that is present and not blank wins;
// the schedule comes from the base whenever there is one.
NuvraChatRoutineConfig routineInitialConfig(const std::optional<NuvraChatRoutineConfig> &base,
                                            const RoutineConfigDefaults &defaults);

// The form's schedule edits.
// "HH:MM" of minutes after midnight.
QString routineTimeLabel(int minutes);
// "2026-03-07".
QString isoDateLabel(const QDate &date);
// The first time, in the given order, whose whole hour is `hour`.
std::optional<int> routineTimeForHour(const QList<int> &times, int hour);
// A tap on an hour chip: adds the full hour, or removes the hour's time
// unless it is the last time left.
QList<int> routineTimesAfterHourTap(QList<int> times, int hour);
// A time picked for an hour chip replaces every time in that hour and in
// the picked hour.
QList<int> routineTimesAfterAdjust(QList<int> times, int hour, const QTime &picked);
// A tap on a chip of a set: adds the value, or removes it unless it is the
// last one selected.
QList<int> routineSetAfterTap(QList<int> values, int value);
// The last day the skip-date picker offers: the same month and day a year
// later (a 29 February gives 1 March).
QDate routineSkipDateLastDay(const QDate &today);

} // namespace nuvra_chat
