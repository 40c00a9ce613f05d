#include "nuvra_chat_text_block.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

TextBlock::TextBlock(const QString &text, const TextStyle &style, double maxWidth, int maxLines) : m_style(style)
{
    if (text.isEmpty())
        return;
    maxWidth = std::max(1.0, maxWidth);
    const QFontMetricsF metrics(style.font);
    QTextLayout layout(text, style.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(maxWidth);
        const bool last = maxLines > 0 && m_lines.size() == maxLines - 1;
        const int start = line.textStart();
        if (last && start + line.textLength() < text.size()) {
            // The rest does not fit: the last line shows as much as an
            // ellipsis leaves room for.
            QString rest = text.mid(start);
            rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
            const QString elided = metrics.elidedText(rest, Qt::ElideRight, maxWidth);
            m_lines.append(Line{elided, metrics.horizontalAdvance(elided)});
            m_truncated = true;
            break;
        }
        QString part = text.mid(start, line.textLength());
        while (!part.isEmpty() && (part.back() == QLatin1Char('\n') || part.back().isSpace()))
            part.chop(1);
        m_lines.append(Line{part, std::min(maxWidth, line.naturalTextWidth())});
    }
    layout.endLayout();
    double widest = 0;
    for (const Line &line : m_lines)
        widest = std::max(widest, line.width);
    m_size = QSizeF(std::ceil(widest), std::ceil(style.lineSpacing() * m_lines.size()));
}

void TextBlock::draw(QPainter &painter, const QPointF &topLeft, double boxWidth, Qt::Alignment alignment,
                     const QColor &color) const
{
    const QFontMetricsF metrics(m_style.font);
    const double spacing = m_style.lineSpacing();
    // Centres the glyph box within the line's height, as a line height
    // larger than the font's own spreads its extra space above and below.
    const double baseline = (spacing - (metrics.ascent() + metrics.descent())) / 2 + metrics.ascent();
    painter.save();
    painter.setFont(m_style.font);
    painter.setPen(color);
    double y = topLeft.y();
    for (const Line &line : m_lines) {
        double x = topLeft.x();
        if (alignment & Qt::AlignHCenter)
            x += (boxWidth - line.width) / 2;
        else if (alignment & Qt::AlignRight)
            x += boxWidth - line.width;
        painter.drawText(QPointF(x, y + baseline), line.text);
        y += spacing;
    }
    painter.restore();
}

bool overflowsSingleLine(const TextStyle &style, const QString &text, double maxWidth)
{
    if (maxWidth <= 0 || text.isEmpty())
        return false;
    return TextBlock(text, style, maxWidth, 0).lineCount() > 1;
}

} // namespace nuvra_chat
