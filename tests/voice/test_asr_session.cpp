// The speech-to-text session against the fake backend's socket on
// loopback, fed with recorded PCM through the capture interface. Every
// connection is looked at by the kernel's answer, as the app installs it.
#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "nuvra_chat_listening_sockets.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "runtime/voice/nuvra_chat_asr_session.h"
#include "runtime/voice/nuvra_chat_voice_recorder.h"
#include "support/nuvra_chat_other_users_program.h"
#include "support/nuvra_chat_test_support.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// waitUntil with room for a loaded machine.
bool settles(const std::function<bool()> &condition, int timeoutMs = defaultWaitMs)
{
    return waitUntil(condition, timeoutMs);
}

// Byte i is i * 13 modulo 256, so index 20 holds 260 & 0xff = 4. The pattern repeats after 256
// bytes and a 3200-byte chunk is 12 * 256 + 128, so neighbouring chunks start at different points
// of it: two of them swapped, or one lost, shows when the sent audio is compared with the
// recording.
QByteArray speech(qsizetype bytes)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes; ++i)
        pcm[i] = char((i * 13) & 0xff);
    return pcm;
}

// The look the app installs: the kernel's word on each connection's other end.
void lookAtConnectionsAsTheAppDoes()
{
    // The guard is one instance for the whole process, so the look outlives the test that installs
    // it until something replaces it. SetUp therefore installs it again for each test.
    NuvraChatSidecarListenerGuard::instance().setConnectionLook([](const NuvraChatSidecarListenerGuard::ConnectionEnds
                                                                       &ends) {
        // Both ends go in, address and port, because the question is about this one connection and
        // not about whoever listens on the port in general.
        return runner::listenerOf(runner::connectionPeerOwner({ends.local, ends.localPort, ends.peer, ends.peerPort}));
    });
}

// Gives each test a signed-in client on its own fake backend and records what a session reports.
// The server's records show what was sent, while `events` and `eventsDone` show what the session's
// listener heard.
class AsrSession : public ::testing::Test
{
protected:
    // The order counts: the look is in place before the sign-in makes the first connection, and
    // the server listens before the client is made from it. The sign-in leaves the client with the
    // cloud session that opening a speech session asks for.
    void SetUp() override
    {
        lookAtConnectionsAsTheAppDoes();
        server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("key"));
        ASSERT_TRUE(server->listen());
        client = fake_backend::makeFakeBackendClient(*server);
        runTask(fake_backend::signInThroughFakeBackend(*client, *server, QStringLiteral("anna@example.com")));
    }

    // Runs after a failed ASSERT too, so a check installed in the middle of a test does not reach
    // the next one through the shared guard.
    void TearDown() override { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }

    // Overwrites any client in `options` with the fixture's; other settings, such as finishLimit,
    // pass through. The listener is attached once the open has succeeded, and its subscription is
    // kept in the fixture, so a second call replaces the first one's. The caller owns the session,
    // while the client stays with the fixture.
    std::unique_ptr<NuvraChatAsrSession> openSession(NuvraChatAsrSession::Options options = {})
    {
        options.client = client.get();
        auto session = runTask(NuvraChatAsrSession::open(options));
        subscription = session->events().listen(
            &context, StreamListener<NuvraChatAsrEvent>{
                          [this](const NuvraChatAsrEvent &e) { events.append(e); }, {}, [this] { eventsDone = true; }});
        return session;
    }

    // The session at `index` must already be there: wait for asrSessions() to grow before calling
    // this.
    const fake_backend::FakeAsrSession &serverSide(int index = 0) const { return server->asrSessions().at(index); }

    // A frame that is not a JSON object still gets an entry, "(none)", so positions in this list
    // match positions in the server's frames.
    QStringList frameTypes(int index = 0) const
    {
        QStringList types;
        for (const Json &frame : serverSide(index).frames)
            types.append(frame.is_object() ? lenientString(member(frame, "type")) : QStringLiteral("(none)"));
        return types;
    }

    // Picks one alternative out of the event variant and keeps the order of arrival. An empty list
    // means no such event has come so far.
    template <typename T> QList<T> eventsOf() const
    {
        QList<T> out;
        for (const auto &event : events) {
            if (const T *e = std::get_if<T>(&event))
                out.append(*e);
        }
        return out;
    }

    // Members are destroyed from the last to the first, so the subscription and its context go
    // before the client, and the client before the server it talks to.
    std::unique_ptr<fake_backend::FakeBackendServer> server;
    std::unique_ptr<NuvraChatBackendClient> client;
    QObject context;
    Subscription subscription;
    QList<NuvraChatAsrEvent> events;
    bool eventsDone = false;
};

} // namespace

TEST_F(AsrSession, StreamsRecordedPcmAndReportsPartialThenFinalTextAndUsage)
{
    // The fake backend is reached over plain http, which becomes ws for the socket.
    EXPECT_EQ(nuvra_chat::detail::asrSocketUrl(*client).scheme(), QStringLiteral("ws"));
    server->setAsrTranscript(QStringLiteral("see you at noon"));
    auto session = openSession();
    ASSERT_TRUE(settles([&] { return server->asrSessions().size() == 1; }));
    EXPECT_EQ(serverSide().userId, server->userIdFor(QStringLiteral("anna@example.com")));

    // Recorded PCM through the capture interface: 0.8 s in 0.1 s chunks.
    const QByteArray recording = speech(25600);
    // Only watches the source: the recorder takes ownership when the factory returns it. The
    // pointer stays null until startPcmStream has called the factory.
    NuvraChatPcmBufferSource *source = nullptr;
    NuvraChatRecordVoiceRecorder recorder([&] {
        // The 25600 bytes make 8 chunks of 3200. A chunk is 1600 two-byte samples, which is 0.1 s
        // at 16000 samples a second.
        auto buffer = std::make_unique<NuvraChatPcmBufferSource>(recording, 3200, std::chrono::milliseconds(10));
        source = buffer.get();
        return buffer;
    });
    // The second argument is what the session calls to stop the capture. It is a plain callback
    // that cannot await, so the recorder's stop task is detached.
    session->attachCapture(runTask(recorder.startPcmStream(16000)), [&] { detach(recorder.stopPcmStream()); });
    // Finishing stops the capture, so the test first waits until all the audio has arrived.
    // Otherwise late chunks could be missing and the exact frame list below would not hold.
    ASSERT_TRUE(settles([&] { return serverSide().audioBytes == recording.size(); }));
    // The fake server answers each chunk with one partial text, hence 8. Having them all before
    // finishing keeps the first and last text predictable.
    ASSERT_TRUE(settles([&] { return eventsOf<NuvraChatAsrPartial>().size() == 8; }));

    runTask(session->finish());
    EXPECT_TRUE(session->isEnded());
    EXPECT_FALSE(source->isActive()); // finishing stopped the capture
    ASSERT_TRUE(settles([&] { return eventsDone; }));

    // The frames, in order: settings, one append per chunk, commit, finish.
    QStringList expected = {QStringLiteral("session.update")};
    // With the settings frame before them and commit and finish after them, the 8 appends make 11
    // frames.
    for (int chunk = 0; chunk < 8; ++chunk)
        expected.append(QStringLiteral("input_audio_buffer.append"));
    expected += {QStringLiteral("input_audio_buffer.commit"), QStringLiteral("session.finish")};
    EXPECT_EQ(frameTypes(), expected);
    // Compared as text and not as parsed JSON, so a change in key order fails here as well as a
    // changed value.
    EXPECT_EQ(writeJsonCompact(serverSide().frames.first()),
              QStringLiteral(R"({"type":"session.update","session":{"modalities":["text"],"input_audio_format":"pcm",)"
                             R"("sample_rate":16000,"input_audio_transcription":{"language":"en"},)"
                             R"("turn_detection":null}})"));
    // Decoding the chunks one by one and joining them proves that no byte was lost, repeated or
    // moved between frames.
    QByteArray sent;
    for (const Json &frame : serverSide().frames) {
        if (lenientString(member(frame, "type")) == QLatin1String("input_audio_buffer.append")) {
            EXPECT_EQ(frame.begin().key(), "type"); // key order as the server expects it
            sent += QByteArray::fromBase64(lenientString(member(frame, "audio")).toLatin1());
        }
    }
    EXPECT_EQ(sent, recording);

    const auto partials = eventsOf<NuvraChatAsrPartial>();
    EXPECT_EQ(partials.first().text, QStringLiteral("see"));
    EXPECT_EQ(partials.last().text, QStringLiteral("see you at noon"));
    ASSERT_EQ(eventsOf<NuvraChatAsrFinal>().size(), 1);
    EXPECT_EQ(eventsOf<NuvraChatAsrFinal>().first().transcript, QStringLiteral("see you at noon"));
    // Usage is the last event of the session, since the final text is found second from the end
    // below.
    ASSERT_EQ(eventsOf<NuvraChatAsrUsage>().size(), 1);
    EXPECT_EQ(eventsOf<NuvraChatAsrUsage>().first().usageSummary.requestCount, 1);
    EXPECT_EQ(eventsOf<NuvraChatAsrUsage>().first().usageSummary.taskUsage.first().label, QStringLiteral("Voice"));
    EXPECT_TRUE(eventsOf<NuvraChatAsrError>().isEmpty());
    // The final text comes after the partials.
    EXPECT_TRUE(std::holds_alternative<NuvraChatAsrFinal>(events.at(events.size() - 2)));
    ASSERT_TRUE(settles([&] { return serverSide().closed; }));

    // Nothing is sent once finished, and a second finish returns at once.
    session->sendAudio(speech(3200));
    runTask(session->finish());
    // Still 11 frames: neither the late audio nor the second finish added one.
    EXPECT_EQ(frameTypes().size(), expected.size());
}

// Of the fourteen frames sent, six become events. A frame with a wrong type in a field, an unknown
// type or broken JSON is passed over without an error event and without ending the session.
TEST_F(AsrSession, ReadsServerFramesCarefully)
{
    auto session = openSession();
    // The frames below need an open socket to travel on, so the connection must be up at the
    // server first.
    ASSERT_TRUE(settles([&] { return server->openAsrConnectionCount() == 1; }));
    const QByteArray frames[] = {
        R"({"type":"conversation.item.input_audio_transcription.text","text":"Hel","stash":"lo"})",
        R"({"type":"conversation.item.input_audio_transcription.text","text":"","stash":""})",
        R"({"type":" conversation.item.input_audio_transcription.completed "})",
        R"({"type":"error","error":{"message":"Upstream failed at https://asr.example.com/v1?key=1 now"}})",
        R"({"type":"nuvra_chat.error","error":{"code":"x"}})",
        R"({"type":"error","error":"  "})",
        R"({"type":"nuvra_chat.usage","usage_summary":"lots"})",
        R"({"type":"nuvra_chat.usage","usage_summary":{"user_id":42}})",
        R"({"type":7,"text":"x"})",
        R"({"type":"conversation.item.input_audio_transcription.text","text":5})",
        R"(["not","an","object"])",
        R"(not json)",
        R"({"type":"something.else"})",
        R"({"type":"nuvra_chat.usage","usage_summary":{"user_id":"u","request_count":3}})",
    };
    for (const QByteArray &frame : frames)
        server->sendAsrFrame(frame);
    // The only well-formed usage frame is sent last. A socket keeps the order of its frames, so
    // once this event is here the earlier ones have been dealt with and the count below is final.
    ASSERT_TRUE(settles([&] { return !eventsOf<NuvraChatAsrUsage>().isEmpty(); }));

    ASSERT_EQ(events.size(), 6);
    // The shown text is `text` followed by `stash`: "Hel" and "lo" give "Hello". The second frame
    // has both empty and reports nothing.
    EXPECT_EQ(events[0], NuvraChatAsrEvent(NuvraChatAsrPartial{QStringLiteral("Hello")}));
    // The type is matched without its surrounding spaces, and a completed frame without a
    // transcript counts as an empty final text.
    EXPECT_EQ(events[1], NuvraChatAsrEvent(NuvraChatAsrFinal{QString()}));
    // The address in the server's message is replaced by "AI service", so its query, key included,
    // does not reach the user.
    EXPECT_EQ(events[2], NuvraChatAsrEvent(NuvraChatAsrError{QStringLiteral("Upstream failed at AI service now")}));
    // An error object without a message gets the general text, and so does the blank error string
    // of the next event.
    EXPECT_EQ(events[3], NuvraChatAsrEvent(NuvraChatAsrError{QStringLiteral("Voice transcription failed.")}));
    EXPECT_EQ(events[4], NuvraChatAsrEvent(NuvraChatAsrError{QStringLiteral("Voice transcription failed.")}));
    EXPECT_EQ(std::get<NuvraChatAsrUsage>(events[5]).usageSummary.requestCount, 3);
    // Server errors leave the session open.
    EXPECT_FALSE(session->isEnded());
    runTask(session->cancel());
    EXPECT_TRUE(session->isEnded());
}

TEST_F(AsrSession, ADroppedConnectionEndsTheSessionAndItsCapture)
{
    auto session = openSession();
    bool captureStopped = false;
    StreamController<QByteArray> pcm;
    session->attachCapture(pcm.stream(), [&] { captureStopped = true; });
    ASSERT_TRUE(settles([&] { return server->openAsrConnectionCount() == 1; }));
    server->dropAsrConnections();
    ASSERT_TRUE(settles([&] { return session->isEnded(); }));
    // Checked without waiting: the capture has been stopped by the time isEnded() answers true.
    // The end of the event stream may come later and is waited for.
    EXPECT_TRUE(captureStopped);
    ASSERT_TRUE(settles([&] { return eventsDone; }));
    ASSERT_EQ(eventsOf<NuvraChatAsrError>().size(), 1);
    EXPECT_EQ(eventsOf<NuvraChatAsrError>().first().message, QStringLiteral("Voice transcription connection failed."));
    runTask(session->finish()); // after the end: returns at once
}

TEST_F(AsrSession, StoppingWhileConnectingClosesTheSocket)
{
    // The held handshake keeps connect() pending, which is the state this test stops it in.
    server->setAsrHoldHandshake(true);
    NuvraChatAsrSession::Options options;
    options.client = client.get();
    NuvraChatAsrSession session(options);
    // Empty while connect() runs, an empty text if it succeeds, and the message if it was
    // cancelled.
    std::optional<QString> failure;
    // The pointers are passed as parameters because those live in the coroutine's frame. Captures
    // would belong to the lambda object, which is gone after this statement while the coroutine is
    // still suspended.
    detach([](NuvraChatAsrSession *session, std::optional<QString> *failure) -> QCoro::Task<> {
        try {
            co_await session->connect();
            *failure = QString();
        } catch (const NuvraChatAsrCancelled &error) {
            *failure = error.message();
        }
    }(&session, &failure));
    // Waits until the request has reached the server, so that the cancel falls within the
    // handshake and not before it.
    ASSERT_TRUE(settles([&] { return !server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-asr")).isEmpty(); }));
    runTask(session.cancel());
    ASSERT_TRUE(settles([&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, QStringLiteral("Voice transcription was stopped."));
    EXPECT_TRUE(session.isEnded());
    EXPECT_TRUE(server->asrSessions().isEmpty());
}

// The cases share one server and one client and build on each other, so their order matters: the
// last ones revoke the sessions and then take the server down.
TEST_F(AsrSession, ConnectFailures)
{
    NuvraChatAsrSession::Options options;
    // Without a cloud session.
    auto signedOut = fake_backend::makeFakeBackendClient(*server);
    options.client = signedOut.get();
    try {
        runTask(NuvraChatAsrSession::open(options));
        FAIL();
    } catch (const NuvraChatAiException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Sign in to Nuvra Chat AI to use voice input."));
    }
    // Without a cloud session the open fails before anything is sent.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-asr")).isEmpty());

    // A handshake that never completes. Only this open has a short limit:
    // the ones below must not run out on a busy machine before the refusal
    // or the handshake they wait for comes.
    server->setAsrHoldHandshake(true);
    options.client = client.get();
    NuvraChatAsrSession::Options impatient = options;
    impatient.connectLimit = std::chrono::milliseconds(300);
    try {
        runTask(NuvraChatAsrSession::open(impatient));
        FAIL();
    } catch (const NuvraChatBackendTransportError &error) {
        EXPECT_TRUE(error.timedOut());
    }
    options.connectLimit = std::chrono::milliseconds(defaultWaitMs);

    // Another user's program on the backend's port: the token and the key
    // never go there.
    server->setAsrHoldHandshake(false);
    // Counted afresh here, so that the check after the refusal rests on the difference and not on
    // what earlier cases left behind.
    const qsizetype sessionsBefore = server->asrSessions().size();
    const quint16 backendPort = server->port();
    NuvraChatSidecarListenerGuard::instance().setListenerCheck([backendPort](quint16 asked) {
        return asked == backendPort ? NuvraChatSidecarListenerGuard::Listener::AnotherUser
                                    : NuvraChatSidecarListenerGuard::Listener::ThisUser;
    });
    try {
        runTask(NuvraChatAsrSession::open(options));
        FAIL();
    } catch (const NuvraChatBackendTransportError &error) {
        EXPECT_EQ(error.kind(), NuvraChatNetworkFailure::connectionRefused);
    }
    lookAtConnectionsAsTheAppDoes();
    // The backend takes connections in the order they came: once a session
    // opened after the refusal is there, one the refusal let through would
    // be there before it.
    auto after = runTask(NuvraChatAsrSession::open(options));
    ASSERT_TRUE(settles([&] { return server->asrSessions().size() > sessionsBefore; }));
    EXPECT_EQ(server->asrSessions().size(), sessionsBefore + 1);
    after.reset();

    // A handshake refused with a token the clock calls valid (the backend
    // no longer takes it): the session is renewed once and the socket opens.
    server->setAsrHoldHandshake(false);
    // Kept to show below that the renewal brought a different token.
    const QString refused = client->currentSession()->accessToken;
    server->expireAccessTokens();
    auto renewed = runTask(NuvraChatAsrSession::open(options));
    EXPECT_FALSE(renewed->isEnded());
    EXPECT_NE(client->currentSession()->accessToken, refused);
    // One request in the server's whole life: the refused handshake led to a single renewal and
    // not to a loop of them.
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);
    renewed.reset();
    // The backend forgot the session: the renewal is refused too, and the
    // session ends with the sign-in text instead of a connection failure.
    server->revokeAllSessions();
    try {
        runTask(NuvraChatAsrSession::open(options));
        FAIL();
    } catch (const NuvraChatAiException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Sign in to Nuvra Chat AI to use voice input."));
    }
    // The refused renewal also drops the session the client held, so the next case has to sign in
    // again. Without that it would stop at the sign-in text and not get as far as the closed port.
    EXPECT_FALSE(client->currentSession());
    runTask(fake_backend::signInThroughFakeBackend(*client, *server, QStringLiteral("anna@example.com")));

    // Nobody listening.
    const quint16 port = server->port();
    // The client keeps the address of the server destroyed here, so its next connection finds the
    // port closed.
    server.reset();
    NuvraChatBackendClient::Options gone;
    gone.url = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    EXPECT_EQ(nuvra_chat::detail::asrSocketUrl(*client).toString(),
              QStringLiteral("ws://127.0.0.1:%1/functions/v1/nuvra_chat-asr?runtime=realtime").arg(port));
    try {
        runTask(NuvraChatAsrSession::open(options));
        FAIL();
    } catch (const NuvraChatBackendTransportError &error) {
        EXPECT_FALSE(error.timedOut());
        EXPECT_EQ(error.message(),
                  QStringLiteral("Could not reach the voice transcription service: connection refused."));
    }
}

TEST_F(AsrSession, AServerThatNeverEndsIsCancelledAfterFinishing)
{
    // The server takes the finish frame but does not end the session, so only finishLimit can
    // bring finish() back.
    server->setAsrIgnoreFinish(true);
    NuvraChatAsrSession::Options options;
    options.finishLimit = std::chrono::milliseconds(300);
    auto session = openSession(options);
    session->sendAudio(speech(3200));
    runTask(session->finish());
    EXPECT_TRUE(session->isEnded());
    ASSERT_TRUE(settles([&] { return server->asrSessions().size() == 1 && serverSide().closed; }));
    // The finish frame did go out; the session gave up waiting for the answer, not before asking.
    EXPECT_EQ(frameTypes().last(), QStringLiteral("session.finish"));
}

TEST_F(AsrSession, DroppingTheSessionClosesItsSocketAndCapture)
{
    auto session = openSession();
    NuvraChatPcmBufferSource source(speech(64000), 3200, std::chrono::milliseconds(10));
    StreamController<QByteArray> pcm;
    QObject::connect(&source, &NuvraChatPcmSource::chunk, &context, [&](const QByteArray &c) { pcm.add(c); });
    source.start();
    session->attachCapture(pcm.stream(), [&] { source.stop(); });
    // Audio must be flowing first, so that the drop meets a session in use. The 64000 bytes are 20
    // chunks, and the wait ends with the first that arrives.
    ASSERT_TRUE(settles([&] { return server->asrSessions().size() == 1 && serverSide().audioBytes > 0; }));
    // Neither finish() nor cancel() is called: destroying the session alone has to stop the
    // capture and close the socket.
    session.reset();
    // Checked without waiting, so the stop callback must have run before the destructor returned.
    EXPECT_FALSE(source.isActive());
    // Closed on the server's side too: nothing more can be heard there.
    ASSERT_TRUE(settles([&] { return serverSide().closed; }));
}

TEST_F(AsrSession, AnotherUsersProgramOnTheBackendsPortGetsNothing)
{
    if (!OtherUsersProgram::possible())
        GTEST_SKIP() << "only root can play another user's program";
    // The backend stops; another user's program takes its port and answers
    // like a speech socket. The cloud session is still valid.
    const quint16 port = server->port();
    server.reset();
    OtherUsersProgram other(port, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n\r\n");
    // The port must be the backend's old one, because the client still connects there.
    ASSERT_TRUE(other.isListening() && other.port() == port) << "the port could not be taken";
    NuvraChatAsrSession::Options options;
    options.client = client.get();
    try {
        runTask(NuvraChatAsrSession::open(options));
        FAIL();
    } catch (const NuvraChatBackendTransportError &error) {
        EXPECT_EQ(error.kind(), NuvraChatNetworkFailure::connectionRefused);
        EXPECT_EQ(error.message(), QStringLiteral("Could not reach the cloud service: connection refused (another "
                                                  "user's program listens on its port)."));
    }
    // The session connected and was refused before its first byte. The
    // program takes one connection after another: once it has read the
    // probe's byte, it has read whatever came before on the session's.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(settles([&] { return probe.state() == QAbstractSocket::ConnectedState; }));
    probe.write("?");
    // The session should be connection 1 and the probe connection 2. Had the session not
    // connected, the probe would be the first, and this wait would run out and not let the next
    // check pass for nothing.
    ASSERT_TRUE(settles([&] { return other.readsWithBytesOn(2) > 0; })) << "the session never connected";
    EXPECT_EQ(other.readsWithBytesOn(1), 0) << "the program read bytes of the session";
}
