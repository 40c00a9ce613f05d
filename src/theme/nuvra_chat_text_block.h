#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QGlyphRun>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

namespace nuvra_chat
{

// A paragraph laid out once for a width: wrapped at word boundaries (inside
// a word when one word is too long), at most `maxLines` lines (0: no limit),
// the last line cut with an ellipsis when text is left over. Lines are
// `style.lineSpacing()` apart.
class TextBlock
{
public:
    TextBlock() = default;
    TextBlock(const QString &text, const TextStyle &style, double maxWidth, int maxLines = 0);

    // Width of the widest line and height of all lines.
    QSizeF size() const { return m_size; }
    int lineCount() const { return static_cast<int>(m_lines.size()); }
    bool isTruncated() const { return m_truncated; }
    const TextStyle &style() const { return m_style; }

    // The same block keeping the glyphs its layout shaped, for a block drawn
    // again and again: `draw` then only places them. Shaping is most of
    // drawing a short text, and shaping a colour emoji decodes its picture
    // each time (some 150 us an emoji). Draws the same pixels.
    static TextBlock shaped(const QString &text, const TextStyle &style, double maxWidth, int maxLines = 0);

    // Draws the lines from `topLeft`, each placed inside `boxWidth` by the
    // horizontal part of `alignment`.
    void draw(QPainter &painter, const QPointF &topLeft, double boxWidth, Qt::Alignment alignment,
              const QColor &color) const;

    // Where a caret goes for `point` (relative to the block's top left, laid
    // out as `draw` does): 0 above the first line, the text's length below
    // the last or on the ellipsis of a cut line, so a selection that reaches
    // the cut takes the hidden rest with it.
    int positionAt(const QPointF &point, double boxWidth, Qt::Alignment alignment) const;
    // The boxes covering the characters [from, to), one per line they touch.
    QList<QRectF> rangeRects(int from, int to, double boxWidth, Qt::Alignment alignment) const;

private:
    struct Line {
        QString text;
        double width = 0;
        int start = 0;    // where the line's first character is in the text
        int shown = 0;    // how many of the text's characters it shows
        bool cut = false; // ends with the ellipsis
        // When shaped: the glyphs, placed from the line's start on its
        // baseline.
        QList<QGlyphRun> glyphs;
    };
    TextBlock(const QString &text, const TextStyle &style, double maxWidth, int maxLines, bool keepGlyphs);
    double lineX(const Line &line, double boxWidth, Qt::Alignment alignment) const;

    TextStyle m_style;
    QList<Line> m_lines;
    QSizeF m_size;
    int m_textLength = 0;
    bool m_truncated = false;
    bool m_shaped = false;
};

// Whether the text needs more than one line at this width in this style;
// false for an empty text or a width of 0 or less.
bool overflowsSingleLine(const TextStyle &style, const QString &text, double maxWidth);

// How wide a text layout lays the text out on one line in this font. The
// font metrics' advance can be a pixel short of it (a contextual form such
// as a colon between digits, a synthesised weight, letter spacing), and a
// box sized by the advance wraps or elides the text it was sized for.
double laidOutLineWidth(const QString &text, const QFont &font);

} // namespace nuvra_chat
