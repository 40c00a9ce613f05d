// The cloud AI client against the fake backend: the request bodies, the
// replies, the time limits and every failure text.
#include "cloud_test_support.h"

#include "core/nuvra_chat_json.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"

#include <QRegularExpression>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cloud_ai_api
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The view takes the exact pointer and size of the recorded body, so no terminating zero is
// needed. It only borrows those bytes, so the request must stay alive until parsing is done.
Json bodyOf(const fake_backend::RecordedRequest &request)
{
    return parseJson(std::string_view(request.body.constData(), size_t(request.body.size())));
}

// Extends the base fixture with an AI client and shortcuts for its one endpoint. The tests choose
// when to sign in, because the signed-out state has a failure text of its own.
class CloudAiApi : public CloudFixture
{
protected:
    // The base must run first because the AI client is built on its `client`. The two model names
    // differ so that a test can tell which one a task was given.
    void SetUp() override
    {
        CloudFixture::SetUp();
        api = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("default-model"),
                                                    QStringLiteral("table-model"));
    }

    // Needs at least one recorded request to the endpoint, since `last()` must not be called on an
    // empty list. Call it right after the request under test, before another one replaces it as
    // the latest.
    Json lastAiBody() const { return bodyOf(server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).last()); }

    // Sets the reply for the whole endpoint. Usage summary requests go to the same path as tasks,
    // so they get this reply too.
    void replyWith(int status, const QByteArray &body)
    {
        server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                         {status, "application/json", body, false, {}});
    }

    // Turns the outcome into text that can be compared. A success yields a marker that matches no
    // expected message, and an exception of another type passes through and fails the test.
    QString failureOf(const NuvraChatAiRequest &request)
    {
        try {
            runTask(api->generate(request));
        } catch (const NuvraChatAiException &error) {
            return error.message();
        }
        return QStringLiteral("(no failure)");
    }

    std::unique_ptr<NuvraChatCloudAiApi> api;
};

} // namespace

TEST_F(CloudAiApi, SendsEachTaskWithItsModelFlagsAndPrompt)
{
    signIn();
    // The first column is what the caller passes, the second what is sent. " Report " shows that
    // spaces and case are ignored and that aliases are mapped: it goes out as "summary". Only the
    // table task takes the second model, and it is sent without the JSON format, as is the general
    // task.
    const struct {
        const char *task;
        const char *sentTask;
        const char *model;
        bool table;
        bool jsonFormat;
    } cases[] = {
        {"general", "general", "default-model", false, false},   {" Report ", "summary", "default-model", false, true},
        {"draft-reply", "reply", "default-model", false, true},  {"rephrase", "rephrase", "default-model", false, true},
        {"table_maintain", "table", "table-model", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.task);
        NuvraChatAiRequest request = teamRequest(QString::fromUtf8(c.task));
        request.instruction = QStringLiteral("keep it short");
        runTask(api->generate(request));
        const Json body = lastAiBody();

        // Json keeps insertion order, so the keys must be added here in the order the client
        // writes them; swapping two of these assignments would make the text comparison fail.
        Json expectedModelRequest = Json::object();
        expectedModelRequest["model"] = c.model;
        // The user text comes from the same prompt builder the client uses, so this checks where
        // the prompt is placed and not its wording. The golden test below pins the wording.
        expectedModelRequest["messages"] =
            Json::array({Json{{"role", "system"}, {"content", toStd(kNuvraChatAiSystemText)}},
                         Json{{"role", "user"}, {"content", toStd(buildNuvraChatAiPrompt(request))}}});
        expectedModelRequest["temperature"] = 0.2;
        expectedModelRequest["enable_search"] = false;
        // Thinking and streaming go together: both are on for the table task and off for the
        // others.
        expectedModelRequest["enable_thinking"] = c.table;
        // Tasks without the JSON format must leave the key out altogether; a null value would
        // change the written text.
        if (c.jsonFormat)
            expectedModelRequest["response_format"] = Json{{"type", "json_object"}};
        Json expected = Json::object();
        // The id is new for each request, so it is taken from the sent body. Its form is checked
        // in the UUID test.
        expected["client_request_id"] = body["client_request_id"];
        expected["task"] = c.sentTask;
        expected["qwen_request"] = expectedModelRequest;
        expected["stream"] = c.table;
        // Key order is part of the contract: compare the written text.
        EXPECT_EQ(writeJsonCompact(body), writeJsonCompact(expected));
    }
}

// Calls the body builder directly with a fixed id, so the whole text is predictable without
// signing in or sending anything. A change to the prompt wording, a key or the key order shows up
// here.
TEST_F(CloudAiApi, GoldenBodyOfASummaryRequest)
{
    NuvraChatAiRequest request;
    request.task = QStringLiteral("summary");
    request.chat = {QStringLiteral("c"), QStringLiteral("Ann"), false};
    // One message gives the singular "recent message" in the prompt, and its timestamp becomes a
    // date line followed by "09:15 Ann: Hi".
    request.messages = {aiMessage("Ann", "incoming", "Hi", "2025-03-04T09:15:00.000+01:00")};
    const Json body = nuvra_chat::detail::cloudAiRequestBody(request, QStringLiteral("summary"), QStringLiteral("m-1"),
                                                             QStringLiteral("00000000-0000-4000-8000-000000000000"));
    // In the raw strings `\n` and `\"` stay as two characters, which is how JSON escapes them
    // inside the prompt.
    EXPECT_EQ(writeJsonCompact(body),
              QStringLiteral(
                  R"({"client_request_id":"00000000-0000-4000-8000-000000000000","task":"summary",)"
                  R"("qwen_request":{"model":"m-1","messages":[{"role":"system","content":"You are Nuvra Chat AI. )"
                  R"(Help the user with the WhatsApp chat provided. Do not discuss internal AI implementation )"
                  R"(details."},{"role":"user","content":"Action fired:\nSummarize this chat using the recent )"
                  R"(message.\n\nOutput JSON format:\n{\"short_summary\": \"<=50 chars\", \"content\": )"
                  R"(\"<markdown>\"}\n\nContext:\nChat with Ann (personal)\n\n2025-03-04\n09:15 Ann: Hi"}],)"
                  R"("temperature":0.2,"enable_search":false,"enable_thinking":false,)"
                  R"("response_format":{"type":"json_object"}},"stream":false})"));
}

TEST_F(CloudAiApi, ParsesTheServicesReplyWithItsUsage)
{
    signIn();
    const NuvraChatAiResult summary = runTask(api->generate(teamRequest(QStringLiteral("summary"))));
    EXPECT_EQ(summary.provider, QStringLiteral("qwen"));
    EXPECT_EQ(summary.model, QStringLiteral("default-model"));
    EXPECT_EQ(summary.task, QStringLiteral("summary"));
    EXPECT_EQ(summary.title, QStringLiteral("4 messages from 3 people"));
    EXPECT_TRUE(summary.markdown.contains(QStringLiteral("Anna"))) << summary.markdown.toStdString();
    // The id in the result must be the one that was sent, which ties the reply to its request.
    EXPECT_EQ(summary.clientRequestId, toQString(lastAiBody()["client_request_id"].get<std::string>()));
    EXPECT_FALSE(summary.usageCostEventId.isEmpty());
    // Must be an ASSERT: the next line dereferences the optional, so the test has to stop here if
    // it is empty.
    ASSERT_TRUE(summary.usagePercent);
    EXPECT_DOUBLE_EQ(*summary.usagePercent, 0.5);
    EXPECT_EQ(summary.usageSummary.requestCount, 1);
    EXPECT_EQ(summary.usageSummary.userId, server->userIdFor(QStringLiteral("anna@example.com")));

    const NuvraChatAiResult table = runTask(api->generate(teamRequest(QStringLiteral("table"))));
    EXPECT_EQ(table.model, QStringLiteral("table-model"));
    EXPECT_EQ(table.tableProposal.proposal.kind, QStringLiteral("create_table"));
    EXPECT_EQ(table.tableProposal.proposal.name, QStringLiteral("Chat Participants"));
    EXPECT_EQ(table.tableProposal.proposal.rows.size(), 3);

    // A reply without "model" keeps the requested one; the usage fields are optional.
    replyWith(200, R"({"content":"{\"content\":\"Sure\",\"why_reply_the_content\":\"short\"}"})");
    const NuvraChatAiResult reply = runTask(api->generate(teamRequest(QStringLiteral("reply"))));
    EXPECT_EQ(reply.model, QStringLiteral("default-model"));
    EXPECT_EQ(reply.body, QStringLiteral("Sure"));
    EXPECT_EQ(reply.whyReplyTheContent, QStringLiteral("short"));
    EXPECT_FALSE(reply.usagePercent);
    EXPECT_TRUE(reply.usageSummary.isEmpty());
    // The id is taken from the reply alone: one was sent, but it is not filled in when the reply
    // leaves it out.
    EXPECT_TRUE(reply.clientRequestId.isEmpty());
}

TEST_F(CloudAiApi, FailureTexts)
{
    const NuvraChatAiRequest request = teamRequest(QStringLiteral("summary"));
    NuvraChatCloudAiApi withoutBackend(nullptr, QStringLiteral("m"), QStringLiteral("m"));
    // EXPECT_THROW checks only the type, so the inner catch compares the message and then rethrows
    // for the outer check.
    EXPECT_THROW(
        {
            try {
                runTask(withoutBackend.generate(request));
            } catch (const NuvraChatAiException &error) {
                EXPECT_EQ(error.message(), QStringLiteral("Nuvra Chat AI is not available now."));
                throw;
            }
        },
        NuvraChatAiException);
    // Has to come before `signIn()`, as it covers the signed-out state.
    EXPECT_EQ(failureOf(request), QStringLiteral("Sign in to Nuvra Chat AI to use this feature."));

    signIn();
    // The count before and after shows that an unknown task is refused locally, without a request
    // being sent.
    const qsizetype callsBefore = server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).size();
    EXPECT_EQ(failureOf(teamRequest(QStringLiteral("translate"))),
              QStringLiteral("AI task must be general, summary, rephrase, reply, or table"));
    EXPECT_EQ(server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).size(), callsBefore);

    // An error text is made neutral before it is shown. In the third case "qwen3-max" becomes "AI
    // service" and "model request failed" becomes "AI request failed", which gives "AI service AI
    // request failed". Status 200 does not mean success: an error text or unusable content still
    // fails.
    const struct {
        const char *what;
        int status;
        QByteArray body;
        QString shown;
    } cases[] = {
        {"an error status without details", 502, "", QStringLiteral("AI service returned HTTP 502")},
        {"an error status with a text body", 500, "upstream exploded", QStringLiteral("AI service returned HTTP 500")},
        {"the details' error, neutral", 500, R"({"error":"qwen3-max model request failed"})",
         QStringLiteral("AI service AI request failed")},
        {"the details' message when error is blank", 400, R"({"error":" ","message":"Bad input"})",
         QStringLiteral("Bad input")},
        {"a reply that is no object", 200, "[1,2]", QStringLiteral("AI response was invalid.")},
        {"a reply with an error text", 200, R"({"error":"The current model is overloaded","content":"x"})",
         QStringLiteral("The selected configuration is overloaded")},
        {"blank content", 200, R"({"content":"   "})", QStringLiteral("AI response content was empty.")},
        {"content of another kind", 200, R"({"content":42})", QStringLiteral("AI response content was empty.")},
        {"a missing configuration", 500, R"({"error":"Provider API key is not configured"})",
         QStringLiteral("Nuvra Chat AI is not available now.")},
    };
    LogCapture log;
    for (const auto &c : cases) {
        replyWith(c.status, c.body);
        EXPECT_EQ(failureOf(request), c.shown) << c.what;
        // Each failed request is in the log, with what the user was shown.
        EXPECT_TRUE(log.contains(QStringLiteral("AI request failed: summary"))) << c.what;
        EXPECT_TRUE(log.contains(c.shown)) << c.what;
    }
    EXPECT_TRUE(log.contains(QStringLiteral("(HTTP 502)")));
    // The access token must not reach the log, even though failed requests are logged.
    EXPECT_FALSE(log.contains(client->currentSession()->accessToken));

    // The content "{}" is not blank, so the call gets as far as the numeric model. That raises a
    // JsonTypeError, which `failureOf` does not catch, hence the direct check.
    replyWith(200, R"({"content":"{}","model":7})");
    EXPECT_THROW(runTask(api->generate(request)), JsonTypeError);

    // Destroys the backend so that the connection is refused. Keep this last, since `replyWith`
    // and `lastAiBody` need the server.
    server.reset();
    EXPECT_EQ(failureOf(request), QStringLiteral("Could not reach the cloud service: connection refused."));
}

TEST_F(CloudAiApi, AbandonsACallAtItsTimeLimit)
{
    signIn();
    // Short limits keep the test quick, and two different values let the message show which limit
    // was applied.
    api->setTimeLimits({std::chrono::seconds(1), std::chrono::seconds(2)});
    // The fourth value, false in `replyWith`, is true here and makes the calls below run into
    // their limits.
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), {200, {}, {}, true, {}});
    EXPECT_EQ(failureOf(teamRequest(QStringLiteral("summary"))), QStringLiteral("AI request timed out after 1s"));
    // The table task streams on the service side and has the long limit.
    EXPECT_EQ(failureOf(teamRequest(QStringLiteral("table"))), QStringLiteral("AI request timed out after 2s"));
}

TEST(CloudAiTexts, DurationsAndNeutralTexts)
{
    using std::chrono::seconds;
    EXPECT_EQ(nuvra_chat::detail::formatAiDuration(seconds(45)), QStringLiteral("45s"));
    // 420 seconds are exactly 7 minutes, so the zero seconds are dropped; 90 seconds leave a rest
    // and give "1m 30s".
    EXPECT_EQ(nuvra_chat::detail::formatAiDuration(seconds(420)), QStringLiteral("7m"));
    EXPECT_EQ(nuvra_chat::detail::formatAiDuration(seconds(90)), QStringLiteral("1m 30s"));
    EXPECT_EQ(NuvraChatCloudAiApi::TimeLimits{}.normal, seconds(45));
    EXPECT_EQ(NuvraChatCloudAiApi::TimeLimits{}.streaming, seconds(420));

    // The result depends on neighbouring words. "API key missing" keeps its last word, but in
    // "missing API key" the word before the key is replaced along with it. A URL goes with its
    // query, runs of white space become one space, and "not configured" replaces the whole text.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"  failed at https://api.example.com/v1?key=abc now ", "failed at AI service now"},
        {"The C++ AI layer crashed", "The app crashed"},
        {"Invalid OpenAlpha API key", "Invalid AI service configuration"},
        {"API key missing", "configuration missing"},
        {"missing API key", "AI service configuration"},
        {"upstream request failed", "AI request failed"},
        {"bad provider response", "bad AI response"},
        {"Provider streaming stopped", "AI streaming stopped"},
        {"The current model is busy", "The selected configuration is busy"},
        {"model busy", "configuration busy"},
        {"turbo-3.5 is down", "AI service is down"},
        {"Model not configured", "Nuvra Chat AI is not available now."},
        {"line\n\n  breaks", "line breaks"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nuvra_chat::detail::aiProviderNeutralErrorDetail(QString::fromUtf8(c.in)), QString::fromUtf8(c.out))
            << c.in;
}

TEST(CloudAiTexts, RequestIdsAreRandomVersionFourUuids)
{
    // The fixed 4 is the UUID version and the [89ab] digit its variant. The anchors reject extra
    // characters, and upper case does not match.
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // A set drops duplicates, so a final size of 200 means that no id was repeated.
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = nuvra_chat::detail::newAiClientRequestId();
        EXPECT_TRUE(uuid.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200);
}

TEST_F(CloudAiApi, LoadsTheUsageSummary)
{
    signIn();
    // One task is run first so that the summary has something to count: one request, labelled
    // "Reply".
    runTask(api->generate(teamRequest(QStringLiteral("reply"))));
    const NuvraChatAiUsageSummary usage = runTask(api->loadUsageSummary());
    // Compares the whole body, so a usage request carries neither a task nor a request id.
    EXPECT_EQ(lastAiBody(), Json::parse(R"({"operation":"usage_summary"})"));
    EXPECT_EQ(usage.requestCount, 1);
    ASSERT_EQ(usage.taskUsage.size(), 1);
    EXPECT_EQ(usage.taskUsage[0].label, QStringLiteral("Reply"));
    EXPECT_TRUE(usage.periodStart && usage.periodEnd);

    // An object without usage data counts as an empty summary and not as a failure.
    replyWith(200, R"({"other":1})");
    EXPECT_TRUE(runTask(api->loadUsageSummary()).isEmpty());
    // The body is a quoted JSON string: it parses, but it is not an object, so it is refused.
    replyWith(200, R"("text")");
    // `failureOf` runs only `generate`, so the exception is caught by hand. FAIL covers the case
    // where nothing is thrown.
    try {
        runTask(api->loadUsageSummary());
        FAIL();
    } catch (const NuvraChatAiException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("AI usage response was invalid."));
    }
}

} // namespace test_cloud_ai_api
