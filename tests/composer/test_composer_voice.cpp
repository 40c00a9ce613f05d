// Voice input and rephrase of the composer against the demo backend on
// loopback: recorded PCM goes through the real recorder interface to the
// backend's speech-to-text socket; the rephrase is served as the AI pane
// serves it, through the AI function.
#include "composer_test_fixture.h"
#include "config/nuvra_chat_backend_client.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "nuvra_chat_fake_backend_server.h"
#include "nuvra_chat_fake_backend_sign_in.h"

#include <QLabel>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_composer_voice
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The pattern runs through all 256 byte values before it repeats, so comparing a clip with the
// recording shows lost or altered bytes. Leaving the array uninitialized is fine because the loop
// writes every byte.
QByteArray speech(qsizetype bytes)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes; ++i)
        pcm[i] = char((i * 13) & 0xff);
    return pcm;
}

// Adds a fake backend, a client for it and a scripted microphone to the composer fixture. The
// recorder and transcription hooks read the members below when they are called, not when they are
// set up, so a test can change the recording, chunk size, interval or microphone access between
// two recordings. Tests that need the cloud call signIn() themselves; the others run without a
// session.
class ComposerVoiceTest : public ComposerTest
{
protected:
    void SetUp() override
    {
        ComposerTest::SetUp();
        backend = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("key"));
        ASSERT_TRUE(backend->listen());
        client = fake_backend::makeFakeBackendClient(*backend);
        makeVoiceRecorder = [this] {
            return std::make_unique<NuvraChatRecordVoiceRecorder>([this] {
                // The local name hides the member, hence this->source below. Ownership goes to the
                // caller, and the member is a QPointer that turns null once the source is
                // destroyed.
                auto source = std::make_unique<NuvraChatPcmBufferSource>(recording, chunkBytes, interval);
                source->setAccess(microphone);
                this->source = source.get();
                return source;
            });
        };
        openAsrSession = [this] {
            NuvraChatAsrSession::Options options;
            options.client = client.get();
            return NuvraChatAsrSession::open(options);
        };
    }

    void TearDown() override
    {
        // The order is the reverse of SetUp(). Sessions were given the client as a raw pointer, so
        // the base fixture is torn down while the client still exists, and the server the client
        // was made for goes last.
        ComposerTest::TearDown();
        client.reset();
        backend.reset();
    }

    void signIn()
    {
        runTask(fake_backend::signInThroughFakeBackend(*client, *backend, QStringLiteral("anna@example.com")));
    }

    // A label that isn't there reads as empty text, so a comparison fails with a message instead
    // of dereferencing null.
    QString text(const QString &name) const { return part<QLabel>(name) ? part<QLabel>(name)->text() : QString(); }

    std::unique_ptr<fake_backend::FakeBackendServer> backend;
    std::unique_ptr<NuvraChatBackendClient> client;
    QByteArray recording = speech(25600); // 0.8 s
    // 25600 bytes for 0.8 s means 32000 bytes a second, so one chunk is 100 ms of sound and eight
    // chunks make up the recording.
    qsizetype chunkBytes = 3200;
    std::chrono::milliseconds interval{20};
    QPointer<NuvraChatPcmSource> source;
    NuvraChatMicrophoneAccess microphone = NuvraChatMicrophoneAccess::granted;
};

} // namespace

TEST_F(ComposerVoiceTest, AnAutoTranscribedRecordingFillsTheDraftAndIsSentAsAVoiceClip)
{
    signIn();
    backend->setAsrTranscript(QStringLiteral("see you at noon, and bring the map."));
    startApp();
    runTask(nav->setVoiceAutoTranscribeEnabled(true));
    select(benChat);
    // The setting reaches the composer through the navigation value. Waiting for it here makes
    // sure that the microphone click below already starts a transcription.
    ASSERT_TRUE(eventually([&] { return navHolder->value()->voiceAutoTranscribeEnabled; }));
    openComposer(benChat);
    type("Ok");

    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->isRecording() && composer->hasTranscriptionSession(); }));
    EXPECT_FALSE(shows("nuvra_chat-manual-composer-field")) << "the transcript stands in for the field";
    EXPECT_FALSE(shows("nuvra_chat-composer-send-button"));
    EXPECT_FALSE(shows("nuvra_chat-composer-mic-button"));
    EXPECT_TRUE(shows("nuvra_chat-voice-auto-transcribe-on-chip"));
    // The partial text arrives on its own time. The label shows it joined to the typed "Ok", which
    // is why "Ok see" is expected and not the partial alone.
    ASSERT_TRUE(eventually([&] { return !composer->partialTranscript().isEmpty(); }));
    EXPECT_EQ(text("nuvra_chat-voice-input-status"), "Transcribing...");
    EXPECT_TRUE(text("nuvra_chat-voice-transcript").startsWith("Ok see"));
    // Done may come only after the composer and the backend both hold the whole recording.
    // Otherwise the length, the bytes and the final transcript checked below would depend on
    // timing.
    ASSERT_TRUE(eventually([&] { return composer->voiceBytesReceived() == recording.size(); }));
    ASSERT_TRUE(eventually([&] { return backend->asrSessions().value(0).audioBytes == recording.size(); }));
    screen("voice-transcribing");

    click("nuvra_chat-voice-input-done-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRecording(); }));
    // The final transcript reached the draft, without the comma before
    // "and" and without its ending punctuation.
    EXPECT_EQ(composer->draftText(), "Ok see you at noon and bring the map");
    ASSERT_TRUE(composer->pendingVoiceClip());
    // 25600 bytes at 32 bytes a millisecond are 800 ms. The label below cuts this to whole
    // seconds, so it reads 00:00.
    EXPECT_EQ(composer->pendingVoiceClip()->durationMs, 800);
    EXPECT_EQ(composer->pendingVoiceClip()->pcm, recording);
    EXPECT_EQ(text("nuvra_chat-pending-voice-clip-meta"), "00:00 · 25.0 KB");
    EXPECT_FALSE(source->isActive()) << "the recording stopped";
    screen("voice-clip");

    QList<double> progress;
    // The list is captured by reference without a context object, so the connection lasts as long
    // as the composer. The upload has to end before this test body does, which the wait for
    // isSending() ensures.
    QObject::connect(composer, &ManualComposer::uploadProgressChanged, [&](double p) { progress.append(p); });
    click("nuvra_chat-send-voice-clip-button");
    ASSERT_TRUE(eventually([&] { return !composer->isSending(); }));
    EXPECT_FALSE(composer->pendingVoiceClip());
    EXPECT_EQ(composer->draftText(), "Ok") << "the transcript of the sent clip leaves the draft";
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 1.0);
    // The sent clip shows up in the timeline separately from the end of sending, so it gets a wait
    // of its own before its media is read.
    ASSERT_TRUE(eventually(
        [&] { return shownMessage([](const NuvraChatMessage &m) { return m.type == "voice"; }).has_value(); }));
    EXPECT_TRUE(
        shownMessage([](const NuvraChatMessage &m) { return m.type == "voice"; })->mediaJson.contains("voice.wav"));
}

TEST_F(ComposerVoiceTest, TranscribeOnDemandSendsWhatWasRecordedAndCancelRestoresTheDraft)
{
    signIn();
    backend->setAsrTranscript(QStringLiteral("hello there."));
    startApp();
    select(annaChat);
    openComposer(annaChat);
    type("Draft");

    click("nuvra_chat-composer-mic-button");
    // Three chunks of 3200 bytes are in before transcription is asked for, so the session has to
    // catch up on sound recorded before it existed.
    ASSERT_TRUE(eventually([&] { return composer->voiceBytesReceived() >= 9600; }));
    EXPECT_FALSE(composer->hasTranscriptionSession()) << "auto-transcribe is off";
    EXPECT_EQ(text("nuvra_chat-voice-input-status"), "Listening...");
    EXPECT_TRUE(shows("nuvra_chat-voice-auto-transcribe-enable-chip"));
    screen("voice-listening");

    click("nuvra_chat-voice-transcribe-button");
    ASSERT_TRUE(eventually([&] { return composer->hasTranscriptionSession(); }));
    // The recording keeps running while the session is opened and used; the backend's total below
    // must match it with no byte missing or sent twice.
    ASSERT_TRUE(eventually([&] { return composer->voiceBytesReceived() == recording.size(); }));
    // The session got the whole recording: what came before it opened as
    // one first chunk, then the rest.
    ASSERT_TRUE(eventually([&] { return backend->asrSessions().value(0).audioBytes == recording.size(); }));

    // Cancel: the recording and what transcription added are gone.
    ASSERT_TRUE(eventually([&] { return !composer->partialTranscript().isEmpty(); }));
    // The wait above makes this a real cancel: there is already partial text that has to vanish
    // from the draft.
    click("nuvra_chat-voice-input-cancel-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRecording(); }));
    EXPECT_EQ(composer->draftText(), "Draft");
    EXPECT_FALSE(composer->pendingVoiceClip());
    EXPECT_TRUE(shows("nuvra_chat-manual-composer-field"));
    // Cancelling must close the speech-to-text connection too, not just put the field back.
    ASSERT_TRUE(eventually([&] { return backend->openAsrConnectionCount() == 0; }));
}

TEST_F(ComposerVoiceTest, ARecordingEndsAtSixtySecondsAndDoneBeforeAnyAudioMakesNoClip)
{
    startApp();
    select(annaChat);

    // Nothing arrives before Done: no clip.
    recording = QByteArray();
    openComposer(annaChat);
    // The microphone opens as usual and simply delivers nothing, so the composer counts as
    // recording until Done is clicked.
    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->isRecording(); }));
    click("nuvra_chat-voice-input-done-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRecording(); }));
    EXPECT_FALSE(composer->pendingVoiceClip());
    EXPECT_FALSE(shows("nuvra_chat-pending-voice-clip"));

    // A minute of audio in big chunks: the chunk that reaches the cap ends it.
    recording = speech(1920000);
    // 192000 bytes are six seconds, so the tenth chunk brings the total to 1920000 bytes, exactly
    // 60 seconds. Done is never clicked for this recording; the clip has to appear by itself.
    chunkBytes = 192000;
    interval = std::chrono::milliseconds(5);
    openComposer(annaChat);
    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->pendingVoiceClip().has_value(); }));
    EXPECT_FALSE(composer->isRecording());
    EXPECT_EQ(composer->pendingVoiceClip()->durationMs, 60000);
    // The size counts 44 bytes on top of the 1920000 of sound, the length of a plain WAV header.
    // 1920044 / 1048576 is 1.83, as the label shows.
    EXPECT_EQ(composer->pendingVoiceClip()->approxByteLength(), 1920044);
    EXPECT_EQ(text("nuvra_chat-pending-voice-clip-meta"), "01:00 · 1.83 MB");
    screen("voice-clip-full-minute");

    // A new recording drops the clip without asking; leaving the composer
    // while recording stops the microphone.
    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->isRecording(); }));
    EXPECT_FALSE(composer->pendingVoiceClip());
    // Closing the composer may destroy the source along with its recorder, so the check accepts a
    // null pointer as well as a source that has stopped.
    QPointer<NuvraChatPcmSource> live = source;
    closeComposer();
    EXPECT_TRUE(!live || !live->isActive());
}

TEST_F(ComposerVoiceTest, VoiceInputRefusalsAndAFailedConnectKeepTheRecordingGoing)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);

    // A staged file first.
    QTemporaryDir dir;
    QFile file(dir.filePath("notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    // Closing flushes the text to disk before the composer is given the path. The temporary
    // directory is a local of the test, so the file stays available until the end.
    file.close();
    nextPick = ComposerFile::fromPath(file.fileName());
    click("nuvra_chat-composer-file-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last(), "Send or remove the selected file first");
    EXPECT_FALSE(composer->isRecording());
    click("nuvra_chat-remove-attachment-button");

    // Without a cloud session the transcription cannot start; the
    // recording goes on and "Transcribe" is offered again.
    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->isRecording(); }));
    click("nuvra_chat-voice-transcribe-button");
    // Not connecting is also true before the attempt begins, and the notice about the staged file
    // is still in the list. Only the exact sign-in text proves that this attempt has failed.
    ASSERT_TRUE(eventually([&] {
        return !composer->isConnectingTranscription() && !notices.isEmpty() &&
               notices.last() == "Sign in to Nuvra Chat AI to use voice input.";
    }));
    EXPECT_TRUE(composer->isRecording());
    EXPECT_TRUE(shows("nuvra_chat-voice-transcribe-button"));
    click("nuvra_chat-voice-input-done-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRecording(); }));
}

// The access value is set before the click because the source takes it when it is created. Each
// round reopens the composer and clears the notices, so the wait can't be met by the message of
// the round before.
TEST_F(ComposerVoiceTest, AMicrophoneThatCannotBeUsedSaysWhyAndRecordsNothing)
{
    startApp();
    select(annaChat);
    const struct {
        NuvraChatMicrophoneAccess access;
        const char *notice;
        const char *screen;
    } cases[] = {
        {NuvraChatMicrophoneAccess::missing, "No microphone found", "voice-no-microphone"},
        {NuvraChatMicrophoneAccess::refused, "Microphone permission denied", "voice-microphone-refused"},
    };
    for (const auto &c : cases) {
        microphone = c.access;
        notices.clear();
        openComposer(annaChat);
        click("nuvra_chat-composer-mic-button");
        ASSERT_TRUE(eventually([&] { return !notices.isEmpty(); })) << c.notice;
        EXPECT_EQ(notices.last(), QString::fromUtf8(c.notice));
        EXPECT_FALSE(composer->isRecording());
        // The source was created and asked, so the pointer is set, but it never became active.
        EXPECT_TRUE(source && !source->isActive()) << "nothing is opened";
        EXPECT_TRUE(shows("nuvra_chat-composer-mic-button"));
        auto *bar = window->findChild<CustomSnackBarOverlay *>();
        // The picture is taken once the bar is fully in view. Dismissing it afterwards keeps it
        // out of the next round.
        ASSERT_TRUE(eventually([&] { return bar->presence() == 1.0; }));
        screen(QString::fromUtf8(c.screen));
        SnackBarCenter::instance().dismiss();
    }
}

TEST_F(ComposerVoiceTest, WithoutANavigationStoreTheMicrophoneFollowsTheValueAndSettingsAreUnavailable)
{
    startApp(false);
    select(annaChat);
    openComposer(annaChat);
    EXPECT_TRUE(shows("nuvra_chat-composer-mic-button")) << "no navigation value at all: shown";
    auto off = std::make_shared<NuvraChatEffectiveNav>();
    off->voiceInputEnabled = false;
    // The button is checked right after each value is set, without a wait, so the composer has to
    // follow the holder synchronously.
    navHolder->setValue(off);
    EXPECT_FALSE(shows("nuvra_chat-composer-mic-button"));
    navHolder->setValue(std::make_shared<NuvraChatEffectiveNav>());
    EXPECT_TRUE(shows("nuvra_chat-composer-mic-button"));

    click("nuvra_chat-composer-mic-button");
    ASSERT_TRUE(eventually([&] { return composer->isRecording(); }));
    EXPECT_FALSE(shows("nuvra_chat-voice-auto-transcribe-enable-chip")) << "no chip without a repository";
    // With no chip to click, the setter is called directly. It has to end with a notice and not
    // fail for want of a store.
    runTask(composer->setVoiceAutoTranscribeEnabled(true));
    EXPECT_EQ(notices.last(), "Auto transcribe is unavailable.");
    runTask(composer->setVoiceTranscriptionTerminalPunctuationEnabled(true));
    EXPECT_EQ(notices.last(), "Voice transcription settings are unavailable.");
    // Stops the recording before the test body ends.
    runTask(composer->cancelVoiceInput());
}

namespace
{

// Serves rephrase requests as the AI pane does: takes the request while it
// is announced, runs the rephrase through the AI function and, with a
// navigation store, stores the suggestion as a new draft revision before
// answering.
class RephraseServer : public QObject
{
public:
    // The server is the context of the connection, so it stops listening when it is destroyed,
    // even if the controller lives on. The request must be taken inside the signal: one left in
    // the slot when the announcement ends is answered with none.
    RephraseServer(ComposerAiActionController &controller, NuvraChatAiApi &api, NuvraChatNavRepository *nav)
        : m_api(api), m_nav(nav)
    {
        connect(&controller, &ChangeNotifier::changed, this, [this, &controller] {
            if (auto request = controller.takePending()) {
                instructions.append(request->instruction());
                // Nobody awaits this task, so serve() has to deal with its own errors.
                detach(serve(request));
            }
        });
    }

    QStringList instructions;

private:
    // The request is passed by value so that the coroutine's frame keeps it alive across the
    // awaits; a reference would dangle once the slot returns. The coroutine also uses this
    // object's members after an await, so the server has to outlive a running request.
    QCoro::Task<> serve(std::shared_ptr<ComposerAiActionRequest> request)
    {
        try {
            NuvraChatAiRequest ai;
            ai.task = QStringLiteral("rephrase");
            ai.instruction = request->instruction();
            const NuvraChatAiResult result = co_await m_api.generate(ai);
            // The draft is pushed first, so the new revision is stored by the time the composer
            // learns of the answer. A blank body is not pushed, but the request is still completed
            // with it.
            if (!result.body.trimmed().isEmpty() && m_nav)
                co_await m_nav->pushComposerDraft(result.body.trimmed());
            request->complete(result);
        } catch (...) {
            // A failure in the AI call or in storing the draft ends here. Without this answer the
            // composer would go on waiting for its rephrase.
            request->complete(std::nullopt);
        }
    }

    NuvraChatAiApi &m_api;
    // Null without a navigation store; the suggestion then travels in the answer alone and the
    // composer has to place it itself.
    NuvraChatNavRepository *m_nav;
};

} // namespace

TEST_F(ComposerVoiceTest, RephraseGoesOutThroughThePaneAndComesBackAsTheDraft)
{
    signIn();
    NuvraChatCloudAiApi api(client.get(), QStringLiteral("default-model"), QStringLiteral("table-model"));
    startApp();
    select(annaChat);
    RephraseServer pane(aiAction, api, nav.get());
    openComposer(annaChat);
    type("  see you   at noon ");
    click("nuvra_chat-composer-rephrase-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRephrasing(); }));
    // The draft is trimmed at both ends before it goes out, while the three spaces inside it are
    // kept.
    EXPECT_EQ(pane.instructions, QStringList{"see you   at noon"});
    // The new text comes by way of the stored draft revision, so it is waited for apart from the
    // end of the rephrase.
    ASSERT_TRUE(eventually([&] { return composer->draftText() == "See you at noon."; }));
    EXPECT_EQ(notices.last(), "Draft rephrased");
    EXPECT_EQ(field()->textCursor().position(), composer->draftText().size());
    screen("rephrased");

    // Typing afterwards is stored without a new revision.
    const qint64 revision = navHolder->value()->composerDraftRevision;
    // This relies on the cursor being at the end, as checked above; anywhere else the words would
    // land inside the sentence.
    type(" Thanks");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "See you at noon. Thanks"; }));
    // The revision is loaded from the store itself, once the typed text is known to be there, so a
    // late write can't hide a raised number.
    EXPECT_EQ(runTask(nav->loadEffectiveNav())->composerDraftRevision, revision);
}

TEST_F(ComposerVoiceTest, RephraseWithoutANavigationStorePutsTheTextInItself)
{
    signIn();
    NuvraChatCloudAiApi api(client.get(), QStringLiteral("default-model"), QStringLiteral("table-model"));
    startApp(false);
    select(annaChat);
    // The null store makes the server skip the push, so no new draft revision can bring the text.
    RephraseServer pane(aiAction, api, nullptr);
    openComposer(annaChat);
    type("lets go");
    click("nuvra_chat-composer-rephrase-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRephrasing(); }));
    // The text is there as soon as the rephrase ends, with no further wait. The cursor goes to its
    // end, and "Lets go." has 8 characters.
    EXPECT_EQ(composer->draftText(), "Lets go.");
    EXPECT_EQ(field()->textCursor().position(), 8);
    EXPECT_EQ(notices.last(), "Draft rephrased");
}

} // namespace test_composer_voice
