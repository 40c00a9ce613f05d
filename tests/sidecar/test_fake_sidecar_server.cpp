// The fake sidecar's own behaviour that tests and the demo rely on: its data
// set, the events its API produces, and its media.
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "support/nuvra_chat_test_support.h"

#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using namespace nuvra_chat;
using fake_sidecar::FakeSidecarData;
using fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

// Checks the fake sidecar first as plain data, then as a running server. One test turns a small
// JSON data set into FakeSidecarData at a fixed time and inspects the result. The others share a
// fixture that loads the same set into a server, points the HTTP data and auth clients and an
// event bus at it, and collects what the bus hands on in one vector. The send and link tests call
// a client, then wait for that vector to reach the next count, so the event stream has to be open
// before a test body starts.
const QDateTime start(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// The messages stand out of time order (two hours, over a day, then thirty seconds old), so the
// order a test reads back comes from sorting and not from the input. Tests rely on the ids, the 40
// by 30 picture and the file name "a.pdf"; change them together.
Json smallSet()
{
    return parseJson(std::string_view(R"({
      "own_jids": ["me@s.whatsapp.net"],
      "contacts": [{"id": "a@s.whatsapp.net", "jid": "a@s.whatsapp.net", "push_name": "A", "avatar": {"hue": 10}}],
      "chats": [{
        "id": "a@s.whatsapp.net", "jid": "a@s.whatsapp.net", "name": "A",
        "messages": [
          {"id": "m1", "sender_jid": "a@s.whatsapp.net", "timestamp": "now-2h", "direction": "incoming", "type": "text", "text": "older"},
          {"id": "m2", "sender_jid": "a@s.whatsapp.net", "timestamp": "now-1d3h5m", "direction": "incoming", "type": "image",
           "media": {"kind": "image", "caption": "pic"}, "file": {"generate": "picture", "width": 40, "height": 30, "hue": 5}},
          {"id": "m3", "sender_jid": "me@s.whatsapp.net", "timestamp": "now-30s", "direction": "outgoing", "type": "document",
           "media": {"file_name": "a.pdf"}, "file": {"generate": "pdf", "title": "T", "lines": ["x"]}}
        ]}]
    })"));
}

TEST(FakeSidecarDataSet, ResolvesRelativeTimesMakesMediaAndOrdersMessagesNewestFirst)
{
    // A fixed time makes the relative stamps exact: "now-30s" from 12:00:00 gives 11:59:30, and
    // "now-1d3h5m" gives 08:55 on the day before.
    const FakeSidecarData data = FakeSidecarData::fromDataSet(smallSet(), start);
    const Json &messages = data.messages.value("a@s.whatsapp.net");
    ASSERT_EQ(messages.size(), 3u);
    // Newest first puts m3 at index 0, m1 at 1 and the picture m2 at 2, which is why the picture
    // is read from index 2 below.
    EXPECT_EQ(messages[0]["id"], "m3");
    EXPECT_EQ(messages[0]["timestamp"], "2026-05-01T11:59:30.000Z");
    EXPECT_EQ(messages[2]["timestamp"], "2026-04-30T08:55:00.000Z");
    EXPECT_EQ(messages[0]["chat_id"], "a@s.whatsapp.net");
    // The chat's last message time comes from its newest message.
    EXPECT_EQ(data.chats[0]["last_message_at"], "2026-05-01T11:59:30.000Z");

    // The media object travels as text, completed by what was made.
    const Json image = parseJson(toQString(messages[2]["media_json"].get<std::string>()));
    // The caption comes from the data set, while the width, the thumbnail flag and the length are
    // filled in from the generated picture.
    EXPECT_EQ(image["caption"], "pic");
    EXPECT_EQ(image["width"], 40);
    EXPECT_EQ(image["has_thumbnail"], true);
    const fake_sidecar::FakeMedia &picture = data.media["m2"];
    EXPECT_EQ(image["file_length"], picture.bytes.size());
    EXPECT_EQ(QImage::fromData(picture.bytes).size(), QSize(40, 30));
    EXPECT_FALSE(QImage::fromData(picture.thumbnail).isNull());
    EXPECT_TRUE(data.media["m3"].bytes.startsWith("%PDF-"));
    EXPECT_TRUE(data.avatars.contains("a@s.whatsapp.net"));
    // Messages are kept apart under the chat's id, so the chat record itself must not carry them
    // as well.
    EXPECT_FALSE(data.chats[0].contains("messages"));

    // Malformed sets are refused with an exception: here a top level that is an array, then a chat
    // that has no id.
    EXPECT_THROW(FakeSidecarData::fromDataSet(Json::array(), start), FormatError);
    EXPECT_THROW(FakeSidecarData::fromDataSet(Json{{"chats", Json::array({Json{{"name", "no id"}}})}}, start),
                 FormatError);
}

class FakeServerTest : public ::testing::Test
{
protected:
    // The data and the keep-alive setting are in place before the server listens, and the clients
    // come after it because they copy the port from the base address. The final wait matters: a
    // bus that has had no event yet connects without a resume point, so an event sent before its
    // stream opened would be missed and the counts in the tests would never be reached.
    void SetUp() override
    {
        server.data() = FakeSidecarData::fromDataSet(smallSet(), QDateTime::currentDateTimeUtc());
        server.setKeepAliveInterval(0ms);
        ASSERT_TRUE(server.listen());
        // Made once the port is known.
        const QUrl base(server.baseUrl());
        bus = std::make_unique<SidecarEventBus>(QStringLiteral("tok"), base);
        data = std::make_unique<HttpNuvraChatDataApi>(base, QStringLiteral("tok"));
        auth = std::make_unique<HttpNuvraChatAuthApi>(base, QStringLiteral("tok"));
        subscription = bus->events().listen(&context, [this](const SidecarEvent &e) { events.push_back(e); });
        ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    }
    // Runs the bus's asynchronous shutdown to its end while the server and the other members still
    // exist.
    void TearDown() override { runTask(bus->dispose()); }

    QStringList eventTypes() const
    {
        QStringList types;
        for (const SidecarEvent &event : events)
            types.append(event.type);
        return types;
    }

    // Declared first and so destroyed last, after the bus and the clients that talk to it.
    FakeSidecarServer server{QStringLiteral("tok")};
    QObject context;
    std::unique_ptr<SidecarEventBus> bus;
    std::unique_ptr<HttpNuvraChatDataApi> data;
    std::unique_ptr<HttpNuvraChatAuthApi> auth;
    std::vector<SidecarEvent> events;
    // Declared last and so destroyed first, before the vector its listener appends to.
    Subscription subscription;
};

TEST_F(FakeServerTest, SendsAndReadMarksShowUpAsMessagesAndEvents)
{
    const NuvraChatSendResult sent =
        runTask(data->sendTextMessage(QStringLiteral("a@s.whatsapp.net"), QStringLiteral("hello")));
    // A limit of 1 returns the newest message, which has to be the one just sent.
    const QList<NuvraChatMessage> messages = runTask(data->fetchMessages(QStringLiteral("a@s.whatsapp.net"), 1));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].id, sent.messageId.value());
    EXPECT_EQ(messages[0].direction, "outgoing");
    // The count runs on through the whole test: 2 after the send, 3 after the read mark, 4 after
    // the live message. The indexes into the vector below depend on that.
    ASSERT_TRUE(waitUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(eventTypes(), (QStringList{"message", "send.sent"}));
    EXPECT_EQ(events[1].payload["ledger_id"], toStd(sent.ledgerId.value()));

    runTask(data->markChatRead(QStringLiteral("a@s.whatsapp.net"), {{"m1", "", QDateTime::currentDateTimeUtc()}}));
    ASSERT_TRUE(waitUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events[2].type, "chat_read");

    EXPECT_TRUE(server.receiveLiveMessage());
    ASSERT_TRUE(waitUntil([&] { return events.size() == 4; }));
    EXPECT_EQ(events[3].payload["message"]["direction"], "incoming");
    // The data set has a single chat, so the sender of the live message is known beforehand.
    EXPECT_EQ(events[3].payload["message"]["sender_jid"], "a@s.whatsapp.net");
    EXPECT_EQ(runTask(data->fetchMessages(QStringLiteral("a@s.whatsapp.net"), 1))[0].text,
              toQString(events[3].payload["message"]["text"].get<std::string>()));

    // A later start of the sidecar names what it makes afresh: the app keeps
    // messages across starts, so no id may repeat an earlier start's.
    FakeSidecarServer later(QStringLiteral("tok"));
    later.data() = FakeSidecarData::fromDataSet(smallSet(), QDateTime::currentDateTimeUtc());
    later.setKeepAliveInterval(0ms);
    ASSERT_TRUE(later.listen());
    HttpNuvraChatDataApi laterData(QUrl(later.baseUrl()), QStringLiteral("tok"));
    // The same first send on a server with the same data: ids built from a counter alone would
    // come out equal here.
    const NuvraChatSendResult again =
        runTask(laterData.sendTextMessage(QStringLiteral("a@s.whatsapp.net"), QStringLiteral("hello")));
    EXPECT_NE(again.messageId, sent.messageId);
    EXPECT_NE(again.ledgerId, sent.ledgerId);
    EXPECT_TRUE(later.receiveLiveMessage());
    // Index 0 is the newest message, the live one that the second server has just taken in.
    EXPECT_NE(later.data().messages.value("a@s.whatsapp.net")[0]["id"], events[3].payload["message"]["id"]);
}

TEST_F(FakeServerTest, LinkChangesAndClearingTheArchiveAreAnnounced)
{
    runTask(auth->logout());
    EXPECT_FALSE(runTask(auth->fetchAccount()).authSnapshot.isConnected());
    const NuvraChatAuthSnapshot started = runTask(auth->startAuth());
    EXPECT_EQ(started.state, "qr_waiting");
    runTask(auth->clearLocalArchive());
    EXPECT_TRUE(runTask(data->fetchChats(0)).isEmpty());
    // Five calls but three events: logging out, starting the link and clearing the archive each
    // announce themselves, while fetching the account and the chats adds nothing.
    ASSERT_TRUE(waitUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(eventTypes(), (QStringList{"logged_out", "auth.state", "sync.reset"}));
    EXPECT_EQ(events[2].payload["reason"], "archive_cleared");
}

TEST_F(FakeServerTest, MediaAddressesTakeTheTokenInTheQuery)
{
    QNetworkAccessManager manager;
    // Sends a plain GET without an authorization header, so the query is the one place a token can
    // come from. Returns the status and the Content-Disposition header.
    const auto get = [&](const QString &pathAndQuery) {
        QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(server.baseUrl() + pathAndQuery)));
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        // Deletion waits for the event loop, so the reply can still be read in the return
        // statement below.
        reply->deleteLater();
        return std::make_pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                              reply->rawHeader("Content-Disposition"));
    };
    EXPECT_EQ(get("/media/m2?token=tok").first, 200);
    EXPECT_EQ(get("/media/m2/thumbnail?token=tok").first, 200);
    // The download name is the "file_name" given for m3 in the data set.
    EXPECT_EQ(get("/media/m3?download=1&token=tok"), std::make_pair(200, QByteArray("attachment; filename=\"a.pdf\"")));
    EXPECT_EQ(get("/media/m2?token=wrong").first, 401);
    EXPECT_EQ(get("/media/m2").first, 401);
    EXPECT_EQ(get("/media/unknown?token=tok").first, 404);
    EXPECT_EQ(get("/contacts/avatar?jid=a%40s.whatsapp.net&token=tok").first, 200);
    // Only media and avatars take the token in the query.
    EXPECT_EQ(get("/chats?token=tok").first, 401);
}

} // namespace
