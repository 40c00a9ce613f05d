#pragma once

#include "core/nuvra_chat_network_failure.h"
#include "core/nuvra_chat_stream.h"
#include "nuvra_chat_routine_model.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatLocalDb;
class NuvraChatLocalAiContextSource;

// Routines and their runs in the cache. A routine has no table of its own:
// it lives in the routine columns of the workbench turn the user made it
// from (the series father, whose id is the routine's id); every attempt to
// run one is a row of ai_routine_runs. "Now" is appClock(). Instances share
// nothing but the database, which must outlive them.
class NuvraChatRoutineRepository
{
public:
    explicit NuvraChatRoutineRepository(NuvraChatLocalDb &db);
    ~NuvraChatRoutineRepository();
    NuvraChatRoutineRepository(const NuvraChatRoutineRepository &) = delete;
    NuvraChatRoutineRepository &operator=(const NuvraChatRoutineRepository &) = delete;

    NuvraChatLocalDb &database() const { return m_db; }

    // --- Routines ---

    // Saves the draft on its series' father and returns it as stored. Fails
    // with a StateError for a weekly or monthly schedule without a valid day
    // (nothing is written) and when no turn has the father's id.
    QCoro::Task<NuvraChatRoutine> saveRoutine(NuvraChatRoutineDraft draft);
    // Makes the routine a dormant turn (its settings kept) and detaches its
    // series; its runs stay. The id must be the father's.
    QCoro::Task<> unsetRoutine(QString id);
    QCoro::Task<std::optional<NuvraChatRoutine>> loadRoutine(QString id) const;
    // The settings a turn keeps, routine or not; none without any.
    QCoro::Task<std::optional<NuvraChatRoutine>> loadDormantRoutine(QString id) const;
    // Scheduled routines with a due time, soonest first (at most 100; the
    // watch has no limit).
    QCoro::Task<std::vector<NuvraChatRoutine>> loadScheduledRoutines() const;
    Stream<std::vector<NuvraChatRoutine>> watchScheduledRoutines() const;
    // The chat's routines: switched on first, then without a due time, then
    // soonest.
    Stream<std::vector<NuvraChatRoutine>> watchRoutinesForChat(const QString &chatId) const;
    // Routines whose due time has come and that have no running run,
    // earliest first.
    QCoro::Task<std::vector<NuvraChatRoutine>> loadDueRoutines(int limit) const;
    // Moves routines stored on a turn that a run generated back onto their
    // genuine series' father; returns how many were moved.
    QCoro::Task<int> repairForkedRoutines();
    // The chat's display title, also for a chat that is not cached.
    QCoro::Task<QString> loadChatTitle(QString chatId) const;

    // The first slot of the schedule strictly after reference, in local
    // time; none when the next 401 dates hold none, and for a weekly or
    // monthly schedule without days.
    static std::optional<QDateTime> nextDueAtFor(const QDateTime &reference, NuvraChatRoutineScheduleKind kind,
                                                 const QList<int> &monthDays, const QStringList &skipDates,
                                                 const QList<int> &times, const QList<int> &weekdays);
    static std::optional<QDateTime> nextDueAtForRoutine(const NuvraChatRoutine &routine, const QDateTime &reference);

    // --- Runs ---

    QCoro::Task<AiRoutineRun> createRun(NuvraChatRoutine routine, QString trigger,
                                        std::optional<NuvraChatRoutineFreshness> freshness = std::nullopt,
                                        NuvraChatRoutineRunStatus status = NuvraChatRoutineRunStatus::running);
    // Each end of a run is one transaction with the routine's next due time
    // (left alone when the routine was unset meanwhile).
    QCoro::Task<> completeRun(std::optional<QDateTime> lastProcessedMessageAt, NuvraChatRoutine routine, QString runId);
    QCoro::Task<> failRun(QString error, NuvraChatRoutine routine, QString runId,
                          std::optional<QDateTime> retryAt = std::nullopt);
    QCoro::Task<> markRunNeedsAttention(NuvraChatRoutineFreshness freshness, QString reason, QString runId);
    QCoro::Task<std::optional<AiRoutineRun>> loadRun(QString id) const;
    Stream<QSet<QString>> watchRunningRoutineRunIds() const;
    // Whether the chat's local data is there and fresh enough to run on.
    QCoro::Task<NuvraChatRoutineFreshness> checkFreshness(NuvraChatRoutine routine);
    // Runs left running by a process that stopped become failed. Call it
    // while holding the pass lock (no other process's pass runs then), with
    // the routines this process is running, whose runs are skipped. A
    // process that runs no manual run (the background pass) leaves manual
    // runs alone: they may be the app's, in flight.
    QCoro::Task<> reconcileAbandonedRuns(QSet<QString> routinesRunningHere = {}, bool manualRunsToo = true);
    // Start-up: the turns of failed runs that will be retried are removed;
    // returns how many.
    QCoro::Task<int> discardTransientFailedRunMessages();

private:
    NuvraChatLocalAiContextSource &contextSource();
    QString newRunId();

    NuvraChatLocalDb &m_db;
    std::unique_ptr<NuvraChatLocalAiContextSource> m_contextSource;
    qint64 m_runCounter = 0;
};

// Whether a failure is a passing network failure worth a retry. A thrown
// failure is judged by the network failure kind it carries (an AI failure,
// a failed cloud call); only one without a kind by its text.
bool nuvraChatRoutineFailureIsTransient(const std::exception_ptr &failure);
bool nuvraChatRoutineFailureIsTransient(NuvraChatNetworkFailure kind);
// By the text alone: for failures without a kind (and recorded runs).
bool nuvraChatRoutineFailureIsTransient(const QString &error);

namespace detail
{

// Times clamped to 0..1439, repeats dropped (first kept), in order.
QList<int> normalizeRoutineTimes(const QList<int> &times);
// Values in range, repeats dropped, ascending.
QList<int> normalizeRoutineWeekdays(const QList<int> &weekdays);
QList<int> normalizeRoutineMonthDays(const QList<int> &monthDays);

// The routine stored on a workbench turn.
NuvraChatRoutine routineFromRow(const AiWorkbenchMessage &row);

} // namespace detail

} // namespace nuvra_chat
