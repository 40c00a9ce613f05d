/*
 * Reads a table proposal out of loosely shaped JSON and rebuilds a clean JSON form of it as the
 * payload. parseNuvraChatTableProposalPayload leads the work: columns are read before rows,
 * because cells are kept only under known column keys, and buildPayload runs last, because it
 * reads the fields filled before it. Entries that cannot be used are dropped without an error, so
 * the outcome can be a partial or empty proposal. The key normal form, the position order and the
 * ordered map used on the way are also open to other code through the header.
 */
#include "nuvra_chat_table_proposal.h"

#include "core/nuvra_chat_strings.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

NuvraChatOrderedTextMap::NuvraChatOrderedTextMap(std::initializer_list<Entry> entries)
{
    // Going through insert() keeps keys unique: a key listed twice holds its first place and its
    // last value.
    for (const Entry &entry : entries)
        insert(entry.first, entry.second);
}

bool NuvraChatOrderedTextMap::contains(const QString &key) const
{
    return value(key).has_value();
}

std::optional<QString> NuvraChatOrderedTextMap::value(const QString &key) const
{
    for (const Entry &entry : m_entries) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

void NuvraChatOrderedTextMap::insert(const QString &key, const QString &value)
{
    for (Entry &entry : m_entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

void NuvraChatOrderedTextMap::remove(const QString &key)
{
    // Keys are unique, so at most one entry goes; an absent key changes nothing.
    std::erase_if(m_entries, [&key](const Entry &entry) { return entry.first == key; });
}

Json NuvraChatOrderedTextMap::toJson() const
{
    // Starting from an object makes an empty map come out as {} and not as null.
    Json json = Json::object();
    for (const Entry &entry : m_entries)
        json[toStd(entry.first)] = toStd(entry.second);
    return json;
}

QString normalizeNuvraChatTableKey(const QString &text)
{
    const QString lower = trimWs(text).toLower();
    QString key;
    key.reserve(lower.size());
    // Each run of other characters becomes one "_", since a second one is not added after the
    // first. " Due  Date (EU) " gives "due_date_eu", and "Größe" gives "gr_e", because only ASCII
    // letters and digits are kept.
    for (const QChar c : lower) {
        const bool allowed =
            (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (allowed)
            key.append(c);
        else if (!key.endsWith(QLatin1Char('_')))
            key.append(QLatin1Char('_'));
    }
    // Runs are already collapsed, so one character at each end is enough. A text without an
    // allowed character has become "_" and ends up empty here, which callers must treat as no key.
    if (key.startsWith(QLatin1Char('_')))
        key.remove(0, 1);
    if (key.endsWith(QLatin1Char('_')))
        key.chop(1);
    return key;
}

QString toWire(NuvraChatTableProposalKind kind)
{
    return kind == NuvraChatTableProposalKind::createTable ? QStringLiteral("create_table")
                                                           : QStringLiteral("update_table");
}

std::optional<NuvraChatTableProposalKind> tableProposalKindFromWire(const QString &text)
{
    const QString normalized = trimWs(text).toLower();
    if (normalized == QLatin1String("create_table") || normalized == QLatin1String("create table"))
        return NuvraChatTableProposalKind::createTable;
    if (normalized == QLatin1String("update_table") || normalized == QLatin1String("update table"))
        return NuvraChatTableProposalKind::updateTable;
    return std::nullopt;
}

bool tablePositionLess(double a, double b)
{
    // A number comes before NaN, and two NaNs are equal, as neither is less than the other.
    if (std::isnan(a) || std::isnan(b))
        return !std::isnan(a) && std::isnan(b);
    // -0.0 == 0.0 holds, so the sign bit has to separate them. For other equal numbers the sign
    // bits agree and the answer is false.
    if (a == b)
        return std::signbit(a) && !std::signbit(b);
    return a < b;
}

namespace detail
{

QString normalizeTableMode(const QString &text)
{
    const auto kind = tableProposalKindFromWire(text);
    return kind ? toWire(*kind) : QString();
}

QString jsonText(const Json &value)
{
    if (value.is_null())
        return {};
    // Strings are taken out before the general case, which would keep their JSON quotes. The
    // number 12 becomes "12" and true becomes "true".
    if (value.is_string())
        return toQString(value.get_ref<const std::string &>());
    return writeJsonCompact(value);
}

NuvraChatOrderedTextMap textMapFromJson(const Json &value)
{
    NuvraChatOrderedTextMap map;
    if (!value.is_object())
        return map;
    for (auto it = value.begin(); it != value.end(); ++it)
        map.insert(toQString(it.key()), jsonText(it.value()));
    return map;
}

void sortColumns(QList<NuvraChatTableColumnSnapshot> &columns)
{
    // Asking in both directions finds real ties, and only those go on to the key: "b" and "a" both
    // at 1000 come out as "a", "b". Using == instead would treat two NaN positions as different.
    std::stable_sort(columns.begin(), columns.end(), [](const auto &a, const auto &b) {
        if (tablePositionLess(a.position, b.position))
            return true;
        if (tablePositionLess(b.position, a.position))
            return false;
        return a.key < b.key;
    });
}

void sortRows(QList<NuvraChatTableRowSnapshot> &rows)
{
    // Same scheme as sortColumns, but row keys are not lower-cased when parsed, so in a tie "B"
    // comes before "a".
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        if (tablePositionLess(a.position, b.position))
            return true;
        if (tablePositionLess(b.position, a.position))
            return false;
        return a.rowKey < b.rowKey;
    });
}

} // namespace detail

namespace
{

QString trimmedText(const Json &object, const char *key)
{
    return trimWs(detail::jsonText(member(object, key)));
}

QString firstNonEmptyMember(const Json &object, std::initializer_list<const char *> keys)
{
    // Blank text counts as missing: with "label" set to spaces and "name" set to "Cost", the
    // result is "Cost".
    for (const char *key : keys) {
        const QString text = trimmedText(object, key);
        if (!text.isEmpty())
            return text;
    }
    return {};
}

QList<Json> objectsOf(const Json &value)
{
    QList<Json> objects;
    if (!value.is_array())
        return objects;
    for (const Json &item : value) {
        if (item.is_object())
            objects.append(item);
    }
    return objects;
}

QList<NuvraChatTableColumnSnapshot> parseColumns(const Json &value)
{
    QList<NuvraChatTableColumnSnapshot> columns;
    QSet<QString> taken;
    // Items that are not objects are gone before indexes are given, so they leave no gap, unlike
    // rejected objects. Keys "a", "A", "b" with a stray number among them give a at 0 and b at
    // 2000: "A" normalizes to the taken "a" but still uses index 1.
    const QList<Json> entries = objectsOf(value);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Json &entry = entries[i];
        const QString label = firstNonEmptyMember(entry, {"label", "name", "column_key", "key"});
        // The explicit keys come first and the label stands in for them, so an entry with just the
        // name "Unit Price" gets the key "unit_price" and keeps its name as label.
        const QString rawKey =
            firstNonEmptyString({trimmedText(entry, "column_key"), trimmedText(entry, "key"), label});
        const QString key = normalizeNuvraChatTableKey(rawKey);
        // A skipped entry still uses up its index, so positions keep the
        // proposal's spacing.
        if (key.isEmpty() || taken.contains(key))
            continue;
        taken.insert(key);
        columns.append({key, label.isEmpty() ? key : label, double(i) * 1000.0});
    }
    return columns;
}

NuvraChatOrderedTextMap knownCells(const NuvraChatOrderedTextMap &cells, const QSet<QString> &columnKeys)
{
    // Cell keys get the same normal form as column keys, so "Unit Price" finds "unit_price". Two
    // spellings of one column merge into one cell with the later value. Without columns, no cell
    // is kept.
    NuvraChatOrderedTextMap kept;
    for (const auto &[key, value] : cells) {
        const QString normalized = normalizeNuvraChatTableKey(key);
        if (columnKeys.contains(normalized))
            kept.insert(normalized, value);
    }
    return kept;
}

QList<NuvraChatTableRowSnapshot> parseRows(const Json &value, const QList<NuvraChatTableColumnSnapshot> &columns)
{
    QSet<QString> columnKeys;
    for (const auto &column : columns)
        columnKeys.insert(column.key);
    QList<NuvraChatTableRowSnapshot> rows;
    QSet<QString> taken;
    const QList<Json> entries = objectsOf(value);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Json &entry = entries[i];
        // Row keys are only trimmed, so "Row 1" and "row 1" are two rows. Of rows with the same
        // key the first wins.
        const QString rowKey = trimmedText(entry, "row_key");
        if (rowKey.isEmpty() || taken.contains(rowKey))
            continue;
        taken.insert(rowKey);
        rows.append(
            {rowKey, knownCells(detail::textMapFromJson(member(entry, "cells")), columnKeys), double(i) * 1000.0});
    }
    return rows;
}

QList<Json> parseOperations(const Json &value)
{
    QList<Json> operations;
    // Works on a copy, so the caller's JSON stays as it was; fields other than "type" and "cells"
    // pass through unchanged.
    for (Json operation : objectsOf(value)) {
        const QString type = trimmedText(operation, "type").toLower();
        if (!type.isEmpty())
            operation["type"] = toStd(type);
        // The check comes first because operator[] would add a missing member. Values become text,
        // so {"Qty": 3} turns into {"Qty": "3"}, but the keys are not normalized here as they are
        // for rows. Cells that are not an object become {}.
        if (operation.contains("cells"))
            operation["cells"] = detail::textMapFromJson(operation["cells"]).toJson();
        operations.append(std::move(operation));
    }
    return operations;
}

Json buildPayload(const NuvraChatParsedTableProposal &proposal)
{
    Json inner = Json::object();
    // Written even when the kind is "", so the result is never an empty object.
    inner["kind"] = toStd(proposal.kind);
    if (!proposal.name.isEmpty() || !proposal.description.isEmpty()) {
        Json table = Json::object();
        if (!proposal.name.isEmpty())
            table["name"] = toStd(proposal.name);
        if (!proposal.description.isEmpty())
            table["description"] = toStd(proposal.description);
        inner["table"] = std::move(table);
    }
    // The kind decides which lists are stored: operations are left out of a create proposal,
    // columns and rows out of an update, and an unrecognised kind stores none of them. Positions
    // are not written, only the order; columns at 0 and 2000 would be read back at 0 and 1000.
    if (proposal.kind == QLatin1String("create_table")) {
        Json columns = Json::array();
        for (const auto &column : proposal.columns)
            columns.push_back(Json{{"column_key", toStd(column.key)}, {"label", toStd(column.label)}});
        inner["columns"] = std::move(columns);
        if (!proposal.rows.isEmpty()) {
            Json rows = Json::array();
            for (const auto &row : proposal.rows)
                rows.push_back(Json{{"row_key", toStd(row.rowKey)}, {"cells", row.cells.toJson()}});
            inner["rows"] = std::move(rows);
        }
    } else if (proposal.kind == QLatin1String("update_table")) {
        Json operations = Json::array();
        for (const Json &operation : proposal.operations)
            operations.push_back(operation);
        inner["operations"] = std::move(operations);
    }
    Json outer = Json::object();
    if (!proposal.note.isEmpty())
        outer["note"] = toStd(proposal.note);
    outer["table_proposal"] = std::move(inner);
    return outer;
}

} // namespace

NuvraChatParsedTableProposal parseNuvraChatTableProposalPayload(const Json &json)
{
    // Only an absent or null "table_proposal" falls back to "proposal".
    const Json &tableProposal = member(json, "table_proposal");
    const Json &value = tableProposal.is_null() ? member(json, "proposal") : tableProposal;
    // An empty object counts as no proposal, as does a text or a list. Returning here leaves both
    // kind and payload empty, which is what isEmpty() tests.
    if (!value.is_object() || value.empty())
        return {};

    NuvraChatParsedTableProposal proposal;
    // An unrecognised kind leaves "" but parsing goes on, and the payload filled below keeps
    // isEmpty() false.
    if (const auto kind = tableProposalKindFromWire(detail::jsonText(member(value, "kind"))))
        proposal.kind = toWire(*kind);
    // Taken from the reply around the proposal, so "description" here is not the table's own,
    // which is read below. "note" is asked first, matching the name buildPayload writes.
    proposal.note = firstNonEmptyMember(json, {"note", "description", "content", "markdown"});
    const Json &table = member(value, "table");
    if (table.is_object()) {
        proposal.name = trimmedText(table, "name");
        proposal.description = trimmedText(table, "description");
    }
    proposal.columns = parseColumns(member(value, "columns"));
    proposal.rows = parseRows(member(value, "rows"), proposal.columns);
    proposal.operations = parseOperations(member(value, "operations"));
    proposal.payload = buildPayload(proposal);
    return proposal;
}

NuvraChatAiTableProposalResult NuvraChatAiTableProposalResult::fromJson(const Json &json)
{
    NuvraChatParsedTableProposal proposal = parseNuvraChatTableProposalPayload(json);
    if (proposal.isEmpty())
        return {};
    return {std::move(proposal)};
}

Json NuvraChatAiTableProposalResult::table() const
{
    Json json = Json::object();
    if (!proposal.name.isEmpty())
        json["name"] = toStd(proposal.name);
    if (!proposal.description.isEmpty())
        json["description"] = toStd(proposal.description);
    return json;
}

bool NuvraChatTableProposalEvaluation::isDestructive() const
{
    const auto destructive = [](const NuvraChatTableDiffEntry &entry) { return entry.destructive; };
    // Two empty lists give false, so a proposal that changes nothing is not destructive.
    return std::any_of(tableDiffs.begin(), tableDiffs.end(), destructive) ||
           std::any_of(contentDiffs.begin(), contentDiffs.end(), destructive);
}

} // namespace nuvra_chat
