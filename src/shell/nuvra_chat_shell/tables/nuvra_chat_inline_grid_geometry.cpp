#include "nuvra_chat_inline_grid_canvas.h"

#include "nuvra_chat_flow_table_layout.h"
#include "nuvra_chat_table_inline_editor.h"
#include "theme/nuvra_chat_text_block.h"

#include <QFontMetricsF>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <numeric>

// The grid's geometry: what it measures after a change of the draft (column
// widths, row heights), what it repaints then, and where its cells, handles
// and add button lie.

namespace nuvra_chat
{
using Editor = MaintainedTableInlineEditor;

namespace
{

constexpr int headerGap = 4;

int textHeight(const QString &text, const TextStyle &style, double width, int maxLines)
{
    int lines = 1;
    // Most cells fit on one line: measuring the advance is far cheaper than
    // laying the paragraph out.
    if (!text.isEmpty() &&
        (text.contains(QLatin1Char('\n')) || QFontMetricsF(style.font).horizontalAdvance(text) > width))
        lines = std::max(1, TextBlock(text, style, width, maxLines).lineCount());
    return int(std::ceil(lines * style.lineSpacing()));
}

} // namespace

const TableEditorRowDraft &InlineGridCanvas::rowAt(int row) const
{
    return m_editor->draft().rows.at(m_order.at(row));
}

int InlineGridCanvas::columnCount() const
{
    return int(m_editor->draft().columns.size());
}

void InlineGridCanvas::rebuild(std::optional<double> maxWidth, const QString &changedRow)
{
    const AppTheme &theme = appTheme();
    const TableEditorDraft &draft = m_editor->draft();
    m_columnIndex.clear();
    for (qsizetype c = 0; c < draft.columns.size(); ++c)
        m_columnIndex.emplace(draft.columns.at(c).key, c);
    // Widths come from the labels and the first rows only, and are measured
    // again only when those texts change, not on every keystroke.
    TableEditorDraft sample;
    sample.columns = draft.columns;
    sample.rows = draft.rows.mid(0, flow_table::sampledRows);
    QStringList widthInputs;
    for (const auto &column : std::as_const(sample.columns))
        widthInputs.append(column.label);
    for (const auto &row : std::as_const(sample.rows))
        widthInputs.append(cellTexts(row));
    if (widthInputs != m_widthInputs || m_widths.isEmpty()) {
        const QList<double> extras(draft.columns.size(), Editor::extraColumnWidth);
        const auto metrics =
            flowTableLayoutMetrics(flowTableBodyTextStyle(theme), maxWidth, extras, flowTableHeaderTextStyle(theme),
                                   sample.toDisplayTable(), 1, &m_widthMemo);
        m_widths = metrics.columnWidths;
        m_widths.append(Editor::handleColumnWidth);
        m_tableWidth = metrics.totalWidth + Editor::handleColumnWidth;
        m_widthInputs = widthInputs;
    }
    const QList<int> edgesBefore = m_edges;
    const QList<int> rowTopsBefore = m_rowTops;
    QStringList textsBefore;
    if (const auto found = m_measured.find(changedRow); !changedRow.isEmpty() && found != m_measured.end())
        textsBefore = found->second.texts;
    m_edges = {1};
    double x = 1;
    for (const double width : std::as_const(m_widths)) {
        x += width;
        m_edges.append(int(std::lround(x)));
    }
    bool onlyChangedRow = !changedRow.isEmpty();
    // A column whose width changed has its cells measured again; the other
    // columns' cells keep their heights.
    QList<bool> resized;
    if (m_widths != m_measuredFor) {
        if (m_widths.size() == m_measuredFor.size()) {
            for (qsizetype c = 0; c < m_widths.size(); ++c)
                resized.append(m_widths.at(c) != m_measuredFor.at(c));
        } else {
            m_measured.clear();
        }
        m_measuredFor = m_widths;
        onlyChangedRow = false;
    }
    const auto displayOrder = [](const TableEditorRowDraft &a, const TableEditorRowDraft &b) {
        if (tablePositionLess(a.position, b.position))
            return true;
        if (tablePositionLess(b.position, a.position))
            return false;
        return a.rowKey < b.rowKey;
    };
    // Building never reorders the draft, and never copies its rows: a copy
    // would make the next edit copy all of them again. The draft keeps its
    // rows in display order after adds and moves; only a table stored in
    // another order is sorted, by index.
    m_order.resize(draft.rows.size());
    std::iota(m_order.begin(), m_order.end(), 0);
    if (!std::is_sorted(draft.rows.cbegin(), draft.rows.cend(), displayOrder)) {
        std::stable_sort(m_order.begin(), m_order.end(),
                         [&](qsizetype a, qsizetype b) { return displayOrder(draft.rows.at(a), draft.rows.at(b)); });
    }
    m_rowTops = {1};
    int y = 1;
    for (const qsizetype index : std::as_const(m_order)) {
        const TableEditorRowDraft &row = draft.rows.at(index);
        y += rowHeightOf(row, onlyChangedRow && row.rowKey != changedRow, resized);
        m_rowTops.append(y);
    }
    y += headerHeight();
    m_rowTops.append(y);
    if (m_active) {
        m_active->row = std::min(m_active->row, rowCount());
        m_active->column = std::min(m_active->column, std::max(0, columnCount() - 1));
    }
    setFixedSize(m_edges.last() + 1, y + 1);
    placeField();
    updateChanged(edgesBefore, rowTopsBefore, changedRow, textsBefore);
}

void InlineGridCanvas::updateChanged(const QList<int> &edgesBefore, const QList<int> &rowTopsBefore,
                                     const QString &changedRow, const QStringList &textsBefore)
{
    // Painting every cell in view for a keystroke in one of them was most
    // of the keystroke's frame. When a row's height changes the grid's
    // height changes with it, and a resized widget is repainted whole.
    const auto found = m_measured.find(changedRow);
    int row = -1;
    for (int r = 0; !changedRow.isEmpty() && r < rowCount() && row < 0; ++r) {
        if (rowAt(r).rowKey == changedRow)
            row = r;
    }
    // A dragged row or column is drawn away from its cells' places.
    const bool dragging = m_editor->drag(Editor::HandleKind::Column) || m_editor->drag(Editor::HandleKind::Row);
    if (row < 0 || dragging || found == m_measured.end() || m_edges != edgesBefore || m_rowTops != rowTopsBefore ||
        textsBefore.size() != found->second.texts.size()) {
        update();
        return;
    }
    QRegion changed;
    for (qsizetype c = 0; c < textsBefore.size(); ++c) {
        if (textsBefore.at(c) != found->second.texts.at(c))
            changed += cellRect(row, int(c));
    }
    update(changed);
}

QStringList InlineGridCanvas::cellTexts(const TableEditorRowDraft &row) const
{
    // One pass over the row's cells: looking each column up in them would
    // scan the row once per column.
    QStringList texts(m_columnIndex.size());
    for (const auto &[key, text] : row.cells) {
        const auto found = m_columnIndex.find(key);
        if (found != m_columnIndex.end())
            texts[found->second] = text;
    }
    return texts;
}

int InlineGridCanvas::rowHeightOf(const TableEditorRowDraft &row, bool unchanged, const QList<bool> &resized)
{
    const TableEditorDraft &draft = m_editor->draft();
    // Only the cells whose texts or widths changed are laid out again.
    const auto found = m_measured.find(row.rowKey);
    if (unchanged && resized.isEmpty() && found != m_measured.end())
        return found->second.height;
    QStringList texts = cellTexts(row);
    const Measured *before = found != m_measured.end() && found->second.texts.size() == texts.size() &&
                                     found->second.heights.size() == draft.columns.size()
                                 ? &found->second
                                 : nullptr;
    if (before && resized.isEmpty() && before->texts == texts)
        return before->height;
    const TextStyle body = flowTableBodyTextStyle(appTheme());
    QList<int> heights(draft.columns.size(), 0);
    int tallest = 0;
    for (qsizetype c = 0; c < draft.columns.size() && c + 1 < m_edges.size(); ++c) {
        const bool kept =
            before && c < texts.size() && before->texts.at(c) == texts.at(c) && !(c < resized.size() && resized.at(c));
        if (kept) {
            heights[c] = before->heights.at(c);
        } else {
            const double width = m_edges.at(c + 1) - m_edges.at(c) - 2 * flow_table::cellPaddingX;
            heights[c] = textHeight(row.text(draft.columns.at(c).key), body, width, bodyMaxLines);
        }
        tallest = std::max(tallest, heights.at(c));
    }
    const int height = std::max(int(flow_table::minCellHeight), tallest + int(2 * flow_table::cellPaddingY));
    m_measured.insert_or_assign(row.rowKey, Measured{std::move(texts), std::move(heights), height});
    return height;
}

int InlineGridCanvas::headerHeight() const
{
    const double label = flowTableHeaderTextStyle(appTheme()).lineSpacing();
    return std::max(int(flow_table::minCellHeight),
                    int(std::ceil(std::max(Editor::handleSize, label))) + int(2 * flow_table::cellPaddingY));
}

int InlineGridCanvas::heightForWidth(int) const
{
    return height();
}

QSize InlineGridCanvas::sizeHint() const
{
    return size();
}

QRect InlineGridCanvas::cellRect(int row, int column) const
{
    if (row < 0 || row + 1 >= m_rowTops.size() || column < 0 || column + 1 >= m_edges.size())
        return {};
    return QRect(m_edges.at(column), m_rowTops.at(row), m_edges.at(column + 1) - m_edges.at(column),
                 m_rowTops.at(row + 1) - m_rowTops.at(row));
}

QRect InlineGridCanvas::contentRect(int row, int column) const
{
    QRect rect = cellRect(row, column)
                     .adjusted(int(flow_table::cellPaddingX), int(flow_table::cellPaddingY),
                               -int(flow_table::cellPaddingX), -int(flow_table::cellPaddingY));
    if (row == rowCount())
        rect.setRight(rect.right() - int(Editor::handleSize) - headerGap);
    return rect;
}

QRect InlineGridCanvas::columnHandleRect(int column) const
{
    const QRect cell = cellRect(rowCount(), column);
    const int size = int(Editor::handleSize);
    return QRect(cell.right() + 1 - int(flow_table::cellPaddingX) - size, cell.top() + (cell.height() - size) / 2, size,
                 size);
}

QRect InlineGridCanvas::rowHandleRect(int row) const
{
    const QRect cell = cellRect(row, columnCount());
    const int size = int(Editor::handleSize);
    return QRect(cell.left() + (cell.width() - size) / 2, cell.top() + (cell.height() - size) / 2, size, size);
}

QRect InlineGridCanvas::addButtonRect() const
{
    return rowHandleRect(rowCount());
}

InlineGridCanvas::Hit InlineGridCanvas::hitTest(QPoint p) const
{
    const auto rowIt = std::upper_bound(m_rowTops.cbegin(), m_rowTops.cend(), p.y());
    const auto colIt = std::upper_bound(m_edges.cbegin(), m_edges.cend(), p.x());
    const int row = int(rowIt - m_rowTops.cbegin()) - 1;
    const int column = int(colIt - m_edges.cbegin()) - 1;
    if (row < 0 || row + 1 >= m_rowTops.size() || column < 0 || column + 1 >= m_edges.size())
        return {};
    const int header = rowCount();
    if (column == columnCount()) {
        if (row == header)
            return {addButtonRect().contains(p) ? Region::AddButton : Region::None, row, column};
        return {rowHandleRect(row).contains(p) ? Region::RowHandle : Region::None, row, column};
    }
    if (row == header)
        return {columnHandleRect(column).contains(p) ? Region::ColumnHandle : Region::Header, row, column};
    return {Region::Body, row, column};
}

QString InlineGridCanvas::textAt(int row, int column) const
{
    const auto &columns = m_editor->draft().columns;
    if (column < 0 || column >= columns.size())
        return {};
    if (row == rowCount())
        return columns.at(column).label;
    return rowAt(row).text(columns.at(column).key);
}

} // namespace nuvra_chat
