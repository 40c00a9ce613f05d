/*
 * Implements the auth, data and event interfaces on top of one bridge that takes an operation name
 * and a JSON request and gives back a JSON reply. The auth and data calls build a request, go
 * through callBridge(), which settles the kind of exception, and read the reply into model types.
 * Two loops poll the bridge and feed stream controllers: one per watchAuth() stream, and one for
 * the event bus. Each starts with a first listener, carries a "since" position from reply to
 * reply, and sleeps between polls in a way that a stop can cut short.
 */
#include "nuvra_chat_browser_runtime.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// Every bridge failure reaches the caller as the API's own exception kind,
// with the failure's text.
template <typename Exception>
QCoro::Task<Json> callBridge(NuvraChatBrowserRuntimeBridge &bridge, QString operation, Json request)
{
    // The bridge is held by reference across the wait, so the caller must keep it alive until the
    // task ends; the operation and request are taken by value and live in the coroutine.
    try {
        co_return co_await bridge.call(std::move(operation), std::move(request));
    } catch (const Exception &) {
        // Caught ahead of the general case so that an exception already of the right kind keeps
        // its own object and is not wrapped again.
        throw;
    } catch (...) {
        throw Exception(userFacingMessage(std::current_exception()));
    }
}

// The reply's "items", else the first present of the operation's members;
// it must be a list, and only its objects count.
std::vector<Json> items(const Json &reply, std::initializer_list<const char *> members)
{
    const Json *list = nullptr;
    if (reply.is_object()) {
        // The mere presence of "items" decides: {"items": null, "chats": [...]} throws below, and
        // "chats" is not tried.
        if (reply.contains("items")) {
            list = &reply["items"];
        } else {
            for (const char *member : members) {
                if (reply.contains(member)) {
                    list = &reply[member];
                    break;
                }
            }
        }
    }
    if (!list || !list->is_array())
        throw NuvraChatDataException(QStringLiteral("Invalid browser runtime data response"));
    // An empty list is a valid reply and gives an empty result; only a reply without a list
    // throws. Elements that are not objects are dropped without an error.
    std::vector<Json> objects;
    for (const Json &element : *list) {
        if (element.is_object())
            objects.push_back(element);
    }
    return objects;
}

QString textMember(const Json &reply, const char *member)
{
    // The key is tested first because reading a missing key of a const object is not allowed. A
    // missing member and one that is not a string both give an empty text.
    if (reply.is_object() && reply.contains(member) && reply[member].is_string())
        return toQString(reply[member].get<std::string>());
    return {};
}

void addTrimmed(Json &request, const char *member, const QString &value)
{
    // A blank value leaves the member out of the request altogether; otherwise the trimmed text is
    // sent.
    if (const QString trimmed = trimWs(value); !trimmed.isEmpty())
        request[member] = toStd(trimmed);
}

QString isoUtc(const QDateTime &time)
{
    // Converted first, so the text names the same instant whatever time spec the caller's value
    // has.
    return toIso8601(time.toUTC());
}

QString requireArgument(const QString &value, const char *message)
{
    // Callers use the returned text, so the id that is sent has no surrounding blanks, and a blank
    // one throws before the bridge is called.
    const QString trimmed = trimWs(value);
    if (trimmed.isEmpty())
        throw NuvraChatDataException(QString::fromLatin1(message));
    return trimmed;
}

Json replyMembers(Json request, const std::optional<NuvraChatReplyReference> &replyTo)
{
    // A reply field with the same name as a member already in the request replaces it.
    for (const auto &[key, value] : detail::replyReferenceFields(replyTo))
        request[toStd(key)] = toStd(value);
    return request;
}

} // namespace

namespace detail
{

std::optional<qint64> browserRuntimeInteger(const Json &value)
{
    // Integers are read directly rather than through double, which would lose digits above 2^53.
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Infinity and NaN have no integer form and count as no value. Finite numbers lose their
        // fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(number))
            return std::nullopt;
        return qint64(std::trunc(number));
    }
    if (value.is_string()) {
        bool ok = false;
        // Only whole-number texts parse: " 12 " gives 12, while "1.5" and an empty text give no
        // value.
        const qint64 parsed = trimWs(toQString(value.get<std::string>())).toLongLong(&ok);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

} // namespace detail

QString StubNuvraChatBrowserRuntimeBridge::notLoadedMessage()
{
    return QStringLiteral("NuvraChat browser runtime JS bridge is not loaded.");
}

QCoro::Task<Json> StubNuvraChatBrowserRuntimeBridge::call(QString, Json)
{
    throw NuvraChatBrowserRuntimeBridgeException(notLoadedMessage());
    // Never reached, but it makes this function a coroutine, so the exception arrives when the
    // caller awaits the task and not at the call itself.
    co_return Json();
}

// One watchAuth stream: polls until its last listener leaves or a poll fails.
struct NuvraChatBrowserRuntimeAuthApi::Watch {
    // The watch has its own share of the bridge, so a poll still under way can finish after the
    // API object is gone.
    std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge;
    std::chrono::milliseconds interval;
    std::unique_ptr<StreamController<NuvraChatAuthSnapshot>> controller;
    // Owns the pause between polls: its end wakes a poll that sleeps, so a
    // watch stopped with its API ends its coroutine instead of leaving it
    // suspended for good.
    std::unique_ptr<QObject> pauses = std::make_unique<QObject>();
    // Set by the API's destructor or by the controller's second callback; the loop reads it after
    // each wait and ends.
    bool stopped = false;
    // Set once and not cleared, so a stream has at most one poll loop however many listeners it
    // gets.
    bool running = false;
};

namespace
{

QCoro::Task<> pollAuth(std::shared_ptr<NuvraChatBrowserRuntimeAuthApi::Watch> watch);

} // namespace

NuvraChatBrowserRuntimeAuthApi::NuvraChatBrowserRuntimeAuthApi(QString baseURL, QString apiToken,
                                                               std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge,
                                                               std::chrono::milliseconds pollInterval)
    : m_baseURL(std::move(baseURL)), m_apiToken(std::move(apiToken)), m_bridge(std::move(bridge)),
      m_pollInterval(pollInterval)
{
}

NuvraChatBrowserRuntimeAuthApi::~NuvraChatBrowserRuntimeAuthApi()
{
    for (const auto &watch : m_watches) {
        // The flag has to be set before the pause is ended below: the woken loop reads it to know
        // that it must leave and not poll again.
        watch->stopped = true;
        watch->controller->close();
        watch->pauses.reset();
    }
}

QCoro::Task<Json> NuvraChatBrowserRuntimeAuthApi::call(const char *operation, Json request)
{
    // The name is copied into a QString, and a failure of any other kind leaves here as
    // NuvraChatAuthException.
    return callBridge<NuvraChatAuthException>(*m_bridge, QString::fromLatin1(operation), std::move(request));
}

QCoro::Task<NuvraChatAuthSnapshot> NuvraChatBrowserRuntimeAuthApi::startAuth()
{
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::startAuth);
    // The snapshot may be wrapped in an "auth" object or be the reply itself; both shapes are
    // read.
    if (reply.is_object() && reply.contains("auth") && reply["auth"].is_object())
        co_return NuvraChatAuthSnapshot::fromJson(reply["auth"]);
    co_return NuvraChatAuthSnapshot::fromJson(reply);
}

QCoro::Task<NuvraChatAccountState> NuvraChatBrowserRuntimeAuthApi::fetchAccount()
{
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::fetchAccount);
    co_return NuvraChatAccountState::fromJson(reply);
}

QCoro::Task<NuvraChatAuthSnapshot> NuvraChatBrowserRuntimeAuthApi::logout()
{
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::logout);
    co_return NuvraChatAuthSnapshot::fromJson(reply);
}

QCoro::Task<> NuvraChatBrowserRuntimeAuthApi::clearLocalArchive()
{
    Json request{{"scope", "archive"}};

    co_await call(NuvraChatBrowserRuntimeBridge::clearLocalArchive, std::move(request));
}

Stream<NuvraChatAuthSnapshot> NuvraChatBrowserRuntimeAuthApi::watchAuth()
{
    auto watch = std::make_shared<Watch>();
    watch->bridge = m_bridge;
    watch->interval = m_pollInterval;
    // The watch owns the controller and the controller owns these callbacks, so a shared pointer
    // in them would form a cycle and keep the watch alive for good.
    std::weak_ptr<Watch> weak = watch;
    watch->controller = std::make_unique<StreamController<NuvraChatAuthSnapshot>>(
        [weak] {
            if (auto held = weak.lock(); held && !held->running && !held->stopped) {
                // Set before the loop is started, since a QCoro task runs at once up to its first
                // suspension.
                held->running = true;
                detach(pollAuth(held), QStringLiteral("Browser runtime link polling"));
            }
        },
        [weak] {
            if (auto held = weak.lock())
                held->stopped = true;
        });
    // Until a loop runs, this list is what keeps the watch alive, and it lets the destructor reach
    // each stream. A further call makes a separate watch with its own loop and position.
    m_watches.push_back(watch);
    return watch->controller->stream();
}

namespace
{

QCoro::Task<> pollAuth(std::shared_ptr<NuvraChatBrowserRuntimeAuthApi::Watch> watch)
{
    // Each watch begins at 0, independent of what other watches have already received.
    qint64 since = 0;
    while (!watch->stopped) {
        Json reply;
        try {
            Json request{{"since", since}};
            // Goes through the watch's bridge and not through the API's call(), because the API
            // object may be destroyed during the wait.
            reply = co_await callBridge<NuvraChatAuthException>(
                *watch->bridge, QString::fromLatin1(NuvraChatBrowserRuntimeBridge::pollAuth), std::move(request));
        } catch (...) {
            // One failed poll ends the stream: the listeners get the error, then the close, and
            // there is no retry. After a stop the controller is already finished with, so the
            // failure is dropped.
            if (!watch->stopped) {
                watch->controller->addError(std::current_exception());
                watch->controller->close();
            }
            co_return;
        }
        // The watch may have been stopped while the reply was on its way; its snapshots are then
        // not delivered.
        if (watch->stopped)
            co_return;
        qint64 count = 0;
        if (reply.is_object() && reply.contains("items") && reply["items"].is_array()) {
            for (const Json &item : reply["items"]) {
                // Counted before the item is looked at, so items without an "auth" object also
                // move the position on.
                ++count;
                if (item.is_object() && item.contains("auth") && item["auth"].is_object())
                    watch->controller->add(NuvraChatAuthSnapshot::fromJson(item["auth"]));
            }
        }
        const std::optional<qint64> next = reply.is_object() && reply.contains("next_seq")
                                               ? detail::browserRuntimeInteger(reply["next_seq"])
                                               : std::nullopt;
        // The reply's own position wins. Without a readable "next_seq" the count stands in: since
        // 4 with 5 items gives 9.
        since = next.value_or(since + count);
        // The destructor resets this pointer, so it is tested before it is used as the owner of
        // the pause.
        if (!watch->pauses)
            co_return;
        co_await delayUnlessGone(watch->pauses.get(), watch->interval);
    }
}

} // namespace

NuvraChatBrowserRuntimeDataApi::NuvraChatBrowserRuntimeDataApi(std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge)
    : m_bridge(std::move(bridge))
{
}

QCoro::Task<Json> NuvraChatBrowserRuntimeDataApi::call(const char *operation, Json request)
{
    // The same path as the auth calls, but failures leave as NuvraChatDataException, the kind that
    // items() and requireArgument() throw too.
    return callBridge<NuvraChatDataException>(*m_bridge, QString::fromLatin1(operation), std::move(request));
}

QCoro::Task<NuvraChatChatPage> NuvraChatBrowserRuntimeDataApi::fetchChatPage(int limit)
{
    Json request{{"limit", limit}};

    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::fetchChats, std::move(request));
    const std::vector<Json> rows = items(reply, {"chats"});
    NuvraChatChatPage page;
    // Taken before the filter, so it can exceed the number of chats: 50 rows of which 8 are
    // filtered out give 42 chats and a count of 50.
    page.unfilteredCount = qsizetype(rows.size());
    for (const Json &row : rows) {
        const NuvraChatChat chat = NuvraChatChat::fromJson(row);
        if (isNuvraChatPrimaryConversationChat(chat))
            page.chats.append(chat);
    }
    co_return page;
}

QCoro::Task<QList<NuvraChatContact>> NuvraChatBrowserRuntimeDataApi::fetchContacts()
{
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::fetchContacts, Json::object());
    QList<NuvraChatContact> contacts;
    // A reply without a list throws from items(), so an empty result means that the bridge did
    // send an empty list.
    for (const Json &row : items(reply, {"contacts"}))
        contacts.append(NuvraChatContact::fromJson(row));
    co_return contacts;
}

QCoro::Task<QList<NuvraChatMessage>> NuvraChatBrowserRuntimeDataApi::fetchMessages(QString chatId, int limit,
                                                                                   QString query, QString type)
{
    Json request{{"chat_id", toStd(chatId)}, {"limit", limit}};
    // Type and query are optional filters and are left out when blank; the chat id is sent as it
    // was given.
    addTrimmed(request, "type", type);
    addTrimmed(request, "query", query);
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::fetchMessages, std::move(request));
    QList<NuvraChatMessage> messages;
    for (const Json &row : items(reply, {"messages"}))
        messages.append(NuvraChatMessage::fromJson(row));
    co_return messages;
}

QCoro::Task<QList<NuvraChatMessageTypeCount>>
NuvraChatBrowserRuntimeDataApi::fetchMessageTypes(QString chatId, std::optional<QDateTime> before, QString query,
                                                  std::optional<QDateTime> since)
{
    Json request{{"chat_id", toStd(chatId)}};
    addTrimmed(request, "query", query);
    // The two bounds are independent; an absent one is left out of the request and not sent as
    // null.
    if (since)
        request["since"] = toStd(isoUtc(*since));
    if (before)
        request["before"] = toStd(isoUtc(*before));
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::fetchMessageTypes, std::move(request));
    QList<NuvraChatMessageTypeCount> counts;
    // Without "items", "message_types" is looked for first and "types" only if that is missing.
    for (const Json &row : items(reply, {"message_types", "types"}))
        counts.append(NuvraChatMessageTypeCount::fromJson(row));
    co_return counts;
}

QCoro::Task<> NuvraChatBrowserRuntimeDataApi::markChatRead(QString chatId, QList<NuvraChatReadReceiptTarget> messages)
{
    // With nothing to mark, the task ends without calling the bridge.
    if (messages.isEmpty())
        co_return;
    Json targets = Json::array();
    for (const NuvraChatReadReceiptTarget &target : messages) {
        Json entry{{"id", toStd(target.id)}};
        // The sender is left out when blank. The time goes as Unix seconds, unlike the ISO texts
        // of fetchMessageTypes().
        addTrimmed(entry, "sender_jid", target.senderJid);
        entry["timestamp"] = toUnixSeconds(target.timestamp);
        targets.push_back(std::move(entry));
    }
    Json request{{"chat_id", toStd(chatId)}, {"messages", std::move(targets)}};

    co_await call(NuvraChatBrowserRuntimeBridge::markChatRead, std::move(request));
}

QCoro::Task<NuvraChatSendResult>
NuvraChatBrowserRuntimeDataApi::sendTextMessage(QString chatId, QString text,
                                                std::optional<NuvraChatReplyReference> replyTo)
{
    // The text is sent untrimmed, blanks and line breaks included; the reply fields are then added
    // to the same object.
    Json request =
        replyMembers(Json{{"chat_id", toStd(chatId)}, {"text", toStd(text)}, {"origin", "composer"}}, replyTo);
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::sendTextMessage, std::move(request));
    // A reply that is not an object is read as an empty one, so the result is built from no
    // members at all.
    co_return NuvraChatSendResult::fromJson(reply.is_object() ? reply : Json::object());
}

QCoro::Task<NuvraChatSendResult>
NuvraChatBrowserRuntimeDataApi::sendMediaMessage(QString caption, QString chatId, NuvraChatUploadFile file,
                                                 QString kind, NuvraChatUploadProgress onProgress,
                                                 std::optional<NuvraChatReplyReference> replyTo)
{
    // The page takes the whole file in one request.
    QByteArray bytes;
    if (file.openRead) {
        NuvraChatByteChunkSource source = file.openRead();
        // The loop ends when the source gives no value; an empty chunk is still a value and does
        // not end it. A file without openRead skips the reading and is sent with no data.
        while (const std::optional<QByteArray> chunk = source()) {
            bytes += *chunk;
            // Progress follows the reading, not the sending: it can reach the full length before
            // the bridge has been called.
            if (onProgress)
                onProgress(bytes.size(), file.length);
        }
    }
    Json request{{"chat_id", toStd(chatId)}, {"kind", toStd(kind)}, {"origin", "composer"}};
    addTrimmed(request, "caption", caption);
    request["file_name"] = toStd(file.fileName);
    addTrimmed(request, "mime_type", file.mimeType);
    // This is the size of the raw bytes, not of the text below: 5 bytes give a byte_length of 5
    // and 8 base64 characters. It comes from what was read and not from file.length.
    request["byte_length"] = qint64(bytes.size());
    request["data_b64"] = bytes.toBase64().toStdString();
    request = replyMembers(std::move(request), replyTo);
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::sendMediaMessage, std::move(request));
    co_return NuvraChatSendResult::fromJson(reply.is_object() ? reply : Json::object());
}

QCoro::Task<> NuvraChatBrowserRuntimeDataApi::requestFullHistory(int days)
{
    Json request = NuvraChatFullHistoryRequest{days}.toJson();
    co_await call(NuvraChatBrowserRuntimeBridge::requestFullHistory, std::move(request));
}

QCoro::Task<NuvraChatMediaDownloadResult> NuvraChatBrowserRuntimeDataApi::downloadMedia(QString messageId)
{
    // A blank id throws here, inside the task, so the caller sees it on awaiting.
    const QString id = requireArgument(messageId, "message_id is required");
    Json request{{"message_id", toStd(id)}};

    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::downloadMedia, std::move(request));
    // Members that are missing or not text come back as empty strings, not as an error, so callers
    // have to check for them.
    co_return NuvraChatMediaDownloadResult{textMember(reply, "media_store_id"), textMember(reply, "media_url")};
}

QCoro::Task<NuvraChatMediaObjectURL> NuvraChatBrowserRuntimeDataApi::resolveMediaObjectURL(QString mediaStoreId)
{
    const QString id = requireArgument(mediaStoreId, "media id is required");
    Json request{{"id", toStd(id)}};

    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::resolveMediaObjectURL, std::move(request));
    // An empty url likewise means that the reply held none.
    co_return NuvraChatMediaObjectURL{textMember(reply, "url")};
}

QCoro::Task<NuvraChatAvatarObjectURL> NuvraChatBrowserRuntimeDataApi::resolveAvatarObjectURL(QString jid)
{
    const QString trimmed = requireArgument(jid, "jid is required");
    Json request{{"jid", toStd(trimmed)}};

    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::resolveAvatarObjectURL, std::move(request));
    co_return NuvraChatAvatarObjectURL{textMember(reply, "url")};
}

QCoro::Task<NuvraChatBrowserRuntimeIngestSummary>
NuvraChatBrowserRuntimeDataApi::ingestSnapshot(Json chats, Json contacts, Json messages)
{
    Json request{{"chats", std::move(chats)}, {"contacts", std::move(contacts)}, {"messages", std::move(messages)}};
    const Json reply = co_await call(NuvraChatBrowserRuntimeBridge::ingestSnapshot, std::move(request));
    // A missing or unreadable count reads as 0, and a number sent as text is accepted: "12" gives
    // 12.
    auto count = [&reply](const char *member) -> qint64 {
        if (!reply.is_object() || !reply.contains(member))
            return 0;
        return detail::browserRuntimeInteger(reply[member]).value_or(0);
    };
    co_return NuvraChatBrowserRuntimeIngestSummary{count("chat_count"), count("contact_count"), count("message_count")};
}

NuvraChatBrowserRuntimeEventBus::NuvraChatBrowserRuntimeEventBus(std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge,
                                                                 NuvraChatBrowserRuntimeEventBusTimings timings,
                                                                 QObject *parent)
    : QObject(parent), m_bridge(std::move(bridge)), m_timings(timings),
      m_controller(
          [this] {
              // The loop starts with the first listener, once.
              if (!m_running && !m_disposed) {
                  m_running = true;
                  // Must exist before the loop starts: runLoop() copies it in its first statement,
                  // which runs during the call below.
                  m_loopDone.emplace();
                  detach(runLoop(), QStringLiteral("Browser runtime event polling"));
              }
          },
          {})
{
}

NuvraChatBrowserRuntimeEventBus::~NuvraChatBrowserRuntimeEventBus()
{
    // Set before the signal, as in dispose(). Unlike dispose(), the destructor cannot wait for the
    // loop; it only wakes a sleeping one, which then finds the bus gone.
    m_disposed = true;
    emit stopRequested();
}

Stream<SidecarEvent> NuvraChatBrowserRuntimeEventBus::events() const
{
    return m_controller.stream();
}

QCoro::Task<> NuvraChatBrowserRuntimeEventBus::dispose()
{
    // A second call skips the closing but still waits below, so each caller returns only after the
    // loop has ended.
    if (!m_disposed) {
        m_disposed = true;
        emit stopRequested();
        m_controller.close();
    }
    // Without a listener no loop was started, and there is nothing to wait for.
    if (m_loopDone) {
        // Copied into the coroutine so that the wait does not depend on the member.
        const Completion<void> done = *m_loopDone;
        co_await done.wait();
    }
}

QCoro::Task<> NuvraChatBrowserRuntimeEventBus::runLoop()
{
    // Copied so that the loop can report its end even after the bus is destroyed; dispose() waits
    // on the same completion.
    const Completion<void> done = *m_loopDone;
    // Turns null when the bus is destroyed, so the loop tests it after each wait before it touches
    // a member again.
    QPointer<NuvraChatBrowserRuntimeEventBus> self = this;
    while (self && !self->m_disposed) {
        std::chrono::milliseconds pause = self->m_timings.idleWait;
        try {
            const bool delivered = co_await self->poll();
            if (!self)
                break;
            // A poll that brought events is followed by its own pause, waitAfterEvents, and an
            // empty one by idleWait.
            pause = delivered ? self->m_timings.waitAfterEvents : self->m_timings.idleWait;
        } catch (...) {
            if (!self || self->m_disposed)
                break;
            // A failure does not end this loop, unlike pollAuth(). A failed bridge call leaves
            // m_since as it was, so the next poll asks from the same position.
            pause = self->m_timings.waitAfterFailure;
        }
        if (!self || self->m_disposed)
            break;
        co_await self->wait(pause);
    }
    done.complete();
}

QCoro::Task<bool> NuvraChatBrowserRuntimeEventBus::poll()
{
    // A local share keeps the bridge alive while its call is under way, even if the bus drops its
    // own.
    const auto bridge = m_bridge;
    Json request{{"since", m_since}, {"limit", pageSize}};
    const Json reply =
        co_await bridge->call(QString::fromLatin1(NuvraChatBrowserRuntimeBridge::pollEvents), std::move(request));
    if (m_disposed)
        co_return false;
    qint64 count = 0;
    if (reply.is_object() && reply.contains("items") && reply["items"].is_array()) {
        for (const Json &item : reply["items"]) {
            if (!item.is_object())
                continue;
            ++count;
            // An event without a text "type" is still delivered, with an empty type and the whole
            // item.
            const QString type = item.contains("type") && item["type"].is_string()
                                     ? toQString(item["type"].get<std::string>())
                                     : QString();
            m_controller.add(SidecarEvent{type, item, nullptr});
        }
    }
    const std::optional<qint64> next = reply.is_object() && reply.contains("next_seq")
                                           ? detail::browserRuntimeInteger(reply["next_seq"])
                                           : std::nullopt;
    // Moved on only after the events have been handed out. Since 10 with 3 events gives 13, unless
    // the reply has a readable "next_seq", such as 20, which then wins.
    m_since = next.value_or(m_since + count);
    // Tells runLoop() which pause to take.
    co_return count > 0;
}

QCoro::Task<> NuvraChatBrowserRuntimeEventBus::wait(std::chrono::milliseconds duration)
{
    // Ends early when the bus is disposed.
    QTimer timer;
    timer.setSingleShot(true);
    // The timer is restarted at zero and not stopped, because a stopped timer never fires and
    // would leave the coroutine suspended. It fires from the event loop and not inside the signal,
    // so the wait resumes after the code that emitted it has returned. With the timer as context,
    // the connection ends with it.
    connect(this, &NuvraChatBrowserRuntimeEventBus::stopRequested, &timer, [&timer] { timer.start(0); });
    timer.start(duration);
    co_await timer;
}

} // namespace nuvra_chat
