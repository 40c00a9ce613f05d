/*
 * Hands out a sink that opens syslog only when its first line arrives.
 */
#include "nuvra_chat_system_log.h"

#include <syslog.h>

namespace nuvra_chat::runner
{

SystemLog systemLogSink()
{
    return [](const QString &line) {
        // Static initialisation runs once, even when several threads log first together.
        static const bool opened = [] {
            openlog("nuvra_chat", LOG_PID, LOG_USER);
            return true;
        }();
        Q_UNUSED(opened);
        syslog(LOG_NOTICE, "%s", line.toUtf8().constData());
    };
}

} // namespace nuvra_chat::runner
