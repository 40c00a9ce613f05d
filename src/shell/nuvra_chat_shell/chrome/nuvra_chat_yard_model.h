#pragma once

#include "model/nuvra_chat_nav_enums.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// The yard's sizes, in pixels.
namespace yard
{
inline constexpr double dividerWidth = 8;
inline constexpr double minTimelineWidth = 320;
inline constexpr double minAiWidth = 200;
// What a hidden pane keeps of its width.
inline constexpr double collapsedStrip = 12;
inline constexpr double startSplitRatio = 0.5;
// The largest move between press and release of one tap (and the move that
// turns a press on the divider into a drag).
inline constexpr double tapSlop = 18;
inline constexpr qint64 doubleTapMs = 300;
inline constexpr double doubleTapDistance = 100;
inline constexpr int paneFadeMs = 150;
inline constexpr double cornerRadius = 24;
} // namespace yard

enum class YardPaneSide { timeline, analysis };

// The widths of the yard's row for a yard width, a mode and a split ratio.
struct YardGeometry {
    double available = 0;   // both panes together
    double largestLeft = 0; // the AI pane keeps its minimum when there is room
    double strip = 0;       // what a hidden pane keeps
    double left = 0;
    double right = 0;

    bool operator==(const YardGeometry &) const = default;
};

YardGeometry yardGeometry(double width, NuvraChatNavYardLayoutMode mode, double splitRatio);
// A left width kept between the timeline's minimum and the largest left
// width; the largest left width itself when that is no more than the minimum.
double clampYardLeft(double width, double largestLeft);
// The divider's position at that layout (where a drag starts from).
double yardDividerLeft(const YardGeometry &geometry, NuvraChatNavYardLayoutMode mode);
// The split ratio after dragging the divider by dx from where it was.
double yardSplitAfterDrag(const YardGeometry &geometry, NuvraChatNavYardLayoutMode mode, double dx);
// The pane under a position; none on the divider and outside.
std::optional<YardPaneSide> yardSideAt(double x, const YardGeometry &geometry);

// The mode that applies: the local one while there is no navigation value,
// else the chat's own mode, else the app-wide default.
struct YardModes {
    bool hasNav = false;
    NuvraChatNavYardLayoutMode defaultMode = NuvraChatNavYardLayoutMode::both;
    std::optional<NuvraChatNavYardLayoutMode> chatMode;
    NuvraChatNavYardLayoutMode localMode = NuvraChatNavYardLayoutMode::both;
};
NuvraChatNavYardLayoutMode effectiveYardMode(const YardModes &modes);

// A double tap gives the tapped pane the whole yard; another one anywhere
// brings both panes back.
NuvraChatNavYardLayoutMode modeAfterDoubleTap(NuvraChatNavYardLayoutMode current, YardPaneSide side);

// Tells double taps on the yard's panes from single taps, from the raw
// pointer events of the whole yard (the panes' controls still get them).
class YardDoubleTapDetector
{
public:
    // Only a press of the primary button alone counts.
    void pointerDown(int pointerId, const QPointF &position, bool primaryButtonOnly);
    void pointerCancel(int pointerId);
    // The side of a double tap ending with this release, if it is one.
    std::optional<YardPaneSide> pointerUp(int pointerId, const QPointF &position, qint64 timeMs,
                                          const YardGeometry &geometry);
    void clearLastTap() { m_lastTap.reset(); }
    void clearActivePointer() { m_active.reset(); }

private:
    struct Press {
        int pointer = 0;
        QPointF position;
    };
    struct Tap {
        qint64 timeMs = 0;
        QPointF position;
        YardPaneSide side = YardPaneSide::timeline;
    };
    std::optional<Press> m_active;
    std::optional<Tap> m_lastTap;
};

// How the divider's grip looks.
struct YardGripLook {
    enum class Tint { primaryStrong, primary, onSurfaceVariant, outlineVariant };
    Tint tint = Tint::outlineVariant;
    double opacity = 0.78;
    double dotSize = 3.5;
    double dotGap = 2.4; // above and below each dot
    double columnHeight = 48;

    bool operator==(const YardGripLook &) const = default;
};
YardGripLook yardGripLook(bool dragging, bool selectedChatPinned, bool setupAvailable);
// The grip's tooltip and accessible name.
QString yardGripLabel(bool setupAvailable);
inline const QString kYardGripHint = QStringLiteral("Drag horizontally to resize panes");

} // namespace nuvra_chat
