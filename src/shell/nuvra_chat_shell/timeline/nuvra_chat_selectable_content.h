#pragma once

#include <QPointF>

#include <optional>

namespace nuvra_chat
{

// Message text stays selectable everywhere, and a tap outside the messages
// drops every selection: each area that can hold a selection registers here
// while it exists, and the window clears them all at once.
class SelectableContent
{
public:
    virtual ~SelectableContent() = default;
    virtual bool hasSelection() const = 0;
    virtual void clearSelection() = 0;
    // Whether a press at this point (in the area's own coordinates) lands
    // on text: a double click there selects a word.
    virtual bool holdsTextAt(const QPointF &) const { return false; }
};

class SelectableContentRegistry
{
public:
    static void add(SelectableContent *area);
    static void remove(SelectableContent *area);
    // Clears the selection of every registered area but the one given.
    static void clearAll(const SelectableContent *except = nullptr);
    static int count();
};

// Tells a click from the end of a drag or a long press: a press of the
// primary pointer released within 450 ms after moving at most 18 px.
// Only one pointer is followed; a second press takes over.
class TapTracker
{
public:
    enum class PointerKind { Mouse, Touch, Stylus };

    static constexpr double kMaxMove = 18;
    static constexpr qint64 kMaxMillis = 450;

    void press(int pointerId, PointerKind kind, Qt::MouseButtons buttons, const QPointF &position, qint64 timeMs);
    void move(int pointerId, const QPointF &position);
    // Whether the release ends a click; the press is forgotten either way.
    bool release(int pointerId, qint64 timeMs);
    void cancel(int pointerId);
    bool isTracking() const { return m_pointer.has_value(); }

private:
    void forget();

    std::optional<int> m_pointer;
    std::optional<QPointF> m_downPosition;
    std::optional<qint64> m_downTime;
    bool m_moved = false;
};

} // namespace nuvra_chat
