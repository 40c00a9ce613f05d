#pragma once

#include "core/nuvra_chat_stream.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QAudioSource;
class QIODevice;

namespace nuvra_chat
{

// Whether the microphone can be used now.
enum class NuvraChatMicrophoneAccess {
    granted,
    refused, // the system refuses this app the microphone
    missing, // there is no input device
};

// Where recorded audio comes from: raw PCM, signed 16-bit little-endian,
// one channel, 16000 samples a second, in chunks of any size. The
// microphone in the app; recorded PCM in tests.
class NuvraChatPcmSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether recording can work at all.
    virtual NuvraChatMicrophoneAccess access() const = 0;
    // Starts delivering chunks; throws NuvraChatError when it cannot.
    virtual void start() = 0;
    // Stops; finished() follows once. Nothing is delivered afterwards.
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

signals:
    void chunk(const QByteArray &pcm);
    // The capture ended: stopped, or the device went away.
    void finished();
};

// The default input device through QtMultimedia. Echo cancellation, gain
// control and noise suppression are whatever the sound server applies; Qt
// offers no switch for them.
class NuvraChatMicrophoneSource : public NuvraChatPcmSource
{
    Q_OBJECT
public:
    explicit NuvraChatMicrophoneSource(QObject *parent = nullptr);
    ~NuvraChatMicrophoneSource() override;

    // Missing without a default input device; otherwise granted: the
    // desktop asks no permission (a sound server that refuses the app shows
    // it no device).
    NuvraChatMicrophoneAccess access() const override;
    void start() override;
    void stop() override;
    bool isActive() const override { return m_audio != nullptr; }

private:
    void readAvailable();

    std::unique_ptr<QAudioSource> m_audio;
    QIODevice *m_input = nullptr;
    QByteArray m_oddByte; // a sample split between two reads
};

// Plays back a recording as if it were spoken now: one chunk per interval.
// When the recording is used up it stays silent until stopped, as a
// microphone in a quiet room would. setAccess plays a machine without a
// microphone, or one that refuses it.
class NuvraChatPcmBufferSource : public NuvraChatPcmSource
{
    Q_OBJECT
public:
    explicit NuvraChatPcmBufferSource(QByteArray pcm, qsizetype chunkBytes = 3200,
                                      std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                                      QObject *parent = nullptr);

    NuvraChatMicrophoneAccess access() const override { return m_access; }
    void setAccess(NuvraChatMicrophoneAccess access) { m_access = access; }
    void start() override;
    void stop() override;
    bool isActive() const override { return m_active; }
    // Bytes delivered so far.
    qsizetype delivered() const { return m_position; }

private:
    QByteArray m_pcm;
    qsizetype m_chunkBytes;
    NuvraChatMicrophoneAccess m_access = NuvraChatMicrophoneAccess::granted;
    qsizetype m_position = 0;
    bool m_active = false;
    QTimer m_timer;
};

// Records voice as a stream of PCM chunks. Each composer makes its own,
// starts and stops it, and disposes it.
class NuvraChatVoiceRecorder
{
public:
    virtual ~NuvraChatVoiceRecorder() = default;
    // Whether the microphone may be used, and if not, why: refused, or no
    // input device. Makes the source on first use.
    virtual QCoro::Task<NuvraChatMicrophoneAccess> microphoneAccess() = 0;
    // Starts recording and gives the stream of PCM chunks, which ends when
    // recording stops. Every caller passes 16000; the format is fixed.
    virtual QCoro::Task<Stream<QByteArray>> startPcmStream(int sampleRate) = 0;
    virtual QCoro::Task<> stopPcmStream() = 0;
    virtual QCoro::Task<> dispose() = 0;
};

// The recorder over a PCM source, made on first use.
class NuvraChatRecordVoiceRecorder : public NuvraChatVoiceRecorder
{
public:
    using SourceFactory = std::function<std::unique_ptr<NuvraChatPcmSource>()>;

    // Without a factory the source is the microphone.
    explicit NuvraChatRecordVoiceRecorder(SourceFactory factory = {});
    ~NuvraChatRecordVoiceRecorder() override;

    NuvraChatPcmSource *activeRecorder();

    QCoro::Task<NuvraChatMicrophoneAccess> microphoneAccess() override;
    QCoro::Task<Stream<QByteArray>> startPcmStream(int sampleRate) override;
    QCoro::Task<> stopPcmStream() override;
    QCoro::Task<> dispose() override;

private:
    void endRecording();

    SourceFactory m_factory;
    std::unique_ptr<NuvraChatPcmSource> m_source;
    std::unique_ptr<StreamController<QByteArray>> m_recording;
    std::unique_ptr<QObject> m_connections; // lives as long as one recording
};

std::unique_ptr<NuvraChatVoiceRecorder> createNuvraChatVoiceRecorder();

// The loudest sample of a chunk, 0 (silence) to 1 (full scale), for a level
// meter beside the recording.
double nuvraChatPcm16PeakLevel(const QByteArray &pcm);

} // namespace nuvra_chat
