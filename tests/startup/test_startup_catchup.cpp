// The app catching up by itself: a sidecar that answers only after the
// window is up (first start and warm cache), a launched sidecar that keeps
// exiting, and a window that only changes focus without the stream being
// reconnected.

#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_method_channel.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "sidecar/sidecar_test_helpers.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>
#include <QVariantMap>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_catchup
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using namespace std::chrono_literals;

namespace
{

// Adds what these tests watch from outside: the rows in the running app's cache, the chats its
// controller shows, and a sidecar that can appear on a chosen port at a chosen moment.
class StartupCatchUp : public StartupTest
{
protected:
    // Reads the cache through the app's own database, so it may be called only while a runtime
    // with a cache is up. Each call runs the query anew, which lets eventually() poll it.
    qint64 cachedChatRows()
    {
        NuvraChatLocalDb &db = *runtime()->db;
        return qint64(runTask(db.get(sql::select(db.cacheChats))).size());
    }

    // Looks at the cache alone; whether the chat has also reached the list is what shows()
    // answers.
    bool cachedChatExists(const QString &id)
    {
        NuvraChatLocalDb &db = *runtime()->db;
        const auto &chats = db.cacheChats;
        return !runTask(db.get(sql::select(chats).where(chats.id.equals(id)))).empty();
    }

    // A sidecar with the demo data on the given port, from now on.
    std::unique_ptr<fake_sidecar::FakeSidecarServer> startSidecarOn(quint16 port)
    {
        // The token must equal the one handed out by the endpoint answer, and the data is loaded
        // before listening so that no request can meet an empty sidecar.
        auto server = std::make_unique<fake_sidecar::FakeSidecarServer>(QStringLiteral("startup-token"));
        server->data() = fake_sidecar::FakeSidecarData::loadDataSet(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(server->listen(QHostAddress::LocalHost, port));
        return server;
    }

    // Returns false while there is no bundle, it is not ready or it has no list yet, so it can be
    // polled from the moment the app starts.
    bool shows(const QString &chatId) const
    {
        const auto bundle = runtime();
        const auto chats = bundle && bundle->ready ? bundle->dataController->chats() : nullptr;
        if (!chats)
            return false;
        return std::any_of(chats->begin(), chats->end(), [&](const NuvraChatChat &chat) { return chat.id == chatId; });
    }
};

// A chat that arrived while the app was closed, newest of all.
void addNewChat(fake_sidecar::FakeSidecarData &data, const QString &id)
{
    // One time stamp serves both the chat and its message. Being the present moment, it puts the
    // chat ahead of the demo chats.
    const std::string now =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString();
    const std::string jid = id.toStdString();
    data.chats.insert(data.chats.begin(), Json{{"id", jid},
                                               {"jid", jid},
                                               {"name", "Arrived while closed"},
                                               {"account_id", "default"},
                                               {"last_message_at", now}});
    // Filed under the same id as the chat, so the chat's newest time has a message to go with it.
    data.messages[id] = Json::array({Json{{"id", "while-closed-1"},
                                          {"chat_id", jid},
                                          {"account_id", "default"},
                                          {"sender_jid", jid},
                                          {"direction", "incoming"},
                                          {"text", "Sent while the app was closed"},
                                          {"timestamp", now},
                                          {"type", "text"},
                                          {"key_remote_jid", jid},
                                          {"key_from_me", false}}});
}

TEST_F(StartupCatchUp, ASidecarThatAnswersOnlyAfterTheStartFillsTheChatList)
{
    // With the app's shell (which pulls when the account turns connected),
    // and without it: the sync engine alone pulls again once its event
    // stream connects after a reconcile whose fetches failed.
    for (const bool withShell : {true, false}) {
        SCOPED_TRACE(withShell ? "with the shell" : "the sync engine alone");
        // Held until the sidecar listens there: on a busy machine a port only
        // given back can be taken meanwhile by another test's connection.
        RefusingLoopbackPort late;
        ASSERT_TRUE(late.isHeld());
        // The app is given the address before anything listens there, so its first requests are
        // refused.
        answerEndpoint(late.url().toString(QUrl::RemovePath), QStringLiteral("startup-token"));
        // Captured by value. In the second round a bare widget replaces the shell, so no shell
        // code can cause the pull and the sync engine has to do it alone.
        adjustOptions = [withShell](NuvraChatCompositionOptions &options) {
            if (!withShell)
                options.shellFactory = [](const NuvraChatShellServices &, QWidget *parent) {
                    return new QWidget(parent);
                };
        };
        startApp();
        ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
        const auto bundle = runtime();
        ASSERT_TRUE(bundle->hasCache());
        // The first reconcile has run against nothing.
        ASSERT_TRUE(eventually([&] { return bundle->syncEngine && bundle->syncEngine->isStarted(); }));
        // Together with the started engine this shows that the app has tried and failed. Only then
        // do the zero rows below mean that the later ones come from a second pull.
        ASSERT_TRUE(eventually([&] { return bundle->authController->hasRuntimeConnectionIssue(); }));
        EXPECT_EQ(cachedChatRows(), 0);
        if (withShell)
            saveScreen(host.get(), QStringLiteral("startup-sidecar-late-waiting"));

        // The port number is read before the release, and the release comes before the sidecar
        // listens, as the held port could not be bound a second time.
        const quint16 port = late.port();
        late.release();
        auto sidecar = startSidecarOn(port);
        // Nothing here asks the app to refresh: the rows must arrive because it notices the
        // sidecar by itself.
        ASSERT_TRUE(eventually([&] { return cachedChatRows() >= primaryDemoChats; }));
        if (withShell) {
            // The list shows at most one page at first, so the smaller of the demo count and the
            // page limit is what can be expected.
            ASSERT_TRUE(waitForShownChats(std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit)));
            saveScreen(host.get(), QStringLiteral("startup-sidecar-late-filled"));
        }
        // The app is closed before the cache is emptied, so it cannot write rows back in between.
        quitApp();
        shellServices.clear();
        // The next round starts from an empty cache again.
        runTask([]() -> QCoro::Task<> {
            // If rows stayed behind, the check for zero rows in the second round would fail.
            // Messages go first, then chats, then accounts, so at no step is a message left whose
            // chat is gone.
            auto db = co_await openNuvraChatCacheDb();
            co_await db->run([](NuvraChatDbSession &session) {
                session.customStatement(QStringLiteral("DELETE FROM messages"));
                session.customStatement(QStringLiteral("DELETE FROM chats"));
                session.customStatement(QStringLiteral("DELETE FROM accounts"));
            });
            db->close();
        }());
    }
}

TEST_F(StartupCatchUp, AWarmCacheShowsAtOnceAndPullsWhatChangedWhileClosedWhenTheSidecarComesLate)
{
    auto sidecar = startSidecar();
    // Remembered because the endpoint answer is not changed for the second start: the later
    // sidecar has to appear on the very same port.
    const quint16 port = sidecar->port();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    // The first run only serves to fill the cache that the second one starts from.
    ASSERT_TRUE(eventually([&] { return cachedChatRows() >= primaryDemoChats; }));
    // The app goes before the sidecar, so this run never sees its sidecar disappear.
    quitApp();
    sidecar.reset();

    // Closed: a chat arrives. The sidecar answers only after the next start.
    const QString arrived = QStringLiteral("491555019999@s.whatsapp.net");
    shellServices.clear();
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    // No sidecar is running at this point, so these chats can come only from the cache.
    ASSERT_TRUE(waitForShownChats(std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit)));
    ASSERT_TRUE(eventually([&] { return runtime()->syncEngine->isStarted(); }));
    // Makes sure the new chat is not there beforehand; otherwise finding it later would prove
    // nothing.
    EXPECT_FALSE(shows(arrived));

    sidecar = startSidecarOn(port);
    // The chat exists only in the sidecar's data, so its appearance proves a pull from there.
    addNewChat(sidecar->data(), arrived);
    // Both are awaited, since a row in the cache does not yet mean that the list has been renewed.
    ASSERT_TRUE(eventually([&] { return cachedChatExists(arrived) && shows(arrived); }));
    EXPECT_EQ(runtime()->dataController->chats()->front().id, arrived) << "the newest chat leads the list";
    saveScreen(host.get(), QStringLiteral("startup-warm-cache-caught-up"));
}

TEST_F(StartupCatchUp, ALaunchedSidecarThatKeepsExitingIsLeftToRetryWhichTheBannerOffersOverTheMessages)
{
    // The runner as the channel shows it: the sidecar it launched is up at
    // first; after it has exited, each renewal fails until the test lets
    // one launch it again.
    struct Runner {
        // Stays the same over every launch, so a relaunched sidecar is found at the address the
        // app already knows.
        QUrl address = unusedLoopbackUrl();
        // What the status call reports. The test sets it when it takes the sidecar away, and a
        // successful renewal clears it.
        bool exited = false;
        // Whether a renewal may succeed. While it is false, the renewals are counted but start
        // nothing.
        bool launches = true;
        // Counts only renewEndpoint, not the first resolveEndpoint, so it gives the number of
        // relaunches asked for.
        int renewals = 0;
        std::function<void()> launch;
    };
    auto runner = std::make_shared<Runner>();
    std::unique_ptr<fake_sidecar::FakeSidecarServer> sidecar;
    // Refers to locals of the test and listens on the fixed port, so the former sidecar must be
    // gone before it is called again.
    runner->launch = [&] { sidecar = startSidecarOn(quint16(runner->address.port())); };
    runner->launch();
    // Stands in for the platform side of the channel. A status call is answered at once; resolving
    // and renewing share one reply and differ only in "found".
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/runtime"),
        [runner](const engine::MethodCall &call, const engine::MethodResult &result) {
            if (call.method == QLatin1String("launchedRuntimeStatus")) {
                result.success(QVariantMap{{QStringLiteral("exited"), runner->exited},
                                           {QStringLiteral("description"),
                                            runner->exited ? QStringLiteral("exited with status 1") : QString()}});
                return;
            }
            bool found = true;
            if (call.method == QLatin1String("renewEndpoint")) {
                ++runner->renewals;
                found = runner->launches;
                // Launches only after an exit. A renewal while the sidecar is running just returns
                // the address, as a second server could not listen on the same port.
                if (found && runner->exited) {
                    runner->launch();
                    runner->exited = false;
                }
            } else if (call.method != QLatin1String("resolveEndpoint")) {
                result.notImplemented();
                return;
            }
            // A failed renewal is a successful reply too, with "found" set to false; the address
            // and token are sent either way.
            result.success(QVariantMap{{QStringLiteral("baseURL"), runner->address.toString(QUrl::RemovePath)},
                                       {QStringLiteral("apiToken"), QStringLiteral("startup-token")},
                                       {QStringLiteral("mode"), QStringLiteral("native_runtime_bridge")},
                                       {QStringLiteral("platform"), QStringLiteral("linux")},
                                       {QStringLiteral("found"), found}});
        });
    adjustOptions = [](NuvraChatCompositionOptions &options) {
        // Short pauses between connection attempts, so that the loss and the return are noticed
        // quickly.
        options.eventBusTimings.initialBackoff = 50ms;
        options.eventBusTimings.maxBackoff = 200ms;
        // Sets how many relaunches the app tries by itself, which is the count of 2 expected once
        // the banner offers the retry.
        options.runtimeRecovery.relaunchAttempts = 2;
    };
    startApp();
    ASSERT_TRUE(waitForShownChats(std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit)));
    const QString chatId = runtime()->dataController->chats()->front().id;
    runTask(runtime()->navRepository->selectChat(chatId));
    MessageTimeline *timeline = nullptr;
    // The timeline is looked up on every try, as it may not exist yet and may first show something
    // other than messages.
    ASSERT_TRUE(eventually([&] {
        timeline = host->findChild<MessageTimeline *>();
        return timeline && timeline->areaView() == MessageAreaView::Messages;
    }));

    // It exits, and the two relaunches the app tries by itself fail.
    runner->launches = false;
    // Both flags are set before the server goes away, so when the app notices the loss it already
    // finds an exited sidecar and renewals that fail.
    runner->exited = true;
    sidecar.reset();
    RuntimeConnectionBanner *banner = nullptr;
    // The banner is looked up anew each time and its pointer is tested before its text. Waiting
    // for needsRetry() as well makes sure that the app's own attempts are used up.
    ASSERT_TRUE(eventually([&] {
        banner = timeline->findChild<RuntimeConnectionBanner *>();
        return runtime()->launchedRuntime->needsRetry() && banner &&
               banner->shownText() == QStringLiteral("Local runtime stopped — sending is unavailable") &&
               banner->retryButton() && banner->retryButton()->isEnabled();
    }));
    EXPECT_EQ(runner->renewals, 2);
    EXPECT_EQ(timeline->areaView(), MessageAreaView::Messages) << "the messages stay";
    drainEvents(100);
    saveScreen(host.get(), QStringLiteral("startup-launched-runtime-exited-retry-on-banner"));

    // Retry, with the messages shown: launched again, and the chat goes on.
    runner->launches = true;
    QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
    // The sidecar pointer was emptied above, so a value in it shows that the channel launched a
    // new one. The banner must also have gone from the timeline.
    ASSERT_TRUE(eventually([&] {
        return sidecar && !runtime()->authController->hasRuntimeConnectionIssue() &&
               !timeline->findChild<RuntimeConnectionBanner *>();
    }));
    // Two automatic attempts plus one for the click: a single press must not renew twice.
    EXPECT_EQ(runner->renewals, 3);
    EXPECT_FALSE(runtime()->launchedRuntime->hasExited());
    EXPECT_FALSE(runtime()->launchedRuntime->needsRetry());
    // The selection has to outlive the loss and the return of the sidecar.
    EXPECT_EQ(runtime()->dataController->selectedChatId(), chatId);
    quitApp();
    // The channel handler shares the runner and may outlive this test, so the function that refers
    // to its locals is dropped.
    runner->launch = nullptr;
}

TEST(StartupResume, OnlyARealAbsenceOrAStreamKnownDownReconnectsTheEvents)
{
    // With the stream up, only the length of the absence decides, and the limit itself counts: 59
    // s does nothing, 60 s reconnects. With the stream down the answer is yes, whatever the
    // absence.
    const struct {
        // Empty when the app never left the front, which is not the same as an absence of zero.
        std::optional<std::chrono::milliseconds> away;
        bool connected;
        bool reconnects;
        const char *what;
    } cases[] = {
        {std::nullopt, true, false, "activated without having left the front"},
        {2s, true, false, "alt-tab and back"},
        {59s, true, false, "just under the absence"},
        {60s, true, true, "a minute away"},
        {8h, true, true, "a night away (a suspend counts)"},
        {std::nullopt, false, true, "the stream is down"},
        {2s, false, true, "the stream is down after a short absence"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nuvra_chat::detail::shouldReconnectEventsOnActivation(c.away, 60s, c.connected), c.reconnects)
            << c.what;
}

TEST_F(StartupCatchUp, AWindowThatComesBackAfterAnAbsenceReconnectsTheEventStream)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    // With a limit of zero even the briefest absence is long enough, so the test need not wait a
    // minute.
    adjustOptions = [](NuvraChatCompositionOptions &options) { options.resumeAbsence = 0ms; };
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    auto *bus = dynamic_cast<SidecarEventBus *>(runtime()->eventSource.get());
    ASSERT_NE(bus, nullptr);
    // The stream has to be up first. A stream that is down reconnects on activation anyway, which
    // would hide whether the absence was the cause.
    ASSERT_TRUE(eventually([&] { return bus->isConnected(); }));
    // Taken before the change of state, so that only a further request to the stream satisfies the
    // wait.
    const qsizetype streams = sidecar->requestsTo(QStringLiteral("/events")).size();
    // The states are passed in directly and in this order: the absence begins with the first and
    // is measured at the second.
    bound()->handleApplicationState(Qt::ApplicationInactive);
    bound()->handleApplicationState(Qt::ApplicationActive);
    ASSERT_TRUE(eventually([&] { return sidecar->requestsTo(QStringLiteral("/events")).size() > streams; }));
}

TEST_F(StartupCatchUp, TheSystemWakingUpReconnectsTheEventStream)
{
    // The login manager, played on the test's private bus.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString login = QStringLiteral("org.freedesktop.login1");
    // Fails if the name already has another owner on this bus.
    ASSERT_TRUE(bus.registerService(login));
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    // Copies of a QDBusConnection refer to the same connection, so the app listens on the bus the
    // signal is sent over.
    adjustOptions = [bus](NuvraChatCompositionOptions &options) { options.systemResumeBus = bus; };
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    auto *events = dynamic_cast<SidecarEventBus *>(runtime()->eventSource.get());
    ASSERT_NE(events, nullptr);
    ASSERT_TRUE(eventually([&] { return events->isConnected(); }));
    const qsizetype streams = sidecar->requestsTo(QStringLiteral("/events")).size();

    QDBusMessage woke =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    // The signal carries true before the system sleeps and false once it has woken, so this one
    // announces the waking.
    woke << false;
    ASSERT_TRUE(bus.send(woke));
    // EXPECT and not ASSERT, so that after a failure the app is still closed and the service name
    // given back.
    EXPECT_TRUE(eventually([&] { return sidecar->requestsTo(QStringLiteral("/events")).size() > streams; }));
    quitApp();
    bus.unregisterService(login);
}

} // namespace

} // namespace test_startup_catchup
