// The whole app in-process: first start, second start from the cache, no
// cache, an unreadable cache, endpoint changes and teardown (a full disk is
// test_startup_full_disk).

#include "app/nuvra_chat_app_entry.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_app
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

class StartupApp : public StartupTest
{
protected:
    qint64 cachedChatRows()
    {
        NuvraChatLocalDb &db = *runtime()->db;
        return qint64(runTask(db.get(sql::select(db.cacheChats))).size());
    }
};

TEST_F(StartupApp, FirstStartFillsTheChatListThroughTheCacheAndTheSecondStartShowsItWithoutTheSidecar)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());

    startApp();
    // The placeholder stands until both the endpoint and the cache are known.
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    const auto first = runtime();
    ASSERT_TRUE(first->hasCache());
    EXPECT_EQ(first->endpoint.baseURL, sidecar->baseUrl());
    EXPECT_EQ(first->endpoint.mode, QStringLiteral("native_runtime_bridge"));
    ASSERT_TRUE(waitForShownChats(expectedShownChats()));
    EXPECT_TRUE(first->dataController->isCacheMode());
    ASSERT_TRUE(eventually([&] { return first->syncEngine && first->syncEngine->isStarted(); }));
    // Everything the shell reads came through the cache.
    ASSERT_FALSE(shellServices.empty());
    EXPECT_NE(shellServices.back().navRepository, nullptr);
    EXPECT_NE(shellServices.back().routineRunner, nullptr);
    EXPECT_EQ(shellServices.back().dataController, first->dataController.get());
    EXPECT_GE(cachedChatRows(), primaryDemoChats);
    ASSERT_TRUE(eventually([&] { return sidecar->eventStreamCount() >= 1; }));
    saveScreen(host.get(), QStringLiteral("startup-first-start"));

    // Selecting a chat goes through the stored navigation and comes back.
    const NuvraChatChat picked = first->dataController->chats()->at(0);
    runTask(first->dataController->selectChat(picked));
    ASSERT_TRUE(eventually([&] { return first->dataController->selectedChatId() == picked.id; }));
    ASSERT_TRUE(eventually([&] {
        const auto messages = first->dataController->messages();
        return messages && !messages->isEmpty();
    }));
    saveScreen(host.get(), QStringLiteral("startup-chat-selected"));

    quitApp();
    // Quitting ends the runtime's event streams and closes the cache.
    EXPECT_TRUE(first->tornDown.isCompleted());
    EXPECT_TRUE(first->db->isClosed());
    EXPECT_TRUE(eventually([&] { return sidecar->eventStreamCount() == 0; }));

    // The second start finds no sidecar and shows the cached chats. It opens
    // the cache ahead of the window, as the runner does.
    const QString deadBaseUrl = sidecar->baseUrl();
    sidecar.reset();
    shellServices.clear();
    startNuvraChatCacheOpening();
    startApp(&openNuvraChatAppCache);
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    EXPECT_TRUE(runtime()->hasCache());
    ASSERT_TRUE(waitForShownChats(expectedShownChats()));
    // The selection was kept in the cache.
    ASSERT_TRUE(eventually([&] { return runtime()->dataController->selectedChatId() == picked.id; }));
    ASSERT_TRUE(eventually([&] {
        const auto messages = runtime()->dataController->messages();
        return messages && !messages->isEmpty();
    }));
    saveScreen(host.get(), QStringLiteral("startup-second-start"));
    EXPECT_EQ(runtime()->endpoint.baseURL, deadBaseUrl);
}

TEST_F(StartupApp, WithoutACacheTheAppReadsTheSidecarDirectly)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp([]() -> QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> {
        throw StateError(QStringLiteral("NuvraChat native secure cache key storage is unavailable: locked"));
        co_return std::unique_ptr<NuvraChatLocalDb>();
    });
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    const auto bundle = runtime();
    EXPECT_FALSE(bundle->hasCache());
    EXPECT_FALSE(bundle->dataController->isCacheMode());
    ASSERT_TRUE(waitForShownChats(1));
    // No repositories, runner, event bus or sync engine without a cache.
    ASSERT_EQ(shellServices.size(), 1u);
    EXPECT_EQ(shellServices[0].navRepository, nullptr);
    EXPECT_EQ(shellServices[0].tableRepository, nullptr);
    EXPECT_EQ(shellServices[0].routineRepository, nullptr);
    EXPECT_EQ(shellServices[0].routineRunner, nullptr);
    EXPECT_NE(shellServices[0].authController, nullptr);
    EXPECT_EQ(bundle->syncEngine, nullptr);
    EXPECT_EQ(bundle->eventSource, nullptr);
    EXPECT_EQ(bundle->routines, nullptr);
    EXPECT_GE(sidecar->requestsTo(QStringLiteral("/chats")).size(), 1);
    // The window says once why nothing is kept, and how to mend it.
    ASSERT_TRUE(eventually([] {
        const auto &notice = SnackBarCenter::instance().current();
        return notice && notice->message.contains(QStringLiteral("system keychain (Secret Service)"));
    }));
    saveScreen(host.get(), QStringLiteral("startup-remote-mode"));

    // Pictures of messages read from the sidecar have their addresses.
    const QString ada = QStringLiteral("491555010001@s.whatsapp.net");
    const auto chatOf = [&](const QString &id) {
        for (const NuvraChatChat &chat : *bundle->dataController->chats()) {
            if (chat.id == id)
                return chat;
        }
        return NuvraChatChat();
    };
    runTask(bundle->dataController->selectChat(chatOf(ada)));
    ASSERT_TRUE(eventually([&] {
        const auto messages = bundle->dataController->messages();
        return messages && std::any_of(messages->begin(), messages->end(), [](const NuvraChatMessage &m) {
                   return m.id == QStringLiteral("491555010001-m007");
               });
    }));
    for (const NuvraChatMessage &message : *bundle->dataController->messages()) {
        if (message.id == QStringLiteral("491555010001-m007")) {
            EXPECT_TRUE(message.mediaJson.contains(sidecar->baseUrl() + QStringLiteral("/media/")))
                << message.mediaJson.toStdString();
        }
    }

    // A message sent from here moves its chat to the top with the time of now.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    runTask(bundle->dataController->sendTextMessage(QStringLiteral("On my way"), std::nullopt));
    ASSERT_TRUE(eventually([&] {
        const auto chats = bundle->dataController->chats();
        return chats->front().id == ada && chats->front().lastMessageAt >= before;
    }));
    SnackBarCenter::instance().dismiss();
}

TEST_F(StartupApp, ACacheThatFailsAtItsFirstStatementIsClosedAndTheAppRunsWithoutIt)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    auto closed = std::make_shared<bool>(false);
    startApp([closed]() -> QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> {
        auto db = co_await openNuvraChatCacheDb();
        // A cache whose navigation table cannot be written.
        co_await db->run(
            [](NuvraChatDbSession &session) { session.customStatement(QStringLiteral("DROP TABLE navs")); });
        db->setCloseHook([closed] { *closed = true; });
        co_return db;
    });
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    const auto bundle = runtime();
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(bundle->hasCache());
    EXPECT_FALSE(bundle->dataController->isCacheMode());
    EXPECT_EQ(bundle->syncEngine, nullptr);
    EXPECT_EQ(bundle->navRepository, nullptr);
    ASSERT_EQ(shellServices.size(), 1u);
    EXPECT_EQ(shellServices[0].navRepository, nullptr);
    ASSERT_TRUE(waitForShownChats(1));
}

TEST_F(StartupApp, AnEndpointChangeTearsTheOldRuntimeDownAndBuildsANewOne)
{
    auto first = startSidecar(QStringLiteral("first-token"));
    auto second = startSidecar(QStringLiteral("second-token"));
    answerEndpoint(first->baseUrl(), first->token());
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    const auto old = runtime();
    ASSERT_TRUE(eventually([&] { return old->syncEngine && old->syncEngine->isStarted(); }));
    ASSERT_TRUE(eventually([&] { return first->eventStreamCount() >= 1; }));

    // The same runtime reported with another mode changes nothing.
    answerEndpoint(first->baseUrl(), first->token(), QStringLiteral("localhost_sidecar"));
    QSignalSpy resolved(host.get(), &NuvraChatRuntimeShellHost::resourcesResolved);
    host->setDatabaseOpener([] { return openNuvraChatCacheDb(); });
    ASSERT_TRUE(resolved.wait(defaultWaitMs));
    EXPECT_EQ(runtime(), old);
    EXPECT_FALSE(old->tearingDown);
    EXPECT_FALSE(old->db->isClosed());

    // Another base URL: the old runtime goes, a new one is built.
    answerEndpoint(second->baseUrl(), second->token());
    const QPointer<QWidget> oldShell = bound()->content();
    host->setDatabaseOpener([] { return openNuvraChatCacheDb(); });
    ASSERT_TRUE(resolved.wait(defaultWaitMs));
    ASSERT_NE(runtime(), old);
    EXPECT_TRUE(old->tearingDown);
    EXPECT_TRUE(old->authController->isDisposed());
    EXPECT_TRUE(old->dataController->isDisposed());
    EXPECT_TRUE(oldShell.isNull()) << "the shell over the old services goes with them";
    ASSERT_TRUE(eventually([&] { return old->tornDown.isCompleted(); }));
    EXPECT_TRUE(old->syncEngine->isDisposed());
    EXPECT_TRUE(old->db->isClosed());
    EXPECT_TRUE(eventually([&] { return first->eventStreamCount() == 0; }));

    // The new services get a shell of their own once they stand.
    ASSERT_TRUE(eventually([&] { return bound()->isRuntimeReady(); }));
    EXPECT_NE(bound()->content(), nullptr);
    const auto fresh = runtime();
    EXPECT_EQ(fresh->endpoint.baseURL, second->baseUrl());
    EXPECT_FALSE(fresh->db->isClosed());
    ASSERT_TRUE(waitForShownChats(1));
    ASSERT_TRUE(eventually([&] { return second->eventStreamCount() >= 1; }));
}

TEST_F(StartupApp, ADatabaseOpenedForAHostThatIsGoneIsClosed)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    auto release = std::make_shared<Completion<void>>();
    auto opened = std::make_shared<bool>(false);
    auto closed = std::make_shared<bool>(false);
    startApp([release, opened, closed]() -> QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> {
        co_await release->wait();
        auto db = co_await openNuvraChatCacheDb();
        *opened = true;
        db->setCloseHook([closed] { *closed = true; });
        co_return db;
    });
    EXPECT_EQ(bound(), nullptr);
    host.reset();
    release->complete();
    ASSERT_TRUE(eventually([&] { return *opened; }));
    // The late database is closed, never claimed.
    EXPECT_TRUE(eventually([&] { return *closed; }));
}

} // namespace

} // namespace test_startup_app
