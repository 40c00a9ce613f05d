// The event bus against the fake sidecar over loopback: resumption, the gap
// check, stalls, back-off, kick and dispose.
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "runtime/nuvra_chat_runtime_sse_reader.h"
#include "sidecar_test_helpers.h"
#include "support/nuvra_chat_test_support.h"

#include "core/nuvra_chat_async.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

namespace
{

using namespace std::chrono_literals;
using nuvra_chat::Json;
using nuvra_chat::SidecarEvent;
using nuvra_chat::SidecarEventBus;
using nuvra_chat::SidecarEventBusTimings;
using nuvra_chat::fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

// Records the wait between connections and keeps it short.
QCoro::Task<> recordWait(std::vector<std::chrono::milliseconds> *waits, std::chrono::milliseconds duration)
{
    waits->push_back(duration);
    co_await nuvra_chat::delay(1);
}

class EventBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setKeepAliveInterval(0ms);
        ASSERT_TRUE(server.listen());
    }

    SidecarEventBusTimings timings(std::chrono::milliseconds stall = 75s)
    {
        SidecarEventBusTimings t;
        t.stallTimeout = stall;
        t.wait = [this](std::chrono::milliseconds d) { return recordWait(&waits, d); };
        return t;
    }

    std::unique_ptr<SidecarEventBus> startBus(SidecarEventBusTimings t, QUrl base = {})
    {
        auto bus = std::make_unique<SidecarEventBus>(QStringLiteral("tok"),
                                                     base.isEmpty() ? QUrl(server.baseUrl()) : base, std::move(t));
        subscription = bus->events().listen(&context, [this](const SidecarEvent &event) { received.push_back(event); });
        opened = 0;
        openedSince.clear();
        const bool ownServer = base.isEmpty();
        QObject::connect(bus.get(), &SidecarEventBus::connectionOpened, &context, [this, ownServer] {
            ++opened;
            // The stream that opened is the one the sidecar took last.
            const auto requests = server.requestsTo(QStringLiteral("/events"));
            if (ownServer && !requests.isEmpty())
                openedSince.append(requests.last().queryValue(QStringLiteral("since")).value_or(QStringLiteral("-")));
        });
        current = bus.get();
        return bus;
    }

    // The "since" of each connection the bus opened ("-" for none), taken
    // where the bus sees its connections open, not from the sidecar's
    // requests: when the sidecar has just closed a stream, Qt's HTTP stack
    // can send the bus's next request on a connection that then dies, and
    // sends it again on a new one, so the sidecar sees twice a request that
    // the bus made once.
    QList<QString> sinceOfEachConnection() const { return openedSince; }

    // The bus has opened its count-th connection, and it is the one the
    // sidecar holds (counted where the bus sees it, as above).
    bool waitForConnections(int count)
    {
        return waitUntil(
            [&] { return opened >= count && current && current->isConnected() && server.eventStreamCount() == 1; });
    }

    // The wait before the next connection once the sidecar's working stream
    // (its ": connected" comment and all) has ended cleanly.
    std::chrono::milliseconds waitAfterAWorkingStreamEnds()
    {
        EXPECT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
        const size_t before = waits.size();
        server.closeEventStreams();
        EXPECT_TRUE(waitUntil([&] { return waits.size() > before; }));
        return waits.empty() ? std::chrono::milliseconds(-1) : waits.back();
    }

    QObject context;
    FakeSidecarServer server{QStringLiteral("tok")};
    std::vector<std::chrono::milliseconds> waits;
    std::vector<SidecarEvent> received;
    nuvra_chat::Subscription subscription;
    SidecarEventBus *current = nullptr;
    int opened = 0;
    QList<QString> openedSince;
};

TEST_F(EventBusTest, ResumesAfterTheLastDeliveredEventAndStartsWithoutSince)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.resetEventLog(41);
    server.pushEvent(Json{{"type", "message"}, {"n", 1}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].type, "message");
    EXPECT_EQ(received[0].payload, (Json{{"type", "message"}, {"n", 1}}));
    EXPECT_EQ(bus->lastEventId(), 41);

    server.closeEventStreams();
    ASSERT_TRUE(waitForConnections(2));
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", "41"}));
    // A clean end of the stream waits the initial back-off.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms}));
    runTask(bus->dispose());
}

TEST_F(EventBusTest, ReplaysMissedEventsFromTheSidecarOnReconnect)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "a"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    server.closeEventStreams();
    // Pushed while nobody is connected: the fake keeps them for "since".
    server.pushEvent(Json{{"type", "b"}});
    server.pushEvent(Json{{"type", "c"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[1].type, "b");
    EXPECT_EQ(received[2].type, "c");
    EXPECT_EQ(bus->lastEventId(), 3);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnIdGapDropsTheEventAndReconnectsFromTheLastDeliveredId)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.sendToEventStreams("id: 5\ndata: {\"type\":\"e5\"}\n\n"
                              "id: 6\ndata: {\"type\":\"e6\"}\n\n"
                              "id: 8\ndata: {\"type\":\"e8\"}\n\n");
    ASSERT_TRUE(waitForConnections(2));
    drainEvents();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0].type, "e5");
    EXPECT_EQ(received[1].type, "e6");
    for (const SidecarEvent &event : received)
        EXPECT_NE(event.type, "e8");
    EXPECT_EQ(sinceOfEachConnection().value(1), "6");
    runTask(bus->dispose());
}

TEST_F(EventBusTest, ABacklogEndedAtOnceIsDeliveredWholeAndInOrderBeforeTheReconnect)
{
    // Many slices' worth at once, more than the parser is given before the
    // stream is read on, and the stream ends right behind it.
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    constexpr int count = 20000;
    QByteArray backlog;
    for (int n = 1; n <= count; ++n)
        backlog += "id: " + QByteArray::number(n) + "\ndata: {\"type\":\"e\",\"n\":" + QByteArray::number(n) + "}\n\n";
    server.sendToEventStreams(backlog);
    server.closeEventStreams();
    ASSERT_TRUE(waitForConnections(2));
    ASSERT_TRUE(waitUntil([&] { return received.size() >= size_t(count); }));
    for (int n = 1; n <= count; ++n)
        ASSERT_EQ(received[size_t(n - 1)].payload.value("n", 0), n);
    // The fake's own log never held those ids: the new connection starts
    // with its reset, nothing else.
    drainEvents();
    ASSERT_EQ(received.size(), size_t(count) + 1);
    EXPECT_TRUE(received.back().isSyncReset());
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", QString::number(count)}));
    runTask(bus->dispose());
}

TEST_F(EventBusTest, BatchesParsedSideBySideAreHandedOnInTheOrderTheyCame)
{
    // Slices of events slow to parse (long lists of numbers) take turns with
    // slices of events quick to parse (one long text each), so a later batch
    // is often ready before the one read before it.
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    const qint64 slice = nuvra_chat::NuvraChatSseReader::sliceSize;
    QByteArray slow = "[0";
    while (slow.size() < 2000)
        slow += ",0";
    slow += "]";
    const QByteArray quick = "\"" + QByteArray(2000, 'x') + "\"";
    QByteArray backlog;
    int count = 0;
    for (int round = 0; round < 24; ++round) {
        const QByteArray &value = round % 2 == 0 ? slow : quick;
        const qint64 end = backlog.size() + slice;
        while (backlog.size() < end) {
            ++count;
            backlog += "id: " + QByteArray::number(count) +
                       "\ndata: {\"type\":\"e\",\"n\":" + QByteArray::number(count) + ",\"v\":" + value + "}\n\n";
        }
    }
    server.sendToEventStreams(backlog);
    // An event handed on out of turn fails the gap check and ends the stream.
    ASSERT_TRUE(waitUntil([&] { return received.size() >= size_t(count) || opened > 1; }));
    ASSERT_EQ(opened, 1);
    ASSERT_EQ(received.size(), size_t(count));
    for (int n = 1; n <= count; ++n)
        ASSERT_EQ(received[size_t(n - 1)].payload.value("n", 0), n);
    EXPECT_EQ(bus->lastEventId(), count);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, MessageEventsComeWithTheirRecordsReadWhereTheyRead)
{
    // Message events carry the records the bus read (a flood's on its parser
    // thread); events of other kinds, and message events whose members do
    // not read, carry none (the listener reads the payload).
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    const Json chat{{"id", "anna@s.whatsapp.net"}, {"name", "Anna"}};
    const Json message{{"id", "m-1"}, {"chat_id", "anna@s.whatsapp.net"}, {"text", "Hello"}};
    const std::vector<Json> events{
        Json{{"type", "history_message"}, {"message", message}, {"chat", chat}},
        Json{{"type", "message"}, {"message", message}},
        Json{{"type", "message"}, {"message", {{"id", "m-2"}, {"text", 5}}}},
        Json{{"type", "message"}, {"message", message}, {"chat", {{"id", 7}}}},
        Json{{"type", "message"}, {"message", "not an object"}},
        Json{{"type", "group_info"}, {"message", message}, {"chat", chat}},
    };
    QByteArray backlog;
    for (size_t n = 0; n < events.size(); ++n)
        backlog += "id: " + QByteArray::number(qint64(n) + 1) + "\ndata: " +
                   QByteArray::fromStdString(events[n].dump()) + "\n\n";
    server.sendToEventStreams(backlog);
    ASSERT_TRUE(waitUntil([&] { return received.size() >= events.size(); }));
    ASSERT_EQ(received.size(), events.size());
    for (size_t n = 0; n < events.size(); ++n)
        EXPECT_EQ(received[n].payload, events[n]) << n;
    ASSERT_TRUE(received[0].messageRecords);
    EXPECT_EQ(received[0].messageRecords->message, nuvra_chat::NuvraChatMessage::fromJson(message));
    ASSERT_TRUE(received[0].messageRecords->chat);
    EXPECT_EQ(*received[0].messageRecords->chat, nuvra_chat::NuvraChatChat::fromJson(chat));
    ASSERT_TRUE(received[1].messageRecords);
    EXPECT_EQ(received[1].messageRecords->message.id, "m-1");
    EXPECT_FALSE(received[1].messageRecords->chat);
    for (size_t n = 2; n < events.size(); ++n)
        EXPECT_FALSE(received[n].messageRecords) << n;
    runTask(bus->dispose());
}

TEST_F(EventBusTest, SyncResetMovesTheNumberingAndUnnumberedEventsNeverCount)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.sendToEventStreams("id: 6\ndata: {\"type\":\"e6\"}\n\n"
                              "data: {\"type\":\"plain\"}\n\n"
                              "id: 0\ndata: {\"type\":\"zero\"}\n\n"
                              "id: 100\ndata: {\"type\":\"sync.reset\",\"reason\":\"x\"}\n\n"
                              "id: 101\ndata: {\"type\":\"after\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 5; }));
    EXPECT_TRUE(received[3].isSyncReset());
    EXPECT_EQ(received[4].type, "after");
    EXPECT_EQ(bus->lastEventId(), 101);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).size(), 1);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnUnknownSinceMakesTheSidecarSendSyncReset)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "a"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    // The sidecar restarts with a new numbering: id 1 is no longer known.
    server.resetEventLog(500);
    server.pushEvent(Json{{"type", "lost"}});
    server.closeEventStreams();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1].isSyncReset());
    EXPECT_EQ(bus->lastEventId(), 500);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnEventGarbledOnItsWayIsAskedForAgainAndArrivesFromTheReplay)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "a"}});
    // Kept whole for replays, but cut short on the open connection.
    server.pushEventData(R"({"type":"b","n":2})", R"({"type":"b",)");
    server.pushEvent(Json{{"type", "c"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0].type, "a");
    EXPECT_EQ(received[1].payload, (Json{{"type", "b"}, {"n", 2}}));
    EXPECT_EQ(received[2].type, "c");
    EXPECT_EQ(bus->lastEventId(), 3);
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", "1"}));
    runTask(bus->dispose());
}

// With no event delivered before it, the garbled one has no id to resume
// after: the reconnect asks for the one before it, so it is not lost.
TEST_F(EventBusTest, AGarbledFirstEventIsAskedForAgainToo)
{
    const struct {
        int eventsBefore; // pushed before the bus connects, so the bus never sees them
        const char *since;
    } cases[] = {{0, "0"}, {2, "2"}};
    for (const auto &c : cases) {
        FakeSidecarServer sidecar{QStringLiteral("tok")};
        sidecar.setKeepAliveInterval(0ms);
        ASSERT_TRUE(sidecar.listen());
        for (int i = 0; i < c.eventsBefore; ++i)
            sidecar.pushEvent(Json{{"type", "earlier"}});
        received.clear();
        auto bus = startBus(timings(), QUrl(sidecar.baseUrl()));
        ASSERT_TRUE(waitUntil([&] { return sidecar.eventStreamCount() == 1; }));
        sidecar.pushEventData(R"({"type":"first","n":1})", R"({"type":"fir)");
        sidecar.pushEvent(Json{{"type", "second"}});
        ASSERT_TRUE(waitUntil([&] { return received.size() >= 2; })) << c.since;
        EXPECT_EQ(received[0].payload, (Json{{"type", "first"}, {"n", 1}})) << c.since;
        EXPECT_EQ(received[1].type, "second") << c.since;
        QList<QString> since;
        for (const auto &request : sidecar.requestsTo(QStringLiteral("/events")))
            since.append(request.queryValue(QStringLiteral("since")).value_or(QStringLiteral("-")));
        EXPECT_EQ(since, (QList<QString>{"-", QString::fromLatin1(c.since)}));
        runTask(bus->dispose());
        subscription.cancel();
    }
}

TEST_F(EventBusTest, AnEventThatStaysUnreadableIsSkippedAfterOneReplay)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "a"}});
    for (const QByteArray &broken : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray(R"({"type":4})")})
        server.pushEventData(broken);
    server.pushEvent(Json{{"type", "b"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2 && bus->lastEventId() == 5; }));
    drainEvents();
    EXPECT_EQ(received[1].type, "b");
    // One replay per broken event, then never again.
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", "1", "2", "3"}));
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnIdTheArithmeticCannotHoldCountsAsNoId)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.sendToEventStreams("id: 9223372036854775807\ndata: {\"type\":\"huge\"}\n\n"
                              "id: 7\ndata: {\"type\":\"seven\"}\n\n"
                              "id: 8\ndata: {\"type\":\"eight\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0].type, "huge");
    EXPECT_EQ(bus->lastEventId(), 8);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).size(), 1);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnEventLargerThanTheLimitEndsTheConnectionBeforeItIsHeld)
{
    auto t = timings();
    t.maxEventSize = 4000;
    auto bus = startBus(t);
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "small"}, {"text", std::string(3000, 'x')}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    // Data lines that together pass the limit, then a line that never ends.
    const QByteArray line = "data: " + QByteArray(2500, 'y') + "\n";
    server.sendToEventStreams(line + line);
    ASSERT_TRUE(waitForConnections(2));
    server.sendToEventStreams("data: " + QByteArray(5000, 'z'));
    ASSERT_TRUE(waitForConnections(3));
    server.pushEvent(Json{{"type", "after"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[1].type, "after");
    runTask(bus->dispose());
}

TEST_F(EventBusTest, ALineOverTheLineLimitIsDroppedAndTheStreamGoesOn)
{
    auto t = timings();
    t.maxLineSize = 2000;
    auto bus = startBus(t);
    ASSERT_TRUE(waitForConnections(1));
    // An event whose data line is far too long, sent in pieces: it is
    // dropped as it streams and its event with it; the connection stays.
    server.sendToEventStreams("data: {\"type\":\"big\",\"text\":\"");
    for (int piece = 0; piece < 20; ++piece)
        server.sendToEventStreams(QByteArray(1000, 'y'));
    server.sendToEventStreams("\"}\n\ndata: {\"type\":\"after\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].type, "after");
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).size(), 1);
    EXPECT_TRUE(bus->isConnected());
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AnEventOfManyShortLinesPastTheLimitIsDroppedAsItStreamsAndTheStreamGoesOn)
{
    auto t = timings();
    t.maxLineSize = 2000;
    auto bus = startBus(t);
    ASSERT_TRUE(waitForConnections(1));
    // Lines far below the line limit that join into one readable event far
    // above it, sent a few at a time.
    server.sendToEventStreams("data: {\"type\":\"big\",\"parts\":[\n");
    for (int piece = 0; piece < 20; ++piece) {
        QByteArray lines;
        for (int line = 0; line < 5; ++line)
            lines += "data: \"" + QByteArray(100, 'y') + "\",\n";
        server.sendToEventStreams(lines);
    }
    server.sendToEventStreams("data: \"end\"]}\n\ndata: {\"type\":\"after\"}\n\n");
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].type, "after");
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).size(), 1);
    EXPECT_TRUE(bus->isConnected());
    runTask(bus->dispose());
}

TEST_F(EventBusTest, EventsSplitAcrossChunksAndLineEndsAreFramedOnce)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    const QList<QByteArray> pieces = {
        "id: 1\r", "\ndata: {\"type\":", "\"caf\xC3", "\xA9\"}\r", "\n\r", "\n", "id: 2\rdata: {\"type\":\"x\"}\r\r"};
    for (const QByteArray &piece : pieces) {
        server.sendToEventStreams(piece);
        drainEvents(15);
    }
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    drainEvents();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_EQ(received[1].type, "x");
    EXPECT_EQ(bus->lastEventId(), 2);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AReopenWithoutAnEventToResumeAfterSaysSo)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    EXPECT_FALSE(bus->reopenedWithoutResumePoint()) << "the first connection missed nothing";
    // Dropped before any event: the next connection has no since, and the
    // sidecar can neither replay nor reset what came in between.
    server.closeEventStreams();
    ASSERT_TRUE(waitForConnections(2));
    ASSERT_TRUE(waitUntil([&] { return bus->isConnected(); }));
    EXPECT_TRUE(bus->reopenedWithoutResumePoint());
    // With an event delivered, the reopen resumes after it.
    server.pushEvent(Json{{"type", "a"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    server.closeEventStreams();
    ASSERT_TRUE(waitForConnections(3));
    ASSERT_TRUE(waitUntil([&] { return bus->isConnected(); }));
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", "-", "1"}));
    EXPECT_FALSE(bus->reopenedWithoutResumePoint());
    runTask(bus->dispose());
}

TEST_F(EventBusTest, ASilentConnectionStallsAndIsReopened)
{
    auto bus = startBus(timings(150ms));
    // Silence: the connection fails as stalled and a new one opens (which
    // stalls in turn: no wait for it to stay open).
    ASSERT_TRUE(waitUntil([&] { return opened >= 2; }));
    EXPECT_EQ(waits.front(), 500ms); // a failure keeps the current back-off
    runTask(bus->dispose());
}

TEST_F(EventBusTest, KeepAlivesMoreOftenThanTheStallLimitHoldOneConnection)
{
    // The sidecar's keep-alive timer and the bus's stall timer run on one
    // event loop: a process held off the processor for longer than the gap
    // between them finds both due at once, and the stall comes first. So the
    // gap is seconds, which no busy machine holds a process back for, and the
    // watch lasts past the limit.
    const auto stall = 3s;
    auto bus = startBus(timings(stall));
    ASSERT_TRUE(waitForConnections(1));
    server.setKeepAliveInterval(50ms);
    drainEvents(int(std::chrono::milliseconds(stall).count()) + 1000);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(waits.empty());
    runTask(bus->dispose());
}

TEST_F(EventBusTest, RefusedConnectionsBackOffUpToTheCap)
{
    const nuvra_chat::testing::RefusingLoopbackPort refusing;
    ASSERT_TRUE(refusing.isHeld());
    auto bus = startBus(timings(), refusing.url());
    ASSERT_TRUE(waitUntil([&] { return waits.size() >= 7; }));
    const std::vector<std::chrono::milliseconds> expected = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 7), expected);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AStatusFailureIsRetriedWithTheGrowingBackOff)
{
    server.setToken(QStringLiteral("another"));
    auto bus = startBus(timings());
    ASSERT_TRUE(waitUntil([&] { return waits.size() >= 3; }));
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 3), (std::vector{500ms, 1000ms, 2000ms}));
    // The sidecar accepts the token again: the clean end after it resets the back-off.
    server.setToken(QStringLiteral("tok"));
    EXPECT_EQ(waitAfterAWorkingStreamEnds(), 500ms);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AStreamThatAnswersWithGarbageBacksOffLikeAFailure)
{
    // A 200 whose body is no event stream at all, ended cleanly each time.
    server.setReply("GET", QStringLiteral("/events"),
                    {200, "text/event-stream", "<html>not an event stream</html>\n\n", false, {}});
    auto bus = startBus(timings());
    ASSERT_TRUE(waitUntil([&] { return waits.size() >= 4; }));
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 4), (std::vector{500ms, 1000ms, 2000ms, 4000ms}));
    EXPECT_TRUE(received.empty());
    // The sidecar serves its stream again: a working stream's clean end resets it.
    server.clearReplies();
    EXPECT_EQ(waitAfterAWorkingStreamEnds(), 500ms);
    runTask(bus->dispose());
}

TEST_F(EventBusTest, AStreamUnansweredPastItsHeadDeadlineBacksOffAndSaysUpdatesStoppedUntilOneOpens)
{
    // Taken, and never a status line: each try ends at its deadline as a
    // failure, and the bus says updates have stopped.
    server.setReply("GET", QStringLiteral("/events"), nuvra_chat::fake_sidecar::FakeReply{200, {}, {}, true, {}});
    SidecarEventBusTimings t = timings();
    t.headTimeout = 100ms;
    auto bus = startBus(t);
    std::vector<bool> told;
    QObject::connect(bus.get(), &SidecarEventBus::updatesStoppedChanged, &context,
                     [&told](bool stopped) { told.push_back(stopped); });
    ASSERT_TRUE(waitUntil([&] { return waits.size() >= 3; }));
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 3), (std::vector{500ms, 1000ms, 2000ms}));
    EXPECT_TRUE(bus->updatesStopped());
    EXPECT_EQ(told, std::vector<bool>{true});
    // The sidecar answers again: the next connection opens, and what it
    // brings says updates flow again.
    server.clearReplies();
    ASSERT_TRUE(waitForConnections(1));
    ASSERT_TRUE(waitUntil([&] { return !bus->updatesStopped(); }));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    // An open stream that stays quiet past the head deadline is not ended by
    // it. The bus armed that deadline before the stream opened: a timer of
    // the test's, armed after it for longer, comes due after it (due timers
    // fire in the order they came due, however late the loop runs), and the
    // end of a connection reaches the bus through posted events.
    const size_t waitsBefore = waits.size();
    bool pastTheHeadDeadline = false;
    QTimer::singleShot(2 * t.headTimeout, Qt::PreciseTimer, &context,
                       [&pastTheHeadDeadline] { pastTheHeadDeadline = true; });
    ASSERT_TRUE(waitUntil([&] { return pastTheHeadDeadline; }));
    ASSERT_TRUE(nuvra_chat::testing::deliverPostedEvents(2));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(waits.size(), waitsBefore) << "the stream ended";
    EXPECT_TRUE(bus->isConnected());
    runTask(bus->dispose());
}

// However the stream fails, updates are said to have stopped once no stream
// has been open and readable for a while, and said to flow again once one is.
struct StoppedStreamCase {
    const char *name;
    // Replaces the sidecar's stream; none: its own stream, with no keep-alive.
    std::optional<nuvra_chat::fake_sidecar::FakeReply> stream;
};

// Failures name the case.
void PrintTo(const StoppedStreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdatesStoppedTest : public EventBusTest, public ::testing::WithParamInterface<StoppedStreamCase>
{
};

nuvra_chat::fake_sidecar::FakeReply headThenSilence()
{
    nuvra_chat::fake_sidecar::FakeReply reply{200, "text/event-stream", {}, false, {}};
    reply.silentAfterHead = true;
    return reply;
}

TEST_P(UpdatesStoppedTest, AreSaidUntilAStreamBringsSomethingReadable)
{
    if (GetParam().stream)
        server.setReply("GET", QStringLiteral("/events"), *GetParam().stream);
    SidecarEventBusTimings t = timings();
    t.updatesStoppedAfter = 300ms;
    t.quietStreamLimit = 1s;
    auto bus = startBus(t);
    std::vector<bool> told;
    QObject::connect(bus.get(), &SidecarEventBus::updatesStoppedChanged, &context,
                     [&told](bool stopped) { told.push_back(stopped); });
    ASSERT_TRUE(waitUntil([&] { return bus->updatesStopped(); }));

    // A working stream: what it brings says updates flow again.
    server.clearReplies();
    bus->kick();
    ASSERT_TRUE(waitUntil([&] { return !bus->updatesStopped(); }));
    EXPECT_EQ(std::vector(told.begin(), told.begin() + 2), (std::vector<bool>{true, false}));
    runTask(bus->dispose());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatesStoppedTest,
    ::testing::Values(
        StoppedStreamCase{"Unavailable", nuvra_chat::fake_sidecar::FakeReply{503, "application/json", "{}", false, {}}},
        StoppedStreamCase{"HeadThenSilence", headThenSilence()},
        StoppedStreamCase{"Garbage",
                          nuvra_chat::fake_sidecar::FakeReply{
                              200, "text/event-stream", "<html>not an event stream</html>\n\n", false, {}}},
        StoppedStreamCase{"QuietPastTheKeepAlive", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EventBusTest, KickReconnectsWithSinceAndDoesNothingAfterDispose)
{
    auto bus = startBus(timings());
    ASSERT_TRUE(waitForConnections(1));
    server.pushEvent(Json{{"type", "a"}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    bus->kick();
    ASSERT_TRUE(waitForConnections(2));
    EXPECT_EQ(sinceOfEachConnection(), (QList<QString>{"-", "1"}));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms}));

    runTask(bus->dispose());
    EXPECT_TRUE(waitUntil([&] { return server.eventStreamCount() == 0; }));
    bus->kick();
    server.pushEvent(Json{{"type", "late"}});
    drainEvents(100);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/events")).size(), 2);
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(EventBusTest, DestroyingABusWhileItWaitsOrReadsIsSafe)
{
    {
        auto bus = startBus(timings());
        ASSERT_TRUE(waitForConnections(1));
    }
    drainEvents(50);
    {
        const nuvra_chat::testing::RefusingLoopbackPort refusing;
        auto bus = startBus(timings(), refusing.url());
        ASSERT_TRUE(waitUntil([&] { return !waits.empty(); }));
    }
    drainEvents(50);
    SUCCEED();
}

TEST_F(EventBusTest, TheSidecarServesTheBusAndTheAccountStreamAtOnce)
{
    auto bus = startBus(timings());
    nuvra_chat::HttpNuvraChatAuthApi api(QUrl(server.baseUrl()), QStringLiteral("tok"));
    std::vector<nuvra_chat::NuvraChatAuthSnapshot> snapshots;
    const auto watch = api.watchAuth().listen(
        &context, [&](const nuvra_chat::NuvraChatAuthSnapshot &snapshot) { snapshots.push_back(snapshot); });
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 2; }));
    server.pushEvent(Json{{"type", "auth.state"}, {"auth", Json{{"state", "syncing"}, {"can_send", true}}}});
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1 && snapshots.size() == 1; }));
    EXPECT_EQ(received[0].type, "auth.state");
    EXPECT_EQ(snapshots[0].state, "syncing");
    EXPECT_TRUE(snapshots[0].canSend);
    runTask(bus->dispose());
}

} // namespace
