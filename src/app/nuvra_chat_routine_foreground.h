#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_stream.h"
#include "data/ai/routines/nuvra_chat_routine_model.h"
#include "data/ai/routines/nuvra_chat_routine_notifications.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatNavRepository;
class NuvraChatRoutinePasses;
class NuvraChatRoutineRepository;

struct NuvraChatRoutineForegroundTimings {
    // The timer's passes.
    std::chrono::milliseconds passInterval{std::chrono::seconds(60)};
    // A window that comes back to the front starts a pass at most this often.
    std::chrono::milliseconds resumeSpacing{std::chrono::seconds(60)};
    // The wait of a tapped routine before it asks again for the pass lock
    // that another process holds; empty: a sleep on the event loop.
    std::function<QCoro::Task<>(std::chrono::milliseconds)> tapRetryWait;
};

// Runs scheduled routines while the app runs, over one runtime's cache: a
// pass every minute, when the window comes back to the front, once after the
// start-up housekeeping, and one routine again when its notification is
// tapped; and withdraws the notifications of routines that are no longer
// scheduled.
//
// One piece of routine work at a time: a pass asked for while another pass
// or a tapped routine runs is dropped; a tap waits for the running pass.
// stop() ends the timer and the watch, refuses new work and completes when
// the running work has ended, so the repositories, the runner and the
// database can go after it.
class NuvraChatRoutineForeground
{
public:
    static constexpr int withdrawLimit = 60;

    NuvraChatRoutineForeground(NuvraChatRoutineRepository &routines, NuvraChatRoutinePasses &passes,
                               NuvraChatRoutineNotifications &notifications, NuvraChatNavRepository &nav,
                               NuvraChatRoutineForegroundTimings timings = {});
    ~NuvraChatRoutineForeground();
    NuvraChatRoutineForeground(const NuvraChatRoutineForeground &) = delete;
    NuvraChatRoutineForeground &operator=(const NuvraChatRoutineForeground &) = delete;

    // The timer, the scheduled-routines watch and the housekeeping chain.
    void start();
    // A pass that nobody awaits; its failure is logged.
    void startPass(const QString &trigger);
    // The pass itself: false when it was dropped. A failure ends the pass and
    // is thrown.
    QCoro::Task<bool> runPass(QString trigger);
    // Selects the tapped routine's chat and runs the routine again when its
    // run failed or needs attention.
    QCoro::Task<> handleTap(NuvraChatRoutineNotificationPayload payload);
    QCoro::Task<> stop();

    bool isStopped() const { return m_stopped; }
    bool isBusy() const { return m_exclusive.has_value(); }
    const QSet<QString> &scheduledRoutineIds() const { return m_scheduledIds; }

private:
    class Work;

    QCoro::Task<> housekeeping();
    QCoro::Task<> withdrawStaleNotifications(std::vector<NuvraChatRoutine> routines);
    QCoro::Task<> runTapped(QString routineId);
    void endExclusive();

    NuvraChatRoutineRepository &m_routines;
    NuvraChatRoutinePasses &m_passes;
    NuvraChatRoutineNotifications &m_notifications;
    NuvraChatNavRepository &m_nav;
    const NuvraChatRoutineForegroundTimings m_timings;
    QObject m_context;
    QTimer m_timer;
    Subscription m_scheduled;
    QSet<QString> m_scheduledIds;
    std::optional<QDateTime> m_lastResumePass;
    // Held by the running pass or tapped routine.
    std::optional<Completion<void>> m_exclusive;
    // Every coroutine of this object that has not ended yet.
    int m_running = 0;
    std::optional<Completion<void>> m_idle;
    bool m_stopped = false;
};

} // namespace nuvra_chat
