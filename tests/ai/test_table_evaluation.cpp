/*
 * Applies AI table proposals to a table snapshot and checks the outcome: the lines shown to the
 * user, the destructive flags and the table as it would look afterwards. JSON goes through the
 * proposal parser first, then the update or create evaluation returns the before and after
 * snapshots with two lists of lines. Update operations run in order, each on the result of the one
 * before, and those that change nothing leave no line. Ordering rests on floating point positions,
 * so the tests also cover midpoints, ties, NaN and values near the end of the range. Helpers
 * flatten the lines to text and look up positions, which keeps the cases in tables.
 */
#include "model/ai/nuvra_chat_table_evaluation.h"
#include "support/nuvra_chat_test_json.h"

#include <gtest/gtest.h>

#include <limits>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_table_evaluation
{
using namespace nuvra_chat;

namespace
{

using nuvra_chat::testing::json;

// The base for the update tests. Sorted by position the columns are due_date, owner, status and
// the rows r1, r2. Many expected values depend on the gaps: r2 has no due date, no row has a
// status, and r1's due date has blanks around it.
NuvraChatTableSnapshot sampleTable()
{
    NuvraChatTableSnapshot table;
    table.id = QStringLiteral("t1");
    table.chatId = QStringLiteral("c1");
    table.name = QStringLiteral("Tasks");
    table.description = QStringLiteral("Open work");
    // Deliberately unsorted: the evaluation sorts before it works.
    table.columns = {{"owner", "Owner", 1000}, {"due_date", "Due date", 0}, {"status", "Status", 2000}};
    table.rows = {{"r2", {{"owner", "Bo"}}, 1000}, {"r1", {{"owner", "Ann"}, {"due_date", " Fri "}}, 0}};
    return table;
}

// Wraps a JSON array of operations in an update_table payload and sends it through the real
// parser, so the cases cover the parser's clean-up as well as the evaluation.
NuvraChatParsedTableProposal update(const char *operations)
{
    return parseNuvraChatTableProposalPayload(
        json((std::string(R"({"table_proposal":{"kind":"update_table","operations":)") + operations + "}}").c_str()));
}

// Flattens each line to type|title|detail, with |! added when it is destructive. Table lines come
// before content lines, whatever the order of the operations. An empty detail leaves two bars side
// by side, as in "clear_rows|Clear rows||!".
QStringList lines(const NuvraChatTableProposalEvaluation &evaluation)
{
    QStringList out;
    for (const auto &list : {evaluation.tableDiffs, evaluation.contentDiffs}) {
        for (const auto &entry : list)
            out.append(entry.type + QLatin1Char('|') + entry.title + QLatin1Char('|') + entry.detail +
                       (entry.destructive ? QStringLiteral("|!") : QString()));
    }
    return out;
}

// Gives NaN for a missing column, since every ordinary number, 0 and negatives included, can be a
// real position. The key is compared exactly, so callers pass the normal form.
double columnPosition(const NuvraChatTableSnapshot &table, const char *key)
{
    for (const auto &column : table.columns) {
        if (column.key == QLatin1String(key))
            return column.position;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The same for rows. Row keys have no normal form, so "R1" would not find r1.
double rowPosition(const NuvraChatTableSnapshot &table, const char *key)
{
    for (const auto &row : table.rows) {
        if (row.rowKey == QLatin1String(key))
            return row.position;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace

TEST(UpdateEvaluation, OperationsLinesAndDestructiveFlags)
{
    // An operation that would leave the table as it is gives no line: the same name or label
    // again, a second delete, an unknown type, an unknown row. A blank name is ignored, but a
    // blank description counts as clearing it. Column keys are normalised, so " Due Date " finds
    // due_date, while row keys must match in case.
    const struct {
        // Later operations see the effect of earlier ones. After delete_column on owner, the
        // set_cell on owner finds no column and adds nothing. In the same way a new column prio
        // can be filled by the add_row that follows it, where "PRIO" is normalised to prio and
        // "nope" is dropped.
        const char *operations;
        QStringList lines;
    } cases[] = {
        {R"([])", {}},
        {R"([{"type":"set_table_name","value":"  "}])", {}},
        {R"([{"type":"set_table_name","value":"Tasks"}])", {}},
        {R"([{"type":"set_table_name","value":" Chores "}])", {"set_table_name|Update table name|Chores"}},
        {R"([{"type":"set_table_description","value":" "}])", {"clear_table_description|Clear description||!"}},
        {R"([{"type":"set_table_description","value":"New"}])", {"set_table_description|Update description|New"}},
        {R"([{"type":"clear_table_description"},{"type":"clear_table_description"}])",
         {"clear_table_description|Clear description||!"}},
        {R"([{"type":"set_column_label","column_key":" Due Date ","value":"When"}])",
         {"set_column_label|Update column label|When"}},
        {R"([{"type":"set_column_label","key":"owner","value":"Owner"}])", {}},
        {R"([{"type":"delete_column","column_key":"owner"},{"type":"set_cell","row_key":"r1","column_key":"owner","value":"x"}])",
         {"delete_column|Delete column|Owner|!"}},
        {R"([{"type":"add_column","key":"owner"},{"type":"add_column","label":"Priority Level"}])",
         {"add_column|Add column|Priority Level"}},
        {R"([{"type":"add_column","column_key":"prio","name":"Prio"},{"type":"add_row","row_key":"r3","cells":{"PRIO":"high","nope":"x"}}])",
         {"add_column|Add column|Prio", "add_row|Add row|high"}},
        {R"([{"type":"add_row","row_key":"r1"},{"type":"add_row","row_key":"  "}])", {}},
        {R"([{"type":"add_row","row_key":"r9","cells":{}}])", {"add_row|Add row|r9"}},
        {R"([{"type":"set_cell","row_key":"r1","column_key":"owner","value":"Ann"}])", {}},
        // Blanking a cell that holds something is a clear, and destructive.
        {R"([{"type":"set_cell","row_key":"r1","column_key":"owner"}])", {"clear_cell|Clear cell|Owner|!"}},
        {R"([{"type":"set_cell","row_key":"r1","column_key":"owner","value":"  "}])",
         {"clear_cell|Clear cell|Owner|!"}},
        {R"([{"type":"set_cell","row_key":"r2","column_key":"status","value":" done "}])",
         {"set_cell|Update cell|Status"}},
        {R"([{"type":"set_cell","row_key":"R1","column_key":"owner","value":"x"}])", {}},
        {R"([{"type":"clear_cell","row_key":"r1","column_key":"owner"},{"type":"clear_cell","row_key":"r2","column_key":"status"}])",
         {"clear_cell|Clear cell|Owner|!"}},
        {R"([{"type":"delete_row","row_key":"r2"},{"type":"delete_row","row_key":"r2"}])",
         {"delete_row|Delete row|r2|!"}},
        {R"([{"type":"clear_rows"},{"type":"clear_rows"}])", {"clear_rows|Clear rows||!"}},
        {R"([{"type":"clear_schema"},{"type":"clear_schema"}])", {"clear_schema|Clear schema||!"}},
        {R"([{"type":"rename_everything"},{"value":"x"},{"type":"update_cell","row_key":"r1"}])", {}},
    };
    for (const auto &c : cases) {
        const auto evaluation = evaluateUpdateTableProposal(sampleTable(), update(c.operations));
        EXPECT_EQ(lines(evaluation), c.lines) << c.operations;
        EXPECT_EQ(evaluation.isApplicable(), !c.lines.isEmpty()) << c.operations;
        // The expected flag comes from the expected lines: a single line ending in |! makes the
        // whole evaluation destructive.
        const bool destructive = std::any_of(c.lines.begin(), c.lines.end(),
                                             [](const QString &line) { return line.endsWith(QLatin1String("|!")); });
        EXPECT_EQ(evaluation.isDestructive(), destructive) << c.operations;
    }
}

// A cell's line names its row (by its first value, else its key) and what
// the cell holds before and after.
TEST(UpdateEvaluation, CellLinesSayWhichRowAndWhatChanges)
{
    // The three texts are the row's name, the old value and the new value. Row r1 is called Fri,
    // its first filled cell in column order, trimmed; r2 has no due date and is called Bo. The
    // name is taken before the change, so r1 is still Fri when that cell becomes Mon, and r9 goes
    // by its key while it is empty. The old and new values keep their blanks.
    const struct {
        const char *operations;
        NuvraChatTableCellChange cell;
    } cases[] = {
        {R"([{"type":"set_cell","row_key":"r2","column_key":"status","value":" done "}])", {"Bo", "", " done "}},
        {R"([{"type":"set_cell","row_key":"r1","column_key":"owner","value":"Ann B"}])", {"Fri", "Ann", "Ann B"}},
        {R"([{"type":"clear_cell","row_key":"r1","column_key":"owner"}])", {"Fri", "Ann", ""}},
        {R"([{"type":"set_cell","row_key":"r1","column_key":"due_date","value":"Mon"}])", {"Fri", " Fri ", "Mon"}},
        {R"([{"type":"add_row","row_key":"r9"},{"type":"set_cell","row_key":"r9","column_key":"owner","value":"Cy"}])",
         {"r9", "", "Cy"}},
    };
    for (const auto &c : cases) {
        const auto evaluation = evaluateUpdateTableProposal(sampleTable(), update(c.operations));
        // This has to stop the test, because last() on an empty list is not allowed.
        ASSERT_FALSE(evaluation.contentDiffs.isEmpty()) << c.operations;
        // The last line is the one to look at, since the r9 case first adds a line for its new
        // row.
        EXPECT_EQ(evaluation.contentDiffs.last().cell, c.cell) << c.operations;
    }
    // Other lines name no cell.
    EXPECT_FALSE(evaluateUpdateTableProposal(sampleTable(), update(R"([{"type":"delete_row","row_key":"r2"}])"))
                     .contentDiffs.first()
                     .cell);
}

TEST(UpdateEvaluation, Positions)
{
    // Between two neighbours an item gets their midpoint, and past either end it gets a step of
    // 1000. With columns at 0, 1000 and 2000, x after Due Date lands on 500, before it on -1000,
    // and at the end on 3000. Contradictory flags or an unknown anchor drop the whole operation,
    // so the item is never added. A row also accepts after_column_key as its anchor, and the flags
    // may be text such as "yes".
    const struct {
        const char *operations;
        const char *column;
        const char *row;
        double position; // NaN: the item is absent
    } cases[] = {
        {R"([{"type":"add_column","key":"x","after_column_key":"Due Date"}])", "x", nullptr, 500},
        {R"([{"type":"add_column","key":"x","before_column_key":"due_date"}])", "x", nullptr, -1000},
        {R"([{"type":"add_column","key":"x"}])", "x", nullptr, 3000},
        {R"([{"type":"add_column","key":"x","after_column_key":"status"}])", "x", nullptr, 3000},
        {R"([{"type":"add_column","key":"x","to_start":"yes"}])", "x", nullptr, -1000},
        {R"([{"type":"add_column","key":"x","to_start":true,"to_end":1}])", "x", nullptr, NAN},
        {R"([{"type":"add_column","key":"x","after_column_key":"missing"}])", "x", nullptr, NAN},
        {R"([{"type":"add_row","row_key":"x","before_row_key":"r2"}])", nullptr, "x", 500},
        {R"([{"type":"add_row","row_key":"x","after_column_key":"r1"}])", nullptr, "x", 500},
        {R"([{"type":"add_row","row_key":"x","after_row_key":"R1"}])", nullptr, "x", NAN},
        {R"([{"type":"move_column","column_key":"due_date","to_end":true}])", "due_date", nullptr, 3000},
        {R"([{"type":"move_column","column_key":"due_date"}])", "due_date", nullptr, 0},
        {R"([{"type":"move_row","row_key":"r1","after_row_key":"r1"}])", nullptr, "r1", 0},
        {R"([{"type":"move_row","row_key":"r2","to_start":"TRUE"}])", nullptr, "r2", -1000},
    };
    for (const auto &c : cases) {
        const auto after = evaluateUpdateTableProposal(sampleTable(), update(c.operations)).after;
        // Each case names either a column or a row; a null column means the row is looked up.
        const double position = c.column ? columnPosition(after, c.column) : rowPosition(after, c.row);
        // NaN equals nothing, itself included, so an absent item needs its own check.
        if (std::isnan(c.position))
            EXPECT_TRUE(std::isnan(position)) << c.operations;
        else
            EXPECT_DOUBLE_EQ(position, c.position) << c.operations;
    }

    // Moves that land where the item already is add no line.
    const auto still = evaluateUpdateTableProposal(
        sampleTable(), update(R"([{"type":"move_row","row_key":"r1","before_row_key":"r2"}])"));
    EXPECT_TRUE(still.contentDiffs.isEmpty());
    // The row keeps its place: one step of 1000 before r2 is 0, which is where r1 already stands.
    EXPECT_EQ(rowPosition(still.after, "r1"), 0);
}

TEST(UpdateEvaluation, EmptyTablesKindsAndUntouchedInputs)
{
    // With no neighbours the first row starts at 0, even when asked to go to the start, and the
    // next one follows a step later at 1000.
    NuvraChatTableSnapshot empty;
    const auto rows = evaluateUpdateTableProposal(
        empty, update(R"([{"type":"add_row","row_key":"a","to_start":true},{"type":"add_row","row_key":"b"}])"));
    EXPECT_EQ(rowPosition(rows.after, "a"), 0);
    EXPECT_EQ(rowPosition(rows.after, "b"), 1000);

    const NuvraChatTableSnapshot table = sampleTable();
    const auto none = evaluateUpdateTableProposal(table, update("[]"));
    // The before snapshot is the table as it was passed in, while after is sorted even though no
    // operation ran. The ids of the table and its chat carry over.
    EXPECT_EQ(none.before, table);
    EXPECT_EQ(none.after.columns[0].key, QStringLiteral("due_date")); // sorted
    EXPECT_EQ(none.after.rows[0].rowKey, QStringLiteral("r1"));
    EXPECT_EQ(none.after.id, QStringLiteral("t1"));
    EXPECT_EQ(none.after.chatId, QStringLiteral("c1"));

    // Only the update_table kind runs operations here. For a create_table proposal or an unknown
    // kind the clear_rows is not applied and the table comes back unchanged.
    for (const char *kind : {"create_table", "merge"}) {
        const auto proposal = parseNuvraChatTableProposalPayload(
            json((std::string(R"({"table_proposal":{"kind":")") + kind + R"(","operations":[{"type":"clear_rows"}]}})")
                     .c_str()));
        const auto evaluation = evaluateUpdateTableProposal(table, proposal);
        EXPECT_EQ(evaluation.after, table);
        EXPECT_FALSE(evaluation.isApplicable());
    }
}

TEST(UpdateEvaluation, PositionBetweenKeepsFiniteNearTheEnds)
{
    const double big = std::numeric_limits<double>::max();
    EXPECT_EQ(detail::positionBetween(std::nullopt, std::nullopt), 0);
    EXPECT_EQ(detail::positionBetween(std::nullopt, 10.0), -990);
    EXPECT_EQ(detail::positionBetween(10.0, std::nullopt), 1010);
    EXPECT_EQ(detail::positionBetween(0.0, 1000.0), 500);
    // Adding these two bounds before halving would give 1.75 times the largest double, which is
    // infinity. The midpoint must be formed without that sum, and it must still lie above the
    // lower bound, or the new item would not sort after its neighbour.
    const double middle = detail::positionBetween(big * 0.75, big);
    EXPECT_TRUE(std::isfinite(middle));
    EXPECT_GT(middle, big * 0.75);
}

TEST(CreateEvaluation, LinesAfterAndPreview)
{
    // The blank name stands for a missing one. The row lists day before who, so the expected "Ann,
    // Monday" shows that the summary follows the columns and not the cells.
    const auto proposal = parseNuvraChatTableProposalPayload(json(R"({"table_proposal":{"kind":"create_table",
        "table":{"name":"  ","description":" Weekly "},
        "columns":[{"key":"who","label":"Who"},{"key":"day","label":"Day"}],
        "rows":[{"row_key":"a","cells":{"day":"Monday","who":"Ann"}}]}})"));
    const auto evaluation = evaluateCreateTableProposal(proposal);
    // Titles and details depend on the count. One row reads "Add row" with its summary, and the
    // three rows further down read "Add rows" with only their number.
    EXPECT_EQ(lines(evaluation),
              (QStringList{"create_table|Create table|Untitled table", "set_table_description|Add description|Weekly",
                           "add_columns|Add columns|Who, Day", "add_rows|Add row|Ann, Monday"}));
    EXPECT_TRUE(evaluation.isApplicable());
    EXPECT_FALSE(evaluation.isDestructive());
    EXPECT_EQ(evaluation.after.name, QStringLiteral("Untitled table"));
    EXPECT_EQ(evaluation.after.chatId, QString());
    // A new table has no earlier state, so before is a default snapshot.
    EXPECT_EQ(evaluation.before, NuvraChatTableSnapshot{});
    const NuvraChatTablePreview preview = evaluation.preview();
    EXPECT_EQ(preview.columns, (QStringList{"Who", "Day"}));
    ASSERT_EQ(preview.rows.size(), 1);
    // The preview is keyed by column label, whereas the rows of a snapshot are keyed by column
    // key.
    EXPECT_EQ(preview.rows[0], (NuvraChatOrderedTextMap{{"Who", "Ann"}, {"Day", "Monday"}}));

    const auto three = evaluateCreateTableProposal(parseNuvraChatTableProposalPayload(json(R"({"proposal":{
        "kind":"create_table","table":{"name":"T"},"columns":[{"key":"x"}],
        "rows":[{"row_key":"1"},{"row_key":"2"},{"row_key":"3"}]}})")));
    EXPECT_EQ(lines(three),
              (QStringList{"create_table|Create table|T", "add_columns|Add column|x", "add_rows|Add rows|3"}));

    const auto noColumns = evaluateCreateTableProposal(
        parseNuvraChatTableProposalPayload(json(R"({"proposal":{"kind":"create_table","rows":[{"row_key":"1"}]}})")));
    // Rows without columns have nowhere to go, so the proposal cannot be applied and after stays a
    // default snapshot.
    EXPECT_FALSE(noColumns.isApplicable());
    EXPECT_EQ(noColumns.after, NuvraChatTableSnapshot{});
}

TEST(CreateEvaluation, PreviewOfDuplicateLabelsAndMissingCells)
{
    // Columns a and b share a position and are ordered by key, a first. They also share a label,
    // and a preview row holds one value per label, so a writes "1" and b then replaces it with
    // "2". The column list still shows both. The missing cell of c becomes an empty text.
    NuvraChatTableSnapshot table;
    table.columns = {{"b", "Same", 1000}, {"a", "Same", 1000}, {"c", "Other", 0}};
    table.rows = {{"r", {{"a", "1"}, {"b", "2"}}, 0}};
    const auto preview = tableSnapshotToPreview(table);
    EXPECT_EQ(preview.columns, (QStringList{"Other", "Same", "Same"}));
    EXPECT_EQ(preview.rows[0], (NuvraChatOrderedTextMap{{"Other", ""}, {"Same", "2"}}));
}

TEST(CreateEvaluation, PositionsSortWithATotalOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -0 before 0, NaN after every number, equal positions by key.
    const struct {
        double a, b;
        bool less;
    } order[] = {{1, 2, true},    {2, 1, false},     {-0.0, 0.0, true},   {0.0, -0.0, false}, {1, nan, true},
                 {nan, 1, false}, {nan, nan, false}, {-1e308, nan, true}, {0.0, 0.0, false}};
    // Two NaN values must compare as not less in either direction, and a number must come before
    // NaN. With a plain < a NaN would look equal to every number, which is not a consistent order,
    // and sorting with it would be undefined.
    for (const auto &c : order)
        EXPECT_EQ(tablePositionLess(c.a, c.b), c.less) << c.a << " " << c.b;

    // A stored or proposed table may carry NaN positions; sorting must stay
    // well defined and put them last.
    NuvraChatTableSnapshot table;
    // The two NaN columns are given as n2 then n1, so their expected order at the end can only
    // come from the tie break by key.
    table.columns = {{"n2", "N2", nan}, {"two", "Two", 2},     {"n1", "N1", nan},
                     {"one", "One", 1}, {"zero", "Zero", 0.0}, {"minus", "Minus", -0.0}};
    table.rows = {{"rn", {{"one", "x"}}, nan}, {"r2", {}, 2}, {"r1", {}, 1}};
    const auto preview = tableSnapshotToPreview(table);
    EXPECT_EQ(preview.columns, (QStringList{"Minus", "Zero", "One", "Two", "N1", "N2"}));
    ASSERT_EQ(preview.rows.size(), 3);
    // The row with the NaN position was given first and is found last, recognised by its one
    // filled cell.
    EXPECT_EQ(preview.rows[2].value("One"), QStringLiteral("x"));
}

TEST(CreateEvaluation, RowSummary)
{
    // Column b is listed first, but a has the lower position, so the summary starts with a.
    const QList<NuvraChatTableColumnSnapshot> columns = {{"b", "B", 1}, {"a", "A", 0}};
    EXPECT_EQ(detail::rowSummary({"k", {{"b", " 2 "}, {"a", "1"}}, 0}, columns), QStringLiteral("1, 2"));
    // When no cell belongs to a known column, the filled cells are used in their stored order. The
    // blank y is skipped, which leaves "9, 8".
    EXPECT_EQ(detail::rowSummary({"k", {{"z", " 9 "}, {"y", " "}, {"x", "8"}}, 0}, columns), QStringLiteral("9, 8"));
    // With only blank cells the summary falls back to the row key.
    EXPECT_EQ(detail::rowSummary({"k", {{"a", "  "}}, 0}, columns), QStringLiteral("k"));
}

} // namespace test_table_evaluation
