#pragma once

#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_stream.h"
#include "data/nav/nuvra_chat_effective_nav.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controller.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace nuvra_chat
{

class AnalysisPane;
class BottomOperationBar;
class ChatNav;
class MessageTimeline;
class NuvraChatAiApi;
class NuvraChatAuthController;
class NuvraChatBackendClient;
class NuvraChatCloudAuthController;
class NuvraChatDataController;
class NuvraChatLaunchedRuntime;
class NuvraChatNavRepository;
class NuvraChatRoutineRepository;
class NuvraChatRoutineRunner;
class NuvraChatServiceRuns;
class NuvraChatShellFrame;
class NuvraChatTableRepository;
class TopAppBar;

// What the user was doing in a window, for a shell built anew over other
// services to carry on with: the open chat, what the composer holds of each
// chat, the message the next one replies to, the AI prompt's text, the chat
// search and the field that has the keyboard.
struct NuvraChatShellWork {
    enum class Keyboard { elsewhere, composer, aiPrompt, search, chatList };

    std::optional<QString> selectedChatId;
    // By chat id; only chats whose composer holds text.
    QHash<QString, QString> composerDrafts;
    // The sends whose answer never came: their texts may have gone, which
    // the composers go on saying over the new services.
    QList<NuvraChatDataController::UnconfirmedSend> unconfirmedSends;
    std::optional<NuvraChatReplyReference> replyTo;
    QString aiPrompt;
    // What the search field holds (typed, or applied already), and whether
    // it searches the chat list or the open chat's messages.
    QString search;
    bool chatSearch = false;
    // The chat list's entry the keyboard is on, when the list has it.
    QString chatListEntry;
    Keyboard keyboard = Keyboard::elsewhere;
};

// The long-lived services the composition root hands the shell. The shell
// never owns them; they must outlive it.
struct NuvraChatShellServices {
    NuvraChatAuthController *authController = nullptr; // required
    NuvraChatDataController *dataController = nullptr; // required
    // Passed on to the AI pane.
    NuvraChatAiApi *aiApi = nullptr;
    // None when the cache could not be opened.
    NuvraChatNavRepository *navRepository = nullptr;
    NuvraChatTableRepository *tableRepository = nullptr;
    NuvraChatRoutineRepository *routineRepository = nullptr;
    NuvraChatRoutineRunner *routineRunner = nullptr;
    // The backend client of the shell's cloud sign-in; none: the app's own
    // client when the backend is configured.
    NuvraChatBackendClient *backendClient = nullptr;
    // The sidecar the app launched itself (none: it launched none); the
    // runtime panel and the connection banner say when it has exited or has
    // no free port, and their Retry launches it again.
    NuvraChatLaunchedRuntime *launchedRuntime = nullptr;
    // Counts the runs (an AI request, a send, a table apply) that go on over
    // these services after the views that started them are gone; none: the
    // services outlive every run anyway.
    NuvraChatServiceRuns *runs = nullptr;
};

// The main window's content once the sidecar is known: the top bar, the
// chat column beside the conversation and the AI pane, and the bottom bar.
// It mirrors the stored navigation into the data controller (always before
// the panes hear of a new value), owns the small controllers the panes
// share and the cloud sign-in, and reloads the data controller whenever the
// account becomes connected, or its sidecar answers again after it could not
// be reached.
class NuvraChatShell : public QWidget
{
    Q_OBJECT
public:
    explicit NuvraChatShell(NuvraChatShellServices services, QWidget *parent = nullptr);
    ~NuvraChatShell() override;

    // Another repository (or none) re-wires the navigation; the old stream
    // is cancelled first.
    void setNavRepository(NuvraChatNavRepository *repository);

    const NuvraChatShellServices &services() const { return m_services; }
    // The user's work in this window as it stands.
    NuvraChatShellWork work() const;
    // Carries on with work of an earlier shell: the texts and the reply
    // target show at once, the keyboard goes back to its field once that
    // field is there (the composer once its chat is open). The open chat
    // and stored drafts are the navigation's to bring.
    void resumeWork(const NuvraChatShellWork &work);
    EffectiveNavHolder &effectiveNav() { return *m_effectiveNav; }
    NuvraChatCloudAuthController &cloudSignIn() { return *m_cloudSignIn; }
    NuvraChatAiSessionMenuController &aiSessionMenu() { return m_aiSessionMenu; }
    ComposerDraftController &draftController() { return *m_draft; }
    ComposerReplyController &replyController() { return *m_reply; }
    ComposerAiActionController &aiActionController() { return *m_aiAction; }
    ComposerFocusController &focusController() { return *m_focus; }

    NuvraChatShellFrame *frame() const { return m_frame; }
    TopAppBar *topBar() const { return m_topBar; }
    ChatNav *chatNav() const { return m_chatNav; }
    // Where the keyboard goes when the control that had it is gone: the
    // open chat's composer field, else the chat list.
    QWidget *mainField() const;
    BottomOperationBar *bottomBar() const { return m_bottomBar; }
    // The conversation pane now shown (a new one after a layout switch).
    MessageTimeline *timeline() const;
    // The AI pane beside the conversation; none when the shell was given no
    // AI client (a placeholder holds its place then). Its controls plug in
    // through its install points.
    AnalysisPane *aiPane() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    // Tab and Shift+Tab go round the window in the order it shows its
    // controls, not in the order they were made (panes are made anew as the
    // window changes), and never into rows a list keeps out of sight.
    bool focusNextPrevChild(bool next) override;

private:
    struct Bindings;

    void syncPersistentNavigation();
    // Ends an active search on a plain Escape; true when it did.
    bool endSearchOnEscape(QKeyEvent *event);
    bool linkUsable() const;
    void handleAuthChanged();
    // Keeps the keyboard of a control the dropping link hides on the
    // window, and gives it back when the link is up again.
    void keepKeyboardAcrossLink(bool shown);
    void buildViews();
    void bindViews();
    void openLayoutSetup();
    bool storeChatYardMode(NuvraChatNavYardLayoutMode mode);
    AnalysisPaneServices analysisPaneServices();
    ManualComposerServices composerServices();

    // The composer of this chat takes the keyboard when it is made; so does
    // the first one (the chat the app opens with) when the user has put the
    // keyboard nowhere yet.
    void focusComposerWhenMade(QWidget *composer, const QString &chatId);
    void focusFieldOnceShown(QWidget *composer);
    // At start: the chat list takes the keyboard when no chat is open.
    void placeStartKeyboardWithoutChat(bool chatOpen);

    NuvraChatShellServices m_services;
    // The chat whose composer is to take the keyboard once it is made.
    std::optional<QString> m_keyboardForComposerOf;
    // No composer made yet: the first is that of the chat the app opens with
    // (cleared too when the app opens with no chat, or carries work over).
    bool m_firstComposer = true;
    // Before it: the keyboard was put somewhere on purpose.
    bool m_keyboardPlaced = false;
    std::unique_ptr<ComposerDraftController> m_draft;
    std::unique_ptr<ComposerReplyController> m_reply;
    std::unique_ptr<ComposerAiActionController> m_aiAction;
    std::unique_ptr<ComposerFocusController> m_focus;
    NuvraChatAiSessionMenuController m_aiSessionMenu;
    std::unique_ptr<NuvraChatCloudAuthController> m_cloudSignIn;
    std::unique_ptr<EffectiveNavHolder> m_effectiveNav;
    Subscription m_effectiveNavSubscription;
    bool m_wasConnected = false;
    // The link as the views show it (the search row, the AI pane and the
    // composer hide while it is down), and the control outside the
    // conversation that had the keyboard when it went down (by name too:
    // a pane may make it anew).
    bool m_linkShown = false;
    QPointer<QWidget> m_keyboardBeforeLinkDown;
    QString m_keyboardBeforeLinkDownName;

    NuvraChatShellFrame *m_frame = nullptr;
    TopAppBar *m_topBar = nullptr;
    ChatNav *m_chatNav = nullptr;
    BottomOperationBar *m_bottomBar = nullptr;
    QWidget *m_aiPane = nullptr;
    QPointer<MessageTimeline> m_timeline;
    std::unique_ptr<Bindings> m_bindings;
};

} // namespace nuvra_chat
