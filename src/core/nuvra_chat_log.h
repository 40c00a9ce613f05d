#pragma once

#include <QLoggingCategory>
#include <QString>

namespace nuvra_chat {

Q_DECLARE_LOGGING_CATEGORY(logCore)

// Strips the query and fragment of every URL in a text, and every query
// string on a path without a scheme ("/media/x?token=..."), and hides the
// value of every parameter and field whose name ends in "token", "secret",
// "password" or "key" ("access_token", "sidecar_api_token", "sessionToken",
// "apikey", "X-Api-Key") wherever it stands, of a "--api-token" argument, a
// bearer token, an "Authorization: Basic" password and the user part of an
// address, so that a secret never reaches a log line or the screen.
QString redactUrl(const QString &text);

} // namespace nuvra_chat
