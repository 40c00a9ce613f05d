/*
 * Runs the app's root view in-process for the startup tests. A test starts a fake sidecar, has the
 * runtime channel answer with its address, then starts the app, whose host is built from the
 * composition made here. Progress is observed by polling the current runtime, while the services
 * handed to each shell pile up in a shared list. The same quit path serves tests that restart the
 * app and the final teardown.
 */
#include "startup_fixture.h"

#include "data/controller/nuvra_chat_data_controller.h"
#include "model/nuvra_chat_chat_records.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "nuvra_chat_method_channel.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"

#include <QVariantMap>

namespace nuvra_chat::testing
{

void StartupTest::SetUp()
{
    // A skip leaves SetUp at once, but GoogleTest still runs TearDown, which then meets a null
    // host and a null notification service.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private session bus";
    OpeningTest::SetUp();
    useTestTheme();
    notificationService = std::make_unique<FakeNotificationServer>();
    ASSERT_TRUE(notificationService->start());
    const auto demo = fake_sidecar::FakeSidecarData::loadDataSet(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    for (const Json &chat : demo.chats) {
        if (isNuvraChatPrimaryConversationChat(NuvraChatChat::fromJson(chat)))
            ++primaryDemoChats;
    }
    ASSERT_GT(primaryDemoChats, 10);
}

void StartupTest::TearDown()
{
    // The app goes first, while the channel handler, the notification service and the base fixture
    // it may use still stand.
    quitApp();
    engine::ChannelRegistry::instance().removeHandler(QStringLiteral("com.nuvrad.chat/runtime"));
    notificationService.reset();
    OpeningTest::TearDown();
}

std::unique_ptr<fake_sidecar::FakeSidecarServer> StartupTest::startSidecar(const QString &token)
{
    auto server = std::make_unique<fake_sidecar::FakeSidecarServer>(token);
    server->data() = fake_sidecar::FakeSidecarData::loadDataSet(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    EXPECT_TRUE(server->listen());
    return server;
}

void StartupTest::answerEndpoint(const QString &baseURL, const QString &token, const QString &mode)
{
    // The strings are captured by value because the handler outlives this call.
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/runtime"),
        [baseURL, token, mode](const engine::MethodCall &call, const engine::MethodResult &result) {
            if (call.method != QLatin1String("resolveEndpoint")) {
                result.notImplemented();
                return;
            }
            result.success(QVariantMap{{QStringLiteral("baseURL"), baseURL},
                                       {QStringLiteral("apiToken"), token},
                                       {QStringLiteral("mode"), mode},
                                       {QStringLiteral("platform"), QStringLiteral("linux")}});
        });
}

NuvraChatCompositionOptions StartupTest::options()
{
    NuvraChatCompositionOptions options;
    options.routinePassLockPath = dir.filePath(QStringLiteral("routines.lock"));
    options.routineTimings = routineTimings;
    // Records the services, then builds the real main shell. It captures the fixture, so the host
    // must not outlive it.
    options.shellFactory = [this](const NuvraChatShellServices &services, QWidget *parent) {
        shellServices.push_back(services);
        return nuvraChatMainShellFactory()(services, parent);
    };
    options.dataControllerTimings.settleDelay = std::chrono::milliseconds(20);
    // Runs last, so a test can override whatever is set above.
    if (adjustOptions)
        adjustOptions(options);
    return options;
}

NuvraChatRuntimeShellHost &StartupTest::startApp(NuvraChatLocalDbOpener opener)
{
    if (!opener)
        opener = [] { return openNuvraChatCacheDb(); };
    host = std::make_unique<NuvraChatRuntimeShellHost>(
        std::make_shared<DefaultNuvraChatRuntimeBridge>(NuvraChatSidecarOverride{}), std::move(opener), options());
    host->resize(1100, 720);
    host->show();
    return *host;
}

void StartupTest::quitApp()
{
    // Makes a second call harmless: a test may quit by itself before TearDown does.
    if (!host)
        return;
    runTask(host->shutdown());
    host.reset();
}

int StartupTest::expectedShownChats() const
{
    return std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit);
}

int StartupTest::shownChats() const
{
    const auto bundle = runtime();
    // Zero also stands for "not there yet", so polling may begin before a runtime exists.
    if (!bundle || !bundle->ready)
        return 0;
    const auto chats = bundle->dataController->chats();
    return chats ? int(chats->size()) : 0;
}

bool StartupTest::waitForShownChats(int count)
{
    // A lower bound: waiting for 1 also succeeds when 30 chats arrive together.
    return eventually([&] { return shownChats() >= count; });
}

} // namespace nuvra_chat::testing
