// The whole app in-process over a cache on a small disk of its own that the
// test fills and frees: a start on a full disk, work the cache cannot store
// yet, a disk that fills while the app runs. An executable of its own beside
// test_startup: each of these starts the app two or three times, and together
// they took over five minutes on a busy machine.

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
#include <QStorageInfo>
#include <QTest>

#include <mutex>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_full_disk
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The app over a cache on a small disk of its own that the test fills.
class StartupFullDisk : public StartupTest
{
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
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
        StartupTest::TearDown();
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

    // The opening that finds room fills the disk again behind it. The test
    // goes on only once the fill is done: the opening reads the cache before
    // it fills, and the test runs meanwhile; a fill that came after the
    // release further down would leave the disk full for good.
    enum class Refill { off, armed, filling, done };
    auto refill = std::make_shared<Refill>(Refill::off);
    DiskFiller *fill = filler.get();
    const WarningsSeen warnings;
    auto sidecar = startSidecar();
    answerEndpoint(sidecar->baseUrl(), sidecar->token());
    startApp([refill, fill, &warnings]() -> QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> {
        auto db = co_await openNuvraChatCacheDb();
        if (*refill == Refill::armed) {
            *refill = Refill::filling;
            // Once the cache's connection is set up and has read it.
            co_await db->customSelect(QStringLiteral("SELECT count(*) AS n FROM chats"));
            fill->fill();
            // What failed before comes from an opening that began while the
            // disk was still full (on a busy machine, one that ran across
            // the release below): only a failure after this fill counts.
            warnings.clear();
            *refill = Refill::done;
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

    *refill = Refill::armed;
    warnings.clear();
    filler->release();
    ASSERT_TRUE(eventually([&] {
        // Room the app frees after the fill (a connection it gave up,
        // closed late on a busy machine, takes its files' blocks with it)
        // is taken again: the disk stays full until the release below.
        if (*refill == Refill::done)
            filler->fill();
        typeKey();
        QTest::qWait(15);
        return *refill == Refill::done && (warnings.contain(QStringLiteral("without the cache failed")) ||
                                           warnings.contain(QStringLiteral("The cache cannot be used")));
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
    })) << "a new shell: " << (carried != shell) << ", over the cache: " << runtime()->hasCache()
        << ", its field: " << bool(field) << ", with the keyboard: " << (field && field->hasFocus())
        << ", the disk's free bytes: " << QStorageInfo(disk->path()).bytesAvailable();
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

} // namespace

} // namespace test_startup_full_disk
