/*
 * Turns microphone audio into prompt text. start() opens a speech session and then the PCM stream;
 * each chunk goes to the session, whose events come back as partial text for display or as final
 * text that is appended to the controller's prompt. stop() waits for the last transcripts and
 * keeps the text, while cancel() drops the session and restores the earlier prompt. The flags for
 * starting, recording and stopping decide which calls are ignored. Since the object can be
 * destroyed while a coroutine waits, the longer coroutines test a QPointer to it before they touch
 * members again.
 */
#include "nuvra_chat_ai_prompt_voice.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_analysis_pane_controller.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoro/QCoroTimer>

namespace nuvra_chat
{

AiPromptVoiceInput::AiPromptVoiceInput(AnalysisPaneController *controller, QObject *parent)
    : QObject(parent), m_controller(controller)
{
    // A factory supplied by the controller's services takes precedence; the built-in recorder is
    // used only when none is set.
    const auto &make = controller->services().makeVoiceRecorder;
    m_recorder = make ? make() : createNuvraChatVoiceRecorder();
}

AiPromptVoiceInput::~AiPromptVoiceInput()
{
    // Both subscriptions go first, so no chunk or event calls back into the object while it is
    // torn down.
    m_audioSubscription.cancel();
    m_transcriptSubscription.cancel();
    m_session.reset(); // closes the socket
    // A destructor cannot await, so the stop is detached.
    if (m_recording)
        detach(m_recorder->stopPcmStream(), QStringLiteral("voice stop"));
    if (m_controller)
        m_controller->setPromptVoiceState(false, false);
    // The recorder is disposed and then destroyed with this object.
    detach(m_recorder->dispose(), QStringLiteral("voice recorder dispose"));
}

bool AiPromptVoiceInput::terminalPunctuationEnabled() const
{
    // Without a controller or a loaded nav the setting counts as off.
    if (!m_controller)
        return false;
    const NuvraChatEffectiveNavPtr &nav = m_controller->effectiveNav();
    return nav && nav->voiceTranscriptionTerminalPunctuationEnabled;
}

// Rethrows the stored exception to find its type, as an exception_ptr gives no other access to it.
// A leading "Exception: " is 11 characters long and is cut off, so "Exception: no device" becomes
// "no device". Blank text and unknown exception types get the general message.
QString AiPromptVoiceInput::errorMessage(const std::exception_ptr &error)
{
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const NuvraChatError &e) {
        text = e.message();
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    text = text.trimmed();
    if (text.startsWith(QLatin1String("Exception: ")))
        text = text.mid(11).trimmed();
    return text.isEmpty() ? QStringLiteral("Voice input failed.") : text;
}

void AiPromptVoiceInput::publish()
{
    // The controller is updated before the signal, so slots of changed() already find the new
    // state there. The starting phase is not passed on; start() only emits changed() for it.
    if (m_controller)
        m_controller->setPromptVoiceState(m_recording, m_stopping);
    emit changed();
}

QCoro::Task<> AiPromptVoiceInput::toggle()
{
    if (m_recording)
        co_await stop();
    else
        co_await start();
}

QCoro::Task<> AiPromptVoiceInput::start()
{
    // A second tap while the first start still waits for the session or the
    // microphone would open a second session: it is ignored.
    if (m_recording || m_stopping || m_starting || !m_controller)
        co_return;
    QPointer<AiPromptVoiceInput> self(this);
    m_starting = true;
    emit changed();
    NuvraChatVoiceRecorder *recorder = m_recorder.get();
    std::unique_ptr<NuvraChatAsrSession> session;
    try {
        const NuvraChatMicrophoneAccess access = co_await recorder->microphoneAccess();
        if (!self)
            co_return;
        // Ends before any session exists. The starting flag has to be cleared on each way out, or
        // every later start() would be ignored.
        if (const auto problem = microphoneAccessProblem(access)) {
            m_starting = false;
            emit changed();
            AppSnackBars::showError(*problem);
            co_return;
        }
        // The session first: without one the microphone is never opened.
        const auto &open = m_controller->services().openAsrSession;
        if (open)
            session = co_await open();
        else
            session = co_await NuvraChatAsrSession::open();
        if (!self) {
            NuvraChatAsrSession::dropLater(std::move(session));
            co_return;
        }
        Stream<QByteArray> pcm;
        // The session is open but not yet owned by the object, so a microphone failure hands it to
        // dropLater() here and rethrows for the outer handler to report.
        try {
            pcm = co_await recorder->startPcmStream(16000);
        } catch (...) {
            if (self)
                NuvraChatAsrSession::dropLater(std::move(session));
            throw;
        }
        if (!self) {
            // The recorder went with this object and stopped its capture.
            NuvraChatAsrSession::dropLater(std::move(session));
            co_return;
        }
        // Snapshot for cancel(), which puts this text back whole, whatever was added to the prompt
        // in the meantime.
        m_promptBeforeRecording = m_controller ? m_controller->promptText() : QString();
        m_session = std::move(session);
        m_bytesReceived = 0;
        m_shownSeconds = 0;
        m_partialTranscript.clear();
        // Listening to the session starts before audio flows into it, so replies to the first
        // chunk have a receiver.
        m_transcriptSubscription =
            m_session->events().listen(this, [this](const NuvraChatAsrEvent &event) { handleAsrEvent(event); });
        m_audioSubscription =
            pcm.listen(this, StreamListener<QByteArray>{[this](const QByteArray &chunk) { handlePcmChunk(chunk); },
                                                        [this](const std::exception_ptr &error) {
                                                            // A capture error ends the dictation through stop(),
                                                            // not cancel(), so text already added stays.
                                                            AppSnackBars::showError(errorMessage(error));
                                                            detach(stop(), QStringLiteral("voice stop"));
                                                        },
                                                        {}});
        m_starting = false;
        m_recording = true;
        m_stopping = false;
        publish();
    } catch (...) {
        if (self) {
            m_starting = false;
            emit changed();
            AppSnackBars::showError(errorMessage(std::current_exception()));
        }
    }
}

void AiPromptVoiceInput::handlePcmChunk(const QByteArray &chunk)
{
    // Chunks count only between the end of start() and the beginning of stop().
    if (!m_recording || m_stopping || chunk.isEmpty())
        return;
    m_bytesReceived += chunk.size();
    if (m_session)
        m_session->sendAudio(chunk);
    // The clock follows the audio received, not wall time. Integer division yields whole seconds:
    // with chunks of a quarter second, only every fourth one changes the value and emits
    // changed().
    const qint64 seconds = m_bytesReceived / voiceBytesPerSecond;
    if (seconds != m_shownSeconds) {
        m_shownSeconds = seconds;
        emit changed();
    }
    // stop() sets m_stopping before it first suspends, so chunks that follow are dropped above and
    // cannot trigger a second stop.
    if (m_bytesReceived >= voiceMaxBytes)
        detach(stop(), QStringLiteral("voice stop"));
}

void AiPromptVoiceInput::handleAsrEvent(const NuvraChatAsrEvent &event)
{
    if (!m_controller)
        return;
    // A partial replaces the previous one and is only kept for display; it never enters the
    // prompt.
    if (const auto *partial = std::get_if<NuvraChatAsrPartial>(&event)) {
        m_partialTranscript = partial->text;
        emit changed();
    } else if (const auto *final = std::get_if<NuvraChatAsrFinal>(&event)) {
        // The punctuation setting is read anew for each final transcript, and the text joins the
        // prompt as it is now, so edits typed during dictation are kept.
        const QString normalized = normalizeVoiceTranscript(final->transcript, terminalPunctuationEnabled());
        const QString joined = joinTranscript(m_controller->promptText(), normalized);
        m_partialTranscript.clear();
        // Dictated text is stored as the chat's instruction like typed text.
        m_controller->replacePromptTextAsEdit(joined);
        emit changed();
    } else if (const auto *error = std::get_if<NuvraChatAsrError>(&event)) {
        AppSnackBars::showError(error->message);
    } else if (const auto *usage = std::get_if<NuvraChatAsrUsage>(&event)) {
        auto *nav = m_controller->services().navRepository;
        if (!usage->usageSummary.isEmpty() && nav)
            detach(nav->upsertAiUsageSummary(usage->usageSummary), QStringLiteral("voice usage"));
    }
}

QCoro::Task<> AiPromptVoiceInput::stop()
{
    // Covers a stop from the user, the length limit and a stream error coming together: only the
    // first does the work.
    if (!m_recording || m_stopping)
        co_return;
    QPointer<AiPromptVoiceInput> self(this);
    m_stopping = true;
    publish();
    try {
        // Audio is cut off first, then the microphone closes, and only then is the session asked
        // to finish, so nothing is sent to it after that request.
        m_audioSubscription.cancel();
        co_await m_recorder->stopPcmStream();
        if (self && m_session) {
            // Final transcripts that arrive while the session finishes still
            // reach the prompt.
            co_await m_session->finish();
            // Events reach this object queued: let those the session sent
            // before it ended arrive before the subscription goes.
            for (int turn = 0; turn < 2 && self; ++turn)
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    } catch (...) {
        // A failing stop still ends the dictation; what was added stays.
    }
    if (!self)
        co_return;
    m_transcriptSubscription.cancel();
    // deleteLater() leaves the deletion to the event loop, so the session is not destroyed inside
    // this call.
    if (m_session)
        m_session.release()->deleteLater();
    m_recording = false;
    m_stopping = false;
    m_partialTranscript.clear();
    m_shownSeconds = 0;
    publish();
}

QCoro::Task<> AiPromptVoiceInput::cancel()
{
    if (!m_recording)
        co_return;
    QPointer<AiPromptVoiceInput> self(this);
    try {
        m_audioSubscription.cancel();
        co_await m_recorder->stopPcmStream();
    } catch (...) {
    }
    if (!self)
        co_return;
    // Unlike stop(), this does not wait for the session to finish. The subscription ends before
    // the prompt is restored, so a late final transcript cannot be appended to the restored text.
    m_transcriptSubscription.cancel();
    NuvraChatAsrSession::dropLater(std::move(m_session));
    m_recording = false;
    m_stopping = false;
    m_partialTranscript.clear();
    m_shownSeconds = 0;
    publish();
    // What the dictation added goes again, and the prompt is stored as it was.
    if (m_controller)
        m_controller->replacePromptTextAsEdit(m_promptBeforeRecording);
}

QCoro::Task<> AiPromptVoiceInput::setTerminalPunctuationEnabled(bool enabled)
{
    auto *nav = m_controller ? m_controller->services().navRepository : nullptr;
    if (!nav) {
        AppSnackBars::showError(QStringLiteral("Voice transcription settings are unavailable."));
        co_return;
    }
    // A failure to save is not caught here; it reaches whoever awaits this task.
    co_await nav->setVoiceTranscriptionTerminalPunctuationEnabled(enabled);
}

} // namespace nuvra_chat
