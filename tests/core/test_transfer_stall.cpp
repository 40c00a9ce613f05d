#include "core/nuvra_chat_transfer_stall.h"

#include <gtest/gtest.h>

#include <vector>

namespace test_transfer_stall
{
using nuvra_chat::TransferStallRule;
using namespace std::chrono_literals;

struct Arrival {
    std::chrono::milliseconds at;
    qint64 bytes;
};

struct Case {
    const char *name;
    std::vector<Arrival> arrivals;
    // When the transfer stalls if nothing more comes, from its start.
    std::chrono::milliseconds deadline;
};

// A 30 s window and 16 KiB, as the media downloads have them.
TEST(TransferStallRule, ATransferStallsWhenAWindowBringsTooLittle)
{
    constexpr qint64 kKiB = 1024;
    std::vector<Arrival> steady;
    for (int second = 1; second <= 60; ++second)
        steady.push_back({std::chrono::seconds(second), kKiB});
    std::vector<Arrival> trickle;
    for (int second = 1; second <= 90; ++second)
        trickle.push_back({std::chrono::seconds(second), 500});
    const Case cases[] = {
        {"nothing ever comes: a window after the start", {}, 30s},
        {"a byte every 20 s never restarts the wait", {{20s, 1}, {40s, 1}, {60s, 1}}, 30s},
        {"a burst, then silence: a window after the burst", {{1s, 20 * kKiB}}, 31s},
        {"a burst, then a trickle: a window after the burst", {{1s, 20 * kKiB}, {20s, 1}, {29s, 1}}, 31s},
        // 1 KiB a second: from 60 s back, 16 KiB were in at 45 s.
        {"a steady kilobyte a second goes on", steady, 75s},
        // 500 bytes a second bring 15,000 in any 30 s: the deadline lies
        // behind the latest arrival (it fell due at 30 s already).
        {"500 bytes a second is too little", trickle, 88s},
        {"exactly 16 KiB in a window is enough", {{10s, 16 * kKiB}}, 40s},
    };
    const auto start = TransferStallRule::Clock::time_point{} + 1h;
    for (const Case &c : cases) {
        TransferStallRule rule(30s, 16 * kKiB, start);
        qint64 total = 0;
        for (const Arrival &arrival : c.arrivals) {
            total += arrival.bytes;
            rule.record(start + arrival.at, total);
        }
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rule.deadline() - start), c.deadline) << c.name;
    }
}

} // namespace test_transfer_stall
