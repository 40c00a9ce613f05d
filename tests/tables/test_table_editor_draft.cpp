/*
 * Checks the editable draft of a chat table with GoogleTest: how it starts from nothing or from a
 * stored table, how columns and rows are added, moved, sorted and deleted, and how it is validated
 * and turned into output. The operation cases build a small draft, run one change and compare text
 * of the form key@position, so a single string list pins both the list order and the stored
 * positions. The last two tests cover the free functions for keys, positions and source
 * signatures. No test shares mutable state with another, so they can run in any order.
 */
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_draft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_table_editor_draft
{
using namespace nuvra_chat;

namespace
{

// NaN compares unequal even to itself, so expectations on it go through the printed form "nan"
// instead of comparing doubles.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Starts from the new-table draft for its chat id and default name, then replaces the starter
// column and the rows. The lists are stored exactly as given, unsorted and unchecked, so cases can
// set up duplicate keys, NaN positions or no columns at all.
TableEditorDraft draftWith(QList<TableEditorColumnDraft> columns, QList<TableEditorRowDraft> rows = {})
{
    TableEditorDraft draft = TableEditorDraft::fromTable(std::nullopt, QStringLiteral("chat-1"));
    draft.columns = std::move(columns);
    draft.rows = std::move(rows);
    return draft;
}

// Walks the columns in list order without sorting, so a wrong sequence fails even when the
// positions are right. -0 == 0 holds for doubles, so the sign bit is tested to print "-0" apart
// from "0". QString::number keeps six significant digits by default, which is enough for the
// positions used here.
QStringList columnOrder(const TableEditorDraft &draft)
{
    QStringList keys;
    for (const auto &c : draft.columns)
        keys.append(c.key + QLatin1Char('@') +
                    (c.position == 0 && std::signbit(c.position) ? QStringLiteral("-0") : QString::number(c.position)));
    return keys;
}

QStringList rowOrder(const TableEditorDraft &draft)
{
    QStringList keys;
    for (const auto &r : draft.rows)
        keys.append(r.rowKey + QLatin1Char('@') + QString::number(r.position));
    return keys;
}

// Evenly spaced columns that make the move arithmetic easy to follow. A move between two
// neighbours takes their midpoint: x moved right lands between 1000 and 2000, at 1500. A move past
// either end steps 1000 beyond it: y goes to 3000 on the right or -1000 on the left. Only the
// moved column gets a new position.
TableEditorDraft xyz()
{
    return draftWith({{"x", "X", 0}, {"y", "Y", 1000}, {"z", "Z", 2000}});
}

} // namespace

TEST(TableEditorDraft, ANewTableHasOneColumnNoRowsAndSavesUnderTheFallbackName)
{
    const auto draft = TableEditorDraft::fromTable(std::nullopt, QStringLiteral("chat-1"));
    EXPECT_EQ(draft.chatId, "chat-1");
    EXPECT_EQ(draft.name, "Untitled table");
    // ASSERT stops the test here if the size is wrong, so the index below cannot run past the end.
    ASSERT_EQ(draft.columns.size(), 1);
    EXPECT_EQ(draft.columns[0], (TableEditorColumnDraft{"field_1", "Column 1", 0}));
    EXPECT_TRUE(draft.rows.isEmpty());
    EXPECT_EQ(draft.validationError(), std::nullopt);
    EXPECT_EQ(draft.tableNameForSave(), "Untitled table");
    const auto snapshot = draft.toSnapshot();
    // A draft that did not come from a stored table has an empty id in its snapshot.
    EXPECT_EQ(snapshot.id, "");
    EXPECT_EQ(snapshot.chatId, QString("chat-1"));
    ASSERT_EQ(snapshot.columns.size(), 1);
    EXPECT_EQ(snapshot.columns[0], (NuvraChatTableColumnSnapshot{"field_1", "Column 1", 0}));
    EXPECT_TRUE(snapshot.rows.isEmpty());
}

TEST(TableEditorDraft, AStoredTableIsCopiedAndItsChatWins)
{
    NuvraChatMaintainedTable table;
    table.id = "t1";
    table.chatId = "chat-9";
    table.name = " Stock ";
    table.description = "d";
    table.columns = {{"name", "Name", 0}, {"qty", "Qty", 1000}};
    table.rows = {{"r1", {{"name", "Pen"}, {"qty", "3"}}, 0}};
    // The chat id argument only matters when there is no table; here the table's own chat-9 is
    // kept.
    auto draft = TableEditorDraft::fromTable(table, QStringLiteral("ignored"));
    EXPECT_EQ(draft.chatId, "chat-9");
    // The name stays untrimmed while editing; only tableNameForSave strips the spaces.
    EXPECT_EQ(draft.name, " Stock ");
    EXPECT_EQ(draft.rows[0].text("qty"), "3");
    EXPECT_EQ(draft.tableNameForSave(), "Stock");

    // A clone shares nothing with its source.
    auto copy = draft.clone();
    // Changes both a nested cell map and a column, so sharing at either level would show up in the
    // source draft.
    copy.rows[0].cells.insert("qty", "4");
    copy.columns[0].label = "Other";
    EXPECT_EQ(draft.rows[0].text("qty"), "3");
    EXPECT_EQ(draft.columns[0].label, "Name");
}

TEST(TableEditorDraft, OperationsAsATable)
{
    // The start and the operation are stored as functions, so each case builds its own draft and
    // runs its operation inside the trace scope of the loop below.
    struct Case {
        const char *what;
        std::function<TableEditorDraft()> start;
        std::function<void(TableEditorDraft &)> op;
        QStringList columns;
        QStringList rows;
    };
    const QList<Case> cases = {
        {"add a column after field_1 and field_2",
         [] {
             return draftWith({{"field_1", "A", 0}, {"field_2", "B", 1000}});
         },
         [](auto &d) { d.addColumn(); },
         {"field_1@0", "field_2@1000", "field_3@2000"},
         {}},
        {"an added column never reuses a key",
         [] {
             // The new key is numbered from the column count plus one. Two columns give field_3,
             // which is taken, so the suffix _2 is added and the result is field_3_2.
             return draftWith({{"field_1", "A", 0}, {"field_3", "C", 1000}});
         },
         [](auto &d) { d.addColumn(); },
         {"field_1@0", "field_3@1000", "field_3_2@2000"},
         {}},
        {"two rows on a table without rows",
         [] {
             return draftWith({{"field_1", "A", 0}});
         },
         [](auto &d) {
             // The first row of an empty list gets position 0 and the second gets 0 + 1000.
             d.addRow();
             d.addRow();
         },
         {"field_1@0"},
         {"row_1@0", "row_2@1000"}},
        {"negative counts add nothing",
         [] {
             return draftWith({{"a", "A", 0}});
         },
         [](auto &d) { d.addRowsAndColumns(-2, -1); },
         {"a@0"},
         {}},
        {"move the first column right",
         xyz,
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("x", 1)); },
         {"y@1000", "x@1500", "z@2000"},
         {}},
        {"move the middle column past the last",
         xyz,
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("y", 1)); },
         {"x@0", "z@2000", "y@3000"},
         {}},
        {"move the last column left",
         xyz,
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("z", -1)); },
         {"x@0", "z@500", "y@1000"},
         {}},
        {"move the middle column before the first",
         xyz,
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("y", -1)); },
         {"y@-1000", "x@0", "z@2000"},
         {}},
        {"the first column cannot move left",
         xyz,
         [](auto &d) { EXPECT_FALSE(d.moveColumnByStep("x", -1)); },
         {"x@0", "y@1000", "z@2000"},
         {}},
        {"the last column cannot move right",
         xyz,
         [](auto &d) { EXPECT_FALSE(d.moveColumnByStep("z", 1)); },
         {"x@0", "y@1000", "z@2000"},
         {}},
        {"an unknown column does not move",
         xyz,
         [](auto &d) { EXPECT_FALSE(d.moveColumnByStep("w", 1)); },
         {"x@0", "y@1000", "z@2000"},
         {}},
        {"equal positions give the target's position plus 1000",
         [] {
             // The midpoint of b and c would be 0 again and would not move a behind b. Taking b's
             // 0 plus 1000 does, though it also carries a past c.
             return draftWith({{"a", "A", 0}, {"b", "B", 0}, {"c", "C", 0}});
         },
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("a", 1)); },
         {"b@0", "c@0", "a@1000"},
         {}},
        {"a target that is not a number falls back to 0",
         [] {
             // The move reports success, yet the order stays the same: a gets position 0 and b's
             // NaN sorts last. What matters is that NaN does not spread to a.
             return draftWith({{"a", "A", 0}, {"b", "B", notANumber}});
         },
         [](auto &d) { EXPECT_TRUE(d.moveColumnByStep("a", 1)); },
         {"a@0", "b@nan"},
         {}},
        {"rows move the same way",
         [] {
             // r3 takes the midpoint of r1 and r2, (0 + 1000) / 2 = 500.
             return draftWith({{"a", "A", 0}}, {{"r1", {}, 0}, {"r2", {}, 1000}, {"r3", {}, 2000}});
         },
         [](auto &d) { EXPECT_TRUE(d.moveRowByStep("r3", -1)); },
         {"a@0"},
         {"r1@0", "r3@500", "r2@1000"}},
        {"delete a row",
         [] {
             // The remaining row keeps its position 1000; deleting does not renumber.
             return draftWith({{"a", "A", 0}}, {{"r1", {}, 0}, {"r2", {}, 1000}});
         },
         [](auto &d) { d.deleteRow("r1"); },
         {"a@0"},
         {"r2@1000"}},
        {"delete a column by key, every copy of it",
         [] {
             // A draft may hold duplicate keys until it is validated, so deletion has to remove
             // both a columns and not stop at the first match.
             return draftWith({{"a", "A", 0}, {"b", "B", 1}, {"a", "A2", 2}});
         },
         [](auto &d) { d.deleteColumn("a"); },
         {"b@1"},
         {}},
        {"appending skips positions that are not finite",
         [] {
             // The highest finite position is 5, so the new column gets 1005. The existing columns
             // come out sorted and the new one is appended last, even after the infinite one.
             return draftWith({{"a", "A", infinity}, {"b", "B", 5}});
         },
         [](auto &d) { d.addColumn(); },
         {"b@5", "a@inf", "field_3@1005"},
         {}},
        {"sorting puts -0 before 0 and NaN last, ties by key",
         [] {
             // A plain < treats -0 and 0 as equal and is false for every comparison with NaN, so
             // it would let the keys put m after a and b, and it gives no valid sort order once
             // NaN is present.
             return draftWith({{"n", "N", notANumber}, {"b", "B", 0.0}, {"a", "A", 0.0}, {"m", "M", -0.0}});
         },
         [](auto &d) { d.sortColumnsByPosition(); },
         {"m@-0", "a@0", "b@0", "n@nan"},
         {}},
    };
    for (const auto &c : cases) {
        // Names the case in a failure, including failures of the EXPECT calls inside the
        // operation.
        SCOPED_TRACE(c.what);
        auto draft = c.start();
        c.op(draft);
        EXPECT_EQ(columnOrder(draft), c.columns);
        EXPECT_EQ(rowOrder(draft), c.rows);
    }
}

TEST(TableEditorDraft, AddRowsAndColumnsAddsColumnsFirstSoNewRowsHoldThem)
{
    auto draft = draftWith({{"field_1", "Column 1", 0}});
    // The row count comes first, then the column count.
    draft.addRowsAndColumns(2, 1);
    ASSERT_EQ(draft.columns.size(), 2);
    ASSERT_EQ(draft.rows.size(), 2);
    // Checks that the cell entries exist, since a missing entry could otherwise pass for a blank
    // one.
    for (const auto &row : draft.rows) {
        EXPECT_TRUE(row.cells.contains("field_1"));
        EXPECT_TRUE(row.cells.contains("field_2"));
    }
    EXPECT_EQ(draft.columns[1].label, "Column 2");
}

TEST(TableEditorDraft, ValidationAsATable)
{
    struct Case {
        const char *what;
        QList<TableEditorColumnDraft> columns;
        std::optional<QString> error;
    };
    // Blank and repeated keys share one message. Keys are not trimmed before comparison, so "a"
    // and "a " count as two different keys. A result of nullopt means the draft is valid.
    const QList<Case> cases = {
        {"no columns", {}, "Add at least one column"},
        {"a blank label comes before a later duplicate key",
         {{"a", "   ", 0}, {"b", "B", 1}, {"b", "B", 2}},
         "Column name cannot be empty"},
        {"a blank key", {{" ", "A", 0}}, "Column keys must be unique"},
        {"a duplicate key", {{"a", "A", 0}, {"a", "B", 1}}, "Column keys must be unique"},
        {"keys are compared as stored", {{"a", "A", 0}, {"a ", "B", 1}}, std::nullopt},
        {"valid", {{"a", "A", 0}, {"b", "B", 1}}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(draftWith(c.columns).validationError(), c.error);
    }
}

TEST(TableEditorDraft, OutputsTrimAndDropBlankCellsButDisplayKeepsWhatWasTyped)
{
    // Row r1 holds one cell of each kind: blank, belonging to no column, and padded with spaces.
    // Row r2 has no cells at all.
    auto draft = draftWith({{"a", " Name ", 0}, {"b", "  ", 1000}},
                           {{"r1", {{"b", "  "}, {"gone", "old"}, {"a", " x "}}, 0}, {"r2", {}, 1000}});
    draft.description = "  about  ";
    const auto columns = draft.toColumnDrafts();
    ASSERT_EQ(columns.size(), 2);
    EXPECT_EQ(columns[0], (NuvraChatTableColumnDraft{"a", "Name", 0}));
    EXPECT_EQ(columns[1], (NuvraChatTableColumnDraft{"b", "b", 1000})); // a blank label falls back to the key
    const auto rows = draft.toRows();
    ASSERT_EQ(rows.size(), 2);
    // The blank b cell and the orphaned "gone" cell are both dropped, and " x " is trimmed to "x".
    EXPECT_EQ(rows[0].cells, (NuvraChatOrderedTextMap{{"a", "x"}}));
    EXPECT_TRUE(rows[1].cells.isEmpty());
    const auto snapshot = draft.toSnapshot();
    EXPECT_EQ(snapshot.description, "about");
    EXPECT_EQ(snapshot.rows, rows);

    const auto display = draft.toDisplayTable();
    // Display rows are looked up by the raw label, spaces included, so even the blank label "  "
    // works as a lookup key. A cell that was never set reads as empty text.
    EXPECT_EQ(display.columns, (QStringList{" Name ", "  "}));
    EXPECT_EQ(display.rows[0].value(" Name "), QString(" x "));
    EXPECT_EQ(display.rows[1].value("  "), QString(""));
}

TEST(TableEditorDraft, DisplayTableKeepsTheLaterColumnOfASharedLabel)
{
    const auto draft = draftWith({{"a", "Same", 0}, {"b", "Same", 1}}, {{"r1", {{"a", "first"}, {"b", "second"}}, 0}});
    // Rows are keyed by label, so two columns with the same label compete for one entry and b's
    // "second" replaces a's "first".
    const auto display = draft.toDisplayTable();
    EXPECT_EQ(display.rows[0].value("Same"), QString("second"));
}

TEST(TableEditorRules, KeysPartsAndPositions)
{
    // Runs of other characters become one underscore, and underscores at the ends are dropped, so
    // "__A--b__" gives a_b. If nothing is left, the key is "field". Suffixes count up from 2 until
    // one is free: with a and a_2 taken, the result is a_3.
    EXPECT_EQ(uniqueTableEditorKey(" Due Date ", {}), "due_date");
    EXPECT_EQ(uniqueTableEditorKey("???", {}), "field");
    EXPECT_EQ(uniqueTableEditorKey("a", {"a", "a_2"}), "a_3");
    EXPECT_EQ(uniqueTableEditorKey("__A--b__", {}), "a_b");

    // Key parts use a hyphen where keys use an underscore, and fall back to "item". The non-ASCII
    // Ü counts as a separator and vanishes at the start, which leaves "nit-price".
    EXPECT_EQ(tableEditorKeyPart("Row_12"), "row-12");
    EXPECT_EQ(tableEditorKeyPart("--"), "item");
    EXPECT_EQ(tableEditorKeyPart(" Ünit  Price "), "nit-price");

    // An empty list starts at 0; otherwise the result is the largest finite position plus 1000.
    // For -5000 and -1000 that is -1000 + 1000 = 0, so negative positions are not clamped first.
    EXPECT_EQ(nextTableEditorPosition({}), 0);
    EXPECT_EQ(nextTableEditorPosition({0, 1000}), 2000);
    EXPECT_EQ(nextTableEditorPosition({-5000, -1000}), 0);
    EXPECT_EQ(nextTableEditorPosition({notANumber, infinity, -infinity, 7}), 1007);
}

TEST(TableEditorRules, SourceSignatureChangesWithEveryPartOfTheTable)
{
    NuvraChatMaintainedTable table;
    table.id = "t";
    table.chatId = "c";
    table.name = "N";
    table.columns = {{"a", "A", 0}, {"b", "B", 1000}};
    table.rows = {{"r1", {{"a", "1"}}, 0}};
    EXPECT_EQ(inlineEditorSourceSignature(std::nullopt, "c"), "c:new");
    const QString base = inlineEditorSourceSignature(table, "c");
    // Equal input must give an equal signature, or an unchanged table would look changed.
    EXPECT_EQ(base, inlineEditorSourceSignature(table, "c"));

    // Each entry alters one thing only. The swap changes list order while every column keeps its
    // position, and 1000.5 differs from 1000 only in the fraction, so rounding positions to whole
    // numbers would miss it.
    const QList<std::function<void(NuvraChatMaintainedTable &)>> changes = {
        [](auto &t) { t.id = "u"; },
        [](auto &t) { t.name = "M"; },
        [](auto &t) { t.description = "d"; },
        [](auto &t) { t.columns[0].label = "A2"; },
        [](auto &t) { t.columns[1].position = 1000.5; },
        [](auto &t) { std::swap(t.columns[0], t.columns[1]); },
        [](auto &t) { t.rows[0].cells.insert("a", "2"); },
        [](auto &t) { t.rows[0].rowKey = "r2"; },
    };
    for (qsizetype i = 0; i < changes.size(); ++i) {
        // Works on a fresh copy, so changes do not pile up and each one must alter the signature
        // by itself.
        auto changed = table;
        changes[i](changed);
        EXPECT_NE(inlineEditorSourceSignature(changed, "c"), base) << "change " << i;
    }
    // The chat id argument counts even when a table is given, unlike in fromTable, where the
    // table's own chat replaces it.
    EXPECT_NE(inlineEditorSourceSignature(table, "other"), base);
}

} // namespace test_table_editor_draft
