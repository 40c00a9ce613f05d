/*
 * Checks the AI prompt builder and the functions that read its texts back, by comparing whole
 * strings: one changed space, blank line or word in a prompt fails a test. Two helpers fill the
 * plain request and message structures, each test adds the fields its task needs, and the result
 * is compared with literal text. The later tests go the other way and take composed messages and
 * finished prompts apart again, so the wording of the builder and the patterns of those readers
 * have to change together. The tests share helpers and one constant but no mutable state, and can
 * run in any order.
 */
#include "model/ai/nuvra_chat_ai_prompt.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_prompt
{
using namespace nuvra_chat;

namespace
{

// The arguments are turned into QStrings before the call returns, so a pointer into a temporary,
// such as the one qPrintable gives for the long quote, only has to live as long as the calling
// expression. Values go in untrimmed and with their case kept, since several tests depend on the
// code under test tidying them.
NuvraChatAiMessageContext message(const char *id, const char *sender, const char *direction, const char *type,
                                  const char *text, const char *localTimestamp, const char *replyText = "")
{
    NuvraChatAiMessageContext m;
    m.id = QString::fromUtf8(id);
    // The same id that request() gives the chat, so that messages and chat belong together.
    m.chatId = QStringLiteral("c1");
    m.sender = QString::fromUtf8(sender);
    m.direction = QString::fromUtf8(direction);
    m.type = QString::fromUtf8(type);
    m.text = QString::fromUtf8(text);
    m.localTimestamp = QString::fromUtf8(localTimestamp);
    m.replyText = QString::fromUtf8(replyText);
    return m;
}

// Leaves messages, time range, tone, preference and table fields at their defaults; a test sets
// just those whose effect it wants to see. The task is passed on as written, because aliases and
// stray spaces are part of what is tested.
NuvraChatAiRequest request(const char *task, const char *title, bool isGroup)
{
    NuvraChatAiRequest r;
    r.task = QString::fromUtf8(task);
    r.chat = {QStringLiteral("c1"), QString::fromUtf8(title), isGroup};
    return r;
}

// Seventy digits, ten more than the quote limit the first test expects: the prompt shows the first
// 60 and then an ellipsis.
const QString kQuote70 = QStringLiteral("0123456789012345678901234567890123456789012345678901234567890123456789");

} // namespace

// The general task adds no action block, rules or output format, so the transcript's own layout
// shows without anything around it.
TEST(AiPrompt, GeneralPromptIsTheTranscriptAlone)
{
    NuvraChatAiRequest r = request("general", "Ann", false);
    // Each message brings one irregularity: padded names and texts, a direction with spaces and a
    // capital, an image without text, an empty text whose type is in capitals, senders that are a
    // phone number or an address, an over-long quote, and a timestamp that cannot be parsed.
    r.messages = {
        message("1", " Ann ", "incoming", "text", " Hello ", "2024-05-01T09:15:00.000+02:00"),
        message("2", "Me", " Outgoing ", "image", "", "2024-05-02T10:00:00.000+02:00", "line one\nline two"),
        message("3", "+49 151 234", "incoming", "TEXT", "", "2024-05-02T10:01:00.000+02:00"),
        message("4", "49@s.whatsapp.net", "incoming", "text", "x", "2024-05-02T10:02:00.000+02:00",
                qPrintable(kQuote70)),
        message("5", "Bo 12", "incoming", "text", "y", "odd time"),
    };
    // A date heading appears once per day, and times are the local ones as written: 09:15 with
    // offset +02:00 stays 09:15 and does not depend on the time zone of the machine. An outgoing
    // message is shown as "I" whatever its sender says. Line breaks in a quote become spaces,
    // which keeps one message on one line. The unreadable timestamp is printed where the time
    // would stand and opens no new date heading.
    EXPECT_EQ(
        buildNuvraChatAiPrompt(r),
        QStringLiteral("Context:\n"
                       "Chat with Ann (personal)\n"
                       "\n"
                       "2024-05-01\n"
                       "09:15 Ann: Hello\n"
                       "\n"
                       "2024-05-02\n"
                       "10:00 I: «image» (re: \"line one line two\")\n"
                       "10:01 Participant: «empty»\n"
                       "10:02 Participant: x (re: \"012345678901234567890123456789012345678901234567890123456789…\")\n"
                       "odd time Bo 12: y"));
}

// Covers the full order of a reply prompt: the user's instruction, the preference, the action
// line, the output format, the context and last the style samples.
TEST(AiPrompt, ReplyWithToneWindowPreferenceAndStyleSamples)
{
    // "draft-reply" is an alias that the prompt builder treats as "reply"; the end of this test
    // shows that not every function does so.
    NuvraChatAiRequest r = request("draft-reply", "Team", true);
    r.tone = QStringLiteral("Warm");
    r.timeRange = QStringLiteral("Today");
    r.instruction = QStringLiteral("  Say yes  ");
    r.userPreference = QStringLiteral(" Keep it short ");
    r.messages = {message("1", "Ann", "incoming", "text", "Lunch?", "2024-05-01T12:00:00.000+02:00"),
                  message("2", "Me", "outgoing", "text", "Maybe", "2024-05-01T12:01:00.000+02:00")};
    // The first sample repeats message 2 of the context and is dropped, since the model already
    // sees it there. The other two have no id and are equal in content, so one of them remains.
    // Three samples thus become the single "Sure thing" line.
    r.styleSamples = {message("2", "Me", "outgoing", "text", "Maybe", "2024-05-01T12:01:00.000+02:00"),
                      message("", "Me", "outgoing", "text", "Sure thing", "2024-04-30T08:00:00.000+02:00"),
                      message("", "Me", "outgoing", "text", "Sure thing", "2024-04-30T08:00:00.000+02:00")};
    // The label "Today" holds no number, so the count of messages is added and gives "Today (2
    // messages)". The two messages of the context are what is counted; the style samples do not
    // raise it.
    EXPECT_EQ(
        buildNuvraChatAiPrompt(r),
        QStringLiteral("Say yes\n\n"
                       "User general preference for reference:\n"
                       "Keep it short\n\n"
                       "Action fired:\n"
                       "Suggest a friendly and considerate reply based on the Today (2 messages) context and user "
                       "preferences.\n\n"
                       "Output JSON format:\n"
                       "{\"content\": \"<reply>\", \"why_reply_the_content\": \"<short reason>\"}\n\n"
                       "Context:\n"
                       "Chat with Team (group)\n"
                       "\n"
                       "2024-05-01\n"
                       "12:00 Ann: Lunch?\n"
                       "12:01 I: Maybe\n"
                       "\n"
                       "Additional messages I sent (style samples):\n"
                       "2024-04-30\n"
                       "08:00 I: Sure thing"));
    // The context dialog reads the task as given, so an alias shows no samples.
    EXPECT_FALSE(nuvraChatAiContextTranscript(r).contains(QStringLiteral("style samples")));
    r.task = QStringLiteral("reply");
    EXPECT_TRUE(nuvraChatAiContextTranscript(r).contains(QStringLiteral("style samples")));
}

// Looks at how titles and task names are normalized, and at how an unknown task is reported.
TEST(AiPrompt, RephraseSummaryAndUnknownTasks)
{
    NuvraChatAiRequest r = request("rephrase", " you ", false);
    // The title " you " is trimmed and stands for the user's own chat, hence "myself". With no
    // messages the context is just the chat line, with no date heading or trailing blank line.
    EXPECT_EQ(buildNuvraChatAiPrompt(r),
              QStringLiteral("Action fired:\n"
                             "Rephrase the above draft, and keep it clear.\n\n"
                             "Output JSON format:\n"
                             "{\"content\": \"<rephrased>\", \"why_rephrase\": \"<short reason>\"}\n\n"
                             "Context:\n"
                             "Chat with myself (personal)"));
    // There are still no messages, so the preference is the sole thing the action line can refer
    // to, and the clause moves to the front of the sentence.
    r.userPreference = QStringLiteral("Casual");
    EXPECT_TRUE(nuvraChatActionBlock(r).contains(
        QStringLiteral("Action fired:\nGiven user preferences, rephrase the above draft, and keep it clear.\n")));

    // The padded and capitalized " Report " is accepted as the summary task. The blank title of a
    // group becomes "Unnamed group".
    NuvraChatAiRequest summary = request(" Report ", "", true);
    summary.timeRange = QStringLiteral("Recent 10");
    summary.messages = {message("1", "Ann", "incoming", "text", "a", "2024-05-01T12:00:00.000+02:00")};
    // The label brings its own number, which wins over the real count: one message is given, yet
    // the line says "Recent 10 messages".
    EXPECT_EQ(nuvraChatActionBlock(summary),
              QStringLiteral("Action fired:\n"
                             "Summarize this chat using the Recent 10 messages context.\n\n"
                             "Output JSON format:\n"
                             "{\"short_summary\": \"<=50 chars\", \"content\": \"<markdown>\"}\n\n"
                             "Context:\n"
                             "Chat with Unnamed group (group)\n\n"
                             "2024-05-01\n"
                             "12:00 Ann: a"));

    // Without the FAIL a builder that accepted the unknown task would pass unnoticed. An exception
    // of another type is not caught here and so fails the test too.
    try {
        buildNuvraChatAiPrompt(request("translate", "x", false));
        FAIL() << "an unknown task must fail";
    } catch (const NuvraChatAiException &error) {
        // The text names the five main tasks and none of the aliases, although "draft-reply" and
        // "Report" were accepted above.
        EXPECT_EQ(error.message(), QStringLiteral("AI task must be general, summary, rephrase, reply, or table"));
    }
}

// With neither a table context nor a table mode set, the table task means creating a table.
TEST(AiPrompt, CreateTablePrompt)
{
    NuvraChatAiRequest r = request("table", "Ann", false);
    r.timeRange = QStringLiteral("Recent 5");
    r.messages = {message("1", "Ann", "incoming", "text", "Rent paid", "2024-05-01T12:00:00.000+02:00")};
    r.draftTableProposal = parseJson(std::string_view(R"({"kind":"create_table","table":{"name":"Bills"}})"));
    // Four cases for the list of existing tables: a name and description with line breaks and tabs
    // to collapse, a table without a description, one whose name is blank, and a wholly empty
    // entry. The last two have no name to show and are left out, even though the third has a
    // description.
    r.availableTables = {
        {QStringLiteral("t1"), QStringLiteral("  Shopping\n list "), QStringLiteral(" Weekly\tfood "), {}, {}},
        {QStringLiteral("t2"), QStringLiteral("Chores"), QString(), {}, {}},
        {QStringLiteral("t3"), QStringLiteral("   "), QStringLiteral("no name"), {}, {}},
        {}};
    // The draft is printed as JSON indented by two spaces. "Chores" has no description and
    // therefore no colon after its name.
    EXPECT_EQ(
        buildNuvraChatAiPrompt(r),
        QStringLiteral(
            "Action fired:\n"
            "Suggest a table from the Recent 5 messages context.\n\n"
            "Rules:\n"
            "- Suggest one maintained table definition from the user message or Context messages: table name, "
            "description, columns, and optional seed rows.\n"
            "- Do not duplicate an Existing table with the same semantic purpose.\n"
            "- If Draft proposal exists, refine it.\n"
            "- Keep rows newest-last: older rows first, newest rows last, closest to the bottom column-name row.\n"
            "- Use a short, human-readable table.name with spaces and natural capitalization; never use snake_case or "
            "kebab-case for table.name. Keep machine-style names only for column_key and row_key values.\n"
            "- column_key values are internal ASCII lower_snake_case keys using only a-z, 0-9, and underscore; put "
            "non-English display names in label.\n"
            "- row_key values are stable exact row identifiers; reuse existing row_key values exactly when updating "
            "later.\n"
            "- Write every name, label, and cell value with natural word spacing; never run words together.\n"
            "- Do not output operations, preview_table, sources, source_message_ids, confidence, position, or "
            "top-level title.\n"
            "- Use only the provided chat context.\n\n"
            "Output JSON format:\n"
            "{\n"
            "  \"note\": \"short Markdown note explaining why this table is useful\",\n"
            "  \"table_proposal\": {\n"
            "    \"kind\": \"create_table\",\n"
            "    \"table\": {\"name\": \"Short Table Name\", \"description\": \"short purpose\"},\n"
            "    \"columns\": [{\"column_key\": \"stable_key\", \"label\": \"Column\"}],\n"
            "    \"rows\": [{\"row_key\": \"stable-row-key\", \"cells\": {\"stable_key\": \"Value\"}}]\n"
            "  }\n"
            "}\n\n"
            "Context:\n"
            "Chat with Ann (personal)\n\n"
            "2024-05-01\n"
            "12:00 Ann: Rent paid\n"
            "\n\n"
            "Draft proposal:\n"
            "{\n"
            "  \"kind\": \"create_table\",\n"
            "  \"table\": {\n"
            "    \"name\": \"Bills\"\n"
            "  }\n"
            "}\n\n"
            "Existing tables:\n"
            "- Shopping list: Weekly food\n"
            "- Chores\n"));
    // Reads the context back out of the prompt just built. The section has to stop at "Draft
    // proposal:" and lose the blank lines before it; otherwise the draft and the list of tables
    // would be taken for part of the chat.
    EXPECT_EQ(nuvraChatPromptContextSection(buildNuvraChatAiPrompt(r)),
              QStringLiteral("Chat with Ann (personal)\n\n2024-05-01\n12:00 Ann: Rent paid"));
}

// Here a filled table context is enough to select the update, as no table mode is set. The later
// requests cover an update with no table and tables with incomplete columns.
TEST(AiPrompt, UpdateTablePrompt)
{
    NuvraChatAiRequest r = request("table", "Ann", false);
    r.userPreference = QStringLiteral("Euro amounts");
    // The number in each column is its position, and the columns are given out of order: "due" at
    // 0 must come before "amount" at 1000. The column with a blank key is dropped whatever its
    // position. The cell key " note " belongs to no declared column, so it is trimmed and added as
    // a further column after the declared ones.
    r.tableContext = {QStringLiteral("t1"),
                      QStringLiteral("Bills"),
                      QStringLiteral(" Monthly\n bills "),
                      {{QStringLiteral("amount"), QStringLiteral("Amount"), 1000},
                       {QStringLiteral("due"), QStringLiteral("Due"), 0},
                       {QStringLiteral("  "), QStringLiteral("Blank"), 5}},
                      {{QStringLiteral("rent"),
                        {{QStringLiteral("due"), QStringLiteral("1st")},
                         {QStringLiteral("amount"), QStringLiteral("900 | flat")},
                         {QStringLiteral(" note "), QStringLiteral("paid\nonline")}}},
                       {QStringLiteral("power"), {{QStringLiteral("amount"), QStringLiteral("60")}}}}};
    // The table header shows column keys and not labels, because the operations asked of the model
    // refer to keys. A pipe inside a cell is escaped and a line break becomes a space, as either
    // would break the Markdown row. The second row has a value for "amount" alone and keeps empty
    // cells for "due" and "note", so its value stays in the right column.
    EXPECT_EQ(
        nuvraChatActionBlock(r),
        QStringLiteral(
            "User general preference for reference:\n"
            "Euro amounts\n\n"
            "Action fired:\n"
            "Update the table: Bills with user preferences.\n\n"
            "Rules:\n"
            "- Propose operations against Current table using evidence from Context messages or the user message.\n"
            "- Reuse matching existing row_key; use add_row only when no full-table row represents the fact.\n"
            "- Treat existing rows as user-approved canonical records; do not rewrite complete old rows unless "
            "explicitly asked or changing specific fields.\n"
            "- Use one set_cell per changed cell. Return operations: [] with a note when nothing material changed.\n"
            "- Column and row order use before_* or after_* keys, or to_start/to_end for moves. Do not output numeric "
            "position.\n"
            "- Keep row order newest-last: older rows first, newest rows last, closest to the bottom column-name "
            "row.\n"
            "- column_key values are internal ASCII lower_snake_case keys using only a-z, 0-9, and underscore; "
            "row_key values must match existing row_key values exactly.\n"
            "- Allowed table detail operations: set_table_name, set_table_description, clear_table_description.\n"
            "- Allowed schema operations: add_column, set_column_label, move_column, delete_column, clear_schema.\n"
            "- Allowed row operations: add_row, move_row, delete_row, clear_rows.\n"
            "- Allowed cell operations: set_cell, clear_cell.\n"
            "- Use delete/clear only when the user explicitly asks to remove, delete, or clear, or when existing data "
            "is materially contradicted.\n"
            "- Write cell values with natural word spacing. When an existing cell shows run-together words or broken "
            "spacing, repair it with set_cell while keeping its meaning unchanged; this formatting repair is always "
            "allowed.\n"
            "- Do not output preview_table, sources, source_message_ids, confidence, position, update_cell, "
            "update_column, or update_row.\n"
            "- Use only the provided chat context.\n\n"
            "Output JSON format:\n"
            "{\n"
            "  \"note\": \"short Markdown note explaining the proposed update, or why no update is needed\",\n"
            "  \"table_proposal\": {\n"
            "    \"kind\": \"update_table\",\n"
            "    \"operations\": [{\"type\": \"set_cell\", \"row_key\": \"stable-row-key\", \"column_key\": "
            "\"stable_key\", \"value\": \"Value\"}]\n"
            "  }\n"
            "}\n\n"
            "Context:\n"
            "Chat with Ann (personal)\n\n"
            "Current table:\n"
            "| property | value |\n"
            "|---|---|\n"
            "| id | t1 |\n"
            "| name | Bills |\n"
            "| description | Monthly bills |\n"
            "\n"
            "Table schema and existing rows (full table, oldest-to-newest; newest rows last near the bottom "
            "column-name row):\n"
            "| row_key | due | amount | note |\n"
            "|---|---|---|---|\n"
            "| rent | 1st | 900 \\| flat | paid online |\n"
            "| power |  | 60 |  |\n"));
    // The readers work on the action block as well as on a whole prompt. The rules also mention
    // "Current table", but in the middle of a sentence; the section must start at the heading
    // line.
    EXPECT_TRUE(
        nuvraChatPromptTableSection(nuvraChatActionBlock(r)).startsWith(QStringLiteral("| property | value |\n|---|")));
    EXPECT_EQ(nuvraChatPromptPreferenceSection(nuvraChatActionBlock(r)), QStringLiteral("Euro amounts"));

    // The explicit mode selects the update although no table is given. The prompt then says so in
    // words, and the action line leaves out the colon and the name.
    NuvraChatAiRequest none = request("table", "Ann", false);
    none.tableMode = QStringLiteral("update_table");
    EXPECT_TRUE(nuvraChatActionBlock(none).endsWith(QStringLiteral("Current table:\nNone selected.\n")));
    EXPECT_TRUE(nuvraChatActionBlock(none).contains(QStringLiteral("Action fired:\nUpdate the table.\n")));

    // Without declared columns the header is built from the keys found in the cells, so existing
    // data is still shown to the model.
    NuvraChatAiRequest keysFromCells = r;
    keysFromCells.tableContext.columns.clear();
    keysFromCells.tableContext.rows = {{QStringLiteral("r"), {{QStringLiteral("x"), QStringLiteral("1")}}}};
    EXPECT_TRUE(
        nuvraChatActionBlock(keysFromCells).contains(QStringLiteral("| row_key | x |\n|---|---|\n| r | 1 |\n")));
    // A row with no cells offers no keys either. The notice takes the place of the whole grid, and
    // the row key "r" is not shown.
    keysFromCells.tableContext.rows = {{QStringLiteral("r"), {}}};
    EXPECT_TRUE(nuvraChatActionBlock(keysFromCells).endsWith(QStringLiteral("row):\nNo columns defined.\n")));
}

// Mentions are phone numbers: they reach the model as "Contact N", one
// number one alias across messages, quotes and style samples.
TEST(AiPrompt, MentionedNumbersNeverReachThePrompt)
{
    NuvraChatAiRequest r = request("reply", "Team", true);
    // Numbers are given in order of first appearance: the one ending in 4567 becomes Contact 1 and
    // the one ending in 4321 Contact 2. The second is written with a plus sign in the text and
    // without one in the quote, and both forms must get the same alias.
    r.messages = {
        message("1", "Ann", "incoming", "text", "ask @4915551234567 and @+4915557654321",
                "2024-05-01T09:15:00.000+02:00"),
        message("2", "Bo", "incoming", "text", "@4915551234567 agreed", "2024-05-01T09:16:00.000+02:00",
                "ask @4915557654321"),
    };
    // A number that occurs in a style sample alone, to show that the samples pass through the same
    // replacement as the transcript.
    r.styleSamples = {message("3", "Me", "outgoing", "text", "thanks @4915559999999", "2024-04-01T09:00:00.000+02:00")};
    const QString prompt = buildNuvraChatAiPrompt(r);
    // The three numbers begin with the same six digits, so this one search covers them all, with
    // or without a plus sign.
    EXPECT_FALSE(prompt.contains(QStringLiteral("491555"))) << prompt.toStdString();
    EXPECT_TRUE(prompt.contains(QStringLiteral("Ann: ask @Contact 1 and @Contact 2\n"))) << prompt.toStdString();
    EXPECT_TRUE(prompt.contains(QStringLiteral("Bo: @Contact 1 agreed (re: \"ask @Contact 2\")")))
        << prompt.toStdString();
    // Short numbers and addresses stay as written.
    r.messages = {
        message("1", "Ann", "incoming", "text", "room @1234 or a@b.example", "2024-05-01T09:15:00.000+02:00")};
    EXPECT_TRUE(buildNuvraChatAiPrompt(r).contains(QStringLiteral("room @1234 or a@b.example")));
}

// A label that looks like a phone number or an address is replaced by the fallback the caller
// passes, here "P"; other labels are merely trimmed.
TEST(AiPrompt, SafeLabels)
{
    // The total of digits does not decide alone: "Room 1234" stays with four in one run, while "7
    // dwarfs 3 2" is replaced with three scattered ones. "Room 12345" marks the limit for a single
    // run. Separators do not hide a number, as the dotted "4·9·1·5·1" shows, and a blank label
    // gets the fallback too.
    const struct {
        const char *label;
        const char *shown;
    } cases[] = {
        {" Ann ", "Ann"},      {"+49 (151) 234-56", "P"},
        {"a@b", "P"},          {"12 apples", "12 apples"},
        {"+1 23", "P"},        {"7 dwarfs 3", "7 dwarfs 3"},
        {"7 dwarfs 3 2", "P"}, {"Room 1234", "Room 1234"},
        {"Room 12345", "P"},   {"  ", "P"},
        {"4·9·1·5·1", "P"},    {"99", "99"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::safePromptLabel(QString::fromUtf8(c.label), QStringLiteral("P")), QString::fromUtf8(c.shown))
            << c.label;
}

// Tests the action sentence first, then the label and the phrase for the context that are built
// into it.
TEST(AiPrompt, ActionLinesAndDisplayLabels)
{
    // The count and the range together give the context clause: a range label is used when there
    // is one, else "the recent message" for 1 and "the recent 3 messages" for 3, and nothing for
    // 0. A known tone has a fixed wording, "Normal" adds none, and an unknown one is quoted, as in
    // "a pirate tone". The task is trimmed but its case matters here: " table " works, while
    // "Reply" gives an empty line, as does "general".
    const struct {
        const char *task;
        const char *tone;
        int count;
        bool preference;
        const char *range;
        const char *line;
    } cases[] = {
        {"reply", "Warm", 12, false, "Recent 20",
         "Suggest a friendly and considerate reply based on the Recent 20 messages context."},
        {"reply", "Warm", 12, true, "Recent 20",
         "Suggest a friendly and considerate reply based on the Recent 20 messages context and user preferences."},
        {"reply", " LIKE ME ", 0, false, "", "Suggest a reply that matches the way I usually write in this chat."},
        {"reply", "pirate", 1, false, "", "Suggest a reply in a pirate tone, based on the recent message."},
        {"reply", "Bilingual", 3, false, "", "Suggest the reply in two languages, based on the recent 3 messages."},
        {"reply", "Normal", 0, true, "", "Suggest a reply based on user preferences."},
        {"reply", "firm", 0, false, "", "Suggest a clear, direct, and confident reply."},
        {"reply", "Formal", 0, false, "", "Suggest a polished, professional reply."},
        {"rephrase", "", 0, false, "", "Rephrase the above draft, and keep it clear."},
        {"rephrase", "firm", 2, false, "",
         "Given the recent 2 messages, rephrase the above draft so it is clear, direct, and confident."},
        {"rephrase", "sly", 0, false, "", "Rephrase the above draft in a sly tone, and keep it clear."},
        {"summary", "", 37, false, "Today", "Summarize this chat using the Today (37 messages) context."},
        {"summary", "", 0, false, "", "Summarize this chat."},
        {" table ", "", 0, false, "", "Suggest a table."},
        {"general", "", 3, true, "Today", ""},
        {"Reply", "", 0, false, "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nuvraChatActionInstruction(QString::fromUtf8(c.task), QString::fromUtf8(c.tone), c.count,
                                             c.preference, QString::fromUtf8(c.range)),
                  QString::fromUtf8(c.line))
            << c.task << " " << c.tone;

    // The count is used just for labels without a number of their own: "Today" with 37 becomes
    // "Today (37 messages)", but "Picked (12)" with 9 keeps 12. Singular or plural follows the
    // number shown, so "All 1" with a count of 3 reads "All 1 message". Labels that already end in
    // the word come back unchanged, which makes a second pass harmless. The twenty nines exceed a
    // 64-bit integer, and that label is left as it is.
    const struct {
        int count;
        const char *label;
        const char *display;
    } labels[] = {
        {5, "", ""},
        {1, "All", "All 1 message"},
        {4, " All ", "All 4 messages"},
        {0, "All", "All"},
        {3, "All 7 messages", "All 7 messages"},
        {3, "Recent 1 message", "Recent 1 message"},
        {3, "All 1", "All 1 message"},
        {3, "Recent 10", "Recent 10 messages"},
        {9, "Picked (1)", "Picked (1 message)"},
        {9, "Picked (12)", "Picked (12 messages)"},
        {37, "Today", "Today (37 messages)"},
        {1, "Today", "Today (1 message)"},
        {0, "Today", "Today"},
        {4, "Today (3 messages)", "Today (3 messages)"},
        {4, "Recent 99999999999999999999", "Recent 99999999999999999999"},
    };
    for (const auto &c : labels)
        EXPECT_EQ(nuvraChatContextDisplayLabel(c.count, QString::fromUtf8(c.label)), QString::fromUtf8(c.display))
            << c.label;
    // With neither a count nor a label there is nothing to refer to, and the empty phrase lets the
    // action line end without a context clause.
    EXPECT_EQ(nuvraChatContextReferencePhrase(0, {}), QString());
    EXPECT_EQ(nuvraChatContextReferencePhrase(1, {}), QStringLiteral("the recent message"));
    EXPECT_EQ(nuvraChatContextReferencePhrase(2, QStringLiteral("Recent 10")),
              QStringLiteral("the Recent 10 messages context"));
}

// A composed message is the user's own text, a blank line and the generated action line. The first
// half of the test builds such messages, the second takes them apart again.
TEST(AiPrompt, ComposedMessagesAndTheirInverseParsers)
{
    // The text is already the action line itself, so it must not appear twice.
    EXPECT_EQ(nuvraChatComposedUserMessage({}, QStringLiteral("summary"), {}, {}, 0, {},
                                           QStringLiteral("Summarize this chat.")),
              QStringLiteral("Summarize this chat."));
    EXPECT_EQ(nuvraChatComposedUserMessage({}, QStringLiteral("summary"), QStringLiteral("Today"), {}, 3, {},
                                           QStringLiteral(" Focus on dates ")),
              QStringLiteral("Focus on dates\n\nSummarize this chat using the Today (3 messages) context."));
    // The text is an older action line for a reply and not something the user wrote, so the new
    // line replaces it. The preference changes the wording only; its content "pref" does not
    // appear.
    EXPECT_EQ(nuvraChatComposedUserMessage({}, QStringLiteral("reply"), {}, QStringLiteral("warm"), 0, {},
                                           QStringLiteral("Suggest a reply in Latin."), QStringLiteral("pref")),
              QStringLiteral("Suggest a friendly and considerate reply based on user preferences."));
    // A general question has no action line, so the trimmed text is the whole message and the
    // count of 4 has no effect.
    EXPECT_EQ(nuvraChatComposedUserMessage({}, QStringLiteral("general"), {}, {}, 4, {}, QStringLiteral("  hi  ")),
              QStringLiteral("hi"));
    EXPECT_EQ(nuvraChatComposedUserMessage(QStringLiteral("update_table"), QStringLiteral("table"), {}, {}, 2,
                                           QStringLiteral(" Bills "), QStringLiteral("Add water")),
              QStringLiteral("Add water\n\nUpdate the table: Bills with the recent 2 messages."));
    // An update line left in the input is recognized even though the mode is now to create a
    // table; kept as user text, it would contradict the new line.
    EXPECT_EQ(nuvraChatComposedUserMessage(QStringLiteral("create_table"), QStringLiteral("table"), {}, {}, 0, {},
                                           QStringLiteral("Update the table: Old with user preferences.")),
              QStringLiteral("Suggest a table."));

    // Recognition depends on the task and on the whole line. "Suggest a replying." fails because
    // the word goes on after "reply", and a second line rules a text out. Case matters at the
    // start of a summary line, whereas "rephrase the above draft" is accepted in lower case, since
    // that phrase also follows an opening such as "Given the recent message,".
    const struct {
        const char *text;
        const char *task;
        bool instruction;
    } lines[] = {
        {"Summarize this chat.", "summary", true},
        {"Summarize this chat using the Today (3 messages) context and user preferences.", "summary", true},
        {"Summarize the recent 4 messages in this chat.", "summary", true},
        {"summarize this chat.", "summary", false},
        {"Suggest the reply in two languages, based on x.", "reply", true},
        {"Suggest a replying.", "reply", false},
        {"Given the recent message, rephrase the above draft, and keep it clear.", "rephrase", true},
        {"rephrase the above draft please.", "rephrase", true},
        {"Suggest a table from the All context.", "table", true},
        {"Update the table with user preferences.", "table", true},
        {"Update the table: Bills.", "table", true},
        {"Suggest a table.\nmore", "table", false},
        {"Summarize this chat.", "general", false},
        {"", "summary", false},
    };
    for (const auto &c : lines)
        EXPECT_EQ(nuvraChatIsActionInstructionLine(QString::fromUtf8(c.text), QString::fromUtf8(c.task)), c.instruction)
            << c.text;

    // The name ends at a clause the builder itself adds, not at the first "with": "My table with
    // friends" is kept whole, and only the final full stop goes. A line without a name gives an
    // empty string.
    const struct {
        const char *line;
        const char *name;
    } names[] = {
        {"Update the table: Bills with the Today (3 messages) context and user preferences.", "Bills"},
        {" Update the table: Rent  with user preferences. ", "Rent"},
        {"Update the table: My table with friends.", "My table with friends"},
        {"Update the table: .", ""},
        {"Update the table with user preferences.", ""},
    };
    for (const auto &c : names)
        EXPECT_EQ(nuvraChatUpdateTableNameFromInstructionLine(QString::fromUtf8(c.line)), QString::fromUtf8(c.name))
            << c.line;

    using Halves = std::pair<QString, QString>;
    // Only the last paragraph is tested as an action line, so the blank line between A and B stays
    // in the user's half.
    EXPECT_EQ(
        nuvraChatComposedMessageParts(QStringLiteral("summary"), QStringLiteral(" A\n\nB \n\nSummarize this chat. ")),
        (Halves{"A\n\nB", "Summarize this chat."}));
    EXPECT_EQ(nuvraChatComposedMessageParts(QStringLiteral("summary"), QStringLiteral("Summarize this chat.")),
              (Halves{"", "Summarize this chat."}));
    EXPECT_EQ(nuvraChatComposedMessageParts(QStringLiteral("reply"), QStringLiteral("just text")),
              (Halves{"just text", ""}));
    // The general task has no action lines, so even a paragraph that reads like one remains the
    // user's text.
    EXPECT_EQ(nuvraChatComposedMessageParts(QStringLiteral("general"), QStringLiteral(" a\n\nSuggest a reply. ")),
              (Halves{"a\n\nSuggest a reply.", ""}));

    // A single line break before the action line is enough here; a blank line is not required.
    EXPECT_EQ(nuvraChatRoutineInstructionFromComposedUserMessage(QStringLiteral("Watch rent\nSuggest a table."),
                                                                 QStringLiteral("table")),
              QStringLiteral("Watch rent"));
    // With nothing but the action line, that line is returned rather than an empty instruction, so
    // a routine always has something to run on in this case.
    EXPECT_EQ(
        nuvraChatRoutineInstructionFromComposedUserMessage(QStringLiteral("Suggest a table."), QStringLiteral("table")),
        QStringLiteral("Suggest a table."));
    EXPECT_EQ(nuvraChatRoutineInstructionFromComposedUserMessage(QStringLiteral("Be brief\n\nSummarize this chat."),
                                                                 QStringLiteral("summary")),
              QStringLiteral("Be brief"));
    EXPECT_EQ(nuvraChatRoutineInstructionFromComposedUserMessage(QStringLiteral("Summarize this chat."),
                                                                 QStringLiteral("summary")),
              QStringLiteral("Summarize this chat."));

    // The second half of this pair is the table's name, not the action line as in the pairs above.
    // It is empty when the text holds no update line.
    EXPECT_EQ(nuvraChatUpdateTableUserMessageParts(QStringLiteral("Add water\nUpdate the table: Bills.")),
              (Halves{"Add water", "Bills"}));
    EXPECT_EQ(nuvraChatUpdateTableUserMessageParts(QStringLiteral(" Add water ")), (Halves{"Add water", ""}));

    // The label is found after different lead-ins ("using the", "based on the", "Given the", "from
    // the", "with the") and ends before "context". It comes back in its displayed form, with the
    // count: "Today (3 messages)" and not the "Today" it was made from.
    const struct {
        const char *line;
        const char *label;
    } contexts[] = {
        {"Summarize this chat using the Today (3 messages) context and user preferences.", "Today (3 messages)"},
        {"Suggest a reply based on the Recent 10 messages context.", "Recent 10 messages"},
        {"Given the This week (4 messages) context, rephrase the above draft, and keep it clear.",
         "This week (4 messages)"},
        {"Suggest a table from the All context.", "All"},
        {"Update the table: Bills with the Yesterday context.", "Yesterday"},
        {"Summarize this chat.", ""},
    };
    for (const auto &c : contexts)
        EXPECT_EQ(nuvraChatContextLabelFromInstructionLine(QString::fromUtf8(c.line)), QString::fromUtf8(c.label))
            << c.line;
}

TEST(AiPrompt, SectionReadersAndMessageCount)
{
    // A hand-written prompt with awkward spots: spaces after "Context:", a message whose text
    // contains a colon, a line with a time but no sender, and a style sample in front of the next
    // heading.
    const QString prompt = QStringLiteral("System message:\nsys\nUser message:\nAsk\n\nContext:  \n"
                                          "Chat with Ann (personal)\n\n2024-05-01\n12:00 Ann: a\n12:01 I: b: c\n"
                                          "12:02 x\n\nAdditional messages I sent (style samples):\n08:00 I: s\n"
                                          "Rules:\nnone");
    EXPECT_EQ(nuvraChatPromptSection(prompt, QStringLiteral("User message:")), QStringLiteral("Ask"));
    // The style samples belong to the context section, as their heading does not end it; "Rules:"
    // does.
    EXPECT_TRUE(nuvraChatPromptContextSection(prompt).endsWith(QStringLiteral("08:00 I: s")));
    EXPECT_EQ(nuvraChatPromptSection(prompt, QStringLiteral("Rules:")), QStringLiteral("none"));
    EXPECT_EQ(nuvraChatPromptTableSection(prompt), QString());
    // Two lines count, 12:00 and 12:01; the extra colon in "b: c" does no harm. "12:02 x" has no
    // sender, and the 08:00 line comes after the style samples heading, so neither is counted.
    EXPECT_EQ(nuvraChatPromptContextMessageCount(prompt), 2);
    EXPECT_EQ(detail::markdownTable({}), QString());
    // The first row serves as the header, so even a single row is followed by the separator line,
    // with one group of dashes per cell.
    EXPECT_EQ(detail::markdownTable({{QStringLiteral(" a\t b "), QStringLiteral("c|d")}}),
              QStringLiteral("| a b | c\\|d |\n|---|---|\n"));
}

} // namespace test_ai_prompt
