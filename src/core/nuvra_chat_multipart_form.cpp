/*
 * Serves a multipart/form-data body as a device that is read once, front to back. The body is a
 * row of pieces, three for each appended part and the closing boundary last; pieceSize() measures
 * one, size() adds them up, and readData() walks along them with m_piece and m_inPiece. Parts must
 * be appended before reading starts, because the closing piece's index follows from their number.
 */
#include "nuvra_chat_multipart_form.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace nuvra_chat
{

NuvraChatMultipartForm::NuvraChatMultipartForm(QObject *parent) : QIODevice(parent)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Random, so that no field's bytes can end a part early.
    quint32 words[6];
    QRandomGenerator::system()->fillRange(words);
    // Six words of 4 bytes give 48 hex digits; with the 11 characters before them the boundary has
    // 59, within the 70 that MIME allows.
    m_boundary = "nuvra-form-" + QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
    m_closing = "--" + m_boundary + "--\r\n";
}

void NuvraChatMultipartForm::append(Headers headers, QByteArray body)
{
    Part part;
    part.head = "--" + m_boundary + "\r\n";
    for (const auto &[name, value] : headers)
        part.head += name + ": " + value + "\r\n";
    part.head += "\r\n";
    part.body = std::move(body);
    m_parts.push_back(std::move(part));
}

void NuvraChatMultipartForm::append(Headers headers, QIODevice *device)
{
    append(std::move(headers), QByteArray());
    device->setParent(this);
    m_parts.back().device = device;
    m_parts.back().fromDevice = true;
    // The length is fixed here, as size() needs it before the bytes are read; an unknown
    // (negative) size counts as 0.
    m_parts.back().deviceSize = std::max<qint64>(device->size(), 0);
    // A read that found nothing yet is tried again when the device has more.
    connect(device, &QIODevice::readyRead, this, &QIODevice::readyRead);
}

QByteArray NuvraChatMultipartForm::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

qint64 NuvraChatMultipartForm::pieceSize(qsizetype piece) const
{
    // With two parts, piece 4 is the second part's content (4 / 3 = 1, 4 % 3 = 1) and piece 6 is
    // the closing boundary.
    const qsizetype index = piece / 3;
    if (index >= qsizetype(m_parts.size()))
        return m_closing.size();
    const Part &part = m_parts[size_t(index)];
    switch (piece % 3) {
    case 0:
        return part.head.size();
    case 1:
        return part.fromDevice ? part.deviceSize : part.body.size();
    default:
        return 2;
    }
}

qint64 NuvraChatMultipartForm::size() const
{
    qint64 total = 0;
    for (qsizetype piece = 0; piece <= qsizetype(m_parts.size()) * 3; ++piece)
        total += pieceSize(piece);
    return total;
}

qint64 NuvraChatMultipartForm::bytesAvailable() const
{
    return size() - m_read + QIODevice::bytesAvailable();
}

qint64 NuvraChatMultipartForm::readData(char *data, qint64 maxSize)
{
    qint64 done = 0;
    const qsizetype last = qsizetype(m_parts.size()) * 3;
    while (done < maxSize && m_piece <= last) {
        const qint64 size = pieceSize(m_piece);
        // Also steps over empty pieces, such as a field without a value.
        if (m_inPiece >= size) {
            ++m_piece;
            m_inPiece = 0;
            continue;
        }
        const qint64 want = std::min(maxSize - done, size - m_inPiece);
        qint64 got = 0;
        if (m_piece == last) {
            std::memcpy(data + done, m_closing.constData() + m_inPiece, size_t(want));
            got = want;
        } else {
            Part &part = m_parts[size_t(m_piece / 3)];
            if (m_piece % 3 == 0) {
                std::memcpy(data + done, part.head.constData() + m_inPiece, size_t(want));
                got = want;
            } else if (m_piece % 3 == 2) {
                // A request may end between the two characters; the next one then starts at the
                // "\n".
                std::memcpy(data + done, &"\r\n"[m_inPiece], size_t(want));
                got = want;
            } else if (!part.fromDevice) {
                std::memcpy(data + done, part.body.constData() + m_inPiece, size_t(want));
                got = want;
            } else {
                if (!part.device)
                    return -1; // the device went before its bytes did
                got = part.device->read(data + done, want);
                // The announced length can no longer be met, so the read fails instead of sending
                // a short part.
                if (got < 0 || (got == 0 && part.device->atEnd()))
                    return -1;
                if (got == 0)
                    break; // nothing yet; asked again when the request has room
            }
        }
        m_inPiece += got;
        done += got;
    }
    m_read += done;
    return done;
}

} // namespace nuvra_chat
