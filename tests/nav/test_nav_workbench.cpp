// The AI workbench log, artifacts and selections, and the monthly usage
// rows, on the real encrypted cache file.

#include "nav_test_fixture.h"

#include <gmock/gmock.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_nav_workbench
{
using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace
{

class NavWorkbench : public nuvra_chat::testing::NavTest
{
protected:
    // Takes the log as a new watch first delivers it. A timeout is only recorded, since a function
    // that returns a value cannot use ASSERT, so the empty list has to be handled before back() is
    // called.
    std::vector<AiWorkbenchMessage> firstLog(const QString &chat, qint64 limit)
    {
        std::vector<std::vector<AiWorkbenchMessage>> values;
        auto s =
            nav->watchAiWorkbenchMessages(chat, limit).listen(&context, [&](const auto &v) { values.push_back(v); });
        EXPECT_TRUE(waitUntil([&] { return !values.empty(); }));
        return values.empty() ? std::vector<AiWorkbenchMessage>() : values.back();
    }

    // Turns each row into "role:text", so that one comparison checks order, role and text. A
    // pending answer has no text yet and shows as "assistant:".
    static QStringList roles(const std::vector<AiWorkbenchMessage> &rows)
    {
        QStringList out;
        for (const auto &row : rows)
            out << row.role + QLatin1Char(':') + row.messageText;
        return out;
    }

    AiWorkbenchMessage turn(const QString &id)
    {
        return runTask(
            db->getSingle(sql::select(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(id))));
    }

    // The blank prompt is deliberate input: saving has to turn it into "{}", which the artifact
    // test checks.
    NuvraChatAiArtifactInput artifactInput(const QString &chat)
    {
        NuvraChatAiArtifactInput input;
        input.chatId = chat;
        input.title = QStringLiteral("Summary");
        input.body = QStringLiteral("body");
        input.sourceMessageIds = {"m1", "m2"};
        input.contextChatIds = {chat};
        input.promptJson = QStringLiteral("  ");
        return input;
    }

    // The period ends on the first day of the following month, so month must be 1 to 11; 12 would
    // ask for month 13, which is no valid date.
    static NuvraChatAiUsageSummary usage(const QString &user, int month, double percent)
    {
        NuvraChatAiUsageSummary summary;
        summary.userId = user;
        summary.usagePercent = percent;
        summary.requestCount = qint64(percent);
        summary.periodStart = QDateTime(QDate(2024, month, 1), QTime(0, 0), Qt::UTC);
        summary.periodEnd = QDateTime(QDate(2024, month + 1, 1), QTime(0, 0), Qt::UTC);
        summary.taskUsage = {{QStringLiteral("summary"), QStringLiteral("Summary"), percent, 1}};
        return summary;
    }

    // Sorted by user and then by period, so the tests can address rows by index: u1 January, u1
    // February, u2 January.
    std::vector<AiUsageMonthlySummaryRow> usageRows()
    {
        const auto &t = db->aiUsageMonthlySummaries;
        return runTask(db->get(sql::select(t).orderBy({t.userId.asc(), t.periodStart.asc()})));
    }
};

TEST_F(NavWorkbench, TurnsWrittenInOneSecondKeepTheirOrder)
{
    // The clock does not move: every turn has the same stored second.
    const auto user = runTask(nav->appendAiWorkbenchUserMessage(QStringLiteral(" c "), NuvraChatNavAiMode::general,
                                                                QStringLiteral("full prompt"), QStringLiteral("Q1")));
    ASSERT_TRUE(user);
    // The id joins the clock's microseconds and a running number, here 1. The number keeps ids
    // apart while the clock stands still.
    EXPECT_EQ(user->id, QStringLiteral("ai-msg-%1-1").arg(clock.nowMicros()));
    EXPECT_EQ(user->chatId, "c");
    EXPECT_EQ(user->status, "active");
    // The pane's own id sorts before "ai-msg-..." as text: the write order,
    // not the id, must keep the answer after its question.
    const auto pending = runTask(nav->appendPendingAiWorkbenchAssistant(QStringLiteral("c"), QStringLiteral(" a-0 "),
                                                                        NuvraChatNavAiMode::general, user->id));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, "a-0");
    EXPECT_EQ(pending->status, "processing");
    EXPECT_EQ(pending->sourceAiMessageId, user->id);
    runTask(nav->completeAiWorkbenchAssistant(QStringLiteral("a-0"), QStringLiteral("{\"body\":\"A1\"}"),
                                              {.messageText = QStringLiteral("A1")}));
    runTask(nav->appendAiWorkbenchUserMessage(QStringLiteral("c"), NuvraChatNavAiMode::general, {}, "Q2"));
    runTask(nav->appendPendingAiWorkbenchAssistant(QStringLiteral("c"), QStringLiteral("0"),
                                                   NuvraChatNavAiMode::general, QStringLiteral("   ")));

    EXPECT_EQ(roles(firstLog("c", 10)), (QStringList{"user:Q1", "assistant:A1", "user:Q2", "assistant:"}));
    // The limit drops turns from the old end: of four turns the last two remain, still with the
    // older one first.
    EXPECT_EQ(roles(firstLog("c", 2)), (QStringList{"user:Q2", "assistant:"}));
    EXPECT_EQ(firstLog("c", 0).size(), 1u) << "a limit below 1 counts as 1";
    EXPECT_TRUE(firstLog("  ", 10).empty());
    EXPECT_EQ(turn("0").sourceAiMessageId, std::nullopt) << "a blank source id stores none";

    // One call writes a question and its finished answer. No question text is passed, so the table
    // mode's ready-made sentence is stored, and the blank result becomes "{}". The answer points
    // at its question and is already completed.
    const auto exchange =
        runTask(nav->appendAiWorkbenchTurn(QStringLiteral("t"), QStringLiteral(" "), NuvraChatNavAiMode::table));
    ASSERT_EQ(exchange.size(), 2u);
    EXPECT_EQ(exchange[0].role, "user");
    EXPECT_EQ(exchange[0].messageText, "Polish this table schema.");
    EXPECT_EQ(exchange[1].resultJson, "{}");
    EXPECT_EQ(exchange[1].sourceAiMessageId, exchange[0].id);
    EXPECT_TRUE(exchange[1].completedAt);
    // A blank chat id is refused without an error: this call gives an empty list, and the next one
    // gives no message.
    EXPECT_TRUE(runTask(nav->appendAiWorkbenchTurn(QString(), "{}", NuvraChatNavAiMode::table)).empty());
    EXPECT_FALSE(runTask(nav->appendAiWorkbenchUserMessage(" ", NuvraChatNavAiMode::general, {}, "x")));
}

TEST_F(NavWorkbench, CompletingATurnSetsOnlyWhatItNames)
{
    runTask(nav->appendPendingAiWorkbenchAssistant("c", QStringLiteral("t1"), NuvraChatNavAiMode::summary, {}));
    runTask(nav->completeAiWorkbenchAssistant(
        "t1", "{\"x\":1}", {.artifactId = QStringLiteral("art"), .messageText = QStringLiteral("done")}));
    auto row = turn("t1");
    EXPECT_EQ(row.artifactId, "art");
    EXPECT_EQ(row.messageText, "done");
    EXPECT_TRUE(row.completedAt);

    // Moved on so that the second completion gets a time of its own, which the later updates are
    // then held against.
    clock.advanceMillis(5000);
    // The id is trimmed here as well. Completing a turn again treats the left-out fields
    // differently: the text is kept but the artifact link is removed, so a caller that wants to
    // keep the link has to pass it again.
    runTask(nav->completeAiWorkbenchAssistant(" t1 ", "   ", {.status = NuvraChatAiWorkbenchStatus::timedOut}));
    row = turn("t1");
    EXPECT_EQ(row.resultJson, "{}");
    EXPECT_EQ(row.messageText, "done") << "no text given: the stored one stays";
    EXPECT_EQ(row.artifactId, std::nullopt) << "no artifact given: the link is cleared";
    EXPECT_EQ(row.status, "timed_out");

    // Remembered before the clock moves once more. A status or result update that also wrote the
    // completion time would give a value five seconds later.
    const auto completed = row.completedAt;
    clock.advanceMillis(5000);
    runTask(nav->updateAiWorkbenchMessageStatus("t1", NuvraChatAiWorkbenchStatus::interrupted));
    runTask(nav->updateAiWorkbenchMessageResultJson("t1", "{\"edited\":true}"));
    row = turn("t1");
    EXPECT_EQ(row.status, "interrupted");
    EXPECT_EQ(row.resultJson, "{\"edited\":true}");
    EXPECT_EQ(row.completedAt, completed);

    // A duplicate pending id fails the insert.
    EXPECT_THROW(
        runTask(nav->appendPendingAiWorkbenchAssistant("c", QStringLiteral("t1"), NuvraChatNavAiMode::summary, {})),
        std::exception);
}

// Each call marks the newest table answer that is still active and returns its id. Marking takes
// that answer out of the running, so the second call reaches the older one.
TEST_F(NavWorkbench, TheLatestActiveTableAnswerIsMarked)
{
    for (const char *id : {"old", "new"}) {
        runTask(nav->appendPendingAiWorkbenchAssistant("c", QString::fromLatin1(id), NuvraChatNavAiMode::table, {}));
        runTask(nav->completeAiWorkbenchAssistant(QString::fromLatin1(id), "{}"));
    }
    // Same second: the later write is the newer one.
    EXPECT_EQ(runTask(nav->markLatestActiveTableMessageStatus("c", NuvraChatAiWorkbenchStatus::replaced)), "new");
    EXPECT_EQ(runTask(nav->markLatestActiveTableMessageStatus("c", NuvraChatAiWorkbenchStatus::applied)), "old");
    EXPECT_EQ(turn("old").status, "applied");
    // Both answers have lost their active status by now, so there is nothing left to mark and no
    // id comes back.
    EXPECT_EQ(runTask(nav->markLatestActiveTableMessageStatus("c", NuvraChatAiWorkbenchStatus::applied)), std::nullopt);
}

TEST_F(NavWorkbench, CountsPerModeAndRoutineSeries)
{
    auto add = [&](const QString &id, const QString &mode, const QString &role, std::optional<QString> routine,
                   bool isRoutine = false, const QString &chat = QStringLiteral("c")) {
        auto row = AiWorkbenchMessagesCompanion::insert(id, chat, mode, role);
        row.routineId = routine;
        row.isRoutine = isRoutine;
        runTask(db->insert(db->aiWorkbenchMessages, row));
    };
    // This row sits in another chat and has no routine id of its own; the rows in c refer to it
    // through its id, r1.
    add("r1", "routine", "assistant", std::nullopt, true, "other");
    add("u1", "summary", "user", std::nullopt);
    add("a1", "summary", "assistant", std::nullopt);
    add("u2", "general", "user", QStringLiteral("r1"));
    add("a2", "general", "assistant", QStringLiteral("r1"));
    // A mode that the program does not know. The row counts towards "all" but not towards general,
    // which stays at 2.
    add("u3", "weird", "user", QStringLiteral("r2"));
    add("u4", "all", "user", QStringLiteral(""));

    const auto counts = runTask(nav->loadAiWorkbenchMessageCounts(" c "));
    // "all" is 6 because it takes in every row of c: u1, a1, u2, a2, u3 and u4. No row in c has
    // the mode "routine", so that count of 2 has to come from the routine ids. Modes without rows
    // are listed with 0 rather than left out.
    const QMap<NuvraChatNavAiMode, qint64> expected{
        {NuvraChatNavAiMode::all, 6},     {NuvraChatNavAiMode::routine, 2},  {NuvraChatNavAiMode::general, 2},
        {NuvraChatNavAiMode::summary, 2}, {NuvraChatNavAiMode::rephrase, 0}, {NuvraChatNavAiMode::reply, 0},
        {NuvraChatNavAiMode::table, 0},
    };
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(runTask(nav->loadAiWorkbenchMessageCounts("")).value(NuvraChatNavAiMode::all), 0);

    std::vector<QMap<QString, qint64>> series;
    auto s = nav->watchRoutineSeriesTurnCounts("c").listen(&context, [&](const auto &v) { series.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return !series.empty(); }));
    // Only user turns count: r1 has u2 and a2 in this chat but gives 1. The empty routine id of u4
    // makes no entry.
    EXPECT_EQ(series.back(), (QMap<QString, qint64>{{"r1", 1}, {"r2", 1}}));
    add("u5", "general", "user", QStringLiteral("r1"));
    ASSERT_TRUE(waitUntil([&] { return series.back().value("r1") == 2; }));

    // The routine's own row is found by its id, since its routine id is empty. In c the same call
    // finds the three rows that refer to r1: u2, a2 and the later u5.
    const auto routine = runTask(nav->loadAiWorkbenchMessagesForRoutine("other", "r1"));
    ASSERT_EQ(routine.size(), 1u);
    EXPECT_EQ(routine[0].id, "r1");
    EXPECT_EQ(runTask(nav->loadAiWorkbenchMessagesForRoutine("c", "r1")).size(), 3u);
    EXPECT_TRUE(runTask(nav->loadAiWorkbenchMessagesForRoutine("c", " ")).empty());
}

// Saving always stores the artifact here, but selects it only when its chat is the selected one.
// The summary for b is saved last, so a wrong selection would replace that of a.
TEST_F(NavWorkbench, ArtifactsAreSelectedOnlyForTheSelectedChat)
{
    addChat("a");
    runTask(nav->selectChat(QStringLiteral("a")));
    const auto summary = runTask(nav->saveSummaryArtifactAndSelect(artifactInput("a")));
    EXPECT_EQ(summary.id, QStringLiteral("artifact-%1-1").arg(clock.nowMicros()));
    EXPECT_EQ(summary.kind, "summary");
    EXPECT_EQ(summary.promptJson, "{}");
    EXPECT_EQ(summary.sourceMessageIdsJson, "[\"m1\",\"m2\"]");
    const auto reply = runTask(nav->saveReplyArtifactAndSelect(artifactInput("a")));

    const auto elsewhere = runTask(nav->saveSummaryArtifactAndSelect(artifactInput("b")));
    EXPECT_EQ(elsewhere.chatId, "b");

    // A new repository on the reopened file shows that the selections are read from storage and
    // not remembered in memory.
    reopen();
    const auto v = load();
    ASSERT_TRUE(v->selectedSummaryArtifact && v->selectedReplyArtifact);
    EXPECT_EQ(v->selectedSummaryArtifact->id, summary.id);
    EXPECT_EQ(v->selectedReplyArtifact->id, reply.id);
    const auto states = chatStates();
    ASSERT_EQ(states.size(), 1u) << "the other chat's artifact selects nothing";
    EXPECT_EQ(runTask(db->get(sql::select(db->aiArtifacts))).size(), 3u);
}

TEST_F(NavWorkbench, TablesAndProposalsOfTheSelectedChat)
{
    addChat("a");
    runTask(nav->selectChat(QStringLiteral("a")));
    for (const auto &[id, chat] : {std::pair{"t1", "a"}, std::pair{"t2", "a"}, std::pair{"tb", "b"}})
        runTask(db->insert(db->aiTables, AiTablesCompanion::insert(id, chat, "Table")));
    runTask(db->insert(db->aiTableProposals, AiTableProposalsCompanion::insert("p-a", "a", "update")));
    runTask(db->insert(db->aiTableProposals, AiTableProposalsCompanion::insert("p-b", "b", "update")));
    // Lists the tables by id with a star on those that have a selection time, so one comparison
    // shows both the marked table and the ones left alone.
    auto tables = [&] {
        QStringList marked;
        for (const auto &t : runTask(db->get(sql::select(db->aiTables).orderBy({db->aiTables.id.asc()}))))
            marked << t.id + (t.selectedAt ? "*" : "");
        return marked;
    };

    runTask(nav->selectTable(QStringLiteral("t1")));
    // The mark moves: choosing t2 removes it from t1, so a chat does not collect several marked
    // tables.
    runTask(nav->selectTable(QStringLiteral("t2")));
    EXPECT_EQ(tables(), (QStringList{"t1", "t2*", "tb"}));
    EXPECT_EQ(load()->selectedTable->id, "t2");

    runTask(nav->selectTable(QStringLiteral("tb")));
    EXPECT_EQ(tables(), (QStringList{"t1", "t2*", "tb"})) << "another chat's table changes nothing";

    // A proposal of another chat is not taken up; the one of the selected chat, below, is.
    runTask(nav->selectTableProposal(QStringLiteral("p-b")));
    EXPECT_FALSE(load()->selectedTableProposal);
    runTask(nav->selectTableProposal(QStringLiteral("p-a")));
    EXPECT_EQ(load()->selectedTableProposal->id, "p-a");

    // Clearing has to reach two places, the selection time in the table rows and the id in the
    // chat's state row. If one were left, the two would disagree.
    runTask(nav->selectTable(std::nullopt));
    EXPECT_EQ(tables(), (QStringList{"t1", "t2", "tb"}));
    EXPECT_EQ(chatStates()[0].selectedTableId, std::nullopt);
    EXPECT_FALSE(load()->selectedTable);
}

// A usage row is identified by user and period. Summaries that lack either are dropped, the same
// pair is overwritten, and a replace removes the user's other periods.
TEST_F(NavWorkbench, UsageRowsPerUserAndPeriod)
{
    auto blank = usage("   ", 3, 1);
    runTask(nav->upsertAiUsageSummary(blank));
    auto open = usage("u1", 3, 1);
    // Without an end the period is incomplete, so this summary is not stored, just like the one
    // with a blank user.
    open.periodEnd.reset();
    runTask(nav->upsertAiUsageSummary(open));
    EXPECT_TRUE(usageRows().empty());

    runTask(nav->upsertAiUsageSummary(usage(" u1 ", 1, 10)));
    runTask(nav->upsertAiUsageSummary(usage("u1", 2, 20)));
    runTask(nav->upsertAiUsageSummary(usage("u1", 2, 25)));
    runTask(nav->upsertAiUsageSummary(usage("u2", 1, 5)));
    // Four writes give three rows, because February of u1 is written twice and holds 25 rather
    // than 20.
    ASSERT_EQ(usageRows().size(), 3u);
    EXPECT_EQ(usageRows()[1].usagePercent, 25) << "the same period holds the latest values";
    EXPECT_EQ(usageRows()[1].updatedAt, clock.now()) << "without an updated time the row takes the time of the write";

    std::vector<std::optional<NuvraChatAiUsageSummary>> watched;
    auto s = nav->watchLatestAiUsageSummary("u1").listen(&context, [&](const auto &v) { watched.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return !watched.empty(); }));
    EXPECT_EQ(watched.back()->usagePercent, 25);

    // Unlike the upsert, this removes January and February of u1 before March stands alone. The
    // running watch has to notice it.
    runTask(nav->replaceAiUsageSummary(usage("u1", 3, 30)));
    const auto rows = usageRows();
    ASSERT_EQ(rows.size(), 2u) << "only March is left of u1; u2 stays";
    // Converted to UTC before the date is taken: in a time zone west of UTC, midnight on 1 March
    // is still 29 February.
    EXPECT_EQ(rows[0].periodStart.toUTC().date(), QDate(2024, 3, 1));
    EXPECT_EQ(rows[1].userId, "u2");
    // The optional is tested before it is read, so an empty value published on the way does no
    // harm.
    ASSERT_TRUE(waitUntil([&] { return watched.back() && watched.back()->usagePercent == 30; }));

    const auto latest = runTask(nav->loadLatestAiUsageSummary(" u1 "));
    ASSERT_TRUE(latest);
    // Checked apart from the value, because two QDateTime objects compare equal when they name the
    // same moment, whatever their time spec.
    EXPECT_EQ(latest->periodStart->timeSpec(), Qt::UTC);
    EXPECT_EQ(latest->periodStart, QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(latest->taskUsage.size(), 1);
    EXPECT_EQ(latest->taskUsage[0].task, "summary");

    // A signed-out user (no id) sees no one's usage.
    EXPECT_EQ(runTask(nav->loadLatestAiUsageSummary(QString())), std::nullopt);
}

// Puts raw text into the task column, past the repository. Text that is no JSON list reads as an
// empty one, and the rest of the summary still loads. In the last case the object is kept, while
// the number and the string are skipped, which leaves one entry.
TEST_F(NavWorkbench, StoredTaskListsThatAreNoListReadAsNone)
{
    const struct {
        const char *stored;
        int entries;
    } cases[] = {{"[]", 0}, {"{}", 0}, {"not json", 0}, {"", 0}, {"[{\"task\":\"reply\"}, 3, \"x\"]", 1}};
    for (const auto &c : cases) {
        auto row = AiUsageMonthlySummariesCompanion::insert("u", QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC),
                                                            QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC));
        row.taskUsageJson = QString::fromLatin1(c.stored);
        // The user and the period are the same in each case, so this replaces the row of the case
        // before and the load below sees only the current text.
        runTask(db->insertOnConflictUpdate(db->aiUsageMonthlySummaries, row));
        const auto summary = runTask(nav->loadLatestAiUsageSummary("u"));
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->taskUsage.size(), c.entries) << c.stored;
    }
}

} // namespace

} // namespace test_nav_workbench
