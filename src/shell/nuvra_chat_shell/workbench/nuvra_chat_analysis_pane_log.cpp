// The conversation log of the selected chat: the watch of its stored turns
// with paging, the turns made in memory without a navigation store, and the
// questions the rest of the pane asks of the log.
#include "nuvra_chat_analysis_pane_controller.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// The request of an in-memory pair; its answer's id carries the same stamp.
AiConversationMessage localUserTurn(AiWorkbenchMode mode, const QString &text, const QDateTime &at,
                                    const QString &stamp)
{
    // The user's half carries only text, mode and time; whatever else the struct holds keeps its
    // defaults, and the callers add the assistant's half themselves. With the stamp 1700 the id
    // becomes "local-user-1700", next to an answer with the id "local-ai-1700".
    AiConversationMessage user;
    user.id = QStringLiteral("local-user-") + stamp;
    user.mode = mode;
    user.text = text;
    user.createdAt = at;
    return user;
}

} // namespace

// Moves the log to another chat: stores a pending reply edit, drops the old chat's turns and
// watches, then opens new ones. Calling it again for the same store and chat does nothing, so it
// may run on each selection change without losing pages already loaded.
void AnalysisPaneController::syncAiConversationChat(const QString &chatId)
{
    // Keyed by the repository as well: rows of another store never show
    // under this chat after the store was replaced.
    const QString key = detail::identityOf(m_services.navRepository) + QLatin1Char(':') + chatId;
    if (key == m_conversationKey)
        return;
    // An edit of the suggested reply belongs to the chat it was typed in.
    if (m_replyEditorDirty)
        detach(flushReplyEditorEdit(), QStringLiteral("storing the suggested reply"));
    // The store of the edit above runs detached, so the switch does not wait for it.
    resetReplyEditorEditTracking();

    // Key, chat id and limit must be set before subscribeAiConversation(), which reads all three.
    // Changing the key also turns away late deliveries that captured the old one.
    m_conversationKey = key;
    m_conversationChatId = chatId;
    m_conversationByMode.clear();
    m_conversationRows.clear();
    m_tableResult.reset();
    m_conversationSubscription.cancel();
    m_seriesCountsSubscription.cancel();
    m_routineSeriesTurnCounts.clear();
    m_conversationLimit = kConversationPage;
    // Assumed true until conversationScrolled() finds fewer rows than were asked for.
    m_conversationHasMore = true;
    m_conversationLoadingMore = false;
    auto *nav = m_services.navRepository;
    // Only a watch can end the loading state, so without a store or a chat the log counts as
    // loaded and empty at once.
    m_conversationLoading = nav && !chatId.isEmpty();
    m_jumpToLatest = m_conversationLoading;
    if (nav && !chatId.isEmpty()) {
        subscribeAiConversation();
        m_seriesCountsSubscription =
            nav->watchRoutineSeriesTurnCounts(chatId).listen(this, {[this, key](const auto &counts) {
                                                                        // Counts delivered for a chat that has since been
                                                                        // left are dropped by the captured key.
                                                                        if (m_disposed || key != m_conversationKey)
                                                                            return;
                                                                        m_routineSeriesTurnCounts = counts;
                                                                        notify();
                                                                    },
                                                                    {},
                                                                    {}});
    }
    notify();
}

// Opens the watch of the stored turns with the current limit. A larger limit replaces the watch
// and delivers the whole enlarged window again, so rows are never merged page by page. Without a
// store or a chat the old watch is still cancelled.
void AnalysisPaneController::subscribeAiConversation()
{
    m_conversationSubscription.cancel();
    auto *nav = m_services.navRepository;
    if (!nav || m_conversationChatId.isEmpty())
        return;
    // Captured by value so that onAiConversationRows() can tell for which store and chat the rows
    // were asked.
    const QString key = m_conversationKey;
    m_conversationSubscription =
        nav->watchAiWorkbenchMessages(m_conversationChatId, m_conversationLimit)
            .listen(this, {[this, key](const auto &rows) { onAiConversationRows(key, rows); }, {}, {}});
}

// Takes a full set of rows, from the watch or replayed after the running routine runs changed, and
// rebuilds what depends on them. Rows are ignored when the pane is disposed, the key is outdated,
// or the selection has already moved on while the log has not been switched yet.
void AnalysisPaneController::onAiConversationRows(const QString &key, const std::vector<AiWorkbenchMessage> &rows)
{
    if (m_disposed || key != m_conversationKey || m_conversationChatId != selectedChatId())
        return;
    m_conversationRows = rows;
    m_conversationLoading = false;
    // Needs m_conversationRows assigned above, as it maps that member and takes no argument.
    remapConversationRows();
    loadProposalTables();
    // Rows that answer a request for more turns leave the scroll position alone; other deliveries
    // ask the view to show the latest turn.
    if (m_conversationLoadingMore)
        m_conversationLoadingMore = false;
    else
        m_jumpToLatest = true;
    notify();
}

// Rebuilds the turns of each mode from the stored rows. The map is replaced as a whole, so a turn
// that exists only in memory does not survive it. Live turn ids and running routine ids are read
// at this moment, and a change to either shows only after another mapping.
void AnalysisPaneController::remapConversationRows()
{
    AiConversationByMode byMode;
    for (const auto &row : m_conversationRows) {
        const AiConversationMessage turn =
            aiConversationMessageFromRow(row, m_liveAssistantTurnIds, m_runningRoutineRunIds);
        // Keeps the order of the rows within a mode, which latestAssistantMessage() relies on when
        // it searches from the back.
        byMode[turn.mode].append(turn);
    }
    m_conversationByMode = std::move(byMode);
    syncRuntimeResultsFromLoadedAiThreads();
}

void AnalysisPaneController::syncRuntimeResultsFromLoadedAiThreads()
{
    // Only an active answer counts, so a replaced or failed one does not come back as the current
    // table result. If none is left, the result is cleared.
    const auto latest = latestAssistantMessage(AiWorkbenchMode::table, AiConversationStatus::active);
    m_tableResult = latest ? latest->result : std::nullopt;
    seedReplyEditorFromLatest();
}

// Follows the ids of the routine runs in progress. Any earlier watch is cancelled first, so
// calling it again after the repository changed does not leave two watches reporting.
void AnalysisPaneController::syncRunningRunsSubscription()
{
    m_runningRunsSubscription.cancel();
    auto *routines = m_services.routineRepository;
    if (!routines)
        return;
    m_runningRunsSubscription = routines->watchRunningRoutineRunIds().listen(
        this, {[this](const auto &ids) {
                   // An unchanged set would only cause a needless remapping of the log.
                   if (m_disposed || ids == m_runningRoutineRunIds)
                       return;
                   m_runningRoutineRunIds = ids;
                   // A routine's "processing" turn turns interrupted, or back, with its run.
                   if (!m_conversationChatId.isEmpty() && !m_conversationRows.empty())
                       onAiConversationRows(m_conversationKey, std::vector<AiWorkbenchMessage>(m_conversationRows));
               },
               {},
               {}});
}

// Loads more turns once the view is within 240 of the end. With a maxExtent of 1000, a position of
// 759 does nothing and 760 goes on.
void AnalysisPaneController::conversationScrolled(double pixels, double maxExtent)
{
    if (!m_conversationHasMore || pixels < maxExtent - 240)
        return;
    if (!usesPersistentNav() || m_conversationChatId.isEmpty() || m_conversationLoadingMore)
        return;
    // Fewer rows than the limit means the store has no more. If the stored turns match the limit
    // exactly, one larger watch is opened first; it brings the same rows, and the next scroll ends
    // the paging here.
    if (qsizetype(m_conversationRows.size()) < m_conversationLimit) {
        m_conversationHasMore = false;
        return;
    }
    // Set before the new watch, since its first delivery reads the flag to decide whether to jump
    // to the latest turn. It also holds back further scroll events until then.
    m_conversationLoadingMore = true;
    m_conversationLimit += kConversationPage;
    subscribeAiConversation();
}

// No value means the log is not narrowed to one mode, which is also the answer without a
// persistent navigation.
std::optional<AiWorkbenchMode> AnalysisPaneController::currentFilter() const
{
    if (!usesPersistentNav() || !m_effectiveNav)
        return std::nullopt;
    return workbenchModeFromNav(m_effectiveNav->aiMode);
}

bool AnalysisPaneController::routineOnlyView() const
{
    return usesPersistentNav() && m_effectiveNav && m_effectiveNav->aiMode == NuvraChatNavAiMode::routine;
}

// No filter falls back to general, while the routine view gets no mode at all, which callers must
// tell apart from general.
std::optional<AiWorkbenchMode> AnalysisPaneController::emptyStateMode() const
{
    if (routineOnlyView())
        return std::nullopt;
    return currentFilter().value_or(AiWorkbenchMode::general);
}

void AnalysisPaneController::setRoutineIds(QSet<QString> ids)
{
    m_routineIds = std::move(ids);
    notify();
}

void AnalysisPaneController::setRoutineSeriesCollapse(
    std::function<QList<AiConversationMessage>(QList<AiConversationMessage>)> collapse)
{
    m_collapseRoutineSeries = std::move(collapse);
    notify();
}

// Gathers the stored or in-memory turns, the results on display and the routine settings into one
// input, and leaves filtering and merging to the free function of the same name.
QList<AiConversationMessage> AnalysisPaneController::conversationTurns() const
{
    const bool routineView = routineOnlyView();
    AiConversationTurnsInput input;
    // A pointer to the member, not a copy; it is needed only until this call returns.
    input.byMode = &m_conversationByMode;
    input.filter = currentFilter();
    input.routineOnly = routineView;
    input.routineIds = m_routineIds;
    input.summary = summaryResultForDisplay();
    input.reply = replyResultForDisplay();
    input.table = tableResultForDisplay();
    if (m_effectiveNav) {
        if (m_effectiveNav->selectedSummaryArtifact)
            input.summaryTime = m_effectiveNav->selectedSummaryArtifact->createdAt;
        if (m_effectiveNav->selectedReplyArtifact)
            input.replyTime = m_effectiveNav->selectedReplyArtifact->createdAt;
        if (m_effectiveNav->selectedTableProposal)
            input.tableTime = m_effectiveNav->selectedTableProposal->createdAt;
    }
    // The routine view gets no collapse function, so the turns of a series are not folded there.
    if (!routineView)
        input.collapseRoutineSeries = m_collapseRoutineSeries;
    // The namespace is required: the bare name would find this method instead of the free
    // function.
    return nuvra_chat::conversationTurns(input);
}

bool AnalysisPaneController::conversationEmptyForGeneral() const
{
    // A log still loading is not yet known to be empty, so the empty state must not appear for it.
    if (m_conversationLoading)
        return false;
    const auto filter = currentFilter();
    if (filter && *filter != AiWorkbenchMode::general)
        return false;
    return conversationTurns().isEmpty();
}

// Finds the newest answer of a mode by walking back from the end of its list. Without a status any
// assistant turn matches, including one that failed or is still processing, so callers that need a
// usable answer must pass active or check the result.
std::optional<AiConversationMessage>
AnalysisPaneController::latestAssistantMessage(AiWorkbenchMode mode, std::optional<AiConversationStatus> status) const
{
    const auto &turns = m_conversationByMode[mode];
    for (auto it = turns.crbegin(); it != turns.crend(); ++it) {
        if (it->isAssistant() && (!status || it->status == *status))
            return *it;
    }
    return std::nullopt;
}

// Chooses the newer of the latest reply and the latest rephrasing. A rephrasing wins only if it is
// strictly later; with equal times the reply is kept.
std::optional<AiConversationMessage> AnalysisPaneController::latestEditableAssistantMessage() const
{
    const auto reply = latestAssistantMessage(AiWorkbenchMode::reply);
    const auto rephrase = latestAssistantMessage(AiWorkbenchMode::rephrase);
    if (!reply)
        return rephrase;
    if (!rephrase)
        return reply;
    return rephrase->createdAt > reply->createdAt ? rephrase : reply;
}

// Finds the request behind an answer, first by its stored link and then by time. The fallback also
// serves a link whose request is not among the loaded turns, for example because it lies beyond
// the page limit.
std::optional<AiConversationMessage>
AnalysisPaneController::userMessageForAssistant(const AiConversationMessage &turn) const
{
    const auto &turns = m_conversationByMode[turn.mode];
    if (!turn.sourceAiMessageId.isEmpty()) {
        for (const auto &candidate : turns) {
            if (!candidate.isAssistant() && candidate.id == turn.sourceAiMessageId)
                return candidate;
        }
    }
    // A turn without a stored link answers the request written just before it.
    std::optional<AiConversationMessage> before;
    // The last match wins: with requests at 10:00 and 10:05 and an answer at 10:03, the one from
    // 10:00 is returned.
    for (const auto &candidate : turns) {
        if (!candidate.isAssistant() && !aiConversationMessageLess(turn, candidate))
            before = candidate;
    }
    return before;
}

// With a persistent navigation the selected artifact is the only source, and m_summaryResult is
// not consulted even when nothing is selected.
std::optional<NuvraChatAiResult> AnalysisPaneController::summaryResultForDisplay() const
{
    if (!usesPersistentNav())
        return m_summaryResult;
    if (!m_effectiveNav || !m_effectiveNav->selectedSummaryArtifact)
        return std::nullopt;
    return artifactToAiResult(*m_effectiveNav->selectedSummaryArtifact, QStringLiteral("summary"));
}

std::optional<NuvraChatAiResult> AnalysisPaneController::replyResultForDisplay() const
{
    if (!usesPersistentNav())
        return m_replyResult;
    if (!m_effectiveNav || !m_effectiveNav->selectedReplyArtifact)
        return std::nullopt;
    return artifactToAiResult(*m_effectiveNav->selectedReplyArtifact, QStringLiteral("reply"));
}

std::optional<AiTableProposal> AnalysisPaneController::selectedTableProposalForDisplay() const
{
    if (!usesPersistentNav() || !m_effectiveNav || !m_effectiveNav->selectedTableProposal)
        return std::nullopt;
    const AiTableProposal &proposal = *m_effectiveNav->selectedTableProposal;
    // The remembered id keeps a proposal hidden that was resolved here while its row still reads
    // pending.
    if (proposal.status != QLatin1String("pending") || proposal.id == m_resolvedTableProposalId)
        return std::nullopt;
    return proposal;
}

// A pending selected proposal takes precedence over the result taken from the log or the last run.
std::optional<NuvraChatAiResult> AnalysisPaneController::tableResultForDisplay() const
{
    const auto proposal = selectedTableProposalForDisplay();
    if (!proposal)
        return m_tableResult;
    return tableResultFromProposalRow(*proposal);
}

// Adds a request and its unfinished answer to the in-memory log. The returned id is what
// completeAiConversationPendingTurn() needs to fill in the answer later.
QString AnalysisPaneController::appendAiConversationPendingTurn(AiWorkbenchMode mode, const QString &text)
{
    const QDateTime now = appClock().now();
    const QString micros = QString::number(appClock().nowMicros());
    const AiConversationMessage user = localUserTurn(mode, text, now, micros);
    AiConversationMessage assistant;
    assistant.id = QStringLiteral("local-ai-") + micros;
    assistant.role = AiConversationRole::assistant;
    assistant.mode = mode;
    // One millisecond later than the request, so that ordering by time puts the answer after it.
    assistant.createdAt = now.addMSecs(1);
    assistant.processing = true;
    m_conversationByMode[mode] << user << assistant;
    notify();
    return assistant.id;
}

void AnalysisPaneController::appendAiConversationTurn(AiWorkbenchMode mode, const QString &text,
                                                      const NuvraChatAiResult &result, const QString &proposalId)
{
    // Must come before the new pair is appended, or the new answer would itself be the latest
    // active one and be marked replaced.
    if (mode == AiWorkbenchMode::table)
        markLatestTableAssistantStatus(AiConversationStatus::replaced);
    const QDateTime now = appClock().now();
    const QString micros = QString::number(appClock().nowMicros());
    const AiConversationMessage user = localUserTurn(mode, text, now, micros);
    AiConversationMessage assistant = assistantConversationMessageFor(mode, result, now.addMSecs(1));
    assistant.id = QStringLiteral("local-ai-") + micros;
    // Links the answer to its request, so userMessageForAssistant() finds it without comparing
    // times.
    assistant.sourceAiMessageId = user.id;
    assistant.tableProposalId = proposalId;
    m_conversationByMode[mode] << user << assistant;
    notify();
}

void AnalysisPaneController::appendAiConversationFailureTurn(const QString &detail, AiWorkbenchMode mode,
                                                             const QString &text, AiConversationStatus status)
{
    const QDateTime now = appClock().now();
    const QString micros = QString::number(appClock().nowMicros());
    const AiConversationMessage user = localUserTurn(mode, text, now, micros);
    AiConversationMessage assistant;
    assistant.id = QStringLiteral("local-ai-") + micros;
    assistant.role = AiConversationRole::assistant;
    assistant.mode = mode;
    assistant.text = detail;
    assistant.createdAt = now;
    assistant.completedAt = now;
    assistant.status = status;
    m_conversationByMode[mode] << user << assistant;
    notify();
}

// Fills in an in-memory answer in place, keeping its id, creation time and position. False means
// there was no such turn, for instance because leaving the chat and coming back cleared the log;
// the caller then appends a complete pair instead.
bool AnalysisPaneController::completeAiConversationPendingTurn(const QString &id, AiWorkbenchMode mode,
                                                               const QString &messageText,
                                                               const std::optional<NuvraChatAiResult> &result,
                                                               AiConversationStatus status, const QString &proposalId)
{
    if (id.isEmpty())
        return false;
    for (auto &turn : m_conversationByMode[mode]) {
        if (!turn.isAssistant() || turn.id != id)
            continue;
        turn.status = status;
        turn.text = messageText;
        turn.completedAt = appClock().now();
        turn.result = result;
        turn.processing = false;
        turn.tableProposalId = proposalId;
        notify();
        return true;
    }
    return false;
}

// Changes the status of the newest active table answer that carries a proposal, or of the one with
// turnId if that is given. Pending turns have no result and are passed over. No return value means
// either that nothing matched or that the changed turn has no id.
std::optional<QString> AnalysisPaneController::markLatestTableAssistantStatus(AiConversationStatus status,
                                                                              const QString &turnId)
{
    auto &turns = m_conversationByMode[AiWorkbenchMode::table];
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
        if (!it->isAssistant() || it->status != AiConversationStatus::active || !it->result ||
            !hasTableProposal(*it->result))
            continue;
        if (!turnId.isEmpty() && it->id != turnId)
            continue;
        it->status = status;
        it->statusUpdatedAt = appClock().now();
        notify();
        return it->id.isEmpty() ? std::nullopt : std::optional(it->id);
    }
    return std::nullopt;
}

} // namespace nuvra_chat
