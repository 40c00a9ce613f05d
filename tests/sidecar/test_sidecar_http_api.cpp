// The sidecar's account and data APIs against the fake sidecar over loopback:
// request shapes, reply handling, failure texts, uploads and time limits.
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "nuvra_chat_fake_sidecar_http.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "runtime/nuvra_chat_runtime_http.h"
#include "sidecar_test_helpers.h"
#include "support/nuvra_chat_test_support.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"

#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace std::chrono_literals;
using namespace nuvra_chat;
using fake_sidecar::FakeReply;
using fake_sidecar::FakeSidecarServer;
using fake_sidecar::RecordedRequest;
using nuvra_chat::testing::failureOf;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

// Gives the query's keys in the order they were sent, without sorting them, so a comparison with a
// literal list checks order, presence and absence at once.
// MessageTypesSendTheBoundsInUtcWithMilliseconds relies on this: it expects since ahead of before.
QStringList queryKeys(const RecordedRequest &request)
{
    QStringList keys;
    for (const auto &[key, value] : request.query)
        keys.append(key);
    return keys;
}

Json bodyOf(const RecordedRequest &request)
{
    // The view is given the body's size, so parsing covers exactly the recorded bytes and does not
    // stop at a zero byte. It points into the request's own buffer, which the caller keeps alive
    // for the length of this call.
    return parseJson(std::string_view(request.body.constData(), size_t(request.body.size())));
}

// The same value is stored as id and as jid, so a row behaves alike whichever of the two a reader
// takes. Tests that care about order or activity pass their own time; the others share the
// default.
Json chatRow(const QString &id, const QString &lastMessageAt = QStringLiteral("2026-01-02T10:00:00Z"))
{
    return Json{{"id", toStd(id)}, {"jid", toStd(id)}, {"name", "n"}, {"last_message_at", toStd(lastMessageAt)}};
}

class HttpApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setKeepAliveInterval(0ms);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that has no port.
        ASSERT_TRUE(server.listen());
    }

    // Builds a new client with the given token and limits and destroys the one built before, since
    // the fixture owns just one at a time. A reference from an earlier call dangles after the next
    // call, so a test that needs the same client twice must keep the reference and not call data()
    // again in between. Limits are fixed at construction, which is why a change of timings needs a
    // new call.
    HttpNuvraChatDataApi &data(const QString &token = QStringLiteral("tok"), NuvraChatHttpApiTimings timings = {})
    {
        // The extra path shows that a base URL counts only by its scheme, host and port: a chats
        // request made through this client must arrive at /chats and not below /ignored/path.
        dataApi = std::make_unique<HttpNuvraChatDataApi>(QUrl(server.baseUrl() + "/ignored/path"), token, timings);
        return *dataApi;
    }

    // Works as data() does, with a slot of its own: building an account client leaves the data
    // client alone, but ends the account client built before it.
    HttpNuvraChatAuthApi &auth(const QString &token = QStringLiteral("tok"), NuvraChatHttpApiTimings timings = {})
    {
        authApi = std::make_unique<HttpNuvraChatAuthApi>(QUrl(server.baseUrl()), token, timings);
        return *authApi;
    }

    // Returns a copy, so it stays valid while further requests are recorded. At least one request
    // must have arrived, because last() may not be called on an empty list.
    RecordedRequest lastRequest() const { return server.requests().last(); }

    // Declared ahead of the clients because members are destroyed in reverse order: both clients
    // are gone before the server they may still be connected to. The server accepts the token
    // "tok", which is also the default of data() and auth().
    FakeSidecarServer server{QStringLiteral("tok")};
    std::unique_ptr<HttpNuvraChatDataApi> dataApi;
    std::unique_ptr<HttpNuvraChatAuthApi> authApi;
};

TEST_F(HttpApiTest, TheBearerTokenIsTrimmedAndABlankTokenSendsNoHeader)
{
    server.data().chats = Json::array({chatRow("a@s.whatsapp.net")});
    runTask(data(QStringLiteral("  tok \n")).fetchChats(0));
    EXPECT_EQ(lastRequest().header("authorization"), QByteArray("Bearer tok"));

    // A null token and one of blanks only must behave alike: no header at all, rather than
    // "Bearer" with nothing after it. The two clients word the same refusal differently. The data
    // client passes on the error text in the reply, while the account client names the status.
    for (const QString &blank : {QString(), QStringLiteral("  ")}) {
        EXPECT_EQ(failureOf(data(blank).fetchContacts()), "unauthorized");
        EXPECT_FALSE(lastRequest().header("authorization").has_value());
        EXPECT_EQ(failureOf(auth(blank).fetchAccount()), "Sidecar returned HTTP 401");
        EXPECT_FALSE(lastRequest().header("authorization").has_value());
    }
}

TEST_F(HttpApiTest, ChatsAndContactsSkipNonObjectsAndChatsDropStatusFeedsAndChannels)
{
    // Five rows go in once the number below is added. The status feed has blanks and capitals in
    // its id and the channel has a capitalised suffix, so the filter must trim and ignore case to
    // drop them. Two chats remain, yet unfilteredCount is 5, because it counts what came back
    // before anything was dropped, the non-object included.
    server.data().chats =
        Json::array({chatRow("a@s.whatsapp.net", "2026-01-03T00:00:00Z"), chatRow(" Status@Broadcast "),
                     chatRow("1203@NEWSLETTER"), chatRow("g@g.us", "2026-01-02T00:00:00Z")});
    server.data().chats.push_back(5); // not an object: skipped

    const NuvraChatChatPage page = runTask(data().fetchChatPage(0));
    // A limit of 0 means no limit, and is expressed by leaving the parameter out, not by sending
    // limit=0.
    EXPECT_FALSE(lastRequest().hasQuery(QStringLiteral("limit")));
    EXPECT_EQ(lastRequest().path, "/chats"); // the base URL's own path is replaced
    ASSERT_EQ(page.chats.size(), 2);
    EXPECT_EQ(page.chats[0].id, "a@s.whatsapp.net");
    EXPECT_EQ(page.chats[1].id, "g@g.us");
    EXPECT_EQ(page.unfilteredCount, 5);

    // The row has a jid and no id, so the contact's id must come from the jid. The string beside
    // it is skipped without failing the list.
    server.data().contacts = Json::array({Json{{"jid", "p@s.whatsapp.net"}, {"push_name", "P"}}, "x"});
    const QList<NuvraChatContact> contacts = runTask(data().fetchContacts());
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(contacts[0].id, "p@s.whatsapp.net");
    EXPECT_EQ(contacts[0].pushName, "P");

    // The limit is applied to the sidecar's rows before the client drops any. Of the two rows that
    // a limit of 2 lets through one is dropped, so a single chat is left even though a second real
    // one exists. A caller therefore cannot take a short list as the end of the chats.
    const QList<NuvraChatChat> limited = runTask(data().fetchChats(2));
    EXPECT_EQ(lastRequest().queryValue(QStringLiteral("limit")), "2");
    EXPECT_EQ(limited.size(), 1);
}

TEST_F(HttpApiTest, MessagesUseOneEncodedSegmentForTheChatIdAndTrimmedOptionalFilters)
{
    // The id holds characters that have a meaning in a URL: a slash would split the segment, a
    // question mark or hash would end the path, and a percent sign would start an escape. Each
    // must be encoded so that the decoded path still has exactly three segments.
    const QString oddId = QStringLiteral("a/b c+d?e#f%g@g.us");
    server.data().chats = Json::array({chatRow(oddId)});
    server.data().messages.insert(oddId, Json::array({Json{{"id", "m1"}, {"type", "image"}, {"text", "a+b c"}},
                                                      Json{{"id", "m2"}, {"type", "text"}, {"text", "hello"}}}));

    // The null search text leaves q out, and the blanks around the type are trimmed before it is
    // sent. The filter works at the sidecar, so of the two stored messages only m1, the image,
    // comes back.
    QList<NuvraChatMessage> messages = runTask(data().fetchMessages(oddId, 30, QString(), QStringLiteral(" image ")));
    RecordedRequest request = lastRequest();
    EXPECT_EQ(request.pathSegments(), (QStringList{"chats", oddId, "messages"}));
    EXPECT_EQ(queryKeys(request), (QStringList{"_", "limit", "type"}));
    EXPECT_EQ(request.queryValue(QStringLiteral("limit")), "30");
    EXPECT_EQ(request.queryValue(QStringLiteral("type")), "image");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].id, "m1");

    // "+" and blanks survive the query; every read has a fresh "_".
    const QString firstId = request.queryValue(QStringLiteral("_")).value();
    // Now the other filter is the blank one: a type of blanks is left out like a missing one. Only
    // the outer blanks of the search text go, the one inside stays, and the text matches m1 alone.
    messages = runTask(data().fetchMessages(oddId, 5, QStringLiteral("  a+b c "), QStringLiteral("  ")));
    request = lastRequest();
    EXPECT_EQ(queryKeys(request), (QStringList{"_", "limit", "q"}));
    EXPECT_EQ(request.queryValue(QStringLiteral("q")), "a+b c");
    // Many readers of a query turn a bare plus into a blank, which would change "a+b c" into "a b
    // c". The raw query must hold the plus in its escaped form, so no literal plus may appear, not
    // even as the encoding of a blank.
    EXPECT_FALSE(request.rawQuery.contains('+'));
    EXPECT_NE(request.queryValue(QStringLiteral("_")), firstId);
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(HttpApiTest, MessageTypesSendTheBoundsInUtcWithMilliseconds)
{
    server.data().chats = Json::array({chatRow("c@s.whatsapp.net")});
    // Against bounds of 11:30:00.250Z on 1 March and 08:00Z on 2 March, messages 1 and 2 fall
    // inside and message 3, at noon on the second day, falls outside. That leaves one text and one
    // image, where ignoring the upper bound would count two texts.
    server.data().messages.insert(
        "c@s.whatsapp.net", Json::array({Json{{"id", "1"}, {"type", "text"}, {"timestamp", "2026-03-01T12:00:00Z"}},
                                         Json{{"id", "2"}, {"type", "image"}, {"timestamp", "2026-03-01T13:00:00Z"}},
                                         Json{{"id", "3"}, {"type", "text"}, {"timestamp", "2026-03-02T12:00:00Z"}}}));
    // Local times in Berlin (UTC+1 in March).
    const QDateTime since(QDate(2026, 3, 1), QTime(12, 30, 0, 250), Qt::LocalTime);
    // Both bounds are local times, so the expected strings hold only if the process runs in a zone
    // one hour ahead of UTC on these dates: 12:30:00.250 becomes 11:30:00.250Z and 09:00 becomes
    // 08:00:00.000Z. The milliseconds are written even when they are zero.
    const QDateTime before(QDate(2026, 3, 2), QTime(9, 0), Qt::LocalTime);
    // The arguments run before, search text, since, while the query is written with since ahead of
    // before. Both bounds are date-times, so mixing up their places would compile and ask for an
    // empty span.
    const auto counts = runTask(data().fetchMessageTypes(QStringLiteral("c@s.whatsapp.net"), before, QString(), since));
    const RecordedRequest request = lastRequest();
    EXPECT_EQ(queryKeys(request), (QStringList{"_", "since", "before"}));
    EXPECT_EQ(request.queryValue(QStringLiteral("since")), "2026-03-01T11:30:00.250Z");
    EXPECT_EQ(request.queryValue(QStringLiteral("before")), "2026-03-02T08:00:00.000Z");
    ASSERT_EQ(counts.size(), 2);
    EXPECT_EQ(counts[0], (NuvraChatMessageTypeCount{"text", 1}));
    EXPECT_EQ(counts[1], (NuvraChatMessageTypeCount{"image", 1}));

    // An absent bound leaves its parameter out altogether, so only the trimmed search text and the
    // fresh "_" remain.
    runTask(data().fetchMessageTypes(QStringLiteral("c@s.whatsapp.net"), std::nullopt, QStringLiteral(" x ")));
    EXPECT_EQ(queryKeys(lastRequest()), (QStringList{"_", "q"}));
}

TEST_F(HttpApiTest, DataFailuresCarryTheSidecarsErrorTextOrTheStatus)
{
    // Only a JSON object whose error is a string with something other than blanks in it supplies
    // the text, and that text is trimmed. An empty or blank string, a number, an array, a page of
    // HTML and an empty body all fall back to the status, so the user is never shown raw markup or
    // an empty message.
    const struct {
        QByteArray body;
        QString expected;
    } cases[] = {
        {R"({"error":"  chat is gone \n"})", "chat is gone"},
        {R"({"error":""})", "Sidecar returned HTTP 500"},
        {R"({"error":"   "})", "Sidecar returned HTTP 500"},
        {R"({"error":5})", "Sidecar returned HTTP 500"},
        {R"(["error"])", "Sidecar returned HTTP 500"},
        {"<html>oops</html>", "Sidecar returned HTTP 500"},
        {"", "Sidecar returned HTTP 500"},
    };
    for (const auto &c : cases) {
        // A new canned reply for the same method and path takes the place of the one from the pass
        // before, so each pass reads its own body.
        server.setReply("GET", QStringLiteral("/contacts"), FakeReply{500, "application/json", c.body, false, {}});
        const QString failure = failureOf(data().fetchContacts());
        EXPECT_EQ(failure, c.expected) << c.body.constData();
    }
}

TEST_F(HttpApiTest, RepliesOfTheWrongShapeFailWithTheirOwnText)
{
    server.data().chats = Json::array({chatRow("c@s.whatsapp.net")});
    // The status is 200 in every case, so the only thing that can fail is the body: an object,
    // text that is not JSON, or a number where a list is expected, and a list where a send expects
    // an object.
    const auto reply = [](QByteArray body) { return FakeReply{200, "application/json", body, false, {}}; };
    server.setReply("GET", QStringLiteral("/chats"), reply("{}"));
    server.setReply("GET", QStringLiteral("/contacts"), reply("not json"));
    server.setReply("GET", QStringLiteral("/chats/c@s.whatsapp.net/messages"), reply(R"({"a":1})"));
    server.setReply("GET", QStringLiteral("/chats/c@s.whatsapp.net/message-types"), reply("3"));
    server.setReply("POST", QStringLiteral("/messages/send"), reply("[]"));
    EXPECT_EQ(failureOf(data().fetchChats(0)), "Invalid chats response");
    EXPECT_EQ(failureOf(data().fetchContacts()), "Invalid contacts response");
    EXPECT_EQ(failureOf(data().fetchMessages(QStringLiteral("c@s.whatsapp.net"), 1)), "Invalid messages response");
    EXPECT_EQ(failureOf(data().fetchMessageTypes(QStringLiteral("c@s.whatsapp.net"))),
              "Invalid message types response");
    // A send's answer that cannot be read may follow a message that went.
    EXPECT_EQ(failureOf(data().sendTextMessage(QStringLiteral("c@s.whatsapp.net"), QStringLiteral("x"))),
              NuvraChatSendNotConfirmed().message());
}

TEST_F(HttpApiTest, AccountOperationsReadTheSidecarsRecordsAndReport401AsStatus)
{
    // The two records disagree on the link state. The account record's auth_state, trimmed to
    // "connected", is what the snapshot ends up with, not the qr_waiting of the auth record. The
    // own ids and the device id are trimmed too, and an id that is empty is dropped from the list.
    server.data().auth = Json{{"state", "qr_waiting"}, {"qr_code", "Q"}};
    server.data().account = Json{{"auth_state", " connected "}, {"can_send", "TRUE"}};
    server.data().ownJids = Json::array({" me@s.whatsapp.net ", ""});
    server.data().deviceId = QStringLiteral(" dev ");
    const NuvraChatAccountState account = runTask(auth().fetchAccount());
    EXPECT_EQ(account.authSnapshot.state, "connected");
    EXPECT_EQ(account.ownJids, QStringList{"me@s.whatsapp.net"});
    EXPECT_EQ(account.deviceId, "dev");

    // The state is put back to idle without a code, so the qr_waiting state and the code seen next
    // can only come from the reply to startAuth().
    server.data().auth = Json{{"state", "idle"}};
    const NuvraChatAuthSnapshot started = runTask(auth().startAuth());
    EXPECT_EQ(started.state, "qr_waiting");
    EXPECT_FALSE(started.qrCode.isEmpty());
    EXPECT_EQ(lastRequest().method, "POST");
    EXPECT_TRUE(lastRequest().body.isEmpty());
    EXPECT_EQ(runTask(auth().logout()).state, "logged_out");

    runTask(auth().clearLocalArchive());
    EXPECT_EQ(lastRequest().path, "/local-data/clear");
    EXPECT_EQ(lastRequest().header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(bodyOf(lastRequest()), (Json{{"scope", "archive"}}));

    // The one client is kept by reference for all four calls. Each operation must name the status
    // itself, where the data client would pass on the text of the error reply.
    auto &wrongToken = auth(QStringLiteral("nope"));
    EXPECT_EQ(failureOf(wrongToken.fetchAccount()), "Sidecar returned HTTP 401");
    EXPECT_EQ(failureOf(wrongToken.startAuth()), "Sidecar returned HTTP 401");
    EXPECT_EQ(failureOf(wrongToken.logout()), "Sidecar returned HTTP 401");
    EXPECT_EQ(failureOf(wrongToken.clearLocalArchive()), "Sidecar returned HTTP 401");

    // A reply that is not an object is a type error.
    server.setReply("GET", QStringLiteral("/account"), FakeReply{200, "application/json", "[1]", false, {}});
    EXPECT_THROW(runTask(auth().fetchAccount()), JsonTypeError);
    EXPECT_EQ(auth().runtimeBaseURL(), server.baseUrl());
    EXPECT_FALSE(auth().usesBrowserRuntime());
}

TEST_F(HttpApiTest, ReadMarksSendOneEntryPerTargetAndNothingForNone)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    // With no targets the task completes without a request. Each test has a fresh fixture and so a
    // fresh server, which is why an empty request list proves it.
    runTask(data().markChatRead(QStringLiteral("c@g.us"), {}));
    EXPECT_TRUE(server.requests().isEmpty());

    // The time ends in 999 milliseconds to tell cutting from rounding: 1767225600999 must be sent
    // as 1767225600 seconds, where rounding would give 1767225601. The second target's sender is
    // blank, so its entry has no sender_jid key rather than an empty one.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1767225600999, Qt::UTC);
    runTask(data().markChatRead(QStringLiteral("c@g.us"), {{"m1", " p@s.whatsapp.net ", at}, {"m2", "  ", at}}));
    EXPECT_EQ(lastRequest().path, "/chats/c@g.us/read");
    EXPECT_EQ(bodyOf(lastRequest()),
              (Json{{"messages",
                     Json::array({Json{{"id", "m1"}, {"sender_jid", "p@s.whatsapp.net"}, {"timestamp", 1767225600}},
                                  Json{{"id", "m2"}, {"timestamp", 1767225600}}})}}));
}

TEST_F(HttpApiTest, TextSendsCarryTheReplyFieldsThatAreNotBlank)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    const struct {
        std::optional<NuvraChatReplyReference> reference;
        Json expected;
    } cases[] = {
        {std::nullopt, Json{{"chat_id", "c@g.us"}, {"text", " hi "}, {"origin", "composer"}}},
        {NuvraChatReplyReference{"c@g.us", " ", "", "  ", "", " "},
         Json{{"chat_id", "c@g.us"}, {"text", " hi "}, {"origin", "composer"}}},
        {NuvraChatReplyReference{"c@g.us", " m9 ", "", "", "", ""},
         Json{{"chat_id", "c@g.us"}, {"text", " hi "}, {"origin", "composer"}, {"reply_to_message_id", "m9"}}},
        {NuvraChatReplyReference{"other", "m9", " s@x ", " Sam ", " image ", " look "},
         Json{{"chat_id", "c@g.us"},
              {"text", " hi "},
              {"origin", "composer"},
              {"reply_to_message_id", "m9"},
              {"reply_to_sender_jid", "s@x"},
              {"reply_to_sender_display_name", "Sam"},
              {"reply_to_type", "image"},
              {"reply_to_text", "look"}}},
    };
    for (const auto &c : cases) {
        const NuvraChatSendResult result =
            runTask(data().sendTextMessage(QStringLiteral("c@g.us"), QStringLiteral(" hi "), c.reference));
        EXPECT_EQ(bodyOf(lastRequest()), c.expected);
        // Key order is part of the wire form.
        EXPECT_EQ(lastRequest().body, QByteArray::fromStdString(c.expected.dump()));
        EXPECT_EQ(lastRequest().header("content-type"), QByteArray("application/json"));
        // Both ids are optional in the result, so their presence shows that they were read from
        // the sidecar's answer.
        EXPECT_TRUE(result.ledgerId.has_value());
        EXPECT_TRUE(result.messageId.has_value());
    }
}

// A file of ten chunks, optionally shorter or longer than it says.
NuvraChatUploadFile chunkedFile(int chunks, int chunkSize, qint64 declared)
{
    // The real size is chunks times chunkSize, whatever the declared length says. With 6 chunks of
    // 1000 and a declared 10000 the file ends 4000 bytes early, and with 12 it has 2000 too many.
    NuvraChatUploadFile file;
    file.fileName = QStringLiteral("photo \"one\".jpg");
    file.mimeType = QStringLiteral("image/jpeg");
    file.length = declared;
    file.openRead = [chunks, chunkSize]() -> NuvraChatByteChunkSource {
        // The position lives in a shared counter made afresh by each call of openRead, so opening
        // the file again starts from the first chunk, while copies of one source advance together.
        auto next = std::make_shared<int>(0);
        return [next, chunks, chunkSize]() -> std::optional<QByteArray> {
            // An empty optional marks the end of the file. The counter is not moved here, so
            // asking again gives the end again.
            if (*next >= chunks)
                return std::nullopt;
            // Each chunk is filled with a letter of its own: the first with 'a', the tenth with
            // 'j'. A chunk lost, repeated or out of place therefore shows in the received bytes.
            // The letters last for 26 chunks.
            return QByteArray(chunkSize, char('a' + (*next)++));
        };
    };
    return file;
}

TEST_F(HttpApiTest, MediaSendsStreamTheFileInChunksWithProgressPerChunk)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    std::vector<std::pair<qint64, qint64>> progress;
    const auto onProgress = [&](qint64 sent, qint64 total) { progress.emplace_back(sent, total); };
    const NuvraChatSendResult result = runTask(data().sendMediaMessage(
        QStringLiteral("  look  "), QStringLiteral("c@g.us"), chunkedFile(10, 1000, 10000), QStringLiteral("image"),
        onProgress, NuvraChatReplyReference{"c@g.us", "m1", "", "", "", ""}));
    // The size is asserted first so that a wrong number of calls stops the test before the values
    // are compared. Progress is cumulative: the first call reports 1000 of 10000 and the tenth
    // 10000 of 10000, the total being the declared length and not the size of the multipart body.
    ASSERT_EQ(progress.size(), 10u);
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], (std::pair<qint64, qint64>(qint64(i + 1) * 1000, 10000)));
    EXPECT_TRUE(result.messageId.has_value());

    const RecordedRequest request = lastRequest();
    EXPECT_TRUE(request.header("content-type")->startsWith("multipart/form-data; boundary="));
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer tok"));
    // The boundary is chosen by the client and known only from the request's content type, so the
    // header has to be passed along with the body to take the parts apart.
    const auto parts = fake_sidecar::parseMultipart(*request.header("content-type"), request.body);
    QStringList names;
    for (const auto &part : parts)
        names.append(part.name);
    // The file comes last, so a reader knows the chat, the kind and the reply target before the
    // first byte of the file. Of the reply only the message id was filled in, so the other reply
    // fields have no part. Later tests also take the last part as the file.
    EXPECT_EQ(names, (QStringList{"chat_id", "kind", "origin", "caption", "reply_to_message_id", "file"}));
    EXPECT_EQ(parts[3].body, "look");
    const auto &file = parts.last();
    // A quote in the name cannot end the header parameter, and comes back as it was.
    EXPECT_EQ(file.fileName, QStringLiteral("photo \"one\".jpg"));
    EXPECT_EQ(file.body.size(), 10000);
    EXPECT_EQ(file.body.left(1000), QByteArray(1000, 'a'));
    EXPECT_EQ(file.body.right(1000), QByteArray(1000, 'j'));
    // The part's type is application/octet-stream although the file was given as image/jpeg: what
    // the sidecar learns of the medium here comes from the kind field.
    const auto type =
        std::find_if(file.headers.begin(), file.headers.end(), [](const auto &h) { return h.first == "content-type"; });
    ASSERT_NE(type, file.headers.end());
    EXPECT_EQ(type->second, "application/octet-stream");
}

// What Python's standard multipart reader makes of the file part's name.
QString fileNameAsPythonReadsIt(const RecordedRequest &request)
{
    // The request is written to a file in a directory that is removed on return, so Python must be
    // finished before this function ends. EXPECT is used throughout because the ASSERT macros
    // return without a value and cannot stand in a function that returns a string.
    QTemporaryDir dir;
    QFile raw(dir.filePath(QStringLiteral("request")));
    EXPECT_TRUE(raw.open(QIODevice::WriteOnly));
    // Python's mail parser needs a whole message: the content type first, since it carries the
    // boundary, then an empty line, then the body exactly as it was received.
    raw.write("Content-Type: " + request.header("content-type").value_or(QByteArray()) + "\r\n\r\n" + request.body);
    // Closing flushes the file. Without it the other process could read a request that is cut
    // short.
    raw.close();
    QProcess python;
    // The script picks the first part that has a file name and writes the name as UTF-8 bytes
    // straight to the output buffer, so the locale of the machine cannot change or reject the
    // characters. A python3 has to be found on the search path.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, email.parser, email.policy\n"
                                 "m = email.parser.BytesParser(policy=email.policy.HTTP)"
                                 ".parse(open(sys.argv[1], 'rb'))\n"
                                 "p = [p for p in m.iter_parts() if p.get_filename()][0]\n"
                                 "sys.stdout.buffer.write(p.get_filename().encode('utf-8'))\n"),
                  raw.fileName()});
    EXPECT_TRUE(python.waitForFinished(nuvra_chat::testing::defaultWaitMs));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    return QString::fromUtf8(python.readAllStandardOutput());
}

TEST_F(HttpApiTest, FileNamesWithQuotesBackslashesAndNonAsciiAreReadBackExactly)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    // Each name would break a header if it were copied in as it is: a backslash at the end would
    // escape the closing quote, a quote inside would end the parameter early, and a line break
    // would start a new header line. Two independent readers, the fake sidecar's and Python's,
    // must arrive at the same name.
    const struct {
        QString name;
        QString readBack;
    } cases[] = {
        {QStringLiteral("report\\"), QStringLiteral("report\\")},
        {QStringLiteral("a\"b\\c\".txt"), QStringLiteral("a\"b\\c\".txt")},
        {QStringLiteral("Grüße 名前 ✓.pdf"), QStringLiteral("Grüße 名前 ✓.pdf")},
        // A line break cannot stand in a header: it is left out.
        {QStringLiteral("two\r\nlines.txt"), QStringLiteral("twolines.txt")},
    };
    for (const auto &c : cases) {
        // One chunk of ten bytes with a matching declared length, so the send succeeds and nothing
        // but the name is in question.
        auto file = chunkedFile(1, 10, 10);
        file.fileName = c.name;
        runTask(data().sendMediaMessage({}, QStringLiteral("c@g.us"), file, QStringLiteral("document"),
                                        [](qint64, qint64) {}));
        const RecordedRequest request = lastRequest();
        const auto parts = fake_sidecar::parseMultipart(*request.header("content-type"), request.body);
        ASSERT_FALSE(parts.isEmpty());
        EXPECT_EQ(parts.last().fileName, c.readBack);
        EXPECT_EQ(fileNameAsPythonReadsIt(request), c.readBack);
    }
}

TEST_F(HttpApiTest, LargeChunksArriveWholeAndInOrder)
{
    // A chunk of 70000 bytes is larger than 64 KiB, so it is likely to be passed on in several
    // writes. Progress must still be reported once per chunk, four times in all, and the 280000
    // bytes must come out in the order a, b, c, d.
    server.data().chats = Json::array({chatRow("c@g.us")});
    int calls = 0;
    runTask(data().sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(4, 70000, 280000),
                                    QStringLiteral("video"), [&](qint64, qint64) { ++calls; }));
    EXPECT_EQ(calls, 4);
    const RecordedRequest request = lastRequest();
    const auto parts = fake_sidecar::parseMultipart(*request.header("content-type"), request.body);
    ASSERT_FALSE(parts.isEmpty());
    QByteArray expected;
    for (const char c : {'a', 'b', 'c', 'd'})
        expected += QByteArray(70000, c);
    EXPECT_EQ(parts.last().body, expected);
}

TEST_F(HttpApiTest, AFileThatEndsEarlyOrRunsLongFailsTheSend)
{
    // The declared length is checked both ways. Six chunks stop at 6000 of 10000 bytes; of the
    // twelve, the eleventh would take the total to 11000. The failure says which of the two
    // happened, and in neither case does the fake sidecar list a send.
    server.data().chats = Json::array({chatRow("c@g.us")});
    const auto noProgress = [](qint64, qint64) {};
    EXPECT_THAT(failureOf(data().sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(6, 1000, 10000),
                                                  QStringLiteral("document"), noProgress))
                    .toStdString(),
                ::testing::HasSubstr("ended after 6000 of its 10000 bytes"));
    EXPECT_THAT(failureOf(data().sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(12, 1000, 10000),
                                                  QStringLiteral("document"), noProgress))
                    .toStdString(),
                ::testing::HasSubstr("longer than its declared 10000 bytes"));
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/messages/send")).isEmpty());
}

TEST_F(HttpApiTest, FullHistoryRequestsPostTheDuration)
{
    runTask(data().requestFullHistory(3650));
    EXPECT_EQ(lastRequest().method, "POST");
    EXPECT_EQ(lastRequest().path, "/history/full");
    // The body is compared byte for byte, which pins the duration as a bare number under this one
    // key.
    EXPECT_EQ(lastRequest().body, R"({"duration_days":3650})");
}

TEST_F(HttpApiTest, TransportFailuresNameWhatTheLinkControllerLooksFor)
{
    // The object must outlive both clients, as it is what keeps the port reserved and refusing. If
    // the port could not be held, another program might answer on it, so the test stops there.
    const nuvra_chat::testing::RefusingLoopbackPort refusing;
    ASSERT_TRUE(refusing.isHeld());
    HttpNuvraChatDataApi refusedData(refusing.url(), QStringLiteral("tok"));
    HttpNuvraChatAuthApi refusedAuth(refusing.url(), QStringLiteral("tok"));
    // Both failures are produced while the list is built, before the loop starts. Each text must
    // contain both words, compared without regard to case.
    for (const QString &failure : {failureOf(refusedData.fetchContacts()), failureOf(refusedAuth.fetchAccount())}) {
        EXPECT_TRUE(failure.toLower().contains("connection refused")) << failure.toStdString();
        EXPECT_TRUE(failure.toLower().contains("socketexception")) << failure.toStdString();
    }

    // A sidecar that takes the request and then says nothing.
    server.setReply("GET", QStringLiteral("/contacts"), FakeReply{200, {}, {}, true, {}});
    server.setReply("GET", QStringLiteral("/account"), FakeReply{200, {}, {}, true, {}});
    // Two different limits end the two silent requests: the contacts read is bounded by the
    // inactivity limit and the account read by a deadline of its own. Both are shortened, as the
    // default of either would hold up the test.
    NuvraChatHttpApiTimings shortTimes;
    shortTimes.transferTimeout = 150ms;
    shortTimes.accountTimeout = 150ms;
    for (const QString &failure : {failureOf(data(QStringLiteral("tok"), shortTimes).fetchContacts()),
                                   failureOf(auth(QStringLiteral("tok"), shortTimes).fetchAccount())}) {
        EXPECT_TRUE(failure.toLower().contains("timeoutexception")) << failure.toStdString();
    }
}

TEST_F(HttpApiTest, NothingCarriesTheTokenToAPortAnotherUsersProgramListensOn)
{
    // The runner's look at the socket tables, played: the sidecar's port is
    // another user's now (a sidecar that died, its port taken).
    NuvraChatSidecarListenerGuard &guard = NuvraChatSidecarListenerGuard::instance();
    const quint16 port = server.port();
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    // Only the fake sidecar's port is called another user's. Any other port asked about still
    // belongs to this user, so the check singles out one origin and does not refuse everything.
    guard.setListenerCheck(
        [port](quint16 asked) { return asked == port ? Listener::AnotherUser : Listener::ThisUser; });
    // The guard is one object for the whole process. The destructor takes the played check out
    // again on every way out, including the early return of a failed ASSERT, so that the next
    // tests do not inherit it.
    struct ResetGuard {
        ~ResetGuard() { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }
    } resetGuard;
    // Declared before the context object, and so destroyed after it. The connection is tied to the
    // context and ends with it, so a late signal cannot write to a list that is gone.
    QList<QUrl> reported;
    QObject context;
    QObject::connect(&guard, &NuvraChatSidecarListenerGuard::foreignListener, &context,
                     [&reported](const QUrl &origin) { reported.append(origin); });

    // A data request, an account read, the account stream and the event
    // bus's stream: each fails as a refused connection, and is reported.
    QStringList failures{failureOf(data().fetchContacts()), failureOf(auth().fetchAccount())};
    bool streamEnded = false;
    const auto watch = auth().watchAuth().listen(
        &context,
        StreamListener<NuvraChatAuthSnapshot>{
            {}, [&](std::exception_ptr e) { failures.append(userFacingMessage(e)); }, [&] { streamEnded = true; }});
    ASSERT_TRUE(waitUntil([&] { return streamEnded; }));
    for (const QString &failure : failures)
        EXPECT_TRUE(failure.toLower().contains("connection refused")) << failure.toStdString();
    // One failure each from the data request, the account read and the account stream. A stream
    // that reported its failure twice, or ended without one, would change the count.
    EXPECT_EQ(failures.size(), 3);

    SidecarEventBus bus(QStringLiteral("tok"), QUrl(server.baseUrl()));
    // The event bus hands its listener no failure here, so the sign of its attempt is one more
    // report from the guard. The count is taken before listening, or a quick report could be
    // missed.
    const qsizetype before = reported.size();
    const auto events = bus.events().listen(&context, [](const SidecarEvent &) {});
    ASSERT_TRUE(waitUntil([&] { return reported.size() > before; }));
    EXPECT_FALSE(bus.isConnected());
    runTask(bus.dispose());

    EXPECT_TRUE(server.requests().isEmpty()) << "the token went out";
    EXPECT_EQ(server.eventStreamCount(), 0);
    // Each report names the bare origin. This holds for the data client too, whose base URL was
    // given an extra path.
    for (const QUrl &origin : reported)
        EXPECT_EQ(origin, QUrl(server.baseUrl()));

    // While the look finds nobody on the port, nothing goes either (a program
    // could bind it before the connection is made), and nothing is reported.
    guard.setListenerCheck([](quint16) { return Listener::Nobody; });
    // The count is taken before the request, so any report that this request caused would show as
    // a difference.
    const qsizetype reportedBefore = reported.size();
    const QString unheard = failureOf(data().fetchContacts());
    EXPECT_TRUE(unheard.toLower().contains("connection refused")) << unheard.toStdString();
    EXPECT_FALSE(unheard.contains(QStringLiteral("another user"))) << unheard.toStdString();
    EXPECT_EQ(reported.size(), reportedBefore);
    EXPECT_TRUE(server.requests().isEmpty());

    // The port is the user's again: the same request goes out.
    guard.setListenerCheck([](quint16) { return Listener::ThisUser; });
    runTask(data().fetchContacts());
    // Exactly one request arrives in total: those refused earlier were dropped, not kept back and
    // sent once the port was the user's again.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(HttpApiTest, TheTokenGoesToLoopbackAddressesOnly)
{
    // A program that takes connections on every address of the machine:
    // an unspecified address reaches it, so the token must not go there.
    nuvra_chat::testing::RecordingLoopbackListener everywhere(QHostAddress::Any);
    ASSERT_TRUE(everywhere.isListening());
    const quint16 port = everywhere.port();
    // Both spellings of the unspecified address are tried, for IPv4 and IPv6. The IPv6 one needs
    // its brackets, as its colons would otherwise be taken for the start of the port.
    for (const QString &host : {QStringLiteral("0.0.0.0"), QStringLiteral("[::]")}) {
        HttpNuvraChatDataApi unspecified(QUrl(QStringLiteral("http://%1:%2").arg(host).arg(port)),
                                         QStringLiteral("tok"));
        const QString failure = failureOf(unspecified.fetchContacts());
        EXPECT_TRUE(failure.toLower().contains(QLatin1String("connection refused"))) << failure.toStdString();
        EXPECT_TRUE(failure.contains(QLatin1String("loopback"))) << failure.toStdString();
    }
    // A connection may have been made and not yet been taken by the listener, so a count of zero
    // says something only after this has passed.
    ASSERT_TRUE(everywhere.tookEarlierConnections());
    EXPECT_EQ(everywhere.connections, 0);
    EXPECT_TRUE(everywhere.received.isEmpty());
}

TEST_F(HttpApiTest, AnAnswerThatArrivesInPiecesIsReadWholeAndOneCutShortFails)
{
    // A sidecar that sends its answer five bytes at a time, lines cut
    // anywhere, each piece on a later turn of its event loop; then it may
    // close the connection.
    const auto serveInPieces = [](QTcpServer &server, QByteArray answer, bool closeAfter) {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer, closeAfter] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer, closeAfter] {
                // The request may arrive in several reads, and more may follow after the answer
                // has begun. Nothing is sent before the empty line that ends the head is seen, and
                // the property keeps a later read from starting a second answer on the same
                // socket.
                if (socket->property("answered").toBool() || !socket->readAll().contains("\r\n\r\n"))
                    return;
                socket->setProperty("answered", true);
                // The piece at offset 0 is sent after 0 ms, the one at 5 after 1 ms, the one at 10
                // after 2 ms, which keeps them in order. The cut answer below has 27 bytes: its
                // last piece starts at 25, holds two bytes, and is known as the last because 30 is
                // past the end.
                for (qsizetype at = 0; at < answer.size(); at += 5) {
                    const bool last = at + 5 >= answer.size();
                    // The socket is the timer's context, so pieces still waiting are dropped if
                    // the client closes the connection and the socket goes away.
                    QTimer::singleShot(int(at / 5), socket, [socket, piece = answer.mid(at, 5), last, closeAfter] {
                        socket->write(piece);
                        // Flushing hands the piece over now. Left in the socket's buffer, it could
                        // be joined with the next one and the answer would no longer come in
                        // fives.
                        socket->flush();
                        if (last && closeAfter)
                            socket->disconnectFromHost();
                    });
                }
            });
        });
    };
    QTcpServer whole;
    ASSERT_TRUE(whole.listen(QHostAddress::LocalHost));
    // The body is a chunked "[" and "]", an empty list. The server does not close afterwards, so
    // the client must see the end from the chunk of size zero and not from the connection.
    serveInPieces(whole,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "1\r\n[\r\n1\r\n]\r\n0\r\n\r\n",
                  false);
    HttpNuvraChatDataApi wholeApi(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(whole.serverPort())),
                                  QStringLiteral("tok"));
    EXPECT_TRUE(runTask(wholeApi.fetchContacts()).isEmpty());

    // Cut in the middle of its head, then closed: a failure, never a hang.
    QTcpServer cut;
    ASSERT_TRUE(cut.listen(QHostAddress::LocalHost));
    serveInPieces(cut, "HTTP/1.1 200 OK\r\nContent-Le", true);
    HttpNuvraChatDataApi cutApi(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(cut.serverPort())),
                                QStringLiteral("tok"));
    const QString failure = failureOf(cutApi.fetchContacts());
    EXPECT_TRUE(failure.toLower().contains(QLatin1String("socketexception"))) << failure.toStdString();
}

// A reply that ended with a given network error, to read the failure text of each.
class FailedReply : public QNetworkReply
{
public:
    FailedReply(NetworkError error, const QString &text)
    {
        // The error can be set only from within a subclass, as setError is protected in
        // QNetworkReply. That is the reason for this class.
        setError(error, text);
        // The device is opened so that code which reads the body of a failed reply meets an end of
        // data and not a device that was never opened.
        open(QIODevice::ReadOnly);
    }
    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

TEST(HttpTransportErrors, EachKindOfFailureCarriesItsMarkerAndNoQuery)
{
    using Kind = NuvraChatHttpException::Kind;
    // The kind and the marker word are separate: a host that is not found and a remote close share
    // the marker but not the kind. A cancelled operation counts as a timeout here because the
    // caller says so through the flag, as Qt's error code alone does not tell why a request was
    // cancelled.
    const struct {
        QNetworkReply::NetworkError error;
        bool timedOut;
        Kind kind;
        const char *marker;
    } cases[] = {
        {QNetworkReply::ConnectionRefusedError, false, Kind::Refused, "connection refused"},
        {QNetworkReply::HostNotFoundError, false, Kind::Unreachable, "socketexception"},
        {QNetworkReply::TemporaryNetworkFailureError, false, Kind::Unreachable, "socketexception"},
        {QNetworkReply::RemoteHostClosedError, false, Kind::Other, "socketexception"},
        {QNetworkReply::TimeoutError, false, Kind::TimedOut, "timeoutexception"},
        {QNetworkReply::OperationCanceledError, true, Kind::TimedOut, "timeoutexception"},
        {QNetworkReply::ProtocolFailure, false, Kind::Other, "socketexception"},
    };
    for (const auto &c : cases) {
        // Qt's error texts may contain the full address. This one has a query, and none of it may
        // reach the message, which can be shown to the user or logged.
        FailedReply reply(c.error, QStringLiteral("Error for http://127.0.0.1:1/media/x?token=secret"));
        const NuvraChatHttpException failure = NuvraChatHttpClient::transportError(&reply, c.timedOut);
        EXPECT_EQ(failure.kind(), c.kind) << c.error;
        EXPECT_TRUE(failure.message().toLower().contains(QLatin1String(c.marker))) << failure.message().toStdString();
        EXPECT_FALSE(failure.message().contains(QLatin1String("secret"))) << failure.message().toStdString();
    }
}

TEST_F(HttpApiTest, ChatIdsThatWouldChangeThePathAreRefusedBeforeAnyRequest)
{
    // A dot segment is resolved away when a URL is normalised: /chats/../messages would become
    // /messages, and an empty id would leave an empty segment. Each call names the argument at
    // fault, and the empty request list shows that the refusal comes before anything is sent.
    for (const QString &id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        for (const QString &failure :
             {failureOf(data().fetchMessages(id, 5)), failureOf(data().fetchMessageTypes(id)),
              failureOf(data().markChatRead(id, {{"m1", "", QDateTime::currentDateTimeUtc()}}))})
            EXPECT_TRUE(failure.contains(QStringLiteral("chatId"))) << failure.toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
    // The address builder refuses such a segment by itself, so the rule also holds for paths other
    // than those of the chats.
    EXPECT_THROW(nuvraChatSidecarUrl(QUrl(server.baseUrl()), {QStringLiteral("media"), QStringLiteral("..")}),
                 ArgumentError);
}

// A loopback server that answers every request with a head and then one
// byte of body at a time, never finishing.
class DrippingServer : public QObject
{
public:
    explicit DrippingServer(std::chrono::milliseconds interval)
    {
        // EXPECT is used because a constructor cannot contain the ASSERT macros, which return from
        // the function they stand in.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this, interval] {
            // One signal may stand for several waiting connections, so all of them are taken until
            // none is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket, interval] {
                    socket->readAll();
                    // The announced 100000 bytes would take more than half an hour at one byte
                    // every 20 ms, so the reply cannot complete within any limit used here. The
                    // bytes that do arrive are blanks after a bracket, which is valid JSON so far.
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n[");
                    // The timer belongs to the socket and is destroyed with it, so nothing is
                    // written to a connection that is gone.
                    auto *drip = new QTimer(socket);
                    connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
                    drip->start(interval);
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
};

TEST_F(HttpApiTest, EveryRequestHasAnOverallLimitSoADrippedReplyEnds)
{
    DrippingServer dripping(20ms);
    NuvraChatHttpApiTimings times;
    times.transferTimeout = 2s; // never reached: a byte comes every 20 ms
    // Each byte that arrives restarts the inactivity limit, so only a limit on the whole request
    // can end this one. The account read has its own, the rest use the general one, and both are
    // set to 300 ms.
    times.accountTimeout = 300ms;
    times.requestTimeout = 300ms;
    HttpNuvraChatDataApi dripData(dripping.url(), QStringLiteral("tok"), times);
    HttpNuvraChatAuthApi dripAuth(dripping.url(), QStringLiteral("tok"), times);
    // Reads and posts of both clients are covered, since a request started without the overall
    // limit would be kept open by the dripping bytes.
    for (const QString &failure :
         {failureOf(dripData.fetchContacts()), failureOf(dripData.fetchMessages(QStringLiteral("c@g.us"), 5)),
          failureOf(dripData.requestFullHistory(3650)), failureOf(dripAuth.fetchAccount()),
          failureOf(dripAuth.startAuth())})
        EXPECT_TRUE(failure.contains(QStringLiteral("TimeoutException"))) << failure.toStdString();
}

TEST_F(HttpApiTest, RepliesLargerThanTheLimitFailWithoutBeingHeld)
{
    NuvraChatHttpApiTimings times;
    times.maxReplyBytes = 10000;
    // A valid JSON list of 20002 bytes, so nothing but its size can make it fail. It is twice the
    // limit of 10000.
    const QByteArray big = "[" + QByteArray(20000, ' ') + "]";
    server.setReply("GET", QStringLiteral("/contacts"), FakeReply{200, "application/json", big, false, {}});
    server.setReply("GET", QStringLiteral("/account"), FakeReply{200, "application/json", big, false, {}});
    // The exception is caught here, not just its text, because its kind has to be checked as well.
    try {
        runTask(data(QStringLiteral("tok"), times).fetchContacts());
        ADD_FAILURE() << "a reply past the limit must fail";
    } catch (const NuvraChatHttpException &error) {
        EXPECT_EQ(error.kind(), NuvraChatHttpException::Kind::TooLarge);
        EXPECT_EQ(error.message(), "The sidecar's reply is larger than 10000 bytes");
    }
    EXPECT_EQ(failureOf(auth(QStringLiteral("tok"), times).fetchAccount()),
              "The sidecar's reply is larger than 10000 bytes");
    // Within the limit all is as before.
    server.clearReplies();
    // With the canned replies cleared, the fake sidecar answers from its stored data again, and
    // the same limit lets the small list through.
    server.data().contacts = Json::array({Json{{"jid", "p@s.whatsapp.net"}}});
    EXPECT_EQ(runTask(data(QStringLiteral("tok"), times).fetchContacts()).size(), 1);
}

TEST_F(HttpApiTest, ASendWaitsForItsAnswerPastTheInactivityLimitAndATimedOutOneMayStillArrive)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    const QByteArray answer = R"({"ok":true,"ledger_id":"l1","message_id":"m1"})";
    // An inactivity limit that the upload and the reading of the answer
    // stay inside on a busy machine; the answer comes well after it.
    server.setReply("POST", QStringLiteral("/messages/send"),
                    FakeReply{200, "application/json", answer, false, {}, 4s});
    // The answer is held back for 4 s and the inactivity limit is 2 s, so a send that still obeyed
    // that limit while waiting would fail halfway. Both kinds of send have to get through.
    NuvraChatHttpApiTimings times;
    times.transferTimeout = 2s;
    auto &api = data(QStringLiteral("tok"), times);
    EXPECT_EQ(runTask(api.sendTextMessage(QStringLiteral("c@g.us"), QStringLiteral("hi"))).messageId, "m1");
    EXPECT_EQ(runTask(api.sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(3, 1000, 3000),
                                           QStringLiteral("video"), [](qint64, qint64) {}))
                  .messageId,
              "m1");

    // An answer that never comes: not confirmed, the message may have gone.
    // A text send has a bound of its own, far below a media send's.
    server.setReply("POST", QStringLiteral("/messages/send"), FakeReply{200, {}, {}, true, {}});
    // The two answer limits are set far apart so that a mix-up shows: a text send that used the
    // media limit would wait a whole minute instead of 300 ms.
    times.textSendAnswerTimeout = 300ms;
    times.sendAnswerTimeout = 60s;
    auto &textBound = data(QStringLiteral("tok"), times);
    EXPECT_EQ(failureOf(textBound.sendTextMessage(QStringLiteral("c@g.us"), QStringLiteral("hi"))),
              NuvraChatSendNotConfirmed().message());
    times.sendAnswerTimeout = 300ms;
    auto &mediaBound = data(QStringLiteral("tok"), times);
    EXPECT_THROW(runTask(mediaBound.sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(3, 1000, 3000),
                                                     QStringLiteral("video"), [](qint64, qint64) {})),
                 NuvraChatSendNotConfirmed);
}

TEST_F(HttpApiTest, ASendThatEndsWithoutAReadableAnswerAfterItsBodyWentOutIsNotConfirmed)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    NuvraChatHttpApiTimings times;
    times.textSendAnswerTimeout = 300ms;
    times.sendAnswerTimeout = 300ms;
    fake_sidecar::FakeReply closed;
    closed.closeWithoutAnswer = true;
    fake_sidecar::FakeReply cutShort;
    // The first piece stops inside a string and the next is empty, which ends the body. The client
    // gets a good status and the start of an answer, but no id that it could rely on.
    cutShort.bodyPiece = [](qint64 offset, qint64) {
        return offset == 0 ? QByteArray(R"({"ledger_id":"l)") : QByteArray();
    };
    fake_sidecar::FakeReply stalled{200, "application/json", R"({"ledger_id":"l1","message_id":"m1"})", false, {}};
    // The reply is complete and well formed, but only its first ten bytes are sent, so the send is
    // ended by the 300 ms answer limit while it is reading.
    stalled.holdBodyAfter = 10;
    struct Case {
        const char *name;
        fake_sidecar::FakeReply reply;
        bool notConfirmed;
    };
    // What decides is whether the sidecar gave a readable answer. Four cases leave open whether
    // the message went out; the last is a clear no, and must be reported as an ordinary failure
    // with the sidecar's own text.
    const Case cases[] = {
        {"the connection closed after the body", closed, true},
        {"an answer cut short by the close", cutShort, true},
        {"an answer that stalls after its head", stalled, true},
        {"an answer that cannot be read", {200, "application/json", "not json", false, {}}, true},
        {"an answer of failure", {500, "application/json", R"({"error":"phone offline"})", false, {}}, false},
    };
    // Functions are returned and not tasks, since a task stands for a single send and each case
    // needs new ones. They hold the client by reference, so it must not be replaced while they are
    // in use.
    const auto sendsOf = [](HttpNuvraChatDataApi &api) {
        return std::vector<std::function<QCoro::Task<NuvraChatSendResult>()>>{
            [&api] { return api.sendTextMessage(QStringLiteral("c@g.us"), QStringLiteral("hi")); },
            [&api] {
                return api.sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(3, 1000, 3000),
                                            QStringLiteral("video"), [](qint64, qint64) {});
            },
        };
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.setReply("POST", QStringLiteral("/messages/send"), c.reply);
        auto &api = data(QStringLiteral("tok"), times);
        for (const auto &send : sendsOf(api)) {
            // However it ends, a send goes to the sidecar once: another try
            // could send the message twice.
            const qsizetype before = server.requestsTo(QStringLiteral("/messages/send")).size();
            // The check runs when the pass ends, whichever branch was taken. The count before is
            // read ahead of the send, as the requests of earlier cases are still in the list.
            const auto sentOnce = qScopeGuard([&] {
                EXPECT_EQ(server.requestsTo(QStringLiteral("/messages/send")).size(), before + 1);
            });
            try {
                runTask(send());
                ADD_FAILURE() << "the send was confirmed";
            } catch (const NuvraChatSendNotConfirmed &) {
                EXPECT_TRUE(c.notConfirmed) << "a failure was called not confirmed";
            } catch (const std::exception &error) {
                EXPECT_FALSE(c.notConfirmed) << userFacingMessage(error).toStdString();
                EXPECT_EQ(userFacingMessage(error), QStringLiteral("phone offline"));
            }
        }
    }

    // Nothing took the body: a plain failure, which the user may send again.
    QTcpServer gone;
    // Listening and closing again yields a port number that was free a moment ago, so the
    // connection is refused and no byte of the body leaves.
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const QUrl nobody(QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort()));
    gone.close();
    HttpNuvraChatDataApi unreachable(nobody, QStringLiteral("tok"), times);
    for (const auto &send : sendsOf(unreachable))
        EXPECT_THROW(runTask(send()), NuvraChatHttpException);
}

TEST_F(HttpApiTest, SendsWaitingOnASidecarFoundSilentFailAtOnceAndOnlyOwnDeadlinesAreReported)
{
    server.data().chats = Json::array({chatRow("c@g.us")});
    server.setReply("POST", QStringLiteral("/messages/send"), FakeReply{200, {}, {}, true, {}});
    // An answer limit that a send cut short never reaches.
    NuvraChatHttpApiTimings patient;
    patient.sendAnswerTimeout = 60s;
    patient.textSendAnswerTimeout = 60s;
    auto &api = data(QStringLiteral("tok"), patient);
    int ownDeadlines = 0;
    QObject::connect(&api, &HttpNuvraChatDataApi::requestTimedOut, &api, [&] { ++ownDeadlines; });
    // The sidecar is found silent, again and again, while the messages go out.
    QTimer silent;
    // The call comes every 20 ms, so it also strikes while a send is still connecting or
    // uploading. Such a call must leave the send alone; only one that waits for its answer is
    // ended, and then with the unconfirmed failure.
    silent.callOnTimeout(&api, [&api] { api.failSendsAwaitingAnswer(); });
    silent.start(20ms);
    const QString failures[] = {
        failureOf(api.sendTextMessage(QStringLiteral("c@g.us"), QStringLiteral("hi"))),
        failureOf(api.sendMediaMessage({}, QStringLiteral("c@g.us"), chunkedFile(3, 1000, 3000),
                                       QStringLiteral("video"), [](qint64, qint64) {})),
    };
    // Stopped before the client is replaced further down, since the timer's callback refers to
    // this one.
    silent.stop();
    for (const QString &failure : failures)
        EXPECT_EQ(failure, NuvraChatSendNotConfirmed().message());
    // Both sends were ended from outside and not by a limit of their own, so the signal must stay
    // silent. Otherwise finding the sidecar silent would itself count as new evidence of silence.
    EXPECT_EQ(ownDeadlines, 0);

    // A read that passes a deadline of its own is reported: the whole
    // exchange's, or the inactivity limit of its connection.
    server.setReply("GET", QStringLiteral("/contacts"), FakeReply{200, {}, {}, true, {}});
    NuvraChatHttpApiTimings wholeExchange;
    wholeExchange.requestTimeout = 200ms;
    NuvraChatHttpApiTimings noByteMoving;
    noByteMoving.transferTimeout = 200ms;
    // Each set shortens one limit and leaves the other at its default, so each of the two
    // deadlines is shown to report by itself. The signal is connected anew in every pass because
    // every pass has a new client.
    for (const NuvraChatHttpApiTimings &times : {wholeExchange, noByteMoving}) {
        ownDeadlines = 0;
        auto &impatient = data(QStringLiteral("tok"), times);
        QObject::connect(&impatient, &HttpNuvraChatDataApi::requestTimedOut, &impatient, [&] { ++ownDeadlines; });
        EXPECT_TRUE(failureOf(impatient.fetchContacts()).contains(QStringLiteral("TimeoutException")));
        // Exactly one report per request, even though the timeout both ends the exchange and fails
        // the task.
        EXPECT_EQ(ownDeadlines, 1);
    }
}

TEST_F(HttpApiTest, TheAccountReadHasADeadlineOfItsOwnBesideTheInactivityLimit)
{
    server.setReply("GET", QStringLiteral("/account"), FakeReply{200, {}, {}, true, {}});
    NuvraChatHttpApiTimings times; // inactivity limit left at 30 s
    times.accountTimeout = 200ms;
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(failureOf(auth(QStringLiteral("tok"), times).fetchAccount()).contains("TimeoutException"));
    // The bound lies well above 200 ms to allow for a slow machine and well below 30 s, so passing
    // it shows which of the two limits ended the read.
    EXPECT_LT(elapsed.elapsed(), 5000);
}

TEST_F(HttpApiTest, ClosingAnApiAbortsItsOpenRequests)
{
    server.setReply("GET", QStringLiteral("/contacts"), FakeReply{200, {}, {}, true, {}});
    auto &api = data();
    // The timer fires from the event loop that runTask() keeps running, by which time the request
    // is open and held without an answer.
    QTimer::singleShot(50, &api, [&api] { api.close(); });
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        runTask(api.fetchContacts());
        ADD_FAILURE() << "a closed client must fail its requests";
    } catch (const NuvraChatHttpException &error) {
        EXPECT_EQ(error.kind(), NuvraChatHttpException::Kind::Closed);
    }
    EXPECT_LT(elapsed.elapsed(), 5000);
    // Closing is final: a request made afterwards fails too, instead of opening a new connection.
    EXPECT_THROW(runTask(api.fetchContacts()), NuvraChatHttpException);

    // Releasing the API while a request is open ends it as well.
    auto pending = data().fetchContacts();
    // The client is destroyed while its task is still suspended, so the task has to end with a
    // failure without touching the object it was started from.
    QTimer::singleShot(50, [this] { dataApi.reset(); });
    EXPECT_THROW(runTask(std::move(pending)), NuvraChatHttpException);
}

TEST_F(HttpApiTest, TheAccountStreamJoinsDataLinesAndEndsWithTheFailure)
{
    std::vector<NuvraChatAuthSnapshot> snapshots;
    QStringList errors;
    bool done = false;
    QObject context;
    const auto watch = auth().watchAuth().listen(
        &context, StreamListener<NuvraChatAuthSnapshot>{
                      [&](const NuvraChatAuthSnapshot &s) { snapshots.push_back(s); },
                      [&](std::exception_ptr e) { errors.append(userFacingMessage(e)); }, [&] { done = true; }});
    // Events go only to streams that are open at the time, so sending before the server has seen
    // the connection would lose them.
    ASSERT_TRUE(waitUntil([&] { return server.eventStreamCount() == 1; }));
    EXPECT_FALSE(server.requestsTo(QStringLiteral("/events")).last().hasQuery(QStringLiteral("since")));
    // The first event is spread over two data lines, which form one JSON text only when joined.
    // The second has no auth member and gives no snapshot, and the third has no type and still
    // gives one: two snapshots from three events.
    server.sendToEventStreams("data: {\"type\":\"auth.state\",\n"
                              "data: \"auth\":{\"state\":\"pairing\"}}\n\n"
                              "data: {\"type\":\"message\"}\n\n"
                              "data: {\"auth\":{\"state\":\"connected\",\"can_send\":true}}\n\n");
    ASSERT_TRUE(waitUntil([&] { return snapshots.size() == 2; }));
    EXPECT_EQ(snapshots[0].state, "pairing");
    EXPECT_EQ(snapshots[1].state, "connected");
    // Only a member of the event itself says the link state, named as such
    // or with escapes; the word in a message's text or a member deeper in
    // says nothing.
    server.sendToEventStreams("data: {\"type\":\"history_message\",\"message\":{\"text\":\"auth \\\"auth\\\"\"}}\n\n"
                              "data: {\"type\":\"message\",\"message\":{\"auth\":{\"state\":\"pairing\"}}}\n\n"
                              "data: {\"\\u0061uth\":{\"state\":\"syncing\"}}\n\n"
                              "data: {\"type\":\"history_message\",\"message\":{\"text\":\"caf\\u00e9\"}}\n\n"
                              "data: {\"auth\":{\"state\":\"connected\"}}\n\n");
    // Events are handled in order, so the closing "connected" marks the point where all five have
    // been read. Had the message events given snapshots, "syncing" would not be the third.
    ASSERT_TRUE(waitUntil([&] { return snapshots.size() == 4; }));
    EXPECT_EQ(snapshots[2].state, "syncing");
    EXPECT_EQ(snapshots[3].state, "connected");
    EXPECT_FALSE(done);
    // A broken event ends the stream, whether or not it names the member.
    server.sendToEventStreams("data: {broken\n\n");
    // The error is delivered and then the end, so waiting for the end makes the count of errors
    // final.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(errors.size(), 1);

    // A refused token ends the stream with the status text.
    done = false;
    // Both are reset because the new stream reports into the same variables; without it the wait
    // below would be over at once.
    errors.clear();
    const auto refused =
        auth(QStringLiteral("nope"))
            .watchAuth()
            .listen(&context,
                    StreamListener<NuvraChatAuthSnapshot>{
                        {}, [&](std::exception_ptr e) { errors.append(userFacingMessage(e)); }, [&] { done = true; }});
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(errors, QStringList{"Sidecar returned HTTP 401"});
}

} // namespace
