// The whole app in-process: first start, second start from the cache, no
// cache, an unreadable cache, endpoint changes and teardown.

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
#include "support/nuvra_chat_small_disk.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <mutex>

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
    int expectedShownChats() const { return std::min(primaryDemoChats, NuvraChatDataController::initialChatPageLimit); }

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

// The app over a cache on a small disk of its own that the test fills.
class StartupFullDisk : public StartupApp
{
protected:
    void SetUp() override
    {
        StartupApp::SetUp();
        disk = std::make_unique<SmallDisk>(dir.filePath(QStringLiteral("disk")), 24);
        if (!disk->isMounted())
            GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root (" << disk->error().toStdString()
                         << ")";
        useDataHome(QStringLiteral("disk/data"));
        filler = std::make_unique<DiskFiller>(QDir(disk->path()).filePath(QStringLiteral("filler")));
        adjustOptions = [](NuvraChatCompositionOptions &options) {
            options.cacheRetryDelay = std::chrono::milliseconds(100);
            // Kept and tried again until the disk has room: never given up.
            options.syncTimings.writeRetryDelay = std::chrono::milliseconds(100);
            options.syncTimings.writeAttempts = 1'000'000;
        };
    }

    void TearDown() override
    {
        quitApp();
        SnackBarCenter::instance().dismiss();
        filler.reset();
        StartupApp::TearDown();
        disk.reset();
    }

    static bool noticeShows(const QString &text)
    {
        const auto &notice = SnackBarCenter::instance().current();
        return notice && notice->message == text && notice->persistent;
    }

    // The notice is drawn in the window, slid in whole.
    bool noticeDrawn(const QString &text) const
    {
        const auto presenters = host->findChildren<CustomSnackBarOverlay *>();
        return std::any_of(presenters.begin(), presenters.end(), [&](const CustomSnackBarOverlay *presenter) {
            return presenter->isVisible() && presenter->presence() >= 1.0 && presenter->currentNotice() &&
                   presenter->currentNotice()->message == text;
        });
    }

    // The first chat opened, its composer field shown.
    struct OpenChat {
        NuvraChatChat chat;
        NuvraChatShell *shell = nullptr;
        QPointer<QPlainTextEdit> field;
    };
    // Call in ASSERT_NO_FATAL_FAILURE.
    void openFirstChat(OpenChat &opened) const
    {
        opened.chat = runtime()->dataController->chats()->at(0);
        runTask(runtime()->dataController->selectChat(opened.chat));
        opened.shell = host->findChild<NuvraChatShell *>();
        ASSERT_NE(opened.shell, nullptr);
        ASSERT_TRUE(eventually([&] {
            opened.field = host->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-manual-composer-field"));
            return opened.field && opened.field->isVisible();
        }));
    }

    // The user at work in the first chat: the keyboard in its composer with
    // `draft` typed, a message to reply to (answered), a question for the
    // AI. Call in ASSERT_NO_FATAL_FAILURE.
    void workInFirstChat(const QString &draft, OpenChat &opened, NuvraChatReplyReference &reply) const
    {
        ASSERT_NO_FATAL_FAILURE(openFirstChat(opened));
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
        opened.field->setFocus(Qt::MouseFocusReason);
        QTest::keyClicks(opened.field, draft);
        reply = {opened.chat.id,        QStringLiteral("m-1"),  opened.chat.id,
                 QStringLiteral("Ada"), QStringLiteral("text"), QStringLiteral("Lunch?")};
        opened.shell->replyController().setReplyTo(reply);
        ASSERT_NE(opened.shell->aiPane(), nullptr);
        opened.shell->aiPane()->controller().editPromptText(QStringLiteral("What did we agree?"));
    }

    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<DiskFiller> filler;
};

// A start while the disk is full (SQLite cannot even make the log's index)
// says so and what to do, lasting; the cache is neither called a wrong key
// nor touched, and the app opens it by itself once there is room, carrying
// on with what the user did meanwhile.
TEST_F(StartupFullDisk, AStartOnAFullDiskSaysSoAndOpensTheCacheOnceThereIsRoomKeepingTheUsersWork)
{
    {
        auto db = open();
        runTask(db->customSelect(QStringLiteral("SELECT count(*) AS n FROM chats")));
        db->close();
    }
    ASSERT_TRUE(eventually([&] { return !QFileInfo::exists(cacheFile() + QStringLiteral("-shm")); }));
    const QByteArray before = bytesOf(cacheFile());
    filler->fill();

    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp();
    const QString notice = QStringLiteral("Your disk is full. Free some space; Nuvra Chat will try again.");
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady() && noticeShows(notice); }))
        << nuvraChatLastCacheOpenFailure().toStdString();
    EXPECT_FALSE(runtime()->hasCache());
    ASSERT_TRUE(waitForShownChats(1));
    ASSERT_TRUE(eventually([&] { return noticeDrawn(notice); }));
    saveScreen(host.get(), QStringLiteral("startup-disk-full-at-start"));
    EXPECT_EQ(bytesOf(cacheFile()), before);

    // The user works on meanwhile: a chat open, a draft with the keyboard
    // in it, a message to reply to, a question for the AI.
    OpenChat opened;
    NuvraChatReplyReference reply;
    ASSERT_NO_FATAL_FAILURE(workInFirstChat(QStringLiteral("Half a thought"), opened, reply));
    const NuvraChatChat chat = opened.chat;
    NuvraChatShell *shell = opened.shell;
    QPointer<QPlainTextEdit> field = opened.field;
    ASSERT_TRUE(shell->focusController().manualFocused());

    filler->release();
    ASSERT_TRUE(eventually([&] { return runtime() && runtime()->hasCache() && runtime()->ready; }));
    ASSERT_TRUE(eventually([&] { return !noticeShows(notice); }));
    ASSERT_TRUE(waitForShownChats(expectedShownChats()));
    EXPECT_TRUE(runtime()->dataController->isCacheMode());

    // The new shell carries on with all of it, and the cache holds the drafts.
    auto *carried = host->findChild<NuvraChatShell *>();
    ASSERT_NE(carried, nullptr);
    ASSERT_NE(carried, shell);
    ASSERT_TRUE(eventually([&] {
        field = host->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-manual-composer-field"));
        return field && field->isVisible() && field->hasFocus();
    }));
    EXPECT_EQ(runtime()->dataController->selectedChatId(), chat.id);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("Half a thought"));
    EXPECT_EQ(carried->replyController().replyTo(), std::optional(reply));
    ASSERT_NE(carried->aiPane(), nullptr);
    EXPECT_EQ(carried->aiPane()->controller().promptText(), QStringLiteral("What did we agree?"));
    saveScreen(host.get(), QStringLiteral("startup-disk-full-work-carried"));
    const NuvraChatEffectiveNavPtr stored = runTask(runtime()->navRepository->loadEffectiveNav());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->selectedChatId, chat.id);
    EXPECT_EQ(stored->composerDraft, QStringLiteral("Half a thought"));
    EXPECT_EQ(stored->aiInstructionDraft, QStringLiteral("What did we agree?"));
}

// The app's warnings, kept for a test to wait on (the handler may be called
// from any thread).
class WarningsSeen
{
public:
    WarningsSeen() { s_previous = qInstallMessageHandler(&WarningsSeen::handle); }
    ~WarningsSeen() { qInstallMessageHandler(s_previous); }
    void clear() const
    {
        const std::lock_guard lock(s_mutex);
        s_seen.clear();
    }
    bool contain(const QString &text) const
    {
        const std::lock_guard lock(s_mutex);
        return std::any_of(s_seen.cbegin(), s_seen.cend(), [&](const QString &seen) { return seen.contains(text); });
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg) {
            const std::lock_guard lock(s_mutex);
            s_seen.append(message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QStringList s_seen;
};

// How the cache that opens at last fails the work done without it.
enum class AdoptionFault {
    // Its first statement (the navigation row is written anew) fails.
    firstStatement,
    // The first statement passes; storing the work fails.
    storingTheWork,
};

// The cache opens after a start on a full disk, and the disk is full again
// at once: the work done without the cache cannot be stored. The window
// keeps it all (the open chat, the draft, the reply, the AI prompt, the
// keyboard, what is typed next); once there is room the work is stored and
// the window moves onto the cache with it, keys typed across the move
// included.
class StartupFullDiskAgain : public StartupFullDisk, public ::testing::WithParamInterface<AdoptionFault>
{
};

TEST_P(StartupFullDiskAgain, WorkTheCacheCannotStoreYetStaysInTheWindowUntilItIsStored)
{
    {
        auto db = open();
        if (GetParam() == AdoptionFault::firstStatement)
            runTask(db->customStatement(QStringLiteral("DELETE FROM navs")));
        db->close();
    }
    ASSERT_TRUE(eventually([&] { return !QFileInfo::exists(cacheFile() + QStringLiteral("-shm")); }));
    filler->fill();

    // The opening that finds room fills the disk again behind it.
    auto fillAfterOpening = std::make_shared<bool>(false);
    DiskFiller *fill = filler.get();
    const WarningsSeen warnings;
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp([fillAfterOpening, fill]() -> QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> {
        auto db = co_await openNuvraChatCacheDb();
        if (std::exchange(*fillAfterOpening, false)) {
            // Once the cache's connection is set up and has read it.
            co_await db->customSelect(QStringLiteral("SELECT count(*) AS n FROM chats"));
            fill->fill();
        }
        co_return db;
    });
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady() && !runtime()->hasCache(); }));
    ASSERT_TRUE(waitForShownChats(1));

    const auto cacheless = runtime();
    QString typed = QStringLiteral("Half a thought");
    OpenChat opened;
    NuvraChatReplyReference reply;
    ASSERT_NO_FATAL_FAILURE(workInFirstChat(typed, opened, reply));
    const NuvraChatChat chat = opened.chat;
    NuvraChatShell *shell = opened.shell;
    QPointer<QPlainTextEdit> field = opened.field;

    // Keys as the keyboard sends them: to whatever has the keyboard.
    const auto typeKey = [&] {
        const QChar key = QLatin1Char(char('a' + typed.size() % 26));
        QTest::keyClick(host->windowHandle(), key.toLatin1());
        typed += key;
    };
    const auto keptInWindow = [&](NuvraChatShell *in) {
        field = in->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-manual-composer-field"));
        return runtime()->dataController->selectedChatId() == chat.id && field && field->isVisible() &&
               field->hasFocus() && field->toPlainText() == typed &&
               in->replyController().replyTo() == std::optional(reply) && in->aiPane() &&
               in->aiPane()->controller().promptText() == QStringLiteral("What did we agree?");
    };

    *fillAfterOpening = true;
    warnings.clear();
    filler->release();
    ASSERT_TRUE(eventually([&] {
        typeKey();
        QTest::qWait(15);
        return warnings.contain(QStringLiteral("without the cache failed")) ||
               warnings.contain(QStringLiteral("The cache cannot be used"));
    }));
    typeKey();
    ASSERT_TRUE(eventually([&] { return host->findChild<NuvraChatShell *>() == shell && keptInWindow(shell); }))
        << (field ? field->toPlainText() : QString()).toStdString() << " / " << typed.toStdString();
    EXPECT_EQ(runtime(), cacheless);
    saveScreen(host.get(), QStringLiteral("startup-disk-full-again-work-kept"));

    // Room again: typing goes on while the window moves onto the cache.
    filler->release();
    NuvraChatShell *carried = nullptr;
    int afterMove = 3;
    ASSERT_TRUE(eventually([&] {
        carried = host->findChild<NuvraChatShell *>();
        field = carried ? carried->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-manual-composer-field"))
                        : nullptr;
        const bool moved = carried != shell && runtime()->hasCache() && field && field->hasFocus();
        if (moved && afterMove-- == 0)
            return true;
        typeKey();
        QTest::qWait(15);
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return keptInWindow(carried); }))
        << (field ? field->toPlainText() : QString()).toStdString() << " / " << typed.toStdString();
    ASSERT_TRUE(waitForShownChats(expectedShownChats()));
    saveScreen(host.get(), QStringLiteral("startup-disk-full-again-work-carried"));
    ASSERT_TRUE(eventually([&] {
        const NuvraChatEffectiveNavPtr stored = runTask(runtime()->navRepository->loadEffectiveNav());
        return stored && stored->selectedChatId == chat.id && stored->composerDraft == typed &&
               stored->aiInstructionDraft == QStringLiteral("What did we agree?");
    }));
}

// Room comes back, and the user quits before the app has opened its cache
// again: what was done without the cache is stored at the quit.
TEST_F(StartupFullDisk, WorkDoneWithoutTheCacheIsStoredAtQuitOnceThereIsRoom)
{
    {
        auto db = open();
        db->close();
    }
    ASSERT_TRUE(eventually([&] { return !QFileInfo::exists(cacheFile() + QStringLiteral("-shm")); }));
    filler->fill();
    // Not opened again by itself before the quit.
    adjustOptions = [adjust = adjustOptions](NuvraChatCompositionOptions &options) {
        adjust(options);
        options.cacheRetryDelay = std::chrono::hours(1);
    };
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady() && !runtime()->hasCache(); }));
    ASSERT_TRUE(waitForShownChats(1));
    OpenChat opened;
    ASSERT_NO_FATAL_FAILURE(openFirstChat(opened));
    const NuvraChatChat chat = opened.chat;
    opened.field->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(opened.field, QStringLiteral("Typed before the quit"));

    filler->release();
    quitApp();
    auto db = open();
    NuvraChatNavRepository navigation(*db);
    const NuvraChatEffectiveNavPtr stored = runTask(navigation.loadEffectiveNav());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->selectedChatId, chat.id);
    EXPECT_EQ(stored->composerDraft, QStringLiteral("Typed before the quit"));
    db->close();
}

INSTANTIATE_TEST_SUITE_P(Faults, StartupFullDiskAgain,
                         ::testing::Values(AdoptionFault::firstStatement, AdoptionFault::storingTheWork));

// The disk fills up while the app runs: while new messages cannot be stored
// the window says so, lasting, and the notice goes once a write is stored
// again.
TEST_F(StartupFullDisk, AFullDiskWhileRunningIsSaidUntilAWriteIsStoredAgain)
{
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp();
    ASSERT_TRUE(eventually([&] { return bound() && bound()->isRuntimeReady() && runtime()->hasCache(); }));
    ASSERT_TRUE(waitForShownChats(expectedShownChats()));
    ASSERT_TRUE(eventually([&] { return runtime()->syncEngine && runtime()->syncEngine->isStarted(); }));
    ASSERT_TRUE(eventually([&] { return sidecar->eventStreamCount() >= 1; }));
    // The log's file goes back to nothing, so that the next commit must
    // grow it on the full disk.
    NuvraChatLocalDb &db = *runtime()->db;
    ASSERT_TRUE(eventually([&] {
        runTask(db.customSelect(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
        return QFileInfo(cacheFile() + QStringLiteral("-wal")).size() == 0;
    }));
    filler->fill();

    const QString notice = QStringLiteral("New messages are not being saved on this computer because the disk is full. "
                                          "Free some space; Nuvra Chat keeps trying.");
    ASSERT_TRUE(sidecar->receiveLiveMessage());
    ASSERT_TRUE(eventually([&] { return noticeShows(notice); }));
    EXPECT_TRUE(runtime()->syncEngine->isDiskFull());
    ASSERT_TRUE(eventually([&] { return noticeDrawn(notice); }));
    saveScreen(host.get(), QStringLiteral("startup-disk-full-sync"));

    filler->release();
    ASSERT_TRUE(eventually([&] { return !runtime()->syncEngine->isDiskFull(); }));
    EXPECT_FALSE(noticeShows(notice));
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
