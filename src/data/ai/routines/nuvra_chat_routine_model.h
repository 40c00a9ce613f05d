#pragma once

#include "core/nuvra_chat_json.h"
#include "database/cache/nuvra_chat_cache_ai_tables.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// How often a routine runs; the wire text is the name.
enum class NuvraChatRoutineScheduleKind { daily, weekly, monthly };
QString toWire(NuvraChatRoutineScheduleKind kind);
// Trimmed and lower-cased: "weekly", "monthly", anything else daily.
NuvraChatRoutineScheduleKind nuvraChatScheduleKindFromWire(const QString &text);

// The status of a run row. "pending" is only the column's default.
enum class NuvraChatRoutineRunStatus { pending, running, completed, failed, needsAttention };
QString toWire(NuvraChatRoutineRunStatus status);

// The settings of one routine, stored as JSON on its workbench turn.
struct NuvraChatRoutineConfig {
    QString title;
    QString sourceMode = QStringLiteral("general"); // "general", "summary", "reply" or "table"
    QString instruction;
    QString contextWindow = QStringLiteral("recent10"); // a context window's wire text
    QString replyStyle = QStringLiteral("like_me");
    QString tableId; // empty: a table routine proposes a new table
    QString tableName;
    NuvraChatRoutineScheduleKind scheduleKind = NuvraChatRoutineScheduleKind::daily;
    QList<int> scheduleTimes{540}; // minutes after local midnight
    QList<int> scheduleWeekdays;   // ISO, 1 Monday .. 7 Sunday
    QList<int> scheduleMonthDays;  // 1 .. 31
    QStringList skipDates;         // local dates "YYYY-MM-DD"
    QString timezone;              // for display only

    // Throws JsonTypeError when a text field holds another JSON kind.
    static NuvraChatRoutineConfig fromJson(const Json &json);
    // Never fails: anything unreadable gives the default configuration.
    static NuvraChatRoutineConfig fromJsonString(const QString &text);
    Json toJson() const;
    QString toJsonString() const;

    bool operator==(const NuvraChatRoutineConfig &) const = default;
};

// A stored routine: it lives on the workbench turn of its series' father,
// whose id is the routine's id.
struct NuvraChatRoutine {
    QString id;
    QString chatId;
    bool scheduleOn = false;
    NuvraChatRoutineConfig config;
    std::optional<QDateTime> nextDueAt; // none while off or when no slot exists

    bool operator==(const NuvraChatRoutine &) const = default;
};

// What the routine form hands to the repository.
struct NuvraChatRoutineDraft {
    QString seriesId; // any turn of the routine's series
    bool scheduleOn = false;
    NuvraChatRoutineConfig config;

    bool operator==(const NuvraChatRoutineDraft &) const = default;
};

// The verdict of the data check before a checked run.
struct NuvraChatRoutineFreshness {
    bool canRun = false;
    std::optional<QDateTime> dueAt;
    std::optional<QDateTime> chatUpdatedAt;
    QDateTime checkedAt;
    QString reason; // why it cannot run; "" when it can

    Json toJson() const;

    bool operator==(const NuvraChatRoutineFreshness &) const = default;
};

// The outcome of one run.
struct NuvraChatRoutineRunResult {
    AiRoutineRun run; // the run row as inserted
    bool ok = false;  // the AI answered and the result is stored
    QString error;    // the user-facing reason when not ok
    // A background run whose data check failed: nothing was recorded and
    // the routine stays due, for the app to run at its next pass.
    bool leftDue = false;

    bool operator==(const NuvraChatRoutineRunResult &) const = default;
};

// The texts the routine views, the passes and the notifications share.
// "Summary", "Reply", "Table" or "General".
QString nuvraChatRoutineTypeLabel(const QString &sourceMode);
// "Scheduled <type> Task".
QString nuvraChatRoutineScheduledTitle(const QString &sourceMode);
// "All <type> Tasks", or "All <count> <type> Tasks" from a count of 1.
QString nuvraChatRoutineStackTitle(const QString &sourceMode, qint64 count);
// One line saying what the routine does.
QString nuvraChatRoutineDescription(const QString &instruction, const QString &sourceMode, const QString &tableName);
// The text on one line, cut to maxLength UTF-16 units with "…" when longer
// (maxLength 0 or less: not cut).
QString nuvraChatRoutineClip(const QString &text, int maxLength);
// The status word, the chat title and the description joined with " · ".
QString nuvraChatRoutineNotificationBody(const QString &chatTitle, const QString &description,
                                         const QString &statusWord);
// "No upcoming run", "Today 09:00", "Tomorrow 09:00", "Fri 09:00" or
// "2024-05-03 09:00", relative to appClock().
QString nuvraChatNextRunLabel(const std::optional<QDateTime> &time);

} // namespace nuvra_chat
