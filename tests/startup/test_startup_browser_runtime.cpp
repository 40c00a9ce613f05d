// The runtime hosted inside a web page: the three interfaces over a page
// bridge of the test's own, the stub the desktop has, and the composition
// root in that mode.

#include "app/nuvra_chat_browser_hydration.h"
#include "app/nuvra_chat_runtime_bound_shell.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "opening/nuvra_chat_opening_fixture.h"
#include "runtime/browser/nuvra_chat_browser_runtime.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QHash>
#include <QList>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// Answers each operation from a table; records every request.
class TestBridge : public NuvraChatBrowserRuntimeBridge
{
public:
    // One request as the page would have seen it, kept with its operation name so a test can check
    // both the payload and the order of calls.
    struct Call {
        QString operation;
        Json request;
    };

    // The request is recorded before anything that can throw, so a failed call still shows up in
    // calls. A set handler answers everything and the two tables are then ignored. Without one, a
    // listed failure wins over a listed reply, and an operation in neither table gets an empty
    // object.
    QCoro::Task<Json> call(QString operation, Json request) override
    {
        calls.append({operation, request});
        if (handler)
            co_return handler(operation, request);
        if (failures.contains(operation))
            throw NuvraChatError(failures.value(operation));
        co_return replies.value(operation, Json::object());
    }

    // Keeps the order of arrival, so the first entry is the earliest request of that operation.
    QList<Call> callsOf(const QString &operation) const
    {
        QList<Call> found;
        for (const Call &c : calls) {
            if (c.operation == operation)
                found.append(c);
        }
        return found;
    }

    // A reply stays in place after use: the same operation gets it again until a test overwrites
    // it.
    QHash<QString, Json> replies;
    QHash<QString, QString> failures;
    // For tests whose answer depends on how often an operation was called or on the request
    // itself. It may throw, which reaches the caller as a failure of the bridge.
    std::function<Json(const QString &, const Json &)> handler;
    QList<Call> calls;
};

// The bridge names its operations as plain C strings, while the tables and recorded calls are
// keyed by QString.
QString op(const char *name)
{
    return QString::fromLatin1(name);
}

// Takes a callable and not a finished task, so an exception thrown while the task is being made is
// caught as well. The result folds type and text into one string: comparing it with the expected
// text also checks that the exception was of the wanted type.
template <typename Exception, typename F> QString failureOf(F &&call)
{
    try {
        runTask(call());
    } catch (const Exception &error) {
        return userFacingMessage(error);
    } catch (const std::exception &error) {
        // The prefix makes the comparison fail even when the text is right but the exception type
        // is not.
        return QStringLiteral("wrong kind: ") + userFacingMessage(error);
    }
    return QStringLiteral("no failure");
}

TEST(StartupBrowserRuntime, TheStubFailsEveryCallWithTheNotLoadedText)
{
    auto stub = std::make_shared<StubNuvraChatBrowserRuntimeBridge>();
    NuvraChatBrowserRuntimeDataApi data(stub);
    // Both interfaces share the one stub; the exception type alone tells which of them turned its
    // failure into an error for the user.
    NuvraChatBrowserRuntimeAuthApi auth(QStringLiteral("http://127.0.0.1:8791"), QString(), stub);
    const QString text = QStringLiteral("NuvraChat browser runtime JS bridge is not loaded.");
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.fetchChatPage(10); }), text);
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.fetchContacts(); }), text);
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.requestFullHistory(3650); }), text);
    EXPECT_EQ(failureOf<NuvraChatAuthException>([&] { return auth.fetchAccount(); }), text);
    EXPECT_EQ(failureOf<NuvraChatAuthException>([&] { return auth.startAuth(); }), text);
    EXPECT_TRUE(auth.usesBrowserRuntime());
    EXPECT_TRUE(text.contains(QStringLiteral("browser runtime")));
    // Required arguments fail before the bridge is asked.
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.downloadMedia(QStringLiteral("  ")); }),
              QStringLiteral("message_id is required"));
    // An empty id and one of blanks only are both treated as missing. Had the stub been asked
    // first, the not-loaded text would have come back, so these texts also prove the order of the
    // checks.
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.resolveMediaObjectURL(QString()); }),
              QStringLiteral("media id is required"));
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.resolveAvatarObjectURL(QStringLiteral(" ")); }),
              QStringLiteral("jid is required"));
}

TEST(StartupBrowserRuntime, DataRequestsAndRepliesFollowTheBridgeContract)
{
    auto bridge = std::make_shared<TestBridge>();
    NuvraChatBrowserRuntimeDataApi data(bridge);

    // Four entries go in. The bare 7 is not counted at all, the status broadcast is counted but
    // not shown, so unfilteredCount is 3 while the page holds 2 chats.
    bridge->replies[op(NuvraChatBrowserRuntimeBridge::fetchChats)] = Json::parse(R"({"chats": [
        {"id": "a@s.whatsapp.net", "name": "A"}, {"id": "status@broadcast"}, 7,
        {"id": "b@g.us", "name": "B", "is_group": true}]})");
    const NuvraChatChatPage page = runTask(data.fetchChatPage(50));
    ASSERT_EQ(page.chats.size(), 2);
    EXPECT_EQ(page.chats[0].id, QStringLiteral("a@s.whatsapp.net"));
    EXPECT_EQ(page.unfilteredCount, 3);
    EXPECT_EQ(bridge->calls.back().request, Json::parse(R"({"limit": 50})"));

    // "items" wins over the named member; a reply without a list fails.
    bridge->replies[op(NuvraChatBrowserRuntimeBridge::fetchContacts)] =
        Json::parse(R"({"items": [{"jid": "c@s.whatsapp.net"}], "contacts": []})");
    // One contact under "items" against none under "contacts": a size of 1 can only come from
    // "items".
    EXPECT_EQ(runTask(data.fetchContacts()).size(), 1);
    // The member is there but holds an object. That has to be an error, since reading it as an
    // empty list would look like an account without contacts.
    bridge->replies[op(NuvraChatBrowserRuntimeBridge::fetchContacts)] = Json::parse(R"({"contacts": {}})");
    EXPECT_EQ(failureOf<NuvraChatDataException>([&] { return data.fetchContacts(); }),
              QStringLiteral("Invalid browser runtime data response"));

    bridge->replies[op(NuvraChatBrowserRuntimeBridge::fetchMessages)] = Json::parse(R"({"messages": []})");
    // The blank third argument must leave no member behind, not even an empty one, and " image "
    // is sent trimmed. Comparing the whole request catches a stray member too.
    runTask(
        data.fetchMessages(QStringLiteral("a@s.whatsapp.net"), 40, QStringLiteral("  "), QStringLiteral(" image ")));
    EXPECT_EQ(bridge->calls.back().request,
              Json::parse(R"({"chat_id": "a@s.whatsapp.net", "limit": 40, "type": "image"})"));

    // Nothing to mark: the bridge is not asked.
    const auto before = bridge->calls.size();
    runTask(data.markChatRead(QStringLiteral("a@s.whatsapp.net"), {}));
    EXPECT_EQ(bridge->calls.size(), before);

    // A file goes whole, in base64, after being read to the end.
    bridge->replies[op(NuvraChatBrowserRuntimeBridge::sendMediaMessage)] = Json::parse(R"({"id": "sent-1"})");
    // Collects the sent byte counts that the upload reports. Five bytes are expected to give
    // exactly one report of 5.
    QList<qint64> progress;
    NuvraChatUploadFile file = NuvraChatUploadFile::fromBytes(QByteArray("hello"));
    file.fileName = QStringLiteral("note.txt");
    file.mimeType = QStringLiteral(" text/plain ");
    // The sender is left unset on purpose: its member must then be missing from the request, not
    // sent as an empty string.
    NuvraChatReplyReference replyTo;
    replyTo.messageId = QStringLiteral("m1");
    replyTo.text = QStringLiteral("hi");
    runTask(data.sendMediaMessage(
        QStringLiteral(" caption "), QStringLiteral("a@s.whatsapp.net"), file, QStringLiteral("document"),
        [&progress](qint64 sent, qint64) { progress << sent; }, replyTo));
    const Json sent = bridge->calls.back().request;
    EXPECT_EQ(sent["data_b64"], "aGVsbG8=");
    // The length is that of the raw file: "hello" is 5 bytes, although its base64 form above has 8
    // characters.
    EXPECT_EQ(sent["byte_length"], 5);
    EXPECT_EQ(sent["caption"], "caption");
    EXPECT_EQ(sent["mime_type"], "text/plain");
    // The test passes no origin, so this is the value a send gets when the caller names none.
    EXPECT_EQ(sent["origin"], "composer");
    EXPECT_EQ(sent["reply_to_message_id"], "m1");
    EXPECT_FALSE(sent.contains("reply_to_sender_jid"));
    EXPECT_EQ(progress, QList<qint64>{5});

    // Counts follow the integer rule.
    bridge->replies[op(NuvraChatBrowserRuntimeBridge::ingestSnapshot)] =
        Json::parse(R"({"chat_count": 2.9, "contact_count": " 4 ", "message_count": "x"})");
    // 2.9 is cut to 2 and not rounded to 3, " 4 " is read as 4 despite its blanks, and "x" falls
    // back to 0 without failing the whole call.
    EXPECT_EQ(runTask(data.ingestSnapshot(Json::array(), Json::array(), Json::array())),
              (NuvraChatBrowserRuntimeIngestSummary{2, 4, 0}));

    bridge->replies[op(NuvraChatBrowserRuntimeBridge::resolveAvatarObjectURL)] = Json::parse(R"({"url": "blob:1"})");
    // The blanks around the id are removed before the request is built, as the recorded request
    // below shows.
    EXPECT_EQ(runTask(data.resolveAvatarObjectURL(QStringLiteral(" a@s.whatsapp.net "))).url, QStringLiteral("blob:1"));
    EXPECT_EQ(bridge->calls.back().request, Json::parse(R"({"jid": "a@s.whatsapp.net"})"));
}

TEST(StartupBrowserRuntime, TheEventBusPollsFromItsFirstListenerUntilDisposed)
{
    auto bridge = std::make_shared<TestBridge>();
    int polls = 0;
    // A scripted page: two polls with events, one that fails, then empty ones for as long as the
    // bus asks. It refers to the local counter, so the bus has to be disposed before the test
    // ends.
    bridge->handler = [&polls](const QString &operation, const Json &request) -> Json {
        if (operation != op(NuvraChatBrowserRuntimeBridge::pollEvents))
            return Json::object();
        ++polls;
        if (polls == 1) {
            EXPECT_EQ(request, Json::parse(R"({"since": 0, "limit": 100})"));
            // Two events and an explicit next_seq, which the second poll must send back as its
            // "since".
            return Json::parse(
                R"({"items": [{"type": "chat", "chat": {"id": "a"}}, {"type": "sync.reset"}], "next_seq": 17})");
        }
        if (polls == 2) {
            EXPECT_EQ(request["since"], 17);
            // No next_seq this time, so the bus has to advance by itself: 17 plus one item gives
            // 18, the value checked at the end.
            return Json::parse(R"({"items": [{"type": "message"}]})");
        }
        // A failed poll must not end the bus. Waiting for five polls below proves that it went on
        // asking after this third one.
        if (polls == 3)
            throw NuvraChatError(QStringLiteral("page went away"));
        return Json::parse(R"({"items": []})");
    };
    NuvraChatBrowserRuntimeEventBusTimings timings;
    // Short waits, since the polls after the scripted events are spaced by them.
    timings.idleWait = std::chrono::milliseconds(10);
    timings.waitAfterFailure = std::chrono::milliseconds(10);
    NuvraChatBrowserRuntimeEventBus bus(bridge, timings);
    // Building the bus asks nothing of the page; the listener added below is what starts the
    // polling.
    EXPECT_EQ(polls, 0);
    QList<SidecarEvent> events;
    QObject context;
    Subscription subscription =
        bus.events().listen(&context, [&events](const SidecarEvent &event) { events.append(event); });
    ASSERT_TRUE(waitUntil([&] { return polls >= 5; }));
    // Two events from the first poll and one from the second; the failure and the empty replies
    // add none.
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].type, QStringLiteral("chat"));
    // The payload is the whole item, including its "type", not just the "chat" member.
    EXPECT_EQ(events[0].payload, Json::parse(R"({"type": "chat", "chat": {"id": "a"}})"));
    EXPECT_TRUE(events[1].isSyncReset());
    EXPECT_EQ(bus.since(), 18);
    runTask(bus.dispose());
    // Read after the first dispose has finished. The second dispose must complete as well and must
    // not start the loop again.
    const int after = polls;
    // The loop has ended: no poll after dispose.
    runTask(bus.dispose());
    EXPECT_EQ(polls, after);
}

TEST(StartupBrowserRuntime, LinkStatePollingEmitsSnapshotsAndEndsOnAFailure)
{
    auto bridge = std::make_shared<TestBridge>();
    int polls = 0;
    bridge->handler = [&polls](const QString &operation, const Json &request) -> Json {
        if (operation != op(NuvraChatBrowserRuntimeBridge::pollAuth))
            return Json::object();
        ++polls;
        if (polls == 1) {
            EXPECT_EQ(request, Json::parse(R"({"since": 0})"));
            // Only the first item carries "auth", so only one snapshot comes out. Both items still
            // count for the position: 0 plus 2 gives the "since" of 2 expected in the next poll.
            return Json::parse(R"({"items": [{"auth": {"state": "qr", "qr_code": "code"}}, {"other": 1}]})");
        }
        EXPECT_EQ(request["since"], 2);
        // Unlike on the event bus, a failure here is passed to the listener and ends the polling,
        // so the count stays at 2.
        throw NuvraChatError(QStringLiteral("bridge closed"));
    };
    NuvraChatBrowserRuntimeAuthApi auth(QStringLiteral("http://h:1"), QStringLiteral("tok"), bridge,
                                        std::chrono::milliseconds(10));
    QList<NuvraChatAuthSnapshot> snapshots;
    QString failure;
    QObject context;
    Subscription subscription = auth.watchAuth().listen(
        &context, StreamListener<NuvraChatAuthSnapshot>{
                      [&snapshots](const NuvraChatAuthSnapshot &s) { snapshots.append(s); },
                      [&failure](std::exception_ptr error) { failure = userFacingMessage(error); },
                      {}});
    ASSERT_TRUE(waitUntil([&] { return !failure.isEmpty(); }));
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0].state, QStringLiteral("qr"));
    EXPECT_EQ(failure, QStringLiteral("bridge closed"));
    EXPECT_EQ(polls, 2);
}

// The composition root in the browser-hosted mode: remote fetches off, the
// cache handed to the page before the sync engine starts, events from the
// page's bus.
class StartupBrowserComposition : public OpeningTest
{
};

TEST_F(StartupBrowserComposition, TheCacheIsHandedToThePageBeforeSyncStarts)
{
    {
        // Fills the cache through a handle of its own and closes it, so that the composition root
        // starts on a cache that already has rows.
        auto db = open();
        auto chat = CacheChatsCompanion::insert(QStringLiteral("a@s.whatsapp.net"), QStringLiteral("default"),
                                                QStringLiteral("a@s.whatsapp.net"));
        // 1700000000 seconds is 2023-11-14T22:13:20 in UTC, the text looked for in the snapshot
        // below.
        chat.lastMessageAt = std::optional<QDateTime>(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        runTask(db->insert(db->cacheChats, chat));
        auto message = CacheMessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("default"),
                                                      QStringLiteral("a@s.whatsapp.net"),
                                                      QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        message.messageText = QStringLiteral("hello");
        runTask(db->insert(db->cacheMessages, message));
        db->close();
    }
    auto bridge = std::make_shared<TestBridge>();
    bridge->handler = [](const QString &operation, const Json &) -> Json {
        if (operation == op(NuvraChatBrowserRuntimeBridge::fetchAccount))
            return Json::parse(R"({"auth": {"state": "connected", "can_send": true}})");
        if (operation == op(NuvraChatBrowserRuntimeBridge::pollEvents) ||
            operation == op(NuvraChatBrowserRuntimeBridge::pollAuth))
            return Json::parse(R"({"items": []})");
        if (operation == op(NuvraChatBrowserRuntimeBridge::ingestSnapshot))
            return Json::parse(R"({"chat_count": 1, "contact_count": 0, "message_count": 1})");
        // Everything else gets an empty list. An empty object would not do, as a reply without a
        // list is an error to the data interface.
        return Json::parse(R"({"items": []})");
    };
    NuvraChatCompositionOptions options;
    options.browserBridge = bridge;
    options.routinePassLockPath = dir.filePath(QStringLiteral("routines.lock"));
    // No connection of this name has been made, so the notifications get a disconnected bus and
    // nothing reaches the desktop.
    options.makeNotifications = [] {
        return std::make_shared<NuvraChatRoutineNotifications>(QDBusConnection(QStringLiteral("none")));
    };
    options.browserEventBusTimings.idleWait = std::chrono::milliseconds(20);
    std::shared_ptr<NuvraChatLocalDb> db = open();
    auto root = std::make_unique<NuvraChatRuntimeBoundShell>(
        NuvraChatStartupResources{
            {QStringLiteral("http://127.0.0.1:8791"), QString(), QStringLiteral("browser_wasm_runtime")}, db},
        options);
    // The engine pointer is tested first because it may still be null while the root is starting.
    ASSERT_TRUE(
        waitUntil([&] { return root->runtime()->syncEngine && root->runtime()->syncEngine->isStarted(); }));
    // Kept for the end of the test, where tornDown is read after the shutdown.
    const auto bundle = root->runtime();
    EXPECT_TRUE(bundle->dataController->isCacheMode());
    EXPECT_NE(dynamic_cast<NuvraChatBrowserRuntimeEventBus *>(bundle->eventSource.get()), nullptr);
    // Without this wait the search below could run before the first fetch and leave fetchAt at -1.
    ASSERT_TRUE(
        waitUntil([&] { return !bridge->callsOf(op(NuvraChatBrowserRuntimeBridge::fetchChats)).isEmpty(); }));
    // The page received the cached rows first, then the engine asked it.
    const auto ingest = bridge->callsOf(op(NuvraChatBrowserRuntimeBridge::ingestSnapshot));
    ASSERT_EQ(ingest.size(), 1);
    EXPECT_EQ(ingest[0].request["chats"][0]["id"], "a@s.whatsapp.net");
    EXPECT_TRUE(ingest[0].request["chats"][0]["last_message_at"].get<std::string>().starts_with("2023-11-14T22:13:20"));
    EXPECT_EQ(ingest[0].request["messages"][0]["text"], "hello");
    // -1 means not seen yet. The loop keeps the first position of each operation, so later fetches
    // do not disturb the comparison.
    int ingestAt = -1, fetchAt = -1;
    for (int i = 0; i < bridge->calls.size(); ++i) {
        if (bridge->calls[i].operation == op(NuvraChatBrowserRuntimeBridge::ingestSnapshot) && ingestAt < 0)
            ingestAt = i;
        if (bridge->calls[i].operation == op(NuvraChatBrowserRuntimeBridge::fetchChats) && fetchAt < 0)
            fetchAt = i;
    }
    EXPECT_LT(ingestAt, fetchAt);
    // The shutdown runs to its end before the root is destroyed, and the teardown must be complete
    // by then.
    runTask(root->shutdown());
    EXPECT_TRUE(bundle->tornDown.isCompleted());
    root.reset();
}

} // namespace
