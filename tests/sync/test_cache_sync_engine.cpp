// The engine's pulls, full-history requests, resets, queue and disposal
// against the fake sidecar on loopback and an encrypted cache file.
#include "sync_test_fixture.h"

#include "support/nuvra_chat_small_disk.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>

namespace
{

using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using namespace std::chrono_literals;
using nuvra_chat::testing::DiskFiller;
using nuvra_chat::testing::SmallDisk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Chats whose id starts with "barrier-" are left out, so a test that compares or counts the result
// sees just the chats it served or cached itself.
QStringList idsOf(const std::vector<CachedChat> &chats)
{
    QStringList ids;
    for (const CachedChat &chat : chats) {
        if (!chat.id.startsWith(QLatin1String("barrier-")))
            ids.append(chat.id);
    }
    return ids;
}

// Unlike the chat overload this one filters nothing: a message a test did not expect shows up in
// the list, which keeps the order the cache returned.
QStringList idsOf(const std::vector<CachedMessage> &messages)
{
    QStringList ids;
    for (const CachedMessage &message : messages)
        ids.append(message.id);
    return ids;
}

std::vector<Json> personChats(int count, int lastMinute = 0)
{
    std::vector<Json> chats;
    for (int i = 0; i < count; ++i)
        chats.push_back(chatJson(QStringLiteral("p%1@s.whatsapp.net").arg(i, 3, 10, QLatin1Char('0')), lastMinute));
    return chats;
}

class CacheSyncEngineTest : public SyncEngineTest
{
protected:
    // A chat the cache already holds, with one message, that the sidecar
    // may or may not list any more.
    void cacheOldChat()
    {
        // The message has the chat's own time, minute -60, so the chat's head is not stale.
        // Nothing here touches the fake sidecar, so unless a test serves this chat as well, the
        // cache alone knows it.
        cache.write([](CacheWriter &writer) {
            writer.upsertChat(NuvraChatChat::fromJson(chatJson(QStringLiteral("old@s.whatsapp.net"), -60)));
            writer.upsertMessage(NuvraChatMessage::fromJson(
                messageJson(QStringLiteral("old-1"), QStringLiteral("old@s.whatsapp.net"), -60)));
        });
    }

    // Messages in the cache up to the chats' last-message time, so that no
    // head counts as stale.
    void cacheMessages(const QString &chatId, int count, int lastMinute = 0)
    {
        cache.write([&](CacheWriter &writer) {
            for (int i = 0; i < count; ++i)
                writer.upsertMessage(NuvraChatMessage::fromJson(messageJson(
                    QStringLiteral("%1-m%2").arg(chatId.section(u'@', 0, 0)).arg(i), chatId, lastMinute - i)));
        });
    }

    // The state goes into both the auth and the account object so that the two agree. The account
    // keeps its jid, so it is the idle state and not a missing jid that marks it as unlinked. Call
    // it before the engine starts, because the first pull already reads it.
    void useUnlinkedAccount()
    {
        server.data().auth = Json{{"state", "idle"}, {"can_send", false}};
        server.data().account =
            Json{{"auth_state", "idle"}, {"can_send", false}, {"jid", "4915550000000@s.whatsapp.net"}};
    }
};

// The second start() is the point of the request counts further down: it has to finish without
// pulling again, so "/account" and "/chats" stay at one request each.
TEST_F(CacheSyncEngineTest, StartFillsTheEncryptedCacheFromTheSidecarOnce)
{
    // Four chats are served and two are expected: the status broadcast and the newsletter must not
    // reach the cache.
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0, QStringLiteral("Anna")),
                chatJson(QStringLiteral("status@broadcast"), 1), chatJson(QStringLiteral("news@newsletter"), 2),
                chatJson(QStringLiteral("team@g.us"), -5, QStringLiteral("Team"))});
    server.data().contacts =
        Json::array({Json{{"id", "anna@s.whatsapp.net"}, {"jid", "anna@s.whatsapp.net"}, {"push_name", "Anna"}}});

    NuvraChatCacheSyncEngine &sync = makeEngine();
    runTask(sync.start());
    runTask(sync.start());

    EXPECT_THAT(idsOf(cache.chats()), ElementsAre(u"anna@s.whatsapp.net", u"team@g.us"));
    EXPECT_EQ(cache.chat(QStringLiteral("team@g.us"))->name, QStringLiteral("Team"));
    ASSERT_EQ(cache.contacts().size(), 1u);
    EXPECT_EQ(cache.contacts()[0].pushName, QStringLiteral("Anna"));
    const auto account = cache.account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->authState, QStringLiteral("connected"));
    EXPECT_TRUE(account->canSend);
    EXPECT_EQ(account->jid, QStringLiteral("4915550000000@s.whatsapp.net"));
    EXPECT_EQ(account->ownJidsJson, QStringLiteral(R"(["4915550000000@s.whatsapp.net"])"));
    EXPECT_EQ(account->selfPushName, QStringLiteral("Demo User"));
    EXPECT_EQ(requestsTo(QStringLiteral("/account")), 1);
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")), 1);
    // No limit was passed by the test, so 80 is what start() asks for by itself.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/chats")).front().queryValue(QStringLiteral("limit")),
              QStringLiteral("80"));

    // An unencrypted SQLite file begins with these 15 characters and a zero byte, 16 bytes in all.
    // Reading the raw file, and not the database, is what shows that the header is encrypted too.
    QFile file(cache.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.read(16).startsWith("SQLite format 3")) << "the cache file must be encrypted";
}

// What a chats reconcile of limit 80 does to a chat that the cache holds and
// the sidecar no longer lists.
struct CompletenessCase {
    // The name becomes the last part of the test's name through the generator lambda, so it must
    // be unique and hold only letters, digits and underscores.
    const char *name;
    int primaryChats;
    // Chats that the cache drops but that still take up places on the page the sidecar returns.
    int statusChats;
    // Written to the auth state and to the account's auth_state alike, so the engine sees one
    // state wherever it reads it.
    QString accountState;
    // The page size asked for; 0 asks for the whole list.
    int limit;
    bool sidecarFails;
    // Whether the old chat is expected to go. Its message is expected to share its fate.
    bool deletes;
    // The cache holds a connected account; then the account fetch answers
    // 503 while the chat list answers, or the list is read as a page of the
    // chat list, which reads no account.
    enum class Pull { all, allWithoutAccount, chatsHead } pull = Pull::all;
};

class ChatsCompletenessTest : public CacheSyncEngineTest, public ::testing::WithParamInterface<CompletenessCase>
{
};

// A chat missing from the answer counts as deleted only if the answer is provably the whole list:
// 79 rows for a limit of 80 prove it, 80 rows may have been cut off. The account must also have
// been reported as connected in the same pull, since a list read while syncing or pairing may
// still be growing.
TEST_P(ChatsCompletenessTest, DeletesOnlyWhatACompleteListOfAConnectedAccountLacks)
{
    const CompletenessCase &c = GetParam();
    std::vector<Json> chats = personChats(c.primaryChats);
    // The first is the status broadcast, the next ones are "channel1@newsletter" and so on. With
    // 78 person chats and 2 of these the page has 80 rows, which is full, although 78 of them are
    // cached. Counting the cached rows instead would take the page for a short one and delete the
    // old chat.
    for (int i = 0; i < c.statusChats; ++i)
        chats.push_back(
            chatJson(i == 0 ? QStringLiteral("status@broadcast") : QStringLiteral("channel%1@newsletter").arg(i), -1));
    serveChats(chats);
    server.data().auth["state"] = toStd(c.accountState);
    server.data().account["auth_state"] = toStd(c.accountState);
    cacheOldChat();
    if (c.sidecarFails)
        server.setReply("GET", QStringLiteral("/chats"), {500, "application/json", R"({"error":"busy"})", false, {}});
    // A connected state already lies in the cache here, so these cases show that the stored state
    // does not count: the pull has to have read the account itself before it may delete.
    if (c.pull != CompletenessCase::Pull::all) {
        cache.write([](CacheWriter &writer) {
            writer.upsertAccountState(Json{{"auth", Json{{"state", "connected"}, {"can_send", true}}},
                                           {"account", Json{{"jid", "4915550000000@s.whatsapp.net"}}}});
        });
        ASSERT_EQ(cache.account()->authState, QStringLiteral("connected"));
    }
    if (c.pull == CompletenessCase::Pull::allWithoutAccount)
        server.setReply("GET", QStringLiteral("/account"), {503, "application/json", R"({"error":"busy"})", false, {}});

    // Both pulls ask for the same page; the head pull never deletes, whatever the length of the
    // page.
    if (c.pull == CompletenessCase::Pull::chatsHead)
        runTask(makeEngine().reconcileChatsHead(c.limit));
    else
        runTask(makeEngine().reconcileAll(c.limit));

    const bool kept = cache.chat(QStringLiteral("old@s.whatsapp.net")).has_value();
    EXPECT_EQ(kept, !c.deletes);
    EXPECT_EQ(cache.message(QStringLiteral("old-1")).has_value(), !c.deletes);
    // ShortPage ends with the 79 served chats, FullPage with 80 and the old one, 81. Status chats
    // do not enter the sum because they are not cached.
    if (!c.sidecarFails) {
        EXPECT_EQ(idsOf(cache.chats()).size(), size_t(c.primaryChats + (c.deletes ? 0 : 1)));
    }
}

// The last cases guard against wiping the cache on weak evidence. An empty list is shorter than 80
// and still deletes nothing, and neither does a request with limit 0, where no page length can
// show that the list is complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatsCompletenessTest,
    ::testing::Values(CompletenessCase{"ShortPage", 79, 0, QStringLiteral("connected"), 80, false, true},
                      CompletenessCase{"FullPage", 80, 0, QStringLiteral("connected"), 80, false, false},
                      CompletenessCase{"FullPageWithDroppedStatusChats", 78, 2, QStringLiteral("connected"), 80, false,
                                       false},
                      CompletenessCase{"ShortPageWhileSyncing", 79, 0, QStringLiteral("syncing"), 80, false, false},
                      CompletenessCase{"ShortPageWhilePairing", 5, 0, QStringLiteral("pairing"), 80, false, false},
                      CompletenessCase{"FailedFetch", 0, 0, QStringLiteral("connected"), 80, true, false},
                      CompletenessCase{"WholeListAskedFor", 3, 0, QStringLiteral("connected"), 0, false, false},
                      CompletenessCase{"EmptyList", 0, 0, QStringLiteral("connected"), 80, false, false},
                      CompletenessCase{"ShortPageWhileTheAccountFetchFails", 79, 0, QStringLiteral("connected"), 80,
                                       false, false, CompletenessCase::Pull::allWithoutAccount},
                      CompletenessCase{"ShortPageOfTheChatListPaging", 79, 0, QStringLiteral("connected"), 80, false,
                                       false, CompletenessCase::Pull::chatsHead}),
    [](const auto &info) { return std::string(info.param.name); });

// A chat's head is stale when its last-message time is later than its newest cached message. The
// test follows one chat through the states: asked about and waiting, refetched but still stale,
// and finally fixed.
TEST_F(CacheSyncEngineTest, StaleMessageHeadAsksForHistoryOnceAndRefetchesTheChatLater)
{
    useUnlinkedAccount(); // keeps the sparse-cache request out of the count
    const QString chatId = QStringLiteral("anna@s.whatsapp.net");
    // The chat list says 10:05; the newest message the sidecar serves is 10:00.
    serveChats({chatJson(chatId, 5)}, {messageJson(QStringLiteral("a-1"), chatId, 0)});
    NuvraChatCacheSyncEngine &sync = makeEngine();

    runTask(sync.start());
    // This check finds the same stale head while the first request is still being followed up, so
    // it must not send a second one.
    runTask(sync.reconcileChatsHead(80));
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 1);
    const auto requests = server.requestsTo(QStringLiteral("/history/full"));
    EXPECT_EQ(parseJson(QString::fromUtf8(requests.front().body)), (Json{{"duration_days", 3650}}));

    const QString messagesPath = QStringLiteral("/chats/%1/messages").arg(chatId);
    // Nobody asks for this fetch in the test: the engine refetches the chat by itself some time
    // after the history request, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(messagesPath) == 1; }));
    EXPECT_EQ(server.requestsTo(messagesPath).front().queryValue(QStringLiteral("limit")), QStringLiteral("1000"));
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("a-1")).has_value(); }));

    // Still stale after the refetch: the next check may ask again.
    barrier();
    // The refetch brought a-1 of minute 0 while the chat says minute 5, so the head is open again
    // and a second request is allowed.
    runTask(sync.reconcileChatsHead(80));
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 2);

    // The history arrives; once the refetch finds the head whole, that chat
    // never asks again.
    server.data().messages[chatId].insert(server.data().messages[chatId].begin(),
                                          messageJson(QStringLiteral("a-2"), chatId, 5));
    // The second request leads to another refetch. It finds a-2 at minute 5, which equals the
    // chat's last-message time, so the head now counts as fixed.
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("a-2")).has_value(); }));
    barrier();
    // The chat is pushed to minute 9 while its newest message stays at minute 5. By the times
    // alone the head would be stale again, so the unchanged count of 2 shows that a head once
    // fixed is remembered and not asked about again.
    cache.write([&](CacheWriter &writer) { writer.bumpChatLastMessage(chatId, testTime(9)); });
    runTask(sync.reconcileChat(chatId));
    runTask(sync.reconcileChatsHead(80));
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 2);
}

// Nothing but the start is triggered here: the empty cache makes the engine ask for the history,
// and the fake sidecar answers that request over its event stream.
TEST_F(CacheSyncEngineTest, FirstStartOfAnEmptyCacheTakesTheWholeHistoryFromTheEventStream)
{
    server.data() = fake_sidecar::FakeSidecarData::generatedAccount(30, 900, testTime(0).toUTC());
    server.setStreamsHistoryOnRequest(true);

    startEngine(Feed::eventBus);
    // The messages may be in before the queue has finished, so the barrier comes before the checks
    // of chats and requests.
    ASSERT_TRUE(waitForCachedMessages(900));
    barrier();

    EXPECT_GE(requestsTo(QStringLiteral("/history/full")), 1);
    const auto chats = cache.chats();
    EXPECT_EQ(idsOf(chats).size(), 30u);
    // Every chat's newest message arrived: no head is stale any more.
    for (const CachedChat &chat : chats) {
        if (chat.id.startsWith(QLatin1String("barrier-")))
            continue;
        // Counted from the chat's last-message time onwards, with no upper bound. A result of 1
        // means that the newest message is there and nothing lies beyond it; 0 would mean a stale
        // head.
        const auto newest = runTask(cache.db().countMessagesForChatIds({chat.id}, chat.lastMessageAt, std::nullopt));
        EXPECT_EQ(newest, 1) << chat.id.toStdString();
    }
}

// The order matters: the stream is refused first, the engine must hold its history request back
// meanwhile, and it sends exactly one once the stream opens.
TEST_F(CacheSyncEngineTest, AFullHistoryWaitsForTheEventStreamsFirstOpening)
{
    // A sidecar that answers before its event stream does (the stream's
    // connection is still backing off): the history it sends goes only to the
    // streams open then, and a stream opened later starts at the next event.
    // More messages a chat than a chat's pull brings, so that only the
    // stream can bring them all.
    server.data() = fake_sidecar::FakeSidecarData::generatedAccount(2, 2400, testTime(0).toUTC());
    server.setStreamsHistoryOnRequest(true);
    server.setReply("GET", QStringLiteral("/events"), {503, "application/json", "{}", false, {}});

    startEngine(Feed::eventBus);
    // Two attempts show that the engine has met the refusal and is retrying, so the zero checked
    // next is a decision to wait and not a start that has not come this far.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/events")) >= 2; }));
    ASSERT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 0) << "asked for with no stream to send it to";

    // With the canned replies gone the next attempt opens the stream. 2400 messages over 2 chats
    // average 1200, more than the 1000 that a chat's refetch asks for, so chat pulls alone could
    // not reach the count.
    server.clearReplies();
    ASSERT_TRUE(waitForCachedMessages(2400));
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 1);
}

// No message is served or cached for the chat, so its head is stale at minute 5. A failed request
// must not leave the head marked as asked about, or the next check would stay silent.
TEST_F(CacheSyncEngineTest, FailedStaleHeadRequestIsAskedAgainAtTheNextCheck)
{
    useUnlinkedAccount();
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 5)});
    server.setReply("POST", QStringLiteral("/history/full"), {503, "application/json", "{}", false, {}});
    LogCapture log("NuvraChatCacheSyncEngine");
    NuvraChatCacheSyncEngine &sync = makeEngine();

    runTask(sync.reconcileChatsHead(80));
    EXPECT_EQ(log.count(QStringLiteral("NuvraChat stale message-head full-history request failed")), 1);
    server.clearReplies();
    runTask(sync.reconcileChatsHead(80));
    // The failed request counts too: one answered with 503 and one that went through.
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), 2);
}

// One row of the sparse-cache test: how full the cache is, whether the account is linked, and how
// many history requests a start and a further full reconcile may send together.
struct SparseCase {
    const char *name;
    // Messages of the first chat alone. The other two chats add one each, so 148 means a cache of
    // 150 and 198 means one of 200.
    int cachedMessages;
    bool connected;
    int requests;
};

class SparseCacheTest : public CacheSyncEngineTest, public ::testing::WithParamInterface<SparseCase>
{
};

// All chats have their last message at minute 0 and so do the cached messages, so no head is stale
// and any history request must come from the sparse check.
TEST_P(SparseCacheTest, AsksForTheWholeHistoryOnceWhileTheCacheIsNearlyEmpty)
{
    const SparseCase &c = GetParam();
    const QString chatId = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(chatId, 0), chatJson(QStringLiteral("ben@s.whatsapp.net"), 0),
                chatJson(QStringLiteral("cleo@s.whatsapp.net"), 0)});
    if (!c.connected)
        useUnlinkedAccount();
    cacheMessages(chatId, c.cachedMessages);
    cacheMessages(QStringLiteral("ben@s.whatsapp.net"), 1);
    cacheMessages(QStringLiteral("cleo@s.whatsapp.net"), 1);

    NuvraChatCacheSyncEngine &sync = makeEngine();
    runTask(sync.start());
    // The cache is just as empty as at the start, so a repeated request would show here. One that
    // succeeded is not repeated.
    runTask(sync.reconcileAll(80));
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), c.requests);
}

// A total of 150 messages is still sparse and 200 is not. With an unlinked account even a cache of
// 12 asks for nothing.
INSTANTIATE_TEST_SUITE_P(Cases, SparseCacheTest,
                         ::testing::Values(SparseCase{"Sparse", 148, true, 1}, SparseCase{"Full", 198, true, 0},
                                           SparseCase{"NotLinked", 10, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Three cached messages make the cache sparse. The failed request at the start must leave the
// check open, and the first one that succeeds must close it.
TEST_F(CacheSyncEngineTest, FailedSparseRequestIsAskedAgainAndLogged)
{
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0)});
    cacheMessages(QStringLiteral("anna@s.whatsapp.net"), 3);
    server.setReply("POST", QStringLiteral("/history/full"), {500, "application/json", "{}", false, {}});
    LogCapture log("NuvraChatCacheSyncEngine");
    NuvraChatCacheSyncEngine &sync = makeEngine();

    runTask(sync.start());
    EXPECT_EQ(log.count(QStringLiteral("NuvraChat sparse full-history request failed")), 1);
    server.clearReplies();
    // The first of these two reconciles sends the request again and succeeds, the second sends
    // none: with the failed one from the start that makes 2.
    runTask(sync.reconcileAll(80));
    runTask(sync.reconcileAll(80));
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), 2);
}

struct ResetCase {
    const char *name;
    // A null value stands for an event without a reason member, not for a reason that is null.
    Json reason;
    // True if the chats, messages, contacts and ledger are to be emptied before the pull, false if
    // the pull only adds to what is there.
    bool hard;
};

class ResetTest : public CacheSyncEngineTest, public ::testing::WithParamInterface<ResetCase>
{
};

// The cache is given rows that the sidecar does not serve: three messages, the contact "gone" and
// a ledger row. Whether they survive tells a hard reset from a soft one, because a pull cannot
// bring them back.
TEST_P(ResetTest, ArchiveClearedEmptiesTheChatTablesOtherwiseReconciles)
{
    const ResetCase &c = GetParam();
    const QString chatId = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(chatId, 0)});
    server.data().contacts = Json::array({Json{{"jid", "ben@s.whatsapp.net"}}});
    cacheMessages(chatId, 3);
    cache.write([](CacheWriter &writer) {
        writer.upsertContact(NuvraChatContact::fromJson(Json{{"jid", "gone@s.whatsapp.net"}}));
        writer.upsertSendLedger({QString(), QString(), QStringLiteral("l-1"), {}, {}, {}, QStringLiteral("sent"), {}});
    });
    startEngine();
    // Added after the start's pull, so if this chat turns up in the cache, the reset has fetched
    // the list again.
    server.data().chats.push_back(chatJson(QStringLiteral("cleo@s.whatsapp.net"), 1));

    Json event{{"type", "sync.reset"}};
    if (!c.reason.is_null())
        event["reason"] = c.reason;
    push(event);
    barrier();

    EXPECT_THAT(idsOf(cache.chats()), ElementsAre(u"anna@s.whatsapp.net", u"cleo@s.whatsapp.net"));
    EXPECT_EQ(cache.messages().size(), c.hard ? 0u : 3u);
    EXPECT_EQ(cache.ledger().size(), c.hard ? 0u : 1u);
    // After a hard reset only the served contact "ben" is left. A soft one keeps "gone" next to
    // it, which makes 2.
    EXPECT_EQ(cache.contacts().size(), c.hard ? 1u : 2u);
    // A hard reset leaves the account row to the next account report.
    EXPECT_EQ(cache.account().has_value(), !c.hard);
}

// The reason is compared without regard to case or to the white space around it. An unknown reason
// and a missing one both mean a soft reset.
INSTANTIATE_TEST_SUITE_P(Cases, ResetTest,
                         ::testing::Values(ResetCase{"ArchiveCleared", "archive_cleared", true},
                                           ResetCase{"ArchiveClearedPaddedInCapitals", " \tARCHIVE_Cleared ", true},
                                           ResetCase{"OtherReason", "restart", false},
                                           ResetCase{"NoReason", Json(), false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A number where text belongs makes the reset's task throw. The failure must end that task alone:
// barrier() returns, so the queue is still running, and no chat list was fetched.
TEST_F(CacheSyncEngineTest, ResetWithAReasonOfTheWrongKindFailsItsTaskAndTheQueueGoesOn)
{
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0)});
    startEngine();
    LogCapture log("nuvra_chat.sync");
    const int chatFetches = requestsTo(QStringLiteral("/chats"));

    push(Json{{"type", "sync.reset"}, {"reason", 7}});
    barrier();

    EXPECT_EQ(log.count(QStringLiteral("Cache sync task failed")), 1);
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")), chatFetches);
}

// The start's request uses up the sparse check for this session. A hard reset has to reopen it,
// since it has just removed what that history brought.
TEST_F(CacheSyncEngineTest, HardResetLetsTheEmptiedCacheAskForTheWholeHistoryAgain)
{
    // No last-message time: the emptied chat has no stale head to ask about.
    Json chat = chatJson(QStringLiteral("anna@s.whatsapp.net"), 0);
    chat.erase("last_message_at");
    serveChats({chat});
    cacheMessages(QStringLiteral("anna@s.whatsapp.net"), 3);
    startEngine();
    ASSERT_EQ(requestsTo(QStringLiteral("/history/full")), 1);

    push(Json{{"type", "sync.reset"}, {"reason", "archive_cleared"}});
    barrier();
    // The second request may come from the reset's own pull or from this reconcile. Either way
    // there must be exactly one more, so the total is 2.
    runTask(engine->reconcileAll(80));
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), 2);
}

// A sidecar that restarts loses what it was still to send, a history flood
// too: the reset asks again for a history this engine asked for, and only then.
TEST_F(CacheSyncEngineTest, AStreamReopenedWithoutAResumePointPullsAgainAndAPlainReopenDoesNot)
{
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0)});
    cacheMessages(QStringLiteral("anna@s.whatsapp.net"), 3);
    startEngine();
    ASSERT_EQ(requestsTo(QStringLiteral("/chats")), 1);
    // A chat arrives at a sidecar that restarted before it sent any event.
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0), chatJson(QStringLiteral("ben@s.whatsapp.net"), 1)});

    // Nothing failed and the stream resumed: nothing to pull.
    engine->noteEventStreamOpened();
    barrier();
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")), 1);

    // With the flag set, events may have been lost with no way to replay them, so the engine has
    // to read the chat list again to find "ben".
    engine->noteEventStreamOpened(/*missedWithoutResume=*/true);
    ASSERT_TRUE(waitUntil([&] { return cache.chat(QStringLiteral("ben@s.whatsapp.net")).has_value(); }));
    EXPECT_EQ(requestsTo(QStringLiteral("/chats")), 2);
}

// The chat has no last-message time, which keeps the stale-head check out, so both requests belong
// to the sparse history. A soft reset keeps the three messages; what makes it ask again is that
// this session had already asked once.
TEST_F(CacheSyncEngineTest, ASoftResetAsksAgainForTheHistoryThisSessionAskedFor)
{
    Json chat = chatJson(QStringLiteral("anna@s.whatsapp.net"), 0);
    chat.erase("last_message_at");
    serveChats({chat});
    cacheMessages(QStringLiteral("anna@s.whatsapp.net"), 3);
    startEngine();
    ASSERT_EQ(requestsTo(QStringLiteral("/history/full")), 1);

    push(Json{{"type", "sync.reset"}, {"reason", "restart"}});
    barrier();
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), 2);
}

// The counterpart of the test above: 250 cached messages are past the sparse limit, so the start
// asks for nothing, and the reset has no earlier request to repeat.
TEST_F(CacheSyncEngineTest, ASoftResetAsksForNoHistoryThatWasNotAskedFor)
{
    Json chat = chatJson(QStringLiteral("anna@s.whatsapp.net"), 0);
    chat.erase("last_message_at");
    serveChats({chat});
    cacheMessages(QStringLiteral("anna@s.whatsapp.net"), 250); // not sparse
    startEngine();
    ASSERT_EQ(requestsTo(QStringLiteral("/history/full")), 0);

    push(Json{{"type", "sync.reset"}});
    barrier();
    EXPECT_EQ(requestsTo(QStringLiteral("/history/full")), 0);
}

// A fixed head is normally never asked about again. The hard reset deletes message a-5, so the
// head is stale once more, and the engine must have forgotten that it was fixed.
TEST_F(CacheSyncEngineTest, HardResetLetsAChatWhoseHeadWasFixedAskAgain)
{
    useUnlinkedAccount(); // keeps the sparse-cache request out of the count
    const QString chatId = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(chatId, 5)}, {messageJson(QStringLiteral("a-5"), chatId, 5)});
    startEngine();
    // The head was stale, was asked about, and its refetch fixed it.
    ASSERT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 1);
    ASSERT_TRUE(waitUntil([&] { return cache.message(QStringLiteral("a-5")).has_value(); }));
    barrier();

    push(Json{{"type", "sync.reset"}, {"reason", "archive_cleared"}});
    barrier();
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/history/full")), 2);
}

// Another connection holds the file's write lock past the busy timeout while
// the start's pull stores what it fetched: the pull has failed, and it runs
// again by itself once the file is free.
TEST_F(CacheSyncEngineTest, APullThatFindsTheFileHeldPastTheBusyTimeoutRunsAgain)
{
    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(anna, 0)}, {messageJson(QStringLiteral("a-1"), anna, 0)});
    LogCapture log("nuvra_chat.sync");
    // A short timeout makes the blocked write fail after 200 ms, so the test does not sit through
    // a long wait.
    runTask(cache.db().run(
        [](NuvraChatDbSession &session) { session.customSelect(QStringLiteral("PRAGMA busy_timeout = 200")); }));
    auto other = cache.anotherConnection();
    // BEGIN IMMEDIATE takes the write lock at once without writing anything, and the transaction
    // stays open until the ROLLBACK further down.
    runTask(
        other->run([](NuvraChatDbSession &session) { session.customStatement(QStringLiteral("BEGIN IMMEDIATE")); }));

    NuvraChatCacheSyncTimings timings = testTimings();
    timings.writeRetryDelay = 50ms;
    startEngine(Feed::direct, timings);
    // At least one, because the pull may already have run again after 50 ms and failed once more
    // while the lock is still held.
    EXPECT_GE(log.count(QStringLiteral("Cache sync could not store what it pulled")), 1)
        << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(cache.chat(anna).has_value());

    // Releasing the lock is all the test does; the chat has to appear through the engine's own
    // retry.
    runTask(other->run([](NuvraChatDbSession &session) { session.customStatement(QStringLiteral("ROLLBACK")); }));
    other->close();
    ASSERT_TRUE(waitUntil([&] { return cache.chat(anna).has_value(); })) << log.lines().join(u'\n').toStdString();
}

// The start's pull finds the disk full, and the disk has room again long
// before the pull's back-off is over, with nothing else written meanwhile:
// a small write finds the room, and the pull runs again at once.
TEST_F(CacheSyncEngineTest, APullCutShortByAFullDiskRunsAgainSoonAfterRoomComesBack)
{
    QTemporaryDir dir;
    SmallDisk disk(dir.filePath(QStringLiteral("disk")), 8);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root (" << disk.error().toStdString() << ")";
    auto small = std::make_unique<EncryptedCacheFile>(disk.path());
    // The file is opened and its tables are read while there is still room, so that the full disk
    // meets the pull's write and not the creation of the database.
    ASSERT_TRUE(small->chats().empty());
    // The log's file starts from nothing, so that a write needs room.
    runTask(small->db().run(
        [](NuvraChatDbSession &session) { session.customSelect(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); }));
    DiskFiller filler(QDir(disk.path()).filePath(QStringLiteral("filler")));
    filler.fill();

    const QString anna = QStringLiteral("anna@s.whatsapp.net");
    serveChats({chatJson(anna, 0)}, {messageJson(QStringLiteral("a-1"), anna, 0)});
    LogCapture log("nuvra_chat.sync");
    NuvraChatCacheSyncTimings timings = testTimings();
    // Far longer than the test waits.
    timings.writeRetryDelay = 10min;
    // The probe runs every 100 ms while the pull's own back-off is ten minutes. A recovery within
    // the test's wait can therefore come only from the probe.
    timings.storageProbeInterval = 100ms;
    feed = std::make_unique<StreamController<SidecarEvent>>();
    // The engine is built by hand because it has to write to the database on the small disk and
    // not to the fixture's cache.
    engine = std::make_unique<NuvraChatCacheSyncEngine>(*accountApi, *dataApi, small->db(), feed->stream(), timings);
    runTask(engine->start());
    ASSERT_EQ(log.count(QStringLiteral("Cache sync could not store what it pulled")), 1)
        << log.lines().join(u'\n').toStdString();
    ASSERT_TRUE(engine->isDiskFull());
    EXPECT_FALSE(small->chat(anna).has_value());

    filler.release();
    // Both rows are needed: the chat comes from the list, and its message from the refetch of a
    // head that has no message yet.
    EXPECT_TRUE(waitUntil([&] { return small->chat(anna).has_value() && small->message(QStringLiteral("a-1")); }))
        << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(engine->isDiskFull());
    // The engine works on small's database, so it is disposed and destroyed before that file is
    // closed.
    runTask(engine->dispose());
    engine.reset();
    small.reset();
}

TEST_F(CacheSyncEngineTest, FailingTaskIsLoggedOnceAndTheNextTaskStillRuns)
{
    serveChats({chatJson(QStringLiteral("anna@s.whatsapp.net"), 0)},
               {messageJson(QStringLiteral("a-1"), QStringLiteral("anna@s.whatsapp.net"), 0)});
    LogCapture log("nuvra_chat.sync");
    NuvraChatCacheSyncEngine &sync = makeEngine();

    // Both are queued before either runs; the first fails (no such chat).
    auto failing = sync.reconcileChat(QStringLiteral("nobody@s.whatsapp.net"));
    auto next = sync.reconcileChat(QStringLiteral("anna@s.whatsapp.net"));
    // The task ends normally although its fetch failed. The error goes to the log, so a caller
    // that waits for a reconcile does not have to catch it.
    EXPECT_NO_THROW(runTask(std::move(failing)));
    runTask(std::move(next));

    EXPECT_EQ(log.count(QStringLiteral("Cache sync task failed")), 1);
    EXPECT_THAT(idsOf(cache.messages()), ElementsAre(u"a-1"));
}

TEST_F(CacheSyncEngineTest, ChatMessagesReconcileMovesTheChatForwardAndFilesUnnamedMessagesUnderIt)
{
    const QString chatId = QStringLiteral("anna@s.whatsapp.net");
    // A served message without a chat_id has only the request's path to say where it belongs, so
    // the engine must file it under the chat it asked for.
    Json unnamed = messageJson(QStringLiteral("a-3"), chatId, 7);
    unnamed.erase("chat_id");
    serveChats({chatJson(chatId, 0)},
               {messageJson(QStringLiteral("a-1"), chatId, 2), messageJson(QStringLiteral("a-2"), chatId, 4)});
    Json &served = server.data().messages[chatId];
    // The sidecar lists newest first, so the message of minute 7 goes to the front of the page.
    served.insert(served.begin(), unnamed);
    cache.write([&](CacheWriter &writer) { writer.upsertChat(NuvraChatChat::fromJson(chatJson(chatId, 0))); });

    runTask(makeEngine().reconcileChat(chatId, 50));

    EXPECT_EQ(
        server.requestsTo(QStringLiteral("/chats/%1/messages").arg(chatId)).front().queryValue(QStringLiteral("limit")),
        QStringLiteral("50"));
    EXPECT_EQ(cache.message(QStringLiteral("a-3"))->chatId, chatId);
    // The cached chat started at minute 0. The newest message of the page is the unnamed one at
    // minute 7, so it moves the chat's time as well.
    EXPECT_EQ(cache.chat(chatId)->lastMessageAt, testTime(7));
}

TEST_F(CacheSyncEngineTest, DisposeWritesPendingBatchesSkipsWaitingTasksAndEndsEverything)
{
    serveChats({chatJson(QStringLiteral("a@s.whatsapp.net"), 0), chatJson(QStringLiteral("b@s.whatsapp.net"), 0)});
    cacheMessages(QStringLiteral("a@s.whatsapp.net"), 1);
    cacheMessages(QStringLiteral("b@s.whatsapp.net"), 1);
    NuvraChatCacheSyncTimings slowBatches = testTimings();
    // With a minute on both timers neither the history batch nor the contact window can close
    // during the test, so dispose() is what writes them.
    slowBatches.historyFlushDelay = 60s;
    slowBatches.contactWindow = 60s;
    NuvraChatCacheSyncEngine &sync = makeEngine(Feed::direct, slowBatches);
    runTask(sync.start());
    push(Json{{"type", "history_message"},
              {"message", messageJson(QStringLiteral("h-1"), QStringLiteral("a@s.whatsapp.net"), 0)}});
    push(Json{{"type", "contact_upsert"}, {"contact", Json{{"jid", "c1@s.whatsapp.net"}}}});
    // The first contact is written at once and opens the window; this second one has to wait in
    // it. Hence the single contact after the barrier.
    push(Json{{"type", "contact_upsert"}, {"contact", Json{{"jid", "c2@s.whatsapp.net"}}}});
    barrier();
    ASSERT_FALSE(cache.message(QStringLiteral("h-1")));
    ASSERT_EQ(cache.contacts().size(), 1u);

    // The first runs when dispose begins; the second only waits.
    auto running = sync.reconcileChat(QStringLiteral("a@s.whatsapp.net"));
    auto waiting = sync.reconcileChat(QStringLiteral("b@s.whatsapp.net"));
    runTask(sync.dispose());

    EXPECT_TRUE(cache.message(QStringLiteral("h-1")));
    EXPECT_EQ(cache.contacts().size(), 2u);
    // One request for the running pull and none for the waiting one: dispose() lets the task in
    // progress finish and skips those that have not begun.
    EXPECT_EQ(requestsTo(QStringLiteral("/chats/a@s.whatsapp.net/messages")), 1);
    EXPECT_EQ(requestsTo(QStringLiteral("/chats/b@s.whatsapp.net/messages")), 0);
    // The skipped task has to complete as well, or a caller that awaits it would hang for good.
    runTask(std::move(running));
    runTask(std::move(waiting));

    const int requestsBefore = int(server.requests().size());
    // After dispose() a reconcile returns without a request and an event is ignored. The short
    // drain gives a stray write or request time to show itself before the checks.
    runTask(sync.reconcileAll(80));
    push(Json{{"type", "message"},
              {"message", messageJson(QStringLiteral("late"), QStringLiteral("a@s.whatsapp.net"), 1)}});
    drainEvents(50);
    EXPECT_EQ(int(server.requests().size()), requestsBefore);
    EXPECT_FALSE(cache.message(QStringLiteral("late")));
    EXPECT_TRUE(sync.isDisposed());
}

} // namespace
