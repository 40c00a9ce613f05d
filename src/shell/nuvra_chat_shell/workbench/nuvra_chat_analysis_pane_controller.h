#pragma once

#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_service_runs.h"
#include "core/nuvra_chat_stream.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "data/nav/nuvra_chat_effective_nav.h"
#include "model/nuvra_chat_chat_records.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "nuvra_chat_ai_conversation.h"
#include "nuvra_chat_ai_request_builder.h"
#include "nuvra_chat_ai_table_review.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace nuvra_chat
{

namespace detail
{
// An object's address as text: a key naming a store tells it apart from the
// store that replaced it.
inline QString identityOf(const void *object)
{
    return QString::number(quintptr(object), 16);
}
} // namespace detail

class ComposerAiActionController;
class ComposerAiActionRequest;
class ComposerDraftController;
class ComposerFocusController;
class NuvraChatAiApi;
class NuvraChatAiSessionMenuController;
class NuvraChatCloudAuthController;
class NuvraChatDataController;
class NuvraChatNavRepository;
class NuvraChatRoutineRepository;
class NuvraChatRoutineRunner;
class NuvraChatAsrSession;
class NuvraChatVoiceRecorder;

// What the pane reads of the WhatsApp link.
struct AnalysisPaneAccountFacts {
    bool loaded = false;    // a first account request has ended
    bool connected = false; // "connected" or "syncing"
    QStringList ownJids;
    QString pushName;

    bool operator==(const AnalysisPaneAccountFacts &) const = default;
};
// The link controller as the pane sees it: a notifier and a reader.
struct AnalysisPaneAccount {
    ChangeNotifier *notifier = nullptr;
    std::function<AnalysisPaneAccountFacts()> read;
};
// The navigation holder the shell mirrors: a notifier and its value (none
// until the repository's first value).
struct AnalysisPaneNavSource {
    ChangeNotifier *notifier = nullptr;
    std::function<NuvraChatEffectiveNavPtr()> value;
};

// The services the shell hands the AI pane. The pane owns none of them;
// they must outlive it, and the repositories and the AI client must also
// outlive any run the pane started (a run finishes after the pane is gone).
struct AnalysisPaneServices {
    AnalysisPaneAccount account;
    NuvraChatDataController *dataController = nullptr; // required
    NuvraChatAiApi *aiApi = nullptr;                   // required
    // None without a cache: choices and turns then live in the pane.
    NuvraChatNavRepository *navRepository = nullptr;
    AnalysisPaneNavSource effectiveNav;
    NuvraChatTableRepository *tableRepository = nullptr;
    NuvraChatRoutineRepository *routineRepository = nullptr;
    NuvraChatRoutineRunner *routineRunner = nullptr;
    // None: the cloud account is taken as signed in.
    NuvraChatCloudAuthController *cloudAuthController = nullptr;
    // The microphone and the backend's speech-to-text session of the
    // prompt's voice input; by default the real ones.
    std::function<std::unique_ptr<NuvraChatVoiceRecorder>()> makeVoiceRecorder;
    std::function<QCoro::Task<std::unique_ptr<NuvraChatAsrSession>>()> openAsrSession;
    // Handed through to the pane's controls.
    NuvraChatAiSessionMenuController *sessionMenuController = nullptr;
    ComposerAiActionController *composerAiActionController = nullptr;
    ComposerDraftController *composerDraftController = nullptr;
    ComposerFocusController *composerFocusController = nullptr;
    // Counts the runs that go on over the services after the pane is gone
    // (an AI request and what it stores, a table apply); none: the services
    // outlive every run anyway.
    NuvraChatServiceRuns *runs = nullptr;
};

// What the table editor page is given: the table (none for a new one), its
// chat and the two callbacks that touch storage.
struct NuvraChatTableEditorDraftData {
    // Empty when the draft may be saved.
    QString validationError;
    QString chatId;
    QString tableNameForSave;
    QString description;
    QList<NuvraChatTableColumnDraft> columnDrafts;
    QList<NuvraChatTableRow> rows;
    NuvraChatTableSnapshot snapshot;
};
struct NuvraChatTableEditorRequest {
    std::optional<NuvraChatMaintainedTable> table;
    QString chatId;
    // The stored table, or none when nothing was stored.
    std::function<QCoro::Task<std::optional<NuvraChatMaintainedTable>>(NuvraChatTableEditorDraftData,
                                                                       std::optional<NuvraChatMaintainedTable>)>
        onSave;
    // Whether the table was deleted.
    std::function<QCoro::Task<bool>(NuvraChatMaintainedTable)> onDelete;
};
// Opens the editor page and completes when it is closed.
using NuvraChatTableEditorLauncher = std::function<QCoro::Task<>(NuvraChatTableEditorRequest)>;

// How a table answer shows: its review, the decisions it offers and the
// card's texts.
struct TableTurnView {
    TableTurnReview review;
    QList<TableTurnButton> buttons;
    QString cardTitle;
    std::optional<QDateTime> statusTime;
    bool keptSame = false;
};

// The AI pane's logic without widgets: it mirrors the navigation, follows
// the selected chat's workbench log and tables, runs AI requests and stores
// their turns, reviews and applies table proposals, and holds the state of
// the editable suggested reply and of the prompt text. The view paints what
// it publishes and forwards what the user does; changed() follows every
// change a view may show.
//
// A run keeps going when the user switches chats or the pane goes away: its
// turns, usage and artifacts still reach the chat it was started for.
class AnalysisPaneController : public ChangeNotifier
{
    Q_OBJECT
public:
    // Without a navigation store the pane keeps its own choices, with these
    // defaults.
    static constexpr int kConversationPage = 15;
    static constexpr int kReplyEditSaveDelayMs = 600;
    static inline const QString kNewTableChoice = QStringLiteral("__nuvra_chat_new_table__");

    enum class Content {
        signedOut,    // the WhatsApp link is not (yet) connected
        cloudSignIn,  // the cloud account is not signed in
        nothing,      // waiting for the first navigation value, or no chats yet
        conversation, // a chat is selected
        selectChat,   // chats are there but none is selected
    };

    explicit AnalysisPaneController(AnalysisPaneServices services, QObject *parent = nullptr);
    ~AnalysisPaneController() override;

    // Another configuration from the shell: watches follow the services
    // that changed.
    void updateServices(AnalysisPaneServices services);
    // Ends every watch and stores a pending reply edit; runs keep going.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    const AnalysisPaneServices &services() const { return m_services; }
    bool usesPersistentNav() const { return m_services.navRepository != nullptr; }
    const NuvraChatEffectiveNavPtr &effectiveNav() const { return m_effectiveNav; }
    Content content() const;
    // The data controller's selected chat id, "" when none.
    QString selectedChatId() const;
    AnalysisPaneAccountFacts account() const;
    // The user's push name, else "You".
    QString selfDisplayName() const;
    // The selected chat's title, else "this chat".
    QString selectedChatTitle() const;

    // The current choices: stored per chat with a navigation store, else
    // the pane's own (set by the controls).
    AiScope currentScope() const;
    AiTone currentTone() const;
    QString currentUserPreference() const;
    QString currentInstruction() const;
    NuvraChatNavAiContextWindow currentContextWindow() const;
    void setScope(AiScope scope);
    void setTone(AiTone tone);
    void setUserPreference(const QString &preference);
    void setContextWindow(const NuvraChatNavAiContextWindow &window);

    // The prompt field's text and focus, as its view reports them.
    const QString &promptText() const { return m_promptText; }
    bool promptFocused() const { return m_promptFocused; }
    void setPromptText(const QString &text);
    void setPromptFocused(bool focused);
    // What the user typed (or dictated): stored as the instruction draft of
    // the chat it was typed in, 250 ms after the last change.
    static constexpr int kPromptDraftDelayMs = 250;
    void editPromptText(const QString &text);
    // The pane's own change of the prompt (the field follows through
    // promptTextReplaced), stored like an edit.
    void replacePromptTextAsEdit(const QString &text);
    // Stores a pending draft now.
    void flushPromptDraft();
    bool hasPendingPromptDraft() const { return m_pendingPromptDraft.has_value(); }
    // The prompt's dictation: no task starts while it records or stops.
    void setPromptVoiceState(bool recording, bool stopping);
    bool promptVoiceRecording() const { return m_promptVoiceRecording; }
    bool promptVoiceStopping() const { return m_promptVoiceStopping; }
    QCoro::Task<> saveUserPreference(QString text);

    // The message window: per chat over an app-wide default with a
    // navigation store, else the pane's own.
    NuvraChatNavAiContextWindow currentDefaultContextWindow() const;
    bool selectedChatUsesDefaultContextWindow() const;
    QCoro::Task<> applyContextWindow(NuvraChatNavAiContextWindow window);
    QCoro::Task<> applyDefaultContextWindow(NuvraChatNavAiContextWindow window);
    QCoro::Task<> clearContextWindowOverride();
    bool contextMarksEnabled() const;
    void toggleContextMarks();
    // The transcript a request over the current window would carry, and
    // how many messages it holds; none when the pane went away meanwhile.
    QCoro::Task<std::optional<std::pair<QString, int>>> loadContextTranscript();

    // The reply tone: per chat over an app-wide default.
    AiTone currentDefaultTone() const;
    bool selectedChatUsesDefaultReplyTone() const;
    QCoro::Task<> applyReplyTone(AiTone tone);
    QCoro::Task<> applyDefaultReplyTone(AiTone tone);

    // The table the "Table" task works on, or kNewTableChoice.
    QString tableSelectionValue() const;
    QString tableSelectionLabel(const QString &value) const;
    // kNewTableChoice, then the chat's tables, oldest first.
    QStringList tableSelectionValues() const;
    std::optional<NuvraChatTableInventoryItem> tableInventoryItemForId(const QString &id) const;
    QCoro::Task<> selectTableFromContextValue(QString value);
    QCoro::Task<> selectMaintainedTableItem(NuvraChatTableInventoryItem item);
    QCoro::Task<> selectNoMaintainedTable();

    // The conversation.
    QList<AiConversationMessage> conversationTurns() const;
    std::optional<AiWorkbenchMode> currentFilter() const;
    bool routineOnlyView() const;
    // The mode of the empty state: none in the routine view.
    std::optional<AiWorkbenchMode> emptyStateMode() const;
    bool conversationLoading() const { return m_conversationLoading; }
    bool conversationEmptyForGeneral() const;
    // Whether the empty general conversation shows its quick actions (else
    // the link that shows them); kept in the preferences across starts.
    bool quickActionsExpanded() const { return m_quickActionsExpanded; }
    void toggleQuickActionsExpanded();
    const QString &conversationChatId() const { return m_conversationChatId; }
    const AiConversationByMode &conversationByMode() const { return m_conversationByMode; }
    const QMap<QString, qint64> &routineSeriesTurnCounts() const { return m_routineSeriesTurnCounts; }
    bool conversationHasMore() const { return m_conversationHasMore; }
    // The view jumps to the newest turn after a delivery; it clears the
    // request once it has jumped.
    bool jumpToLatestRequested() const { return m_jumpToLatest; }
    void clearJumpToLatest() { m_jumpToLatest = false; }
    // The list's position: pixels away from the newest turn, and how far it
    // can go. Near the oldest end, the next page of older turns is asked for.
    void conversationScrolled(double pixels, double maxExtent);
    std::optional<AiConversationMessage> latestAssistantMessage(AiWorkbenchMode mode,
                                                                std::optional<AiConversationStatus> status = {}) const;
    std::optional<AiConversationMessage> latestEditableAssistantMessage() const;
    // The request an answer replies to.
    std::optional<AiConversationMessage> userMessageForAssistant(const AiConversationMessage &turn) const;
    std::optional<NuvraChatAiResult> summaryResultForDisplay() const;
    std::optional<NuvraChatAiResult> replyResultForDisplay() const;
    std::optional<NuvraChatAiResult> tableResultForDisplay() const;
    bool isLiveTurn(const QString &turnId) const { return m_liveAssistantTurnIds.contains(turnId); }

    // Hooks of the routine controls: the chat's routine ids and how a series
    // is collapsed to its latest turn in the conversation.
    void setRoutineIds(QSet<QString> ids);
    void setRoutineSeriesCollapse(std::function<QList<AiConversationMessage>(QList<AiConversationMessage>)> collapse);

    // Runs. One at a time: a run asked for while one is in flight answers
    // none at once.
    QCoro::Task<std::optional<NuvraChatAiResult>> generate(AiWorkbenchMode mode, bool clearPromptInput = true,
                                                           std::optional<QString> instructionOverride = std::nullopt);
    bool isGenerating() const { return m_isGenerating; }
    bool generateInFlight() const { return m_generateInFlight; }
    bool isActionEnabled(AiWorkbenchMode mode) const;
    void clearAiPromptInput();

    // The editable suggested reply of the latest reply or rephrase answer.
    const QString &replyEditorText() const { return m_replyEditorText; }
    bool replyEditorFocused() const { return m_replyEditorFocused; }
    bool replyEditorDirty() const { return m_replyEditorDirty; }
    // What the user typed.
    void editReplyText(const QString &text);
    void setReplyEditorFocused(bool focused);
    QCoro::Task<> flushReplyEditorEdit();

    // Answers.
    void insertComposer(const QString &text);
    void copyText(const QString &text);

    // Tables.
    const QList<NuvraChatTableInventoryItem> &tableInventory() const { return m_tableInventory; }
    const std::optional<NuvraChatMaintainedTable> &selectedTable() const { return m_selectedTable; }
    std::optional<QString> selectedTableIdForControl() const;
    bool hasSelectedTableForControl() const { return selectedTableIdForControl().has_value(); }
    // "update_table" with a selected table, else "create_table".
    QString tableModeForCurrentTable() const;
    QCoro::Task<std::optional<NuvraChatMaintainedTable>> ensureSelectedTableLoaded();
    // Another table (or none, or a new one) was chosen: any review of the
    // old one ends.
    void resetTableReview();
    TableTurnView tableTurnView(const AiConversationMessage &turn) const;
    QCoro::Task<> applyTableProposal(AiConversationMessage turn);
    // Behind "Cancel" and "Keep the same".
    QCoro::Task<> cancelTableProposal(AiConversationMessage turn);
    QCoro::Task<> confirmTableSchemaProposal(QString turnId, NuvraChatAiResult result);
    QCoro::Task<> polishTableSchemaProposal();

    // The table editor, behind the launcher the editor's page installs.
    void setTableEditorLauncher(NuvraChatTableEditorLauncher launcher) { m_editorLauncher = std::move(launcher); }
    // Asks the user to confirm a destructive step; none answers false.
    void setDestructiveConfirmer(std::function<QCoro::Task<bool>(QString message)> confirm)
    {
        m_confirmDestructive = std::move(confirm);
    }
    // Asks whether a create proposal may replace the live table of that
    // name ("Replace table 'X'?"); none answers false.
    void setReplaceConfirmer(std::function<QCoro::Task<bool>(QString tableName)> confirm)
    {
        m_confirmReplace = std::move(confirm);
    }
    QCoro::Task<> openTableContextSurface();
    QCoro::Task<> openMaintainedTableByName(QString name);
    QCoro::Task<std::optional<NuvraChatMaintainedTable>>
    saveTableEditorDraft(NuvraChatTableEditorDraftData draft, std::optional<NuvraChatMaintainedTable> table);
    QCoro::Task<bool> deleteTableFromEditor(NuvraChatMaintainedTable table);

    // The current labels of a table's columns, for its snapshot.
    QCoro::Task<QHash<QString, QString>> snapshotColumnLabels(QString tableId);

signals:
    // The reply editor's text changed by the pane (seeded, cleared), not by typing.
    void replyEditorTextReplaced();
    // The prompt text changed by the pane.
    void promptTextReplaced();
    // dispose() has begun; the services still answer, so views opened from
    // the pane can hand over what they hold.
    void disposing();

private:
    struct RunContext;

    void listenToServices();
    void stopListening();
    void handleEffectiveNavChanged();
    void handleDataControllerChanged();
    void handleComposerAiAction();
    void syncTableSubscription();
    void syncAiConversationChat(const QString &chatId);
    void subscribeAiConversation();
    void onAiConversationRows(const QString &key, const std::vector<AiWorkbenchMessage> &rows);
    void remapConversationRows();
    void syncRunningRunsSubscription();
    void syncRuntimeResultsFromLoadedAiThreads();
    void syncPromptFromPersistentNav();
    QCoro::Task<> writePromptDraft(NuvraChatNavRepository *nav, QString chatId, QString text);
    void syncReplyArtifactFromPersistentNav();
    void syncSelectedTableFromPersistentNav();
    void syncAiContextWindowLoadFromPersistentNav();
    void syncReplyContext();
    void seedReplyEditorFromLatest();
    void replaceReplyEditorText(const QString &text);
    void resetReplyEditorEditTracking();
    void onTableInventory(const QString &chatId, const std::vector<NuvraChatTableInventoryItem> &items);
    QCoro::Task<std::optional<NuvraChatMaintainedTable>> loadSelectedTableDetails(QString chatId, QString tableId);
    QCoro::Task<> ensureAiContextMessagesLoaded(NuvraChatNavAiContextWindow window);
    QCoro::Task<> runComposerAiAction(std::shared_ptr<ComposerAiActionRequest> request);
    // The request's inputs from the pane's current choices and the data
    // controller's selected chat.
    AiRequestInputs requestInputsFor(AiWorkbenchMode mode, QList<NuvraChatMessage> contextMessages,
                                     std::optional<NuvraChatMaintainedTable> table) const;
    QCoro::Task<std::optional<NuvraChatAiResult>> runGeneration(AiWorkbenchMode mode, bool clearPromptInput,
                                                                std::optional<QString> instructionOverride);
    QCoro::Task<std::optional<NuvraChatTableProposal>> saveTableProposalForSelectedTable(NuvraChatAiResult result);
    // Stores an applicable proposal for the table of its chat and selects
    // it; needs nothing of the pane, so a run can do it after the pane is gone.
    static QCoro::Task<std::optional<NuvraChatTableProposal>>
    saveTableProposal(NuvraChatTableRepository *tables, NuvraChatNavRepository *nav, NuvraChatAiResult result,
                      NuvraChatMaintainedTable table, QString chatId);
    // Marks the turn; a turn without an id is the chat's latest active one.
    QCoro::Task<> transitionTableTurn(AiConversationStatus status, QString turnId, QString chatId);
    QCoro::Task<> createTableFromSchema(QString turnId, NuvraChatAiResult result, QString chatId);
    QCoro::Task<> pushEditor(std::optional<NuvraChatMaintainedTable> table, QString chatId);
    void finishTableReview(std::optional<QString> resolvedProposalId);
    std::optional<AiTableProposal> selectedTableProposalForDisplay() const;
    std::optional<NuvraChatTableProposal> proposalOfTurn(const AiConversationMessage &turn) const;
    // The table a turn is reviewed against: its proposal's table once known
    // (the selected copy when it is that table), else the selected table.
    std::optional<NuvraChatMaintainedTable> reviewTableOfTurn(const AiConversationMessage &turn) const;
    // Learns the tables of the turns' stored proposals not known yet.
    void loadProposalTables();
    QCoro::Task<> loadProposalTable(QString chatId, QString proposalId);
    // A table as stored now, for every proposal made for it.
    void rememberProposalTable(const NuvraChatMaintainedTable &table);
    // The same, and as the selected table when it is that one: the review
    // cards are drawn against it.
    void refreshReviewedTable(const NuvraChatMaintainedTable &table);
    QString updateTableNameForAssistantMessage(const AiConversationMessage &turn) const;
    QList<NuvraChatMessage> filteredMessages() const;
    QString newPendingAssistantId();
    // Holds the services for a run that may outlive the pane.
    NuvraChatServiceRuns::Run startServiceRun() const { return NuvraChatServiceRuns::start(m_services.runs); }
    // In-memory turns, without a navigation store.
    QString appendAiConversationPendingTurn(AiWorkbenchMode mode, const QString &text);
    void appendAiConversationTurn(AiWorkbenchMode mode, const QString &text, const NuvraChatAiResult &result,
                                  const QString &proposalId = {});
    void appendAiConversationFailureTurn(const QString &detail, AiWorkbenchMode mode, const QString &text,
                                         AiConversationStatus status);
    bool completeAiConversationPendingTurn(const QString &id, AiWorkbenchMode mode, const QString &messageText,
                                           const std::optional<NuvraChatAiResult> &result, AiConversationStatus status,
                                           const QString &proposalId = {});
    std::optional<QString> markLatestTableAssistantStatus(AiConversationStatus status, const QString &turnId = {});
    bool runChatStillShown(const QString &chatId) const;
    void notify() { notifyListeners(); }

    AnalysisPaneServices m_services;
    bool m_disposed = false;
    NuvraChatEffectiveNavPtr m_effectiveNav;
    QList<QMetaObject::Connection> m_connections;
    std::unique_ptr<Selector<std::tuple<AnalysisPaneAccountFacts, bool, bool, bool, QString>>> m_gate;

    // Runs.
    bool m_generateInFlight = false;
    bool m_isGenerating = false;
    QSet<QString> m_liveAssistantTurnIds;
    int m_pendingAssistantCounter = 0;

    // The conversation log of the selected chat.
    QString m_conversationKey;
    QString m_conversationChatId;
    AiConversationByMode m_conversationByMode;
    std::vector<AiWorkbenchMessage> m_conversationRows;
    int m_conversationLimit = kConversationPage;
    bool m_conversationHasMore = true;
    bool m_conversationLoadingMore = false;
    bool m_conversationLoading = false;
    bool m_jumpToLatest = false;
    Subscription m_conversationSubscription;
    Subscription m_seriesCountsSubscription;
    QMap<QString, qint64> m_routineSeriesTurnCounts;
    QSet<QString> m_runningRoutineRunIds;
    Subscription m_runningRunsSubscription;
    QSet<QString> m_routineIds;
    std::function<QList<AiConversationMessage>(QList<AiConversationMessage>)> m_collapseRoutineSeries;

    // Tables.
    QString m_tableSubscriptionKey;
    Subscription m_tableInventorySubscription;
    QList<NuvraChatTableInventoryItem> m_tableInventory;
    std::optional<NuvraChatMaintainedTable> m_selectedTable;
    quint64 m_tableLoadGeneration = 0;
    std::optional<NuvraChatAiResult> m_tableResult;
    std::optional<NuvraChatTableProposal> m_pendingTableProposal;
    std::optional<QString> m_resolvedTableProposalId;
    // The turn whose apply was refused as destructive: only its next apply
    // confirms the changes.
    QString m_awaitingDestructiveTurnId;
    QSet<QString> m_applyingTurnIds;
    // The table each stored proposal of the chat was made for, by proposal
    // id (none: the proposal names no table): a turn is reviewed against
    // its own proposal's table, whichever table is selected now.
    QHash<QString, std::optional<NuvraChatMaintainedTable>> m_proposalTables;
    QSet<QString> m_proposalTableLoads;
    NuvraChatTableEditorLauncher m_editorLauncher;
    std::function<QCoro::Task<bool>(QString)> m_confirmDestructive;
    std::function<QCoro::Task<bool>(QString)> m_confirmReplace;

    // Without a navigation store.
    std::optional<NuvraChatAiResult> m_summaryResult;
    std::optional<NuvraChatAiResult> m_replyResult;
    AiScope m_scope = AiScope::thisChat;
    NuvraChatNavAiContextWindow m_contextWindow = NuvraChatNavAiContextWindow::defaultWindow();
    AiTone m_tone = AiTone::likeMe;
    QString m_userPreference;
    QString m_replyContextKey;

    // The suggested reply editor and the prompt field.
    QString m_replyEditorText;
    bool m_replyEditorFocused = false;
    bool m_replyEditorDirty = false;
    QTimer *m_replyEditorSaveTimer = nullptr;
    QString m_promptText;
    bool m_promptFocused = false;
    // Typed text not yet stored, with the chat it was typed in.
    struct PendingPromptDraft {
        QString chatId;
        QString text;
    };
    std::optional<PendingPromptDraft> m_pendingPromptDraft;
    QTimer *m_promptDraftTimer = nullptr;
    // Draft writes of the selected chat under way: the stored value is older
    // than the field until they land.
    QHash<QString, int> m_promptDraftWrites;
    bool m_promptVoiceRecording = false;
    bool m_promptVoiceStopping = false;
    bool m_quickActionsExpanded = true;
};

} // namespace nuvra_chat
