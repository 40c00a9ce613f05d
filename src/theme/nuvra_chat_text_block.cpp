#include "nuvra_chat_text_block.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// One line laid out on its own, for caret positions and their x.
struct SingleLine {
    QTextLayout layout;
    QTextLine line;
    SingleLine(const QString &text, const QFont &font) : layout(text, font)
    {
        layout.beginLayout();
        line = layout.createLine();
        line.setLineWidth(1e6);
        layout.endLayout();
    }
};

// Glyphs placed from the line's start on its baseline.
QList<QGlyphRun> fromBaseline(QList<QGlyphRun> runs, const QTextLine &line)
{
    const QPointF shift(-line.x(), -(line.y() + line.ascent()));
    for (QGlyphRun &run : runs) {
        QList<QPointF> positions = run.positions();
        for (QPointF &position : positions)
            position += shift;
        run.setPositions(positions);
    }
    return runs;
}

// The glyphs of a line shaped on its own, as QPainter::drawText shapes a
// text drawn at a point: one line, left to right, from x 0.
QList<QGlyphRun> glyphsAlone(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(1e6);
    layout.endLayout();
    return line.isValid() ? fromBaseline(line.glyphRuns(), line) : QList<QGlyphRun>();
}

} // namespace

TextBlock::TextBlock(const QString &text, const TextStyle &style, double maxWidth, int maxLines)
    : TextBlock(text, style, maxWidth, maxLines, false)
{
}

TextBlock TextBlock::shaped(const QString &text, const TextStyle &style, double maxWidth, int maxLines)
{
    return TextBlock(text, style, maxWidth, maxLines, true);
}

TextBlock::TextBlock(const QString &text, const TextStyle &style, double maxWidth, int maxLines, bool keepGlyphs)
    : m_style(style), m_textLength(int(text.size())), m_shaped(keepGlyphs)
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
            const bool cut = elided != rest;
            m_lines.append(Line{elided,
                                metrics.horizontalAdvance(elided),
                                start,
                                int(elided.size()) - (cut && !elided.isEmpty() ? 1 : 0),
                                cut,
                                {}});
            m_truncated = true;
            break;
        }
        QString part = text.mid(start, line.textLength());
        while (!part.isEmpty() && (part.back() == QLatin1Char('\n') || part.back().isSpace()))
            part.chop(1);
        m_lines.append(Line{part, std::min(maxWidth, line.naturalTextWidth()), start, int(part.size()), false, {}});
    }
    layout.endLayout();
    if (keepGlyphs) {
        // A line as the paragraph laid it out keeps the glyphs shaped for
        // it, when the paragraph runs left to right as drawText lays a line
        // out; the line with the ellipsis, and the lines of a paragraph
        // that starts right to left, are shaped again on their own.
        const bool asLaidOut = !text.isRightToLeft();
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            Line &line = m_lines[i];
            const bool whole = !m_truncated || i + 1 < m_lines.size();
            if (asLaidOut && whole) {
                const QTextLine laid = layout.lineAt(int(i));
                if (line.shown > 0)
                    line.glyphs = fromBaseline(laid.glyphRuns(line.start, line.shown), laid);
            } else {
                line.glyphs = glyphsAlone(line.text, style.font);
            }
        }
    }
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
        const QPointF origin(topLeft.x() + lineX(line, boxWidth, alignment), y + baseline);
        if (m_shaped) {
            for (const QGlyphRun &run : line.glyphs)
                painter.drawGlyphRun(origin, run);
        } else {
            painter.drawText(origin, line.text);
        }
        y += spacing;
    }
    painter.restore();
}

double TextBlock::lineX(const Line &line, double boxWidth, Qt::Alignment alignment) const
{
    if (alignment & Qt::AlignHCenter)
        return (boxWidth - line.width) / 2;
    if (alignment & Qt::AlignRight)
        return boxWidth - line.width;
    return 0;
}

int TextBlock::positionAt(const QPointF &point, double boxWidth, Qt::Alignment alignment) const
{
    if (m_lines.isEmpty() || point.y() < 0)
        return 0;
    const auto index = qsizetype(point.y() / m_style.lineSpacing());
    if (index >= m_lines.size())
        return m_textLength;
    const Line &line = m_lines.at(index);
    const SingleLine laid(line.text, m_style.font);
    const int caret = laid.line.xToCursor(point.x() - lineX(line, boxWidth, alignment));
    if (line.cut && caret > line.shown)
        return m_textLength;
    return line.start + std::min(caret, line.shown);
}

QList<QRectF> TextBlock::rangeRects(int from, int to, double boxWidth, Qt::Alignment alignment) const
{
    QList<QRectF> rects;
    const double spacing = m_style.lineSpacing();
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Line &line = m_lines.at(i);
        const int a = std::max(from, line.start) - line.start;
        const int b = std::min(to, line.start + line.shown) - line.start;
        // A range that goes on past a cut line covers its ellipsis too.
        const bool throughCut = line.cut && to > line.start + line.shown;
        if (a > b || (a == b && !throughCut))
            continue;
        const SingleLine laid(line.text, m_style.font);
        const double left = laid.line.cursorToX(a);
        const double right = throughCut ? line.width : laid.line.cursorToX(b);
        rects.append(QRectF(lineX(line, boxWidth, alignment) + left, double(i) * spacing, right - left, spacing));
    }
    return rects;
}

bool overflowsSingleLine(const TextStyle &style, const QString &text, double maxWidth)
{
    if (maxWidth <= 0 || text.isEmpty())
        return false;
    return TextBlock(text, style, maxWidth, 0).lineCount() > 1;
}

double laidOutLineWidth(const QString &text, const QFont &font)
{
    if (text.isEmpty())
        return 0;
    return SingleLine(text, font).line.naturalTextWidth();
}

} // namespace nuvra_chat
