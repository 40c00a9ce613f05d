// The maintained-table views installed in a real AI pane over the fake
// sidecar, the demo backend and an encrypted cache: the pane's table cards,
// and the editor page opened from the pane storing into the cache.

#include "../ai_pane/ai_pane_fixture.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_maintained_table_card.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_controller.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_launcher.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_page.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "support/nuvra_chat_screen_support.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QTest>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;

namespace
{

class TablesInAiPane : public nuvra_chat::testing::AiPaneTest
{
protected:
    void TearDown() override
    {
        delete window;
        setAiTableCardFactory({});
        AiPaneTest::TearDown();
    }

    // The pane in a window the size of the app's, with the table views
    // installed the way the app installs them, and Anna's chat selected.
    void startPane()
    {
        useTestTheme();
        start();
        pane.reset(); // the view below brings its own controller
        window = new QWidget;
        window->resize(900, 700);
        paneView = new AnalysisPane(services(true), window);
        paneView->setGeometry(window->rect());
        installMaintainedTableViews(*paneView);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        std::optional<NuvraChatChat> chat;
        for (const auto &candidate : *controller->chats()) {
            if (candidate.id == anna)
                chat = candidate;
        }
        ASSERT_TRUE(chat);
        runTask(controller->selectChat(chat));
        ASSERT_TRUE(eventually([&] {
            return logic().selectedChatId() == anna && !controller->isHydratingSelectedMessages() &&
                   !logic().conversationLoading();
        }));
    }

    AnalysisPaneController &logic() { return paneView->controller(); }

    MaintainedTableEditorPage *openedPage()
    {
        MaintainedTableEditorPage *page = nullptr;
        EXPECT_TRUE(eventually([&] { return (page = window->findChild<MaintainedTableEditorPage *>()) != nullptr; }));
        // Screens show the page once it has faded in.
        EXPECT_TRUE(
            eventually([&] { return OverlayHost::layerOf(page) && OverlayHost::layerOf(page)->presence() == 1.0; }));
        return page;
    }

    bool pageClosed()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChild<MaintainedTableEditorPage *>() == nullptr;
    }

    QWidget *window = nullptr;
    AnalysisPane *paneView = nullptr;
};

TEST_F(TablesInAiPane, TablesInAnswersShowAsTheReadOnlyCard)
{
    startPane();
    const NuvraChatAiTable table{{"Item", "Qty"}, {{{"Item", "Rope"}, {"Qty", "2"}}}};
    std::unique_ptr<QWidget> card(makeAiTableCard(table, nullptr));
    auto *maintained = qobject_cast<MaintainedTableCard *>(card.get());
    ASSERT_TRUE(maintained);
    EXPECT_EQ(maintained->table(), table);

    // An answer's markdown table is lifted into the same card.
    AiMarkdownBody body(
        "Packing list:\n\n| Item | Qty |\n|---|---|\n| Rope | 2 |\n",
        [](const AppTheme &theme) {
            return TextStyle{theme.text.bodyMedium.font, theme.colors.onSurface, 1.45};
        },
        "answer");
    EXPECT_EQ(body.findChildren<MaintainedTableCard *>().size(), 1);
}

TEST_F(TablesInAiPane, TheEditorOpensFromThePaneAndStoresIntoTheCache)
{
    startPane();
    // No table is selected: the pane opens a new one.
    detach(logic().openTableContextSurface(), "open the table editor");
    auto *page = openedPage();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->currentTable());
    auto *grid = page->grid();
    ASSERT_TRUE(eventually([&] { return page->controller()->canExport(); }));

    // Typed through the grid's keyboard: the column name, then a row.
    grid->addRowsAndColumns(1, 0);
    auto *canvas = grid->canvas();
    canvas->setFocus();
    canvas->setActiveCell({1, 0}); // the header row, below the one row
    QTest::keyClick(canvas, Qt::Key_F2);
    ASSERT_TRUE(canvas->field());
    canvas->field()->selectAll();
    QTest::keyClicks(canvas->field(), "Gear");
    QTest::keyClick(canvas->field(), Qt::Key_Return);
    QTest::keyClick(canvas, Qt::Key_Up);
    QTest::keyClicks(canvas, "Tent");
    QTest::keyClick(canvas->field(), Qt::Key_Return);
    page->grid()->updateMetadataFromController("Trip", "What we bring");
    drainEvents(50);
    saveScreen(window, "tables_pane_editor_new_table");

    // Back stores the table, selects it in the pane and closes the page.
    auto *back = page->findChild<AppActionButton *>("nuvra_chat-table-page-back-button");
    ASSERT_TRUE(back);
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return pageClosed(); }));
    ASSERT_TRUE(eventually([&] { return logic().selectedTable().has_value(); }));
    const auto stored = runTask(tables->loadTable(logic().selectedTable()->id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Trip");
    EXPECT_EQ(stored->description, "What we bring");
    ASSERT_EQ(stored->columns.size(), 1);
    EXPECT_EQ(stored->columns[0].label, "Gear");
    ASSERT_EQ(stored->rows.size(), 1);
    EXPECT_EQ(stored->rows[0].cells.value(stored->columns[0].key), "Tent");

    // Opened again by name, the page edits that table; deleting it from the
    // name sheet asks through the pane and closes the page.
    // The open looks the name up in the pane's list of the chat's tables:
    // wait for the list to hold the stored table under its stored name, not
    // merely for a table (a list read between two saves holds an older one).
    const auto listed = [&] {
        QStringList names;
        for (const auto &item : logic().tableInventory())
            names << item.id + QLatin1Char('=') + item.name;
        return names;
    };
    ASSERT_TRUE(eventually([&] { return listed() == QStringList{stored->id + QStringLiteral("=Trip")}; }))
        << listed().join(u',').toStdString();
    // Opening by name gives up when the selected chat changes during the
    // table's load or no table has the name: what the pane held when it was
    // asked is said, should the page not come.
    const std::string asked =
        "selected chat " + logic().selectedChatId().toStdString() + ", tables " + listed().join(u',').toStdString();
    SnackBarCenter::instance().dismiss();
    detach(logic().openMaintainedTableByName("trip"), "open by name");
    page = openedPage();
    ASSERT_TRUE(page && page->currentTable())
        << "asked with " << asked << "; now selected chat " << logic().selectedChatId().toStdString() << ", tables "
        << listed().join(u',').toStdString() << ", notice \"" << lastNotice().toStdString() << "\"";
    EXPECT_EQ(page->currentTable()->id, stored->id);
    EXPECT_EQ(page->grid()->draft().rows[0].text(stored->columns[0].key), "Tent");
    saveScreen(window, "tables_pane_editor_stored_table");
    detach(detail::discardResult(page->deleteTable(*page->currentTable())), "delete");
    AppActionButton *confirm = nullptr;
    ASSERT_TRUE(eventually([&] {
        return (confirm = window->findChild<AppActionButton *>("nuvra_chat-table-editor-confirm-destructive-button")) !=
               nullptr;
    }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return pageClosed(); }));
    EXPECT_FALSE(runTask(tables->loadTable(stored->id)));
    ASSERT_TRUE(eventually([&] { return !logic().selectedTable() && logic().tableInventory().isEmpty(); }));
}

TEST_F(TablesInAiPane, AnEditorLeftOpenWhenThePaneGoesStoresWhatWasTypedAndCloses)
{
    startPane();
    detach(logic().openTableContextSurface(), "open the table editor");
    auto *page = openedPage();
    ASSERT_TRUE(page);
    page->grid()->setColumnLabel("field_1", "Typed before quitting");
    // The app retires the pane (quitting, another endpoint) with the page open.
    delete paneView;
    paneView = nullptr;
    ASSERT_TRUE(eventually([&] { return pageClosed(); }));
    ASSERT_TRUE(eventually([&] { return runTask(tables->loadTableInventoryForChat(anna)).size() == 1; }));
    const auto item = runTask(tables->loadTableInventoryForChat(anna)).front();
    const auto stored = runTask(tables->loadTable(item.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->columns[0].label, "Typed before quitting");
}

TEST_F(TablesInAiPane, AnEditorLeftWithABlankColumnNameStoresItsEditsUnderTheColumnsKey)
{
    startPane();
    detach(logic().openTableContextSurface(), "open the table editor");
    auto *page = openedPage();
    ASSERT_TRUE(page);
    auto *grid = page->grid();
    grid->setColumnLabel("field_1", "Item");
    if (grid->draft().rows.isEmpty())
        grid->addRowsAndColumns(1, 0);
    ASSERT_TRUE(runTask(page->controller()->flush())) << "a good save first";
    ASSERT_TRUE(eventually([&] { return runTask(tables->loadTableInventoryForChat(anna)).size() == 1; }));
    const QString tableId = runTask(tables->loadTableInventoryForChat(anna)).front().id;

    // Then a cell, and the column's name emptied, and the pane goes.
    grid->setCellText(grid->draft().rows[0].rowKey, "field_1", "Tent");
    grid->setColumnLabel("field_1", "  ");
    delete paneView;
    paneView = nullptr;
    ASSERT_TRUE(eventually([&] { return pageClosed(); }));
    ASSERT_TRUE(eventually([&] {
        const auto stored = runTask(tables->loadTable(tableId));
        return stored && !stored->rows.isEmpty() && stored->rows[0].cells.value("field_1") == "Tent";
    })) << "the edits since the last save are kept";
    const auto stored = runTask(tables->loadTable(tableId));
    ASSERT_EQ(stored->columns.size(), 1);
    EXPECT_EQ(stored->columns[0].label, "field_1") << "a blank name is stored as the column's key";
}

TEST_F(TablesInAiPane, ATableAnswerWithoutAProposalShowsItsText)
{
    startPane();
    Json json = Json::object();
    json["markdown"] = "Which messages should the table count?";
    const NuvraChatAiResult result = NuvraChatAiResult::fromJson(json);
    const auto user =
        runTask(nav->appendAiWorkbenchUserMessage(anna, NuvraChatNavAiMode::table, {}, QStringLiteral("A table")));
    ASSERT_TRUE(user);
    const auto pending =
        runTask(nav->appendPendingAiWorkbenchAssistant(anna, std::nullopt, NuvraChatNavAiMode::table, user->id));
    ASSERT_TRUE(pending);
    runTask(nav->completeAiWorkbenchAssistant(pending->id, aiResultToPersistedJson(result)));
    ASSERT_TRUE(eventually([&] {
        for (auto *text : window->findChildren<AiMarkdownText *>()) {
            if (text->isVisible() && text->markdown().contains("Which messages should the table count?"))
                return true;
        }
        return false;
    })) << "the answer's text, not an empty bubble";
    drainEvents(150);
    saveScreen(window, "tables_pane_answer_without_proposal");
}

TEST_F(TablesInAiPane, ABlankColumnNameIsRefusedWithThePanesMessage)
{
    startPane();
    detach(logic().openTableContextSurface(), "open the table editor");
    auto *page = openedPage();
    ASSERT_TRUE(page);
    QPointer<MaintainedTableEditorPage> guard = page;
    page->grid()->setColumnLabel("field_1", "  ");
    EXPECT_FALSE(runTask(page->close()));
    EXPECT_EQ(lastNotice(), "Column name cannot be empty");
    EXPECT_TRUE(guard);
    EXPECT_TRUE(runTask(tables->loadTableInventoryForChat(anna)).empty());
}

} // namespace
