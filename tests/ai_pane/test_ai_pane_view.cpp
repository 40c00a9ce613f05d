// The AI pane on the offscreen platform over the demo data set: the
// conversation of a chat after a summary, a reply suggestion, a table
// proposal under review and a failure, in light and dark, driven with Qt
// Test input.

#include "ai_pane_fixture.h"

#include "core/nuvra_chat_time.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_view.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_pane_widgets.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "support/nuvra_chat_screen_support.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;

namespace
{

// Common ground for the view tests. A test first calls startWithDemoData, which builds the pane in
// its window, then usually selectDemoChat, and from there drives the pane either through logic()
// or with mouse and key events on widgets found by object name. Until startWithDemoData has run,
// window and paneView are null.
class AiPaneView : public nuvra_chat::testing::AiPaneTest
{
protected:
    void TearDown() override
    {
        // The pane is a child of the window, so this deletes both, and it happens before the base
        // class takes down what the pane was built on. If the setup stopped before creating the
        // window, the pointer is still null and the delete does nothing.
        delete window;
        AiPaneTest::TearDown();
    }

    // The demo account as the sidecar serves it, and the pane in a window
    // the size of the yard's AI side.
    void startWithDemoData(Brightness brightness)
    {
        // The theme is set before any widget exists, so the pane is built and first painted in it.
        useTestTheme(brightness);
        startWithDemoAccount();
        // A failed ASSERT inside startWithDemoAccount returns from that function only, so the
        // failure has to be asked for here to keep the pane from being built on a half-started
        // account.
        if (::testing::Test::HasFatalFailure())
            return;
        // Every notice shown is kept: on a busy machine one may have hidden
        // again before the test looks.
        QObject::connect(&SnackBarCenter::instance(), &SnackBarCenter::changed, &noticeWatch, [this] {
            // A change that leaves nothing on show adds no entry. A message that is still current
            // at a later change is added again, so tests ask whether the list contains a notice
            // and do not count entries.
            if (const auto &shown = SnackBarCenter::instance().current())
                notices.append(shown->message);
        });
        window = new QWidget;
        window->resize(480, 860);
        paneView = new AnalysisPane(services(true), window);
        // There is no layout in the window, so the pane gets its size by hand, once, after the
        // window has its own. A later resize of the window would not reach it.
        paneView->setGeometry(window->rect());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // Only valid once startWithDemoData has created the pane.
    AnalysisPaneController &logic() { return paneView->controller(); }

    // Finds the chat by its display name and selects it through the controller, not by a click.
    // Should two chats share the name, the last one in the list wins, as the loop runs to its end.
    void selectDemoChat(const QString &name)
    {
        std::optional<NuvraChatChat> chat;
        for (const auto &candidate : *controller->chats()) {
            if (candidate.name == name)
                chat = candidate;
        }
        ASSERT_TRUE(chat) << name.toStdString();
        runTask(controller->selectChat(chat));
        // The end of the selection task is not enough: the pane has to follow to the same chat,
        // and both its messages and its stored conversation have to finish loading. A task started
        // earlier could work on a chat that is only partly there.
        ASSERT_TRUE(eventually([&] {
            return logic().selectedChatId() == chat->id && !controller->isHydratingSelectedMessages() &&
                   !logic().conversationLoading();
        }));
    }

    // Lets the list lay out and paint what the controller published.
    void settle() { drainEvents(150); }

    // Returns the widgets with this object name that are shown, in the order of the widget tree.
    // The pointers are good only until the pane rebuilds its rows, so look them up again after
    // anything that changes the conversation.
    QList<QWidget *> bubbles(const QString &key) const
    {
        QList<QWidget *> found;
        for (auto *widget : window->findChildren<QWidget *>(key)) {
            if (widget->isVisible())
                found << widget;
        }
        return found;
    }

    QWidget *window = nullptr;
    AnalysisPane *paneView = nullptr;
    // Context object of the connection to the shared SnackBarCenter. The center outlives a single
    // test, and the lambda captures this; when the fixture goes, this object goes too and the
    // connection ends with it.
    QObject noticeWatch;
    QStringList notices;
};

// The parameter comes in through WithParamInterface because AiPaneView already brings the test
// base class; TestWithParam would add a second one.
class AiPaneScreens : public AiPaneView, public ::testing::WithParamInterface<Brightness>
{
protected:
    // Keeps the images of the two runs apart, for example ai_pane_reply_dark and
    // ai_pane_reply_light.
    QString suffix() const { return GetParam() == Brightness::Dark ? QStringLiteral("dark") : QStringLiteral("light"); }
};

// One conversation grows through the whole test, so the steps depend on their order: the bubble
// counts hold only for the first turn, and the table proposal needs the table created before it.
TEST_P(AiPaneScreens, SummaryReplyTableProposalAndFailure)
{
    startWithDemoData(GetParam());
    // Nothing selected yet: the pane asks for a chat.
    ASSERT_TRUE(eventually([&] { return logic().content() == AnalysisPaneController::Content::selectChat; }));
    settle();
    saveScreen(window, QStringLiteral("ai_pane_select_chat_") + suffix());

    selectDemoChat(QStringLiteral("Climbing crew"));
    settle();
    // The empty general view offers the quick actions.
    auto *summarise = window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-ai-empty-action-summary"));
    ASSERT_TRUE(summarise);
    ASSERT_TRUE(summarise->isVisible());
    saveScreen(window, QStringLiteral("ai_pane_empty_") + suffix());

    QTest::mouseClick(summarise, Qt::LeftButton);
    // Either sign shows that the click took effect. A quick answer may be finished before the
    // first look, and then isGenerating is already false again.
    ASSERT_TRUE(eventually([&] { return logic().isGenerating() || !logic().conversationTurns().isEmpty(); }));
    ASSERT_TRUE(eventually([&] {
        const auto turn = logic().latestAssistantMessage(AiWorkbenchMode::summary);
        return !logic().isGenerating() && turn && turn->result;
    }));
    settle();
    // The chat started with an empty conversation, so the one request gives exactly one bubble for
    // the user and one for the answer.
    ASSERT_EQ(bubbles(QStringLiteral("nuvra_chat-ai-assistant-bubble")).size(), 1);
    ASSERT_EQ(bubbles(QStringLiteral("nuvra_chat-ai-user-bubble")).size(), 1);
    saveScreen(window, QStringLiteral("ai_pane_summary_") + suffix());

    // A reply suggestion, put up for editing.
    ASSERT_TRUE(runTask(logic().generate(AiWorkbenchMode::reply)));
    // The turn is in the controller before the list has necessarily built its editor, so the wait
    // covers both.
    ASSERT_TRUE(eventually([&] {
        const auto turn = logic().latestEditableAssistantMessage();
        return turn && turn->result && window->findChild<QPlainTextEdit *>("nuvra_chat-suggested-reply-field");
    }));
    settle();
    auto *field = window->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-suggested-reply-field"));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->toPlainText(), logic().replyEditorText());
    EXPECT_FALSE(field->toPlainText().isEmpty());
    saveScreen(window, QStringLiteral("ai_pane_reply_") + suffix());

    // Typing into the suggestion and inserting it hands the edit over.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    field->setFocus();
    // With everything selected, the first key replaces the suggestion. Otherwise the typed words
    // would be mixed into it and the comparison below would not match.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("See you at the wall"));
    ASSERT_TRUE(eventually([&] { return logic().replyEditorText() == "See you at the wall"; }));
    // More than one reply button can carry this name, so all are collected and the last one that
    // is visible and enabled is clicked.
    const auto insert =
        field->window()->findChildren<QAbstractButton *>(QStringLiteral("nuvra_chat-reply-insert-button"));
    QAbstractButton *latestInsert = nullptr;
    for (auto *button : insert) {
        if (button->isVisible() && button->isEnabled())
            latestInsert = button;
    }
    ASSERT_TRUE(latestInsert);
    // Read before the click, so that the insert can be seen as a step of exactly one, say from 3
    // to 4.
    const qint64 revision = navHolder.value->composerDraftRevision;
    QTest::mouseClick(latestInsert, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return navHolder.value->composerDraftRevision == revision + 1; }));
    EXPECT_TRUE(notices.contains(QStringLiteral("Inserted into composer"))) << notices.join(u'|').toStdString();

    // A table: the schema is created, then an update is proposed and reviewed.
    ASSERT_TRUE(runTask(logic().generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually([&] {
        const auto turn = logic().latestAssistantMessage(AiWorkbenchMode::table);
        return turn && turn->result;
    }));
    settle();
    auto *create = window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-table-confirm-schema-button"));
    ASSERT_TRUE(create);
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return logic().selectedTable().has_value(); }));
    // The notice follows the stored table and the turn's new state.
    EXPECT_TRUE(eventually([&] { return notices.contains(QStringLiteral("Table created")); }))
        << notices.join(u'|').toStdString();
    // The demo's messages are dated relative to now: the new one is the newest.
    Json fresh = nuvra_chat::testing::messageJson(QStringLiteral("fresh-1"), logic().selectedChatId(), 0,
                                                  QStringLiteral("Who brings the second rope?"));
    fresh["timestamp"] = toStd(toIso8601(QDateTime::currentDateTimeUtc()));
    server.pushEvent(Json{{"type", "message"}, {"message", fresh}});
    // The pushed message has to be in the controller's list before the next table request, which
    // is meant to take it in.
    ASSERT_TRUE(eventually([&] {
        for (const auto &message : *controller->messages()) {
            if (message.id == "fresh-1")
                return true;
        }
        return false;
    }));
    // The same mode as before, but with a table selected the turn now carries a proposal to apply
    // instead of a schema to confirm.
    ASSERT_TRUE(runTask(logic().generate(AiWorkbenchMode::table)));
    ASSERT_TRUE(eventually([&] {
        return window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-table-apply-proposal-button")) &&
               !logic().latestAssistantMessage(AiWorkbenchMode::table)->tableProposalId.isEmpty();
    }));
    settle();
    saveScreen(window, QStringLiteral("ai_pane_table_proposal_") + suffix());
    auto *update = window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-table-apply-proposal-button"));
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        return logic().latestAssistantMessage(AiWorkbenchMode::table)->status == AiConversationStatus::applied;
    }));
    EXPECT_TRUE(eventually([&] { return notices.contains(QStringLiteral("Table updated")); }))
        << notices.join(u'|').toStdString();
    settle();
    saveScreen(window, QStringLiteral("ai_pane_table_applied_") + suffix());

    // A failure shows in its own bubble.
    backend->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                      {503, "application/json", R"({"error":"The service is busy"})", false, {}});
    // The task reports the 503 as false instead of throwing it at the test. The prepared reply has
    // to stay in place until the task has ended, which is why it is cleared only afterwards.
    EXPECT_FALSE(runTask(logic().generate(AiWorkbenchMode::general)));
    backend->clearReplies();
    ASSERT_TRUE(eventually([&] {
        // The failed request stays in the conversation as an assistant turn with its own status.
        const auto turn = logic().latestAssistantMessage(AiWorkbenchMode::general);
        return turn && turn->status == AiConversationStatus::failed;
    }));
    settle();
    auto *duration = window->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-duration-label"));
    ASSERT_TRUE(duration);
    EXPECT_TRUE(duration->isVisible());
    saveScreen(window, QStringLiteral("ai_pane_failure_") + suffix());
}

// Runs the whole flow twice, each time with a fresh fixture: index 0 is light, index 1 is dark.
INSTANTIATE_TEST_SUITE_P(Themes, AiPaneScreens, ::testing::Values(Brightness::Light, Brightness::Dark));

// A task started from the keyboard on the empty pane: its button goes with
// the empty view once the task runs, and the keyboard goes to the AI
// prompt's field, where the next letters are typed.
TEST_F(AiPaneView, SummariseFromTheEmptyPaneLeavesTheKeyboardInThePrompt)
{
    startWithDemoData(Brightness::Light);
    selectDemoChat(QStringLiteral("Climbing crew"));
    settle();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto *summarise = window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-ai-empty-action-summary"));
    ASSERT_TRUE(summarise && summarise->isVisible());
    summarise->setFocus(Qt::TabFocusReason);
    QTest::keyClick(summarise, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] {
        const auto turn = logic().latestAssistantMessage(AiWorkbenchMode::summary);
        return !logic().isGenerating() && turn && turn->result;
    }));
    auto *prompt = window->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-ai-prompt-field"));
    ASSERT_TRUE(prompt);
    // The focus may move only after the answer is in, so it is waited for; on failure the message
    // names the widget that holds it instead.
    EXPECT_TRUE(eventually([&] { return prompt->hasFocus(); }))
        << "the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    settle();
    saveScreen(window, QStringLiteral("ai_pane_keyboard_in_the_prompt_after_summarise"));
    // The keys go to whichever widget has the focus, not straight to the prompt, so the text lands
    // where a user's typing would.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("and then?"));
    EXPECT_EQ(prompt->toPlainText(), QStringLiteral("and then?"));
}

TEST_F(AiPaneView, TheHeaderShowsDetailsOnATapAndTheOutputDialogShowsTheRawAnswer)
{
    startWithDemoData(Brightness::Light);
    selectDemoChat(QStringLiteral("Climbing crew"));
    ASSERT_TRUE(runTask(logic().generate(AiWorkbenchMode::general)));
    ASSERT_TRUE(eventually([&] {
        const auto turn = logic().latestAssistantMessage(AiWorkbenchMode::general);
        return turn && turn->result && !bubbles(QStringLiteral("nuvra_chat-ai-assistant-bubble")).isEmpty();
    }));
    settle();
    auto *bubble = bubbles(QStringLiteral("nuvra_chat-ai-assistant-bubble")).first();
    const int collapsed = bubble->height();
    // The point is counted from the bubble's top left corner and lands in its header. Without it
    // the click would go to the middle of the bubble.
    QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(20, 18));
    settle();
    // Looked up again, since the tap may have replaced the widget.
    bubble = bubbles(QStringLiteral("nuvra_chat-ai-assistant-bubble")).first();
    EXPECT_GE(bubble->height(), collapsed);
    saveScreen(window, QStringLiteral("ai_pane_header_expanded"));

    // The raw answer in its dialog.
    const QString raw = QStringLiteral("{\"content\":\"raw\"}");
    // The task is started without waiting for its end, because the steps below need the dialog
    // open and close it themselves.
    detach(paneView->showOutputDialog(raw));
    // Turns null by itself if the dialog's widget is deleted, which lets the last check read it
    // after closing.
    QPointer<QWidget> content;
    ASSERT_TRUE(eventually([&] {
        content = window->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-dialog-text"));
        return content && content->isVisible();
    }));
    EXPECT_EQ(content->property("text").toString(), raw);
    settle();
    saveScreen(window, QStringLiteral("ai_pane_output_dialog"));
    OverlayHost::close(content);
    // Deleted or merely hidden both count as closed.
    ASSERT_TRUE(eventually([&] { return !content || !content->isVisible(); }));
}

} // namespace
