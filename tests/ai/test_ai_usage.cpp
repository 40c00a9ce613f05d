/*
 * Reads AI usage figures from JSON and checks what survives, from single values up to whole
 * summaries. The detail helpers decide how loosely a number or a time may be written, task entries
 * add key and label rules on top of them, and a summary collects such entries from several places.
 * Loose figures and dates give a default or no value instead of an error, while a wrongly typed
 * task or user id throws. The last test writes a summary out and reads it back, so the written
 * form has to stay readable by the same parser.
 */
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"
#include "model/ai/nuvra_chat_ai_usage.h"
#include "support/nuvra_chat_test_json.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_usage
{
using namespace nuvra_chat;

using nuvra_chat::testing::json;

TEST(AiUsage, LenientNumberAndTimeRules)
{
    // Integers are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text is trimmed first, but
    // for an integer it must itself be whole: "7.5" in quotes is a real and no integer. The last
    // two numbers are beyond the qint64 range and must give no integer rather than a wrapped one.
    const struct {
        const char *value;
        std::optional<double> real;
        std::optional<qint64> integer;
    } cases[] = {
        {"3", 3.0, 3},
        {"2.9", 2.9, 2},
        {"-2.9", -2.9, -2},
        {"\" 7 \"", 7.0, 7},
        {"\"7.5\"", 7.5, std::nullopt},
        {"\"x\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"1e300", 1e300, std::nullopt},
        {"18446744073709551615", 18446744073709551615.0, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::aiReal(json(c.value)), c.real) << c.value;
        EXPECT_EQ(detail::aiInt(json(c.value)), c.integer) << c.value;
    }
    // The blanks around the text are dropped and the offset is applied: 12:00 at +02:00 is 10:00
    // UTC.
    const auto time = detail::aiTime(json(R"(" 2024-05-01T12:00:00+02:00 ")"));
    ASSERT_TRUE(time.has_value());
    EXPECT_TRUE(sameTimeAndSpec(*time, QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC)));
    // Without an offset the text counts as local time and is then turned into UTC. The expected
    // 10:00 holds only while the process runs in a zone two hours ahead of UTC on that date.
    const auto local = detail::aiTime(json(R"("2024-05-01T12:00:00")"));
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->timeSpec(), Qt::UTC);
    EXPECT_TRUE(sameTimeAndSpec(*local, QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC))); // Berlin summer
    // A bare number is not taken as a timestamp.
    EXPECT_FALSE(detail::aiTime(json("12345")).has_value());
    EXPECT_FALSE(detail::aiTime(json(R"("soon")")).has_value());
}

TEST(AiUsage, TaskEntriesAndLabels)
{
    // Task keys are trimmed but keep their case, except that chat and General both become general.
    // The label lookup ignores case, so "ASR" stays as key and still reads Voice. A given label is
    // trimmed and used, unless it is itself an alias such as CHAT, and the general task keeps its
    // own label even when given "Chatting".
    const struct {
        const char *entry;
        const char *task;
        const char *label;
    } cases[] = {
        {R"({"task":"chat"})", "general", "General"},
        {R"({"task":" General ","label":"Chatting"})", "general", "General"},
        {R"({"task":"asr"})", "asr", "Voice"},
        {R"({"task":" ASR "})", "ASR", "Voice"},
        {R"({"task":"summary","label":" CHAT "})", "summary", "General"},
        {R"({"task":"reply","label":"  Replies "})", "reply", "Replies"},
        {R"({"task":"rephrase"})", "rephrase", "Rephrase"},
        {R"({"task":"table"})", "table", "Table"},
        {R"({"task":"translate"})", "translate", "Other"},
        {R"({})", "", "Other"},
    };
    for (const auto &c : cases) {
        const auto entry = NuvraChatAiUsageTaskSummary::fromJson(json(c.entry));
        EXPECT_EQ(entry.task, QString::fromUtf8(c.task)) << c.entry;
        EXPECT_EQ(entry.label, QString::fromUtf8(c.label)) << c.entry;
    }
    // Figures may come as text, but a task that is a number is a type error.
    EXPECT_THROW(NuvraChatAiUsageTaskSummary::fromJson(json(R"({"task":5})")), JsonTypeError);
    EXPECT_EQ(writeJsonCompact(NuvraChatAiUsageTaskSummary::fromJson(
                                   json(R"({"request_count":"4","usage_percent":"1.5","task":"reply"})"))
                                   .toJson()),
              QStringLiteral(R"({"task":"reply","label":"Reply","usage_percent":1.5,"request_count":4})"));
}

TEST(AiUsage, SummaryReadsTaskListsFromEveryForm)
{
    // Four entries of which two remain: the blank task with no usage and the bare 7 are dropped,
    // while the blank task with one request is kept because its count would otherwise be lost.
    const char *list = R"([{"task":"reply","request_count":2},{"task":"  ","usage_percent":0},7,
                           {"task":"","request_count":1}])";
    // Dumping a JSON string quotes and escapes it, which gives the list as text inside the JSON,
    // the form task_usage_json expects.
    const std::string asText = Json(std::string(list)).dump();
    const std::string forms[] = {
        std::string(R"({"task_usage":)") + list + "}",
        std::string(R"({"tasks":)") + list + "}",
        std::string(R"({"task_usage_json":)") + asText + "}",
        std::string(R"({"task_usage":null,"tasks":)") + list + "}",
    };
    for (const auto &form : forms) {
        const auto summary = NuvraChatAiUsageSummary::fromJson(parseJson(std::string_view(form)));
        ASSERT_EQ(summary.taskUsage.size(), 2) << form;
        EXPECT_EQ(summary.taskUsage[0].task, QStringLiteral("reply"));
        EXPECT_EQ(summary.taskUsage[1].requestCount, 1);
    }
    // Blank text, text that does not parse and an object in place of the list each give an empty
    // list and no exception.
    for (const char *broken : {R"({"task_usage_json":"  "})", R"({"task_usage_json":"[oops"})",
                               R"({"task_usage":{"task":"reply"}})", R"({"task_usage_json":"{}"})"})
        EXPECT_TRUE(NuvraChatAiUsageSummary::fromJson(json(broken)).taskUsage.isEmpty()) << broken;
    EXPECT_THROW(NuvraChatAiUsageSummary::fromJson(json(R"({"user_id":1})")), JsonTypeError);
}

TEST(AiUsage, SummaryJsonRoundTripAndEmptiness)
{
    // Mixes loose input on purpose: padded ids, a percentage as text, a fractional count and an
    // unreadable updated_at, which is later left out of the written form.
    const auto summary = NuvraChatAiUsageSummary::fromJson(json(R"({
        "user_id":" u1 ","usage_percent":"12.5","request_count":3.7,
        "task_usage":[{"task":"summary","usage_percent":2,"request_count":1}],
        "last_usage_cost_event_id":" ev ","period_start":"2024-05-01T00:00:00Z",
        "period_end":"2024-06-01T00:00:00+00:00","updated_at":"bad"})"));
    EXPECT_EQ(summary.requestCount, 3);
    EXPECT_FALSE(summary.updatedAt.has_value());
    const QString written = writeJsonCompact(summary.toJson());
    EXPECT_EQ(
        written,
        QStringLiteral(R"({"user_id":"u1","usage_percent":12.5,"request_count":3,"task_usage":[{"task":"summary",)"
                       R"("label":"Summary","usage_percent":2.0,"request_count":1}],"last_usage_cost_event_id":"ev",)"
                       R"("period_start":"2024-05-01T00:00:00.000Z","period_end":"2024-06-01T00:00:00.000Z"})"));
    const auto reread = NuvraChatAiUsageSummary::fromJson(summary.toJson());
    EXPECT_EQ(reread.taskUsage, summary.taskUsage);
    EXPECT_TRUE(sameTimeAndSpec(*reread.periodStart, *summary.periodStart));

    // The figures and the list are written even when empty; ids and times without a value are left
    // out.
    EXPECT_EQ(writeJsonCompact(NuvraChatAiUsageSummary{}.toJson()),
              QStringLiteral(R"({"usage_percent":0.0,"request_count":0,"task_usage":[]})"));
    EXPECT_TRUE(NuvraChatAiUsageSummary{}.isEmpty());
    NuvraChatAiUsageSummary withUser;
    withUser.userId = QStringLiteral("u");
    EXPECT_FALSE(withUser.isEmpty());
    NuvraChatAiUsageSummary withPeriod;
    withPeriod.periodStart = withPeriod.periodEnd = QDateTime::currentDateTimeUtc();
    EXPECT_FALSE(withPeriod.isEmpty());
    // A usage_summary that is not an object reads as an empty summary.
    EXPECT_TRUE(detail::usageSummaryFromResponse(json(R"({"usage_summary":"x"})")).isEmpty());
    EXPECT_EQ(detail::usageSummaryFromResponse(json(R"({"usage_summary":{"request_count":2}})")).requestCount, 2);
}

} // namespace test_ai_usage
