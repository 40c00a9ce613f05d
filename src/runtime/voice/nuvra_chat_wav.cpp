/*
 * Builds a WAV file in memory by appending the header fields in file order, then the samples.
 */
#include "nuvra_chat_wav.h"

#include "core/nuvra_chat_little_endian.h"

namespace nuvra_chat
{

QByteArray nuvraChatWavFromPcm16(const QByteArray &pcm)
{
    constexpr quint32 sampleRate = 16000;
    constexpr quint16 channels = 1;
    constexpr quint16 bitsPerSample = 16;
    const auto length = quint32(pcm.size());
    QByteArray out;
    out.reserve(44 + pcm.size());
    out.append("RIFF", 4);
    // Counts what follows this field: 36 more header bytes plus the samples, so 3200 bytes of PCM
    // give 3236.
    appendLittleEndian<quint32>(out, length + 36);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    // Size of the six format fields below: 2 + 2 + 4 + 4 + 2 + 2.
    appendLittleEndian<quint32>(out, 16);
    appendLittleEndian<quint16>(out, 1); // PCM
    appendLittleEndian<quint16>(out, channels);
    appendLittleEndian<quint32>(out, sampleRate);
    // Bytes per second: 16000 * 1 * 16 / 8 = 32000.
    appendLittleEndian<quint32>(out, sampleRate * channels * bitsPerSample / 8);
    appendLittleEndian<quint16>(out, channels * bitsPerSample / 8);
    appendLittleEndian<quint16>(out, bitsPerSample);
    out.append("data", 4);
    appendLittleEndian<quint32>(out, length);
    out.append(pcm);
    return out;
}

} // namespace nuvra_chat
