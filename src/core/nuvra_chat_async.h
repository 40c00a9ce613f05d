#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QString>

#include <coroutine>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace nuvra_chat {

// Runs a coroutine without awaiting it. A failure is caught and logged under
// the given description; it never terminates the process.
void detach(QCoro::Task<> task, const QString &what = {});

namespace detail {
// Awaits a task for its end alone. A function, not a lambda: the task lives
// in the frame as a parameter, so nothing the frame reads dies before it.
template <typename T>
QCoro::Task<> awaitDroppingValue(QCoro::Task<T> task)
{
    co_await std::move(task);
}
} // namespace detail

// The same for a task whose value nobody wants (whether a link opened).
template <typename T>
    requires(!std::is_void_v<T>)
void detach(QCoro::Task<T> task, const QString &what = {})
{
    detach(detail::awaitDroppingValue(std::move(task)), what);
}

// A one-time result that several callers can await (QCoro tasks can be
// awaited once). complete() or fail() may be called from any thread;
// awaiters resume on their own threads. Later completions are ignored.
template <typename T>
class Completion {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    Completion() : m_state(std::make_shared<State>()) { m_state->promise.start(); }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) const
    {
        return settle([&](State &s) { s.value.emplace(std::move(value)); });
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool complete() const
    {
        return settle([](State &s) { s.value.emplace(true); });
    }

    bool fail(std::exception_ptr error) const
    {
        return settle([&](State &s) { s.error = error; });
    }

    bool isCompleted() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    // Yields the value, or rethrows the failure.
    QCoro::Task<T> wait() const
    {
        auto state = m_state;
        co_await state->promise.future();
        std::lock_guard lock(state->mutex);
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>)
            co_return T(*state->value); // a copy: every awaiter gets the value
    }

private:
    // The value and the failure live beside a QPromise<void> that only says
    // "finished": a QFuture that carries an exception reports itself
    // cancelled, not finished, to a watcher that is already waiting.
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        QPromise<void> promise;
    };

    template <typename F>
    bool settle(F &&store) const
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->done)
            return false;
        m_state->done = true;
        store(*m_state);
        m_state->promise.finish();
        return true;
    }

    std::shared_ptr<State> m_state;
};

// Awaits a number of milliseconds on the current thread's event loop.
QCoro::Task<> delay(int milliseconds);
// The same wait, cut short when `owner` goes: the timer is the owner's, and
// its end resumes the caller at once, which then finds its QPointer to the
// owner empty. A coroutine of an object that sleeps with plain delay() sleeps
// on after the object has gone, and at the process's end its frames are
// never freed.
QCoro::Task<> delayUnlessGone(QObject *owner, std::chrono::milliseconds duration);

// Awaits `signal` of `object`, or the object's end: `co_await
// signalOrEnd(dialog, &QDialog::finished)` answers true when the signal came,
// false when the object went without it. A coroutine that awaits only the
// signal of an object deleted before it emits (a dialog that goes with its
// window, at a rebuild or the app's end) waits for ever, and its frames are
// never freed. The signal resumes it as qCoro does, queued to the object
// once the emitter is done; the object's end resumes it at once, since a
// resumption queued to an object that is gone never comes. A widget says it
// goes from its own destructor, before its QPointers (and those of the
// widgets it is being destroyed with) are cleared: after a false answer the
// coroutine reads no QPointer of that widget or of its ancestors.
template <typename T, typename Signal>
class SignalOrEnd
{
public:
    SignalOrEnd(T *object, Signal signal) : m_object(object), m_signal(signal) {}
    // Moved only before it suspends (g++ 12 moves the awaited temporary):
    // its connections, which point at it, are made in await_suspend.
    SignalOrEnd(SignalOrEnd &&) = default;
    SignalOrEnd(const SignalOrEnd &) = delete;
    SignalOrEnd &operator=(const SignalOrEnd &) = delete;

    bool await_ready() const noexcept { return !m_object; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_signalled = QObject::connect(
            m_object, m_signal, m_object, [this, waiting] { end(waiting, true); }, Qt::QueuedConnection);
        m_ended = QObject::connect(m_object, &QObject::destroyed, [this, waiting] { end(waiting, false); });
    }
    bool await_resume() const noexcept { return m_came; }

private:
    void end(std::coroutine_handle<> waiting, bool came)
    {
        QObject::disconnect(m_signalled);
        QObject::disconnect(m_ended);
        m_came = came;
        // The last step: resuming may free this awaiter with its frame.
        waiting.resume();
    }

    T *m_object;
    Signal m_signal;
    QMetaObject::Connection m_signalled;
    QMetaObject::Connection m_ended;
    bool m_came = false;
};

template <typename T, typename Signal> SignalOrEnd<T, Signal> signalOrEnd(T *object, Signal signal)
{
    return {object, signal};
}

} // namespace nuvra_chat
