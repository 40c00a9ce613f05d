#pragma once

#include "shell/nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <limits>
#include <optional>

class QPointerEvent;
class QTimer;
class QVariantAnimation;
class QWheelEvent;
class QWindow;

namespace nuvra_chat
{

class OverlayLayer;

// Wraps a pushed page so that the user can drag the whole page sideways and
// let go to close it: with a finger anywhere on it, a two-finger touchpad
// scroll, or a mouse drag that starts at its left edge. The page follows,
// casts a growing shadow and plays the back haptics. Events still reach the
// page's own controls while the swipe is judged.
class NuvraChatInteractiveSwipeBack : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        // Closes the page; answers true when it did.
        std::function<QCoro::Task<bool>()> onDismiss{};
        bool enabled = true;
        // A finger starts a swipe within this distance of either side edge
        // (infinite: anywhere).
        double startZoneWidth = std::numeric_limits<double>::infinity();
        // May a swipe in this direction take over now? Empty: always.
        std::function<bool(NuvraChatSwipeBackDirection)> canTakeOver{};
        std::function<void(bool)> onDraggingChanged{};
        double minFlingVelocity = 900;
        int settleDurationMs = 170;
        // A mouse drag starts only this close to the left edge, so that
        // dragging inside the page (selecting text) stays what it was.
        double mouseEdgeWidth = 32;
    };

    static constexpr int mousePointer = -1;
    static constexpr int touchpadPointer = -2;

    NuvraChatInteractiveSwipeBack(QWidget *child, Options options, QWidget *parent = nullptr);
    ~NuvraChatInteractiveSwipeBack() override;

    // Keeps a pointer from starting a swipe in the nearest swipe area above
    // `context` until it is lifted; controls call it on their own press.
    static void blockPointer(QWidget *context, int pointer);
    // The pointer id of an event, as blockPointer takes it.
    static int pointerIdOf(const QPointerEvent *event);

    QWidget *child() const { return m_child; }
    double pageOffset() const { return m_gesture.offset(); }
    bool isDismissing() const { return m_dismissing; }
    const SwipeBackGesture &gesture() const { return m_gesture; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct PendingDown {
        int pointer;
        QPointF position;
        qint64 timeMicros;
        bool fromMouse;
    };

    double areaWidth() const;
    bool hasPageToGoBackTo() const;
    bool inStartZone(const QPointF &position, bool fromMouse) const;
    bool hitsThisArea(QWindow *window, const QPointF &windowPosition) const;
    void resolvePendingDown();
    void onPointerDown(int pointer, const QPointF &position, qint64 timeMicros, bool fromMouse);
    void onPointerMove(int pointer, const QPointF &position, qint64 timeMicros);
    void onPointerEnd(int pointer, bool cancelled);
    bool onWheel(QWheelEvent *wheel);
    void settleBack();
    QCoro::Task<> finishDismiss();
    void placeChild();
    void watchWindow();

    QPointer<QWidget> m_child;
    Options m_options;
    SwipeBackGesture m_gesture;
    std::optional<PendingDown> m_pendingDown;
    QVariantAnimation *m_settle = nullptr;
    QTimer *m_touchpadIdle = nullptr;
    QPointer<QWindow> m_window;
    std::optional<QPointF> m_touchpadPosition;
    bool m_dismissing = false;
};

// Pushes a full page over the window of `from`: it fades in decelerating and
// fades out accelerating when its layer is closed.
class NuvraChatSwipeBackPageRoute
{
public:
    static constexpr int transitionMs = 300;
    static OverlayLayer *push(QWidget *from, QWidget *page);
};

} // namespace nuvra_chat
