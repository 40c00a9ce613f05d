/*
 * Drives the table editor from its small helper functions up to the whole page in a window. The
 * fixture opens either a bare grid or a full page, and both hand their drafts to a fake store that
 * can hold, refuse or accept a save. An edit changes the grid's draft at once while saving follows
 * later, so tests read the draft directly but wait for the store. Teardown tests destroy the
 * window and then look at the store alone. The last tests render the canvas to images and compare
 * pixels, to show that partial repaints and scrolling lose nothing.
 */
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_flow_table_widgets.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_controller.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_page.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_sheets.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_share_service.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;
using Kind = MaintainedTableInlineEditor::HandleKind;

namespace
{

// Texts and keys give their position away: row 1, column 2 has the keys "r1" and "c2", the text
// "v12" and the header "Col 2". With zero columns the rows are still made, but without cells.
NuvraChatMaintainedTable storedTable(int rows = 3, int columns = 3)
{
    NuvraChatMaintainedTable table;
    table.id = "t1";
    table.chatId = "chat-1";
    table.name = "Stock";
    for (int c = 0; c < columns; ++c)
        table.columns.append({QStringLiteral("c%1").arg(c), QStringLiteral("Col %1").arg(c), c * 1000.0});
    for (int r = 0; r < rows; ++r) {
        NuvraChatTableRow row{QStringLiteral("r%1").arg(r), {}, r * 1000.0};
        for (int c = 0; c < columns; ++c)
            row.cells.insert(QStringLiteral("c%1").arg(c), QStringLiteral("v%1%2").arg(r).arg(c));
        table.rows.append(row);
    }
    return table;
}

// A storage behind the editor: records every draft it is given, and can be
// held so a save stays in flight while the test edits.
struct FakeStore {
    // Accepted drafts, oldest first. A refused or invalid draft leaves no entry, and a held one
    // enters only after its release.
    QList<TableEditorDraft> saved;
    // Counts the saves that came without an existing table and numbers their ids, "new-1" first. A
    // value of 1 after two saves shows that the second one updated the first one's table.
    int created = 0;
    // Read once when a save starts. Clearing it later does not let a waiting save go; completing
    // the release does that.
    bool hold = false;
    // Gets a value when a held save has arrived, which is what the tests wait for. It keeps that
    // value after the save has finished.
    std::optional<Completion<bool>> release;
    // Looked at after the wait, so it also applies to a save that was held before it was set.
    bool refuse = false;

    // Both arguments are taken by value, so they live in the coroutine's frame and last through
    // the wait even when the caller has moved on.
    QCoro::Task<std::optional<NuvraChatMaintainedTable>> store(TableEditorDraft draft,
                                                               std::optional<NuvraChatMaintainedTable> current)
    {
        if (hold) {
            release.emplace();
            // A copy of its own, which completing the release also wakes. A later held save
            // replaces the member, and this one must go on waiting for the completion it started
            // with.
            const Completion<bool> wait = *release;
            co_await wait.wait();
        }
        if (refuse || draft.validationError())
            co_return std::nullopt;
        saved.append(draft);
        NuvraChatMaintainedTable table;
        // An update keeps the id of the table it was given; a first save gets a new one.
        table.id = current ? current->id : QStringLiteral("new-%1").arg(++created);
        table.chatId = draft.chatId;
        // The answer is built from the snapshot while the list above keeps the raw draft, so tests
        // can compare what was typed with the form it is stored in.
        const auto snapshot = draft.toSnapshot();
        table.name = snapshot.name;
        table.description = snapshot.description;
        table.columns = snapshot.columns;
        table.rows = snapshot.rows;
        co_return table;
    }
};

// The reasons of the focus-out events a widget got.
struct FocusOutReasons : QObject {
    QList<Qt::FocusReason> seen;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::FocusOut)
            seen.append(static_cast<QFocusEvent *>(event)->reason());
        // The event is passed on, so watching the widget does not change how it reacts.
        return false;
    }
};

// One window per test, with a store that outlasts a reset of that window in the middle of a test.
// A test calls either makeGrid or openPage to fill the window and then works through the returned
// widget.
class TableEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        window = std::make_unique<QWidget>();
        window->resize(1100, 900);
        new CustomSnackBarOverlay(window.get());
    }

    // Puts a bare grid into the window without a page around it. It gives the window its layout,
    // so a test calls it once.
    MaintainedTableInlineEditor *makeGrid(std::optional<NuvraChatMaintainedTable> table)
    {
        controller = new MaintainedTableEditorController("n", "", window.get());
        auto *layout = new QVBoxLayout(window.get());
        // The store gets no current table here, so each save of a bare grid counts as a creation.
        // The creation count therefore means something only in the page tests.
        grid = new MaintainedTableInlineEditor(
            table, "chat-1", [this](TableEditorDraft d) { return store.store(std::move(d), std::nullopt); },
            controller);
        layout->addWidget(grid);
        window->show();
        window->activateWindow();
        // The fatal ASSERT macros work only in functions that return void, so a failure here is
        // recorded and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return grid;
    }

    // Opens the full page and returns once it has faded in. The page is found by its type, so a
    // test that opens a second one first has to wait until the earlier page is gone.
    MaintainedTableEditorPage *openPage(std::optional<NuvraChatMaintainedTable> table)
    {
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Opening gives a task, which is detached so that the test can work with the page while it
        // is open.
        detach(MaintainedTableEditorPage::open(
                   window.get(), std::move(table), "chat-1",
                   [this](TableEditorDraft d, std::optional<NuvraChatMaintainedTable> c) {
                       return store.store(std::move(d), std::move(c));
                   },
                   [this](NuvraChatMaintainedTable) -> QCoro::Task<bool> {
                       // Stands in for the owner's deletion: it counts the request and agrees to
                       // it.
                       ++deletes;
                       co_return true;
                   }),
               "test page");
        MaintainedTableEditorPage *page = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (page = window->findChild<MaintainedTableEditorPage *>()) != nullptr; }));
        // Screens show the page once it has faded in.
        EXPECT_TRUE(
            waitUntil([&] { return OverlayHost::layerOf(page) && OverlayHost::layerOf(page)->presence() == 1.0; }));
        return page;
    }

    // The message of the bar now showing, or an empty string when there is none, so a comparison
    // fails plainly instead of reading an empty value.
    static QString snack()
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }

    std::unique_ptr<QWidget> window;
    FakeStore store;
    int deletes = 0;
    // Both pointers refer to objects that belong to the window, so they must not be used after the
    // window has been reset.
    MaintainedTableEditorController *controller = nullptr;
    MaintainedTableInlineEditor *grid = nullptr;
};

} // namespace

TEST(TableAddCount, ParsesAsATable)
{
    // Surrounding spaces are accepted, and whatever is not a positive number counts as 0. Large
    // numbers are cut to 99, including one too long for an integer type, which a plain conversion
    // would report as 0.
    const QList<std::pair<QString, int>> cases = {{"1", 1},  {" 7 ", 7},  {"", 0},    {"abc", 0},
                                                  {"-3", 0}, {"250", 99}, {"99", 99}, {"99999999999999999999", 99}};
    for (const auto &[text, count] : cases)
        EXPECT_EQ(parseTableAddCount(text), count) << text.toStdString();
}

TEST(TableDragVisual, FollowsAlongAndFadesAcross)
{
    using Axis = MaintainedTableInlineEditor::DragAxis;
    // Along its own axis a handle shows the travel not yet used up by moves, limited to 56 for a
    // column and 42 for a row. Across, it follows for up to 58 and fades by 1 - distance / 58, but
    // not below 0.62: a distance of 14.5 gives 0.75, while 29 would give 0.5 and is raised to
    // 0.62.
    const struct {
        Kind kind;
        QPointF travel;
        Axis axis;
        // The part of the travel already spent on moving past neighbours: with 112 of 120
        // committed, the handle is drawn 8 off its new place.
        double committed;
        QPointF shift;
        double opacity;
    } cases[] = {
        {Kind::Column, {10, 5}, Axis::None, 0, {0, 0}, 1},
        {Kind::Column, {120, 3}, Axis::Horizontal, 112, {8, 0}, 1},
        {Kind::Column, {100, 0}, Axis::Horizontal, 0, {56, 0}, 1}, // at the last place
        {Kind::Column, {5, 60}, Axis::Vertical, 0, {0, 58}, 0.62},
        {Kind::Column, {5, -29}, Axis::Vertical, 0, {0, -29}, 0.62},
        {Kind::Column, {5, -14.5}, Axis::Vertical, 0, {0, -14.5}, 0.75},
        {Kind::Row, {0, -50}, Axis::Vertical, 0, {0, -42}, 1},
        {Kind::Row, {58, 9}, Axis::Horizontal, 0, {58, 0}, 0.62},
    };
    for (const auto &c : cases) {
        const auto visual = tableDragVisual(c.kind, {"k", c.travel, c.axis, c.committed, false});
        EXPECT_EQ(visual.shift, c.shift) << c.travel.x() << "," << c.travel.y();
        EXPECT_DOUBLE_EQ(visual.opacity, c.opacity) << c.travel.x() << "," << c.travel.y();
    }
}

TEST_F(TableEditorTest, TheKeyboardMovesEditsCancelsAndTabsLikeASpreadsheet)
{
    makeGrid(storedTable());
    auto *canvas = grid->canvas();
    canvas->setFocus();
    ASSERT_TRUE(waitUntil([&] { return canvas->hasFocus(); }));
    // A known starting point for the arrow keys. Positions are written as row, then column.
    canvas->setActiveCell({0, 0});

    QTest::keyClick(canvas, Qt::Key_Right);
    QTest::keyClick(canvas, Qt::Key_Down);
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{1, 1}));
    // Tab steps one column to the right in the same row and leaves the focus in the grid.
    QTest::keyClick(canvas, Qt::Key_Tab);
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{1, 2}));
    QTest::keyClick(canvas, Qt::Key_Right); // the last column stays
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{1, 2}));

    // Enter edits; typing changes the draft as typed; Enter commits and moves down.
    QTest::keyClick(canvas, Qt::Key_Return);
    // The field exists only while a cell is being edited, so its presence is how these tests tell
    // editing from moving.
    ASSERT_TRUE(canvas->field());
    // The field's name is made of the row key and the column key, which shows that the right cell
    // was opened.
    EXPECT_EQ(canvas->field()->objectName(), "nuvra_chat-table-inline-cell-r1-c2");
    QTest::keyClicks(canvas->field(), " x");
    // Enter opened the field with the old text in it and the cursor at its end, so the typed " x"
    // follows "v12".
    EXPECT_EQ(grid->draft().rows[1].text("c2"), "v12 x");
    saveScreen(window.get(), "tables_grid_editing");
    QTest::keyClick(canvas->field(), Qt::Key_Return);
    EXPECT_FALSE(canvas->field());
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{2, 2}));

    // F2 edits; Escape restores the text the edit started with.
    QTest::keyClick(canvas, Qt::Key_F2);
    ASSERT_TRUE(canvas->field());
    QTest::keyClicks(canvas->field(), "zzz");
    EXPECT_EQ(grid->draft().rows[2].text("c2"), "v22zzz");
    QTest::keyClick(canvas->field(), Qt::Key_Escape);
    EXPECT_FALSE(canvas->field());
    EXPECT_EQ(grid->draft().rows[2].text("c2"), "v22");

    // Typing starts an edit that replaces the cell's text; Tab in the field
    // commits and moves right; the header row is the last row of the grid.
    QTest::keyClick(canvas, Qt::Key_Down);
    // With three data rows at 0 to 2, index 3 is the header row.
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{3, 2}));
    QTest::keyClick(canvas, Qt::Key_Left);
    QTest::keyClicks(canvas, "!");
    ASSERT_TRUE(canvas->field());
    EXPECT_EQ(canvas->field()->objectName(), "nuvra_chat-table-inline-field-label-c1");
    // The old label "Col 1" is gone: a typed character replaces the text, unlike Enter and F2,
    // which keep it.
    EXPECT_EQ(grid->draft().columns[1].label, "!");
    QTest::keyClick(canvas->field(), Qt::Key_Tab);
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{3, 2}));
    saveScreen(window.get(), "tables_grid_header_active");

    // Everything typed reaches the store.
    ASSERT_TRUE(waitUntil([&] { return !grid->isDirty() && !store.saved.isEmpty(); }));
    EXPECT_EQ(store.saved.last().rows[1].text("c2"), "v12 x");
    EXPECT_EQ(store.saved.last().columns[1].label, "!");
}

// What the handles and the add button do, without a mouse.
TEST_F(TableEditorTest, TheKeyboardMovesAddsAndDeletesRowsAndColumns)
{
    makeGrid(storedTable(3, 3));
    auto *canvas = grid->canvas();
    canvas->setFocus();
    ASSERT_TRUE(waitUntil([&] { return canvas->hasFocus(); }));
    canvas->setActiveCell({0, 0});
    // Compares keys and not texts, so the check shows that the rows themselves changed places.
    const auto rowOrder = [&] {
        QStringList keys;
        for (const auto &row : grid->draft().rows)
            keys << row.rowKey;
        return keys;
    };
    const auto columnOrder = [&] {
        QStringList keys;
        for (const auto &column : grid->draft().columns)
            keys << column.key;
        return keys;
    };

    // Typed on a cell, a word replaces its text, also while the keys still
    // reach the grid; Escape brings the text back.
    QTest::keyClicks(canvas, "Tent");
    ASSERT_TRUE(canvas->field());
    // All four letters were sent to the canvas although the first one already opened the field, so
    // the canvas has to hand the others on.
    EXPECT_EQ(grid->draft().rows[0].text("c0"), "Tent");
    QTest::keyClick(canvas->field(), Qt::Key_Escape);
    EXPECT_EQ(grid->draft().rows[0].text("c0"), "v00");
    // The field that had the focus is gone, and the next shortcuts are meant for the grid.
    canvas->setFocus();
    ASSERT_TRUE(waitUntil([&] { return canvas->hasFocus(); }));

    // Alt and an arrow move the active row or column; the active cell follows.
    QTest::keyClick(canvas, Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(rowOrder(), (QStringList{"r1", "r0", "r2"}));
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{1, 0}));
    QTest::keyClick(canvas, Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(columnOrder(), (QStringList{"c1", "c0", "c2"}));
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{1, 1}));
    QTest::keyClick(canvas, Qt::Key_Up, Qt::AltModifier);
    QTest::keyClick(canvas, Qt::Key_Up, Qt::AltModifier); // the first row stays
    EXPECT_EQ(rowOrder(), (QStringList{"r0", "r1", "r2"}));
    // The row index fell back to 0, while the column stays at 1 from the column move before.
    EXPECT_EQ(canvas->activeCell(), (InlineGridCanvas::CellPos{0, 1}));
    // The rows are back in their first order, but the columns still stand as c1, c0, c2.
    EXPECT_TRUE(grid->isDirty());

    // Control and Delete delete the active row after the same question.
    QTest::keyClick(canvas, Qt::Key_Delete, Qt::ControlModifier);
    AppActionButton *confirm = nullptr;
    // The question is built through the event loop, so its button is polled for.
    ASSERT_TRUE(waitUntil([&] {
        return (confirm = window->findChild<AppActionButton *>("nuvra_chat-table-editor-confirm-destructive-button")) !=
               nullptr;
    }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return grid->draft().rows.size() == 2; }));
    // The active cell was in row 0, so r0 is the row that went.
    EXPECT_EQ(rowOrder(), (QStringList{"r1", "r2"}));

    // Insert opens the add sheet.
    canvas->setFocus();
    // The dialog had taken the focus, and Insert has to reach the canvas.
    ASSERT_TRUE(waitUntil([&] { return canvas->hasFocus(); }));
    QTest::keyClick(canvas, Qt::Key_Insert);
    EXPECT_TRUE(waitUntil([&] { return window->findChild<TableAddItemsSheet *>() != nullptr; }));
}

TEST_F(TableEditorTest, AnEditSurvivesAMenuAndAnotherWindowButEndsWhenTheFocusMovesOn)
{
    makeGrid(storedTable());
    // A second widget that can take the focus in the same window, needed for the real focus change
    // at the end.
    auto *elsewhereInWindow = new QLineEdit(window.get());
    window->layout()->addWidget(elsewhereInWindow);
    auto *canvas = grid->canvas();
    canvas->setFocus();
    ASSERT_TRUE(waitUntil([&] { return canvas->hasFocus(); }));
    canvas->setActiveCell({0, 0});
    QTest::keyClick(canvas, Qt::Key_F2);
    // The guarded pointer turns null when the field is deleted, so the checks below can tell a
    // field that lived on from a new one.
    QPointer<TableInlineTextField> field = canvas->field();
    ASSERT_TRUE(field);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, " a");

    // A menu over the field, as its context menu (Paste, Undo, Select All).
    FocusOutReasons reasons;
    field->installEventFilter(&reasons);
    QMenu menu(field);
    menu.addAction(QStringLiteral("Paste"));
    menu.popup(field->mapToGlobal(QPoint(4, 4)));
    // Waits until the field has really been told that it lost the focus to a popup. Without that
    // event the edit would survive for a trivial reason.
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible() && reasons.seen.contains(Qt::PopupFocusReason); }));
    EXPECT_TRUE(field && canvas->field() == field.data()) << "the edit goes on under the menu";
    saveScreen(window.get(), "tables_grid_edit_under_menu");
    menu.close();
    // Closing the menu has to give the focus back to the same field before more is typed.
    ASSERT_TRUE(waitUntil([&] { return field && field->hasFocus(); }));
    QTest::keyClicks(field, "b");
    // The "b" lands right after the " a", so the text and the cursor both came through the menu.
    EXPECT_EQ(grid->draft().rows[0].text("c0"), "v00 ab");

    // Another window takes the focus for a while.
    QWidget other;
    // A window of its own without a parent, so activating it takes the focus away from the whole
    // editor window.
    other.resize(200, 120);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(field && canvas->field() == field.data()) << "switching windows keeps the edit";
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // A real move of the focus ends the edit and keeps what was typed.
    elsewhereInWindow->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(waitUntil([&] { return !canvas->field(); }));
    EXPECT_EQ(grid->draft().rows[0].text("c0"), "v00 ab");
}

TEST_F(TableEditorTest, TheGridMeasuresAgainWhatAnEditChanged)
{
    // Twenty rows leave a row 18 that is too late to have a say in the column's width.
    makeGrid(storedTable(20, 2));
    auto *canvas = grid->canvas();
    // The size before any edit, the measure for all comparisons below.
    const QRect cell = canvas->cellRect(0, 0);
    const QString longText = QString("word ").repeated(40);

    // A long text in a late row wraps its row without widening the column;
    // in the first rows it widens the column too.
    grid->setCellText("r18", "c0", longText);
    EXPECT_EQ(canvas->cellRect(0, 0).width(), cell.width());
    EXPECT_GT(canvas->cellRect(18, 0).height(), cell.height());
    // The row above keeps its height, so the long text affects its own row alone.
    EXPECT_EQ(canvas->cellRect(17, 0).height(), cell.height());
    grid->setCellText("r0", "c0", longText);
    EXPECT_GT(canvas->cellRect(0, 0).width(), cell.width());
    EXPECT_GT(canvas->cellRect(0, 0).height(), cell.height());

    // Short again: both return.
    grid->setCellText("r0", "c0", "x");
    grid->setCellText("r18", "c0", "x");
    // Compares the whole rectangle and so catches a cell that has its old size but a shifted
    // position.
    EXPECT_EQ(canvas->cellRect(0, 0), cell);
    EXPECT_EQ(canvas->cellRect(18, 0).height(), cell.height());
    // A new column is measured and every row gets its cell.
    grid->addRowsAndColumns(0, 1);
    // The arguments are rows, then columns, so this added one column and no row. The last row is
    // checked below to show that the new column reaches all the way down.
    EXPECT_EQ(canvas->columnCount(), 3);
    EXPECT_FALSE(canvas->cellRect(19, 2).isEmpty());
}

TEST_F(TableEditorTest, ABurstOfEditsIsStoredOnceAndEditsDuringASaveStayDirty)
{
    makeGrid(storedTable());
    // Three edits without a return to the event loop, so the delayed save finds just the last
    // text.
    grid->setCellText("r0", "c0", "a");
    grid->setCellText("r0", "c0", "ab");
    grid->setCellText("r0", "c0", "abc");
    EXPECT_TRUE(controller->isDirty());
    ASSERT_TRUE(waitUntil([&] { return store.saved.size() == 1; }));
    // Keeps the event loop running for a while longer, which gives an unwanted second save the
    // time to show up.
    drainEvents(1200);
    EXPECT_EQ(store.saved.size(), 1);
    EXPECT_EQ(store.saved[0].rows[0].text("c0"), "abc");
    EXPECT_FALSE(grid->isDirty());
    // The controller mirrors the grid's state; both have to turn clean.
    EXPECT_FALSE(controller->isDirty());

    // A slow save: the edit made while it runs stays dirty and is stored by
    // the next save.
    store.hold = true;
    grid->setCellText("r1", "c1", "first");
    // Flushing starts the save without waiting for the delay. Its result is dropped, because the
    // test has to go on while the save is held.
    detach(detail::discardResult(grid->flushPendingSave()), "flush");
    // A value here means that the save has reached the store and is waiting there.
    ASSERT_TRUE(waitUntil([&] { return store.release.has_value(); }));
    EXPECT_TRUE(grid->isSaving());
    EXPECT_TRUE(controller->isSaving());
    grid->setCellText("r1", "c1", "second");
    // Cleared before the release, or the follow-up save would be held as well and the wait below
    // would time out.
    store.hold = false;
    store.release->complete(true);
    // One save from the burst, the held one and a follow-up that the grid starts by itself: nobody
    // flushes a second time here.
    ASSERT_TRUE(waitUntil([&] { return store.saved.size() == 3; }));
    // The held save still carries the text from when it began; the later edit did not reach into
    // it.
    EXPECT_EQ(store.saved[1].rows[1].text("c1"), "first");
    EXPECT_EQ(store.saved[2].rows[1].text("c1"), "second");
    ASSERT_TRUE(waitUntil([&] { return !grid->isDirty(); }));
}

TEST_F(TableEditorTest, AFailedSaveKeepsTheEditsAndSaysWhy)
{
    makeGrid(storedTable());
    grid->setCellText("r0", "c0", "kept");
    store.refuse = true;
    // Runs the save to its end. The store's empty answer has to come back as false, and the draft
    // has to stay as it was.
    EXPECT_FALSE(runTask(grid->flushPendingSave()));
    EXPECT_TRUE(grid->isDirty());
    EXPECT_EQ(grid->draft().rows[0].text("c0"), "kept");

    // A failing store shows its reason.
    auto *failing = new MaintainedTableInlineEditor(
        storedTable(), "chat-1",
        [](TableEditorDraft) -> QCoro::Task<std::optional<NuvraChatMaintainedTable>> {
            // The co_return after the throw is not reached, but it makes the lambda a coroutine,
            // so the error travels inside the task and not out of the call.
            throw NuvraChatError("disk full");
            co_return std::nullopt;
        },
        nullptr, window.get());
    failing->setCellText("r0", "c0", "x");
    EXPECT_FALSE(runTask(failing->flushPendingSave()));
    // The message joins a fixed beginning with the text of the store's error. This editor was
    // built without a controller, so the message does not depend on one.
    EXPECT_EQ(snack(), "Could not save table changes: disk full");
    EXPECT_TRUE(failing->isDirty());
}

TEST_F(TableEditorTest, HoldingAHandleReordersAlongAndArmsDeleteAcross)
{
    std::vector<HapticFeedback> haptics;
    // The list is declared before the sink and so outlives it, because the sink writes into the
    // list until the test ends.
    ScopedHapticSink sink([&](HapticFeedback f) { haptics.push_back(f); });
    makeGrid(storedTable(2, 4));
    // All positions below are offsets from this point. The handlers are called directly, so no
    // mouse event is involved.
    const QPointF down(100, 100);

    // Moving before the hold fires does nothing.
    grid->handlePress(Kind::Column, "c0", 1, down);
    grid->handleMove(Kind::Column, 1, down + QPointF(120, 0));
    // The move came before the hold fired, so there is no drag yet. It does not cancel the hold
    // either: the drag still starts a moment later.
    EXPECT_FALSE(grid->drag(Kind::Column));
    ASSERT_TRUE(waitUntil([&] { return grid->drag(Kind::Column).has_value(); }));
    EXPECT_EQ(haptics.front(), HapticFeedback::SelectionClick);
    // The same move again, this time during the drag: 120 px carry c0 past c1 and c2.
    grid->handleMove(Kind::Column, 1, down + QPointF(120, 0));
    QStringList order;
    for (const auto &c : grid->draft().columns)
        order.append(c.key);
    EXPECT_EQ(order, (QStringList{"c1", "c2", "c0", "c3"}));
    // A horizontal drag never arms delete, whatever comes later.
    grid->handleMove(Kind::Column, 1, down + QPointF(120, 200));
    // The drag has settled on its horizontal axis. The 200 px downwards would be far more than
    // enough to arm a delete if the axis could still change.
    EXPECT_FALSE(grid->drag(Kind::Column)->deleteArmed);
    saveScreen(window.get(), "tables_grid_column_dragged");
    grid->handleRelease(Kind::Column, 1, down + QPointF(120, 200));
    // Releasing clears the drag state, while the new order stays in the draft and makes it dirty.
    EXPECT_FALSE(grid->drag(Kind::Column));
    EXPECT_TRUE(grid->isDirty());

    // Across the table: armed at 58 px; releasing asks first.
    grid->handlePress(Kind::Row, "r0", 2, down);
    ASSERT_TRUE(waitUntil([&] { return grid->drag(Kind::Row).has_value(); }));
    // 60 px sideways is just over the 58 needed. For a row sideways is across, for a column it
    // would be along.
    grid->handleMove(Kind::Row, 2, down + QPointF(60, 0));
    EXPECT_TRUE(grid->drag(Kind::Row)->deleteArmed);
    EXPECT_EQ(haptics.back(), HapticFeedback::MediumImpact);
    // The armed handle shows red where it was, inside the grid.
    const auto redIn = [&](const QRect &rect) {
        const QImage image = grid->canvas()->grab().toImage();
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor colour = image.pixelColor(x, y);
                if (colour.red() > colour.green() + 50 && colour.red() > colour.blue() + 50)
                    return true;
            }
        }
        return false;
    };
    // The index is used to find the handle, so the dragged row must really stand at index 0.
    ASSERT_EQ(grid->canvas()->rowAt(0).rowKey, "r0");
    // Checked before the pixels are read, since a handle outside the canvas would not be in the
    // grabbed image.
    EXPECT_TRUE(grid->canvas()->rect().contains(grid->canvas()->rowHandleRect(0)));
    EXPECT_TRUE(redIn(grid->canvas()->rowHandleRect(0)));
    saveScreen(window.get(), "tables_grid_row_delete_armed");
    // Letting go of an armed handle deletes nothing yet; the row goes only when the question is
    // confirmed.
    grid->handleRelease(Kind::Row, 2, down + QPointF(60, 0));
    AppActionButton *confirm = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        return (confirm = window->findChild<AppActionButton *>("nuvra_chat-table-editor-confirm-destructive-button")) !=
               nullptr;
    }));
    // Waits for the fade to end, so the picture and the click both meet the finished dialog.
    ASSERT_TRUE(waitUntil([&] { return OverlayHost::layerOf(confirm)->presence() == 1.0; }));
    saveScreen(window.get(), "tables_grid_delete_row_dialog");
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return grid->draft().rows.size() == 1; }));
    EXPECT_EQ(grid->draft().rows[0].rowKey, "r1");

    // A quick tap shows the hint.
    grid->handlePress(Kind::Row, "r1", 3, down);
    // Released at once and after 3 px of travel, before the hold could fire: this is a tap, and it
    // explains the gesture in place of doing something.
    grid->handleRelease(Kind::Row, 3, down + QPointF(3, 3));
    EXPECT_EQ(snack(), "Hold, move up and down to reorder or move left and right to delete this row.");
}

TEST_F(TableEditorTest, TheOnlyColumnIsNeverDeleted)
{
    makeGrid(storedTable(1, 1));
    // The task runs to its end without anyone answering a question, so the refusal has to come
    // before the dialog would open.
    runTask(grid->deleteColumn("c0"));
    EXPECT_EQ(snack(), "Keep at least one column in the table.");
    EXPECT_EQ(grid->draft().columns.size(), 1);
    EXPECT_FALSE(window->findChild<AppActionButton *>("nuvra_chat-table-editor-confirm-destructive-button"));
}

TEST_F(TableEditorTest, ATableWithoutColumnsShowsOnlyTheBanner)
{
    // Two rows but no column: rows alone do not make a grid that can be shown.
    auto *page = openPage(storedTable(2, 0));
    // From here on the fixture's pointer means the page's own grid, as no bare grid was made.
    grid = page->grid();
    EXPECT_FALSE(grid->viewport()->isVisible());
    auto *banner = grid->findChild<StatusBanner *>();
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->isVisible());
    saveScreen(window.get(), "tables_grid_no_columns");
    grid->showAddItemsSheet();
    // Something that must not appear cannot be waited for, so the event loop gets a short while in
    // which a sheet would open.
    drainEvents(100);
    EXPECT_FALSE(window->findChild<TableAddItemsSheet *>());
}

TEST_F(TableEditorTest, TheAddSheetStartsWithRowsOnAndAddsColumnsFirst)
{
    makeGrid(storedTable(1, 1));
    grid->showAddItemsSheet();
    TableAddItemsSheet *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = window->findChild<TableAddItemsSheet *>()) != nullptr; }));
    auto *rows = sheet->findChild<QCheckBox *>("nuvra_chat-table-add-rows-toggle");
    auto *columns = sheet->findChild<QCheckBox *>("nuvra_chat-table-add-columns-toggle");
    auto *columnsCount = sheet->findChild<QLineEdit *>("nuvra_chat-table-add-columns-count-field");
    EXPECT_TRUE(rows->isChecked());
    EXPECT_FALSE(columns->isChecked());
    // A count field can be edited only while its box is ticked.
    EXPECT_FALSE(columnsCount->isEnabled());
    EXPECT_EQ(sheet->rowsCount(), 1);
    rows->setChecked(false);
    // With both boxes off there is nothing to add, so the sheet must not offer it.
    EXPECT_FALSE(sheet->canAdd());
    columns->setChecked(true);
    columnsCount->setText("2");
    rows->setChecked(true);
    ASSERT_TRUE(waitUntil([&] { return OverlayHost::layerOf(sheet)->presence() == 1.0; }));
    saveScreen(window.get(), "tables_add_items_sheet");
    sheet->submit();
    // One column plus two makes three, and one row plus one makes two.
    ASSERT_TRUE(waitUntil([&] { return grid->draft().columns.size() == 3; }));
    EXPECT_EQ(grid->draft().rows.size(), 2);
    // The new row has a cell for a column added in the same step. That works because the columns
    // come first; a row made before them would lack it.
    EXPECT_TRUE(grid->draft().rows.last().cells.contains("field_3"));
}

TEST_F(TableEditorTest, ANewTablePageSavesOnceThenUpdatesWhatItCreated)
{
    // Opening without a table starts a new one, which has no id until its first save is answered.
    auto *page = openPage(std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->controller()->displayTitle(), "Untitled table");
    EXPECT_FALSE(page->controller()->isExporting());
    // Exporting becomes possible only after a moment, so it is waited for and not checked at once.
    ASSERT_TRUE(waitUntil([&] { return page->controller()->canExport(); }));
    saveScreen(window.get(), "tables_page_new");

    // Two saves in a row: the second waits for the first and updates the
    // table it created.
    store.hold = true;
    // No row has this key, so the call has to be ignored and must neither add a row nor fail.
    page->grid()->setCellText("missing", "field_1", "ignored");
    page->grid()->addRowsAndColumns(1, 0);
    detach(detail::discardResult(page->controller()->flush()), "flush");
    ASSERT_TRUE(waitUntil([&] { return store.release.has_value(); }));
    // Typed while the first save is held, so it can reach the store only with the second.
    page->grid()->setColumnLabel("field_1", "Item");
    store.hold = false;
    // Asked for while the first save is still waiting. The hold is already cleared, so this one
    // runs straight through as soon as its turn comes.
    detach(detail::discardResult(page->controller()->flush()), "second flush");
    store.release->complete(true);
    ASSERT_TRUE(waitUntil([&] { return store.saved.size() == 2; }));
    // The second save got the table that came back from the first and kept its id; starting too
    // early it would have had none and made a second table.
    EXPECT_EQ(store.created, 1);
    EXPECT_EQ(page->currentTable()->id, "new-1");
    EXPECT_EQ(store.saved[1].columns[0].label, "Item");
}

TEST_F(TableEditorTest, BackStaysOpenWhileEditsCannotBeStoredAndClosesOnceTheyAre)
{
    auto *page = openPage(storedTable());
    // Turns null when the page is deleted, which is how the test sees that the page has closed.
    QPointer<MaintainedTableEditorPage> guard = page;
    // A label of spaces is not a valid column name, so the draft cannot be stored as it stands.
    page->grid()->setColumnLabel("c0", "   ");
    EXPECT_EQ(page->controller()->displayTitle(), "Stock");
    auto *back = page->findChild<AppActionButton *>("nuvra_chat-table-page-back-button");
    ASSERT_TRUE(back);
    QTest::mouseClick(back, Qt::LeftButton);
    // Gives the attempt to close time to finish, so that a page still there has really stayed
    // open.
    drainEvents(300);
    EXPECT_TRUE(guard);
    EXPECT_TRUE(page->grid()->isDirty());
    saveScreen(window.get(), "tables_page_blank_column_name");

    page->grid()->setColumnLabel("c0", "Name");
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Qt puts off objects released with deleteLater, and ordinary event processing does
            // not remove them. They are delivered by hand here, or the pointer might never turn
            // null.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !guard;
        }));
    // The blank label did not get into the store on the way; the last draft has the corrected
    // name.
    EXPECT_EQ(store.saved.last().columns[0].label, "Name");
}

TEST_F(TableEditorTest, TheNameSheetEditsTheTitleAndStoresOnAnyClose)
{
    // A table not stored yet cannot be deleted.
    auto *fresh = openPage(std::nullopt);
    detach(fresh->showMetadataSheet(), "sheet");
    TableMetadataSheet *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = window->findChild<TableMetadataSheet *>()) != nullptr; }));
    // The delete button depends on there being a stored table; below, the same sheet shows it for
    // one that has an id.
    EXPECT_FALSE(sheet->findChild<AppActionButton *>("nuvra_chat-table-metadata-delete-table-button"));
    QTest::keyClick(sheet->findChild<QLineEdit *>("nuvra_chat-table-metadata-name-field"), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !window->findChild<TableMetadataSheet *>();
    }));
    EXPECT_TRUE(runTask(fresh->close()));
    // The old page has to be gone before the next one opens, because openPage looks for a page by
    // type and could return this one.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !window->findChild<MaintainedTableEditorPage *>();
    }));
    EXPECT_TRUE(store.saved.isEmpty()); // nothing was typed

    auto *page = openPage(storedTable());
    auto *title = page->findChild<PreviewEditorTitle *>();
    ASSERT_TRUE(title);
    // A click on the title is the user's way to the sheet that was opened directly above.
    QTest::mouseClick(title, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (sheet = window->findChild<TableMetadataSheet *>()) != nullptr; }));
    auto *name = sheet->findChild<QLineEdit *>("nuvra_chat-table-metadata-name-field");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "Stock");
    EXPECT_TRUE(sheet->findChild<AppActionButton *>("nuvra_chat-table-metadata-delete-table-button"));
    ASSERT_TRUE(waitUntil([&] { return OverlayHost::layerOf(sheet)->presence() == 1.0; }));
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "   ");
    // The fallback title is for display alone: the draft keeps the three spaces exactly as typed.
    EXPECT_EQ(page->controller()->displayTitle(), "Untitled table");
    EXPECT_EQ(page->grid()->draft().name, "   ");
    name->selectAll();
    QTest::keyClicks(name, "Inventory");
    EXPECT_EQ(page->controller()->displayTitle(), "Inventory");
    saveScreen(window.get(), "tables_page_name_sheet");

    // Dismissed without a button, the sheet still stores what was typed.
    QTest::keyClick(name, Qt::Key_Escape);
    // Waits for a save and a clean grid together, so a save that caught only part of the name does
    // not end the wait.
    ASSERT_TRUE(waitUntil([&] { return !store.saved.isEmpty() && !page->grid()->isDirty(); }));
    EXPECT_EQ(store.saved.last().tableNameForSave(), "Inventory");

    // Delete table closes the sheet, asks the owner and closes the page.
    QPointer<MaintainedTableEditorPage> guard = page;
    QTest::mouseClick(title, Qt::LeftButton);
    AppActionButton *remove = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        return (remove = window->findChild<AppActionButton *>("nuvra_chat-table-metadata-delete-table-button")) !=
               nullptr;
    }));
    QTest::mouseClick(remove, Qt::LeftButton);
    // The page closes by itself after the deletion; the test presses neither back nor close.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !guard;
    }));
    // The owner was asked exactly once.
    EXPECT_EQ(deletes, 1);
}

TEST_F(TableEditorTest, TearingThePageDownStillStoresWhatWasTyped)
{
    auto *page = openPage(storedTable());
    page->grid()->setCellText("r2", "c2", "typed just before quitting");
    // A column name left blank is stored as the column's key rather than
    // having the store refuse everything typed.
    page->grid()->setColumnLabel("c1", " ");
    // Nothing has been stored so far, so the draft found below must come from tearing the window
    // down.
    EXPECT_TRUE(store.saved.isEmpty());
    // Deletes the window together with the page and grid inside it. From here on the test may read
    // only the store.
    window.reset();
    ASSERT_TRUE(waitUntil([&] { return !store.saved.isEmpty(); }));
    EXPECT_EQ(store.saved.last().rows[2].text("c2"), "typed just before quitting");
    // Back keeps the page open over a blank name, but a teardown cannot ask for a correction, so
    // the key takes the label's place.
    EXPECT_EQ(store.saved.last().columns[1].label, "c1");
}

TEST_F(TableEditorTest, TearingDownDuringTheFirstSaveUpdatesTheNewTableInsteadOfMakingASecond)
{
    auto *page = openPage(std::nullopt);
    store.hold = true;
    // An edit is needed first, as an untouched new table is not stored.
    page->grid()->setColumnLabel("field_1", "Item");
    detach(detail::discardResult(page->controller()->flush()), "flush");
    ASSERT_TRUE(waitUntil([&] { return store.release.has_value(); }));
    // This text misses the first save, which already has its draft, and would be lost if the
    // teardown relied on that save alone.
    page->grid()->setColumnLabel("field_1", "Item typed while saving");
    // The page goes while its first save is still held, so the id of the new table is not yet
    // known to anyone.
    window.reset();
    store.hold = false;
    store.release->complete(true);
    ASSERT_TRUE(waitUntil([&] { return store.saved.size() == 2; }));
    // The follow-up save waited for the first one's answer and used its table, although the page
    // was already gone.
    EXPECT_EQ(store.created, 1);
    EXPECT_EQ(store.saved[1].columns[0].label, "Item typed while saving");
}

TEST_F(TableEditorTest, ExportStoresFirstThenWritesTheWorkbookWhereTheUserChose)
{
    QTemporaryDir dir;
    std::optional<ShareFile> offered;
    // The picker reads this variable when it is called, so changing it later redirects the next
    // export.
    QString target = dir.filePath("out.xls");
    // Takes the place of the file dialog in the shared service and notes which file was offered.
    // The lambda refers to local variables, which is why it is taken out again at the end of the
    // test.
    ShareService::shared().setPathPicker([&](QWidget *, ShareFile file) -> QCoro::Task<std::optional<QString>> {
        offered = file;
        // A copy: co_return moves from a plain lvalue.
        const QString chosen = target;
        co_return chosen;
    });
    auto *page = openPage(storedTable(1, 2));
    ASSERT_TRUE(waitUntil([&] { return page->controller()->canExport(); }));
    // Spaces at both ends, to show that they come through the export unchanged.
    page->grid()->setCellText("r0", "c1", "  spaced  ");
    page->grid()->updateMetadataFromController("Q1: plan", "");
    auto *exportButton = page->findChild<AppActionButton *>("nuvra_chat-table-page-export-excel-button");
    ASSERT_TRUE(exportButton);
    QTest::mouseClick(exportButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(target); }));
    ASSERT_TRUE(offered);
    // One name, three forms: the file name drops the colon, the subject keeps it, and the
    // worksheet name has a dash for it, as Excel does not allow a colon there.
    EXPECT_EQ(offered->fileName, "Q1 plan.xls");
    EXPECT_EQ(offered->mimeType, "application/vnd.ms-excel");
    EXPECT_EQ(offered->subject, "Q1: plan");
    EXPECT_FALSE(page->grid()->isDirty()); // stored before the export
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.contains("<Worksheet ss:Name=\"Q1- plan\">"));
    EXPECT_TRUE(bytes.contains("<Data ss:Type=\"String\">  spaced  </Data>"));
    // The first export has to be over before the button is pressed again.
    ASSERT_TRUE(waitUntil([&] { return !page->controller()->isExporting(); }));

    // A file that cannot be written says why.
    target = dir.filePath("missing/folder/out.xls");
    QTest::mouseClick(exportButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return snack().startsWith("Could not export table: "); }));
    // The service outlives the test, and a picker left in it would refer to variables that are
    // gone.
    ShareService::shared().setPathPicker({});
}

TEST_F(TableEditorTest, SwipeBackTakesOverOnlyAtTheGridsEdge)
{
    auto *page = openPage(storedTable(2, 12));
    window->resize(500, 600);
    QScrollBar *bar = page->grid()->horizontalScrollBar();
    // Twelve columns do not fit into 500 px. The wait is for the new layout, which gives the
    // scroll bar its range.
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 10; }));
    bar->setValue(0);
    // At the left end the grid has nothing more to show for a swipe to the right, so the page may
    // take it. A swipe to the left still has columns to uncover and stays with the grid.
    EXPECT_TRUE(page->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(page->canStartBackGesture(NuvraChatSwipeBackDirection::Left));
    bar->setValue(bar->maximum() / 2);
    // In the middle the grid can scroll both ways and keeps both swipes.
    EXPECT_FALSE(page->canStartBackGesture(NuvraChatSwipeBackDirection::Right));
    EXPECT_FALSE(page->canStartBackGesture(NuvraChatSwipeBackDirection::Left));
    saveScreen(window.get(), "tables_page_scrolled");

    // While a swipe drags the page the grid keeps its place.
    const int held = bar->value();
    page->setSwipeBackScrollLock(true);
    bar->setValue(0);
    EXPECT_EQ(bar->value(), held);
    page->setSwipeBackScrollLock(false);
    // The same call that was without effect under the lock works again after it.
    bar->setValue(0);
    EXPECT_EQ(bar->value(), 0);
}

namespace
{

// A table taller and wider than the page: rows of one line and of several,
// every cell with a text of its own.
NuvraChatMaintainedTable paintedTable()
{
    // Every fifth row gets a long note, each in another column: rows 0, 5, 10, 15 and 20 use
    // columns 0, 5, 1, 6 and 2. The tall rows are thus spread over the width.
    NuvraChatMaintainedTable table = storedTable(24, 9);
    for (int r = 0; r < table.rows.size(); r += 5)
        table.rows[r].cells.insert(QStringLiteral("c%1").arg(r % 9),
                                   QStringLiteral("A longer note in row %1 that wraps onto more lines").arg(r));
    return table;
}

// The canvas painted piece by piece, each piece on its own as a scroll or a
// window uncovering it asks for it, over the page's surface.
QImage paintedInPieces(InlineGridCanvas *canvas, const QList<QRect> &pieces)
{
    QImage image(canvas->size(), QImage::Format_ARGB32_Premultiplied);
    // The canvas may leave pixels unpainted outside its rounded corners, and a fresh image holds
    // undefined data, so the background is filled in first.
    image.fill(appTheme().colors.surface);
    // The region's top left corner is drawn at the given offset, so passing the piece's own corner
    // puts it back in its place. The empty flags leave out the widget background and child
    // widgets, which leaves the canvas's own painting.
    for (const QRect &piece : pieces)
        canvas->render(&image, piece.topLeft(), QRegion(piece), {});
    return image;
}

// The canvas cut into pieces of a size that fits no row or column, from an
// origin that puts their seams through the edges and the rounded corners.
QList<QRect> piecesOf(QSize canvas, QSize piece, QPoint origin)
{
    // The pieces at the rim are cut to the canvas: with a width of 61 and an origin of -23 the
    // first piece covers 0 to 37. An origin at or before zero covers the whole canvas, a positive
    // one just the part to its right and below.
    QList<QRect> pieces;
    for (int y = origin.y(); y < canvas.height(); y += piece.height()) {
        for (int x = origin.x(); x < canvas.width(); x += piece.width())
            pieces.append(QRect(QPoint(x, y), piece).intersected(QRect(QPoint(), canvas)));
    }
    return pieces;
}

// Where two pictures of the canvas differ first within `area` by more than
// `tolerance` in a channel, if they do.
std::optional<QString> firstDifference(const QImage &expected, const QImage &actual, const QRect &area,
                                       int tolerance = 0)
{
    // Each channel is compared by itself, so a difference in one cannot be evened out by another.
    const auto apart = [tolerance](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
               std::abs(qBlue(a) - qBlue(b)) > tolerance || std::abs(qAlpha(a) - qAlpha(b)) > tolerance;
    };
    // Goes row by row from the top and stops at the first pixel that differs. Both images have to
    // cover the area.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (apart(expected.pixel(x, y), actual.pixel(x, y)))
                return QStringLiteral("(%1, %2): %3 instead of %4")
                    .arg(x)
                    .arg(y)
                    .arg(QColor(actual.pixel(x, y)).name(), QColor(expected.pixel(x, y)).name());
        }
    }
    return std::nullopt;
}

// The cells whose text area lies wholly in `shown` (canvas coordinates) and
// holds no text: no pixel there stands out from the cell's own fill.
QStringList cellsWithoutText(InlineGridCanvas *canvas, const QImage &image, QPoint canvasOrigin, const QRect &shown)
{
    QStringList blank;
    // Runs up to and including the row count, because the header has that index.
    for (int r = 0; r <= canvas->rowCount(); ++r) {
        for (int c = 0; c < canvas->columnCount(); ++c) {
            const QRect cell = canvas->cellRect(r, c);
            // Four pixels in from each side, which keeps the grid lines from counting as text.
            QRect textArea = cell.adjusted(4, 4, -4, -4);
            if (r == canvas->rowCount())
                textArea.setRight(canvas->columnHandleRect(c).left() - 1);
            // A cell that is only partly in view is skipped: its text may lie in the part that is
            // cut off.
            if (!shown.contains(textArea))
                continue;
            // Taken between the cell's edge and the text area, where the fill is plain. Reading it
            // from the cell itself lets header and body cells have different fills.
            const QColor fill = image.pixelColor(canvasOrigin + cell.topLeft() + QPoint(3, 3));
            int ink = 0;
            for (int y = textArea.top(); y <= textArea.bottom(); ++y) {
                for (int x = textArea.left(); x <= textArea.right(); ++x) {
                    const QColor pixel = image.pixelColor(canvasOrigin + QPoint(x, y));
                    // The comparison yields 0 or 1, so this counts pixels. One counts when its
                    // strongest channel difference from the fill is over 60, which leaves out
                    // faint edge blending.
                    ink += std::max({std::abs(pixel.red() - fill.red()), std::abs(pixel.green() - fill.green()),
                                     std::abs(pixel.blue() - fill.blue())}) > 60;
                }
            }
            // A few stray pixels do not make a text; at least 8 are asked for.
            if (ink < 8)
                blank.append(QStringLiteral("row %1 column %2").arg(r).arg(c));
        }
    }
    return blank;
}

} // namespace

TEST_F(TableEditorTest, TheGridPaintsTheSamePixelsWholeAndInBandsAndTiles)
{
    auto *page = openPage(paintedTable());
    window->resize(700, 600);
    InlineGridCanvas *canvas = page->grid()->canvas();
    ASSERT_TRUE(waitUntil([&] { return page->grid()->horizontalScrollBar()->maximum() > 200; }));

    // The reference for all comparisons: the whole canvas painted in one go.
    const QImage whole = paintedInPieces(canvas, {canvas->rect()});
    saveScreen(whole, QStringLiteral("tables_grid_canvas_whole"));
    // Two empty pictures would also be equal, so the reference itself is first shown to have text
    // in each cell.
    EXPECT_EQ(cellsWithoutText(canvas, whole, {}, canvas->rect()), QStringList());

    const QSize size = canvas->size();
    const QRect all(QPoint(), size);
    // The negative origins move the seams off the canvas's edge: bands of 45 px starting at -17
    // begin with one of 28 px, so the cuts run through the rows.
    const struct {
        const char *name;
        QList<QRect> pieces;
    } ways[] = {
        {"bands a vertical scroll uncovers", piecesOf(size, {size.width(), 45}, {0, -17})},
        {"bands a sideways scroll uncovers", piecesOf(size, {53, size.height()}, {-29, 0})},
        {"tiles across edges and corners", piecesOf(size, {61, 37}, {-23, -11})},
    };
    for (const auto &way : ways) {
        const QImage painted = paintedInPieces(canvas, way.pieces);
        // No tolerance here: each way of cutting has to give exactly the pixels of the whole
        // picture.
        EXPECT_EQ(firstDifference(whole, painted, all), std::nullopt) << way.name;
    }
    // Each rounded corner in pieces of a few pixels, some holding only a
    // sliver of its curve. Qt's rasteriser blends the edge pixels of a
    // rounded clip a few levels apart when the piece cuts through the curve
    // itself: no one sees that, a corner left out or drawn square they do.
    constexpr int corner = 24;
    for (const QPoint &at : {QPoint(0, 0), QPoint(size.width() - corner, 0), QPoint(0, size.height() - corner),
                             QPoint(size.width() - corner, size.height() - corner)}) {
        const QRect square(at, QSize(corner, corner));
        QList<QRect> pieces;
        // The pieces start 3 px left of the square and 2 px above it, so the first ones hold just
        // a strip of the corner. For the lower right corner this origin is positive, which is
        // enough, as only the square is compared.
        for (const QRect &piece : piecesOf(size, {7, 5}, at - QPoint(3, 2))) {
            if (piece.intersects(square))
                pieces.append(piece.intersected(square));
        }
        // Compared inside the square alone, since the rest of this image is nothing but the filled
        // surface.
        EXPECT_EQ(firstDifference(whole, paintedInPieces(canvas, pieces), square, 8), std::nullopt)
            << "the corner at " << at.x() << ", " << at.y();
    }
}

TEST_F(TableEditorTest, EveryCellInViewShowsItsTextWhereverThePageIsScrolled)
{
    auto *page = openPage(paintedTable());
    window->resize(700, 600);
    InlineGridCanvas *canvas = page->grid()->canvas();
    // Two scroll areas share the work: the grid scrolls sideways, the page around it scrolls up
    // and down.
    QScrollBar *across = page->grid()->horizontalScrollBar();
    auto *body = page->findChild<QScrollArea *>(QStringLiteral("nuvra_chat-table-editor-page-scroll"));
    ASSERT_NE(body, nullptr);
    QScrollBar *down = body->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return across->maximum() > 200 && down->maximum() > 200; }));

    // Sideways each column in turn starts the view, and the last ones end it.
    QList<int> sideways;
    // The last columns cannot reach the left edge, as the scroll bar ends before them, so their
    // positions are cut to its maximum.
    for (int c = 0; c < canvas->columnCount(); ++c)
        sideways.append(std::min(canvas->cellRect(0, c).left(), across->maximum()));
    // A place between two columns as well, where cells are cut at both sides of the view.
    sideways.append(across->maximum() / 2 + 7);
    // Top, bottom and an odd place in the middle, each combined with all the sideways positions.
    for (const int downTo : {0, down->maximum() / 2 + 5, down->maximum()}) {
        for (const int acrossTo : std::as_const(sideways)) {
            down->setValue(downTo);
            across->setValue(acrossTo);
            // The window as it is drawn now: the canvas paints only what the
            // two scrolls leave in view.
            const QImage shot = window->grab().toImage();
            const QRect shown = canvas->visibleRegion().boundingRect();
            // An empty area would contain no cell, and the check below would then pass without
            // having looked at anything.
            ASSERT_FALSE(shown.isEmpty());
            // The shot is in window coordinates and the cells are in the canvas's. This point
            // joins the two; it can be negative once the canvas is scrolled.
            const QPoint origin = canvas->mapTo(window.get(), QPoint());
            const QStringList blank = cellsWithoutText(canvas, shot, origin, shown);
            // Does not stop the test, so one run reports all positions with blank cells and keeps
            // a picture of each.
            EXPECT_EQ(blank, QStringList()) << "scrolled to " << acrossTo << ", " << downTo;
            if (!blank.isEmpty())
                saveScreen(window.get(), QStringLiteral("tables_grid_blank_cells_%1_%2").arg(acrossTo).arg(downTo));
        }
    }
    // One last view scrolled both ways, with column 3 at the left edge, as a picture to look at.
    down->setValue(down->maximum() / 2 + 5);
    across->setValue(canvas->cellRect(0, 3).left());
    saveScreen(window.get(), QStringLiteral("tables_grid_scrolled_both_ways"));
}
