// A checked routine run with the app's before-run pull: the real sync
// engine fetches the chat's newest messages from the fake sidecar into the
// cache before the data check and the read.

#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "support/nuvra_chat_test_support.h"
#include "sync/sync_test_fixture.h"

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

const QString chat = QStringLiteral("4915111@s.whatsapp.net");

class RoutinePull : public nuvra_chat::testing::SyncEngineTest
{
protected:
    void SetUp() override
    {
        SyncEngineTest::SetUp();
        backend = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
        ASSERT_TRUE(backend->listen());
        client = fake_backend::makeFakeBackendClient(*backend);
        runTask(fake_backend::signInThroughFakeBackend(*client, *backend, QStringLiteral("anna@example.com")));
        ai = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("m"), QStringLiteral("t"));
        routines = std::make_unique<NuvraChatRoutineRepository>(cache.db());
        tables = std::make_unique<NuvraChatTableRepository>(cache.db());

        serveChats({nuvra_chat::testing::chatJson(chat, 9)},
                   {nuvra_chat::testing::messageJson(QStringLiteral("m1"), chat, 5, QStringLiteral("hello")),
                    nuvra_chat::testing::messageJson(QStringLiteral("m2"), chat, 9, QStringLiteral("there"))});
        // The chat's head is newer than its cached messages, so the engine
        // asks for the history and, after staleHeadRefetchDelay, fetches the
        // chat's messages on its own. That fetch is not the pull under test:
        // on a slow machine it landed before the check and filled the cache.
        // Pushed far past any test's length, only the runner's pull fetches.
        NuvraChatCacheSyncTimings timings = testTimings();
        timings.staleHeadRefetchDelay = std::chrono::hours(24);
        makeEngine(Feed::direct, timings);
        // The chat list is cached, its messages are not yet.
        runTask(engine->reconcileChatsHead(80));
        ASSERT_TRUE(cache.chat(chat).has_value());
        ASSERT_TRUE(cache.messages().empty());

        auto turn = AiWorkbenchMessagesCompanion::insert(QStringLiteral("u1"), chat, QStringLiteral("summary"),
                                                         QStringLiteral("user"));
        runTask(cache.db().insert(cache.db().aiWorkbenchMessages, turn));
        NuvraChatRoutineConfig config;
        config.sourceMode = QStringLiteral("summary");
        routine = runTask(routines->saveRoutine({QStringLiteral("u1"), true, config}));
    }

    void TearDown() override
    {
        runner.reset();
        SyncEngineTest::TearDown();
    }

    std::unique_ptr<fake_backend::FakeBackendServer> backend;
    std::unique_ptr<NuvraChatBackendClient> client;
    std::unique_ptr<NuvraChatCloudAiApi> ai;
    std::unique_ptr<NuvraChatRoutineRepository> routines;
    std::unique_ptr<NuvraChatTableRepository> tables;
    std::unique_ptr<NuvraChatRoutineRunner> runner;
    NuvraChatRoutine routine;
};

} // namespace

TEST_F(RoutinePull, WithoutThePullTheCheckFindsNoMessages)
{
    runner = std::make_unique<NuvraChatRoutineRunner>(cache.db(), *routines, *tables, *ai);
    const auto result = runTask(runner->runRoutine(routine, true, QStringLiteral("manual")));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("No local messages are available for this chat."));
    EXPECT_EQ(requestsTo(QStringLiteral("/chats/%1/messages").arg(chat)), 0) << "nothing fetched the chat";
}

TEST_F(RoutinePull, ThePullComesBeforeTheCheckAndTheRead)
{
    NuvraChatCacheSyncEngine *sync = engine.get();
    runner = std::make_unique<NuvraChatRoutineRunner>(
        cache.db(), *routines, *tables, *ai, [sync](NuvraChatRoutine r) { return sync->reconcileChat(r.chatId); });
    const auto result = runTask(runner->runRoutine(routine, true, QStringLiteral("manual")));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_GE(requestsTo(QStringLiteral("/chats/%1/messages").arg(chat)), 1);
    const auto turns =
        runTask(cache.db().get(sql::select(cache.db().aiWorkbenchMessages)
                                   .where(cache.db().aiWorkbenchMessages.routineRunId.equals(result.run.id))));
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_TRUE(turns[0].prompt.contains(QStringLiteral("hello")));
    EXPECT_TRUE(turns[0].prompt.contains(QStringLiteral("there")));
}
