/*
 * Holds a table as an editable draft: columns and rows in lists, with cells tied to columns by key
 * and order given by a floating-point position. Edits sort the lists first where they depend on
 * neighbours, then give the added or moved item a position of its own and leave the others'
 * positions alone. Output methods build the stored and displayed forms from the draft without
 * changing it. The free functions at the end supply unique keys, append positions, widget-key
 * fragments and a text that identifies an editor's source table.
 */
#include "nuvra_chat_table_editor_draft.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_table_proposal.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// The gap left between appended items gives later moves room for midpoints.
constexpr double positionStep = 1000;

// Items that tablePositionLess() puts in neither order are ordered by key, so the result does not
// depend on how the list was arranged before.
template <typename Item, typename KeyOf> void sortByPosition(QList<Item> &items, KeyOf keyOf)
{
    std::stable_sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
        if (tablePositionLess(a.position, b.position))
            return true;
        if (tablePositionLess(b.position, a.position))
            return false;
        return keyOf(a) < keyOf(b);
    });
}

template <typename Item, typename KeyOf> qsizetype indexOfKey(const QList<Item> &items, const QString &key, KeyOf keyOf)
{
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (keyOf(items.at(i)) == key)
            return i;
    }
    return -1;
}

// Between the item at `index` and its next neighbour; past it when there is
// no strictly larger finite neighbour.
template <typename Item> double positionAfter(const QList<Item> &items, qsizetype index)
{
    // With positions 0, 1000 and 2000, index 1 gives 1500 and index 2, which has no next
    // neighbour, gives 3000. An item whose own position is not finite gives 0.
    const double a = items.at(index).position;
    if (index + 1 < items.size() && std::isfinite(a)) {
        const double b = items.at(index + 1).position;
        if (std::isfinite(b) && a < b)
            return (a + b) / 2;
    }
    return std::isfinite(a) ? a + positionStep : 0;
}

template <typename Item> double positionBefore(const QList<Item> &items, qsizetype index)
{
    // Mirrors positionAfter(): with 0 and 1000, index 1 gives 500 and index 0 gives -1000, so
    // positions may become negative.
    const double a = items.at(index).position;
    if (index > 0 && std::isfinite(a)) {
        const double b = items.at(index - 1).position;
        if (std::isfinite(b) && b < a)
            return (b + a) / 2;
    }
    return std::isfinite(a) ? a - positionStep : 0;
}

const auto columnKeyOf = [](const TableEditorColumnDraft &c) -> const QString & { return c.key; };
const auto rowKeyOf = [](const TableEditorRowDraft &r) -> const QString & { return r.rowKey; };

QString positionText(double position)
{
    // Seventeen significant digits tell any two different finite doubles apart, so even a tiny
    // move shows in the source signature.
    return QString::number(position, 'g', 17);
}

} // namespace

QString TableEditorRowDraft::text(const QString &columnKey) const
{
    return cells.value(columnKey).value_or(QString());
}

TableEditorDraft TableEditorDraft::fromTable(const std::optional<NuvraChatMaintainedTable> &table,
                                             const QString &chatId)
{
    TableEditorDraft draft;
    if (!table) {
        draft.chatId = chatId;
        draft.name = QString::fromLatin1(untitledTableName);
        // At position 0 the first column leads to 1000 for the next one added.
        draft.columns.append({QStringLiteral("field_1"), QStringLiteral("Column 1"), 0});
        return draft;
    }
    draft.chatId = table->chatId;
    draft.name = table->name;
    draft.description = table->description;
    for (const auto &column : table->columns)
        draft.columns.append({column.key, column.label, column.position});
    for (const auto &row : table->rows)
        draft.rows.append({row.rowKey, row.cells, row.position});
    return draft;
}

void TableEditorDraft::sortColumnsByPosition()
{
    sortByPosition(columns, columnKeyOf);
}

void TableEditorDraft::sortRowsByDisplayPosition()
{
    sortByPosition(rows, rowKeyOf);
}

void TableEditorDraft::addColumn()
{
    sortColumnsByPosition();
    // The number comes from the count, not from the highest number in use. With field_1 deleted
    // from field_1 and field_2, the count gives 2 again; if field_2 is its own normal form, the
    // new key becomes field_2_2. The label gets no such check and may repeat.
    const auto n = columns.size() + 1;
    QList<QString> keys;
    QList<double> positions;
    for (const auto &column : std::as_const(columns)) {
        keys.append(column.key);
        positions.append(column.position);
    }
    const QString key = uniqueTableEditorKey(QStringLiteral("field_%1").arg(n), keys);
    columns.append({key, QStringLiteral("Column %1").arg(n), nextTableEditorPosition(positions)});
    // Existing rows get an entry for the new column too, as rows added later do.
    for (auto &row : rows)
        row.cells.insert(key, QString());
}

void TableEditorDraft::addRow()
{
    sortRowsByDisplayPosition();
    const auto n = rows.size() + 1;
    QList<QString> keys;
    QList<double> positions;
    for (const auto &row : std::as_const(rows)) {
        keys.append(row.rowKey);
        positions.append(row.position);
    }
    // The row starts with an empty cell for each present column and goes to the end of the list,
    // where its position, the largest finite one plus 1000, belongs.
    TableEditorRowDraft row;
    row.rowKey = uniqueTableEditorKey(QStringLiteral("row_%1").arg(n), keys);
    for (const auto &column : std::as_const(columns))
        row.cells.insert(column.key, QString());
    row.position = nextTableEditorPosition(positions);
    rows.append(std::move(row));
}

void TableEditorDraft::addRowsAndColumns(int rowCount, int columnCount)
{
    for (int i = 0; i < columnCount; ++i)
        addColumn();
    for (int i = 0; i < rowCount; ++i)
        addRow();
}

void TableEditorDraft::deleteColumn(const QString &columnKey)
{
    columns.removeIf([&](const TableEditorColumnDraft &c) { return c.key == columnKey; });
    // The cells go with the column, so no row keeps text under the deleted key.
    for (auto &row : rows)
        row.cells.remove(columnKey);
}

void TableEditorDraft::deleteRow(const QString &rowKey)
{
    const auto index = indexOfKey(rows, rowKey, rowKeyOf);
    if (index >= 0)
        rows.removeAt(index);
}

bool TableEditorDraft::moveColumnByStep(const QString &columnKey, int step)
{
    // Sorting comes first because the target index and the midpoint both rely on the list being in
    // display order.
    sortColumnsByPosition();
    const auto i = indexOfKey(columns, columnKey, columnKeyOf);
    if (i < 0)
        return false;
    const auto t = i + step;
    if (t < 0 || t >= columns.size())
        return false;
    // The target index is taken with the moving column still in the list, so a move right lands
    // after the target and a move left before it. With 0, 1000 and 2000, moving the first column
    // by 1 targets index 1 and gives it 1500; moving the last by -1 gives it 500.
    columns[i].position = step < 0 ? positionBeforeColumn(t) : positionAfterColumn(t);
    sortColumnsByPosition();
    return true;
}

bool TableEditorDraft::moveRowByStep(const QString &rowKey, int step)
{
    sortRowsByDisplayPosition();
    const auto i = indexOfKey(rows, rowKey, rowKeyOf);
    if (i < 0)
        return false;
    const auto t = i + step;
    if (t < 0 || t >= rows.size())
        return false;
    // Works as for columns. With rows at 0, 1000 and 2000, moving the last by -2 targets index 0
    // and gives it -1000, which puts it first after the sort.
    rows[i].position = step < 0 ? rowPositionBeforeDisplayIndex(t) : rowPositionAfterDisplayIndex(t);
    sortRowsByDisplayPosition();
    return true;
}

double TableEditorDraft::positionAfterColumn(qsizetype index) const
{
    return positionAfter(columns, index);
}

double TableEditorDraft::positionBeforeColumn(qsizetype index) const
{
    return positionBefore(columns, index);
}

double TableEditorDraft::rowPositionAfterDisplayIndex(qsizetype index) const
{
    return positionAfter(rows, index);
}

double TableEditorDraft::rowPositionBeforeDisplayIndex(qsizetype index) const
{
    return positionBefore(rows, index);
}

QString TableEditorDraft::tableNameForSave() const
{
    const QString trimmed = trimWs(name);
    return trimmed.isEmpty() ? QString::fromLatin1(untitledTableName) : trimmed;
}

bool TableEditorDraft::nameBlankColumnsByKey()
{
    bool named = false;
    for (auto &column : columns) {
        if (isBlank(column.label)) {
            // This changes the draft itself, so validationError() no longer stops at this label. A
            // column whose key is blank as well keeps a blank label and is still refused.
            column.label = column.key;
            named = true;
        }
    }
    return named;
}

std::optional<QString> TableEditorDraft::validationError() const
{
    // Columns are checked in list order, label before key, and the first problem decides the
    // message. A blank key shares the message for duplicates. Row keys and cells are not checked.
    if (columns.isEmpty())
        return QStringLiteral("Add at least one column");
    QSet<QString> seen;
    for (const auto &column : columns) {
        if (isBlank(column.label))
            return QStringLiteral("Column name cannot be empty");
        if (isBlank(column.key) || seen.contains(column.key))
            return QStringLiteral("Column keys must be unique");
        seen.insert(column.key);
    }
    return std::nullopt;
}

NuvraChatOrderedTextMap TableEditorDraft::cellsForColumns(const TableEditorRowDraft &row) const
{
    NuvraChatOrderedTextMap stored;
    for (const auto &column : columns) {
        // Goes by the columns, not by the row's own entries, so text under a key that no column
        // has is left out, as are cells that are blank after trimming.
        const QString text = trimWs(row.text(column.key));
        if (!text.isEmpty())
            stored.insert(column.key, text);
    }
    return stored;
}

QList<NuvraChatTableColumnDraft> TableEditorDraft::toColumnDrafts() const
{
    QList<NuvraChatTableColumnDraft> drafts;
    for (const auto &column : columns) {
        // The fallback to the key applies even though validationError() refuses a blank label,
        // because callers may build this form from a draft that is not valid.
        const QString label = trimWs(column.label);
        drafts.append({column.key, label.isEmpty() ? column.key : label, column.position});
    }
    return drafts;
}

QList<NuvraChatTableRow> TableEditorDraft::toRows() const
{
    QList<NuvraChatTableRow> stored;
    for (const auto &row : rows)
        stored.append({row.rowKey, cellsForColumns(row), row.position});
    return stored;
}

NuvraChatTableSnapshot TableEditorDraft::toSnapshot() const
{
    NuvraChatTableSnapshot snapshot;
    // The draft keeps no table id, so whoever stores the snapshot has to know which table it
    // belongs to.
    snapshot.id = QString();
    snapshot.chatId = chatId;
    snapshot.name = tableNameForSave();
    snapshot.description = trimWs(description);
    for (const auto &column : toColumnDrafts())
        snapshot.columns.append({column.key, column.label, column.position});
    snapshot.rows = toRows();
    return snapshot;
}

NuvraChatAiTable TableEditorDraft::toDisplayTable() const
{
    NuvraChatAiTable table;
    for (const auto &column : columns)
        table.columns.append(column.label);
    // Cells are keyed by label here, unlike in toRows(), and their texts stay untrimmed, with
    // blank ones kept.
    for (const auto &row : rows) {
        NuvraChatOrderedTextMap cells;
        for (const auto &column : columns)
            cells.insert(column.label, row.text(column.key));
        table.rows.append(std::move(cells));
    }
    return table;
}

QString uniqueTableEditorKey(const QString &candidate, const QList<QString> &existing)
{
    QString base = normalizeNuvraChatTableKey(candidate);
    if (base.isEmpty())
        base = QStringLiteral("field");
    if (!existing.contains(base))
        return base;
    // The number is added to the base, not to the last try: with row_1 and row_1_2 taken, row_1
    // becomes row_1_3. The loop ends because the list of existing keys is finite.
    for (int counter = 2;; ++counter) {
        const QString key = base + QLatin1Char('_') + QString::number(counter);
        if (!existing.contains(key))
            return key;
    }
}

double nextTableEditorPosition(const QList<double> &positions)
{
    // Starting one step below zero makes an empty list give 0. Positions 0 and 2500 give 3500,
    // while a single -3000 does not exceed the start and also gives 0.
    double largest = -positionStep;
    for (const double position : positions) {
        if (std::isfinite(position) && position > largest)
            largest = position;
    }
    return largest + positionStep;
}

QString dashedAsciiWords(const QString &text)
{
    const QString lower = trimWs(text).toLower();
    QString part;
    part.reserve(lower.size());
    // A run of other characters becomes one dash, and non-ASCII letters count among them: "Net
    // Sales (EUR)" gives "net-sales-eur" and "Größe" gives "gr-e".
    for (const QChar c : lower) {
        const bool allowed =
            (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (allowed)
            part.append(c);
        else if (!part.endsWith(QLatin1Char('-')))
            part.append(QLatin1Char('-'));
    }
    while (part.startsWith(QLatin1Char('-')))
        part.remove(0, 1);
    while (part.endsWith(QLatin1Char('-')))
        part.chop(1);
    return part;
}

QString tableEditorKeyPart(const QString &text)
{
    // Different texts can give the same fragment, as "a b" and "a-b" do, so it does not identify a
    // key by itself.
    const QString part = dashedAsciiWords(text);
    return part.isEmpty() ? QStringLiteral("item") : part;
}

QString inlineEditorSourceSignature(const std::optional<NuvraChatMaintainedTable> &table, const QString &chatId)
{
    // Without a table the text depends on the chat alone, so it stays the same until a table
    // arrives or the chat changes.
    if (!table)
        return chatId + QStringLiteral(":new");
    QStringList columnParts;
    // Each level of nesting has its own control character as separator, so neighbouring texts do
    // not run together: name "ab" with description "c" differs from "a" with "bc". Columns and
    // rows go in as listed, so a changed list order also gives another text.
    for (const auto &column : table->columns)
        columnParts.append(column.key + QChar(0x1F) + column.label + QChar(0x1F) + positionText(column.position));
    QStringList rowParts;
    for (const auto &row : table->rows) {
        QStringList pieces{row.rowKey, positionText(row.position)};
        for (const auto &[key, text] : row.cells)
            pieces.append(key + QChar(0x1F) + text);
        rowParts.append(pieces.join(QChar(0x1D)));
    }
    const QStringList parts{
        chatId, table->id, table->name, table->description, columnParts.join(QChar(0x1E)), rowParts.join(QChar(0x1C))};
    return parts.join(QChar(0x1B));
}

} // namespace nuvra_chat
