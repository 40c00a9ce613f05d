#pragma once

#include <QByteArray>
#include <QtEndian>

namespace nuvra_chat
{

// Appends `value` in little-endian byte order (the order of WAV headers and
// of the PDF renderer's messages).
template <typename T>
void appendLittleEndian(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, qsizetype(sizeof(T)));
}

} // namespace nuvra_chat
