#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

class YardPaneVeil;

// What the yard reads from the effective navigation and the data controller.
struct YardState {
    // The effective navigation has a value (until then the yard keeps its
    // mode locally).
    bool hasNav = false;
    NuvraChatNavYardLayoutMode defaultMode = NuvraChatNavYardLayoutMode::both;
    std::optional<NuvraChatNavYardLayoutMode> chatMode{};
    // Trimmed; empty without a selection.
    QString selectedChatId{};
    // A navigation repository and a selected chat: the divider opens
    // "Layout Setup".
    bool setupAvailable = false;
    bool selectedChatPinned = false;

    bool operator==(const YardState &) const = default;
};

struct YardActions {
    // Stores the mode as the current chat's own; false when there is no
    // repository or no chat to store it for (the yard then keeps it locally).
    std::function<bool(NuvraChatNavYardLayoutMode)> storeChatMode{};
    std::function<void()> openLayoutSetup{};
};

// One pane of the yard: its content laid out at least at its minimum width,
// against the yard's outer edge and cut on the divider's side; a collapsed
// pane fades out (a veil in the yard's colour over it) and takes no input.
class YardPane : public QWidget
{
    Q_OBJECT
public:
    YardPane(QWidget *content, double minWidth, Qt::Alignment edge, QWidget *parent = nullptr);

    void setCollapsed(bool collapsed);
    bool isCollapsed() const { return m_collapsed; }
    double opacity() const { return m_opacity; }
    QWidget *content() const { return m_content; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setOpacity(double opacity);
    bool holdsContent() const;

    QPointer<QWidget> m_content;
    double m_minWidth;
    Qt::Alignment m_edge;
    bool m_collapsed = false;
    double m_opacity = 1;
    YardPaneVeil *m_veil = nullptr;
    QVariantAnimation *m_fade = nullptr;
};

// The wide window's two-pane area: the conversation on the left, the AI pane
// on the right and a divider between them. Dragging the divider resizes the
// panes, a click on it opens "Layout Setup", and a double click on a pane
// gives that pane the whole yard (another one brings both back).
class Yard : public QWidget
{
    Q_OBJECT
public:
    Yard(QWidget *timeline, QWidget *aiPane, YardActions actions, QWidget *parent = nullptr);
    ~Yard() override;

    void setState(const YardState &state);
    const YardState &state() const { return m_state; }

    NuvraChatNavYardLayoutMode currentMode() const;
    // Makes the mode the current chat's own (or the local one).
    void setCurrentChatMode(NuvraChatNavYardLayoutMode mode);
    const YardGeometry &geometryNow() const { return m_geometry; }
    double splitRatio() const { return m_splitRatio; }
    bool isDragging() const { return m_dragging; }
    int layoutCount() const { return m_layouts; }

    YardPane *leftPane() const { return m_left; }
    YardPane *rightPane() const { return m_right; }
    QWidget *divider() const { return m_divider; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    friend class YardDivider;
    void relayout();
    void dividerPressed(const QPointF &globalPos);
    void dividerMoved(const QPointF &globalPos);
    void dividerReleased(const QPointF &globalPos);
    void dividerActivated();
    // Whether a press on `target` lands on editable or selectable text.
    bool pressesOnText(QWidget *target, const QPointF &globalPos) const;

    YardActions m_actions;
    YardState m_state;
    NuvraChatNavYardLayoutMode m_localMode = NuvraChatNavYardLayoutMode::both;
    double m_splitRatio = yard::startSplitRatio;
    YardGeometry m_geometry;
    YardDoubleTapDetector m_taps;
    bool m_dragging = false;
    std::optional<QPointF> m_dividerPress;
    YardGeometry m_dragStartGeometry;
    NuvraChatNavYardLayoutMode m_dragStartMode = NuvraChatNavYardLayoutMode::both;
    int m_layouts = 0;

    YardPane *m_left = nullptr;
    YardPane *m_right = nullptr;
    QWidget *m_divider = nullptr;
};

} // namespace nuvra_chat
