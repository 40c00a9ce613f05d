#pragma once

#include "core/nuvra_chat_stream.h"
#include "runtime/voice/nuvra_chat_asr_session.h"
#include "runtime/voice/nuvra_chat_voice_recorder.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <exception>
#include <memory>

namespace nuvra_chat
{

class AnalysisPaneController;

// Dictation into the AI prompt: the speech-to-text session is opened first,
// then the microphone; every final transcript is appended to the prompt,
// which stores it like typed text. The audio is only counted, never kept.
// At most 60 seconds; one dictation (and one session) at a time.
class AiPromptVoiceInput : public QObject
{
    Q_OBJECT
public:
    explicit AiPromptVoiceInput(AnalysisPaneController *controller, QObject *parent = nullptr);
    ~AiPromptVoiceInput() override;

    bool isRecording() const { return m_recording; }
    bool isStopping() const { return m_stopping; }
    // A start is under way (permission, session, microphone).
    bool isStarting() const { return m_starting; }
    qint64 shownSeconds() const { return m_shownSeconds; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    const QString &partialTranscript() const { return m_partialTranscript; }
    bool terminalPunctuationEnabled() const;

    QCoro::Task<> toggle();
    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> cancel();
    QCoro::Task<> setTerminalPunctuationEnabled(bool enabled);

    // The text of a failure: without the "Exception: " prefix, never empty.
    static QString errorMessage(const std::exception_ptr &error);

signals:
    // Recording, stopping, the time shown or the partial text changed.
    void changed();

private:
    void handlePcmChunk(const QByteArray &chunk);
    void handleAsrEvent(const NuvraChatAsrEvent &event);
    void publish();

    QPointer<AnalysisPaneController> m_controller;
    std::unique_ptr<NuvraChatVoiceRecorder> m_recorder;
    std::unique_ptr<NuvraChatAsrSession> m_session;
    Subscription m_audioSubscription;
    Subscription m_transcriptSubscription;
    bool m_starting = false;
    bool m_recording = false;
    bool m_stopping = false;
    qint64 m_bytesReceived = 0;
    qint64 m_shownSeconds = 0;
    QString m_partialTranscript;
    QString m_promptBeforeRecording;
};

} // namespace nuvra_chat
