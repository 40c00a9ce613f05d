#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace nuvra_chat {

// Runs a coroutine without awaiting it. A failure is caught and logged under
// the given description; it never terminates the process.
void detach(QCoro::Task<> task, const QString &what = {});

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

} // namespace nuvra_chat
