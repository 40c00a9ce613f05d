// Maintained tables in the AI pane: the selected chat's tables and the
// loaded selected one, the review of table proposals (apply, cancel, create
// from a schema, polish a schema), and the table editor's entry points.
#include "nuvra_chat_analysis_pane_controller.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_ai_request_builder.h"
#include "utils/nuvra_chat_snack_bars.h"

namespace nuvra_chat
{

namespace
{

// Awaits a task and drops its value, so that a load wanted only for its effect on the pane can be
// given to detach as a plain QCoro::Task<>. The task is a by-value parameter and so lives in this
// coroutine's frame until it finishes.
template <typename T> QCoro::Task<> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

const QString kNoLongerApplicable = QStringLiteral("This table proposal can no longer be applied.");
const QString kChangedSinceReview =
    QStringLiteral("The table changed after this proposal was shown. Check the changes and tap Update again.");

// Compares name, description, columns and rows, and ignores ids and other fields. Two absent
// tables count as equal, one absent and one present as different. applyTableProposal uses this to
// tell a real update from one that changed nothing.
bool sameTableContent(const std::optional<NuvraChatMaintainedTable> &a,
                      const std::optional<NuvraChatMaintainedTable> &b)
{
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->name == b->name && a->description == b->description && a->columns == b->columns && a->rows == b->rows;
}

} // namespace

// Binds the pane to the selected chat's tables. It may be called repeatedly: while repository and
// chat stay the same the key matches and no state is reset. Otherwise all table state of the
// previous chat goes before the new subscription starts.
void AnalysisPaneController::syncTableSubscription()
{
    const QString chatId = selectedChatId();
    syncAiConversationChat(chatId);
    // The repository's identity is part of the key, so a replaced repository causes a new
    // subscription even when the chat is unchanged.
    const QString key = detail::identityOf(m_services.tableRepository) + QLatin1Char(':') + chatId;
    if (key == m_tableSubscriptionKey)
        return;
    m_tableSubscriptionKey = key;
    m_tableInventorySubscription.cancel();
    // A load still running compares its number with this one after its co_await. Raising it here
    // makes that load drop its table instead of showing it in the new chat.
    ++m_tableLoadGeneration;
    m_tableInventory.clear();
    m_selectedTable.reset();
    m_tableResult.reset();
    m_pendingTableProposal.reset();
    m_resolvedTableProposalId.reset();
    m_awaitingDestructiveTurnId.clear();
    m_proposalTables.clear();
    // Must be emptied together with m_proposalTables: loadProposalTables skips an id found in
    // either, so an id left here would not be loaded again for the fresh cache.
    m_proposalTableLoads.clear();
    if (auto *tables = m_services.tableRepository; tables && !chatId.isEmpty()) {
        m_tableInventorySubscription = tables->watchTableInventoryForChat(chatId).listen(
            this, {[this, chatId](const auto &items) { onTableInventory(chatId, items); }, {}, {}});
    }
    notify();
}

// Settles which table is selected whenever the inventory reports. The picked table is loaded again
// even if its id is unchanged, which brings in edited content; until that load ends the copy
// already loaded stays in place.
void AnalysisPaneController::onTableInventory(const QString &chatId,
                                              const std::vector<NuvraChatTableInventoryItem> &items)
{
    if (m_disposed)
        return;
    std::optional<QString> current;
    if (usesPersistentNav()) {
        if (m_effectiveNav && m_effectiveNav->selectedTable)
            current = m_effectiveNav->selectedTable->id;
    } else if (m_selectedTable) {
        current = m_selectedTable->id;
    }
    // Without a navigation store the table the user chose last is taken up
    // again; with one only the stored selection counts.
    const bool fallback = !usesPersistentNav() && !current;
    std::optional<QString> picked;
    const NuvraChatTableInventoryItem *latest = nullptr;
    // One pass looks for the current table and for the most recently selected one. Without a
    // navigation store and with nothing loaded, items A (selected at 10:00), B (never selected)
    // and C (selected at 11:00) give C. If no item has a selection time, nothing is picked.
    for (const auto &item : items) {
        if (current && item.id == *current)
            picked = item.id;
        if (item.selectedAt && (!latest || *item.selectedAt > *latest->selectedAt))
            latest = &item;
    }
    // When a current table has vanished from the list, fallback is false, so this report leaves
    // the selection empty rather than jumping to another table.
    if (!picked && fallback && latest)
        picked = latest->id;

    m_tableInventory = QList<NuvraChatTableInventoryItem>(items.begin(), items.end());
    // An empty pick also differs from a loaded id, so a table that left the inventory is dropped
    // here too.
    if (m_selectedTable && std::optional(m_selectedTable->id) != picked)
        m_selectedTable.reset();
    // The tables may have changed under the open review, so a half-given destructive confirmation
    // does not survive a report: the next tap starts again unconfirmed.
    m_pendingTableProposal.reset();
    m_awaitingDestructiveTurnId.clear();
    notify();
    if (picked)
        detach(discard(loadSelectedTableDetails(chatId, *picked)), QStringLiteral("loading a table"));
}

// Loads a table and makes it the selected one if it is still wanted when the answer arrives;
// otherwise returns nullopt and leaves the pane as it was. The ids are taken by value because the
// coroutine can outlive the caller's strings.
QCoro::Task<std::optional<NuvraChatMaintainedTable>> AnalysisPaneController::loadSelectedTableDetails(QString chatId,
                                                                                                      QString tableId)
{
    auto *tables = m_services.tableRepository;
    if (!tables || chatId.isEmpty() || tableId.isEmpty())
        co_return std::nullopt;
    // The latest load wins, whatever order the answers come in. If table A starts as number 5 and
    // table B as 6, A's answer finds 6 and is dropped.
    const quint64 generation = ++m_tableLoadGeneration;
    QPointer<AnalysisPaneController> self = this;
    const auto table = co_await tables->loadTable(tableId);
    // self has to be tested first, since the tests after it read members of a pane that may have
    // been destroyed during the load. The last test keeps out a table that belongs to another
    // chat.
    if (!self || m_disposed || generation != m_tableLoadGeneration || selectedChatId() != chatId || !table ||
        table->chatId != chatId)
        co_return std::nullopt;
    // With a navigation store only the stored selection is shown: a load
    // started from an older value (the inventory can report before the
    // navigation does) must not bring back a table the user just left. A
    // newer selection comes back through the navigation and loads again.
    if (usesPersistentNav() &&
        (!m_effectiveNav || !m_effectiveNav->selectedTable || m_effectiveNav->selectedTable->id != tableId))
        co_return std::nullopt;
    m_selectedTable = table;
    notify();
    co_return table;
}

// Brings the loaded table in line with the stored selection. Equal ids, or none on both sides,
// need no work. Otherwise the old table goes before the load starts, so it is not shown under the
// new selection; a cleared selection just leaves the pane without a table.
void AnalysisPaneController::syncSelectedTableFromPersistentNav()
{
    if (!usesPersistentNav())
        return;
    std::optional<QString> navId;
    if (m_effectiveNav && m_effectiveNav->selectedTable)
        navId = m_effectiveNav->selectedTable->id;
    const std::optional<QString> loadedId = m_selectedTable ? std::optional(m_selectedTable->id) : std::nullopt;
    if (navId == loadedId)
        return;
    m_selectedTable.reset();
    const QString chatId = selectedChatId();
    if (navId && !chatId.isEmpty())
        detach(discard(loadSelectedTableDetails(chatId, *navId)), QStringLiteral("loading a table"));
}

// The loaded table comes first. The stored selection fills in while its table is still loading, so
// that the controls do not treat the pane as having no table during that time.
std::optional<QString> AnalysisPaneController::selectedTableIdForControl() const
{
    if (m_selectedTable)
        return m_selectedTable->id;
    if (m_effectiveNav && m_effectiveNav->selectedTable && !m_effectiveNav->selectedTable->id.isEmpty())
        return m_effectiveNav->selectedTable->id;
    return std::nullopt;
}

QString AnalysisPaneController::tableModeForCurrentTable() const
{
    return hasSelectedTableForControl() ? QStringLiteral("update_table") : QStringLiteral("create_table");
}

// Gives the selected table and goes to the repository only if it is not in memory yet. The
// new-table choice counts as no table here, so its value is not looked up as an id.
QCoro::Task<std::optional<NuvraChatMaintainedTable>> AnalysisPaneController::ensureSelectedTableLoaded()
{
    const auto id = selectedTableIdForControl();
    if (!id || *id == kNewTableChoice)
        co_return std::nullopt;
    if (m_selectedTable && m_selectedTable->id == *id) {
        // A copy: co_return of a member would move it out of the pane.
        const std::optional<NuvraChatMaintainedTable> loaded = m_selectedTable;
        co_return loaded;
    }
    co_return co_await loadSelectedTableDetails(selectedChatId(), *id);
}

// Drops the review without recording an outcome. finishTableReview clears the same state but keeps
// the id of the proposal that was settled.
void AnalysisPaneController::resetTableReview()
{
    m_tableResult.reset();
    m_pendingTableProposal.reset();
    m_resolvedTableProposalId.reset();
    m_awaitingDestructiveTurnId.clear();
    notify();
}

// Call this once a proposal is settled. Pass nullopt when no stored proposal was involved, as
// after an editor save or a create from a schema.
void AnalysisPaneController::finishTableReview(std::optional<QString> resolvedProposalId)
{
    m_resolvedTableProposalId = std::move(resolvedProposalId);
    m_tableResult.reset();
    m_pendingTableProposal.reset();
    m_awaitingDestructiveTurnId.clear();
    notify();
}

// Reads the table name from the user message that the answer belongs to, not from the answer.
// Without such a message the name is empty.
QString AnalysisPaneController::updateTableNameForAssistantMessage(const AiConversationMessage &turn) const
{
    const auto user = userMessageForAssistant(turn);
    return user ? nuvraChatUpdateTableUserMessageParts(user->text).second : QString();
}

// Gathers what the card of one answer shows. The review comes first because the buttons and
// keptSame are derived from it. A turn without a result gives an empty view.
TableTurnView AnalysisPaneController::tableTurnView(const AiConversationMessage &turn) const
{
    TableTurnView view;
    if (!turn.result)
        return view;
    const NuvraChatAiResult &result = *turn.result;
    const std::optional<NuvraChatMaintainedTable> table = reviewTableOfTurn(turn);
    view.review = reviewTableTurn(result, table);
    // The last argument is true only for the turn waiting for its second tap. The empty test is
    // needed because an unset marker would equal the id of a turn that has none.
    view.buttons = tableTurnButtons(view.review, turn.status, table.has_value(),
                                    !m_awaitingDestructiveTurnId.isEmpty() && m_awaitingDestructiveTurnId == turn.id);
    view.cardTitle = tableProposalCardTitle(result, updateTableNameForAssistantMessage(turn));
    if (isReviewStatus(turn.status))
        view.statusTime = turn.statusUpdatedAt ? turn.statusUpdatedAt : turn.completedAt;
    view.keptSame = !view.review.evaluation.isApplicable();
    return view;
}

// Finds the table a turn's changes are compared with. That is the table loaded for its own
// proposal, which need not be the selected one. The selected table stands in when the turn has no
// proposal or its table has not been loaded.
std::optional<NuvraChatMaintainedTable>
AnalysisPaneController::reviewTableOfTurn(const AiConversationMessage &turn) const
{
    const std::optional<NuvraChatTableProposal> handle = proposalOfTurn(turn);
    const auto found = handle ? m_proposalTables.constFind(handle->id) : m_proposalTables.cend();
    if (found == m_proposalTables.cend() || !*found)
        return m_selectedTable;
    // The selected table, when it is that table, is the freshest copy.
    if (m_selectedTable && m_selectedTable->id == (*found)->id)
        return m_selectedTable;
    return *found;
}

// Starts loads for the tables behind the proposals in the conversation and behind the stored
// selection, so that reviewTableOfTurn can find them later.
void AnalysisPaneController::loadProposalTables()
{
    const QString chatId = selectedChatId();
    if (!m_services.tableRepository || chatId.isEmpty())
        return;
    QStringList ids;
    for (const AiConversationMessage &turn : m_conversationByMode[AiWorkbenchMode::table]) {
        if (!turn.tableProposalId.isEmpty())
            ids << turn.tableProposalId;
    }
    if (const auto row = selectedTableProposalForDisplay())
        ids << row->id;
    for (const QString &id : std::as_const(ids)) {
        if (m_proposalTables.contains(id) || m_proposalTableLoads.contains(id))
            continue;
        // Marked before the load starts, so an id listed twice, or a second call during the load,
        // does not start another. The mark also stays when the load brings no table.
        m_proposalTableLoads.insert(id);
        detach(loadProposalTable(chatId, id), QStringLiteral("loading a proposal's table"));
    }
}

// Takes two steps, from the proposal row to its table id and from there to the table, and checks
// pane and chat again after each wait. A proposal without a table id caches nothing, so its review
// falls back to the selected table.
QCoro::Task<> AnalysisPaneController::loadProposalTable(QString chatId, QString proposalId)
{
    auto *tables = m_services.tableRepository;
    QPointer<AnalysisPaneController> self = this;
    const auto row = co_await tables->loadProposal(proposalId);
    if (!self || self->m_disposed || self->selectedChatId() != chatId || !row || row->tableId.isEmpty())
        co_return;
    const auto table = co_await tables->loadTable(row->tableId);
    if (!self || self->m_disposed || self->selectedChatId() != chatId || !table || table->chatId != chatId ||
        self->m_proposalTables.contains(proposalId))
        co_return;
    self->m_proposalTables.insert(proposalId, table);
    self->notify();
}

// Puts a newer copy of a table wherever the pane holds an older one, as the selected table and in
// the cache for proposals, and then redraws.
void AnalysisPaneController::refreshReviewedTable(const NuvraChatMaintainedTable &table)
{
    if (m_selectedTable && m_selectedTable->id == table.id && selectedChatId() == table.chatId) {
        // A load already running could bring back content older than this copy, so its number is
        // made stale first.
        ++m_tableLoadGeneration;
        m_selectedTable = table;
    }
    rememberProposalTable(table);
    notify();
}

// Several proposals can change the same table, so the loop does not stop at the first hit.
// Proposals whose table is not cached yet are left alone.
void AnalysisPaneController::rememberProposalTable(const NuvraChatMaintainedTable &table)
{
    for (auto &known : m_proposalTables) {
        if (known && known->id == table.id)
            known = table;
    }
}

// Stores a proposal and selects it in the navigation store if there is one. Nothing is stored
// unless the proposal can be applied to the given table. The body works on its arguments alone, so
// the save does not depend on the pane still being there.
QCoro::Task<std::optional<NuvraChatTableProposal>>
AnalysisPaneController::saveTableProposal(NuvraChatTableRepository *tables, NuvraChatNavRepository *nav,
                                          NuvraChatAiResult result, NuvraChatMaintainedTable table, QString chatId)
{
    if (!tables || chatId.isEmpty() || !hasTableProposal(result))
        co_return std::nullopt;
    const auto evaluation = tableProposalEvaluation(result.tableProposal, table);
    if (!evaluation.isApplicable())
        co_return std::nullopt;
    const NuvraChatParsedTableProposal &parsed = result.tableProposal.proposal;
    const NuvraChatTableProposalKind kind = proposalKindFromWire(parsed.kind);
    const Json payload = parsed.payload;
    const NuvraChatTableProposal proposal = co_await tables->saveProposal(chatId, kind, payload, table.id);
    // The store selects it only while its chat is the selected one.
    if (nav) {
        const std::optional<QString> proposalId = proposal.id;
        co_await nav->selectTableProposal(proposalId);
    }
    co_return proposal;
}

QCoro::Task<std::optional<NuvraChatTableProposal>>
AnalysisPaneController::saveTableProposalForSelectedTable(NuvraChatAiResult result)
{
    if (!m_selectedTable)
        co_return std::nullopt;
    // Table and chat are copied before the first wait, because the pane's selection can change or
    // be cleared while the proposal is being saved.
    const NuvraChatMaintainedTable table = *m_selectedTable;
    const QString chatId = selectedChatId();
    co_return co_await saveTableProposal(m_services.tableRepository, m_services.navRepository, std::move(result), table,
                                         chatId);
}

// Finds the stored proposal a turn stands for; the handle built here carries just its id and kind.
// A turn with an id but no proposal id gives nullopt, and applyTableProposal then saves a proposal
// for it first.
std::optional<NuvraChatTableProposal> AnalysisPaneController::proposalOfTurn(const AiConversationMessage &turn) const
{
    const QString kind = turn.result ? turn.result->tableProposal.proposal.kind : QString();
    if (!turn.tableProposalId.isEmpty())
        return NuvraChatTableProposal{turn.tableProposalId, toWire(proposalKindFromWire(kind))};
    // The answer shown for the stored selection has no turn of its own.
    if (turn.id.isEmpty()) {
        if (const auto row = selectedTableProposalForDisplay())
            return NuvraChatTableProposal{row->id, row->kind};
        if (!usesPersistentNav())
            return m_pendingTableProposal;
    }
    return std::nullopt;
}

// Applies a turn's proposal: find or save it, note what the user reviewed, write, ask where the
// repository demands it, then update navigation, cards and status. Destructive changes take two
// calls: the first is refused and records the turn's id, the second finds that id and passes
// confirm as true.
QCoro::Task<> AnalysisPaneController::applyTableProposal(AiConversationMessage turn)
{
    // A second click while the first apply runs applies nothing more.
    if (!turn.result || m_applyingTurnIds.contains(turn.id))
        co_return;
    m_applyingTurnIds.insert(turn.id);
    // The apply ends in the repositories after the pane is gone.
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<AnalysisPaneController> self = this;
    auto *tables = m_services.tableRepository;
    auto *nav = m_services.navRepository;
    // The turn belongs to the chat shown when it was clicked; the user may
    // have switched chats by the time the apply ends.
    const QString chatId = selectedChatId();
    // Read before the first wait, because an inventory report during one of the waits clears the
    // marker and the user's second tap would be lost.
    const bool confirm = !m_awaitingDestructiveTurnId.isEmpty() && m_awaitingDestructiveTurnId == turn.id;
    const auto release = [&] {
        // This coroutine can outlive the pane, so the mark is removed only through the guarded
        // pointer.
        if (self)
            self->m_applyingTurnIds.remove(turn.id);
    };

    // The turn's own proposal, never another one that happens to be pending.
    std::optional<NuvraChatTableProposal> handle = proposalOfTurn(turn);
    if (!handle) {
        const NuvraChatAiResult result = *turn.result;
        // Needs a loaded selected table to save against. Without one the handle stays empty and
        // the apply ends below without writing.
        handle = co_await saveTableProposalForSelectedTable(result);
    }
    if (!handle || !self || !tables) {
        release();
        co_return;
    }
    if (!m_pendingTableProposal || m_pendingTableProposal->id != handle->id) {
        m_pendingTableProposal = handle;
        m_resolvedTableProposalId.reset();
        notify();
    }

    // The table the user reviewed the changes against, as the card shows it.
    std::optional<NuvraChatTableSnapshot> reviewed;
    // Taken before the loads below, so that it holds the values on the card and not newer stored
    // ones. applyProposal receives it and can answer changedSinceReview.
    if (const auto shown = reviewTableOfTurn(turn))
        reviewed = shown->toSnapshot();
    const auto row = co_await tables->loadProposal(handle->id);
    // The stored content before the write. It is compared with the content afterwards, and it
    // redraws the card if the review turns out to be stale.
    std::optional<NuvraChatMaintainedTable> before;
    if (row && !row->tableId.isEmpty())
        before = co_await tables->loadTable(row->tableId);
    std::optional<NuvraChatTableRepository::ApplyOutcome> outcome;
    QString refusal;
    std::optional<QString> replacedTableId; // a create proposal over a live table
    try {
        outcome = co_await tables->applyProposal(handle->id, confirm, false, reviewed);
    } catch (const NuvraChatTableDestructiveConfirmationRequired &) {
        if (self && !self->m_disposed) {
            // The proposal stays pending; only the turn is remembered, so that a second tap on the
            // same turn counts as the confirmation.
            self->m_awaitingDestructiveTurnId = turn.id;
            self->notify();
            AppSnackBars::showError(QStringLiteral("Tap confirm again to apply destructive table changes"));
        }
        release();
        co_return;
    } catch (const NuvraChatTableProposalFailed &error) {
        refusal = error.message();
    } catch (const NuvraChatTableReplaceConfirmationRequired &error) {
        // C++ allows no co_await inside a catch handler, so only the id is kept here and the
        // question is asked after the try block.
        replacedTableId = error.tableId();
    }
    if (replacedTableId) {
        // The repository rightly refuses to replace the user's data
        // unasked: ask, and apply with the replacement on yes. No is no
        // failure: the proposal stays pending.
        const std::optional<NuvraChatMaintainedTable> live = co_await tables->loadTable(*replacedTableId);
        const QString name = live && !isBlank(live->name) ? live->name : QStringLiteral("this table");
        bool replace = false;
        if (self && !self->m_disposed && self->m_confirmReplace) {
            // The callback is copied into this frame so that it outlives the wait even if the pane
            // is destroyed while the question is open. Without a callback, replace stays false and
            // the table is left alone.
            const auto ask = self->m_confirmReplace;
            replace = co_await ask(name);
        }
        if (!replace || !self || self->m_disposed) {
            release();
            co_return;
        }
        // A create proposal may name no table of its own. The table about to be replaced then
        // serves as the earlier state, which lets its new content be loaded and compared below.
        if (!before && live)
            before = live;
        try {
            outcome = co_await tables->applyProposal(handle->id, confirm, /*replaceExisting=*/true, reviewed);
        } catch (const NuvraChatError &error) {
            refusal = error.message();
        }
    }
    // An empty outcome does not equal this value, so a refused apply passes on to the next check,
    // which reports it.
    if (outcome == NuvraChatTableRepository::ApplyOutcome::changedSinceReview) {
        // A cell it changes was edited after the card was drawn: the card
        // is drawn again from the stored table, and nothing was written.
        if (before && self && !self->m_disposed)
            self->refreshReviewedTable(*before);
        if (self && !self->m_disposed)
            AppSnackBars::showWarning(kChangedSinceReview);
        release();
        co_return;
    }
    if (!outcome || *outcome != NuvraChatTableRepository::ApplyOutcome::applied) {
        if (self && !self->m_disposed)
            AppSnackBars::showError(refusal.isEmpty() ? kNoLongerApplicable : refusal);
        release();
        co_return;
    }
    std::optional<NuvraChatMaintainedTable> after;
    if (before)
        after = co_await tables->loadTable(before->id);
    if (nav) {
        const std::optional<QString> applied = handle->id;
        co_await nav->clearTableProposalSelectionForChat(chatId, applied);
    }
    if (self && !self->m_disposed) {
        if (after)
            self->rememberProposalTable(*after);
        // The table holds only the new values now: the answer keeps what its
        // review showed before the status change draws it again.
        if (reviewed && !trimWs(turn.id).isEmpty()) {
            const NuvraChatAiResult kept = withAppliedCellValues(*turn.result, *reviewed);
            // The stored message is rewritten only if the kept values changed the result.
            if (kept != *turn.result) {
                // The loop ends before the co_await below, since the conversation list can change
                // while this coroutine is suspended.
                for (AiConversationMessage &shown : self->m_conversationByMode[AiWorkbenchMode::table]) {
                    if (shown.id == turn.id)
                        shown.result = kept;
                }
                if (nav)
                    co_await nav->updateAiWorkbenchMessageResultJson(turn.id, aiResultToPersistedJson(kept));
            }
        }
    }
    if (self && !self->m_disposed) {
        co_await self->transitionTableTurn(AiConversationStatus::applied, turn.id, chatId);
        if (self && !self->m_disposed) {
            // The user may be reading another chat by now, whose own review must not be ended by
            // this apply.
            if (self->selectedChatId() == chatId)
                self->finishTableReview(handle->id);
            // A proposal the table already held changes nothing: it is not
            // reported as an update.
            if (!sameTableContent(before, after))
                AppSnackBars::showSuccess(QStringLiteral("Table updated"));
        }
    }
    release();
}

// Cancels the stored proposal and clears its selection even if the pane goes away meanwhile; only
// the steps on the pane itself are skipped then. Without a proposal id the repository is not
// called, but the turn is still marked as cancelled.
QCoro::Task<> AnalysisPaneController::cancelTableProposal(AiConversationMessage turn)
{
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<AnalysisPaneController> self = this;
    auto *tables = m_services.tableRepository;
    auto *nav = m_services.navRepository;
    const QString chatId = selectedChatId();
    std::optional<QString> id;
    // The stored selection is used only for a turn without an id. A turn that has one must not
    // cancel a proposal belonging to another answer.
    if (const auto own = proposalOfTurn(turn))
        id = own->id;
    else if (usesPersistentNav() && m_effectiveNav && m_effectiveNav->selectedTableProposal && turn.id.isEmpty())
        id = m_effectiveNav->selectedTableProposal->id;
    if (id && tables)
        co_await tables->cancelProposal(*id);
    if (nav)
        co_await nav->clearTableProposalSelectionForChat(chatId, id);
    if (!self || self->m_disposed)
        co_return;
    co_await self->transitionTableTurn(AiConversationStatus::cancelled, turn.id, chatId);
    if (self && !self->m_disposed && self->selectedChatId() == chatId)
        self->finishTableReview(id);
}

// The status lives in one of two places: in memory without a navigation store or conversation
// chat, otherwise in the store. A blank turn id means the latest active table message of the chat.
// No member is used after the waits, so no check for the pane is needed.
QCoro::Task<> AnalysisPaneController::transitionTableTurn(AiConversationStatus status, QString turnId, QString chatId)
{
    auto *nav = m_services.navRepository;
    if (!nav || m_conversationChatId.isEmpty()) {
        markLatestTableAssistantStatus(status, turnId);
        co_return;
    }
    if (!trimWs(turnId).isEmpty())
        co_await nav->updateAiWorkbenchMessageStatus(turnId, toWorkbenchStatus(status));
    else
        co_await nav->markLatestActiveTableMessageStatus(chatId, toWorkbenchStatus(status));
}

// Guards createTableFromSchema against double clicks. The set is shared with applyTableProposal,
// so one turn cannot be applied and created at the same time.
QCoro::Task<> AnalysisPaneController::confirmTableSchemaProposal(QString turnId, NuvraChatAiResult result)
{
    const QString chatId = selectedChatId();
    // A second click while the first create runs creates nothing more.
    if (!m_services.tableRepository || chatId.isEmpty() || m_applyingTurnIds.contains(turnId))
        co_return;
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<AnalysisPaneController> self = this;
    m_applyingTurnIds.insert(turnId);
    std::exception_ptr failure;
    try {
        co_await createTableFromSchema(turnId, std::move(result), chatId);
    } catch (...) {
        // The exception is held until the turn's mark is removed and then thrown on. Otherwise a
        // failed create would leave the turn blocked for later clicks.
        failure = std::current_exception();
    }
    if (self)
        self->m_applyingTurnIds.remove(turnId);
    if (failure)
        std::rethrow_exception(failure);
}

// Creates a table straight from a proposed schema, without a stored proposal. Table and navigation
// are written first and the pane follows if it still exists, so closing the pane midway does not
// undo the table.
QCoro::Task<> AnalysisPaneController::createTableFromSchema(QString turnId, NuvraChatAiResult result, QString chatId)
{
    auto *tables = m_services.tableRepository;
    auto *nav = m_services.navRepository;
    const NuvraChatParsedTableProposal &parsed = result.tableProposal.proposal;
    const Json tableMap = result.tableProposal.table();
    // The first non-empty text wins. With an empty name in the proposal and the title "Budget",
    // the table is called "Budget"; the prompt text is used only if both are empty.
    QString name = firstNonEmptyString({readString(tableMap, "name"), result.title, m_promptText});
    if (name.isEmpty())
        name = QStringLiteral("Untitled table");
    const QList<NuvraChatTableColumnDraft> columns = columnDraftsFromProposal(parsed);
    if (columns.isEmpty()) {
        AppSnackBars::showError(QStringLiteral("No schema columns to save"));
        co_return;
    }
    // Tests for the key and not for empty text: a description given as "" stays empty, and only a
    // missing one is replaced by the answer's text.
    const QString description =
        tableMap.contains("description") ? readString(tableMap, "description") : result.markdown;
    QPointer<AnalysisPaneController> self = this;
    const QList<NuvraChatTableRow> rows = rowsFromProposal(parsed);
    const NuvraChatMaintainedTable created =
        co_await tables->createTableWithColumns(chatId, columns, description, name, rows);
    if (nav) {
        const std::optional<QString> createdId = created.id;
        co_await nav->selectTable(createdId);
    }
    if (!self || self->m_disposed)
        co_return;
    co_await self->transitionTableTurn(AiConversationStatus::created, turnId, chatId);
    if (!self || self->m_disposed)
        co_return;
    // Loads of the table selected before are dropped; the new table is the
    // selection now (with a navigation store too: the load its selection
    // started would be dropped with them).
    ++m_tableLoadGeneration;
    m_selectedTable = created;
    if (!m_promptText.isEmpty()) {
        m_promptText.clear();
        emit promptTextReplaced();
    }
    finishTableReview(std::nullopt);
    AppSnackBars::showSuccess(QStringLiteral("Table created"));
}

// Asks the AI for a better version of the shown schema. It builds an ordinary table request, then
// adds a polishing instruction and the current draft. Nothing happens unless the draft is a
// non-empty object.
QCoro::Task<> AnalysisPaneController::polishTableSchemaProposal()
{
    if (m_generateInFlight || m_isGenerating)
        co_return;
    const auto shown = tableResultForDisplay();
    if (!shown)
        co_return;
    const Json &draftValue = member(shown->tableProposal.proposal.payload, "table_proposal");
    if (!draftValue.is_object() || draftValue.empty())
        co_return;
    const Json draft = draftValue;
    const NuvraChatServiceRuns::Run run = startServiceRun();
    // Set before the first wait, so a second call during the loads returns at once. m_isGenerating
    // follows only when the request starts, which is why the early exits need to reset just this
    // flag.
    m_generateInFlight = true;
    QPointer<AnalysisPaneController> self = this;
    QPointer<NuvraChatDataController> data = m_services.dataController;
    NuvraChatNavRepository *const nav = m_services.navRepository;
    NuvraChatAiApi *const ai = m_services.aiApi;
    // The polished schema belongs to the chat it was asked for.
    const QString chatId = selectedChatId();
    const auto shownStill = [&] { return self && !self->m_disposed; };
    const auto endGuard = [&] {
        if (self)
            self->m_generateInFlight = false;
    };

    const auto table = co_await ensureSelectedTableLoaded();
    if (!shownStill() || !data) {
        endGuard();
        co_return;
    }
    const NuvraChatNavAiContextWindow window = currentContextWindow();
    const QList<NuvraChatMessage> messages = co_await data->loadAiContextMessages(window);
    if (!shownStill() || !data) {
        endGuard();
        co_return;
    }
    AiRequestInputs inputs = requestInputsFor(AiWorkbenchMode::table, messages, table);
    inputs.instructionOverride = schemaPolishInstruction(currentInstruction());
    inputs.draftTableProposal = draft;
    const NuvraChatAiRequest request = aiRequestFor(inputs);

    const AppSnackBarHandle notice = AppSnackBars::showInfo(QStringLiteral("Polishing schema..."), true);
    m_isGenerating = true;
    notify();
    try {
        const NuvraChatAiResult result = co_await ai->generate(request);
        if (nav && !chatId.isEmpty()) {
            // The older message has to be marked before the new turn is appended; afterwards the
            // latest one could be the polished answer itself.
            co_await nav->markLatestActiveTableMessageStatus(chatId, NuvraChatAiWorkbenchStatus::replaced);
            const QString json = aiResultToPersistedJson(result);
            co_await nav->appendAiWorkbenchTurn(chatId, json, NuvraChatNavAiMode::table);
        } else if (shownStill()) {
            appendAiConversationTurn(AiWorkbenchMode::table, QStringLiteral("Polish this table schema."), result);
        }
        // The answer was stored under the chat it was asked for, but the pane takes it up only if
        // that chat is still shown. The old proposal's review state goes with it, since it no
        // longer fits the new schema.
        if (shownStill() && self->selectedChatId() == chatId) {
            self->m_tableResult = result;
            self->m_pendingTableProposal.reset();
            self->m_resolvedTableProposalId.reset();
            self->m_awaitingDestructiveTurnId.clear();
        }
    } catch (...) {
        if (shownStill())
            AppSnackBars::showError(QStringLiteral("AI request failed"));
    }
    // Outside the pane check on purpose: the notice was opened as a lasting one and has to go even
    // if the pane is gone.
    notice.dismiss();
    if (shownStill()) {
        self->m_isGenerating = false;
        self->notify();
    }
    endGuard();
}

// Opens the table editor through the launcher and waits until it is done; without a launcher
// nothing happens. An empty table makes the editor's save create a new one.
QCoro::Task<> AnalysisPaneController::pushEditor(std::optional<NuvraChatMaintainedTable> table, QString chatId)
{
    if (!m_editorLauncher)
        co_return;
    QPointer<AnalysisPaneController> self = this;
    NuvraChatTableEditorRequest request;
    request.table = std::move(table);
    request.chatId = chatId;
    // The editor may outlive the pane, so both callbacks hold a guarded pointer and answer
    // "nothing saved" or "not deleted" once it is gone. They return a task instead of being
    // coroutines, so no suspended code depends on the lambda's captures.
    request.onSave = [self](NuvraChatTableEditorDraftData draft, std::optional<NuvraChatMaintainedTable> current)
        -> QCoro::Task<std::optional<NuvraChatMaintainedTable>> {
        if (!self)
            return detail::readyTask(std::optional<NuvraChatMaintainedTable>());
        return self->saveTableEditorDraft(std::move(draft), std::move(current));
    };
    request.onDelete = [self](NuvraChatMaintainedTable table) -> QCoro::Task<bool> {
        if (!self)
            return detail::readyTask(false);
        return self->deleteTableFromEditor(std::move(table));
    };
    // A copy in this frame keeps the launcher alive while its task runs, even if the pane and its
    // member are destroyed.
    const auto launcher = m_editorLauncher;
    auto opened = launcher(std::move(request));
    co_await std::move(opened);
}

QCoro::Task<> AnalysisPaneController::openTableContextSurface()
{
    const QString chatId = selectedChatId();
    if (!m_services.tableRepository || isBlank(chatId)) {
        AppSnackBars::showInfo(QStringLiteral("Select a chat before editing a table"));
        co_return;
    }
    QPointer<AnalysisPaneController> self = this;
    const auto table = co_await ensureSelectedTableLoaded();
    // Loading can take a while; if the user changed chats meanwhile, no editor opens for the chat
    // they left.
    if (!self || self->m_disposed || self->selectedChatId() != chatId)
        co_return;
    co_await self->pushEditor(table, chatId);
}

// Opens a table by name without changing the selection. Case and outer spaces do not count, so "
// Budget " finds "budget"; among equal names the first in the inventory wins.
QCoro::Task<> AnalysisPaneController::openMaintainedTableByName(QString name)
{
    const QString chatId = selectedChatId();
    const QString key = trimWs(name).toLower();
    auto *tables = m_services.tableRepository;
    if (!tables || chatId.isEmpty() || key.isEmpty())
        co_return;
    const auto found = std::find_if(m_tableInventory.cbegin(), m_tableInventory.cend(),
                                    [&](const auto &item) { return trimWs(item.name).toLower() == key; });
    if (found == m_tableInventory.cend()) {
        AppSnackBars::showInfo(QStringLiteral("Table not found"));
        co_return;
    }
    QPointer<AnalysisPaneController> self = this;
    // found points into m_tableInventory, which an inventory report can replace during this wait,
    // so it must not be used afterwards.
    const auto table = co_await tables->loadTable(found->id);
    if (!self || self->m_disposed || !table || self->selectedChatId() != chatId)
        co_return;
    co_await self->pushEditor(table, chatId);
}

// Creates a table when none is passed in and otherwise overwrites the given one. An invalid draft
// is refused before anything is written. nullopt means nothing was saved; the stored table is
// returned even if the pane has gone.
QCoro::Task<std::optional<NuvraChatMaintainedTable>>
AnalysisPaneController::saveTableEditorDraft(NuvraChatTableEditorDraftData draft,
                                             std::optional<NuvraChatMaintainedTable> table)
{
    auto *tables = m_services.tableRepository;
    auto *nav = m_services.navRepository;
    if (!tables)
        co_return std::nullopt;
    if (!draft.validationError.isEmpty()) {
        AppSnackBars::showError(draft.validationError);
        co_return std::nullopt;
    }
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<AnalysisPaneController> self = this;
    NuvraChatMaintainedTable stored;
    if (!table) {
        const QString description = trimWs(draft.description);
        stored = co_await tables->createTableWithColumns(draft.chatId, draft.columnDrafts, description,
                                                         draft.tableNameForSave, draft.rows);
    } else {
        NuvraChatTableSnapshot snapshot = draft.snapshot;
        // The id comes from the table that was opened, so the save reaches that table whatever id
        // the draft carries.
        snapshot.id = table->id;
        stored = co_await tables->saveTableSnapshot(snapshot, table->id);
    }
    if (nav) {
        const std::optional<QString> storedId = stored.id;
        co_await nav->selectTable(storedId);
    } else {
        co_await tables->selectTable(stored.chatId, stored.id);
    }
    if (self && !self->m_disposed) {
        // Selecting the table above may have started a load through the navigation. It is dropped
        // in favour of the copy the repository just returned.
        ++self->m_tableLoadGeneration;
        self->m_selectedTable = stored;
        self->rememberProposalTable(stored);
        self->finishTableReview(std::nullopt);
    }
    co_return stored;
}

// Deletes only after a yes; without a confirmation callback the answer stays no. Returns true only
// once the repository's delete has finished.
QCoro::Task<bool> AnalysisPaneController::deleteTableFromEditor(NuvraChatMaintainedTable table)
{
    const QString name = isBlank(table.name) ? QStringLiteral("this table") : table.name;
    const QString message =
        QStringLiteral("Delete ") + name + QStringLiteral(" and its saved fields, rows, and pending table changes.");
    QPointer<AnalysisPaneController> self = this;
    bool confirmed = false;
    if (m_confirmDestructive) {
        const auto confirm = m_confirmDestructive;
        confirmed = co_await confirm(message);
    }
    if (!confirmed || !self || self->m_disposed)
        co_return false;
    const NuvraChatServiceRuns::Run run = startServiceRun();
    auto *tables = m_services.tableRepository;
    auto *nav = m_services.navRepository;
    if (!tables)
        co_return false;
    co_await tables->deleteTable(table.id);
    if (nav) {
        const std::optional<QString> none;
        co_await nav->selectTable(none);
    }
    if (self) {
        // A load of the deleted table may still be running, and a stale number keeps it from
        // bringing the table back into the pane.
        ++self->m_tableLoadGeneration;
        if (!self->m_disposed) {
            self->m_selectedTable.reset();
            self->finishTableReview(std::nullopt);
            AppSnackBars::showSuccess(QStringLiteral("Table deleted"));
        }
    }
    co_return true;
}

// Maps column keys to trimmed labels for a table that need not be selected. A column with key "c1"
// and label " Price " gives "Price", while blank labels are left out. A blank id or a table that
// is not found gives an empty map.
QCoro::Task<QHash<QString, QString>> AnalysisPaneController::snapshotColumnLabels(QString tableId)
{
    QHash<QString, QString> labels;
    auto *tables = m_services.tableRepository;
    const QString id = trimWs(tableId);
    if (!tables || id.isEmpty())
        co_return labels;
    const auto table = co_await tables->loadTable(id);
    if (!table)
        co_return labels;
    for (const auto &column : table->columns) {
        if (!isBlank(column.label))
            labels.insert(column.key, trimWs(column.label));
    }
    co_return labels;
}

} // namespace nuvra_chat
