/*
 * Judges a back swipe from raw pointer events and keeps its state between them. pointerDown()
 * starts following one pointer, pointerMove() first decides whether the movement is horizontal and
 * then turns it into a page offset, and pointerUp() or pointerCancel() tells the caller what to do
 * next. The caller moves the page and runs the settle-back animation, feeding it back through
 * setOffset(). Hooks report dragging and haptics and may be left empty.
 */
#include "nuvra_chat_swipe_back_gesture.h"

#include "utils/nuvra_chat_haptics.h"

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

void NuvraChatBackHaptics::engage()
{
    playHaptic(HapticFeedback::SelectionClick);
}

void NuvraChatBackHaptics::armed()
{
    playHaptic(HapticFeedback::LightImpact);
}

void NuvraChatBackHaptics::success()
{
    playHaptic(HapticFeedback::MediumImpact);
}

// Static and of the same signature as Hooks::haptic, so it can be passed there directly.
void NuvraChatBackHaptics::play(BackHaptic haptic)
{
    switch (haptic) {
    case BackHaptic::Engage:
        engage();
        return;
    case BackHaptic::Armed:
        armed();
        return;
    case BackHaptic::Success:
        success();
        return;
    }
}

SwipeBackGesture::SwipeBackGesture(Hooks hooks, double minFlingVelocity)
    : m_hooks(std::move(hooks)), m_minFlingVelocity(minFlingVelocity)
{
}

double SwipeBackGesture::dismissThreshold(double width)
{
    // A width of 300 gives 84, raised to 96; 400 gives 112; 1000 gives 280, cut to 180.
    return std::clamp(0.28 * width, 96.0, 180.0);
}

void SwipeBackGesture::play(BackHaptic haptic) const
{
    if (m_hooks.haptic)
        m_hooks.haptic(haptic);
}

// A second pointer is refused while one is followed and leaves the first one's state alone. The
// offset is not reset, so a touch during a settle-back keeps the page where it is.
bool SwipeBackGesture::pointerDown(int pointer, const QPointF &position, qint64 timeMicros, bool mayStart)
{
    if (m_tracked || m_blocked.count(pointer) || !mayStart)
        return false;
    m_tracked = pointer;
    m_start = position;
    m_last = position;
    m_lastTime = timeMicros;
    m_velocity = 0;
    m_dragOrigin = 0;
    // Asked once for the whole gesture: the page's content does not move
    // while the swipe is judged.
    m_leftAllowed = !m_hooks.canTakeOver || m_hooks.canTakeOver(NuvraChatSwipeBackDirection::Left);
    m_rightAllowed = !m_hooks.canTakeOver || m_hooks.canTakeOver(NuvraChatSwipeBackDirection::Right);
    m_directionLocked = false;
    m_dragging = false;
    m_armed = false;
    return true;
}

// Speed in px per second from the last two samples only: 9 px in 10000 µs gives 900. Samples with
// the same or an earlier time keep the previous speed, which avoids dividing by zero.
void SwipeBackGesture::updateVelocity(const QPointF &position, qint64 timeMicros)
{
    if (m_last && m_lastTime) {
        const qint64 dt = timeMicros - *m_lastTime;
        if (dt > 0)
            m_velocity = (position.x() - m_last->x()) * 1000000.0 / static_cast<double>(dt);
    }
    m_last = position;
    m_lastTime = timeMicros;
}

void SwipeBackGesture::pointerMove(int pointer, const QPointF &position, qint64 timeMicros, double width)
{
    if (m_tracked != pointer || !m_start)
        return;
    const double dx = position.x() - m_start->x();
    const double absDy = std::abs(position.y() - m_start->y());
    if (!m_directionLocked) {
        // Vertical movement wins ties and ends the gesture: 20 down and 20 across gives up. The
        // pointer is then no longer followed, so its later moves do nothing until a new
        // pointerDown().
        if (absDy > slop && absDy >= std::abs(dx)) {
            reset(false);
            return;
        }
        // Still undecided, as at 12 across and 10 down; the speed is kept current meanwhile.
        if (!(std::abs(dx) > slop && std::abs(dx) > absDy)) {
            updateVelocity(position, timeMicros);
            return;
        }
        m_directionLocked = true;
    }
    updateVelocity(position, timeMicros);
    if (!m_dragging) {
        const bool right = dx >= 0;
        // The page refused this direction when the pointer went down, so the whole gesture is
        // dropped rather than waiting for it to turn.
        if (!(right ? m_rightAllowed : m_leftAllowed)) {
            reset(false);
            return;
        }
        m_dragSign = right ? 1 : -1;
        m_dragging = true;
        if (m_hooks.onDraggingChanged)
            m_hooks.onDraggingChanged(true);
        // Measuring from here spares the page a jump of the slop distance: taken hold at 20, a
        // pointer at 50 gives an offset of 30.
        m_dragOrigin = dx;
        play(BackHaptic::Engage);
    }
    // The page never passes its resting place, so a drag cannot turn round.
    double offset = dx - m_dragOrigin;
    offset = m_dragSign > 0 ? std::max(0.0, offset) : std::min(0.0, offset);
    const bool armed = std::abs(offset) >= dismissThreshold(width);
    // Signals only on crossing the threshold; dragging back below it plays Engage again.
    if (armed != m_armed) {
        m_armed = armed;
        play(armed ? BackHaptic::Armed : BackHaptic::Engage);
    }
    m_offset = offset;
}

SwipeBackGesture::Release SwipeBackGesture::pointerUp(int pointer, double width)
{
    m_blocked.erase(pointer);
    if (m_tracked != pointer)
        return Release::Nothing;
    const double distance = std::abs(m_offset);
    // Far enough, or a fling. At a width of 400 the threshold is 112, but 40 px at 950 px per
    // second also closes, being over 32 px and the default 900.
    const bool dismiss = m_dragging && (distance >= dismissThreshold(width) ||
                                        (distance > minFlingOffset && std::abs(m_velocity) >= m_minFlingVelocity));
    // Distance and speed are read before this clears the speed. The offset stays, so the caller
    // can animate from where the page is.
    reset(true);
    if (dismiss)
        return Release::Dismiss;
    if (m_offset != 0) {
        play(BackHaptic::Engage);
        return Release::SettleBack;
    }
    return Release::Nothing;
}

// However far the page was dragged, a cancel does not dismiss it.
SwipeBackGesture::Release SwipeBackGesture::pointerCancel(int pointer)
{
    m_blocked.erase(pointer);
    if (m_tracked != pointer)
        return Release::Nothing;
    reset(true);
    if (m_offset != 0) {
        play(BackHaptic::Engage);
        return Release::SettleBack;
    }
    return Release::Nothing;
}

void SwipeBackGesture::block(int pointer)
{
    m_blocked.insert(pointer);
    // A followed pointer loses its drag at once and the offset drops to 0; its later release
    // returns Nothing.
    if (m_tracked == pointer)
        reset(false);
}

void SwipeBackGesture::reset(bool keepOffset)
{
    m_tracked.reset();
    m_start.reset();
    m_last.reset();
    m_lastTime.reset();
    m_velocity = 0;
    m_dragOrigin = 0;
    m_dragSign = 0;
    m_leftAllowed = true;
    m_rightAllowed = true;
    m_directionLocked = false;
    // The flag is cleared before the hook runs, so isDragging() is already false inside it, and
    // the hook fires only if a drag had begun.
    const bool wasDragging = m_dragging;
    m_dragging = false;
    if (wasDragging && m_hooks.onDraggingChanged)
        m_hooks.onDraggingChanged(false);
    m_armed = false;
    if (!keepOffset)
        m_offset = 0;
}

} // namespace nuvra_chat
