/*
 * Stores the tables of a chat with their columns, rows and change proposals in the cache database.
 * Work that reads and then writes runs inside one transaction, through free helpers that take the
 * open session, so that saving, creating and applying share the same code. A proposal is saved as
 * pending with its raw payload and is parsed and evaluated only when applyProposal() runs, against
 * the table as it is then. Saving a table marks dropped columns and rows deleted and loading skips
 * them, while deleteTable() removes the records themselves.
 */
#include "nuvra_chat_table_repository.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/ai/nuvra_chat_table_evaluation.h"
#include "database/cache/nuvra_chat_cache_database.h"

#include <QSet>

namespace nuvra_chat
{

namespace
{

const QString kUntitledTable = QStringLiteral("Untitled table");
// A proposal starts as pending, and only from there do cancelProposal() and applyProposal() move
// it on; nothing here leads out of the other three states.
const QString kPending = QStringLiteral("pending");
const QString kApplied = QStringLiteral("applied");
const QString kCancelled = QStringLiteral("cancelled");
const QString kFailed = QStringLiteral("failed");

// A name of spaces alone gives "Untitled table", and " Prices " gives "Prices".
QString tableNameOrUntitled(const QString &name)
{
    const QString trimmed = trimWs(name);
    return trimmed.isEmpty() ? kUntitledTable : trimmed;
}

// A row's stored cells as texts, only those of live columns. Unreadable JSON
// reads as no cells: one damaged row must not make its table unloadable.
NuvraChatOrderedTextMap liveCells(const QString &cellsJson, const QSet<QString> &liveKeys)
{
    NuvraChatOrderedTextMap cells;
    if (liveKeys.isEmpty())
        return cells;
    const auto decoded = tryParseJson(cellsJson);
    if (!decoded || !decoded->is_object())
        return cells;
    for (const auto &[key, value] : decoded->items()) {
        const QString columnKey = toQString(key);
        // With live keys {a}, stored cells {"a": 1, "b": 2} give a single cell for a; the value of
        // b stays in the stored JSON but is not loaded.
        if (liveKeys.contains(columnKey))
            cells.insert(columnKey, detail::jsonText(value));
    }
    return cells;
}

// Opens no transaction of its own: a caller that needs these three reads to agree with its writes
// passes the session of its transaction.
std::optional<NuvraChatMaintainedTable> loadTableIn(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                                    const QString &tableId)
{
    const auto row = session.getSingleOrNull(sql::select(db.aiTables).where(db.aiTables.id.equals(tableId)));
    if (!row)
        return std::nullopt;
    NuvraChatMaintainedTable table{row->id, row->chatId, row->name, row->description, row->selectedAt, {}, {}};

    const auto &columns = db.aiTableColumns;
    const auto columnRows = session.get(sql::select(columns)
                                            .where(columns.tableId.equals(tableId) && columns.isDeleted.equals(false))
                                            .orderBy({columns.position.asc(), columns.columnKey.asc()}));
    // The keys must be complete before the rows are read, because liveCells() filters each row by
    // them. A table without live columns still returns its rows, with no cells.
    QSet<QString> liveKeys;
    for (const auto &column : columnRows) {
        liveKeys.insert(column.columnKey);
        table.columns.append({column.columnKey, column.label, column.position});
    }

    const auto &rows = db.aiTableRows;
    const auto rowRows = session.get(sql::select(rows)
                                         .where(rows.tableId.equals(tableId) && rows.isDeleted.equals(false))
                                         .orderBy({rows.position.asc(), rows.rowKey.asc()}));
    for (const auto &row : rowRows)
        table.rows.append({row.rowKey, liveCells(row.cellsJson, liveKeys), row.position});
    return table;
}

NuvraChatTableInventoryItem inventoryItemOf(const AiTable &row)
{
    return {row.id, row.chatId, row.name, row.description, row.selectedAt};
}

std::vector<NuvraChatTableInventoryItem> loadInventoryIn(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                                         const QString &chatId)
{
    // Tables made within one second (the stored precision) keep the order
    // in which they were made instead of swapping between reads.
    const auto rows = session.get(sql::select(db.aiTables)
                                      .where(db.aiTables.chatId.equals(chatId))
                                      .orderBy({db.aiTables.createdAt.asc(), OrderingTerm{QStringLiteral("rowid")}}));
    std::vector<NuvraChatTableInventoryItem> items;
    items.reserve(rows.size());
    for (const auto &row : rows)
        items.push_back(inventoryItemOf(row));
    return items;
}

// Writes a column live with the draft's label and position, reviving one of
// the same key that a save had marked deleted. Returns the stored key, ""
// when the draft has none.
QString upsertColumn(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QDateTime &now,
                     const QString &tableId, const NuvraChatTableColumnDraft &draft)
{
    // The label stands in for the key only when the key is empty. If normalizing leaves nothing,
    // the draft is skipped and nothing is written.
    const QString key = normalizeNuvraChatTableKey(draft.key.isEmpty() ? draft.label : draft.key);
    if (key.isEmpty())
        return {};
    const QString label = trimWs(draft.label);
    auto column = AiTableColumnsCompanion::insert(tableId, key, label.isEmpty() ? key : label);
    column.description = QString();
    column.valueType = QStringLiteral("text");
    column.required = false;
    column.position = draft.position;
    column.isDeleted = false;
    column.createdAt = now;
    column.updatedAt = now;
    session.insertOnConflictUpdate(db.aiTableColumns, column);
    return key;
}

// Writes a row live with its cells and position, keeping when it was first
// made. Returns the stored key, "" when the row has none.
QString upsertRow(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QDateTime &now, const QString &tableId,
                  const NuvraChatTableRowSnapshot &snapshot)
{
    const QString rowKey = trimWs(snapshot.rowKey);
    if (rowKey.isEmpty())
        return {};
    const auto &rows = db.aiTableRows;
    // The lookup does not ask for live rows, so a row that was marked deleted and now returns also
    // keeps its first creation time.
    const auto existing =
        session.getSingleOrNull(sql::select(rows).where(rows.tableId.equals(tableId) && rows.rowKey.equals(rowKey)));
    auto row = AiTableRowsCompanion::insert(tableId, rowKey);
    // The cells are replaced as a whole: one that the snapshot lacks is gone from the stored row,
    // not merged in from the old JSON.
    row.cellsJson = writeJsonCompact(snapshot.cells.toJson());
    row.position = snapshot.position;
    row.isDeleted = false;
    row.createdAt = existing ? existing->createdAt : now;
    row.updatedAt = now;
    session.insertOnConflictUpdate(rows, row);
    return rowKey;
}

// Makes the stored table match the snapshot: its name and description, its
// columns and rows written live, and every column or row the snapshot no
// longer has marked deleted (kept, so that its key can come back).
void reconcileTableSnapshot(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QDateTime &now,
                            const NuvraChatTableSnapshot &snapshot, const QString &tableId)
{
    // The record is chosen by tableId; the snapshot's own id and chatId are not written. Fields
    // left unset here, such as selectedAt, keep their stored values, so a save does not change
    // which table is selected.
    AiTablesCompanion table;
    table.name = tableNameOrUntitled(snapshot.name);
    table.description = trimWs(snapshot.description);
    table.updatedAt = now;
    session.write(sql::update(db.aiTables).where(db.aiTables.id.equals(tableId)), table);

    // The keys as stored, so that a key given in another spelling is not
    // written live and then marked deleted in the same save.
    QStringList columnKeys;
    for (const auto &column : snapshot.columns) {
        const QString key = upsertColumn(session, db, now, tableId, {column.key, column.label, column.position});
        if (!key.isEmpty())
            columnKeys << key;
    }
    QStringList rowKeys;
    for (const auto &row : snapshot.rows) {
        const QString key = upsertRow(session, db, now, tableId, row);
        if (!key.isEmpty())
            rowKeys << key;
    }

    const auto &columns = db.aiTableColumns;
    AiTableColumnsCompanion goneColumn;
    goneColumn.isDeleted = true;
    goneColumn.updatedAt = now;
    auto columnUpdate = sql::update(columns).where(columns.tableId.equals(tableId));
    // With keys a, b, c stored and a, c in the snapshot, only b is marked. With no keys at all the
    // condition is left out, and every column of the table is marked deleted.
    if (!columnKeys.isEmpty())
        columnUpdate.where(columns.columnKey.isNotIn(columnKeys));
    session.write(columnUpdate, goneColumn);

    const auto &rows = db.aiTableRows;
    AiTableRowsCompanion goneRow;
    goneRow.isDeleted = true;
    goneRow.updatedAt = now;
    auto rowUpdate = sql::update(rows).where(rows.tableId.equals(tableId));
    if (!rowKeys.isEmpty())
        rowUpdate.where(rows.rowKey.isNotIn(rowKeys));
    session.write(rowUpdate, goneRow);
}

void setProposalStatus(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &proposalId,
                       const QString &status, std::optional<QDateTime> appliedAt = std::nullopt)
{
    AiTableProposalsCompanion proposal;
    proposal.status = status;
    // Without a time the field stays unset in the update, so marking a proposal failed leaves its
    // appliedAt alone.
    if (appliedAt)
        proposal.appliedAt = appliedAt;
    session.write(sql::update(db.aiTableProposals).where(db.aiTableProposals.id.equals(proposalId)), proposal);
}

} // namespace

NuvraChatTableSnapshot NuvraChatMaintainedTable::toSnapshot() const
{
    NuvraChatTableSnapshot snapshot;
    snapshot.id = id;
    snapshot.chatId = chatId;
    snapshot.name = name;
    snapshot.description = description;
    snapshot.columns = columns;
    snapshot.rows = rows;
    return snapshot;
}

// Thrown before anything is written, so the proposal stays pending and the caller can apply it
// again with confirmDestructive set.
NuvraChatTableDestructiveConfirmationRequired::NuvraChatTableDestructiveConfirmationRequired(const QString &proposalId)
    : NuvraChatError(QStringLiteral("Second confirmation required for destructive table proposal ") + proposalId),
      m_proposalId(proposalId)
{
}

NuvraChatTableReplaceConfirmationRequired::NuvraChatTableReplaceConfirmationRequired(const QString &proposalId,
                                                                                     const QString &tableId,
                                                                                     const QString &tableName)
    : NuvraChatError(QStringLiteral("This proposal would replace the table \"%1\" and everything in it. "
                                    "Confirm the replacement to apply it.")
                         .arg(tableName)),
      m_proposalId(proposalId), m_tableId(tableId)
{
}

// Unlike the two confirmation errors this one is final: applyProposal() throws it once the
// proposal is already stored as failed.
NuvraChatTableProposalFailed::NuvraChatTableProposalFailed(const QString &proposalId, const QString &message)
    : NuvraChatError(message), m_proposalId(proposalId)
{
}

NuvraChatTableRepository::NuvraChatTableRepository(NuvraChatLocalDb &db) : m_db(db) {}

// With the clock at 5000 microseconds and the counter raised to 7, a table gets "table-5000-7".
// The counter keeps two ids apart when they are made within the same microsecond.
QString NuvraChatTableRepository::newId(const char *prefix)
{
    ++m_idCounter;
    return QStringLiteral("%1-%2-%3").arg(QLatin1String(prefix)).arg(appClock().nowMicros()).arg(m_idCounter);
}

QCoro::Task<std::optional<NuvraChatMaintainedTable>> NuvraChatTableRepository::loadTable(QString tableId) const
{
    // The lambda captures the database pointer and a copy of the id, not this, so it needs neither
    // the repository nor the parameter once the task is returned.
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, tableId](NuvraChatDbSession &session) { return loadTableIn(session, *db, tableId); });
}

QCoro::Task<std::vector<NuvraChatTableInventoryItem>>
NuvraChatTableRepository::loadTableInventoryForChat(QString chatId) const
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, chatId](NuvraChatDbSession &session) { return loadInventoryIn(session, *db, chatId); });
}

Stream<std::vector<NuvraChatTableInventoryItem>>
NuvraChatTableRepository::watchTableInventoryForChat(const QString &chatId) const
{
    const NuvraChatLocalDb *db = &m_db;
    // Only the aiTables table is named, since loadInventoryIn() reads no other.
    // reconcileTableSnapshot() writes updatedAt there, so a save that changes only columns or rows
    // touches the watched table too.
    return m_db.watchQuery<std::vector<NuvraChatTableInventoryItem>>(
        {m_db.aiTables.actualTableName()},
        [db, chatId](NuvraChatDbSession &session) { return loadInventoryIn(session, *db, chatId); });
}

QCoro::Task<> NuvraChatTableRepository::selectTable(QString chatId, QString tableId)
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([db, chatId, tableId, now](NuvraChatDbSession &session) {
        const auto &tables = db->aiTables;
        AiTablesCompanion cleared;
        cleared.selectedAt = std::optional<QDateTime>();
        session.write(sql::update(tables).where(tables.chatId.equals(chatId)), cleared);
        AiTablesCompanion selected;
        selected.selectedAt = std::optional<QDateTime>(now);
        selected.updatedAt = now;
        // The chat id in the condition keeps a table of another chat from being selected. If
        // nothing matches, the clearing above still stands and the chat has no selected table.
        session.write(sql::update(tables).where(tables.id.equals(tableId) && tables.chatId.equals(chatId)), selected);
    });
}

QCoro::Task<NuvraChatMaintainedTable> NuvraChatTableRepository::saveTableSnapshot(NuvraChatTableSnapshot snapshot,
                                                                                  QString tableId)
{
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    // The existence check, the writes and the read-back are one transaction:
    // a table deleted meanwhile is never half written again.
    return m_db.transaction([db, snapshot, tableId, now](NuvraChatDbSession &session) {
        // A throw leaves the transaction before anything is written. Without this check the update
        // would match no table while the upserts could still store columns and rows for it.
        if (!loadTableIn(session, *db, tableId))
            throw StateError(QStringLiteral("Cannot save missing maintained table ") + tableId);
        reconcileTableSnapshot(session, *db, now, snapshot, tableId);
        // The result is read back, not copied from the snapshot, because keys and names are stored
        // in normalized or trimmed form. Dereferencing holds since the check above ran in this
        // transaction.
        return *loadTableIn(session, *db, tableId);
    });
}

QCoro::Task<NuvraChatMaintainedTable>
NuvraChatTableRepository::createTableWithColumns(QString chatId, QList<NuvraChatTableColumnDraft> columns,
                                                 QString description, QString name, QList<NuvraChatTableRow> rows)
{
    const QDateTime now = appClock().now();
    const QString tableId = newId("table");
    const NuvraChatLocalDb *db = &m_db;
    return m_db.transaction([=](NuvraChatDbSession &session) {
        auto table = AiTablesCompanion::insert(tableId, chatId, tableNameOrUntitled(name));
        table.description = trimWs(description);
        table.selectedAt = std::optional<QDateTime>(now);
        table.createdAt = now;
        table.updatedAt = now;
        session.insert(db->aiTables, table);
        // Drafts that yield no key are dropped without an error, as are rows with a blank key
        // below, so the returned table may have fewer of both than were passed in.
        for (const auto &column : columns)
            upsertColumn(session, *db, now, tableId, column);
        for (const auto &row : rows)
            upsertRow(session, *db, now, tableId, row);
        return *loadTableIn(session, *db, tableId);
    });
}

QCoro::Task<> NuvraChatTableRepository::deleteTable(QString tableId)
{
    const QString id = trimWs(tableId);
    if (id.isEmpty())
        co_return;
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    // Named first: g++ 12 mishandles a lambda temporary inside a co_await
    // expression.
    auto deletion = m_db.transaction([db, id, now](NuvraChatDbSession &session) {
        const auto &states = db->navChatStates;
        NavChatStatesCompanion cleared;
        cleared.selectedTableId = std::optional<QString>();
        cleared.selectedTableProposalId = std::optional<QString>();
        cleared.selectedTableExplanationArtifactId = std::optional<QString>();
        cleared.updatedAt = now;
        // States that had this table selected also lose the proposal and the explanation artifact
        // chosen with it, so they do not go on naming a table that is gone.
        session.write(sql::update(states).where(states.selectedTableId.equals(id)), cleared);
        // Proposals for the table go with it, so applying one of them later finds no record and
        // returns notPending.
        session.go(sql::deleteFrom(db->aiTableProposals).where(db->aiTableProposals.tableId.equals(id)));
        session.go(sql::deleteFrom(db->aiTableRows).where(db->aiTableRows.tableId.equals(id)));
        session.go(sql::deleteFrom(db->aiTableColumns).where(db->aiTableColumns.tableId.equals(id)));
        session.go(sql::deleteFrom(db->aiTables).where(db->aiTables.id.equals(id)));
    });
    co_await std::move(deletion);
}

QCoro::Task<NuvraChatTableProposal>
NuvraChatTableRepository::saveProposal(QString chatId, NuvraChatTableProposalKind kind, Json payload, QString tableId)
{
    const QDateTime now = appClock().now();
    const QString id = newId("proposal");
    const QString kindText = toWire(kind);
    auto proposal = AiTableProposalsCompanion::insert(id, chatId, kindText);
    // An empty tableId is accepted here and shows up only on applying, which then returns noTable.
    // The payload is not checked either; it is parsed when the proposal is applied.
    proposal.tableId = tableId;
    proposal.payloadJson = writeJsonCompact(payload);
    proposal.status = kPending;
    proposal.createdAt = now;
    co_await m_db.insert(m_db.aiTableProposals, proposal);
    co_return NuvraChatTableProposal{id, kindText};
}

QCoro::Task<> NuvraChatTableRepository::cancelProposal(QString proposalId)
{
    const auto &proposals = m_db.aiTableProposals;
    AiTableProposalsCompanion cancelled;
    cancelled.status = kCancelled;
    // The status test is part of the update itself, so no apply can slip in between a check and
    // the write. A proposal no longer pending stays as it is, and an unknown id changes nothing.
    auto statement = sql::update(proposals).where(proposals.id.equals(proposalId) && proposals.status.equals(kPending));
    co_await m_db.write(statement, cancelled);
}

QCoro::Task<std::optional<AiTableProposal>> NuvraChatTableRepository::loadProposal(QString proposalId) const
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, proposalId](NuvraChatDbSession &session) {
        const auto &proposals = db->aiTableProposals;
        return session.getSingleOrNull(sql::select(proposals).where(proposals.id.equals(proposalId)));
    });
}

// Works in a fixed order: find the proposal and its table, evaluate the payload, compare with what
// was reviewed, demand confirmations, and only then change the table. Most refusals are returned
// as outcomes, while a missing confirmation and a lost table are thrown.
QCoro::Task<NuvraChatTableRepository::ApplyOutcome>
NuvraChatTableRepository::applyProposal(QString proposalId, bool confirmDestructive, bool replaceExisting,
                                        std::optional<NuvraChatTableSnapshot> reviewed)
{
    // The transaction's own result; tableGone is kept apart because it has to be returned from the
    // lambda and becomes an exception only after the commit.
    enum class Step { applied, notPending, noTable, tableGone, changedSinceReview };
    const QDateTime now = appClock().now();
    const NuvraChatLocalDb *db = &m_db;
    // The reads that decide and the writes run in one transaction, so an
    // apply that fails part way leaves the table exactly as it was.
    auto apply = m_db.transaction([=](NuvraChatDbSession &session) {
        const auto &proposals = db->aiTableProposals;
        const auto proposal = session.getSingleOrNull(sql::select(proposals).where(proposals.id.equals(proposalId)));
        // An unknown id and a proposal that was applied, cancelled or failed give the same
        // outcome, so applying twice writes once.
        if (!proposal || proposal->status != kPending)
            return Step::notPending;
        if (proposal->tableId.isEmpty())
            return Step::noTable;
        const auto table = loadTableIn(session, *db, proposal->tableId);
        if (!table) {
            // Its table was deleted after the proposal was made: it can never
            // apply, and a proposal left pending would wait for ever.
            setProposalStatus(session, *db, proposalId, kFailed);
            // Returned, not thrown: an exception would roll the transaction back and with it the
            // failed status just written.
            return Step::tableGone;
        }

        const auto parsed = parseNuvraChatTableProposalPayload(parseJsonObjectOrEmpty(proposal->payloadJson));
        // Every kind other than the update form is evaluated as a create, which looks at the
        // payload alone and not at the stored table.
        const bool isUpdate = proposal->kind == toWire(NuvraChatTableProposalKind::updateTable);
        const auto evaluation =
            isUpdate ? evaluateUpdateTableProposal(table->toSnapshot(), parsed) : evaluateCreateTableProposal(parsed);
        // What would be written must be what the user saw: a cell edited
        // after the review (its value, or its row's name) would otherwise be
        // replaced unseen.
        if (isUpdate && reviewed) {
            // If the user saw a cell go from A to C and it now holds B, the present diff is B to C
            // and the two differ. An edit that leaves both kinds of diff equal does not stop the
            // apply, and without a reviewed snapshot the test is skipped.
            const auto shown = evaluateUpdateTableProposal(*reviewed, parsed);
            if (shown.tableDiffs != evaluation.tableDiffs || shown.contentDiffs != evaluation.contentDiffs)
                return Step::changedSinceReview;
        }
        if (evaluation.isDestructive() && !confirmDestructive)
            throw NuvraChatTableDestructiveConfirmationRequired(proposalId);
        // A create over an existing table would mark all of the user's
        // columns and rows deleted; only an explicit choice may do that.
        if (!isUpdate && evaluation.isApplicable() && !replaceExisting)
            throw NuvraChatTableReplaceConfirmationRequired(proposalId, table->id, table->name);

        // An evaluation that is not applicable writes no columns or rows, yet the proposal still
        // leaves pending as applied and the table gets a new updatedAt.
        if (evaluation.isApplicable())
            reconcileTableSnapshot(session, *db, now, evaluation.after, proposal->tableId);
        setProposalStatus(session, *db, proposalId, kApplied, now);
        AiTablesCompanion touched;
        touched.updatedAt = now;
        session.write(sql::update(db->aiTables).where(db->aiTables.id.equals(proposal->tableId)), touched);
        return Step::applied;
    });
    const Step step = co_await std::move(apply);
    switch (step) {
    case Step::applied:
        co_return ApplyOutcome::applied;
    case Step::notPending:
        co_return ApplyOutcome::notPending;
    case Step::noTable:
        co_return ApplyOutcome::noTable;
    case Step::changedSinceReview:
        co_return ApplyOutcome::changedSinceReview;
    case Step::tableGone:
        break;
    }
    // Reached only for tableGone, after the transaction has committed, so the failed status is
    // kept although the caller gets an exception.
    throw NuvraChatTableProposalFailed(proposalId, QStringLiteral("This table proposal can no longer be applied: "
                                                                  "its table was deleted."));
}

} // namespace nuvra_chat
