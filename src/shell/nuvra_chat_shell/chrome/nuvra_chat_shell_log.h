/*
 * Declares the logging category logShell, which one source file has to define.
 */
#pragma once

#include <QLoggingCategory>

namespace nuvra_chat
{

Q_DECLARE_LOGGING_CATEGORY(logShell)

} // namespace nuvra_chat
