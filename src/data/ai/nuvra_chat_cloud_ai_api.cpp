/*
 * Turns AI requests into calls of one backend function and its replies into results or user-facing
 * exceptions. A call checks the client and session, builds a JSON body and goes through a common
 * wrapper that maps backend failures to text, a network kind and a log line. The reply is then
 * checked and parsed. What a call needs from the object is read before the wait, so nothing after
 * it depends on the object.
 */
#include "nuvra_chat_cloud_ai_api.h"

#include "config/nuvra_chat_backend_client.h"
#include "config/nuvra_chat_cloud_config.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "model/ai/nuvra_chat_ai_reply_parser.h"

#include <QLoggingCategory>
#include <QRandomGenerator>

#include <array>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logCloudAi, "nuvra_chat.ai")

const QString kAiFunction = QStringLiteral("nuvra_chat-ai");
// The same sentence is the answer of aiProviderNeutralErrorDetail to a "not configured" text, so a
// change of wording belongs in both places.
const QString kNotAvailable = QStringLiteral("Nuvra Chat AI is not available now.");
const QString kSignIn = QStringLiteral("Sign in to Nuvra Chat AI to use this feature.");

// The text form of a detail member: a text as it is, null as nothing, any
// other value as its JSON.
QString detailText(const Json &value)
{
    if (value.is_null())
        return {};
    // Taken out as plain text, since the JSON form would put quotes around the message.
    if (value.is_string())
        return toQString(value.get<std::string>());
    return writeJsonCompact(value);
}

// The null test comes first because the session is read through the pointer. Both exceptions are
// thrown directly, so a call refused here leaves no line in the log.
void requireSignedInClient(const NuvraChatBackendClient *client)
{
    if (!client)
        throw NuvraChatAiException(kNotAvailable);
    if (!client->currentSession())
        throw NuvraChatAiException(kSignIn);
}

// A failed AI request goes to the log with what it was for and what the
// user is told (with the HTTP status when the function answered with one),
// never an address, a token or a key.
NuvraChatAiException loggedAiFailure(const QString &what, const QString &text,
                                     NuvraChatNetworkFailure kind = NuvraChatNetworkFailure::none, int status = 0)
{
    // Status 0 stands for no HTTP answer and adds nothing; 429 adds " (HTTP 429)" after the name
    // of the request.
    const QString answered = status > 0 ? QStringLiteral(" (HTTP %1)").arg(status) : QString();
    // The three values are filled in by one arg call, so a "%2" inside a service text is not taken
    // for a placeholder. Only the logged copy goes through redactUrl; the exception carries the
    // text as given.
    qCWarning(logCloudAi).noquote()
        << QStringLiteral("AI request failed: %1%2: %3").arg(what, answered, redactUrl(text));
    return NuvraChatAiException(text, kind);
}

// One call of the AI function with every failure turned into its
// user-facing NuvraChatAiException, logged.
QCoro::Task<Json> callAiFunction(QPointer<NuvraChatBackendClient> client, QString what, Json body,
                                 std::chrono::milliseconds limit)
{
    // Filled in by the handlers below and thrown once after them, so that these failures share one
    // log call.
    QString failure;
    NuvraChatNetworkFailure kind = NuvraChatNetworkFailure::none;
    int status = 0;
    try {
        if (!client)
            throw NuvraChatAiException(kNotAvailable);
        // The handlers run from the specific types to std::exception. Moved to the front, the
        // general one would take over the sign-in and timeout cases and their texts would be lost.
        co_return co_await client->invokeFunction(kAiFunction, std::move(body), limit);
    } catch (const NuvraChatAiException &error) {
        throw loggedAiFailure(what, error.message(), error.networkFailure());
    } catch (const NuvraChatBackendSignedOut &) {
        failure = kSignIn;
    } catch (const NuvraChatBackendTransportError &error) {
        kind = error.kind();
        // The limit of the call is named in the text: 420 seconds gives "AI request timed out
        // after 7m". Other transport errors get their text from the error itself.
        failure = error.timedOut() ? QStringLiteral("AI request timed out after ") + detail::formatAiDuration(limit)
                                   : nuvraChatCloudAiFunctionErrorMessage(error);
    } catch (const std::exception &error) {
        // A refused renewal or function call: the kind of its status.
        kind = nuvraChatBackendFailureKind(error);
        failure = nuvraChatCloudAiFunctionErrorMessage(error);
        if (const auto *function = dynamic_cast<const NuvraChatBackendFunctionError *>(&error))
            status = function->status();
    }
    throw loggedAiFailure(what, failure, kind, status);
}

} // namespace

NuvraChatCloudAiApi NuvraChatCloudAiApi::fromEnvironment(NuvraChatBackendClient *client)
{
    // The result does not own the client. If no client is found, the object is still made and each
    // call on it fails with the "not available" text.
    return NuvraChatCloudAiApi(client ? client : nuvraChatResolveSupabaseClient(),
                               NuvraChatCloudConfig::defaultAiModel(), NuvraChatCloudConfig::tableAiModel());
}

NuvraChatCloudAiApi::NuvraChatCloudAiApi(NuvraChatBackendClient *client, QString defaultModel, QString tableModel)
    : m_client(client), m_defaultModel(std::move(defaultModel)), m_tableModel(std::move(tableModel))
{
}

QCoro::Task<NuvraChatAiResult> NuvraChatCloudAiApi::generate(NuvraChatAiRequest request)
{
    // Everything the call needs is copied before the first wait.
    const QPointer<NuvraChatBackendClient> client = m_client;
    requireSignedInClient(client);
    const QString task = detail::normalizeAITask(request.task);
    if (task.isEmpty())
        throw NuvraChatAiException(QStringLiteral("AI task must be general, summary, rephrase, reply, or table"));
    // A table request differs in its model, its time limit (by default 420 seconds instead of 45)
    // and, in the body, in streaming and thinking.
    const bool isTable = task == QLatin1String("table");
    const QString model = isTable ? m_tableModel : m_defaultModel;
    const std::chrono::milliseconds limit = isTable ? m_limits.streaming : m_limits.normal;
    Json body = detail::cloudAiRequestBody(request, task, model, detail::newAiClientRequestId());

    const Json reply = co_await callAiFunction(client, task, std::move(body), limit);
    if (!reply.is_object())
        throw loggedAiFailure(task, QStringLiteral("AI response was invalid."));
    // A call that succeeded can still report an error in its reply, so this is tested before the
    // content. Only a non-blank string counts: a null or an object here does not stop the request.
    if (const Json &error = member(reply, "error"); error.is_string() && !isBlank(detailText(error)))
        throw loggedAiFailure(task, detail::aiProviderNeutralErrorDetail(detailText(error)));
    const Json &content = member(reply, "content");
    if (!content.is_string() || isBlank(detailText(content)))
        throw loggedAiFailure(task, QStringLiteral("AI response content was empty."));

    // The model named in the reply goes to the parser, with the requested one as the fallback.
    const QString answeredBy = readString(reply, "model", model);
    NuvraChatAiResult result = detail::parseAIWorkbenchContent(
        detailText(content), answeredBy, isTable ? detail::tableModeFor(request) : QString(), task);
    // Read from the reply, so the result carries the id the service sent back and not the one
    // generated for the body.
    result.clientRequestId = readString(reply, "client_request_id");
    result.usageCostEventId = readString(reply, "usage_cost_event_id");
    result.usagePercent = detail::aiReal(member(reply, "usage_percent"));
    result.usageSummary = detail::usageSummaryFromResponse(reply);
    co_return result;
}

QCoro::Task<NuvraChatAiUsageSummary> NuvraChatCloudAiApi::loadUsageSummary()
{
    const QPointer<NuvraChatBackendClient> client = m_client;
    requireSignedInClient(client);
    // Goes to the same function as generate, but the body holds an operation in place of a task
    // and has no client request id.
    Json body = Json::object();
    body["operation"] = "usage_summary";
    const Json reply =
        co_await callAiFunction(client, QStringLiteral("usage summary"), std::move(body), m_limits.normal);
    if (!reply.is_object())
        throw loggedAiFailure(QStringLiteral("usage summary"), QStringLiteral("AI usage response was invalid."));
    co_return detail::usageSummaryFromResponse(reply);
}

// Looks for the most specific text first. Details of {"message": "Daily limit"} give "Daily
// limit"; details that are not an object, or hold neither text, leave the HTTP status. An error of
// another type has no details, so its own message is used. Texts from the error are rewritten to
// be provider-neutral.
QString nuvraChatCloudAiFunctionErrorMessage(const std::exception &error)
{
    const auto *functionError = dynamic_cast<const NuvraChatBackendFunctionError *>(&error);
    if (!functionError)
        return detail::aiProviderNeutralErrorDetail(userFacingMessage(error));
    if (const Json &details = functionError->details(); details.is_object()) {
        const QString text =
            firstNonEmptyString({detailText(member(details, "error")), detailText(member(details, "message"))});
        if (!text.isEmpty())
            return detail::aiProviderNeutralErrorDetail(text);
    }
    return QStringLiteral("AI service returned HTTP %1").arg(functionError->status());
}

namespace detail
{

QString formatAiDuration(std::chrono::milliseconds duration)
{
    // The cast drops part seconds, so 999 ms gives "0s". For 90 seconds the minutes are 1 and the
    // rest 30, giving "1m 30s". Hours are not formed: 3600 seconds gives "60m".
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    const qint64 minutes = seconds / 60;
    if (minutes < 1)
        return QStringLiteral("%1s").arg(seconds);
    const qint64 rest = seconds - minutes * 60;
    if (rest < 1)
        return QStringLiteral("%1m").arg(minutes);
    return QStringLiteral("%1m %2s").arg(minutes).arg(rest);
}

QString newAiClientRequestId()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    // Sets the version and variant bits of the UUID and leaves the other 122 random. A byte 0xC7
    // becomes 0x47 here and 0x87 on the next line, so the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

Json cloudAiRequestBody(const NuvraChatAiRequest &request, const QString &task, const QString &model,
                        const QString &clientRequestId)
{
    // The comparison is case-sensitive, so the task must already be normalized: "Table" would go
    // out without streaming or thinking.
    const bool isTable = task == QLatin1String("table");
    Json modelRequest = Json::object();
    modelRequest["model"] = toStd(model);
    modelRequest["messages"] = Json::array({
        Json{{"role", "system"}, {"content", toStd(kNuvraChatAiSystemText)}},
        Json{{"role", "user"}, {"content", toStd(buildNuvraChatAiPrompt(request))}},
    });
    modelRequest["temperature"] = 0.2;
    modelRequest["enable_search"] = false;
    modelRequest["enable_thinking"] = isTable;
    // These tasks ask the model for a JSON object; general and table requests go without a
    // response format.
    if (task == QLatin1String("summary") || task == QLatin1String("reply") || task == QLatin1String("rephrase"))
        modelRequest["response_format"] = Json{{"type", "json_object"}};

    Json body = Json::object();
    body["client_request_id"] = toStd(clientRequestId);
    body["task"] = toStd(task);
    // The model's own request is nested in the body, while the fields beside it are for the
    // function. Even with stream set, callAiFunction hands back one whole JSON reply.
    body["qwen_request"] = modelRequest;
    body["stream"] = isTable;
    return body;
}

} // namespace detail

} // namespace nuvra_chat
