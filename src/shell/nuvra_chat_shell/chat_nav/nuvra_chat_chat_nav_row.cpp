/*
 * Lays out and paints one entry of the chat column and turns mouse input into a tap or a long
 * press. layoutChatNavRow works in coordinates that start at the entry's own corner; paintEvent
 * moves the painter below the gap, reuses the layout while the width stays the same, and setEntry
 * discards it when the content changes. A left press starts a timer, and then the first of three
 * events decides: release inside the entry is a tap, the timer's end is a long press, and moving
 * too far cancels both.
 */
#include "nuvra_chat_chat_nav_row.h"

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// One colour at an opacity laid over another, as one opaque colour.
QColor over(const QColor &top, double opacity, const QColor &below)
{
    // Each channel is a weighted mean: 100 at opacity 0.08 over 200 gives 8 + 184 = 192. The alpha
    // of both inputs is ignored.
    const auto mix = [&](double a, double b) { return qRound(a * opacity + b * (1 - opacity)); };
    return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()), mix(top.blue(), below.blue()));
}

TextStyle titleBase(const TextStyle &style)
{
    TextStyle copy = style.withWeight(QFont::Medium);
    copy.lineHeight = 1.15;
    return copy;
}

TextStyle timeStyle()
{
    TextStyle style = appTheme().text.labelSmall.withWeight(QFont::Medium);
    style.lineHeight = 1.1;
    return style;
}

QFont badgeFont()
{
    // Layout measures the badge with this font and paintEvent draws with it; the two have to agree
    // or the label would not fit its badge.
    QFont font = appTheme().text.labelSmall.font;
    font.setPixelSize(9);
    font.setWeight(QFont::Bold);
    return font;
}

} // namespace

TextStyle chatNavTitleStyle(const QString &title, double width)
{
    const TextTheme &text = appTheme().text;
    const TextStyle medium = titleBase(text.labelMedium);
    // A width of 0 or less cannot be measured against, so the medium style stays.
    if (width > 0 && overflowsSingleLine(medium, title, width))
        return titleBase(text.labelSmall);
    return medium;
}

QColor chatNavSelectedMetaColor(const ChatItem &item)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    const double opacity = theme.brightness == Brightness::Dark ? 0.04 : 0.08;
    // The group test comes first, so an entry that is both group and business gets the group's
    // colour.
    if (item.isGroup)
        return over(c.secondary, opacity, c.secondaryContainer);
    if (item.isBusiness)
        return over(c.tertiary, opacity, c.tertiaryContainer);
    return over(c.primary, opacity, c.primaryContainer);
}

ChatNavRowLayout layoutChatNavRow(const ChatItem &item, double width)
{
    using namespace chat_nav;
    ChatNavRowLayout layout;
    // Kept at 1 or more so that the text block gets a usable width even in a very narrow row. In
    // the 106 px column the title has 98.
    const double titleWidth = std::max(1.0, width - 2 * titleInset);
    layout.title = TextBlock(item.title, chatNavTitleStyle(item.title, titleWidth), titleWidth, 2);
    const double titleHeight = layout.title.size().height();

    double pillWidth = 2 * pillMargin + avatarSize;
    if (!item.timeLabel.isEmpty()) {
        // What the avatar, the gap and both margins leave: 106 - 36 - 6 - 12 = 52. A label of the
        // full 52 makes the pill exactly as wide as the column.
        const double maxTime = std::max(0.0, width - avatarSize - timeGap - 2 * pillMargin);
        layout.time = TextBlock(item.timeLabel, timeStyle(), maxTime, 1);
        pillWidth += timeGap + layout.time.size().width();
    }
    // Matters for rows narrower than the 48 px that the avatar and its margins take.
    pillWidth = std::min(pillWidth, width);
    const double pillHeight = 2 * pillMargin + avatarSize;
    const double content = titleHeight + titleGap + pillHeight;
    // The gap and the pill take 54 px, so the minimum of 66 decides only for titles lower than 12.
    // The content is then centred; otherwise top is 0.
    layout.height = std::max(minTileHeight, content);
    const double top = (layout.height - content) / 2;

    layout.titleRect = QRectF(titleInset, top, titleWidth, titleHeight);
    layout.pill = QRectF((width - pillWidth) / 2, top + titleHeight + titleGap, pillWidth, pillHeight);
    layout.avatar = QRectF(layout.pill.left() + pillMargin, layout.pill.top() + pillMargin, avatarSize, avatarSize);
    if (!item.timeLabel.isEmpty()) {
        const QSizeF timeSize = layout.time.size();
        layout.timeRect = QRectF(layout.avatar.right() + timeGap, layout.pill.center().y() - timeSize.height() / 2,
                                 timeSize.width(), timeSize.height());
    }
    layout.showsBadge = showsUnreadBadge(item.unreadCount, item.markedUnread);
    layout.badgeLabel = unreadBadgeLabel(item.unreadCount);
    if (layout.showsBadge) {
        double badgeWidth = 13;
        // Leaves 3 px on each side of the label, and never less than the 13 px of the plain dot.
        // The right edge stays put, so a longer label grows to the left: a 17 px label gives a 23
        // px badge that starts 20 px left of the avatar's right edge.
        if (!layout.badgeLabel.isEmpty())
            badgeWidth = std::max(13.0, QFontMetricsF(badgeFont()).horizontalAdvance(layout.badgeLabel) + 6);
        // Overlapping the avatar's top-right corner, 3 px beyond it.
        layout.badge = QRectF(layout.avatar.right() + 3 - badgeWidth, layout.avatar.top() - 3, badgeWidth, 13);
    }
    return layout;
}

ChatNavRowWidget::ChatNavRowWidget(ContactAvatarPainter *avatars, QWidget *parent) : QWidget(parent), m_avatars(avatars)
{
    setAttribute(Qt::WA_Hover);
    // Moves are then reported only while a button is down, which is all that mouseMoveEvent needs.
    setMouseTracking(false);
    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(chat_nav::longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, [this] {
        if (!m_pressed || !m_onLongPress)
            return;
        // Set before the callback, so that the release which ends this press is not taken for a
        // tap.
        m_longPressed = true;
        m_onLongPress();
    });
}

void ChatNavRowWidget::setEntry(const ChatItem &item, bool selected, double gapAbove)
{
    // An unchanged entry keeps its layout and is not repainted.
    if (item == m_item && selected == m_selected && gapAbove == m_gapAbove)
        return;
    const bool titleChanged = item.title != m_item.title;
    m_item = item;
    m_selected = selected;
    m_gapAbove = gapAbove;
    // No real width equals -1, so the next paint lays the row out again even at the same width.
    m_layoutWidth = -1;
    if (titleChanged)
        setObjectName(QStringLiteral("nuvra_chat-chat-nav-item-") + item.title);
    refreshAccessibility();
    update();
}

void ChatNavRowWidget::setKeyboardCurrent(bool current)
{
    if (current == m_keyboardCurrent)
        return;
    m_keyboardCurrent = current;
    update();
}

QRectF ChatNavRowWidget::entryRect() const
{
    return QRectF(0, m_gapAbove, width(), std::max(0.0, height() - m_gapAbove));
}

void ChatNavRowWidget::refreshAccessibility()
{
    QStringList parts{m_item.title};
    // A real count wins over the mark. The count is spoken in full, where the badge stops at 99+:
    // title "Team", 3 unread and label "Now" read "Team, 3 unread messages, Now".
    if (m_item.unreadCount > 0)
        parts.append(m_item.unreadCount == 1
                         ? QStringLiteral("1 unread message")
                         : QString::number(m_item.unreadCount) + QStringLiteral(" unread messages"));
    else if (m_item.markedUnread)
        parts.append(QStringLiteral("marked unread"));
    if (!m_item.timeLabel.isEmpty())
        parts.append(m_item.timeLabel);
    setAccessibleName(parts.join(QStringLiteral(", ")));
    setAccessibleDescription(m_selected ? QStringLiteral("Selected") : QString());
}

void ChatNavRowWidget::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    const QRectF entry = entryRect();
    if (m_layoutWidth != entry.width()) {
        m_layout = layoutChatNavRow(m_item, entry.width());
        m_layoutWidth = entry.width();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The layout knows nothing of the gap, so everything after this is drawn relative to the
    // entry's corner.
    painter.translate(entry.topLeft());
    const QRectF local(0, 0, entry.width(), entry.height());

    if (m_hovered || m_pressed) {
        QPainterPath hover;
        hover.addRoundedRect(local, chat_nav::cornerRadius, chat_nav::cornerRadius);
        painter.fillPath(hover, withAlpha(c.onSurface, m_pressed ? 0.10 : 0.06));
    }
    if (m_keyboardCurrent) {
        painter.setPen(QPen(c.primary, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The inset is half of the 1.5 px pen, which keeps the whole ring inside the entry.
        painter.drawRoundedRect(local.adjusted(0.75, 0.75, -0.75, -0.75), chat_nav::cornerRadius,
                                chat_nav::cornerRadius);
    }

    const QColor titleColor =
        m_selected ? withAlpha(c.primary, theme.brightness == Brightness::Dark ? 0.9 : 0.82) : c.onSurface;
    m_layout.title.draw(painter, m_layout.titleRect.topLeft(), m_layout.titleRect.width(), Qt::AlignHCenter,
                        titleColor);

    if (m_selected) {
        // The pill is 48 px high, so 24 rounds its ends fully; groups get flatter corners, like
        // their avatars.
        const double radius = m_item.isGroup ? 16.8 : 24;
        QPainterPath pill;
        pill.addRoundedRect(m_layout.pill, radius, radius);
        painter.fillPath(pill, chatNavSelectedMetaColor(m_item));
    }
    const ContactAvatarFace face{m_item.title, m_item.initials, m_item.avatarURL, m_item.jid, m_item.isGroup};
    if (m_avatars)
        m_avatars->paint(painter, m_layout.avatar, face);
    else
        ContactAvatarPainter::paintFallback(painter, m_layout.avatar, face);

    if (!m_item.timeLabel.isEmpty()) {
        const QColor timeColor = m_selected ? c.onPrimaryContainer : withAlpha(c.onSurfaceVariant, 0.72);
        m_layout.time.draw(painter, m_layout.timeRect.topLeft(), m_layout.timeRect.width(), Qt::AlignLeft, timeColor);
    }
    if (m_layout.showsBadge) {
        QPainterPath badge;
        // Qt limits the radius to half the side, so a 13 px badge becomes a circle.
        badge.addRoundedRect(m_layout.badge, 8, 8);
        painter.fillPath(badge, c.primary);
        if (!m_layout.badgeLabel.isEmpty()) {
            painter.setFont(badgeFont());
            painter.setPen(c.onPrimary);
            painter.drawText(m_layout.badge, Qt::AlignCenter, m_layout.badgeLabel);
        }
    }
}

void ChatNavRowWidget::mousePressEvent(QMouseEvent *event)
{
    // The gap above belongs to no entry; ignoring the event passes it on to the parent widget.
    if (!entryRect().contains(event->position())) {
        event->ignore();
        return;
    }
    // Runs at once and leaves m_pressed unset, so its release cannot count as a tap.
    if (event->button() == Qt::RightButton) {
        if (m_onLongPress)
            m_onLongPress();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_longPressed = false;
    m_pressPos = event->position();
    m_longPressTimer.start();
    update();
}

void ChatNavRowWidget::mouseMoveEvent(QMouseEvent *event)
{
    // A press that moves is a scroll or a drag, not a tap.
    if (m_pressed && QLineF(m_pressPos, event->position()).length() > 18) {
        // Ends the press for good: moving back to the start does not bring the tap or the long
        // press back.
        m_pressed = false;
        m_longPressTimer.stop();
        update();
    }
}

void ChatNavRowWidget::mouseReleaseEvent(QMouseEvent *event)
{
    // Has to be worked out before m_pressed is cleared below. A release after a long press, or
    // outside the entry, is no tap.
    const bool tapped =
        m_pressed && !m_longPressed && event->button() == Qt::LeftButton && entryRect().contains(event->position());
    m_pressed = false;
    m_longPressTimer.stop();
    update();
    // Called last, when the press state is already reset and nothing of the row is touched
    // afterwards.
    if (tapped && m_onTap)
        m_onTap();
}

void ChatNavRowWidget::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    update();
}

void ChatNavRowWidget::leaveEvent(QEvent *)
{
    m_hovered = false;
    update();
}

} // namespace nuvra_chat
