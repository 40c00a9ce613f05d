#pragma once

#include "core/nuvra_chat_json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace nuvra_chat
{

// A text-to-text map that keeps the order in which keys were first added
// (cells of a row, a preview row): replacing a value keeps its place.
class NuvraChatOrderedTextMap
{
public:
    using Entry = std::pair<QString, QString>;

    NuvraChatOrderedTextMap() = default;
    NuvraChatOrderedTextMap(std::initializer_list<Entry> entries);

    bool contains(const QString &key) const;
    // The value under the key, none when absent.
    std::optional<QString> value(const QString &key) const;
    void insert(const QString &key, const QString &value);
    void remove(const QString &key);
    bool isEmpty() const { return m_entries.empty(); }
    qsizetype size() const { return qsizetype(m_entries.size()); }
    const std::vector<Entry> &entries() const { return m_entries; }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

    Json toJson() const;

    bool operator==(const NuvraChatOrderedTextMap &) const = default;

private:
    std::vector<Entry> m_entries;
};

// The one key normal form of table columns: lower-case ASCII words joined by
// single "_"; may be empty, and an empty key is never used.
QString normalizeNuvraChatTableKey(const QString &text);

struct NuvraChatTableColumnSnapshot {
    QString key;
    QString label;
    double position = 0;

    bool operator==(const NuvraChatTableColumnSnapshot &) const = default;
};

struct NuvraChatTableRowSnapshot {
    QString rowKey;
    NuvraChatOrderedTextMap cells; // by column key
    double position = 0;

    bool operator==(const NuvraChatTableRowSnapshot &) const = default;
};

// The whole state of one maintained table at one moment.
struct NuvraChatTableSnapshot {
    QString id;
    std::optional<QString> chatId = QString(); // "" in the empty snapshot; none when not known
    QString name;
    QString description;
    QList<NuvraChatTableColumnSnapshot> columns;
    QList<NuvraChatTableRowSnapshot> rows;

    bool operator==(const NuvraChatTableSnapshot &) const = default;
};

enum class NuvraChatTableProposalKind { createTable, updateTable };
QString toWire(NuvraChatTableProposalKind kind);
// "create_table" / "create table" and "update_table" / "update table" in any
// letter case, trimmed; none for anything else.
std::optional<NuvraChatTableProposalKind> tableProposalKindFromWire(const QString &text);

struct NuvraChatParsedTableProposal {
    QString kind; // "create_table", "update_table" or "" when not recognised
    QString note;
    QString name;
    QString description;
    QList<NuvraChatTableColumnSnapshot> columns;
    QList<NuvraChatTableRowSnapshot> rows;
    QList<Json> operations;        // normalized operation objects
    Json payload = Json::object(); // the stored form

    bool isEmpty() const { return kind.isEmpty() && payload.empty(); }

    bool operator==(const NuvraChatParsedTableProposal &) const = default;
};

// Never fails: a reply without a proposal gives the empty proposal.
NuvraChatParsedTableProposal parseNuvraChatTableProposalPayload(const Json &json);

struct NuvraChatAiTableProposalResult {
    NuvraChatParsedTableProposal proposal;

    static NuvraChatAiTableProposalResult fromJson(const Json &json);
    // {"name", "description"}, each only when non-empty.
    Json table() const;

    bool operator==(const NuvraChatAiTableProposalResult &) const = default;
};

// What a change does to one cell: the row as the table names it (its first
// value, else its key) and the cell's value before and after ("" for an
// empty cell).
struct NuvraChatTableCellChange {
    QString row;
    QString before;
    QString after;

    bool operator==(const NuvraChatTableCellChange &) const = default;
};

// One line of a proposal's review.
struct NuvraChatTableDiffEntry {
    QString type;
    QString title;
    QString detail;
    bool destructive = false;
    // Set for a cell's update or clearing.
    std::optional<NuvraChatTableCellChange> cell{};

    bool operator==(const NuvraChatTableDiffEntry &) const = default;
};

// The labels in column order and, per row, label to cell value.
struct NuvraChatTablePreview {
    QStringList columns;
    QList<NuvraChatOrderedTextMap> rows;

    bool operator==(const NuvraChatTablePreview &) const = default;
};

struct NuvraChatTableProposalEvaluation {
    QString kind;
    NuvraChatParsedTableProposal proposal;
    NuvraChatTableSnapshot before;
    NuvraChatTableSnapshot after;
    QList<NuvraChatTableDiffEntry> tableDiffs;
    QList<NuvraChatTableDiffEntry> contentDiffs;

    bool isApplicable() const { return !tableDiffs.isEmpty() || !contentDiffs.isEmpty(); }
    bool isDestructive() const;
    NuvraChatTablePreview preview() const;

    bool operator==(const NuvraChatTableProposalEvaluation &) const = default;
};

// The order of table positions: ascending, -0.0 before 0.0, NaN after every
// number; true when a comes first. A strict weak order even with NaN, which
// a plain `<` is not (sorting with it is then undefined).
bool tablePositionLess(double a, double b);

namespace detail
{

// "create_table", "update_table" or "" for a table-mode or kind text.
QString normalizeTableMode(const QString &text);
// A JSON value as text: a string as is, null as "", anything else in its
// compact JSON form.
QString jsonText(const Json &value);
// A JSON object's values as texts, in order; {} for anything else.
NuvraChatOrderedTextMap textMapFromJson(const Json &value);
// By tablePositionLess, ties by key (UTF-16 code units).
void sortColumns(QList<NuvraChatTableColumnSnapshot> &columns);
void sortRows(QList<NuvraChatTableRowSnapshot> &rows);

} // namespace detail

} // namespace nuvra_chat
