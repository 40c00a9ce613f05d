// The sidecar API the fake answers, on top of its data set.
#include "nuvra_chat_fake_sidecar_server.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace nuvra_chat::fake_sidecar
{

namespace
{

// Serialises the value as the body; the error replies go through here too, with their own status.
FakeReply jsonReply(const Json &value, int status = 200)
{
    return {status, "application/json", QByteArray::fromStdString(value.dump()), false, {}};
}

FakeReply errorReply(int status, const QString &message)
{
    return jsonReply(Json{{"error", toStd(message)}}, status);
}

// Text that is not an ISO date gives an invalid QDateTime, so callers that filter by time check
// isValid() on their bounds.
QDateTime timeOf(const Json &object, const char *key)
{
    return QDateTime::fromString(textOf(object, key), Qt::ISODateWithMs);
}

// Milliseconds are kept so that chats touched within the same second can still be sorted by time.
QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// An absent parameter becomes an empty string, which fails to parse just like a word does, so both
// give the fallback. Zero and negative numbers do parse and reach the caller, where they mean no
// limit.
int intQuery(const RecordedRequest &request, const QString &name, int fallback)
{
    bool ok = false;
    const int value = request.queryValue(name).value_or(QString()).toInt(&ok);
    return ok ? value : fallback;
}

Json accountJson(const FakeSidecarData &data)
{
    return Json{{"auth", data.auth},
                {"account", data.account},
                {"own_jids", data.ownJids},
                {"device_id", toStd(data.deviceId)}};
}

// Accepts the chat's id or its jid. The pointer leads into the stored array, so changes through it
// last, but it must not be kept once chats are added or removed. Null means no such chat.
Json *findChat(FakeSidecarData &data, const QString &chatId)
{
    for (Json &chat : data.chats) {
        if (textOf(chat, "id") == chatId || textOf(chat, "jid") == chatId)
            return &chat;
    }
    return nullptr;
}

bool matchesType(const Json &message, const QString &type)
{
    if (type.isEmpty())
        return true;
    // The comparison ignores case. "from_me" is not a message type: it selects by direction, so it
    // matches outgoing messages of whatever type.
    const QString wanted = type.toLower();
    if (wanted == QLatin1String("from_me"))
        return textOf(message, "direction") == QLatin1String("outgoing");
    return textOf(message, "type").toLower() == wanted;
}

// Looks in the message text alone, ignoring case; an empty query matches everything.
bool matchesQuery(const Json &message, const QString &query)
{
    return query.isEmpty() || textOf(message, "text").contains(query, Qt::CaseInsensitive);
}

} // namespace

bool FakeSidecarServer::authorized(const RecordedRequest &request) const
{
    // The header must match in full, including the "Bearer " prefix. A missing header does not
    // compare equal and falls through to the query check.
    if (request.header("authorization") == QByteArray("Bearer " + m_token.toUtf8()))
        return true;
    // Image and media views load these addresses without headers: the token
    // travels in the query instead.
    const bool tokenInQuery =
        request.path.startsWith(QLatin1String("/media/")) || request.path == QLatin1String("/contacts/avatar");
    return tokenInQuery && request.queryValue(QStringLiteral("token")) == m_token;
}

// Tries the fixed paths first and then the ones that carry an id in their segments. A known path
// with the wrong method matches no branch and ends in the same 404 as an unknown one. The token
// check is separate, in authorized().
FakeReply FakeSidecarServer::route(const RecordedRequest &request)
{
    const QByteArray &method = request.method;
    const QString &path = request.path;
    const QStringList segments = request.pathSegments();

    if (path == QLatin1String("/account") && method == "GET")
        return jsonReply(accountJson(m_data));
    if (path == QLatin1String("/auth/start") && method == "POST")
        return startAuth();
    if (path == QLatin1String("/auth/logout") && method == "POST")
        return logout();
    if (path == QLatin1String("/local-data/clear") && method == "POST")
        return clearLocalData(request);
    if (path == QLatin1String("/chats") && method == "GET")
        return chats(request);
    if (path == QLatin1String("/contacts") && method == "GET")
        return jsonReply(m_data.contacts);
    if (path == QLatin1String("/contacts/avatar") && method == "GET")
        return avatar(request);
    if (path == QLatin1String("/messages/send") && method == "POST")
        return send(request);
    if (path == QLatin1String("/history/full") && method == "POST")
        return requestFullHistory();
    // Paths of the form /chats/<id>/<action>; the id in the middle is handed on as the client sent
    // it.
    if (segments.size() == 3 && segments[0] == QLatin1String("chats")) {
        if (segments[2] == QLatin1String("messages") && method == "GET")
            return messages(segments[1], request);
        if (segments[2] == QLatin1String("message-types") && method == "GET")
            return messageTypes(segments[1], request);
        if (segments[2] == QLatin1String("read") && method == "POST")
            return markRead(segments[1], request);
    }
    // /media/<id> gives the file and /media/<id>/thumbnail its small picture, both from the same
    // stored entry.
    if (!segments.isEmpty() && segments[0] == QLatin1String("media") && method == "GET") {
        if (segments.size() == 2)
            return media(segments[1], request, false);
        if (segments.size() == 3 && segments[2] == QLatin1String("thumbnail"))
            return media(segments[1], request, true);
    }
    return errorReply(404, QStringLiteral("not found"));
}

FakeReply FakeSidecarServer::startAuth()
{
    // A connected account gets its current state back, with no event. Otherwise a new code is
    // issued, also when one is already waiting.
    if (member(m_data.auth, "state") != "connected") {
        m_data.auth["state"] = "qr_waiting";
        // The counter goes up with each code, so asking twice gives two different texts and a
        // client can see that the code has changed.
        m_data.auth["qr_code"] = "2@fake-sidecar-qr," + std::to_string(++m_qrCounter);
        m_data.auth["reason"] = "";
        pushEvent(Json{{"type", "auth.state"}, {"auth", m_data.auth}, {"account", m_data.account}});
    }
    return jsonReply(m_data.auth);
}

FakeReply FakeSidecarServer::logout()
{
    // The auth object is replaced whole, so an old QR code or reason cannot linger. Chats,
    // messages and media are left alone.
    m_data.auth = Json{{"state", "logged_out"},   {"can_send", false},
                       {"requires_rescan", true}, {"preserve_nuvra_chat_data", true},
                       {"qr_code", ""},           {"reason", "logged_out"}};
    // The account repeats the state and the right to send, so both objects have to change together
    // before the event carries them out.
    m_data.account["auth_state"] = "logged_out";
    m_data.account["can_send"] = false;
    pushEvent(Json{{"type", "logged_out"}, {"auth", m_data.auth}, {"account", m_data.account}});
    return jsonReply(m_data.auth);
}

FakeReply FakeSidecarServer::clearLocalData(const RecordedRequest &request)
{
    const std::optional<Json> body = tryParseJson(QString::fromUtf8(request.body));
    // "archive" is the one accepted scope. A body that does not parse gets the same 400, and
    // nothing has been cleared by then.
    if (!body || member(*body, "scope") != "archive")
        return errorReply(400, QStringLiteral("unknown scope"));
    // The data is emptied before the event goes out, so a client that reloads on the event finds
    // empty lists. Avatars and the account are kept.
    m_data.chats = Json::array();
    m_data.contacts = Json::array();
    m_data.messages.clear();
    m_data.media.clear();
    pushEvent(Json{{"type", "sync.reset"}, {"reason", "archive_cleared"}});
    return jsonReply(Json{{"ok", true}});
}

FakeReply FakeSidecarServer::chats(const RecordedRequest &request)
{
    // Sorts a copy, which leaves the stored order as it was.
    Json sorted = m_data.chats;
    // Newest first; the stable sort keeps chats with equal times in their stored order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json &a, const Json &b) {
        return timeOf(a, "last_message_at") > timeOf(b, "last_message_at");
    });
    // The cut comes after the sort, so the chats that drop out are the ones longest without a
    // message. Without a positive limit the whole list is returned.
    const int limit = intQuery(request, QStringLiteral("limit"), 0);
    if (limit > 0 && sorted.size() > size_t(limit))
        sorted.erase(sorted.begin() + limit, sorted.end());
    return jsonReply(sorted);
}

FakeReply FakeSidecarServer::messages(const QString &chatId, const RecordedRequest &request)
{
    if (!findChat(m_data, chatId))
        return errorReply(404, QStringLiteral("chat not found"));
    const QString type = request.queryValue(QStringLiteral("type")).value_or(QString());
    const QString query = request.queryValue(QStringLiteral("q")).value_or(QString());
    // Without the parameter at most 50 messages are returned; an explicit 0 or a negative number
    // lifts the limit.
    const int limit = intQuery(request, QStringLiteral("limit"), 50);
    Json out = Json::array();
    for (const Json &message : m_data.messages.value(chatId, Json::array())) {
        // The limit counts matches, not messages looked at, so a filter still fills the page from
        // further down. New messages are put at the front of the list, so they are reached first.
        if (limit > 0 && out.size() >= size_t(limit))
            break;
        if (matchesType(message, type) && matchesQuery(message, query))
            out.push_back(message);
    }
    return jsonReply(out);
}

FakeReply FakeSidecarServer::messageTypes(const QString &chatId, const RecordedRequest &request)
{
    if (!findChat(m_data, chatId))
        return errorReply(404, QStringLiteral("chat not found"));
    const QString query = request.queryValue(QStringLiteral("q")).value_or(QString());
    // A bound that is missing or does not parse is invalid and leaves its side of the time span
    // open.
    const QDateTime since =
        QDateTime::fromString(request.queryValue(QStringLiteral("since")).value_or(QString()), Qt::ISODateWithMs);
    const QDateTime before =
        QDateTime::fromString(request.queryValue(QStringLiteral("before")).value_or(QString()), Qt::ISODateWithMs);
    // A list of pairs rather than a map, so that types come out in the order they first appear:
    // image, text, image gives image 2 and then text 1.
    std::vector<std::pair<std::string, qint64>> counts;
    for (const Json &message : m_data.messages.value(chatId, Json::array())) {
        const QDateTime at = timeOf(message, "timestamp");
        // The span includes `since` and excludes `before`, so two spans that share a bound do not
        // count a message twice.
        if (!matchesQuery(message, query) || (since.isValid() && at < since) || (before.isValid() && at >= before))
            continue;
        const std::string type = toStd(textOf(message, "type"));
        // Reactions are left out of the counts, so the reply has no entry for them.
        if (type == "reaction")
            continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &entry) { return entry.first == type; });
        if (it == counts.end())
            counts.emplace_back(type, 1);
        else
            ++it->second;
    }
    Json out = Json::array();
    for (const auto &[type, count] : counts)
        out.push_back(Json{{"type", type}, {"count", count}});
    return jsonReply(out);
}

// Marks the chat as read up to the newest of the listed messages. The body is checked before
// anything is changed.
FakeReply FakeSidecarServer::markRead(const QString &chatId, const RecordedRequest &request)
{
    Json *chat = findChat(m_data, chatId);
    if (!chat)
        return errorReply(404, QStringLiteral("chat not found"));
    const std::optional<Json> body = tryParseJson(QString::fromUtf8(request.body));
    if (!body || !member(*body, "messages").is_array())
        return errorReply(400, QStringLiteral("messages must be an array"));
    // Keeps the largest whole-number timestamp and skips other values: 100, 300, 200 gives 300. If
    // none is above zero, no mark is set and no event is sent, but the answer is still ok.
    qint64 newest = 0;
    for (const Json &target : (*body)["messages"]) {
        const Json &seconds = member(target, "timestamp");
        if (seconds.is_number_integer())
            newest = std::max<qint64>(newest, seconds.get<qint64>());
    }
    if (newest > 0) {
        // The request gives seconds since the epoch, while the chat stores ISO text in UTC.
        const QString at = QDateTime::fromSecsSinceEpoch(newest, Qt::UTC).toString(Qt::ISODate);
        (*chat)["read_mark_at"] = toStd(at);
        (*chat)["read_mark_read"] = true;
        pushEvent(Json{{"type", "chat_read"},
                       {"chat_read", Json{{"chat_jid", toStd(chatId)}, {"timestamp", toStd(at)}, {"read", true}}}});
    }
    return jsonReply(Json{{"ok", true}});
}

// Reads either a multipart upload or a JSON body into the same few variables, then builds the
// message once. What follows depends on the fate set by setSendFate: the message may be stored and
// announced, fail later, or never appear. A request that is refused leaves the counter and the
// stored data untouched.
FakeReply FakeSidecarServer::send(const RecordedRequest &request)
{
    const QByteArray contentType = request.header("content-type").value_or(QByteArray());
    QString chatId;
    QString text;
    QString kind = QStringLiteral("text");
    Json replyFields = Json::object();
    std::optional<FakeMedia> file;
    // Keeps a field if its name starts with "reply_to_" and ignores other unknown ones, so reply
    // details reach the message without being listed here.
    const auto takeReplyField = [&](const QString &key, const QString &value) {
        if (key.startsWith(QLatin1String("reply_to_")))
            replyFields[toStd(key)] = toStd(value);
    };
    if (contentType.startsWith("multipart/form-data")) {
        // Parts may come in any order, and a repeated one replaces the earlier value. The caption
        // takes the place of the text.
        for (const MultipartPart &part : parseMultipart(contentType, request.body)) {
            const QString value = QString::fromUtf8(part.body);
            if (part.name == QLatin1String("chat_id"))
                chatId = value;
            else if (part.name == QLatin1String("kind"))
                kind = value;
            else if (part.name == QLatin1String("caption"))
                text = value;
            else if (part.name == QLatin1String("file"))
                file = FakeMedia{part.body, "application/octet-stream", part.fileName.value_or(QString()), {}, {}};
            else
                takeReplyField(part.name, value);
        }
        // A multipart request exists to carry a file; without one it is refused even if it has a
        // caption.
        if (!file)
            return errorReply(400, QStringLiteral("file is required"));
    } else {
        const std::optional<Json> body = tryParseJson(QString::fromUtf8(request.body));
        if (!body || !body->is_object())
            return errorReply(400, QStringLiteral("invalid JSON body"));
        chatId = textOf(*body, "chat_id");
        text = textOf(*body, "text");
        // All the fields pass through here, but chat_id and text lack the prefix and are dropped.
        // A reply field that is not a string is kept as empty text.
        for (const auto &[key, value] : body->items())
            takeReplyField(toQString(key), value.is_string() ? toQString(value.get<std::string>()) : QString());
    }
    Json *chat = findChat(m_data, chatId);
    if (!chat)
        return errorReply(404, QStringLiteral("chat not found"));

    // One number serves both ids, so the message and the ledger entry of one send end alike. The
    // run id in front separates the ids of different runs.
    const int n = ++m_sendCounter;
    const QString messageId = QStringLiteral("fake-sent-%1-%2").arg(m_runId).arg(n);
    const QString ledgerId = QStringLiteral("ledger-%1-%2").arg(m_runId).arg(n);
    const QString now = isoNow();
    // The chat id is taken from the stored chat, not from the request, which may have named the
    // chat by its jid. Without an own jid the sender is empty.
    Json message{{"id", toStd(messageId)},
                 {"account_id", "default"},
                 {"chat_id", member(*chat, "id")},
                 {"sender_jid", m_data.ownJids.empty() ? Json("") : m_data.ownJids[0]},
                 {"timestamp", toStd(now)},
                 {"direction", "outgoing"},
                 {"type", toStd(kind)},
                 {"text", toStd(text)},
                 {"key_from_me", true}};
    if (file) {
        // The details are stored as JSON text inside a string, not as a nested object, hence the
        // dump().
        message["media_json"] =
            Json{{"kind", toStd(kind)}, {"file_name", toStd(file->fileName)}, {"file_length", file->bytes.size()}}
                .dump();
        // Filed under the message id, which is the key that media() looks up. This happens before
        // the fate is considered, so the file can be fetched even if the message is never shown.
        m_data.media.insert(messageId, *file);
    }
    for (const auto &[key, value] : replyFields.items())
        message[key] = value;
    const QString storedChatId = textOf(*chat, "id");
    // The part common to both outcomes; type and status are added below, and the message id is
    // added on success alone.
    Json ledger{{"ledger_id", toStd(ledgerId)},
                {"chat_id", toStd(storedChatId)},
                {"text", toStd(text)},
                {"origin", "composer"}};
    // The answer says "queued" whatever the fate; the real outcome travels in a later event.
    FakeReply reply =
        jsonReply(Json{{"ledger_id", toStd(ledgerId)}, {"status", "queued"}, {"message_id", toStd(messageId)}});
    // The client gets a normal answer, but no event follows and the message is not added to the
    // chat.
    if (m_sendFate == FakeSendFate::neverShown)
        return reply;
    if (m_sendFate == FakeSendFate::failedAfterAnswer) {
        ledger["type"] = "send.failed";
        ledger["status"] = "failed";
        ledger["error"] = toStd(m_sendFailure);
        // Held failures wait for releaseSendFailures(). The timer gets its own copy of the ledger,
        // as the local one is gone by then, and having the server as its context means it does not
        // fire once the server is destroyed.
        if (m_holdsSendFailures)
            m_heldSendFailures.push_back(ledger);
        else // after the answer has gone out
            QTimer::singleShot(std::chrono::milliseconds(200), this, [this, ledger] { pushSendEvent(ledger); });
        return reply;
    }
    // The event below carries the plain id even when the stored copy gets the "-listed" one, so a
    // client meets the same message under two ids.
    Json listed = message;
    if (m_listsSentUnderOtherId)
        listed["id"] = toStd(messageId + QStringLiteral("-listed"));
    // Looking up a chat without messages creates a null value, which has to become an array before
    // anything is inserted.
    Json &list = m_data.messages[storedChatId];
    if (!list.is_array())
        list = Json::array();
    // Goes to the front because messages() reads from there and stops at its limit; at the end, a
    // new message could be cut off.
    list.insert(list.begin(), listed);
    (*chat)["last_message_at"] = toStd(now);

    // The chat's time is updated first, so the event carries the new value. The message event goes
    // out before the one that reports it as sent.
    pushSendEvent(Json{{"type", "message"}, {"message", message}, {"chat", *chat}});
    ledger["type"] = "send.sent";
    ledger["status"] = "sent";
    ledger["message_id"] = toStd(messageId);
    pushSendEvent(ledger);
    // By now the message is stored and its events are pushed, so these two fates disturb the
    // answer alone: the client may see its message arrive although the request seems to fail.
    if (m_sendFate == FakeSendFate::answerStalls)
        reply.holdBodyAfter = 10;
    reply.closeWithoutAnswer = m_sendFate == FakeSendFate::closedAfterBody;
    return reply;
}

void FakeSidecarServer::releaseSendFailures()
{
    // The list is emptied before the first event goes out, so each failure is sent once and a
    // second call sends nothing. They leave in the order they were held.
    for (const Json &failure : std::exchange(m_heldSendFailures, {}))
        pushSendEvent(failure);
}

// Applies to later sends until it is changed again. Failures already held or waiting keep their
// old reason, since it was copied into their ledger. The reason matters for failedAfterAnswer
// alone.
void FakeSidecarServer::setSendFate(FakeSendFate fate, const QString &reason)
{
    m_sendFate = fate;
    m_sendFailure = reason;
}

FakeReply FakeSidecarServer::media(const QString &id, const RecordedRequest &request, bool thumbnail)
{
    const auto it = m_data.media.constFind(id);
    if (it == m_data.media.constEnd())
        return errorReply(404, QStringLiteral("media not found"));
    if (thumbnail) {
        // A file uploaded through send() is stored without a thumbnail, so asking for one ends
        // here.
        if (it->thumbnail.isEmpty())
            return errorReply(404, QStringLiteral("no thumbnail"));
        return {200, it->thumbnailMimeType, it->thumbnail, false, {}};
    }
    FakeReply reply{200, it->mimeType, it->bytes, false, {}};
    // The value must be exactly "1". Quotes are removed from the name because they would end the
    // quoted header value early: a"b.png becomes ab.png.
    if (request.queryValue(QStringLiteral("download")) == QLatin1String("1"))
        reply.disposition = "attachment; filename=\"" + it->fileName.toUtf8().replace('"', "") + "\"";
    return reply;
}

FakeReply FakeSidecarServer::avatar(const RecordedRequest &request)
{
    // Spaces around the jid are trimmed before the lookup. An empty jid and one without an avatar
    // get the same 404.
    const QString jid = request.queryValue(QStringLiteral("jid")).value_or(QString()).trimmed();
    const auto it = m_data.avatars.constFind(jid);
    if (jid.isEmpty() || it == m_data.avatars.constEnd())
        return errorReply(404, QStringLiteral("no avatar"));
    return {200, it->mimeType, it->bytes, false, {}};
}

// Invents an incoming message in one of the chats, stores it and announces it as an event. Returns
// false, and changes nothing, when no chat has a suitable earlier message.
bool FakeSidecarServer::receiveLiveMessage()
{
    static const char *const lines[] = {
        "Are you around later?",
        "Just landed, will call you soon",
        "Did you see this?",
        "Thanks again for yesterday",
        "On my way",
        "Quick question about the weekend",
        "Haha yes",
        "Can you check your mail?",
        "Lunch tomorrow?",
        "Good news: it worked!",
    };
    // Only chats that someone else has written in: the message comes from them.
    std::vector<std::pair<Json *, Json>> candidates;
    // Takes the first fitting message of each chat as the model for the sender. Reactions do not
    // count. The stored pointers stay good because the chats array is not resized in this
    // function.
    for (Json &chat : m_data.chats) {
        const Json &messages = m_data.messages.value(textOf(chat, "id"), Json::array());
        for (const Json &message : messages) {
            if (textOf(message, "direction") == QLatin1String("incoming") &&
                textOf(message, "type") != QLatin1String("reaction")) {
                candidates.emplace_back(&chat, message);
                break;
            }
        }
    }
    if (candidates.empty())
        return false;
    // One counter picks both the chat and the line, each by its own remainder. With 3 candidates,
    // n = 4 takes candidate 1 and "On my way". It advances only when a message is really made.
    const int n = m_liveCounter++;
    auto &[chat, previous] = candidates[size_t(n) % candidates.size()];
    const QString chatId = textOf(*chat, "id");
    const QString now = isoNow();
    Json message{{"id", toStd(QStringLiteral("fake-live-%1-%2").arg(m_runId).arg(n + 1))},
                 {"account_id", "default"},
                 {"chat_id", toStd(chatId)},
                 {"sender_jid", member(previous, "sender_jid")},
                 {"sender_display_name", member(previous, "sender_display_name")},
                 {"timestamp", toStd(now)},
                 {"direction", "incoming"},
                 {"type", "text"},
                 {"text", lines[size_t(n) % std::size(lines)]},
                 {"key_remote_jid", toStd(chatId)},
                 {"key_from_me", false}};
    // Needs no array check as in send(): the chat was chosen because it already has a message in
    // this list.
    Json &list = m_data.messages[chatId];
    list.insert(list.begin(), message);
    (*chat)["last_message_at"] = toStd(now);
    // Sent after the list and the chat's time are updated, so a client that reads the chat on this
    // event finds the message there.
    pushEvent(Json{{"type", "message"}, {"message", message}, {"chat", *chat}});
    return true;
}

} // namespace nuvra_chat::fake_sidecar
