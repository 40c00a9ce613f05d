#pragma once

#include <QLoggingCategory>

namespace nuvra_chat
{

// The start-up's messages, from every step of it.
Q_DECLARE_LOGGING_CATEGORY(logStartup)

} // namespace nuvra_chat
