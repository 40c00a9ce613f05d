// The choices the controls around the AI conversation make: the message
// window, the reply tone, the table of the "Table" task, the prompt's draft
// and the user preference. With a navigation store every choice is stored
// and comes back through the effective navigation; without one the pane
// keeps its own.
#include "nuvra_chat_analysis_pane_controller.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"

#include <QTimer>

namespace nuvra_chat
{

namespace
{

// Lets detach take a coroutine whose result nobody needs. The task is a by-value parameter, so
// this frame owns it until it ends; the result is dropped, but an exception still passes through
// to the awaiting side.
template <typename T> QCoro::Task<> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

} // namespace

// The field's text changes at once, while storing is put off: the text is parked together with the
// chat selected now, and the timer writes it later. Tying the text to its chat here keeps a later
// chat switch from storing it under the wrong one.
void AnalysisPaneController::editPromptText(const QString &text)
{
    const bool changed = m_promptText != text;
    m_promptText = text;
    if (usesPersistentNav()) {
        const QString chatId = selectedChatId();
        // Text of another chat still waiting goes to its own chat first.
        if (m_pendingPromptDraft && m_pendingPromptDraft->chatId != chatId)
            flushPromptDraft();
        if (!chatId.isEmpty()) {
            // Queued even when the text is unchanged, because replacePromptTextAsEdit has already
            // assigned m_promptText by the time it calls here. Starting a running timer restarts
            // it, so with a 250 ms delay edits at 0, 100 and 200 ms lead to one write at 450 ms,
            // carrying the last text.
            m_pendingPromptDraft = PendingPromptDraft{chatId, text};
            m_promptDraftTimer->start();
        }
    }
    if (changed)
        notify();
}

void AnalysisPaneController::replacePromptTextAsEdit(const QString &text)
{
    if (m_promptText != text) {
        // Assigned before the signal, so a slot that reads promptText() already sees the new text.
        m_promptText = text;
        emit promptTextReplaced();
    }
    editPromptText(text);
}

void AnalysisPaneController::flushPromptDraft()
{
    m_promptDraftTimer->stop();
    // The member is emptied before the write starts, so a second flush finds nothing and cannot
    // store the same draft twice.
    const std::optional<PendingPromptDraft> pending = std::exchange(m_pendingPromptDraft, std::nullopt);
    if (!pending || !m_services.navRepository)
        return;
    detach(writePromptDraft(m_services.navRepository, pending->chatId, pending->text),
           QStringLiteral("storing the AI instruction draft"));
}

QCoro::Task<> AnalysisPaneController::writePromptDraft(NuvraChatNavRepository *nav, QString chatId, QString text)
{
    // Handed over as the pane goes, too.
    const NuvraChatServiceRuns::Run run = startServiceRun();
    QPointer<AnalysisPaneController> self = this;
    // A count rather than a flag, since writes for one chat can overlap: two of them raise it to
    // 2, the first to land leaves 1, and the second brings it to 0 and removes the entry.
    ++m_promptDraftWrites[chatId];
    std::exception_ptr failure;
    try {
        co_await nav->setAiInstructionDraftForChat(chatId, text);
    } catch (...) {
        // Kept instead of leaving at once, so that a failed write also lowers the count below. The
        // rethrow at the end uses locals only and works without the pane.
        failure = std::current_exception();
    }
    if (self && --self->m_promptDraftWrites[chatId] <= 0)
        self->m_promptDraftWrites.remove(chatId);
    if (failure)
        std::rethrow_exception(failure);
}

void AnalysisPaneController::setPromptVoiceState(bool recording, bool stopping)
{
    if (m_promptVoiceRecording == recording && m_promptVoiceStopping == stopping)
        return;
    m_promptVoiceRecording = recording;
    m_promptVoiceStopping = stopping;
    notify();
}

QCoro::Task<> AnalysisPaneController::saveUserPreference(QString text)
{
    if (auto *nav = m_services.navRepository) {
        co_await nav->setAiUserPreference(text);
        co_return;
    }
    setUserPreference(text);
}

// The message window.

NuvraChatNavAiContextWindow AnalysisPaneController::currentDefaultContextWindow() const
{
    // Without a navigation store there is one window, which serves as both the current choice and
    // the default.
    if (!usesPersistentNav())
        return m_contextWindow;
    return m_effectiveNav ? m_effectiveNav->defaultAiContextWindow : NuvraChatNavAiContextWindow::defaultWindow();
}

bool AnalysisPaneController::selectedChatUsesDefaultContextWindow() const
{
    if (!usesPersistentNav())
        return false;
    // Decided by whether the chat has an own window, not by its value: a chat whose own window
    // equals the default still answers false and does not follow later changes of the default. No
    // navigation value or no chat state counts as using the default.
    return !m_effectiveNav || !m_effectiveNav->selectedChatState ||
           !m_effectiveNav->selectedChatState->aiContextWindow.has_value();
}

QCoro::Task<> AnalysisPaneController::applyContextWindow(NuvraChatNavAiContextWindow window)
{
    QPointer<AnalysisPaneController> self = this;
    auto *nav = m_services.navRepository;
    // Dropped before anything suspends, so a result made over the previous window is not kept
    // beside the new one.
    m_tableResult.reset();
    if (!nav) {
        setContextWindow(window);
    } else {
        notify();
        // Stored as the chat's own even when it equals the default.
        co_await nav->setAiContextWindow(window);
    }
    // Loads with the argument rather than currentContextWindow(), because the stored choice may
    // not have come back through the effective navigation yet.
    if (self && !self->m_disposed)
        co_await self->ensureAiContextMessagesLoaded(window);
}

QCoro::Task<> AnalysisPaneController::applyDefaultContextWindow(NuvraChatNavAiContextWindow window)
{
    auto *nav = m_services.navRepository;
    if (!nav)
        co_return;
    QPointer<AnalysisPaneController> self = this;
    co_await nav->setDefaultAiContextWindow(window);
    // A chat with its own window is unaffected by the new default, so nothing is loaded for it.
    // The question is asked after the write, about the chat selected by then.
    if (!self || self->m_disposed || !self->selectedChatUsesDefaultContextWindow())
        co_return;
    co_await self->ensureAiContextMessagesLoaded(window);
}

QCoro::Task<> AnalysisPaneController::clearContextWindowOverride()
{
    auto *nav = m_services.navRepository;
    if (!nav)
        co_return;
    QPointer<AnalysisPaneController> self = this;
    // Read before the override is cleared and passed on explicitly: right after the write, the
    // effective navigation may still hold the chat's old window.
    const NuvraChatNavAiContextWindow fallback = currentDefaultContextWindow();
    m_tableResult.reset();
    notify();
    co_await nav->clearAiContextWindow();
    if (self && !self->m_disposed)
        co_await self->ensureAiContextMessagesLoaded(fallback);
}

bool AnalysisPaneController::contextMarksEnabled() const
{
    return usesPersistentNav() && m_effectiveNav && m_effectiveNav->aiContextMarksEnabled;
}

void AnalysisPaneController::toggleContextMarks()
{
    const bool next = !contextMarksEnabled();
    if (auto *nav = m_services.navRepository)
        detach(nav->setAiContextMarksEnabled(next), QStringLiteral("storing the context marks"));
    // Only switching the marks on needs the window's messages. The load does not wait for the
    // preference to be stored.
    if (next)
        detach(ensureAiContextMessagesLoaded(currentContextWindow()), QStringLiteral("loading the AI context"));
}

QCoro::Task<std::optional<std::pair<QString, int>>> AnalysisPaneController::loadContextTranscript()
{
    QPointer<AnalysisPaneController> self = this;
    QPointer<NuvraChatDataController> data = m_services.dataController;
    const NuvraChatNavAiContextWindow window = currentContextWindow();
    co_await data->ensureAiContextHydrated(window);
    // Both objects may have gone during the wait, and the next step calls each of them.
    if (!self || self->m_disposed || !data)
        co_return std::nullopt;
    // The window is read again because the user may have changed it, or the chat, while the first
    // one was being hydrated.
    const QList<NuvraChatMessage> messages = co_await data->loadAiContextMessages(self->currentContextWindow());
    if (!self || self->m_disposed)
        co_return std::nullopt;
    // Exactly what a request would carry: the rephrase task sends the chat
    // line, the message lines and the style samples.
    const NuvraChatAiRequest request =
        aiRequestFor(self->requestInputsFor(AiWorkbenchMode::rephrase, messages, std::nullopt));
    co_return std::pair(nuvraChatAiContextTranscript(request), int(request.messages.size()));
}

// The reply tone.

AiTone AnalysisPaneController::currentDefaultTone() const
{
    if (!usesPersistentNav())
        return m_tone;
    return m_effectiveNav ? aiToneFromReplyStyle(m_effectiveNav->defaultReplyStyle) : AiTone::likeMe;
}

bool AnalysisPaneController::selectedChatUsesDefaultReplyTone() const
{
    // A blank stored style means the same as none: the chat follows the default tone.
    return !m_effectiveNav || !m_effectiveNav->selectedChatState ||
           isBlank(m_effectiveNav->selectedChatState->replyStyle);
}

QCoro::Task<> AnalysisPaneController::applyReplyTone(AiTone tone)
{
    auto *nav = m_services.navRepository;
    if (!nav) {
        // The tone is part of the reply's context: the shown suggestion goes.
        setTone(tone);
        co_return;
    }
    QPointer<AnalysisPaneController> self = this;
    co_await nav->setReplyStyle(toReplyStyle(tone));
    if (self && !self->m_disposed) {
        // Reached only once the style is stored; a failed write throws past this and leaves the
        // key as it was.
        self->m_replyContextKey.clear();
        self->notify();
    }
}

QCoro::Task<> AnalysisPaneController::applyDefaultReplyTone(AiTone tone)
{
    auto *nav = m_services.navRepository;
    if (!nav)
        co_return;
    QPointer<AnalysisPaneController> self = this;
    co_await nav->setDefaultReplyStyle(toReplyStyle(tone));
    // A chat with its own tone keeps its reply context, as the new default changes nothing for it.
    if (self && !self->m_disposed && self->selectedChatUsesDefaultReplyTone()) {
        self->m_replyContextKey.clear();
        self->notify();
    }
}

// The table of the "Table" task.

QString AnalysisPaneController::tableSelectionValue() const
{
    return selectedTableIdForControl().value_or(kNewTableChoice);
}

QString AnalysisPaneController::tableSelectionLabel(const QString &value) const
{
    if (value == kNewTableChoice)
        return QStringLiteral("New table");
    // Searched in order: the inventory, the loaded table, then the navigation's row. An optional
    // keeps "not found" apart from "found without a name": an unknown id gives "Table", a known
    // one with an empty name gives "Untitled table".
    std::optional<QString> name;
    for (const auto &item : m_tableInventory) {
        if (item.id == value) {
            name = item.name;
            break;
        }
    }
    if (!name && m_selectedTable && m_selectedTable->id == value)
        name = m_selectedTable->name;
    if (!name && m_effectiveNav && m_effectiveNav->selectedTable && m_effectiveNav->selectedTable->id == value)
        name = m_effectiveNav->selectedTable->name;
    if (!name)
        return QStringLiteral("Table");
    return isBlank(*name) ? QStringLiteral("Untitled table") : *name;
}

QStringList AnalysisPaneController::tableSelectionValues() const
{
    // Takes the inventory's order as it stands, without sorting. A selected table the inventory
    // does not list yet gets no entry here, though tableInventoryItemForId can still resolve it.
    QStringList values{kNewTableChoice};
    for (const auto &item : m_tableInventory)
        values << item.id;
    return values;
}

std::optional<NuvraChatTableInventoryItem> AnalysisPaneController::tableInventoryItemForId(const QString &id) const
{
    for (const auto &item : m_tableInventory) {
        if (item.id == id)
            return item;
    }
    // Covers a selected table the inventory does not list. The item is filled by position, so the
    // order id, chat, name, description, selection time must match the struct's fields.
    if (m_selectedTable && m_selectedTable->id == id)
        return NuvraChatTableInventoryItem{m_selectedTable->id, m_selectedTable->chatId, m_selectedTable->name,
                                           m_selectedTable->description, m_selectedTable->selectedAt};
    if (m_effectiveNav && m_effectiveNav->selectedTable && m_effectiveNav->selectedTable->id == id) {
        const AiTable &row = *m_effectiveNav->selectedTable;
        return NuvraChatTableInventoryItem{row.id, row.chatId, row.name, row.description, row.selectedAt};
    }
    return std::nullopt;
}

QCoro::Task<> AnalysisPaneController::selectTableFromContextValue(QString value)
{
    if (value == kNewTableChoice) {
        co_await selectNoMaintainedTable();
        co_return;
    }
    // An id that no source knows is ignored and the current selection stays.
    if (const auto item = tableInventoryItemForId(value))
        co_await selectMaintainedTableItem(*item);
}

QCoro::Task<> AnalysisPaneController::selectMaintainedTableItem(NuvraChatTableInventoryItem item)
{
    QPointer<AnalysisPaneController> self = this;
    // The navigation store takes precedence; the table repository is written directly only without
    // one. With neither, the choice lives in the pane alone.
    if (auto *nav = m_services.navRepository)
        co_await nav->selectTable(item.id);
    else if (auto *tables = m_services.tableRepository)
        co_await tables->selectTable(item.chatId, item.id);
    if (!self || self->m_disposed)
        co_return;
    // Choosing the same table again keeps its loaded copy while the details are read anew; another
    // table's copy must not remain under the new choice.
    if (self->m_selectedTable && self->m_selectedTable->id != item.id)
        self->m_selectedTable.reset();
    self->resetTableReview();
    // Detached, so the caller resumes once the selection is made rather than when the details
    // arrive.
    detach(discard(self->loadSelectedTableDetails(item.chatId, item.id)), QStringLiteral("loading a table"));
}

QCoro::Task<> AnalysisPaneController::selectNoMaintainedTable()
{
    QPointer<AnalysisPaneController> self = this;
    if (auto *nav = m_services.navRepository) {
        const std::optional<QString> none;
        co_await nav->selectTable(none);
        // The stored proposal is deselected as well, or it would outlast the table it was selected
        // with.
        co_await nav->selectTableProposal(none);
    }
    if (!self)
        co_return;
    // Sets this choice apart from table loads begun earlier. It comes before the disposed check,
    // so the number advances in a disposed pane too.
    ++self->m_tableLoadGeneration;
    if (self->m_disposed)
        co_return;
    self->m_selectedTable.reset();
    self->resetTableReview();
    // A new table starts from an empty instruction. The stored draft goes
    // too: the prompt is refilled from it whenever the navigation changes.
    self->clearAiPromptInput();
}

} // namespace nuvra_chat
