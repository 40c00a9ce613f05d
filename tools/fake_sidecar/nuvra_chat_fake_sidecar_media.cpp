#include "nuvra_chat_fake_sidecar_media.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QtEndian>

#include <cmath>
#include <numbers>

namespace nuvra_chat::fake_sidecar
{

namespace
{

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
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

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
        const int s = seed * 7 + i * 13;
        circles.push_back({double((s * 37) % width), double((s * 53) % height),
                           double(20 + (s * 11) % (height / 3 + 1)),
                           QColor::fromHsv((hue + 120 + i * 30) % 360, 140, 240)});
    }
    for (int y = 0; y < height; ++y) {
        const double t = double(y) / std::max(1, height - 1);
        const QRgb base =
            qRgb(int(top.red() * (1 - t) + bottom.red() * t), int(top.green() * (1 - t) + bottom.green() * t),
                 int(top.blue() * (1 - t) + bottom.blue() * t));
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            QRgb pixel = base;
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
    QImage image(size, size, QImage::Format_ARGB32);
    const QColor fill = QColor::fromHsv(hue % 360, 150, 210);
    const QColor face = QColor::fromHsv(hue % 360, 60, 250);
    const double centre = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            QRgb pixel = qRgba(0, 0, 0, 0);
            if (d <= size / 2.0) {
                // A head and shoulders in a lighter tone.
                const bool head = std::hypot(x - centre, y - size * 0.4) < size * 0.18;
                const bool shoulders = std::hypot(x - centre, y - size * 0.95) < size * 0.35;
                pixel = (head || shoulders) ? face.rgb() : fill.rgb();
            }
            line[x] = pixel;
        }
    }
    return encode(image, "PNG");
}

QByteArray generateThumbnail(const QByteArray &picture, int box)
{
    const QImage image = QImage::fromData(picture);
    if (image.isNull())
        return {};
    return encode(image.scaled(box, box, Qt::KeepAspectRatio, Qt::SmoothTransformation), "PNG");
}

QByteArray generatePdf(const QString &title, const QStringList &lines)
{
    QByteArray content = "BT /F1 20 Tf 72 760 Td (" + pdfString(title) + ") Tj ET\n";
    int y = 720;
    for (const QString &line : lines) {
        content += "BT /F1 12 Tf 72 " + QByteArray::number(y) + " Td (" + pdfString(line) + ") Tj ET\n";
        y -= 18;
    }
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
        ">>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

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
        phase += 2 * std::numbers::pi * frequency / rate;
        const double envelope = std::max(0.0, std::sin(t * 9.0 + seed)) * 0.5;
        put16(quint16(qint16(std::sin(phase) * envelope * 12000)));
    }
    return wav;
}

} // namespace nuvra_chat::fake_sidecar
