// The data controller's hydration loop asks the engine for one chat after
// another; the runtime can be torn down between two of them.
#include "sync_test_fixture.h"

#include "data/controller/nuvra_chat_cache_hooks.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

namespace
{

using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using namespace std::chrono_literals;

using CacheSyncTeardownTest = SyncEngineTest;

TEST_F(CacheSyncTeardownTest, HydrationLoopStopsWhenTheEngineIsGoneBetweenTwoChats)
{
    const QStringList ids{QStringLiteral("anna@s.whatsapp.net"), QStringLiteral("ben@s.whatsapp.net"),
                          QStringLiteral("cleo@s.whatsapp.net")};
    std::vector<Json> chats;
    std::vector<Json> messages;
    for (const QString &id : ids) {
        chats.push_back(chatJson(id, 0));
        messages.push_back(messageJson(id.section(u'@', 0, 0), id, 0));
    }
    serveChats(chats, messages);
    const auto pathOf = [](const QString &id) { return QStringLiteral("/chats/%1/messages").arg(id); };
    // The first chat's answer comes only after the engine has gone.
    server.setReplyDelay("GET", pathOf(ids[0]), 300ms);
    makeEngine();

    auto loop = nuvra_chat::detail::reconcileChatsInTurn(engine.get(), ids, 10);
    ASSERT_TRUE(waitUntil([&] { return requestsTo(pathOf(ids[0])) == 1; }));
    engine.reset();
    runTask(std::move(loop));

    EXPECT_EQ(requestsTo(pathOf(ids[1])), 0);
    EXPECT_EQ(requestsTo(pathOf(ids[2])), 0);
}

TEST_F(CacheSyncTeardownTest, ASentMessageFetchCutByTheEnginesEndTouchesNothingOfIt)
{
    // The fetch of a sent message's chat fails because the engine went (its
    // client closed): the attempt after it must not wait on the engine's
    // settings, which went with it.
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    const QString page = QStringLiteral("/chats/%1/messages").arg(anna);
    serveChats({chatJson(anna, 5)}, {messageJson(QStringLiteral("sent-1"), anna, 5)});
    server.setReplyDelay("GET", page, 60s);
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.sentMessageGrace = 10ms;
    timings.sentMessageAttempts = 3;
    makeEngine(Feed::direct, timings);
    engine->noteMessageSent(anna, QStringLiteral("sent-1"));
    ASSERT_TRUE(waitUntil([&] { return requestsTo(page) == 1; }));

    engine.reset();
    dataApi->close();
    // The cut fetch's coroutine has run to its end (the sanitizers watch it).
    drainEvents(200);
    EXPECT_EQ(requestsTo(page), 1);
}

} // namespace
