#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_texts.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTextDocument>

#include <memory>
#include <optional>

class QPainter;

namespace nuvra_chat
{

// One text of a bubble, laid out for its width: the row paints it, selects
// in it and copies from it. Documents are shared between a row's layout and
// the widget showing it, and never change once made.
struct BubbleText {
    std::shared_ptr<const QTextDocument> document;
    QPointF position; // of the document's top left, in the owner's coordinates
    bool markdown = false;

    QRectF rect() const;
    BubbleText translated(const QPointF &by) const { return {document, position + by, markdown}; }
};

// A plain text in a style, wrapped at maxWidth, at most maxLines lines (0:
// any) with the last one cut by an ellipsis. The document is as wide as the
// widest line (never wider than maxWidth).
std::shared_ptr<QTextDocument> plainTextDocument(const QString &text, const TextStyle &style, double maxWidth,
                                                 int maxLines = 0, Qt::Alignment alignment = Qt::AlignLeft,
                                                 QFont::Style fontStyle = QFont::StyleNormal);
// The same with mentions drawn in their own colour at weight 600.
std::shared_ptr<QTextDocument> richTextDocument(const QList<RichTextSpan> &spans, const TextStyle &style,
                                                const QColor &mentionColor, double maxWidth,
                                                Qt::Alignment alignment = Qt::AlignLeft);
// Lays the document out at a width and gives its height.
double layOutDocument(QTextDocument &document, double width);
// How wide a text is laid out with at most maxWidth: as wide as its longest
// line as typed, or maxWidth when that line would wrap (0 for an empty text).
double measureTextWidth(const QString &text, const TextStyle &style, double maxWidth);
double naturalTextWidth(const QString &text, const QFont &font);
// The text cut to at most maxLines lines at this width, the last one ending
// in an ellipsis when text was left over.
QString elideToLines(const QString &text, const QFont &font, double width, int maxLines);

// Paints a bubble text, with the selected range (document positions)
// highlighted.
void paintBubbleText(QPainter &painter, const BubbleText &text, const std::optional<std::pair<int, int>> &selection,
                     const QColor &selectionColor);

} // namespace nuvra_chat
