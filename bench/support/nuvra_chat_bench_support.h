#pragma once

#include "support/nuvra_chat_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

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

// A percentile of the samples by the nearest rank (0.5: the median, 0.99:
// the 99th percentile); the samples must not be empty.
inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace nuvra_chat::bench
