/*
 * Lets a page be dragged sideways to go back, by touch, mouse or touchpad. An event filter on the
 * native window turns the three kinds of input into the same down, move and end calls, which feed
 * m_gesture. The gesture holds the offset, and placeChild() has to follow each change to it so
 * that page and shadow move along. At the end of a drag the page either slides back through an
 * animation or asks onDismiss to close it. A touch or mouse press is held in m_pendingDown until
 * the page's controls have seen it, and is settled before later input is handled.
 */
#include "nuvra_chat_interactive_swipe_back.h"

#include "core/nuvra_chat_async.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTimer>
#include <QTouchEvent>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr double shadowOpacity = 0.22;
constexpr double shadowBlur = 22;
constexpr double shadowShift = 10;
// A touchpad whose driver reports no end phase has ended its gesture when
// no scroll arrived for this long.
constexpr int touchpadIdleMs = 150;

// Qt stamps input events in milliseconds while the gesture is fed microseconds: 1500 becomes
// 1500000.
qint64 micros(const QInputEvent *event)
{
    return static_cast<qint64>(event->timestamp()) * 1000;
}

} // namespace

// The gesture's hooks are taken from m_options, so m_options has to be initialised before
// m_gesture.
NuvraChatInteractiveSwipeBack::NuvraChatInteractiveSwipeBack(QWidget *child, Options options, QWidget *parent)
    : QWidget(parent), m_child(child), m_options(std::move(options)),
      m_gesture(
          SwipeBackGesture::Hooks{m_options.canTakeOver, m_options.onDraggingChanged, &NuvraChatBackHaptics::play},
          m_options.minFlingVelocity)
{
    setObjectName(QStringLiteral("nuvra_chat-swipe-back"));
    setAttribute(Qt::WA_NoSystemBackground);
    if (m_child) {
        m_child->setParent(this);
        // setParent() hides a widget, so the page has to be shown again.
        m_child->show();
    }
    m_settle = new QVariantAnimation(this);
    m_settle->setDuration(m_options.settleDurationMs);
    m_settle->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step writes into the gesture, so a press in the middle of the slide finds the
    // offset that is on screen.
    connect(m_settle, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_gesture.setOffset(value.toDouble());
        placeChild();
    });
    m_touchpadIdle = new QTimer(this);
    m_touchpadIdle->setSingleShot(true);
    m_touchpadIdle->setInterval(touchpadIdleMs);
    // Ends the gesture as a lift, not as a cancel, so the swipe is judged as if the fingers had
    // left the pad. The position is cleared so that the next scroll starts a new gesture.
    connect(m_touchpadIdle, &QTimer::timeout, this, [this] {
        m_touchpadPosition.reset();
        onPointerEnd(touchpadPointer, false);
    });
}

NuvraChatInteractiveSwipeBack::~NuvraChatInteractiveSwipeBack()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

// Walks up from the context and stops at the nearest swipe area, so an area further out keeps its
// own state. Without an area above the context nothing happens.
void NuvraChatInteractiveSwipeBack::blockPointer(QWidget *context, int pointer)
{
    for (QWidget *w = context; w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<NuvraChatInteractiveSwipeBack *>(w)) {
            // A press still waiting for its decision is decided now, so that
            // the block applies to it.
            area->resolvePendingDown();
            area->m_gesture.block(pointer);
            area->placeChild();
            return;
        }
    }
}

// Gives ids in the same terms as eventFilter(): mousePointer for a mouse or pen, the point's id
// for touch. With several touch points the first one counts.
int NuvraChatInteractiveSwipeBack::pointerIdOf(const QPointerEvent *event)
{
    if (event->isSinglePointEvent() && event->pointerType() != QPointingDevice::PointerType::Finger)
        return mousePointer;
    return event->pointCount() > 0 ? event->points().first().id() : mousePointer;
}

void NuvraChatInteractiveSwipeBack::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The native window may not exist before the widget is shown, and may differ from the last
    // one.
    watchWindow();
}

// A drag cut off by hiding ends as cancelled rather than as a lift.
void NuvraChatInteractiveSwipeBack::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (const std::optional<int> tracked = m_gesture.trackedPointer())
        onPointerEnd(*tracked, true);
}

void NuvraChatInteractiveSwipeBack::watchWindow()
{
    QWindow *handle = window()->windowHandle();
    if (handle == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = handle;
    // The window sees every pointer event before any widget does, and the
    // filter only watches: the page's controls get each event as usual.
    if (m_window)
        m_window->installEventFilter(this);
}

void NuvraChatInteractiveSwipeBack::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeChild();
}

// Falls back to the window's width while this widget has none of its own, so zones and distances
// are not measured against zero.
double NuvraChatInteractiveSwipeBack::areaWidth() const
{
    return width() > 0 ? width() : window()->width();
}

// Swiping needs an overlay layer marked as a page that is not already closing. Content outside
// such a layer has nothing to go back to.
bool NuvraChatInteractiveSwipeBack::hasPageToGoBackTo() const
{
    const OverlayLayer *layer = OverlayHost::layerOf(this);
    return layer && layer->options().page && !layer->isClosing();
}

// A mouse can start at the left edge alone, touch and touchpad at either side. With a zone of 40
// in an area 400 wide, x up to 40 or from 360 on counts. An infinite zone accepts the whole area.
bool NuvraChatInteractiveSwipeBack::inStartZone(const QPointF &position, bool fromMouse) const
{
    if (fromMouse)
        return position.x() <= m_options.mouseEdgeWidth;
    if (std::isinf(m_options.startZoneWidth))
        return true;
    return position.x() <= m_options.startZoneWidth || position.x() >= areaWidth() - m_options.startZoneWidth;
}

// Asks which widget is on top at that point, so a press on something that covers this area from
// outside its own tree does not start a swipe.
bool NuvraChatInteractiveSwipeBack::hitsThisArea(QWindow *, const QPointF &windowPosition) const
{
    QWidget *hit = window()->childAt(windowPosition.toPoint());
    return hit && (hit == this || isAncestorOf(hit));
}

// Runs from a zero timer and also ahead of later input, whichever comes first. The slot is emptied
// before the press is handed on, so the later call finds nothing and the press counts once.
void NuvraChatInteractiveSwipeBack::resolvePendingDown()
{
    if (!m_pendingDown)
        return;
    const PendingDown down = *m_pendingDown;
    m_pendingDown.reset();
    onPointerDown(down.pointer, down.position, down.timeMicros, down.fromMouse);
}

void NuvraChatInteractiveSwipeBack::onPointerDown(int pointer, const QPointF &position, qint64 timeMicros,
                                                  bool fromMouse)
{
    // The gesture is told of a press even if it may not start a swipe; mayStart carries the
    // verdict.
    const bool mayStart = m_options.enabled && !m_dismissing && hasPageToGoBackTo() && inStartZone(position, fromMouse);
    if (m_gesture.pointerDown(pointer, position, timeMicros, mayStart)) {
        // A press during the settle-back stops the page where it is.
        m_settle->stop();
    }
}

// Other pointers, such as a second finger, do not move the page.
void NuvraChatInteractiveSwipeBack::onPointerMove(int pointer, const QPointF &position, qint64 timeMicros)
{
    if (m_gesture.trackedPointer() != pointer)
        return;
    m_gesture.pointerMove(pointer, position, timeMicros, areaWidth());
    placeChild();
}

void NuvraChatInteractiveSwipeBack::onPointerEnd(int pointer, bool cancelled)
{
    const SwipeBackGesture::Release release =
        cancelled ? m_gesture.pointerCancel(pointer) : m_gesture.pointerUp(pointer, areaWidth());
    placeChild();
    // The closing runs on as a detached coroutine, so input handling does not wait for it.
    if (release == SwipeBackGesture::Release::Dismiss)
        detach(finishDismiss(), QStringLiteral("back swipe"));
    else if (release == SwipeBackGesture::Release::SettleBack)
        settleBack();
}

void NuvraChatInteractiveSwipeBack::settleBack()
{
    const double offset = m_gesture.offset();
    if (offset == 0)
        return;
    // While a close is under way the page jumps to its place instead of sliding.
    if (m_dismissing) {
        m_gesture.setOffset(0);
        placeChild();
        return;
    }
    m_settle->stop();
    m_settle->setStartValue(offset);
    m_settle->setEndValue(0.0);
    m_settle->start();
}

// Asks onDismiss to close the page and waits for the answer. A missing handler or an exception
// counts as a refusal. m_dismissing bars new swipes meanwhile and stays set after a successful
// close, so the leaving page cannot be swiped again.
QCoro::Task<> NuvraChatInteractiveSwipeBack::finishDismiss()
{
    if (m_dismissing)
        co_return;
    m_dismissing = true;
    NuvraChatBackHaptics::success();
    // The widget may be destroyed during the wait, so this pointer has to be taken before it and
    // tested before a member is touched.
    const QPointer<NuvraChatInteractiveSwipeBack> self(this);
    bool closed = false;
    if (m_options.onDismiss) {
        try {
            closed = co_await m_options.onDismiss();
        } catch (...) {
            closed = false;
        }
    }
    if (!self || !self->isVisible())
        co_return;
    if (!closed) {
        // The page refused to close: it slides back and can be swiped again.
        m_dismissing = false;
        NuvraChatBackHaptics::engage();
        settleBack();
    }
}

// The page keeps its full size and is just shifted, so its layout does not change during a drag.
// The repaint is needed because the shadow moves with the offset.
void NuvraChatInteractiveSwipeBack::placeChild()
{
    if (m_child)
        m_child->setGeometry(rect().translated(static_cast<int>(std::round(m_gesture.offset())), 0));
    update();
}

void NuvraChatInteractiveSwipeBack::paintEvent(QPaintEvent *)
{
    const double offset = m_gesture.offset();
    const double windowWidth = window()->width();
    // The shadow darkens with the distance: 400 px in a window 1000 wide gives 0.4, so an opacity
    // of 0.088.
    const double progress = windowWidth > 0 ? std::clamp(std::abs(offset) / windowWidth, 0.0, 1.0) : 0.0;
    if (progress <= 0)
        return;
    // The page's shadow falls on the side it uncovers, shifted that way and
    // blurred: a ramp from nothing to its full strength under the page edge.
    const double edge = offset >= 0 ? offset - shadowShift : width() + offset + shadowShift;
    // At an offset of 100 the edge is 90 and the ramp runs from 68 to 112. The band stops at 100,
    // where the page begins, so the ramp has reached 32/44 of its strength there. Negative offsets
    // mirror this on the right.
    const double outer = offset >= 0 ? edge - shadowBlur : edge + shadowBlur;
    const double inner = offset >= 0 ? edge + shadowBlur : edge - shadowBlur;
    QColor strong(0, 0, 0);
    strong.setAlphaF(static_cast<float>(shadowOpacity * progress));
    QColor none = strong;
    none.setAlpha(0);
    QLinearGradient gradient(QPointF(outer, 0), QPointF(inner, 0));
    gradient.setColorAt(0, none);
    gradient.setColorAt(1, strong);
    QPainter painter(this);
    const QRectF band = offset >= 0 ? QRectF(QPointF(outer, 0), QPointF(offset, height()))
                                    : QRectF(QPointF(width() + offset, 0), QPointF(outer, height()));
    painter.fillRect(band, gradient);
}

bool NuvraChatInteractiveSwipeBack::eventFilter(QObject *watched, QEvent *event)
{
    // A hidden area takes no part in the window's input.
    if (watched != m_window || !isVisible())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !hitsThisArea(m_window, mouse->position()))
            break;
        // An earlier press still waiting would otherwise be overwritten by this one.
        resolvePendingDown();
        // A mouse event made from a touch is judged by the touch start zone, not by the narrower
        // rule for mice.
        const bool fromTouch = mouse->source() != Qt::MouseEventNotSynthesized;
        // Decided after the page's own controls have seen the press, so
        // that a control can block this pointer first.
        m_pendingDown = PendingDown{mousePointer, mapFrom(window(), mouse->position()), micros(mouse), !fromTouch};
        QTimer::singleShot(0, this, [this] { resolvePendingDown(); });
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The gesture has to learn of the press before the first move, even if the zero timer has
        // not fired yet.
        resolvePendingDown();
        if (mouse->buttons() & Qt::LeftButton)
            onPointerMove(mousePointer, mapFrom(window(), mouse->position()), micros(mouse));
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        resolvePendingDown();
        // There is no hit test on release, since a drag may end outside the area.
        onPointerEnd(mousePointer, false);
        break;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto *touch = static_cast<QTouchEvent *>(event);
        resolvePendingDown();
        for (const QEventPoint &point : touch->points()) {
            const QPointF local = mapFrom(window(), point.position());
            if (event->type() == QEvent::TouchCancel) {
                // The system took the touch away, so its points end without being judged as a
                // lift.
                onPointerEnd(point.id(), true);
            } else if (point.state() == QEventPoint::Pressed) {
                if (hitsThisArea(m_window, point.position())) {
                    m_pendingDown = PendingDown{point.id(), local, micros(touch), false};
                    QTimer::singleShot(0, this, [this] { resolvePendingDown(); });
                }
            } else if (point.state() == QEventPoint::Released) {
                onPointerEnd(point.id(), false);
            } else {
                // Also reached by points that rest while another finger moves; their position is
                // simply reported again.
                onPointerMove(point.id(), local, micros(touch));
            }
        }
        break;
    }
    case QEvent::Wheel:
        // Wheel events are the one kind that can be held back from the page, so that its content
        // does not scroll while the page is being dragged.
        return onWheel(static_cast<QWheelEvent *>(event));
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// Treats touchpad scrolling as a pointer with a made-up position: it starts under the cursor and
// adds up the scroll deltas. Returns true when the page should not see the event.
bool NuvraChatInteractiveSwipeBack::onWheel(QWheelEvent *wheel)
{
    const bool touchpad =
        !wheel->pixelDelta().isNull() ||
        (wheel->pointingDevice() && wheel->pointingDevice()->type() == QInputDevice::DeviceType::TouchPad);
    if (!touchpad)
        return false;
    const Qt::ScrollPhase phase = wheel->phase();
    const bool following = m_gesture.trackedPointer() == touchpadPointer;
    // Momentum after the fingers have lifted does not move the page; it is just swallowed while a
    // drag is on.
    if (phase == Qt::ScrollMomentum)
        return following && m_gesture.isDragging();
    if (phase == Qt::ScrollEnd) {
        m_touchpadIdle->stop();
        m_touchpadPosition.reset();
        // Read before onPointerEnd(), which can end the drag.
        const bool wasDragging = following && m_gesture.isDragging();
        onPointerEnd(touchpadPointer, false);
        return wasDragging;
    }
    // No position means a new gesture. It may begin in any remaining phase, as some drivers report
    // none. The press goes straight to the gesture without the wait used for mouse and touch.
    if (!m_touchpadPosition) {
        if (!hitsThisArea(m_window, wheel->position()))
            return false;
        m_touchpadPosition = mapFrom(window(), wheel->position());
        onPointerDown(touchpadPointer, *m_touchpadPosition, micros(wheel), false);
    }
    // Restarted by each scroll that gets this far, so a pause of 150 ms ends the gesture.
    m_touchpadIdle->start();
    if (phase == Qt::ScrollBegin)
        return false;
    // The page follows the content's direction, whatever way the desktop
    // maps the fingers to it.
    const QPointF delta =
        !wheel->pixelDelta().isNull() ? QPointF(wheel->pixelDelta()) : QPointF(wheel->angleDelta()) * 0.5;
    *m_touchpadPosition += delta;
    // Without pixel deltas half the angle delta is used, so 120 units move the position by 60.
    onPointerMove(touchpadPointer, *m_touchpadPosition, micros(wheel));
    // Asked after the move, since this very scroll may have turned the gesture into a drag. Until
    // then the page goes on scrolling.
    return m_gesture.trackedPointer() == touchpadPointer && m_gesture.isDragging();
}

// Puts the page on the overlay host found from the opener, with a fade both ways. Neither the
// barrier nor Escape closes it.
OverlayLayer *NuvraChatSwipeBackPageRoute::push(QWidget *from, QWidget *page)
{
    OverlayHost::LayerOptions options;
    options.key = QStringLiteral("page");
    options.barrierDismissible = false;
    options.escapeCloses = false;
    options.transition = OverlayHost::Transition::Fade;
    options.enterMs = transitionMs;
    options.exitMs = transitionMs;
    options.enterCurve = QEasingCurve::OutCubic;
    options.exitCurve = QEasingCurve::InCubic;
    // hasPageToGoBackTo() tests this flag; without it a swipe area inside the page would not start
    // a swipe.
    options.page = true;
    options.opener = from;
    return OverlayHost::of(from)->push(page, std::move(options));
}

} // namespace nuvra_chat
