/*
 * Checks how AI requests, message contexts and results are normalized, written to JSON and read
 * back. Tests build their own records and share no state, so they can run in any order. Much of
 * the expected JSON is compared as exact compact text, which makes key order and left-out keys
 * part of the check. Local times are expected at +01:00 in January and +02:00 in July, so the
 * process must run in a CET/CEST zone.
 */
#include "model/ai/nuvra_chat_ai_records.h"
#include "support/nuvra_chat_test_json.h"

#include <QTimeZone>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_records
{
using namespace nuvra_chat;

namespace
{

using nuvra_chat::testing::json;

// Leaves the UTC timestamp, the timezone and the reply text unset; a test that needs them assigns
// them on the returned object.
NuvraChatAiMessageContext context(const char *sender, const char *direction, const char *localTimestamp)
{
    NuvraChatAiMessageContext c;
    c.sender = QString::fromUtf8(sender);
    c.direction = QString::fromUtf8(direction);
    c.type = QStringLiteral("text");
    c.text = QStringLiteral("hi");
    c.localTimestamp = QString::fromUtf8(localTimestamp);
    return c;
}

} // namespace

TEST(AiRecords, TaskNormalization)
{
    // Names are trimmed and lower-cased, and hyphen and underscore spellings meet in one task:
    // "Table-Maintain" and "table_maintain" both give "table". Unknown and empty names give an
    // empty text, not a default task.
    const struct {
        const char *task;
        const char *normalized;
    } cases[] = {{"general", "general"},      {" Chat ", "general"},       {"  REPORT ", "summary"},
                 {"summary", "summary"},      {"rephrase", "rephrase"},    {"tables", "table"},
                 {"Table-Maintain", "table"}, {"table_maintain", "table"}, {"draft-reply", "reply"},
                 {"DRAFT_REPLY", "reply"},    {"translate", ""},           {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(detail::normalizeAITask(QString::fromUtf8(c.task)), QString::fromUtf8(c.normalized)) << c.task;

    NuvraChatAiRequest request;
    // The checks build on one request. Without mode or table the answer is creation, and a table
    // id turns it into an update. An explicit mode then wins although the id is still set, once "
    // Create Table " is trimmed, lower-cased and joined with an underscore.
    EXPECT_EQ(detail::tableModeFor(request), QStringLiteral("create_table"));
    request.tableContext.id = QStringLiteral("t");
    EXPECT_EQ(detail::tableModeFor(request), QStringLiteral("update_table"));
    request.tableMode = QStringLiteral(" Create Table ");
    EXPECT_EQ(detail::tableModeFor(request), QStringLiteral("create_table"));
}

TEST(AiRecords, MessageContextFromMessage)
{
    NuvraChatMessage message;
    message.id = QStringLiteral("m1");
    message.chatId = QStringLiteral("c1");
    message.type = QStringLiteral(" Image ");
    message.text = QStringLiteral(" caption ");
    message.replyToText = QStringLiteral("quoted");
    message.timestamp = QDateTime(QDate(2024, 1, 15), QTime(8, 5, 3, 7), Qt::UTC);

    const auto plain = NuvraChatAiMessageContext::fromMessage(message);
    EXPECT_EQ(plain.sender, QStringLiteral("incoming")); // no name, no id: the direction stands in
    EXPECT_EQ(plain.direction, QStringLiteral("incoming"));
    EXPECT_EQ(plain.type, QStringLiteral("image"));
    EXPECT_EQ(plain.text, QStringLiteral(" caption "));
    EXPECT_EQ(plain.timestamp, QStringLiteral("2024-01-15T08:05:03.007Z"));
    EXPECT_EQ(plain.localTimestamp, QStringLiteral("2024-01-15T09:05:03.007+01:00"));
    EXPECT_EQ(plain.timezone, QStringLiteral("CET (+01:00)"));
    EXPECT_EQ(plain.replyText, QStringLiteral("quoted"));

    // The message gains stronger sender sources while the weaker ones stay set, so the order of
    // steps proves precedence: the id beats the direction, the display name beats the id, and a
    // non-blank name passed as third argument beats both.
    message.senderJid = QStringLiteral("49@s.whatsapp.net");
    EXPECT_EQ(NuvraChatAiMessageContext::fromMessage(message).sender, QStringLiteral("49@s.whatsapp.net"));
    message.senderDisplayName = QStringLiteral(" Ann ");
    const auto named =
        NuvraChatAiMessageContext::fromMessage(message, QStringLiteral(" outgoing "), QStringLiteral(" "));
    EXPECT_EQ(named.sender, QStringLiteral("Ann"));
    EXPECT_EQ(named.direction, QStringLiteral("outgoing"));
    EXPECT_EQ(NuvraChatAiMessageContext::fromMessage(message, {}, QStringLiteral(" Me ")).sender, QStringLiteral("Me"));

    // The offset text for zones east of UTC by a fraction of an hour, and UTC.
    const QDateTime kolkata(QDate(2024, 1, 15), QTime(9, 5, 3, 7), QTimeZone("Asia/Kolkata"));
    EXPECT_EQ(detail::zoneOffsetText(kolkata), QStringLiteral("+05:30"));
    EXPECT_EQ(detail::zoneOffsetText(QDateTime(QDate(2024, 1, 15), QTime(9, 0), Qt::UTC)), QStringLiteral("+00:00"));
    // A negative offset needs its sign split off first. Here it is -12600 seconds, which is 3
    // hours 30 minutes behind; rounding the signed hours down would give -04 instead of -03.
    EXPECT_EQ(detail::zoneOffsetText(QDateTime(QDate(2024, 1, 15), QTime(9, 0), QTimeZone("America/St_Johns"))),
              QStringLiteral("-03:30"));
    // The offset belongs to the converted date, not to today: 10:00 UTC on 1 July becomes 12:00,
    // while January dates move by one hour.
    EXPECT_EQ(detail::localTimestampText(QDateTime(QDate(2024, 7, 1), QTime(10, 0), Qt::UTC)),
              QStringLiteral("2024-07-01T12:00:00.000+02:00"));
}

TEST(AiRecords, MessageContextReadBackAndJson)
{
    NuvraChatAiMessageContext stored = context("Ann", "incoming", " 2024-01-15T09:05:03.007+01:00 ");
    stored.timezone = QStringLiteral("CET (+01:00)");
    // A reply text of spaces counts as none, so the reply_text key is left out altogether.
    stored.replyText = QStringLiteral("  ");
    EXPECT_EQ(writeJsonCompact(stored.toJson()),
              QStringLiteral(R"j({"sender":"Ann","direction":"incoming","type":"text","text":"hi",)j"
                             R"j("timestamp":"2024-01-15T09:05:03.007+01:00","timezone":"CET (+01:00)"})j"));

    // With no stored local time or zone, both are worked out from the UTC text, here two hours
    // ahead.
    NuvraChatAiMessageContext utcOnly = context("Ann", "incoming", "");
    utcOnly.timestamp = QStringLiteral("2024-07-01T10:00:00.000Z");
    utcOnly.replyText = QStringLiteral("re");
    EXPECT_EQ(utcOnly.effectiveLocalTimestamp(), QStringLiteral("2024-07-01T12:00:00.000+02:00"));
    EXPECT_EQ(utcOnly.effectiveTimezone(), QStringLiteral("CEST (+02:00)"));
    EXPECT_EQ(writeJsonCompact(utcOnly.toJson()),
              QStringLiteral(R"j({"sender":"Ann","direction":"incoming","type":"text","text":"hi",)j"
                             R"j("timestamp":"2024-07-01T12:00:00.000+02:00","timezone":"CEST (+02:00)",)j"
                             R"j("reply_text":"re"})j"));

    // A time that cannot be parsed is passed on trimmed instead of being dropped, and the zone
    // becomes "local" because no offset can be derived.
    NuvraChatAiMessageContext unparsable = context("Ann", "incoming", "");
    unparsable.timestamp = QStringLiteral(" yesterday ");
    EXPECT_EQ(unparsable.effectiveLocalTimestamp(), QStringLiteral("yesterday"));
    EXPECT_EQ(unparsable.effectiveTimezone(), QStringLiteral("local"));
    EXPECT_EQ(context("A", "incoming", "").effectiveLocalTimestamp(), QString());
}

TEST(AiRecords, RequestJson)
{
    NuvraChatAiRequest request;
    request.task = QStringLiteral("reply");
    request.scope = QStringLiteral("This chat");
    request.timeRange = QStringLiteral("Recent 10");
    request.tone = QStringLiteral("Warm");
    // A blank preference leaves its key out, whereas an empty output format, instruction or table
    // mode is still written as "".
    request.userPreference = QStringLiteral("   ");
    // The JSON gets the title and a type, where false gives "personal"; the chat id "c1" is not
    // written.
    request.chat = {QStringLiteral("c1"), QStringLiteral("Ann"), false};
    // The empty first entry is dropped from the written list. The second loses its blank
    // description and its empty columns and rows, which leaves id and name.
    request.availableTables = {NuvraChatAiMaintainedTableContext{},
                               {QStringLiteral("t1"), QStringLiteral("Tasks"), QStringLiteral("  "), {}, {}}};
    request.messages = {context("Ann", "incoming", "2024-01-15T09:05:03.007+01:00")};
    // The context knows only its local time, so its zone label is "local".
    EXPECT_EQ(writeJsonCompact(request.toJson()),
              QStringLiteral(R"({"task":"reply","scope":"This chat","time_range":"Recent 10","output_format":"",)"
                             R"("tone":"Warm","instruction":"","columns":[],"enable_search":false,)"
                             R"("search_mode":"adaptive","enable_thinking":true,"table_mode":"","table_context":{},)"
                             R"("available_tables":[{"id":"t1","name":"Tasks"}],"chat":{"title":"Ann",)"
                             R"("type":"personal"},"messages":[{"sender":"Ann","direction":"incoming","type":"text",)"
                             R"("text":"hi","timestamp":"2024-01-15T09:05:03.007+01:00","timezone":"local"}],)"
                             R"("style_samples":[]})"));

    request.userPreference = QStringLiteral(" Short please ");
    request.draftTableProposal = json(R"({"kind":"create_table"})");
    request.tableContext = {QStringLiteral("t1"),
                            QStringLiteral("Tasks"),
                            QStringLiteral("Open"),
                            {{QStringLiteral("owner"), QStringLiteral("Owner"), 5}},
                            {{QStringLiteral("r1"), {{QStringLiteral("owner"), QStringLiteral("Ann")}}}}};
    const Json written = request.toJson();
    EXPECT_EQ(written["user_preference"], "Short please");
    EXPECT_EQ(writeJsonCompact(written["table_context"]),
              QStringLiteral(R"({"id":"t1","name":"Tasks","description":"Open","columns":[{"column_key":"owner",)"
                             R"("label":"Owner"}],"rows":[{"row_key":"r1","cells":{"owner":"Ann"}}]})"));
    EXPECT_EQ(writeJsonCompact(written["draft_table_proposal"]), QStringLiteral(R"({"kind":"create_table"})"));
    EXPECT_TRUE(NuvraChatAiMaintainedTableContext{}.isEmpty());
    // One row makes a context non-empty, even a default-built row. The extra parentheses keep the
    // macro from splitting the braced list at its commas.
    EXPECT_FALSE((NuvraChatAiMaintainedTableContext{{}, {}, {}, {}, {NuvraChatAiTableRowContext{}}}).isEmpty());
}

TEST(AiRecords, ResultReading)
{
    // An empty short_summary still beats "title", while null counts as absent. An empty "body"
    // likewise stops the fallback, so "C" is not used for it. Among content, note and description
    // blank texts are passed over: " ", "" and " d " end in "d".
    const struct {
        const char *json;
        const char *title;
        const char *body;
        const char *markdown;
    } cases[] = {
        {R"({"short_summary":"","title":"T"})", "", "", ""},
        {R"({"short_summary":null,"title":"T"})", "T", "", ""},
        {R"({"title":"T","content":"  text  "})", "T", "text", "text"},
        {R"({"note":" n ","description":"d"})", "", "n", "n"},
        {R"({"content":" ","note":"","description":" d "})", "", "d", "d"},
        {R"({"body":"","markdown":"M","content":"C"})", "", "", "M"},
        {R"({"body":"B","content":5})", "", "B", ""},
    };
    for (const auto &c : cases) {
        // The characters "5}" pick out the row that must throw. A new row containing them would
        // land here too, with its expected texts ignored.
        if (std::string_view(c.json).find("5}") != std::string_view::npos) {
            // "markdown" is absent, so its fallback reads "content", which is not a text.
            EXPECT_THROW(NuvraChatAiResult::fromJson(json(c.json)), JsonTypeError);
            continue;
        }
        const auto result = NuvraChatAiResult::fromJson(json(c.json));
        EXPECT_EQ(result.title, QString::fromUtf8(c.title)) << c.json;
        EXPECT_EQ(result.body, QString::fromUtf8(c.body)) << c.json;
        EXPECT_EQ(result.markdown, QString::fromUtf8(c.markdown)) << c.json;
    }
    // These text fields are strict: a number, boolean or object is an error and is not converted
    // to text.
    for (const char *wrong : {R"({"title":3})", R"({"model":true})", R"({"raw_json":{}})", R"({"sources":[{"id":1}]})"})
        EXPECT_THROW(NuvraChatAiResult::fromJson(json(wrong)), JsonTypeError) << wrong;

    // Usage and table data are read leniently. The text " 12.5 " becomes a number, a list as usage
    // summary becomes empty, and the columns 2 and null become "2" and "". The row 3 and the
    // source "x" are dropped as non-objects, while the source {} stays as a blank entry.
    const auto lenient = NuvraChatAiResult::fromJson(json(
        R"({"usage_percent":" 12.5 ","usage_summary":[1],"table":{"columns":["A",2,null],"rows":[{"A":null,"B":1},3]},
                 "sources":[{"id":"s","label":"L"},"x",{}]})"));
    EXPECT_EQ(lenient.usagePercent, 12.5);
    EXPECT_TRUE(lenient.usageSummary.isEmpty());
    EXPECT_EQ(lenient.table.columns, (QStringList{"A", "2", ""}));
    ASSERT_EQ(lenient.table.rows.size(), 1);
    EXPECT_EQ(lenient.table.rows[0], (NuvraChatOrderedTextMap{{"A", ""}, {"B", "1"}}));
    EXPECT_EQ(lenient.sources, (QList<NuvraChatAiSource>{{"s", "L"}, {"", ""}}));
    EXPECT_FALSE(NuvraChatAiResult::fromJson(json(R"({"usage_percent":"lots"})")).usagePercent.has_value());
}

TEST(AiRecords, PersistedResultRoundTrip)
{
    const auto original = NuvraChatAiResult::fromJson(json(R"({
        "provider":"qwen","model":"m","task":"table","client_request_id":"req","usage_cost_event_id":"ev",
        "usage_percent":3,"usage_summary":{"user_id":"u","request_count":2},
        "title":"T","body":"B","markdown":"","why_reply_the_content":"why","raw_json":"{}",
        "table":{"columns":["A"],"rows":[{"A":"1"}]},
        "note":"N","table_proposal":{"kind":"create_table","table":{"name":"Tasks"},"columns":[{"key":"a"}]},
        "sources":[{"id":"s","label":"L"}]})"));
    const Json stored = original.toJson();
    // Collects the keys in written order. The input has no "short_summary", yet it is written and
    // must repeat the title: reading prefers that key, so an empty one would lose "T".
    QStringList keys;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    EXPECT_EQ(keys,
              (QStringList{"provider", "model", "task", "client_request_id", "usage_cost_event_id", "usage_percent",
                           "usage_summary", "title", "short_summary", "body", "markdown", "content",
                           "why_reply_the_content", "raw_json", "table", "note", "table_proposal", "sources"}));
    EXPECT_EQ(stored["content"], "B"); // the markdown is blank
    // The round trip needs the empty "markdown" key to be written. Without it, reading would fall
    // back to "content" and the markdown would come back as "B".
    const auto reread = NuvraChatAiResult::fromJson(stored);
    EXPECT_EQ(reread, original);

    // An empty result still writes its basic text keys, while unset usage, table, proposal and
    // source data leave no key.
    const Json bare = NuvraChatAiResult{}.toJson();
    EXPECT_EQ(writeJsonCompact(bare),
              QStringLiteral(R"({"provider":"","model":"","task":"","title":"","short_summary":"","body":"",)"
                             R"("markdown":"","content":"","raw_json":""})"));
}

TEST(AiRecords, EnumWireTexts)
{
    EXPECT_EQ(toWire(NuvraChatAiWorkbenchStatus::timedOut), QStringLiteral("timed_out"));
    EXPECT_EQ(aiWorkbenchStatusFromWire(QStringLiteral("interrupted")), NuvraChatAiWorkbenchStatus::interrupted);
    // Reading accepts the wire spelling alone, so the enumerator's own spelling yields no value.
    EXPECT_FALSE(aiWorkbenchStatusFromWire(QStringLiteral("timedOut")).has_value());
    EXPECT_EQ(toWire(NuvraChatAiArtifactKind::tableExplanation), QStringLiteral("table_explanation"));
    EXPECT_EQ(aiArtifactKindFromWire(QStringLiteral("reply")), NuvraChatAiArtifactKind::reply);
    EXPECT_EQ(nameOf(NuvraChatAiUsagePullType::sheetOpen), QStringLiteral("sheetOpen"));
    EXPECT_EQ(nameOf(NuvraChatAiUsagePullType::signIn), QStringLiteral("signIn"));
}

} // namespace test_ai_records
