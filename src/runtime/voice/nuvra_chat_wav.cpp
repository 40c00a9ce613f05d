#include "nuvra_chat_wav.h"

#include <QtEndian>

namespace nuvra_chat
{

namespace
{

void putU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void putU16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

QByteArray nuvraChatWavFromPcm16(const QByteArray &pcm)
{
    constexpr quint32 sampleRate = 16000;
    constexpr quint16 channels = 1;
    constexpr quint16 bitsPerSample = 16;
    const auto length = quint32(pcm.size());
    QByteArray out;
    out.reserve(44 + pcm.size());
    out.append("RIFF", 4);
    putU32(out, length + 36);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    putU32(out, 16);
    putU16(out, 1); // PCM
    putU16(out, channels);
    putU32(out, sampleRate);
    putU32(out, sampleRate * channels * bitsPerSample / 8);
    putU16(out, channels * bitsPerSample / 8);
    putU16(out, bitsPerSample);
    out.append("data", 4);
    putU32(out, length);
    out.append(pcm);
    return out;
}

} // namespace nuvra_chat
