#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QScrollArea;
class QScrollBar;

namespace nuvra_chat
{

// One cell of a flow table: its child aligned centre-left inside 8 px by
// 6 px of padding, at least 28 px tall. A filled cell stands on the header
// fill. With a double-tap action, a double click anywhere in it runs it.
class FlowTableCell : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        bool toggled = false;
        bool filled = false;
        std::function<void()> onDoubleTap{};
    };

    FlowTableCell(QWidget *child, Options options, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    bool isFilled() const { return m_options.filled; }
    bool isToggled() const { return m_options.toggled; }
    // Drawn moved and faded while its column or row is dragged.
    void setDragVisual(QPointF shift, double opacity);
    QPointF dragShift() const { return m_shift; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QWidget *m_child;
    Options m_options;
    QPointF m_shift;
};

// The bordered grid: fixed column widths, rows of cells, 1 px lines of the
// border colour between all rows and columns and a frame with rounded
// corners around them. Row fills and filled cells are painted here, inside
// the rounded frame. The widget is the sum of the widths plus 2 wide.
class FlowTableShell : public QWidget
{
    Q_OBJECT
public:
    struct Row {
        QList<FlowTableCell *> cells;
        bool filled = false; // the header row's fill
    };

    FlowTableShell(QList<double> columnWidths, QList<Row> rows, QWidget *parent = nullptr);

    const QList<Row> &rows() const { return m_rows; }
    int tableWidth() const;
    // Lays the cells out again (a cell's text or drag visual changed).
    void relayout();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<int> columnEdges() const;
    QList<int> rowHeights() const;

    QList<double> m_columnWidths;
    QList<Row> m_rows;
};

// The frame that scrolls a flow table sideways when it is wider than the
// pane: as wide as the pane; the table is centred when narrower, and starts
// at the left otherwise. The table is a FlowTableShell or any widget that
// sizes itself the same way (its size hint is its width).
class FlowTableViewport : public QWidget
{
    Q_OBJECT
public:
    FlowTableViewport(const QString &scrollKey, double tableWidth, QWidget *table, QWidget *parent = nullptr);

    QScrollArea *scrollArea() const { return m_scroll; }
    QScrollBar *horizontalScrollBar() const;
    FlowTableShell *shell() const { return qobject_cast<FlowTableShell *>(m_shell); }
    void setTableWidth(double width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QScrollArea *m_scroll;
    QWidget *m_content;
    QWidget *m_shell;
    double m_tableWidth;
};

} // namespace nuvra_chat
