/*
 * Shows a table as a read-only card whose long cells and older rows can be unfolded. The stored
 * table, the set of opened cell ids and the rows-expanded flag are the whole state, and no widget
 * is updated in place. New data, a tapped button or a double-tapped cell changes that state and
 * then calls rebuild(), which discards the body widget and builds another. Callbacks inside the
 * body lead back to the card, so a rebuild can start from a widget it is about to replace.
 */
#include "nuvra_chat_maintained_table_card.h"

#include "nuvra_chat_flow_table_layout.h"
#include "nuvra_chat_flow_table_widgets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t expandMoreIcon = 0xE5CF;
constexpr char32_t expandLessIcon = 0xE5CE;

// The style is passed on as a function, not as a finished TextStyle. The label has no parent yet;
// the caller hands it to a FlowTableCell.
ThemedText *cellText(const QString &text, ThemedText::StyleOf style, int maxLines)
{
    auto *label = new ThemedText(text, std::move(style));
    label->setMaxLines(maxLines);
    // Selectable for copying; its double click still reaches the cell,
    // which opens or folds it.
    label->setSelectable(true);
    return label;
}

} // namespace

// The signature is computed from m_table because the parameter has already been moved from. This
// relies on m_table being declared before m_tableSignature.
MaintainedTableCard::MaintainedTableCard(NuvraChatAiTable table, QWidget *parent)
    : QWidget(parent), m_table(std::move(table)), m_tableSignature(flowTableSignature(m_table)),
      m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    rebuild();
}

// Rebuilds in either case, but a table with an unchanged signature keeps its opened cells and
// rows.
void MaintainedTableCard::setTable(NuvraChatAiTable table)
{
    m_table = std::move(table);
    const QString signature = flowTableSignature(m_table);
    if (signature != m_tableSignature) {
        m_tableSignature = signature;
        // Ids are made of label, column index and row index, so ids left from a different table
        // could open unrelated cells.
        m_expandedCells.clear();
        m_rowsExpanded = false;
    }
    rebuild();
}

void MaintainedTableCard::toggleRowsExpanded()
{
    m_rowsExpanded = !m_rowsExpanded;
    rebuild();
}

void MaintainedTableCard::toggleCell(const QString &cellId)
{
    // remove() reports whether the id was there: an open cell folds, otherwise the id is inserted
    // and the cell opens.
    if (!m_expandedCells.remove(cellId))
        m_expandedCells.insert(cellId);
    rebuild();
}

void MaintainedTableCard::rebuild()
{
    // Here, not at namespace scope, where it would reach the next sources of
    // a unity batch.
    using namespace flow_table;

    if (m_body) {
        // The old rows may be handling the click that rebuilt them: they go
        // at the next turn of the event loop, out of the card's tree at once.
        m_layout->removeWidget(m_body);
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    // Cleared before the early return for an empty table, which sets no new viewport and would
    // leave this pointing into the old body.
    m_viewport = nullptr;
    m_body = new QWidget(this);
    auto *column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_layout->addWidget(m_body);

    if (m_table.columns.isEmpty() || m_table.rows.isEmpty()) {
        // With neither columns nor rows, the message about columns wins.
        const QString text =
            m_table.columns.isEmpty() ? QStringLiteral("No table columns") : QStringLiteral("No rows yet");
        column->addWidget(new StatusBanner(icons::tableRows, text, m_body));
        m_body->show();
        return;
    }

    const qsizetype rowCount = m_table.rows.size();
    const bool collapsible = rowCount > collapsedRows;
    const bool collapsed = collapsible && !m_rowsExpanded;
    // Folding keeps the last rows, not the first. If collapsedRows were 5, a table of 8 would
    // start at index 3 and the button would offer 3 more. The start can't be negative, since
    // collapsed implies rowCount > collapsedRows.
    const QList<NuvraChatOrderedTextMap> shown = collapsed ? m_table.rows.mid(rowCount - collapsedRows) : m_table.rows;

    const AppTheme &theme = appTheme();
    // Measures m_table rather than the shown rows, so folding rows doesn't change the measured
    // input. A zero width is passed as no limit.
    const auto metrics = flowTableLayoutMetrics(flowTableBodyTextStyle(theme),
                                                width() > 0 ? std::optional<double>(width()) : std::nullopt, {},
                                                flowTableHeaderTextStyle(theme), m_table);

    if (collapsible) {
        QPointer<MaintainedTableCard> self = this;
        auto *button =
            new AppActionButton({.label = collapsed ? QStringLiteral("Show %1 more").arg(rowCount - collapsedRows)
                                                    : QStringLiteral("Show less"),
                                 .icon = collapsed ? expandMoreIcon : expandLessIcon,
                                 .onTap =
                                     [self] {
                                         if (self)
                                             self->toggleRowsExpanded();
                                     },
                                 .transparent = true,
                                 .showIcon = true,
                                 .key = QStringLiteral("nuvra_chat-table-row-expand-button")},
                                m_body);
        column->addWidget(button, 0, Qt::AlignLeft);
        column->addSpacing(6);
    }

    QList<FlowTableShell::Row> rows;
    for (qsizetype r = 0; r < shown.size(); ++r) {
        FlowTableShell::Row row;
        for (qsizetype c = 0; c < m_table.columns.size(); ++c) {
            const QString &label = m_table.columns.at(c);
            const QString id = flowTableCellId(label, int(c), int(r));
            const bool expanded = m_expandedCells.contains(id);
            // A row without a value for this column gets an empty cell, which keeps the later
            // cells under their own columns.
            auto *text = cellText(shown.at(r).value(label).value_or(QString()), flowTableBodyTextStyle,
                                  expanded ? expandedBodyLines : bodyLines);
            QPointer<MaintainedTableCard> self = this;
            auto *cell = new FlowTableCell(text, {.toggled = expanded, .filled = false, .onDoubleTap = [self, id] {
                                                      if (self)
                                                          self->toggleCell(id);
                                                  }});
            cell->setObjectName(QStringLiteral("nuvra_chat-table-cell-") + id);
            row.cells.append(cell);
        }
        rows.append(row);
    }
    // The header is appended after the body rows, so it is the last row the shell receives.
    FlowTableShell::Row header;
    header.filled = true;
    for (const QString &label : std::as_const(m_table.columns))
        header.cells.append(new FlowTableCell(cellText(label, flowTableHeaderTextStyle, 0), {}));
    rows.append(header);

    auto *shell = new FlowTableShell(metrics.columnWidths, rows);
    m_viewport = new FlowTableViewport(QStringLiteral("nuvra_chat-maintained-table-viewport"), metrics.totalWidth,
                                       shell, m_body);
    column->addWidget(m_viewport);
    m_body->show();
}

} // namespace nuvra_chat
