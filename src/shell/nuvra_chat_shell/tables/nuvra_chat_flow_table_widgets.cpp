/*
 * Lays out and paints a bordered table of cell widgets, and scrolls it sideways when it is wider
 * than its pane. Heights are asked from the bottom up: a cell answers for the width of its column,
 * the tallest cell sets the row, and the rows add up to the table. Geometry then goes down from
 * the viewport, which fixes the table's size and position, to the cells and their children.
 * Placing and painting both work from the same rounded column edges and row heights, so cells,
 * fills and lines agree to the pixel.
 */
#include "nuvra_chat_flow_table_widgets.h"

#include "nuvra_chat_flow_table_layout.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// A missing or hidden child counts as 0, which leaves the cell at its minimum height. isHidden()
// is not true merely because an ancestor is still unshown, so a table can be measured before it
// appears.
int childHeightFor(QWidget *child, int width)
{
    if (!child || child->isHidden())
        return 0;
    if (child->hasHeightForWidth())
        return child->heightForWidth(width);
    return child->sizeHint().height();
}

} // namespace

FlowTableCell::FlowTableCell(QWidget *child, Options options, QWidget *parent)
    : QWidget(parent), m_child(child), m_options(std::move(options))
{
    if (m_child)
        m_child->setParent(this);
    if (m_options.onDoubleTap) {
        setAccessibleDescription(m_options.toggled ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
        setCursor(Qt::PointingHandCursor);
    }
}

// Stores the shift without moving anything: the table reads it in relayout(), which has to run
// afterwards. Full opacity removes the effect, and Qt deletes it; below that, the effect from the
// previous drag step is reused.
void FlowTableCell::setDragVisual(QPointF shift, double opacity)
{
    m_shift = shift;
    if (opacity >= 1) {
        setGraphicsEffect(nullptr);
    } else {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(opacity);
    }
}

// With 8 px of padding at the sides and 6 px above and below, a width of 100 leaves the child 84.
// A child 20 high gives 32, while one 10 high gives 22 and is raised to 28.
int FlowTableCell::heightForWidth(int width) const
{
    const int inner = std::max(0, width - int(2 * flow_table::cellPaddingX));
    return std::max(int(flow_table::minCellHeight), childHeightFor(m_child, inner) + int(2 * flow_table::cellPaddingY));
}

QSize FlowTableCell::sizeHint() const
{
    const int childWidth = m_child ? m_child->sizeHint().width() : 0;
    const int width = childWidth + int(2 * flow_table::cellPaddingX);
    return {width, heightForWidth(width)};
}

void FlowTableCell::resizeEvent(QResizeEvent *)
{
    if (!m_child)
        return;
    // The child gets the full inner width but no more height than the padding leaves, and is
    // centred vertically: 20 px in a cell 40 high starts at 10. The lower bounds of 0 keep a tiny
    // cell from producing negative sizes.
    const int inner = std::max(0, width() - int(2 * flow_table::cellPaddingX));
    const int h = std::min(childHeightFor(m_child, inner), std::max(0, height() - int(2 * flow_table::cellPaddingY)));
    m_child->setGeometry(int(flow_table::cellPaddingX), (height() - h) / 2, inner, h);
}

void FlowTableCell::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (m_options.onDoubleTap && event->button() == Qt::LeftButton) {
        event->accept();
        // Runs a copy, because the action may rebuild the table and delete this cell together with
        // its options. Nothing of the cell is touched after the call.
        const auto action = m_options.onDoubleTap;
        action();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

FlowTableShell::FlowTableShell(QList<double> columnWidths, QList<Row> rows, QWidget *parent)
    : QWidget(parent), m_columnWidths(std::move(columnWidths)), m_rows(std::move(rows))
{
    for (const auto &row : std::as_const(m_rows)) {
        for (auto *cell : row.cells)
            cell->setParent(this);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

// Left edge of each column plus the end of the last, starting at 1 to leave room for the frame.
// Two widths of 100.4 give 1, 101 and 202, so the columns are 100 and 101 wide.
QList<int> FlowTableShell::columnEdges() const
{
    // Rounded once from the running sum, so rounding never adds up.
    QList<int> edges{1};
    double x = 1;
    for (const double width : m_columnWidths) {
        x += width;
        edges.append(int(std::lround(x)));
    }
    return edges;
}

// The extra pixel is the right side of the frame. The edge list always holds its starting 1, so
// last() is valid even without columns.
int FlowTableShell::tableWidth() const
{
    return columnEdges().last() + 1;
}

QList<int> FlowTableShell::rowHeights() const
{
    const QList<int> edges = columnEdges();
    QList<int> heights;
    for (const auto &row : m_rows) {
        int h = int(flow_table::minCellHeight);
        // Cells beyond the last column have no width to be measured for and don't count; a row
        // without cells keeps the minimum height.
        for (qsizetype c = 0; c < row.cells.size() && c + 1 < edges.size(); ++c)
            h = std::max(h, row.cells.at(c)->heightForWidth(edges.at(c + 1) - edges.at(c)));
        heights.append(h);
    }
    return heights;
}

// The width is ignored because the columns are fixed. The 2 stands for the top and bottom lines of
// the frame.
int FlowTableShell::heightForWidth(int) const
{
    int h = 2;
    for (const int rowHeight : rowHeights())
        h += rowHeight;
    return h;
}

QSize FlowTableShell::sizeHint() const
{
    return {tableWidth(), heightForWidth(tableWidth())};
}

void FlowTableShell::relayout()
{
    const QList<int> edges = columnEdges();
    const QList<int> heights = rowHeights();
    int y = 1;
    for (qsizetype r = 0; r < m_rows.size(); ++r) {
        const auto &row = m_rows.at(r);
        for (qsizetype c = 0; c < row.cells.size(); ++c) {
            auto *cell = row.cells.at(c);
            if (c + 1 >= edges.size()) {
                cell->hide();
                continue;
            }
            const int w = edges.at(c + 1) - edges.at(c);
            // A cell keeps its own height and is centred in the row: 28 px in a row of 40 starts 6
            // px down. The drag shift is added last and leaves the other cells where they are.
            const int h = std::min(cell->heightForWidth(w), heights.at(r));
            const QPointF shift = cell->dragShift();
            cell->setGeometry(edges.at(c) + int(shift.x()), y + (heights.at(r) - h) / 2 + int(shift.y()), w, h);
        }
        y += heights.at(r);
    }
    update();
}

void FlowTableShell::resizeEvent(QResizeEvent *)
{
    relayout();
}

void FlowTableShell::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QList<int> edges = columnEdges();
    const QList<int> heights = rowHeights();
    const QRectF frame = QRectF(0.5, 0.5, width() - 1, height() - 1);
    QPainterPath clip;
    clip.addRoundedRect(frame, flow_table::cornerRadius, flow_table::cornerRadius);
    painter.save();
    painter.setClipPath(clip);
    const QColor fill = flowTableHeaderFillColor(theme);
    int y = 1;
    for (qsizetype r = 0; r < m_rows.size(); ++r) {
        const auto &row = m_rows.at(r);
        if (row.filled)
            painter.fillRect(QRect(1, y, edges.last() - 1, heights.at(r)), fill);
        for (qsizetype c = 0; c < row.cells.size() && c + 1 < edges.size(); ++c) {
            // A filled row already covers its filled cells; a second coat would deepen a
            // translucent fill.
            if (row.cells.at(c)->isFilled() && !row.filled)
                painter.fillRect(QRect(edges.at(c), y, edges.at(c + 1) - edges.at(c), heights.at(r)), fill);
        }
        y += heights.at(r);
    }
    painter.setPen(QPen(flowTableBorderColor(theme), 1));
    // A line takes the pixel before its edge: edge 101 is drawn at 100.5, the middle of pixel 100,
    // which keeps it sharp under antialiasing.
    for (qsizetype c = 1; c + 1 < edges.size(); ++c)
        painter.drawLine(QPointF(edges.at(c) - 0.5, 0), QPointF(edges.at(c) - 0.5, height()));
    y = 1;
    for (qsizetype r = 0; r + 1 < heights.size(); ++r) {
        y += heights.at(r);
        painter.drawLine(QPointF(0, y - 0.5), QPointF(width(), y - 0.5));
    }
    // The frame is stroked after the clip is lifted, as the clip runs along the middle of that
    // stroke and would cut off its outer half.
    painter.restore();
    painter.setPen(QPen(flowTableBorderColor(theme), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, flow_table::cornerRadius, flow_table::cornerRadius);
}

FlowTableViewport::FlowTableViewport(const QString &scrollKey, double tableWidth, QWidget *table, QWidget *parent)
    : QWidget(parent), m_scroll(new QScrollArea(this)), m_content(new QWidget), m_shell(table), m_tableWidth(tableWidth)
{
    m_scroll->setObjectName(scrollKey);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_shell->setParent(m_content);
    m_scroll->setWidget(m_content);
    // A change of size inside the table reaches its parent as a LayoutRequest. The content widget
    // has no layout to answer it, so eventFilter() places the table again.
    m_content->installEventFilter(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QScrollBar *FlowTableViewport::horizontalScrollBar() const
{
    return m_scroll->horizontalScrollBar();
}

void FlowTableViewport::setTableWidth(double width)
{
    m_tableWidth = width;
    place();
    updateGeometry();
}

int FlowTableViewport::heightForWidth(int width) const
{
    const int table = int(std::ceil(m_tableWidth));
    // The scroll bar takes its height from the pane, so it is added whenever the table is wider
    // than the given width.
    const int bar = table > width ? m_scroll->horizontalScrollBar()->sizeHint().height() : 0;
    return m_shell->heightForWidth(m_shell->width()) + bar;
}

QSize FlowTableViewport::sizeHint() const
{
    const int table = int(std::ceil(m_tableWidth));
    return {table, heightForWidth(table)};
}

QSize FlowTableViewport::minimumSizeHint() const
{
    // A minimum width of 0 lets the pane become narrower than the table, which then scrolls.
    return {0, heightForWidth(width())};
}

void FlowTableViewport::resizeEvent(QResizeEvent *)
{
    m_scroll->setGeometry(rect());
    place();
}

bool FlowTableViewport::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content && event->type() == QEvent::LayoutRequest) {
        place();
        updateGeometry();
    }
    return QWidget::eventFilter(watched, event);
}

// The content is at least as wide as the pane, which leaves room for centring: a 301 px table in a
// 500 px pane starts at 99. An 800 px table makes the content 800 wide and starts at 0.
void FlowTableViewport::place()
{
    const int available = width();
    const int ownWidth = m_shell->sizeHint().width();
    const int table = std::max(int(std::ceil(m_tableWidth)), ownWidth);
    const int shellHeight = m_shell->heightForWidth(table);
    m_shell->setFixedSize(ownWidth, shellHeight);
    const int contentWidth = std::max(available, table);
    m_content->resize(contentWidth, shellHeight);
    const int x = table > available ? 0 : (contentWidth - table) / 2;
    m_shell->move(x, 0);
}

} // namespace nuvra_chat
