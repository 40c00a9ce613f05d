#include "nuvra_chat_startup_trace.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cstdio>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuvra_chat
{

namespace
{

qint64 monotonicNanoseconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The process's start on CLOCK_MONOTONIC. /proc gives it in clock ticks
// since boot, which counts a suspend (CLOCK_BOOTTIME); the difference of the
// two clocks now carries it over.
qint64 processStartNanoseconds()
{
    bool ok = false;
    const qint64 given = qEnvironmentVariable("NUVRA_CHAT_STARTUP_TRACE_ORIGIN").toLongLong(&ok);
    if (ok && given > 0)
        return given;
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return monotonicNanoseconds(CLOCK_MONOTONIC);
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold spaces) in brackets;
    // the start time is the 22nd field, the 20th after the bracket.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.size() > 19 ? fields[19].toLongLong() : 0;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || perSecond <= 0)
        return monotonicNanoseconds(CLOCK_MONOTONIC);
    const qint64 bootToMonotonic = monotonicNanoseconds(CLOCK_BOOTTIME) - monotonicNanoseconds(CLOCK_MONOTONIC);
    return ticks * (1'000'000'000 / perSecond) - bootToMonotonic;
}

struct StartupTrace {
    bool enabled = qEnvironmentVariableIntValue("NUVRA_CHAT_STARTUP_TRACE") != 0;
    qint64 origin = enabled ? processStartNanoseconds() : 0;
    std::mutex printing;
};

StartupTrace &trace()
{
    static StartupTrace instance;
    return instance;
}

// Which thread marked a phase: "main", else the name the thread was given
// and its id (pooled threads share a name).
QByteArray threadLabel()
{
    const auto thread = pid_t(::syscall(SYS_gettid));
    if (thread == ::getpid())
        return QByteArrayLiteral("main");
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return QByteArray(name) + " #" + QByteArray::number(thread);
}

} // namespace

bool startupTraceEnabled()
{
    return trace().enabled;
}

void markStartupPhase(const char *phase)
{
    StartupTrace &state = trace();
    if (!state.enabled)
        return;
    const double ms = double(monotonicNanoseconds(CLOCK_MONOTONIC) - state.origin) / 1e6;
    const QByteArray thread = threadLabel();
    // Marks come from the database thread too.
    const std::lock_guard lock(state.printing);
    std::fprintf(stderr, "nuvra_chat start-up: %8.1f ms [%s] %s\n", ms, thread.constData(), phase);
    std::fflush(stderr);
}

} // namespace nuvra_chat
