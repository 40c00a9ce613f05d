// The app and the runner's launcher together, as the executable joins them:
// a launched sidecar dies and a program of another user takes its port, a
// launched sidecar dies with a chat open and is launched again, and programs
// of another user hold every port the sidecar may use.

#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "host/host_test_support.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_runtime_channels.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_local_runtime_panel.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "sidecar/sidecar_test_helpers.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <atomic>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_sidecar_takeover
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

class SidecarTakeover : public StartupTest
{
protected:
    void TearDown() override
    {
        StartupTest::TearDown();
        engine::ChannelRegistry::instance().removeHandler(QString::fromLatin1(runner::runtimeDeepLinkChannelName));
        NuvraChatSidecarListenerGuard::instance().setListenerCheck({});
        if (launcher) {
            host_testing::waitForLauncherRuns();
            const QList<pid_t> pids = launcher->launchedProcessIds();
            launcher->terminateLaunchedProcesses();
            for (const pid_t pid : pids)
                host_testing::waitForChildExit(pid, nuvra_chat::testing::defaultWaitMs);
        }
    }

    // The launcher over the fake sidecar executable, its channels and its
    // look at who listens, as the executable installs them.
    void useLauncher(runner::LauncherSettings settings)
    {
        launcher = std::make_shared<runner::RuntimeDeepLinkLauncher>(std::move(settings));
        runner::registerRuntimeChannels(engine::ChannelRegistry::instance(), launcher);
        runner::installSidecarListenerGuard(launcher);
    }

    runner::LauncherSettings launcherSettings()
    {
        setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), host_testing::fakeSidecarPath());
        return setup.settings();
    }

    MessageTimeline *timeline() const { return host->findChild<MessageTimeline *>(); }

    bool answersOn(const NuvraChatRuntimeEndpoint &endpoint) const
    {
        const auto bundle = runtime();
        if (!bundle || !bundle->ready || !bundle->endpoint.sameRuntimeAs(endpoint))
            return false;
        const auto chats = bundle->dataController->chats();
        return !bundle->authController->hasRuntimeConnectionIssue() && chats && !chats->empty();
    }

    host_testing::TestLauncherSetup setup{3};
    std::shared_ptr<runner::RuntimeDeepLinkLauncher> launcher;
};

TEST_F(SidecarTakeover, AKilledSidecarsPortTakenByAnotherUserGetsNoTokenAndTheAppMovesToAFreshSidecar)
{
    runner::LauncherSettings settings = launcherSettings();
    // Another user's program is played by the launcher's owner seam: the
    // killed sidecar's port reads as another user's from the moment of the kill.
    const auto foreignPort = std::make_shared<std::atomic<int>>(0);
    settings.portOwner = [foreignPort](quint16 port) {
        return int(port) == foreignPort->load() ? runner::PortOwner::OtherUser : runner::loopbackPortOwner(port);
    };
    useLauncher(settings);
    // The app's own relaunch of the killed sidecar waits long enough for the
    // other program to bind its port first; the other program's word moves
    // the app at once.
    adjustOptions = [](NuvraChatCompositionOptions &options) {
        options.eventBusTimings.initialBackoff = std::chrono::seconds(30);
        options.eventBusTimings.maxBackoff = std::chrono::seconds(30);
    };

    startApp();
    ASSERT_TRUE(eventually([&] { return runtime() && answersOn(runtime()->endpoint); }));
    const NuvraChatRuntimeEndpoint first = runtime()->endpoint;
    const quint16 port = quint16(QUrl(first.baseURL).port());
    const QList<pid_t> launched = launcher->launchedProcessIds();
    ASSERT_EQ(launched.size(), 1);

    std::shared_ptr<NuvraChatRuntimeBundle> killed = runtime();
    ASSERT_EQ(::kill(launched.front(), SIGKILL), 0);
    // The app sees the sidecar gone (out of reach, and the runner reports
    // its exit); then the other program binds the port. Every connection
    // made to it from then on is looked at before its first byte.
    // (test_host_sidecar_connection_checks has the other program bind the
    // port while requests are on their way.)
    ASSERT_TRUE(eventually(
        [&] { return killed->authController->hasRuntimeConnectionIssue() && killed->launchedRuntime->hasExited(); }));
    killed.reset();
    foreignPort->store(port);
    RecordingLoopbackListener other;
    ASSERT_TRUE(eventually([&] { return other.listenOn(port); })) << "the killed sidecar's port never came free";

    // The app goes back through the launcher: a fresh token, on another port.
    ASSERT_TRUE(eventually([&] {
        const auto bundle = runtime();
        return bundle && !bundle->endpoint.sameRuntimeAs(first) && answersOn(bundle->endpoint);
    }));
    const NuvraChatRuntimeEndpoint renewed = runtime()->endpoint;
    EXPECT_NE(renewed.apiToken, first.apiToken);
    EXPECT_FALSE(renewed.apiToken.isEmpty());
    EXPECT_NE(QUrl(renewed.baseURL).port(), int(port));
    const QList<pid_t> now = launcher->launchedProcessIds();
    EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](pid_t pid) { return pid != launched.front(); }))
        << "the fresh sidecar is one the launcher started";

    // Nothing that carries a token ever reached the other program.
    EXPECT_FALSE(other.received.contains("Authorization")) << other.received.left(400).toStdString();
    EXPECT_FALSE(other.received.contains(first.apiToken.toUtf8()));
    EXPECT_FALSE(other.received.contains(renewed.apiToken.toUtf8()));
}

TEST_F(SidecarTakeover, ASidecarKilledWithAChatOpenIsLaunchedAgainByItselfAndTheChatCarriesOn)
{
    useLauncher(launcherSettings());
    startApp();
    ASSERT_TRUE(eventually([&] { return runtime() && answersOn(runtime()->endpoint); }));
    const NuvraChatRuntimeEndpoint first = runtime()->endpoint;
    const QString chatId = runtime()->dataController->chats()->front().id;
    runTask(runtime()->navRepository->selectChat(chatId));
    const QString composerName = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    ASSERT_TRUE(eventually([&] {
        return timeline() && timeline()->areaView() == MessageAreaView::Messages &&
               host->findChild<ManualComposer *>(composerName);
    }));
    const QList<pid_t> launched = launcher->launchedProcessIds();
    ASSERT_EQ(launched.size(), 1);

    ASSERT_EQ(::kill(launched.front(), SIGKILL), 0);
    // The messages stay, the strip above them says what happens, and the
    // composer keeps its draft but says that sending is unavailable.
    ASSERT_TRUE(eventually([&] {
        auto *banner = timeline() ? timeline()->findChild<RuntimeConnectionBanner *>() : nullptr;
        return banner && banner->isVisible() && banner->retryButton();
    }));
    auto *composer = host->findChild<ManualComposer *>(composerName);
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(timeline()->areaView(), MessageAreaView::Messages);
    EXPECT_FALSE(composer->isSendingAvailable());
    auto *note = composer->findChild<QLabel *>(QStringLiteral("nuvra_chat-composer-sending-unavailable"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    saveScreen(host.get(), QStringLiteral("startup-killed-sidecar-chat-open"));

    // Launched again by itself, with a fresh token; the chat is shown and
    // can be written to again.
    ASSERT_TRUE(eventually([&] {
        const auto bundle = runtime();
        return bundle && !bundle->endpoint.sameRuntimeAs(first) && answersOn(bundle->endpoint);
    }));
    const QList<pid_t> now = launcher->launchedProcessIds();
    ASSERT_EQ(now.size(), 1);
    EXPECT_NE(now.front(), launched.front());
    ASSERT_TRUE(eventually([&] {
        auto *shown = host->findChild<ManualComposer *>(composerName);
        return runtime()->dataController->selectedChatId() == chatId && timeline() &&
               timeline()->areaView() == MessageAreaView::Messages &&
               !timeline()->findChild<RuntimeConnectionBanner *>() && shown && shown->isSendingAvailable() &&
               !runtime()->dataController->messages()->isEmpty();
    }));
    saveScreen(host.get(), QStringLiteral("startup-killed-sidecar-relaunched"));
}

// A sidecar relaunched after a crash comes with a fresh token, and the app
// builds its window's services anew: the keyboard stays where the user had
// it. In the composer, the new composer's field has it (typing goes on
// after what was typed); elsewhere (the search field), the new composer
// does not take it. A window in the background is not brought forward: its
// keyboard is in the field once the user brings it back.
TEST_F(SidecarTakeover, ASidecarRelaunchedWhileTheUserTypesLeavesTheKeyboardWhereItWas)
{
    useLauncher(launcherSettings());
    startApp();
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    ASSERT_TRUE(eventually([&] { return runtime() && answersOn(runtime()->endpoint); }));
    const QString chatId = runtime()->dataController->chats()->front().id;
    runTask(runtime()->navRepository->selectChat(chatId));
    const QString composerName = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    const auto field = [&]() -> QPlainTextEdit * {
        auto *composer = host->findChild<ManualComposer *>(composerName);
        return composer ? composer->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-manual-composer-field"))
                        : nullptr;
    };
    const auto focusedName = [] {
        const QWidget *focused = QApplication::focusWidget();
        return focused ? focused->objectName().toStdString() : std::string("nothing");
    };
    ASSERT_TRUE(eventually([&] { return field() && field()->isVisible(); }));
    field()->setFocus(Qt::MouseFocusReason);

    enum class Keyboard { composer, search, messageSearch, chatList, composerInTheBackground };
    const struct {
        const char *where;
        Keyboard keyboard;
    } rounds[] = {{"in the composer", Keyboard::composer},
                  {"in the search field", Keyboard::search},
                  {"in the search field, searching the messages", Keyboard::messageSearch},
                  {"in the chat list", Keyboard::chatList},
                  {"in the composer of a window in the background", Keyboard::composerInTheBackground}};
    QWidget other;
    QString typed;
    QString chatListEntry;
    // The open chat's own name, so that it stays in the searched list.
    const QString chatSearch = runtime()->dataController->chats()->front().name.left(3);
    ASSERT_FALSE(chatSearch.isEmpty());
    // A word of one of the open chat's messages, so that the search finds it.
    QString messageSearch;
    ASSERT_TRUE(eventually([&] {
        for (const NuvraChatMessage &message : *runtime()->dataController->messages()) {
            const QStringList words = message.text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!words.isEmpty() && words.front().size() >= 3)
                messageSearch = words.front();
        }
        return !messageSearch.isEmpty();
    }));
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.where);
        if (round.keyboard == Keyboard::search || round.keyboard == Keyboard::messageSearch) {
            // A search of the chat list or of the open chat's messages
            // typed, its last letters not yet applied.
            const bool chats = round.keyboard == Keyboard::search;
            auto *bar = host->findChild<BottomOperationBar *>();
            ASSERT_NE(bar, nullptr);
            chats ? bar->activateChatSearch() : bar->activateMessageSearch();
            auto *search = host->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
            ASSERT_NE(search, nullptr);
            ASSERT_TRUE(search->hasFocus()) << "the keyboard is on " << focusedName();
            QTest::keyClicks(search, chats ? chatSearch : messageSearch);
            ASSERT_FALSE(field()->hasFocus()) << "the keyboard is on " << focusedName();
        } else if (round.keyboard == Keyboard::chatList) {
            // On the chat above the open one (the newest chat, at the bottom).
            auto *nav = host->findChild<ChatNav *>();
            ASSERT_NE(nav, nullptr);
            nav->setFocus(Qt::TabFocusReason);
            QTest::keyClick(nav, Qt::Key_Up);
            chatListEntry = nav->keyboardEntryKey();
            ASSERT_FALSE(chatListEntry.isEmpty());
            ASSERT_NE(chatListEntry, chatId);
            ASSERT_TRUE(nav->hasFocus()) << "the keyboard is on " << focusedName();
        } else {
            field()->setFocus(Qt::MouseFocusReason);
            QTest::keyClicks(field(), QStringLiteral(" on my way"));
            typed += QStringLiteral(" on my way");
            ASSERT_TRUE(field()->hasFocus()) << "the keyboard is on " << focusedName();
        }
        if (round.keyboard == Keyboard::composerInTheBackground) {
            other.resize(200, 100);
            other.show();
            other.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        }
        const NuvraChatRuntimeEndpoint before = runtime()->endpoint;
        const QList<pid_t> launched = launcher->launchedProcessIds();
        ASSERT_EQ(launched.size(), 1);
        const QPointer<QWidget> oldField = field();
        ASSERT_EQ(::kill(launched.front(), SIGKILL), 0);

        // Launched again with a fresh token; its shell shows the chat again.
        ASSERT_TRUE(eventually([&] {
            const auto bundle = runtime();
            return bundle && !bundle->endpoint.sameRuntimeAs(before) && answersOn(bundle->endpoint) && field() &&
                   field() != oldField && field()->toPlainText() == typed;
        }));
        switch (round.keyboard) {
        case Keyboard::composer:
            ASSERT_TRUE(eventually([&] { return field()->hasFocus(); })) << "the keyboard is on " << focusedName();
            EXPECT_EQ(field()->textCursor().position(), typed.size()) << "the caret at the end";
            saveScreen(host.get(), QStringLiteral("startup-relaunched-sidecar-keyboard-in-composer"));
            QTest::keyClicks(field(), QStringLiteral(" now"));
            typed += QStringLiteral(" now");
            EXPECT_EQ(field()->toPlainText(), typed);
            break;
        case Keyboard::search: {
            // The chat search goes on in the new window's field, with the
            // keyboard, and the chat list is searched for it.
            const auto search = [&] {
                return host->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
            };
            ASSERT_TRUE(eventually([&] { return search() && search()->hasFocus(); }))
                << "the keyboard is on " << focusedName();
            EXPECT_EQ(search()->text(), chatSearch);
            EXPECT_TRUE(host->findChild<BottomOperationBar *>()->isChatSearch());
            EXPECT_EQ(runtime()->dataController->chatSearchQuery(), chatSearch);
            // The new composer was made and shown: it would have taken the
            // keyboard in a call it posted then, delivered before this barrier.
            ASSERT_TRUE(deliverPostedEvents());
            EXPECT_FALSE(field()->hasFocus()) << "the composer took the keyboard";
            EXPECT_TRUE(search()->hasFocus()) << "the keyboard is on " << focusedName();
            saveScreen(host.get(), QStringLiteral("startup-relaunched-sidecar-chat-search"));
            // Typing goes on in the search; Escape ends it and the keyboard
            // goes back to the composer.
            QTest::keyClicks(search(), QStringLiteral("x"));
            EXPECT_EQ(search()->text(), chatSearch + QStringLiteral("x"));
            QTest::keyClick(search(), Qt::Key_Escape);
            ASSERT_TRUE(eventually([&] { return runtime()->dataController->chatSearchQuery().isEmpty(); }));
            field()->setFocus(Qt::MouseFocusReason);
            break;
        }
        case Keyboard::messageSearch: {
            // The new window's field holds what was typed, with the keyboard,
            // and the messages are searched for it.
            const auto search = [&] {
                return host->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
            };
            ASSERT_TRUE(eventually([&] { return search() && search()->hasFocus(); }))
                << "the keyboard is on " << focusedName();
            ASSERT_TRUE(eventually([&] { return runtime()->dataController->messageSearchQuery() == messageSearch; }))
                << "searched for \"" << runtime()->dataController->messageSearchQuery().toStdString() << "\"";
            // Past the call the new composer posted to take the keyboard.
            ASSERT_TRUE(deliverPostedEvents());
            EXPECT_EQ(search()->text(), messageSearch);
            EXPECT_FALSE(host->findChild<BottomOperationBar *>()->isChatSearch());
            EXPECT_TRUE(search()->hasFocus()) << "the keyboard is on " << focusedName();
            saveScreen(host.get(), QStringLiteral("startup-relaunched-sidecar-message-search"));
            QTest::keyClick(search(), Qt::Key_Escape);
            ASSERT_TRUE(eventually([&] { return runtime()->dataController->messageSearchQuery().isEmpty(); }));
            field()->setFocus(Qt::MouseFocusReason);
            break;
        }
        case Keyboard::chatList: {
            // The new chat list has it, on the same chat, once it lists it.
            const auto nav = [&] { return host->findChild<ChatNav *>(); };
            ASSERT_TRUE(eventually([&] {
                return nav() && nav()->hasFocus() && nav()->keyboardEntryKey() == chatListEntry;
            })) << "the keyboard is on "
                << focusedName() << ", the list's on "
                << (nav() ? nav()->keyboardEntryKey().toStdString() : std::string("no list"));
            // Past the call the new composer posted to take the keyboard.
            ASSERT_TRUE(deliverPostedEvents());
            EXPECT_FALSE(field()->hasFocus()) << "the composer took the keyboard";
            EXPECT_EQ(nav()->keyboardEntryKey(), chatListEntry);
            saveScreen(host.get(), QStringLiteral("startup-relaunched-sidecar-keyboard-in-chat-list"));
            field()->setFocus(Qt::MouseFocusReason);
            break;
        }
        case Keyboard::composerInTheBackground:
            ASSERT_TRUE(eventually([&] { return host->focusWidget() == field(); }))
                << "the window's keyboard is kept for "
                << (host->focusWidget() ? host->focusWidget()->objectName().toStdString() : std::string("nothing"));
            EXPECT_EQ(QApplication::activeWindow(), &other) << "the window came forward by itself";
            host->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
            ASSERT_TRUE(eventually([&] { return field()->hasFocus(); })) << "the keyboard is on " << focusedName();
            break;
        }
    }
}

TEST_F(SidecarTakeover, WhileAnotherUserHoldsEveryPortTheCachedChatsStayAndNothingIsRebuiltUntilAPortIsFree)
{
    // A first run fills the cache.
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp();
    ASSERT_TRUE(waitForShownChats(std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit)));
    const int cached = shownChats();
    const QString chatId = runtime()->dataController->chats()->front().id;
    runTask(runtime()->navRepository->selectChat(chatId));
    ASSERT_TRUE(eventually([&] { return timeline() && timeline()->areaView() == MessageAreaView::Messages; }));
    quitApp();
    sidecar.reset();
    shellServices.clear();

    // Programs of another user hold every port of the runner's range: they
    // listen there (so the app's connections are taken, and looked at), and
    // the launcher's owner seam names them another user's.
    runner::LauncherSettings settings = launcherSettings();
    const auto othersHoldEveryPort = std::make_shared<std::atomic<bool>>(true);
    settings.portOwner = [othersHoldEveryPort](quint16 port) {
        return othersHoldEveryPort->load() ? runner::PortOwner::OtherUser : runner::loopbackPortOwner(port);
    };
    std::vector<std::unique_ptr<RecordingLoopbackListener>> others;
    for (int port = setup.ports.first; port <= setup.ports.last; ++port) {
        others.push_back(std::make_unique<RecordingLoopbackListener>());
        ASSERT_TRUE(eventually([&] { return others.back()->listenOn(quint16(port)); })) << port;
    }
    useLauncher(settings);
    adjustOptions = [](NuvraChatCompositionOptions &options) {
        options.eventBusTimings.initialBackoff = std::chrono::milliseconds(100);
        options.eventBusTimings.maxBackoff = std::chrono::milliseconds(400);
    };
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady(); }));
    const std::shared_ptr<NuvraChatRuntimeBundle> services = runtime();
    NuvraChatLaunchedRuntime *own = bound()->launchedRuntime();
    ASSERT_NE(own, nullptr);
    // The runner is asked again and again, seconds apart at most, and each
    // time the services and the cached chats stay as they are.
    ASSERT_TRUE(eventually([&] { return own->portsHeldByAnotherUser() && own->failedRenewals() >= 4; }));
    EXPECT_EQ(runtime(), services);
    EXPECT_EQ(shellServices.size(), 1U) << "the services were built once";
    EXPECT_EQ(shownChats(), cached);
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    // The chat open at the last start shows its cached messages, under the
    // strip that says why nothing can be sent.
    RuntimeConnectionBanner *banner = nullptr;
    ASSERT_TRUE(eventually([&] {
        banner = timeline() ? timeline()->findChild<RuntimeConnectionBanner *>() : nullptr;
        return timeline()->areaView() == MessageAreaView::Messages && banner &&
               banner->shownText() ==
                   QStringLiteral("Another user's programs hold the runtime's ports — sending is unavailable");
    })) << "shown: "
        << int(timeline()->areaView());
    saveScreen(host.get(), QStringLiteral("startup-ports-held-by-another-user"));

    // None of them got a byte.
    for (const auto &other : others)
        EXPECT_TRUE(other->received.isEmpty()) << other->received.left(300).toStdString();

    // A port comes free: the next renewal launches a sidecar there.
    others.clear();
    othersHoldEveryPort->store(false);
    ASSERT_TRUE(eventually([&] {
        const auto bundle = runtime();
        return bundle && bundle != services && answersOn(bundle->endpoint);
    }));
    EXPECT_EQ(shellServices.size(), 2U);
    EXPECT_EQ(launcher->launchedProcessIds().size(), 1);
    EXPECT_FALSE(own->portsHeldByAnotherUser());
}

} // namespace

} // namespace test_startup_sidecar_takeover
