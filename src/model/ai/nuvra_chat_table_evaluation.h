#pragma once

#include "model/ai/nuvra_chat_table_proposal.h"

#include <optional>

namespace nuvra_chat
{

// What an update proposal would do to a table: its operations replayed in
// order on a copy, the inapplicable ones skipped, one diff line per change
// that took effect. Pure; never fails.
NuvraChatTableProposalEvaluation evaluateUpdateTableProposal(const NuvraChatTableSnapshot &snapshot,
                                                             const NuvraChatParsedTableProposal &proposal);

// The table a create proposal would make, with its review lines; not
// applicable for another kind or a proposal without columns.
NuvraChatTableProposalEvaluation evaluateCreateTableProposal(const NuvraChatParsedTableProposal &proposal);

// The plain label-and-value grid of a table, columns and rows in order.
NuvraChatTablePreview tableSnapshotToPreview(const NuvraChatTableSnapshot &snapshot);

namespace detail
{

enum class OrderingKind { before, after, start, end };

struct OrderingDirective {
    OrderingKind kind = OrderingKind::end;
    QString anchorKey;

    bool operator==(const OrderingDirective &) const = default;
};

// The placement an operation asks for. Several placements at once give none;
// no placement gives "end", or none when requireOne is set (moves).
std::optional<OrderingDirective> orderingDirective(const Json &operation, bool requireOne = false);

// Midway between two neighbours, 1000 beyond a single one, 0 for none.
double positionBetween(std::optional<double> before, std::optional<double> after);

QString rowSummary(const NuvraChatTableRowSnapshot &row, const QList<NuvraChatTableColumnSnapshot> &columns);

} // namespace detail

} // namespace nuvra_chat
