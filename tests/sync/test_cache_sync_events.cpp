// How the engine turns the sidecar's events into cache writes: batching of
// history messages and contacts, live messages, account and read events, the
// send ledger, and the event stream across a sidecar that goes away.
#include "sync_test_fixture.h"

#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace
{

using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Without a chat the member is left out altogether, as in an event that names no chat, and not
// sent as null.
Json historyEvent(const Json &message, const Json &chat = Json())
{
    Json event{{"type", "history_message"}, {"message", message}};
    if (!chat.is_null())
        event["chat"] = chat;
    return event;
}

// The same body as a history event. The type alone decides whether the message joins a batch or is
// written as a live one.
Json liveEvent(const Json &message, const Json &chat = Json())
{
    Json event = historyEvent(message, chat);
    event["type"] = "message";
    return event;
}

// A contact with nothing but its jid, which is enough for the engine to store a row.
Json contactEvent(const QString &jid)
{
    return Json{{"type", "contact_upsert"}, {"contact", Json{{"jid", toStd(jid)}}}};
}

class CacheSyncEventsTest : public SyncEngineTest
{
protected:
    void SetUp() override
    {
        SyncEngineTest::SetUp();
        // No chats to reconcile: every write the tests see comes from events.
        serveChats({});
    }

    // Waits until the cache holds this many messages, then until the queue is idle.
    void waitForMessages(size_t count)
    {
        // The comparison is "at least", so a message too many does not run into the timeout; tests
        // that care check the exact number afterwards. If the wait fails, the ASSERT leaves this
        // helper alone and the test itself goes on.
        ASSERT_TRUE(waitUntil([&] { return cache.messages().size() >= count; }));
        barrier();
    }

    // Counts writes and not rows: a batch of a hundred messages adds 1. Take a reading after the
    // start and compare differences, unless the test is the first to write.
    int messageWrites() const { return cache.writesTo(QStringLiteral("messages")); }

    // Rows of the table that match the condition cannot be inserted (nor
    // upserted), as on a full disk; for messages until allowMessageWrites().
    void refuseWrites(const QString &table, const QString &condition)
    {
        // The trigger is named refuse_<table>, which allowMessageWrites() relies on, and a second
        // call for the same table would fail on the taken name. Being TEMP, it lives in this
        // connection only and leaves no trace in the file. An upsert fires it as well, because
        // BEFORE INSERT runs before the conflict is resolved. Both values go into a single arg()
        // call, so a percent sign inside the condition is not taken for a placeholder.
        runTask(cache.db().run([table, condition](NuvraChatDbSession &session) {
            session.customStatement(QStringLiteral("CREATE TEMP TRIGGER refuse_%1 BEFORE INSERT ON main.%1 "
                                                   "WHEN %2 BEGIN SELECT RAISE(ABORT, 'no space left'); END")
                                        .arg(table, condition));
        }));
    }
    void refuseMessageWrites(const QString &condition) { refuseWrites(QStringLiteral("messages"), condition); }
    void allowMessageWrites()
    {
        // Works only after refuseMessageWrites(): dropping a trigger that does not exist is an
        // error.
        runTask(cache.db().run([](NuvraChatDbSession &session) {
            session.customStatement(QStringLiteral("DROP TRIGGER refuse_messages"));
        }));
    }

    // Failed writes are tried again after 20 ms, so a test sees several tries quickly. The
    // argument sets how many tries a write gets before it is given up: a small number to reach
    // that point, a large one to stay clear of it.
    static NuvraChatCacheSyncTimings retryTimings(int attempts)
    {
        NuvraChatCacheSyncTimings timings = testTimings();
        timings.writeRetryDelay = 20ms;
        timings.writeAttempts = attempts;
        return timings;
    }

    // A chat of two messages ("<prefix>-1" and "<prefix>-2", a minute apart,
    // the second its newest) that the sidecar holds as it is.
    struct TwoMessageChat {
        QString id;
        QString name;
        QString prefix;
        // The minute of the second message and of the chat's last-message time, so the chat's head
        // is whole once both messages are cached.
        int newest;

        Json chat() const { return chatJson(id, newest, name); }
        // n is 1 or 2. With newest = 9 the first message lies at minute 8 and the second at minute
        // 9.
        Json message(int n, const QString &text) const
        {
            return messageJson(QStringLiteral("%1-%2").arg(prefix).arg(n), id, newest - 2 + n, text);
        }
    };
    void serveAsTheSidecarHasIt(const TwoMessageChat &c)
    {
        // The texts differ from the garbled ones while the ids are the same, so a row with this
        // text proves that it was fetched and did not come from an event.
        serveChats({c.chat()}, {c.message(1, QStringLiteral("as the sidecar has it")),
                                c.message(2, QStringLiteral("as the sidecar has it"))});
    }
    // Its history comes garbled, a batch per message with the chat's row,
    // and every garbled write is refused: both batches are given up.
    void pushItsHistoryGarbled(const TwoMessageChat &c)
    {
        // The condition looks at the text and not at the id. The copy fetched later has the same
        // id and is let through, with the trigger still in place.
        refuseMessageWrites(QStringLiteral("NEW.text = 'garbled'"));
        for (int i = 1; i <= 2; ++i)
            push(historyEvent(c.message(i, QStringLiteral("garbled")), c.chat()));
    }
};

// A number of history messages pushed at once and the number of writes they may take with a batch
// size of 100.
struct FloodCase {
    const char *name;
    int messages;
    int batches;
};

class HistoryFloodTest : public CacheSyncEventsTest, public ::testing::WithParamInterface<FloodCase>
{
};

// 250 messages fill two batches of 100, which are written as soon as they are full, and the last
// 50 go out when the delay ends: 3 writes. Ten messages, or one, never fill a batch and take a
// single write after the delay.
TEST_P(HistoryFloodTest, HistoryMessagesArrivingTogetherAreWrittenInBatchesOfAHundred)
{
    // Events pushed together are delivered in one pass of the event loop,
    // before the batch delay can run out.
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.historyBatchSize = 100;
    startEngine(Feed::direct, timings);
    // Read after the start, so that the start's own writes are not counted.
    const int before = messageWrites();
    for (int i = 0; i < GetParam().messages; ++i)
        push(historyEvent(messageJson(QStringLiteral("h-%1").arg(i), QStringLiteral("anna@s.whatsapp.net"), i % 50)));
    waitForMessages(size_t(GetParam().messages));
    EXPECT_EQ(messageWrites() - before, GetParam().batches);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryFloodTest,
                         ::testing::Values(FloodCase{"TwoFullBatchesAndTheRest", 250, 3}, FloodCase{"Ten", 10, 1},
                                           FloodCase{"One", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Three events for two chats land in one batch. For "anna" the name comes from the later of her
// two chat objects, while the time comes from her messages, because both objects still say minute
// 0.
TEST_F(CacheSyncEventsTest, HistoryBatchWritesEachChatOnceWithItsLatestObjectAndNewestTime)
{
    startEngine();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    const QString team = QStringLiteral("team@g.us");
    push(historyEvent(messageJson(QStringLiteral("a-1"), anna, 3), chatJson(anna, 0, QStringLiteral("Anna (old)"))));
    push(historyEvent(messageJson(QStringLiteral("t-1"), team, 9), chatJson(team, 0, QStringLiteral("Team"))));
    push(historyEvent(messageJson(QStringLiteral("a-2"), anna, 6), chatJson(anna, 0, QStringLiteral("Anna"))));
    waitForMessages(3);

    // One write for all three messages shows that they shared a batch; otherwise the merging of
    // the two "anna" objects would not have been tested.
    EXPECT_EQ(cache.writesTo(QStringLiteral("messages")), 1);
    EXPECT_EQ(cache.chat(anna)->name, QStringLiteral("Anna"));
    // Her messages lie at minutes 3 and 6, and the later one counts.
    EXPECT_EQ(cache.chat(anna)->lastMessageAt, testTime(6));
    EXPECT_EQ(cache.chat(team)->lastMessageAt, testTime(9));
}

// The history copy is still waiting in its batch when the live one arrives. Written in the wrong
// order, the older text and media would replace the edit, so a live message first flushes the
// pending history of its own chat.
TEST_F(CacheSyncEventsTest, LiveMessageIsWrittenAfterAPendingHistoryCopyOfItsChat)
{
    startEngine();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    Json older = messageJson(QStringLiteral("m-1"), anna, 0, QStringLiteral("first draft"));
    older["media_json"] = R"({"kind":"image","width":10})";
    Json newer = messageJson(QStringLiteral("m-1"), anna, 0, QStringLiteral("edited text"));
    newer["edit"] = "1";
    newer["media_json"] = R"({"kind":"image","width":20})";
    push(historyEvent(older));
    push(liveEvent(newer));
    waitForMessages(1);
    // If the batch had stayed behind, it would be written during this time and would undo the edit
    // before the checks.
    drainEvents(100); // past the history batch's delay
    barrier();

    const CachedMessage stored = *cache.message(QStringLiteral("m-1"));
    EXPECT_EQ(stored.messageText, QStringLiteral("edited text"));
    EXPECT_EQ(stored.edit, QStringLiteral("1"));
    EXPECT_EQ(stored.mediaJson, QStringLiteral(R"({"kind":"image","width":20})"));
}

TEST_F(CacheSyncEventsTest, LiveMessageOfAnotherChatDoesNotWaitForPendingHistory)
{
    NuvraChatCacheSyncTimings slowBatches = testTimings();
    // The batch for "anna" cannot run out during the test, so h-1 stays pending unless something
    // flushes it.
    slowBatches.historyFlushDelay = 60s;
    startEngine(Feed::direct, slowBatches);
    push(historyEvent(messageJson(QStringLiteral("h-1"), QStringLiteral("anna@s.whatsapp.net"), 0)));
    // No chat object and no cached chat: the message is written, no chat row.
    push(liveEvent(messageJson(QStringLiteral("live-1"), QStringLiteral("ben@s.whatsapp.net"), 1)));
    barrier();

    EXPECT_TRUE(cache.message(QStringLiteral("live-1")));
    // Still pending: a live message for "ben" must not force out the history of another chat, or a
    // flood would lose its batching with every live message.
    EXPECT_FALSE(cache.message(QStringLiteral("h-1")));
    EXPECT_FALSE(cache.chat(QStringLiteral("ben@s.whatsapp.net")));
}

TEST_F(CacheSyncEventsTest, LiveMessageWithItsChatMovesTheChatForward)
{
    startEngine();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    push(liveEvent(messageJson(QStringLiteral("live-1"), anna, 12), chatJson(anna, 2, QStringLiteral("Anna"))));
    barrier();
    // The chat object says minute 2 and the message minute 12. The later of the two wins, so an
    // outdated object cannot hold the chat back in the list.
    EXPECT_EQ(cache.chat(anna)->lastMessageAt, testTime(12));
    EXPECT_EQ(cache.chat(anna)->name, QStringLiteral("Anna"));
}

// The first contact shows up without delay and opens a window; the ones that follow are collected
// until it closes. Here the window is far longer than the test, so dispose() closes it.
TEST_F(CacheSyncEventsTest, FirstContactIsWrittenAtOnceAndTheNextOnesWhenTheWindowCloses)
{
    NuvraChatCacheSyncTimings longWindow = testTimings();
    longWindow.contactWindow = 60s;
    startEngine(Feed::direct, longWindow);
    const int before = cache.writesTo(QStringLiteral("contacts"));
    for (int i = 0; i < 6; ++i)
        push(contactEvent(QStringLiteral("c%1@s.whatsapp.net").arg(i)));
    barrier();
    EXPECT_EQ(cache.contacts().size(), 1u);

    runTask(engine->dispose());
    EXPECT_EQ(cache.contacts().size(), 6u);
    // One write for c0 and one for c1 to c5 together.
    EXPECT_EQ(cache.writesTo(QStringLiteral("contacts")) - before, 2);
}

// The same six contacts with the short default window: it closes by itself, again with one write
// for the first contact and one for the other five.
TEST_F(CacheSyncEventsTest, ContactsOfOneWindowAreWrittenTogether)
{
    startEngine();
    const int before = cache.writesTo(QStringLiteral("contacts"));
    for (int i = 0; i < 6; ++i)
        push(contactEvent(QStringLiteral("c%1@s.whatsapp.net").arg(i)));
    ASSERT_TRUE(waitUntil([&] { return cache.contacts().size() == 6u; }));
    EXPECT_EQ(cache.writesTo(QStringLiteral("contacts")) - before, 2);
}

// The batch mixes usable entries with broken ones. A blank id, a bare string and a mapping with a
// blank lid_jid are passed over one by one, without costing the batch its good entries.
TEST_F(CacheSyncEventsTest, HistorySyncBatchWritesChatsAndThePeopleItNames)
{
    startEngine();
    push(Json{{"type", "history_sync_batch"},
              {"history_sync_batch",
               {{"chats", {chatJson(QStringLiteral("anna@s.whatsapp.net"), 1), Json{{"id", ""}}, "not an object"}},
                {"identity_mappings",
                 {Json{{"lid_jid", " 123@lid "}, {"phone_jid", "anna@s.whatsapp.net"}}, Json{{"lid_jid", "  "}}}},
                {"conversations",
                 {Json{{"chat_jid", "team@G.US"}, {"name", "Team"}}, Json{{"lid_jid", ""},
                                                                          {"chat_jid", "ben@s.whatsapp.net"},
                                                                          {"display_name", " "},
                                                                          {"name", "Ben"},
                                                                          {"username", "benb"}}}}}}});
    barrier();

    EXPECT_TRUE(cache.chat(QStringLiteral("anna@s.whatsapp.net")));
    const auto contacts = cache.contacts();
    ASSERT_EQ(contacts.size(), 2u);
    // The mapping's jid is stored without the spaces that surrounded it.
    EXPECT_EQ(contacts[0].id, QStringLiteral("123@lid"));
    EXPECT_EQ(contacts[0].phoneJid, QStringLiteral("anna@s.whatsapp.net"));
    EXPECT_EQ(contacts[1].id, QStringLiteral("ben@s.whatsapp.net"));
    // For "ben" the blank lid_jid falls back to chat_jid, and the blank display_name falls back to
    // name. The username ends up as the push name.
    EXPECT_EQ(contacts[1].fullName, QStringLiteral("Ben"));
    EXPECT_EQ(contacts[1].pushName, QStringLiteral("benb"));
}

// Sequences of "auth.state" events and the reconciles they cause, seen as
// requests to the sidecar.
struct AuthStateCase {
    const char *name;
    std::vector<Json> auths;
    // Soft reconciles read the chat list and the account, so each one adds a request to both
    // counts.
    int softReconciles;
    // Reconciles that read the account and leave the chat list alone. They come on top of the
    // account requests of the soft ones.
    int accountReconciles;
};

class AuthStateEventsTest : public CacheSyncEventsTest, public ::testing::WithParamInterface<AuthStateCase>
{
};

// The counts are differences against the start's own requests. In ConnectedAgainAfterLogout one
// soft reconcile and two of the account alone give 1 request to "/chats" and 3 to "/account".
TEST_P(AuthStateEventsTest, ReconcilesOnlyWhenTheSessionChanges)
{
    const AuthStateCase &c = GetParam();
    startEngine();
    const int chats = requestsTo(QStringLiteral("/chats"));
    const int accounts = requestsTo(QStringLiteral("/account"));
    // The account part is the same in each event, so a difference between two events can lie only
    // in the auth object.
    for (const Json &auth : c.auths)
        push(Json{{"type", "auth.state"}, {"auth", auth}, {"account", Json{{"jid", "me@s.whatsapp.net"}}}});
    barrier();
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")) - chats, c.softReconciles);
    EXPECT_EQ(requestsTo(QStringLiteral("/account")) - accounts, c.softReconciles + c.accountReconciles);
}

const Json connected{{"state", "connected"}};
const Json loggedOut{{"state", "logged_out"}};
// The state stays "syncing", so no connect or logout is reported and a reconcile can be caused by
// the generation alone. The value is Json so that a case can pass a number or text.
Json generation(const Json &value)
{
    return Json{{"state", "syncing"}, {"session_generation", value}};
}

// A repeated "connected" is no change, while one that follows a logout is. A generation counts as
// new only against a known earlier one: 5 then 6 reconciles, also when the 6 arrives as padded
// text, but a first 5, a repeated 5, a missing one or a 0 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthStateEventsTest,
    ::testing::Values(AuthStateCase{"ConnectedTwice", {connected, connected}, 0, 1},
                      AuthStateCase{"ConnectedAgainAfterLogout", {connected, loggedOut, connected}, 1, 2},
                      AuthStateCase{"NewGeneration", {generation(5), generation(6)}, 1, 0},
                      AuthStateCase{"NewGenerationAsText", {generation(5), generation(" 6 ")}, 1, 0},
                      AuthStateCase{"FirstGeneration", {generation(5)}, 0, 0},
                      AuthStateCase{"SameGeneration", {generation(5), generation(5)}, 0, 0},
                      AuthStateCase{
                          "GenerationMissingAfterAKnownOne", {generation(5), Json{{"state", "syncing"}}}, 0, 0},
                      AuthStateCase{"GenerationZeroAfterAKnownOne", {generation(5), generation(0)}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CacheSyncEventsTest, ConnectedAndLoggedOutEventsStoreTheirStateAndReconcile)
{
    startEngine();
    const int chats = requestsTo(QStringLiteral("/chats"));
    // With "/account" failing, the row shows what the event itself wrote.
    server.setReply("GET", QStringLiteral("/account"), {500, "application/json", "{}", false, {}});
    // The auth state is blank, so the engine has to take the state from the type of the event.
    push(Json{{"type", "logged_out"}, {"auth", Json{{"state", ""}}}, {"account_jid", "me@s.whatsapp.net"}});
    barrier();
    // The failing account fetch does not keep the reconcile from reading the chat list.
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")) - chats, 1);
    EXPECT_EQ(cache.account()->authState, QStringLiteral("logged_out"));
    EXPECT_FALSE(cache.account()->canSend);

    // The same blank state under the other type must now store "connected" and allow sending, so
    // neither value can be left over from the event before.
    push(Json{{"type", "connected"}, {"auth", Json{{"state", ""}}}, {"account_jid", "me@s.whatsapp.net"}});
    barrier();
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")) - chats, 2);
    EXPECT_EQ(cache.account()->authState, QStringLiteral("connected"));
    EXPECT_TRUE(cache.account()->canSend);
}

struct ReadMarkEventCase {
    const char *name;
    Json event;
    // The minute the read mark is expected at; empty if the event must leave it where the test put
    // it, at minute 5.
    std::optional<int> minute;
    bool isRead;
};

class ReadMarkEventsTest : public CacheSyncEventsTest, public ::testing::WithParamInterface<ReadMarkEventCase>
{
};

// The chat begins with a read mark at minute 5, set to read. An event moves it only if it is the
// user's own read and later than that.
TEST_P(ReadMarkEventsTest, OwnReadsMoveTheChatsReadMark)
{
    const ReadMarkEventCase &c = GetParam();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    cache.write([&](CacheWriter &w) {
        Json chat = chatJson(anna, 0);
        chat["read_mark_at"] = toStd(isoAt(5));
        chat["read_mark_read"] = true;
        w.upsertChat(NuvraChatChat::fromJson(chat));
    });
    startEngine();
    push(c.event);
    barrier();
    const CachedChat stored = *cache.chat(anna);
    EXPECT_EQ(stored.lastReadAt, testTime(c.minute.value_or(5)));
    EXPECT_EQ(stored.lastReadIsRead, c.isRead);
}

// The chat's jid is padded with blanks, so the cases that move the mark also show that it is
// trimmed. from_self is Json because one case passes the text "true" in place of a boolean.
Json receipt(const Json &fromSelf, const char *type, int minute)
{
    return Json{{"type", "receipt"},
                {"receipt",
                 {{"from_self", fromSelf},
                  {"receipt_type", type},
                  {"chat_jid", " anna@s.whatsapp.net "},
                  {"timestamp", toStd(isoAt(minute))}}}};
}

// A null read leaves the member out; the case without the flag expects such an event to mean read.
Json chatRead(int minute, const Json &read)
{
    Json body{{"chat_jid", "anna@s.whatsapp.net"}, {"timestamp", toStd(isoAt(minute))}};
    if (!read.is_null())
        body["read"] = read;
    return Json{{"type", "chat_read"}, {"chat_read", body}};
}

// The text "true" is not accepted as the boolean, and a delivery receipt is not a read. The
// chat_read of minute 2 is older than the mark at 5, so both its time and its unread flag are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMarkEventsTest,
    ::testing::Values(ReadMarkEventCase{"OwnRead", receipt(true, "read", 8), 8, true},
                      ReadMarkEventCase{"OwnReadSelf", receipt(true, "read-self", 8), 8, true},
                      ReadMarkEventCase{"FromSelfAsText", receipt("true", "read", 8), std::nullopt, true},
                      ReadMarkEventCase{"Delivered", receipt(true, "delivery", 8), std::nullopt, true},
                      ReadMarkEventCase{"ChatMarkedUnread", chatRead(9, false), 9, false},
                      ReadMarkEventCase{"ChatReadWithoutFlag", chatRead(9, Json()), 9, true},
                      ReadMarkEventCase{"OlderChatRead", chatRead(2, false), std::nullopt, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Four events, three of them unusable. Each must cost no more than itself, so the last one still
// has to be stored.
TEST_F(CacheSyncEventsTest, EventWithAMemberOfTheWrongKindIsDroppedAndTheNextIsHandled)
{
    startEngine();
    LogCapture log("nuvra_chat.sync");
    push(Json{{"type", "receipt"},
              {"receipt", {{"from_self", true}, {"receipt_type", "read"}, {"chat_jid", 5}, {"timestamp", "x"}}}});
    push(historyEvent(Json{{"id", 12}}));
    push(Json{{"type", "no.such.event"}, {"message", messageJson(QStringLiteral("x"), QStringLiteral("a@s"), 0)}});
    push(liveEvent(messageJson(QStringLiteral("after"), QStringLiteral("anna@s.whatsapp.net"), 0)));
    barrier();
    // The receipt with a number as chat_jid and the message with a number as id are logged as
    // dropped. The unknown type is passed over without such a line, so the count is 2 and not 3.
    EXPECT_EQ(log.count(QStringLiteral("Dropped a sidecar")), 2);
    ASSERT_EQ(cache.messages().size(), 1u);
    EXPECT_EQ(cache.messages()[0].id, QStringLiteral("after"));
}

TEST_F(CacheSyncEventsTest, ASentMessageWhoseEventIsLateIsFetchedWithItsChatAheadOfTheQueue)
{
    // No events come (a stream that does not answer), and the queue is held
    // by a pull whose answer takes a minute.
    NuvraChatCacheSyncTimings timings = testTimings();
    // After this time without the message's own event the engine goes and fetches it, so a short
    // grace keeps the test quick.
    timings.sentMessageGrace = 50ms;
    startEngine(Feed::direct, timings);
    barrier();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(anna, 5, QStringLiteral("Anna"))}, {messageJson(QStringLiteral("sent-1"), anna, 5)});
    server.setReplyDelay("GET", QStringLiteral("/chats"), 60s);
    // Detached because its answer is a minute away. From here on this pull occupies the queue, and
    // a fetch that waited its turn would miss the test's deadline.
    detach(engine->reconcileChatsHead(10));
    // The start's pull made the first request, so a second one shows that the held pull is on its
    // way.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/chats")) >= 2; }));

    // The fetch this leads to must go past the queue. It reads the chat's message page alone, so
    // the message is cached while the chat row is still missing.
    engine->noteMessageSent(anna, QStringLiteral("sent-1"));
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("sent-1")).has_value(); }));
    EXPECT_FALSE(cache.chat(anna)) << "the pull is still held";
    EXPECT_EQ(requestsTo(QStringLiteral("/chats/") + anna + QStringLiteral("/messages")), 1);
    // The held pull ends, so that the engine's end does not wait for it.
    dataApi->close();
}

// The sidecar answers while 2000 history messages are queued for a database thread that does
// nothing. Once the thread is free, the fetched page must be written ahead of the waiting batches.
TEST_F(CacheSyncEventsTest, ASentMessageIsWrittenAheadOfAFloodParsedBeforeIt)
{
    // The flood's batches are all queued while the database thread is held,
    // as when events are parsed faster than they are written.
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.sentMessageGrace = 50ms;
    timings.historyBatchSize = 20;
    // No batch may go out on the timer. 2000 messages at 20 a batch make exactly 100 full batches,
    // so none is left waiting for the delay.
    timings.historyFlushDelay = 60s;
    startEngine(Feed::direct, timings);
    barrier();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(anna, 5, QStringLiteral("Anna"))}, {messageJson(QStringLiteral("sent-1"), anna, 5)});
    std::atomic<bool> held{true};
    // Blocks the database thread until held is cleared. The flag is captured by reference, so the
    // job has to end before the test returns, which is why it is awaited right after the release.
    auto holding = cache.db().run([&held](NuvraChatDbSession &) {
        while (held)
            std::this_thread::sleep_for(1ms);
    });
    constexpr int flood = 2000;
    for (int n = 0; n < flood; ++n)
        push(historyEvent(messageJson(QStringLiteral("h-%1").arg(n), QStringLiteral("ben@s.whatsapp.net"), 1)));

    engine->noteMessageSent(anna, QStringLiteral("sent-1"));
    ASSERT_TRUE(
        waitUntil([&] { return requestsTo(QStringLiteral("/chats/") + anna + QStringLiteral("/messages")) > 0; }));
    // The request has been seen, but its answer still has to be read and queued for writing while
    // the thread is blocked.
    drainEvents(200);
    held = false;
    runTask(std::move(holding));
    barrier();

    // Commit order is row order: the sent message's page came before most
    // of the flood, not behind all of it.
    const auto rows = runTask(cache.db().run([](NuvraChatDbSession &session) {
        return session.customSelect(QStringLiteral(
            "SELECT (SELECT rowid FROM messages WHERE id = 'sent-1') AS sent, "
            "(SELECT COUNT(*) FROM messages WHERE id LIKE 'h-%' AND rowid > (SELECT rowid FROM messages WHERE id = "
            "'sent-1')) AS later"));
    }));
    ASSERT_GT(rows.front().readInt(QStringLiteral("sent")), 0);
    // More than 1000 of the 2000 must follow it. The limit leaves room for batches that were
    // handed over before the sent message could be placed in front.
    EXPECT_GT(rows.front().readInt(QStringLiteral("later")), flood / 2);
    // Jumping ahead must lose nothing: the whole flood and the one sent message are there.
    EXPECT_EQ(cache.messages().size(), size_t(flood) + 1);
}

TEST_F(CacheSyncEventsTest, ASentMessageWhoseEventIsWrittenInTimeIsNotFetched)
{
    // A grace that the event's write stays inside on a busy machine.
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.sentMessageGrace = std::chrono::milliseconds(defaultWaitMs);
    startEngine(Feed::direct, timings);
    barrier();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(anna, 5, QStringLiteral("Anna"))});
    // Pushed before the send is noted. The event is known but not yet written, and the id stays
    // awaited until its row is in the cache.
    push(liveEvent(messageJson(QStringLiteral("sent-1"), anna, 5)));
    engine->noteMessageSent(anna, QStringLiteral("sent-1"));
    ASSERT_TRUE(engine->awaitsSentMessageEvent(QStringLiteral("sent-1")));
    // Written: the grace's end has nothing left to fetch.
    ASSERT_TRUE(waitUntil([&] { return !engine->awaitsSentMessageEvent(QStringLiteral("sent-1")); }));
    EXPECT_TRUE(cache.message(QStringLiteral("sent-1")));
    // Had the engine fetched the chat in spite of the event, there would be one request here.
    EXPECT_EQ(requestsTo(QStringLiteral("/chats/") + anna + QStringLiteral("/messages")), 0);
}

// What is tested is the matching of page rows to sends. Rows with another id have to be recognised
// by their text and time, two equal texts must go to two different sends, and the phone's own "ok"
// must not be taken for either of them.
TEST_F(CacheSyncEventsTest, ASentMessageThatPagesListUnderAnotherIdIsWrittenOnce)
{
    // The sidecar's pages list each sent message under another id than its
    // answer and its event give; the events come late. The user sends "ok"
    // twice; an "ok" from the phone at the second the first send began is
    // already in the cache.
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.sentMessageGrace = 50ms;
    timings.sentMessageRetryDelay = 200ms;
    startEngine(Feed::direct, timings);
    barrier();
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    std::vector<QDateTime> sentAt{QDateTime::currentDateTimeUtc()};
    Json fromPhone = messageJson(QStringLiteral("phone-ok"), anna, 0, QStringLiteral("ok"));
    fromPhone["key_from_me"] = true;
    // Cut down to the full second: a first send at 12:00:07.640 gives the phone's message
    // 12:00:07.000. It then lies so close to the send that text and rough time alone would match
    // it.
    fromPhone["timestamp"] =
        toStd(QDateTime::fromSecsSinceEpoch(sentAt[0].toSecsSinceEpoch(), Qt::UTC).toString(Qt::ISODateWithMs));
    serveChats({chatJson(anna, 5, QStringLiteral("Anna"))}, {fromPhone});
    push(liveEvent(fromPhone));
    barrier();
    // Switched on before the sends, so that the pages list both of them under other ids from the
    // start.
    server.setListsSentUnderOtherId(true);

    QStringList sentIds;
    for (int n = 0; n < 2; ++n) {
        // The second send gets its own start time, taken once the first has been answered. The
        // times stay in the same order as the ids.
        if (n > 0)
            sentAt.push_back(QDateTime::currentDateTimeUtc());
        const NuvraChatSendResult result = runTask(dataApi->sendTextMessage(anna, QStringLiteral("ok"), std::nullopt));
        ASSERT_TRUE(result.messageId);
        sentIds.append(*result.messageId);
    }
    for (int n = 0; n < 2; ++n)
        engine->noteMessageSent(anna, sentIds[n], QStringLiteral("ok"), sentAt[size_t(n)]);
    // Both rows must be stored under the ids the send returned, even though the page that
    // delivered them uses others.
    ASSERT_TRUE(
        waitUntil([&] { return cache.message(sentIds[0]).has_value() && cache.message(sentIds[1]).has_value(); }));
    // Their own events, then a later page that lists them as before.
    for (const QString &id : sentIds) {
        Json sent = messageJson(id, anna, 0, QStringLiteral("ok"));
        sent["key_from_me"] = true;
        sent["timestamp"] = toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        push(liveEvent(sent));
    }
    // A page read after the events lists the messages under the other ids once more. It must not
    // add them as new rows.
    runTask(engine->reconcileChat(anna));
    barrier();

    QStringList ids;
    for (const CachedMessage &row : cache.messages())
        ids.append(row.id);
    ids.sort();
    // Exactly three rows: the two sent ids and the phone's message. A duplicate under a page id
    // would make the list longer, and a wrong match would take "phone-ok" out of it. Both lists
    // are sorted because the order of the rows is not the question.
    QStringList expected = sentIds + QStringList{QStringLiteral("phone-ok")};
    expected.sort();
    EXPECT_EQ(ids, expected);
}

TEST_F(CacheSyncEventsTest, SendOutcomesReachTheLedger)
{
    startEngine();
    // This event has its fields at the top level and the next one has them inside a ledger object;
    // both forms must lead to a row.
    push(Json{{"type", "send.sent"},
              {"ledger_id", "l-1"},
              {"chat_id", " anna@s.whatsapp.net "},
              {"message_id", "wa-1"},
              {"text", "hello"}});
    // The text is a number here. In this event a member of the wrong kind is read as empty, so the
    // failure and its error are still recorded.
    push(Json{{"type", "send.failed"}, {"ledger", {{"id", "l-2"}, {"last_error", "offline"}, {"text", 5}}}});
    // Without an id there is no row to write to, so this event leaves the ledger at two entries.
    push(Json{{"type", "send.failed"}, {"text", "no id"}});
    barrier();
    const auto ledger = cache.ledger();
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].status, QStringLiteral("sent"));
    EXPECT_EQ(ledger[0].chatId, QStringLiteral("anna@s.whatsapp.net"));
    EXPECT_EQ(ledger[0].whatsAppMessageId, QStringLiteral("wa-1"));
    // The event carries no time, and the row must have one all the same.
    EXPECT_TRUE(ledger[0].sentAt);
    EXPECT_EQ(ledger[1].status, QStringLiteral("failed"));
    EXPECT_EQ(ledger[1].lastError, QStringLiteral("offline"));
    EXPECT_EQ(ledger[1].ledgerText, QString());
}

// The same flood as in the direct test, but over the real stream, where it may arrive in pieces
// and the delay may close a batch early. That is why the number of writes has a lower bound and no
// exact value.
TEST_F(CacheSyncEventsTest, HistoryFloodThroughTheSidecarsEventStreamReachesTheCache)
{
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.historyBatchSize = 100;
    startEngine(Feed::eventBus, timings);
    // The stream has to be open before the pushes, so that they reach the engine through it.
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    const int before = messageWrites();
    for (int i = 0; i < 250; ++i)
        server.pushEvent(
            historyEvent(messageJson(QStringLiteral("h-%1").arg(i), QStringLiteral("anna@s.whatsapp.net"), i % 60),
                         chatJson(QStringLiteral("anna@s.whatsapp.net"), 0)));
    waitForMessages(250);
    // However the stream's bytes are split, no batch holds more than a hundred.
    EXPECT_GE(messageWrites() - before, 3);
    // The minutes run from 0 to 59 and start over. The newest one counts, and neither the last
    // message, at minute 9, nor the chat object, at minute 0, replaces it.
    EXPECT_EQ(cache.chat(QStringLiteral("anna@s.whatsapp.net"))->lastMessageAt, testTime(59));
}

// The sidecar sends rows it already sent (a second history pass, a live
// message again) while the connection lists reactions filed under another
// chat: a reaction among them is written again, and its batch with it.
TEST_F(CacheSyncEventsTest, RedeliveredCrossFiledReactionIsWrittenWithItsWholeBatch)
{
    cache.listCrossFiledReactions();
    startEngine(Feed::eventBus);
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    LogCapture log("nuvra_chat.sync");
    const QString home = QStringLiteral("anna@s.whatsapp.net");
    const QString target = QStringLiteral("team@g.us");
    // The first pass sends ten messages and one reaction, 11 rows. The second sends the same 11
    // ids again, with a new text for the reaction, and ten new messages, which makes 21. If the
    // repeated reaction spoiled its batch, the new rows would be missing.
    const auto pass = [&](int n) {
        for (int i = 0; i < 10; ++i)
            server.pushEvent(historyEvent(messageJson(QStringLiteral("h-%1").arg(i), home, i), chatJson(home, 30)));
        server.pushEvent(historyEvent(
            crossFiledReactionJson(QStringLiteral("r"), home, target, 20, QStringLiteral("pass %1").arg(n))));
        // Rows the second pass brings for the first time.
        if (n == 2)
            for (int i = 0; i < 10; ++i)
                server.pushEvent(historyEvent(messageJson(QStringLiteral("new-%1").arg(i), home, 10 + i)));
    };
    pass(1);
    waitForMessages(11);
    pass(2);
    waitForMessages(21);
    for (const char *emoji : {"live 1", "live 2"})
        server.pushEvent(
            liveEvent(crossFiledReactionJson(QStringLiteral("r"), home, target, 20, QString::fromUtf8(emoji))));
    // The last text sent is awaited, so the earlier live copy has been dealt with by then. The row
    // exists already from the first pass, so reading it without a check is in order.
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("r"))->messageText == QLatin1String("live 2"); }));
    barrier();

    // The reaction was sent four times and must still be one row.
    EXPECT_EQ(cache.messages().size(), 21u);
    EXPECT_EQ(cache.crossFiledReactionIds(), QStringList{QStringLiteral("r")});
    EXPECT_EQ(log.count(QStringLiteral("failed")), 0) << log.lines().join(u'\n').toStdString();
}

// A write that fails is kept, with every write queued after it, and all are
// written in their order once the cause is gone: the newer live copy of a
// message stays the one stored.
TEST_F(CacheSyncEventsTest, FailedWritesAreKeptInOrderAndWrittenOnceTheCauseIsGone)
{
    // With 1000 tries at 20 ms the writes are not given up while the test keeps the cause in
    // place.
    startEngine(Feed::direct, retryTimings(1000));
    LogCapture log("nuvra_chat.sync");
    // The condition 1 is true for every row, so no message can be stored until the trigger is
    // dropped.
    refuseMessageWrites(QStringLiteral("1"));
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    for (int i = 0; i < 5; ++i)
        push(historyEvent(messageJson(QStringLiteral("h-%1").arg(i), anna, i, QStringLiteral("history copy")),
                          chatJson(anna, 4)));
    // A live copy of h-0, queued behind the history copy. If the retries changed the order, the
    // history copy would be written last and the edit lost.
    push(liveEvent(messageJson(QStringLiteral("h-0"), anna, 0, QStringLiteral("edited"))));
    push(liveEvent(messageJson(QStringLiteral("live"), anna, 6)));
    // Two repeated failures show that the engine keeps trying. The cache is still empty then, so
    // the live messages have not slipped past the failed batch either.
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("Cache sync write failed again")) >= 2; }));
    EXPECT_TRUE(cache.messages().empty());

    allowMessageWrites();
    // Six rows: h-0 to h-4 and the live message. The edit replaced a row and added none.
    waitForMessages(6);
    EXPECT_EQ(cache.message(QStringLiteral("h-0"))->messageText, QStringLiteral("edited"));
    EXPECT_EQ(cache.message(QStringLiteral("h-4"))->messageText, QStringLiteral("history copy"));
    EXPECT_EQ(cache.chat(anna)->lastMessageAt, testTime(6));
    EXPECT_EQ(log.count(QStringLiteral("gave up")), 0);
}

// A write that fails on every try is given up; the writes behind it go on,
// and the chat whose message it held is fetched again from the sidecar.
TEST_F(CacheSyncEventsTest, AWriteThatKeepsFailingIsGivenUpAndItsChatFetchedAgain)
{
    const QString cleo = QStringLiteral("cleo@s.whatsapp.net");
    // No last-message time: the chat has no stale head that would fetch it anyway.
    Json chat = chatJson(cleo, 0);
    chat.erase("last_message_at");
    serveChats({chat}, {messageJson(QStringLiteral("bad"), cleo, 5, QStringLiteral("as the sidecar has it"))});
    startEngine(Feed::direct, retryTimings(3));
    LogCapture log("nuvra_chat.sync");
    // Collects the count from each signal, so the check at the end covers both how many writes
    // were given up and how often the app was told.
    QList<int> givenUp;
    QObject::connect(engine.get(), &NuvraChatCacheSyncEngine::writesGivenUp, [&](int count) { givenUp << count; });
    // Only the garbled copy is refused, so the row fetched from the sidecar under the same id can
    // be stored.
    refuseMessageWrites(QStringLiteral("NEW.text = 'garbled'"));
    const QString path = QStringLiteral("/chats/%1/messages").arg(cleo);
    ASSERT_EQ(requestsTo(path), 0);

    push(liveEvent(messageJson(QStringLiteral("bad"), cleo, 5, QStringLiteral("garbled"))));
    // Queued behind the write that keeps failing; it must be stored once that one is given up.
    push(liveEvent(messageJson(QStringLiteral("after"), QStringLiteral("anna@s.whatsapp.net"), 6)));
    ASSERT_TRUE(waitUntil([&] {
        const auto bad = cache.message(QStringLiteral("bad"));
        return bad && bad->messageText == QLatin1String("as the sidecar has it");
    }));
    barrier();

    EXPECT_TRUE(cache.message(QStringLiteral("after")).has_value());
    // One fetch for the lost message. Since the chat has no stale head, nothing but the given-up
    // write can have caused it.
    EXPECT_EQ(requestsTo(path), 1);
    EXPECT_EQ(log.count(QStringLiteral("Cache sync gave up 1 write(s) after 3 tries")), 1)
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(givenUp, QList<int>{1}) << "the app is told, to tell the user";
}

// A given-up history batch held a chat's row with its messages: once its
// messages are fetched again the chat is back in the list too, and no cached
// message is left without its chat.
TEST_F(CacheSyncEventsTest, AGivenUpWriteThatHeldAChatRowBringsTheChatBack)
{
    startEngine(Feed::direct, retryTimings(3));
    LogCapture log("nuvra_chat.sync");
    // The chat arrives only with the history, after the start's pull.
    const TwoMessageChat dora{QStringLiteral("dora@s.whatsapp.net"), QStringLiteral("Dora"), QStringLiteral("d"), 9};
    serveAsTheSidecarHasIt(dora);
    // Taken before the history is pushed, so that a later increase can be put down to the given-up
    // write.
    const int chatListFetches = requestsTo(QStringLiteral("/chats"));

    pushItsHistoryGarbled(dora);
    ASSERT_TRUE(waitUntil([&] { return cache.messages().size() == 2; }));
    // Waited for separately from the messages, because the chat row comes from the chat list and
    // the messages from the chat's own page.
    ASSERT_TRUE(waitUntil([&] { return cache.chat(dora.id).has_value(); }))
        << "the chat's row went with the given-up write\n"
        << log.lines().join(u'\n').toStdString();
    barrier();

    EXPECT_EQ(log.count(QStringLiteral("Cache sync gave up 1 write(s)")), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_GT(requestsTo(QStringLiteral("/chats")), chatListFetches);
    EXPECT_EQ(cache.chat(dora.id)->name, QStringLiteral("Dora"));
    EXPECT_EQ(cache.chat(dora.id)->lastMessageAt, testTime(9));
    // Counts messages whose chat has no row. A recovery that fetched the messages alone would
    // leave both of them here.
    const qint64 orphans = runTask(cache.db().run([](NuvraChatDbSession &session) {
        return session
            .customSelect(
                QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id NOT IN (SELECT id FROM chats)"))
            .front()
            .readInt(QStringLiteral("n"));
    }));
    EXPECT_EQ(orphans, 0);
}

// A given-up write is fetched again whatever it held: what the sidecar has
// now replaces the refused copy of the event.
struct GivenUpCase {
    const char *name;
    // The table whose rows with a "garbled" name or text are refused.
    const char *table;
    // An SQL condition on the NEW row. It must match the event's copy and not the sidecar's, or
    // the row fetched again would be refused as well.
    const char *refused;
    // The sidecar's copy, set after the start's pull.
    std::function<void(fake_sidecar::FakeSidecarData &)> sidecar;
    // Pushed one after the other. Together they must end up in a single given-up write, since the
    // test expects that log line once.
    std::vector<Json> events;
    // Asked again and again until it is true, so it has to cope with a cache that does not hold
    // the row yet.
    std::function<bool(EncryptedCacheFile &)> restored;
};

// Failures name the case.
void PrintTo(const GivenUpCase &c, std::ostream *os)
{
    *os << c.name;
}

class GivenUpWriteTest : public CacheSyncEventsTest, public ::testing::WithParamInterface<GivenUpCase>
{
};

const QString erin = QStringLiteral("erin@s.whatsapp.net");
// Longer than the newest page of a chat that is fetched again.
constexpr int kLongChat = NuvraChatCacheSyncEngine::defaultMessageLimit + 10;

// The five oldest messages, e-0 to e-4. The chat has ten more than one page holds, so the newest
// page begins at e-10 and fetching that page alone would never bring these back.
std::vector<Json> garbledOldestOfErin()
{
    std::vector<Json> events;
    for (int i = 0; i < 5; ++i)
        events.push_back(historyEvent(messageJson(QStringLiteral("e-%1").arg(i), erin, i, QStringLiteral("garbled")),
                                      chatJson(erin, kLongChat - 1, QStringLiteral("Erin"))));
    return events;
}

TEST_P(GivenUpWriteTest, IsFetchedAgainFromTheSidecar)
{
    const GivenUpCase &c = GetParam();
    startEngine(Feed::direct, retryTimings(3));
    LogCapture log("nuvra_chat.sync");
    // Changed after the start, so the start's pull cannot already have stored the good copy; it
    // has to come from the fetch that follows the given-up write.
    c.sidecar(server.data());
    refuseWrites(QString::fromLatin1(c.table), QString::fromLatin1(c.refused));
    for (const Json &event : c.events)
        push(event);

    ASSERT_TRUE(waitUntil([&] { return c.restored(cache); })) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Cache sync gave up 1 write(s)")), 1) << log.lines().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GivenUpWriteTest,
    ::testing::Values(
        GivenUpCase{"Contact",
                    "contacts",
                    "NEW.full_name = 'garbled'",
                    [](fake_sidecar::FakeSidecarData &data) {
                        // The same jid as in the event, with the name the cache should end up
                        // with.
                        data.contacts.push_back(Json{{"jid", "fay@s.whatsapp.net"}, {"full_name", "Fay Wray"}});
                    },
                    {Json{{"type", "contact_upsert"},
                          {"contact", Json{{"jid", "fay@s.whatsapp.net"}, {"full_name", "garbled"}}}}},
                    [](EncryptedCacheFile &cache) {
                        const auto contacts = cache.contacts();
                        return contacts.size() == 1 && contacts.front().fullName == QLatin1String("Fay Wray");
                    }},
        GivenUpCase{"Account",
                    "accounts",
                    "NEW.self_push_name = 'garbled'",
                    [](fake_sidecar::FakeSidecarData &data) { data.account["push_name"] = "Renamed User"; },
                    // No link report: nothing but the given-up write would fetch the account.
                    {Json{{"type", "auth.state"},
                          {"account", Json{{"jid", "4915550000000@s.whatsapp.net"},
                                           {"auth_state", "connected"},
                                           {"can_send", true},
                                           {"push_name", "garbled"}}}}},
                    [](EncryptedCacheFile &cache) {
                        const auto account = cache.account();
                        return account && account->selfPushName == QLatin1String("Renamed User");
                    }},
        GivenUpCase{"OlderHistoryOfALongChat", "messages", "NEW.text = 'garbled'",
                    [](fake_sidecar::FakeSidecarData &data) {
                        data.chats.push_back(chatJson(erin, kLongChat - 1, QStringLiteral("Erin")));
                        Json messages = Json::array();
                        // Built from the highest minute down, because the sidecar's pages list the
                        // newest message first.
                        for (int i = kLongChat - 1; i >= 0; --i)
                            messages.push_back(messageJson(QStringLiteral("e-%1").arg(i), erin, i,
                                                           QStringLiteral("as the sidecar has it")));
                        data.messages.insert(erin, messages);
                    },
                    garbledOldestOfErin(),
                    [](EncryptedCacheFile &cache) {
                        // The oldest message is the one furthest from the newest page, so its good
                        // copy shows that the fetch went back far enough. The chat row was part of
                        // the refused batch and must be back too.
                        const auto oldest = cache.message(QStringLiteral("e-0"));
                        return oldest && oldest->messageText == QLatin1String("as the sidecar has it") &&
                               cache.chat(erin).has_value();
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// While the chat list cannot be fetched, the messages of a given-up history
// batch are not fetched either: they would be cached under a chat the list
// lacks. Both come once the sidecar answers again.
TEST_F(CacheSyncEventsTest, GivenUpMessagesWaitForTheirChatRows)
{
    startEngine(Feed::direct, retryTimings(3));
    LogCapture log("nuvra_chat.sync");
    const TwoMessageChat gus{QStringLiteral("gus@s.whatsapp.net"), QStringLiteral("Gus"), QStringLiteral("g"), 2};
    serveAsTheSidecarHasIt(gus);
    const QString messagesPath = QStringLiteral("/chats/%1/messages").arg(gus.id);
    const int chatListFetches = requestsTo(QStringLiteral("/chats"));
    // Set after the start's pull, so the first request to fail is the one that follows the
    // given-up batch.
    server.setReply("GET", QStringLiteral("/chats"), {503, "application/json", "{}", false, {}});

    pushItsHistoryGarbled(gus);
    ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/chats")) > chatListFetches; }))
        << log.lines().join(u'\n').toStdString();
    barrier();
    // The message page itself would have answered, so the zero shows that the engine held the
    // request back.
    EXPECT_EQ(requestsTo(messagesPath), 0) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(cache.messages().empty());

    // The sidecar answers again; its stream opening says so.
    server.clearReplies();
    // A plain reopen pulls nothing when all is well. Here a fetch is still owed, and the opened
    // stream is the sign to try it again.
    engine->noteEventStreamOpened();
    ASSERT_TRUE(waitUntil([&] {
        const auto message = cache.message(QStringLiteral("g-1"));
        return message && message->messageText == QLatin1String("as the sidecar has it");
    })) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(cache.chat(gus.id)->name, QStringLiteral("Gus"));
}

// Turns the end of a task into a flag that waitUntil() can poll with a time limit, where runTask()
// would wait for as long as the task takes. The flag is held by reference and has to outlive the
// task.
QCoro::Task<> noteWhenDone(QCoro::Task<> task, bool &done)
{
    co_await std::move(task);
    done = true;
}

// dispose() does not wait out a retry delay: each kept write gets one last try.
TEST_F(CacheSyncEventsTest, DisposeGivesAKeptWriteALastTry)
{
    NuvraChatCacheSyncTimings timings = retryTimings(5);
    // A dispose() that waited for the next regular retry would take ten minutes and fail the
    // limited wait below.
    timings.writeRetryDelay = 10min;
    startEngine(Feed::direct, timings);
    LogCapture log("nuvra_chat.sync");
    refuseMessageWrites(QStringLiteral("1"));
    push(liveEvent(messageJson(QStringLiteral("kept"), QStringLiteral("anna@s.whatsapp.net"), 0)));
    // The first try has failed and the write is on hold. Only now is the cause removed, so the try
    // that succeeds is the one dispose() makes.
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("kept to be tried again")) == 1; }));
    allowMessageWrites();

    bool disposed = false;
    auto disposing = engine->dispose();
    auto watching = noteWhenDone(std::move(disposing), disposed);
    const bool finished = waitUntil([&] { return disposed; });
    // If dispose() is stuck, the engine is destroyed here, before the ASSERT leaves the test.
    if (!finished)
        engine.reset();
    ASSERT_TRUE(finished);
    runTask(std::move(watching));
    EXPECT_TRUE(cache.message(QStringLiteral("kept")).has_value());
}

TEST_F(CacheSyncEventsTest, EventsSentWhileTheConnectionWasDownArriveAfterItResumes)
{
    startEngine(Feed::eventBus);
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    server.pushEvent(liveEvent(messageJson(QStringLiteral("before"), QStringLiteral("anna@s.whatsapp.net"), 0)));
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("before")).has_value(); }));
    // The id of the last event the engine has received, from which it must resume.
    const qint64 lastId = server.lastEventId();

    // The sidecar drops the stream and answers no new one for a while.
    server.setReply("GET", QStringLiteral("/events"), {503, "application/json", "{}", false, {}});
    server.closeEventStreams();
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 0; }));
    server.pushEvent(liveEvent(messageJson(QStringLiteral("while-away"), QStringLiteral("anna@s.whatsapp.net"), 1)));
    // The first opening and two refused attempts make three, so the engine has really been without
    // a stream while the event was waiting.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/events")) >= 3; }));
    server.clearReplies();

    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("while-away")).has_value(); }));
    // The resumed request names the event from before the break. The sidecar then replays what
    // came after it, which is how "while-away" arrives.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).back().queryValue(QStringLiteral("since")),
              QString::number(lastId));
}

// The engine comes back with an id from the old numbering. No event announces the new chat, so it
// can reach the cache only through a fresh pull of the chat list.
TEST_F(CacheSyncEventsTest, RestartedSidecarThatNoLongerKnowsTheStreamIsReconciledAfresh)
{
    startEngine(Feed::eventBus);
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    server.pushEvent(liveEvent(messageJson(QStringLiteral("before"), QStringLiteral("anna@s.whatsapp.net"), 0)));
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("before")).has_value(); }));

    // It comes back with a chat the cache has not seen and its event
    // numbering started over, so the id the app resumes from means nothing
    // to it.
    server.setReply("GET", QStringLiteral("/events"), {503, "application/json", "{}", false, {}});
    server.closeEventStreams();
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 0; }));
    // The new list and the restarted event log are in place before the refusal is lifted, so the
    // first reconnect already meets the restarted sidecar.
    serveChats({chatJson(QStringLiteral("cleo@s.whatsapp.net"), 3)});
    server.resetEventLog(1);
    server.clearReplies();

    ASSERT_TRUE(waitUntil([&] { return cache.chat(QStringLiteral("cleo@s.whatsapp.net")).has_value(); }));
    // The request did carry a resume point, so the pull was caused by the sidecar not knowing it
    // and not by the engine having none.
    EXPECT_NE(server.requestsTo(QStringLiteral("/events")).back().queryValue(QStringLiteral("since")), std::nullopt);
}

} // namespace
