#include "nuvra_chat_routine_foreground.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_pass.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/nav/nuvra_chat_nav_repository.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logRoutines, "nuvra_chat.routines")

// A tap waiting for another process's pass asks again this often, and gives
// up after the longest a background pass may take.
constexpr std::chrono::milliseconds kTapRetry{1000};
constexpr std::chrono::minutes kTapPatience{15};

void logRoutineFailure(const QString &what)
{
    qCWarning(logRoutines).noquote() << what << redactUrl(userFacingMessage(std::current_exception()));
}

// Nobody awaits such a pass: its failure is logged here, never lost.
QCoro::Task<> loggedPass(NuvraChatRoutineForeground *self, QString trigger)
{
    try {
        co_await self->runPass(trigger);
    } catch (...) {
        logRoutineFailure(QStringLiteral("Routine pass (%1) failed:").arg(trigger));
    }
}

} // namespace

// Counts one coroutine of the object from its start to its end, so that
// stop() can wait until none is left.
class NuvraChatRoutineForeground::Work
{
public:
    explicit Work(NuvraChatRoutineForeground &owner) : m_owner(owner) { ++m_owner.m_running; }
    ~Work()
    {
        if (--m_owner.m_running == 0 && m_owner.m_idle) {
            m_owner.m_idle->complete();
            m_owner.m_idle.reset();
        }
    }
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;

private:
    NuvraChatRoutineForeground &m_owner;
};

NuvraChatRoutineForeground::NuvraChatRoutineForeground(NuvraChatRoutineRepository &routines,
                                                       NuvraChatRoutinePasses &passes,
                                                       NuvraChatRoutineNotifications &notifications,
                                                       NuvraChatNavRepository &nav,
                                                       NuvraChatRoutineForegroundTimings timings)
    : m_routines(routines), m_passes(passes), m_notifications(notifications), m_nav(nav), m_timings(timings)
{
    m_timer.setInterval(m_timings.passInterval);
    QObject::connect(&m_timer, &QTimer::timeout, &m_context, [this] { startPass(QStringLiteral("foreground")); });
}

NuvraChatRoutineForeground::~NuvraChatRoutineForeground() = default;

void NuvraChatRoutineForeground::start()
{
    if (m_stopped)
        return;
    m_timer.start();
    m_scheduledIds.clear();
    m_scheduled = m_routines.watchScheduledRoutines().listen(
        &m_context, StreamListener<std::vector<NuvraChatRoutine>>{
                        [this](const std::vector<NuvraChatRoutine> &routines) {
                            if (!m_stopped)
                                detach(withdrawStaleNotifications(routines), QStringLiteral("Routine notifications"));
                        },
                        [](std::exception_ptr error) {
                            qCWarning(logRoutines).noquote()
                                << "Scheduled routines watch failed:" << redactUrl(userFacingMessage(error));
                        },
                        {}});
    detach(housekeeping(), QStringLiteral("Routine housekeeping"));
}

void NuvraChatRoutineForeground::startPass(const QString &trigger)
{
    if (m_stopped)
        return;
    if (trigger == QLatin1String("resume")) {
        const QDateTime now = appClock().now();
        if (m_lastResumePass && m_lastResumePass->msecsTo(now) < m_timings.resumeSpacing.count())
            return;
        m_lastResumePass = now;
    }
    detach(loggedPass(this, trigger), QStringLiteral("Routine pass"));
}

QCoro::Task<bool> NuvraChatRoutineForeground::runPass(QString trigger)
{
    if (m_stopped || m_exclusive)
        co_return false;
    Work work(*this);
    m_exclusive.emplace();
    bool ran = false;
    try {
        ran = co_await m_passes.runDueRoutines(trigger) == NuvraChatRoutinePasses::Outcome::ran;
    } catch (...) {
        endExclusive();
        throw;
    }
    endExclusive();
    co_return ran;
}

void NuvraChatRoutineForeground::endExclusive()
{
    if (!m_exclusive)
        return;
    const Completion<void> done = *m_exclusive;
    m_exclusive.reset();
    done.complete();
}

QCoro::Task<> NuvraChatRoutineForeground::housekeeping()
{
    if (m_stopped)
        co_return;
    Work work(*this);
    // Each step builds on the one before; a failure skips the rest. Runs
    // left running are ended by each pass, inside the pass lock: here a
    // background pass may have one in flight.
    co_await m_routines.repairForkedRoutines();
    co_await m_routines.discardTransientFailedRunMessages();
    if (m_stopped)
        co_return;
    co_await runPass(QStringLiteral("startup"));
    if (m_stopped)
        co_return;
    const std::vector<NuvraChatRoutine> scheduled = co_await m_routines.loadScheduledRoutines();
    co_await withdrawStaleNotifications(scheduled);
}

QCoro::Task<> NuvraChatRoutineForeground::withdrawStaleNotifications(std::vector<NuvraChatRoutine> routines)
{
    Work work(*this);
    QSet<QString> ids;
    for (std::size_t i = 0; i < routines.size() && i < std::size_t(withdrawLimit); ++i)
        ids.insert(routines[i].id);
    const QSet<QString> previous = m_scheduledIds;
    for (const QString &id : previous) {
        if (!ids.contains(id))
            co_await m_notifications.cancelRoutine(id);
    }
    m_scheduledIds = ids;
}

QCoro::Task<> NuvraChatRoutineForeground::handleTap(NuvraChatRoutineNotificationPayload payload)
{
    if (m_stopped)
        co_return;
    Work work(*this);
    if (const QString chatId = trimWs(payload.chatId); !chatId.isEmpty())
        co_await m_nav.selectChat(chatId);
    const QString routineId = trimWs(payload.routineId);
    if (routineId.isEmpty() || m_stopped)
        co_return;
    if (const auto run = co_await m_routines.loadRun(payload.runId)) {
        // A completed or running run is only shown.
        if (run->status != toWire(NuvraChatRoutineRunStatus::failed) &&
            run->status != toWire(NuvraChatRoutineRunStatus::needsAttention))
            co_return;
    }
    co_await runTapped(routineId);
}

QCoro::Task<> NuvraChatRoutineForeground::runTapped(QString routineId)
{
    const std::optional<NuvraChatRoutine> routine = co_await m_routines.loadRoutine(routineId);
    if (!routine || !routine->scheduleOn)
        co_return;
    // One piece of routine work at a time: the tap waits for a running pass.
    while (m_exclusive && !m_stopped) {
        const Completion<void> running = *m_exclusive;
        co_await running.wait();
    }
    if (m_stopped)
        co_return;
    m_exclusive.emplace();
    try {
        // The tapped run takes the pass lock too: while another process's
        // pass (the background one) holds it, the tap waits for it.
        const QDeadlineTimer patience(kTapPatience);
        const QString trigger = QStringLiteral("notification");
        for (;;) {
            const NuvraChatRoutinePasses::Outcome outcome = co_await m_passes.runRoutineAndNotify(*routine, trigger);
            if (outcome == NuvraChatRoutinePasses::Outcome::ran || m_stopped)
                break;
            if (patience.hasExpired()) {
                qCWarning(logRoutines) << "Tapped routine not run: another process kept the routine lock";
                break;
            }
            if (m_timings.tapRetryWait)
                co_await m_timings.tapRetryWait(kTapRetry);
            else
                co_await delay(int(kTapRetry.count()));
            // A stop during the wait ends it here: one more run would hold
            // up the teardown that is waiting for this one.
            if (m_stopped)
                break;
        }
    } catch (...) {
        endExclusive();
        throw;
    }
    endExclusive();
}

QCoro::Task<> NuvraChatRoutineForeground::stop()
{
    m_stopped = true;
    m_timer.stop();
    m_scheduled.cancel();
    m_scheduledIds.clear();
    if (m_running > 0) {
        if (!m_idle)
            m_idle.emplace();
        const Completion<void> idle = *m_idle;
        co_await idle.wait();
    }
}

} // namespace nuvra_chat
