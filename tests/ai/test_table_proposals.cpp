/*
 * Parses table proposals from loosely written AI output and checks the cleaned result together
 * with the payload kept for storage. Keys are brought to a normal form first, because columns and
 * cells are matched by it. The parser then picks the proposal object and the note, drops unusable
 * entries and builds a payload in one fixed shape. Parsing that payload again must give the same
 * payload, though positions may change.
 */
#include "model/ai/nuvra_chat_table_evaluation.h"
#include "model/ai/nuvra_chat_table_proposal.h"
#include "support/nuvra_chat_test_json.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_table_proposals
{
using namespace nuvra_chat;

namespace
{

using nuvra_chat::testing::json;

NuvraChatParsedTableProposal parse(const char *text)
{
    return parseNuvraChatTableProposalPayload(json(text));
}

} // namespace

TEST(TableProposal, KeyNormalForm)
{
    // Letters are lowered, each run of other characters becomes one underscore, and underscores at
    // the ends go. Only ASCII letters and digits count, so the é in "é-x" disappears with the
    // dash. Text without usable characters gives an empty key.
    const struct {
        const char *text;
        const char *key;
    } cases[] = {{"__A--b__", "a_b"},
                 {"---", ""},
                 {"  2024 Q1 ", "2024_q1"},
                 {"Due Date", "due_date"},
                 {"é-x", "x"},
                 {"a__b", "a_b"},
                 {"_a_", "a"},
                 {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(normalizeNuvraChatTableKey(QString::fromUtf8(c.text)), QString::fromUtf8(c.key)) << c.text;
}

TEST(TableProposal, ColumnsRowsAndPayloadOfACreateProposal)
{
    // The input is untidy on purpose: a blank note, so the description serves as note, a repeated
    // column, a junk entry, repeated and blank row keys, and numbers where text is expected.
    const auto proposal = parse(R"({
        "note":"  ", "description":" Why ",
        "table_proposal":{"kind":" Create Table ","note":"ignored",
          "table":{"name":" Tasks ","description":7},
          "columns":[{"label":"Due Date"},{"key":"due_date","label":"Again"},"junk",{"column_key":"Owner"},{"label":"  "}],
          "rows":[{"row_key":" r1 ","cells":{"Due Date":"Friday","unknown":"x","owner":null}},
                  {"row_key":"r1"},{"row_key":"  "},{"row_key":2,"cells":"none"}]}})");
    EXPECT_EQ(proposal.kind, QStringLiteral("create_table"));
    EXPECT_EQ(proposal.note, QStringLiteral("Why"));
    EXPECT_EQ(proposal.name, QStringLiteral("Tasks"));
    EXPECT_EQ(proposal.description, QStringLiteral("7"));
    ASSERT_EQ(proposal.columns.size(), 2);
    EXPECT_EQ(proposal.columns[0], (NuvraChatTableColumnSnapshot{"due_date", "Due Date", 0}));
    // The repeated due_date keeps its slot in the count but the junk entry does not, so owner is
    // third and gets 2000. With no label given, the key as written serves as label.
    EXPECT_EQ(proposal.columns[1], (NuvraChatTableColumnSnapshot{"owner", "Owner", 2000}));
    ASSERT_EQ(proposal.rows.size(), 2);
    EXPECT_EQ(proposal.rows[0].rowKey, QStringLiteral("r1"));
    // Cell keys are normalised like column keys, cells of unknown columns are dropped, and null
    // becomes an empty text.
    EXPECT_EQ(proposal.rows[0].cells, (NuvraChatOrderedTextMap{{"due_date", "Friday"}, {"owner", ""}}));
    // The dropped rows r1 and blank still count, so the fourth row gets 3000.
    EXPECT_EQ(proposal.rows[1], (NuvraChatTableRowSnapshot{"2", {}, 3000}));
    EXPECT_EQ(writeJsonCompact(proposal.payload),
              QStringLiteral(R"({"note":"Why","table_proposal":{"kind":"create_table","table":{"name":"Tasks",)"
                             R"("description":"7"},"columns":[{"column_key":"due_date","label":"Due Date"},)"
                             R"({"column_key":"owner","label":"Owner"}],"rows":[{"row_key":"r1","cells":)"
                             R"({"due_date":"Friday","owner":""}},{"row_key":"2","cells":{}}]}})"));

    // Parsing the stored payload again keeps the content, with positions
    // recomputed from the stored order.
    const auto again = parseNuvraChatTableProposalPayload(proposal.payload);
    EXPECT_EQ(again.payload, proposal.payload);
    // The payload holds no positions and no dropped entries, so the gaps close and the second item
    // moves to 1000.
    EXPECT_EQ(again.columns[1].position, 1000);
    EXPECT_EQ(again.rows[1].position, 1000);
}

TEST(TableProposal, KindsNotesAndEmptiness)
{
    // A table_proposal that is present but not an object still hides the proposal key beside it;
    // only null lets the parser go on to that one.
    EXPECT_TRUE(parse(R"({"table_proposal":"text","proposal":{"kind":"create_table"}})").isEmpty());
    EXPECT_FALSE(parse(R"({"table_proposal":null,"proposal":{"kind":"create_table"}})").isEmpty());
    EXPECT_TRUE(parse(R"({"table_proposal":{}})").isEmpty());
    EXPECT_TRUE(parse(R"({"title":"x"})").isEmpty());
    EXPECT_TRUE(NuvraChatAiTableProposalResult::fromJson(json("{}")).proposal.isEmpty());

    // An unknown kind is emptied, but the proposal and its note are kept.
    const auto unknown = parse(R"({"markdown":"M","table_proposal":{"kind":"merge","table":{"name":"N"}}})");
    EXPECT_FALSE(unknown.isEmpty());
    EXPECT_EQ(writeJsonCompact(unknown.payload),
              QStringLiteral(R"({"note":"M","table_proposal":{"kind":"","table":{"name":"N"}}})"));

    // For an update the columns are left out of the payload. Known types are trimmed and lowered,
    // cells that are not an object become an empty one, and cell values become text. The entry
    // with a blank type stays as it was, while the bare 3 is dropped.
    const auto update = parse(R"({"content":5,"table_proposal":{"kind":"update table","columns":[{"key":"a"}],
        "operations":[{"type":" Set_Cell ","cells":5,"row_key":"r"},{"type":"  ","x":1},3,{"cells":{"A":1}}]}})");
    EXPECT_EQ(update.note, QStringLiteral("5"));
    EXPECT_EQ(
        writeJsonCompact(update.payload),
        QStringLiteral(R"({"note":"5","table_proposal":{"kind":"update_table","operations":[)"
                       R"({"type":"set_cell","cells":{},"row_key":"r"},{"type":"  ","x":1},{"cells":{"A":"1"}}]}})"));
    // The list that belongs to the kind is written even when empty.
    EXPECT_EQ(writeJsonCompact(parse(R"({"proposal":{"kind":"update_table"}})").payload),
              QStringLiteral(R"({"table_proposal":{"kind":"update_table","operations":[]}})"));
    EXPECT_EQ(writeJsonCompact(parse(R"({"proposal":{"kind":"create_table"}})").payload),
              QStringLiteral(R"({"table_proposal":{"kind":"create_table","columns":[]}})"));

    const auto result = NuvraChatAiTableProposalResult::fromJson(
        json(R"({"proposal":{"kind":"create_table","table":{"name":" N ","description":""}}})"));
    // The name is trimmed and the empty description is left out.
    EXPECT_EQ(writeJsonCompact(result.table()), QStringLiteral(R"({"name":"N"})"));
}

} // namespace test_table_proposals
