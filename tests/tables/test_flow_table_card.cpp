/*
 * Checks the table card on two levels: the layout functions for widths, cell ids and signatures
 * are called directly, while the card itself sits in a real window and gets simulated mouse and
 * key events. The fixture installs the test theme before each test, since the expected widths
 * depend on fonts and text styles. Cells and buttons are found by object name, a fixed prefix plus
 * the cell id, and are looked up again once the card has changed. Layout and view state settle
 * through the event loop, so the window tests wait for a condition before they measure or click.
 */
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_flow_table_layout.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_flow_table_widgets.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_maintained_table_card.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

using namespace nuvra_chat;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;

namespace
{

// A cell holds the prefix and its row number, the same text in each column: row 2 reads "v2"
// throughout. Any cell therefore tells which source row it came from.
NuvraChatAiTable tableOf(const QStringList &columns, int rows, const QString &prefix = "v")
{
    NuvraChatAiTable table;
    table.columns = columns;
    for (int r = 0; r < rows; ++r) {
        NuvraChatOrderedTextMap row;
        for (const auto &c : columns)
            row.insert(c, QStringLiteral("%1%2").arg(prefix).arg(r));
        table.rows.append(row);
    }
    return table;
}

class FlowTableTest : public ::testing::Test
{
protected:
    void SetUp() override { useTestTheme(); }
};

} // namespace

TEST_F(FlowTableTest, ColumnWidthRuleStaysBetween96And250AndOnlyTheHeaderTakesExtraWidth)
{
    const AppTheme &theme = appTheme();
    const TextStyle body = flowTableBodyTextStyle(theme);
    const TextStyle header = flowTableHeaderTextStyle(theme);
    // Builds one row per sample cell, with the label serving as both the header text and the row's
    // key. Without cells the row list is empty and the header alone decides the width.
    auto widthOf = [&](const QString &label, const QStringList &cells, double extra = 0) {
        QList<NuvraChatOrderedTextMap> rows;
        for (const auto &cell : cells)
            rows.append(NuvraChatOrderedTextMap{{label, cell}});
        return flowTableColumnWidthProfile(body, label, header, rows, 1, extra).columnWidth;
    };
    // The floor and the cap: short texts end at 96, while a long text ends at 250 whether it has
    // spaces to wrap at or is one unbroken run of 80 letters.
    EXPECT_EQ(widthOf("Qty", {"3", "12"}), 96);
    EXPECT_EQ(widthOf("Notes", {QString("word ").repeated(60)}), 250);
    EXPECT_EQ(widthOf("Id", {QString(80, 'W')}), 250);
    const double plain = widthOf("A rather long header label", {});
    EXPECT_GT(plain, 96);
    EXPECT_LE(plain, 250);
    // The extra width is added before the cap applies: a plain width of 200 would become 236, but
    // one of 230 would stop at 250 instead of 266.
    EXPECT_DOUBLE_EQ(widthOf("A rather long header label", {}, 36), std::min(plain + 36, 250.0));
    // A column without text in its sample rows keeps the header's width.
    EXPECT_EQ(widthOf("Qty", {"", "  "}), 96);
}

// A cell given the measured width of its text shows it whole: in the grid's
// header the label gets exactly its measured width beside the handle.
TEST_F(FlowTableTest, AMeasuredTextFitsItsCellWithoutAnEllipsis)
{
    const QString defaultFamily = AppTheme::defaultFontFamily();
    for (const QString &family : {QStringLiteral("DejaVu Sans"), defaultFamily}) {
        ThemeController::instance().setFontFamily(family);
        // The styles are taken after the family is set, so the measuring and the text block both
        // use the font of this round.
        const AppTheme &theme = appTheme();
        for (const TextStyle &style : {flowTableHeaderTextStyle(theme), flowTableBodyTextStyle(theme)}) {
            for (const char *text : {"Participant", "Messages", "Last message", "Col 0", "Q3 total (EUR)"}) {
                const double width = flowTableTextWidth(QString::fromUtf8(text), style);
                // The width has to be a whole number, because a widget's width is an integer: 71.4
                // cut down to 71 would leave the text too narrow a cell.
                EXPECT_EQ(width, std::ceil(width)) << text;
                EXPECT_FALSE(TextBlock(QString::fromUtf8(text), style, width, 1).isTruncated())
                    << family.toStdString() << ": " << text << " at " << width;
            }
        }
    }
    // The theme controller is shared by the whole program, so the font family set in the loop
    // would otherwise carry over into later tests.
    useTestTheme();
}

TEST_F(FlowTableTest, MetricsSampleOnlyTheFirst16RowsAndDefaultTo720WhenUnbounded)
{
    const AppTheme &theme = appTheme();
    // Seventeen rows put index 16 just past the sample of 16. The long text placed there must
    // leave the column at 96.
    auto table = tableOf({"A"}, 17);
    table.rows[16].insert("A", QString("long ").repeated(80));
    auto metrics =
        flowTableLayoutMetrics(flowTableBodyTextStyle(theme), std::nullopt, {}, flowTableHeaderTextStyle(theme), table);
    // Without a given width the layout falls back to 720.
    EXPECT_EQ(metrics.availableWidth, 720);
    EXPECT_EQ(metrics.columnWidths, QList<double>{96});
    // The table is 2 wider than its columns together: 96 + 2 here, and 4 * 96 + 2 in the centring
    // test below.
    EXPECT_EQ(metrics.totalWidth, 98);
    // The same long text in row 0 lies inside the sample and drives the column up to its cap of
    // 250.
    table.rows[0].insert("A", QString("long ").repeated(80));
    metrics = flowTableLayoutMetrics(flowTableBodyTextStyle(theme), 300.0, {}, flowTableHeaderTextStyle(theme), table);
    EXPECT_EQ(metrics.availableWidth, 300);
    EXPECT_EQ(metrics.columnWidths, QList<double>{250});
}

TEST_F(FlowTableTest, CellIdsAndSignatures)
{
    // The arguments are label, column, row, but the id puts the row first: column 1 and row 0 give
    // "0-1-". The label follows in lower case with dashes for spaces.
    EXPECT_EQ(flowTableCellId("Due date", 1, 0), "0-1-due-date");
    // A label that leaves no usable character falls back to the word "column", so the id still has
    // its third part.
    EXPECT_EQ(flowTableCellId(" %", 2, 3), "3-2-column");
    // The umlaut is dropped rather than turned into a plain letter.
    EXPECT_EQ(flowTableCellId(QString::fromUtf8("Ünit Price"), 0, 4), "4-0-nit-price");
    // The signature joins the column labels with 0x1F and adds the row count after 0x1E. Cell
    // texts are not part of it, so two tables with equal labels and equal row counts share one
    // signature.
    EXPECT_EQ(flowTableSignature(tableOf({"Name", "Qty"}, 5)),
              QString("Name") + QChar(0x1F) + "Qty" + QChar(0x1E) + "5");
}

TEST_F(FlowTableTest, CardCollapsesToTheLastThreeRowsAboveTheHeaderAndExpandsOnTap)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // Four rows are one more than the collapsed card shows, which gives the "Show 1 more" label
    // below. The window's layout takes ownership of the card.
    auto *card = new MaintainedTableCard(tableOf({"Name", "Qty"}, 4));
    layout->addWidget(card);
    window.resize(600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto *button = card->findChild<AppActionButton *>("nuvra_chat-table-row-expand-button");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->options().label, "Show 1 more");
    // Rows shown are numbered among themselves: the last three are v1..v3.
    auto *first = card->findChild<FlowTableCell *>("nuvra_chat-table-cell-0-0-name");
    ASSERT_TRUE(first);
    EXPECT_EQ(qobject_cast<ThemedText *>(first->child())->text(), "v1");
    // While collapsed the card has row indexes 0 to 2, so a cell with index 3 must not exist yet.
    EXPECT_FALSE(card->findChild<FlowTableCell *>("nuvra_chat-table-cell-3-0-name"));
    // The header row is the grid's last row.
    auto *shell = card->viewport()->shell();
    // Three data rows and the header.
    ASSERT_EQ(shell->rows().size(), 4);
    EXPECT_TRUE(shell->rows().last().filled);
    EXPECT_EQ(qobject_cast<ThemedText *>(shell->rows().last().cells[0]->child())->text(), "Name");
    // Being last in the list must also mean being lowest on the screen.
    EXPECT_GT(shell->rows().last().cells[0]->y(), first->y());
    saveScreen(&window, "tables_card_collapsed");

    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->rowsExpanded(); }));
    // Found anew after the click, so that the test does not lean on a button from before the rows
    // were expanded.
    button = card->findChild<AppActionButton *>("nuvra_chat-table-row-expand-button");
    ASSERT_TRUE(waitUntil([&] { return button && button->options().label == "Show less"; }));
    EXPECT_TRUE(card->findChild<FlowTableCell *>("nuvra_chat-table-cell-3-0-name"));
    saveScreen(&window, "tables_card_expanded");
}

TEST_F(FlowTableTest, CardWithThreeRowsHasNoButtonAndEmptyTablesShowABanner)
{
    MaintainedTableCard three(tableOf({"A"}, 3));
    // Three rows is exactly the limit, so nothing is hidden and there is nothing to expand.
    EXPECT_FALSE(three.findChild<AppActionButton *>("nuvra_chat-table-row-expand-button"));
    // These cards are not shown in a window; their children can be found right after construction.
    // This table has neither columns nor rows, and the banner names the columns, so that case
    // takes precedence over the empty row list.
    MaintainedTableCard noColumns(NuvraChatAiTable{});
    auto texts = noColumns.findChildren<QLabel *>("nuvra_chat-status-banner-text");
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0]->text(), "No table columns");
    MaintainedTableCard noRows(tableOf({"A"}, 0));
    texts = noRows.findChildren<QLabel *>("nuvra_chat-status-banner-text");
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0]->text(), "No rows yet");
}

TEST_F(FlowTableTest, DoubleClickExpandsACellAndANewShapeResetsTheViewState)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto table = tableOf({"Notes"}, 2);
    table.rows[0].insert("Notes", QString("many words here ").repeated(30));
    auto *card = new MaintainedTableCard(table);
    layout->addWidget(card);
    window.resize(500, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Looks the cell up on each call and gives null when it is not there, so a wait can poll it
    // while the card changes.
    auto cellText = [&] {
        auto *cell = card->findChild<FlowTableCell *>("nuvra_chat-table-cell-0-0-notes");
        return cell ? qobject_cast<ThemedText *>(cell->child()) : nullptr;
    };
    ASSERT_TRUE(cellText());
    const int collapsedHeight = cellText()->height();
    QTest::mouseDClick(card->findChild<FlowTableCell *>("nuvra_chat-table-cell-0-0-notes"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->expandedCells().contains("0-0-notes"); }));
    // The id enters the set of expanded cells before the new height is certain, hence a second
    // wait. Ninety words need far more than three times the cut height once they are shown in
    // full.
    ASSERT_TRUE(waitUntil([&] { return cellText() && cellText()->height() > collapsedHeight * 3; }));
    saveScreen(&window, "tables_card_cell_expanded");

    // Same labels and count, other texts: kept.
    auto other = table;
    other.rows[1].insert("Notes", "changed");
    card->setTable(other);
    EXPECT_TRUE(card->expandedCells().contains("0-0-notes"));
    // One more row: reset.
    other.rows.append(NuvraChatOrderedTextMap{{"Notes", "x"}});
    card->setTable(other);
    EXPECT_TRUE(card->expandedCells().isEmpty());
    EXPECT_FALSE(card->rowsExpanded());

    QTest::mouseDClick(card->findChild<FlowTableCell *>("nuvra_chat-table-cell-0-0-notes"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->expandedCells().contains("0-0-notes"); }));
    // The same gesture toggles: a second double click takes the id out of the set again.
    QTest::mouseDClick(card->findChild<FlowTableCell *>("nuvra_chat-table-cell-0-0-notes"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return card->expandedCells().isEmpty(); }));
}

TEST_F(FlowTableTest, ACellsTextIsSelectedByDraggingAndCopied)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto table = tableOf({"Notes", "Qty"}, 2);
    // Trimmed because the repeated text ends in a space, and the selection is later compared with
    // it character by character.
    const QString longText = QString("many words here ").repeated(30).trimmed();
    table.rows[0].insert("Notes", longText);
    table.rows[1].insert("Qty", "42 boxes");
    auto *card = new MaintainedTableCard(table);
    layout->addWidget(card);
    window.resize(500, 600);
    window.show();
    // The copy shortcut needs keyboard focus, so the window has to be active and not merely
    // exposed.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto textOf = [&](const char *id) {
        auto *cell = card->findChild<FlowTableCell *>(QString("nuvra_chat-table-cell-") + id);
        return cell ? qobject_cast<ThemedText *>(cell->child()) : nullptr;
    };
    ThemedText *qty = textOf("1-1-qty");
    ASSERT_TRUE(qty);
    // Once the widget is wider than its text, a drag from its first to its last pixel is sure to
    // span the whole text.
    ASSERT_TRUE(waitUntil([&] { return qty->isVisible() && qty->width() > qty->naturalWidth(); }));

    // Dragging from the start to the end of the text selects it, and the
    // keys copy it.
    const int middle = qty->height() / 2;
    QTest::mousePress(qty, Qt::LeftButton, {}, QPoint(0, middle));
    QTest::mouseMove(qty, QPoint(qty->width() / 2, middle));
    QTest::mouseMove(qty, QPoint(qty->width() - 1, middle));
    QTest::mouseRelease(qty, Qt::LeftButton, {}, QPoint(qty->width() - 1, middle));
    EXPECT_EQ(qty->selectedText(), "42 boxes");
    saveScreen(&window, "tables_card_cell_selected");
    // Emptied first, so the check below cannot pass on something copied earlier.
    QGuiApplication::clipboard()->clear();
    qty->setFocus();
    QTest::keyClick(qty, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "42 boxes");

    // A selection through a cut cell's ellipsis takes the hidden rest too.
    ThemedText *notes = textOf("0-0-notes");
    // The cell has to be cut here, or the selection below would say nothing about hidden text.
    ASSERT_TRUE(notes && notes->isTruncated());
    QTest::mousePress(notes, Qt::LeftButton, {}, QPoint(0, 1));
    QTest::mouseMove(notes, QPoint(notes->width() - 1, notes->height() - 1));
    QTest::mouseRelease(notes, Qt::LeftButton, {}, QPoint(notes->width() - 1, notes->height() - 1));
    EXPECT_EQ(notes->selectedText(), longText);
    EXPECT_TRUE(qty->selectedText().isEmpty()) << "the other cell's selection went with its focus";

    // A double click on the text still opens the cell.
    QTest::mouseDClick(notes, Qt::LeftButton, {}, QPoint(4, 4));
    ASSERT_TRUE(waitUntil([&] { return card->expandedCells().contains("0-0-notes"); }));
}

TEST_F(FlowTableTest, ANarrowTableIsCentredAndAWideOneScrollsFromTheLeft)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // Without margins the card is as wide as the window, which the sums below rely on.
    layout->setContentsMargins(0, 0, 0, 0);
    auto *card = new MaintainedTableCard(tableOf({"A", "B", "C", "D"}, 2));
    layout->addWidget(card);
    window.resize(600, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *shell = card->viewport()->shell();
    ASSERT_TRUE(waitUntil([&] { return card->viewport()->width() == 600; }));
    // Four columns at the minimum of 96 plus 2 make 386, so the table starts at (600 - 386) / 2 =
    // 107.
    EXPECT_EQ(shell->tableWidth(), 4 * 96 + 2);
    EXPECT_EQ(shell->x(), (600 - shell->tableWidth()) / 2);
    EXPECT_EQ(card->viewport()->horizontalScrollBar()->maximum(), 0);
    saveScreen(&window, "tables_card_centred");

    window.resize(300, 300);
    ASSERT_TRUE(waitUntil([&] { return card->viewport()->width() == 300; }));
    // The table is now 86 wider than its view. Centring it would give a negative position and put
    // the left columns out of reach of the scroll bar, so it is pinned to 0.
    EXPECT_EQ(shell->x(), 0);
    ASSERT_TRUE(waitUntil([&] { return card->viewport()->horizontalScrollBar()->maximum() > 0; }));
    saveScreen(&window, "tables_card_scrolls");
}
