/*
 * Turns strings into QTextDocuments laid out to fit a bubble, and paints them. Plain text is first
 * cut to its line limit with a throwaway QTextLayout, then measured and put into a fresh document
 * just wide enough for it. Mixed spans go straight into a document, which reports its own ideal
 * width. Both paths share one wrap option and one block and character setup, so cutting and final
 * layout break lines by the same rule. Painting moves the painter to the text's position and lets
 * the document draw itself, selection included.
 */
#include "nuvra_chat_bubble_text.h"

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"
#include "theme/nuvra_chat_text_block.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// Layouts round line widths; a hair of room keeps a document laid out at
// its measured width from wrapping its last word.
constexpr double kWrapSlack = 2;

// A word too long for the line, such as a long link, breaks inside instead of running past the
// edge.
QTextOption wrappingOption(Qt::Alignment alignment = Qt::AlignLeft)
{
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

struct LaidOutLines {
    QList<std::pair<int, int>> lines; // start, length
};

LaidOutLines layOutLines(const QString &text, const QFont &font, double width)
{
    LaidOutLines result;
    QTextLayout layout(text, font);
    layout.setTextOption(wrappingOption());
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // Setting the width is what breaks the line, so start and length are read after it, and
        // the next createLine continues from that end.
        line.setLineWidth(width);
        result.lines.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return result;
}

std::shared_ptr<QTextDocument> newDocument(const TextStyle &style, Qt::Alignment alignment)
{
    auto document = std::make_shared<QTextDocument>();
    // A QTextDocument starts with a margin of its own, which would add to the measured size and
    // shift the text off its position.
    document->setDocumentMargin(0);
    document->setUndoRedoEnabled(false);
    document->setDefaultFont(style.font);
    document->setDefaultTextOption(wrappingOption(alignment));
    return document;
}

// Must run before text is inserted: the blocks that line feeds open copy the format of the current
// one. The height is a minimum, so a line with taller glyphs grows instead of clipping them.
void setBlockLook(QTextCursor &cursor, const TextStyle &style, Qt::Alignment alignment)
{
    QTextBlockFormat block;
    block.setAlignment(alignment);
    block.setLineHeight(style.lineSpacing(), QTextBlockFormat::MinimumHeight);
    cursor.setBlockFormat(block);
}

QTextCharFormat charFormat(const TextStyle &style)
{
    QTextCharFormat format;
    format.setFont(style.font, QTextCharFormat::FontPropertiesAll);
    format.setForeground(style.color);
    return format;
}

} // namespace

QRectF BubbleText::rect() const
{
    if (!document)
        return {};
    return QRectF(position, document->size());
}

// With maxLines 2 and a text of five lines, the first line is kept as laid out and everything from
// the second line on becomes one string, elided to the width. A limit of zero or less, or a text
// that already fits, returns the text unchanged.
QString elideToLines(const QString &text, const QFont &font, double width, int maxLines)
{
    if (maxLines <= 0 || text.isEmpty())
        return text;
    const LaidOutLines laidOut = layOutLines(text, font, width);
    if (laidOut.lines.size() <= maxLines)
        return text;
    QString kept;
    for (int i = 0; i < maxLines - 1; ++i) {
        const auto [start, length] = laidOut.lines.at(i);
        QString line = text.mid(start, length);
        // Breaks go where the layout put them, so the shorter text wraps the same.
        while (!line.isEmpty() && (line.back().isSpace() || line.back() == QChar::LineSeparator))
            line.chop(1);
        kept += line + QChar::LineSeparator;
    }
    const int lastStart = laidOut.lines.at(maxLines - 1).first;
    QString rest = text.mid(lastStart);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The ellipsis is added before eliding, so it shows even when the joined rest fits: "a" and
    // "b" on two lines, limited to one, give "a b…" where the width has room.
    kept += QFontMetricsF(font).elidedText(rest + QChar(0x2026), Qt::ElideRight, width);
    return kept;
}

double naturalTextWidth(const QString &text, const QFont &font)
{
    // The longest line as typed: how wide the text is when nothing wraps.
    // Measured as it is laid out and in whole pixels, so a box of this width
    // holds it on one line (a header a pixel short elided its time).
    double widest = 0;
    // Splits at the separators elideToLines inserts as well as at line feeds, so a cut text is
    // measured by its longest shown line: widths of 40.2 and 63.5 give 64.
    for (const QStringView line : QStringView(text).split(QChar::LineSeparator)) {
        for (const QStringView part : line.split(QLatin1Char('\n')))
            widest = std::max(widest, std::ceil(laidOutLineWidth(part.toString(), font)));
    }
    return widest;
}

double measureTextWidth(const QString &text, const TextStyle &style, double maxWidth)
{
    if (text.isEmpty())
        return 0;
    // Leaves out kWrapSlack, so a document made from the same text may be laid out up to 2 wider
    // than this.
    return std::min(maxWidth, naturalTextWidth(text, style.font));
}

std::shared_ptr<QTextDocument> plainTextDocument(const QString &text, const TextStyle &style, double maxWidth,
                                                 int maxLines, Qt::Alignment alignment, QFont::Style fontStyle)
{
    TextStyle shownStyle = style;
    // The style goes in before cutting and measuring, because an italic face can have other widths
    // than the upright one.
    shownStyle.font.setStyle(fontStyle);
    const QString shown = elideToLines(text, shownStyle.font, maxWidth, maxLines);
    auto document = newDocument(shownStyle, alignment);
    QTextCursor cursor(document.get());
    setBlockLook(cursor, shownStyle, alignment);
    cursor.insertText(shown, charFormat(shownStyle));
    // Measures the cut text, not the original. A width of 100 under a limit of 480 is laid out at
    // 102, and one of 479 stops at 480.
    const double width = std::min(maxWidth, naturalTextWidth(shown, shownStyle.font));
    layOutDocument(*document, std::min(maxWidth, std::ceil(width) + kWrapSlack));
    return document;
}

std::shared_ptr<QTextDocument> richTextDocument(const QList<RichTextSpan> &spans, const TextStyle &style,
                                                const QColor &mentionColor, double maxWidth, Qt::Alignment alignment)
{
    auto document = newDocument(style, alignment);
    QTextCursor cursor(document.get());
    setBlockLook(cursor, style, alignment);
    const QTextCharFormat plain = charFormat(style);
    QTextCharFormat mention = plain;
    mention.setForeground(mentionColor);
    mention.setFontWeight(QFont::DemiBold);
    for (const RichTextSpan &span : spans)
        cursor.insertText(span.text, span.mention ? mention : plain);
    // A width of -1 turns wrapping off, so idealWidth is that of the longest unwrapped line; the
    // second pass then applies the limit.
    layOutDocument(*document, -1);
    layOutDocument(*document, std::min(maxWidth, std::ceil(document->idealWidth()) + kWrapSlack));
    return document;
}

double layOutDocument(QTextDocument &document, double width)
{
    document.setTextWidth(width);
    return document.size().height();
}

void paintBubbleText(QPainter &painter, const BubbleText &text, const std::optional<std::pair<int, int>> &selection,
                     const QColor &selectionColor)
{
    if (!text.document)
        return;
    painter.save();
    painter.translate(text.position);
    QAbstractTextDocumentLayout::PaintContext context;
    if (selection && selection->first != selection->second) {
        // QTextCursor takes a non-const document, but this one just marks a range and edits
        // nothing, so the shared document stays as it was.
        QTextCursor cursor(const_cast<QTextDocument *>(text.document.get()));
        cursor.setPosition(selection->first);
        cursor.setPosition(selection->second, QTextCursor::KeepAnchor);
        QAbstractTextDocumentLayout::Selection highlighted;
        highlighted.cursor = cursor;
        highlighted.format.setBackground(selectionColor);
        context.selections.append(highlighted);
    }
    text.document->documentLayout()->draw(&painter, context);
    // Runs before the restore, so the decorations use the same document coordinates as the text,
    // and they land on top of it.
    if (text.markdown)
        paintMarkdownDecorations(painter, *text.document);
    painter.restore();
}

} // namespace nuvra_chat
