#pragma once

#include <QLoggingCategory>

namespace nuvra_chat
{

// Failures of the engine's queued tasks and dropped events.
Q_DECLARE_LOGGING_CATEGORY(logSync)
// Failures of its full-history requests.
Q_DECLARE_LOGGING_CATEGORY(logSyncEngine)

} // namespace nuvra_chat
