#pragma once

#include "nuvra_chat_routine_model.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace nuvra_chat
{

class NuvraChatRoutineNotifications;
class NuvraChatRoutineRepository;
class NuvraChatRoutineRunner;

// The user-wide lock file around every pass over due routines, in the
// application data folder, shared by the app and the background entry point.
QString nuvraChatRoutinePassLockPath();

// Passes over due routines: each due routine is run and its result
// announced with a notification. Notifications are best effort: a failure
// of the notification service is logged and changes no run and no due
// time. Each pass first ends the runs a stopped process left running. One
// pass runs at a time: a pass asked for
// while another runs, in this process or in another one of the same user
// (the app and the background entry point), is dropped, not queued.
// Everything given must outlive the object and the passes it runs.
class NuvraChatRoutinePasses
{
public:
    static constexpr int foregroundLimit = 5;
    static constexpr int backgroundLimit = 10;
    // Descriptions and notification bodies are clipped to these lengths.
    static constexpr int descriptionLength = 90;
    static constexpr int bodyLength = 140;

    NuvraChatRoutinePasses(NuvraChatRoutineRepository &routines, NuvraChatRoutineRunner &runner,
                           NuvraChatRoutineNotifications &notifications,
                           QString lockFilePath = nuvraChatRoutinePassLockPath());
    ~NuvraChatRoutinePasses();
    NuvraChatRoutinePasses(const NuvraChatRoutinePasses &) = delete;
    NuvraChatRoutinePasses &operator=(const NuvraChatRoutinePasses &) = delete;

    enum class Outcome {
        ran,     // the pass looked for due routines (and ran those it found)
        dropped, // another pass was running here or in another process
    };

    // The app's pass ("startup", "foreground" or "resume"): at most 5 due
    // routines, without the data check. A routine whose run fails gets a
    // failed run of its own and an "Open App" notification, and the pass
    // goes on; a failure while recording that ends the pass and is thrown.
    QCoro::Task<Outcome> runDueRoutines(QString trigger);
    // The background entry point's pass: at most 10 due routines with the
    // data check and the trigger "background"; the first failure ends it
    // and is thrown. mayRun, when given, is asked before each routine: false
    // ends the pass and leaves that routine and the rest due.
    QCoro::Task<Outcome> runDueRoutinesInBackground(std::function<bool()> mayRun = {});
    // One routine run and announced as in the app's pass, under the same
    // lock (a notification tap re-runs one this way): dropped, not run,
    // while another pass holds it.
    QCoro::Task<Outcome> runRoutineAndNotify(NuvraChatRoutine routine, QString trigger);

    bool isPassRunning() const { return m_passRunning; }

private:
    class PassLock;
    // Runs left running by a process that stopped become failed; called
    // with the lock held. Its failure is logged.
    QCoro::Task<> reconcileAbandonedRuns(bool manualRunsToo);
    QCoro::Task<> runAndNotify(NuvraChatRoutine routine, QString trigger);
    // Both only log a failure of the notification service.
    QCoro::Task<> announce(NuvraChatRoutine routine, QString chatTitle, QString description,
                           NuvraChatRoutineRunResult result);
    QCoro::Task<> cancelRoutineNotification(QString routineId);

    NuvraChatRoutineRepository &m_routines;
    NuvraChatRoutineRunner &m_runner;
    NuvraChatRoutineNotifications &m_notifications;
    QString m_lockFilePath;
    bool m_passRunning = false;
};

} // namespace nuvra_chat
