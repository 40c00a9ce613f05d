// The message list's keyboard cursor: which message it marks, how the keys
// move it, and what Enter and the Menu key do with that message.
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

namespace nuvra_chat
{

namespace
{

// The ring round the cursor's bubble. It lies over the rows, so a picture
// that fills its bubble leaves it in sight, and reaches past the row's
// edges into the gaps between the messages.
class MessageCursorRing : public QWidget
{
public:
    explicit MessageCursorRing(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-message-cursor-ring"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    QColor colour;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
    }
};

// Between the bubble and the ring.
constexpr int kCursorRingGap = 3;

} // namespace

void MessageTimelineList::placeCursorRing()
{
    const std::optional<int> row = m_cursorShown ? cursorRow() : std::nullopt;
    auto *widget = row ? static_cast<MessageRowWidget *>(m_list->rowWidget(*row)) : nullptr;
    if (!widget || !widget->rowLayout()) {
        if (m_cursorRing)
            m_cursorRing->hide();
        return;
    }
    if (!m_cursorRing)
        m_cursorRing = new MessageCursorRing(m_list->viewport());
    static_cast<MessageCursorRing *>(m_cursorRing)->colour = m_theme.primary;
    const int margin = kCursorRingGap + 2;
    const QRect bubble = widget->rowLayout()->bubbleRect.toAlignedRect().adjusted(-margin, -margin, margin, margin);
    m_cursorRing->setGeometry(bubble.translated(widget->geometry().topLeft()));
    m_cursorRing->raise();
    m_cursorRing->show();
    m_cursorRing->update();
}

std::optional<int> MessageTimelineList::cursorRow() const
{
    if (!m_cursorKey)
        return std::nullopt;
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).rowKey == *m_cursorKey)
            return row;
    }
    return std::nullopt;
}

bool MessageTimelineList::showsCursor() const
{
    return m_cursorKey && m_cursorMark.shows(m_list);
}

void MessageTimelineList::bringRowIntoSight(int row)
{
    const QRect shown = m_list->rowGeometry(row);
    const QRect viewport = m_list->viewport()->rect();
    if (!shown.isEmpty() && viewport.contains(shown))
        return;
    // A message taller than the list shows from its top, where its header is.
    const bool tall = (shown.isEmpty() ? m_list->viewport()->height() : shown.height()) >= viewport.height();
    m_list->scrollToRow(row, tall ? NuvraChatVirtualList::RowPlacement::AtEnd
                                  : NuvraChatVirtualList::RowPlacement::Centered);
}

void MessageTimelineList::placeCursorInSight()
{
    if (m_rows.isEmpty()) {
        m_cursorKey.reset();
        return;
    }
    if (const auto row = cursorRow()) {
        bringRowIntoSight(*row);
        return;
    }
    // The newest message wholly in sight, else the newest one partly in it.
    const QRect viewport = m_list->viewport()->rect();
    std::optional<int> chosen;
    for (const int row : m_list->liveRows()) {
        const QRect shown = m_list->rowGeometry(row);
        if (viewport.contains(shown)) {
            chosen = row;
            break;
        }
        if (!chosen && viewport.intersects(shown))
            chosen = row;
    }
    m_cursorKey = m_rows.at(chosen.value_or(0)).rowKey;
    bringRowIntoSight(chosen.value_or(0));
}

void MessageTimelineList::moveCursor(int delta)
{
    const std::optional<int> current = cursorRow();
    if (!current) {
        placeCursorInSight();
        updateCursorMarks();
        return;
    }
    const int next = *current + delta;
    if (next < 0 || next >= m_rows.size()) {
        // At an end the list still scrolls to it (the top asks for more).
        bringRowIntoSight(*current);
        return;
    }
    moveCursorTo(next);
}

void MessageTimelineList::moveCursorTo(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    m_cursorKey = m_rows.at(row).rowKey;
    bringRowIntoSight(row);
    updateCursorMarks();
}

void MessageTimelineList::takeKeyboardAtRow(int row)
{
    if (row < 0 || row >= m_rows.size())
        return;
    m_cursorKey = m_rows.at(row).rowKey;
    m_list->setFocus(Qt::TabFocusReason);
    m_cursorMark.keyUsed();
    moveCursorTo(row);
}

void MessageTimelineList::updateCursorMarks()
{
    const bool shown = showsCursor();
    if (shown != m_cursorShown || shown) {
        m_cursorShown = shown;
        // The cursor's message shows its expand mark: a new look of the row.
        reload();
    }
    for (const int row : m_list->liveRows()) {
        if (auto *widget = static_cast<MessageRowWidget *>(m_list->rowWidget(row)))
            widget->setKeyboardCurrent(shown && m_rows.at(row).rowKey == m_cursorKey);
    }
    placeCursorRing();
    m_list->refreshFocusRing();
}

void MessageTimelineList::openCursorMessage()
{
    const std::optional<int> row = cursorRow();
    if (!row)
        return;
    bringRowIntoSight(*row);
    if (auto *widget = static_cast<MessageRowWidget *>(m_list->rowWidget(*row)))
        widget->open();
}

void MessageTimelineList::openCursorMenu()
{
    const std::optional<int> row = cursorRow();
    // One menu at a time (the platform may follow the key with an event of
    // its own); a closed one waits for its deferred delete.
    if (!row || (m_cursorMenu && m_cursorMenu->isVisible()))
        return;
    bringRowIntoSight(*row);
    auto *widget = static_cast<MessageRowWidget *>(m_list->rowWidget(*row));
    if (!widget || !widget->rowLayout())
        return;
    const std::shared_ptr<const MessageRowLayout> layout = layoutFor(*row, widget->width());
    // A popup, not a modal menu: it never runs an event loop of its own.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("nuvra_chat-message-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Reply"), this, [this, layout] { replyTo(*layout); });
    if (!layout->reactionItems.isEmpty())
        menu->addAction(QStringLiteral("Reactions"), this, [this, layout] { m_handlers.showReactions(*layout); });
    menu->addAction(QStringLiteral("Copy"), this, [this, layout] { copyMessage(*layout); })
        ->setEnabled(layout->copyEnabled);
    QPointer<MessageRowWidget> target = widget;
    menu->addAction(QStringLiteral("Open"), this,
                    [target] {
                        if (target)
                            target->open();
                    })
        ->setEnabled(widget->canOpen());
    m_cursorMenu = menu;
    const QRectF bubble = layout->bubbleRect;
    menu->popup(widget->mapToGlobal(QPointF(bubble.left(), bubble.bottom()).toPoint()));
}

bool MessageTimelineList::handleListKey(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (modifiers != Qt::NoModifier)
            return false;
        // From a control inside the list (a message's reactions) the keys
        // take the keyboard back to the list.
        if (!m_list->hasFocus())
            m_list->setFocus(Qt::TabFocusReason);
        m_cursorMark.keyUsed();
        // Row 0 is the newest, at the bottom: Up goes to older rows.
        moveCursor(event->key() == Qt::Key_Up ? +1 : -1);
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        if (modifiers != Qt::NoModifier)
            return false;
        m_cursorMark.keyUsed();
        // Home: the oldest message loaded, at the top (reaching it asks for
        // older ones); End: the newest.
        moveCursorTo(event->key() == Qt::Key_Home ? int(m_rows.size()) - 1 : 0);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (modifiers != Qt::NoModifier || !m_cursorKey)
            return false;
        m_cursorMark.keyUsed();
        updateCursorMarks();
        openCursorMessage();
        return true;
    case Qt::Key_Menu:
        m_cursorMark.keyUsed();
        updateCursorMarks();
        openCursorMenu();
        return true;
    case Qt::Key_F10:
        if (modifiers != Qt::ShiftModifier)
            return false;
        m_cursorMark.keyUsed();
        updateCursorMarks();
        openCursorMenu();
        return true;
    default:
        return false;
    }
}

bool MessageTimelineList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_list)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn:
        m_cursorMark.focusIn(static_cast<QFocusEvent *>(event)->reason());
        if (m_cursorMark.shows(m_list))
            placeCursorInSight();
        updateCursorMarks();
        break;
    case QEvent::FocusOut:
        m_cursorMark.focusOut(static_cast<QFocusEvent *>(event)->reason());
        updateCursorMarks();
        break;
    case QEvent::KeyPress:
        if (handleListKey(static_cast<QKeyEvent *>(event)))
            return true;
        break;
    case QEvent::ContextMenu:
        // The platform follows the Menu key with a context menu event of
        // its own; the key opened the menu already.
        if (static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
            openCursorMenu();
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvra_chat
