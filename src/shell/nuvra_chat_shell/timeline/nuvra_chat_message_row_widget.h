#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

namespace nuvra_chat
{

class MediaSlotView;

// A bubble's outline: the corner at the sender's side is sharp at the top.
QPainterPath messageBubblePath(const QRectF &rect, bool outgoing);

// What a row does with the user's taps; the timeline list answers them.
struct MessageRowHandlers {
    std::function<void(const QString &detailsKey)> toggleDetails;
    std::function<void(const QString &rowKey)> toggleReplyPreview;
    std::function<void(const MessageRowLayout &row)> reply;
    std::function<void(const MessageRowLayout &row)> copy;
    std::function<void(const QUrl &url)> openLink;
    std::function<void(const MessageLocation &location)> openLocation;
    std::function<void(const MessageRowLayout &row)> showReactions;
    // A click on the bubble that none of the above took (none: nothing).
    std::function<void(const MessageRowLayout &row)> tapBubble;
    // The pointer came onto a row (true) or left it.
    std::function<void(const QString &rowKey, bool inside)> hover;
    // Draws a sender's avatar (the list gives one); without it a plain disc
    // stands in.
    std::function<void(QPainter &painter, const QRectF &rect, const MessageRowLayout &row)> paintAvatar;
};

// A symbol and a label that acts when enabled (Reply, Copy).
class MessageInlineActionButton : public QAbstractButton
{
    Q_OBJECT
public:
    MessageInlineActionButton(char32_t symbol, const QString &label, const TimelineTheme *theme,
                              QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t m_symbol;
    const TimelineTheme *m_theme;
};

// The pill of emojis under a bubble; a tap lists who reacted.
class MessageReactionBadge : public QAbstractButton
{
    Q_OBJECT
public:
    MessageReactionBadge(const TimelineTheme *theme, QWidget *parent = nullptr);
    void setSummary(const ReactionBadgeSummary &summary);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    const TimelineTheme *m_theme;
    ReactionBadgeSummary m_summary;
};

// One row of the timeline: draws a laid-out row and turns the user's input
// into text selection, copying and the row's taps. The virtual list reuses
// it for row after row, so everything it shows comes from bind().
class MessageRowWidget : public QWidget, public SelectableContent
{
    Q_OBJECT
    // Read by name from outside the app's code (a scenario's driver).
    Q_PROPERTY(bool keyboardCurrent READ isKeyboardCurrent)
public:
    MessageRowWidget(const TimelineTheme *theme, const MessageRowHandlers *handlers, QWidget *parent = nullptr);
    ~MessageRowWidget() override;

    void bind(std::shared_ptr<const MessageRowLayout> layout);
    void unbind();
    const MessageRowLayout *rowLayout() const { return m_layout.get(); }

    bool hasSelection() const override;
    void clearSelection() override;
    bool holdsTextAt(const QPointF &point) const override;
    // The selected text, pieces joined by line breaks.
    QString selectedText() const;
    void selectAll();

    // Whether the message list's keyboard cursor is on this row (the list
    // draws its ring over the rows).
    void setKeyboardCurrent(bool current);
    bool isKeyboardCurrent() const { return m_keyboardCurrent; }
    // Whether Enter has something to open: the media, the place, a link.
    bool canOpen() const;
    // Opens it, as a tap on it would; false when there is nothing to open.
    bool open();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct TextPoint {
        int text = -1;
        int position = 0;
        auto operator<=>(const TextPoint &) const = default;
    };

    std::optional<TextPoint> textPointAt(const QPointF &point, bool exactOnly) const;
    std::optional<QString> linkAt(const QPointF &point) const;
    std::optional<QUrl> firstLink() const;
    std::optional<std::pair<int, int>> selectionIn(int text) const;
    void updateCursorShape(const QPointF &point);
    void copySelection() const;
    void paintSymbol(QPainter &painter, const SymbolGlyph &symbol) const;
    void placeControls();
    void placeMedia();

    const TimelineTheme *m_theme;
    const MessageRowHandlers *m_handlers;
    std::shared_ptr<const MessageRowLayout> m_layout;
    TapTracker m_tap;
    std::optional<TextPoint> m_anchor;
    std::optional<TextPoint> m_focus;
    bool m_selecting = false;
    std::optional<QString> m_pressedLink;
    MessageInlineActionButton *m_replyButton = nullptr;
    MessageInlineActionButton *m_copyButton = nullptr;
    QWidget *m_actionGroup = nullptr;
    MessageReactionBadge *m_badge = nullptr;
    // The live part of a media bubble (pictures, audio controls).
    MediaSlotView *m_media = nullptr;
    bool m_keyboardCurrent = false;
};

} // namespace nuvra_chat
