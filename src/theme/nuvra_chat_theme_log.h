/*
 * Declares the one logging category that sources including it share.
 */
#pragma once

#include <QLoggingCategory>

namespace nuvra_chat
{

Q_DECLARE_LOGGING_CATEGORY(logTheme)

} // namespace nuvra_chat
