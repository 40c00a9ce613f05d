/*
 * Scrolls a long list of rows of differing heights while keeping widgets just for the rows near
 * the viewport. Heights, estimated or measured, sit in a prefix-sum tree that maps rows to
 * positions and back. The reading position is held as an anchor (row, key and distance from its
 * start), from which the pixel offset is derived, so height changes elsewhere do not move what is
 * being read. Scrolling, resizing and reloadRows() all end in layoutRows(), which measures, binds,
 * recycles and places widgets. Offsets count from the start edge, which may be the top or the
 * bottom.
 */
#include "nuvra_chat_virtual_list.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// Rows are re-measured around the reading position until nothing moves;
// more than a few rounds only happens when estimates are far off, and the
// next pass finishes the job.
constexpr int kMaxLayoutRounds = 4;
// Pixels per wheel notch.
constexpr int kWheelStep = 60;

} // namespace

// Builds a Fenwick tree in linear time: entry i, counted from 1, holds the sum of the heights in
// the block that ends at row i - 1. Each entry is complete when the loop reaches it and is then
// added to its parent once. Heights 10, 20, 30, 40 give the entries 10, 30, 30, 100.
void NuvraChatVirtualList::HeightTree::reset(const std::vector<int> &heights)
{
    m_heights = heights;
    m_tree.assign(heights.size() + 1, 0);
    for (size_t i = 0; i < heights.size(); ++i) {
        m_tree[i + 1] += heights[i];
        // The and-expression isolates the lowest set bit, which is the size of the entry's block;
        // adding it gives the parent. Entry 6 has lowest bit 2, so its parent is 8.
        const size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
        if (parent <= heights.size())
            m_tree[parent] += m_tree[i + 1];
    }
}

// The row must exist. Only the difference is added, to the entries whose block covers the row, so
// one measurement costs logarithmic time instead of a rebuild.
void NuvraChatVirtualList::HeightTree::set(int row, int height)
{
    const qint64 change = qint64(height) - m_heights[size_t(row)];
    if (change == 0)
        return;
    m_heights[size_t(row)] = height;
    for (size_t i = size_t(row) + 1; i < m_tree.size(); i += i & (~i + 1))
        m_tree[i] += change;
}

// Sums the heights before the row, not its own, so prefix(0) is 0 and the row count itself is a
// valid argument. With heights 10, 20, 30, 40, prefix(3) adds entries 3 and 2: 30 + 30 = 60.
qint64 NuvraChatVirtualList::HeightTree::prefix(int row) const
{
    qint64 sum = 0;
    for (size_t i = size_t(row); i > 0; i -= i & (~i + 1))
        sum += m_tree[i];
    return sum;
}

int NuvraChatVirtualList::HeightTree::rowAt(qint64 position) const
{
    // Descends the tree: the largest row whose start lies at or before the position.
    size_t index = 0;
    size_t step = 1;
    while (step * 2 <= m_heights.size())
        step *= 2;
    qint64 remaining = position;
    // With heights 10, 20, 30, 40 and position 35: step 4 fails (100 > 35), step 2 fits (30) and
    // leaves 5, step 1 fails (30 > 5), so the result is row 2, which starts at 30.
    for (; step > 0; step /= 2) {
        const size_t next = index + step;
        if (next <= m_heights.size() && m_tree[next] <= remaining) {
            index = next;
            remaining -= m_tree[next];
        }
    }
    // A position past the end descends to the row count and is brought back to the last row. An
    // empty list gives 0, so callers must check the count themselves.
    return std::clamp(int(index), 0, std::max(0, int(m_heights.size()) - 1));
}

NuvraChatVirtualList::NuvraChatVirtualList(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(kWheelStep / 3);
    // The list takes the keyboard (arrows and page keys scroll it).
    m_focusRing = KeyboardFocusRing::attach(this);
}

NuvraChatVirtualList::~NuvraChatVirtualList() = default;

void NuvraChatVirtualList::setFocusRingWhen(std::function<bool()> when)
{
    m_focusRing->setWhen(std::move(when));
}

void NuvraChatVirtualList::refreshFocusRing()
{
    m_focusRing->refresh();
}

void NuvraChatVirtualList::setDelegate(NuvraChatVirtualListDelegate *delegate)
{
    // Only stores the delegate; its rows are not read until reloadRows() is called.
    m_delegate = delegate;
}

void NuvraChatVirtualList::setStartEdge(StartEdge edge)
{
    m_startEdge = edge;
    layoutRows();
}

void NuvraChatVirtualList::setShortContentAlignment(Qt::Alignment alignment)
{
    m_shortAlignment = alignment;
    layoutRows();
}

void NuvraChatVirtualList::setContentMargins(const QMargins &margins)
{
    m_margins = margins;
    // A new generation makes ensureMeasured() check each row again the next time it is needed, as
    // the margins change the width rows are measured at.
    ++m_generation;
    layoutRows();
}

void NuvraChatVirtualList::setCacheExtent(int pixels)
{
    m_cacheExtent = std::max(0, pixels);
    layoutRows();
}

int NuvraChatVirtualList::contentWidth() const
{
    // At least 1, so that the delegate is not asked to measure at a zero or negative width while
    // the viewport is tiny.
    return std::max(1, viewport()->width() - m_margins.left() - m_margins.right());
}

int NuvraChatVirtualList::viewportHeight() const
{
    return std::max(0, viewport()->height());
}

qint64 NuvraChatVirtualList::contentHeight() const
{
    return qint64(m_margins.top()) + m_tree.total() + m_margins.bottom();
}

int NuvraChatVirtualList::maxOffset() const
{
    return int(std::max<qint64>(0, contentHeight() - viewportHeight()));
}

qint64 NuvraChatVirtualList::rowStart(int row) const
{
    // Positions count from the start edge, so in a list that starts at the bottom the bottom
    // margin comes before row 0.
    const int startMargin = m_startEdge == StartEdge::Top ? m_margins.top() : m_margins.bottom();
    return startMargin + m_tree.prefix(row);
}

// Reads the rows anew from the delegate, carrying over known heights and the reading position by
// row key. The keys identify rows across reloads, so they have to be unique and stable.
void NuvraChatVirtualList::reloadRows()
{
    const int count = m_delegate ? std::max(0, m_delegate->rowCount()) : 0;
    const int width = contentWidth();
    const size_t size = size_t(count);
    std::vector<int> heights(size, 0);
    std::vector<RowState> rows(size);
    std::vector<QString> keys(size);
    // Rows usually keep their order and only shift by the few that arrived:
    // the old row at the same shift is tried before the cache is searched.
    qint64 shift = 0;
    const qint64 oldCount = qint64(m_keys.size());
    for (int row = 0; row < count; ++row) {
        QString key = m_delegate->rowKey(row);
        const qint64 guess = row - shift;
        if (guess >= 0 && guess < oldCount && m_keys[size_t(guess)] == key) {
            heights[size_t(row)] = m_tree.height(int(guess));
            // The height is carried over but its check is not: generation 0 makes ensureMeasured()
            // ask for the revision again. If revision and width still match, the row is not
            // measured a second time.
            rows[size_t(row)] = RowState{m_rows[size_t(guess)].revision, m_rows[size_t(guess)].width, 0};
        } else if (const auto cached = m_heightCache.find(key); cached != m_heightCache.end()) {
            // A height measured before is a far better guess than an
            // estimate, even when the row has changed since; rows near the
            // viewport are checked against their revision before they show.
            heights[size_t(row)] = cached->second.height;
            rows[size_t(row)] = RowState{cached->second.revision, cached->second.width, 0};
            // Learns the new shift from a row found in the cache. After three rows arrive in
            // front, old row 0 is now row 3 and sets the shift to 3; row 4 then matches old row 1
            // at the first try. The search covers at most 128 old rows to bound its cost.
            for (qint64 old = std::max<qint64>(0, guess - 64); old < std::min(oldCount, guess + 64); ++old) {
                if (m_keys[size_t(old)] == key) {
                    shift = row - old;
                    break;
                }
            }
        } else {
            heights[size_t(row)] = std::max(0, m_delegate->estimatedRowHeight(row, width));
        }
        keys[size_t(row)] = std::move(key);
    }
    m_keys = std::move(keys);
    m_rows = std::move(rows);
    m_tree.reset(heights);
    ++m_generation;
    // Heights of rows that left the list are kept in case they return, until the cache outgrows
    // this limit (1400 entries for 100 rows). Then only the keys now in the list stay.
    if (m_heightCache.size() > size_t(4 * count + 1000)) {
        std::unordered_map<QString, CachedHeight> kept;
        for (const QString &key : m_keys) {
            if (const auto cached = m_heightCache.find(key); cached != m_heightCache.end())
                kept.emplace(key, cached->second);
        }
        m_heightCache = std::move(kept);
    }

    // Find the reading position's row again by its key, searching outward
    // from where it was: new rows usually shift it by a few places at most.
    if (!m_atStart && count > 0) {
        int found = -1;
        // The list may have become shorter than the old anchor row, so the search starts inside
        // the new range.
        const int from = std::clamp(m_anchorRow, 0, count - 1);
        for (int distance = 0; distance < count && found < 0; ++distance) {
            if (from + distance < count && m_keys[size_t(from + distance)] == m_anchorKey)
                found = from + distance;
            else if (from - distance >= 0 && m_keys[size_t(from - distance)] == m_anchorKey)
                found = from - distance;
            if (from + distance >= count && from - distance < 0)
                break;
        }
        if (found >= 0) {
            // m_anchorDelta stays as it was, so the row keeps its place on the screen however many
            // rows came in before it.
            m_anchorRow = found;
        } else {
            // The row is gone: keep the place in the list and start at that row's edge.
            m_anchorRow = from;
            m_anchorDelta = 0;
            m_anchorKey = m_keys[size_t(from)];
        }
    } else {
        // A list resting at its start stays there, so rows added at that edge come into view. An
        // empty list is reset here as well.
        m_anchorRow = 0;
        m_anchorDelta = 0;
        m_anchorKey = count > 0 ? m_keys[0] : QString();
    }
    layoutRows();
}

// Turns a pixel offset into an anchor. With a start margin of 8 and heights 10, 20, 30, offset 45
// is position 37 among the rows: row 2, which starts at 38, with a delta of 7.
void NuvraChatVirtualList::setAnchorFromOffset(qint64 offset)
{
    const int count = m_tree.size();
    if (offset <= 0 || count == 0) {
        m_atStart = true;
        m_anchorRow = 0;
        m_anchorDelta = 0;
        m_anchorKey = count > 0 ? m_keys[0] : QString();
        return;
    }
    m_atStart = false;
    const qint64 position = offset - rowStart(0);
    // An offset inside the start margin lies before row 0 and gives it a negative delta: offset 5
    // with a margin of 8 gives -3.
    const int row = position < 0 ? 0 : m_tree.rowAt(position);
    m_anchorRow = row;
    m_anchorDelta = offset - rowStart(row);
    m_anchorKey = m_keys[size_t(row)];
}

// The inverse of setAnchorFromOffset(), worked out from the current heights. If row 0 grows by 40
// while row 2 is the anchor, the offset grows by 40 too and row 2 stays still on the screen.
qint64 NuvraChatVirtualList::offsetFromAnchor() const
{
    if (m_atStart || m_tree.size() == 0)
        return 0;
    return rowStart(std::clamp(m_anchorRow, 0, m_tree.size() - 1)) + m_anchorDelta;
}

// Checks in steps of rising cost: first generation and width, then the delegate's revision, and a
// real measurement only if the revision or width differs. Needs a delegate and a valid row, and
// may change the positions of all later rows.
void NuvraChatVirtualList::ensureMeasured(int row)
{
    RowState &state = m_rows[size_t(row)];
    const int width = contentWidth();
    if (state.checkedGeneration == m_generation && state.width == width)
        return;
    const quint64 revision = m_delegate->rowRevision(row);
    if (state.width != width || state.revision != revision) {
        const int height = std::max(0, m_delegate->rowHeight(row, width));
        m_tree.set(row, height);
        m_heightCache.insert_or_assign(m_keys[size_t(row)], CachedHeight{revision, width, height});
    }
    state = RowState{revision, width, m_generation};
}

void NuvraChatVirtualList::layoutRows()
{
    // Measuring, binding and placing widgets can lead back here while m_live is being changed, so
    // a nested call returns at once.
    if (m_inLayout)
        return;
    m_inLayout = true;
    ++m_pass;
    const int count = m_tree.size();
    const qint64 viewHeight = viewportHeight();

    if (m_delegate && count > 0) {
        for (int round = 0; round < kMaxLayoutRounds; ++round) {
            const qint64 before = offsetFromAnchor();
            const qint64 treeBefore = m_tree.total();
            // rowAt() counts from row 0, so the start margin is taken off here; the end is
            // compared with rowStart(), which includes the margin, so there it stays in. With
            // offset 500, cache extent 200 and margin 8, the search starts at 292.
            const qint64 from = std::max<qint64>(0, before - m_cacheExtent - rowStart(0));
            const qint64 to = before + viewHeight + m_cacheExtent;
            m_anchorRow = std::clamp(m_anchorRow, 0, count - 1);
            ensureMeasured(m_anchorRow);
            // rowStart() is read afresh for each row because measuring shifts the rows that
            // follow: when rows turn out shorter than estimated, more of them fit before the end
            // and are measured in the same round.
            for (int row = m_tree.rowAt(from); row < count && rowStart(row) < to; ++row)
                ensureMeasured(row);
            // Keep the offset inside the content; at the far end the last
            // row's measured height decides where the end is.
            const qint64 after = offsetFromAnchor();
            if (after > maxOffset())
                setAnchorFromOffset(maxOffset());
            else if (after < 0)
                setAnchorFromOffset(0);
            // A round that changed neither the offset nor the total height has settled, and
            // another would give the same result.
            if (offsetFromAnchor() == before && m_tree.total() == treeBefore)
                break;
        }
    }
    m_offset = int(offsetFromAnchor());

    // Live widgets for the rows within the cache extent.
    if (m_delegate && count > 0) {
        const int width = contentWidth();
        const qint64 from = std::max<qint64>(0, m_offset - m_cacheExtent - rowStart(0));
        const qint64 to = m_offset + viewHeight + m_cacheExtent;
        for (int row = m_tree.rowAt(from); row < count && rowStart(row) < to; ++row) {
            // Covers rows that enter the range when the rounds above stopped at their limit, so no
            // widget is bound to a row whose height is unchecked.
            ensureMeasured(row);
            const RowState &state = m_rows[size_t(row)];
            // Live widgets are found by row key, not index, so a widget stays with its row when
            // new rows shift it.
            LiveRow &live = m_live[m_keys[size_t(row)]];
            const int kind = m_delegate->rowKind(row);
            if (live.widget && live.kind != kind)
                releaseLive(live);
            if (!live.widget) {
                live.widget = acquireWidget(kind);
                live.kind = kind;
                // No content width is ever -1, so a widget fresh from the pool is bound below even
                // if the revision happens to match.
                live.width = -1;
            }
            // A changed index also calls for binding, since the delegate is handed the row number.
            if (live.revision != state.revision || live.width != width || live.row != row) {
                m_delegate->bindRowWidget(live.widget, row, width);
                live.revision = state.revision;
                live.width = width;
            }
            live.row = row;
            live.seenPass = m_pass;
        }
    }
    // Rows not visited in this pass give their widgets back. This comes after the binding loop, so
    // those widgets serve the next layout, and before the placing, which expects each entry to
    // have a widget and a valid row.
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (it->seenPass != m_pass) {
            releaseLive(*it);
            it = m_live.erase(it);
        } else {
            ++it;
        }
    }
    placeLiveRows();
    updateScrollBar();
    // Cleared before the signal, so a listener that scrolls in response gets a full layout. The
    // emitted values are stored first to keep such a nested layout from reporting them again.
    m_inLayout = false;

    const int max = maxOffset();
    if (m_offset != m_lastEmittedOffset || max != m_lastEmittedMax) {
        m_lastEmittedOffset = m_offset;
        m_lastEmittedMax = max;
        emit offsetChanged(m_offset, max);
    }
}

int NuvraChatVirtualList::shortContentShift() const
{
    const qint64 spare = viewportHeight() - contentHeight();
    if (spare <= 0 || !(m_shortAlignment & Qt::AlignVCenter))
        return 0;
    // Half the spare height on each side: content of 400 in a viewport of 600 moves by 100.
    // Without vertical centring short content rests at the start edge.
    return int(spare / 2);
}

void NuvraChatVirtualList::placeLiveRows()
{
    const int width = contentWidth();
    const qint64 viewHeight = viewportHeight();
    const int shift = shortContentShift();
    for (LiveRow &live : m_live) {
        const qint64 start = rowStart(live.row);
        const int height = m_tree.height(live.row);
        qint64 y = 0;
        if (m_startEdge == StartEdge::Top)
            y = start - m_offset + shift;
        else
            y = viewHeight - (start + height - m_offset) - shift;
        // Clamped while still 64-bit, so that a far-off position does not overflow the int
        // coordinate.
        const QRect geometry(m_margins.left(), int(std::clamp<qint64>(y, -1'000'000, 1'000'000)), width, height);
        if (live.widget->geometry() != geometry)
            live.widget->setGeometry(geometry);
        if (!live.widget->isVisible())
            live.widget->show();
    }
}

void NuvraChatVirtualList::updateScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    const int max = maxOffset();
    // Setting the range or value makes the scroll area call scrollContentsBy(). The flag keeps
    // that from being taken for a scroll by the user, which would replace the anchor in the middle
    // of a layout.
    m_settingScrollBar = true;
    bar->setRange(0, max);
    bar->setPageStep(std::max(1, viewportHeight()));
    // The bar counts from the top, so a bottom start is mirrored: with a maximum of 1000, offset
    // 100 puts the bar at 900.
    bar->setValue(m_startEdge == StartEdge::Top ? m_offset : max - m_offset);
    m_settingScrollBar = false;
}

QWidget *NuvraChatVirtualList::acquireWidget(int kind)
{
    QList<QWidget *> &free = m_pool[kind];
    if (!free.isEmpty())
        return free.takeLast();
    ++m_createdWidgets;
    return m_delegate->createRowWidget(kind, viewport());
}

// Hides the widget, lets the delegate detach from it, then pools it under its kind. The entry
// stays in m_live, so the caller must either erase it or give it a new widget.
void NuvraChatVirtualList::releaseLive(LiveRow &live)
{
    if (!live.widget)
        return;
    live.widget->hide();
    if (m_delegate)
        m_delegate->releaseRowWidget(live.widget);
    m_pool[live.kind].append(live.widget);
    live.widget = nullptr;
    live.row = -1;
    live.width = -1;
}

void NuvraChatVirtualList::setOffset(int offset)
{
    // Clamped to the content as known now; if measuring changes the heights, layoutRows() corrects
    // the offset again.
    setAnchorFromOffset(std::clamp(offset, 0, maxOffset()));
    layoutRows();
}

void NuvraChatVirtualList::scrollBy(int pixels)
{
    setOffset(m_offset + pixels);
}

void NuvraChatVirtualList::scrollToRow(int row, RowPlacement placement)
{
    if (row < 0 || row >= m_tree.size())
        return;
    // Measured first, because the delta below is derived from the row's real height.
    ensureMeasured(row);
    const qint64 height = m_tree.height(row);
    const qint64 viewHeight = viewportHeight();
    qint64 delta = 0;
    // A negative delta starts the view before the row. For a row of 100 in a viewport of 600,
    // centring gives 50 - 300 = -250 and AtEnd gives 100 - 600 = -500; otherwise 0 puts the row at
    // the start edge.
    if (placement == RowPlacement::Centered)
        delta = height / 2 - viewHeight / 2;
    else if (placement == RowPlacement::AtEnd)
        delta = height - viewHeight;
    // Anchored on the row itself while the layout measures the rows around
    // it: anchored on the row under the start edge, rows between the two
    // that were only guessed would push the row, once measured, out of
    // sight (at the far end, half under the edge). The layout keeps the
    // offset within the measured content.
    m_atStart = false;
    m_anchorRow = row;
    m_anchorKey = m_keys[size_t(row)];
    m_anchorDelta = delta;
    layoutRows();
    // Moves the anchor to the row now under the start edge, and marks the list as at its start
    // again if the offset came out as 0.
    setAnchorFromOffset(m_offset);
}

QWidget *NuvraChatVirtualList::rowWidget(int row) const
{
    if (row < 0 || row >= int(m_keys.size()))
        return nullptr;
    // A row outside the cache extent has no live entry, so callers must expect null even for a
    // valid row.
    const auto it = m_live.constFind(m_keys[size_t(row)]);
    return it == m_live.cend() ? nullptr : it->widget;
}

QList<int> NuvraChatVirtualList::liveRows() const
{
    QList<int> rows;
    for (const LiveRow &live : m_live)
        rows.append(live.row);
    // The hash has no useful order, so the rows are sorted for the caller.
    std::sort(rows.begin(), rows.end());
    return rows;
}

QRect NuvraChatVirtualList::rowGeometry(int row) const
{
    const QWidget *widget = rowWidget(row);
    return widget ? widget->geometry() : QRect();
}

void NuvraChatVirtualList::scrollContentsBy(int dx, int dy)
{
    Q_UNUSED(dx);
    Q_UNUSED(dy);
    if (m_settingScrollBar)
        return;
    // The deltas are ignored because rows are placed from the absolute value, mirrored back for a
    // list that starts at the bottom.
    const int value = verticalScrollBar()->value();
    setOffset(m_startEdge == StartEdge::Top ? value : maxOffset() - value);
}

bool NuvraChatVirtualList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        int pixels = wheel->pixelDelta().y();
        // Devices without pixel deltas report 120 per notch, which makes 60 px. Multiplying before
        // dividing keeps finer steps: 30 gives 15 px.
        if (pixels == 0)
            pixels = wheel->angleDelta().y() * kWheelStep / 120;
        // Turning the wheel up moves towards the top of the screen.
        scrollBy(m_startEdge == StartEdge::Top ? -pixels : pixels);
        // Accepted even at either end of the list, so the wheel does not go on to scroll a parent.
        wheel->accept();
        return true;
    }
    if (event->type() == QEvent::Resize) {
        // The viewport also narrows when the scroll bar appears, so sizes
        // are followed here rather than in the scroll area's own resize.
        const auto *resize = static_cast<QResizeEvent *>(event);
        // Row heights depend on the width, so a change in height alone leaves the measurements
        // valid.
        if (resize->oldSize().width() != resize->size().width())
            ++m_generation;
        const bool handled = QAbstractScrollArea::viewportEvent(event);
        layoutRows();
        return handled;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace nuvra_chat
