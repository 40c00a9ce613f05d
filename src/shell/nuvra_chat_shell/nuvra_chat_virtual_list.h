#pragma once

#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QMargins>
#include <QString>

#include <unordered_map>
#include <vector>

namespace nuvra_chat
{

// What a virtual list asks of the screen that fills it. Rows are numbered
// from the list's start edge (row 0 sits at the start edge). Heights come
// from pure layout functions; the list asks for them only for rows near the
// viewport and keeps each answer per row key, revision and width.
class NuvraChatVirtualListDelegate
{
public:
    virtual ~NuvraChatVirtualListDelegate() = default;

    virtual int rowCount() const = 0;
    // A stable identity: when the rows change, the row under the reading
    // position is found again by its key.
    virtual QString rowKey(int row) const = 0;
    // Changes whenever the row's height or content may have changed.
    virtual quint64 rowRevision(int row) const = 0;
    // A cheap guess for rows that were never laid out.
    virtual int estimatedRowHeight(int row, int width) const = 0;
    // The exact height at this width.
    virtual int rowHeight(int row, int width) = 0;
    // Widgets are pooled per kind; a row is only bound to a widget of its kind.
    virtual int rowKind(int row) const
    {
        Q_UNUSED(row);
        return 0;
    }
    virtual QWidget *createRowWidget(int kind, QWidget *parent) = 0;
    // Shows the row in the widget, which the list then sizes to the row's
    // height and the given width.
    virtual void bindRowWidget(QWidget *widget, int row, int width) = 0;
    // The widget goes back to the pool.
    virtual void releaseRowWidget(QWidget *widget) { Q_UNUSED(widget); }
};

// A scrolling list of any length that keeps live widgets only for the rows
// within the viewport and a cache extent around it, drawn from a pool. The
// reading position is kept as a row key and the distance into that row, so
// rows that arrive, leave or change size elsewhere never move what is shown;
// at the start edge the list stays at the start edge, so a newly arrived
// first row shows. With the bottom start edge (the timeline) row 0 sits at
// the bottom and offsets count from the bottom.
class NuvraChatVirtualList : public QAbstractScrollArea
{
    Q_OBJECT

public:
    enum class StartEdge { Top, Bottom };
    // Where a row lands when scrolled to: its start-side edge at the
    // viewport's start edge, centred, or its far edge at the far edge.
    enum class RowPlacement { AtStart, Centered, AtEnd };

    explicit NuvraChatVirtualList(QWidget *parent = nullptr);
    ~NuvraChatVirtualList() override;

    // Not owned; set it before the first reloadRows.
    void setDelegate(NuvraChatVirtualListDelegate *delegate);
    void setStartEdge(StartEdge edge);
    StartEdge startEdge() const { return m_startEdge; }
    // Where content shorter than the viewport sits: at the start edge
    // (default) or centred (Qt::AlignVCenter).
    void setShortContentAlignment(Qt::Alignment alignment);
    void setContentMargins(const QMargins &margins);
    void setCacheExtent(int pixels);
    int cacheExtent() const { return m_cacheExtent; }

    // The delegate's rows changed in any way (added, removed, reordered,
    // restyled). Live rows are re-checked by revision and kept by key.
    void reloadRows();

    // Pixels from the start edge: 0 shows the start edge.
    int offset() const { return m_offset; }
    int maxOffset() const;
    void setOffset(int offset);
    // Positive pixels move away from the start edge.
    void scrollBy(int pixels);
    void scrollToRow(int row, RowPlacement placement = RowPlacement::Centered);

    // The live widget of a row, or nullptr when the row has none.
    QWidget *rowWidget(int row) const;
    QList<int> liveRows() const;
    // In viewport coordinates; empty for a row without a live widget.
    QRect rowGeometry(int row) const;
    // The sum of every row's height as currently known (exact near the
    // viewport, estimated elsewhere), with the margins.
    qint64 contentHeight() const;
    // The ring over the whole list shows only while `when` answers true (a
    // list that rings its current row instead); ask again with
    // refreshFocusRing() when the answer may have changed.
    void setFocusRingWhen(std::function<bool()> when);
    void refreshFocusRing();
    // How many widgets exist, live and pooled (to see that the pool bounds them).
    int createdWidgetCount() const { return m_createdWidgets; }

signals:
    // After every layout pass that moved the offset or changed the extent.
    void offsetChanged(int offset, int maxOffset);

protected:
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    // Shows that the list has the keyboard.
    KeyboardFocusRing *m_focusRing = nullptr;

    // Sums of row heights in O(log n): positions of 20,000 rows stay cheap
    // while single heights change from estimates to measured values.
    class HeightTree
    {
    public:
        void reset(const std::vector<int> &heights);
        void set(int row, int height);
        int height(int row) const { return m_heights[size_t(row)]; }
        qint64 prefix(int row) const; // sum of rows [0, row)
        qint64 total() const { return prefix(int(m_heights.size())); }
        // The row that holds the position (0 <= position < total).
        int rowAt(qint64 position) const;
        int size() const { return int(m_heights.size()); }

    private:
        std::vector<int> m_heights;
        std::vector<qint64> m_tree;
    };

    struct RowState {
        quint64 revision = 0;
        int width = -1; // -1: an estimate
        quint32 checkedGeneration = 0;
    };
    struct CachedHeight {
        quint64 revision = 0;
        int width = -1;
        int height = 0;
    };
    struct LiveRow {
        QWidget *widget = nullptr;
        int kind = 0;
        int row = -1;
        quint64 revision = 0;
        int width = -1;
        quint32 seenPass = 0;
    };

    int contentWidth() const;
    int viewportHeight() const;
    // Makes the row's height exact for the current width and revision.
    void ensureMeasured(int row);
    qint64 rowStart(int row) const; // content position of the row's start-side edge
    void setAnchorFromOffset(qint64 offset);
    qint64 offsetFromAnchor() const;
    void layoutRows();
    void placeLiveRows();
    void updateScrollBar();
    QWidget *acquireWidget(int kind);
    void releaseLive(LiveRow &live);
    int shortContentShift() const;

    NuvraChatVirtualListDelegate *m_delegate = nullptr;
    StartEdge m_startEdge = StartEdge::Top;
    Qt::Alignment m_shortAlignment;
    QMargins m_margins;
    int m_cacheExtent = 900;

    HeightTree m_tree;
    std::vector<RowState> m_rows;
    std::vector<QString> m_keys;
    // Qt's hash is several times slower than the standard one at the
    // thousands of entries a long conversation brings.
    std::unordered_map<QString, CachedHeight> m_heightCache;
    quint32 m_generation = 1;
    quint32 m_pass = 0;

    // The reading position: the row under the viewport's start edge and how
    // far into it the edge lies. Stuck at the start edge when m_atStart.
    QString m_anchorKey;
    int m_anchorRow = 0;
    qint64 m_anchorDelta = 0;
    bool m_atStart = true;
    int m_offset = 0;
    int m_lastEmittedOffset = -1;
    int m_lastEmittedMax = -1;

    QHash<QString, LiveRow> m_live;
    QHash<int, QList<QWidget *>> m_pool;
    int m_createdWidgets = 0;
    bool m_inLayout = false;
    bool m_settingScrollBar = false;
};

} // namespace nuvra_chat
