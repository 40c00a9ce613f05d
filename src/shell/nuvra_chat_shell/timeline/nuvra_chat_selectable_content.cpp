/*
 * Keeps the set of areas that can hold a text selection, and follows one pointer to tell a click
 * from a drag or a long press. The registry stores bare pointers and owns nothing, so an area has
 * to be removed before it is destroyed. A TapTracker expects press, then moves, then release or
 * cancel, and ignores the moves and releases of other pointers.
 */
#include "nuvra_chat_selectable_content.h"

#include <QLineF>
#include <QSet>

namespace nuvra_chat
{

namespace
{

QSet<SelectableContent *> &areas()
{
    static QSet<SelectableContent *> registered;
    return registered;
}

} // namespace

void SelectableContentRegistry::add(SelectableContent *area)
{
    areas().insert(area);
}

void SelectableContentRegistry::remove(SelectableContent *area)
{
    areas().remove(area);
}

void SelectableContentRegistry::clearAll(const SelectableContent *except)
{
    // Clearing may not add or remove areas, but a copy keeps the walk safe if it does.
    const QSet<SelectableContent *> current = areas();
    for (SelectableContent *area : current) {
        if (area != except && area->hasSelection())
            area->clearSelection();
    }
}

int SelectableContentRegistry::count()
{
    return int(areas().size());
}

void TapTracker::press(int pointerId, PointerKind kind, Qt::MouseButtons buttons, const QPointF &position,
                       qint64 timeMs)
{
    // A mouse must hold the left button alone, while touch and stylus may also report no button.
    // Any other press ends the tracking of an earlier one.
    const bool primary =
        kind == PointerKind::Mouse ? buttons == Qt::LeftButton : (buttons == Qt::NoButton || buttons == Qt::LeftButton);
    if (!primary) {
        forget();
        return;
    }
    m_pointer = pointerId;
    m_downPosition = position;
    m_downTime = timeMs;
    m_moved = false;
}

void TapTracker::move(int pointerId, const QPointF &position)
{
    if (m_pointer != pointerId || !m_downPosition)
        return;
    // The distance is measured straight from the press point, and once it is exceeded, coming back
    // does not make the press a click again.
    if (QLineF(*m_downPosition, position).length() > kMaxMove)
        m_moved = true;
}

bool TapTracker::release(int pointerId, qint64 timeMs)
{
    if (m_pointer != pointerId)
        return false;
    // Judged before forget() clears the values it reads; exactly 450 ms still counts.
    const bool click = !m_moved && m_downTime && timeMs - *m_downTime <= kMaxMillis;
    forget();
    return click;
}

void TapTracker::cancel(int pointerId)
{
    if (m_pointer == pointerId)
        forget();
}

void TapTracker::forget()
{
    m_pointer.reset();
    m_downPosition.reset();
    m_downTime.reset();
    m_moved = false;
}

} // namespace nuvra_chat
