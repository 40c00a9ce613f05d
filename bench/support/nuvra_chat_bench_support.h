#pragma once

#include "support/nuvra_chat_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace nuvra_chat::bench
{

// Runs a coroutine to its end on a nested event loop, as the tests do, and
// returns its value. A failure ends the benchmark with status 1 once it is
// printed: figures measured past it would mean nothing.
template <typename T> T runToEnd(QCoro::Task<T> task)
{
    try {
        return testing::runTask(std::move(task));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "failed\n");
    }
    std::exit(1);
}

} // namespace nuvra_chat::bench
