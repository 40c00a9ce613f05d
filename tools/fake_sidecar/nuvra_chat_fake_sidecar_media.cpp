/*
 * Builds demo pictures, PDFs, voice notes and video clips in memory from a few numbers or texts.
 * Images are painted with Qt and pass through one PNG/JPEG encoder, while the PDF, WAV and AVI
 * containers are written by hand, with their sizes and offsets worked out from bytes already
 * built. The long video and voice note reuse the short builders: they make one head and one round
 * of data, and a shared closure then serves a requested range of the repeated whole. No state is
 * kept between calls.
 */
#include "nuvra_chat_fake_sidecar_media.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QtEndian>

#include <cmath>
#include <numbers>

namespace nuvra_chat::fake_sidecar
{

namespace
{

// Saves through a QBuffer that writes into the returned array. A null image cannot be saved, so it
// yields an empty array. A quality of -1 asks Qt for the format's default.
QByteArray encode(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// Escapes a text for a PDF string literal; only Latin-1 survives the standard font.
QByteArray pdfString(const QString &text)
{
    QByteArray out;
    for (const char c : text.toLatin1()) {
        // A bare parenthesis or backslash would change where the literal ends, so "a(b)" is
        // written as "a\(b\)".
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Takes the dictionary entries without their angle brackets, because the length entry has to be
// added inside them. The length counts the content alone, not the newline before "endstream": "q
// /F Do Q" gives "/Length 9".
QByteArray pdfStream(const QByteArray &dictionary, const QByteArray &content)
{
    QByteArray entries = dictionary;
    if (!entries.isEmpty())
        entries += ' ';
    return "<< " + entries + "/Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
           "\nendstream";
}

// A PDF file of the objects, numbered from 1 (the first is the catalog).
QByteArray assemblePdf(const QList<QByteArray> &objects)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, since the table must point at the
        // object's number. The header line is 9 bytes long, so object 1 starts at offset 9.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the head of the free list and stands for no object, which is why the count is one
    // more than the number of objects.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Readers find entries by multiplying, so each must be exactly 20 bytes: ten digits, a space,
    // five digits, a space, "n", a space and a newline.
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // A reader starts from the end of the file, follows startxref to the table and takes the root
    // from here. The root is fixed at object 1, so callers must put the catalog first.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace

// Width and height must be at least 1, because circle centres are taken modulo both. The seed
// moves and resizes the circles, while the hue sets the colours.
QByteArray generatePicture(int width, int height, int hue, int seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    const QColor top = QColor::fromHsv(hue % 360, 90, 250);
    const QColor bottom = QColor::fromHsv((hue + 40) % 360, 200, 160);
    struct Circle {
        double x, y, r;
        QColor color;
    };
    std::vector<Circle> circles;
    for (int i = 0; i < 4; ++i) {
        // Mixes seed and circle number into one value that gives centre and radius. For a 320x240
        // picture with seed 1, circle 2 has s = 33: x = 1221 % 320 = 261, y = 1749 % 240 = 69, and
        // r = 20 + 363 % 81 = 59.
        const int s = seed * 7 + i * 13;
        circles.push_back({double((s * 37) % width), double((s * 53) % height),
                           double(20 + (s * 11) % (height / 3 + 1)),
                           QColor::fromHsv((hue + 120 + i * 30) % 360, 140, 240)});
    }
    for (int y = 0; y < height; ++y) {
        // Runs from 0 in the top row to 1 in the bottom row. The max keeps a picture one row high
        // from dividing by zero.
        const double t = double(y) / std::max(1, height - 1);
        const QRgb base =
            qRgb(int(top.red() * (1 - t) + bottom.red() * t), int(top.green() * (1 - t) + bottom.green() * t),
                 int(top.blue() * (1 - t) + bottom.blue() * t));
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            QRgb pixel = base;
            // The loop does not stop at the first hit, so a later circle covers an earlier one
            // where they overlap.
            for (const Circle &c : circles) {
                if (std::hypot(x - c.x, y - c.y) < c.r)
                    pixel = c.color.rgb();
            }
            line[x] = pixel;
        }
    }
    return encode(image, "PNG");
}

QByteArray generateAvatar(int size, int hue)
{
    // The alpha channel is needed for the corners outside the disc, which stay fully transparent.
    QImage image(size, size, QImage::Format_ARGB32);
    const QColor fill = QColor::fromHsv(hue % 360, 150, 210);
    const QColor face = QColor::fromHsv(hue % 360, 60, 250);
    // Pixel indices run from 0 to size - 1, so the middle of a 64-pixel avatar is 31.5, between
    // two pixels.
    const double centre = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            QRgb pixel = qRgba(0, 0, 0, 0);
            if (d <= size / 2.0) {
                // A head and shoulders in a lighter tone.
                const bool head = std::hypot(x - centre, y - size * 0.4) < size * 0.18;
                // The shoulders are a circle near the lower edge, cut off by the disc test above.
                // At size 100 the head spans rows 22 to 58 and the shoulders begin at row 60.
                const bool shoulders = std::hypot(x - centre, y - size * 0.95) < size * 0.35;
                pixel = (head || shoulders) ? face.rgb() : fill.rgb();
            }
            line[x] = pixel;
        }
    }
    return encode(image, "PNG");
}

// The input format is detected from the bytes, and data that does not decode gives an empty array.
// The longer side becomes `box`, so 320x240 in a box of 64 becomes 64x48; a smaller picture is
// scaled up.
QByteArray generateThumbnail(const QByteArray &picture, int box)
{
    const QImage image = QImage::fromData(picture);
    if (image.isNull())
        return {};
    return encode(image.scaled(box, box, Qt::KeepAspectRatio, Qt::SmoothTransformation), "PNG");
}

// Repeats one size for each page and hands over to the list form below. A page count of zero or
// less still makes one page.
QByteArray generatePdf(const QString &title, const QStringList &lines, int pages, QSizeF pagePoints)
{
    return generatePdf(title, lines, QList<QSizeF>(std::max(1, pages), pagePoints));
}

QByteArray generatePdf(const QString &title, const QStringList &lines, const QList<QSizeF> &pagePoints)
{
    const int pages = int(pagePoints.size());
    // Objects: catalog, page tree, font, then a page and its content each.
    QByteArray kids;
    // Page objects are numbered before they exist: page p is object 4 + 2p and its content 5 + 2p.
    // Three pages give "4 0 R 6 0 R 8 0 R". The appends in the loop below must keep that order, or
    // the references point at the wrong objects.
    for (int page = 0; page < pages; ++page)
        kids += QByteArray::number(4 + 2 * page) + " 0 R ";
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids.trimmed() + "] /Count " + QByteArray::number(pages) + " >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    for (int page = 0; page < pages; ++page) {
        const QString heading = pages > 1 ? QStringLiteral("%1 (%2/%3)").arg(title).arg(page + 1).arg(pages) : title;
        QByteArray content = "BT /F1 20 Tf 72 760 Td (" + pdfString(heading) + ") Tj ET\n";
        int y = 720;
        for (const QString &line : lines) {
            content += "BT /F1 12 Tf 72 " + QByteArray::number(y) + " Td (" + pdfString(line) + ") Tj ET\n";
            y -= 18;
        }
        const QByteArray box = "[0 0 " + QByteArray::number(pagePoints.at(page).width(), 'g', 10) + " " +
                               QByteArray::number(pagePoints.at(page).height(), 'g', 10) + "]";
        // The page must be appended just before its content to match the numbers given out above.
        // Object 3, the font, is shared by the pages.
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Contents " +
                       QByteArray::number(5 + 2 * page) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        // The content ends in its own newline, which is part of the length, so "endstream" follows
        // directly.
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    return assemblePdf(objects);
}

// The file grows with levels times copies, but the drawing work grows as a power. The defaults
// make 16 objects and 4^11 = 4,194,304 fills. At least one level is needed, as the page refers to
// object 5.
QByteArray generatePdfRenderBomb(int levels, int copies)
{
    // Objects: catalog, page tree, the page, its content, then the forms,
    // each drawing the next one `copies` times, a little smaller and
    // shifted; the last fills a rectangle.
    constexpr int firstForm = 5;
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /F " +
            QByteArray::number(firstForm) + " 0 R >> >> >>",
        pdfStream({}, "q /F Do Q"),
    };
    for (int level = 0; level < levels; ++level) {
        // The last form paints instead of drawing another one. A further reference here would name
        // an object that is not in the file.
        if (level == levels - 1) {
            objects.append(pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", "0 0 1 rg 0 0 600 780 re f"));
            break;
        }
        QByteArray drawing;
        // The q and Q around each copy restore the matrix, so the shifts do not add up within a
        // form; the 0.9 scale does build up from level to level.
        for (int copy = 0; copy < copies; ++copy)
            drawing +=
                "q 0.9 0 0 0.9 " + QByteArray::number(copy * 3) + " " + QByteArray::number(copy * 2) + " cm /F Do Q\n";
        // Each form maps the same name /F to the object after itself, which is what lets one
        // drawing text serve all the levels.
        objects.append(pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F " +
                                     QByteArray::number(firstForm + level + 1) + " 0 R >> >>",
                                 drawing));
    }
    return assemblePdf(objects);
}

// Writes a 44-byte header and then the samples. generateLongVoiceNote cuts the clip at that length
// and patches two of its size fields, so a change to the header layout must be made there too.
QByteArray generateVoiceNote(double seconds, int seed)
{
    constexpr int rate = 16000;
    const int samples = int(seconds * rate);
    QByteArray wav;
    const auto put32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    const auto put16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    wav += "RIFF";
    // The RIFF size leaves out the first 8 bytes: 36 of header plus two bytes a sample. One second
    // has 16000 samples, so this is 32036.
    put32(quint32(36 + samples * 2));
    wav += "WAVEfmt ";
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    wav += "data";
    put32(quint32(samples * 2));
    double phase = 0;
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        // Syllable-like bursts: a tone that glides, switched on and off.
        const double frequency = 180 + 60 * std::sin(t * 2.1 + seed);
        // The phase is summed step by step rather than computed from t, so the tone can glide
        // between 120 and 240 Hz without jumps in the wave.
        phase += 2 * std::numbers::pi * frequency / rate;
        // The negative half of the sine is cut to zero, which makes the silences between bursts.
        // The peak is 0.5, so samples stay within 6000 either way, well inside 16 bits.
        const double envelope = std::max(0.0, std::sin(t * 9.0 + seed)) * 0.5;
        put16(quint16(qint16(std::sin(phase) * envelope * 12000)));
    }
    return wav;
}

namespace
{

// Paints frame `index` of a loop of `count` frames. Drawing text needs a running QGuiApplication.
QImage videoFrame(int width, int height, int hue, int index, int count)
{
    QImage frame(width, height, QImage::Format_RGB32);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv(hue % 360, 90, 230));
    gradient.setColorAt(1, QColor::fromHsv((hue + 60) % 360, 140, 120));
    painter.fillRect(frame.rect(), gradient);
    // The disc makes one full turn in `count` frames and the last frame stops one step short of
    // the start, so a repeated round runs on smoothly. With 10 frames each step is 36 degrees; at
    // 320x240, frame 0 has its centre at (240, 120).
    const double angle = 2 * std::numbers::pi * index / std::max(1, count);
    const QPointF center(width / 2.0 + std::cos(angle) * width / 4.0, height / 2.0 + std::sin(angle) * height / 4.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 200, 250));
    const double radius = std::min(width, height) / 8.0;
    painter.drawEllipse(center, radius, radius);
    painter.setPen(Qt::white);
    QFont font;
    font.setPixelSize(std::max(10, height / 10));
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, width, height - 8), Qt::AlignHCenter | Qt::AlignBottom, QString::number(index + 1));
    return frame;
}

// Appends in little-endian order whatever the host uses, as RIFF files need.
void put32(QByteArray &out, quint32 value)
{
    char b[4];
    qToLittleEndian(value, b);
    out.append(b, 4);
}

void put16(QByteArray &out, quint16 value)
{
    char b[2];
    qToLittleEndian(value, b);
    out.append(b, 2);
}

// RIFF chunks start on even offsets, so odd data gets a zero byte that the size field does not
// count. Five bytes of data make a 14-byte chunk whose size says 5.
QByteArray chunk(const char *id, const QByteArray &data)
{
    QByteArray out(id, 4);
    put32(out, quint32(data.size()));
    out += data;
    if (data.size() % 2)
        out.append('\0');
    return out;
}

// The four-letter type belongs to the list's data, so the size field counts it as well.
QByteArray list(const char *type, const QByteArray &data)
{
    return chunk("LIST", QByteArray(type, 4) + data);
}

} // namespace

// Index 0 puts the disc at angle 0 whatever the count, so this is the picture a clip of the same
// size and hue starts with, before JPEG compression.
QByteArray generateVideoPoster(int width, int height, int hue)
{
    return encode(videoFrame(width, height, hue, 0, 1), "PNG");
}

namespace
{

constexpr int kVideoFps = 10;

// The head of a Motion-JPEG AVI file up to its "movi" list: `count` frames
// of at most `largest` bytes, at kVideoFps.
QByteArray aviHeader(int width, int height, quint32 count, quint32 largest, bool indexed)
{
    // The fields are positional, so their order and widths must stay as they are. This block and
    // the next come to 56 bytes each and the last to 40, which with the chunk and list heads makes
    // 200 bytes in total.
    QByteArray avih;
    put32(avih, 1000000 / kVideoFps); // microseconds per frame
    put32(avih, largest * kVideoFps); // max bytes per second
    put32(avih, 0);                   // padding granularity
    put32(avih, indexed ? 0x10 : 0);  // has an index
    put32(avih, count);
    put32(avih, 0); // initial frames
    put32(avih, 1); // streams
    put32(avih, largest);
    put32(avih, quint32(width));
    put32(avih, quint32(height));
    for (int i = 0; i < 4; ++i)
        put32(avih, 0);
    QByteArray strh("vidsMJPG", 8);
    put32(strh, 0);         // flags
    put16(strh, 0);         // priority
    put16(strh, 0);         // language
    put32(strh, 0);         // initial frames
    // The frame rate is rate divided by scale, here 10 / 1.
    put32(strh, 1);         // scale
    put32(strh, kVideoFps); // rate
    put32(strh, 0);         // start
    put32(strh, count);
    put32(strh, largest);
    put32(strh, 0xFFFFFFFF); // quality
    put32(strh, 0);          // sample size
    put16(strh, 0);
    put16(strh, 0);
    put16(strh, quint16(width));
    put16(strh, quint16(height));
    QByteArray strf;
    // The format block begins with its own size, 40 bytes.
    put32(strf, 40);
    put32(strf, quint32(width));
    put32(strf, quint32(height));
    put16(strf, 1);
    put16(strf, 24);
    strf += QByteArray("MJPG", 4);
    put32(strf, quint32(width * height * 3));
    for (int i = 0; i < 4; ++i)
        put32(strf, 0);
    return list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
}

// Encodes the frames as JPEG and reports the biggest in `largest`, which is reset first. The
// header needs that value, so the frames must be made before it.
QList<QByteArray> videoFrames(int count, int width, int height, int hue, quint32 &largest)
{
    QList<QByteArray> frames;
    largest = 0;
    for (int i = 0; i < count; ++i) {
        frames.append(encode(videoFrame(width, height, hue, i, count), "JPG", 80));
        largest = std::max(largest, quint32(frames.back().size()));
    }
    return frames;
}

} // namespace

QByteArray generateVideo(double seconds, int width, int height, int hue, bool indexed)
{
    // Rounds to the nearest frame but makes at least one: 2.5 seconds gives 25 frames, 0.04
    // seconds gives 1.
    const int count = std::max(1, int(std::lround(seconds * kVideoFps)));
    quint32 largest = 0;
    const QList<QByteArray> frames = videoFrames(count, width, height, hue, largest);
    QByteArray movi;
    QByteArray index;
    for (const QByteArray &frame : frames) {
        index += QByteArray("00dc", 4);
        put32(index, 0x10); // key frame
        // Offsets count from the "movi" word, so the first frame is at 4. This must run before the
        // frame is appended. After a first frame of 1001 bytes, whose padded chunk takes 1010, the
        // second is at 1014.
        put32(index, quint32(movi.size() + 4));
        put32(index, quint32(frame.size()));
        movi += chunk("00dc", frame);
    }
    QByteArray body =
        QByteArray("AVI ", 4) + aviHeader(width, height, quint32(count), largest, indexed) + list("movi", movi);
    // The header's index flag comes from the same `indexed`, so flag and chunk agree.
    if (indexed)
        body += chunk("idx1", index);
    QByteArray file("RIFF", 4);
    put32(file, quint32(body.size()));
    return file + body;
}

namespace
{

// A head, then a round of bytes again and again, made a piece at a time.
StreamedBody repeatedBody(const QByteArray &head, const QByteArray &round, qint64 rounds)
{
    const qint64 length = head.size() + rounds * round.size();
    // The closure holds its own copies of head and round, so it stays usable after this function
    // returns.
    return {length, [head, round, length](qint64 offset, qint64 wanted) {
                QByteArray piece;
                // Cuts the request at the end of the body; an offset at or past the end gives an
                // empty piece.
                wanted = std::min(wanted, length - offset);
                while (wanted > 0) {
                    // Each pass copies up to the end of the head or of the current round. With a
                    // head of 200 and a round of 1000, asking for 1100 bytes from offset 150 takes
                    // 50 from the head, 1000 from the round and 50 from its start again.
                    const QByteArray &source = offset < head.size() ? head : round;
                    const qint64 at = offset < head.size() ? offset : (offset - head.size()) % round.size();
                    const qint64 take = std::min(wanted, source.size() - at);
                    piece.append(source.constData() + at, take);
                    offset += take;
                    wanted -= take;
                }
                return piece;
            }};
}

} // namespace

StreamedBody generateLongVideo(qint64 bytes, int width, int height, int hue)
{
    // A second of distinct frames, repeated: the frames of a long video
    // cost no more to make (or hold) than those of a short one.
    quint32 largest = 0;
    QByteArray round;
    for (const QByteArray &frame : videoFrames(kVideoFps, width, height, hue, largest))
        round += chunk("00dc", frame);
    // The header's size does not depend on the count of frames.
    const qint64 headerBytes = aviHeader(width, height, 0, largest, false).size();
    // The 24 bytes are the six four-byte words outside the header: RIFF, its size, "AVI ", LIST,
    // its size and "movi". Division rounds down, but one round is the least. For 1,000,000 bytes
    // and a round of 100,000 this gives 9.
    const qint64 rounds = std::max<qint64>(1, (bytes - headerBytes - 24) / round.size());
    const QByteArray header = aviHeader(width, height, quint32(rounds * kVideoFps), largest, false);
    const qint64 moviBytes = 4 + rounds * round.size();
    QByteArray head("RIFF", 4);
    // Counts what follows this field: "AVI ", the header, the LIST id and size, and the movi data.
    // It is a 32-bit field, so the body has to stay below 4 GiB.
    put32(head, quint32(4 + header.size() + 8 + moviBytes));
    head += QByteArray("AVI ", 4) + header + QByteArray("LIST", 4);
    put32(head, quint32(moviBytes));
    head += QByteArray("movi", 4);
    return repeatedBody(head, round, rounds);
}

StreamedBody generateLongVoiceNote(qint64 bytes)
{
    // Ten seconds of a note, repeated after one header that counts them all.
    const QByteArray clip = generateVoiceNote(10, 3);
    constexpr qint64 headerBytes = 44;
    const QByteArray round = clip.mid(headerBytes);
    // A round is ten seconds of samples, 320000 bytes. Asking for 1,000,000 bytes gives 3 rounds
    // and a body of 960044.
    const qint64 rounds = std::max<qint64>(1, (bytes - headerBytes) / round.size());
    const qint64 dataBytes = rounds * round.size();
    QByteArray head = clip.left(headerBytes);
    // Offsets 4 and 40 hold the RIFF size and the data size. Both still describe the ten-second
    // clip and are overwritten with the full length.
    qToLittleEndian(quint32(36 + dataBytes), head.data() + 4);
    qToLittleEndian(quint32(dataBytes), head.data() + 40);
    return repeatedBody(head, round, rounds);
}

} // namespace nuvra_chat::fake_sidecar
