// The WhatsApp link controller against the fake sidecar over loopback: the
// start-up read and stream, the QR flow, the transient-event rule, failures
// of every kind taken from real sockets, polling, reconnects, the order of
// overlapping operations, and disposal.
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "sidecar/sidecar_test_helpers.h"
#include "support/nuvra_chat_test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace
{

using namespace std::chrono_literals;
using namespace nuvra_chat;
using fake_sidecar::FakeReply;
using fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

// A condition's deadline: the default (see waitUntil).
constexpr int longWait = nuvra_chat::testing::defaultWaitMs;

NuvraChatAuthControllerTimings fastTimings()
{
    NuvraChatAuthControllerTimings timings;
    timings.pollInterval = 100ms;
    timings.identityRetryDelay = 250ms;
    timings.reconnectPause = 50ms;
    timings.reconnectWindow = 600ms;
    // Off: the tests that count reads see only the reads they cause.
    timings.quietCheckAfter = 0ms;
    timings.streamInitialBackoff = 20ms;
    timings.streamMaxBackoff = 80ms;
    return timings;
}

NuvraChatAuthSnapshot snapshotOf(const char *state, bool canSend, const char *qr = "")
{
    NuvraChatAuthSnapshot snapshot;
    snapshot.state = QString::fromLatin1(state);
    snapshot.canSend = canSend;
    snapshot.qrCode = QString::fromLatin1(qr);
    return snapshot;
}

class AuthControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<FakeSidecarServer>(QStringLiteral("tok"));
        server->setKeepAliveInterval(0ms);
        ASSERT_TRUE(server->listen());
        baseUrl = QUrl(server->baseUrl());
    }

    void TearDown() override
    {
        controller.reset();
        drainEvents(50);
    }

    NuvraChatAuthController &start(const QUrl &url, const QString &token = QStringLiteral("tok"),
                                   NuvraChatHttpApiTimings apiTimings = shortApiTimings(),
                                   NuvraChatAuthControllerTimings timings = fastTimings())
    {
        controller = std::make_unique<NuvraChatAuthController>(
            std::make_shared<HttpNuvraChatAuthApi>(url, token, apiTimings), timings);
        QObject::connect(controller.get(), &ChangeNotifier::changed, controller.get(), [this] { ++changes; });
        return *controller;
    }

    NuvraChatAuthController &startStreaming()
    {
        auto &c = start(baseUrl);
        EXPECT_TRUE(waitUntil([&] { return c.loaded() && server->eventStreamCount() == 1; }, longWait));
        return c;
    }

    static NuvraChatHttpApiTimings shortApiTimings()
    {
        NuvraChatHttpApiTimings timings;
        timings.transferTimeout = 2000ms;
        timings.accountTimeout = 5000ms;
        return timings;
    }

    int accountReads() const { return int(server->requestsTo(QStringLiteral("/account")).size()); }

    std::unique_ptr<FakeSidecarServer> server;
    QUrl baseUrl;
    std::unique_ptr<NuvraChatAuthController> controller;
    int changes = 0;
};

TEST_F(AuthControllerTest, StartsWithOneAccountReadThenListensToTheLinkStream)
{
    auto &c = start(baseUrl);
    EXPECT_FALSE(c.loaded());
    EXPECT_EQ(c.snapshot(), NuvraChatAuthSnapshot());
    ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 1; }, longWait));
    EXPECT_EQ(accountReads(), 1);
    EXPECT_TRUE(c.loaded());
    EXPECT_FALSE(c.busy());
    EXPECT_TRUE(c.snapshot().isConnected());
    EXPECT_EQ(c.selfPushName(), "Demo User");
    EXPECT_EQ(*c.ownJids(), QStringList{"4915550000000@s.whatsapp.net"});
    EXPECT_EQ(c.deviceId(), "4915550000000:7@s.whatsapp.net");
    EXPECT_EQ(c.apiToken(), "tok");
    EXPECT_EQ(c.runtimeBaseURL(), baseUrl.toString());
    EXPECT_FALSE(c.usesBrowserRuntime());
    EXPECT_EQ(changes, 1);
}

TEST_F(AuthControllerTest, WalksAnUnlinkedAccountThroughCodesScanConnectLogoutAndRescan)
{
    server->unlink();
    auto &c = startStreaming();
    EXPECT_EQ(c.snapshot().state, "idle");
    EXPECT_TRUE(c.ownJids()->isEmpty());

    // Busy shows at once and ends with the code of the reply.
    detach(c.startSignIn());
    EXPECT_TRUE(c.busy());
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }, longWait));
    EXPECT_EQ(c.snapshot().state, "qr_waiting");
    const QString firstCode = c.snapshot().qrCode;
    EXPECT_FALSE(firstCode.isEmpty());

    // The runtime replaces the code; the stream brings the new one.
    server->rotateQrCode();
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().qrCode != firstCode; }, longWait));
    EXPECT_FALSE(c.snapshot().qrCode.isEmpty());

    // The phone scans: pairing, then connected with the identity read again.
    ASSERT_TRUE(server->simulateScan(100ms));
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "pairing"; }, longWait));
    EXPECT_TRUE(c.snapshot().isBusy());
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected() && !c.ownJids()->isEmpty(); }, longWait));
    EXPECT_TRUE(c.snapshot().qrCode.isEmpty());
    EXPECT_EQ(c.deviceId(), "4915550000000:7@s.whatsapp.net");

    runTask(c.logout());
    EXPECT_EQ(c.snapshot().state, "logged_out");
    EXPECT_TRUE(c.snapshot().requiresRescan);
    EXPECT_TRUE(c.error().isEmpty());

    // A rescan asks for a code again.
    runTask(c.startSignIn());
    EXPECT_EQ(c.snapshot().state, "qr_waiting");
    EXPECT_FALSE(c.snapshot().qrCode.isEmpty());
    EXPECT_NE(c.snapshot().qrCode, firstCode);
}

TEST_F(AuthControllerTest, AWaitThatRunsOutOfCodesReadsAsTimeout)
{
    server->unlink();
    server->setQrRotation(0ms, 2);
    auto &c = startStreaming();
    runTask(c.startSignIn());
    server->rotateQrCode();
    server->rotateQrCode();
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().reason == "timeout"; }, longWait));
    EXPECT_EQ(c.snapshot().state, "idle");
    EXPECT_TRUE(c.snapshot().qrCode.isEmpty());
}

TEST(TransientAuthEvents, AConnectedLinkIgnoresOnlyPreLinkStatesThatCannotSend)
{
    const struct {
        const char *held;
        const char *incoming;
        bool canSend;
        bool ignored;
    } cases[] = {
        {"connected", "qr_waiting", false, true},     {"syncing", " idle ", false, true},
        {"connected", "starting", false, true},       {"connected", "pairing", false, true},
        {"connected", "qr_waiting", true, false},     {"connected", "logged_out", false, false},
        {"connected", "something_new", false, false}, {"connected", "syncing", false, false},
        {"qr_waiting", "idle", false, false},         {"logged_out", "qr_waiting", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::shouldIgnoreTransientAuthEvent(snapshotOf(c.held, true), snapshotOf(c.incoming, c.canSend)),
                  c.ignored)
            << c.held << " <- " << c.incoming << " can send " << c.canSend;
    }
}

TEST_F(AuthControllerTest, AConnectedLinkKeepsItsStateThroughPreLinkEventsButNotThroughALogOut)
{
    auto &c = startStreaming();
    const auto push = [&](const char *state, bool canSend) {
        server->pushEvent(Json{{"type", "auth.state"},
                               {"auth", Json{{"state", state}, {"can_send", canSend}, {"qr_code", "2@late"}}}});
    };
    const int before = changes;
    push("qr_waiting", false);
    // A marker that is taken shows that the event before it has been handled
    // (the sidecar's own state says the same, for the read that follows).
    server->data().auth["reason"] = "marker";
    server->pushEvent(Json{{"type", "auth.state"}, {"auth", server->data().auth}});
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().reason == "marker"; }, longWait));
    EXPECT_EQ(changes, before + 1) << "the pre-link event was not taken";

    push("qr_waiting", true);
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "qr_waiting"; }, longWait));
    EXPECT_EQ(c.snapshot().qrCode, "2@late");

    server->pushEvent(Json{{"type", "auth.state"}, {"auth", Json{{"state", "connected"}, {"can_send", true}}}});
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected(); }, longWait));
    push("logged_out", false);
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "logged_out"; }, longWait));
}

TEST_F(AuthControllerTest, FailuresOfEveryKindKeepTheLinkAndTellWhetherTheRuntimeIsOutOfReach)
{
    // A port that takes connections and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QUrl silentUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    const nuvra_chat::testing::RefusingLoopbackPort refusing;
    ASSERT_TRUE(refusing.isHeld());

    const struct {
        const char *what;
        QUrl url;
        QString token;
        std::function<void()> arrange;
        const char *marker;
        bool connectionIssue;
    } cases[] = {
        {"refused port", refusing.url(), "tok", {}, "connection refused", true},
        {"silent port", silentUrl, "tok", {}, "timeoutexception", true},
        {"token mismatch", baseUrl, "other", {}, "sidecar returned http 401", true},
        {"server error", baseUrl, "tok",
         [&] {
             server->setReply("GET", QStringLiteral("/account"), FakeReply{500, "application/json", "{}", false, {}});
         },
         "sidecar returned http 500", false},
        {"reply of the wrong kind", baseUrl, "tok",
         [&] {
             server->setReply("GET", QStringLiteral("/account"),
                              FakeReply{200, "application/json", R"({"auth":{"state":5}})", false, {}});
         },
         "state", false},
    };
    // Only the silent port is waited out on a short limit: an answering
    // sidecar on a busy machine can take longer than that, and its answer,
    // not a time-out, is what the case checks.
    NuvraChatHttpApiTimings impatient = shortApiTimings();
    impatient.accountTimeout = 300ms;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        server->clearReplies();
        if (k.arrange)
            k.arrange();
        auto &c = start(k.url, k.token, k.url == silentUrl ? impatient : shortApiTimings());
        ASSERT_TRUE(waitUntil([&] { return c.loaded(); }, longWait));
        EXPECT_TRUE(c.error().toLower().contains(QLatin1String(k.marker))) << c.error().toStdString();
        EXPECT_EQ(c.hasRuntimeConnectionIssue(), k.connectionIssue);
        // Only a sidecar that took the read and let its deadline pass hangs.
        EXPECT_EQ(c.isSidecarNotResponding(), k.url == silentUrl);
        EXPECT_EQ(c.snapshot(), NuvraChatAuthSnapshot());
    }
}

TEST(RuntimeConnectionIssue, RecognisesTheTextsOfUnreachableRuntimesInAnyCase)
{
    const struct {
        const char *error;
        bool issue;
    } cases[] = {
        {"", false},
        {"Sidecar returned HTTP 500", false},
        {"Sidecar returned HTTP 401", true},
        {"SocketException: Connection refused", true},
        {"TimeoutException: the sidecar did not answer in time", true},
        {"curl: (7) Couldn't connect to server", true},
        {"TypeError: Failed to fetch", true},
        {"Load failed", true},
        {"XMLHttpRequest error.", true},
        {"NuvraChat browser runtime JS bridge is not loaded.", true},
        {"Expected a JSON object from the sidecar, got array", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::isRuntimeConnectionIssue(QString::fromLatin1(c.error)), c.issue) << c.error;
}

TEST_F(AuthControllerTest, ASidecarThatStopsIsPolledUntilItAnswersAgainThenStreamedAgain)
{
    auto &c = startStreaming();
    const quint16 port = server->port();
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return c.hasRuntimeConnectionIssue(); }, longWait));
    EXPECT_TRUE(c.error().contains(QLatin1String("SocketException"))) << c.error().toStdString();
    EXPECT_TRUE(c.snapshot().isConnected()) << "the last known link stays";

    server = std::make_unique<FakeSidecarServer>(QStringLiteral("tok"));
    server->setKeepAliveInterval(0ms);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port));
    server->unlink();
    ASSERT_TRUE(waitUntil([&] { return c.error().isEmpty(); }, longWait));
    EXPECT_FALSE(c.hasRuntimeConnectionIssue());
    EXPECT_EQ(c.snapshot().state, "idle");
    // The sidecar answers: the link-state stream opens again and brings
    // the next change.
    ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 1; }, longWait));
    runTask(c.startSignIn());
    ASSERT_TRUE(waitUntil([&] { return !c.snapshot().qrCode.isEmpty(); }, longWait));
    const int reads = accountReads();
    ASSERT_TRUE(server->simulateScan());
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected(); }, longWait));
    // The change came by the stream (a connect is followed by one identity read).
    EXPECT_LE(accountReads(), reads + 2);
    EXPECT_EQ(server->eventStreamCount(), 1);
}

TEST_F(AuthControllerTest, ASidecarThatStopsAnsweringIsNoticedWhileItsStreamStaysOpenAndClearedWhenItAnswers)
{
    // Quiet for a moment: the account is read, and that read's deadline is short.
    NuvraChatAuthControllerTimings timings = fastTimings();
    timings.quietCheckAfter = 200ms;
    NuvraChatHttpApiTimings impatient = shortApiTimings();
    impatient.accountTimeout = 300ms;
    auto &c = start(baseUrl, QStringLiteral("tok"), impatient, timings);
    // Linked, and a read answered in time (on a busy machine the first one
    // may pass that short deadline; a later check clears it).
    ASSERT_TRUE(waitUntil(
        [&] {
            return c.loaded() && server->eventStreamCount() == 1 && c.snapshot().isConnected() &&
                   !c.isSidecarNotResponding();
        },
        longWait));

    // It hangs: its connections stay open and nothing is answered.
    server->setReply("GET", QStringLiteral("/account"), FakeReply{200, {}, {}, true, {}});
    ASSERT_TRUE(waitUntil([&] { return c.isSidecarNotResponding(); }, longWait));
    EXPECT_TRUE(c.hasRuntimeConnectionIssue());
    EXPECT_TRUE(c.error().contains(QLatin1String("TimeoutException"))) << c.error().toStdString();
    EXPECT_TRUE(c.snapshot().isConnected()) << "the last known link stays";
    EXPECT_EQ(server->eventStreamCount(), 1);

    // It answers again: the next check clears what the window says.
    server->clearReplies();
    ASSERT_TRUE(waitUntil([&] { return !c.isSidecarNotResponding() && c.error().isEmpty(); }, longWait));
    EXPECT_FALSE(c.hasRuntimeConnectionIssue());
}

TEST_F(AuthControllerTest, ALinkStreamThatBringsNothingIsNotReopenedAtEveryAnsweredPoll)
{
    NuvraChatAuthControllerTimings timings = fastTimings();
    timings.streamInitialBackoff = 1h;
    timings.streamMaxBackoff = 1h;

    // A stream that brought a change and then ended opens again at the next answer.
    auto &c = start(baseUrl, QStringLiteral("tok"), shortApiTimings(), timings);
    ASSERT_TRUE(waitUntil([&] { return c.loaded() && server->eventStreamCount() == 1; }, longWait));
    server->data().auth["state"] = "syncing";
    server->pushEvent(Json{{"type", "auth.state"}, {"auth", server->data().auth}});
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "syncing"; }, longWait));
    server->closeEventStreams();
    ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 1; }, longWait));
    controller.reset();

    // A 200 and then garbage: polled, but its stream waits out the back-off.
    server->setReply("GET", QStringLiteral("/events"),
                     FakeReply{200, "text/event-stream", "<html>no events here</html>\n\n", false, {}});
    server->clearRequests();
    auto &again = start(baseUrl, QStringLiteral("tok"), shortApiTimings(), timings);
    ASSERT_TRUE(waitUntil([&] { return again.loaded(); }, longWait));
    ASSERT_TRUE(waitUntil([&] { return accountReads() >= 10; }, longWait));
    // One stream asked for (Qt may send one request twice on a fresh connection).
    EXPECT_LE(server->requestsTo(QStringLiteral("/events")).size(), 2);
}

// The stream brings only changes: a first read that failed is repeated
// while the stream stays open, until the sidecar answers.
TEST_F(AuthControllerTest, AFirstReadThatFailsIsRepeatedBesideTheStreamUntilItAnswers)
{
    const struct {
        const char *what;
        std::function<void()> arrange;
    } cases[] = {
        {"server error",
         [&] {
             server->setReply("GET", QStringLiteral("/account"), FakeReply{500, "application/json", "{}", false, {}});
         }},
        {"late answer", [&] { server->setReplyDelay("GET", QStringLiteral("/account"), 5s); }},
    };
    // The late answer is waited out on a short limit.
    NuvraChatHttpApiTimings impatient = shortApiTimings();
    impatient.accountTimeout = 300ms;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        server->clearReplies();
        server->setReplyDelay("GET", QStringLiteral("/account"), 0ms);
        k.arrange();
        auto &c = start(baseUrl, QStringLiteral("tok"), impatient);
        ASSERT_TRUE(waitUntil([&] { return c.loaded() && !c.error().isEmpty(); }, longWait));
        EXPECT_FALSE(c.snapshot().isConnected());
        server->clearReplies();
        server->setReplyDelay("GET", QStringLiteral("/account"), 0ms);
        ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected() && c.error().isEmpty(); }, longWait))
            << c.error().toStdString();
        EXPECT_EQ(*c.ownJids(), QStringList{"4915550000000@s.whatsapp.net"});
        ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 1; }, longWait));
        // Once it answered, the stream alone carries the link again.
        const int reads = accountReads();
        drainEvents(500);
        EXPECT_EQ(accountReads(), reads);
        controller.reset();
        ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 0; }, longWait));
    }
}

TEST_F(AuthControllerTest, PollsThatChangeNothingNotifyNobody)
{
    auto &c = startStreaming();
    // A stream that cannot open again keeps the poll going.
    server->setReply("GET", QStringLiteral("/events"),
                     FakeReply{503, "application/json", R"({"error":"busy"})", false, {}});
    server->closeEventStreams();
    ASSERT_TRUE(waitUntil([&] { return accountReads() >= 2; }, longWait));
    const int before = changes;
    const int reads = accountReads();
    ASSERT_TRUE(waitUntil([&] { return accountReads() >= reads + 3; }, longWait));
    EXPECT_EQ(changes, before);

    // A change the poll reads is published once.
    server->data().account["push_name"] = "Renamed";
    ASSERT_TRUE(waitUntil([&] { return c.selfPushName() == "Renamed"; }, longWait));
    EXPECT_EQ(changes, before + 1);
    // A read without a push name blanks it.
    server->data().account.erase("push_name");
    ASSERT_TRUE(waitUntil([&] { return c.selfPushName().isEmpty(); }, longWait));
}

TEST_F(AuthControllerTest, AnUnchangedListOfOwnIdsStaysTheSameObject)
{
    auto &c = startStreaming();
    const auto first = c.ownJids();
    runTask(c.refresh());
    EXPECT_EQ(c.ownJids(), first);
    server->data().ownJids = Json::array({" 49@s.whatsapp.net ", "", 5});
    runTask(c.refresh());
    EXPECT_NE(c.ownJids(), first);
    EXPECT_EQ(*c.ownJids(), QStringList{"49@s.whatsapp.net"});
}

TEST_F(AuthControllerTest, AConnectWithoutOwnIdsReadsTheAccountAtMostTwiceMore)
{
    server->unlink();
    auto &c = startStreaming();
    runTask(c.startSignIn());

    // The identity comes with the first read after the connect.
    int before = accountReads();
    ASSERT_TRUE(server->simulateScan());
    ASSERT_TRUE(waitUntil([&] { return !c.ownJids()->isEmpty(); }, longWait));
    drainEvents(600);
    EXPECT_EQ(accountReads(), before + 1);

    // A sidecar that connects without own ids is asked once more, later.
    runTask(c.logout());
    server->data() = fake_sidecar::FakeSidecarData::connectedAccount();
    server->data().ownJids = Json::array();
    before = accountReads();
    server->pushEvent(Json{{"type", "connected"}, {"auth", server->data().auth}});
    ASSERT_TRUE(waitUntil([&] { return accountReads() == before + 2; }, longWait));
    drainEvents(800);
    EXPECT_EQ(accountReads(), before + 2);
    EXPECT_TRUE(c.snapshot().isConnected());
    EXPECT_TRUE(c.ownJids()->isEmpty());
}

TEST_F(AuthControllerTest, PersistedIdentityOnlyFillsGaps)
{
    server->data().ownJids = Json::array();
    server->data().account.erase("push_name");
    auto &c = startStreaming();
    ASSERT_TRUE(c.ownJids()->isEmpty());

    int before = changes;
    c.applyPersistedIdentity({}, QStringLiteral("  "));
    EXPECT_EQ(changes, before) << "nothing given, nothing published";

    c.applyPersistedIdentity({QStringLiteral(" a@s.whatsapp.net "), QString(), QStringLiteral("b@lid")},
                             QStringLiteral(" Cached Name "));
    EXPECT_EQ(*c.ownJids(), (QStringList{"a@s.whatsapp.net", "b@lid"}));
    EXPECT_EQ(c.selfPushName(), "Cached Name");
    EXPECT_EQ(changes, before + 1);

    // Held values are never replaced by cached ones.
    before = changes;
    c.applyPersistedIdentity({QStringLiteral("z@s.whatsapp.net")}, QStringLiteral("Other"));
    EXPECT_EQ(*c.ownJids(), (QStringList{"a@s.whatsapp.net", "b@lid"}));
    EXPECT_EQ(c.selfPushName(), "Cached Name");
    EXPECT_EQ(changes, before);
}

TEST_F(AuthControllerTest, AnOlderReplyNeverReplacesACodeThatCameLater)
{
    server->unlink();
    auto &c = startStreaming();
    runTask(c.startSignIn());
    const QString shownFirst = c.snapshot().qrCode;

    // The read is answered with the state of its arrival, late; meanwhile
    // the runtime has shown a new code.
    server->setReplyDelay("GET", QStringLiteral("/account"), 400ms);
    bool readDone = false;
    [](NuvraChatAuthController &c, bool &done) -> QCoro::Task<> {
        co_await c.refresh();
        done = true;
    }(c, readDone);
    ASSERT_TRUE(waitUntil([&] { return accountReads() == 2; }, longWait));
    server->rotateQrCode();
    const QString shownLater = toQString(server->data().auth["qr_code"].get<std::string>());
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().qrCode == shownLater; }, longWait));
    ASSERT_TRUE(waitUntil([&] { return readDone; }, longWait));
    EXPECT_TRUE(c.error().isEmpty()) << c.error().toStdString();
    EXPECT_EQ(c.snapshot().qrCode, shownLater);
    EXPECT_NE(shownLater, shownFirst);
}

TEST_F(AuthControllerTest, OperationsRunOneAtATimeAndARepeatJoinsTheOneInFlight)
{
    server->unlink();
    auto &c = startStreaming();

    // Two taps while the first request is out make one request.
    server->setReplyDelay("POST", QStringLiteral("/auth/start"), 300ms);
    int finished = 0;
    const auto tap = [](NuvraChatAuthController &c, int &finished) -> QCoro::Task<> {
        co_await c.startSignIn();
        ++finished;
    };
    tap(c, finished);
    tap(c, finished);
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }, longWait));
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/start")).size(), 1);
    EXPECT_FALSE(c.busy());

    // A log-out asked for while a read is out waits for it, and shows busy meanwhile.
    server->setReplyDelay("GET", QStringLiteral("/account"), 300ms);
    detach(c.refresh());
    ASSERT_TRUE(waitUntil([&] { return accountReads() == 2; }, longWait));
    detach(c.logout());
    EXPECT_TRUE(c.busy());
    drainEvents(100);
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/logout")).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "logged_out" && !c.busy(); }, longWait));
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/logout")).size(), 1);
}

TEST_F(AuthControllerTest, ClearingTheArchiveReadsTheAccountInTheSameRun)
{
    auto &c = startStreaming();
    server->data().account["push_name"] = "After Clear";
    runTask(c.clearLocalArchive());
    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_EQ(requests[requests.size() - 2].path, "/local-data/clear");
    EXPECT_EQ(requests.last().path, "/account");
    EXPECT_EQ(c.selfPushName(), "After Clear");

    // A failed clear reads nothing and leaves its text.
    server->setReply("POST", QStringLiteral("/local-data/clear"), FakeReply{503, "application/json", "{}", false, {}});
    const int reads = accountReads();
    runTask(c.clearLocalArchive());
    EXPECT_EQ(c.error(), "Sidecar returned HTTP 503");
    EXPECT_EQ(accountReads(), reads);
    EXPECT_FALSE(c.busy());
}

TEST_F(AuthControllerTest, AReconnectRetriesUntilTheRuntimeAnswersAndReopensTheStream)
{
    const QUrl down = nuvra_chat::testing::unusedLoopbackUrl();
    auto &c = start(down);
    ASSERT_TRUE(waitUntil([&] { return c.hasRuntimeConnectionIssue(); }, longWait));

    // Down for the whole window: it gives up quietly and keeps the text.
    runTask(c.reconnectRuntime());
    EXPECT_TRUE(c.hasRuntimeConnectionIssue());
    EXPECT_FALSE(c.isReconnecting());

    // Back during the window: the stream opens again. Two calls make one loop.
    FakeSidecarServer back(QStringLiteral("tok"));
    back.setKeepAliveInterval(0ms);
    int finished = 0;
    const auto retry = [](NuvraChatAuthController &c, int &finished) -> QCoro::Task<> {
        co_await c.reconnectRuntime();
        ++finished;
    };
    retry(c, finished);
    EXPECT_TRUE(c.isReconnecting());
    retry(c, finished);
    drainEvents(150);
    ASSERT_TRUE(back.listen(QHostAddress::LocalHost, quint16(down.port())));
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }, longWait));
    EXPECT_FALSE(c.hasRuntimeConnectionIssue());
    EXPECT_FALSE(c.isReconnecting());
    ASSERT_TRUE(waitUntil([&] { return back.eventStreamCount() == 1; }, longWait));
}

TEST_F(AuthControllerTest, AfterDisposeNothingIsAskedOrPublished)
{
    auto &c = startStreaming();
    c.dispose();
    ASSERT_TRUE(waitUntil([&] { return server->eventStreamCount() == 0; }, longWait));
    server->clearRequests();
    const int before = changes;
    runTask(c.refresh());
    runTask(c.startSignIn());
    runTask(c.logout());
    runTask(c.clearLocalArchive());
    runTask(c.reconnectRuntime());
    c.applyPersistedIdentity({QStringLiteral("x@s.whatsapp.net")}, QStringLiteral("X"));
    server->pushEvent(Json{{"type", "logged_out"}, {"auth", Json{{"state", "logged_out"}}}});
    drainEvents(300);
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_EQ(changes, before);
    EXPECT_TRUE(c.isDisposed());
}

// The demo sidecar as a program: an unlinked account, a pretend phone that
// scans a second after a code is asked for, and the phone's log-out on SIGUSR2.
TEST(LinkDemoWalk, TheDemoSidecarWalksFromACodeToConnectedAndBackOnSignals)
{
    QProcess fake;
    fake.setProgram(QStringLiteral(NUVRA_FAKE_SIDECAR_BIN));
    fake.setArguments({"--addr", "127.0.0.1:0", "--api-token", "tok", "--empty", "--unlinked", "--qr-interval", "0",
                       "--link-after", "1"});
    fake.start();
    ASSERT_TRUE(fake.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    QByteArray output;
    QString baseUrl;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_TRUE(waitUntil(
        [&] {
            output += fake.readAllStandardOutput();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch())
                baseUrl = QStringLiteral("http://127.0.0.1:") + match.captured(1);
            return !baseUrl.isEmpty();
        },
        longWait));

    QStringList codesShown;
    {
        NuvraChatAuthController c(std::make_shared<HttpNuvraChatAuthApi>(QUrl(baseUrl), QStringLiteral("tok")),
                                  fastTimings());
        ASSERT_TRUE(waitUntil([&] { return c.loaded(); }, longWait));
        EXPECT_EQ(c.snapshot().state, "idle");

        runTask(c.startSignIn());
        EXPECT_EQ(c.snapshot().state, "qr_waiting");
        codesShown.append(c.snapshot().qrCode);
        ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected(); }, longWait));

        ::kill(pid_t(fake.processId()), SIGUSR2);
        ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "logged_out"; }, longWait));
        EXPECT_TRUE(c.snapshot().requiresRescan);

        runTask(c.startSignIn());
        codesShown.append(c.snapshot().qrCode);
        ::kill(pid_t(fake.processId()), SIGUSR1);
        ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected(); }, longWait));
    }
    fake.terminate();
    ASSERT_TRUE(fake.waitForFinished(longWait));
    output += fake.readAllStandardOutput();
    EXPECT_TRUE(output.contains("link: the phone logged this device out")) << output.constData();
    for (const QString &code : codesShown) {
        ASSERT_FALSE(code.isEmpty());
        EXPECT_FALSE(output.contains(code.toUtf8())) << "a code reached the log";
    }
}

} // namespace
