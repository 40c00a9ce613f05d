#pragma once

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QString>

#include <chrono>

namespace nuvra_chat
{

class NuvraChatBackendClient;
class NuvraChatLocalDb;
class NuvraChatRoutineNotifications;

// The longest one background pass runs. No routine starts after it, and the
// AI call of the one in flight ends with it; should anything else still
// hold the pass, the process ends a little later, which frees the lock (its
// run left running is ended by the next pass).
inline constexpr std::chrono::minutes kNuvraChatBackgroundPassDeadline{15};

// Sets up background routine work. Nothing on the desktop schedules the
// background pass, so this does nothing; `nuvra_chat --run-due-routines`
// runs it when something else (a user's timer) starts it.
QCoro::Task<> initializeNuvraChatRoutineBackgroundWork();

// The background task: opens the cache itself, runs at most 10 due
// routines with the data check, announces each result and closes what it
// opened. True when it ended normally, also when there was nothing to do:
// without a cache, without the cache key (a locked or missing keychain,
// which leaves the cache untouched) or while another pass runs. A failure
// inside the pass is thrown.
QCoro::Task<bool> nuvraChatRunDueRoutinesInBackground();

namespace detail
{

// The background pass over an open cache, ending by the deadline (as
// above; an AI call cut short by it fails its run as a time-out, tried
// again later). cloud: the process's backend client; null when no backend
// is configured. The lock file as in NuvraChatRoutinePasses.
QCoro::Task<> runBackgroundRoutinePass(NuvraChatLocalDb &db, NuvraChatRoutineNotifications &notifications,
                                       NuvraChatBackendClient *cloud, QDeadlineTimer deadline,
                                       QString lockFilePath);

} // namespace detail

// The entry point of `nuvra_chat --run-due-routines`: runs the background
// task on the running application's event loop and returns the process
// exit status (0, or 1 when the pass failed). Needs a QCoreApplication and
// the secure-key plug-in registered.
int nuvraChatRoutineBackgroundCallbackDispatcher();

} // namespace nuvra_chat
