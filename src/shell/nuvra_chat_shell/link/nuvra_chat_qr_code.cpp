/*
 * Turns a text into a grid of dark and light modules with libqrencode and paints such a grid. The
 * two steps are separate, so a caller can encode once, keep the matrix and paint it as often as
 * needed.
 */
#include "nuvra_chat_qr_code.h"

#include <QPainter>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace nuvra_chat
{

std::optional<QrMatrix> encodeQrCode(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return std::nullopt;
    // Byte mode over the whole text: the payload is read back exactly as
    // sent, whatever characters it holds.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    if (!code)
        return std::nullopt;
    QrMatrix matrix;
    matrix.width = code->width;
    matrix.modules.resize(size_t(code->width) * size_t(code->width));
    // Only the lowest bit of each byte is the colour; libqrencode keeps the kind of module in the
    // others, so testing the whole byte would turn light modules dark.
    for (size_t i = 0; i < matrix.modules.size(); ++i)
        matrix.modules[i] = (code->data[i] & 1) != 0;
    return matrix;
}

void paintQrCode(QPainter &painter, const QRectF &target, const QrMatrix &matrix, const QColor &dark)
{
    if (matrix.width <= 0)
        return;
    const double module = target.width() / matrix.width;
    // Each edge is rounded from its own index, not added up from rounded widths, so errors do not
    // grow. With 29 modules over 220 px from 0, a module is 7.59 px and the first edges are 0, 8,
    // 15 and 23.
    const auto edge = [&](double origin, int index) { return std::lround(origin + index * module); };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int y = 0; y < matrix.width; ++y) {
        const long top = edge(target.top(), y);
        const long bottom = edge(target.top(), y + 1);
        // The loop has no step of its own: the body moves on by one light module or past a whole
        // dark run.
        for (int x = 0; x < matrix.width;) {
            if (!matrix.isDark(x, y)) {
                ++x;
                continue;
            }
            // One rectangle per run of dark modules in the row.
            int end = x + 1;
            while (end < matrix.width && matrix.isDark(end, y))
                ++end;
            const long left = edge(target.left(), x);
            const long right = edge(target.left(), end);
            painter.fillRect(QRect(int(left), int(top), int(right - left), int(bottom - top)), dark);
            x = end;
        }
    }
    painter.restore();
}

} // namespace nuvra_chat
