// What the grid repaints after an edit: the edited cell, or everything when
// a row's height or a column's width changes; and the window then shows what
// painting the grid whole shows.

#include "shell/nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

using namespace nuvra_chat;

namespace
{

// Rows of one line, with colour emoji in some cells, and more rows than the
// first ones the column widths are measured from.
NuvraChatMaintainedTable editedGridTable()
{
    NuvraChatMaintainedTable table;
    table.id = "t1";
    table.chatId = "chat-1";
    table.name = "Stock";
    // Each key ends in its column's index, "c0" to "c4"; the test later reads the index back out
    // of the key, so keys and column order must stay in step.
    for (int c = 0; c < 5; ++c)
        table.columns.append({QStringLiteral("c%1").arg(c), QStringLiteral("Col %1").arg(c), c * 1000.0});
    for (int r = 0; r < 24; ++r) {
        NuvraChatTableRow row{QStringLiteral("r%1").arg(r), {}, r * 1000.0};
        // Emoji go where r + c divides by 3: r18/c3 (21) starts with one, while r20/c2 (22) starts
        // as plain "v202" and gains one in the first edit.
        for (int c = 0; c < 5; ++c)
            row.cells.insert(QStringLiteral("c%1").arg(c), (r + c) % 3 == 0
                                                               ? QString::fromUtf8("v%1%2 \U0001F600").arg(r).arg(c)
                                                               : QStringLiteral("v%1%2").arg(r).arg(c));
        table.rows.append(row);
    }
    return table;
}

// The region of each paint the canvas gets for the window's own frames
// (not for a grab).
class PaintRecorder : public QObject
{
public:
    // Grows by union, in the canvas's own coordinates, until the test clears it, so several paints
    // after one edit add up.
    QRegion painted;
    bool grabbing = false;

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !grabbing)
            painted += static_cast<QPaintEvent *>(event)->region();
        // Returning false lets the event go on to the canvas, which still paints itself.
        return false;
    }
};

} // namespace

TEST(TableGridEdits, AnEditRepaintsWhatItChangedAndTheScreenShowsTheWholeGrid)
{
    nuvra_chat::testing::useTestTheme();
    QWidget window;
    window.resize(900, 1000);
    auto *layout = new QVBoxLayout(&window);
    const NuvraChatMaintainedTable table = editedGridTable();
    // The layout hands the editor to the window as its child, so the window deletes it. The
    // callback yields nullopt, so no saved table comes back from it.
    auto *grid = new MaintainedTableInlineEditor(
        table, table.chatId,
        [](TableEditorDraft) -> QCoro::Task<std::optional<NuvraChatMaintainedTable>> { co_return std::nullopt; },
        nullptr);
    layout->addWidget(grid);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    InlineGridCanvas *canvas = grid->canvas();
    PaintRecorder recorder;
    canvas->installEventFilter(&recorder);
    // The backing store the offscreen screen hands out, against every widget
    // of the window painted anew.
    const auto onScreen = [&] { return window.screen()->grabWindow(window.winId()).toImage(); };
    // The grab sends paint events to the canvas too, so the flag keeps them out of the record. The
    // format is matched because images of different formats compare unequal.
    const auto whole = [&] {
        recorder.grabbing = true;
        const QImage image = window.grab().toImage();
        recorder.grabbing = false;
        return image.convertToFormat(onScreen().format());
    };

    enum class Repainted { Cell, All };
    // The edits run in order on one grid: the third needs the row that the second made taller. Row
    // r18 lies past the rows that set column widths, so its long text wraps, while r1's widens the
    // column.
    const struct {
        const char *what;
        const char *row;
        const char *column;
        QString text;
        Repainted repainted;
    } edits[] = {
        {"a text that stays on one line", "r20", "c2", QString::fromUtf8("v202 and \U0001F680"), Repainted::Cell},
        {"a text onto more lines", "r18", "c3",
         QStringLiteral("a note long enough to wrap onto a second and a third line of its cell"), Repainted::All},
        {"the same cell back on one line", "r18", "c3", QStringLiteral("short"), Repainted::All},
        {"a first row's text that widens its column", "r1", "c1",
         QStringLiteral("a first row's text far wider than the column"), Repainted::All},
    };
    for (const auto &edit : edits) {
        SCOPED_TRACE(edit.what);
        // Wait for earlier paints to finish before clearing the record, or they would count
        // towards this edit.
        ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return onScreen() == whole(); }));
        recorder.painted = {};
        // The row is found by key, as its canvas position need not match the number in it; -1
        // stops the test below.
        const int rowBefore = [&] {
            for (int r = 0; r < canvas->rowCount(); ++r) {
                if (canvas->rowAt(r).rowKey == QLatin1String(edit.row))
                    return r;
            }
            return -1;
        }();
        ASSERT_GE(rowBefore, 0);
        const int column = QString(edit.column).mid(1).toInt();
        // Taken before the edit, which may move or resize the cell.
        const QRect cellBefore = canvas->cellRect(rowBefore, column);
        // Paint regions are clipped to what is visible, so a partly hidden cell could never equal
        // its full rectangle.
        ASSERT_TRUE(canvas->visibleRegion().boundingRect().contains(cellBefore));
        grid->setCellText(edit.row, edit.column, edit.text);
        // A recorded paint is required as well, so matching images alone cannot end the wait
        // before the canvas repaints.
        EXPECT_TRUE(
            nuvra_chat::testing::waitUntil([&] { return !recorder.painted.isEmpty() && onScreen() == whole(); }));
        const QRect painted = recorder.painted.boundingRect();
        // Read after the edit, since a changed row or column may alter the canvas's visible area.
        const QRect shown = canvas->visibleRegion().boundingRect();
        switch (edit.repainted) {
        case Repainted::Cell:
            EXPECT_EQ(painted, cellBefore);
            break;
        case Repainted::All:
            EXPECT_EQ(painted, shown);
            break;
        }
    }
    nuvra_chat::testing::saveScreen(&window, QStringLiteral("tables_grid_after_edits"));
}
