// One AI run: the chosen window of the selected chat, one request, the
// user's and the assistant's stored turns, what the answer leaves behind,
// and the answer on screen. A run belongs to the chat it was started for:
// it keeps writing there after the user switched chats or the pane is gone,
// and touches the pane only while that chat is still the one shown.
#include "nuvra_chat_analysis_pane_controller.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_ai_request_builder.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"

namespace nuvra_chat
{

// The counter keeps ids apart even within the same microsecond: two calls at 1000 give
// "ai-msg-1000-ui-1" and "ai-msg-1000-ui-2".
QString AnalysisPaneController::newPendingAssistantId()
{
    return QStringLiteral("ai-msg-%1-ui-%2").arg(appClock().nowMicros()).arg(++m_pendingAssistantCounter);
}

// Entry point of a run, which lets in one at a time and returns no value to a second caller. The
// in-flight flag is raised before the first suspension, whereas m_isGenerating rises only once the
// context is loaded, so this flag covers the stretch in between.
QCoro::Task<std::optional<NuvraChatAiResult>>
AnalysisPaneController::generate(AiWorkbenchMode mode, bool clearPromptInput,
                                 std::optional<QString> instructionOverride)
{
    if (m_generateInFlight)
        co_return std::nullopt;
    // The run keeps storing its turns after the pane is gone.
    const NuvraChatServiceRuns::Run run = startServiceRun();
    m_generateInFlight = true;
    // The pane may be destroyed while the coroutine is suspended, so after the await the members
    // are reached only through this pointer.
    QPointer<AnalysisPaneController> self = this;
    std::exception_ptr failure;
    std::optional<NuvraChatAiResult> result;
    try {
        result = co_await runGeneration(mode, clearPromptInput, std::move(instructionOverride));
    } catch (...) {
        // Kept and thrown again below, so the flag is lowered on failure as well.
        failure = std::current_exception();
    }
    if (self) {
        self->m_generateInFlight = false;
        self->notify();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Takes a snapshot of the request's inputs from the data controller and the pane. It never
// suspends, so all values belong to the same moment. Messages or contacts that are not loaded
// leave their fields at the default.
AiRequestInputs AnalysisPaneController::requestInputsFor(AiWorkbenchMode mode, QList<NuvraChatMessage> contextMessages,
                                                         std::optional<NuvraChatMaintainedTable> table) const
{
    NuvraChatDataController *data = m_services.dataController;
    AiRequestInputs inputs;
    inputs.task = mode;
    inputs.contextMessages = std::move(contextMessages);
    if (const auto loaded = data->messages())
        inputs.loadedMessages = *loaded;
    inputs.selectedChat = data->selectedChat();
    if (const auto contacts = data->contactsByJID())
        inputs.contactsByJid = *contacts;
    inputs.ownJids = account().ownJids;
    inputs.scope = currentScope();
    inputs.tone = currentTone();
    inputs.userPreference = currentUserPreference();
    inputs.instruction = currentInstruction();
    inputs.window = currentContextWindow();
    inputs.selectedTable = std::move(table);
    inputs.tableInventory = m_tableInventory;
    return inputs;
}

// Carries out one run in stages: load the context, store the user's turn and a pending answer, ask
// the AI, store what came back, then update the pane. Failure of the request or of storing its
// answer is recorded as a turn and returns no value; failure to store the first turns or that
// record is thrown.
QCoro::Task<std::optional<NuvraChatAiResult>>
AnalysisPaneController::runGeneration(AiWorkbenchMode mode, bool clearPromptInput,
                                      std::optional<QString> instructionOverride)
{
    if (m_isGenerating)
        co_return std::nullopt;
    QPointer<AnalysisPaneController> self = this;
    QPointer<NuvraChatDataController> data = m_services.dataController;
    // What the run needs after the pane may be gone.
    NuvraChatNavRepository *const nav = m_services.navRepository;
    NuvraChatAiApi *const ai = m_services.aiApi;
    NuvraChatTableRepository *const tables = m_services.tableRepository;
    const std::optional<QString> startSelection = data->selectedChatId();
    const QString chatId = startSelection.value_or(QString());
    // Decided once, so a run that began with stored turns goes on storing them whatever is
    // selected later. With no chat selected the id is empty and the turns stay in memory.
    const bool persistent = nav && !chatId.isEmpty();
    // Evaluated anew at each use, and needed after a suspension before members are touched,
    // because the pane may be gone or show another chat by then.
    const auto stillOnChat = [&] { return self && data && self->runChatStillShown(chatId); };

    const NuvraChatNavAiContextWindow window = currentContextWindow();
    co_await ensureAiContextMessagesLoaded(window);
    if (!stillOnChat())
        co_return std::nullopt;
    // The table the request is about: its answer's proposal is made for,
    // stored for and reviewed against this table, whichever one the user
    // picks while it runs.
    std::optional<NuvraChatMaintainedTable> runTable;
    if (mode == AiWorkbenchMode::table) {
        runTable = co_await ensureSelectedTableLoaded();
        if (!stillOnChat())
            co_return std::nullopt;
    }
    // Uses the window read at the start, so the messages match it even if the user changes the
    // setting during loading.
    const QList<NuvraChatMessage> contextMessages = co_await data->loadAiContextMessages(window);
    if (!stillOnChat())
        co_return std::nullopt;

    AiRequestInputs inputs = requestInputsFor(mode, contextMessages, runTable);
    inputs.instructionOverride = instructionOverride;
    // Replaces the window that requestInputsFor() has just read, which may differ from the one the
    // messages were loaded for.
    inputs.window = window;
    const NuvraChatAiRequest request = aiRequestFor(inputs);
    const QString visibleText = conversationPromptTextFor(mode, request);
    const QString promptText = aiPromptDebugText(request);
    QStringList contextChatIds;
    if (m_effectiveNav) {
        for (const auto &chat : m_effectiveNav->contextChats)
            contextChatIds << chat.id;
    } else {
        contextChatIds << chatId;
    }
    QStringList sourceMessageIds;
    for (const auto &message : contextMessages)
        sourceMessageIds << message.id;

    // Cleared only after the request is built and the early exits are passed, so a run given up
    // during loading leaves the user's text in place.
    if (clearPromptInput)
        clearAiPromptInput();
    // From here on each way out has to pass through cleanUp(), or the pane would stay in the
    // generating state.
    m_isGenerating = true;
    notify();

    std::optional<QString> liveId;
    QString memoryId;
    // Can be called after the live id was already removed, since removing it twice does no harm. A
    // disposed pane loses the id but gets no notification.
    const auto cleanUp = [&] {
        if (!self)
            return;
        if (liveId)
            self->m_liveAssistantTurnIds.remove(*liveId);
        if (!self->m_disposed) {
            self->m_isGenerating = false;
            self->notify();
        }
    };

    // The user's turn and the assistant's pending turn.
    std::exception_ptr storing;
    try {
        if (persistent) {
            liveId = newPendingAssistantId();
            // Registered before the row is written, so the watch already finds the id among the
            // live ones when it first delivers the pending turn.
            m_liveAssistantTurnIds.insert(*liveId);
            const auto userRow =
                co_await nav->appendAiWorkbenchUserMessage(chatId, toNavMode(mode), promptText, visibleText);
            std::optional<QString> userRowId;
            if (userRow)
                userRowId = userRow->id;
            const auto pending =
                co_await nav->appendPendingAiWorkbenchAssistant(chatId, liveId, toNavMode(mode), userRowId);
            // Without a stored pending row there is nothing to complete later. The empty liveId
            // sends a failure to the in-memory log instead.
            if (!pending) {
                if (self)
                    self->m_liveAssistantTurnIds.remove(*liveId);
                liveId.reset();
            }
        } else if (stillOnChat()) {
            memoryId = appendAiConversationPendingTurn(mode, visibleText);
        }
    } catch (...) {
        storing = std::current_exception();
    }
    // If the turns could not be stored, the request is not sent at all, and the caller receives
    // the error.
    if (storing) {
        cleanUp();
        std::rethrow_exception(storing);
    }

    // The request and everything its answer leaves behind.
    std::optional<NuvraChatAiResult> result;
    std::optional<NuvraChatTableProposal> proposal;
    std::exception_ptr failure;
    try {
        const NuvraChatAiResult answer = co_await ai->generate(request);
        result = answer;
        // Depends on the store alone, so usage is also saved for a run without a selected chat.
        if (nav && !answer.usageSummary.isEmpty())
            co_await nav->upsertAiUsageSummary(answer.usageSummary);
        if (mode == AiWorkbenchMode::table && runTable) {
            // Works only on values captured by the run, so the proposal is stored even after the
            // pane is gone.
            proposal = co_await saveTableProposal(tables, nav, answer, *runTable, chatId);
            // The answer is reviewed against the table it was asked about,
            // even when the user picks another table meanwhile.
            if (proposal && self && self->selectedChatId() == chatId)
                self->m_proposalTables.insert(proposal->id, runTable);
        }
        const QString proposalId = proposal ? proposal->id : QString();
        if (persistent) {
            // Older answers are retired before this one is completed, so that it is not the one
            // marked as replaced.
            if (mode == AiWorkbenchMode::table)
                co_await nav->markLatestActiveTableMessageStatus(chatId, NuvraChatAiWorkbenchStatus::replaced);
            std::optional<QString> artifactId;
            // Only summaries and replies become artifacts; the other modes complete their turn
            // without an artifact id.
            if (mode == AiWorkbenchMode::summary || mode == AiWorkbenchMode::reply) {
                NuvraChatAiArtifactInput artifact{answer.body,     chatId,           contextChatIds,
                                                  answer.markdown, answer.model,     writeJsonCompact(request.toJson()),
                                                  answer.rawJson,  sourceMessageIds, answer.title};
                std::optional<AiArtifact> stored;
                if (mode == AiWorkbenchMode::summary)
                    stored = co_await nav->saveSummaryArtifactAndSelect(std::move(artifact));
                else
                    stored = co_await nav->saveReplyArtifactAndSelect(std::move(artifact));
                artifactId = stored->id;
            }
            NuvraChatAiWorkbenchCompletion completion;
            completion.artifactId = artifactId;
            if (proposal)
                completion.tableProposalId = proposal->id;
            const QString turnId = liveId.value_or(QString());
            const QString json = aiResultToPersistedJson(answer);
            co_await nav->completeAiWorkbenchAssistant(turnId, json, completion);
            // Dropped only after the completion is stored, so the turn does not lose its live mark
            // while it is still pending.
            if (self && liveId)
                self->m_liveAssistantTurnIds.remove(*liveId);
        } else if (stillOnChat()) {
            if (mode == AiWorkbenchMode::table)
                markLatestTableAssistantStatus(AiConversationStatus::replaced);
            // The pending turn may have disappeared if the user left the chat and returned, which
            // clears the log. The request and its answer are then appended as a new pair.
            if (!completeAiConversationPendingTurn(memoryId, mode, QString(), answer, AiConversationStatus::active,
                                                   proposalId))
                appendAiConversationTurn(mode, visibleText, answer, proposalId);
        }
    } catch (...) {
        // Only captured here, because recording the failure has to await the store and co_await is
        // not allowed inside a catch handler.
        failure = std::current_exception();
    }

    if (failure) {
        const QString errorText = userFacingMessage(failure);
        const AiConversationStatus status = generationFailureStatus(errorText);
        const QString detail = generationFailureDetail(errorText);
        std::exception_ptr recording;
        try {
            // A stored pending turn is completed with the failure even when its chat is no longer
            // shown, so it does not remain pending.
            if (persistent && liveId) {
                NuvraChatAiWorkbenchCompletion completion;
                completion.messageText = detail;
                completion.status = toWorkbenchStatus(status);
                const QString turnId = *liveId;
                const QString emptyResult = QStringLiteral("{}");
                co_await nav->completeAiWorkbenchAssistant(turnId, emptyResult, completion);
                if (self)
                    self->m_liveAssistantTurnIds.remove(*liveId);
            } else if (stillOnChat()) {
                // Also reached by a stored run without a pending row. Its memoryId is empty, so
                // the completion returns false and a failure pair is appended.
                if (!completeAiConversationPendingTurn(memoryId, mode, detail, std::nullopt, status))
                    appendAiConversationFailureTurn(detail, mode, visibleText, status);
            }
        } catch (...) {
            recording = std::current_exception();
        }
        cleanUp();
        if (recording)
            std::rethrow_exception(recording);
        // The failure already stands in the log as a turn, so the caller gets no value and no
        // exception.
        co_return std::nullopt;
    }

    // Only the pane's own state follows; everything stored is already written, so skipping this
    // for another chat loses nothing.
    if (stillOnChat()) {
        switch (mode) {
        case AiWorkbenchMode::table:
            m_tableResult = result;
            m_pendingTableProposal = proposal;
            // Forgets the proposal resolved earlier and any turn awaiting confirmation, as both
            // belong to the previous answer.
            m_resolvedTableProposalId.reset();
            m_awaitingDestructiveTurnId.clear();
            break;
        case AiWorkbenchMode::summary:
            // With a persistent navigation the display reads the selected artifact instead, which
            // was saved above.
            if (!usesPersistentNav())
                m_summaryResult = result;
            break;
        case AiWorkbenchMode::reply:
        case AiWorkbenchMode::rephrase:
            if (mode == AiWorkbenchMode::reply && !usesPersistentNav())
                m_replyResult = result;
            // Replies and rephrasings both land in the reply editor. An answer without suggested
            // text leaves the editor and its edit tracking untouched.
            if (const QString suggestion = aiSuggestedText(*result); !suggestion.isEmpty()) {
                resetReplyEditorEditTracking();
                replaceReplyEditorText(suggestion);
            }
            break;
        case AiWorkbenchMode::general:
            break;
        }
    }
    cleanUp();
    co_return result;
}

// Picks up a waiting request of the composer, if there is one, and runs it detached. Taking it
// removes it from the controller, so it has to be completed by the run started here.
void AnalysisPaneController::handleComposerAiAction()
{
    auto *actions = m_services.composerAiActionController;
    if (!actions || m_disposed)
        return;
    if (auto request = actions->takePending())
        detach(runComposerAiAction(std::move(request)), QStringLiteral("rephrasing the composer's draft"));
}

// Rephrases the composer's draft through generate() without clearing the pane's prompt input.
// After the await only locals are used, since the pane may be gone. If another run is in flight,
// generate() returns no value and the request is completed without a result.
QCoro::Task<> AnalysisPaneController::runComposerAiAction(std::shared_ptr<ComposerAiActionRequest> request)
{
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<NuvraChatDataController> data = m_services.dataController;
    NuvraChatNavRepository *const nav = m_services.navRepository;
    // Remembered before the run starts, to be compared with the selection once the answer has
    // arrived.
    const std::optional<QString> asking = data->selectedChatId();
    std::optional<NuvraChatAiResult> result;
    bool failed = false;
    try {
        const std::optional<QString> instruction = request->instruction();
        result = co_await generate(AiWorkbenchMode::rephrase, false, instruction);
        const QString suggestion = result ? aiSuggestedText(*result) : QString();
        // The draft goes only to the chat whose composer asked, and only
        // while it is still the one shown.
        if (!suggestion.isEmpty() && nav && data && data->selectedChatId() == asking)
            co_await nav->pushComposerDraft(suggestion);
    } catch (...) {
        failed = true;
    }
    // Reached after success and failure alike, so the composer is not left waiting. If pushing the
    // draft fails, the request ends without a result even though an answer was produced.
    request->complete(failed ? std::nullopt : result);
}

} // namespace nuvra_chat
