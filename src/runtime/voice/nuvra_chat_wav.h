#pragma once

#include <QByteArray>

namespace nuvra_chat
{

// A WAV file of a 16 kHz mono 16-bit recording: the 44-byte header, then the
// samples unchanged. The header always describes that format and writes the
// length as given, also an odd one.
QByteArray nuvraChatWavFromPcm16(const QByteArray &pcm);

} // namespace nuvra_chat
