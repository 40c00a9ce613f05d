/*
 * Holds the state behind the AI pane: the page to show, the AI settings, the prompt text and the
 * editable reply suggestion. With a persistent navigation store the settings come from the latest
 * effective nav value, without one from members kept here. Service signals arrive through
 * listenToServices(), the sync functions bring stored values into the editors unless the user is
 * typing, and notify() tells the views. Typed text goes back to the store through two single-shot
 * timers and on loss of focus. dispose() ends the listening, hands over unsaved text and may be
 * called twice.
 */
#include "nuvra_chat_analysis_pane_controller.h"

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "model/nuvra_chat_chat_title.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QTimer>

namespace nuvra_chat
{

namespace
{

const QString kQuickActionsExpandedKey = QStringLiteral("nuvra_chat_ai_quick_actions_expanded");

// Whether the selected chat has its own window and tone: the controls show
// an override equal to the default differently from the default itself.
bool sameChatOverrides(const NuvraChatEffectiveNav &a, const NuvraChatEffectiveNav &b)
{
    // A chat without stored state compares like one with no window and a blank style, since the
    // style is trimmed. A window stored explicitly still differs from an unset one, even when both
    // lead to the same effective window.
    const auto overrides = [](const NuvraChatEffectiveNav &v) {
        return v.selectedChatState
                   ? std::pair(v.selectedChatState->aiContextWindow, trimWs(v.selectedChatState->replyStyle))
                   : std::pair(std::optional<QString>(), QString());
    };
    return overrides(a) == overrides(b);
}

// Whether two navigation values differ in what the pane shows. Drafts,
// layout, filters and pins are left out: typing a draft does not rebuild
// the pane.
bool sameNavForAiPane(const NuvraChatEffectiveNavPtr &a, const NuvraChatEffectiveNavPtr &b)
{
    // The same shared object, or null on both sides, needs no comparison of fields.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    // True means that handleEffectiveNavChanged() skips its notification. A nav field newly shown
    // by the pane has to be added to this list, or a change to it alone will not rebuild the
    // views.
    return a->selectedChatId == b->selectedChatId && a->aiMode == b->aiMode && a->aiScope == b->aiScope &&
           a->aiContextWindow == b->aiContextWindow && a->defaultAiContextWindow == b->defaultAiContextWindow &&
           a->replyStyle == b->replyStyle && a->defaultReplyStyle == b->defaultReplyStyle &&
           a->aiUserPreference == b->aiUserPreference && a->aiContextMarksEnabled == b->aiContextMarksEnabled &&
           detail::artifactSignature(a->selectedSummaryArtifact) ==
               detail::artifactSignature(b->selectedSummaryArtifact) &&
           detail::artifactSignature(a->selectedReplyArtifact) == detail::artifactSignature(b->selectedReplyArtifact) &&
           detail::artifactSignature(a->selectedTableExplanationArtifact) ==
               detail::artifactSignature(b->selectedTableExplanationArtifact) &&
           detail::tableSignature(a->selectedTable) == detail::tableSignature(b->selectedTable) &&
           detail::proposalSignature(a->selectedTableProposal) == detail::proposalSignature(b->selectedTableProposal) &&
           detail::sameContextChatIds(a->contextChats, b->contextChats) &&
           a->voiceInputEnabled == b->voiceInputEnabled && sameChatOverrides(*a, *b);
}

} // namespace

AnalysisPaneController::AnalysisPaneController(AnalysisPaneServices services, QObject *parent)
    : ChangeNotifier(parent), m_services(std::move(services)), m_replyEditorSaveTimer(new QTimer(this)),
      m_promptDraftTimer(new QTimer(this))
{
    // These two services are required and are used without null checks, such as the data
    // controller in selectedChatId(). The navigation store, focus controller and cloud controller
    // are optional and tested before use.
    Q_ASSERT(m_services.dataController && m_services.aiApi);
    // Each start() begins the delay anew, so a run of quick edits leads to one save after the last
    // of them.
    m_replyEditorSaveTimer->setSingleShot(true);
    m_replyEditorSaveTimer->setInterval(kReplyEditSaveDelayMs);
    connect(m_replyEditorSaveTimer, &QTimer::timeout, this, [this] { detach(flushReplyEditorEdit()); });
    m_promptDraftTimer->setSingleShot(true);
    m_promptDraftTimer->setInterval(kPromptDraftDelayMs);
    connect(m_promptDraftTimer, &QTimer::timeout, this, [this] { flushPromptDraft(); });

    // Read before the sync calls below, because they work on m_effectiveNav and not on the
    // service.
    if (m_services.effectiveNav.value)
        m_effectiveNav = m_services.effectiveNav.value();
    listenToServices();
    syncTableSubscription();
    syncRunningRunsSubscription();
    syncPromptFromPersistentNav();
    syncReplyArtifactFromPersistentNav();
    syncAiContextWindowLoadFromPersistentNav();
    syncReplyContext();
    const QVariant expanded = QSettings().value(kQuickActionsExpandedKey);
    // A key that was never stored gives an invalid value, and the member then keeps its initial
    // setting.
    if (expanded.isValid())
        m_quickActionsExpanded = expanded.toBool();
}

AnalysisPaneController::~AnalysisPaneController()
{
    dispose();
}

void AnalysisPaneController::toggleQuickActionsExpanded()
{
    m_quickActionsExpanded = !m_quickActionsExpanded;
    QSettings().setValue(kQuickActionsExpandedKey, m_quickActionsExpanded);
    notify();
}

// Expects no earlier connections: updateServices() calls stopListening() first, otherwise each
// signal would be handled twice.
void AnalysisPaneController::listenToServices()
{
    if (auto *nav = m_services.effectiveNav.notifier)
        m_connections.append(connect(nav, &ChangeNotifier::changed, this, [this] { handleEffectiveNavChanged(); }));
    m_connections.append(
        connect(m_services.dataController, &ChangeNotifier::changed, this, [this] { handleDataControllerChanged(); }));
    if (auto *actions = m_services.composerAiActionController)
        m_connections.append(connect(actions, &ChangeNotifier::changed, this, [this] { handleComposerAiAction(); }));

    // What decides the pane's content: the view rebuilds only when it changes.
    QList<ChangeNotifier *> sources{m_services.dataController};
    if (m_services.account.notifier)
        sources << m_services.account.notifier;
    if (m_services.cloudAuthController)
        sources << m_services.cloudAuthController;
    // The tuple gathers the facts that content() depends on, together with the message loading
    // state. The data controller has a separate handler above for its subscriptions, so that
    // handler need not notify for these facts.
    m_gate = std::make_unique<Selector<std::tuple<AnalysisPaneAccountFacts, bool, bool, bool, QString>>>(
        sources,
        [this] {
            const auto *data = m_services.dataController;
            // Without a cloud controller the sign-in counts as done, in line with content(), which
            // then skips the sign-in page.
            const bool cloud = !m_services.cloudAuthController || m_services.cloudAuthController->isSignedIn();
            return std::tuple(account(), data->hasLoadedChats(), data->isHydratingSelectedMessages(), cloud,
                              selectedChatId());
        },
        [this](const auto &) { notify(); });
}

void AnalysisPaneController::stopListening()
{
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    // The gate's callback reads m_services, so it is dropped together with the connections before
    // the services are replaced.
    m_gate.reset();
}

void AnalysisPaneController::updateServices(AnalysisPaneServices services)
{
    if (m_disposed)
        return;
    // The old set is kept for the comparisons below, so that just the parts whose source has
    // changed are set up again.
    const AnalysisPaneServices old = std::exchange(m_services, std::move(services));
    stopListening();
    listenToServices();
    if (old.dataController != m_services.dataController || old.tableRepository != m_services.tableRepository ||
        old.navRepository != m_services.navRepository) {
        // What was remembered for the former sources is forgotten before syncTableSubscription()
        // runs at the end.
        m_tableSubscriptionKey.clear();
        m_conversationKey.clear();
        m_conversationChatId.clear();
    }
    if (old.routineRepository != m_services.routineRepository)
        syncRunningRunsSubscription();
    // Exchanging the notifier sends no change signal of its own, so the new nav value is read here
    // and brought into the editors by hand.
    if (old.effectiveNav.notifier != m_services.effectiveNav.notifier ||
        old.navRepository != m_services.navRepository) {
        m_effectiveNav = m_services.effectiveNav.value ? m_services.effectiveNav.value() : nullptr;
        syncPromptFromPersistentNav();
        syncReplyArtifactFromPersistentNav();
        syncSelectedTableFromPersistentNav();
        syncAiContextWindowLoadFromPersistentNav();
    }
    syncTableSubscription();
    notify();
}

void AnalysisPaneController::dispose()
{
    if (m_disposed)
        return;
    // Sent while the controller is still in working order, so that listeners can let go of it. The
    // flag set next makes a second call return early and turns later updateServices() calls into
    // no-ops.
    emit disposing();
    m_disposed = true;
    stopListening();
    m_tableInventorySubscription.cancel();
    m_runningRunsSubscription.cancel();
    m_conversationSubscription.cancel();
    m_seriesCountsSubscription.cancel();
    m_replyEditorSaveTimer->stop();
    // The last typed prompt text is still stored in its chat.
    flushPromptDraft();
    // A pending edit is still stored; the store needs nothing of the pane.
    if (m_replyEditorDirty)
        detach(flushReplyEditorEdit(), QStringLiteral("storing the suggested reply"));
}

AnalysisPaneAccountFacts AnalysisPaneController::account() const
{
    return m_services.account.read ? m_services.account.read() : AnalysisPaneAccountFacts{};
}

QString AnalysisPaneController::selectedChatId() const
{
    return m_services.dataController->selectedChatId().value_or(QString());
}

// The first failing condition decides the page, so the order matters: account, cloud sign-in, nav
// value, then chat. A user who is both disconnected and signed out of the cloud sees the
// signed-out page.
AnalysisPaneController::Content AnalysisPaneController::content() const
{
    const AnalysisPaneAccountFacts facts = account();
    if (!facts.loaded || !facts.connected)
        return Content::signedOut;
    if (m_services.cloudAuthController && !m_services.cloudAuthController->isSignedIn())
        return Content::cloudSignIn;
    // The store is in use but has not delivered a value yet, so the empty page is shown until the
    // settings are known.
    if (usesPersistentNav() && !m_effectiveNav)
        return Content::nothing;
    if (!trimWs(selectedChatId()).isEmpty())
        return Content::conversation;
    // A missing selection means something only after the chats have loaded. Until then the empty
    // page is shown, not the request to select a chat.
    if (m_services.dataController->hasLoadedChats())
        return Content::selectChat;
    return Content::nothing;
}

QString AnalysisPaneController::selfDisplayName() const
{
    return detail::selfSenderTitle(account().pushName, QStringLiteral("You"));
}

// The result is never empty: a missing chat and a blank title both become "this chat", so it can
// be placed in a sentence.
QString AnalysisPaneController::selectedChatTitle() const
{
    const auto &chat = m_services.dataController->selectedChat();
    if (!chat)
        return QStringLiteral("this chat");
    const auto contacts = m_services.dataController->contactsByJID();
    const QString title =
        trimWs(resolveNuvraChatChatTitle(*chat, contacts ? *contacts : NuvraChatContactsByJid(), account().ownJids));
    return title.isEmpty() ? QStringLiteral("this chat") : title;
}

// Follows the same pattern as the getters after it: the member without a store, the nav value with
// one, and a fixed default while that value is null.
AiScope AnalysisPaneController::currentScope() const
{
    if (!usesPersistentNav())
        return m_scope;
    return m_effectiveNav ? aiScopeFromNav(m_effectiveNav->aiScope) : AiScope::thisChat;
}

AiTone AnalysisPaneController::currentTone() const
{
    if (!usesPersistentNav())
        return m_tone;
    return m_effectiveNav ? aiToneFromReplyStyle(m_effectiveNav->replyStyle) : AiTone::likeMe;
}

QString AnalysisPaneController::currentUserPreference() const
{
    if (!usesPersistentNav())
        return m_userPreference;
    return m_effectiveNav ? m_effectiveNav->aiUserPreference : QString();
}

// Picks the newest instruction. If the store holds "Be brief" and the user has just typed "Be
// brief and kind", the field wins while that draft is waiting or being written; after that the
// stored draft is used. With no stored draft, field text counts just while the field has focus.
QString AnalysisPaneController::currentInstruction() const
{
    if (!usesPersistentNav())
        return trimWs(m_promptText);
    // Text typed in the last moments is not stored yet: the field holds the
    // newer instruction.
    const QString chatId = selectedChatId();
    if ((m_pendingPromptDraft && m_pendingPromptDraft->chatId == chatId) || m_promptDraftWrites.value(chatId) > 0)
        return trimWs(m_promptText);
    if (m_effectiveNav) {
        if (const QString draft = trimWs(m_effectiveNav->aiInstructionDraft); !draft.isEmpty())
            return draft;
    }
    return m_promptFocused ? trimWs(m_promptText) : QString();
}

NuvraChatNavAiContextWindow AnalysisPaneController::currentContextWindow() const
{
    if (!usesPersistentNav())
        return m_contextWindow;
    return m_effectiveNav ? m_effectiveNav->aiContextWindow : NuvraChatNavAiContextWindow::defaultWindow();
}

// Changes the in-memory scope. With a persistent store currentScope() does not read it, and the
// value has to change in the store.
void AnalysisPaneController::setScope(AiScope scope)
{
    m_scope = scope;
    notify();
}

void AnalysisPaneController::setTone(AiTone tone)
{
    m_tone = tone;
    // The tone is part of the reply key, so without a store a new tone drops the suggestion made
    // for the old one.
    syncReplyContext();
    notify();
}

void AnalysisPaneController::setUserPreference(const QString &preference)
{
    m_userPreference = preference;
    notify();
}

void AnalysisPaneController::setContextWindow(const NuvraChatNavAiContextWindow &window)
{
    m_contextWindow = window;
    syncReplyContext();
    notify();
}

// For text that comes from the field itself: views are notified, but promptTextReplaced is not
// sent, as that signal is for text put into the field from outside.
void AnalysisPaneController::setPromptText(const QString &text)
{
    if (m_promptText == text)
        return;
    m_promptText = text;
    notify();
}

void AnalysisPaneController::setPromptFocused(bool focused)
{
    if (m_promptFocused == focused)
        return;
    // Set before the calls below, because syncPromptFromPersistentNav() does nothing while the
    // prompt counts as focused.
    m_promptFocused = focused;
    if (auto *focus = m_services.composerFocusController)
        focus->setAiFocused(focused);
    if (!focused) {
        // The typed text is handed on first. In the opposite order the field would be compared
        // with a stored draft that is older than what the user typed.
        flushPromptDraft();
        syncPromptFromPersistentNav();
    }
    notify();
}

void AnalysisPaneController::handleEffectiveNavChanged()
{
    const NuvraChatEffectiveNavPtr next =
        m_services.effectiveNav.value ? m_services.effectiveNav.value() : NuvraChatEffectiveNavPtr();
    // Values are compared by pointer, so a signal without a new nav object ends here.
    if (next == m_effectiveNav)
        return;
    const NuvraChatEffectiveNavPtr old = std::exchange(m_effectiveNav, next);
    // Messages are loaded for the first nav value and whenever the window differs, not on each nav
    // change, which would repeat the work for every stored draft.
    if (next && (!old || !(old->aiContextWindow == next->aiContextWindow)))
        detach(ensureAiContextMessagesLoaded(next->aiContextWindow), QStringLiteral("loading the AI context"));
    // The detached coroutine runs up to its first wait inside the call above, so the state is
    // checked again before going on.
    if (m_disposed)
        return;
    syncPromptFromPersistentNav();
    syncReplyArtifactFromPersistentNav();
    syncSelectedTableFromPersistentNav();
    // Drafts are left out of this comparison. A changed draft still reaches the field, because
    // syncPromptFromPersistentNav() sends its own signal.
    if (!sameNavForAiPane(old, next))
        notify();
}

// Keeps subscriptions and the in-memory reply in step with the data. It does not notify by itself;
// the gate does that when the page's facts change.
void AnalysisPaneController::handleDataControllerChanged()
{
    if (m_disposed)
        return;
    syncTableSubscription();
    syncReplyContext();
}

// The window is taken by value, since callers pass a field of the current nav object and that
// object can be replaced while this coroutine waits.
QCoro::Task<> AnalysisPaneController::ensureAiContextMessagesLoaded(NuvraChatNavAiContextWindow window)
{
    QPointer<NuvraChatDataController> data = m_services.dataController;
    if (data)
        co_await data->ensureAiContextHydrated(window);
}

void AnalysisPaneController::syncAiContextWindowLoadFromPersistentNav()
{
    if (usesPersistentNav() && m_effectiveNav)
        detach(ensureAiContextMessagesLoaded(m_effectiveNav->aiContextWindow),
               QStringLiteral("loading the AI context"));
}

void AnalysisPaneController::syncPromptFromPersistentNav()
{
    // A focused field belongs to the user, and a stored value must not overwrite it.
    // setPromptFocused() runs this again once the focus is lost.
    if (!usesPersistentNav() || m_promptFocused)
        return;
    // The field is newer than the stored draft until its writes land.
    const QString chatId = selectedChatId();
    if ((m_pendingPromptDraft && m_pendingPromptDraft->chatId == chatId) || m_promptDraftWrites.value(chatId) > 0)
        return;
    const QString text = m_effectiveNav ? m_effectiveNav->aiInstructionDraft : QString();
    // Equal text sends no signal, so a draft that comes back from the store unchanged leaves the
    // field untouched.
    if (text == m_promptText)
        return;
    m_promptText = text;
    emit promptTextReplaced();
}

void AnalysisPaneController::clearAiPromptInput()
{
    // Looked at before anything is cleared, because a draft can exist in the store while the field
    // is empty, and it then has to be removed as well.
    const bool storedDraft = m_effectiveNav && !trimWs(m_effectiveNav->aiInstructionDraft).isEmpty();
    // The waiting draft and its timer go first; otherwise the old text could be written after the
    // clearing and come back.
    m_pendingPromptDraft.reset();
    m_promptDraftTimer->stop();
    if (m_promptText.isEmpty() && !storedDraft)
        return;
    if (!m_promptText.isEmpty()) {
        m_promptText.clear();
        emit promptTextReplaced();
    }
    if (auto *nav = m_services.navRepository)
        detach(nav->setAiInstructionDraft(QString()), QStringLiteral("clearing the AI instruction"));
}

// For text set by the program. The extra signal tells the editor to take it over, whereas
// editReplyText() handles text that the editor already shows.
void AnalysisPaneController::replaceReplyEditorText(const QString &text)
{
    if (m_replyEditorText == text)
        return;
    m_replyEditorText = text;
    emit replyEditorTextReplaced();
    notify();
}

void AnalysisPaneController::seedReplyEditorFromLatest()
{
    // An edit in progress or not yet stored takes precedence over any newly arrived suggestion.
    if (m_replyEditorFocused || m_replyEditorDirty)
        return;
    const auto editable = latestEditableAssistantMessage();
    if (editable && editable->result)
        replaceReplyEditorText(aiSuggestedText(*editable->result));
}

void AnalysisPaneController::syncReplyArtifactFromPersistentNav()
{
    if (!usesPersistentNav() || m_replyEditorFocused || m_replyEditorDirty)
        return;
    // A suggestion in the conversation comes before the artifact of the nav value. With neither,
    // the editor is emptied, so text from the chat shown before does not remain.
    if (latestEditableAssistantMessage()) {
        seedReplyEditorFromLatest();
        return;
    }
    QString text;
    if (m_effectiveNav && m_effectiveNav->selectedReplyArtifact) {
        const AiArtifact &artifact = *m_effectiveNav->selectedReplyArtifact;
        // The body is preferred, and the markdown stands in when the body is blank.
        text = isBlank(artifact.body) ? artifact.markdown : artifact.body;
    }
    replaceReplyEditorText(text);
}

void AnalysisPaneController::editReplyText(const QString &text)
{
    if (m_replyEditorText == text)
        return;
    m_replyEditorText = text;
    const auto editable = latestEditableAssistantMessage();
    if (m_replyEditorFocused && editable && editable->result) {
        // Typing back to the stored text cancels the save. With "See you at 5" stored, changing
        // the 5 to 6 marks the edit and starts the timer; changing it back clears the mark and
        // stops the timer.
        if (text == aiSuggestedText(*editable->result)) {
            m_replyEditorDirty = false;
            m_replyEditorSaveTimer->stop();
        } else {
            m_replyEditorDirty = true;
            m_replyEditorSaveTimer->start();
        }
    }
    notify();
}

void AnalysisPaneController::setReplyEditorFocused(bool focused)
{
    if (m_replyEditorFocused == focused)
        return;
    m_replyEditorFocused = focused;
    // Leaving the editor stores at once and does not wait for the timer. Without a marked edit the
    // flush returns without writing.
    if (!focused)
        detach(flushReplyEditorEdit(), QStringLiteral("storing the suggested reply"));
}

QCoro::Task<> AnalysisPaneController::flushReplyEditorEdit()
{
    // A flush caused by lost focus or disposal makes the waiting timer needless; left running, it
    // would start a second flush.
    m_replyEditorSaveTimer->stop();
    auto *nav = m_services.navRepository;
    const auto editable = latestEditableAssistantMessage();
    // When there is no store or no message to write to, the edit mark stays set, so the text is
    // not replaced by a sync.
    if (!m_replyEditorDirty || !nav || !editable || trimWs(editable->id).isEmpty() || !editable->result)
        co_return;
    const QString text = m_replyEditorText;
    NuvraChatAiResult edited = *editable->result;
    // Both fields get the edited text, so a reader that prefers either of them sees the same
    // reply.
    edited.body = text;
    edited.markdown = text;
    // After the wait below this object may be gone, so members are reached through the guarded
    // pointer. Message id and JSON live in the coroutine frame.
    QPointer<AnalysisPaneController> self = this;
    const QString turnId = editable->id;
    const QString json = aiResultToPersistedJson(edited);
    co_await nav->updateAiWorkbenchMessageResultJson(turnId, json);
    // An edit typed while this one was stored keeps the flag, and its
    // restarted timer stores it next.
    if (self && self->m_replyEditorText == text)
        self->m_replyEditorDirty = false;
}

// Gives up a pending edit without storing it, which lets the sync functions fill the editor again.
void AnalysisPaneController::resetReplyEditorEditTracking()
{
    m_replyEditorSaveTimer->stop();
    m_replyEditorDirty = false;
}

QList<NuvraChatMessage> AnalysisPaneController::filteredMessages() const
{
    const auto messages = m_services.dataController->messages();
    if (!messages)
        return {};
    // The window is measured against the current time, so the same messages can give a shorter
    // list on a later call.
    return detail::contextWindowMessages(*messages, appClock().now(), currentContextWindow());
}

void AnalysisPaneController::syncReplyContext()
{
    // With a navigation store the reply lives in the log; without one the
    // in-memory reply belongs to the chat, window and tone it was made for.
    if (usesPersistentNav() || m_disposed)
        return;
    const QList<NuvraChatMessage> messages = filteredMessages();
    // The key joins the chat, the newest message in the window and the tone. A new message
    // therefore makes the old reply stale, and an empty window leaves the middle part empty.
    const QString key =
        QStringList{selectedChatId(), messages.isEmpty() ? QString() : messages.last().id, aiToneName(currentTone())}
            .join(QLatin1Char(':'));
    if (key == m_replyContextKey)
        return;
    // Remembered before the editor is cleared, because clearing notifies, and a listener that
    // leads back here must find the key up to date.
    m_replyContextKey = key;
    m_replyResult.reset();
    replaceReplyEditorText(QString());
}

// The store takes precedence and the draft controller is used just without one, so the text is not
// inserted twice. Blank text is ignored without a message.
void AnalysisPaneController::insertComposer(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return;
    if (auto *nav = m_services.navRepository)
        detach(nav->pushComposerDraft(trimmed), QStringLiteral("handing a text to the composer"));
    else if (auto *drafts = m_services.composerDraftController)
        drafts->replace(trimmed, selectedChatId());
    AppSnackBars::showSuccess(QStringLiteral("Inserted into composer"));
}

void AnalysisPaneController::copyText(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return;
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(trimmed);
    AppSnackBars::showSuccess(QStringLiteral("Copied"));
}

// Nothing can start while a run is active or being prepared, or while a voice recording is open or
// stopping. The text check reads the prompt field, not the stored draft.
bool AnalysisPaneController::isActionEnabled(AiWorkbenchMode mode) const
{
    if (m_isGenerating || m_generateInFlight || m_promptVoiceRecording || m_promptVoiceStopping)
        return false;
    // A free question and a rephrase need words; the other tasks do not.
    if ((mode == AiWorkbenchMode::general || mode == AiWorkbenchMode::rephrase) && trimWs(m_promptText).isEmpty())
        return false;
    return true;
}

// Compares optionals and not the result of selectedChatId(), which turns "no selection" into an
// empty string. With an empty chatId and nothing selected, the strings would be equal, while an
// empty optional differs from one that holds an empty string.
bool AnalysisPaneController::runChatStillShown(const QString &chatId) const
{
    // A run started without a selection never counts as shown again.
    return !m_disposed && m_services.dataController->selectedChatId() == std::optional<QString>(chatId);
}

} // namespace nuvra_chat
