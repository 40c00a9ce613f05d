// The AI pane's controller against the demo backend, the fake sidecar and a
// real encrypted cache: runs of every task with their stored turns and
// artifacts, runs that outlive a chat switch, failures, and the review of
// table proposals.

#include "ai_pane_fixture.h"

#include "core/nuvra_chat_json.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;

namespace
{

// Drives the pane the way its buttons do and checks the outcome in two places: the turns the pane
// shows and the rows the repositories stored. The shown log follows the stored one with a delay,
// so shown state is mostly awaited with eventually(), while stored state can be read as soon as
// the run has ended. The helpers below read the pane's log, or write tables and answers straight
// into the repositories where a test needs a proposal with known content.
class AiPaneController : public nuvra_chat::testing::AiPaneTest
{
protected:
    QList<AiConversationMessage> assistants() const
    {
        // Keeps the pane's order, so last() is the newest turn when the tests add one after
        // another. The turns are copies: a test that waits for a change has to call this again.
        QList<AiConversationMessage> out;
        for (const auto &turn : pane->conversationTurns()) {
            if (turn.isAssistant())
                out << turn;
        }
        return out;
    }
    // The newest table answer as stored (not its pending row).
    bool hasTableAnswer() const
    {
        const auto turn = pane->latestAssistantMessage(AiWorkbenchMode::table);
        // A pending row has no result yet, so the presence of one tells a finished answer from a
        // running one.
        return turn && turn->result.has_value();
    }
    // With no table turn the expectation fails but the test goes on with an empty message, so
    // callers wait for hasTableAnswer() or for the proposal id first.
    AiConversationMessage latestTableTurn() const
    {
        const auto turn = pane->latestAssistantMessage(AiWorkbenchMode::table);
        EXPECT_TRUE(turn);
        return turn.value_or(AiConversationMessage());
    }

    // Searches the log of the chat selected now. An unknown id, or a turn of another chat, gives a
    // message with an empty id instead of a failure.
    AiConversationMessage turnOf(const QString &id) const
    {
        for (const auto &turn : assistants()) {
            if (turn.id == id)
                return turn;
        }
        return AiConversationMessage();
    }

    // A table with an "item" column and a row per given item.
    NuvraChatMaintainedTable makeTable(const QString &chatId, const QString &name, const QStringList &items)
    {
        QList<NuvraChatTableRow> rows;
        // The row key is the item in lower case and the position is the count of rows so far:
        // "Tent", "Stove" become the keys "tent" at 0 and "stove" at 1. Proposals in these tests
        // address rows by those keys.
        for (const QString &item : items)
            rows.append({item.toLower(), {{QStringLiteral("item"), item}}, double(rows.size())});
        return runTask(tables->createTableWithColumns(chatId, {{QStringLiteral("item"), QStringLiteral("Item"), 0}},
                                                      QString(), name, rows));
    }

    // A stored table answer of the chat whose proposal is made for the
    // table; its turn id and proposal id.
    std::pair<QString, QString> storeTableAnswer(const QString &chatId, const QString &tableId, const char *proposal)
    {
        // Goes through the steps of a real table run without asking the backend: save the
        // proposal, append the user's turn, append a pending answer to it, complete that answer.
        // The order is fixed by the ids, as the pending turn needs the user turn's id and the
        // completion needs both the pending turn's and the proposal's.
        Json json = Json::object();
        json["table_proposal"] = Json::parse(proposal);
        const auto result = NuvraChatAiResult::fromJson(json);
        const auto stored = runTask(tables->saveProposal(chatId, NuvraChatTableProposalKind::updateTable,
                                                         result.tableProposal.proposal.payload, tableId));
        const auto user = runTask(nav->appendAiWorkbenchUserMessage(chatId, NuvraChatNavAiMode::table, {}, "Update"));
        const auto pending =
            runTask(nav->appendPendingAiWorkbenchAssistant(chatId, std::nullopt, NuvraChatNavAiMode::table, user->id));
        NuvraChatAiWorkbenchCompletion completion;
        // This id ties the turn to its proposal; the review, Update and Cancel find the proposal
        // through it.
        completion.tableProposalId = stored.id;
        runTask(nav->completeAiWorkbenchAssistant(pending->id, aiResultToPersistedJson(result), completion));
        return {pending->id, stored.id};
    }

    // The proposal selection stored for a chat.
    std::optional<QString> storedProposalSelection(const QString &chatId)
    {
        // Read from the table itself and not from navHolder, which follows the selected chat, so
        // that the selection of a chat in the background can be checked too. A chat without a row
        // and a chat with nothing selected both give nullopt.
        NuvraChatLocalDb &db = cache.db();
        const auto rows = runTask(db.get(sql::select(db.navChatStates).where(db.navChatStates.chatId.equals(chatId))));
        return rows.empty() ? std::nullopt : rows.front().selectedTableProposalId;
    }

    // Fits a table from makeTable() that has a "Tent" row: the row key "tent" and the column key
    // "item" are the ones it makes. On a table without that row there is no such cell to set.
    static constexpr const char *bigTent =
        R"({"kind":"update_table","operations":[{"type":"set_cell","row_key":"tent","column_key":"item","value":"Big tent"}]})";
};

TEST_F(AiPaneController, ASummaryStoresBothTurnsTheArtifactAndTheUsage)
{
    start();
    // Persistent navigation starts with no chat selected, so the pane asks for one until select()
    // has run.
    EXPECT_EQ(pane->content(), AnalysisPaneController::Content::selectChat);
    select(anna);
    EXPECT_EQ(pane->content(), AnalysisPaneController::Content::conversation);
    EXPECT_TRUE(pane->conversationEmptyForGeneral());

    const auto result = finish(pane->generate(AiWorkbenchMode::summary));
    ASSERT_TRUE(result);
    EXPECT_FALSE(pane->isGenerating());

    const auto stored = storedTurns(anna);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, QStringLiteral("user"));
    EXPECT_EQ(stored[0].mode, QStringLiteral("summary"));
    // The label names the size of the context window, not what was found: the chat has three
    // messages. The text shown in the log is kept apart from the full prompt, which is checked
    // next.
    EXPECT_EQ(stored[0].messageText, QStringLiteral("Summarize this chat using the Recent 10 messages context."));
    EXPECT_TRUE(stored[0].prompt.startsWith(QStringLiteral("System message:\n")));
    EXPECT_EQ(stored[1].role, QStringLiteral("assistant"));
    EXPECT_EQ(stored[1].status, QStringLiteral("active"));
    // The answer points at the user turn it was made for.
    EXPECT_EQ(stored[1].sourceAiMessageId, stored[0].id);
    EXPECT_TRUE(stored[1].artifactId.has_value());
    EXPECT_TRUE(stored[1].completedAt.has_value());

    // The request named the user's own message "You" and carried the window.
    ASSERT_EQ(ai->requests.size(), 1);
    const auto &request = ai->requests.first();
    EXPECT_EQ(request.outputFormat, QStringLiteral("markdown"));
    // Three are Anna's a1, a2 and a3; Ben's b1 is not among them. The message at index 1 is a2,
    // the outgoing one.
    EXPECT_EQ(request.messages.size(), 3);
    EXPECT_EQ(request.messages.at(1).sender, QStringLiteral("You"));

    // The log may first show the turn as it was while running.
    ASSERT_TRUE(eventually([&] {
        return assistants().size() == 1 && assistants().first().result && navHolder.value->selectedSummaryArtifact;
    }));
    // The artifact that the navigation selected must be the one this answer stored, not just any
    // summary.
    EXPECT_EQ(navHolder.value->selectedSummaryArtifact->id, *stored[1].artifactId);
    const auto turn = assistants().first();
    ASSERT_TRUE(turn.result);
    EXPECT_EQ(turn.result->markdown, result->markdown);
    EXPECT_FALSE(pane->conversationEmptyForGeneral());
    // The usage is stored after the turn, on its own way back from the backend.
    const QString userId = backend->userIdFor(QStringLiteral("anna@example.com"));
    EXPECT_TRUE(eventually([&] { return bool(runTask(nav->loadLatestAiUsageSummary(userId))); }));
}

TEST_F(AiPaneController, AReplySeedsTheEditorAndAnEditIsStoredWithTheTurn)
{
    start();
    select(anna);
    const auto result = finish(pane->generate(AiWorkbenchMode::reply));
    ASSERT_TRUE(result);
    // The test picks no tone, so this is the one a reply run uses by default.
    EXPECT_EQ(ai->requests.first().tone, QStringLiteral("Like me"));
    EXPECT_FALSE(ai->requests.first().styleSamples.isEmpty());
    // The editor is filled from the finished turn in the log, which arrives after finish() has
    // returned.
    ASSERT_TRUE(eventually([&] {
        const auto turn = pane->latestEditableAssistantMessage();
        return turn && turn->result;
    }));
    EXPECT_EQ(pane->replyEditorText(), aiSuggestedText(*result));

    // The id is kept because the turn is looked up again after the chat was switched, when the
    // pane no longer shows it.
    const QString turnId = pane->latestEditableAssistantMessage()->id;
    pane->setReplyEditorFocused(true);
    pane->editReplyText(QStringLiteral("Sounds good, see you there!"));
    EXPECT_TRUE(pane->replyEditorDirty());
    // Typing back the suggestion is no edit.
    pane->editReplyText(aiSuggestedText(*result));
    // Dirty means that the text differs from the turn's answer, not that something was typed.
    EXPECT_FALSE(pane->replyEditorDirty());
    pane->editReplyText(QStringLiteral("Sounds good, see you there!"));
    // After the pause the edit is stored as the turn's answer.
    ASSERT_TRUE(eventually([&] {
        const auto stored = storedTurn(turnId);
        return stored && aiResultFromPersistedJson(stored->resultJson)->body == "Sounds good, see you there!";
    }));
    // Once the edit is stored it is the turn's answer itself, so the same text no longer counts as
    // changed.
    ASSERT_TRUE(eventually([&] { return !pane->replyEditorDirty(); }));

    // An edit made just before a chat switch still reaches its own turn.
    pane->editReplyText(QStringLiteral("Edited before leaving"));
    pane->setReplyEditorFocused(false);
    // The switch follows at once, without waiting for the pause after which an edit is stored. The
    // pending edit has to keep the id of its turn, as the selected chat is another one by the time
    // it is written.
    select(ben);
    ASSERT_TRUE(eventually([&] {
        const auto stored = storedTurn(turnId);
        return stored && aiResultFromPersistedJson(stored->resultJson)->body == "Edited before leaving";
    }));
    // A write that went by the selected chat would show up here.
    EXPECT_TRUE(storedTurns(ben).empty());
}

TEST_F(AiPaneController, AComposerRephraseComesBackAsADraftOfTheAskingChat)
{
    start();
    select(anna);
    // The request goes in through the composer's action controller, which services() handed to the
    // pane; the pane runs it and the answer comes back to the caller.
    const auto answer = runTask(composerActions.requestRephrase(QStringLiteral("ok see u at 10")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ai->requests.first().task, QStringLiteral("rephrase"));
    EXPECT_EQ(ai->requests.first().instruction, QStringLiteral("ok see u at 10"));
    // The revision counts the drafts put into the composer, so 1 means that this answer arrived
    // there once.
    ASSERT_TRUE(eventually([&] { return navHolder.value->composerDraftRevision == 1; }));
    EXPECT_EQ(pane->replyEditorText(), aiSuggestedText(*answer));
    const auto stored = storedTurns(anna);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].mode, QStringLiteral("rephrase"));

    // While another run is in flight the composer's request is answered with none.
    ai->hold();
    auto running = pane->generate(AiWorkbenchMode::general);
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    // This returns although the gate is still closed, so the second request is refused at once and
    // not queued behind the first; a queued one would wait here for a release() that comes later.
    EXPECT_FALSE(runTask(composerActions.requestRephrase(QStringLiteral("again"))));
    ai->release();
    finish(std::move(running));
    // Neither the refused request nor the general run put a draft into the composer, so the count
    // stays at 1.
    EXPECT_EQ(navHolder.value->composerDraftRevision, 1);
}

TEST_F(AiPaneController, ARunThatFinishesAfterAChatSwitchLandsInItsOwnChatOnly)
{
    start();
    select(anna);
    // The gate must be closed before the run starts, or the answer could be there before the chat
    // is switched.
    ai->hold();
    auto running = pane->generate(AiWorkbenchMode::reply);
    // The waiting count shows that the request has reached the gate. From here the run stays in
    // flight until release().
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    EXPECT_TRUE(pane->isGenerating());
    // The processing turn shows while its run is live.
    ASSERT_TRUE(eventually([&] { return assistants().size() == 1 && assistants().first().processing; }));

    select(ben);
    EXPECT_TRUE(pane->conversationTurns().isEmpty());
    ai->release();
    // The run's own result still reaches its caller; the switch of chats does not cancel it.
    const auto result = finish(std::move(running));
    ASSERT_TRUE(result);

    const auto stored = storedTurns(anna);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].status, QStringLiteral("active"));
    EXPECT_TRUE(storedTurns(ben).empty());
    // Nothing is expected to happen, and eventually() would pass at once on a state that already
    // holds. The pause gives a misplaced answer time to show up before the checks.
    drainEvents(100);
    EXPECT_TRUE(pane->conversationTurns().isEmpty());
    EXPECT_EQ(pane->replyEditorText(), QString()) << "the answer of another chat is not put up for editing";
    EXPECT_FALSE(pane->isGenerating());

    // Back in its own chat the answer is there, finished, and as one turn: the pending row was
    // completed and not doubled.
    select(anna);
    ASSERT_EQ(assistants().size(), 1);
    EXPECT_FALSE(assistants().first().processing);
}

TEST_F(AiPaneController, ABackendFailureEndsAsAFailedTurnInProviderNeutralWords)
{
    start();
    select(anna);
    // The canned error carries a model name and a web address, the two things that must not reach
    // the stored text checked below.
    backend->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                      {502,
                       "application/json",
                       R"({"error":"Upstream model qwen-max-2 at https://llm.example.com failed"})",
                       false,
                       {}});
    // A failed run gives its caller no result; the reason is kept in the stored turn.
    EXPECT_FALSE(finish(pane->generate(AiWorkbenchMode::summary)));
    EXPECT_FALSE(pane->isGenerating());
    const auto stored = storedTurns(anna);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].status, QStringLiteral("failed"));
    EXPECT_FALSE(stored[1].messageText.contains(QStringLiteral("qwen")));
    EXPECT_FALSE(stored[1].messageText.contains(QStringLiteral("https")));
    // No summary was made, so there is no artifact the turn could point to.
    EXPECT_FALSE(stored[1].artifactId);
    // The log may first show the turn as it was while running.
    ASSERT_TRUE(eventually([&] {
        return assistants().size() == 1 && assistants().first().status == AiConversationStatus::failed;
    }));
    EXPECT_EQ(lastNotice(), QString()) << "a failed run shows in its turn, not in a notice";

    // A request that takes too long ends as timed out.
    backend->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), {200, "application/json", {}, true, {}});
    // Short limits let the run give up after about 300 ms, so the test does not sit out the usual
    // ones.
    cloud->setTimeLimits({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    EXPECT_FALSE(finish(pane->generate(AiWorkbenchMode::general)));
    const auto timedOut = storedTurns(anna);
    // Each run stores a pair, so the failed one holds rows 0 and 1 and this one rows 2 and 3;
    // index 3 is its answer.
    ASSERT_EQ(timedOut.size(), 4u);
    EXPECT_EQ(timedOut[3].status, QStringLiteral("timed_out"));
    backend->clearReplies();
}

TEST_F(AiPaneController, OneRunAtATimeAndALostRunShowsAsInterrupted)
{
    start();
    select(anna);
    ai->hold();
    auto first = pane->generate(AiWorkbenchMode::general);
    // A task starts running when it is called, so the first run has already taken its place when
    // the second call is made.
    auto second = pane->generate(AiWorkbenchMode::general);
    // Ends while the first run is still held at the gate: the second is turned away, not put in a
    // queue.
    EXPECT_FALSE(finish(std::move(second)));
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    ai->release();
    EXPECT_TRUE(finish(std::move(first)));
    // Two rows are the pair of the first run. The refused one left no trace, not even a user turn.
    EXPECT_EQ(storedTurns(anna).size(), 2u);
    EXPECT_EQ(storedTurns(anna)[0].messageText, QStringLiteral("Ask about this chat."));

    // A "processing" row that no run of this process owns (the app stopped).
    const auto user = runTask(nav->appendAiWorkbenchUserMessage(anna, NuvraChatNavAiMode::general, {}, "Lost one"));
    // The run id "lost" belongs to no run that this pane started, which is how the row differs
    // from a live one.
    runTask(
        nav->appendPendingAiWorkbenchAssistant(anna, QStringLiteral("lost"), NuvraChatNavAiMode::general, user->id));
    ASSERT_TRUE(eventually([&] { return assistants().size() == 2; }));
    // The row itself still has no answer. The pane shows it as interrupted because a turn counts
    // as processing only while its run is live.
    EXPECT_EQ(assistants().last().status, AiConversationStatus::interrupted);
    EXPECT_FALSE(assistants().last().processing);
}

TEST_F(AiPaneController, WithoutACacheTheTurnsLiveInThePane)
{
    start(/*persistent=*/false);
    // No select() here: without stored navigation the controller picks Anna's chat by itself.
    ASSERT_TRUE(eventually([&] { return pane->selectedChatId() == anna && !controller->messages()->isEmpty(); }));
    ai->hold();
    auto running = pane->generate(AiWorkbenchMode::summary);
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    // The pending pair shows at once and is completed in place.
    ASSERT_EQ(pane->conversationTurns().size(), 2);
    EXPECT_TRUE(pane->conversationTurns().last().processing);
    ai->release();
    ASSERT_TRUE(finish(std::move(running)));
    const auto turns = pane->conversationTurns();
    // Still two turns: the result went into the pending answer instead of being added as a third
    // turn.
    ASSERT_EQ(turns.size(), 2);
    EXPECT_FALSE(turns.last().processing);
    ASSERT_TRUE(turns.last().result);
    EXPECT_TRUE(pane->summaryResultForDisplay());

    // Insert hands the text over through the draft controller.
    pane->insertComposer(QStringLiteral("  Hello there  "));
    // The spaces around the text are cut off before it is handed over, and the draft carries the
    // chat it is meant for. Copying trims in the same way.
    EXPECT_EQ(composerDrafts.text(), QStringLiteral("Hello there"));
    EXPECT_EQ(composerDrafts.chatId(), anna);
    EXPECT_EQ(lastNotice(), QStringLiteral("Inserted into composer"));
    pane->copyText(QStringLiteral(" copied "));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied"));
    EXPECT_EQ(lastNotice(), QStringLiteral("Copied"));
}

TEST_F(AiPaneController, ATableIsCreatedFromASchemaThenUpdatedFromAProposal)
{
    start();
    select(anna);
    // With no table selected there is nothing to update, so the next run asks for a new one.
    EXPECT_EQ(pane->tableModeForCurrentTable(), QStringLiteral("create_table"));
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    EXPECT_EQ(ai->requests.last().tableMode, QStringLiteral("create_table"));
    ASSERT_TRUE(eventually([&] { return hasTableAnswer(); }));
    auto schema = latestTableTurn();
    auto view = pane->tableTurnView(schema);
    // A create turn offers a schema to confirm. It goes through confirmTableSchemaProposal() and
    // not through applyTableProposal(), which the update below uses.
    EXPECT_TRUE(view.review.createTurn);
    EXPECT_EQ(view.cardTitle, QStringLiteral("Chat Participants"));
    ASSERT_EQ(view.buttons.first().action, TableTurnAction::createTable);

    runTask(pane->confirmTableSchemaProposal(schema.id, *schema.result));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table created"));
    // The new table becomes the selected one and the turn turns to created. Both come back through
    // the stored state, so they are awaited together.
    ASSERT_TRUE(eventually([&] {
        return pane->selectedTable() && pane->selectedTable()->name == "Chat Participants" &&
               latestTableTurn().status == AiConversationStatus::created;
    }));
    EXPECT_EQ(pane->selectedTable()->rows.size(), 2) << "Anna and the user";
    // A decided turn offers no further action, so the same schema cannot be confirmed again from
    // its card.
    EXPECT_TRUE(pane->tableTurnView(latestTableTurn()).buttons.isEmpty());

    // A new message makes the next answer an update of that table.
    server.pushEvent(Json{
        {"type", "message"},
        {"message", nuvra_chat::testing::messageJson(QStringLiteral("a4"), anna, 40, QStringLiteral("And a stove"))}});
    ASSERT_TRUE(eventually([&] { return controller->messages()->size() == 4; }));
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    // The mode follows from the selected table alone; the test calls the same generate() as
    // before.
    EXPECT_EQ(ai->requests.last().tableMode, QStringLiteral("update_table"));
    EXPECT_EQ(ai->requests.last().tableContext.name, QStringLiteral("Chat Participants"));
    ASSERT_TRUE(eventually([&] { return !latestTableTurn().tableProposalId.isEmpty(); }))
        << latestTableTurn().result->rawJson.toStdString() << " table "
        << (pane->selectedTable() ? pane->selectedTable()->rows.size() : -1);
    auto update = latestTableTurn();
    view = pane->tableTurnView(update);
    EXPECT_TRUE(view.review.canApply);
    ASSERT_EQ(view.buttons.first().label, QStringLiteral("Update"));
    // The fresh proposal is also selected in the stored navigation, under the same id as the turn
    // carries.
    ASSERT_TRUE(eventually([&] { return navHolder.value->selectedTableProposal.has_value(); }));
    EXPECT_EQ(navHolder.value->selectedTableProposal->id, update.tableProposalId);

    // Two quick clicks apply it once.
    auto click = pane->applyTableProposal(update);
    // Both calls have begun before either one is waited for, so the second meets the first in
    // progress. The second is then run to its end first, which must not depend on the order of the
    // waits.
    auto again = pane->applyTableProposal(update);
    runTask(std::move(again));
    runTask(std::move(click));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table updated"));
    const auto proposal = runTask(tables->loadProposal(update.tableProposalId));
    EXPECT_EQ(proposal->status, QStringLiteral("applied"));
    ASSERT_TRUE(eventually([&] { return latestTableTurn().status == AiConversationStatus::applied; }));
    // Three are the messages Anna wrote herself: a1, a3 and the new a4. The user's own a2 does not
    // count in her row, although the chat now holds four messages.
    ASSERT_TRUE(eventually(
        [&] { return pane->selectedTable() && pane->selectedTable()->rows.first().cells.value("messages") == "3"; }));
    // Applying also clears the selected proposal, as nothing is left to decide.
    EXPECT_FALSE(navHolder.value->selectedTableProposal);
}

TEST_F(AiPaneController, ApplyTakesTheTurnsOwnProposalAndAStaleOneChangesNothing)
{
    start();
    select(anna);
    // Two rows, so that a deleted row can be told from a changed cell: "tent" at position 0 and
    // "stove" at 1.
    const auto created = runTask(tables->createTableWithColumns(
        anna, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("Packing"),
        {{QStringLiteral("tent"), {{QStringLiteral("item"), QStringLiteral("Tent")}}, 0},
         {QStringLiteral("stove"), {{QStringLiteral("item"), QStringLiteral("Stove")}}, 1}}));
    runTask(nav->selectTable(created.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable().has_value(); }));

    // Two stored answers, each with its own proposal: an older destructive one
    // and a newer one.
    const auto answer = [&](const char *proposal) {
        Json json = Json::object();
        json["table_proposal"] = Json::parse(proposal);
        const auto result = NuvraChatAiResult::fromJson(json);
        // Both proposals are made for the same table and differ in their operations, so a mix-up
        // of the two shows in the rows.
        const auto stored = runTask(tables->saveProposal(anna, NuvraChatTableProposalKind::updateTable,
                                                         result.tableProposal.proposal.payload, created.id));
        const auto user = runTask(nav->appendAiWorkbenchUserMessage(anna, NuvraChatNavAiMode::table, {}, "Update"));
        const auto pending =
            runTask(nav->appendPendingAiWorkbenchAssistant(anna, std::nullopt, NuvraChatNavAiMode::table, user->id));
        NuvraChatAiWorkbenchCompletion completion;
        completion.tableProposalId = stored.id;
        runTask(nav->completeAiWorkbenchAssistant(pending->id, aiResultToPersistedJson(result), completion));
        return pending->id;
    };
    // The older one removes the "stove" row, which makes it destructive; the newer one rewrites
    // the "tent" cell and does not.
    const QString older = answer(R"({"kind":"update_table","operations":[{"type":"delete_row","row_key":"stove"}]})");
    const QString newer = answer(R"({"kind":"update_table","operations":[{"type":"set_cell","row_key":"tent",
        "column_key":"item","value":"Big tent"}]})");
    ASSERT_TRUE(eventually([&] { return assistants().size() == 2; }));
    const auto turnOf = [&](const QString &id) {
        for (const auto &turn : assistants()) {
            if (turn.id == id)
                return turn;
        }
        return AiConversationMessage();
    };

    // A destructive change needs a second, confirming click.
    runTask(pane->applyTableProposal(turnOf(older)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Tap confirm again to apply destructive table changes"));
    // The wording of the button depends on the turn that waits for its second click, so the label
    // has to be looked at for both turns.
    EXPECT_EQ(pane->tableTurnView(turnOf(older)).buttons.first().label, QStringLiteral("Confirm destructive changes"));
    EXPECT_EQ(pane->tableTurnView(turnOf(newer)).buttons.first().label, QStringLiteral("Update"))
        << "the confirmation belongs to the turn that asked for it";
    EXPECT_EQ(runTask(tables->loadTable(created.id))->rows.size(), 2);

    // The newer turn applies its own proposal, not the older one.
    runTask(pane->applyTableProposal(turnOf(newer)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table updated"));
    const auto table = runTask(tables->loadTable(created.id));
    // Still two rows, so the older proposal's delete did not run along with the update.
    EXPECT_EQ(table->rows.size(), 2);
    EXPECT_EQ(table->rows.first().cells.value("item"), QStringLiteral("Big tent"));

    // The table goes away: the older proposal can no longer be applied, and
    // nothing claims an update.
    SnackBarCenter::instance().dismiss();
    runTask(tables->deleteTable(created.id));
    runTask(pane->applyTableProposal(turnOf(older)));
    EXPECT_NE(lastNotice(), QStringLiteral("Table updated"));
    // Some notice has to say that nothing was applied; silence would look to the user like
    // success.
    EXPECT_FALSE(lastNotice().isEmpty());
    // The turn is not marked as applied, as nothing was written for it.
    EXPECT_EQ(turnOf(older).status, AiConversationStatus::active);
}

TEST_F(AiPaneController, OpeningTheSelectedTableLeavesItWholeForTheNextTableRuns)
{
    start();
    select(anna);
    const auto packing = makeTable(anna, QStringLiteral("Packing"), {QStringLiteral("Tent")});
    runTask(nav->selectTable(packing.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable().has_value(); }));
    std::optional<NuvraChatTableEditorRequest> opened;
    pane->setTableEditorLauncher([&](NuvraChatTableEditorRequest request) -> QCoro::Task<> {
        // The request is kept so that the test can look at the table it carries once the editor
        // would be open.
        opened = request;
        return detail::readyTask();
    });
    runTask(pane->openTableContextSurface());
    ASSERT_TRUE(opened && opened->table);
    EXPECT_EQ(opened->table->id, packing.id);
    // The request gets a table of its own. The id and the column count are both checked because a
    // table that was moved out of the pane could still be there but empty.
    ASSERT_TRUE(pane->selectedTable());
    EXPECT_EQ(pane->selectedTable()->id, packing.id) << "opening the editor leaves the pane's table as it was";
    EXPECT_EQ(pane->selectedTable()->columns.size(), 1);

    // Each Table run asks about that table (the run loads it the same way).
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
        const NuvraChatAiMaintainedTableContext context = ai->requests.last().tableContext;
        EXPECT_EQ(context.id, packing.id) << "run " << run;
        EXPECT_EQ(context.name, QStringLiteral("Packing")) << "run " << run;
        EXPECT_EQ(context.columns.size(), 1) << "run " << run;
        EXPECT_EQ(ai->requests.last().tableMode, QStringLiteral("update_table"));
    }
}

TEST_F(AiPaneController, ATurnIsReviewedAgainstTheTableItsProposalWasMadeFor)
{
    start();
    select(anna);
    const auto packing = makeTable(anna, QStringLiteral("Packing"), {QStringLiteral("Tent"), QStringLiteral("Stove")});
    // Guests has a single row with the key "ben" and no "tent", so a review against this table
    // could not offer the proposal's change.
    const auto guests = makeTable(anna, QStringLiteral("Guests"), {QStringLiteral("Ben")});
    runTask(nav->selectTable(packing.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == packing.id; }));
    // Made for the packing table, whose id is stored with the proposal. That id, not the
    // selection, decides what the review compares with.
    const auto answer = storeTableAnswer(anna, packing.id, bigTent);
    const QString turnId = answer.first;
    const QString proposalId = answer.second;
    ASSERT_TRUE(eventually([&] { return assistants().size() == 1; }));

    // The user picks the other table before deciding.
    runTask(nav->selectTable(guests.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == guests.id; }));
    // The review needs the packing table although it is no longer the selected one, so the view is
    // asked again until it has it.
    ASSERT_TRUE(eventually([&] {
        const TableTurnView view = pane->tableTurnView(turnOf(turnId));
        return view.review.canApply && !view.buttons.isEmpty() &&
               view.buttons.first().action == TableTurnAction::update;
    })) << "not only Keep the same: the proposal still fits its own table";
    const TableTurnView view = pane->tableTurnView(turnOf(turnId));
    const NuvraChatAiTable preview = tableProposalPreviewTable(view.review.evaluation);
    // Preview rows are keyed by the label "Item" and stored rows by the key "item", hence the two
    // spellings in this test.
    EXPECT_TRUE(std::any_of(preview.rows.cbegin(), preview.rows.cend(), [](const auto &row) {
        return row.value(QStringLiteral("Item")) == "Big tent";
    })) << "the card previews the proposal's table";

    // Update writes that table, the one the card showed.
    runTask(pane->applyTableProposal(turnOf(turnId)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table updated"));
    EXPECT_EQ(runTask(tables->loadTable(packing.id))->rows.first().cells.value("item"), QStringLiteral("Big tent"));
    // The selected table keeps its content: the update went by the proposal's table.
    EXPECT_EQ(runTask(tables->loadTable(guests.id))->rows.first().cells.value("item"), QStringLiteral("Ben"));
    EXPECT_EQ(runTask(tables->loadProposal(proposalId))->status, QStringLiteral("applied"));
}

// The card says what a cell holds before and after; an edit of that cell
// made after the card was drawn is never replaced unseen.
TEST_F(AiPaneController, AnEditMadeAfterTheReviewIsShownBeforeItIsReplaced)
{
    start();
    select(anna);
    const auto packing = makeTable(anna, QStringLiteral("Packing"), {QStringLiteral("Tent")});
    const auto guests = makeTable(anna, QStringLiteral("Guests"), {QStringLiteral("Ben")});
    runTask(nav->selectTable(packing.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == packing.id; }));
    const QString turnId = storeTableAnswer(anna, packing.id, bigTent).first;
    ASSERT_TRUE(eventually([&] { return assistants().size() == 1; }));
    // Reviewed against its own table while another one is selected.
    runTask(nav->selectTable(guests.id));
    // Works out the review anew on each call, so it gives the change as the card would show it at
    // that moment, or an empty text while there is nothing to show.
    const auto cellLine = [&] {
        const QList<ProposalActionLine> lines =
            proposalActionLines(pane->tableTurnView(turnOf(turnId)).review.evaluation);
        return lines.isEmpty() ? QString() : lines.first().detail;
    };
    // The card has to be drawn from the old cell first; the test is about an edit that comes after
    // that.
    ASSERT_TRUE(eventually([&] {
        return pane->selectedTable() && pane->selectedTable()->id == guests.id &&
               cellLine() == QStringLiteral("Item (Tent): Tent \u2192 Big tent");
    })) << cellLine().toStdString();

    // The user types into the packing table; the card was drawn before.
    NuvraChatTableSnapshot edited = runTask(tables->loadTable(packing.id))->toSnapshot();
    edited.rows[0].cells.insert(QStringLiteral("item"), QStringLiteral("Tent XL"));
    runTask(tables->saveTableSnapshot(edited, packing.id));
    // Update compares the table as stored now with the one the card showed. They differ, so it
    // writes nothing and asks the user to look again.
    runTask(pane->applyTableProposal(turnOf(turnId)));
    EXPECT_EQ(
        lastNotice(),
        QStringLiteral("The table changed after this proposal was shown. Check the changes and tap Update again."));
    EXPECT_EQ(runTask(tables->loadTable(packing.id))->rows.first().cells.value("item"), QStringLiteral("Tent XL"));
    // The refused click has also refreshed the review. The part in brackets names the row by its
    // item, so the edit changes it there as well as in the value before the arrow.
    EXPECT_EQ(cellLine(), QStringLiteral("Item (Tent XL): Tent XL \u2192 Big tent"));

    // Seen, it applies.
    runTask(pane->applyTableProposal(turnOf(turnId)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table updated"));
    EXPECT_EQ(runTask(tables->loadTable(packing.id))->rows.first().cells.value("item"), QStringLiteral("Big tent"));

    // Applied, the answer still names the row and what the cell held, as
    // shown now and as the log keeps it for later.
    const auto appliedLines = [&](const AiConversationMessage &turn) {
        QStringList texts;
        const auto evaluation = pane->tableTurnView(turn).review.evaluation;
        for (const ProposalActionLine &line : proposalActionLinesForStatus(evaluation, AiConversationStatus::applied))
            texts << line.text + QStringLiteral(" \u00b7 ") + line.detail;
        return texts;
    };
    // The table already holds "Big tent" by now, so the old value "Tent XL" cannot come from it;
    // it has to have been kept with the answer.
    const QStringList expected{QStringLiteral("Update cell \u00b7 Item (Tent XL): Tent XL \u2192 Big tent")};
    ASSERT_TRUE(eventually([&] { return turnOf(turnId).status == AiConversationStatus::applied; }));
    EXPECT_EQ(appliedLines(turnOf(turnId)), expected);
    const auto stored = storedTurn(turnId);
    ASSERT_TRUE(stored.has_value());
    // Rebuilt from the stored row alone, with nothing from the running pane, as the log would be
    // after a restart.
    EXPECT_EQ(appliedLines(aiConversationMessageFromRow(*stored, {}, {})), expected);
}

TEST_F(AiPaneController, ATableRunIsReviewedAgainstItsTableWhenAnotherIsPickedDuringIt)
{
    start();
    select(anna);
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually([&] { return hasTableAnswer(); }));
    // The first run makes a table, which is then the selected one; a later run can only ask for an
    // update once there is such a table.
    runTask(pane->confirmTableSchemaProposal(latestTableTurn().id, *latestTableTurn().result));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable().has_value(); }));
    const QString asked = pane->selectedTable()->id;
    // Created but not selected, so the next run still asks about the first table.
    const auto guests = makeTable(anna, QStringLiteral("Guests"), {QStringLiteral("Ben")});
    server.pushEvent(Json{
        {"type", "message"},
        {"message", nuvra_chat::testing::messageJson(QStringLiteral("a4"), anna, 40, QStringLiteral("And a stove"))}});
    // The new message gives the run something to change. Without it the answer would offer no
    // update, and the last check could not tell the two tables apart.
    ASSERT_TRUE(eventually([&] { return controller->messages()->size() == 4; }));

    // The user picks the other table while the request is out.
    ai->hold();
    auto running = pane->generate(AiWorkbenchMode::table);
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    // The request already carries the table that was selected at its start.
    EXPECT_EQ(ai->requests.last().tableContext.id, asked);
    // The selection changes while the request is held, so the answer arrives with another table
    // selected than the one it was asked for.
    runTask(nav->selectTable(guests.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == guests.id; }));
    ai->release();
    ASSERT_TRUE(finish(std::move(running)));
    ASSERT_TRUE(eventually([&] { return !latestTableTurn().tableProposalId.isEmpty(); }));
    const auto turn = latestTableTurn();
    // The proposal is stored for the table that was asked about. Taking the selection at the time
    // of the answer would give guests here.
    EXPECT_EQ(runTask(tables->loadProposal(turn.tableProposalId))->tableId, asked);
    const TableTurnView view = pane->tableTurnView(turn);
    EXPECT_TRUE(view.review.canApply);
    ASSERT_FALSE(view.buttons.isEmpty());
    EXPECT_EQ(view.buttons.first().action, TableTurnAction::update) << "reviewed against the table it was made for";
}

TEST_F(AiPaneController, TwoQuickCreateClicksCreateOneTable)
{
    start();
    select(anna);
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually([&] { return hasTableAnswer(); }));
    const auto schema = latestTableTurn();
    auto click = pane->confirmTableSchemaProposal(schema.id, *schema.result);
    // Both clicks carry the same turn and schema, and the second one starts before the first was
    // waited for. Two tables would be made if each went its own way.
    auto again = pane->confirmTableSchemaProposal(schema.id, *schema.result);
    runTask(std::move(again));
    runTask(std::move(click));
    ASSERT_TRUE(eventually([&] { return latestTableTurn().status == AiConversationStatus::created; }));
    // Counted in the repository and not in the pane, which could lag behind a second table.
    EXPECT_EQ(runTask(tables->loadTableInventoryForChat(anna)).size(), 1u);
    EXPECT_TRUE(pane->tableTurnView(latestTableTurn()).buttons.isEmpty());
}

TEST_F(AiPaneController, ApplyAndCancelClearTheSelectionOfTheTurnsOwnChat)
{
    start();
    // Ben's chat has a proposal selected of its own.
    select(ben);
    const auto bensTable = makeTable(ben, QStringLiteral("Ben's"), {QStringLiteral("Tent")});
    const auto bens = storeTableAnswer(ben, bensTable.id, bigTent);
    // This selection belongs to Ben's chat and has to survive every decision made in Anna's.
    runTask(nav->selectTableProposal(bens.second));
    ASSERT_EQ(storedProposalSelection(ben), bens.second);

    select(anna);
    const auto packing = makeTable(anna, QStringLiteral("Packing"), {QStringLiteral("Tent")});
    // Two answers of the same content, because a decided proposal cannot be decided again: one is
    // for Cancel, one for Update.
    const auto toCancel = storeTableAnswer(anna, packing.id, bigTent);
    const auto toApply = storeTableAnswer(anna, packing.id, bigTent);
    ASSERT_TRUE(eventually([&] { return assistants().size() == 2; }));

    // Each decision ends after the user switched to Ben's chat: the switch is
    // stored before the decision clears a selection.
    struct Case {
        const char *what;
        std::pair<QString, QString> answer;
        bool apply;
    };
    for (const Case &c : {Case{"cancel", toCancel, false}, Case{"apply", toApply, true}}) {
        // Each pass starts in Anna's chat again, as the one before ended in Ben's.
        select(anna);
        runTask(nav->selectTableProposal(c.answer.second));
        ASSERT_EQ(storedProposalSelection(anna), c.answer.second) << c.what;
        // Copied before the switch, since turnOf() reads the log of the selected chat and would
        // not find it afterwards.
        const AiConversationMessage turn = turnOf(c.answer.first);
        ASSERT_FALSE(turn.id.isEmpty()) << c.what;
        auto decision = c.apply ? pane->applyTableProposal(turn) : pane->cancelTableProposal(turn);
        // Goes to the repository directly. select() would wait for the pane to settle, while here
        // the switch has to fall in the middle of the decision.
        auto switching = nav->selectChat(ben);
        runTask(std::move(switching));
        runTask(std::move(decision));
        // Clearing whatever is selected at the end would leave Anna's selection in place and
        // remove Ben's; the two checks catch both halves.
        EXPECT_EQ(storedProposalSelection(anna), std::nullopt) << c.what;
        EXPECT_EQ(storedProposalSelection(ben), bens.second) << c.what << ": the chat selected now keeps its own";
        EXPECT_EQ(runTask(tables->loadProposal(c.answer.second))->status,
                  c.apply ? QStringLiteral("applied") : QStringLiteral("cancelled"))
            << c.what;
    }
}

TEST_F(AiPaneController, ACreateProposalOverALiveTableAsksBeforeReplacingIt)
{
    start();
    select(anna);
    // The live table has the name and the content that a replacement would destroy, so it is there
    // to be asked about.
    const auto live = runTask(tables->createTableWithColumns(
        anna, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("Packing"),
        {{QStringLiteral("tent"), {{QStringLiteral("item"), QStringLiteral("Tent")}}, 0}}));
    Json json = Json::object();
    json["table_proposal"] = Json::parse(
        R"({"kind":"create_table","table":{"name":"Contacts"},"columns":[{"label":"Name"}],"rows":[{"row_key":"c1","cells":{"name":"Dee"}}]})");
    const auto result = NuvraChatAiResult::fromJson(json);
    // A create proposal stored with the id of an existing table: applying it means replacing that
    // table, not adding one beside it.
    const auto stored = runTask(tables->saveProposal(anna, NuvraChatTableProposalKind::createTable,
                                                     result.tableProposal.proposal.payload, live.id));
    const auto user = runTask(nav->appendAiWorkbenchUserMessage(anna, NuvraChatNavAiMode::table, {}, "Make it"));
    const auto pending =
        runTask(nav->appendPendingAiWorkbenchAssistant(anna, std::nullopt, NuvraChatNavAiMode::table, user->id));
    NuvraChatAiWorkbenchCompletion completion;
    completion.tableProposalId = stored.id;
    runTask(nav->completeAiWorkbenchAssistant(pending->id, aiResultToPersistedJson(result), completion));
    // Waits for the proposal id as well as the result, since applying goes through that id.
    ASSERT_TRUE(eventually([&] {
        return assistants().size() == 1 && assistants().front().result &&
               assistants().front().tableProposalId == stored.id;
    }));

    QStringList asked;
    bool answer = false;
    // Answers from a variable that the test changes later, and notes each question. Both are
    // captured by reference, so they have to outlive the calls below.
    pane->setReplaceConfirmer([&](QString name) -> QCoro::Task<bool> {
        asked << name;
        co_return answer;
    });
    // No: nothing changes, and nothing claims the proposal cannot be applied.
    SnackBarCenter::instance().dismiss();
    runTask(pane->applyTableProposal(assistants().front()));
    // The question names the table that would be lost, Packing, and not the new one, Contacts.
    EXPECT_EQ(asked, QStringList{QStringLiteral("Packing")});
    EXPECT_EQ(runTask(tables->loadTable(live.id))->name, QStringLiteral("Packing"));
    // Declining is the user's choice and not a failure, so the proposal stays open and can be
    // applied below.
    EXPECT_NE(lastNotice(), QStringLiteral("This table proposal can no longer be applied."));

    // Yes: applied with the replacement.
    answer = true;
    runTask(pane->applyTableProposal(assistants().front()));
    // The second click asks again: an earlier answer is not remembered.
    EXPECT_EQ(asked.size(), 2);
    // The same id now has the new name, so the table was replaced in place.
    EXPECT_EQ(runTask(tables->loadTable(live.id))->name, QStringLiteral("Contacts"));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table updated"));
}

TEST_F(AiPaneController, KeepingAProposalThatChangesNothingCancelsIt)
{
    start();
    select(anna);
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually([&] { return hasTableAnswer(); }));
    runTask(pane->confirmTableSchemaProposal(latestTableTurn().id, *latestTableTurn().result));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable().has_value(); }));

    // Nothing new in the chat: the update changes nothing.
    ASSERT_TRUE(finish(pane->generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually(
        [&] { return latestTableTurn().status == AiConversationStatus::active && latestTableTurn().result; }));
    const auto turn = latestTableTurn();
    const auto view = pane->tableTurnView(turn);
    // Without a change there is nothing to apply, so keeping the table as it is stands alone as a
    // choice.
    ASSERT_EQ(view.buttons.size(), 1);
    EXPECT_EQ(view.buttons.first().action, TableTurnAction::keepSame);
    // Keeping is stored as a cancelled proposal. The view's keptSame flag, checked last, tells it
    // from a change the user turned down.
    runTask(pane->cancelTableProposal(turn));
    ASSERT_TRUE(eventually([&] { return latestTableTurn().status == AiConversationStatus::cancelled; }));
    EXPECT_TRUE(pane->tableTurnView(latestTableTurn()).keptSame);
}

TEST_F(AiPaneController, TheEditorEntryPointsSaveAndDeleteThroughTheRepositories)
{
    start();
    select(anna);
    std::optional<NuvraChatTableEditorRequest> opened;
    // Stands in for the editor window. The request holds the callbacks for saving and deleting,
    // which the test calls as the editor would.
    pane->setTableEditorLauncher([&](NuvraChatTableEditorRequest request) -> QCoro::Task<> {
        opened = request;
        return detail::readyTask();
    });
    runTask(pane->openTableContextSurface());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->table) << "no table selected: a new one";
    EXPECT_EQ(opened->chatId, anna);

    NuvraChatTableEditorDraftData draft;
    // A draft that carries an error is not stored: onSave shows the error as the notice and
    // returns nothing.
    draft.validationError = QStringLiteral("Add at least one column");
    EXPECT_FALSE(runTask(opened->onSave(draft, std::nullopt)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Add at least one column"));

    // Starts from an empty draft, so the error from before does not stop this one too.
    draft = {};
    draft.chatId = anna;
    draft.tableNameForSave = QStringLiteral("Trip");
    draft.columnDrafts = {{QStringLiteral("who"), QStringLiteral("Who"), 0}};
    const auto saved = runTask(opened->onSave(draft, std::nullopt));
    ASSERT_TRUE(saved);
    // The saved table is also selected, which makes it the table of the next run.
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == saved->id; }));

    // By name, in any letter case.
    opened.reset();
    // The search by name goes over the pane's list of tables, which has to have caught up with the
    // save.
    ASSERT_TRUE(eventually([&] { return pane->tableInventory().size() == 1; }));
    runTask(pane->openMaintainedTableByName(QStringLiteral("  tRIP ")));
    ASSERT_TRUE(opened && opened->table);
    EXPECT_EQ(opened->table->id, saved->id);
    runTask(pane->openMaintainedTableByName(QStringLiteral("Nope")));
    // A name that fits no table ends in a notice. The request from the match above is still in
    // "opened" and serves the delete below.
    EXPECT_EQ(lastNotice(), QStringLiteral("Table not found"));

    // Deleting asks first; a declined question keeps the table.
    QString asked;
    bool answer = false;
    // Reads "answer" at the time of the question, so setting it to true further down changes the
    // reply without a new confirmer.
    pane->setDestructiveConfirmer([&](QString message) -> QCoro::Task<bool> {
        asked = message;
        return detail::readyTask(answer);
    });
    // The false result tells the editor that the table is still there.
    EXPECT_FALSE(runTask(opened->onDelete(*opened->table)));
    EXPECT_EQ(asked, QStringLiteral("Delete Trip and its saved fields, rows, and pending table changes."));
    EXPECT_TRUE(runTask(tables->loadTable(saved->id)));
    answer = true;
    EXPECT_TRUE(runTask(opened->onDelete(*opened->table)));
    EXPECT_FALSE(runTask(tables->loadTable(saved->id)));
    EXPECT_EQ(lastNotice(), QStringLiteral("Table deleted"));
    // Deleting also drops the selection, so the pane does not keep pointing at a table that is
    // gone.
    ASSERT_TRUE(eventually([&] { return !pane->selectedTable() && pane->tableInventory().isEmpty(); }));
}

TEST_F(AiPaneController, OlderTurnsArePagedInNearTheOldestEnd)
{
    start();
    select(anna);
    // Ten questions with an answer each make 20 turns, more than the pane shows at first.
    for (int i = 0; i < 10; ++i) {
        const auto user = runTask(nav->appendAiWorkbenchUserMessage(anna, NuvraChatNavAiMode::general, {}, "Q"));
        const auto pending =
            runTask(nav->appendPendingAiWorkbenchAssistant(anna, std::nullopt, NuvraChatNavAiMode::general, user->id));
        runTask(nav->completeAiWorkbenchAssistant(pending->id, QStringLiteral(R"({"markdown":"A"})")));
    }
    // The first page holds 15 of the 20 turns; the other five stay in the database until they are
    // asked for.
    ASSERT_TRUE(eventually([&] { return pane->conversationTurns().size() == 15; }));
    // New turns ask the view to jump to the latest one. The request stays up until the view clears
    // it.
    EXPECT_TRUE(pane->jumpToLatestRequested());
    pane->clearJumpToLatest();
    // Far from the oldest end nothing more is asked for.
    pane->conversationScrolled(10, 1000);
    // Gives a page that was wrongly asked for time to arrive before the count is checked.
    drainEvents(100);
    EXPECT_EQ(pane->conversationTurns().size(), 15);
    // 800 of 1000 is near enough to the oldest end to load more, and the count goes from 15 to the
    // full 20.
    pane->conversationScrolled(800, 1000);
    ASSERT_TRUE(eventually([&] { return pane->conversationTurns().size() == 20; }));
    // Scrolling on with everything loaded finds no further page, so the pane reports that there is
    // no more.
    pane->conversationScrolled(900, 1000);
    EXPECT_FALSE(pane->conversationHasMore());
}

} // namespace
