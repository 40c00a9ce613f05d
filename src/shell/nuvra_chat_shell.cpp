#include "nuvra_chat_shell.h"

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "model/nuvra_chat_chat_title.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_frame.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard_layout_dialogs.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_local_runtime_panel.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_whatsapp_sign_in_panel.h"
#include "shell/nuvra_chat_shell/nuvra_chat_cloud_sign_in_buttons.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_launcher.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <utility>

namespace nuvra_chat
{

namespace
{

const QStringList &noIds()
{
    static const QStringList empty;
    return empty;
}

const NuvraChatContactsByJid &noContacts()
{
    static const NuvraChatContactsByJid empty;
    return empty;
}

} // namespace

// The records every view redraws from, each re-read when one of the shared
// controllers notifies and passed on only when it differs.
struct NuvraChatShell::Bindings {
    std::unique_ptr<Selector<TopAppBarState>> topBar;
    std::unique_ptr<Selector<ChatNavState>> chatNav;
    std::unique_ptr<Selector<BottomBarState>> bottomBar;
    std::unique_ptr<Selector<YardState>> yard;
    std::unique_ptr<Selector<MessageTimelineState>> timeline;
};

NuvraChatShell::NuvraChatShell(NuvraChatShellServices services, QWidget *parent) : QWidget(parent), m_services(services)
{
    Q_ASSERT(services.authController && services.dataController);
    setObjectName(QStringLiteral("nuvra_chat-shell-root"));
    NuvraChatDataControllerScope::attach(this, m_services.dataController);

    m_draft = std::make_unique<ComposerDraftController>();
    m_reply = std::make_unique<ComposerReplyController>();
    m_aiAction = std::make_unique<ComposerAiActionController>();
    m_focus = std::make_unique<ComposerFocusController>();
    m_cloudSignIn = m_services.backendClient ? std::make_unique<NuvraChatCloudAuthController>(m_services.backendClient)
                                             : std::make_unique<NuvraChatCloudAuthController>();
    m_cloudSignIn->start();
    m_effectiveNav = std::make_unique<EffectiveNavHolder>();

    m_wasConnected = linkUsable();
    m_linkShown = m_services.authController->snapshot().isConnected();
    // Before the views hear of it: they hide what the link takes away.
    connect(m_services.authController, &ChangeNotifier::changed, this, &NuvraChatShell::handleAuthChanged);
    // What the user sends shows, even when they had scrolled up a little.
    connect(m_services.dataController, &NuvraChatDataController::messageSent, this, [this](const QString &chatId) {
        if (m_timeline)
            m_timeline->showSentMessageOf(chatId);
    });
    // A message the sidecar took that then failed or never showed: the user
    // is told; its text goes back to the chat's composer, or its stored draft.
    connect(m_services.dataController, &NuvraChatDataController::sendReturned, this,
            [](const NuvraChatDataController::ReturnedSend &returned) {
                AppSnackBars::showError(returnedSendNotice(returned));
            });
    syncPersistentNavigation();

    buildViews();
    bindViews();
    // Watched until the first composer is made (focusComposerWhenMade).
    qApp->installEventFilter(this);
    // Without the navigation no chat opens by itself.
    if (!m_services.navRepository)
        QTimer::singleShot(0, this, [this] {
            if (!m_services.navRepository)
                placeStartKeyboardWithoutChat(m_services.dataController->selectedChatId().has_value());
        });
}

NuvraChatShell::~NuvraChatShell()
{
    // Sheets and dialogs sit on the window, which may outlive the shell:
    // their actions reach the services, which go after the shell.
    OverlayHost::closeLayersOpenedFrom(this);
    m_effectiveNavSubscription.cancel();
    disconnect(m_services.authController, nullptr, this, nullptr);
    disconnect(m_services.dataController, nullptr, this, nullptr);
    // The views read the controllers below; they go first.
    m_bindings.reset();
    delete m_frame;
    m_frame = nullptr;
    m_cloudSignIn->dispose();
}

void NuvraChatShell::setNavRepository(NuvraChatNavRepository *repository)
{
    if (repository == m_services.navRepository)
        return;
    m_services.navRepository = repository;
    syncPersistentNavigation();
    // A composer reads the repository when it starts; the AI pane is told.
    if (AnalysisPane *pane = aiPane())
        pane->controller().updateServices(analysisPaneServices());
}

NuvraChatShellWork NuvraChatShell::work() const
{
    NuvraChatShellWork work;
    work.selectedChatId = m_services.dataController->selectedChatId();
    const QHash<QString, ComposerHeldDraft> &held = m_draft->heldDrafts();
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (!it->text.isEmpty())
            work.composerDrafts.insert(it.key(), it->text);
    }
    work.unconfirmedSends = m_services.dataController->unconfirmedSends();
    work.replyTo = m_reply->replyTo();
    if (AnalysisPane *pane = aiPane())
        work.aiPrompt = pane->controller().promptText();
    work.search = m_bottomBar->searchField()->lineEdit()->text();
    work.chatSearch = m_bottomBar->isChatSearch();
    // A window in the background keeps its focus widget: the keyboard is
    // there again once the window is in front.
    const QWidget *kept = window()->focusWidget();
    const QString keptName = kept && isAncestorOf(kept) ? kept->objectName() : QString();
    if (m_focus->manualFocused() || keptName == QLatin1String("nuvra_chat-manual-composer-field"))
        work.keyboard = NuvraChatShellWork::Keyboard::composer;
    else if (m_focus->aiFocused() || keptName == QLatin1String("nuvra_chat-ai-prompt-field"))
        work.keyboard = NuvraChatShellWork::Keyboard::aiPrompt;
    else if (keptName == QLatin1String("nuvra_chat-bottom-search-input"))
        work.keyboard = NuvraChatShellWork::Keyboard::search;
    else if (kept && kept == m_chatNav) {
        work.keyboard = NuvraChatShellWork::Keyboard::chatList;
        work.chatListEntry = m_chatNav->keyboardEntryKey();
    }
    return work;
}

void NuvraChatShell::resumeWork(const NuvraChatShellWork &work)
{
    // Held with no revision: a composer made for the chat starts from it,
    // whatever the navigation says first.
    for (auto it = work.composerDrafts.cbegin(); it != work.composerDrafts.cend(); ++it)
        m_draft->holdDraft(it.key(), it.value(), std::nullopt);
    m_services.dataController->adoptUnconfirmedSends(work.unconfirmedSends);
    m_reply->setReplyTo(work.replyTo);
    AnalysisPane *pane = aiPane();
    if (pane && !work.aiPrompt.isEmpty())
        pane->controller().replacePromptTextAsEdit(work.aiPrompt);
    // A message search is kept by the navigation too, but the new field
    // would show it only once it no longer had the keyboard.
    if (work.chatSearch || !work.search.isEmpty())
        m_bottomBar->resumeSearch(work.search, work.chatSearch);
    // The carried work says where the keyboard was; a kept draft does not.
    if (std::exchange(m_firstComposer, false))
        qApp->removeEventFilter(this);
    if (work.keyboard == NuvraChatShellWork::Keyboard::composer && work.selectedChatId) {
        m_keyboardForComposerOf = trimWs(*work.selectedChatId);
    } else if (work.keyboard == NuvraChatShellWork::Keyboard::aiPrompt && pane) {
        // Once the window has laid the pane out and shown it.
        QTimer::singleShot(0, pane, [pane] {
            if (auto *field = pane->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-prompt-field")))
                field->setFocus(Qt::OtherFocusReason);
        });
    } else if (work.keyboard == NuvraChatShellWork::Keyboard::search) {
        QTimer::singleShot(0, m_bottomBar,
                           [bar = m_bottomBar] { bar->searchField()->lineEdit()->setFocus(Qt::OtherFocusReason); });
    } else if (work.keyboard == NuvraChatShellWork::Keyboard::chatList) {
        QTimer::singleShot(0, m_chatNav,
                           [nav = m_chatNav, entry = work.chatListEntry] { nav->takeKeyboardAtEntry(entry); });
    }
}

void NuvraChatShell::focusComposerWhenMade(QWidget *composer, const QString &chatId)
{
    const bool first = std::exchange(m_firstComposer, false);
    if (first)
        qApp->removeEventFilter(this);
    if (!composer)
        return;
    if (!m_keyboardForComposerOf) {
        // The chat the app opens with is typed into at once (on after its
        // kept draft), unless the user has put the keyboard somewhere already.
        if (first && !m_keyboardPlaced)
            focusFieldOnceShown(composer);
        return;
    }
    // Only the first composer: another chat opened first has moved on.
    if (std::exchange(m_keyboardForComposerOf, std::nullopt) != trimWs(chatId))
        return;
    focusFieldOnceShown(composer);
}

void NuvraChatShell::focusFieldOnceShown(QWidget *composer)
{
    // Once the timeline has placed it and shown it. A window that is not
    // active only notes where its keyboard is: it gets it once activated.
    QTimer::singleShot(0, composer, [composer] {
        if (auto *field = composer->findChild<QWidget *>(QStringLiteral("nuvra_chat-manual-composer-field")))
            field->setFocus(Qt::OtherFocusReason);
    });
}

void NuvraChatShell::placeStartKeyboardWithoutChat(bool chatOpen)
{
    // At start with no chat open the chat list has the keyboard, so that
    // the arrows and Enter pick one at once; with one open, its composer
    // takes it when made (focusComposerWhenMade).
    if (!m_firstComposer || chatOpen)
        return;
    m_firstComposer = false;
    qApp->removeEventFilter(this);
    if (m_keyboardPlaced)
        return;
    QTimer::singleShot(0, this, [this] {
        if (KeyboardHandBack::canTake(m_chatNav))
            m_chatNav->setFocus(Qt::OtherFocusReason);
    });
}

AnalysisPaneServices NuvraChatShell::analysisPaneServices()
{
    NuvraChatAuthController *auth = m_services.authController;
    EffectiveNavHolder *holder = m_effectiveNav.get();
    AnalysisPaneServices services;
    services.account = {auth, [auth] {
                            const auto ids = auth->ownJids();
                            return AnalysisPaneAccountFacts{
                                .loaded = auth->loaded(),
                                .connected = auth->snapshot().isConnected(),
                                .ownJids = ids ? *ids : QStringList(),
                                .pushName = auth->selfPushName(),
                            };
                        }};
    services.dataController = m_services.dataController;
    services.aiApi = m_services.aiApi;
    services.navRepository = m_services.navRepository;
    if (m_services.navRepository)
        services.effectiveNav = {holder, [holder] { return holder->value(); }};
    services.tableRepository = m_services.tableRepository;
    services.routineRepository = m_services.routineRepository;
    services.routineRunner = m_services.routineRunner;
    services.cloudAuthController = m_cloudSignIn.get();
    services.sessionMenuController = &m_aiSessionMenu;
    services.composerAiActionController = m_aiAction.get();
    services.composerDraftController = m_draft.get();
    services.composerFocusController = m_focus.get();
    services.runs = m_services.runs;
    return services;
}

ManualComposerServices NuvraChatShell::composerServices()
{
    ManualComposerServices services;
    services.dataController = m_services.dataController;
    services.navRepository = m_services.navRepository;
    services.effectiveNav = m_effectiveNav->source();
    services.replyController = m_reply.get();
    services.aiActionController = m_aiAction.get();
    services.draftController = m_draft.get();
    services.focusController = m_focus.get();
    NuvraChatAuthController *auth = m_services.authController;
    services.link = {auth, [auth] { return !auth->hasRuntimeConnectionIssue(); }};
    services.runs = m_services.runs;
    return services;
}

void NuvraChatShell::syncPersistentNavigation()
{
    m_effectiveNavSubscription.cancel();
    NuvraChatDataController *data = m_services.dataController;
    NuvraChatNavRepository *repository = m_services.navRepository;
    if (!repository) {
        if (m_effectiveNav->value())
            m_effectiveNav->setValue(nullptr);
        data->disablePersistentNavigation();
        data->setReturnedTextStore({});
        return;
    }
    data->setReturnedTextStore([repository](QString chatId, QString text) {
        return repository->appendComposerDraftForChat(std::move(chatId), std::move(text));
    });
    data->enablePersistentNavigation(
        [repository](std::optional<QString> id) { return repository->selectChat(std::move(id)); },
        [repository](QString query) { return repository->setMessageSearchQuery(std::move(query)); },
        [repository](QString filter) { return repository->setMessageTypeFilter(std::move(filter)); });
    m_effectiveNavSubscription =
        repository->watchEffectiveNav().listen(this, [this, repository](const NuvraChatEffectiveNavPtr &value) {
            // A value of a repository that has been replaced since is dropped.
            if (!value || repository != m_services.navRepository)
                return;
            // The controller first, so a pane that hears of the new value
            // finds the controller on it already.
            m_services.dataController->applyEffectiveNav(*value);
            if (value != m_effectiveNav->value())
                m_effectiveNav->setValue(value);
            placeStartKeyboardWithoutChat(!trimWs(value->selectedChatId.value_or(QString())).isEmpty());
        });
}

bool NuvraChatShell::linkUsable() const
{
    // A sidecar out of reach keeps its last link state; it is no link to
    // read from until it answers again.
    const NuvraChatAuthController *auth = m_services.authController;
    return auth->snapshot().isConnected() && !auth->hasRuntimeConnectionIssue();
}

void NuvraChatShell::handleAuthChanged()
{
    const bool connected = linkUsable();
    // A sidecar that answers only after the start, links anew or comes back
    // after a restart has chats the list has not seen: pull them, with a
    // cache or without.
    if (connected && !m_wasConnected)
        detach(m_services.dataController->reload(), QStringLiteral("reload after linking"));
    m_wasConnected = connected;
    keepKeyboardAcrossLink(m_services.authController->snapshot().isConnected());
}

void NuvraChatShell::keepKeyboardAcrossLink(bool shown)
{
    if (shown == std::exchange(m_linkShown, shown))
        return;
    // A window in the background keeps its focus widget too.
    QWidget *top = window();
    QWidget *kept = top->focusWidget();
    if (!shown) {
        // Qt would hand it to the next control, a button that Space sets
        // off. The conversation's composer keeps its own (MessageTimeline).
        m_keyboardBeforeLinkDown = nullptr;
        m_keyboardBeforeLinkDownName.clear();
        if (!kept || !isAncestorOf(kept) || (m_timeline && m_timeline->isAncestorOf(kept)))
            return;
        m_keyboardBeforeLinkDown = kept;
        m_keyboardBeforeLinkDownName = kept->objectName();
        top->setFocus(Qt::ActiveWindowFocusReason);
        return;
    }
    if (!m_keyboardBeforeLinkDown && m_keyboardBeforeLinkDownName.isEmpty())
        return;
    // Once the views have shown again what the link brings.
    QTimer::singleShot(0, this, [this] {
        QWidget *control = m_keyboardBeforeLinkDown;
        const QString name = std::exchange(m_keyboardBeforeLinkDownName, QString());
        m_keyboardBeforeLinkDown = nullptr;
        if (!KeyboardHandBack::canTake(control) && !name.isEmpty()) {
            for (QWidget *same : findChildren<QWidget *>(name)) {
                if (KeyboardHandBack::canTake(same))
                    control = same;
            }
        }
        // Unless the user has put the keyboard somewhere meanwhile.
        QWidget *now = window()->focusWidget();
        if (m_linkShown && KeyboardHandBack::canTake(control) && (!now || now == window()))
            control->setFocus(Qt::OtherFocusReason);
    });
}

MessageTimeline *NuvraChatShell::timeline() const
{
    return m_timeline;
}

AnalysisPane *NuvraChatShell::aiPane() const
{
    return qobject_cast<AnalysisPane *>(m_aiPane);
}

void NuvraChatShell::resizeEvent(QResizeEvent *)
{
    if (m_frame)
        m_frame->setGeometry(rect());
}

QWidget *NuvraChatShell::mainField() const
{
    for (QWidget *field : findChildren<QWidget *>(QStringLiteral("nuvra_chat-manual-composer-field"))) {
        if (KeyboardHandBack::canTake(field))
            return field;
    }
    return m_chatNav;
}

bool NuvraChatShell::endSearchOnEscape(QKeyEvent *event)
{
    // Escape comes here when the control that has the focus had no use for
    // it (an open emoji rail takes it first): it ends an active search
    // wherever the focus is in the window, but not from a dialog or page
    // over it.
    const OverlayHost *overlays = OverlayHost::of(this);
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_bottomBar &&
        !(overlays && overlays->topLayer()) && m_bottomBar->clearActiveSearch()) {
        event->accept();
        return true;
    }
    return false;
}

void NuvraChatShell::keyPressEvent(QKeyEvent *event)
{
    if (!endSearchOnEscape(event))
        QWidget::keyPressEvent(event);
}

void NuvraChatShell::showEvent(QShowEvent *event)
{
    // With nothing focused (a tap on the message area takes the focus away)
    // keys go to the window itself, which may hold the shell.
    if (QWidget *top = window(); top != this)
        top->installEventFilter(this);
    QWidget::showEvent(event);
}

bool NuvraChatShell::eventFilter(QObject *watched, QEvent *event)
{
    // Until the first composer is made: whether the keyboard was put
    // somewhere on purpose (a click, Tab, a shortcut), not where the window
    // handed it out when it opened.
    if (event->type() == QEvent::FocusIn && m_firstComposer && watched->isWidgetType() &&
        isAncestorOf(static_cast<QWidget *>(watched))) {
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::OtherFocusReason)
            m_keyboardPlaced = true;
    }
    if (event->type() == QEvent::KeyPress && watched == window() && watched != this && !QApplication::focusWidget() &&
        endSearchOnEscape(static_cast<QKeyEvent *>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool NuvraChatShell::focusNextPrevChild(bool next)
{
    if (m_frame && m_frame->moveTabFocus(QApplication::focusWidget(), next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

void NuvraChatShell::mousePressEvent(QMouseEvent *event)
{
    // A press comes up to the shell only when no control beneath took it: a
    // tap on an empty part of the window drops every message selection.
    SelectableContentRegistry::clearAll();
    QWidget::mousePressEvent(event);
}

bool NuvraChatShell::storeChatYardMode(NuvraChatNavYardLayoutMode mode)
{
    NuvraChatNavRepository *repository = m_services.navRepository;
    if (!repository)
        return false;
    QString chatId;
    if (const auto &nav = m_effectiveNav->value(); nav && nav->selectedChatId)
        chatId = trimWs(*nav->selectedChatId);
    if (chatId.isEmpty() && m_services.dataController->selectedChatId())
        chatId = trimWs(*m_services.dataController->selectedChatId());
    if (chatId.isEmpty())
        return false;
    detach(repository->setChatYardLayoutMode(chatId, mode), QStringLiteral("yard layout"));
    return true;
}

void NuvraChatShell::openLayoutSetup()
{
    NuvraChatNavRepository *repository = m_services.navRepository;
    NuvraChatDataController *data = m_services.dataController;
    const std::optional<NuvraChatChat> &chat = data->selectedChat();
    if (!repository || !chat)
        return;
    // Every write goes to the chat the dialog was opened for.
    const QString chatId = chat->id;
    const auto contacts = data->contactsByJID();
    const auto ownJids = m_services.authController->ownJids();
    const NuvraChatEffectiveNavPtr nav = m_effectiveNav->value();
    YardLayoutSetupInput input{
        .chatTitle =
            resolveNuvraChatChatTitle(*chat, contacts ? *contacts : noContacts(), ownJids ? *ownJids : noIds()),
        .isGroup = chat->isGroup,
        .hasNav = bool(nav),
        .defaultMode = nav ? nav->defaultYardLayoutMode : NuvraChatNavYardLayoutMode::both,
        .chatMode = nav ? nav->yardLayoutMode : std::nullopt,
        .setChatMode =
            [repository, chatId](NuvraChatNavYardLayoutMode mode) {
                detach(repository->setChatYardLayoutMode(chatId, mode), QStringLiteral("chat layout"));
            },
        .clearChatMode =
            [repository, chatId] {
                detach(repository->setChatYardLayoutMode(chatId, std::nullopt), QStringLiteral("chat layout"));
            },
        .setDefaultMode =
            [repository](NuvraChatNavYardLayoutMode mode) {
                detach(repository->setDefaultYardLayoutMode(mode), QStringLiteral("default layout"));
            },
    };
    detach(showYardLayoutSetup(this, std::move(input)), QStringLiteral("layout setup"));
}

void NuvraChatShell::buildViews()
{
    NuvraChatAuthController *auth = m_services.authController;
    NuvraChatDataController *data = m_services.dataController;
    QPointer<NuvraChatShell> self = this;

    m_topBar = new TopAppBar;
    m_chatNav = new ChatNav({
        .selectChat =
            [self, data](const std::optional<NuvraChatChat> &chat, const QStringList &ids) {
                // A chat opened from the list is typed into at once: its
                // composer takes the keyboard when the timeline makes it.
                // Without a link none is made, and one made when the link
                // comes back much later takes nothing.
                if (self) {
                    const bool composerComes = chat && self->m_services.authController->snapshot().isConnected();
                    self->m_keyboardForComposerOf = composerComes ? std::optional(trimWs(chat->id)) : std::nullopt;
                }
                detach(data->selectChat(chat, ids), QStringLiteral("select chat"));
            },
        .applySelectedChatSourceIds = [data](const QStringList &ids) { data->applySelectedChatSourceIds(ids); },
        .prefetchMoreChats = [data] { detach(data->prefetchMoreChats(), QStringLiteral("more chats")); },
        .avatarURLForJid = [data](const QString &jid) { return data->avatarURLForJID(jid); },
        .avatarReferences = avatarReferenceResolverFor(*data),
        .toggleChatPin =
            [self](const QString &chatId) {
                if (self && self->m_services.navRepository)
                    detach(self->m_services.navRepository->toggleChatPin(chatId), QStringLiteral("pin chat"));
            },
        .enterOpenChat =
            [self] {
                // As if it were opened now: its composer takes the keyboard
                // (without a link there is none, and the list keeps it).
                if (QWidget *field = self ? self->mainField() : nullptr; field && field != self->m_chatNav)
                    field->setFocus(Qt::OtherFocusReason);
            },
    });

    BottomBarActions bar;
    bar.mainField = [self]() -> QWidget * { return self ? self->mainField() : nullptr; };
    bar.chatResultsKey = [self](bool open) {
        if (!self || !self->m_chatNav)
            return false;
        return open ? self->m_chatNav->openFirstEntry() : self->m_chatNav->takeKeyboardAtFirstEntry();
    };
    bar.messageResultsKey = [self](const QString &query, bool open, QWidget *field) {
        return self && self->m_timeline && self->m_timeline->takeKeyboardAtResults(query, open, field);
    };
    bar.setChatSearchQuery = [data](const QString &query) { data->setChatSearchQuery(query); };
    bar.setMessageSearchQuery = [data](const QString &query) {
        detach(data->setMessageSearchQuery(query), QStringLiteral("message search"));
    };
    bar.clearChatSearch = [data] { data->clearChatSearch(); };
    bar.clearMessageSearch = [data] { detach(data->clearMessageSearch(), QStringLiteral("message search")); };
    bar.messageFilter = {
        .refreshCounts = [data] { return data->refreshMessageTypeCounts(); },
        .currentFilter = [data] { return data->messageTypeFilter(); },
        .setFilter =
            [data](const QString &filter) {
                detach(data->setMessageTypeFilter(filter), QStringLiteral("message filter"));
            },
    };
    bar.aiChatFilter = {
        .loadCounts = [self, data]() -> QCoro::Task<QMap<NuvraChatNavAiMode, qint64>> {
            if (!self || !self->m_services.navRepository)
                return detail::readyTask(QMap<NuvraChatNavAiMode, qint64>{});
            return self->m_services.navRepository->loadAiWorkbenchMessageCounts(
                data->selectedChatId().value_or(QString()));
        },
        .currentMode =
            [self] {
                if (!self || !self->m_effectiveNav->value())
                    return NuvraChatNavAiMode::all;
                return self->m_effectiveNav->value()->aiMode;
            },
        .setMode =
            [self](NuvraChatNavAiMode mode) {
                if (self && self->m_services.navRepository)
                    detach(self->m_services.navRepository->setAiMode(mode), QStringLiteral("AI chat filter"));
            },
    };
    bar.account = {
        .busy = [auth] { return auth->busy(); },
        .deviceId = [auth] { return auth->deviceId(); },
        .logout = [auth] { return auth->logout(); },
        .error = [auth] { return auth->error(); },
        .clearLocalArchive = [auth] { return auth->clearLocalArchive(); },
        .reloadChats = [data] { return data->reload(); },
    };
    NuvraChatCloudAuthController *cloud = m_cloudSignIn.get();
    NuvraChatAiSessionMenuController *menu = &m_aiSessionMenu;
    bar.aiSession = {
        .signedInEmail = [cloud] { return cloud->signedInEmail(); },
        .signOut = [cloud] { return cloud->signOut(); },
        .openPrivacy = [menu] { return menu->openPrivacy(); },
        .openTerms = [menu] { return menu->openTerms(); },
        .showUsage = [menu] { return menu->showUsage(); },
    };
    // "Sign in", or "Back" and "Resend link" while a link is on its way; the
    // bar shows them while the AI account is signed out.
    bar.cloudSignInButtons = [cloud](QWidget *parent) -> QWidget * {
        return new detail::CloudSignInOperationButtons(cloud, appTheme().colors.onSurfaceVariant, parent);
    };
    m_bottomBar = new BottomOperationBar(std::move(bar));

    // One AI pane per window; the frame moves it between the yard and the
    // narrow strip. Without an AI client there is nothing it could run.
    if (m_services.aiApi) {
        m_aiPane = new AnalysisPane(analysisPaneServices());
        installMaintainedTableViews(*aiPane());
    } else {
        m_aiPane = new PanePlaceholder(icons::aiSpark, QStringLiteral("Nuvra Chat AI"));
        m_aiPane->setObjectName(QStringLiteral("nuvra_chat-ai-pane-placeholder"));
    }

    m_bindings = std::make_unique<Bindings>();
    NuvraChatShellFrame::Contents contents;
    contents.topBar = m_topBar;
    contents.chatNav = m_chatNav;
    contents.aiPane = m_aiPane;
    contents.bottomBar = m_bottomBar;
    contents.yardActions = {
        .storeChatMode = [self](NuvraChatNavYardLayoutMode mode) { return self && self->storeChatYardMode(mode); },
        .openLayoutSetup =
            [self] {
                if (self)
                    self->openLayoutSetup();
            },
    };
    contents.makeTimeline = [self, data](bool compact) -> QWidget * {
        if (!self)
            return nullptr;
        NuvraChatShell *shell = self;
        // The timeline draws its senders' avatars itself, from the data
        // controller's addresses, and sends notices and links through the
        // app's snack bars and link opener by default.
        MessageTimelineServices services =
            messageTimelineServicesFor(*data, shell->m_services.navRepository, shell->m_reply.get());
        // The search field empties with the search.
        services.clearMessageSearch = [self] {
            if (self)
                self->m_bottomBar->clearMessageSearch();
        };
        MessageTimelineViews views;
        NuvraChatAuthController *auth = shell->m_services.authController;
        views.signInPanel = [auth](QWidget *parent) { return new WhatsAppSignInPanel(auth, parent); };
        NuvraChatLaunchedRuntime *launched = shell->m_services.launchedRuntime;
        views.runtimePanel = [auth, data, launched](QWidget *parent) {
            return new LocalRuntimePanel(auth, data, parent, launched);
        };
        // Retry is here too: while messages are shown the runtime panel is not.
        views.connectionBanner = [auth, data, launched](QWidget *parent) {
            return makeRuntimeConnectionBanner(auth, data, launched, parent);
        };
        views.noChatPlaceholder = [](QWidget *parent) {
            return new PanePlaceholder(icons::chatBubble, QStringLiteral("No chat selected"), parent);
        };
        views.readErrorCard = [](const QString &error, QWidget *parent) {
            return new EmptyPaneCard(icons::error, QStringLiteral("Could not read messages"), error, parent);
        };
        // Each composer takes the services as they are when its chat opens;
        // the timeline lives inside the shell's frame, so the shell is there.
        views.composer = [shell](const QString &chatId, QWidget *parent) {
            QWidget *composer = manualComposerFactory(shell->composerServices())(chatId, parent);
            shell->focusComposerWhenMade(composer, chatId);
            return composer;
        };
        auto *timeline = new MessageTimeline(compact, std::move(services), std::move(views));
        timeline->setTheme(TimelineTheme::current());
        if (shell->m_bindings->timeline)
            timeline->setState(shell->m_bindings->timeline->value());
        shell->m_timeline = timeline;
        return timeline;
    };
    m_frame = new NuvraChatShellFrame(std::move(contents), this);
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        if (m_timeline)
            m_timeline->setTheme(TimelineTheme::current());
    });
}

void NuvraChatShell::bindViews()
{
    NuvraChatAuthController *auth = m_services.authController;
    NuvraChatDataController *data = m_services.dataController;
    EffectiveNavHolder *holder = m_effectiveNav.get();
    NuvraChatCloudAuthController *cloud = m_cloudSignIn.get();
    const QList<ChangeNotifier *> sources{auth, data, holder};
    const auto repository = [this] { return m_services.navRepository; };
    const auto selectedTitle = [auth, data] {
        const auto &chat = data->selectedChat();
        if (!chat)
            return QString();
        const auto contacts = data->contactsByJID();
        const auto ids = auth->ownJids();
        return resolveNuvraChatChatTitle(*chat, contacts ? *contacts : noContacts(), ids ? *ids : noIds());
    };

    m_bindings->topBar = std::make_unique<Selector<TopAppBarState>>(
        sources,
        [=] {
            return TopAppBarState{
                .authResolved = auth->loaded(),
                .hasSelectedChat = data->selectedChat().has_value(),
                .isConnected = auth->snapshot().isConnected(),
                .messageCount = data->messageCount(),
                .persistentNavPending = repository() && !holder->value(),
                .selectedChatTitle = selectedTitle(),
            };
        },
        [this](const TopAppBarState &state) { m_topBar->setState(state); });
    m_topBar->setState(m_bindings->topBar->value());

    m_bindings->chatNav = std::make_unique<Selector<ChatNavState>>(
        sources,
        [=] {
            ChatNavState state;
            state.authResolved = auth->loaded();
            state.chatSearchQuery = data->chatSearchQuery();
            state.chats = data->chats();
            state.contactsByJID = data->contactsByJID();
            state.error = data->chatsError();
            state.isConnected = auth->snapshot().isConnected();
            state.isLoadingChats = data->isLoadingChats();
            state.ownJIDs = auth->ownJids();
            state.persistentNavPending = repository() && !holder->value();
            if (holder->value())
                state.pinnedChatRanks = holder->value()->pinnedChatRanks;
            state.pinnedRanksKey = pinnedChatRanksSignature(state.pinnedChatRanks);
            state.selectedChatId = data->selectedChatId();
            state.selectedSourceIDs = data->selectedChatSourceIds();
            state.selfPushName = auth->selfPushName();
            state.unreadCounts = data->unreadCounts();
            state.unreadKey = state.unreadCounts ? unreadCountsSignature(*state.unreadCounts) : QString();
            state.canPin = repository() != nullptr;
            return state;
        },
        [this](const ChatNavState &state) { m_chatNav->setState(state); });
    m_chatNav->setState(m_bindings->chatNav->value());

    m_bindings->bottomBar = std::make_unique<Selector<BottomBarState>>(
        QList<ChangeNotifier *>{auth, data, holder, cloud},
        [=] {
            return BottomBarState{
                .aiMode = holder->value() ? holder->value()->aiMode : NuvraChatNavAiMode::all,
                .cloudSignedIn = cloud->isSignedIn(),
                .deviceID = auth->deviceId(),
                .filter = data->messageTypeFilter(),
                .hasSelectedChat = data->selectedChat().has_value(),
                .isConnected = auth->snapshot().isConnected(),
                .messageSearchQuery = data->messageSearchQuery(),
                .chatSearchQuery = data->chatSearchQuery(),
                .hasNavRepository = repository() != nullptr,
            };
        },
        [this](const BottomBarState &state) { m_bottomBar->setState(state); });
    m_bottomBar->setState(m_bindings->bottomBar->value());

    m_bindings->yard = std::make_unique<Selector<YardState>>(
        sources,
        [=] {
            const NuvraChatEffectiveNavPtr &nav = holder->value();
            YardState state;
            state.hasNav = bool(nav);
            if (nav) {
                state.defaultMode = nav->defaultYardLayoutMode;
                state.chatMode = nav->yardLayoutMode;
                state.selectedChatId = trimWs(nav->selectedChatId.value_or(QString()));
            }
            if (state.selectedChatId.isEmpty() && data->selectedChatId())
                state.selectedChatId = trimWs(*data->selectedChatId());
            state.setupAvailable = repository() && data->selectedChat().has_value();
            state.selectedChatPinned =
                nav && !state.selectedChatId.isEmpty() && nav->pinnedChatRanks.contains(state.selectedChatId);
            return state;
        },
        [this](const YardState &state) { m_frame->setYardState(state); });
    m_frame->setYardState(m_bindings->yard->value());

    m_bindings->timeline = std::make_unique<Selector<MessageTimelineState>>(
        sources,
        [=] {
            const NuvraChatEffectiveNavPtr &nav = holder->value();
            MessageTimelineState state;
            applyEffectiveNav(state, nav ? std::optional(*nav) : std::nullopt, repository() != nullptr);
            applyAccount(state, *auth);
            applyDataController(state, *data);
            return state;
        },
        [this](const MessageTimelineState &state) {
            if (m_timeline)
                m_timeline->setState(state);
        });
    if (m_timeline)
        m_timeline->setState(m_bindings->timeline->value());
}

} // namespace nuvra_chat
