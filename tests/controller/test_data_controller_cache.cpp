// The data controller in cache mode: everything it shows comes from the
// encrypted cache's watches, and every fetch goes through the sync engine to
// the fake sidecar.

#include "controller_test_fixture.h"

#include "core/nuvra_chat_time.h"

#include <gmock/gmock.h>

#include <QTimer>
#include <QUrlQuery>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_data_controller_cache
{
using namespace nuvra_chat;
using namespace std::chrono_literals;
using nuvra_chat::testing::anna;
using nuvra_chat::testing::ben;
using nuvra_chat::testing::chatJson;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::isoAt;
using nuvra_chat::testing::messageJson;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::testTime;

namespace
{

Json imageJson(const QString &id, const QString &chatId, int minute)
{
    Json message = messageJson(id, chatId, minute, QString());
    message["type"] = "image";
    message["media_json"] = R"({"mime":"image/jpeg","width":800,"height":600,"has_thumbnail":true})";
    return message;
}

Json outgoingJson(const QString &id, const QString &chatId, int minute, const QString &text)
{
    Json message = messageJson(id, chatId, minute, text);
    message["direction"] = "outgoing";
    message["key_from_me"] = true;
    return message;
}

class DataControllerCache : public nuvra_chat::testing::ControllerTest
{
protected:
    // Anna (newest) with three messages, one of them a picture; Ben older.
    void serveTwoChats()
    {
        serveChats({chatJson(anna, 30, "Anna"), chatJson(ben, 20, "Ben")},
                   {messageJson("a1", anna, 10, "first cat"), imageJson("a2", anna, 20),
                    messageJson("a3", anna, 30, "dog"), messageJson("b1", ben, 20, "from ben")});
    }

    int messageFetches(const QString &chat, const QString &limit) const
    {
        int n = 0;
        for (const auto &request : server.requestsTo("/chats/" + chat + "/messages"))
            n += request.queryValue("limit") == limit ? 1 : 0;
        return n;
    }
};

TEST_F(DataControllerCache, AColdCacheFillsTheListAndTheNewestConversation)
{
    serveTwoChats();
    auto &c = makeCacheController();
    // An empty cache answers at once, and that is news for the screens.
    ASSERT_TRUE(eventually([&] { return notifications > 0; }));
    EXPECT_FALSE(c.hasLoadedChats());
    EXPECT_TRUE(c.chats()->isEmpty());

    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return chatIds() == QStringList{anna, ben}; }));
    EXPECT_TRUE(c.hasLoadedChats());
    // Without persistent navigation the newest chat is selected.
    EXPECT_EQ(c.selectedChatId(), anna);
    ASSERT_TRUE(eventually([&] { return messageIds() == QStringList{"a3", "a2", "a1"}; }));
    ASSERT_TRUE(eventually([&] { return !c.isHydratingSelectedMessages() && c.messageCount() == 3; }));

    const auto &picture = c.messages()->at(1);
    const Json media = picture.media();
    const QUrl mediaUrl(QString::fromStdString(media["media_url"].get<std::string>()));
    EXPECT_EQ(mediaUrl.path(), "/media/a2");
    EXPECT_EQ(QUrlQuery(mediaUrl).queryItemValue("token"), "tok");
    EXPECT_TRUE(media.contains("thumbnail_url"));
    EXPECT_TRUE(picture.senderAvatarUrl.contains("/contacts/avatar?jid=anna%40s.whatsapp.net"));
    EXPECT_TRUE(c.chats()->at(0).avatarUrl.contains("/contacts/avatar"));
    EXPECT_EQ(c.selfAvatarURL(), "");

    // The window was fetched once for its key.
    EXPECT_EQ(messageFetches(anna, "15"), 1);
}

TEST_F(DataControllerCache, AWarmCacheShowsWithoutWaitingForTheSidecar)
{
    serveTwoChats();
    makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3; }));
    controller.reset();

    // The sidecar stops answering: the next controller shows the cache.
    const fake_sidecar::FakeReply silent{200, "application/json", {}, true, {}};
    server.setReply("GET", "/chats", silent);
    server.setReply("GET", "/chats/" + anna + "/messages", silent);
    auto &c = makeCacheController();
    ASSERT_TRUE(eventually([&] { return chatIds() == QStringList{anna, ben}; }));
    ASSERT_TRUE(eventually([&] { return messageIds() == QStringList{"a3", "a2", "a1"}; }));
    // Text and image.
    EXPECT_TRUE(eventually([&] { return c.messageCount() == 3 && c.messageTypeCounts()->size() == 2; }));
    server.clearReplies();
}

TEST_F(DataControllerCache, TheSelectionTravelsThroughTheNavigationAndSurvivesARestart)
{
    serveTwoChats();
    NuvraChatNavRepository nav(cache.db());
    auto &c = makeCacheController();
    connectNavigation(nav);
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return chatIds().size() == 2; }));
    EXPECT_EQ(c.selectedChatId(), std::nullopt) << "with persistent navigation nothing is picked by itself";

    NuvraChatChat benChat = c.chats()->at(1);
    runTask(c.selectChat(benChat));
    ASSERT_TRUE(eventually([&] { return c.selectedChatId() == ben && messageIds() == QStringList{"b1"}; }));
    EXPECT_EQ(c.selectedChat()->name, "Ben");

    // A filter written through the navigation changes nothing here until the
    // navigation's value comes back.
    const int before = notifications;
    auto filter = c.setMessageTypeFilter("  All Messages ");
    EXPECT_EQ(c.messageTypeFilter(), "");
    runTask(std::move(filter));
    auto image = c.setMessageTypeFilter("IMAGE");
    EXPECT_EQ(c.messageTypeFilter(), "");
    runTask(std::move(image));
    ASSERT_TRUE(eventually([&] { return c.messageTypeFilter() == "image"; }));
    EXPECT_GT(notifications, before);
    runTask(c.setMessageTypeFilter(""));

    // Restart: a new controller and navigation loop over the same file.
    effectiveNav.cancel();
    controller.reset();
    NuvraChatNavRepository reopened(cache.db());
    auto &again = makeCacheController();
    connectNavigation(reopened);
    ASSERT_TRUE(eventually([&] { return again.selectedChatId() == ben && messageIds() == QStringList{"b1"}; }));
    ASSERT_TRUE(again.selectedChat());
    EXPECT_EQ(again.selectedChat()->id, ben);

    runTask(again.selectChat(std::nullopt));
    ASSERT_TRUE(eventually([&] { return !again.selectedChatId() && again.messages()->isEmpty(); }));
}

TEST_F(DataControllerCache, PagesOfChatsAndOfHistory)
{
    std::vector<Json> chats;
    for (int i = 0; i < 40; ++i)
        chats.push_back(chatJson(QStringLiteral("c%1@s.whatsapp.net").arg(i, 2, 10, QLatin1Char('0')), 100 - i));
    std::vector<Json> messages;
    for (int i = 0; i < 200; ++i)
        messages.push_back(
            messageJson(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), "c00@s.whatsapp.net", 60 + i));
    serveChats(chats, messages);
    auto &c = makeCacheController();
    runTask(engine->start());

    ASSERT_TRUE(eventually([&] { return c.chats()->size() == 30; }));
    EXPECT_TRUE(c.hasMoreRenderedChats());
    runTask(c.prefetchMoreChats());
    ASSERT_TRUE(eventually([&] { return c.chats()->size() == 40; }));
    EXPECT_EQ(c.chatPageLimit(), 45);
    EXPECT_FALSE(c.hasMoreRenderedChats()) << "the last page came back short";

    ASSERT_TRUE(eventually([&] { return c.messages()->size() == 15 && c.messageCount() == 200; }));
    EXPECT_EQ(c.messages()->first().id, "m199");
    ASSERT_TRUE(eventually([&] { return !c.isHydratingSelectedMessages(); }));
    EXPECT_TRUE(c.hasMoreRenderedMessages());
    runTask(c.prefetchOlderRenderedMessages());
    ASSERT_TRUE(eventually([&] { return c.messages()->size() == 30; }));
    ASSERT_TRUE(eventually([&] { return !c.isHydratingSelectedMessages(); }));
    EXPECT_EQ(messageFetches("c00@s.whatsapp.net", "30"), 1);

    // A smaller window is never asked for.
    runTask(c.ensureMessageWindowLimit(15));
    EXPECT_EQ(c.messageWindowLimit(), 30);

    // Every page reads the whole window again, so the pages grow with it:
    // the oldest of 200 messages is five pages further, not twelve.
    QList<int> windows;
    while (c.hasMoreRenderedMessages() && windows.size() < 20) {
        runTask(c.prefetchOlderRenderedMessages());
        windows.append(c.messageWindowLimit());
        ASSERT_TRUE(eventually([&] { return c.messages()->size() == std::min(200, windows.last()); }));
        ASSERT_TRUE(eventually([&] { return !c.isHydratingSelectedMessages(); }));
    }
    EXPECT_EQ(windows, (QList<int>{45, 67, 100, 150, 225}));
    EXPECT_EQ(c.messages()->last().id, "m000");

    // A chat search lists every chat and has no further pages.
    c.setChatSearchQuery("  c3 ");
    EXPECT_EQ(c.chatSearchQuery(), "c3");
    EXPECT_FALSE(c.hasMoreRenderedChats());
}

TEST_F(DataControllerCache, SearchFilterAndCounts)
{
    serveTwoChats();
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && c.messageTypeCounts()->size() == 2; }));

    runTask(c.setMessageSearchQuery("  cat "));
    EXPECT_EQ(c.messageSearchQuery(), "cat");
    ASSERT_TRUE(eventually([&] { return messageIds() == QStringList{"a1"}; }));
    // Every match is shown: no further page, though the conversation holds
    // more messages than match.
    ASSERT_TRUE(eventually([&] { return c.messageCount() == 3 && !c.isHydratingSelectedMessages(); }));
    EXPECT_FALSE(c.hasMoreRenderedMessages());
    ASSERT_TRUE(eventually([&] { return c.messageTypeCounts()->size() == 1; }));
    EXPECT_EQ(c.messageTypeCounts()->at(0).type, "text");

    runTask(c.clearMessageSearch());
    runTask(c.setMessageTypeFilter(" Image "));
    EXPECT_EQ(c.messageTypeFilter(), "image");
    ASSERT_TRUE(eventually([&] { return messageIds() == QStringList{"a2"}; }));
    // The counts describe the whole conversation, whatever the filter; in
    // cache mode a refresh gives what the count watch has published.
    ASSERT_TRUE(eventually([&] { return c.messageTypeCounts()->size() == 2; }));
    EXPECT_EQ(runTask(c.refreshMessageTypeCounts()), *c.messageTypeCounts());
}

TEST_F(DataControllerCache, SentTextAndFilesShowWhenTheSidecarReportsThem)
{
    serveTwoChats();
    server.data().ownJids = Json::array({"me@s.whatsapp.net"});
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && !c.isHydratingSelectedMessages(); }));

    for (const QString &blank : {QString(), QStringLiteral("  \n")}) {
        try {
            runTask(c.sendTextMessage(blank));
            ADD_FAILURE() << "a blank text was sent";
        } catch (const NuvraChatDataException &e) {
            EXPECT_EQ(e.message(), "No selected chat or message text");
        }
    }
    EXPECT_FALSE(c.isSending());

    const auto result = runTask(c.sendTextMessage("  hello there "));
    ASSERT_TRUE(result.messageId);
    const QString sentId = *result.messageId;
    ASSERT_TRUE(eventually([&] { return !messageIds().isEmpty() && messageIds().first() == sentId; }));
    EXPECT_EQ(c.messages()->first().text, "hello there");
    EXPECT_EQ(c.messages()->first().direction, "outgoing");

    NuvraChatUploadFile empty = NuvraChatUploadFile::fromBytes({});
    EXPECT_THROW(runTask(c.sendMediaMessage("", empty, "document", {})), NuvraChatDataException);
    NuvraChatUploadFile file = NuvraChatUploadFile::fromBytes("%PDF-1.4 tiny");
    file.fileName = "notes.pdf";
    qint64 progressTotal = 0;
    const auto sentFile = runTask(
        c.sendMediaMessage(" caption ", file, "document", [&](qint64, qint64 total) { progressTotal = total; }));
    ASSERT_TRUE(sentFile.messageId);
    // Sent within the same second as the text: either may come first.
    ASSERT_TRUE(eventually([&] { return messageIds().contains(*sentFile.messageId); }));
    EXPECT_EQ(c.messages()->at(messageIds().indexOf(*sentFile.messageId)).type, "document");
    EXPECT_EQ(progressTotal, file.length);

    // One send at a time: the second is refused, the first goes on.
    server.setReply("POST", "/messages/send", fake_sidecar::FakeReply{200, "application/json", {}, true, {}});
    auto hanging = c.sendTextMessage("slow");
    ASSERT_TRUE(c.isSending());
    try {
        runTask(c.sendTextMessage("second"));
        ADD_FAILURE() << "a second send went through";
    } catch (const NuvraChatDataException &e) {
        EXPECT_EQ(e.message(), "A message is already sending");
    }
    EXPECT_TRUE(c.isSending());
    dataApi->close();
    EXPECT_THROW(runTask(std::move(hanging)), std::exception);
    EXPECT_FALSE(c.isSending());
}

// A message of the user's own as a "message" event with the time of now,
// and, when `reported`, the sidecar's report that a send sent it.
void pushOwnMessageNow(fake_sidecar::FakeSidecarServer &server, const QString &id, const QString &chatId,
                       const QString &text, bool reported)
{
    Json message = outgoingJson(id, chatId, 0, text);
    message["timestamp"] = toStd(toIso8601(appClock().now().toUTC()));
    server.pushEvent(Json{{"type", "message"}, {"message", message}});
    if (reported)
        server.pushEvent(Json{{"type", "send.sent"},
                              {"ledger_id", toStd("ledger-" + id)},
                              {"chat_id", toStd(chatId)},
                              {"message_id", toStd(id)},
                              {"text", toStd(text)}});
}

TEST_F(DataControllerCache, ASendNotConfirmedIsKeptUntilItsOwnMessageShowsInTheChat)
{
    serveTwoChats();
    server.data().ownJids = Json::array({"me@s.whatsapp.net"});
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && !c.isHydratingSelectedMessages(); }));
    QStringList delivered;
    QObject::connect(&c, &NuvraChatDataController::unconfirmedSendDelivered, &context,
                     [&delivered](const QString &chatId, const QString &text, const QString &kind) {
                         delivered << chatId + ": " + text + " (" + kind + ")";
                     });

    // "ok" sent and answered; its message shows.
    runTask(c.sendTextMessage("ok"));
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 4; }));
    // A second "ok" goes out, and its answer never comes: the sidecar is
    // found silent once the message is out.
    server.setReply("POST", "/messages/send", fake_sidecar::FakeReply{200, "application/json", {}, true, {}});
    QTimer silent;
    silent.callOnTimeout(&context, [&] { dataApi->failSendsAwaitingAnswer(); });
    silent.start(20ms);
    EXPECT_THROW(runTask(c.sendTextMessage(" ok ")), NuvraChatSendNotConfirmed);
    silent.stop();
    EXPECT_FALSE(c.isSending());
    EXPECT_TRUE(c.isUnconfirmed(anna, "ok"));
    EXPECT_FALSE(c.isUnconfirmed(anna, "ok!"));
    EXPECT_FALSE(c.hasUnconfirmedSend(ben));

    // None of these is its message: the same text sent long before, the
    // user's own other text now, the same text written on the phone now
    // (no send reported it), and the first "ok" again.
    server.pushEvent(Json{{"type", "message"}, {"message", outgoingJson("earlier", anna, 40, "ok")}});
    pushOwnMessageNow(server, "other-now", anna, "something else", true);
    pushOwnMessageNow(server, "from-phone", anna, "ok", false);
    const QString firstOk = messageIds().value(0);
    server.pushEvent(Json{{"type", "send.sent"},
                          {"ledger_id", "ledger-again"},
                          {"chat_id", toStd(anna)},
                          {"message_id", toStd(firstOk)},
                          {"text", "ok"}});
    ASSERT_TRUE(eventually([&] {
        return messageIds().contains("earlier") && messageIds().contains("other-now") &&
               messageIds().contains("from-phone");
    }));
    EXPECT_TRUE(c.isUnconfirmed(anna, "ok"));
    EXPECT_TRUE(delivered.isEmpty());

    // Its message arrives: delivered, once.
    pushOwnMessageNow(server, "arrived", anna, "ok", true);
    ASSERT_TRUE(eventually([&] { return !delivered.isEmpty(); }));
    EXPECT_EQ(delivered, QStringList{anna + ": ok (text)"});
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));
}

TEST_F(DataControllerCache, ASendWhoseMessageShowsBeforeItsAnswerIsLostEndsAsASentOne)
{
    serveTwoChats();
    server.data().ownJids = Json::array({"me@s.whatsapp.net"});
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && !c.isHydratingSelectedMessages(); }));
    // The sidecar is found silent, over and over, once `cutWhen` holds: the
    // sends waiting for their answer then end unconfirmed.
    std::function<bool()> cutWhen = [] { return false; };
    QTimer silent;
    silent.callOnTimeout(&context, [&] {
        if (cutWhen())
            dataApi->failSendsAwaitingAnswer();
    });
    silent.start(20ms);

    // The sidecar sends the message and its events, then its answer stalls
    // and is cut once the message shows.
    server.setSendFate(fake_sidecar::FakeSendFate::answerStalls);
    cutWhen = [&] { return messageIds().size() == 4; };
    EXPECT_NO_THROW(runTask(c.sendTextMessage("already there")));
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));

    // Once a later send is confirmed, nothing earlier is kept for the chat.
    server.setSendFate(fake_sidecar::FakeSendFate::delivered);
    server.setReply("POST", "/messages/send", fake_sidecar::FakeReply{200, "application/json", {}, true, {}});
    cutWhen = [] { return true; };
    EXPECT_THROW(runTask(c.sendTextMessage("held")), NuvraChatSendNotConfirmed);
    EXPECT_TRUE(c.hasUnconfirmedSend(anna));
    cutWhen = [] { return false; };
    server.clearReplies();
    runTask(c.sendTextMessage("next"));
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));
}

TEST_F(DataControllerCache, ATakenSendThatFailsOrNeverShowsGivesItsTextBack)
{
    serveTwoChats();
    server.data().ownJids = Json::array({"me@s.whatsapp.net"});
    NuvraChatCacheSyncTimings timings = testTimings();
    timings.sentMessageRetryDelay = 20ms;
    makeEngine(Feed::eventBus, timings);
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && !c.isHydratingSelectedMessages(); }));
    QList<NuvraChatDataController::ReturnedSend> returned;
    QObject::connect(&c, &NuvraChatDataController::sendReturned, &context,
                     [&returned](const NuvraChatDataController::ReturnedSend &back) { returned << back; });

    // Reported failed: back with the sidecar's reason, nothing kept.
    server.setSendFate(fake_sidecar::FakeSendFate::failedAfterAnswer, "not delivered: phone offline");
    runTask(c.sendTextMessage("will fail"));
    ASSERT_TRUE(eventually([&] { return returned.size() == 1; }));
    EXPECT_EQ(returned[0].chatId, anna);
    EXPECT_EQ(returned[0].text, "will fail");
    EXPECT_EQ(returned[0].reason, "not delivered: phone offline");
    EXPECT_FALSE(returned[0].mayHaveGone);
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));

    // Never shown: back once the engine's tries end, as one that may have gone.
    server.setSendFate(fake_sidecar::FakeSendFate::neverShown);
    runTask(c.sendTextMessage("never shown"));
    ASSERT_TRUE(eventually([&] { return returned.size() == 2; }));
    EXPECT_EQ(returned[1].text, "never shown");
    EXPECT_TRUE(returned[1].mayHaveGone);
    EXPECT_TRUE(c.isUnconfirmed(anna, "never shown"));
    EXPECT_GE(requestsTo(QStringLiteral("/chats/%1/messages").arg(anna)), 5);
}

// A send that was not confirmed is kept beside its chat's draft, so that a
// controller made later over the file (the app started again, or a new
// sidecar) still says the text may have gone; what the cache learnt of it
// meanwhile settles it then as a live send would be settled.
class KeptUnconfirmedSends : public DataControllerCache
{
protected:
    void SetUp() override
    {
        DataControllerCache::SetUp();
        serveTwoChats();
        server.data().ownJids = Json::array({"me@s.whatsapp.net"});
        NuvraChatCacheSyncTimings timings = testTimings();
        timings.sentMessageRetryDelay = 20ms;
        makeEngine(Feed::eventBus, timings);
        runTask(engine->start());
        start();
    }

    // The app (again): the controller over the cache, its signals recorded
    // from before it reads the cache (a read that is done before it is
    // awaited settles the kept sends within enableLocalCache).
    NuvraChatDataController &start()
    {
        auto &c = makeCacheController(true, [this](NuvraChatDataController &made) {
            QObject::connect(&made, &NuvraChatDataController::unconfirmedSendDelivered, &context,
                             [this](const QString &chatId, const QString &text, const QString &) {
                                 delivered << chatId + ": " + text;
                             });
            QObject::connect(&made, &NuvraChatDataController::sendReturned, &context,
                             [this](const NuvraChatDataController::ReturnedSend &back) { returned << back; });
        });
        EXPECT_TRUE(eventually([&] { return messageIds().size() >= 3 && !c.isHydratingSelectedMessages(); }));
        return c;
    }

    // A send to Anna whose answer never comes: the sidecar is found silent
    // once the message is out (a short answer limit would also end sends
    // that are answered, on a busy machine). Its text stays the draft, as
    // the composer keeps it.
    void loseASend(const QString &text)
    {
        server.setReply("POST", "/messages/send", fake_sidecar::FakeReply{200, "application/json", {}, true, {}});
        QTimer silent;
        silent.callOnTimeout(&context, [this] { dataApi->failSendsAwaitingAnswer(); });
        silent.start(20ms);
        EXPECT_THROW(runTask(controller->sendTextMessage(text)), NuvraChatSendNotConfirmed);
        silent.stop();
        server.clearReplies();
        runTask(nav.setComposerDraftForChat(anna, text));
        ASSERT_TRUE(eventually([&] { return keptSends().contains(text); }));
    }

    // Anna's state row as a second connection to the file reads it.
    std::optional<NavChatState> annaState()
    {
        auto reopened = cache.anotherConnection();
        const auto &states = reopened->navChatStates;
        auto row = runTask(reopened->getSingleOrNull(sql::select(states).where(states.chatId.equals(anna))));
        reopened->close();
        return row;
    }
    QString keptSends() { return annaState() ? annaState()->composerUnconfirmedSends : QString(); }
    QString draft() { return annaState() ? annaState()->composerDraft : QString(); }

    void quit()
    {
        controller.reset();
        delivered.clear();
        returned.clear();
    }

    NuvraChatNavRepository nav{cache.db()};
    QStringList delivered;
    QList<NuvraChatDataController::ReturnedSend> returned;
};

TEST_F(KeptUnconfirmedSends, TheMarkComesBackWithItsDraftAndStaysWhileNothingIsKnown)
{
    loseASend("may have gone");
    const QString kept = keptSends();
    EXPECT_THAT(kept.toStdString(), ::testing::HasSubstr("\"text\":\"may have gone\""));

    // Nothing is known of it at the next start, and the same text written
    // on the phone meanwhile (no send reported it) is no news of it either.
    quit();
    pushOwnMessageNow(server, "from-phone", anna, "may have gone", false);
    ASSERT_TRUE(eventually([&] { return cache.message("from-phone").has_value(); }));
    auto &again = start();
    ASSERT_TRUE(eventually([&] { return again.isUnconfirmed(anna, "may have gone"); }));
    EXPECT_TRUE(delivered.isEmpty());
    EXPECT_EQ(draft(), "may have gone");

    // Changed before the next start: the text is the user's own draft now.
    runTask(nav.setComposerDraftForChat(anna, "may have gone, or not"));
    quit();
    auto &third = start();
    ASSERT_TRUE(eventually([&] { return keptSends().isEmpty(); }));
    EXPECT_FALSE(third.hasUnconfirmedSend(anna));
    EXPECT_EQ(draft(), "may have gone, or not");
}

TEST_F(KeptUnconfirmedSends, WhatTheSidecarReportedBeforeTheStartSettlesIt)
{
    // Reported sent (while the chat was not shown, or the app was closing),
    // its message in the cache: it went, and its text leaves the draft.
    loseASend("went after all");
    quit();
    pushOwnMessageNow(server, "went", anna, "went after all", true);
    ASSERT_TRUE(eventually([&] { return cache.message("went").has_value() && cache.ledger().size() == 1; }));
    auto &c = start();
    ASSERT_TRUE(eventually([&] { return !delivered.isEmpty(); }));
    EXPECT_EQ(delivered, QStringList{anna + ": went after all"});
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));
    EXPECT_TRUE(eventually([&] { return draft().isEmpty() && keptSends().isEmpty(); }));

    // Reported failed: said with the sidecar's reason, the text stays a
    // plain draft.
    loseASend("did not go");
    quit();
    server.pushEvent(Json{{"type", "send.failed"},
                          {"ledger_id", "ledger-did-not-go"},
                          {"chat_id", toStd(anna)},
                          {"text", "did not go"},
                          {"error", "not delivered: phone offline"}});
    ASSERT_TRUE(eventually([&] { return cache.ledger().size() == 2; }));
    auto &again = start();
    ASSERT_TRUE(eventually([&] { return !returned.isEmpty(); })) << [&] {
        QString said = QStringLiteral("kept: %1\ndraft: %2\n").arg(keptSends(), draft());
        for (const CachedSendLedger &report : cache.ledger())
            said += QStringLiteral("report %1 %2 \"%3\" at %4\n")
                        .arg(report.id, report.status, report.ledgerText, report.updatedAt.toString(Qt::ISODateWithMs));
        return said.toStdString();
    }();
    EXPECT_EQ(returned[0].chatId, anna);
    EXPECT_EQ(returned[0].text, "");
    EXPECT_EQ(returned[0].reason, "not delivered: phone offline");
    EXPECT_FALSE(returned[0].mayHaveGone);
    EXPECT_FALSE(again.hasUnconfirmedSend(anna));
    EXPECT_TRUE(eventually([&] { return keptSends().isEmpty(); }));
    EXPECT_EQ(draft(), "did not go");
    EXPECT_TRUE(delivered.isEmpty());
}

TEST_F(KeptUnconfirmedSends, AMessageTheAnswerNamedSettlesItFromAPageWithoutAReport)
{
    // Taken, then shown nowhere: back as one that may have gone, kept with
    // the ids the answer gave.
    server.setSendFate(fake_sidecar::FakeSendFate::neverShown);
    runTask(controller->sendTextMessage("named in the answer"));
    ASSERT_TRUE(eventually([&] { return controller->isUnconfirmed(anna, "named in the answer"); }));
    const QString messageId = controller->unconfirmedSends().value(0).messageId;
    ASSERT_FALSE(messageId.isEmpty());
    runTask(nav.setComposerDraftForChat(anna, "typed meanwhile\nnamed in the answer"));
    ASSERT_TRUE(eventually([&] { return keptSends().contains(messageId); }));

    // It went while the app was closed, and its report is lost: a page
    // lists it under the answer's id.
    quit();
    server.setSendFate(fake_sidecar::FakeSendFate::delivered);
    Json late = outgoingJson(messageId, anna, 0, "named in the answer");
    late["timestamp"] = toStd(toIso8601(appClock().now().toUTC()));
    server.data().messages[anna].insert(server.data().messages[anna].begin(), late);
    runTask(engine->reconcileChat(anna, 20));
    ASSERT_TRUE(eventually([&] { return cache.message(messageId).has_value(); }));
    auto &c = start();
    ASSERT_TRUE(eventually([&] { return !delivered.isEmpty(); }));
    EXPECT_EQ(delivered, QStringList{anna + ": named in the answer"});
    EXPECT_FALSE(c.hasUnconfirmedSend(anna));
    EXPECT_TRUE(eventually([&] { return draft() == "typed meanwhile" && keptSends().isEmpty(); }));
}

TEST_F(DataControllerCache, ReadReceiptsGoOutInFrontAndOnlyOnce)
{
    serveChats({chatJson(anna, 30, "Anna")},
               {outgoingJson("own", anna, 5, "hi"), messageJson("in1", anna, 10), messageJson("in2", anna, 20)});
    auto &c = makeController();
    c.setAppForeground(false);
    contextSource = std::make_unique<NuvraChatLocalAiContextSource>(cache.db());
    makeEngine(Feed::eventBus);
    nuvraChatEnableLocalCache(c, cache.db(), *contextSource, *engine, resolver());
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3 && !c.isHydratingSelectedMessages(); }));
    drainEvents(100);
    const QString readPath = "/chats/" + anna + "/read";
    EXPECT_EQ(requestsTo(readPath), 0) << "nothing is marked read in the background";

    c.setAppForeground(true);
    ASSERT_TRUE(eventually([&] { return requestsTo(readPath) == 1; }));
    const Json body = parseJson(QString::fromUtf8(server.requestsTo(readPath).first().body));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["id"], "in2");

    // The sidecar reports the read; the chat's read mark moves and is
    // published, so later changes of the conversation send nothing again.
    ASSERT_TRUE(eventually([&] { return c.selectedChat() && c.selectedChat()->readMarkAt; }));
    server.pushEvent(Json{{"type", "message"}, {"message", outgoingJson("own2", anna, 40, "later")}});
    ASSERT_TRUE(eventually([&] { return messageIds().first() == "own2"; }));
    drainEvents(200);
    EXPECT_EQ(requestsTo(readPath), 1);

    // A new incoming message is marked, once.
    server.pushEvent(Json{{"type", "message"}, {"message", messageJson("in3", anna, 50)}});
    ASSERT_TRUE(eventually([&] { return requestsTo(readPath) == 2; }));
    drainEvents(200);
    EXPECT_EQ(requestsTo(readPath), 2);
}

TEST_F(DataControllerCache, MediaPageOfTheConversation)
{
    std::vector<Json> messages;
    for (int minute : {10, 20, 30, 40})
        messages.push_back(imageJson(QStringLiteral("p%1").arg(minute), anna, minute));
    messages.push_back(messageJson("t25", anna, 25));
    serveChats({chatJson(anna, 40, "Anna")}, messages);
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 5; }));

    const auto ids = [](const QList<NuvraChatMessage> &page) {
        QStringList out;
        for (const auto &m : page)
            out << m.id;
        return out;
    };
    EXPECT_EQ(ids(runTask(c.loadChatMediaMessages())), (QStringList{"p10", "p20", "p30", "p40"}));
    EXPECT_EQ(ids(runTask(c.loadChatMediaMessages(testTime(10), testTime(40)))), (QStringList{"p20", "p30"}));
    const auto page = runTask(c.loadChatMediaMessages(testTime(30)));
    ASSERT_EQ(ids(page), QStringList{"p40"});
    EXPECT_TRUE(page.first().mediaJson.contains("media_url")) << "page rows carry their addresses";

    const auto urls = runTask(c.resolveMediaURLs(page.first()));
    EXPECT_TRUE(urls.mediaURL.contains("/media/p40?token=tok"));
    EXPECT_TRUE(urls.downloadURL.contains("download=1"));
    EXPECT_TRUE(urls.thumbnailURL.contains("/media/p40/thumbnail"));
    NuvraChatMessage bare = page.first();
    bare.mediaJson = "{}";
    EXPECT_EQ(runTask(c.resolveMediaURL(bare, NuvraChatMediaURLRole::thumbnail)), "")
        << "the sidecar's HTTP API has nothing to download it from";
}

TEST_F(DataControllerCache, AStaleHeadIsFetchedWhenItTurnsStaleNotOnEveryWrite)
{
    // The chat says its last message came at minute 50, but the newest the
    // sidecar has is from minute 20: the head stays stale.
    serveChats({chatJson(anna, 50, "Anna")}, {messageJson("a1", anna, 10), messageJson("a2", anna, 20)});
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 2 && !c.isHydratingSelectedMessages(); }));
    drainEvents(400);
    const int settled = int(server.requestsTo("/chats/" + anna + "/messages").size());

    // Twenty more writes to the chats table while the head stays stale.
    for (int i = 0; i < 20; ++i)
        server.pushEvent(Json{{"type", "group_info"}, {"chat", chatJson(QStringLiteral("g%1@g.us").arg(i), 1)}});
    ASSERT_TRUE(eventually([&] { return c.chats()->size() == 21; }));
    drainEvents(400);
    EXPECT_LE(int(server.requestsTo("/chats/" + anna + "/messages").size()), settled + 1);
}

TEST_F(DataControllerCache, AFailingWatchKeepsTheLastListAndGoesOn)
{
    serveTwoChats();
    contextSource = std::make_unique<NuvraChatLocalAiContextSource>(cache.db());
    makeEngine(Feed::eventBus);
    // The chat watch of the cache, with a failure the test sends between
    // two of its values.
    StreamController<std::vector<CachedChat>> chats;
    auto hook = nuvraChatLocalCacheHook(cache.db(), *contextSource, *engine, resolver());
    hook.watchChats = [&chats](qint64) { return chats.stream(); };
    auto &c = makeController();
    c.enableLocalCache(hook, cache.db().watchContacts(), [this] { return cache.db().watchUnreadCounts(); });

    CachedChat row{};
    row.id = anna;
    row.jid = anna;
    row.name = "Anna";
    chats.add({row});
    ASSERT_TRUE(eventually([&] { return chatIds() == QStringList{anna}; }));
    nuvra_chat::testing::LogCapture log("nuvra_chat.data");
    chats.addError(std::make_exception_ptr(NuvraChatError("disk I/O error")));
    ASSERT_TRUE(eventually([&] { return log.count("chats watch failed: disk I/O error") == 1; }));
    EXPECT_EQ(chatIds(), QStringList{anna});
    CachedChat second = row;
    second.id = ben;
    second.jid = ben;
    chats.add({row, second});
    ASSERT_TRUE(eventually([&] { return chatIds() == (QStringList{anna, ben}); }));
}

TEST_F(DataControllerCache, AfterDisposeNothingChanges)
{
    serveTwoChats();
    auto &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return messageIds().size() == 3; }));
    c.dispose();
    const int before = notifications;
    const auto messages = c.messages();
    server.pushEvent(Json{{"type", "message"}, {"message", messageJson("late", anna, 40)}});
    ASSERT_TRUE(eventually([&] { return cache.message("late").has_value(); }));
    drainEvents(200);
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(c.messages(), messages);
    runTask(c.selectChat(c.chats()->at(1)));
    EXPECT_EQ(c.selectedChatId(), anna);
}

} // namespace

} // namespace test_data_controller_cache
