#pragma once

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h"
#include "theme/nuvra_chat_text_block.h"

#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace nuvra_chat
{

class ContactAvatarPainter;

namespace chat_nav
{
inline constexpr double columnWidth = 106;
inline constexpr double itemSpacing = 8;
inline constexpr double minTileHeight = 66;
inline constexpr double titleGap = 6;
// Room kept free beside the title: a name that just fits the row would
// otherwise touch its edges, where the list's frame and selection ring clip it.
inline constexpr double titleInset = 4;
inline constexpr double avatarSize = 36;
inline constexpr double pillMargin = 6;
inline constexpr double timeGap = 6;
inline constexpr double cornerRadius = 12;
inline constexpr int longPressMs = 500;
} // namespace chat_nav

// Where the parts of one entry go for a width: the title (one or two lines,
// in the smaller label style when it does not fit on one line) above a pill
// with the avatar and the time label.
struct ChatNavRowLayout {
    TextBlock title;
    QRectF titleRect;
    QRectF pill;
    QRectF avatar;
    TextBlock time;
    QRectF timeRect;
    QRectF badge;
    QString badgeLabel;
    bool showsBadge = false;
    double height = 0;
};

ChatNavRowLayout layoutChatNavRow(const ChatItem &item, double width);
// The label style of a title: the medium label style when the title fits
// on one line, else the small one.
TextStyle chatNavTitleStyle(const QString &title, double width);
// The selected entry's pill: a tint of the kind's colour over its container.
QColor chatNavSelectedMetaColor(const ChatItem &item);

// One entry of the chat column, drawn from a ChatItem. A click runs onTap;
// a right click or a press held for half a second runs onLongPress.
class ChatNavRowWidget : public QWidget
{
    Q_OBJECT
    // Read by name from outside the app's code (a scenario's driver).
    Q_PROPERTY(bool keyboardCurrent READ isKeyboardCurrent)
public:
    ChatNavRowWidget(ContactAvatarPainter *avatars, QWidget *parent = nullptr);

    // gapAbove: the spacing to the next entry, left blank at the top.
    void setEntry(const ChatItem &item, bool selected, double gapAbove);
    void setKeyboardCurrent(bool current);
    // Whether it shows the keyboard's mark (its focus ring).
    bool isKeyboardCurrent() const { return m_keyboardCurrent; }
    void setOnTap(std::function<void()> onTap) { m_onTap = std::move(onTap); }
    void setOnLongPress(std::function<void()> onLongPress) { m_onLongPress = std::move(onLongPress); }

    const ChatItem &item() const { return m_item; }
    bool isSelected() const { return m_selected; }
    // The entry's area without the gap.
    QRectF entryRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void refreshAccessibility();

    ContactAvatarPainter *m_avatars;
    ChatItem m_item;
    ChatNavRowLayout m_layout;
    double m_layoutWidth = -1;
    bool m_selected = false;
    bool m_keyboardCurrent = false;
    bool m_hovered = false;
    double m_gapAbove = 0;
    bool m_pressed = false;
    bool m_longPressed = false;
    QPointF m_pressPos;
    QTimer m_longPressTimer;
    std::function<void()> m_onTap;
    std::function<void()> m_onLongPress;
};

} // namespace nuvra_chat
