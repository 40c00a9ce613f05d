// The data controller without a cache: it reads the fake sidecar's data API
// itself.

#include "controller_test_fixture.h"

#include <gmock/gmock.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_data_controller_remote
{
using namespace nuvra_chat;
using nuvra_chat::testing::anna;
using nuvra_chat::testing::ben;
using nuvra_chat::testing::chatJson;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::messageJson;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::testTime;

namespace
{

// Takes the message by value, so the caller's copy stays as it was and a message can be retyped
// inside an initializer list, as SetUp does for a2.
Json typed(Json message, const char *type)
{
    message["type"] = type;
    return message;
}

// Sets direction and key_from_me together, so that the two fields of an own message agree
// whichever of them is read.
Json outgoing(Json message)
{
    message["direction"] = "outgoing";
    message["key_from_me"] = true;
    return message;
}

// Gives each test the same start: two ordinary chats, the status feed and one contact. A test that
// needs other data changes the server's data before the reload that has to see it.
class DataControllerRemote : public nuvra_chat::testing::ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // The times decide the order the tests expect. Anna at 30 comes before Ben at 20, and
        // status@broadcast at 40 would head the list if it were not left out.
        serveChats({chatJson(anna, 30, "Anna"), chatJson(ben, 20, "Ben"), chatJson("status@broadcast", 40)},
                   {messageJson("a1", anna, 10, "cat"), typed(messageJson("a2", anna, 20), "image"),
                    messageJson("a3", anna, 30, "dog"), messageJson("b1", ben, 20)});
        server.data().contacts = Json::array({Json{{"id", "anna@s.whatsapp.net"},
                                                   {"account_id", "default"},
                                                   {"jid", "anna@s.whatsapp.net"},
                                                   {"push_name", "Anna P"}}});
    }
};

TEST_F(DataControllerRemote, ReloadListsChatsSelectsTheNewestAndLoadsItsMessages)
{
    auto &c = makeController();
    runTask(c.reload());
    EXPECT_EQ(chatIds(), (QStringList{anna, ben})) << "the status feed stays out";
    EXPECT_TRUE(c.hasLoadedChats());
    EXPECT_FALSE(c.isLoadingChats());
    // Nothing has been selected before, so reload picks the first chat of the list, which is
    // Anna's as 30 is later than 20.
    EXPECT_EQ(c.selectedChatId(), anna);
    // Messages are held newest first: a3 at 30, a2 at 20, a1 at 10. Code that wants reading order
    // has to reverse them.
    EXPECT_EQ(messageIds(), (QStringList{"a3", "a2", "a1"}));
    EXPECT_EQ(c.messageCount(), 3);
    EXPECT_FALSE(c.isLoadingMessages());
    EXPECT_TRUE(c.messages()->first().senderAvatarUrl.contains("/contacts/avatar?jid=anna"));
    EXPECT_EQ(server.requestsTo("/chats").first().queryValue("limit"), "80");
    // Contacts are polled for, as the end of the reload task does not mean that they have arrived.
    ASSERT_TRUE(eventually([&] { return c.contactsByJID()->contains(anna); }));
    EXPECT_EQ(c.contacts()->size(), 1);

    // Selecting another chat loads it; paging asks for a larger window.
    runTask(c.selectChat(c.chats()->at(1)));
    EXPECT_EQ(messageIds(), QStringList{"b1"});
    runTask(c.ensureMessageWindowLimit(30));
    // Selecting Ben's chat has already asked for its messages, so the last request is the one that
    // shows the new limit.
    EXPECT_EQ(server.requestsTo("/chats/" + ben + "/messages").last().queryValue("limit"), "30");
}

// Goes through three reloads on one controller: an empty list, a list with Anna, then a failure.
// An empty answer is a result and counts as loaded, while a failed one sets the error and leaves
// the list and the selection alone.
TEST_F(DataControllerRemote, AnEmptyListStillCountsAsLoadedAndAFailureKeepsTheLastOne)
{
    auto &c = makeController();
    server.data().chats = Json::array();
    runTask(c.reload());
    EXPECT_TRUE(c.hasLoadedChats());
    EXPECT_EQ(c.selectedChatId(), std::nullopt);

    serveChats({chatJson(anna, 30, "Anna")}, {messageJson("a1", anna, 10)});
    runTask(c.reload());
    ASSERT_EQ(chatIds(), QStringList{anna});

    // The text of the reply's "error" field, not the status 500, is what chatsError has to give
    // back.
    server.setReply("GET", "/chats",
                    fake_sidecar::FakeReply{500, "application/json", R"({"error":"boom"})", false, {}});
    // Taken before the log is cleared and used only in the failure text of the check below, to
    // tell how many message requests came earlier.
    const int messageRequests = int(server.requestsTo("/chats/" + anna + "/messages").size());
    // Without this the requests of the earlier reloads would still be in the log, and the check
    // for no message request would fail.
    server.clearRequests();
    runTask(c.reload());
    EXPECT_EQ(c.chatsError(), "boom");
    EXPECT_EQ(chatIds(), QStringList{anna});
    EXPECT_EQ(c.selectedChatId(), anna);
    EXPECT_TRUE(server.requestsTo("/chats/" + anna + "/messages").isEmpty()) << messageRequests;
    ASSERT_TRUE(eventually([&] { return !server.requestsTo("/contacts").isEmpty(); })) << "contacts are still tried";
}

TEST_F(DataControllerRemote, SearchAndFilterAskTheSidecarAgain)
{
    auto &c = makeController();
    runTask(c.reload());
    // The spaces around the word must not count: the text of a1 is "cat", and a3 with "dog" drops
    // out.
    runTask(c.setMessageSearchQuery(" cat "));
    EXPECT_EQ(messageIds(), QStringList{"a1"});
    // The search has to go before the filter is set, so that a2 is found by its type alone.
    runTask(c.clearMessageSearch());
    runTask(c.setMessageTypeFilter("Image"));
    EXPECT_EQ(messageIds(), QStringList{"a2"});
    // The filter is given as "Image" but reaches the sidecar in lower case.
    EXPECT_EQ(server.requestsTo("/chats/" + anna + "/messages").last().queryValue("type"), "image");
    const auto counts = runTask(c.refreshMessageTypeCounts());
    EXPECT_EQ(counts, *c.messageTypeCounts());
}

TEST_F(DataControllerRemote, OwnMessagesTheCountsLeaveOutAreCountedFromAFetch)
{
    // Three own messages that the type counts report under their types only.
    auto &messages = server.data().messages[anna];
    // Each message goes in front of the one before, with times 40, 41 and 42, so the three stand
    // as o2, o1, o0. This has to happen before the reload that fetches the counts.
    for (int i = 0; i < 3; ++i)
        messages.insert(messages.begin(), outgoing(messageJson(QStringLiteral("o%1").arg(i), anna, 40 + i)));
    auto &c = makeController();
    runTask(c.reload());
    ASSERT_FALSE(c.messageTypeCounts()->isEmpty());
    EXPECT_EQ(c.messageTypeCounts()->first(), (NuvraChatMessageTypeCount{"From me", 3}));
    // Three messages from SetUp and three own ones make 6. Adding the "From me" entry to the types
    // would count the own ones twice and give 9.
    EXPECT_EQ(c.messageCount(), 6) << "the from-me entry overlaps the others";
    EXPECT_EQ(server.requestsTo("/chats/" + anna + "/messages").first().queryValue("type"), "from_me");
}

TEST_F(DataControllerRemote, ASendReloadsTheConversation)
{
    auto &c = makeController();
    runTask(c.reload());
    const auto result = runTask(c.sendTextMessage("hello"));
    ASSERT_TRUE(result.messageId);
    // The reload after a send may end later than the send's own task, so the list is polled until
    // its newest message has the returned id. The check for an empty list keeps first() from being
    // called on one.
    ASSERT_TRUE(eventually([&] { return !messageIds().isEmpty() && messageIds().first() == *result.messageId; }));
    EXPECT_FALSE(c.isSending());
}

TEST_F(DataControllerRemote, ReceiptsWaitForTheForeground)
{
    auto &c = makeController();
    // Set before the reload, because the reload selects Anna's chat and could otherwise send its
    // receipt at once.
    c.setAppForeground(false);
    runTask(c.reload());
    // Gives a receipt sent too early time to reach the server, as the check for none would
    // otherwise pass too soon.
    drainEvents(100);
    const QString readPath = "/chats/" + anna + "/read";
    EXPECT_TRUE(server.requestsTo(readPath).isEmpty());
    c.setAppForeground(true);
    ASSERT_TRUE(eventually([&] { return server.requestsTo(readPath).size() == 1; }));
}

TEST_F(DataControllerRemote, AiContextFromTheShownMessagesAndWindowCounts)
{
    auto &c = makeController();
    runTask(c.reload());
    // The newest two of a3, a2, a1 are a3 and a2, which are then handed over in reading order as
    // a2, a3.
    const auto recent = runTask(c.loadAiContextMessages(NuvraChatNavAiContextWindow::recentN(2)));
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent[0].id, "a2") << "oldest first";
    EXPECT_EQ(recent[1].id, "a3");

    // A window of 20 over a chat with 3 messages counts 3, and this is known without a request
    // being awaited.
    EXPECT_EQ(c.selectedChatContextWindowMessageCount(NuvraChatNavAiContextWindow::fromWire("recent20"), testTime()),
              3);
    const auto today = NuvraChatNavAiContextWindow::fromWire("today");
    const QDateTime now = testTime(60);
    // A window bound to a day has no count until one has been fetched. The empty optional means
    // "not known yet" and must not be read as 0.
    EXPECT_EQ(c.selectedChatContextWindowMessageCount(today, now), std::nullopt);
    // The same window and the same time are used for the fetch and for both reads, so that they
    // ask about the same day.
    runTask(c.ensureSelectedChatContextWindowMessageCount(today, now));
    EXPECT_EQ(c.selectedChatContextWindowMessageCount(today, now), 3);

    // Without a cache a larger context grows the shown window.
    runTask(c.ensureAiContextHydrated(NuvraChatNavAiContextWindow::recentN(100)));
    EXPECT_EQ(c.messageWindowLimit(), 100);
}

} // namespace

} // namespace test_data_controller_remote
