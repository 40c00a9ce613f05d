#pragma once

#include <QPointF>

#include <functional>
#include <optional>
#include <set>

namespace nuvra_chat
{

enum class NuvraChatSwipeBackDirection { Left, Right };

// The haptic moments of a back swipe.
enum class BackHaptic { Engage, Armed, Success };

// Plays the three back-swipe signals: a selection click when a drag takes
// hold, a light impact when it is far enough to close the page, a medium
// impact when the page closes.
struct NuvraChatBackHaptics {
    static void engage();
    static void armed();
    static void success();
    static void play(BackHaptic haptic);
};

// The decisions of a back swipe, free of widgets: which pointer is
// followed, when the movement counts as horizontal, whether the page may be
// dragged that way, how far it is moved, and whether a release closes it.
// Positions are in the swipe area's coordinates; times in microseconds.
class SwipeBackGesture
{
public:
    struct Hooks {
        // May a swipe in this direction take over now? Empty: always.
        std::function<bool(NuvraChatSwipeBackDirection)> canTakeOver{};
        std::function<void(bool)> onDraggingChanged{};
        std::function<void(BackHaptic)> haptic{};
    };

    enum class Release { Nothing, Dismiss, SettleBack };

    static constexpr double slop = 18;
    static constexpr double minFlingOffset = 32;

    explicit SwipeBackGesture(Hooks hooks, double minFlingVelocity = 900);

    // The dismiss distance for a width: 28 % of it, between 96 and 180 px.
    static double dismissThreshold(double width);

    // A pointer went down; `mayStart` says whether the area lets it start a
    // swipe at all (no dismissal under way, a page to go back to, inside
    // the start zone). Returns whether the pointer is now followed.
    bool pointerDown(int pointer, const QPointF &position, qint64 timeMicros, bool mayStart);
    void pointerMove(int pointer, const QPointF &position, qint64 timeMicros, double width);
    Release pointerUp(int pointer, double width);
    // A cancelled pointer settles back when the page had moved.
    Release pointerCancel(int pointer);
    // The pointer may not start a swipe until it goes up or is cancelled.
    void block(int pointer);

    bool isTracking() const { return m_tracked.has_value(); }
    std::optional<int> trackedPointer() const { return m_tracked; }
    bool isBlocked(int pointer) const { return m_blocked.count(pointer) > 0; }
    bool isDragging() const { return m_dragging; }
    bool isArmed() const { return m_armed; }
    double offset() const { return m_offset; }
    double velocity() const { return m_velocity; }
    // The settle-back animation sets the offset as it runs.
    void setOffset(double offset) { m_offset = offset; }

private:
    void reset(bool keepOffset);
    void updateVelocity(const QPointF &position, qint64 timeMicros);
    void play(BackHaptic haptic) const;

    Hooks m_hooks;
    double m_minFlingVelocity;
    std::optional<int> m_tracked;
    std::optional<QPointF> m_start;
    std::optional<QPointF> m_last;
    std::optional<qint64> m_lastTime;
    double m_offset = 0;
    double m_velocity = 0;
    double m_dragOrigin = 0;
    int m_dragSign = 0;
    std::set<int> m_blocked;
    bool m_leftAllowed = true;
    bool m_rightAllowed = true;
    bool m_directionLocked = false;
    bool m_dragging = false;
    bool m_armed = false;
};

} // namespace nuvra_chat
