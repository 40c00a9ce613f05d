#pragma once

#include "model/ai/nuvra_chat_ai_records.h"

#include <QSet>
#include <QWidget>

class QVBoxLayout;

namespace nuvra_chat
{

class FlowTableViewport;

// A read-only table inside a pane: a bordered grid with the header row at
// the bottom, the last 3 rows while more are collapsed, and cells that show
// up to 14 lines instead of 2 after a double click. The expanded rows and
// cells are view state only; they are reset when the columns or the row
// count change.
class MaintainedTableCard : public QWidget
{
    Q_OBJECT
public:
    explicit MaintainedTableCard(NuvraChatAiTable table, QWidget *parent = nullptr);

    const NuvraChatAiTable &table() const { return m_table; }
    // A new table keeps the view state when its labels and row count are the
    // same.
    void setTable(NuvraChatAiTable table);

    bool rowsExpanded() const { return m_rowsExpanded; }
    const QSet<QString> &expandedCells() const { return m_expandedCells; }
    FlowTableViewport *viewport() const { return m_viewport; }

    void toggleRowsExpanded();
    void toggleCell(const QString &cellId);

private:
    void rebuild();

    NuvraChatAiTable m_table;
    QSet<QString> m_expandedCells;
    bool m_rowsExpanded = false;
    QString m_tableSignature;
    QVBoxLayout *m_layout;
    QWidget *m_body = nullptr;
    FlowTableViewport *m_viewport = nullptr;
};

} // namespace nuvra_chat
