#pragma once

#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_table_proposal.h"

#include <QList>
#include <QString>

#include <optional>

namespace nuvra_chat
{

struct TableEditorColumnDraft {
    QString key;   // the key cells refer to
    QString label; // as typed
    double position = 0;

    bool operator==(const TableEditorColumnDraft &) const = default;
};

struct TableEditorRowDraft {
    QString rowKey;
    NuvraChatOrderedTextMap cells; // by column key, texts as typed
    double position = 0;

    // The row's text under a column key, "" when it has none.
    QString text(const QString &columnKey) const;

    bool operator==(const TableEditorRowDraft &) const = default;
};

// The editable copy of one maintained table. Texts stay exactly as typed;
// trimming and fallbacks happen only in the outputs. Columns and rows are
// kept in display order whenever one is added or moved; positions are spaced
// 1000 apart when appended, take midpoints when moved and are never
// renumbered.
class TableEditorDraft
{
public:
    QString chatId;
    QString name;
    QString description;
    QList<TableEditorColumnDraft> columns;
    QList<TableEditorRowDraft> rows;

    // A new table (one column "Column 1", no rows) for the chat when there is
    // no table; else a copy of the stored table (the chat id is the table's).
    static TableEditorDraft fromTable(const std::optional<NuvraChatMaintainedTable> &table, const QString &chatId);
    // A value type: a copy shares nothing with its source.
    TableEditorDraft clone() const { return *this; }

    void addColumn();
    void addRow();
    // Columns first, so the new rows hold the new columns; negative counts add
    // nothing.
    void addRowsAndColumns(int rows, int columns);
    void deleteColumn(const QString &columnKey);
    void deleteRow(const QString &rowKey);
    // One place per unit of step; false when the item is unknown or the move
    // would leave the list (only the sort happens then).
    bool moveColumnByStep(const QString &columnKey, int step);
    bool moveRowByStep(const QString &rowKey, int step);
    void sortColumnsByPosition();
    void sortRowsByDisplayPosition();
    // Names each column with a blank name by its key, as the outputs name it
    // anyway; true when one was blank. A page that closes for good stores its
    // edits so instead of having the whole draft refused.
    bool nameBlankColumnsByKey();

    // The trimmed name, or "Untitled table" when blank.
    QString tableNameForSave() const;
    // The first problem as a text for the user, none when the draft is valid.
    std::optional<QString> validationError() const;
    NuvraChatTableSnapshot toSnapshot() const;
    QList<NuvraChatTableRow> toRows() const;
    QList<NuvraChatTableColumnDraft> toColumnDrafts() const;
    // Labels as typed; a later column with the same label wins its cells.
    NuvraChatAiTable toDisplayTable() const;

    bool operator==(const TableEditorDraft &) const = default;

private:
    double positionAfterColumn(qsizetype index) const;
    double positionBeforeColumn(qsizetype index) const;
    double rowPositionAfterDisplayIndex(qsizetype index) const;
    double rowPositionBeforeDisplayIndex(qsizetype index) const;
    NuvraChatOrderedTextMap cellsForColumns(const TableEditorRowDraft &row) const;
};

// The fallback name of a table without one.
inline constexpr const char *untitledTableName = "Untitled table";

// A key made unique against the existing keys (compared as stored): the
// normal form of the candidate ("field" when empty), else with "_2", "_3", ...
QString uniqueTableEditorKey(const QString &candidate, const QList<QString> &existing);
// Greater than every finite position: 1000 past the largest, 0 for none.
double nextTableEditorPosition(const QList<double> &positions);
// The lower-case ASCII words of a text joined by single "-" (no "-" at
// either end); may be empty.
QString dashedAsciiWords(const QString &text);
// The widget-key fragment of a column or row key: lower-case words joined by
// "-", "item" when nothing is left.
QString tableEditorKeyPart(const QString &text);
// Tells whether the table an editor was given has changed: any change of the
// chat, the table's id, name, description, columns or rows gives another text.
QString inlineEditorSourceSignature(const std::optional<NuvraChatMaintainedTable> &table, const QString &chatId);

} // namespace nuvra_chat
