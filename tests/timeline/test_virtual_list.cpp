#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "support/nuvra_chat_screen_support.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

using namespace nuvra_chat;

namespace
{

// A painted row: its key and a band colour, so the PNGs show the order.
class BandWidget : public QWidget
{
public:
    using QWidget::QWidget;
    QString label;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect().adjusted(0, 1, 0, -1), QColor::fromHsv((label.size() * 47) % 360, 60, 235));
        painter.drawText(rect(), Qt::AlignCenter, label);
    }
};

struct TestRow {
    QString key;
    int height = 50;
    quint64 revision = 1;
};

class TestDelegate : public NuvraChatVirtualListDelegate
{
public:
    QList<TestRow> rows;
    int estimate = 50;
    // When set, a row's height follows the width it is laid out at.
    std::function<int(const TestRow &, int)> heightAtWidth;
    QList<int> measuredWidths;
    int binds = 0;

    int rowCount() const override { return int(rows.size()); }
    QString rowKey(int row) const override { return rows[row].key; }
    quint64 rowRevision(int row) const override { return rows[row].revision; }
    int estimatedRowHeight(int, int) const override { return estimate; }
    int rowHeight(int row, int width) override
    {
        measuredWidths.append(width);
        return heightAtWidth ? heightAtWidth(rows[row], width) : rows[row].height;
    }
    QWidget *createRowWidget(int, QWidget *parent) override { return new BandWidget(parent); }
    void bindRowWidget(QWidget *widget, int row, int) override
    {
        ++binds;
        static_cast<BandWidget *>(widget)->label = rows[row].key;
        widget->update();
    }
};

QList<TestRow> makeRows(int count, int height = 50, const QString &prefix = QStringLiteral("r"))
{
    QList<TestRow> rows;
    for (int i = 0; i < count; ++i)
        rows.append({prefix + QString::number(i), height, 1});
    return rows;
}

class VirtualListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        list.setDelegate(&delegate);
        list.setStartEdge(NuvraChatVirtualList::StartEdge::Bottom);
        list.setCacheExtent(300);
        list.resize(320, 400);
        list.show();
    }

    // Where the row with this key is drawn, in viewport coordinates.
    QRect geometryOf(const QString &key) const
    {
        for (int row = 0; row < delegate.rows.size(); ++row) {
            if (delegate.rows[row].key == key)
                return list.rowGeometry(row);
        }
        return {};
    }

    QString keyAtViewportTop() const
    {
        for (int row : list.liveRows()) {
            const QRect r = list.rowGeometry(row);
            if (r.top() <= 0 && r.bottom() >= 0)
                return delegate.rows[row].key;
        }
        return {};
    }

    TestDelegate delegate;
    NuvraChatVirtualList list;
};

} // namespace

TEST_F(VirtualListTest, OpensAtTheBottomWithWidgetsOnlyNearTheViewport)
{
    delegate.rows = makeRows(1000);
    list.reloadRows();
    const int viewHeight = list.viewport()->height();

    EXPECT_EQ(list.offset(), 0);
    EXPECT_EQ(list.rowGeometry(0).bottom(), viewHeight - 1) << "row 0 sits at the bottom edge";
    EXPECT_LT(list.rowGeometry(1).bottom(), list.rowGeometry(0).top());
    // 400 px of viewport and 300 px of cache extent beyond it: 14 rows of 50 px.
    EXPECT_EQ(list.liveRows().size(), (viewHeight + 300 + 49) / 50);
    EXPECT_EQ(list.maxOffset(), 1000 * 50 - viewHeight);
    nuvra_chat::testing::saveScreen(&list, QStringLiteral("virtual_list_bottom_start"));

    // Scrolling far keeps the number of widgets bounded: they come from the pool.
    for (int step = 0; step < 200; ++step)
        list.scrollBy(97);
    EXPECT_EQ(list.offset(), 200 * 97);
    EXPECT_LE(list.createdWidgetCount(), (viewHeight + 2 * 300) / 50 + 3);
    const QList<int> live = list.liveRows();
    EXPECT_EQ(live.first(), (list.offset() - 300) / 50);
    EXPECT_EQ(live.last(), (list.offset() + viewHeight + 300 - 1) / 50);
    nuvra_chat::testing::saveScreen(&list, QStringLiteral("virtual_list_scrolled"));
}

TEST_F(VirtualListTest, NewFirstRowsShowAtTheStartEdgeButNeverMoveAScrolledView)
{
    delegate.rows = makeRows(100);
    list.reloadRows();

    // At the start edge a new first row shows there.
    delegate.rows.prepend({QStringLiteral("new0"), 80, 1});
    list.reloadRows();
    EXPECT_EQ(list.offset(), 0);
    EXPECT_EQ(geometryOf(QStringLiteral("new0")).bottom(), list.viewport()->height() - 1);

    // Scrolled up, what the user reads stays where it is.
    list.setOffset(1234);
    const QString reading = keyAtViewportTop();
    const QRect before = geometryOf(reading);
    ASSERT_FALSE(reading.isEmpty());
    delegate.rows.prepend({QStringLiteral("new1"), 70, 1});
    delegate.rows.prepend({QStringLiteral("new2"), 90, 1});
    list.reloadRows();
    EXPECT_EQ(geometryOf(reading), before);
    // Rows far from the view count with their estimate until they come near.
    EXPECT_EQ(list.offset(), 1234 + 2 * delegate.estimate);

    // Older rows loaded at the far end do not move it either.
    delegate.rows += makeRows(50, 50, QStringLiteral("old"));
    list.reloadRows();
    EXPECT_EQ(geometryOf(reading), before);

    // A removed row near the view, or a row that grew, below the reading
    // position shifts the offset, not the view.
    delegate.rows.removeAt(1);
    delegate.rows[0].height = 200;
    delegate.rows[0].revision = 2;
    list.reloadRows();
    EXPECT_EQ(geometryOf(reading), before);
    nuvra_chat::testing::saveScreen(&list, QStringLiteral("virtual_list_kept_position"));
}

TEST_F(VirtualListTest, EstimatesGiveWayToMeasuredHeightsWithoutAJump)
{
    delegate.rows = makeRows(2000, 64);
    delegate.estimate = 20;
    list.reloadRows();
    // Far rows are guessed, near rows are measured.
    EXPECT_EQ(list.contentHeight(), qint64(list.liveRows().size()) * 64 + qint64(2000 - list.liveRows().size()) * 20);

    list.setOffset(20000);
    const QString reading = keyAtViewportTop();
    const QRect before = geometryOf(reading);
    // Scrolling a little towards the start measures rows there; the rows in
    // view move exactly by the scrolled distance.
    list.scrollBy(-200);
    EXPECT_EQ(geometryOf(reading).translated(0, 200), before);
    list.scrollBy(200);
    EXPECT_EQ(geometryOf(reading), before);
}

TEST_F(VirtualListTest, ShortContentSitsAtTheStartEdgeOrInTheMiddle)
{
    delegate.rows = makeRows(3, 40);
    list.reloadRows();
    const int viewHeight = list.viewport()->height();
    EXPECT_EQ(list.rowGeometry(0).bottom(), viewHeight - 1);
    EXPECT_EQ(list.maxOffset(), 0);

    list.setStartEdge(NuvraChatVirtualList::StartEdge::Top);
    list.setShortContentAlignment(Qt::AlignVCenter);
    EXPECT_EQ(list.rowGeometry(0).top(), (viewHeight - 120) / 2);
    EXPECT_EQ(list.rowGeometry(2).bottom(), (viewHeight - 120) / 2 + 119);
    nuvra_chat::testing::saveScreen(&list, QStringLiteral("virtual_list_short_centered"));
}

TEST_F(VirtualListTest, FollowsWidthAndRevisions)
{
    delegate.rows = makeRows(30);
    delegate.heightAtWidth = [](const TestRow &, int width) { return 12000 / width; };
    list.setContentMargins(QMargins(12, 12, 12, 12));
    list.reloadRows();
    const int width = list.viewport()->width() - 24;
    EXPECT_EQ(list.rowGeometry(0).height(), 12000 / width);
    EXPECT_EQ(list.rowGeometry(0).left(), 12);
    EXPECT_EQ(list.rowGeometry(0).bottom(), list.viewport()->height() - 13);

    list.resize(220, 400);
    const int narrow = list.viewport()->width() - 24;
    EXPECT_EQ(delegate.measuredWidths.last(), narrow);
    EXPECT_EQ(list.rowGeometry(0).height(), 12000 / narrow);
    EXPECT_EQ(list.rowGeometry(0).width(), narrow);

    // Only a changed revision is bound and measured again.
    const int binds = delegate.binds;
    const qsizetype measured = delegate.measuredWidths.size();
    list.reloadRows();
    EXPECT_EQ(delegate.binds, binds);
    EXPECT_EQ(delegate.measuredWidths.size(), measured);
    delegate.rows[0].revision = 7;
    list.reloadRows();
    EXPECT_EQ(delegate.binds, binds + 1);
    EXPECT_EQ(delegate.measuredWidths.size(), measured + 1);
}

TEST_F(VirtualListTest, WheelAndScrollToRow)
{
    delegate.rows = makeRows(200);
    list.reloadRows();

    // Turning the wheel up moves towards older rows, away from the bottom start edge.
    const QPointF at(10, 10);
    QWheelEvent up(at, list.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(list.viewport(), &up);
    EXPECT_EQ(list.offset(), 60);
    QWheelEvent down(at, list.viewport()->mapToGlobal(at), QPoint(0, -30), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list.viewport(), &down);
    EXPECT_EQ(list.offset(), 30);

    list.scrollToRow(100, NuvraChatVirtualList::RowPlacement::Centered);
    const QRect centred = list.rowGeometry(100);
    EXPECT_EQ(centred.center().y(), list.viewport()->height() / 2 - 1 + (list.viewport()->height() % 2));
    list.scrollToRow(0, NuvraChatVirtualList::RowPlacement::AtStart);
    EXPECT_EQ(list.offset(), 0);
}

// Home and End in a list whose far rows were never laid out (their heights
// are still guesses that fall short, as two-line names do): the row scrolled
// to lies wholly in sight, and at either end the list rests at that end.
TEST_F(VirtualListTest, ScrollToAFarRowShowsItWholeAfterTheGuessesAreMeasured)
{
    using Placement = NuvraChatVirtualList::RowPlacement;
    for (const Placement placement : {Placement::Centered, Placement::AtStart, Placement::AtEnd}) {
        SCOPED_TRACE(int(placement));
        delegate.rows = makeRows(60, 90);
        delegate.estimate = 50;
        list.reloadRows();
        QScrollBar *bar = list.verticalScrollBar();
        const QRect viewport = list.viewport()->rect();
        const int last = int(delegate.rows.size()) - 1;

        // End, then Home: the top row, the oldest, with the bar at its top.
        list.scrollToRow(0, placement);
        list.scrollToRow(last, placement);
        EXPECT_EQ(bar->value(), bar->minimum());
        EXPECT_EQ(list.offset(), list.maxOffset());
        const QRect top = list.rowGeometry(last);
        EXPECT_FALSE(top.isEmpty());
        EXPECT_TRUE(viewport.contains(top)) << top.y() << "+" << top.height();
        EXPECT_EQ(top.top(), 0);
        nuvra_chat::testing::saveScreen(&list, QStringLiteral("virtual_list_home"));

        // End again: the bottom row, with the bar at its bottom.
        list.scrollToRow(0, placement);
        EXPECT_EQ(bar->value(), bar->maximum());
        const QRect bottom = list.rowGeometry(0);
        EXPECT_TRUE(viewport.contains(bottom)) << bottom.y() << "+" << bottom.height();
        EXPECT_EQ(bottom.bottom(), viewport.bottom());

        // A row in the middle, never laid out before, lies wholly in sight.
        list.scrollToRow(30, placement);
        const QRect middle = list.rowGeometry(30);
        EXPECT_TRUE(viewport.contains(middle)) << middle.y() << "+" << middle.height();
    }
}
