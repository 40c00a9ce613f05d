/*
 * Works out what a table proposal would do to a table, without changing the table it is given. An
 * update is replayed operation by operation on a working copy, so a later operation sees what the
 * earlier ones did. An operation that cannot apply, or would change nothing, is skipped and leaves
 * no entry. A creation is built directly from the columns and rows of the proposal. Both return
 * the state before and after, with one list of changes to the name and description and another for
 * columns, rows and cells, where entries that lose content are marked destructive. The preview is
 * then drawn from the state after.
 */
#include "nuvra_chat_table_evaluation.h"

#include "core/nuvra_chat_strings.h"

#include <QHash>

#include <cmath>
#include <functional>

namespace nuvra_chat
{

namespace detail
{

namespace
{

// A JSON true, or a text that reads true, 1 or yes.
bool boolFrom(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    const QString text = trimWs(jsonText(value)).toLower();
    return text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes");
}

QString operationText(const Json &operation, const char *key)
{
    return jsonText(member(operation, key));
}

QString trimmedOperationText(const Json &operation, const char *key)
{
    return trimWs(operationText(operation, key));
}

QString operationColumnKey(const Json &operation)
{
    // Column lookup compares keys exactly, so the key in an operation goes through the same
    // normalizing that addColumn applies before it stores one.
    return normalizeNuvraChatTableKey(
        firstNonEmptyString({operationText(operation, "column_key"), operationText(operation, "key")}));
}

// Turns a directive into a number that sorts an item into the wanted place, without renumbering
// the others. The items must already be in position order, because the ends and the neighbours are
// read by index. Gives nothing when the anchor is not among the items. The callbacks let columns
// and rows share the same logic.
template <typename Item>
std::optional<double> positionForDirective(const OrderingDirective &directive, const QList<Item> &sortedItems,
                                           const std::function<QString(const Item &)> &keyOf,
                                           const std::function<QString(const QString &)> &normalizeAnchor,
                                           const std::function<double(const Item &)> &positionOf)
{
    switch (directive.kind) {
    case OrderingKind::end:
        // With the last item at 2000 the new one gets 3000. The first item of an empty list gets
        // 0.
        return sortedItems.isEmpty() ? 0.0 : positionOf(sortedItems.last()) + 1000;
    case OrderingKind::start:
        return sortedItems.isEmpty() ? 0.0 : positionOf(sortedItems.first()) - 1000;
    // These two need the anchor's place in the list, which is looked up after the switch.
    case OrderingKind::before:
    case OrderingKind::after:
        break;
    }
    const QString anchor = normalizeAnchor(directive.anchorKey);
    qsizetype index = -1;
    for (qsizetype i = 0; i < sortedItems.size(); ++i) {
        if (keyOf(sortedItems[i]) == anchor) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return std::nullopt;
    const double anchorPosition = positionOf(sortedItems[index]);
    // With items at 1000 and 2000, "before" the second gives 1500. Before the first there is no
    // previous item, and positionBetween steps 1000 below the anchor, to 0.
    if (directive.kind == OrderingKind::before) {
        const std::optional<double> previous =
            index > 0 ? std::optional<double>(positionOf(sortedItems[index - 1])) : std::nullopt;
        return positionBetween(previous, anchorPosition);
    }
    // The mirror case: after the last item there is no next one, so the result is the anchor's
    // position plus 1000.
    const std::optional<double> next =
        index + 1 < sortedItems.size() ? std::optional<double>(positionOf(sortedItems[index + 1])) : std::nullopt;
    return positionBetween(anchorPosition, next);
}

QString columnKeyOf(const NuvraChatTableColumnSnapshot &column)
{
    return column.key;
}
double columnPositionOf(const NuvraChatTableColumnSnapshot &column)
{
    return column.position;
}
QString rowKeyOf(const NuvraChatTableRowSnapshot &row)
{
    return row.rowKey;
}
double rowPositionOf(const NuvraChatTableRowSnapshot &row)
{
    return row.position;
}
// Stands in for key normalizing with rows: a row anchor is compared as written, letter case
// included, while a column anchor is normalized first.
QString sameText(const QString &text)
{
    return text;
}

std::optional<double> columnPosition(const OrderingDirective &directive,
                                     const QList<NuvraChatTableColumnSnapshot> &columns)
{
    // The item type is spelled out because the compiler cannot deduce it from plain functions
    // passed where std::function is expected.
    return positionForDirective<NuvraChatTableColumnSnapshot>(directive, columns, columnKeyOf,
                                                              normalizeNuvraChatTableKey, columnPositionOf);
}

std::optional<double> rowPosition(const OrderingDirective &directive, const QList<NuvraChatTableRowSnapshot> &rows)
{
    return positionForDirective<NuvraChatTableRowSnapshot>(directive, rows, rowKeyOf, sameText, rowPositionOf);
}

// The working copy an update proposal is replayed on.
class UpdateReplay
{
public:
    explicit UpdateReplay(const NuvraChatTableSnapshot &snapshot)
        : m_name(snapshot.name), m_description(snapshot.description), m_columns(snapshot.columns), m_rows(snapshot.rows)
    {
        // The snapshot may list its items in any order, but the first operation already relies on
        // the lists being sorted.
        sortAll();
    }

    void apply(const Json &operation)
    {
        // The lowered type is also what the steps record, so "Add_Row" and "add_row" leave the
        // same change entry.
        const QString type = trimmedOperationText(operation, "type").toLower();
        using Step = void (UpdateReplay::*)(const Json &, const QString &);
        // Built on the first call and shared by all replays, which works because it holds member
        // pointers and no object. Each step has the same signature, so some take an operation they
        // do not use.
        static const QHash<QString, Step> steps = {
            {QStringLiteral("set_table_name"), &UpdateReplay::setTableName},
            {QStringLiteral("set_table_description"), &UpdateReplay::setTableDescription},
            {QStringLiteral("clear_table_description"), &UpdateReplay::clearTableDescription},
            {QStringLiteral("add_column"), &UpdateReplay::addColumn},
            {QStringLiteral("set_column_label"), &UpdateReplay::setColumnLabel},
            {QStringLiteral("move_column"), &UpdateReplay::moveColumn},
            {QStringLiteral("delete_column"), &UpdateReplay::deleteColumn},
            {QStringLiteral("clear_schema"), &UpdateReplay::clearSchema},
            {QStringLiteral("add_row"), &UpdateReplay::addRow},
            {QStringLiteral("move_row"), &UpdateReplay::moveRow},
            {QStringLiteral("delete_row"), &UpdateReplay::deleteRow},
            {QStringLiteral("clear_rows"), &UpdateReplay::clearRows},
            {QStringLiteral("set_cell"), &UpdateReplay::setCell},
            {QStringLiteral("clear_cell"), &UpdateReplay::clearCell},
        };
        // An unknown type matches no step and is passed over without an entry.
        if (const auto it = steps.constFind(type); it != steps.cend())
            (this->*(*it))(operation, type);
        // Sorting after every operation keeps the lists fit for the next one. A column added at
        // the start is appended to the list, and without this a following "to_end" would measure
        // from it as if it were the last.
        sortAll();
    }

    NuvraChatTableProposalEvaluation finish(const NuvraChatTableSnapshot &before,
                                            const NuvraChatParsedTableProposal &proposal) const
    {
        // Starting from the given snapshot carries over any field the replay does not work on.
        NuvraChatTableSnapshot after = before;
        after.name = m_name;
        after.description = m_description;
        after.columns = m_columns;
        after.rows = m_rows;
        return {proposal.kind, proposal, before, after, m_tableDiffs, m_contentDiffs};
    }

private:
    void sortAll()
    {
        sortColumns(m_columns);
        sortRows(m_rows);
    }

    // Gives -1 for an unknown key, which each step must test before using the index. An index
    // holds within one step only, since the sort after it may move the items.
    qsizetype columnIndex(const QString &key) const
    {
        for (qsizetype i = 0; i < m_columns.size(); ++i) {
            if (m_columns[i].key == key)
                return i;
        }
        return -1;
    }

    qsizetype rowIndex(const QString &rowKey) const
    {
        for (qsizetype i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].rowKey == rowKey)
                return i;
        }
        return -1;
    }

    void addTableDiff(const QString &type, const char *title, const QString &detail, bool destructive)
    {
        m_tableDiffs.append({type, QLatin1String(title), detail, destructive});
    }

    void addContentDiff(const QString &type, const char *title, const QString &detail, bool destructive)
    {
        m_contentDiffs.append({type, QLatin1String(title), detail, destructive});
    }

    void setTableName(const Json &operation, const QString &type)
    {
        const QString value = trimmedOperationText(operation, "value");
        // A blank value is ignored here, so the name cannot be cleared this way, unlike the
        // description.
        if (value.isEmpty() || value == m_name)
            return;
        m_name = value;
        addTableDiff(type, "Update table name", value, false);
    }

    void setTableDescription(const Json &operation, const QString &type)
    {
        const QString value = trimmedOperationText(operation, "value");
        if (!value.isEmpty()) {
            if (value == m_description)
                return;
            m_description = value;
            addTableDiff(type, "Update description", value, false);
        } else if (!m_description.isEmpty()) {
            m_description.clear();
            // Setting a blank description counts as clearing it: the entry carries the clear type
            // and is destructive, just as if the proposal had asked for a clear. If there was no
            // description, nothing is recorded.
            addTableDiff(QStringLiteral("clear_table_description"), "Clear description", {}, true);
        }
    }

    void clearTableDescription(const Json &, const QString &type)
    {
        if (m_description.isEmpty())
            return;
        m_description.clear();
        addTableDiff(type, "Clear description", {}, true);
    }

    void addColumn(const Json &operation, const QString &type)
    {
        // A column given by label alone gets its key from that label.
        const QString key = normalizeNuvraChatTableKey(
            firstNonEmptyString({operationText(operation, "column_key"), operationText(operation, "key"),
                                 operationText(operation, "label")}));
        // A key already in use is refused, so adding cannot overwrite an existing column or its
        // label.
        if (key.isEmpty() || columnIndex(key) >= 0)
            return;
        const QString label =
            firstNonEmptyString({operationText(operation, "label"), operationText(operation, "name"), key});
        const auto directive = orderingDirective(operation);
        const auto position = directive ? columnPosition(*directive, m_columns) : std::nullopt;
        // Reached when the operation names more than one place or an anchor that does not exist.
        // The column is then left out altogether and not put at the end.
        if (!position)
            return;
        m_columns.append({key, label, *position});
        addContentDiff(type, "Add column", label, false);
    }

    void setColumnLabel(const Json &operation, const QString &type)
    {
        const qsizetype index = columnIndex(operationColumnKey(operation));
        const QString value = trimmedOperationText(operation, "value");
        // The index is tested first because the last comparison reads the column at that index.
        if (index < 0 || value.isEmpty() || value == m_columns[index].label)
            return;
        m_columns[index].label = value;
        addContentDiff(type, "Update column label", value, false);
    }

    void moveColumn(const Json &operation, const QString &type)
    {
        const qsizetype index = columnIndex(operationColumnKey(operation));
        if (index < 0)
            return;
        // A move has to name its place. With the default of addColumn, a move without one would
        // send the column to the end.
        const auto directive = orderingDirective(operation, true);
        // The column is taken out of the list so that it cannot be its own neighbour. With A at 0,
        // B at 1000 and C at 2000, moving A after B lands between B and C at 1500. A column
        // anchored to itself is not found, and the move does nothing.
        QList<NuvraChatTableColumnSnapshot> others = m_columns;
        others.removeAt(index);
        const auto position = directive ? columnPosition(*directive, others) : std::nullopt;
        // Filters out moves that lead nowhere. Sending C at 2000 to the end, with B at 1000 now
        // last among the others, gives 2000 again and no entry. The small tolerance absorbs
        // rounding.
        if (!position || std::abs(*position - m_columns[index].position) <= 0.000001)
            return;
        m_columns[index].position = *position;
        addContentDiff(type, "Move column", m_columns[index].label, false);
    }

    void deleteColumn(const Json &operation, const QString &type)
    {
        const qsizetype index = columnIndex(operationColumnKey(operation));
        if (index < 0)
            return;
        // Taken out as a copy, since its key and label are still needed after the removal.
        const NuvraChatTableColumnSnapshot column = m_columns.takeAt(index);
        // The cells go with the column. If they stayed, a column added later under the same key
        // would show the old values.
        for (auto &row : m_rows)
            row.cells.remove(column.key);
        addContentDiff(type, "Delete column", column.label, true);
    }

    void clearSchema(const Json &, const QString &type)
    {
        if (m_columns.isEmpty() && m_rows.isEmpty())
            return;
        // Rows go along with the columns their cells are keyed by. The table's name and
        // description stay, and a single destructive entry covers the whole step.
        m_columns.clear();
        m_rows.clear();
        addContentDiff(type, "Clear schema", {}, true);
    }

    void addRow(const Json &operation, const QString &type)
    {
        const QString rowKey = trimmedOperationText(operation, "row_key");
        // Row keys are trimmed but not normalized, so "R1" and "r1" are two rows.
        if (rowKey.isEmpty() || rowIndex(rowKey) >= 0)
            return;
        const auto directive = orderingDirective(operation);
        const auto position = directive ? rowPosition(*directive, m_rows) : std::nullopt;
        if (!position)
            return;
        NuvraChatTableRowSnapshot row{rowKey, {}, *position};
        for (const auto &[key, value] : textMapFromJson(member(operation, "cells"))) {
            const QString normalized = normalizeNuvraChatTableKey(key);
            // A cell whose column is unknown at this point is dropped. A proposal that brings a
            // new column and a row filling it must therefore add the column first.
            if (columnIndex(normalized) >= 0)
                row.cells.insert(normalized, value);
        }
        m_rows.append(row);
        addContentDiff(type, "Add row", rowSummary(row, m_columns), false);
    }

    void moveRow(const Json &operation, const QString &type)
    {
        const qsizetype index = rowIndex(trimmedOperationText(operation, "row_key"));
        if (index < 0)
            return;
        const auto directive = orderingDirective(operation, true);
        // As with columns, the row must not count as its own neighbour when the new position is
        // worked out.
        QList<NuvraChatTableRowSnapshot> others = m_rows;
        others.removeAt(index);
        const auto position = directive ? rowPosition(*directive, others) : std::nullopt;
        if (!position || std::abs(*position - m_rows[index].position) <= 0.000001)
            return;
        m_rows[index].position = *position;
        addContentDiff(type, "Move row", m_rows[index].rowKey, false);
    }

    void deleteRow(const Json &operation, const QString &type)
    {
        const qsizetype index = rowIndex(trimmedOperationText(operation, "row_key"));
        if (index < 0)
            return;
        const QString rowKey = m_rows.takeAt(index).rowKey;
        addContentDiff(type, "Delete row", rowKey, true);
    }

    void clearRows(const Json &, const QString &type)
    {
        if (m_rows.isEmpty())
            return;
        // The columns stay, so later operations can fill the table again.
        m_rows.clear();
        addContentDiff(type, "Clear rows", {}, true);
    }

    void setCell(const Json &operation, const QString &type)
    {
        const qsizetype row = rowIndex(trimmedOperationText(operation, "row_key"));
        const qsizetype column = columnIndex(operationColumnKey(operation));
        if (row < 0 || column < 0)
            return;
        // The value is taken as written: spacing inside a cell is content.
        const QString value = operationText(operation, "value");
        const QString &key = m_columns[column].key;
        const QString previous = m_rows[row].cells.value(key).value_or(QString());
        // A missing cell reads as empty text, so writing empty text to it changes nothing. The
        // comparison is exact: "5" to "5 " is a change.
        if (previous == value)
            return;
        // Blanking a cell that holds something loses it as a clear does, so
        // it is one, and asks for the same confirmation.
        if (isBlank(value) && !isBlank(previous)) {
            // Handing over the clear type makes the entry destructive under that name. The call
            // finds the row and column again from the same operation, and removes the cell instead
            // of storing the blank value.
            clearCell(operation, QStringLiteral("clear_cell"));
            return;
        }
        addCellDiff(type, "Update cell", row, column, value, false);
        m_rows[row].cells.insert(key, value);
    }

    void clearCell(const Json &operation, const QString &type)
    {
        const qsizetype row = rowIndex(trimmedOperationText(operation, "row_key"));
        const qsizetype column = columnIndex(operationColumnKey(operation));
        if (row < 0 || column < 0)
            return;
        const QString &key = m_columns[column].key;
        // A cell that holds nothing but spacing counts as already empty, so it is left in place
        // and no entry is made.
        if (isBlank(m_rows[row].cells.value(key).value_or(QString())))
            return;
        addCellDiff(type, "Clear cell", row, column, QString(), true);
        m_rows[row].cells.remove(key);
    }

    // The line of a cell's change, made before the change: the row is named
    // and the old value read as they were.
    void addCellDiff(const QString &type, const char *title, qsizetype row, qsizetype column, const QString &after,
                     bool destructive)
    {
        const NuvraChatTableColumnSnapshot &changed = m_columns[column];
        NuvraChatTableCellChange cell{rowLabel(m_rows[row]), m_rows[row].cells.value(changed.key).value_or(QString()),
                                      after};
        m_contentDiffs.append({type, QLatin1String(title), changed.label, destructive, std::move(cell)});
    }

    // A row as people name it: its first value in column order, else its key.
    QString rowLabel(const NuvraChatTableRowSnapshot &row) const
    {
        // The working columns are sorted between operations, so they can be read directly. With an
        // empty first column and "Open" in the second, the row is named "Open".
        for (const NuvraChatTableColumnSnapshot &column : m_columns) {
            if (const QString value = trimWs(row.cells.value(column.key).value_or(QString())); !value.isEmpty())
                return value;
        }
        return row.rowKey;
    }

    QString m_name;
    QString m_description;
    // Both lists are in position order whenever an operation starts.
    QList<NuvraChatTableColumnSnapshot> m_columns;
    QList<NuvraChatTableRowSnapshot> m_rows;
    // Entries follow the order of the operations and are not merged: a name changed from A to B
    // and back to A leaves two entries, though the name ends as it was.
    QList<NuvraChatTableDiffEntry> m_tableDiffs;
    QList<NuvraChatTableDiffEntry> m_contentDiffs;
};

} // namespace

// Accepts exactly one statement of place. With none the answer is the end, unless the caller
// requires one. Two or more contradict each other, such as "before_row_key" together with a true
// "to_end", and give nothing.
std::optional<OrderingDirective> orderingDirective(const Json &operation, bool requireOne)
{
    QList<OrderingDirective> found;
    const struct {
        const char *key;
        OrderingKind kind;
    } anchors[] = {{"before_column_key", OrderingKind::before},
                   {"after_column_key", OrderingKind::after},
                   {"before_row_key", OrderingKind::before},
                   {"after_row_key", OrderingKind::after}};
    for (const auto &anchor : anchors) {
        const QString value = trimmedOperationText(operation, anchor.key);
        if (!value.isEmpty())
            found.append({anchor.kind, value});
    }
    // A false flag does not count as a statement, so "to_start": false beside an anchor leaves the
    // anchor as the one directive.
    if (boolFrom(member(operation, "to_start")))
        found.append({OrderingKind::start, {}});
    if (boolFrom(member(operation, "to_end")))
        found.append({OrderingKind::end, {}});
    if (found.size() == 1)
        return found.first();
    if (found.isEmpty() && !requireOne)
        return OrderingDirective{OrderingKind::end, {}};
    return std::nullopt;
}

// Finds a position that sorts between two neighbours, either of which may be missing. The steps of
// 1000 at the open ends leave room for later halving: between 1000 and 2000 comes 1500, and
// between 1000 and 1500 comes 1250.
double positionBetween(std::optional<double> before, std::optional<double> after)
{
    if (!before && !after)
        return 0;
    if (!before)
        return *after - 1000;
    if (!after)
        return *before + 1000;
    const double middle = (*before + *after) / 2;
    // Near the ends of the real range the sum overflows; the difference does not.
    if (!std::isfinite(middle))
        return *before + (*after - *before) / 2;
    return middle;
}

QString rowSummary(const NuvraChatTableRowSnapshot &row, const QList<NuvraChatTableColumnSnapshot> &columns)
{
    // Sorts a copy, as the caller's columns need not be in order.
    QList<NuvraChatTableColumnSnapshot> sorted = columns;
    sortColumns(sorted);
    QStringList values;
    for (const auto &column : sorted) {
        const QString value = trimWs(row.cells.value(column.key).value_or(QString()));
        if (!value.isEmpty())
            values.append(value);
    }
    // Without a value under a listed column, values stored under other keys are used, in the order
    // the row holds them. A row with no text at all is described by its key.
    if (values.isEmpty()) {
        for (const auto &[key, value] : row.cells) {
            if (!isBlank(value))
                values.append(trimWs(value));
        }
    }
    return values.isEmpty() ? row.rowKey : values.join(QStringLiteral(", "));
}

} // namespace detail

NuvraChatTableProposalEvaluation evaluateUpdateTableProposal(const NuvraChatTableSnapshot &snapshot,
                                                             const NuvraChatParsedTableProposal &proposal)
{
    // A proposal of another kind yields the same table before and after, with no changes listed,
    // and not an error.
    if (proposal.kind != QLatin1String("update_table"))
        return {proposal.kind, proposal, snapshot, snapshot, {}, {}};
    detail::UpdateReplay replay(snapshot);
    // The proposal's order matters: a cell can be set in a row added by an earlier operation, but
    // not in one added later.
    for (const Json &operation : proposal.operations)
        replay.apply(operation);
    return replay.finish(snapshot, proposal);
}

NuvraChatTableProposalEvaluation evaluateCreateTableProposal(const NuvraChatParsedTableProposal &proposal)
{
    // A table without columns is not evaluated: both states stay empty and no change is listed,
    // even if the proposal has a name or rows.
    if (proposal.kind != QLatin1String("create_table") || proposal.columns.isEmpty())
        return {proposal.kind, proposal, {}, {}, {}, {}};

    NuvraChatTableSnapshot after;
    after.name = trimWs(proposal.name);
    if (after.name.isEmpty())
        after.name = QStringLiteral("Untitled table");
    after.description = trimWs(proposal.description);
    after.columns = proposal.columns;
    after.rows = proposal.rows;
    // Sorting comes before the change lists are built, so the labels in them appear in table
    // order.
    detail::sortColumns(after.columns);
    detail::sortRows(after.rows);

    QList<NuvraChatTableDiffEntry> tableDiffs = {
        {QStringLiteral("create_table"), QStringLiteral("Create table"), after.name, false}};
    // The creation itself is listed in any case, the description only when there is one.
    if (!after.description.isEmpty())
        tableDiffs.append(
            {QStringLiteral("set_table_description"), QStringLiteral("Add description"), after.description, false});

    QStringList labels;
    for (const auto &column : after.columns)
        labels.append(column.label);
    // One entry covers all columns, however many there are, and names them by label.
    QList<NuvraChatTableDiffEntry> contentDiffs = {
        {QStringLiteral("add_columns"),
         after.columns.size() == 1 ? QStringLiteral("Add column") : QStringLiteral("Add columns"),
         labels.join(QStringLiteral(", ")), false}};
    // A single row is described by its values, several by their number, so three rows give "3". A
    // table without rows gets no entry.
    if (after.rows.size() == 1)
        contentDiffs.append({QStringLiteral("add_rows"), QStringLiteral("Add row"),
                             detail::rowSummary(after.rows.first(), after.columns), false});
    else if (after.rows.size() > 1)
        contentDiffs.append(
            {QStringLiteral("add_rows"), QStringLiteral("Add rows"), QString::number(after.rows.size()), false});

    return {proposal.kind, proposal, {}, after, tableDiffs, contentDiffs};
}

NuvraChatTablePreview tableSnapshotToPreview(const NuvraChatTableSnapshot &snapshot)
{
    // Works on sorted copies, so any snapshot can be passed and is left as it was.
    QList<NuvraChatTableColumnSnapshot> columns = snapshot.columns;
    QList<NuvraChatTableRowSnapshot> rows = snapshot.rows;
    detail::sortColumns(columns);
    detail::sortRows(rows);
    NuvraChatTablePreview preview;
    for (const auto &column : columns)
        preview.columns.append(column.label);
    for (const auto &row : rows) {
        NuvraChatOrderedTextMap values;
        // Values move from column keys to the labels people see. A missing cell is entered as
        // empty text, so a row has a value for every label.
        for (const auto &column : columns)
            values.insert(column.label, row.cells.value(column.key).value_or(QString()));
        preview.rows.append(values);
    }
    return preview;
}

NuvraChatTablePreview NuvraChatTableProposalEvaluation::preview() const
{
    // Built anew on each call from the state after the proposal. If nothing was applied, that is
    // the unchanged table for an update and an empty preview for a creation.
    return tableSnapshotToPreview(after);
}

} // namespace nuvra_chat
