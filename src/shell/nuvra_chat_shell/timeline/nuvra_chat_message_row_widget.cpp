/*
 * Draws one laid-out chat message at a time and turns mouse and keyboard input on it into
 * selection, copying and callbacks. bind() takes a finished layout, and painting, hit testing and
 * the child controls read that shared, constant value. Whatever leaves the row goes out through
 * the handler table, whose entries may be empty. A selection is a pair of points, each a text
 * index and a cursor position in that text's document, so it has meaning only with the layout it
 * was made on and is dropped when another is bound. A press notes the link and anchor, moves
 * extend the selection, and the release decides whether it was a tap.
 */
#include "nuvra_chat_message_row_widget.h"

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_view.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QToolTip>

namespace nuvra_chat
{

namespace
{

constexpr double kCornerRadius = 14;
constexpr double kSenderCornerRadius = 4;

// A bubble's outline: round corners except the top corner on the sender's side.
QPainterPath bubblePath(const QRectF &rect, bool outgoing)
{
    // The sharper corner sits at the top right for an outgoing bubble (left 14, right 4) and at
    // the top left for an incoming one (left 4, right 14).
    const double topLeft = outgoing ? kCornerRadius : kSenderCornerRadius;
    const double topRight = outgoing ? kSenderCornerRadius : kCornerRadius;
    const double r = kCornerRadius;
    QPainterPath path;
    path.moveTo(rect.left() + topLeft, rect.top());
    path.lineTo(rect.right() - topRight, rect.top());
    // arcTo takes the square around a full circle, so its side is twice the radius. Angles start
    // at three o'clock and grow counter-clockwise: 90 with a sweep of -90 runs clockwise from the
    // top to the right edge. With a radius of 4 the square is 8 by 8 and the arc starts at right -
    // 4, just where the line before it ended. The other corners follow the same way round.
    path.arcTo(QRectF(rect.right() - 2 * topRight, rect.top(), 2 * topRight, 2 * topRight), 90, -90);
    path.lineTo(rect.right(), rect.bottom() - r);
    path.arcTo(QRectF(rect.right() - 2 * r, rect.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(rect.left() + r, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * r, 2 * r, 2 * r), 270, -90);
    path.lineTo(rect.left(), rect.top() + topLeft);
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * topLeft, 2 * topLeft), 180, -90);
    path.closeSubpath();
    return path;
}

QString symbolText(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1);
}

// Expects both positions to lie within the document. QTextCursor wants a non-const document even
// for reading; this cursor only moves and selects, so the shared text is not edited.
QString plainSelection(const QTextDocument &document, int from, int to)
{
    QTextCursor cursor(const_cast<QTextDocument *>(&document));
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    QString text = cursor.selectedText();
    // selectedText() reports breaks as Unicode paragraph and line separators rather than newlines,
    // and other programs would paste those badly. No-break spaces become ordinary ones for the
    // same reason.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    return text;
}

// The last cursor position of a document. characterCount() includes the closing paragraph
// separator, so "Hi" counts 3 and ends at 2, and an empty document counts 1 and ends at 0.
int endOf(const QTextDocument &document)
{
    return document.characterCount() - 1;
}

} // namespace

QPainterPath messageBubblePath(const QRectF &rect, bool outgoing)
{
    return bubblePath(rect, outgoing);
}

MessageInlineActionButton::MessageInlineActionButton(char32_t symbol, const QString &label, const TimelineTheme *theme,
                                                     QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol), m_theme(theme)
{
    setText(label);
    setAccessibleName(label);
    // Tab can reach the button, but a click on it does not take the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
}

void MessageInlineActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = withOpacity(m_theme->onSurfaceVariant, isEnabled() ? 0.82 : 0.34);
    painter.setPen(color);
    // The symbol takes the first 16 pixels of the inset box and the label starts at 20, which
    // leaves a gap of 4. In widget coordinates that is a symbol from 2 to 18 and a label from 22,
    // so the width set by the layout has to allow for both.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setFont(m_theme->symbolFont(16));
    painter.drawText(QRectF(box.left(), box.top(), 16, box.height()), Qt::AlignCenter, symbolText(m_symbol));
    painter.setFont(m_theme->inlineActionStyle().font);
    painter.drawText(box.adjusted(20, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(m_theme->primary, 1));
        // Inset by half the pen's width, so the one-pixel outline is not cut off at the widget's
        // edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

MessageReactionBadge::MessageReactionBadge(const TimelineTheme *theme, QWidget *parent)
    : QAbstractButton(parent), m_theme(theme)
{
    setObjectName(QStringLiteral("nuvra_chat-message-reaction-badge"));
    setCursor(Qt::PointingHandCursor);
    // Reached from its message (setKeyboardCurrent), not on the window's
    // way round.
    setFocusPolicy(Qt::NoFocus);
}

void MessageReactionBadge::keyPressEvent(QKeyEvent *event)
{
    // Up and Down are the message list's: they go on to it, which takes the
    // keyboard back and moves its cursor.
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && event->modifiers() == Qt::NoModifier) {
        // An ignored key event travels on to the parent widget. The base class would instead use
        // the arrows to move the focus between buttons. With a modifier held, the key still goes
        // to the base class.
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void MessageReactionBadge::setSummary(const ReactionBadgeSummary &summary)
{
    m_summary = summary;
    setToolTip(summary.label);
    setAccessibleName(summary.label);
    update();
}

void MessageReactionBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset is half of the thin 0.7 outline. The focused outline is 1.5 wide and needs 0.75,
    // which is why 0.4 more is taken off below when the badge has the focus.
    const QRectF pill = QRectF(rect()).adjusted(0.35, 0.35, -0.35, -0.35);
    const double radius = pill.height() / 2;
    // Only Tab reaches the badge: its focus is always the keyboard's, shown
    // as a primary outline.
    painter.setPen(hasFocus() ? QPen(m_theme->primary, 1.5) : QPen(withOpacity(m_theme->outlineVariant, 0.9), 0.7));
    painter.setBrush(isDown() ? m_theme->surfaceContainerHighest : m_theme->surface);
    painter.drawRoundedRect(hasFocus() ? pill.adjusted(0.4, 0.4, -0.4, -0.4) : pill, radius, radius);
    painter.setFont(emojiFont(14, m_theme->fontFamily));
    painter.setPen(m_theme->onSurface);
    // Emojis and count share this one rectangle, aligned to opposite ends. Nothing here keeps them
    // apart, so the badge's width from the layout must hold both.
    const QRectF content = pill.adjusted(7, 2, m_summary.countText.isEmpty() ? -7 : -6, -2);
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, m_summary.emojis);
    if (!m_summary.countText.isEmpty()) {
        QFont countFont = m_theme->labelSmall.font;
        countFont.setWeight(QFont::Bold);
        painter.setFont(countFont);
        painter.setPen(m_theme->onSurfaceVariant);
        painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter, m_summary.countText);
    }
}

// The theme and the handler table are kept as plain pointers and read on later events, so both
// must outlive the row.
MessageRowWidget::MessageRowWidget(const TimelineTheme *theme, const MessageRowHandlers *handlers, QWidget *parent)
    : QWidget(parent), m_theme(theme), m_handlers(handlers)
{
    setFocusPolicy(Qt::ClickFocus);
    // Without tracking, moves arrive only while a button is down, and the cursor shape could not
    // follow the pointer over links and text.
    setMouseTracking(true);
    // Paired with the removal in the destructor, so the registry keeps no pointer to a row that is
    // gone.
    SelectableContentRegistry::add(this);

    m_actionGroup = new QWidget(this);
    m_actionGroup->setObjectName(QStringLiteral("nuvra_chat-message-action-group"));
    m_replyButton =
        new MessageInlineActionButton(timeline_symbols::reply, QStringLiteral("Reply"), theme, m_actionGroup);
    m_replyButton->setObjectName(QStringLiteral("nuvra_chat-message-action-reply"));
    m_replyButton->setCursor(Qt::PointingHandCursor);
    m_copyButton = new MessageInlineActionButton(timeline_symbols::copy, QStringLiteral("Copy"), theme, m_actionGroup);
    m_copyButton->setObjectName(QStringLiteral("nuvra_chat-message-action-copy"));
    m_actionGroup->hide();
    // The connections are made once for the widget's whole life, so the slots look up the bound
    // layout at the moment of the click instead of capturing one. That lets the same buttons serve
    // each row bound later.
    connect(m_replyButton, &QAbstractButton::clicked, this, [this] {
        if (m_layout && m_handlers->reply)
            m_handlers->reply(*m_layout);
    });
    connect(m_copyButton, &QAbstractButton::clicked, this, [this] {
        if (m_layout && m_handlers->copy)
            m_handlers->copy(*m_layout);
    });

    m_badge = new MessageReactionBadge(theme, this);
    m_badge->hide();
    connect(m_badge, &QAbstractButton::clicked, this, [this] {
        if (m_layout && m_handlers->showReactions)
            m_handlers->showReactions(*m_layout);
    });
}

MessageRowWidget::~MessageRowWidget()
{
    SelectableContentRegistry::remove(this);
}

void MessageRowWidget::bind(std::shared_ptr<const MessageRowLayout> layout)
{
    // The layouts are compared before the new one is moved in. Binding the very same layout object
    // again keeps the selection; another object drops it, even when it has the same row key,
    // because its documents are different ones.
    const bool sameRow = m_layout && layout && m_layout->rowKey == layout->rowKey;
    // A selection belongs to the texts it was made in; a new look of the row
    // has new texts.
    if (!sameRow || m_layout != layout)
        clearSelection();
    m_layout = std::move(layout);
    setObjectName(m_layout ? QStringLiteral("nuvra_chat-message-timeline-row-") + m_layout->rowKey : QString());
    placeControls();
    placeMedia();
    update();
}

// Empties the row for reuse but keeps the child widgets, which are only hidden.
void MessageRowWidget::unbind()
{
    clearSelection();
    m_layout.reset();
    // A press begun on the old row must not be completed as a tap on the next one.
    m_tap = TapTracker();
    placeControls();
    placeMedia();
}

void MessageRowWidget::placeMedia()
{
    // A row without media keeps its media view, unbound and hidden, so that a later media row can
    // take it over.
    if (!m_layout || !m_layout->media) {
        if (m_media) {
            m_media->unbind();
            m_media->hide();
        }
        return;
    }
    const MediaSlot &slot = *m_layout->media;
    // A view is reused while it accepts the new kind. Otherwise it is replaced, and the pointer is
    // cleared so that the creation below runs.
    if (m_media && !m_media->accepts(slot.kind)) {
        delete m_media;
        m_media = nullptr;
    }
    if (!m_media)
        m_media = MediaSlotView::create(slot.kind, this);
    m_media->setGeometry(slot.rect.toRect());
    m_media->bind(slot);
    m_media->show();
    // The reaction badge and the actions stay above the picture.
    m_media->lower();
}

void MessageRowWidget::placeControls()
{
    // The actions need both rectangles; with only one of them the group stays hidden.
    if (m_layout && m_layout->replyButton && m_layout->copyButton) {
        const QRectF reply = *m_layout->replyButton;
        const QRectF copy = *m_layout->copyButton;
        // The buttons are children of the group, so their row coordinates are shifted by the
        // group's rounded corner. With reply at x 100.5, width 60, and copy at x 164.5, width 58,
        // the group covers 100 to 223; reply then lands at 0 to 61 and copy at 64 to 123.
        const QRect group = reply.united(copy).toAlignedRect();
        m_actionGroup->setGeometry(group);
        m_replyButton->setGeometry(reply.translated(-group.topLeft()).toAlignedRect());
        m_copyButton->setGeometry(copy.translated(-group.topLeft()).toAlignedRect());
        m_copyButton->setEnabled(m_layout->copyEnabled);
        m_copyButton->setCursor(m_layout->copyEnabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        m_actionGroup->show();
    } else {
        m_actionGroup->hide();
    }
    if (m_layout && m_layout->reactionBadge) {
        m_badge->setSummary(m_layout->badge);
        m_badge->setGeometry(m_layout->reactionBadge->toAlignedRect());
        m_badge->show();
        m_badge->raise();
    } else {
        m_badge->hide();
    }
}

bool MessageRowWidget::holdsTextAt(const QPointF &point) const
{
    return m_layout && textPointAt(point, true).has_value();
}

bool MessageRowWidget::hasSelection() const
{
    // Equal points are a mere caret, as a press without a drag leaves, and count as no selection.
    return m_anchor && m_focus && *m_anchor != *m_focus;
}

void MessageRowWidget::clearSelection()
{
    if (!m_anchor && !m_focus)
        return;
    m_anchor.reset();
    m_focus.reset();
    // Ends a drag in progress too: moves with the button still held no longer extend anything.
    m_selecting = false;
    update();
}

void MessageRowWidget::selectAll()
{
    if (!m_layout || m_layout->texts.isEmpty())
        return;
    const int last = int(m_layout->texts.size()) - 1;
    // From the start of the first text to the end of the last. With three texts, the last being
    // "Hi", the focus becomes text 2, position 2.
    m_anchor = TextPoint{0, 0};
    m_focus = TextPoint{last, endOf(*m_layout->texts.at(last).document)};
    SelectableContentRegistry::clearAll(this);
    update();
}

// The part of the selection that falls in one text, or nothing if the text lies outside it. The
// range may be empty, for instance when the selection begins at the very end of a text.
std::optional<std::pair<int, int>> MessageRowWidget::selectionIn(int text) const
{
    if (!hasSelection())
        return std::nullopt;
    // Points compare by text index first and by position second, so the direction of the drag does
    // not matter. With the anchor at text 2, position 3, and the focus at text 0, position 5, text
    // 0 is selected from 5 to its end, text 1 in full and text 2 from 0 to 3.
    const TextPoint from = std::min(*m_anchor, *m_focus);
    const TextPoint to = std::max(*m_anchor, *m_focus);
    if (text < from.text || text > to.text)
        return std::nullopt;
    const int start = text == from.text ? from.position : 0;
    const int end = text == to.text ? to.position : endOf(*m_layout->texts.at(text).document);
    return std::make_pair(start, end);
}

QString MessageRowWidget::selectedText() const
{
    if (!hasSelection())
        return {};
    // The layout needs no null check here: points are set only while a layout is bound, and bind()
    // and unbind() drop them before it goes.
    QStringList parts;
    for (int i = 0; i < m_layout->texts.size(); ++i) {
        if (const auto range = selectionIn(i); range && range->first != range->second)
            parts.append(plainSelection(*m_layout->texts.at(i).document, range->first, range->second));
    }
    return parts.join(QLatin1Char('\n'));
}

void MessageRowWidget::copySelection() const
{
    const QString text = selectedText();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

// Finds the text and cursor position under a point in row coordinates. With exactOnly the point
// must be inside a text, as for presses and cursor shapes; without it the nearest text answers, so
// a drag may leave the text and still select.
std::optional<MessageRowWidget::TextPoint> MessageRowWidget::textPointAt(const QPointF &point, bool exactOnly) const
{
    if (!m_layout || m_layout->texts.isEmpty())
        return std::nullopt;
    int best = -1;
    double bestDistance = 0;
    for (int i = 0; i < m_layout->texts.size(); ++i) {
        const QRectF rect = m_layout->texts.at(i).rect();
        if (rect.contains(point)) {
            best = i;
            bestDistance = 0;
            break;
        }
        if (exactOnly)
            continue;
        // While dragging, the text nearest the pointer (by its rows first) takes it.
        const double dy = point.y() < rect.top() ? rect.top() - point.y()
                                                 : (point.y() > rect.bottom() ? point.y() - rect.bottom() : 0);
        const double dx = point.x() < rect.left() ? rect.left() - point.x()
                                                  : (point.x() > rect.right() ? point.x() - rect.right() : 0);
        // One pixel of vertical distance outweighs up to 1000 across. For a point 5 below one text
        // (5000) and level with another 300 to its side (300), the second wins. On a tie the
        // earlier text stays.
        const double distance = dy * 1000 + dx;
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (best < 0)
        return std::nullopt;
    const BubbleText &text = m_layout->texts.at(best);
    // The document works in its own coordinates, hence the subtraction. The fuzzy hit gives the
    // closest position when the point is not on a character, and the clamp below turns a negative
    // "no hit" answer into the start of the text.
    const int position = text.document->documentLayout()->hitTest(point - text.position, Qt::FuzzyHit);
    return TextPoint{best, std::max(0, position)};
}

std::optional<QString> MessageRowWidget::linkAt(const QPointF &point) const
{
    if (!m_layout)
        return std::nullopt;
    for (const BubbleText &text : m_layout->texts) {
        if (!text.markdown || !text.rect().contains(point))
            continue;
        // Empty when the point is on plain text; the search then goes on with the remaining texts.
        const QString href = text.document->documentLayout()->anchorAt(point - text.position);
        if (!href.isEmpty())
            return href;
    }
    return std::nullopt;
}

// Walks blocks and their fragments in reading order and returns the first link target that parses
// as a URL. Fragments outside a link have an empty target and are passed over.
std::optional<QUrl> MessageRowWidget::firstLink() const
{
    if (!m_layout)
        return std::nullopt;
    for (const BubbleText &text : m_layout->texts) {
        if (!text.markdown)
            continue;
        for (QTextBlock block = text.document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QString href = it.fragment().charFormat().anchorHref();
                if (const QUrl url(href); !href.isEmpty() && url.isValid())
                    return url;
            }
        }
    }
    return std::nullopt;
}

bool MessageRowWidget::canOpen() const
{
    // Must test the same things as open(), or Enter would be offered on a row where it does
    // nothing.
    return m_layout && (m_layout->media || m_layout->location || firstLink());
}

bool MessageRowWidget::open()
{
    if (!m_layout)
        return false;
    // Media goes before the place, and the place before a link, so a row with several of them
    // opens just the first. True means there was something to open, even if no handler is set for
    // it.
    if (m_layout->media && m_media) {
        m_media->activate();
        return true;
    }
    if (m_layout->location) {
        if (m_handlers->openLocation)
            m_handlers->openLocation(*m_layout->location);
        return true;
    }
    if (const auto link = firstLink()) {
        if (m_handlers->openLink)
            m_handlers->openLink(*link);
        return true;
    }
    return false;
}

void MessageRowWidget::setKeyboardCurrent(bool current)
{
    // No repaint is needed, since nothing this widget draws depends on the flag.
    m_keyboardCurrent = current;
    // Tab goes from the message the keyboard is on to its reactions; the
    // window's way round passes every other message's by.
    m_badge->setFocusPolicy(current ? Qt::TabFocus : Qt::NoFocus);
}

void MessageRowWidget::enterEvent(QEnterEvent *event)
{
    if (m_layout && m_handlers->hover)
        m_handlers->hover(m_layout->rowKey, true);
    QWidget::enterEvent(event);
}

void MessageRowWidget::leaveEvent(QEvent *event)
{
    if (m_layout && m_handlers->hover)
        m_handlers->hover(m_layout->rowKey, false);
    QWidget::leaveEvent(event);
}

void MessageRowWidget::updateCursorShape(const QPointF &point)
{
    if (!m_layout) {
        unsetCursor();
        return;
    }
    // These are the areas mouseReleaseEvent tests for its taps, so a change to one belongs in the
    // other. They beat the text cursor, although a header or a reply preview can lie under
    // selectable text. A bubble that only answers a plain tap gets no hand.
    const bool onTarget = (m_layout->headerTarget && m_layout->headerTarget->contains(point)) ||
                          (m_layout->replyTarget && m_layout->replyTarget->contains(point)) ||
                          (m_layout->location && m_layout->bubbleRect.contains(point));
    if (linkAt(point) || onTarget)
        setCursor(Qt::PointingHandCursor);
    else if (textPointAt(point, true))
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
}

void MessageRowWidget::mousePressEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    // The tracker hears of the press before the button is checked, as it does of the release. The
    // device id falls back to 0 in the same way in press, move and release, so that the three
    // match up.
    m_tap.press(event->pointingDevice() ? event->pointingDevice()->uniqueId().numericId() : 0,
                TapTracker::PointerKind::Mouse, event->buttons(), point, qint64(event->timestamp()));
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Remembered so that the release can require the same link: pressing one link and letting go
    // on another opens neither.
    m_pressedLink = linkAt(point);
    if (const auto at = textPointAt(point, true)) {
        // Shift keeps the old anchor and moves only the focus, which extends the selection. A
        // plain press puts both at one point, an empty selection that a drag can then grow.
        if (event->modifiers() & Qt::ShiftModifier && m_anchor) {
            m_focus = at;
        } else {
            m_anchor = at;
            m_focus = at;
        }
        m_selecting = true;
        SelectableContentRegistry::clearAll(this);
    } else {
        clearSelection();
    }
    update();
    event->accept();
}

void MessageRowWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    m_tap.move(event->pointingDevice() ? event->pointingDevice()->uniqueId().numericId() : 0, point);
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        // The nearest text is good enough during a drag. The row is repainted only when the focus
        // really moves to another position.
        if (const auto at = textPointAt(point, false); at && at != m_focus) {
            m_focus = at;
            update();
        }
        return;
    }
    updateCursorShape(point);
}

void MessageRowWidget::mouseReleaseEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    const bool click = m_tap.release(event->pointingDevice() ? event->pointingDevice()->uniqueId().numericId() : 0,
                                     qint64(event->timestamp()));
    // Reset before the early return, so that the release of any button ends the drag.
    m_selecting = false;
    if (event->button() != Qt::LeftButton || !click || !m_layout) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // A click leaves no empty selection behind; the taps below may replace
    // this row's look, so nothing of the layout is read after them.
    if (!hasSelection())
        clearSelection();
    // A handler may bind a new layout to this row while it runs. This copy keeps the old one
    // alive, and with it the references passed to the handlers.
    const std::shared_ptr<const MessageRowLayout> layout = m_layout;
    // The first match takes the tap: link, header, reply preview, place, then the bubble itself.
    // The bubble's tap is also held back while text is selected, so a Shift-click that extends a
    // selection does not trigger it.
    if (m_pressedLink && linkAt(point) == m_pressedLink) {
        if (const auto url = QUrl(*m_pressedLink); url.isValid() && m_handlers->openLink)
            m_handlers->openLink(url);
    } else if (layout->headerTarget && layout->headerTarget->contains(point)) {
        if (m_handlers->toggleDetails)
            m_handlers->toggleDetails(layout->detailsKey);
    } else if (layout->replyTarget && layout->replyTarget->contains(point)) {
        if (m_handlers->toggleReplyPreview)
            m_handlers->toggleReplyPreview(layout->rowKey);
    } else if (layout->location && layout->bubbleRect.contains(point)) {
        if (m_handlers->openLocation)
            m_handlers->openLocation(*layout->location);
    } else if (layout->bubbleRect.contains(point) && !hasSelection()) {
        if (m_handlers->tapBubble)
            m_handlers->tapBubble(*layout);
    }
    m_pressedLink.reset();
    event->accept();
}

void MessageRowWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    const auto at = textPointAt(event->position(), true);
    if (!at) {
        // Off the text, the base class handles a double click as another press, so quick repeated
        // clicks still reach mousePressEvent.
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    QTextCursor cursor(const_cast<QTextDocument *>(m_layout->texts.at(at->text).document.get()));
    cursor.setPosition(at->position);
    cursor.select(QTextCursor::WordUnderCursor);
    // The cursor has widened to the whole word, and its two ends become the selection. Clearing
    // m_selecting keeps small moves before the release from shrinking the word again.
    m_anchor = TextPoint{at->text, cursor.selectionStart()};
    m_focus = TextPoint{at->text, cursor.selectionEnd()};
    m_selecting = false;
    SelectableContentRegistry::clearAll(this);
    update();
    event->accept();
}

void MessageRowWidget::keyPressEvent(QKeyEvent *event)
{
    // Without a selection the copy key is not consumed here and goes on to the base class.
    if (event->matches(QKeySequence::Copy) && hasSelection()) {
        copySelection();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MessageRowWidget::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_layout || m_layout->texts.isEmpty())
        return;
    // A popup, not a modal menu: it never runs an event loop of its own.
    auto *menu = new QMenu(this);
    // popup() returns at once, so the menu has to delete itself on closing. Its actions look at
    // the selection when chosen: if the row was bound anew in the meantime, Copy finds nothing and
    // leaves the clipboard alone.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(); });
    copy->setEnabled(hasSelection());
    menu->addAction(QStringLiteral("Select all"), this, [this] { selectAll(); });
    menu->popup(event->globalPos());
}

void MessageRowWidget::paintSymbol(QPainter &painter, const SymbolGlyph &symbol) const
{
    painter.setPen(symbol.color);
    painter.setFont(m_theme->symbolFont(symbol.pixelSize));
    painter.drawText(symbol.rect, Qt::AlignCenter, symbolText(symbol.codePoint));
}

bool MessageRowWidget::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const auto link = linkAt(help->pos());
        const auto target = link ? messageLinkTarget(*link) : std::nullopt;
        // The tip is converted from plain text so that markup characters in a link show as they
        // are instead of being read as rich text. Away from a link, a tip still showing is hidden.
        if (target)
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(linkTargetTip(*target)), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void MessageRowWidget::paintEvent(QPaintEvent *)
{
    if (!m_layout)
        return;
    // Painted from back to front: bubble, boxes and reply rule come before the texts, and symbols
    // after them. Media, actions and the reaction badge are child widgets and appear above all of
    // this.
    const MessageRowLayout &row = *m_layout;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // The date label is not among the selectable texts, so it is drawn without a selection.
    if (row.dateLabel)
        paintBubbleText(painter, *row.dateLabel, std::nullopt, QColor());
    if (row.showsAvatar) {
        if (m_handlers->paintAvatar) {
            m_handlers->paintAvatar(painter, row.avatarRect, row);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(m_theme->surfaceContainerHighest);
            painter.drawEllipse(row.avatarRect);
        }
    }

    if (!row.frameless) {
        // Half of the 0.7 border is taken off each side, which keeps the stroke inside the
        // bubble's rectangle. The boxes below do the same with half their own border width.
        const QPainterPath bubble = bubblePath(row.bubbleRect.adjusted(0.35, 0.35, -0.35, -0.35), row.outgoing);
        painter.setBrush(row.bubbleFill);
        painter.setPen(row.bubbleBorder.alpha() > 0 ? QPen(row.bubbleBorder, 0.7) : QPen(Qt::NoPen));
        painter.drawPath(bubble);
    }

    for (const PaintedBox &box : row.boxes) {
        painter.setBrush(box.fill);
        painter.setPen(box.borderWidth > 0 ? QPen(box.border, box.borderWidth) : QPen(Qt::NoPen));
        const double inset = box.borderWidth / 2;
        painter.drawRoundedRect(box.rect.adjusted(inset, inset, -inset, -inset), box.radius, box.radius);
    }
    if (row.replyRule) {
        painter.setPen(QPen(row.replyRuleColor, 0.7));
        painter.drawLine(*row.replyRule);
    }
    for (int i = 0; i < row.texts.size(); ++i)
        paintBubbleText(painter, row.texts.at(i), selectionIn(i), m_theme->selection);
    for (const SymbolGlyph &symbol : row.symbols)
        paintSymbol(painter, symbol);
    if (row.contextMark) {
        // The AI-context mark: a filled spark in the primary colour.
        paintSymbol(painter, SymbolGlyph{*row.contextMark, 0xE65F, 15, withOpacity(m_theme->primary, 0.78)});
    }
}

} // namespace nuvra_chat
