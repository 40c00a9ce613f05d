#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>

namespace nuvra_chat::bench
{

namespace detail
{

template <typename T> using Outcome = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T> &value, bool &done, QEventLoop &loop)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "failed\n");
    }
    done = true;
    loop.quit();
}

} // namespace detail

// Runs a coroutine to its end on a nested event loop and returns its value.
// A failure ends the benchmark with status 1 once it is printed: figures
// measured past it would mean nothing, and waiting on would never end.
template <typename T> T runToEnd(QCoro::Task<T> task)
{
    QEventLoop loop;
    detail::Outcome<T> value;
    bool done = false;
    detail::capture(std::move(task), value, done, loop);
    if (!done)
        loop.exec();
    if (!value)
        std::exit(1);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace nuvra_chat::bench
