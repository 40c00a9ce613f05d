#pragma once

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>

// Small media files made at start, so the demo data set needs no binaries.
namespace nuvra_chat::fake_sidecar
{

// A PNG picture: a soft gradient with a few circles, coloured by the hue (0-359).
QByteArray generatePicture(int width, int height, int hue, int seed);
// A round avatar picture of the given size.
QByteArray generateAvatar(int size, int hue);
// The picture scaled to fit in the box, as PNG.
QByteArray generateThumbnail(const QByteArray &picture, int box);
// A PDF whose pages (of `pagePoints`, letter by default) each show the
// title and the lines in a standard font.
QByteArray generatePdf(const QString &title, const QStringList &lines, int pages = 1,
                       QSizeF pagePoints = QSizeF(612, 792));
// The same with a page of each size.
QByteArray generatePdf(const QString &title, const QStringList &lines, const QList<QSizeF> &pagePoints);
// A small PDF whose one page costs without end to draw: `levels` nested
// forms, each drawing the next `copies` times (copies^(levels-1) fills).
QByteArray generatePdfRenderBomb(int levels = 12, int copies = 4);
// A short Motion-JPEG AVI clip: a coloured disc circling over a gradient,
// with a frame counter, at 10 frames a second. Without its index (kept at
// the end of the file) a player can start it from its first bytes.
QByteArray generateVideo(double seconds, int width, int height, int hue, bool indexed = true);
// A body made while it is sent: its length and its bytes from an offset.
struct StreamedBody {
    qint64 length = 0;
    std::function<QByteArray(qint64 offset, qint64 wanted)> piece;
};
// Such a clip of about `bytes` bytes (a second of frames, repeated), made a
// piece at a time as it is sent: a video far longer than anyone should hold
// in memory, which a player starts from its first bytes.
StreamedBody generateLongVideo(qint64 bytes, int width, int height, int hue);
// The first frame of such a clip as a PNG picture.
QByteArray generateVideoPoster(int width, int height, int hue);
// A WAV clip (16 kHz mono, 16-bit) of soft rising and falling tones.
QByteArray generateVoiceNote(double seconds, int seed);
// Such a clip of about `bytes` bytes (ten seconds, repeated), made a piece
// at a time as it is sent: hours of a voice note.
StreamedBody generateLongVoiceNote(qint64 bytes);

} // namespace nuvra_chat::fake_sidecar
