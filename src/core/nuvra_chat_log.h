#pragma once

#include <QLoggingCategory>
#include <QString>

namespace nuvra_chat {

Q_DECLARE_LOGGING_CATEGORY(logCore)

// Strips the query and fragment of every URL in a text, so that a token
// carried as a query parameter never reaches a log line or the screen.
QString redactUrl(const QString &text);

} // namespace nuvra_chat
