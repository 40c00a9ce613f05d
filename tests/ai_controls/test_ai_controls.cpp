// The choices of the controls around the AI conversation, against the
// pane's controller, a real encrypted cache, the fake sidecar and the demo
// backend: the message window and the reply tone per chat over an app-wide
// default, the table of the "Table" task, the prompt's stored draft, the
// user preference and which tasks may start.

#include "ai_pane/ai_pane_fixture.h"

#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_context_bar.h"

#include <QLabel>

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::chatJson;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::messageJson;
using nuvra_chat::testing::runTask;

namespace
{

// Adds readers for what is stored about a chat, as opposed to what the pane reports, so a test can
// tell a saved choice from one that is only shown.
class AiControls : public nuvra_chat::testing::AiPaneTest
{
protected:
    static NuvraChatNavAiContextWindow window(const char *wire)
    {
        return NuvraChatNavAiContextWindow::fromWire(QString::fromLatin1(wire));
    }
    // Empty both when the selected chat has no window of its own and when there is no navigation
    // state yet, so a test should first know that a chat is selected.
    std::optional<QString> storedWindowOverride() const
    {
        const auto &value = navHolder.value;
        return value && value->selectedChatState ? value->selectedChatState->aiContextWindow : std::nullopt;
    }
    // Goes through the stored chat states for the row of this chat. The marker text for a missing
    // row keeps that case apart from a row whose draft is empty.
    QString storedDraftOf(const QString &chatId)
    {
        NuvraChatLocalDb &db = cache.db();
        for (const auto &row : runTask(db.get(sql::select(db.navChatStates)))) {
            if (row.chatId == chatId)
                return row.aiInstructionDraft;
        }
        return QStringLiteral("<no row>");
    }
};

TEST_F(AiControls, TheMessageWindowIsChosenPerChatOverTheAppWideDefault)
{
    start();
    select(anna);
    // Nothing has been chosen yet, so the chat shows the built-in default.
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent10");
    EXPECT_TRUE(pane->selectedChatUsesDefaultContextWindow());

    // A new default reaches the chat that follows it.
    runTask(pane->applyDefaultContextWindow(window("recent20")));
    // The task can finish before the pane has seen the stored change, so the new value is waited
    // for and not read at once. The same holds for the later changes in this test.
    ASSERT_TRUE(eventually([&] { return pane->currentDefaultContextWindow().wire() == "recent20"; }));
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent20");
    EXPECT_TRUE(pane->selectedChatUsesDefaultContextWindow());

    // Picking the window equal to the default still makes it the chat's own.
    runTask(pane->applyContextWindow(window("recent20")));
    ASSERT_TRUE(eventually([&] { return !pane->selectedChatUsesDefaultContextWindow(); }));
    // The window alone cannot prove the choice, since default and override read the same here. The
    // stored value does, and so does the next step, where the default moves to this_week and the
    // chat stays at recent20.
    EXPECT_EQ(storedWindowOverride(), QStringLiteral("recent20"));
    runTask(pane->applyDefaultContextWindow(window("this_week")));
    ASSERT_TRUE(eventually([&] { return pane->currentDefaultContextWindow().wire() == "this_week"; }));
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent20");

    // A custom count is stored by its wire text; the other chat is untouched.
    runTask(pane->applyContextWindow(NuvraChatNavAiContextWindow::recentN(37)));
    ASSERT_TRUE(eventually([&] { return pane->currentContextWindow().wire() == "recent_n:37"; }));
    EXPECT_EQ(pane->currentContextWindow().label(), "Recent 37");
    // Ben's chat has no window of its own, so it must follow the latest default and not the custom
    // count chosen for Anna.
    select(ben);
    EXPECT_TRUE(pane->selectedChatUsesDefaultContextWindow());
    EXPECT_EQ(pane->currentContextWindow().wire(), "this_week");

    // Back in Anna's chat, the override goes and the default applies again.
    select(anna);
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent_n:37");
    // Clearing removes the stored value instead of writing the default into it; otherwise the chat
    // would stop following later defaults.
    runTask(pane->clearContextWindowOverride());
    ASSERT_TRUE(eventually([&] { return pane->selectedChatUsesDefaultContextWindow(); }));
    EXPECT_EQ(pane->currentContextWindow().wire(), "this_week");
    EXPECT_EQ(storedWindowOverride(), std::nullopt);

    // The marks are one flag for every chat.
    EXPECT_FALSE(pane->contextMarksEnabled());
    pane->toggleContextMarks();
    ASSERT_TRUE(eventually([&] { return pane->contextMarksEnabled(); }));
    // Switched on in Anna's chat and read in Ben's, which would fail if the flag were kept per
    // chat.
    select(ben);
    EXPECT_TRUE(pane->contextMarksEnabled());
}

TEST_F(AiControls, WithoutANavigationStoreTheWindowAndToneAreThePanesOwn)
{
    // False leaves out the navigation store. The pane then has a single window and a single tone,
    // and the getters for the default return those same values.
    start(false);
    select(anna);
    EXPECT_FALSE(pane->selectedChatUsesDefaultContextWindow());
    runTask(pane->applyContextWindow(window("recent5")));
    // No waiting is needed here: the value lives in the pane and is in place once the task has
    // ended.
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent5");
    EXPECT_EQ(pane->currentDefaultContextWindow().wire(), "recent5");
    select(ben);
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent5") << "one window for the pane";

    // The marks never turn on, and there is no default to store.
    pane->toggleContextMarks();
    // The expected result is that nothing changes, so there is no condition to wait for. Running
    // the event loop for a while gives a wrong change the time to show up.
    drainEvents(50);
    EXPECT_FALSE(pane->contextMarksEnabled());
    runTask(pane->applyDefaultContextWindow(window("all")));
    // Setting a default has no effect without a store, so the pane keeps recent5.
    EXPECT_EQ(pane->currentContextWindow().wire(), "recent5");

    runTask(pane->applyReplyTone(AiTone::firm));
    EXPECT_EQ(pane->currentTone(), AiTone::firm);
    EXPECT_EQ(pane->currentDefaultTone(), AiTone::firm);
}

TEST_F(AiControls, ChipLabelsShowCountsOnlyWhereTheyHelp)
{
    // The inputs are the chat's total count, whether the chip is the selected one, and the number
    // of messages in the window. Either count may be unknown.
    struct Case {
        const char *wire;
        std::optional<qint64> total;
        bool selected;
        std::optional<qint64> windowCount;
        const char *label;
    };
    // "All" shows the total whether selected or not and ignores the window's count. A date window
    // shows its count only when it is selected and the count is known. The recent windows already
    // name a number, so no second one is added.
    const Case cases[] = {
        {"all", 1234, false, std::nullopt, "All 1234"},     {"all", std::nullopt, true, 5, "All"},
        {"this_week", 40, true, 12, "This week (12)"},      {"this_week", 40, false, 12, "This week"},
        {"this_week", 40, true, std::nullopt, "This week"}, {"recent20", 40, true, 20, "Recent 20"},
        {"recent_n:37", 40, true, 37, "Recent 37"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(contextWindowChipLabel(window(c.wire), c.total, c.selected, c.windowCount), c.label) << c.wire;
}

TEST_F(AiControls, ThePickerWarnsOfWindowsOfMoreThanAHundredMessages)
{
    // A chat of 150 messages.
    std::vector<Json> messages;
    for (int i = 0; i < 150; ++i)
        messages.push_back(messageJson(QStringLiteral("m%1").arg(i), anna, i, QStringLiteral("Message %1").arg(i)));
    // The messages are served before the engine starts, so its first load already brings them. The
    // test sets up engine and pane itself because it needs its own chat in place of the usual
    // ones.
    serveChats({chatJson(anna, 150, QStringLiteral("Anna"))}, messages);
    makeCacheController();
    followPersistentNav();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return chatIds().size() == 1; }));
    pane = std::make_unique<AnalysisPaneController>(services(true));
    select(anna);
    // The picker counts through this controller, so the messages must be loaded before it is
    // built.
    ASSERT_TRUE(eventually([&] { return controller->messageCount() == 150; }));

    AiContextWindowPicker::Options options;
    // Exactly 100 messages is the largest window without a warning, which makes it the case to
    // start from.
    options.initialWindow = window("recent100");
    options.dataController = controller.get();
    options.showTotalCount = true;
    // The callback stores nothing, so the later warning has to follow from the picker's own
    // selection.
    options.onSelected = [](NuvraChatNavAiContextWindow) -> QCoro::Task<> { co_return; };
    AiContextWindowPicker picker(options);
    // Finds the label by its object name on each call. A missing label reads as empty text, so the
    // check below passes whether the warning is absent or blank.
    const auto warning = [&]() -> QString {
        auto *title = picker.findChild<QLabel *>(QStringLiteral("nuvra_chat-ai-context-window-token-warning-title"));
        return title ? title->text() : QString();
    };
    drainEvents(50);
    EXPECT_EQ(warning(), "") << "Recent 100 counts 100";
    const auto all = picker.findChild<AiContextWindowChip *>(QStringLiteral("nuvra_chat-ai-context-window-chip-all"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->label(), "All 150");

    runTask(picker.select(NuvraChatNavAiContextWindow::recentN(500)));
    // The window asks for 500 but the chat holds 150, and the warning must name the messages
    // really selected.
    ASSERT_TRUE(eventually([&] { return warning() == "150 messages selected"; }));
}

TEST_F(AiControls, TheContextTranscriptIsWhatARequestWouldCarry)
{
    start();
    select(anna);
    const auto transcript = runTask(pane->loadContextTranscript());
    ASSERT_TRUE(transcript);
    // The result pairs the text with the number of messages in it. The checks below look for two
    // of the three messages and leave their order open.
    EXPECT_EQ(transcript->second, 3);
    EXPECT_THAT(transcript->first.toStdString(), ::testing::HasSubstr("Great, I'll bring the tent"));
    EXPECT_THAT(transcript->first.toStdString(), ::testing::HasSubstr("Are we still on for Saturday?"));

    // A window without messages gives nothing to show.
    runTask(pane->applyContextWindow(window("yesterday")));
    ASSERT_TRUE(eventually([&] { return pane->currentContextWindow().wire() == "yesterday"; }));
    const auto empty = runTask(pane->loadContextTranscript());
    // An empty window still gives a result, with a count of 0, which is different from having no
    // transcript to return.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->second, 0);
}

TEST_F(AiControls, TheToneIsChosenPerChatAndAnOverrideOutlivesANewDefault)
{
    start();
    select(anna);
    // The tone works like the message window: a default for the app, and a choice of its own for a
    // chat that has made one.
    EXPECT_EQ(pane->currentTone(), AiTone::likeMe);
    EXPECT_TRUE(pane->selectedChatUsesDefaultReplyTone());

    runTask(pane->applyDefaultReplyTone(AiTone::formal));
    ASSERT_TRUE(eventually([&] { return pane->currentTone() == AiTone::formal; }));
    EXPECT_TRUE(pane->selectedChatUsesDefaultReplyTone());

    // The tone equal to the default becomes the chat's own.
    runTask(pane->applyReplyTone(AiTone::formal));
    ASSERT_TRUE(eventually([&] { return !pane->selectedChatUsesDefaultReplyTone(); }));
    runTask(pane->applyDefaultReplyTone(AiTone::warm));
    ASSERT_TRUE(eventually([&] { return pane->currentDefaultTone() == AiTone::warm; }));
    // Had the equal tone not been stored as the chat's own, this would now read warm.
    EXPECT_EQ(pane->currentTone(), AiTone::formal);

    select(ben);
    EXPECT_EQ(pane->currentTone(), AiTone::warm);
    EXPECT_TRUE(pane->selectedChatUsesDefaultReplyTone());

    // A reply asks in the chat's tone.
    select(anna);
    ASSERT_TRUE(runTask(pane->generate(AiWorkbenchMode::reply)));
    ASSERT_FALSE(ai->requests.isEmpty());
    // By now the default is warm, so Formal in the request shows that the chat's own tone was
    // sent.
    EXPECT_EQ(ai->requests.last().tone, "Formal");
}

TEST_F(AiControls, TheTableChoiceListsTheChatsTablesAndNewTableClearsThePrompt)
{
    start();
    select(anna);
    const auto packing = runTask(tables->createTableWithColumns(
        anna, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("Packing"), {}));
    // A name of blanks is kept apart from an unknown id further down: the blank table is labelled
    // "Untitled table", an id that is not in the list just "Table".
    const auto blank = runTask(tables->createTableWithColumns(
        anna, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("   "), {}));
    ASSERT_TRUE(eventually([&] { return pane->tableInventory().size() == 2; }));

    // The choice for a new table comes first, then the tables of the chat in the order they were
    // created.
    EXPECT_EQ(pane->tableSelectionValues(),
              (QStringList{AnalysisPaneController::kNewTableChoice, packing.id, blank.id}));
    EXPECT_EQ(pane->tableSelectionValue(), AnalysisPaneController::kNewTableChoice);
    EXPECT_EQ(pane->tableSelectionLabel(AnalysisPaneController::kNewTableChoice), "New table");
    EXPECT_EQ(pane->tableSelectionLabel(blank.id), "Untitled table");
    EXPECT_EQ(pane->tableSelectionLabel(QStringLiteral("gone")), "Table");

    runTask(pane->selectTableFromContextValue(packing.id));
    ASSERT_TRUE(eventually([&] { return pane->selectedTable() && pane->selectedTable()->id == packing.id; }));
    // The stored selection is waited for as well as the pane's own. If it were not in place yet,
    // the later wait for it to become empty could pass before anything was cleared.
    ASSERT_TRUE(
        eventually([&] { return navHolder.value->selectedTable && navHolder.value->selectedTable->id == packing.id; }));
    EXPECT_EQ(pane->tableSelectionLabel(pane->tableSelectionValue()), "Packing");
    // The mode follows the selection: a chosen table is updated, and without one a new table is
    // created.
    EXPECT_EQ(pane->tableModeForCurrentTable(), "update_table");

    // An id that is nowhere is ignored.
    runTask(pane->selectTableFromContextValue(QStringLiteral("gone")));
    EXPECT_EQ(pane->tableSelectionValue(), packing.id);

    // "New table" drops the selection and starts from an empty instruction.
    pane->setPromptFocused(true);
    pane->editPromptText(QStringLiteral("Track the gear"));
    // Writes the draft at once, without the quiet moment. The draft must be in the store before
    // "New table" is picked, or finding it empty afterwards would prove nothing.
    pane->flushPromptDraft();
    ASSERT_TRUE(eventually([&] { return storedDraftOf(anna) == "Track the gear"; }));
    runTask(pane->selectTableFromContextValue(AnalysisPaneController::kNewTableChoice));
    ASSERT_TRUE(eventually([&] { return !navHolder.value->selectedTable; }));
    EXPECT_EQ(pane->tableSelectionValue(), AnalysisPaneController::kNewTableChoice);
    // Both copies of the instruction have to go, the one in the field and the one in the store; a
    // draft left in the store could come back into the field later.
    EXPECT_EQ(pane->promptText(), "");
    ASSERT_TRUE(eventually([&] { return storedDraftOf(anna).isEmpty(); }));
    EXPECT_EQ(pane->tableModeForCurrentTable(), "create_table");
}

TEST_F(AiControls, ThePromptIsStoredOnceAfterAQuietMomentInTheChatItWasTypedIn)
{
    start();
    select(anna);
    pane->setPromptFocused(true);
    QString typed;
    // Each step passes the whole text so far, as a text field does, and not just the new letter.
    for (QChar c : QStringLiteral("Summarise")) {
        typed += c;
        pane->editPromptText(typed);
    }
    EXPECT_TRUE(pane->hasPendingPromptDraft());
    // An empty text, and not the marker for a missing row, also shows that the chat already has a
    // stored state.
    EXPECT_EQ(storedDraftOf(anna), "") << "nothing is written before the quiet moment";
    // What a run would ask is the field's text, stored or not.
    EXPECT_EQ(pane->currentInstruction(), "Summarise");
    ASSERT_TRUE(eventually([&] { return storedDraftOf(anna) == "Summarise"; }));

    // Typed in Anna's chat, then Ben's chat is selected before the text is
    // stored: it still lands in Anna's chat, and Ben's draft stays empty.
    pane->editPromptText(QStringLiteral("Summarise the plan"));
    // The focus leaves the field before the chat changes, while the new text is still waiting to
    // be stored. The waiting text must remember its chat, or it would be saved under Ben.
    pane->setPromptFocused(false);
    select(ben);
    ASSERT_TRUE(eventually([&] { return storedDraftOf(anna) == "Summarise the plan"; }));
    // Compared by inequality because Ben's chat may have no stored row, in which case the marker
    // text comes back.
    EXPECT_NE(storedDraftOf(ben), "Summarise the plan");
    ASSERT_TRUE(eventually([&] { return pane->promptText().isEmpty(); })) << "Ben's own (empty) draft is shown";

    select(anna);
    // The text returns from the store, since the field showed Ben's draft in between.
    ASSERT_TRUE(eventually([&] { return pane->promptText() == "Summarise the plan"; }));

    // Spaces are stored as typed but ask nothing.
    pane->setPromptFocused(true);
    pane->editPromptText(QStringLiteral("   "));
    ASSERT_TRUE(eventually([&] { return storedDraftOf(anna) == "   "; }));
}

TEST_F(AiControls, WhichTasksMayStart)
{
    start();
    select(anna);
    // The last two fields are the expected results. The general task has one of its own because it
    // needs a prompt that is not blank; summary, reply and table share the other because they can
    // run without a prompt.
    struct Case {
        QString prompt;
        bool recording;
        bool stopping;
        bool general;
        bool summary;
    };
    const Case cases[] = {
        {QString(), false, false, false, true},
        {QStringLiteral("   "), false, false, false, true},
        {QStringLiteral("What is planned?"), false, false, true, true},
        {QStringLiteral("What is planned?"), true, false, false, false},
        {QStringLiteral("What is planned?"), true, true, false, false},
    };
    for (const Case &c : cases) {
        pane->editPromptText(c.prompt);
        // Recording blocks each of the four tasks, even with a usable prompt, and so does the time
        // in which it is being stopped.
        pane->setPromptVoiceState(c.recording, c.stopping);
        EXPECT_EQ(pane->isActionEnabled(AiWorkbenchMode::general), c.general) << c.prompt.toStdString();
        for (AiWorkbenchMode mode : {AiWorkbenchMode::summary, AiWorkbenchMode::reply, AiWorkbenchMode::table})
            EXPECT_EQ(pane->isActionEnabled(mode), c.summary) << c.prompt.toStdString();
    }
    // The last case leaves the recording state on, which would keep the run below from being
    // allowed.
    pane->setPromptVoiceState(false, false);

    // While a run is under way nothing else starts.
    ai->hold();
    auto run = pane->generate(AiWorkbenchMode::summary);
    // Waits until the request has reached the service; before that the run might not count as
    // under way.
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));
    EXPECT_FALSE(pane->isActionEnabled(AiWorkbenchMode::general));
    EXPECT_FALSE(pane->isActionEnabled(AiWorkbenchMode::summary));
    ai->release();
    // The run is carried to its end before the final check, which also keeps it from outliving the
    // objects it works with.
    finish(std::move(run));
    EXPECT_TRUE(pane->isActionEnabled(AiWorkbenchMode::summary));
}

TEST_F(AiControls, TheUserPreferenceIsStoredAsTypedEvenWhenEmpty)
{
    start();
    select(anna);
    runTask(pane->saveUserPreference(QStringLiteral("Answer in short sentences. ")));
    // The trailing blank must survive, so the text is not trimmed on its way to the store. Waiting
    // here also matters for the next step: the preference has to be filled before its becoming
    // empty can show that the empty text was saved.
    ASSERT_TRUE(eventually([&] { return pane->currentUserPreference() == "Answer in short sentences. "; }));
    runTask(pane->saveUserPreference(QString()));
    ASSERT_TRUE(eventually([&] { return pane->currentUserPreference().isEmpty(); }));
}

} // namespace
