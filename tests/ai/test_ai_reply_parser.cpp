/*
 * Checks how a model's raw reply text becomes a result, first through the whole parser and then
 * through its helpers. Thinking blocks, code fences, surrounding prose and trailing commas are
 * stripped away to reach a JSON object, whose fields fill the result. A reply that holds no object
 * is kept as plain text under a title chosen by task, and a general reply stays text even when it
 * is JSON.
 */
#include "model/ai/nuvra_chat_ai_reply_parser.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_reply_parser
{
using namespace nuvra_chat;
using namespace nuvra_chat::detail;

TEST(AiReplyParser, RawContentsToResults)
{
    const struct {
        const char *name;
        const char *content;
        const char *task;
        const char *tableMode;
        const char *title;
        const char *body;
        const char *markdown;
        const char *rawJson;
        const char *proposalKind;
        const char *proposalName;
    } cases[] = {
        {"think block before fenced JSON with a trailing comma",
         "<think>\nplan {\"title\":\"no\"}\n</think>\n```json\n{\"short_summary\": \"Week\", \"content\": \"- "
         "a\",}\n```",
         "summary", "", "Week", "- a", "- a", "{\n  \"short_summary\": \"Week\",\n  \"content\": \"- a\"\n}", "", ""},
        {"prose around an object",
         "Sure! Here it is: {\"content\": \"Hi there\", \"why_reply_the_content\": \"kind\"} hope it helps", "reply",
         "", "Suggested reply", "Hi there", "Hi there",
         "{\n  \"content\": \"Hi there\",\n  \"why_reply_the_content\": \"kind\"\n}", "", ""},
        {"a list", "[{\"content\": \"x\"}]", "rephrase", "", "Rephrased draft", "[{\"content\": \"x\"}]",
         "[{\"content\": \"x\"}]", "[{\"content\": \"x\"}]", "", ""},
        {"a scalar", "42", "summary", "", "Summary report", "42", "42", "42", "", ""},
        {"plain text", "  just words  ", "reply", "", "Suggested reply", "just words", "just words", "just words", "",
         ""},
        {"an empty short summary", "{\"short_summary\": \"\", \"content\": \"c\"}", "summary", "", "Summary report",
         "c", "c", "{\n  \"short_summary\": \"\",\n  \"content\": \"c\"\n}", "", ""},
        {"a create-table proposal with a machine name",
         "```\n{\"note\": \"Track it\", \"table_proposal\": {\"kind\": \"create_table\", \"table\": {\"name\": "
         "\"weekly_expense_log\"}, \"columns\": [{\"column_key\": \"amount\"}]}}\n```",
         "table", "create_table", "Maintained table", "Track it", "Track it", nullptr, "create_table",
         "Weekly Expense Log"},
        {"an update proposal with operations and no kind",
         "{\"note\": \"One change\", \"proposal\": {\"operations\": [{\"type\": \"set_cell\", \"row_key\": \"r\", "
         "\"column_key\": \"a\", \"value\": \"v\"}]}}",
         "table", "update_table", "Maintained table", "One change", "One change", nullptr, "update_table", ""},
        {"a general reply that is JSON", "<THINK>x</THINK>{\"content\": \"raw\"}", "general", "", "Answer",
         "{\"content\": \"raw\"}", "{\"content\": \"raw\"}", "{\"content\": \"raw\"}", "", ""},
    };
    for (const auto &c : cases) {
        // The table mode comes before the task. Both are strings, so swapped arguments would still
        // compile.
        const NuvraChatAiResult result =
            parseAIWorkbenchContent(QString::fromUtf8(c.content), QStringLiteral("m1"), QString::fromUtf8(c.tableMode),
                                    QString::fromUtf8(c.task));
        EXPECT_EQ(result.provider, QStringLiteral("qwen")) << c.name;
        EXPECT_EQ(result.model, QStringLiteral("m1")) << c.name;
        EXPECT_EQ(result.task, QString::fromUtf8(c.task)) << c.name;
        // With an empty short_summary the title becomes the task's fallback, "Summary report",
        // whereas reading the same object through NuvraChatAiResult::fromJson leaves it empty.
        EXPECT_EQ(result.title, QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(result.body, QString::fromUtf8(c.body)) << c.name;
        EXPECT_EQ(result.markdown, QString::fromUtf8(c.markdown)) << c.name;
        // A null entry means the raw JSON is not compared. Without this guard, fromUtf8 would turn
        // null into an empty string and the check would demand empty raw JSON.
        if (c.rawJson) {
            EXPECT_EQ(result.rawJson, QString::fromUtf8(c.rawJson)) << c.name;
        }
        EXPECT_EQ(result.tableProposal.proposal.kind, QString::fromUtf8(c.proposalKind)) << c.name;
        EXPECT_EQ(result.tableProposal.proposal.name, QString::fromUtf8(c.proposalName)) << c.name;
        EXPECT_TRUE(result.clientRequestId.isEmpty() && !result.usagePercent && result.usageSummary.isEmpty());
    }

    // Index 7 is the update proposal without a kind, so inserting or moving rows above it means
    // changing this index.
    const auto update = parseAIWorkbenchContent(QString::fromUtf8(cases[7].content), {}, QStringLiteral("update_table"),
                                                QStringLiteral("table"));
    ASSERT_EQ(update.tableProposal.proposal.operations.size(), 1);
    EXPECT_EQ(update.tableProposal.proposal.operations[0]["type"], "set_cell");
    // The reply's own key stays and the normalized proposal is added.
    const Json raw = parseJson(update.rawJson);
    EXPECT_TRUE(raw.contains("proposal"));
    EXPECT_EQ(raw["table_proposal"]["kind"], "update_table");

    // An object with a wrongly typed field throws to the caller; it does not fall back to plain
    // text as a list or scalar does.
    EXPECT_THROW(parseAIWorkbenchContent(QStringLiteral(R"({"title": 5})"), {}, {}, QStringLiteral("summary")),
                 JsonTypeError);
}

TEST(AiReplyParser, Pieces)
{
    EXPECT_EQ(stripThinking(QStringLiteral(" <think a=1>x\ny</think> <Think>z</think>answer ")),
              QStringLiteral("answer"));
    EXPECT_EQ(stripThinking(QStringLiteral("<think>unclosed... </THINK> tail")), QStringLiteral("tail"));
    // A closing tag with no opening one drops everything before it.
    EXPECT_EQ(stripThinking(QStringLiteral("half </think> rest")), QStringLiteral("rest"));

    // The last fence is blank, so the earlier one is returned. When both have content, as in the
    // next check, the later one wins.
    EXPECT_EQ(lastFencedBlock(QStringLiteral("```json\n{\"a\":1}\n``` and ```\n\n```")), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(lastFencedBlock(QStringLiteral("```JSON {\"a\":1}``` then ```{\"b\":2}```")),
              QStringLiteral("{\"b\":2}"));
    EXPECT_FALSE(lastFencedBlock(QStringLiteral("no fences")).has_value());

    EXPECT_EQ(removeEnclosingFence(QStringLiteral("```json\n{\"a\":1}\n```")), QStringLiteral("{\"a\":1}"));
    // The fence is removed only when it stands on its own lines; lastFencedBlock also reads fences
    // within a line.
    EXPECT_EQ(removeEnclosingFence(QStringLiteral("```{\"a\":1}```")), QStringLiteral("```{\"a\":1}```"));

    // Only a comma followed by a closing bracket goes, and the whitespace between them stays.
    // Commas inside strings must survive, and the escaped quote in "q\",}" must not be taken for
    // the string's end.
    const struct {
        const char *in;
        const char *out;
    } commas[] = {
        {R"({"a": 1,})", R"({"a": 1})"},
        {"[1, 2 ,\n\t ]", "[1, 2 \n\t ]"},
        {R"({"a": "x,}", "b": [1,],})", R"({"a": "x,}", "b": [1]})"},
        {R"({"a": "q\",}",})", R"({"a": "q\",}"})"},
        {"1,2", "1,2"},
    };
    for (const auto &c : commas)
        EXPECT_EQ(removeTrailingCommas(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    EXPECT_TRUE(decodeJsonObject(QStringLiteral("{\"a\": \"x,}\",}")).has_value());
    // An object inside a list is not unwrapped, and a closing brace ahead of the opening one
    // encloses nothing, so both give no value.
    EXPECT_FALSE(decodeJsonObject(QStringLiteral("[{\"a\":1}]")).has_value());
    EXPECT_FALSE(decodeJsonObject(QStringLiteral("} nothing {")).has_value());
    EXPECT_EQ((*decodeJsonObject(QStringLiteral("text {\"a\":[1,],} more"))).dump(), "{\"a\":[1]}");

    // Lower-case words joined by single hyphens or underscores are split and capitalized.
    // Capitals, as in "Client_Orders", a doubled separator or a single word leave the name as it
    // is. The title is used only when the name is blank, and it gets the same treatment:
    // "team-roster" becomes "Team Roster".
    const struct {
        const char *name;
        const char *title;
        const char *display;
    } names[] = {
        {"weekly_expense_log", "", "Weekly Expense Log"},
        {"q3-sales-plan", "", "Q3 Sales Plan"},
        {"Team roster", "x_y", "Team roster"},
        {"single", "", "single"},
        {"  ", "team-roster", "Team Roster"},
        {"", " Plain Title ", "Plain Title"},
        {"Client_Orders", "", "Client_Orders"},
        {"a__b", "", "a__b"},
    };
    for (const auto &c : names)
        EXPECT_EQ(createTableDisplayName(QString::fromUtf8(c.name), QString::fromUtf8(c.title)),
                  QString::fromUtf8(c.display))
            << c.name;

    // Unknown tasks need a title as well, so "other" is checked along with the known ones.
    for (const char *task : {"general", "summary", "table", "reply", "rephrase", "other"})
        EXPECT_FALSE(fallbackAITitle(QString::fromUtf8(task)).isEmpty());
    EXPECT_EQ(fallbackAITitle(QStringLiteral("other")), QStringLiteral("AI result"));
}

} // namespace test_ai_reply_parser
