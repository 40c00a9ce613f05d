#pragma once

#include "support/nuvra_chat_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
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

// The machine's load averages over 1, 5 and 15 minutes as /proc/loadavg
// gives them ("?" where it cannot be read): figures on a shared machine
// mean little without them.
inline std::string loadAverage()
{
    std::string load = "?";
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        char one[32] = {}, five[32] = {}, fifteen[32] = {};
        if (std::fscanf(file, "%31s %31s %31s", one, five, fifteen) == 3)
            load = std::string(one) + " " + five + " " + fifteen;
        std::fclose(file);
    }
    return load;
}

// Checks the arguments before anything runs: "--help" (or "-h") prints the
// usage and ends with 0, an argument that is not among the known ones (nor
// the value after one that takes one) prints it to the error output and
// ends with 2. Answers -1 when the benchmark is to run.
inline int checkArguments(int argc, char **argv, const char *usage, std::initializer_list<const char *> flags,
                          std::initializer_list<const char *> withValue = {})
{
    const auto among = [](std::initializer_list<const char *> names, const char *arg) {
        return std::any_of(names.begin(), names.end(), [arg](const char *name) { return std::strcmp(name, arg) == 0; });
    };
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        if (help) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (among(withValue, argv[i]) && i + 1 < argc) {
            ++i;
            continue;
        }
        if (!among(flags, argv[i])) {
            std::fputs(usage, stderr);
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return -1;
}

} // namespace nuvra_chat::bench
