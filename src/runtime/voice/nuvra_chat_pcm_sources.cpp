/*
 * Supplies 16-bit PCM sound for voice input, either live from the default microphone or from a
 * buffer handed out piece by piece on a timer. Both sources emit chunk() while they run and
 * finished() from stop(), which does nothing when they are not running. The last function measures
 * how loud such a chunk is.
 */
#include "nuvra_chat_voice_recorder.h"

#include "core/nuvra_chat_exceptions.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>

namespace nuvra_chat
{

namespace
{

QAudioFormat recordingFormat()
{
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

} // namespace

NuvraChatMicrophoneSource::NuvraChatMicrophoneSource(QObject *parent) : NuvraChatPcmSource(parent) {}

NuvraChatMicrophoneSource::~NuvraChatMicrophoneSource()
{
    if (m_audio)
        m_audio->stop();
}

NuvraChatMicrophoneAccess NuvraChatMicrophoneSource::access() const
{
    return QMediaDevices::defaultAudioInput().isNull() ? NuvraChatMicrophoneAccess::missing
                                                       : NuvraChatMicrophoneAccess::granted;
}

void NuvraChatMicrophoneSource::start()
{
    if (m_audio)
        return;
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw NuvraChatError(QStringLiteral("No microphone is available."));
    m_audio = std::make_unique<QAudioSource>(device, recordingFormat());
    m_oddByte.clear();
    m_input = m_audio->start();
    if (!m_input || m_audio->error() != QAudio::NoError) {
        // Cleared again so that a later start() can try anew instead of returning early as if it
        // were recording.
        m_audio.reset();
        m_input = nullptr;
        throw NuvraChatError(QStringLiteral("The microphone could not be opened."));
    }
    connect(m_input, &QIODevice::readyRead, this, &NuvraChatMicrophoneSource::readAvailable);
    connect(m_audio.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        // A device that goes away ends the recording; a suspension (another
        // program took the device) only pauses it.
        if (state == QAudio::StoppedState && m_audio && m_audio->error() != QAudio::NoError)
            stop();
    });
}

void NuvraChatMicrophoneSource::readAvailable()
{
    if (!m_input)
        return;
    // A byte left over from the last read goes in front. Reading 5 bytes emits 4 and keeps 1; 3
    // more then make 4, again two whole samples.
    QByteArray data = m_oddByte + m_input->readAll();
    // Keep whole samples together.
    m_oddByte = data.size() % 2 ? data.right(1) : QByteArray();
    data.chop(m_oddByte.size());
    if (!data.isEmpty())
        emit chunk(data);
}

void NuvraChatMicrophoneSource::stop()
{
    if (!m_audio)
        return;
    // Moved out first, so a stop() that comes in again during the steps below returns at once, and
    // a handler of finished() already sees the source as stopped.
    auto audio = std::move(m_audio);
    if (m_input)
        m_input->disconnect(this);
    audio->disconnect(this);
    audio->stop();
    m_input = nullptr;
    emit finished();
}

// A chunk size below 2 is raised to 2, one whole sample, so the position always moves forward.
NuvraChatPcmBufferSource::NuvraChatPcmBufferSource(QByteArray pcm, qsizetype chunkBytes,
                                                   std::chrono::milliseconds interval, QObject *parent)
    : NuvraChatPcmSource(parent), m_pcm(std::move(pcm)), m_chunkBytes(std::max<qsizetype>(chunkBytes, 2))
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // At the end of the buffer the source falls silent but stays active; finished() comes only
        // from stop().
        if (m_position >= m_pcm.size())
            return;
        const QByteArray next = m_pcm.mid(m_position, m_chunkBytes);
        m_position += next.size();
        emit chunk(next);
    });
}

// The position is kept, so starting after a stop goes on where the buffer was left.
void NuvraChatPcmBufferSource::start()
{
    if (m_active)
        return;
    m_active = true;
    m_timer.start();
}

void NuvraChatPcmBufferSource::stop()
{
    if (!m_active)
        return;
    m_active = false;
    m_timer.stop();
    emit finished();
}

// Reads little-endian sample pairs and ignores an odd last byte; empty input gives 0. The sample
// is widened to int because 32768, the size of the lowest value, does not fit 16 bits; divided by
// 32767 it passes 1, hence the cap.
double nuvraChatPcm16PeakLevel(const QByteArray &pcm)
{
    int peak = 0;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
        const auto sample = qint16(quint16(quint8(pcm[i])) | quint16(quint8(pcm[i + 1])) << 8);
        peak = std::max(peak, std::abs(int(sample)));
    }
    return std::min(1.0, peak / 32767.0);
}

} // namespace nuvra_chat
