/*
 * Holds the yard's arithmetic and decisions apart from its widgets: pane widths, the split after a
 * drag, the mode in effect and the recognition of double taps. yardGeometry() turns a width, mode
 * and ratio into a YardGeometry, which the drag and hit-test functions then take as input. Only
 * the tap detector keeps state between calls.
 */
#include "nuvra_chat_yard_model.h"

#include <QLineF>

#include <algorithm>

namespace nuvra_chat
{

// When both minimums do not fit, the AI pane's wins and the width is ignored. The early return
// also keeps std::clamp from getting a lower bound above the upper one, which is undefined.
double clampYardLeft(double width, double largestLeft)
{
    if (largestLeft <= yard::minTimelineWidth)
        return largestLeft;
    return std::clamp(width, yard::minTimelineWidth, largestLeft);
}

YardGeometry yardGeometry(double width, NuvraChatNavYardLayoutMode mode, double splitRatio)
{
    YardGeometry g;
    // A yard narrower than the divider gives 0 here, and then every width below is 0 too.
    g.available = std::max(0.0, width - yard::dividerWidth);
    g.largestLeft = std::max(0.0, g.available - yard::minAiWidth);
    g.strip = std::min(g.available, yard::collapsedStrip);
    switch (mode) {
    case NuvraChatNavYardLayoutMode::aiOnly:
        g.left = g.strip;
        break;
    case NuvraChatNavYardLayoutMode::chatOnly:
        g.left = g.available - g.strip;
        break;
    case NuvraChatNavYardLayoutMode::both:
        // With 1000 available and a ratio of 0.6 the left pane asks for 600, before the limits
        // apply.
        g.left = clampYardLeft(splitRatio * g.available, g.largestLeft);
        break;
    }
    g.right = std::clamp(g.available - g.left, 0.0, g.available);
    return g;
}

double yardDividerLeft(const YardGeometry &geometry, NuvraChatNavYardLayoutMode mode)
{
    switch (mode) {
    case NuvraChatNavYardLayoutMode::aiOnly:
        return geometry.strip;
    case NuvraChatNavYardLayoutMode::chatOnly:
        return geometry.available - geometry.strip;
    case NuvraChatNavYardLayoutMode::both:
        break;
    }
    return geometry.left;
}

// dx counts from where the divider stands in the given geometry and mode, so a drag can start from
// a collapsed pane. From 500 of 1000, a dx of 100 gives 0.6 if the limits allow 600.
double yardSplitAfterDrag(const YardGeometry &geometry, NuvraChatNavYardLayoutMode mode, double dx)
{
    if (geometry.available <= 0)
        return yard::startSplitRatio;
    const double left = clampYardLeft(yardDividerLeft(geometry, mode) + dx, geometry.largestLeft);
    return std::clamp(left / geometry.available, 0.0, 1.0);
}

// The divider belongs to neither pane; its first pixel is excluded from the left one, and the
// outer right edge still counts as analysis.
std::optional<YardPaneSide> yardSideAt(double x, const YardGeometry &geometry)
{
    if (x < 0 || x > geometry.left + yard::dividerWidth + geometry.right)
        return std::nullopt;
    if (x < geometry.left)
        return YardPaneSide::timeline;
    if (x >= geometry.left + yard::dividerWidth)
        return YardPaneSide::analysis;
    return std::nullopt;
}

NuvraChatNavYardLayoutMode effectiveYardMode(const YardModes &modes)
{
    if (!modes.hasNav)
        return modes.localMode;
    return modes.chatMode.value_or(modes.defaultMode);
}

// The side matters only when both panes are open; otherwise a double tap on either brings both
// back.
NuvraChatNavYardLayoutMode modeAfterDoubleTap(NuvraChatNavYardLayoutMode current, YardPaneSide side)
{
    if (current != NuvraChatNavYardLayoutMode::both)
        return NuvraChatNavYardLayoutMode::both;
    return side == YardPaneSide::analysis ? NuvraChatNavYardLayoutMode::aiOnly : NuvraChatNavYardLayoutMode::chatOnly;
}

void YardDoubleTapDetector::pointerDown(int pointerId, const QPointF &position, bool primaryButtonOnly)
{
    if (primaryButtonOnly)
        m_active = Press{pointerId, position};
    else
        m_active.reset();
}

void YardDoubleTapDetector::pointerCancel(int pointerId)
{
    if (m_active && m_active->pointer == pointerId)
        m_active.reset();
}

std::optional<YardPaneSide> YardDoubleTapDetector::pointerUp(int pointerId, const QPointF &position, qint64 timeMs,
                                                             const YardGeometry &geometry)
{
    if (!m_active || m_active->pointer != pointerId) {
        m_active.reset();
        return std::nullopt;
    }
    const QPointF down = m_active->position;
    m_active.reset();
    // A press that moved too far is a drag, and it also breaks a pair already begun.
    if (QLineF(down, position).length() > yard::tapSlop) {
        m_lastTap.reset();
        return std::nullopt;
    }
    const std::optional<YardPaneSide> side = yardSideAt(position.x(), geometry);
    if (!side) {
        m_lastTap.reset();
        return std::nullopt;
    }
    if (m_lastTap && m_lastTap->side == *side && timeMs - m_lastTap->timeMs <= yard::doubleTapMs &&
        QLineF(m_lastTap->position, position).length() <= yard::doubleTapDistance) {
        // Forgotten after a match, so a third quick tap starts a new pair.
        m_lastTap.reset();
        return side;
    }
    // A tap that is too late, too far away or on the other pane becomes the first of a new pair.
    m_lastTap = Tap{timeMs, position, *side};
    return std::nullopt;
}

// The first match wins: dragging outranks a pinned chat, which outranks an available setup.
YardGripLook yardGripLook(bool dragging, bool selectedChatPinned, bool setupAvailable)
{
    if (dragging)
        return {YardGripLook::Tint::primaryStrong, 0.82, 4, 2.8, 52};
    if (selectedChatPinned)
        return {YardGripLook::Tint::primary, 0.72, 3.5, 2.4, 48};
    if (setupAvailable)
        return {YardGripLook::Tint::onSurfaceVariant, 0.70, 3.5, 2.4, 48};
    return {YardGripLook::Tint::outlineVariant, 0.78, 3.5, 2.4, 48};
}

QString yardGripLabel(bool setupAvailable)
{
    return setupAvailable ? QStringLiteral("Layout Setup") : QStringLiteral("Resize panes");
}

} // namespace nuvra_chat
