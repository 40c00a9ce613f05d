// The usage sync's throttle and single flight against the fake backend, with
// the summaries kept in the navigation repository of a real encrypted cache.
#include "cloud_test_support.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_ai_usage_sync.h"
#include "data/nav/nuvra_chat_nav_ai_usage_store.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "opening/nuvra_chat_opening_fixture.h"

#include <QTimeZone>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_usage_sync
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using Pull = NuvraChatAiUsagePullType;

namespace
{

// The repository's rows, with reads that can be made to fail.
class UsageStore : public NuvraChatNavAiUsageStore
{
public:
    using NuvraChatNavAiUsageStore::NuvraChatNavAiUsageStore;

    QCoro::Task<std::optional<NuvraChatAiUsageSummary>> loadLatestAiUsageSummary(QString userId) override
    {
        if (failReads)
            throw NuvraChatError(QStringLiteral("database is locked"));
        co_return co_await NuvraChatNavAiUsageStore::loadLatestAiUsageSummary(std::move(userId));
    }

    bool failReads = false;
};

class AiUsageSync : public OpeningTest
{
protected:
    void SetUp() override
    {
        OpeningTest::SetUp();
        clockUse.emplace(clock);
        db = open();
        nav = std::make_unique<NuvraChatNavRepository>(*db);
        usageStore = std::make_unique<UsageStore>(*nav);
        server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("key"));
        ASSERT_TRUE(server->listen());
        client = fake_backend::makeFakeBackendClient(*server);
        sync = std::make_unique<NuvraChatAiUsageSync>(client.get(), usageStore.get());
    }

    void TearDown() override
    {
        sync.reset();
        client.reset();
        usageStore.reset();
        nav.reset();
        if (db)
            db->close();
        db.reset();
        OpeningTest::TearDown();
    }

    void signIn()
    {
        runTask(fake_backend::signInThroughFakeBackend(*client, *server, QStringLiteral("anna@example.com")));
    }

    std::optional<NuvraChatAiUsageSummary> stored()
    {
        return runTask(nav->loadLatestAiUsageSummary(server->userIdFor(QStringLiteral("anna@example.com"))));
    }

    qsizetype usageRequests() const
    {
        return server ? server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).size() : 0;
    }

    ManualClock clock{QDateTime(QDate(2025, 3, 4), QTime(10, 0), Qt::UTC)};
    std::optional<ScopedClock> clockUse;
    std::unique_ptr<NuvraChatLocalDb> db;
    std::unique_ptr<NuvraChatNavRepository> nav;
    std::unique_ptr<UsageStore> usageStore;
    std::unique_ptr<fake_backend::FakeBackendServer> server;
    std::unique_ptr<NuvraChatBackendClient> client;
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
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->userId, server->userIdFor(QStringLiteral("anna@example.com")));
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
    usageStore->failReads = true;
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {503, "application/json", R"({"error":"busy"})", false, {}});
    EXPECT_FALSE(runTask(sync->pull(Pull::periodic)));
    EXPECT_EQ(usageRequests(), 1);
    server->clearReplies();
    clock.advanceMillis(100'000);
    EXPECT_FALSE(runTask(sync->pull(Pull::periodic)));
    EXPECT_EQ(usageRequests(), 1);
    EXPECT_FALSE(stored());

    // A reply without a summary stores nothing.
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {200, "application/json", R"({"ok":true})", false, {}});
    EXPECT_FALSE(runTask(sync->pull(Pull::signIn)));
    EXPECT_FALSE(stored());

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
    ASSERT_TRUE(settles([&] { return first && second; }));
    EXPECT_EQ(*first, *second);
}

} // namespace test_ai_usage_sync
