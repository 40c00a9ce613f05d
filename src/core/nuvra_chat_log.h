#pragma once

#include <QLoggingCategory>
#include <QString>

namespace nuvra_chat {

Q_DECLARE_LOGGING_CATEGORY(logCore)

// Strips the query and fragment of every URL in a text, and every query
// string on a path without a scheme ("/media/x?token=..."), and hides the
// value of the secret parameters ("token", "access_token", "refresh_token",
// "apikey") wherever they stand, so that a token never reaches a log line or
// the screen.
QString redactUrl(const QString &text);

} // namespace nuvra_chat
