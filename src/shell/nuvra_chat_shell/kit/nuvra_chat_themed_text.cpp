/*
 * A widget that lays out, measures and paints text in a style computed from the theme, with
 * optional selection. Size hints, hit testing and painting each build a fresh TextBlock from the
 * current text, style and line limit, so no cached layout can go stale. The selection is a pair of
 * text positions, anchor and focus, in either order, and is empty when they are equal. Changes
 * that affect the size go through changed(), while those that affect only the look just repaint.
 */
#include "nuvra_chat_themed_text.h"

#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nuvra_chat
{

ThemedText::ThemedText(const QString &text, StyleOf style, QWidget *parent)
    : QWidget(parent), m_text(text), m_style(std::move(style))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag layouts would not ask heightForWidth(), and wrapped text would not get its
    // height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&ThemeController::instance(), &ThemeController::changed, this, &ThemedText::changed);
}

void ThemedText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // The old positions may lie beyond the end of the new text. Setting an equal text returns
    // earlier and keeps the selection.
    m_anchor = m_focus = 0;
    changed();
}

void ThemedText::setSelectable(bool selectable)
{
    m_selectable = selectable;
    // Key events reach only the focused widget, so copying by keyboard needs the focus that a
    // click gives.
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    if (selectable)
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
    select(0, 0);
}

QString ThemedText::selectedText() const
{
    // Works for a selection dragged backwards too: anchor 7 and focus 3 give the 4 characters from
    // position 3.
    return m_text.mid(std::min(m_anchor, m_focus), std::abs(m_focus - m_anchor));
}

void ThemedText::select(int anchor, int focus)
{
    if (anchor == m_anchor && focus == m_focus)
        return;
    m_anchor = anchor;
    m_focus = focus;
    update();
}

// Lays the text out just as paintEvent() does, so a click meets the glyph that is drawn there. In
// a height of 40 with a block of 20, the block starts at 10 and a click at y 15 is 5 into it.
int ThemedText::positionAt(const QPointF &point) const
{
    const TextBlock block(m_text, currentStyle(), width(), m_maxLines);
    return block.positionAt(point - QPointF(0, blockTop(block.size().height())), width(), m_alignment);
}

double ThemedText::blockTop(double blockHeight) const
{
    return (m_alignment & Qt::AlignVCenter) ? (height() - blockHeight) / 2 : 0;
}

void ThemedText::copySelection() const
{
    // An empty selection leaves the clipboard as it was.
    if (const QString text = selectedText(); !text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void ThemedText::mousePressEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int at = positionAt(event->position());
    // A plain press sets both ends to the same place, which clears the selection and starts a new
    // one. Shift keeps the anchor: with anchor 4, a press at 9 selects 4 to 9.
    select((event->modifiers() & Qt::ShiftModifier) ? m_anchor : at, at);
    event->accept();
}

void ThemedText::mouseMoveEvent(QMouseEvent *event)
{
    // Tests buttons(), the ones held down, because a move event has no single button that caused
    // it.
    if (!m_selectable || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    select(m_anchor, positionAt(event->position()));
    event->accept();
}

void ThemedText::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The parent's (a table cell opens or folds on it).
    event->ignore();
}

void ThemedText::keyPressEvent(QKeyEvent *event)
{
    if (m_selectable && event->matches(QKeySequence::Copy)) {
        copySelection();
        event->accept();
        return;
    }
    if (m_selectable && event->matches(QKeySequence::SelectAll)) {
        select(0, int(m_text.size()));
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ThemedText::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_selectable) {
        QWidget::contextMenuEvent(event);
        return;
    }
    // A popup, not a modal menu: it never runs an event loop of its own.
    auto *menu = new QMenu(this);
    // The menu is created anew for each request, so it has to free itself on closing or it would
    // pile up as a child of this widget.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(); });
    copy->setEnabled(m_anchor != m_focus);
    menu->addAction(QStringLiteral("Select all"), this, [this] { select(0, int(m_text.size())); });
    menu->popup(event->globalPos());
}

void ThemedText::focusOutEvent(QFocusEvent *event)
{
    // Its own menu takes the focus for a moment; the selection stays for it.
    if (event->reason() != Qt::PopupFocusReason)
        select(0, 0);
    QWidget::focusOutEvent(event);
}

void ThemedText::setStyle(StyleOf style)
{
    m_style = std::move(style);
    changed();
}

void ThemedText::setMaxLines(int maxLines)
{
    m_maxLines = maxLines;
    changed();
}

void ThemedText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    // Alignment moves the text within the widget but does not change the size it asks for, so no
    // new geometry is needed.
    update();
}

void ThemedText::changed()
{
    updateGeometry();
    update();
}

TextStyle ThemedText::currentStyle() const
{
    return m_style(appTheme());
}

bool ThemedText::isTruncated() const
{
    // Depends on the present width, so the answer may change after a resize.
    return TextBlock(m_text, currentStyle(), width(), m_maxLines).isTruncated();
}

int ThemedText::heightForWidth(int width) const
{
    const TextStyle style = currentStyle();
    const TextBlock block(m_text, style, width, m_maxLines);
    // Non-empty text gets at least one line of height. Rounding up keeps a fractional height from
    // cutting the last line: 17.2 becomes 18.
    return static_cast<int>(std::ceil(std::max(block.size().height(), m_text.isEmpty() ? 0.0 : style.lineSpacing())));
}

int ThemedText::naturalWidth() const
{
    int widest = 0;
    // Each line is measured alone on a width too large to wrap, so the result is the widest line
    // as written, rounded up.
    for (const QString &line : m_text.split(QLatin1Char('\n')))
        widest = std::max(widest, static_cast<int>(std::ceil(TextBlock(line, currentStyle(), 1e6, 1).size().width())));
    return widest;
}

QSize ThemedText::sizeHint() const
{
    // Capped so that a long text still asks for a sensible box.
    const int width = std::min(naturalWidth(), 480);
    // The height must match the capped width: a text 700 wide asks for 480 and for the height it
    // wraps to there.
    return QSize(width, heightForWidth(width));
}

QSize ThemedText::minimumSizeHint() const
{
    // Lets a layout squeeze the text to any width but not below the height of one line.
    return QSize(0, m_text.isEmpty() ? 0 : static_cast<int>(std::ceil(currentStyle().lineSpacing())));
}

void ThemedText::paintEvent(QPaintEvent *)
{
    const TextStyle style = currentStyle();
    const TextBlock block(m_text, style, width(), m_maxLines);
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double top = blockTop(block.size().height());
    // The selection is filled before the text is drawn, so that the glyphs stay on top. Its
    // rectangles are relative to the block and need the same top shift as the text.
    if (m_anchor != m_focus) {
        const QColor selection = appTheme().textSelection();
        for (const QRectF &rect : block.rangeRects(std::min(m_anchor, m_focus), std::max(m_anchor, m_focus), width(),
                                                   m_alignment))
            painter.fillRect(rect.translated(0, top), selection);
    }
    block.draw(painter, QPointF(0, top), width(), m_alignment, style.color);
}

} // namespace nuvra_chat
