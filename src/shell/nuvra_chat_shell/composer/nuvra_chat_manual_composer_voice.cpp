// Voice input of the message composer: recording, live transcription into
// the draft, the pending clip with its preview, and sending it.
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_composer_handover.h"
#include "nuvra_chat_composer_views.h"
#include "nuvra_chat_manual_composer.h"
#include "runtime/voice/nuvra_chat_wav.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QCoro/QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QVBoxLayout>

namespace nuvra_chat
{

// A clip stores bare samples, and every call here builds a new WAV array from them. The preview
// and the send each make their own.
QByteArray PendingVoiceClip::wavBytes() const
{
    return nuvraChatWavFromPcm16(pcm);
}

// Gives false while the settings are not loaded, so no transcription starts by itself before they
// are known.
bool ManualComposer::voiceAutoTranscribeEnabled() const
{
    const NuvraChatEffectiveNavPtr nav = navValue();
    return nav && nav->voiceAutoTranscribeEnabled;
}

bool ManualComposer::voiceTerminalPunctuationEnabled() const
{
    const NuvraChatEffectiveNavPtr nav = navValue();
    return nav && nav->voiceTranscriptionTerminalPunctuationEnabled;
}

// Asks for microphone access, opens the stream and then switches to recording. From the opened
// stream to m_recording there is no further await, so the buffer, the counters and the saved draft
// are all reset before the event loop can deliver a chunk. A refusal or an error before that point
// leaves the draft and any earlier clip as they were.
QCoro::Task<> ManualComposer::startVoiceInput()
{
    if (m_sending || m_rephrasing || m_recording)
        co_return;
    // A staged file and a voice clip exclude each other, so the file has to go first.
    if (m_attachment) {
        AppSnackBars::showError(QStringLiteral("Send or remove the selected file first"));
        co_return;
    }
    // The composer can be destroyed during any co_await. The QPointer turns null then, and it is
    // tested after each wait before a member is touched.
    QPointer<ManualComposer> self(this);
    NuvraChatVoiceRecorder *recorder = m_voiceRecorder.get();
    try {
        const NuvraChatMicrophoneAccess access = co_await recorder->microphoneAccess();
        if (!self)
            co_return;
        if (const auto problem = microphoneAccessProblem(access)) {
            AppSnackBars::showError(*problem);
            co_return;
        }
        // Another call may have started the recording while this one waited for the answer about
        // access.
        if (m_recording)
            co_return;
        Stream<QByteArray> pcm = co_await recorder->startPcmStream(16000);
        if (!self) {
            co_await recorder->stopPcmStream();
            co_return;
        }
        // The clip being previewed is dropped a few lines below, and its card with the stop button
        // goes with it.
        detach(stopVoiceClipPreview(), QStringLiteral("voice preview stop"));
        m_audioBuffer.clear();
        m_bytesReceived = 0;
        m_partialTranscript.clear();
        // cancelVoiceInput goes back to this text, and so does a successful send of the clip if
        // the draft was not edited after the stop.
        m_draftBeforeRecording = draftText();
        // An error in the stream ends the recording through stopVoiceInput and not through cancel,
        // so the audio received so far still becomes a clip.
        m_audioSubscription =
            pcm.listen(this, StreamListener<QByteArray>{[this](const QByteArray &chunk) { handleVoicePcmChunk(chunk); },
                                                        [this](const std::exception_ptr &error) {
                                                            showComposerError(error);
                                                            detach(stopVoiceInput(), QStringLiteral("voice stop"));
                                                        },
                                                        {}});
        m_recording = true;
        m_stopping = false;
        m_shownSeconds = 0;
        // A new recording replaces an unsent clip, but only at this point, when the stream is
        // open.
        m_pendingClip.reset();
        m_emojiRailShown = false;
        rebuild();
        // startVoiceTranscription returns at once unless m_recording is set, so it comes after the
        // switch above. It is detached because recording does not wait for the connection: the
        // audio gathers in the buffer meanwhile.
        if (voiceAutoTranscribeEnabled())
            detach(startVoiceTranscription(true), QStringLiteral("voice transcription"));
    } catch (...) {
        if (self)
            showComposerError(std::current_exception());
    }
}

// Puts each chunk into the buffer that becomes the clip and, if there is one, into the
// transcription session. Chunks that come outside a recording or during the stop are ignored.
void ManualComposer::handleVoicePcmChunk(const QByteArray &chunk)
{
    if (!m_recording || m_stopping || chunk.isEmpty())
        return;
    m_audioBuffer.append(chunk);
    m_bytesReceived += chunk.size();
    // While a session is still connecting there is nothing to send to. The chunk is not lost, as
    // startVoiceTranscription sends the whole buffer once the session is there.
    if (m_session)
        m_session->sendAudio(chunk);
    // Time is counted in received bytes, not by a clock, so it matches the length of the clip. The
    // division drops fractions: chunks worth 1.2 and 1.7 seconds in total both give 1, and the row
    // is updated only when the number changes.
    const qint64 seconds = m_bytesReceived / voiceBytesPerSecond;
    if (seconds != m_shownSeconds) {
        m_shownSeconds = seconds;
        updateVoiceRow();
    }
    // The test follows the append, so the last chunk may take the recording slightly past the
    // limit. stopVoiceInput sets m_stopping, which keeps later chunks out.
    if (m_bytesReceived >= voiceMaxBytes)
        detach(stopVoiceInput(), QStringLiteral("voice stop"));
}

// Ends the recording and turns its audio into the pending clip. The order matters: no more chunks,
// then the recorder, then the session with its last transcripts, and only then the state.
// m_recording stays true throughout, so the voice row remains visible with its buttons disabled
// until the clip is ready.
QCoro::Task<> ManualComposer::stopVoiceInput()
{
    // The Done button, the length limit and a stream error can all ask for the stop. The flag lets
    // the first one through and turns the others away.
    if (!m_recording || m_stopping)
        co_return;
    QPointer<ManualComposer> self(this);
    m_stopping = true;
    rebuild();
    NuvraChatVoiceRecorder *recorder = m_voiceRecorder.get();
    try {
        // Cancelled before the recorder is asked to stop, so that nothing is added to the buffer
        // during the waits below.
        m_audioSubscription.cancel();
        co_await recorder->stopPcmStream();
        if (self && m_session) {
            // Final transcripts that arrive while the session finishes still
            // reach the draft.
            NuvraChatAsrSession *session = m_session.get();
            co_await session->finish();
            // Events reach this composer queued: let those the session sent
            // before it ended arrive before the subscription goes.
            for (int turn = 0; turn < 2 && self; ++turn)
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    } catch (...) {
        // The stop completes whatever failed; the audio so far is kept.
    }
    if (!self)
        co_return;
    m_transcriptSubscription.cancel();
    // A session that is still being opened compares this number when it arrives. The change tells
    // it that its recording is over, and it is dropped instead of kept.
    ++m_transcriptionGeneration;
    // Deletion is left to the event loop, because this code may have been resumed from within the
    // session itself.
    if (m_session)
        m_session.release()->deleteLater();
    m_connecting = false;
    m_autoStarted = false;
    const QByteArray pcm = std::exchange(m_audioBuffer, QByteArray());
    // The factor 1000 is applied before the division, so parts of a second survive: audio of two
    // and a half times voiceBytesPerSecond gives 2500 ms. The cast keeps the product in 64 bits. A
    // recording without any audio leaves no clip.
    if (!pcm.isEmpty())
        m_pendingClip = PendingVoiceClip{pcm, qint64(pcm.size()) * 1000 / voiceBytesPerSecond};
    else
        m_pendingClip.reset();
    // Taken after the last transcripts have reached the draft. sendPendingVoiceClip compares the
    // draft with it to see whether the user changed the text since.
    m_draftAfterStop = draftText();
    m_recording = false;
    m_stopping = false;
    m_partialTranscript.clear();
    m_shownSeconds = 0;
    rebuild();
}

// Ends the recording without a result: the audio is thrown away, no clip is made, and the session
// is dropped without waiting for its last transcripts.
QCoro::Task<> ManualComposer::cancelVoiceInput()
{
    if (!m_recording)
        co_return;
    QPointer<ManualComposer> self(this);
    // A failure to stop the recorder is swallowed so that the state below is reset in any case.
    // Otherwise the composer would stay in recording mode.
    try {
        m_audioSubscription.cancel();
        co_await m_voiceRecorder->stopPcmStream();
    } catch (...) {
    }
    if (!self)
        co_return;
    m_transcriptSubscription.cancel();
    ++m_transcriptionGeneration;
    NuvraChatAsrSession::dropLater(std::move(m_session));
    m_autoStarted = false;
    m_audioBuffer.clear();
    m_recording = false;
    m_stopping = false;
    m_partialTranscript.clear();
    m_shownSeconds = 0;
    m_connecting = false;
    // What transcription added during this recording goes again.
    setFieldText(m_draftBeforeRecording);
    // Follows the change of the field, as Clear, Rephrase and the send button depend on the draft.
    rebuild();
}

// Waits for the whole stop, so the sheet opens over a finished clip and not over a running
// recording.
QCoro::Task<> ManualComposer::stopVoiceInputAndShowTranscriptionSheet()
{
    if (!m_recording || m_stopping)
        co_return;
    QPointer<ManualComposer> self(this);
    co_await stopVoiceInput();
    if (self)
        co_await showVoiceTranscriptionSheet();
}

// Connects a transcription session to the running recording, at most one at a time, counting one
// that is still connecting. If the connection fails, the error is shown and the recording goes on
// without transcription.
QCoro::Task<> ManualComposer::startVoiceTranscription(bool autoStarted)
{
    if (!m_recording || m_stopping || m_session || m_connecting)
        co_return;
    QPointer<ManualComposer> self(this);
    // The number identifies this attempt. If it takes 5 and a cancel raises the member to 6 while
    // the session opens, 5 no longer matches and the late session is dropped.
    const int generation = ++m_transcriptionGeneration;
    m_connecting = true;
    m_autoStarted = autoStarted;
    // m_connecting already counts as transcribing in updateVoiceRow, so the row changes now and
    // not only when the session is open.
    rebuild();
    bool kept = false;
    try {
        std::unique_ptr<NuvraChatAsrSession> session = co_await m_services.openAsrSession();
        if (!self || !m_recording || m_stopping || generation != m_transcriptionGeneration) {
            // Stale: the recording ended or another start or cancel came.
            NuvraChatAsrSession::dropLater(std::move(session));
        } else {
            m_session = std::move(session);
            kept = true;
            // The listener is attached before any audio goes out, so the first events have a
            // receiver.
            m_transcriptSubscription =
                m_session->events().listen(this, [this](const NuvraChatAsrEvent &event) { handleAsrEvent(event); });
            // The transcript covers the recording from its first byte; no
            // await lies between keeping the session and this, so no chunk
            // is sent twice or lost.
            if (!m_audioBuffer.isEmpty())
                m_session->sendAudio(QByteArray(m_audioBuffer));
        }
    } catch (...) {
        if (self)
            showComposerError(std::current_exception());
    }
    if (!self)
        co_return;
    // The flags belong to the latest attempt. Without the comparison, an outdated attempt that
    // returns late would clear the flags of the one that followed it.
    if (!kept && generation == m_transcriptionGeneration)
        m_autoStarted = false;
    if (generation == m_transcriptionGeneration)
        m_connecting = false;
    rebuild();
}

// Partial text lives only in m_partialTranscript and is shown after the draft. It enters the draft
// when its final version arrives. An error event is only reported here and does not end the
// recording.
void ManualComposer::handleAsrEvent(const NuvraChatAsrEvent &event)
{
    if (const auto *partial = std::get_if<NuvraChatAsrPartial>(&event)) {
        // Each partial replaces the one before it and is not appended.
        m_partialTranscript = partial->text;
        updateVoiceRow();
    } else if (const auto *final = std::get_if<NuvraChatAsrFinal>(&event)) {
        const QString normalized = normalizeVoiceTranscript(final->transcript, voiceTerminalPunctuationEnabled());
        // Cleared before the final text joins the draft, or the row would show the same words
        // twice.
        m_partialTranscript.clear();
        const QString next = joinTranscript(draftText(), normalized);
        if (next != draftText())
            setFieldText(next);
        updateVoiceRow();
    } else if (const auto *error = std::get_if<NuvraChatAsrError>(&event)) {
        AppSnackBars::showError(error->message);
    } else if (const auto *usage = std::get_if<NuvraChatAsrUsage>(&event)) {
        if (!usage->usageSummary.isEmpty() && m_services.navRepository)
            detach(m_services.navRepository->upsertAiUsageSummary(usage->usageSummary), QStringLiteral("voice usage"));
    }
}

// Ends the transcription alone: the recording goes on, and text that already reached the draft
// stays. The body has no wait in it, and the co_return makes it a coroutine that callers can
// await.
QCoro::Task<> ManualComposer::cancelCurrentVoiceTranscription()
{
    m_transcriptSubscription.cancel();
    ++m_transcriptionGeneration;
    std::unique_ptr<NuvraChatAsrSession> session = std::move(m_session);
    m_autoStarted = false;
    m_connecting = false;
    NuvraChatAsrSession::dropLater(std::move(session));
    m_partialTranscript.clear();
    rebuild();
    co_return;
}

// Saves the setting and then applies it to a recording in progress. Switching on does nothing more
// if a session exists already, as startVoiceTranscription checks for that. Switching off ends a
// session only if it was started automatically.
QCoro::Task<> ManualComposer::setVoiceAutoTranscribeEnabled(bool enabled)
{
    if (!m_services.navRepository) {
        AppSnackBars::showError(QStringLiteral("Auto transcribe is unavailable."));
        co_return;
    }
    QPointer<ManualComposer> self(this);
    co_await m_services.navRepository->setVoiceAutoTranscribeEnabled(enabled);
    if (!self)
        co_return;
    if (enabled && m_recording)
        co_await startVoiceTranscription(true);
    else if (!enabled && m_recording && m_autoStarted)
        co_await cancelCurrentVoiceTranscription();
}

// Nothing is applied to a running session here. handleAsrEvent reads the setting again for each
// final transcript, so text already in the draft keeps its punctuation.
QCoro::Task<> ManualComposer::setVoiceTranscriptionTerminalPunctuationEnabled(bool enabled)
{
    if (!m_services.navRepository) {
        AppSnackBars::showError(QStringLiteral("Voice transcription settings are unavailable."));
        co_return;
    }
    co_await m_services.navRepository->setVoiceTranscriptionTerminalPunctuationEnabled(enabled);
}

// Shows the sheet and carries out the choice after it has closed. Each button only closes the
// sheet with a string, and that string selects the setting to change.
QCoro::Task<> ManualComposer::showVoiceTranscriptionSheet()
{
    if (!OverlayHost::of(this))
        co_return;
    QPointer<ManualComposer> self(this);
    // Both values are read before the wait, so the choice reverses what the button's label said,
    // even if the setting changes while the sheet is open.
    const bool autoOn = voiceAutoTranscribeEnabled();
    const bool punctuationOn = voiceTerminalPunctuationEnabled();
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Transcribing");
    if (m_services.navRepository) {
        auto *autoAction = new AppActionButton(
            {.label = autoOn ? QStringLiteral("Disable auto transcribe") : QStringLiteral("Enable auto transcribe"),
             .icon = autoOn ? composer_icons::subtitlesOff : composer_icons::subtitles,
             .showIcon = true,
             .key = QStringLiteral("nuvra_chat-voice-transcription-auto-action")});
        // onTap needs the pointer to the button it belongs to, which exists only after
        // construction. The options are therefore read back, completed and set again. The outer
        // lambda runs on the spot, so capturing by reference is fine there, while onTap runs later
        // and captures the pointer by value.
        autoAction->setOptions([&] {
            AppActionButton::Options o = autoAction->options();
            o.onTap = [autoAction] { OverlayHost::close(autoAction, QStringLiteral("toggle-auto")); };
            return o;
        }());
        auto *punctuationAction =
            new AppActionButton({.label = punctuationOn ? QStringLiteral("Disable ending punctuation")
                                                        : QStringLiteral("Enable ending punctuation"),
                                 .icon = composer_icons::quote,
                                 .showIcon = true,
                                 .key = QStringLiteral("nuvra_chat-voice-transcription-punctuation-action")});
        punctuationAction->setOptions([&] {
            AppActionButton::Options o = punctuationAction->options();
            o.onTap = [punctuationAction] {
                OverlayHost::close(punctuationAction, QStringLiteral("toggle-punctuation"));
            };
            return o;
        }());
        options.actions = {autoAction, punctuationAction};
    }
    // An empty result means that the sheet closed without a choice, and nothing is changed.
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(this, options);
    if (!self || !result)
        co_return;
    if (result->toString() == QLatin1String("toggle-auto"))
        co_await setVoiceAutoTranscribeEnabled(!autoOn);
    else if (result->toString() == QLatin1String("toggle-punctuation"))
        co_await setVoiceTranscriptionTerminalPunctuationEnabled(!punctuationOn);
}

// Starts the preview, or stops it if it is playing. Player and output are created at the first use
// and then kept, so their signals are connected only once.
QCoro::Task<> ManualComposer::toggleVoiceClipPreview()
{
    if (!m_pendingClip)
        co_return;
    if (!m_previewPlayer) {
        m_previewPlayer = new QMediaPlayer(this);
        m_previewOutput = new QAudioOutput(this);
        m_previewPlayer->setAudioOutput(m_previewOutput);
        connect(m_previewPlayer, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia)
                detach(stopVoiceClipPreview(), QStringLiteral("voice preview stop"));
        });
        // The flag is cleared with the first error, so further errors of the same playback bring
        // no second message.
        connect(m_previewPlayer, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
            if (error == QMediaPlayer::NoError || !m_previewPlaying)
                return;
            m_previewPlaying = false;
            rebuild();
            AppSnackBars::showError(QStringLiteral("Voice preview failed"));
        });
    }
    if (m_previewPlaying) {
        co_await stopVoiceClipPreview();
        co_return;
    }
    // Set before the rebuild, which finds a changed card key and makes the clip card again with
    // the stop button.
    m_previewPlaying = true;
    rebuild();
    // Playback must have ended before the old buffer, from which the player reads, is deleted
    // below.
    m_previewPlayer->stop();
    // The clip is played from memory; the buffer lives until the next preview.
    delete m_previewBuffer;
    m_previewBuffer = new QBuffer(this);
    m_previewBuffer->setData(m_pendingClip->wavBytes());
    m_previewBuffer->open(QIODevice::ReadOnly);
    // The data comes from the buffer. The URL only gives the player a name from which it can tell
    // the format.
    m_previewPlayer->setSourceDevice(m_previewBuffer, QUrl(QStringLiteral("voice.wav")));
    m_previewPlayer->play();
}

// Can be called at any time, with nothing playing or before a player exists. The flag is cleared
// before the player stops, so calls that follow skip the rebuild.
QCoro::Task<> ManualComposer::stopVoiceClipPreview()
{
    if (m_previewPlaying) {
        m_previewPlaying = false;
        rebuild();
    }
    if (m_previewPlayer) {
        m_previewPlayer->stop();
        m_previewPlayer->setPosition(0);
    }
    co_return;
}

// Drops only the audio. A transcript that is already in the draft stays there.
void ManualComposer::discardVoiceClip()
{
    if (m_sending)
        return;
    detach(stopVoiceClipPreview(), QStringLiteral("voice preview stop"));
    m_pendingClip.reset();
    rebuild();
}

// Sends the clip as a voice message. On success the clip, its untouched transcript and the reply
// are cleared. On failure all three stay, so the user can try again.
QCoro::Task<> ManualComposer::sendPendingVoiceClip()
{
    if (m_sending || m_rephrasing || m_recording || !m_pendingClip || !isSendingAvailable())
        co_return;
    QPointer<ManualComposer> self(this);
    co_await stopVoiceClipPreview();
    // The state is tested again because it may have changed during the wait: the clip could be
    // gone or another send under way.
    if (!self || !m_pendingClip || m_sending)
        co_return;
    // The clip and the reply are copies, so they stay valid if the composer is destroyed during
    // the upload.
    const PendingVoiceClip clip = *m_pendingClip;
    const std::optional<NuvraChatReplyReference> reply = activeReplyTo();
    // The send ends over the services after the composer is gone.
    const NuvraChatServiceRuns::Run run = NuvraChatServiceRuns::start(m_services.runs);
    // The clip's controls are disabled while it is sent: the keyboard comes
    // back to the composer, never to the next control of the window.
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    // Set before the upload is awaited. It turns away a second send, a new recording and
    // discarding the clip, and the rebuild remakes the cards with disabled buttons.
    m_sending = true;
    m_uploadProgress = 0.0;
    rebuild();
    std::exception_ptr failure;
    try {
        co_await m_services.dataController->sendMediaMessage(
            QString(), NuvraChatUploadFile::fromBytes(clip.wavBytes()), QStringLiteral("voice"),
            uploadProgressCallback(&ManualComposer::m_clipCard), reply);
    } catch (...) {
        // A coroutine cannot co_await inside a catch block, and the composer may be gone by now.
        // The failure is therefore kept and dealt with below, where it is known whether there is
        // still a composer to show it.
        failure = std::current_exception();
    }
    if (!self) {
        if (failure)
            showSendFailedAfterLeaving(failure);
        co_return;
    }
    if (!failure) {
        m_pendingClip.reset();
        // The transcript of a sent clip leaves the draft, unless the user
        // edited the draft after the stop.
        if (draftText() == m_draftAfterStop)
            setFieldText(m_draftBeforeRecording);
        m_services.replyController->clear();
        playSentFeedback();
    } else {
        showComposerError(failure);
    }
    // Both are reset before the rebuild, so the card of a clip that failed to send comes back with
    // enabled buttons and no progress.
    m_sending = false;
    m_uploadProgress.reset();
    rebuild();
    if (keyboard.held())
        keyboard.giveBack(m_field);
}

// Shuts the voice part down without waiting. The subscriptions go first so that no chunk or
// transcript arrives during the teardown, and the raised generation makes a session that is still
// opening count as stale.
void ManualComposer::disposeVoice()
{
    m_audioSubscription.cancel();
    m_transcriptSubscription.cancel();
    ++m_transcriptionGeneration;
    m_session.reset(); // closes the socket
    if (m_recording && m_voiceRecorder)
        detach(m_voiceRecorder->stopPcmStream(), QStringLiteral("voice stop"));
    if (m_previewPlayer)
        m_previewPlayer->stop();
}

// ---- Views -----------------------------------------------------------------

QWidget *ManualComposer::makeVoiceRow()
{
    // Built once by buildViews. The time and status labels start empty and get their text from
    // updateVoiceRow.
    auto *row = new QWidget(m_bubble);
    row->setObjectName(QStringLiteral("nuvra_chat-voice-input-row"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new ComposerRecordingDot(row));
    m_voiceTime = makeComposerLabel(QString(), 13, QFont::Medium, row);
    m_voiceTime->setObjectName(QStringLiteral("nuvra_chat-voice-input-time"));
    // Fixed-width digits keep the time from jittering as it counts.
    QFont tabular = QFont(QStringLiteral("DejaVu Sans Mono"));
    tabular.setPixelSize(13);
    m_voiceTime->setFont(tabular);
    layout->addWidget(m_voiceTime);
    m_voiceStatus = makeComposerLabel(QString(), 13, QFont::Normal, row);
    m_voiceStatus->setObjectName(QStringLiteral("nuvra_chat-voice-input-status"));
    // Makes the status label react to the mouse through the composer's event filter.
    // updateVoiceRow shows a pointing hand over it while transcribing.
    m_voiceStatus->installEventFilter(this);
    layout->addWidget(m_voiceStatus, 1);
    m_voiceCancel = new ComposerButton(ComposerButton::Look::Tool, composer_icons::close,
                                       QStringLiteral("Cancel voice input"), row);
    m_voiceCancel->setObjectName(QStringLiteral("nuvra_chat-voice-input-cancel-button"));
    connect(m_voiceCancel, &QAbstractButton::clicked, this,
            [this] { detach(cancelVoiceInput(), QStringLiteral("voice cancel")); });
    layout->addWidget(m_voiceCancel);
    m_voiceDone = new ComposerButton(ComposerButton::Look::DonePill, composer_icons::check, QString(), row);
    m_voiceDone->setLabel(QStringLiteral("Done"));
    m_voiceDone->setObjectName(QStringLiteral("nuvra_chat-voice-input-done-button"));
    connect(m_voiceDone, &QAbstractButton::clicked, this,
            [this] { detach(stopVoiceInput(), QStringLiteral("voice stop")); });
    layout->addWidget(m_voiceDone);
    return row;
}

// Joins the draft and the current partial for display only: "Hello " and "there" give "Hello
// there", and neither source is changed. The flag is set on every call and tells the caller that
// the text is a hint and not something spoken.
QString ManualComposer::transcriptFieldText(bool *placeholder) const
{
    const QString d = draftText().trimmed();
    const QString p = m_partialTranscript.trimmed();
    *placeholder = d.isEmpty() && p.isEmpty();
    if (*placeholder)
        return (m_session || m_connecting) ? QStringLiteral("Start speaking...") : QStringLiteral("Message");
    if (d.isEmpty())
        return p;
    if (p.isEmpty())
        return d;
    return d + QLatin1Char(' ') + p;
}

// Brings the recording views up to date from the state. Outside a recording it only hides the row,
// and the other widgets keep their last values until the next recording.
void ManualComposer::updateVoiceRow()
{
    m_voiceRow->setVisible(m_recording);
    if (!m_recording)
        return;
    const ColorScheme &c = appTheme().colors;
    // The last chunk can go past the limit, so the time is capped and never reads more than the
    // maximum beside it.
    const qint64 shownMs = std::min(m_shownSeconds, voiceMaxBytes / voiceBytesPerSecond) * 1000;
    m_voiceTime->setText(formatVoiceDuration(shownMs) + QStringLiteral(" / ") +
                         formatVoiceDuration(voiceMaxBytes * 1000 / voiceBytesPerSecond));
    const bool transcribing = m_session || m_connecting;
    // Transcribing is tested first. A recording that stops with a live session therefore keeps
    // saying so until the session is released, and "Finishing..." appears only without one.
    m_voiceStatus->setText(transcribing ? QStringLiteral("Transcribing...")
                           : m_stopping ? QStringLiteral("Finishing...")
                                        : QStringLiteral("Listening..."));
    QFont statusFont = m_voiceStatus->font();
    statusFont.setWeight(transcribing ? QFont::DemiBold : QFont::Normal);
    m_voiceStatus->setFont(statusFont);
    setComposerLabelColor(m_voiceStatus, transcribing ? c.primary : c.onSurfaceVariant);
    m_voiceStatus->setCursor(transcribing ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_voiceCancel->setEnabled(!m_stopping);
    m_voiceDone->setEnabled(!m_stopping);

    bool placeholder = false;
    const QString text = transcriptFieldText(&placeholder);
    QColor muted = c.onSurfaceVariant;
    muted.setAlphaF(0.62f);
    setComposerLabelColor(m_transcriptText, placeholder ? muted : c.onSurface);
    m_transcriptText->setText(text);
    // Room for four lines and 2 pixels more: a line spacing of 19 gives 78. Longer transcripts do
    // not push the composer any higher.
    m_transcriptText->setMaximumHeight(m_transcriptText->fontMetrics().lineSpacing() * 4 + 2);
    m_transcribeButton->setVisible(!transcribing);
    m_transcribeButton->setEnabled(!m_stopping);
    // Without the repository the setting cannot be saved, so the chip is not offered.
    m_autoChip->setVisible(m_services.navRepository != nullptr);
    const bool autoOn = voiceAutoTranscribeEnabled();
    m_autoChip->setLabel(autoOn ? QStringLiteral("Auto on") : QStringLiteral("Auto off"));
    m_autoChip->setAccent(autoOn);
    m_autoChip->setToolTip(autoOn ? QStringLiteral("Auto-transcribe is on \u2014 tap to manage")
                                  : QStringLiteral("Enable auto-transcribe"));
    // The object name changes with the setting, so a lookup by name finds the chip only under the
    // name for its current state.
    m_autoChip->setObjectName(autoOn ? QStringLiteral("nuvra_chat-voice-auto-transcribe-on-chip")
                                     : QStringLiteral("nuvra_chat-voice-auto-transcribe-enable-chip"));
}

// Builds the card for the recorded clip. Icon, tooltip and enabled states are read once here, and
// rebuildCards makes a new card when any of them has to change.
QWidget *ManualComposer::makeVoiceClipCard(const PendingVoiceClip &clip)
{
    auto *card = new ComposerCard(false, m_cards);
    card->setObjectName(QStringLiteral("nuvra_chat-pending-voice-clip"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(10);
    auto *play = new ComposerButton(ComposerButton::Look::Primary,
                                    m_previewPlaying ? composer_icons::stop : composer_icons::play,
                                    m_previewPlaying ? QStringLiteral("Stop") : QStringLiteral("Play"), card);
    play->setObjectName(QStringLiteral("nuvra_chat-voice-clip-preview-button"));
    play->setFixedSize(44, 44);
    play->setEnabled(!m_sending);
    connect(play, &QAbstractButton::clicked, this,
            [this] { detach(toggleVoiceClipPreview(), QStringLiteral("voice preview")); });
    row->addWidget(play);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto *title = makeComposerLabel(QString(), 13, QFont::DemiBold, card);
    title->setText(QStringLiteral("Voice message"));
    auto *meta = makeComposerLabel(QString(), 12, QFont::Normal, card);
    meta->setObjectName(QStringLiteral("nuvra_chat-pending-voice-clip-meta"));
    meta->setText(formatVoiceDuration(clip.durationMs) + QStringLiteral(" · ") + formatBytes(clip.approxByteLength()));
    setComposerLabelColor(meta, appTheme().colors.onSurfaceVariant);
    lines->addWidget(title);
    lines->addWidget(meta);
    row->addLayout(lines, 1);
    auto *discard = new ComposerButton(ComposerButton::Look::Tool, composer_icons::close,
                                       QStringLiteral("Discard voice clip"), card);
    discard->setObjectName(QStringLiteral("nuvra_chat-discard-voice-clip-button"));
    discard->setEnabled(!m_sending);
    connect(discard, &QAbstractButton::clicked, this, &ManualComposer::discardVoiceClip);
    row->addWidget(discard);
    auto *send = new ComposerButton(ComposerButton::Look::Pill, composer_icons::send, QString(), card);
    send->setLabel(QStringLiteral("Send voice"));
    send->setObjectName(QStringLiteral("nuvra_chat-send-voice-clip-button"));
    // Only sending needs the runtime: while it is out of reach, the clip can still be played or
    // discarded.
    send->setEnabled(!m_sending && isSendingAvailable());
    connect(send, &QAbstractButton::clicked, this,
            [this] { detach(sendPendingVoiceClip(), QStringLiteral("voice send")); });
    row->addWidget(send);
    // Lets rebuildCards hand the upload progress to this card. It is cleared there before the card
    // is removed.
    m_clipCard = card;
    return card;
}

} // namespace nuvra_chat
