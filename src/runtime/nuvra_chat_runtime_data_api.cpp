/*
 * Carries out the app's chat calls as HTTP requests to the sidecar and turns the JSON replies into
 * records. A call builds its request, gives it time limits and awaits the client that all calls
 * share; then the status is judged before the body is parsed. Message sends take their own path
 * through one helper, which separates a failed send from one whose outcome is unknown. The
 * coroutines take their arguments by value and after the await use only locals and arguments, no
 * members, so resuming needs no live API object; keep it so when changing them.
 */
#include "nuvra_chat_runtime_api.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_runtime_http.h"
#include "nuvra_chat_runtime_upload.h"

#include "core/nuvra_chat_multipart_form.h"
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

namespace nuvra_chat
{

// Keeps only the chats of the page. A caller who needs the count before filtering has to use
// fetchChatPage, since unfilteredCount is lost here.
QCoro::Task<QList<NuvraChatChat>> NuvraChatDataApi::fetchChats(int limit)
{
    const NuvraChatChatPage page = co_await fetchChatPage(limit);
    co_return page.chats;
}

namespace detail
{

// Both kinds of send use these pairs, as JSON members for text and as form fields for media, so
// the key names must suit both. Blank values are left out rather than sent empty: a reference with
// the message id "42" and a sender of spaces gives the single pair reply_to_message_id, 42.
std::vector<std::pair<QString, QString>> replyReferenceFields(const std::optional<NuvraChatReplyReference> &reference)
{
    std::vector<std::pair<QString, QString>> fields;
    if (!reference || reference->isEmpty())
        return fields;
    const std::pair<const char *, QString> candidates[] = {
        {"reply_to_message_id", reference->messageId},
        {"reply_to_sender_jid", reference->senderJid},
        {"reply_to_sender_display_name", reference->senderDisplayName},
        {"reply_to_type", reference->type},
        {"reply_to_text", reference->text},
    };
    for (const auto &[key, value] : candidates) {
        const QString trimmed = trimWs(value);
        if (!trimmed.isEmpty())
            fields.emplace_back(QString::fromLatin1(key), trimmed);
    }
    return fields;
}

// Prefers the sidecar's own words and falls back to the status. A body of {"error":"busy"} gives
// "busy"; with status 503 and a body that is not JSON, not an object, or has a blank or non-text
// error, the result is "Sidecar returned HTTP 503".
QString dataFailureMessage(int status, const QByteArray &body)
{
    const std::optional<Json> parsed = tryParseJson(QString::fromUtf8(body));
    if (parsed && parsed->is_object()) {
        const Json &error = member(*parsed, "error");
        if (error.is_string()) {
            const QString text = trimWs(toQString(error.get<std::string>()));
            if (!text.isEmpty())
                return text;
        }
    }
    return QStringLiteral("Sidecar returned HTTP %1").arg(status);
}

} // namespace detail

namespace
{

// Has to run before the body is parsed as a result: otherwise a failure reply, an object with an
// error text, would be reported as an invalid response and its text lost.
void throwIfDataReplyFailed(const NuvraChatHttpResponse &response)
{
    if (!response.isSuccess())
        throw NuvraChatDataException(detail::dataFailureMessage(response.status, response.body));
}

// The reply as a JSON array, or the given failure text.
Json arrayReply(const QByteArray &body, const QString &invalid)
{
    std::optional<Json> parsed = tryParseJson(QString::fromUtf8(body));
    if (!parsed || !parsed->is_array())
        throw NuvraChatDataException(invalid);
    // Moved out of the optional, as returning *parsed would copy the whole array.
    return std::move(*parsed);
}

// Elements that are not objects are skipped without an error, so the list can be shorter than the
// array: [{...}, null, 3] gives at most one record. An exception from fromJson is not caught here
// and fails the whole list.
template <typename Record> QList<Record> objectsOf(const Json &array)
{
    QList<Record> records;
    for (const Json &element : array) {
        if (element.is_object())
            records.append(Record::fromJson(element));
    }
    return records;
}

// The exception thrown here does not reach the user as it stands: sendMessage catches it and
// reports the send as not confirmed.
NuvraChatSendResult sendResultOf(const QByteArray &body)
{
    std::optional<Json> parsed = tryParseJson(QString::fromUtf8(body));
    if (!parsed || !parsed->is_object())
        throw NuvraChatDataException(QStringLiteral("Invalid send response"));
    return NuvraChatSendResult::fromJson(*parsed);
}

// The offset is taken out first, so the same instant gives the same query text in whatever zone
// the caller holds it: 14:00 at +02:00 goes out as 12:00 UTC.
QString isoUtc(const QDateTime &time)
{
    return toIso8601(time.toUTC());
}

// The name is put between the quotes unescaped, so it must hold no quote, backslash or line break;
// the callers pass fixed keys. The value is the part's body and needs no escaping.
void appendFormField(NuvraChatMultipartForm &form, const QString &name, const QString &value)
{
    form.append({{"Content-Disposition", "form-data; name=\"" + name.toUtf8() + "\""}}, value.toUtf8());
}

// A file name as a quoted-string header parameter that multipart readers
// read back exactly: a backslash or a quote gets a backslash before it (so
// neither can end the parameter early), other characters stand as UTF-8.
// Line breaks and other control characters cannot stand in a header at all
// and are left out.
QByteArray quotedFileName(const QString &fileName)
{
    QByteArray quoted = "\"";
    for (const char c : fileName.toUtf8()) {
        // The cast matters where char is signed: bytes of non-ASCII characters, 0x80 and up, would
        // be negative, count as less than 0x20 and be dropped.
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            continue;
        // A name of a"b\c.txt becomes "a\"b\\c.txt", outer quotes included.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// A chat id as one segment of a request path, refused before any request
// is built when it is not one ("." and ".." would change the path).
const QString &checkedChatId(const QString &chatId)
{
    if (!nuvraChatIsPathSegment(chatId))
        throw ArgumentError(QStringLiteral("chatId"), chatId,
                            QStringLiteral("A chat id may not be empty, \".\" or \"..\""));
    return chatId;
}

// Sends a message and reads the sidecar's answer. Until its body is out a
// send fails as any request does. Once the body is out, an end without an
// answer that can be read (the connection closed or reset, an answer cut
// short or unreadable, none in time) may well have followed the message
// going out: it is not confirmed rather than failed, and the user should
// look before sending the same message again. An answer of failure is one.
QCoro::Task<NuvraChatSendResult> sendMessage(NuvraChatHttpClient *client, NuvraChatHttpClient::Request request)
{
    NuvraChatHttpResponse response;
    try {
        response = co_await client->send(std::move(request));
    } catch (const NuvraChatHttpException &error) {
        // This flag alone separates the two outcomes: before the body is out the error passes on
        // unchanged, and the message can be sent again without risk of a duplicate.
        if (error.afterBodySent())
            throw NuvraChatSendNotConfirmed();
        throw;
    }
    // Kept outside both try blocks: a failure status is a definite answer, and its
    // NuvraChatDataException must not be turned into "not confirmed" by the handler below.
    throwIfDataReplyFailed(response);
    try {
        co_return sendResultOf(response.body);
    } catch (const NuvraChatDataException &) {
        // The status was a success but the body was not a JSON object, so the message has probably
        // gone out.
        throw NuvraChatSendNotConfirmed();
    }
}

} // namespace

HttpNuvraChatDataApi::HttpNuvraChatDataApi(QUrl baseUri, QString token, NuvraChatHttpApiTimings timings,
                                           QObject *parent)
    : QObject(parent), m_baseUri(std::move(baseUri)), m_token(std::move(token)), m_timings(timings),
      m_client(new NuvraChatHttpClient(timings.transferTimeout, this))
{
    m_client->setMaxReplyBytes(timings.maxReplyBytes);
    // Signal to signal: listeners hear of timeouts from this object and need not know the client.
    connect(m_client, &NuvraChatHttpClient::requestTimedOut, this, &HttpNuvraChatDataApi::requestTimedOut);
}

HttpNuvraChatDataApi::~HttpNuvraChatDataApi()
{
    // The client is a child of this object and is deleted only later, by the QObject destructor,
    // so it can still be closed here.
    close();
}

void HttpNuvraChatDataApi::close()
{
    m_client->close();
}

void HttpNuvraChatDataApi::failSendsAwaitingAnswer()
{
    m_client->cutAnswerWaits();
}

QCoro::Task<NuvraChatChatPage> HttpNuvraChatDataApi::fetchChatPage(int limit)
{
    std::vector<std::pair<QString, QString>> query;
    // Zero or a negative limit leaves the parameter out, so the sidecar decides how many chats to
    // return.
    if (limit > 0)
        query.emplace_back(QStringLiteral("limit"), QString::number(limit));
    auto request = nuvraChatSidecarRequest("GET", m_baseUri, m_token, {QStringLiteral("chats")}, query);
    request.overallLimit = m_timings.requestTimeout;
    const NuvraChatHttpResponse response = co_await m_client->send(std::move(request));
    throwIfDataReplyFailed(response);
    const Json array = arrayReply(response.body, QStringLiteral("Invalid chats response"));
    NuvraChatChatPage page;
    // Counted before anything is dropped, non-object elements included. If 50 entries arrive and
    // 12 are not primary conversations, the page holds 38 chats with a count of 50, so a caller
    // can still compare the count with the limit it asked for.
    page.unfilteredCount = qsizetype(array.size());
    for (const NuvraChatChat &chat : objectsOf<NuvraChatChat>(array)) {
        if (isNuvraChatPrimaryConversationChat(chat))
            page.chats.append(chat);
    }
    co_return page;
}

QCoro::Task<QList<NuvraChatContact>> HttpNuvraChatDataApi::fetchContacts()
{
    auto request = nuvraChatSidecarRequest("GET", m_baseUri, m_token, {QStringLiteral("contacts")});
    request.overallLimit = m_timings.requestTimeout;
    const NuvraChatHttpResponse response = co_await m_client->send(std::move(request));
    throwIfDataReplyFailed(response);
    // An empty array is a valid reply and gives an empty list; an object such as {} throws
    // "Invalid contacts response".
    co_return objectsOf<NuvraChatContact>(arrayReply(response.body, QStringLiteral("Invalid contacts response")));
}

QCoro::Task<QList<NuvraChatMessage>> HttpNuvraChatDataApi::fetchMessages(QString chatId, int limit, QString query,
                                                                         QString type)
{
    // Being in a coroutine, the ArgumentError is stored in the task and comes out when the task is
    // awaited, not from the call itself.
    checkedChatId(chatId);
    // The limit is sent as given, zero and negative values too, whereas fetchChatPage leaves such
    // a limit out.
    std::vector<std::pair<QString, QString>> items{{QStringLiteral("_"), nuvraChatFreshRequestId()},
                                                   {QStringLiteral("limit"), QString::number(limit)}};
    if (const QString trimmed = trimWs(type); !trimmed.isEmpty())
        items.emplace_back(QStringLiteral("type"), trimmed);
    if (const QString trimmed = trimWs(query); !trimmed.isEmpty())
        items.emplace_back(QStringLiteral("q"), trimmed);
    auto request = nuvraChatSidecarRequest("GET", m_baseUri, m_token,
                                           {QStringLiteral("chats"), chatId, QStringLiteral("messages")}, items);
    request.overallLimit = m_timings.requestTimeout;
    const NuvraChatHttpResponse response = co_await m_client->send(std::move(request));
    throwIfDataReplyFailed(response);
    co_return objectsOf<NuvraChatMessage>(arrayReply(response.body, QStringLiteral("Invalid messages response")));
}

QCoro::Task<QList<NuvraChatMessageTypeCount>> HttpNuvraChatDataApi::fetchMessageTypes(QString chatId,
                                                                                      std::optional<QDateTime> before,
                                                                                      QString query,
                                                                                      std::optional<QDateTime> since)
{
    checkedChatId(chatId);
    std::vector<std::pair<QString, QString>> items{{QStringLiteral("_"), nuvraChatFreshRequestId()}};
    if (const QString trimmed = trimWs(query); !trimmed.isEmpty())
        items.emplace_back(QStringLiteral("q"), trimmed);
    // The two bounds are independent: either, both or neither may be set, and an unset one is left
    // out of the query.
    if (since)
        items.emplace_back(QStringLiteral("since"), isoUtc(*since));
    if (before)
        items.emplace_back(QStringLiteral("before"), isoUtc(*before));
    auto request = nuvraChatSidecarRequest("GET", m_baseUri, m_token,
                                           {QStringLiteral("chats"), chatId, QStringLiteral("message-types")}, items);
    request.overallLimit = m_timings.requestTimeout;
    const NuvraChatHttpResponse response = co_await m_client->send(std::move(request));
    throwIfDataReplyFailed(response);
    co_return objectsOf<NuvraChatMessageTypeCount>(
        arrayReply(response.body, QStringLiteral("Invalid message types response")));
}

QCoro::Task<> HttpNuvraChatDataApi::markChatRead(QString chatId, QList<NuvraChatReadReceiptTarget> messages)
{
    // Comes before the id check, so an empty list succeeds without a request even when the chat id
    // is not valid.
    if (messages.isEmpty())
        co_return;
    checkedChatId(chatId);
    Json targets = Json::array();
    for (const NuvraChatReadReceiptTarget &target : messages) {
        Json entry{{"id", toStd(target.id)}};
        // A blank sender is left out of the entry instead of being sent as an empty text.
        if (const QString sender = trimWs(target.senderJid); !sender.isEmpty())
            entry["sender_jid"] = toStd(sender);
        // A number of seconds here, while the bounds in fetchMessageTypes travel as ISO text.
        entry["timestamp"] = toUnixSeconds(target.timestamp);
        targets.push_back(std::move(entry));
    }
    auto request =
        nuvraChatSidecarJsonPost(m_baseUri, m_token, {QStringLiteral("chats"), chatId, QStringLiteral("read")},
                                 Json{{"messages", std::move(targets)}});
    request.overallLimit = m_timings.requestTimeout;
    throwIfDataReplyFailed(co_await m_client->send(std::move(request)));
}

QCoro::Task<NuvraChatSendResult> HttpNuvraChatDataApi::sendTextMessage(QString chatId, QString text,
                                                                       std::optional<NuvraChatReplyReference> replyTo)
{
    // The chat id travels in the body, not in the path, so it is not put through checkedChatId.
    // The text is sent untrimmed, unlike the reply fields.
    Json body{{"chat_id", toStd(chatId)}, {"text", toStd(text)}, {"origin", "composer"}};
    for (const auto &[key, value] : detail::replyReferenceFields(replyTo))
        body[toStd(key)] = toStd(value);
    auto request =
        nuvraChatSidecarJsonPost(m_baseUri, m_token, {QStringLiteral("messages"), QStringLiteral("send")}, body);
    // Only the answer limit is set here; the media send sets an overall limit as well.
    request.answerLimit = m_timings.textSendAnswerTimeout;
    co_return co_await sendMessage(m_client, std::move(request));
}

QCoro::Task<NuvraChatSendResult> HttpNuvraChatDataApi::sendMediaMessage(QString caption, QString chatId,
                                                                        NuvraChatUploadFile file, QString kind,
                                                                        NuvraChatUploadProgress onProgress,
                                                                        std::optional<NuvraChatReplyReference> replyTo)
{
    // The text fields are appended before the file, so a receiver that reads the parts in order
    // knows the chat and the kind before the file's bytes arrive.
    auto *multiPart = new NuvraChatMultipartForm;
    appendFormField(*multiPart, QStringLiteral("chat_id"), chatId);
    appendFormField(*multiPart, QStringLiteral("kind"), kind);
    appendFormField(*multiPart, QStringLiteral("origin"), QStringLiteral("composer"));
    if (const QString trimmed = trimWs(caption); !trimmed.isEmpty())
        appendFormField(*multiPart, QStringLiteral("caption"), trimmed);
    for (const auto &[key, value] : detail::replyReferenceFields(replyTo))
        appendFormField(*multiPart, key, value);

    // Copied before the next statement moves the file into the device, after which its name can no
    // longer be relied on.
    const QString fileName = file.fileName;
    auto *device = new detail::UploadChunkDevice(std::move(file), std::move(onProgress), multiPart);
    multiPart->append({{"Content-Disposition", "form-data; name=\"file\"; filename=" + quotedFileName(fileName)},
                       {"Content-Type", "application/octet-stream"}},
                      device);

    // A failed read of the file ends the request at once, with its own text.
    auto failure = std::make_shared<std::optional<QString>>();
    // The text is copied into shared storage because the coroutine looks at it after the send,
    // when the form and the device may be gone. With the form as context object, the connection
    // ends when the form is destroyed.
    QObject::connect(device, &detail::UploadChunkDevice::failed, multiPart, [device, multiPart, failure] {
        *failure = device->failure();
        // The network layer may end the request itself on the failed read;
        // otherwise it is aborted here, from the event loop.
        if (auto *reply = qobject_cast<QNetworkReply *>(multiPart->parent())) {
            // Reached only while the form's parent is a reply. Otherwise just the text is
            // recorded, and the checks after the await report it.
            QPointer<QNetworkReply> guard(reply);
            // The signal may come from inside a read by the network layer, where an abort would
            // end the reply under its own caller. With the reply as context the timer is dropped
            // if the reply is destroyed first, and a reply that has already finished is left
            // alone.
            QTimer::singleShot(0, reply, [guard] {
                if (guard && guard->isRunning())
                    guard->abort();
            });
        }
    });

    auto request =
        nuvraChatSidecarRequest("POST", m_baseUri, m_token, {QStringLiteral("messages"), QStringLiteral("send")});
    request.multiPart = multiPart;
    request.answerLimit = m_timings.sendAnswerTimeout;
    request.overallLimit = m_timings.uploadTimeout;
    NuvraChatSendResult result;
    // A failed read outranks what the send reports. The abort it causes can surface as an HTTP
    // error or as "not confirmed", and either would hide the real reason, the file's own failure
    // text. A failure status from the sidecar is caught by neither handler and keeps the sidecar's
    // text.
    try {
        result = co_await sendMessage(m_client, std::move(request));
    } catch (const NuvraChatHttpException &) {
        if (*failure)
            throw NuvraChatDataException(**failure);
        throw;
    } catch (const NuvraChatSendNotConfirmed &) {
        if (*failure)
            throw NuvraChatDataException(**failure);
        throw;
    }
    // Even a successful answer counts as a failure once a read has failed, since the file may have
    // arrived incomplete.
    if (*failure)
        throw NuvraChatDataException(**failure);
    co_return result;
}

QCoro::Task<> HttpNuvraChatDataApi::requestFullHistory(int days)
{
    auto request = nuvraChatSidecarJsonPost(m_baseUri, m_token, {QStringLiteral("history"), QStringLiteral("full")},
                                            NuvraChatFullHistoryRequest{days}.toJson());
    request.overallLimit = m_timings.requestTimeout;
    // Only the status is judged and the reply's body is ignored, as in markChatRead; returning
    // means the sidecar accepted the request, not that any history has arrived.
    throwIfDataReplyFailed(co_await m_client->send(std::move(request)));
}

} // namespace nuvra_chat
