#include "core/nuvra_chat_worker_disposal.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

namespace test_worker_disposal
{
using namespace nuvra_chat;
using nuvra_chat::testing::waitUntil;

// Where each value was freed.
struct FreedLog {
    std::mutex mutex;
    std::vector<QThread *> threads;

    size_t count()
    {
        std::lock_guard lock(mutex);
        return threads.size();
    }
};

struct Tracked {
    std::shared_ptr<FreedLog> log;
    explicit Tracked(std::shared_ptr<FreedLog> log) : log(std::move(log)) {}
    Tracked(Tracked &&other) noexcept = default;
    ~Tracked()
    {
        if (!log)
            return;
        std::lock_guard lock(log->mutex);
        log->threads.push_back(QThread::currentThread());
    }
};

TEST(WorkerDisposal, ValuesLetGoOfHereAreFreedOnTheWorkerAFullBatchAtATimeAndTheRestOnAFlush)
{
    const auto log = std::make_shared<FreedLog>();
    const auto disposal = WorkerDisposal::create(3);
    std::vector<std::shared_ptr<const Tracked>> values;
    for (int i = 0; i < 5; ++i)
        values.push_back(disposal->share(Tracked(log)));
    // A copy keeps the value: only the last owner hands it over.
    const auto copy = values.front();
    values.clear();

    // Four let go of: three make a batch, the fourth waits for more (only
    // a flush or a fuller batch sends it: the count cannot pass 3 here).
    ASSERT_TRUE(waitUntil([&] { return log->count() == 3; }));
    EXPECT_EQ(log->count(), 3u);
    disposal->flush();
    ASSERT_TRUE(waitUntil([&] { return log->count() == 4; }));

    {
        std::lock_guard lock(log->mutex);
        for (QThread *thread : log->threads)
            EXPECT_NE(thread, QThread::currentThread());
    }
    EXPECT_TRUE(copy->log);
}

TEST(WorkerDisposal, WhatWaitsWhenTheLastOwnerOfTheDisposalGoesIsFreedThenNotLost)
{
    const auto log = std::make_shared<FreedLog>();
    auto disposal = WorkerDisposal::create(100);
    auto first = disposal->share(Tracked(log));
    auto second = disposal->share(Tracked(log));
    first.reset();
    disposal.reset();
    // The second value still holds the disposal; letting go of it ends both.
    EXPECT_EQ(log->count(), 0u);
    second.reset();
    EXPECT_EQ(log->count(), 2u);
}

} // namespace test_worker_disposal
