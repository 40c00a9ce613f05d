// Routines and their runs in a real encrypted cache.

#include "routines_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>

using namespace nuvra_chat;
using nuvra_chat::testing::local;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace
{

const QString chat = QStringLiteral("team@g.us");

// Keeps the order of the given list, so that an ElementsAre check on the ids also proves how the
// repository sorted the routines.
QStringList idsOf(const std::vector<NuvraChatRoutine> &routines)
{
    QStringList ids;
    for (const auto &routine : routines)
        ids << routine.id;
    return ids;
}

// Adds two shortcuts that write rows straight to the database. They build states the repository's
// own calls would not leave behind, such as a forked routine, a run whose routine has no turn, or
// a failed run with a chosen text. The tests then drive the repository and read the rows back to
// see what it changed.
class RoutineRepository : public nuvra_chat::testing::RoutinesTest
{
protected:
    // Makes a turn look as if a run had written it. The run id need not belong to a stored run,
    // and an empty routineId is written as null, so a turn can be tied to a run without belonging
    // to a routine.
    void markRunGenerated(const QString &turnId, const QString &runId, std::optional<QString> routineId)
    {
        // The companion carries just the two columns set below, so the update leaves the turn's
        // role, text and routine settings as they were.
        AiWorkbenchMessagesCompanion generated;
        generated.routineRunId = std::optional<QString>(runId);
        generated.routineId = routineId;
        runTask(db->write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(turnId)),
                          generated));
    }
    // Stores a run without going through createRun, so the caller picks its id, status and error
    // text, and no due time moves. The routine is not looked up, which the loop case of the repair
    // test relies on: it adds a run of loop2 before loop2 has a turn.
    void addRun(const QString &runId, const QString &routineId, const QString &status = QStringLiteral("completed"),
                const QString &trigger = QStringLiteral("foreground"), const QString &error = {})
    {
        auto run = AiRoutineRunsCompanion::insert(runId, routineId);
        run.status = status;
        run.trigger = trigger;
        run.errorText = error;
        runTask(db->insert(db->aiRoutineRuns, run));
    }
};

} // namespace

// Saving trims the series id, cleans up the config, works out the next due time and marks the user
// turn as the father of the series. It also ties the father's answer to it, and the turns below
// are near misses that show which answer counts as the pair.
TEST_F(RoutineRepository, SavingStoresTheNormalisedRoutineOnItsSeriesFather)
{
    addTurn(QStringLiteral("u1"), chat, QStringLiteral("user"), local(2024, 3, 13, 10));
    addTurn(QStringLiteral("a0"), chat, QStringLiteral("assistant"), local(2024, 3, 13, 9)); // before: not its answer
    // The pair is the first answer in the father's own mode that is not older than the father.
    // Here a1 has the very same time as u1 and wins, a2 comes a minute later, and s1 has the right
    // time but belongs to the summary mode.
    addTurn(QStringLiteral("a1"), chat, QStringLiteral("assistant"), local(2024, 3, 13, 10));
    addTurn(QStringLiteral("a2"), chat, QStringLiteral("assistant"), local(2024, 3, 13, 10, 1));
    addTurn(QStringLiteral("s1"), chat, QStringLiteral("assistant"), local(2024, 3, 13, 10), QStringLiteral("summary"));
    NuvraChatRoutineConfig config;
    config.scheduleKind = NuvraChatRoutineScheduleKind::weekly;
    // Days run from 1 for Monday to 7 for Sunday. Normalising drops the 9, folds the two 1s into
    // one and sorts the rest, which leaves 1 and 7.
    config.scheduleWeekdays = {7, 1, 1, 9};
    const auto saved = runTask(routines->saveRoutine({QStringLiteral(" u1 "), true, config}));
    EXPECT_EQ(saved.id, QStringLiteral("u1"));
    EXPECT_EQ(saved.chatId, chat);
    EXPECT_THAT(saved.config.scheduleWeekdays, ElementsAre(1, 7));
    // The clock stands at noon on Wednesday 13 March. Of the two chosen days Sunday the 17th comes
    // before Monday the 18th, and a config without a time of its own falls due at 09:00.
    EXPECT_EQ(saved.nextDueAt, local(2024, 3, 17, 9)) << "the coming Sunday";
    const auto father = turn(QStringLiteral("u1"));
    EXPECT_TRUE(father.isRoutine);
    EXPECT_EQ(father.routineId, QStringLiteral("u1"));
    EXPECT_EQ(turn(QStringLiteral("a1")).routineId, QStringLiteral("u1")) << "the paired answer";
    for (const char *other : {"a0", "a2", "s1"})
        EXPECT_EQ(turn(QString::fromLatin1(other)).routineId, std::nullopt) << other;

    // A turn that a run of the routine generated saves onto the father.
    addTurn(QStringLiteral("gen"), chat, QStringLiteral("user"), local(2024, 3, 13, 11));
    // No run r1 is stored in this test. The routine id on the turn is enough to lead the save from
    // gen to u1.
    markRunGenerated(QStringLiteral("gen"), QStringLiteral("r1"), QStringLiteral("u1"));
    EXPECT_EQ(runTask(routines->saveRoutine({QStringLiteral("gen"), false, config})).id, QStringLiteral("u1"));
    EXPECT_FALSE(turn(QStringLiteral("gen")).isRoutine);
}

// Switching the schedule off clears the due time but must not wipe what earlier runs recorded on
// the father, as later runs build on those times.
TEST_F(RoutineRepository, AScheduleOffIsNeitherScheduledNorDueAndResavingKeepsTheHistory)
{
    addTurn(QStringLiteral("u1"), chat, QStringLiteral("user"), local(2024, 3, 13, 10));
    runTask(routines->saveRoutine({QStringLiteral("u1"), true, {}}));
    const auto routine = *runTask(routines->loadRoutine(QStringLiteral("u1")));
    const auto run = runTask(routines->createRun(routine, QStringLiteral("manual")));
    // The first argument is the time of the newest message the run has read. It ends up in
    // routineLastProcessedMessageAt, while routineLastRunAt comes from the clock, so the two
    // differ below: 11:30 against 12:00.
    runTask(routines->completeRun(local(2024, 3, 13, 11, 30), routine, run.id));

    const auto off = runTask(routines->saveRoutine({QStringLiteral("u1"), false, {}}));
    EXPECT_EQ(off.nextDueAt, std::nullopt);
    const auto row = turn(QStringLiteral("u1"));
    EXPECT_EQ(row.routineLastRunAt, local(2024, 3, 13, 12));
    EXPECT_EQ(row.routineLastProcessedMessageAt, local(2024, 3, 13, 11, 30));
    EXPECT_TRUE(runTask(routines->loadScheduledRoutines()).empty());
    // The schedule would have fallen due on 14 March at 09:00. A week later an old due time left
    // on the row would show up here.
    clock.setTime(local(2024, 3, 20));
    EXPECT_TRUE(runTask(routines->loadDueRoutines(5)).empty());
}

TEST_F(RoutineRepository, AWeeklyOrMonthlyScheduleWithoutDaysIsRefused)
{
    addTurn(QStringLiteral("u1"), chat, QStringLiteral("user"), local(2024, 3, 13, 10));
    NuvraChatRoutineConfig weekly;
    weekly.scheduleKind = NuvraChatRoutineScheduleKind::weekly;
    // Neither 0 nor 9 is a day of the week, so normalising leaves an empty list. The check for
    // missing days has to come after that step, or this config would pass as having two days.
    weekly.scheduleWeekdays = {0, 9};
    NuvraChatRoutineConfig monthly;
    monthly.scheduleKind = NuvraChatRoutineScheduleKind::monthly;
    // The monthly config has no days at all. Both are saved with the schedule off and are still
    // refused, so the days are required whether or not the schedule runs.
    for (const auto &[config, message] :
         {std::pair{weekly, "Choose at least one day of the week for a weekly routine."},
          std::pair{monthly, "Choose at least one day of the month for a monthly routine."}}) {
        try {
            runTask(routines->saveRoutine({QStringLiteral("u1"), false, config}));
            // Reached when saveRoutine does not throw. Without it a save that went through would
            // let the test pass unnoticed.
            ADD_FAILURE() << "saved";
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(), QLatin1String(message));
        }
    }
    // A refusal comes before anything is written, so the turn is still a plain one after both
    // attempts.
    EXPECT_FALSE(turn(QStringLiteral("u1")).isRoutine);

    // One stored that way before is never due.
    AiWorkbenchMessagesCompanion stored;
    // Written straight to the row because saveRoutine would refuse this config. The due time of
    // 09:00 lies three hours in the past, so the routine starts out as due.
    stored.isRoutine = true;
    stored.isScheduleOn = true;
    stored.routineConfigJson = monthly.toJsonString();
    stored.routineNextDueAt = std::optional<QDateTime>(local(2024, 3, 13, 9));
    runTask(db->write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals("u1")), stored));
    const auto routine = *runTask(routines->loadRoutine(QStringLiteral("u1")));
    const auto run = runTask(routines->createRun(routine, QStringLiteral("startup")));
    // Ending the run works out the next slot from the stored config. Without days there is no next
    // slot, so the old due time is replaced by null and does not stay in the past to start the
    // routine again and again.
    runTask(routines->completeRun(std::nullopt, routine, run.id));
    EXPECT_EQ(turn(QStringLiteral("u1")).routineNextDueAt, std::nullopt);
}

TEST_F(RoutineRepository, SavingOnAMissingTurnFails)
{
    // The blank id is trimmed before it goes into the message, which is why nothing follows the
    // colon. Both ids fail in the same way, as neither leads to a stored turn.
    for (const auto &[series, message] :
         {std::pair{"ghost", "Routine was not saved: ghost"}, std::pair{"  ", "Routine was not saved: "}}) {
        try {
            runTask(routines->saveRoutine({QString::fromLatin1(series), true, {}}));
            ADD_FAILURE() << "saved";
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(), QLatin1String(message));
        }
    }
}

// Unsetting takes the routine id off the father and its paired answer but leaves the config on the
// father. loadRoutine then finds nothing, while loadDormantRoutine still offers the old settings
// with the schedule off and no due time.
TEST_F(RoutineRepository, UnsettingDetachesTheSeriesAndKeepsTheSettingsDormant)
{
    addTurn(QStringLiteral("u1"), chat, QStringLiteral("user"), local(2024, 3, 13, 10));
    addTurn(QStringLiteral("a1"), chat, QStringLiteral("assistant"), local(2024, 3, 13, 10));
    NuvraChatRoutineConfig config;
    config.instruction = QStringLiteral("Sum up");
    runTask(routines->saveRoutine({QStringLiteral("u1"), true, config}));
    runTask(routines->unsetRoutine(QStringLiteral("u1")));

    EXPECT_EQ(runTask(routines->loadRoutine(QStringLiteral("u1"))), std::nullopt);
    EXPECT_EQ(turn(QStringLiteral("u1")).routineId, std::nullopt);
    EXPECT_EQ(turn(QStringLiteral("a1")).routineId, std::nullopt);
    const auto dormant = runTask(routines->loadDormantRoutine(QStringLiteral("u1")));
    ASSERT_TRUE(dormant.has_value());
    EXPECT_FALSE(dormant->scheduleOn);
    EXPECT_EQ(dormant->nextDueAt, std::nullopt);
    EXPECT_EQ(dormant->config.instruction, QStringLiteral("Sum up"));
    EXPECT_EQ(runTask(routines->loadDormantRoutine(QStringLiteral("a1"))), std::nullopt) << "its config is {}";
    EXPECT_EQ(runTask(routines->loadDormantRoutine(QStringLiteral(" "))), std::nullopt);
}

TEST_F(RoutineRepository, DueRoutinesAreTheEarliestWithoutARunningRun)
{
    // The due times run backwards: r1 is due at 11:59 and r7 at 11:53. The routine stored last is
    // therefore the earliest, and an answer in the order of insertion would fail.
    for (int i = 1; i <= 7; ++i)
        addDueRoutine(QStringLiteral("r%1").arg(i), chat, local(2024, 3, 13, 11, 60 - i));
    // One minute after the clock's noon, so it is not due yet and would not be picked even with a
    // higher limit.
    addDueRoutine(QStringLiteral("later"), chat, local(2024, 3, 13, 12, 1));
    EXPECT_THAT(idsOf(runTask(routines->loadDueRoutines(5))), ElementsAre("r7", "r6", "r5", "r4", "r3"));

    // A running run hides its routine from the due list whatever its trigger says. The limit
    // counts after that filter: with r7 out, three routines still come back.
    const auto running = runTask(routines->createRun(*runTask(routines->loadRoutine("r7")), QStringLiteral("x")));
    EXPECT_THAT(idsOf(runTask(routines->loadDueRoutines(3))), ElementsAre("r6", "r5", "r4"));
    // Once the run has ended the routine is due again when its time has come.
    runTask(routines->failRun(QStringLiteral("no"), *runTask(routines->loadRoutine("r7")), running.id,
                              local(2024, 3, 13, 11, 0)));
    EXPECT_THAT(idsOf(runTask(routines->loadDueRoutines(2))), ElementsAre("r7", "r6"));
}

// The watches are opened before any routine exists and have to follow each later write. The chat
// watch lists the chat's routines with scheduled ones first, the other lists scheduled routines of
// every chat that have a due time.
TEST_F(RoutineRepository, TheWatchesListRoutinesInTheirOrder)
{
    QObject context;
    // Both vectors are declared ahead of the subscriptions whose listeners write to them by
    // reference, so they are destroyed after them.
    std::vector<NuvraChatRoutine> forChat;
    std::vector<NuvraChatRoutine> scheduled;
    Subscription chatWatch = routines->watchRoutinesForChat(QStringLiteral(" ") + chat)
                                 .listen(&context, [&](const std::vector<NuvraChatRoutine> &v) { forChat = v; });
    Subscription scheduledWatch = routines->watchScheduledRoutines().listen(
        &context, [&](const std::vector<NuvraChatRoutine> &v) { scheduled = v; });

    // Stored with the later due time first, so the expected order cannot come from the order of
    // insertion.
    addDueRoutine(QStringLiteral("late"), chat, local(2024, 3, 15, 9));
    addDueRoutine(QStringLiteral("soon"), chat, local(2024, 3, 14, 9));
    addTurn(QStringLiteral("off"), chat, QStringLiteral("user"), local(2024, 3, 1));
    runTask(routines->saveRoutine({QStringLiteral("off"), false, {}}));
    addDueRoutine(QStringLiteral("nodue"), chat, local(2024, 3, 14, 9));
    AiWorkbenchMessagesCompanion noDue;
    // An empty optional is a value here: it writes null to the column. Leaving the field unset
    // would keep the due time of 14 March.
    noDue.routineNextDueAt = std::optional<QDateTime>();
    runTask(db->write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals("nodue")), noDue));
    addDueRoutine(QStringLiteral("elsewhere"), QStringLiteral("other@g.us"), local(2024, 3, 14, 8));

    // The watches pass through the states in between; wait for the last.
    const QStringList chatOrder{"nodue", "soon", "late", "off"};
    // elsewhere is due at 08:00 on the 14th, an hour ahead of soon. nodue has its schedule on but
    // no due time, so it is missing here, while in the chat's list it comes first because null
    // sorts ahead of a time.
    const QStringList scheduledOrder{"elsewhere", "soon", "late"};
    // The result is not asserted. If the wait runs out, the two checks below print the lists as
    // they last were, which tells more than a bare time-out.
    waitUntil([&] { return idsOf(forChat) == chatOrder && idsOf(scheduled) == scheduledOrder; });
    EXPECT_EQ(idsOf(forChat), chatOrder);
    EXPECT_EQ(idsOf(scheduled), scheduledOrder);

    // A blank chat id matches no chat, so the stream gives one empty list and then ends instead of
    // staying open. The wait is for the end, so a second list would have been counted by then.
    std::vector<std::vector<NuvraChatRoutine>> blank;
    bool ended = false;
    Subscription blankWatch =
        routines->watchRoutinesForChat(QStringLiteral(" "))
            .listen(&context, StreamListener<std::vector<NuvraChatRoutine>>{
                                  [&](const auto &v) { blank.push_back(v); }, {}, [&] { ended = true; }});
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_TRUE(blank.front().empty());
}

// A fork is a turn written by a run of one routine that was later made a routine of its own. The
// repair follows the turn to its run and from there to the routine of that run until it reaches a
// turn no run wrote, then moves settings, answers and runs there.
TEST_F(RoutineRepository, RepairingMovesAForkedRoutineBackToItsGenuineFather)
{
    // father (plain) -> run r1 -> generated turn g1, which became a routine.
    addTurn(QStringLiteral("father"), chat, QStringLiteral("user"), local(2024, 3, 1));
    addTurn(QStringLiteral("g1"), chat, QStringLiteral("user"), local(2024, 3, 2));
    addTurn(QStringLiteral("g1-answer"), chat, QStringLiteral("assistant"), local(2024, 3, 2));
    addRun(QStringLiteral("r1"), QStringLiteral("father"));
    // g1 is saved first and marked as generated afterwards. A turn already marked with its
    // father's routine id is saved onto the father, as the first test shows, so the other order
    // could not build the fork.
    runTask(routines->saveRoutine({QStringLiteral("g1"), true, {}}));
    markRunGenerated(QStringLiteral("g1"), QStringLiteral("r1"), QStringLiteral("g1"));
    // A run recorded under the fork. It has to move to the father as well, or the history of the
    // routine would be split between two ids.
    addRun(QStringLiteral("r2"), QStringLiteral("g1"));

    // A routine father already set up keeps its own settings.
    NuvraChatRoutineConfig own;
    own.instruction = QStringLiteral("mine");
    addDueRoutine(QStringLiteral("kept"), chat, local(2024, 3, 14, 9), own);
    addTurn(QStringLiteral("g2"), chat, QStringLiteral("user"), local(2024, 3, 3));
    addRun(QStringLiteral("r3"), QStringLiteral("kept"));
    // g2 has the default settings without an instruction. If the repair copied them over kept, the
    // instruction "mine" would be lost, and the check further down would see that.
    runTask(routines->saveRoutine({QStringLiteral("g2"), true, {}}));
    markRunGenerated(QStringLiteral("g2"), QStringLiteral("r3"), QStringLiteral("g2"));

    // A chain that loops is left alone.
    addTurn(QStringLiteral("loop"), chat, QStringLiteral("user"), local(2024, 3, 4));
    runTask(routines->saveRoutine({QStringLiteral("loop"), true, {}}));
    // The loop goes from loop to r4, on to loop2, then to r5 and back to loop. No turn in it was
    // written by a person's request alone, so there is no father to move to, and the walk must
    // notice that it has come round.
    addRun(QStringLiteral("r4"), QStringLiteral("loop2"));
    addTurn(QStringLiteral("loop2"), chat, QStringLiteral("user"), local(2024, 3, 4));
    addRun(QStringLiteral("r5"), QStringLiteral("loop"));
    markRunGenerated(QStringLiteral("loop"), QStringLiteral("r4"), QStringLiteral("loop"));
    markRunGenerated(QStringLiteral("loop2"), QStringLiteral("r5"), std::nullopt);

    // Counts the forks that were repaired, g1 and g2. The looping routine is not among them.
    EXPECT_EQ(runTask(routines->repairForkedRoutines()), 2);
    const auto father = turn(QStringLiteral("father"));
    EXPECT_TRUE(father.isRoutine);
    EXPECT_TRUE(father.isScheduleOn);
    EXPECT_EQ(father.routineId, QStringLiteral("father"));
    // The father was a plain turn until now, so its schedule comes from g1: daily at 09:00, and
    // after noon on the 13th that means the 14th.
    EXPECT_EQ(father.routineNextDueAt, local(2024, 3, 14, 9));
    const auto g1 = turn(QStringLiteral("g1"));
    EXPECT_FALSE(g1.isRoutine);
    EXPECT_EQ(g1.routineId, QStringLiteral("father"));
    // Saving g1 as a routine had tied this answer to g1, so it has to follow when g1 joins the
    // father.
    EXPECT_EQ(turn(QStringLiteral("g1-answer")).routineId, QStringLiteral("father"));
    EXPECT_EQ(runsOf(QStringLiteral("father")).size(), 2u) << "r1 and the moved r2";
    EXPECT_EQ(runTask(routines->loadRoutine(QStringLiteral("kept")))->config.instruction, QStringLiteral("mine"));
    EXPECT_EQ(turn(QStringLiteral("g2")).routineId, QStringLiteral("kept"));
    EXPECT_TRUE(turn(QStringLiteral("loop")).isRoutine);
}

TEST_F(RoutineRepository, ChatTitlesComeFromTheCacheOrTheIdItself)
{
    // The chat row holds its own id where a title would be, which is no use to a reader. The name
    // therefore has to come from the contact with the same id.
    addChat(QStringLiteral("49151@s.whatsapp.net"), QStringLiteral("49151@s.whatsapp.net"), local(2024, 3, 13));
    auto contact = CacheContactsCompanion::insert(QStringLiteral("c"), QStringLiteral("default"),
                                                  QStringLiteral("49151@s.whatsapp.net"));
    contact.fullName = QStringLiteral("Ann Example");
    runTask(db->insert(db->cacheContacts, contact));
    EXPECT_EQ(runTask(routines->loadChatTitle(QStringLiteral("49151@s.whatsapp.net"))), QStringLiteral("Ann Example"));
    // Nothing is cached for this group. The title is built from the last six digits of the id:
    // 12036304 gives 036304.
    EXPECT_EQ(runTask(routines->loadChatTitle(QStringLiteral("12036304@g.us"))), QStringLiteral("Group 036304"));
    EXPECT_EQ(runTask(routines->loadChatTitle(QStringLiteral(" "))), QString());
}

// Walks four runs through the ways a run can end and checks after each one what it did to the due
// time on the father. The steps build on each other, as the clock and the row carry over from one
// run to the next.
TEST_F(RoutineRepository, RunsAreRecordedAndEachEndMovesTheDueTime)
{
    NuvraChatRoutine routine = addDueRoutine(QStringLiteral("u1"), chat, local(2024, 3, 13, 9));
    const qint64 micros = clock.nowMicros();
    NuvraChatRoutineFreshness verdict{true, routine.nextDueAt, local(2024, 3, 13, 11), clock.now(), {}};
    const auto first = runTask(routines->createRun(routine, QStringLiteral("  "), verdict));
    const auto second = runTask(routines->createRun(routine, QStringLiteral(" startup ")));
    // The clock does not move between the two calls, so both ids hold the same microseconds. The
    // counter at the end keeps them apart.
    EXPECT_EQ(first.id, QStringLiteral("routine-run-%1-1").arg(micros));
    EXPECT_EQ(second.id, QStringLiteral("routine-run-%1-2").arg(micros));
    // A blank trigger counts as manual, and any other is stored trimmed.
    EXPECT_EQ(first.trigger, QStringLiteral("manual"));
    EXPECT_EQ(second.trigger, QStringLiteral("startup"));
    EXPECT_EQ(first.status, QStringLiteral("running"));
    EXPECT_EQ(first.dueAt, local(2024, 3, 13, 9));
    EXPECT_EQ(parseJson(first.freshnessJson), verdict.toJson());
    EXPECT_EQ(second.freshnessJson, QStringLiteral("{}"));

    clock.advanceMillis(60'000);
    // The retry time replaces the next slot of the schedule. It is 15 minutes after the end of the
    // run at 12:01.
    runTask(routines->failRun(QStringLiteral("  socket closed "), routine, first.id, local(2024, 3, 13, 12, 16)));
    auto stored = *runTask(routines->loadRun(first.id));
    EXPECT_EQ(stored.status, QStringLiteral("failed"));
    EXPECT_EQ(stored.errorText, QStringLiteral("socket closed"));
    EXPECT_EQ(stored.completedAt, local(2024, 3, 13, 12, 1));
    EXPECT_EQ(turn(QStringLiteral("u1")).routineNextDueAt, local(2024, 3, 13, 12, 16)) << "the retry time";

    // The clock now reads 12:01, past today's 09:00 slot, so the due time goes from the retry at
    // 12:16 to 09:00 tomorrow. Without a message time the run leaves routineLastProcessedMessageAt
    // null.
    runTask(routines->completeRun(std::nullopt, routine, second.id));
    auto row = turn(QStringLiteral("u1"));
    EXPECT_EQ(runTask(routines->loadRun(second.id))->status, QStringLiteral("completed"));
    EXPECT_EQ(row.routineNextDueAt, local(2024, 3, 14, 9));
    EXPECT_EQ(row.routineLastRunAt, local(2024, 3, 13, 12, 1));
    EXPECT_EQ(row.routineLastProcessedMessageAt, std::nullopt);

    const auto third = runTask(routines->createRun(routine, QStringLiteral("background")));
    verdict.canRun = false;
    verdict.reason = QStringLiteral("Chat data is not fresh enough for background execution.");
    // The completed run has already set the due time to the 14th. Moving it back into the past
    // lets the check below prove that needs_attention moves it on by itself.
    setDueAt(QStringLiteral("u1"), local(2024, 3, 13, 9));
    runTask(routines->markRunNeedsAttention(verdict, QStringLiteral(" ") + verdict.reason, third.id));
    stored = *runTask(routines->loadRun(third.id));
    EXPECT_EQ(stored.status, QStringLiteral("needs_attention"));
    EXPECT_EQ(stored.errorText, verdict.reason);
    EXPECT_EQ(parseJson(stored.freshnessJson), verdict.toJson());
    EXPECT_EQ(turn(QStringLiteral("u1")).routineNextDueAt, local(2024, 3, 14, 9));

    // With the schedule off a retry time is not kept.
    runTask(routines->saveRoutine({QStringLiteral("u1"), false, {}}));
    // routine is still the copy from the start of the test, taken while the schedule was on. The
    // repository has to go by the stored row, or the retry at 13:00 would bring an unscheduled
    // routine back to life.
    const auto fourth = runTask(routines->createRun(routine, QStringLiteral("manual")));
    runTask(routines->failRun(QStringLiteral("timeout"), routine, fourth.id, local(2024, 3, 13, 13)));
    EXPECT_EQ(turn(QStringLiteral("u1")).routineNextDueAt, std::nullopt);
    EXPECT_EQ(runTask(routines->loadRun(QStringLiteral(" "))), std::nullopt);
}

TEST_F(RoutineRepository, EndingARunOfAnUnsetRoutineLeavesTheDormantTurnAlone)
{
    const auto routine = addDueRoutine(QStringLiteral("u1"), chat, local(2024, 3, 13, 9));
    const auto run = runTask(routines->createRun(routine, QStringLiteral("manual")));
    runTask(routines->unsetRoutine(QStringLiteral("u1")));
    const auto before = turn(QStringLiteral("u1"));
    // With the clock moved, a write of the last run time or the update time would differ from the
    // row kept in before.
    clock.advanceMillis(5000);
    runTask(routines->completeRun(local(2024, 3, 13, 11), routine, run.id));
    EXPECT_EQ(runTask(routines->loadRun(run.id))->status, QStringLiteral("completed"));
    EXPECT_EQ(turn(QStringLiteral("u1")), before);
}

TEST_F(RoutineRepository, FreshnessNeedsRecentLocalChatDataWithMessages)
{
    // The limit is 20 minutes, or 1,200 seconds. This time is one second inside it, and moving the
    // clock by two seconds below puts it one second outside.
    addChat(chat, chat, local(2024, 3, 13, 11, 40, 1)); // 1,199 s before now
    addMessage(QStringLiteral("m1"), chat, local(2024, 3, 13, 11));
    NuvraChatRoutine routine{QStringLiteral("u1"), chat, true, {}, local(2024, 3, 13, 9)};
    auto verdict = runTask(routines->checkFreshness(routine));
    EXPECT_TRUE(verdict.canRun);
    EXPECT_EQ(verdict.reason, QString());
    EXPECT_EQ(verdict.dueAt, local(2024, 3, 13, 9));
    EXPECT_EQ(verdict.checkedAt, local(2024, 3, 13, 12));

    clock.advanceMillis(2000); // 1,201 s
    verdict = runTask(routines->checkFreshness(routine));
    EXPECT_FALSE(verdict.canRun);
    EXPECT_EQ(verdict.reason, QStringLiteral("Chat data is not fresh enough for background execution."));
    EXPECT_EQ(verdict.chatUpdatedAt, local(2024, 3, 13, 11, 40, 1));

    routine.chatId = QStringLiteral("quiet@g.us");
    // The chat has a row but no messages. The age is checked first, so the row must pass that
    // check for the missing messages to become the reason.
    addChat(routine.chatId, routine.chatId, local(2024, 3, 13, 13)); // later than now passes
    EXPECT_EQ(runTask(routines->checkFreshness(routine)).reason,
              QStringLiteral("No local messages are available for this chat."));
    routine.chatId = QStringLiteral("missing@g.us");
    verdict = runTask(routines->checkFreshness(routine));
    EXPECT_EQ(verdict.reason, QStringLiteral("Chat data is not available locally."));
    EXPECT_EQ(verdict.chatUpdatedAt, std::nullopt);
}

TEST_F(RoutineRepository, TransientFailures)
{
    struct Case {
        const char *text;
        bool transient;
    };
    // The words are compared without regard to case. The phrase "network error" alone does not
    // count as passing, so such a failure needs its kind to be recognised.
    for (const Case &c : {Case{"SocketException: reset", true}, Case{"Failed Host Lookup: x", true},
                          Case{"AI request timed out after 45s", true}, Case{"gateway TIMEOUT", true},
                          Case{"Connection closed before full header", true}, Case{"Network is unreachable", true},
                          Case{"Could not reach the cloud service: connection refused.", true},
                          Case{"Could not reach the cloud service: host not found.", true},
                          Case{"Could not reach the cloud service: network error.", false},
                          Case{"The app stopped before this run finished.", false},
                          Case{"Sign in to Nuvra Chat AI to use this feature.", false}, Case{"", false}})
        EXPECT_EQ(nuvraChatRoutineFailureIsTransient(QString::fromLatin1(c.text)), c.transient) << c.text;
}

// Two clean-ups are covered. The first removes the turns of failed runs that will be tried again,
// so a retry does not leave a second copy in the chat. The second ends runs that are still marked
// as running although nothing runs them any more.
TEST_F(RoutineRepository, StartUpHousekeepingEndsAbandonedRunsAndDropsTurnsOfRetriedOnes)
{
    const auto routine = addDueRoutine(QStringLiteral("u1"), chat, local(2024, 3, 13, 11));
    // The text would count as passing, but a manual run is not retried, so its turns stay. The
    // spaces and the capital in the trigger must not hide that it was manual.
    addRun(QStringLiteral("manual"), QStringLiteral("u1"), QStringLiteral("failed"), QStringLiteral(" Manual "),
           QStringLiteral("timed out"));
    addRun(QStringLiteral("lasting"), QStringLiteral("u1"), QStringLiteral("failed"), QStringLiteral("foreground"),
           QStringLiteral("Sign in to Nuvra Chat AI to use this feature."));
    addRun(QStringLiteral("passing"), QStringLiteral("u1"), QStringLiteral("failed"), QStringLiteral("foreground"),
           QStringLiteral("Connection reset by peer"));
    for (const char *run : {"manual", "lasting", "passing"}) {
        for (const char *role : {"user", "assistant"}) {
            const QString id = QStringLiteral("%1-%2").arg(QLatin1String(run), QLatin1String(role));
            addTurn(id, chat, QString::fromLatin1(role), local(2024, 3, 13, 10));
            markRunGenerated(id, QString::fromLatin1(run), QStringLiteral("u1"));
        }
    }
    // Of the six turns, the two of the run with the reset connection go. The return value counts
    // turns, not runs.
    EXPECT_EQ(runTask(routines->discardTransientFailedRunMessages()), 2);
    const auto left =
        runTask(db->get(sql::select(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.routineRunId.isNotNull())));
    QStringList leftIds;
    for (const auto &row : left)
        leftIds << row.id;
    EXPECT_THAT(leftIds, UnorderedElementsAre("manual-user", "manual-assistant", "lasting-user", "lasting-assistant"));

    QObject context;
    QSet<QString> running;
    Subscription watch =
        routines->watchRunningRoutineRunIds().listen(&context, [&](const QSet<QString> &ids) { running = ids; });
    const auto abandoned = runTask(routines->createRun(routine, QStringLiteral("startup")));
    // Waits for the watch to report the run first. Otherwise the set would still be empty from the
    // start, and the later wait for an empty set would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return running.contains(abandoned.id); }));
    EXPECT_TRUE(runTask(routines->loadDueRoutines(5)).empty());

    runTask(routines->reconcileAbandonedRuns());
    ASSERT_TRUE(waitUntil([&] { return running.isEmpty(); }));
    const auto ended = *runTask(routines->loadRun(abandoned.id));
    EXPECT_EQ(ended.status, QStringLiteral("failed"));
    EXPECT_EQ(ended.errorText, QStringLiteral("The app stopped before this run finished."));
    EXPECT_EQ(turn(QStringLiteral("u1")).routineNextDueAt, local(2024, 3, 13, 11)) << "left alone";
    // The due time of 11:00 has passed and no run is marked as running any more, so the routine
    // can be picked up again at once.
    EXPECT_THAT(idsOf(runTask(routines->loadDueRoutines(5))), ElementsAre("u1"));
}

TEST_F(RoutineRepository, AReconcileSkipsRoutinesOfThisProcessAndTheBackgroundLeavesManualRuns)
{
    // u1 is being run by this process; u2's runs are another process's.
    addDueRoutine(QStringLiteral("u1"), chat, local(2024, 3, 13, 11));
    addDueRoutine(QStringLiteral("u2"), chat, local(2024, 3, 13, 11));
    struct Case {
        const char *name;
        bool manualRunsToo; // false: the background pass reconciles
        const char *mineEnds, *otherBackgroundEnds, *otherManualEnds;
    };
    const Case cases[] = {
        {"the app", true, "running", "failed", "failed"},
        {"the background pass", false, "running", "failed", "running"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QStringLiteral("c%1-").arg(n++);
        // This run has the trigger foreground, which both passes would end. It stays running in
        // both cases because u1 is in the set of routines to skip.
        addRun(prefix + QStringLiteral("mine"), QStringLiteral("u1"), QStringLiteral("running"),
               QStringLiteral("foreground"));
        addRun(prefix + QStringLiteral("background"), QStringLiteral("u2"), QStringLiteral("running"),
               QStringLiteral("background"));
        addRun(prefix + QStringLiteral("manual"), QStringLiteral("u2"), QStringLiteral("running"),
               QStringLiteral("manual"));
        runTask(routines->reconcileAbandonedRuns({QStringLiteral("u1")}, c.manualRunsToo));
        const auto statusOf = [&](const char *id) {
            return runTask(routines->loadRun(prefix + QLatin1String(id)))->status;
        };
        EXPECT_EQ(statusOf("mine"), QLatin1String(c.mineEnds));
        EXPECT_EQ(statusOf("background"), QLatin1String(c.otherBackgroundEnds));
        EXPECT_EQ(statusOf("manual"), QLatin1String(c.otherManualEnds));
        // The next case starts with no run left running.
        AiRoutineRunsCompanion ended;
        // The update has no where clause, so it ends every run in the table, including those the
        // case above left running.
        ended.status = QStringLiteral("completed");
        runTask(db->write(sql::update(db->aiRoutineRuns), ended));
    }
}
