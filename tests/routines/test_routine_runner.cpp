// The routine runner against a real encrypted cache and the demo backend on
// loopback.

#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "routines_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QNetworkReply>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

using namespace nuvra_chat;
using nuvra_chat::testing::local;
using nuvra_chat::testing::runTask;
using ::testing::ElementsAre;

namespace
{

const QString chat = QStringLiteral("team@g.us");

// The real cloud client, with every request it was given kept for a look.
class RecordingAiApi : public NuvraChatAiApi
{
public:
    explicit RecordingAiApi(NuvraChatAiApi &inner) : m_inner(inner) {}
    // The request is kept before it is passed on, so a call that fails or runs into its time limit
    // is recorded too. It is taken by value, as the coroutine may be suspended after the caller's
    // own copy is gone.
    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override
    {
        requests.append(request);
        co_return co_await m_inner.generate(request);
    }
    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override { return m_inner.loadUsageSummary(); }
    QList<NuvraChatAiRequest> requests;

private:
    // Not owned. The wrapped client has to outlive this object, which the fixture ensures by
    // declaring cloud ahead of ai.
    NuvraChatAiApi &m_inner;
};

QStringList textsOf(const QList<NuvraChatAiMessageContext> &messages)
{
    QStringList texts;
    for (const auto &message : messages)
        texts << message.text;
    return texts;
}

// A loopback peer that fails every connection one way.
class FailingPeer
{
public:
    enum class Way {
        nothingListens, // connection refused
        closesAtRequest,
        plainTextToTls, // answers a secure handshake with plain HTTP
        neverAnswers,
    };

    // Listens on a free loopback port in every case, even for the peer that should refuse. That
    // one needs a port number that was just free, so it opens the port, notes the number and
    // closes it again.
    explicit FailingPeer(Way way) : m_way(way)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        // Read while the server is listening, because QTcpServer reports port 0 once it is closed.
        m_port = m_server.serverPort();
        if (way == Way::nothingListens) {
            m_server.close();
            return;
        }
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The first bytes to arrive count as the request and are thrown away. For the
                    // secure case these are the start of the handshake.
                    socket->readAll();
                    if (m_way == Way::plainTextToTls)
                        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                    // disconnectFromHost sends what is still to be written before it closes, so
                    // the plain answer reaches the client. The silent peer keeps the connection
                    // open, which leaves it to the client's time limit to end the call.
                    if (m_way != Way::neverAnswers)
                        socket->disconnectFromHost();
                });
            }
        });
    }

    // The address says https just for the handshake case. The peer itself speaks no TLS in any
    // case, and that mismatch is what makes the handshake fail.
    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(m_way == Way::plainTextToTls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(m_port);
    }

private:
    Way m_way;
    QTcpServer m_server;
    quint16 m_port = 0;
};

// Puts the runner between the encrypted cache of RoutinesTest and a backend on loopback. A run
// reads the chat from the cache, sends its request through RecordingAiApi and the cloud client to
// the server, and writes its turns and result back to the cache. The tests look at all three
// places: the recorded requests, the server's received bodies and the stored rows.
class RoutineRunner : public nuvra_chat::testing::RoutinesTest
{
protected:
    void SetUp() override
    {
        // The base goes first, since the repositories and the runner below take its db and
        // routines. The rest follows the chain of references: server, client, sign-in, cloud, ai
        // and then the runner.
        RoutinesTest::SetUp();
        server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
        ASSERT_TRUE(server->listen());
        client = fake_backend::makeFakeBackendClient(*server);
        runTask(fake_backend::signInThroughFakeBackend(*client, *server, QStringLiteral("anna@example.com")));
        cloud = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("test-model"),
                                                      QStringLiteral("test-table-model"));
        ai = std::make_unique<RecordingAiApi>(*cloud);
        tables = std::make_unique<NuvraChatTableRepository>(*db);
        runner = std::make_unique<NuvraChatRoutineRunner>(
            *db, *routines, *tables, *ai, [this](NuvraChatRoutine routine) { return beforeRun(routine); });

        // Five minutes old against the clock's noon, so the chat passes the 20 minute check unless
        // a test makes it older.
        addChat(chat, chat, local(2024, 3, 13, 11, 55));
        addMessage(QStringLiteral("m1"), chat, local(2024, 3, 13, 11, 0));
        // The one outgoing message, which makes it the one sample of the user's own style in the
        // reply test.
        addMessage(QStringLiteral("m2"), chat, local(2024, 3, 13, 11, 5), QStringLiteral("text"),
                   QStringLiteral("outgoing"));
        addMessage(QStringLiteral("m3"), chat, local(2024, 3, 13, 11, 10));
    }

    void TearDown() override
    {
        // The runner holds references to tables, routines and the database, and tables refers to
        // the database too. Both have to go before the base takes down what they point to.
        runner.reset();
        tables.reset();
        RoutinesTest::TearDown();
    }

    // Stands in for the app's pull of the chat's newest messages.
    QCoro::Task<> beforeRun(NuvraChatRoutine routine)
    {
        // Recorded even when nothing is pulled, so a test can tell whether the runner called the
        // hook and how often.
        hookCalls.append(routine.id);
        if (pullOnHook) {
            addChat(QStringLiteral("pulled@g.us"), QStringLiteral("pulled@g.us"), clock.now());
            addMessage(QStringLiteral("pulled"), routine.chatId, local(2024, 3, 13, 11, 58));
            auto fresh = CacheChatsCompanion();
            fresh.updatedAt = clock.now();
            // Waits for the write to finish before the hook returns. The check that follows then
            // sees an updated chat, and the read sees the message of 11:58.
            runTask(db->write(sql::update(db->cacheChats).where(db->cacheChats.id.equals(routine.chatId)), fresh));
        }
        co_return;
    }

    // Stores a routine that fell due one minute ago. The source mode is passed on as given,
    // without changing its case, and the table id stays empty unless a table routine needs one.
    NuvraChatRoutine routineWith(const QString &id, const QString &sourceMode, const QString &tableId = {})
    {
        NuvraChatRoutineConfig config;
        config.sourceMode = sourceMode;
        config.instruction = QStringLiteral("Keep me posted");
        config.tableId = tableId;
        config.contextWindow = QStringLiteral("today");
        return addDueRoutine(id, chat, local(2024, 3, 13, 11, 59), config);
    }

    std::vector<AiWorkbenchMessage> turnsOfRun(const QString &runId)
    {
        // Sorted by rowid, which is the order of insertion, so the user turn comes at index 0 and
        // the answer at 1. Their times could not settle it, because the clock stands still during
        // a run.
        return runTask(db->get(sql::select(db->aiWorkbenchMessages)
                                   .where(db->aiWorkbenchMessages.routineRunId.equals(runId))
                                   .orderBy({OrderingTerm{QStringLiteral("rowid")}})));
    }

    std::vector<AiTableProposal> proposals() { return runTask(db->get(sql::select(db->aiTableProposals))); }

    // A client of another address holding this test's session.
    std::unique_ptr<NuvraChatBackendClient> clientOf(const QString &url)
    {
        // The session is encoded together with the new address and put into the store, where
        // initialize finds it. The client is then signed in without a sign-in call, which a peer
        // that fails every connection could not answer.
        auto kept = std::make_shared<NuvraChatMemoryBackendSessionStore>();
        kept->item = nuvra_chat::detail::encodeStoredSession(*client->currentSession(), url);
        NuvraChatBackendClient::Options options;
        options.url = QUrl(url);
        options.publishableKey = server->publishableKey();
        options.sessionStore = kept;
        auto made = std::make_unique<NuvraChatBackendClient>(std::move(options));
        runTask(made->initialize());
        EXPECT_TRUE(made->currentSession());
        return made;
    }

    std::unique_ptr<fake_backend::FakeBackendServer> server;
    std::unique_ptr<NuvraChatBackendClient> client;
    std::unique_ptr<NuvraChatCloudAiApi> cloud;
    std::unique_ptr<RecordingAiApi> ai;
    std::unique_ptr<NuvraChatTableRepository> tables;
    std::unique_ptr<NuvraChatRoutineRunner> runner;
    QStringList hookCalls;
    bool pullOnHook = false;
};

} // namespace

// Follows one run from end to end: the request that was built, the body that reached the server,
// the two turns it wrote, the run's row and the new times on the father.
TEST_F(RoutineRunner, ASummaryRunWritesItsTurnsStoresTheResultAndMovesTheDueTime)
{
    const auto routine = routineWith(QStringLiteral("u1"), QStringLiteral("summary"));
    // The clock stands still, so the ids of the turns can be worked out from the time read here.
    const qint64 micros = clock.nowMicros();
    const auto result = runTask(runner->runRoutine(routine, false, QStringLiteral("foreground")));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.error, QString());
    EXPECT_TRUE(hookCalls.isEmpty()) << "an unchecked run does not pull";

    ASSERT_EQ(ai->requests.size(), 1);
    const NuvraChatAiRequest &request = ai->requests.front();
    EXPECT_EQ(request.task, QStringLiteral("summary"));
    EXPECT_EQ(request.outputFormat, QStringLiteral("markdown"));
    EXPECT_EQ(request.tone, QString());
    EXPECT_EQ(request.scope, QStringLiteral("This chat"));
    EXPECT_EQ(request.timeRange, QStringLiteral("Today"));
    EXPECT_EQ(request.instruction, QStringLiteral("Keep me posted"));
    // The cached row says what kind of chat it is.
    EXPECT_EQ(request.chat, (NuvraChatAiChatContext{chat, runTask(routines->loadChatTitle(chat)), false}));
    EXPECT_FALSE(request.chat.title.isEmpty());
    EXPECT_THAT(textsOf(request.messages), ElementsAre("text of m1", "text of m2", "text of m3")) << "oldest first";
    EXPECT_EQ(request.messages.front().localTimestamp, QStringLiteral("2024-03-13 11:00"));
    EXPECT_EQ(request.messages.front().timezone, QStringLiteral("CET UTC+01:00"));
    // The same moment as the local time above. In March before the change to summer time the zone
    // is one hour ahead of UTC, so 11:00 becomes 10:00.
    EXPECT_EQ(request.messages.front().timestamp, QStringLiteral("2024-03-13T10:00:00.000Z"));

    const auto turns = turnsOfRun(result.run.id);
    ASSERT_EQ(turns.size(), 2u);
    const auto &user = turns[0];
    const auto &assistant = turns[1];
    EXPECT_EQ(user.id, QStringLiteral("routine-msg-%1-1").arg(micros));
    EXPECT_EQ(assistant.id, QStringLiteral("routine-msg-%1-2").arg(micros));
    EXPECT_EQ(user.role, QStringLiteral("user"));
    EXPECT_EQ(user.mode, QStringLiteral("summary"));
    EXPECT_EQ(user.routineId, QStringLiteral("u1"));
    EXPECT_TRUE(user.messageText.startsWith(QStringLiteral("Keep me posted"))) << user.messageText.toStdString();
    const auto body = parseJson(server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).last().body);
    // The stored prompt has to match what was sent word for word. The second message of the
    // request is the one with the user's content.
    EXPECT_EQ(user.prompt, toQString(body["qwen_request"]["messages"][1]["content"].get<std::string>()));
    EXPECT_TRUE(user.prompt.contains(QStringLiteral("2024-03-13 11:05 "))) << "routine lines carry the whole time";
    EXPECT_EQ(assistant.sourceAiMessageId, user.id);
    EXPECT_EQ(assistant.status, QStringLiteral("active"));
    EXPECT_EQ(assistant.completedAt, local(2024, 3, 13, 12));
    EXPECT_EQ(assistant.tableProposalId, std::nullopt);
    const Json stored = parseJson(assistant.resultJson);
    // The demo backend read the three messages from the routine's lines.
    EXPECT_TRUE(toQString(stored["content"].get<std::string>()).contains(QStringLiteral("**3 messages**")))
        << stored.dump();
    EXPECT_EQ(stored["task"], "summary");

    const auto run = *runTask(routines->loadRun(result.run.id));
    EXPECT_EQ(run.status, QStringLiteral("completed"));
    EXPECT_EQ(run.trigger, QStringLiteral("foreground"));
    const auto father = turn(QStringLiteral("u1"));
    // The run ended at noon, after today's 09:00 slot, so the next one is tomorrow.
    EXPECT_EQ(father.routineNextDueAt, local(2024, 3, 14, 9));
    EXPECT_EQ(father.routineLastRunAt, local(2024, 3, 13, 12));
    // The time of m3, the newest message in the request, and not the time of the run.
    EXPECT_EQ(father.routineLastProcessedMessageAt, local(2024, 3, 13, 11, 10));
    EXPECT_EQ(runTask(db->get(sql::select(db->aiUsageMonthlySummaries))).size(), 1u) << "the usage was kept";
}

TEST_F(RoutineRunner, TheRequestFollowsTheRoutinesKind)
{
    // "Summary" in capitals runs as a general task.
    ASSERT_TRUE(runTask(runner->runRoutine(routineWith("s", "Summary"), false, "foreground")).ok);
    // The source mode is compared with regard to case. An unknown one is not an error: it falls
    // back to a general task without an output format.
    EXPECT_EQ(ai->requests.last().task, QStringLiteral("general"));
    EXPECT_EQ(ai->requests.last().outputFormat, QString());

    auto reply = routineWith("r", "reply");
    reply.config.replyStyle = QStringLiteral("warm");
    ASSERT_TRUE(runTask(runner->runRoutine(reply, false, "foreground")).ok);
    EXPECT_EQ(ai->requests.last().task, QStringLiteral("reply"));
    EXPECT_EQ(ai->requests.last().tone, QStringLiteral("Warm"));
    // The samples come from the user's own messages, so m1 and m3, which others wrote, are left
    // out.
    EXPECT_THAT(textsOf(ai->requests.last().styleSamples), ElementsAre("text of m2"));

    // No cached message: the AI is still asked, with none.
    auto empty = routineWith("e", "general");
    // Changes just the copy handed to the runner, whose chat id decides what is read. The run is
    // unchecked, so the lack of messages does not stop it as it would in a checked run.
    empty.chatId = QStringLiteral("quiet@g.us");
    ASSERT_TRUE(runTask(runner->runRoutine(empty, false, "foreground")).ok);
    EXPECT_TRUE(ai->requests.last().messages.isEmpty());
}

TEST_F(RoutineRunner, TableRoutinesUpdateTheirTableOrProposeANewOne)
{
    // One column and one row are enough to show that the cells travel with the request under the
    // column's key.
    const auto table = runTask(
        tables->createTableWithColumns(chat, {{"name", "Name", 0}}, {}, "People", {{"ann", {{"name", "Ann"}}, 0}}));
    ASSERT_TRUE(runTask(runner->runRoutine(routineWith("t1", "table", table.id), false, "foreground")).ok);
    const NuvraChatAiRequest updating = ai->requests.last();
    EXPECT_EQ(updating.tableMode, QStringLiteral("update_table"));
    EXPECT_EQ(updating.tableContext.id, table.id);
    ASSERT_EQ(updating.tableContext.rows.size(), 1);
    EXPECT_EQ(updating.tableContext.rows[0].cells.value("name"), QStringLiteral("Ann"));
    ASSERT_EQ(updating.availableTables.size(), 1);
    EXPECT_EQ(updating.availableTables[0].name, QStringLiteral("People"));
    // The list of tables gives the names alone. The columns and rows of the routine's own table go
    // in tableContext.
    EXPECT_TRUE(updating.availableTables[0].columns.isEmpty());
    ASSERT_EQ(proposals().size(), 1u);
    EXPECT_EQ(proposals()[0].kind, QStringLiteral("update_table"));
    EXPECT_EQ(proposals()[0].tableId, table.id);

    // Its table deleted, the routine proposes a new table instead of an
    // update that could never be applied.
    runTask(tables->deleteTable(table.id));
    // The routine still names the deleted table. The runner looks it up for each run, finds
    // nothing and switches to create_table with an empty context.
    const auto after = runTask(runner->runRoutine(routineWith("t2", "table", table.id), false, "foreground"));
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(ai->requests.last().tableMode, QStringLiteral("create_table"));
    EXPECT_TRUE(ai->requests.last().tableContext.isEmpty());
    ASSERT_EQ(proposals().size(), 1u) << "the old proposal went with its table";
    EXPECT_EQ(proposals()[0].kind, QStringLiteral("create_table"));
    EXPECT_EQ(proposals()[0].tableId, QString());
    EXPECT_EQ(turnsOfRun(after.run.id)[1].tableProposalId, proposals()[0].id);

    // A general routine never keeps a proposal, even when the answer has one.
    fake_backend::FakeReply withProposal;
    // The content is JSON inside a JSON string, which is why the inner quotes are escaped. It
    // holds a complete proposal, so the count below stays at one because of the routine's kind and
    // not because the answer could not be read.
    withProposal.body =
        R"({"content":"{\"title\":\"T\",\"table_proposal\":{\"kind\":\"create_table\",\"columns\":[{\"label\":\"A\"}]}}"})";
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), withProposal);
    ASSERT_TRUE(runTask(runner->runRoutine(routineWith("g", "general"), false, "foreground")).ok);
    EXPECT_EQ(proposals().size(), 1u);
}

TEST_F(RoutineRunner, ACheckedRunPullsFirstThenReadsAndStopsOnStaleData)
{
    // The chat was last updated 21 minutes ago.
    auto stale = CacheChatsCompanion();
    // 21 minutes against a limit of 20, so the check fails until the hook brings a newer time.
    stale.updatedAt = local(2024, 3, 13, 11, 39);
    runTask(db->write(sql::update(db->cacheChats).where(db->cacheChats.id.equals(chat)), stale));
    const auto routine = routineWith("u1", "summary");
    const auto dueBefore = turn("u1").routineNextDueAt;
    // In the background the slot is left for the app: nothing is recorded
    // and the routine stays due.
    const auto leftDue = runTask(runner->runRoutine(routine, true, "background"));
    EXPECT_FALSE(leftDue.ok);
    EXPECT_TRUE(leftDue.leftDue);
    EXPECT_EQ(leftDue.error, QStringLiteral("Chat data is not fresh enough for background execution."));
    EXPECT_TRUE(runsOf("u1").empty());
    EXPECT_EQ(turn("u1").routineNextDueAt, dueBefore);

    // The same stale chat in a manual run. Someone is waiting for an answer here, so the run is
    // recorded as needs_attention and the routine moves on to its next slot.
    const auto blocked = runTask(runner->runRoutine(routine, true, "manual"));
    EXPECT_FALSE(blocked.ok);
    EXPECT_FALSE(blocked.leftDue);
    EXPECT_EQ(blocked.error, QStringLiteral("Chat data is not fresh enough for background execution."));
    // The hook ran in both attempts although neither got past the check, which shows that the pull
    // comes before it.
    EXPECT_THAT(hookCalls, ElementsAre("u1", "u1"));
    EXPECT_TRUE(ai->requests.isEmpty());
    // The run stopped ahead of the read, so there is no request and no half-finished pair of turns
    // in the chat.
    EXPECT_TRUE(turnsOfRun(blocked.run.id).empty());
    const auto run = *runTask(routines->loadRun(blocked.run.id));
    EXPECT_EQ(run.status, QStringLiteral("needs_attention"));
    EXPECT_EQ(parseJson(run.freshnessJson)["reason"], "Chat data is not fresh enough for background execution.");
    EXPECT_EQ(turn("u1").routineNextDueAt, local(2024, 3, 14, 9));

    // The pull brings fresh data and a new message before the check and the
    // read, so the run goes ahead with it.
    pullOnHook = true;
    const auto ran = runTask(runner->runRoutine(routine, true, "manual"));
    ASSERT_TRUE(ran.ok) << ran.error.toStdString();
    EXPECT_EQ(textsOf(ai->requests.last().messages).last(), QStringLiteral("text of pulled"));
    EXPECT_TRUE(parseJson(runTask(routines->loadRun(ran.run.id))->freshnessJson)["can_run"].get<bool>());
}

TEST_F(RoutineRunner, APassingNetworkFailureIsRetriedLaterExceptForAManualRun)
{
    const auto routine = routineWith("u1", "summary");
    server.reset(); // the backend is gone: connection refused
    const auto retried = runTask(runner->runRoutine(routine, false, "foreground"));
    EXPECT_FALSE(retried.ok);
    EXPECT_EQ(retried.error, QStringLiteral("Could not reach the cloud service: connection refused."));
    EXPECT_TRUE(turnsOfRun(retried.run.id).empty()) << "a retried attempt leaves no turns";
    EXPECT_EQ(runTask(routines->loadRun(retried.run.id))->status, QStringLiteral("failed"));
    // 15 minutes after the failure at noon, in place of tomorrow's 09:00 slot.
    EXPECT_EQ(turn("u1").routineNextDueAt, local(2024, 3, 13, 12, 15));

    // The trigger is trimmed and its case ignored before it is compared, so this counts as manual.
    // The failure is then shown to the user as a pair of turns and not tried again.
    const auto manual = runTask(runner->runRoutine(routine, false, " Manual "));
    EXPECT_FALSE(manual.ok);
    const auto turns = turnsOfRun(manual.run.id);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].status, QStringLiteral("failed"));
    EXPECT_EQ(turns[1].messageText, manual.error);
    EXPECT_EQ(turns[1].resultJson, QStringLiteral("{}"));
    EXPECT_EQ(turn("u1").routineNextDueAt, local(2024, 3, 14, 9)) << "back on its schedule";
}

// Passing failures are told by the kind the transport or the status gives,
// not by their words: Qt calls an interrupted secure handshake "secure
// connection failed" and an unreachable network "network error".
TEST_F(RoutineRunner, PassingNetworkFailuresAreToldByTheirKind)
{
    using Failure = NuvraChatNetworkFailure;
    using Way = FailingPeer::Way;
    struct Case {
        const char *what;
        std::optional<Way> peer;  // else the demo backend with this status
        int status;
        Failure kind;
        bool transient;
    };
    // Without TLS support in Qt there is no handshake to cut off, so that case and the run at the
    // end are skipped.
    const bool tls = QSslSocket::supportsSsl();
    for (const Case &c : {Case{"refused", Way::nothingListens, 0, Failure::connectionRefused, true},
                          Case{"closed", Way::closesAtRequest, 0, Failure::connectionClosed, true},
                          Case{"handshake", Way::plainTextToTls, 0, Failure::tlsFailed, true},
                          Case{"silent", Way::neverAnswers, 0, Failure::timedOut, true},
                          Case{"unavailable", std::nullopt, 503, Failure::serverBusy, true},
                          Case{"rate limit", std::nullopt, 429, Failure::serverBusy, true},
                          Case{"bad request", std::nullopt, 400, Failure::requestRefused, false},
                          Case{"forbidden", std::nullopt, 403, Failure::requestRefused, false}}) {
        SCOPED_TRACE(c.what);
        if (c.peer == Way::plainTextToTls && !tls)
            continue;
        // The peer is declared before the client that talks to it and so outlives it. It is built
        // in place by emplace, because its handlers hold its address and it cannot be moved.
        std::optional<FailingPeer> peer;
        std::unique_ptr<NuvraChatBackendClient> peerClient;
        NuvraChatBackendClient *target = client.get();
        if (c.peer) {
            peer.emplace(*c.peer);
            peerClient = clientOf(peer->url());
            target = peerClient.get();
        } else {
            // The answer has the same body for all four codes, so the status alone decides the
            // kind: 503 and 429 may pass, 400 and 403 would be refused again.
            server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                             {c.status, "application/json", R"({"error":"not now"})", false, {}});
        }
        NuvraChatCloudAiApi api(target, QStringLiteral("test-model"), QStringLiteral("test-table-model"));
        NuvraChatCloudAiApi::TimeLimits limits;
        // The silent peer never ends the call, so the client has to give up by itself. Half a
        // second keeps that case short.
        limits.normal = std::chrono::milliseconds(500);
        api.setTimeLimits(limits);
        try {
            runTask(api.loadUsageSummary());
            ADD_FAILURE() << "expected a failure";
        } catch (const NuvraChatAiException &error) {
            EXPECT_EQ(error.networkFailure(), c.kind) << error.message().toStdString();
            // The exception is still being handled here, so current_exception hands over the one
            // just caught with its kind intact.
            EXPECT_EQ(nuvraChatRoutineFailureIsTransient(std::current_exception()), c.transient);
        }
        // A reply set for one code would otherwise still be in place for the next case.
        server->clearReplies();
    }

    // The headline case end to end: a cut-off handshake is tried again.
    if (!tls)
        return;
    FailingPeer handshake(Way::plainTextToTls);
    const auto peerClient = clientOf(handshake.url());
    NuvraChatCloudAiApi api(peerClient.get(), QStringLiteral("test-model"), QStringLiteral("test-table-model"));
    // This runner gets no hook. The run is unchecked, so there would be no pull anyway.
    NuvraChatRoutineRunner peerRunner(*db, *routines, *tables, api);
    const auto result = runTask(peerRunner.runRoutine(routineWith("u1", "summary"), false, "foreground"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Could not reach the cloud service: secure connection failed."));
    EXPECT_EQ(turn("u1").routineNextDueAt, local(2024, 3, 13, 12, 15)) << "tried again soon";
}

// The kinds that arrive without a loopback case, and the text fallback.
TEST(RoutineFailureKinds, OnlyPassingKindsAreRetriedAndTextsDecideWithoutAKind)
{
    using Failure = NuvraChatNetworkFailure;
    struct TransportCase {
        QNetworkReply::NetworkError error;
        Failure kind;
        bool transient;
    };
    // Each row is checked in two steps: Qt's error code gives a kind, and the kind decides about a
    // retry. A refusing proxy may recover, while one that asks for a sign-in would ask again. A
    // cancelled call was ended on purpose and is not repeated.
    for (const TransportCase &c :
         {TransportCase{QNetworkReply::HostNotFoundError, Failure::hostNotFound, true},
          TransportCase{QNetworkReply::UnknownNetworkError, Failure::networkUnavailable, true},
          TransportCase{QNetworkReply::TemporaryNetworkFailureError, Failure::networkUnavailable, true},
          TransportCase{QNetworkReply::NetworkSessionFailedError, Failure::networkUnavailable, true},
          TransportCase{QNetworkReply::TimeoutError, Failure::timedOut, true},
          TransportCase{QNetworkReply::SslHandshakeFailedError, Failure::tlsFailed, true},
          TransportCase{QNetworkReply::ProxyConnectionRefusedError, Failure::proxyFailed, true},
          TransportCase{QNetworkReply::ProxyAuthenticationRequiredError, Failure::other, false},
          TransportCase{QNetworkReply::OperationCanceledError, Failure::cancelled, false},
          TransportCase{QNetworkReply::ProtocolFailure, Failure::other, false}}) {
        EXPECT_EQ(nuvra_chat::detail::backendTransportFailure(c.error), c.kind) << int(c.error);
        // The text is a bare x, so it cannot be the words that lead to the answer.
        const auto failure = std::make_exception_ptr(NuvraChatBackendTransportError(QStringLiteral("x"), c.kind));
        EXPECT_EQ(nuvraChatRoutineFailureIsTransient(failure), c.transient) << int(c.error);
    }

    // A kind outweighs the words; without one the words decide.
    const auto ai = [](const char *text, Failure kind) {
        return std::make_exception_ptr(NuvraChatAiException(QString::fromLatin1(text), kind));
    };
    EXPECT_TRUE(nuvraChatRoutineFailureIsTransient(ai("network error", Failure::networkUnavailable)));
    // By its words this would be a passing failure, as "timeout" is one of the phrases looked for.
    // The kind says that the server refused the request, and that wins.
    EXPECT_FALSE(nuvraChatRoutineFailureIsTransient(ai("gateway timeout", Failure::requestRefused)));
    EXPECT_TRUE(nuvraChatRoutineFailureIsTransient(ai("AI request timed out after 45s", Failure::none)));
    EXPECT_FALSE(nuvraChatRoutineFailureIsTransient(ai("AI response was invalid.", Failure::none)));
    // Carries a status and no text to go by. 502 counts as passing, like the 503 above.
    EXPECT_TRUE(nuvraChatRoutineFailureIsTransient(
        std::make_exception_ptr(NuvraChatBackendFunctionError(502, Json(nullptr)))));
    EXPECT_FALSE(nuvraChatRoutineFailureIsTransient(std::make_exception_ptr(StateError(QStringLiteral("closed")))));
}

TEST_F(RoutineRunner, ATimeOutOfAManualRunMarksItsAnswerTimedOut)
{
    NuvraChatCloudAiApi::TimeLimits limits;
    limits.normal = std::chrono::milliseconds(300);
    cloud->setTimeLimits(limits);
    fake_backend::FakeReply hang;
    hang.hang = true;
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), hang);
    // Has to be a manual run. A time-out counts as passing, so a foreground run would be tried
    // again and leave no turns to look at.
    const auto result = runTask(runner->runRoutine(routineWith("u1", "summary"), false, "manual"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("AI request timed out after"))) << result.error.toStdString();
    // Told apart from other failures, which leave the status "failed" on the answer.
    EXPECT_EQ(turnsOfRun(result.run.id)[1].status, QStringLiteral("timed_out"));
}

TEST(RoutineFailureDetail, NamesNoAddressKeyOrModel)
{
    struct Case {
        const char *error;
        const char *detail;
    };
    // Addresses and names become "AI service", and the words for a key or a model become
    // "configuration". Case is ignored, runs of white space shrink to one blank, and a text with
    // nothing in it gets a sentence of its own. "models" stays because only the whole word is
    // replaced.
    for (const Case &c : {Case{"", "The AI request did not finish."}, Case{"  \n ", "The AI request did not finish."},
                          Case{"POST https://api.example.com/v1?key=1 failed", "POST AI service failed"},
                          Case{"Acme API key missing", "AI service configuration missing"},
                          Case{"api KEY is wrong", "configuration is wrong"},
                          Case{"Model qwen3-max is busy\n\nnow", "configuration AI service is busy now"},
                          Case{"models are fine", "models are fine"}})
        EXPECT_EQ(detail::routineFailureDetail(QString::fromUtf8(c.error)), QLatin1String(c.detail)) << c.error;
    EXPECT_EQ(detail::routineReplyStyleLabel(QStringLiteral(" formal ")), QStringLiteral("Formal"));
    // The style is trimmed but compared with regard to case, so the capital makes it unknown and
    // it falls back to "Like me". In small letters, as in the reply test above, it gives "Warm".
    EXPECT_EQ(detail::routineReplyStyleLabel(QStringLiteral("Warm")), QStringLiteral("Like me"));
}
