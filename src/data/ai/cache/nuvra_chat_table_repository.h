#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_stream.h"
#include "model/ai/nuvra_chat_table_proposal.h"
#include "database/cache/nuvra_chat_cache_ai_tables.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatLocalDb;

// A stored column and row are the snapshot's: the same fields, so a loaded
// table hands its lists to the evaluators and the editor as they are.
using NuvraChatTableColumn = NuvraChatTableColumnSnapshot;
using NuvraChatTableRow = NuvraChatTableRowSnapshot;

// A maintained table with its live columns and rows, in their order.
struct NuvraChatMaintainedTable {
    QString id;
    QString chatId;
    QString name;
    QString description;
    std::optional<QDateTime> selectedAt;
    QList<NuvraChatTableColumn> columns;
    QList<NuvraChatTableRow> rows;

    // The table as the proposal evaluators and the editor see it.
    NuvraChatTableSnapshot toSnapshot() const;

    bool operator==(const NuvraChatMaintainedTable &) const = default;
};

struct NuvraChatTableInventoryItem {
    QString id;
    QString chatId;
    QString name;
    QString description;
    std::optional<QDateTime> selectedAt;

    bool operator==(const NuvraChatTableInventoryItem &) const = default;
};

// A stored proposal: its id and the kind's wire text.
struct NuvraChatTableProposal {
    QString id;
    QString kind;

    bool operator==(const NuvraChatTableProposal &) const = default;
};

struct NuvraChatTableColumnDraft {
    QString key; // may be empty: the label gives the key
    QString label;
    double position = 0;

    bool operator==(const NuvraChatTableColumnDraft &) const = default;
};

// A destructive proposal needs the user's second confirmation.
class NuvraChatTableDestructiveConfirmationRequired : public NuvraChatError
{
public:
    explicit NuvraChatTableDestructiveConfirmationRequired(const QString &proposalId);
    const QString &proposalId() const { return m_proposalId; }

private:
    QString m_proposalId;
};

// A create proposal aimed at a table that holds the user's data would
// replace all of it; it is applied only when the user chose to replace.
class NuvraChatTableReplaceConfirmationRequired : public NuvraChatError
{
public:
    NuvraChatTableReplaceConfirmationRequired(const QString &proposalId, const QString &tableId,
                                              const QString &tableName);
    const QString &proposalId() const { return m_proposalId; }
    const QString &tableId() const { return m_tableId; }

private:
    QString m_proposalId;
    QString m_tableId;
};

// The proposal cannot be applied any more (its table is gone); it has been
// marked "failed".
class NuvraChatTableProposalFailed : public NuvraChatError
{
public:
    NuvraChatTableProposalFailed(const QString &proposalId, const QString &message);
    const QString &proposalId() const { return m_proposalId; }

private:
    QString m_proposalId;
};

// The maintained tables of every chat and the AI's table proposals, in the
// cache. Columns and rows are never removed one by one: a save marks what is
// gone as deleted, so a key can come back; only deleting the whole table
// removes them. Every multi-statement write is one transaction; "now" is
// the process clock (appClock). The database must outlive the repository.
class NuvraChatTableRepository
{
public:
    explicit NuvraChatTableRepository(NuvraChatLocalDb &db);

    QCoro::Task<std::optional<NuvraChatMaintainedTable>> loadTable(QString tableId) const;
    // The chat's tables, oldest first.
    QCoro::Task<std::vector<NuvraChatTableInventoryItem>> loadTableInventoryForChat(QString chatId) const;
    Stream<std::vector<NuvraChatTableInventoryItem>> watchTableInventoryForChat(const QString &chatId) const;

    // Marks the table as the chat's selected one (and no other).
    QCoro::Task<> selectTable(QString chatId, QString tableId);
    // Writes an edited table over the stored one; a missing table fails with
    // a StateError before anything is written.
    QCoro::Task<NuvraChatMaintainedTable> saveTableSnapshot(NuvraChatTableSnapshot snapshot, QString tableId);
    QCoro::Task<NuvraChatMaintainedTable> createTableWithColumns(QString chatId,
                                                                 QList<NuvraChatTableColumnDraft> columns,
                                                                 QString description, QString name,
                                                                 QList<NuvraChatTableRow> rows);
    // The table, its columns, rows and proposals, and every chat's selection
    // of it. A blank id does nothing.
    QCoro::Task<> deleteTable(QString tableId);

    // payload: the normalized payload of a parsed proposal; tableId "" for none.
    QCoro::Task<NuvraChatTableProposal> saveProposal(QString chatId, NuvraChatTableProposalKind kind, Json payload,
                                                     QString tableId);
    // Cancels a pending proposal; any other stays as it is.
    QCoro::Task<> cancelProposal(QString proposalId);
    // The stored proposal row, none when absent.
    QCoro::Task<std::optional<AiTableProposal>> loadProposal(QString proposalId) const;

    enum class ApplyOutcome {
        applied,    // the change is in the table, the proposal is "applied"
        notPending, // no such proposal, or it was applied or cancelled before
        noTable,    // a proposal without a table: nothing to apply it to here
        // The stored table is no longer the one the user reviewed the
        // update against (a cell it changes was edited meanwhile): nothing
        // is written, the proposal stays pending to be reviewed again.
        changedSinceReview,
    };
    // Applies a pending proposal as one transaction: all of it or nothing.
    // Throws NuvraChatTableDestructiveConfirmationRequired for a destructive
    // change without confirmDestructive, NuvraChatTableReplaceConfirmationRequired
    // for a create proposal over a live table without replaceExisting (both
    // leave it pending), and NuvraChatTableProposalFailed when its table no
    // longer exists. reviewed: the table the user saw the update's changes
    // against; the update applies only while it would change the stored
    // table in exactly those ways.
    QCoro::Task<ApplyOutcome> applyProposal(QString proposalId, bool confirmDestructive = false,
                                            bool replaceExisting = false,
                                            std::optional<NuvraChatTableSnapshot> reviewed = std::nullopt);

private:
    QString newId(const char *prefix);

    NuvraChatLocalDb &m_db;
    qint64 m_idCounter = 0;
};

} // namespace nuvra_chat
