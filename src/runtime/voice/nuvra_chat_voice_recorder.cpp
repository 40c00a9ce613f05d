/*
 * Turns a PCM source into a stream of chunks, one recording at a time. The source is made on first
 * use and kept between recordings, while each start gets a new stream controller and a new object
 * holding the signal connections. Every way of stopping goes through endRecording().
 */
#include "nuvra_chat_voice_recorder.h"

namespace nuvra_chat
{

NuvraChatRecordVoiceRecorder::NuvraChatRecordVoiceRecorder(SourceFactory factory) : m_factory(std::move(factory))
{
    if (!m_factory)
        m_factory = [] { return std::make_unique<NuvraChatMicrophoneSource>(); };
}

NuvraChatRecordVoiceRecorder::~NuvraChatRecordVoiceRecorder()
{
    endRecording();
}

NuvraChatPcmSource *NuvraChatRecordVoiceRecorder::activeRecorder()
{
    if (!m_source)
        m_source = m_factory();
    return m_source.get();
}

QCoro::Task<NuvraChatMicrophoneAccess> NuvraChatRecordVoiceRecorder::microphoneAccess()
{
    co_return activeRecorder()->access();
}

QCoro::Task<Stream<QByteArray>> NuvraChatRecordVoiceRecorder::startPcmStream(int)
{
    NuvraChatPcmSource *source = activeRecorder();
    // One recording at a time: a new start ends the previous one.
    endRecording();
    m_recording = std::make_unique<StreamController<QByteArray>>();
    // Destroying this object cuts both connections, whose lambdas hold a bare pointer to the
    // controller. It must therefore never outlive m_recording, which is why a failed start below
    // resets it first.
    m_connections = std::make_unique<QObject>();
    StreamController<QByteArray> *recording = m_recording.get();
    QObject::connect(source, &NuvraChatPcmSource::chunk, m_connections.get(),
                     [recording](const QByteArray &pcm) { recording->add(pcm); });
    QObject::connect(source, &NuvraChatPcmSource::finished, m_connections.get(), [recording] { recording->close(); });
    try {
        source->start();
    } catch (...) {
        m_connections.reset();
        m_recording.reset();
        throw;
    }
    co_return m_recording->stream();
}

void NuvraChatRecordVoiceRecorder::endRecording()
{
    // Stopped while still connected, so that finished() closes the stream; the close() below
    // covers a source that was not running.
    if (m_source && m_source->isActive())
        m_source->stop();
    m_connections.reset();
    if (m_recording)
        m_recording->close();
}

QCoro::Task<> NuvraChatRecordVoiceRecorder::stopPcmStream()
{
    endRecording();
    co_return;
}

QCoro::Task<> NuvraChatRecordVoiceRecorder::dispose()
{
    endRecording();
    m_source.reset();
    co_return;
}

std::unique_ptr<NuvraChatVoiceRecorder> createNuvraChatVoiceRecorder()
{
    return std::make_unique<NuvraChatRecordVoiceRecorder>();
}

} // namespace nuvra_chat
