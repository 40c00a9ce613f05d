// Routine passes of the running app: after start-up, from the timer, when
// the window comes back, and from a tapped notification.

#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_routines
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

const QString chat = QStringLiteral("routine-chat@s.whatsapp.net");
const QString routineId = QStringLiteral("routine-1");

class StartupRoutines : public StartupTest
{
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        if (IsSkipped())
            return;
        sidecar = startSidecar();
        answerEndpoint(sidecar->baseUrl(), sidecar->token());
        // A scheduled routine, due already, in the cache the app will open.
        auto db = open();
        auto turn =
            AiWorkbenchMessagesCompanion::insert(routineId, chat, QStringLiteral("general"), QStringLiteral("user"));
        runTask(db->insert(db->aiWorkbenchMessages, turn));
        NuvraChatRoutineRepository routines(*db);
        NuvraChatRoutineConfig config;
        config.instruction = QStringLiteral("Summarise the day");
        runTask(routines.saveRoutine({routineId, true, config}));
        makeDue(*db);
        db->close();
    }

    void TearDown() override
    {
        StartupTest::TearDown();
        sidecar.reset();
    }

    static void makeDue(NuvraChatLocalDb &db)
    {
        AiWorkbenchMessagesCompanion due;
        due.routineNextDueAt = std::optional<QDateTime>(QDateTime::currentDateTime().addSecs(-3600));
        runTask(db.write(sql::update(db.aiWorkbenchMessages).where(db.aiWorkbenchMessages.id.equals(routineId)), due));
    }

    QStringList triggers()
    {
        NuvraChatLocalDb &db = *runtime()->db;
        QStringList found;
        for (const AiRoutineRun &run : runTask(db.get(sql::select(db.aiRoutineRuns)
                                                          .where(db.aiRoutineRuns.routineId.equals(routineId))
                                                          .orderBy({OrderingTerm{QStringLiteral("rowid")}}))))
            found << run.trigger;
        return found;
    }

    bool waitForTriggers(const QStringList &expected)
    {
        return eventually([&] { return runtime() && runtime()->hasCache() && triggers() == expected; });
    }

    std::unique_ptr<fake_sidecar::FakeSidecarServer> sidecar;
};

TEST_F(StartupRoutines, AfterStartUpAndThenEveryIntervalADueRoutineRuns)
{
    routineTimings.passInterval = std::chrono::milliseconds(300);
    startApp();
    // The interval's timer starts with the app, before the start-up pass: on
    // a busy machine its first pass may come first and run the routine.
    // Either way the routine runs once; the start-up trigger alone is seen
    // with the long interval of the tests below.
    ASSERT_TRUE(eventually([&] {
        if (!runtime() || !runtime()->hasCache())
            return false;
        const QStringList found = triggers();
        return found == QStringList{QStringLiteral("startup")} || found == QStringList{QStringLiteral("foreground")};
    }));
    // Without a cloud session the run fails: it is recorded and announced
    // with "Open App", and the routine is not due again by itself.
    ASSERT_TRUE(eventually([&] { return !notificationService->received().isEmpty(); }));
    EXPECT_TRUE(notificationService->received().back().body.contains(QStringLiteral("Open App")));

    const QString first = triggers().front();
    makeDue(*runtime()->db);
    ASSERT_TRUE(waitForTriggers({first, QStringLiteral("foreground")}));
}

TEST_F(StartupRoutines, SwitchingWindowsForAMomentRunsNoPass)
{
    routineTimings.passInterval = std::chrono::hours(1);
    startApp();
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup")}));
    ASSERT_TRUE(eventually([&] { return !runtime()->routines->isBusy(); }));

    makeDue(*runtime()->db);
    bound()->handleApplicationState(Qt::ApplicationInactive);
    bound()->handleApplicationState(Qt::ApplicationActive);
    EXPECT_TRUE(runtime()->dataController->appForeground());
    EXPECT_FALSE(runtime()->routines->isBusy());
}

TEST_F(StartupRoutines, TheWindowComingBackRunsAPassAtMostOnceAMinuteAndATapRunsTheFailedRoutineAgain)
{
    routineTimings.passInterval = std::chrono::hours(1);
    // Every return counts as one after an absence here.
    adjustOptions = [](NuvraChatCompositionOptions &options) { options.resumeAbsence = std::chrono::milliseconds(0); };
    startApp();
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup")}));
    ASSERT_TRUE(eventually([&] { return !runtime()->routines->isBusy(); }));

    makeDue(*runtime()->db);
    bound()->handleApplicationState(Qt::ApplicationInactive);
    EXPECT_FALSE(runtime()->dataController->appForeground());
    bound()->handleApplicationState(Qt::ApplicationActive);
    EXPECT_TRUE(runtime()->dataController->appForeground());
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup"), QStringLiteral("resume")}));
    ASSERT_TRUE(eventually([&] { return !runtime()->routines->isBusy(); }));

    // A second return within the minute starts nothing.
    makeDue(*runtime()->db);
    bound()->handleApplicationState(Qt::ApplicationInactive);
    bound()->handleApplicationState(Qt::ApplicationActive);
    EXPECT_FALSE(runtime()->routines->isBusy());

    // Tapping the failed run's notification selects the chat and runs the
    // routine again.
    ASSERT_TRUE(eventually([&] { return notificationService->showing().size() >= 1; }));
    const auto shown = notificationService->showing().back();
    notificationService->click(shown.id);
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup"), QStringLiteral("resume"), QStringLiteral("notification")}));
    const auto nav = runTask(runtime()->navRepository->loadEffectiveNav());
    EXPECT_EQ(nav->selectedChatId, chat);
}

TEST_F(StartupRoutines, ATapDuringAPassWaitsForIt)
{
    routineTimings.passInterval = std::chrono::hours(1);
    startApp();
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup")}));
    ASSERT_TRUE(eventually([&] { return !runtime()->routines->isBusy(); }));
    makeDue(*runtime()->db);
    NuvraChatRoutineForeground &routines = *runtime()->routines;
    // The pass and the tapped routine never overlap: the tap's run starts
    // after the pass has ended.
    bool passEnded = false;
    bool tapSawPassRunning = false;
    auto pass = [](NuvraChatRoutineForeground *r, bool *ended) -> QCoro::Task<> {
        co_await r->runPass(QStringLiteral("foreground"));
        *ended = true;
    }(&routines, &passEnded);
    ASSERT_TRUE(routines.isBusy());
    bound()->handleRoutineNotificationTap({routineId, chat, QStringLiteral("no-such-run")});
    tapSawPassRunning = triggers().contains(QStringLiteral("notification"));
    ASSERT_TRUE(
        waitForTriggers({QStringLiteral("startup"), QStringLiteral("foreground"), QStringLiteral("notification")}));
    EXPECT_TRUE(passEnded);
    EXPECT_FALSE(tapSawPassRunning);
    ASSERT_TRUE(eventually([&] { return !routines.isBusy(); }));
    // A pass asked for while one runs is dropped.
    makeDue(*runtime()->db);
    auto first = routines.runPass(QStringLiteral("foreground"));
    EXPECT_FALSE(runTask(routines.runPass(QStringLiteral("resume"))));
    runTask(std::move(first));
}

TEST_F(StartupRoutines, ATapStoppedWhileItWaitsForAnotherProcessesLockRunsNothingMore)
{
    routineTimings.passInterval = std::chrono::hours(1);
    // The tap's wait before it asks for the lock again ends when the test says.
    int waits = 0;
    Completion<void> retry;
    routineTimings.tapRetryWait = [&](std::chrono::milliseconds) {
        ++waits;
        return retry.wait();
    };
    startApp();
    ASSERT_TRUE(waitForTriggers({QStringLiteral("startup")}));
    ASSERT_TRUE(eventually([&] { return !runtime()->routines->isBusy(); }));

    // Another process's pass holds the lock.
    const int lock = ::open(dir.filePath(QStringLiteral("routines.lock")).toLocal8Bit().constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    bound()->handleRoutineNotificationTap({routineId, chat, QStringLiteral("no-such-run")});
    ASSERT_TRUE(eventually([&] { return waits == 1; }));

    // The app stops its routines while the tap waits; the lock comes free
    // before the wait ends.
    NuvraChatRoutineForeground &routines = *runtime()->routines;
    QCoro::Task<> stopping = routines.stop();
    ::close(lock);
    retry.complete();
    runTask(std::move(stopping));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(triggers(), QStringList{QStringLiteral("startup")}) << "no run after the stop";
}

} // namespace

} // namespace test_startup_routines
