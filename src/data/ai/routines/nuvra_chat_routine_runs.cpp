/*
 * Stores the life of a routine's runs and judges their failures. A run is inserted with its
 * trigger and freshness, then ended as completed, failed or needing attention in one transaction
 * that also moves the due time on the routine's own row. That transaction reads the routine again,
 * so a schedule changed during the run counts. Whether a failure is passing is decided by its
 * network kind or, lacking one, by its text; the text test alone picks the failed runs whose
 * workbench turns are deleted. Local data is also checked for age here, and runs left in the
 * running state are closed.
 */
#include "nuvra_chat_routine_repository.h"

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "database/cache/nuvra_chat_cache_database.h"

namespace nuvra_chat
{

namespace
{

// Older local data than this is not trusted for a run nobody watches.
constexpr qint64 kFreshnessLimitMs = 1200 * 1000;

// Contains none of the markers of a passing failure, so discardTransientFailedRunMessages keeps
// the turns of a run closed with this text. A new wording must keep clear of them too.
const QString kAbandoned = QStringLiteral("The app stopped before this run finished.");

// Reads in the caller's session, so createRun gets back the row it has just inserted, with its
// values as stored.
AiRoutineRun runIn(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &runId)
{
    return session.getSingle(sql::select(db.aiRoutineRuns).where(db.aiRoutineRuns.id.equals(runId)));
}

// Changes the run's row only; moving the routine's due time is left to the caller, in the same
// transaction. The error text is left out for a completed run, and freshnessJson is written only
// when passed, so completeRun and failRun keep what createRun stored.
void endRun(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &runId,
            NuvraChatRoutineRunStatus status, const QDateTime &now, const QString &errorText = {},
            std::optional<QString> freshnessJson = std::nullopt)
{
    AiRoutineRunsCompanion run;
    run.status = toWire(status);
    run.completedAt = std::optional<QDateTime>(now);
    if (status != NuvraChatRoutineRunStatus::completed)
        run.errorText = trimWs(errorText);
    if (freshnessJson)
        run.freshnessJson = *freshnessJson;
    run.updatedAt = now;
    session.write(sql::update(db.aiRoutineRuns).where(db.aiRoutineRuns.id.equals(runId)), run);
}

// The routine as stored now, when its row is still a routine: a run may end
// after the user unset or changed it.
std::optional<NuvraChatRoutine> storedRoutine(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                              const QString &routineId)
{
    // A routine is a workbench message row with isRoutine set. The row can outlive the routine, so
    // a missing row and a cleared flag both count as no routine.
    const auto &turns = db.aiWorkbenchMessages;
    const auto row = session.getSingleOrNull(sql::select(turns).where(turns.id.equals(routineId)));
    if (!row || !row->isRoutine)
        return std::nullopt;
    return detail::routineFromRow(*row);
}

// The next due time after a run ended: the retry time when there is one,
// else the next slot after now; none while the schedule is off.
void moveDueTime(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const NuvraChatRoutine &routine,
                 const QDateTime &now, std::optional<QDateTime> retryAt)
{
    // A retry time is dropped as well when the schedule is off, so a failed run cannot make a
    // switched-off routine due again.
    std::optional<QDateTime> next;
    if (routine.scheduleOn)
        next = retryAt ? retryAt : NuvraChatRoutineRepository::nextDueAtForRoutine(routine, now);
    AiWorkbenchMessagesCompanion update;
    update.routineNextDueAt = next;
    update.updatedAt = now;
    session.write(sql::update(db.aiWorkbenchMessages).where(db.aiWorkbenchMessages.id.equals(routine.id)), update);
}

} // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a kind is added. The return after it covers values outside the enumeration.
bool nuvraChatRoutineFailureIsTransient(NuvraChatNetworkFailure kind)
{
    using Failure = NuvraChatNetworkFailure;
    switch (kind) {
    case Failure::timedOut:
    case Failure::connectionRefused:
    case Failure::connectionClosed:
    case Failure::hostNotFound:
    case Failure::tlsFailed:
    case Failure::networkUnavailable:
    case Failure::proxyFailed:
    case Failure::serverBusy:
        return true;
    case Failure::none:
    case Failure::requestRefused:
    case Failure::cancelled:
    case Failure::other:
        return false;
    }
    return false;
}

// A known kind decides alone; the text is searched only when the kind is none. An exception of
// kind "other" therefore counts as lasting even if its text says "timed out".
bool nuvraChatRoutineFailureIsTransient(const std::exception_ptr &failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so "no failure" has to be answered
    // first.
    if (!failure)
        return false;
    NuvraChatNetworkFailure kind = NuvraChatNetworkFailure::none;
    try {
        // Rethrowing is the way to get at the exception's type. Handlers are tried in order, so
        // the AI exception, which carries its own kind, must stay ahead of the general one.
        // Anything else leaves the kind at none and falls through to the text test.
        std::rethrow_exception(failure);
    } catch (const NuvraChatAiException &error) {
        kind = error.networkFailure();
    } catch (const std::exception &error) {
        kind = nuvraChatBackendFailureKind(error);
    } catch (...) {
    }
    if (kind != NuvraChatNetworkFailure::none)
        return nuvraChatRoutineFailureIsTransient(kind);
    return nuvraChatRoutineFailureIsTransient(userFacingMessage(failure));
}

bool nuvraChatRoutineFailureIsTransient(const QString &error)
{
    // Compared with lowercased text, so a marker containing a capital letter would never match.
    static const char *const markers[] = {
        "socketexception",
        "failed host lookup",
        "write failed",
        "connection reset",
        "connection closed",
        "connection timed out",
        "network is unreachable",
        "failed to connect",
        "timed out",
        "timeout",
        // The same passing failures in the words of this platform's network
        // layer, as the cloud client reports them.
        "connection refused",
        "host not found",
    };
    // "Request Timed Out" becomes "request timed out" and matches "timed out". An empty text
    // matches nothing and counts as lasting.
    const QString text = error.toLower();
    for (const char *marker : markers) {
        if (text.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

// The counter keeps apart two ids made in the same microsecond by this repository, and the time
// keeps apart ids made after a restart, when the counter begins again. At 1709629620000000
// microseconds with the counter raised to 1, the id is "routine-run-1709629620000000-1".
QString NuvraChatRoutineRepository::newRunId()
{
    ++m_runCounter;
    return QStringLiteral("routine-run-%1-%2").arg(appClock().nowMicros()).arg(m_runCounter);
}

QCoro::Task<AiRoutineRun> NuvraChatRoutineRepository::createRun(NuvraChatRoutine routine, QString trigger,
                                                                std::optional<NuvraChatRoutineFreshness> freshness,
                                                                NuvraChatRoutineRunStatus status)
{
    const QDateTime now = appClock().now();
    const QString id = newRunId();
    const QString triggerText = trimWs(trigger);
    auto run = AiRoutineRunsCompanion::insert(id, routine.id);
    // A blank trigger becomes "manual", which has consequences later: reconcileAbandonedRuns skips
    // manual runs unless told otherwise, and discardTransientFailedRunMessages keeps their turns.
    run.trigger = triggerText.isEmpty() ? QStringLiteral("manual") : triggerText;
    run.status = toWire(status);
    // Keeps the slot this run was for, since the routine's own due time moves on when the run
    // ends.
    run.dueAt = routine.nextDueAt;
    run.freshnessJson = freshness ? writeJsonCompact(freshness->toJson()) : QStringLiteral("{}");
    run.createdAt = now;
    run.updatedAt = now;
    const NuvraChatLocalDb *db = &m_db;
    auto create = m_db.run([db, run, id](NuvraChatDbSession &session) {
        session.insert(db->aiRoutineRuns, run);
        return runIn(session, *db, id);
    });
    co_return co_await std::move(create);
}

// Ends the run even when the routine has been unset or deleted meanwhile; only the update of the
// routine's row is skipped then.
QCoro::Task<> NuvraChatRoutineRepository::completeRun(std::optional<QDateTime> lastProcessedMessageAt,
                                                      NuvraChatRoutine routine, QString runId)
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    auto complete = m_db.transaction([=](NuvraChatDbSession &session) {
        endRun(session, *db, runId, NuvraChatRoutineRunStatus::completed, now);
        const auto stored = storedRoutine(session, *db, routine.id);
        if (!stored)
            return;
        AiWorkbenchMessagesCompanion update;
        // The next slot comes from the stored routine, not from the one passed in, which may be as
        // old as the start of the run.
        update.routineNextDueAt = stored->scheduleOn ? nextDueAtForRoutine(*stored, now) : std::nullopt;
        update.routineLastRunAt = std::optional<QDateTime>(now);
        update.routineLastProcessedMessageAt = lastProcessedMessageAt;
        update.updatedAt = now;
        session.write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(stored->id)),
                      update);
    });
    co_await std::move(complete);
}

// Unlike completeRun, this leaves the last run time and the last processed message time alone, so
// a failed run does not mark messages as processed. With the schedule on, retryAt takes the place
// of the next regular slot.
QCoro::Task<> NuvraChatRoutineRepository::failRun(QString error, NuvraChatRoutine routine, QString runId,
                                                  std::optional<QDateTime> retryAt)
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    auto fail = m_db.transaction([=](NuvraChatDbSession &session) {
        endRun(session, *db, runId, NuvraChatRoutineRunStatus::failed, now, error);
        if (const auto stored = storedRoutine(session, *db, routine.id))
            moveDueTime(session, *db, *stored, now, retryAt);
    });
    co_await std::move(fail);
}

// Replaces the freshness stored at creation with the verdict that stopped the run. No retry time
// is set: the routine waits for its next regular slot.
QCoro::Task<> NuvraChatRoutineRepository::markRunNeedsAttention(NuvraChatRoutineFreshness freshness, QString reason,
                                                                QString runId)
{
    const QDateTime now = appClock().now();
    const QString freshnessJson = writeJsonCompact(freshness.toJson());
    const NuvraChatLocalDb *db = &m_db;
    auto mark = m_db.transaction([=](NuvraChatDbSession &session) {
        endRun(session, *db, runId, NuvraChatRoutineRunStatus::needsAttention, now, reason, freshnessJson);
        // The caller passes no routine, so its id is taken from the run's row. For an unknown run
        // id the update above matches nothing and no due time moves.
        const auto run =
            session.getSingleOrNull(sql::select(db->aiRoutineRuns).where(db->aiRoutineRuns.id.equals(runId)));
        if (!run)
            return;
        if (const auto stored = storedRoutine(session, *db, run->routineId))
            moveDueTime(session, *db, *stored, now, std::nullopt);
    });
    co_await std::move(mark);
}

QCoro::Task<std::optional<AiRoutineRun>> NuvraChatRoutineRepository::loadRun(QString id) const
{
    const QString runId = trimWs(id);
    if (runId.isEmpty())
        co_return std::nullopt;
    auto query = sql::select(m_db.aiRoutineRuns).where(m_db.aiRoutineRuns.id.equals(runId));
    co_return co_await m_db.getSingleOrNull(query);
}

// The set holds run ids, not routine ids, unlike the one reconcileAbandonedRuns takes.
Stream<QSet<QString>> NuvraChatRoutineRepository::watchRunningRoutineRunIds() const
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.watchQuery<QSet<QString>>({m_db.aiRoutineRuns.actualTableName()}, [db](NuvraChatDbSession &session) {
        const auto &runs = db->aiRoutineRuns;
        QSet<QString> ids;
        for (const auto &run :
             session.get(sql::select(runs).where(runs.status.equals(toWire(NuvraChatRoutineRunStatus::running)))))
            ids.insert(run.id);
        return ids;
    });
}

// Each early exit carries the reason for refusing; canRun is set only after the time of the last
// update, its age and the message count have all passed.
QCoro::Task<NuvraChatRoutineFreshness> NuvraChatRoutineRepository::checkFreshness(NuvraChatRoutine routine)
{
    NuvraChatRoutineFreshness verdict;
    verdict.dueAt = routine.nextDueAt;
    verdict.checkedAt = appClock().now();
    const std::optional<QDateTime> updatedAt = co_await contextSource().latestChatUpdatedAtForChat(routine.chatId);
    if (!updatedAt) {
        verdict.reason = QStringLiteral("Chat data is not available locally.");
        co_return verdict;
    }
    // Set before the age test, so a verdict of stale data also tells how old the data is.
    verdict.chatUpdatedAt = updatedAt;
    // The limit is 1,200,000 ms, or 20 minutes. Data exactly that old still passes and one
    // millisecond more fails; an update time ahead of the clock gives a negative age and passes.
    if (verdict.checkedAt.toMSecsSinceEpoch() - updatedAt->toMSecsSinceEpoch() > kFreshnessLimitMs) {
        verdict.reason = QStringLiteral("Chat data is not fresh enough for background execution.");
        co_return verdict;
    }
    if (co_await contextSource().countMessagesForChat(routine.chatId) >= 1) {
        verdict.canRun = true;
        co_return verdict;
    }
    verdict.reason = QStringLiteral("No local messages are available for this chat.");
    co_return verdict;
}

// A stored "running" status cannot tell a live run from one whose process ended, so the caller
// supplies the routines at work in this process. Due times are not touched.
QCoro::Task<> NuvraChatRoutineRepository::reconcileAbandonedRuns(QSet<QString> routinesRunningHere,
                                                                 bool manualRunsToo)
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    auto reconcile = m_db.transaction([=](NuvraChatDbSession &session) {
        const auto &runs = db->aiRoutineRuns;
        AiRoutineRunsCompanion abandoned;
        abandoned.status = toWire(NuvraChatRoutineRunStatus::failed);
        abandoned.completedAt = std::optional<QDateTime>(now);
        abandoned.errorText = kAbandoned;
        abandoned.updatedAt = now;
        for (const auto &run :
             session.get(sql::select(runs).where(runs.status.equals(toWire(NuvraChatRoutineRunStatus::running))))) {
            // Matched by routine, not by run: an older leftover run of a routine that is running
            // now stays open until a later call.
            if (routinesRunningHere.contains(run.routineId))
                continue;
            if (!manualRunsToo && trimWs(run.trigger).toLower() == QLatin1String("manual"))
                continue;
            session.write(sql::update(runs).where(runs.id.equals(run.id)), abandoned);
        }
    });
    co_await std::move(reconcile);
}

// Deletes only the workbench turns; the run rows stay as failed. Calling it again is harmless,
// because the same runs are found but have no turns left.
QCoro::Task<int> NuvraChatRoutineRepository::discardTransientFailedRunMessages()
{
    const NuvraChatLocalDb *db = &m_db;
    auto discard = m_db.transaction([db](NuvraChatDbSession &session) {
        const auto &runs = db->aiRoutineRuns;
        const auto &turns = db->aiWorkbenchMessages;
        int deleted = 0;
        for (const auto &run :
             session.get(sql::select(runs).where(runs.status.equals(toWire(NuvraChatRoutineRunStatus::failed))))) {
            // Only the error text is stored with a run, not its network kind, so the markers must
            // decide here.
            if (trimWs(run.trigger).toLower() == QLatin1String("manual") ||
                !nuvraChatRoutineFailureIsTransient(run.errorText))
                continue;
            // Counts turns, not runs: two runs with two turns each add 4.
            deleted += int(session.go(sql::deleteFrom(turns).where(turns.routineRunId.equals(run.id))));
        }
        return deleted;
    });
    co_return co_await std::move(discard);
}

} // namespace nuvra_chat
