// The usage sync's throttle and single flight against the fake backend.
#include "cloud_test_support.h"

#include <QTimeZone>

#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_ai_usage_sync.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"

using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using Pull = NuvraChatAiUsagePullType;

namespace
{

// Stands in for the navigation repository's usage rows (latest period of a
// user; replace keeps one period).
class MemoryUsageStore : public NuvraChatAiUsageStore
{
public:
    QCoro::Task<std::optional<NuvraChatAiUsageSummary>> loadLatestAiUsageSummary(QString userId) override
    {
        ++reads;
        if (failReads)
            throw NuvraChatError(QStringLiteral("database is locked"));
        if (summary && summary->userId == userId) {
            const std::optional<NuvraChatAiUsageSummary> copy = summary; // co_return would move from the member
            co_return copy;
        }
        co_return std::nullopt;
    }

    QCoro::Task<> replaceAiUsageSummary(NuvraChatAiUsageSummary value) override
    {
        ++writes;
        summary = std::move(value);
        co_return;
    }

    std::optional<NuvraChatAiUsageSummary> summary;
    bool failReads = false;
    int reads = 0;
    int writes = 0;
};

class AiUsageSync : public CloudFixture
{
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        clockUse.emplace(clock);
        sync = std::make_unique<NuvraChatAiUsageSync>(client.get(), &usageStore);
    }

    qsizetype usageRequests() const { return server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).size(); }

    ManualClock clock{QDateTime(QDate(2025, 3, 4), QTime(10, 0), Qt::UTC)};
    std::optional<ScopedClock> clockUse;
    MemoryUsageStore usageStore;
    std::unique_ptr<NuvraChatAiUsageSync> sync;
};

} // namespace

TEST_F(AiUsageSync, NothingWithoutASession)
{
    EXPECT_FALSE(runTask(sync->pull(Pull::signIn)));
    EXPECT_EQ(usageRequests(), 0);
}

TEST_F(AiUsageSync, ThrottlesEachReasonAndTheStoredSummary)
{
    signIn();
    EXPECT_TRUE(runTask(sync->pull(Pull::sheetOpen)));
    ASSERT_TRUE(usageStore.summary);
    EXPECT_EQ(usageStore.summary->userId, server->userIdFor(QStringLiteral("anna@example.com")));
    EXPECT_EQ(usageRequests(), 1);

    // The dialog opened again within a minute: no request.
    clock.advanceMillis(30'000);
    EXPECT_FALSE(runTask(sync->pull(Pull::sheetOpen)));
    EXPECT_EQ(usageRequests(), 1);

    // A resume 200 s after that pull is held back by the summary stored then.
    clock.advanceMillis(170'000);
    EXPECT_FALSE(runTask(sync->pull(Pull::resume)));
    EXPECT_EQ(usageRequests(), 1);

    // Past five minutes the resume pulls; a periodic pull 200 s later is held
    // back by the stored summary, not by the resume's own key.
    clock.advanceMillis(200'000);
    EXPECT_TRUE(runTask(sync->pull(Pull::resume)));
    EXPECT_EQ(usageRequests(), 2);
    clock.advanceMillis(200'000);
    EXPECT_FALSE(runTask(sync->pull(Pull::periodic)));
    EXPECT_EQ(usageRequests(), 2);

    // A sign-in always asks.
    EXPECT_TRUE(runTask(sync->pull(Pull::signIn)));
    EXPECT_TRUE(runTask(sync->pull(Pull::signIn)));
    EXPECT_EQ(usageRequests(), 4);
}

TEST_F(AiUsageSync, AFailedPullCountsForItsReasonAndIsNeverAnError)
{
    signIn();
    usageStore.failReads = true;
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {503, "application/json", R"({"error":"busy"})", false, {}});
    EXPECT_FALSE(runTask(sync->pull(Pull::periodic)));
    EXPECT_EQ(usageRequests(), 1);
    server->clearReplies();
    clock.advanceMillis(100'000);
    EXPECT_FALSE(runTask(sync->pull(Pull::periodic)));
    EXPECT_EQ(usageRequests(), 1);
    EXPECT_FALSE(usageStore.summary);

    // A reply without a summary stores nothing.
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {200, "application/json", R"({"ok":true})", false, {}});
    EXPECT_FALSE(runTask(sync->pull(Pull::signIn)));
    EXPECT_EQ(usageStore.writes, 0);

    // A service that never answers gives up after the fetch limit.
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), {200, {}, {}, true, {}});
    sync->setFetchLimit(std::chrono::milliseconds(300));
    EXPECT_FALSE(runTask(sync->pull(Pull::signIn)));
}

TEST_F(AiUsageSync, CallersDuringAPullShareIt)
{
    signIn();
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), {200, {}, {}, true, {}});
    std::optional<bool> first;
    std::optional<bool> second;
    detach([](NuvraChatAiUsageSync *sync, std::optional<bool> *out) -> QCoro::Task<> {
        *out = co_await sync->pull(Pull::signIn);
    }(sync.get(), &first));
    ASSERT_TRUE(settles([&] { return usageRequests() == 1; }));
    detach([](NuvraChatAiUsageSync *sync, std::optional<bool> *out) -> QCoro::Task<> {
        *out = co_await sync->pull(Pull::sheetOpen);
    }(sync.get(), &second));
    drainEvents(50);
    EXPECT_EQ(usageRequests(), 1);
    // Ending the held request ends the one pull that both callers wait for.
    server.reset();
    ASSERT_TRUE(settles([&] { return first && second; }, 30000));
    EXPECT_EQ(*first, *second);
}
