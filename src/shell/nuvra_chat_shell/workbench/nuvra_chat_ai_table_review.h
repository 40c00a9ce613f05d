#pragma once

#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_table_evaluation.h"
#include "database/cache/nuvra_chat_cache_ai_tables.h"
#include "nuvra_chat_ai_conversation.h"

#include <QList>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// How the pane reviews a table proposal of an AI answer: what it would do
// to the selected table, which decisions it offers, and how its card reads.
// All pure.

namespace table_glyphs
{
inline constexpr char32_t del = 0xE92E;
inline constexpr char32_t title = 0xE264;
inline constexpr char32_t subject = 0xE8D2;
inline constexpr char32_t viewColumn = 0xE8EC;
inline constexpr char32_t tableRows = 0xF101;
inline constexpr char32_t cell = 0xEAD3;
inline constexpr char32_t generic = 0xF097;
inline constexpr char32_t addBox = 0xE146;
inline constexpr char32_t warning = 0xF083;
inline constexpr char32_t check = 0xE5CA;
inline constexpr char32_t autoFix = 0xE663;
inline constexpr char32_t table = 0xF191;
} // namespace table_glyphs

bool hasTableProposal(const NuvraChatAiResult &result);
// The proposal replayed on the table (update), or the table it would make
// (create); a proposal of another kind, or an update without a table,
// changes nothing.
NuvraChatTableProposalEvaluation tableProposalEvaluation(const NuvraChatAiTableProposalResult &proposal,
                                                         const std::optional<NuvraChatMaintainedTable> &table);
// An update proposal with operations that was checked against no table.
bool evaluationNeedsOperationFallback(const NuvraChatTableProposalEvaluation &evaluation);
// "create_table" in any letter case is create; anything else is update.
NuvraChatTableProposalKind proposalKindFromWire(const QString &text);
// The proposal's columns with a key, in order.
QList<NuvraChatTableColumnDraft> columnDraftsFromProposal(const NuvraChatParsedTableProposal &proposal);
QList<NuvraChatTableRow> rowsFromProposal(const NuvraChatParsedTableProposal &proposal);

// What a table answer offers, worked out against the selected table.
struct TableTurnReview {
    bool hasProposal = false;
    bool canApply = false;
    bool destructive = false;
    // A schema for a new table rather than changes to the selected one.
    bool createTurn = false;
    NuvraChatTableProposalEvaluation evaluation;
};
TableTurnReview reviewTableTurn(const NuvraChatAiResult &result, const std::optional<NuvraChatMaintainedTable> &table);
// A table answer with neither a proposal nor raw output has no body.
bool tableTurnHasPayload(const NuvraChatAiResult &result);

enum class TableTurnAction { update, createTable, cancel, polishSchema, keepSame };
enum class TableButtonLook { tonal, text, outlined };
struct TableTurnButton {
    TableTurnAction action = TableTurnAction::cancel;
    QString label;
    char32_t glyph = 0;
    QString key;
    TableButtonLook look = TableButtonLook::tonal;

    bool operator==(const TableTurnButton &) const = default;
};
// The decisions an undecided (active) turn offers, in order.
QList<TableTurnButton> tableTurnButtons(const TableTurnReview &review, AiConversationStatus status, bool tableLoaded,
                                        bool awaitingDestructiveConfirmation);

// The proposal card.
struct ProposalActionLine {
    char32_t glyph = 0;
    QString text;
    QString detail;
    bool destructive = false;

    bool operator==(const ProposalActionLine &) const = default;
};
QString tableProposalTitle(const NuvraChatAiResult &result);
// "Update <name>" when the user asked to update a named table.
QString tableProposalCardTitle(const NuvraChatAiResult &result, const QString &updateTableName);
QString tableProposalStructuredDescription(const NuvraChatTableProposalEvaluation &evaluation);
NuvraChatAiTable tableProposalPreviewTable(const NuvraChatTableProposalEvaluation &evaluation);
bool usesDestructiveActionStyle(const QString &type);
QList<ProposalActionLine> proposalActionLines(const NuvraChatTableProposalEvaluation &evaluation);
QList<ProposalActionLine> proposalActionLinesForStatus(const NuvraChatTableProposalEvaluation &evaluation,
                                                       AiConversationStatus status);
std::optional<ProposalActionLine> proposalActionLineFromOperation(const Json &operation);
// The result with each cell operation of its update holding the row, column
// and value it changed as the table `reviewed` showed them, so that the
// applied answer still reads as it did before (the table holds only the new
// value by then).
NuvraChatAiResult withAppliedCellValues(NuvraChatAiResult result, const NuvraChatTableSnapshot &reviewed);
inline constexpr int kMaxProposalActionLines = 8;
// "Table created", "Update applied", "Cancelled" / "Kept same", "Replaced by
// newer proposal"; empty for an undecided turn.
QString tableProposalStatusText(AiConversationStatus status, bool keptSame);

// The instruction of a schema polish.
QString schemaPolishInstruction(const QString &instruction);
// A stored proposal shown as the table answer of the log.
NuvraChatAiResult tableResultFromProposalRow(const AiTableProposal &proposal);

} // namespace nuvra_chat
