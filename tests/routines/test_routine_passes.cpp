// Passes over due routines: the real runner and repositories over an
// encrypted cache, the demo backend on loopback and a notification service
// of the test's own on a private session bus.

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/ai/routines/nuvra_chat_routine_background.h"
#include "data/ai/routines/nuvra_chat_routine_notifications.h"
#include "data/ai/routines/nuvra_chat_routine_pass.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "fake_notification_server.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "routines_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QProcess>
#include <QSet>

using namespace nuvra_chat;
using nuvra_chat::testing::FakeNotificationServer;
using nuvra_chat::testing::local;
using nuvra_chat::testing::runTask;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Outcome = NuvraChatRoutinePasses::Outcome;

namespace
{

const QString chat = QStringLiteral("team@g.us");

class RoutinePasses : public nuvra_chat::testing::RoutinesTest
{
protected:
    void SetUp() override
    {
        // Checked before anything is built. GoogleTest still calls TearDown after a skip, so that
        // method also runs with the pointers below empty.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no private session bus";
        RoutinesTest::SetUp();
        server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
        // The server has to listen before a client is made for it, and the sign-in comes before
        // the AI interface is built on that client.
        ASSERT_TRUE(server->listen());
        client = fake_backend::makeFakeBackendClient(*server);
        runTask(fake_backend::signInThroughFakeBackend(*client, *server, QStringLiteral("anna@example.com")));
        ai = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("m"), QStringLiteral("t"));
        tables = std::make_unique<NuvraChatTableRepository>(*db);
        runner = std::make_unique<NuvraChatRoutineRunner>(*db, *routines, *tables, *ai);
        notificationService = std::make_unique<FakeNotificationServer>();
        ASSERT_TRUE(notificationService->start());
        // The path is shared with the lock holder processes and with the passes some tests build
        // themselves, so that they compete for one lock.
        lockPath = dir.filePath(QStringLiteral("routines.lock"));
        passes = std::make_unique<NuvraChatRoutinePasses>(*routines, *runner, notifications, lockPath);

        // The chat is entered with the current test time, which makes its data fresh for the
        // background check until a test moves the clock.
        addChat(chat, chat, clock.now());
        addMessage(QStringLiteral("m1"), chat, local(2024, 3, 13, 11));
    }

    void TearDown() override
    {
        // Taken down in reverse order of use: the passes refer to the runner, and the runner to
        // the tables and the database. All have to be gone before the base class clears up what
        // they refer to. Resetting an empty pointer does nothing, which covers a skipped set-up.
        passes.reset();
        runner.reset();
        tables.reset();
        RoutinesTest::TearDown();
    }

    // n routines due one minute apart, the first at 10:00.
    void addDue(int n, const QString &prefix = QStringLiteral("r"))
    {
        NuvraChatRoutineConfig config;
        config.sourceMode = QStringLiteral("summary");
        config.instruction = QStringLiteral("Keep me posted");
        // Ids are padded to two digits, r00 to r99, so that their text order matches the order in
        // which they fall due. The index is also the minute after 10:00, so n must not exceed 60.
        // A second call within one test needs another prefix to avoid repeating ids.
        for (int i = 0; i < n; ++i)
            addDueRoutine(QStringLiteral("%1%2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')), chat,
                          local(2024, 3, 13, 10, i), config);
    }

    // Gives one id per recorded run whatever its status, so a routine that ran twice appears twice
    // and a failed run counts too.
    QStringList routinesRun()
    {
        QStringList ids;
        for (const auto &run : runTask(db->get(sql::select(db->aiRoutineRuns))))
            ids << run.routineId;
        return ids;
    }

    // Members are destroyed from the bottom up, so the client outlives the AI interface made from
    // it, and the server outlives both.
    std::unique_ptr<fake_backend::FakeBackendServer> server;
    std::unique_ptr<NuvraChatBackendClient> client;
    std::unique_ptr<NuvraChatCloudAiApi> ai;
    std::unique_ptr<NuvraChatTableRepository> tables;
    std::unique_ptr<NuvraChatRoutineRunner> runner;
    std::unique_ptr<FakeNotificationServer> notificationService;
    NuvraChatRoutineNotifications notifications;
    QString lockPath;
    std::unique_ptr<NuvraChatRoutinePasses> passes;
};

} // namespace

TEST_F(RoutinePasses, TheAppsPassRunsTheFiveEarliestAndAnnouncesEach)
{
    // Seven are due and the app's pass takes five, which leaves r05 and r06 for the next one.
    addDue(7);
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    EXPECT_THAT(routinesRun(), ElementsAre("r00", "r01", "r02", "r03", "r04"));
    const auto shown = notificationService->showing();
    ASSERT_EQ(shown.size(), 5);
    EXPECT_EQ(shown[0].summary, QStringLiteral("Scheduled Summary Task"));
    // The body joins status, chat and description with a middle dot. The description is the
    // routine's instruction, which is why it ends the text.
    EXPECT_TRUE(shown[0].body.startsWith(QStringLiteral("Completed \u00b7 "))) << shown[0].body.toStdString();
    EXPECT_TRUE(shown[0].body.endsWith(QStringLiteral(" \u00b7 Keep me posted"))) << shown[0].body.toStdString();
    const auto run = runTask(db->get(sql::select(db->aiRoutineRuns)))[0];
    EXPECT_EQ(run.trigger, QStringLiteral("foreground"));
    EXPECT_EQ(run.status, QStringLiteral("completed"));

    // Picks up the two left over, 5 + 2 = 7. The pass after it finds nothing due and still reports
    // ran: that outcome says the pass took place, not that a routine was executed.
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("resume"))), Outcome::ran);
    EXPECT_EQ(routinesRun().size(), 7);
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    EXPECT_EQ(routinesRun().size(), 7) << "nothing is due any more";
}

TEST_F(RoutinePasses, TheBackgroundPassRunsTenCheckedRoutines)
{
    // Two more than the background limit of ten, so the last one to run is r09.
    addDue(12);
    EXPECT_EQ(runTask(passes->runDueRoutinesInBackground()), Outcome::ran);
    const auto runs = runTask(db->get(sql::select(db->aiRoutineRuns)));
    ASSERT_EQ(runs.size(), 10u);
    EXPECT_EQ(runs.back().routineId, QStringLiteral("r09"));
    for (const auto &run : runs) {
        EXPECT_EQ(run.trigger, QStringLiteral("background"));
        EXPECT_EQ(run.status, QStringLiteral("completed"));
        // A background run stores the freshness check that allowed it, so the decision can be read
        // back from the record.
        EXPECT_TRUE(parseJson(run.freshnessJson)["can_run"].get<bool>());
    }
    EXPECT_EQ(notificationService->showing().size(), 10);
}

TEST_F(RoutinePasses, TheBackgroundPassStopsWhereItMayNotRunAndLeavesTheRestDue)
{
    // The background process's cloud session would expire after the first
    // routine: the others stay due for the app.
    addDue(3);
    int asked = 0;
    // The condition is asked before each routine. The first call makes asked 1 and allows r00; the
    // second makes it 2 and ends the pass before r01 is touched. The pass still counts as ran.
    EXPECT_EQ(runTask(passes->runDueRoutinesInBackground([&] { return ++asked <= 1; })), Outcome::ran);
    EXPECT_THAT(routinesRun(), ElementsAre("r00"));
    // The two skipped routines have no run and keep their due time, so a later pass can take them.
    EXPECT_THAT(runTask(routines->loadDueRoutines(10)).size(), 2u);
    EXPECT_EQ(notificationService->showing().size(), 1);
}

TEST_F(RoutinePasses, ABackgroundPassLeavesARoutineOnStaleDataDueForTheApp)
{
    addDue(1);
    // Moves 21 minutes past the time the chat was entered with, which is too old for a background
    // run but no obstacle to the app's own pass.
    clock.advanceMillis(21 * 60 * 1000);
    EXPECT_EQ(runTask(passes->runDueRoutinesInBackground()), Outcome::ran);
    // A refused routine leaves neither a run nor a notice. A failed run recorded here would use up
    // the slot that the app can still serve.
    EXPECT_TRUE(routinesRun().isEmpty()) << "nothing recorded";
    EXPECT_TRUE(notificationService->received().isEmpty());
    EXPECT_THAT(runTask(routines->loadDueRoutines(10)).size(), 1u);

    // The app's next pass makes the slot up.
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("startup"))), Outcome::ran);
    const auto runs = runTask(db->get(sql::select(db->aiRoutineRuns)));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger, QStringLiteral("startup"));
    EXPECT_EQ(runs[0].status, QStringLiteral("completed"));
    EXPECT_TRUE(runTask(routines->loadDueRoutines(10)).empty());
}

// A backend that accepts and never answers holds the background pass (and
// its lock) no longer than the pass's deadline: the AI call in flight ends
// with it as a passing failure, nothing starts after it, and what did not
// run stays due.
TEST_F(RoutinePasses, TheBackgroundPassEndsByItsDeadlineWhenTheBackendNeverAnswers)
{
    addDue(3);
    fake_backend::FakeReply silent;
    // The AI endpoint takes the request and stays silent, so the call can end only through a time
    // limit.
    silent.hang = true;
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), silent);
    // Shared with the coroutine, because a failing wait leaves the test while the coroutine may
    // still be suspended and later set the flag.
    auto done = std::make_shared<bool>(false);
    detach(
        [](NuvraChatLocalDb &db, NuvraChatRoutineNotifications &notifications, NuvraChatBackendClient *cloud,
           QString lock, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await nuvra_chat::detail::runBackgroundRoutinePass(
                db, notifications, cloud, QDeadlineTimer(std::chrono::seconds(5)), std::move(lock));
            *done = true;
        }(*db, notifications, client.get(), lockPath, done));
    // Its AI calls alone would wait 45 s each without the deadline.
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return *done; }));

    const auto runs = runTask(db->get(sql::select(db->aiRoutineRuns)));
    // How many routines were started before the deadline depends on timing, so the test does not
    // fix a number. It checks those that have a run and expects the others, three minus the
    // distinct ids, to be due still.
    QSet<QString> ran;
    for (const auto &run : runs) {
        ran.insert(run.routineId);
        EXPECT_EQ(run.status, QStringLiteral("failed"));
        // The failure has to be recognised as a passing one from its stored text, and the routine
        // gets a new due time instead of being given up.
        EXPECT_TRUE(nuvraChatRoutineFailureIsTransient(run.errorText)) << run.errorText.toStdString();
        EXPECT_TRUE(turn(run.routineId).routineNextDueAt) << "tried again later";
    }
    EXPECT_EQ(runTask(routines->loadDueRoutines(10)).size(), size_t(3 - ran.size())) << "the rest stays due";

    // The lock is free: the next pass runs what is due once the backend answers.
    server->clearReplies();
    clock.advanceMillis(1); // run ids count per repository from the clock's time
    EXPECT_EQ(runTask(passes->runDueRoutinesInBackground()), Outcome::ran);
    EXPECT_TRUE(runTask(routines->loadDueRoutines(10)).empty());
}

TEST_F(RoutinePasses, APassAskedForWhileOneRunsIsDropped)
{
    addDue(2);
    // A QCoro task starts running when it is called and goes on to its first suspension, so the
    // pass is already under way here without being awaited. Keeping the task lets the test finish
    // it later.
    auto first = passes->runDueRoutines(QStringLiteral("startup"));
    EXPECT_TRUE(passes->isPassRunning());
    // Both entry points share one guard. The second request is dropped and not queued, and it does
    // not disturb the pass in progress.
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::dropped);
    EXPECT_EQ(runTask(passes->runDueRoutinesInBackground()), Outcome::dropped);
    EXPECT_EQ(runTask(std::move(first)), Outcome::ran);
    EXPECT_FALSE(passes->isPassRunning());
    // Two runs, one per routine: the dropped requests added none.
    EXPECT_EQ(routinesRun().size(), 2);
}

TEST_F(RoutinePasses, APassOfAnotherProcessHoldsTheLock)
{
    addDue(1);
    QProcess holder;
    // A separate process is used because passes of one object are already kept apart within the
    // process; this reaches the lock between processes.
    holder.start(QStringLiteral(NUVRA_ROUTINE_LOCK_HOLDER), {lockPath});
    // The helper prints its line once it holds the lock. Waiting for that line rules out a race in
    // which the pass would get there first.
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readLine().trimmed(), "locked");
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::dropped);
    EXPECT_TRUE(routinesRun().isEmpty());

    // Closing its input lets the helper end and release the lock, after which the same call goes
    // through.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    EXPECT_EQ(routinesRun().size(), 1);
}

// A holder that was killed (or one on another machine sharing the home
// folder) leaves the file behind but no lock; a link in the file's place is
// replaced, never followed.
TEST_F(RoutinePasses, NeitherAKilledHolderNorALinkBlocksThePasses)
{
    addDue(1);
    QProcess holder;
    holder.start(QStringLiteral(NUVRA_ROUTINE_LOCK_HOLDER), {lockPath});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readLine().trimmed(), "locked");
    // Killed without a chance to clean up. The file is still there afterwards, so its mere
    // existence must not be taken for a held lock.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30000));
    ASSERT_TRUE(QFile::exists(lockPath));
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    EXPECT_EQ(routinesRun().size(), 1);

    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    QFile elsewhere(target);
    ASSERT_TRUE(elsewhere.open(QIODevice::WriteOnly));
    // Known content in the link's target: a pass that opened or truncated the lock file through
    // the link would alter it.
    elsewhere.write("keep me");
    elsewhere.close();
    // QFile::link does not overwrite an existing file, so the old lock file has to go first.
    ASSERT_TRUE(QFile::remove(lockPath));
    ASSERT_TRUE(QFile::link(target, lockPath));
    // The earlier routine has already run, so a new one under another prefix gives the pass
    // something to do.
    addDue(1, QStringLiteral("s"));
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    // The path now holds a regular file in place of the link, and the check below shows that the
    // target kept its text.
    EXPECT_FALSE(QFileInfo(lockPath).isSymLink());
    ASSERT_TRUE(elsewhere.open(QIODevice::ReadOnly));
    EXPECT_EQ(elsewhere.readAll(), QByteArray("keep me"));
}

TEST_F(RoutinePasses, RunsLeftRunningAreEndedOnlyUnderTheLock)
{
    addDue(1);
    const NuvraChatRoutine routine = *runTask(routines->loadRoutine(QStringLiteral("r00")));
    // A background run in flight, or one whose process was killed mid-way.
    const auto left = runTask(routines->createRun(routine, QStringLiteral("background")));
    EXPECT_TRUE(runTask(routines->loadDueRoutines(10)).empty()) << "a running run holds its routine";

    QProcess holder;
    holder.start(QStringLiteral(NUVRA_ROUTINE_LOCK_HOLDER), {lockPath});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readLine().trimmed(), "locked");
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::dropped);
    // Running a single routine and announcing it goes through the same lock as a full pass, so it
    // cannot end or double a run of another process.
    EXPECT_EQ(runTask(passes->runRoutineAndNotify(routine, QStringLiteral("notification"))), Outcome::dropped)
        << "a tapped routine takes the lock too";
    EXPECT_EQ(runTask(routines->loadRun(left.id))->status, QStringLiteral("running"))
        << "the pass holding the lock may still be running it";

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(30000));
    // Holding the lock proves that nobody is executing the leftover run. The pass ends it first
    // and then looks for due routines, since a running run hides its routine: in the other order
    // r00 would not be found in this pass.
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    const auto ended = *runTask(routines->loadRun(left.id));
    EXPECT_EQ(ended.status, QStringLiteral("failed"));
    EXPECT_EQ(ended.errorText, QStringLiteral("The app stopped before this run finished."));
    // Two runs in order: the leftover one, now failed, and the new one, completed.
    const auto runs = runsOf(QStringLiteral("r00"));
    ASSERT_EQ(runs.size(), 2u) << "the routine is free again and runs";
    EXPECT_EQ(runs[1].status, QStringLiteral("completed"));
}

TEST_F(RoutinePasses, ARoutineThatCannotRunGetsAFailedRunAndThePassGoesOn)
{
    addDue(2);
    // Recording the first routine's run fails.
    runTask(db->customStatement(QStringLiteral(
        "CREATE TEMP TRIGGER refuse_run BEFORE INSERT ON ai_routine_runs "
        "WHEN NEW.routine_id = 'r00' AND NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    // The trigger refuses just r00's insert with status running. The record written afterwards
    // with status failed gets through, so the failure can be stored, and r01 is not affected.
    EXPECT_EQ(runTask(passes->runDueRoutines(QStringLiteral("foreground"))), Outcome::ran);
    const auto runs = runTask(db->get(sql::select(db->aiRoutineRuns)));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].routineId, QStringLiteral("r00"));
    EXPECT_EQ(runs[0].status, QStringLiteral("failed"));
    // The database's own message is carried into the run's error text.
    EXPECT_TRUE(runs[0].errorText.contains(QStringLiteral("disk says no"))) << runs[0].errorText.toStdString();
    EXPECT_EQ(runs[1].status, QStringLiteral("completed"));
    const auto shown = notificationService->showing();
    ASSERT_EQ(shown.size(), 2);
    // A routine that could not run is announced with a request to open the app instead of
    // "Completed".
    EXPECT_TRUE(shown[0].body.startsWith(QStringLiteral("Open App"))) << shown[0].body.toStdString();
}

TEST_F(RoutinePasses, RoutinesRunWithoutAWorkingNotificationService)
{
    // Absent from the start (a desktop without a notification daemon), or
    // gone after the notifications were set up: either way every routine
    // runs once, ends as it would with a service, and is no longer due.
    notificationService.reset();
    struct Case {
        const char *name;
        bool serviceGoesAway;
        bool background;
    };
    const Case cases[] = {
        {"absent, app's pass", false, false},
        {"absent, background pass", false, true},
        {"gone after start, app's pass", true, false},
        {"gone after start, background pass", true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A prefix for each case, c0r, c1r and so on, so that runsOf counts the runs of that case
        // alone.
        const QString prefix = QStringLiteral("c%1r").arg(n++);
        NuvraChatRoutineNotifications caseNotifications;
        // The service lives just for this block. The notifications connect to it and stay
        // initialized after it is gone, so the failure shows up later, while a notice is being
        // sent, and not during set-up.
        if (c.serviceGoesAway) {
            FakeNotificationServer service;
            ASSERT_TRUE(service.start());
            runTask(caseNotifications.initialize());
            ASSERT_TRUE(caseNotifications.isInitialized());
        }
        // Built on the case's own notifications but on the shared lock path. Declared after them,
        // so it is destroyed first.
        NuvraChatRoutinePasses casePasses(*routines, *runner, caseNotifications, lockPath);
        addDue(2, prefix);
        const Outcome outcome = c.background ? runTask(casePasses.runDueRoutinesInBackground())
                                             : runTask(casePasses.runDueRoutines(QStringLiteral("foreground")));
        EXPECT_EQ(outcome, Outcome::ran);
        for (const QString &id : {prefix + QStringLiteral("00"), prefix + QStringLiteral("01")}) {
            const auto runs = runsOf(id);
            // A notice that cannot be sent must not count as a failed routine: that would add a
            // second, failed run to the completed one.
            ASSERT_EQ(runs.size(), 1u) << id.toStdString() << ": no second run for the notification";
            EXPECT_EQ(runs[0].status, QStringLiteral("completed")) << id.toStdString();
            EXPECT_EQ(runs[0].trigger, QString::fromLatin1(c.background ? "background" : "foreground"));
        }
        // An empty list also means that the next case starts without leftovers, which would
        // otherwise be run along with its own routines.
        EXPECT_TRUE(runTask(routines->loadDueRoutines(10)).empty()) << "the next slots are set";
        EXPECT_FALSE(casePasses.isPassRunning());
    }
}
