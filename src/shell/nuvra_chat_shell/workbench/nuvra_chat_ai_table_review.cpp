/*
 * Works out what a table proposal would change and puts it into titles, change lines, icons and
 * buttons, without widgets. reviewTableTurn evaluates the proposal against the table, and its
 * flags choose the buttons; the evaluation also feeds the description, the preview and the change
 * lines. Those lines come from the evaluated differences, and from the raw operations only where
 * an update yields none. withAppliedCellValues records the reviewed cell values in the operations,
 * so that such lines can still show them after the table has changed. tableResultFromProposalRow
 * turns a stored proposal back into a result for the same functions.
 */
#include "nuvra_chat_ai_table_review.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"

#include <functional>

namespace nuvra_chat
{

namespace
{

const QString kCreateTable = QStringLiteral("create_table");
// How much of a cell's value a review line shows.
constexpr qsizetype kCellValueShown = 40;
const QString kUpdateTable = QStringLiteral("update_table");
// Where an applied cell operation keeps what its review showed.
constexpr std::string_view kAppliedCell = "applied_cell";

// Trimmed, so callers can treat a value made of blanks as missing.
QString operationString(const Json &operation, std::string_view key)
{
    return trimWs(detail::jsonText(member(operation, key)));
}

// The order of the keys is their priority: with a blank label and a column_key of "due" the answer
// is "due".
QString firstNonBlankOf(const Json &operation, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys) {
        if (const QString value = operationString(operation, key); !value.isEmpty())
            return value;
    }
    return {};
}

// Destructive wins over the type, and a type not listed gets the generic icon.
char32_t operationGlyph(const QString &type, bool destructive)
{
    if (destructive)
        return table_glyphs::del;
    if (type == QLatin1String("set_table_name"))
        return table_glyphs::title;
    if (type == QLatin1String("set_table_description") || type == QLatin1String("clear_table_description"))
        return table_glyphs::subject;
    if (type == QLatin1String("add_column") || type == QLatin1String("set_column_label") ||
        type == QLatin1String("move_column"))
        return table_glyphs::viewColumn;
    if (type == QLatin1String("add_row") || type == QLatin1String("move_row"))
        return table_glyphs::tableRows;
    if (type == QLatin1String("set_cell") || type == QLatin1String("clear_cell"))
        return table_glyphs::cell;
    return table_glyphs::generic;
}

// Differences have some types of their own, such as add_columns and add_rows; the rest share the
// operation icons. The delete icon needs both the entry's flag and a listed type, so a clear_cell
// entry not flagged destructive gets the cell icon.
char32_t diffGlyph(const NuvraChatTableDiffEntry &entry)
{
    const QString &type = entry.type;
    if (entry.destructive && usesDestructiveActionStyle(type))
        return table_glyphs::del;
    if (type == QLatin1String("create_table"))
        return table_glyphs::addBox;
    if (type == QLatin1String("add_columns"))
        return table_glyphs::viewColumn;
    if (type == QLatin1String("add_rows"))
        return table_glyphs::tableRows;
    return operationGlyph(type, false);
}

} // namespace

// Only the payload decides; the kind and the operations are not looked at.
bool hasTableProposal(const NuvraChatAiResult &result)
{
    return !result.tableProposal.proposal.payload.empty();
}

// A creation is evaluated on its own, an update only against a table. An update without a table,
// or any other kind, comes back with before and after alike and no differences filled in here.
NuvraChatTableProposalEvaluation tableProposalEvaluation(const NuvraChatAiTableProposalResult &proposal,
                                                         const std::optional<NuvraChatMaintainedTable> &table)
{
    const NuvraChatParsedTableProposal &parsed = proposal.proposal;
    if (parsed.kind == kCreateTable)
        return evaluateCreateTableProposal(parsed);
    if (parsed.kind == kUpdateTable && table)
        return evaluateUpdateTableProposal(table->toSnapshot(), parsed);
    NuvraChatTableProposalEvaluation unchanged;
    unchanged.kind = parsed.kind;
    unchanged.proposal = parsed;
    unchanged.before = table ? table->toSnapshot() : NuvraChatTableSnapshot();
    unchanged.after = unchanged.before;
    return unchanged;
}

// A wholly blank snapshot beside a list of operations means the update had no table to be checked
// against. A table with just an id or a name already fails this test.
bool evaluationNeedsOperationFallback(const NuvraChatTableProposalEvaluation &evaluation)
{
    const NuvraChatTableSnapshot &before = evaluation.before;
    return isBlank(before.id) && isBlank(before.name) && isBlank(before.description) && before.columns.isEmpty() &&
           before.rows.isEmpty() && !evaluation.proposal.operations.isEmpty();
}

// Everything but create_table counts as an update, blank text included. Case and outer blanks
// don't matter: " Create_Table " is a creation.
NuvraChatTableProposalKind proposalKindFromWire(const QString &text)
{
    return trimWs(text).toLower() == kCreateTable ? NuvraChatTableProposalKind::createTable
                                                  : NuvraChatTableProposalKind::updateTable;
}

// Columns without a key are dropped and the others keep their positions, so gaps can remain: keys
// a, blank and c at 0, 1 and 2 give a at 0 and c at 2.
QList<NuvraChatTableColumnDraft> columnDraftsFromProposal(const NuvraChatParsedTableProposal &proposal)
{
    QList<NuvraChatTableColumnDraft> columns;
    for (const auto &column : proposal.columns) {
        if (!column.key.isEmpty())
            columns.append({column.key, column.label, column.position});
    }
    return columns;
}

// Unlike columns, rows are kept even when their key is empty.
QList<NuvraChatTableRow> rowsFromProposal(const NuvraChatParsedTableProposal &proposal)
{
    QList<NuvraChatTableRow> rows;
    for (const auto &row : proposal.rows)
        rows.append({row.rowKey, row.cells, row.position});
    return rows;
}

TableTurnReview reviewTableTurn(const NuvraChatAiResult &result, const std::optional<NuvraChatMaintainedTable> &table)
{
    TableTurnReview review;
    review.hasProposal = hasTableProposal(result);
    review.evaluation = tableProposalEvaluation(result.tableProposal, table);
    // An update that met no table can't be judged, so it counts as applicable instead of being
    // shown as changing nothing.
    review.canApply = review.evaluation.isApplicable() || evaluationNeedsOperationFallback(review.evaluation);
    review.destructive = review.evaluation.isDestructive();
    const QString kind = trimWs(result.tableProposal.proposal.kind);
    // Without a kind the table decides: none at hand makes it a creation, an existing one an
    // update.
    review.createTurn = kind.isEmpty() ? !table.has_value() : kind == kCreateTable;
    return review;
}

// Raw output is enough, so an answer without a proposal can still have a payload.
bool tableTurnHasPayload(const NuvraChatAiResult &result)
{
    return hasTableProposal(result) || !isBlank(result.rawJson);
}

// The order of appending is the order in which the card lists the buttons. A creation gets Create
// table, Cancel and Polish schema; an update gets Update and Cancel, or only Cancel while its
// table is not loaded. A decided turn gets none.
QList<TableTurnButton> tableTurnButtons(const TableTurnReview &review, AiConversationStatus status, bool tableLoaded,
                                        bool awaitingDestructiveConfirmation)
{
    QList<TableTurnButton> buttons;
    if (!review.hasProposal || status != AiConversationStatus::active)
        return buttons;
    // With nothing to apply the one choice is to keep the table, which takes the place of Cancel.
    if (!review.canApply) {
        buttons.append({TableTurnAction::keepSame, QStringLiteral("Keep the same"), table_glyphs::check,
                        QStringLiteral("nuvra_chat-table-keep-same-button"), TableButtonLook::tonal});
        return buttons;
    }
    // The warning icon shows for a destructive update from the start; the label changes only once
    // a confirmation is awaited.
    if (!review.createTurn && tableLoaded)
        buttons.append(
            {TableTurnAction::update,
             awaitingDestructiveConfirmation ? QStringLiteral("Confirm destructive changes") : QStringLiteral("Update"),
             review.destructive ? table_glyphs::warning : table_glyphs::check,
             QStringLiteral("nuvra_chat-table-apply-proposal-button"), TableButtonLook::tonal});
    if (review.createTurn)
        buttons.append({TableTurnAction::createTable, QStringLiteral("Create table"), table_glyphs::check,
                        QStringLiteral("nuvra_chat-table-confirm-schema-button"), TableButtonLook::tonal});
    buttons.append({TableTurnAction::cancel, QStringLiteral("Cancel"), 0,
                    QStringLiteral("nuvra_chat-table-cancel-proposal-button"), TableButtonLook::text});
    if (review.createTurn)
        buttons.append({TableTurnAction::polishSchema, QStringLiteral("Polish schema"), table_glyphs::autoFix,
                        QStringLiteral("nuvra_chat-table-polish-schema-button"), TableButtonLook::outlined});
    return buttons;
}

// A creation is titled with the proposed name and falls back to the answer's title when that is
// blank. An update has a fixed title, and any other kind uses the answer's.
QString tableProposalTitle(const NuvraChatAiResult &result)
{
    const QString kind = trimWs(result.tableProposal.proposal.kind);
    if (kind == kCreateTable) {
        const QString name = trimWs(readString(result.tableProposal.table(), "name"));
        if (!name.isEmpty())
            return name;
    }
    if (kind == kUpdateTable)
        return QStringLiteral("Update table");
    return trimWs(result.title);
}

// The name counts only for an update; with a blank one, or for another kind, the general title is
// used.
QString tableProposalCardTitle(const NuvraChatAiResult &result, const QString &updateTableName)
{
    const QString name = trimWs(updateTableName);
    if (trimWs(result.tableProposal.proposal.kind) == kUpdateTable && !name.isEmpty())
        return QStringLiteral("Update ") + name;
    return tableProposalTitle(result);
}

// Taken from the table as it would be after the creation; an update gives an empty text.
QString tableProposalStructuredDescription(const NuvraChatTableProposalEvaluation &evaluation)
{
    return evaluation.kind == kCreateTable ? trimWs(evaluation.after.description) : QString();
}

// A result without columns tells the card to leave the preview out.
NuvraChatAiTable tableProposalPreviewTable(const NuvraChatTableProposalEvaluation &evaluation)
{
    // An update that only renames the table or changes its description has
    // nothing to preview.
    if (evaluation.kind == kUpdateTable && evaluation.contentDiffs.isEmpty())
        return {};
    const NuvraChatTablePreview preview = evaluation.preview();
    return {preview.columns, preview.rows};
}

// The match is exact and in lower case, so text from an operation has to be lowered first, as
// proposalActionLineFromOperation does.
bool usesDestructiveActionStyle(const QString &type)
{
    static const QStringList destructive = {QStringLiteral("clear_table_description"),
                                            QStringLiteral("delete_column"),
                                            QStringLiteral("clear_schema"),
                                            QStringLiteral("delete_row"),
                                            QStringLiteral("clear_rows"),
                                            QStringLiteral("clear_cell")};
    return destructive.contains(type);
}

namespace
{

// A cell's line says which row and what the cell holds now and after, so a
// value typed into the table meanwhile is seen before it is replaced.
QString cellLineDetail(const QString &column, const NuvraChatTableCellChange &cell)
{
    // Runs of white space are collapsed, so a value of several lines stays on one. Up to 40 UTF-16
    // units are shown whole; a value of 41 is cut to 39 to leave room for the ellipsis.
    const auto shown = [](const QString &value) {
        const QString text = collapseWs(value);
        if (text.isEmpty())
            return QStringLiteral("(empty)");
        return text.size() > kCellValueShown ? truncateUtf16(text, kCellValueShown - 1) + QChar(0x2026) : text;
    };
    // Column "Due", row "Trip", an empty value before and "Friday" after give "Due (Trip): (empty)
    // → Friday". A blank row drops the brackets.
    QString detail = column;
    if (!isBlank(cell.row))
        detail += QStringLiteral(" (") + shown(cell.row) + QLatin1Char(')');
    return detail + QStringLiteral(": ") + shown(cell.before) + QStringLiteral(" \u2192 ") + shown(cell.after);
}

// For an entry with a cell, detail holds the column's name and becomes the start of the longer
// text.
QString diffLineDetail(const NuvraChatTableDiffEntry &entry)
{
    return entry.cell ? cellLineDetail(entry.detail, *entry.cell) : entry.detail;
}

} // namespace

// Changes to the table itself come before those to its content. This order also decides which
// lines survive when the box cuts the list.
QList<ProposalActionLine> proposalActionLines(const NuvraChatTableProposalEvaluation &evaluation)
{
    QList<ProposalActionLine> lines;
    for (const auto *diffs : {&evaluation.tableDiffs, &evaluation.contentDiffs}) {
        // The error colour needs both the evaluation's flag and a listed type, the same test as
        // for the delete icon.
        for (const auto &entry : *diffs)
            lines.append({diffGlyph(entry), entry.title, diffLineDetail(entry),
                          entry.destructive && usesDestructiveActionStyle(entry.type)});
    }
    return lines;
}

QList<ProposalActionLine> proposalActionLinesForStatus(const NuvraChatTableProposalEvaluation &evaluation,
                                                       AiConversationStatus status)
{
    QList<ProposalActionLine> lines = proposalActionLines(evaluation);
    // Lines from the differences win. Only an update goes on to the fallback, as only its
    // operations can be listed one by one.
    if (!lines.isEmpty() || evaluation.kind != kUpdateTable)
        return lines;
    // A decided update is usually in the table by now, and an undecided one
    // that met no table could not be checked: both list what it asks for.
    if (status == AiConversationStatus::active && !evaluationNeedsOperationFallback(evaluation))
        return lines;
    for (const auto &operation : evaluation.proposal.operations) {
        if (auto line = proposalActionLineFromOperation(operation))
            lines.append(*line);
    }
    return lines;
}

// None only when the operation has no type. An unknown type still gives a general line, so the
// user sees that something more is asked for.
std::optional<ProposalActionLine> proposalActionLineFromOperation(const Json &operation)
{
    const QString type = operationString(operation, "type").toLower();
    if (type.isEmpty())
        return std::nullopt;
    const bool destructive = usesDestructiveActionStyle(type);
    // The readable label comes first, and the keys stand in when it is blank.
    const auto columnDetail = [&] { return firstNonBlankOf(operation, {"label", "column_key", "key"}); };
    const auto cellDetail = [&] {
        // An applied update keeps the values its review showed.
        if (const Json &applied = member(operation, kAppliedCell); applied.is_object())
            return cellLineDetail(operationString(applied, "column"),
                                  {operationString(applied, "row"), detail::jsonText(member(applied, "before")),
                                   detail::jsonText(member(applied, "after"))});
        // Without recorded values the new value stands alone, and with none the keys name the
        // cell: row_key "r1" and column_key "due" give "r1 / due". A missing key is left out
        // together with its slash.
        const QString value = operationString(operation, "value");
        if (!value.isEmpty())
            return value;
        QStringList parts;
        for (const QString &part : {operationString(operation, "row_key"), operationString(operation, "column_key")}) {
            if (!part.isEmpty())
                parts << part;
        }
        return parts.join(QStringLiteral(" / "));
    };
    // The detail is a function so that it is worked out only for the entry that matches. The
    // functions refer to locals of this call and must not be kept beyond it.
    struct Known {
        const char *type;
        const char *text;
        std::function<QString()> detail;
    };
    const auto value = [&] { return operationString(operation, "value"); };
    const auto rowKey = [&] { return operationString(operation, "row_key"); };
    const auto none = [] { return QString(); };
    const Known known[] = {
        {"set_table_name", "Update table name", value},
        {"set_table_description", "Update description", value},
        {"clear_table_description", "Clear description", none},
        {"add_column", "Add column", columnDetail},
        {"set_column_label", "Rename column", columnDetail},
        {"move_column", "Move column", columnDetail},
        {"delete_column", "Delete column", columnDetail},
        {"clear_schema", "Clear schema", none},
        {"add_row", "Add row", rowKey},
        {"move_row", "Move row", rowKey},
        {"delete_row", "Delete row", rowKey},
        {"clear_rows", "Clear rows", none},
        {"set_cell", "Update cell", cellDetail},
        {"clear_cell", "Clear cell", cellDetail},
    };
    for (const auto &entry : known) {
        if (type == QLatin1String(entry.type))
            return ProposalActionLine{operationGlyph(type, destructive), QString::fromLatin1(entry.text),
                                      entry.detail(), destructive};
    }
    // The types with the destructive style are all in the table above, so this line keeps the
    // normal colour. A destructive type added to that list needs an entry above as well.
    return ProposalActionLine{table_glyphs::generic, QStringLiteral("Update table"), QString(), destructive};
}

// An undecided turn gives an empty text, which the status line takes as nothing to show.
QString tableProposalStatusText(AiConversationStatus status, bool keptSame)
{
    switch (status) {
    case AiConversationStatus::created:
        return QStringLiteral("Table created");
    case AiConversationStatus::applied:
        return QStringLiteral("Update applied");
    case AiConversationStatus::cancelled:
        return keptSame ? QStringLiteral("Kept same") : QStringLiteral("Cancelled");
    case AiConversationStatus::replaced:
        return QStringLiteral("Replaced by newer proposal");
    default:
        break;
    }
    return {};
}

QString schemaPolishInstruction(const QString &instruction)
{
    QString text = QStringLiteral(
        "Polish this draft table schema. Improve the table name, description, field labels, field order, and seed "
        "rows. Preserve the intended chat facts and keep seed rows aligned with the revised fields. Do not create or "
        "update a persisted table yet.");
    // A blank adjustment leaves the standing instruction as it is.
    if (const QString requested = trimWs(instruction); !requested.isEmpty())
        text += QStringLiteral(" Requested adjustment: ") + requested;
    return text;
}

// Works on its own copy of the result and records in each operation the cell change it makes.
// reviewed must be the table as it was before the update, or the before values would already be
// the new ones. Results of another kind come back unchanged.
NuvraChatAiResult withAppliedCellValues(NuvraChatAiResult result, const NuvraChatTableSnapshot &reviewed)
{
    NuvraChatParsedTableProposal &proposal = result.tableProposal.proposal;
    if (proposal.kind != kUpdateTable)
        return result;
    // Each operation is read against the table as the ones before it left
    // it, as the review did.
    NuvraChatTableSnapshot table = reviewed;
    Json operations = Json::array();
    for (Json &operation : proposal.operations) {
        // Evaluated alone, so that the differences found belong to this operation. If a cell holds
        // A and two operations set it to B and then C, the second records B before and C after.
        NuvraChatParsedTableProposal single;
        single.kind = kUpdateTable;
        single.operations = {operation};
        const NuvraChatTableProposalEvaluation step = evaluateUpdateTableProposal(table, single);
        // An operation that changes no cell gets no record. Should one yield several cell changes,
        // the last is kept, since they share one key.
        for (const NuvraChatTableDiffEntry &entry : step.contentDiffs) {
            if (!entry.cell)
                continue;
            Json applied = Json::object();
            applied["column"] = toStd(entry.detail);
            applied["row"] = toStd(entry.cell->row);
            applied["before"] = toStd(entry.cell->before);
            applied["after"] = toStd(entry.cell->after);
            // Changes the parsed operation in place; the array collected below takes the same
            // change to the payload.
            operation[std::string(kAppliedCell)] = std::move(applied);
        }
        // Carried on so that the next operation sees this one's effect.
        table = step.after;
        operations.push_back(operation);
    }
    // The payload holds the operations a second time and has to agree with the parsed list.
    // Without a table_proposal object there is nothing to replace, and only the parsed list
    // carries the records.
    if (const auto inner = proposal.payload.find("table_proposal");
        inner != proposal.payload.end() && inner->is_object())
        (*inner)["operations"] = std::move(operations);
    return result;
}

// Rebuilds a result from the stored JSON, going through the same parser as any payload of this
// form.
NuvraChatAiResult tableResultFromProposalRow(const AiTableProposal &proposal)
{
    Json payload = objectMapFromJson(proposal.payloadJson);
    const Json &innerValue = member(payload, "table_proposal");
    // A copy, so it can be changed and then put back into the payload it came from.
    Json inner = innerValue.is_object() ? innerValue : Json::object();
    // The kind may be kept only in the row. It has to be filled in before parsing, since a
    // proposal without one would be evaluated as neither a creation nor an update. An empty or
    // missing proposal is left alone, so that it isn't turned into one by its kind.
    if (!inner.empty() && isBlank(detail::jsonText(member(inner, "kind")))) {
        inner["kind"] = toStd(proposal.kind);
        payload["table_proposal"] = inner;
    }
    const NuvraChatAiResult parsed = NuvraChatAiResult::fromJson(payload);
    // Only the fields set here are carried over, and the task is table whatever the payload says.
    NuvraChatAiResult result;
    result.task = QStringLiteral("table");
    result.title = parsed.title;
    result.body = parsed.body;
    result.markdown = parsed.markdown;
    result.tableProposal = parsed.tableProposal;
    // Written from the completed payload, so the raw text holds the filled-in kind too.
    result.rawJson = writeJsonIndented(payload);
    return result;
}

} // namespace nuvra_chat
