#pragma once

#include <QCoro/QCoroTask>

namespace nuvra_chat
{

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

// The entry point of `nuvra_chat --run-due-routines`: runs the background
// task on the running application's event loop and returns the process
// exit status (0, or 1 when the pass failed). Needs a QCoreApplication and
// the secure-key plug-in registered.
int nuvraChatRoutineBackgroundCallbackDispatcher();

} // namespace nuvra_chat
