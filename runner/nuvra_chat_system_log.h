#pragma once

#include <QString>

#include <functional>

namespace nuvra_chat::runner
{

// Where the launcher's plain-text lines go: the system log in the app, a list
// in tests. May be called from any thread.
using SystemLog = std::function<void(const QString &line)>;

// Writes each line to syslog as data, never as a format pattern.
SystemLog systemLogSink();

} // namespace nuvra_chat::runner
