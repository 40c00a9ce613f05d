// The controls around the AI conversation on the offscreen platform over
// the demo data set, driven with Qt Test input: the context bar with its
// window picker, "Recent N" dialog and context transcript, the tone and
// table sheets, the prompt composer with its task buttons and preference
// dialog, and dictation into the prompt fed with recorded PCM through the
// demo backend's speech-to-text session.

#include "ai_pane/ai_pane_fixture.h"

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_context_bar.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_composer.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_prompt_voice.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "support/nuvra_chat_screen_support.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;

namespace
{

// Fixture for the control tests. A test may first change recording, then calls startWithDemoData
// to build the window, then selectDemoChat, and after that drives the widgets by object name and
// checks the outcome in three places: the widgets themselves, the pane's controller through
// logic(), and the stored navigation state in navHolder. The helpers use ASSERT, which returns
// only from the helper it stands in, so a failed helper marks the test as failed but the test body
// goes on.
class AiControlsView : public nuvra_chat::testing::AiPaneTest
{
protected:
    // The quick-actions switch is kept in the preferences: every test
    // starts with none stored.
    static void forgetQuickActionsSwitch()
    {
        QSettings().remove(QStringLiteral("nuvra_chat_ai_quick_actions_expanded"));
    }
    void SetUp() override
    {
        // Runs before the base set-up, so that nothing built there can pick up a value left by an
        // earlier run.
        forgetQuickActionsSwitch();
        AiPaneTest::SetUp();
    }
    void TearDown() override
    {
        // The window goes before the base tear-down because the pane inside it uses the controller
        // and services the base fixture holds. A test that stopped before building a window leaves
        // null here, and deleting null does nothing.
        delete window;
        AiPaneTest::TearDown();
        // Cleared again once the pane is gone, so a switch toggled in the test does not stay
        // behind in the preferences.
        forgetQuickActionsSwitch();
    }

    // The demo account and the pane in a window the size of the yard's AI
    // side; dictation records the given PCM and talks to the demo backend.
    void startWithDemoData(Brightness brightness = Brightness::Light)
    {
        useTestTheme(brightness);
        startWithDemoAccount();
        // A fatal failure inside startWithDemoAccount returns only from that function, so it has
        // to be asked for here before the pane is built on a half-made account.
        if (::testing::Test::HasFatalFailure())
            return;
        AnalysisPaneServices s = services(true);
        // Both factories below capture the fixture and read its fields when they are called, not
        // now. A test can therefore set asrClient after the pane exists, while recording has to be
        // in place before the source is made.
        s.makeVoiceRecorder = [this] {
            return std::make_unique<NuvraChatRecordVoiceRecorder>([this] {
                auto source =
                    std::make_unique<NuvraChatPcmBufferSource>(recording, 16000, std::chrono::milliseconds(20));
                // The recorder takes ownership of the source, so the fixture keeps only a guarded
                // pointer. It lets a test change the microphone access or read the delivered
                // count, and turns null if the recorder destroys the source.
                this->source = source.get();
                return source;
            });
        };
        s.openAsrSession = [this] {
            NuvraChatAsrSession::Options options;
            // The client is chosen for each session: the demo client unless a test has put another
            // one in asrClient.
            options.client = asrClient ? asrClient : client.get();
            return NuvraChatAsrSession::open(options);
        };
        // The window has no parent and belongs to the fixture; the pane is its child and is
        // deleted with it.
        window = new QWidget;
        window->resize(480, 860);
        paneView = new AnalysisPane(s, window);
        paneView->setGeometry(window->rect());
        window->show();
        // Exposure is required, since the helpers look for visible widgets only. Activation is
        // merely attempted: its result is dropped, so a window that stays inactive does not fail
        // the set-up.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        Q_UNUSED(QTest::qWaitForWindowActive(window));
    }

    AnalysisPaneController &logic() { return paneView->controller(); }

    void selectDemoChat(const QString &name)
    {
        // Stays empty when no chat has the name, and the assertion below then stops before an
        // empty selection is made. If two chats shared a name, the later one in the list would
        // win.
        std::optional<NuvraChatChat> chat;
        for (const auto &candidate : *controller->chats()) {
            if (candidate.name == name)
                chat = candidate;
        }
        ASSERT_TRUE(chat) << name.toStdString();
        runTask(controller->selectChat(chat));
        // The selection has to arrive in several places: the pane's controller, the message
        // loading, the conversation loading and the navigation state. Waiting for all of them lets
        // the tests read navHolder.value without a null check and keeps a late load from changing
        // the pane under them.
        ASSERT_TRUE(eventually([&] {
            return logic().selectedChatId() == chat->id && !controller->isHydratingSelectedMessages() &&
                   !logic().conversationLoading() && navHolder.value && navHolder.value->selectedChatId == chat->id;
        }));
        settle();
    }

    // Runs the event loop for a fixed 150 ms. It serves where there is no condition to poll, such
    // as before a screenshot or before checking that something did not happen; where a condition
    // exists, the tests use eventually instead.
    void settle() { drainEvents(150); }

    // Searches the whole window for widgets of type T with this object name and returns the first
    // visible one, or null. Hidden widgets with the same name are passed over, so a null result
    // means "not on screen" and not "does not exist".
    template <typename T = QWidget> T *shown(const QString &key) const
    {
        for (auto *widget : window->findChildren<T *>(key)) {
            if (widget->isVisible())
                return widget;
        }
        return nullptr;
    }
    bool shows(const QString &key) const { return shown(key) != nullptr; }
    void click(const QString &key)
    {
        // Polls until the widget is visible, so a click may directly follow the action that opens
        // a sheet or dialog. The guarded pointer turns null if the widget is deleted. Whether the
        // widget is enabled is not checked.
        QPointer<QWidget> target;
        ASSERT_TRUE(eventually([&] { return (target = shown(key)) != nullptr; })) << key.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    }
    // Unlike shown, this also finds hidden buttons. It gives null when there is no such button,
    // and the tests dereference the result directly, so the context bar must already exist.
    AiBarButton *bar(const QString &key) const { return window->findChild<AiBarButton *>(key); }
    // Builds the object name from the suffix, so "recent20" looks for
    // "nuvra_chat-ai-context-window-chip-recent20". The result is null while the picker is not on
    // screen, which is why the tests poll for a chip before reading it.
    AiContextWindowChip *chip(const QString &wire) const
    {
        return shown<AiContextWindowChip>(QStringLiteral("nuvra_chat-ai-context-window-chip-") + wire);
    }
    // Collects the visible option tiles of the whole window, not of one sheet. Counts and
    // positions are therefore meaningful only while a single sheet with tiles is open.
    QList<FilterOptionTile *> tiles() const
    {
        QList<FilterOptionTile *> found;
        for (auto *tile : window->findChildren<FilterOptionTile *>()) {
            if (tile->isVisible())
                found << tile;
        }
        return found;
    }
    void closeTopLayer()
    {
        auto *host = OverlayHost::of(window);
        ASSERT_TRUE(host && host->topLayer());
        // The count is taken before closing, and the wait is for it to drop, because the layer may
        // leave the host some time after close(). With two layers stacked, one call takes the host
        // from 2 to 1.
        const int before = host->layers().size();
        host->topLayer()->close();
        ASSERT_TRUE(eventually([&] { return host->layers().size() < before; }));
        settle();
    }
    // Text of the snack bar now on display, or an empty string when there is none.
    QString notice() const
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }
    AiPromptComposer *composer() const { return AiPromptComposer::of(paneView); }
    QPlainTextEdit *field() const { return composer()->field(); }
    // Builds the speech-to-text message for a finished piece of speech. The transcript is pasted
    // into the JSON without escaping, so it must not contain quotes or backslashes.
    static QByteArray finalFrame(const char *transcript)
    {
        return QByteArray(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":")") +
               transcript + "\"}";
    }

    // Null until startWithDemoData has run; helpers that search the window need it first.
    QWidget *window = nullptr;
    AnalysisPane *paneView = nullptr;
    // Three seconds of sound: 16000 samples a second at two bytes each make 32000 bytes a second,
    // 96000 in all.
    QByteArray recording = QByteArray(32000 * 3, '\x01');
    QPointer<NuvraChatPcmBufferSource> source;
    // Not owned. When set, the client must outlive every session opened with it; null means the
    // demo client.
    NuvraChatBackendClient *asrClient = nullptr;
};

TEST_F(AiControlsView, TheWindowPickerStoresPerChatChoicesAndShowsTheContext)
{
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    ASSERT_TRUE(shows(QStringLiteral("nuvra_chat-ai-context-window-dropdown")));
    // These are the values of a chat that has made no choice of its own, and the later steps are
    // measured against them.
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-context-label"))->text(), "Recent 10");
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-tone-dropdown"))->text(), "Like me");
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-table-context-label"))->text(), "New table");
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-table-context-label"))->toolTip(), "Open new table");
    saveScreen(window, QStringLiteral("ai_controls_bar_idle"));

    // The chat follows the default: only "App Default" is highlighted.
    click(QStringLiteral("nuvra_chat-ai-context-window-menu-button"));
    ASSERT_TRUE(eventually([&] { return chip(QStringLiteral("app-default")) != nullptr; }));
    settle();
    EXPECT_TRUE(chip(QStringLiteral("app-default"))->isSelectedChip());
    EXPECT_EQ(chip(QStringLiteral("app-default"))->label(), "App Default: Recent 10");
    EXPECT_FALSE(chip(QStringLiteral("recent10"))->isSelectedChip());
    EXPECT_FALSE(chip(QStringLiteral("custom-selection"))->isEnabled());
    saveScreen(window, QStringLiteral("ai_controls_window_picker_default"));

    // Picking a window keeps the sheet open and shows the choice at once.
    click(QStringLiteral("nuvra_chat-ai-context-window-chip-recent20"));
    ASSERT_TRUE(eventually(
        [&] { return chip(QStringLiteral("recent20")) && chip(QStringLiteral("recent20"))->isSelectedChip(); }));
    EXPECT_FALSE(chip(QStringLiteral("app-default"))->isSelectedChip());
    // Read without a further wait: by the time the chip is highlighted, the choice must already be
    // in the navigation state.
    EXPECT_EQ(navHolder.value->selectedChatState->aiContextWindow, QStringLiteral("recent20"));

    // "Recent N": out of range keeps the dialog open, 37 is stored.
    click(QStringLiteral("nuvra_chat-ai-context-window-chip-recent-n"));
    QPointer<AiRecentCountEditor> editor;
    ASSERT_TRUE(eventually([&] {
        return (editor = shown<AiRecentCountEditor>(QStringLiteral("nuvra_chat-ai-context-window-recent-n-editor"))) !=
               nullptr;
    }));
    // The dialog starts from the count of the window in force, here 20 from the "recent20" picked
    // above.
    EXPECT_EQ(editor->field()->text(), "20");
    // The two numbers lie just outside either end of 1 to 1000, and the empty text is no number at
    // all.
    for (const char *bad : {"0", "1001", ""}) {
        editor->field()->setText(QString::fromLatin1(bad));
        click(QStringLiteral("nuvra_chat-ai-context-window-recent-n-apply"));
        settle();
        // The guarded pointer would be null had the dialog been closed and deleted, so this is the
        // check that it stayed open. It must be fatal, because the next line uses the editor.
        ASSERT_TRUE(editor) << bad;
        EXPECT_EQ(editor->errorText(), "Use 1-1000") << bad;
    }
    saveScreen(window, QStringLiteral("ai_controls_recent_n_error"));
    editor->field()->setText(QStringLiteral("37"));
    click(QStringLiteral("nuvra_chat-ai-context-window-recent-n-apply"));
    // A custom count is stored with its number, "recent_n:37", while the chip keeps the fixed
    // suffix "recent-n" and shows the number only in its label.
    ASSERT_TRUE(eventually([&] { return logic().currentContextWindow().wire() == "recent_n:37"; }));
    ASSERT_TRUE(eventually(
        [&] { return chip(QStringLiteral("recent-n")) && chip(QStringLiteral("recent-n"))->isSelectedChip(); }));
    EXPECT_EQ(chip(QStringLiteral("recent-n"))->label(), "Recent 37");
    settle();
    saveScreen(window, QStringLiteral("ai_controls_window_picker_custom"));

    // The app-wide sheet stacks on top; the chat keeps its own window.
    click(QStringLiteral("nuvra_chat-ai-context-window-app-default-menu"));
    // The two layers are the chat's picker and the app-wide sheet above it, so two closing calls
    // are needed to get back to the bar.
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(window)->layers().size() == 2; }));
    settle();
    saveScreen(window, QStringLiteral("ai_controls_window_picker_app_default"));
    closeTopLayer();
    closeTopLayer();
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-context-label"))->text(), "Recent 37");

    // The label shows the transcript a request would carry.
    click(QStringLiteral("nuvra_chat-ai-context-label"));
    QPointer<QWidget> text;
    ASSERT_TRUE(eventually([&] { return (text = shown(QStringLiteral("nuvra_chat-ai-dialog-text"))) != nullptr; }));
    // The text is read as a Qt property, so the test need not know the widget's class. A widget
    // without such a property would give an empty string and fail here.
    EXPECT_FALSE(text->property("text").toString().isEmpty());
    settle();
    saveScreen(window, QStringLiteral("ai_controls_context_messages"));
    closeTopLayer();

    // The marks toggle is one flag for every chat.
    click(QStringLiteral("nuvra_chat-ai-context-mark-toggle"));
    ASSERT_TRUE(eventually([&] { return navHolder.value->aiContextMarksEnabled; }));
    ASSERT_TRUE(eventually([&] {
        return bar(QStringLiteral("nuvra_chat-ai-context-mark-toggle"))->toolTip() == "Hide context marks in chat";
    }));
}

TEST_F(AiControlsView, ToneAndTableSheets)
{
    startWithDemoData(Brightness::Dark);
    selectDemoChat(QStringLiteral("Climbing crew"));
    const QString chatId = logic().selectedChatId();

    click(QStringLiteral("nuvra_chat-ai-tone-dropdown"));
    // The tile count tells that the sheet is up; the positions used below rely on all six tiles
    // being there.
    ASSERT_TRUE(eventually([&] { return tiles().size() == 6; }));
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-tone-default-info")));
    EXPECT_EQ(tiles().at(3)->option().label, "Formal");
    EXPECT_EQ(tiles().at(3)->option().description, QStringLiteral("Suggest a polished, professional reply."));
    // The first tile is the selected one as long as the chat has not chosen a tone.
    EXPECT_TRUE(tiles().at(0)->isSelected());
    settle();
    saveScreen(window, QStringLiteral("ai_controls_tone_sheet"));
    QTest::mouseClick(tiles().at(3), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return bar(QStringLiteral("nuvra_chat-ai-tone-dropdown"))->text() == "Formal"; }));
    // Picking a tone detaches the chat from the default, so later changes to the default are not
    // what decides its tone.
    EXPECT_FALSE(logic().selectedChatUsesDefaultReplyTone());

    // Two tables of the chat, the newest just created; the sheet lists "New
    // table" first.
    const auto gear = runTask(tables->createTableWithColumns(
        chatId, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("Gear"), {}));
    // A name made of blanks only: the sheet has to show "Untitled table" for it instead of an
    // empty row.
    runTask(tables->createTableWithColumns(chatId, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(),
                                           QStringLiteral("  "), {}));
    // The tables are created through the service, so the pane's controller must have heard of both
    // before the sheet is opened.
    ASSERT_TRUE(eventually([&] { return logic().tableInventory().size() == 2; }));
    click(QStringLiteral("nuvra_chat-ai-table-context-menu-button"));
    // One tile for "New table" and two for the tables. Since tiles() counts across the window,
    // three also means that the tone sheet with its six tiles is gone.
    ASSERT_TRUE(eventually([&] { return tiles().size() == 3; }));
    EXPECT_EQ(tiles().at(0)->option().label, "New table");
    EXPECT_EQ(tiles().at(2)->option().label, "Untitled table");
    settle();
    saveScreen(window, QStringLiteral("ai_controls_table_sheet"));
    QTest::mouseClick(tiles().at(1), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return bar(QStringLiteral("nuvra_chat-ai-table-context-label"))->text() == "Gear"; }));
    EXPECT_EQ(bar(QStringLiteral("nuvra_chat-ai-table-context-label"))->toolTip(), "Open table");
    // The bar shows only the title; the id in the navigation state proves that the right table was
    // chosen.
    ASSERT_TRUE(
        eventually([&] { return navHolder.value->selectedTable && navHolder.value->selectedTable->id == gear.id; }));
    settle();
    saveScreen(window, QStringLiteral("ai_controls_bar_table_chosen"));
}

TEST_F(AiControlsView, ThePromptComposerGrowsWithTextAndOffersTheTasks)
{
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    // Idle over the empty conversation with its quick actions: one line,
    // no compact task icons, no "Generate".
    ASSERT_TRUE(logic().conversationEmptyForGeneral() && logic().quickActionsExpanded());
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-prompt-field")));
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-voice-input-button")));
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-generate-button")));
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-compact-action-summary")));
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-prompt-actions")));
    saveScreen(window, QStringLiteral("ai_controls_prompt_idle"));

    // With the quick actions collapsed the idle composer offers the tasks.
    logic().toggleQuickActionsExpanded();
    settle();
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-compact-action-summary")));
    saveScreen(window, QStringLiteral("ai_controls_prompt_idle_compact"));

    // Typing shows "Generate" and the task row; Enter is a line break.
    field()->setFocus();
    // Real key events are sent, so the text takes the same path as a user's typing: through the
    // field into the controller's prompt and from there into the stored draft.
    QTest::keyClicks(field(), QStringLiteral("What is planned?"));
    QTest::keyClick(field(), Qt::Key_Return);
    QTest::keyClicks(field(), QStringLiteral("Dates only"));
    settle();
    EXPECT_EQ(logic().promptText(), "What is planned?\nDates only");
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-generate-button")));
    EXPECT_TRUE(shown(QStringLiteral("nuvra_chat-ai-generate-button"))->isEnabled());
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-action-summary")));
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-user-preference-button")));
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-usage-button")));
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-compact-action-summary")));
    saveScreen(window, QStringLiteral("ai_controls_prompt_typing"));
    const QString chatId = logic().selectedChatId();
    // The prompt is in the controller after settling, but the stored draft may follow later, so it
    // is polled.
    ASSERT_TRUE(eventually([&] { return navHolder.value->aiInstructionDraft == "What is planned?\nDates only"; }));

    // "Generate" asks the free question and clears the prompt.
    click(QStringLiteral("nuvra_chat-ai-generate-button"));
    // Both halves are needed: isGenerating() is also false before the request starts, and a
    // recorded request alone does not mean that the answer has finished.
    ASSERT_TRUE(eventually([&] { return !ai->requests.isEmpty() && !logic().isGenerating(); }));
    EXPECT_EQ(ai->requests.last().task, "general");
    ASSERT_TRUE(eventually([&] { return field()->toPlainText().isEmpty(); }));
    // The stored draft must be emptied along with the field, or the sent question would come back
    // when the chat is next opened.
    ASSERT_TRUE(eventually([&] { return navHolder.value->aiInstructionDraft.isEmpty(); }));

    // The preference dialog stores what was typed.
    click(QStringLiteral("nuvra_chat-ai-user-preference-button"));
    QPointer<QPlainTextEdit> preference;
    ASSERT_TRUE(eventually([&] {
        return (preference = shown<QPlainTextEdit>(QStringLiteral("nuvra_chat-ai-user-preference-field"))) != nullptr;
    }));
    preference->setPlainText(QStringLiteral("Keep answers short."));
    settle();
    saveScreen(window, QStringLiteral("ai_controls_user_preference"));
    click(QStringLiteral("nuvra_chat-ai-user-preference-save"));
    ASSERT_TRUE(eventually([&] { return navHolder.value->aiUserPreference == "Keep answers short."; }));
    // Closing may delete the dialog or only hide it, and either counts as closed. The guarded
    // pointer makes the first case testable.
    ASSERT_TRUE(eventually([&] { return !preference || !preference->isVisible(); }));
    Q_UNUSED(chatId);
}

TEST_F(AiControlsView, TheContextBarKeepsItsPlaceWhenThePromptTakesOrLosesTheFocus)
{
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    QWidget *contextBar = shown(QStringLiteral("nuvra_chat-ai-context-bar"));
    ASSERT_TRUE(contextBar);
    // Positions are taken in window coordinates, so a shift of any parent widget shows up as well,
    // not just a move within the direct parent.
    const auto barTop = [&] { return contextBar->mapTo(window, QPoint(0, 0)).y(); };
    const auto fieldTop = [&] { return field()->mapTo(window, QPoint(0, 0)).y(); };
    // Both the idle composer with the quick actions above and the one that
    // offers the tasks itself.
    for (const bool quickActions : {true, false}) {
        // Toggles only when the state differs, so each pass gets the state it names whatever the
        // previous one left behind.
        if (logic().quickActionsExpanded() != quickActions)
            logic().toggleQuickActionsExpanded();
        settle();
        // Measured anew in each pass, with the prompt unfocused, because the two layouts need not
        // place the bar at the same height.
        const int bar = barTop();
        const int fieldAt = fieldTop();
        field()->setFocus(Qt::MouseFocusReason);
        // The task row appearing is the sign that the composer has reacted to the focus. Only then
        // does an unchanged position mean anything.
        ASSERT_TRUE(eventually([&] { return shows(QStringLiteral("nuvra_chat-ai-prompt-actions")); }));
        settle();
        EXPECT_EQ(barTop(), bar) << quickActions;
        EXPECT_EQ(fieldTop(), fieldAt) << quickActions;
        saveScreen(window, quickActions ? QStringLiteral("ai_controls_prompt_focused")
                                        : QStringLiteral("ai_controls_prompt_focused_compact"));
        field()->clearFocus();
        ASSERT_TRUE(eventually([&] { return !shows(QStringLiteral("nuvra_chat-ai-prompt-actions")); }));
        settle();
        // Losing the focus must bring back the same positions, so that the layout does not creep
        // with each change of focus.
        EXPECT_EQ(barTop(), bar) << quickActions;
        EXPECT_EQ(fieldTop(), fieldAt) << quickActions;
    }
}

TEST_F(AiControlsView, ATextReplacedByAChatSwitchIsNotStoredAsTheOtherChatsDraft)
{
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    const QString first = logic().selectedChatId();
    field()->setFocus();
    QTest::keyClicks(field(), QStringLiteral("Ask about ropes"));
    // Straight to another chat, inside the quiet moment.
    field()->clearFocus();
    // No wait comes between typing and this switch, so the draft may still be unsaved when the
    // field is refilled for the other chat.
    selectDemoChat(QStringLiteral("Ada Quist"));
    const QString second = logic().selectedChatId();
    ASSERT_NE(first, second);
    ASSERT_TRUE(eventually([&] { return field()->toPlainText().isEmpty(); }));
    // That nothing gets stored cannot be polled for, so a late save is given 400 ms to show itself
    // before the draft of the second chat is checked.
    drainEvents(400);
    EXPECT_TRUE(navHolder.value->aiInstructionDraft.isEmpty()) << "the field's refill is not an edit";
    selectDemoChat(QStringLiteral("Climbing crew"));
    // The other half of the rule: the text typed just before the switch is kept, under the chat it
    // was typed in.
    ASSERT_TRUE(eventually([&] { return field()->toPlainText() == "Ask about ropes"; }));
}

TEST_F(AiControlsView, DictationAppendsFinalTranscriptsAndCancelRestoresThePrompt)
{
    backend->setAsrTranscript(QString());
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    field()->setFocus();
    QTest::keyClicks(field(), QStringLiteral("Summary:"));
    auto *voice = composer()->voice();

    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    // Received bytes show that sound really flows into the dictation, not just that its state has
    // changed.
    ASSERT_TRUE(eventually([&] { return voice->isRecording() && voice->bytesReceived() > 0; }));
    EXPECT_EQ(backend->asrSessions().size(), 1);
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-voice-input-button")));
    EXPECT_FALSE(shows(QStringLiteral("nuvra_chat-ai-generate-button")));
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-voice-partial")));
    // While dictation is writing into the prompt, the tasks that would use it are disabled; they
    // come back once it is done.
    EXPECT_FALSE(logic().isActionEnabled(AiWorkbenchMode::summary));
    backend->sendAsrFrame(finalFrame("What changed today?"));
    backend->sendAsrFrame(finalFrame("List it."));
    // Each final transcript is appended after a space, and the full stop at the end is dropped
    // while the question mark stays: "Summary:" plus "What changed today?" plus "List it." gives
    // "Summary: What changed today? List it".
    ASSERT_TRUE(eventually([&] { return logic().promptText() == "Summary: What changed today? List it"; }));
    settle();
    saveScreen(window, QStringLiteral("ai_controls_voice_recording"));

    click(QStringLiteral("nuvra_chat-ai-voice-input-done-button"));
    ASSERT_TRUE(eventually([&] { return !voice->isRecording(); }));
    EXPECT_EQ(field()->toPlainText(), "Summary: What changed today? List it");
    ASSERT_TRUE(
        eventually([&] { return navHolder.value->aiInstructionDraft == "Summary: What changed today? List it"; }));
    EXPECT_TRUE(logic().isActionEnabled(AiWorkbenchMode::summary));

    // A second dictation, cancelled: the prompt is as before it started,
    // and stored so.
    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    ASSERT_TRUE(eventually([&] { return voice->isRecording(); }));
    backend->sendAsrFrame(finalFrame("Scratch that."));
    // The transcript has to reach the prompt before cancelling, otherwise there would be nothing
    // to take back.
    ASSERT_TRUE(eventually([&] { return logic().promptText().endsWith("Scratch that"); }));
    click(QStringLiteral("nuvra_chat-ai-voice-input-cancel-button"));
    ASSERT_TRUE(eventually([&] { return !voice->isRecording(); }));
    // Cancel goes back to the prompt as it stood when this dictation began, so the text of the
    // first, finished dictation survives.
    EXPECT_EQ(field()->toPlainText(), "Summary: What changed today? List it");
    // Gives a delayed save of the cancelled text time to surface, since the check below expects
    // the draft not to change.
    drainEvents(400);
    EXPECT_EQ(navHolder.value->aiInstructionDraft, "Summary: What changed today? List it");
    ASSERT_TRUE(eventually([&] { return backend->openAsrConnectionCount() == 0; }));

    // Two starts in a row open one session.
    const int sessions = backend->asrSessions().size();
    // Both starts are launched without waiting for either, so the second arrives while the first
    // may still be opening its session.
    detach(voice->start());
    detach(voice->start());
    ASSERT_TRUE(eventually([&] { return voice->isRecording(); }));
    // A surplus session could open after recording has begun, so the count is taken only after a
    // pause.
    drainEvents(200);
    EXPECT_EQ(backend->asrSessions().size(), sessions + 1);
    // Ends the dictation while the pane and its services still exist, so that none is running when
    // the tear-down deletes them.
    runTask(voice->stop());
}

TEST_F(AiControlsView, DictationEndsAtSixtySecondsAndNeedsACloudSessionAndAMicrophone)
{
    // Sixty-one seconds, 1952000 bytes, which is one second more than the limit, so the recording
    // cannot run out before the limit is reached. It is set before the pane is built because the
    // source takes its data from here.
    recording = QByteArray(32000 * 61, '\x01');
    startWithDemoData();
    selectDemoChat(QStringLiteral("Climbing crew"));
    auto *voice = composer()->voice();

    // Without a cloud session the microphone is never opened.
    auto signedOut = fake_backend::makeFakeBackendClient(*backend);
    asrClient = signedOut.get();
    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    ASSERT_TRUE(eventually([&] { return notice() == "Sign in to Nuvra Chat AI to use voice input."; }));
    EXPECT_FALSE(voice->isRecording());
    // Whether a source has been made by now is left open; if there is one, it must be idle and
    // must not have delivered any sound.
    EXPECT_TRUE(!source || (!source->isActive() && source->delivered() == 0));
    asrClient = nullptr;

    // Without a microphone, or with one the system refuses, the user is
    // told which; no session is opened.
    const int sessions = backend->asrSessions().size();
    // The access is set on the existing source, so one must be there by now, and the following
    // starts are expected to use this same source.
    ASSERT_TRUE(source);
    source->setAccess(NuvraChatMicrophoneAccess::missing);
    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    ASSERT_TRUE(eventually([&] { return notice() == "No microphone found"; }));
    saveScreen(window, QStringLiteral("ai_controls_voice_no_microphone"));
    EXPECT_FALSE(voice->isRecording());
    SnackBarCenter::instance().dismiss();
    source->setAccess(NuvraChatMicrophoneAccess::refused);
    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    ASSERT_TRUE(eventually([&] { return notice() == "Microphone permission denied"; }));
    EXPECT_FALSE(voice->isRecording());
    // Compared with the count from before both failures: the microphone is checked first, and a
    // missing or refused one costs no session.
    EXPECT_EQ(backend->asrSessions().size(), sessions);
    source->setAccess(NuvraChatMicrophoneAccess::granted);

    // A minute of audio ends the dictation by itself.
    click(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    ASSERT_TRUE(eventually([&] { return voice->isRecording(); }));
    // Nobody presses "done" here, so the recording state can only drop because the dictation ends
    // itself.
    ASSERT_TRUE(eventually([&] { return !voice->isRecording(); }));
    // Sixty seconds at 32000 bytes are 1920000. The check allows more, since sound arrives in
    // pieces and some may still come in at the limit.
    EXPECT_GE(voice->bytesReceived(), 1920000);
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-ai-voice-input-button")));
}

} // namespace
