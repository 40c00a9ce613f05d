#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace nuvra_chat
{

// The modules of one QR symbol, row by row (true: dark).
struct QrMatrix {
    int width = 0;
    std::vector<bool> modules;

    bool isDark(int x, int y) const { return modules[size_t(y) * size_t(width) + size_t(x)]; }
    bool operator==(const QrMatrix &) const = default;
};

// Encodes a text (as UTF-8 bytes) in the smallest symbol that holds it, at
// the low error-correction level; none when it is empty or too long.
std::optional<QrMatrix> encodeQrCode(const QString &text);

// Draws the dark modules into `target` (square), each module edge on a whole
// pixel so that neighbouring modules meet without seams or overlaps.
void paintQrCode(QPainter &painter, const QRectF &target, const QrMatrix &matrix, const QColor &dark);

} // namespace nuvra_chat
