#pragma once

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace testing {
class AssertionResult;
} // namespace testing

namespace nuvra_chat::testing {

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> &value,
                      std::exception_ptr &error, bool &done, QEventLoop &loop)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail

// How long runTask lets a task run before it fails the test process: far
// longer than any task of a test takes on a loaded machine, and well inside a
// test executable's time-out, so that a task that never ends names itself
// instead of leaving a log that stops at "[ RUN ]".
inline constexpr std::chrono::milliseconds taskDeadline = std::chrono::minutes(8);

// Runs a coroutine to its end on a nested event loop and returns its value
// (or rethrows its failure). QCoro::waitFor never returns when the task
// throws, so tests use this instead. A task still running at the deadline
// ends the process with a message that names it by where it was run (file
// and line, filled in by the default arguments; a helper that runs the tasks
// of its callers passes on its own caller's). The process ends rather than
// the test: the task still holds on to this frame and to the test's objects,
// and an exception could pass for the failure a test expects.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = taskDeadline, const char *file = __builtin_FILE(),
          int line = __builtin_LINE())
{
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    detail::capture(std::move(task), value, error, done, loop);
    if (!done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(deadline);
        loop.exec();
    }
    if (!done) {
        std::fprintf(stderr, "runTask: the task run at %s:%d did not end within %lld ms\n", file, line,
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::abort();
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// Processes events until the condition holds or the timeout passes; returns
// whether it holds. The default is generous on purpose: the wait ends as soon
// as the condition holds, and a sanitizer build on a busy machine can take
// many seconds for what a quiet one does in milliseconds. Only a failing
// test ever waits the whole time.
inline constexpr int defaultWaitMs = 90000;
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = defaultWaitMs);

// Like waitUntil, for work that shows its progress (rows written, events
// taken): the deadline counts from the last change of `progress`, so work
// that is still moving on a loaded machine is waited for as long as it
// moves, and work that stands still for `stillMs` fails the wait. A count
// that creeps on for ever fails it too, after `longestMs` in all (well
// inside a test executable's time-out). A failure says what was awaited
// (`awaited`, "every chat in the cache"), how far it got and why it gave up.
inline constexpr int longestProgressWaitMs = 8 * 60 * 1000;
::testing::AssertionResult waitUntilWhileProgressing(const QString &awaited, const std::function<bool()> &condition,
                                                     const std::function<qint64()> &progress,
                                                     int stillMs = defaultWaitMs,
                                                     int longestMs = longestProgressWaitMs);

// Processes the events already queued (and those they queue) for a moment.
void drainEvents(int milliseconds = 20);

// screens/<name>.png in the build folder (NUVRA_CHAT_BUILD_DIR, else the
// test's own folder), where screen tests keep the pictures of what they check.
QString screenFilePath(const QString &name);

// A barrier for a check that something posted did not happen: returns once
// every event posted before the call (a zero timer's call among them) has
// been delivered, `turns` times over, so that what those post in their turn
// is delivered too. Posted events keep their order however long the machine
// keeps the process waiting; a timer with a time is not such an event.
::testing::AssertionResult deliverPostedEvents(int turns = 1);

} // namespace nuvra_chat::testing
