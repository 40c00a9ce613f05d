#include "nuvra_chat_message_timeline.h"

#include "core/nuvra_chat_time.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr int kPanelMaxWidth = 640;

QWidget *orEmpty(QWidget *widget, QWidget *parent)
{
    return widget ? widget : new QWidget(parent);
}

} // namespace

MessageTimeline::MessageTimeline(bool compact, MessageTimelineServices services, MessageTimelineViews views,
                                 QWidget *parent)
    : QWidget(parent), m_compact(compact), m_views(std::move(views)), m_theme(TimelineTheme::current())
{
    setObjectName(QStringLiteral("nuvra_chat-message-timeline"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_area = new QWidget(this);
    m_area->setObjectName(QStringLiteral("nuvra_chat-message-area"));
    m_areaLayout = new QVBoxLayout(m_area);
    m_areaLayout->setContentsMargins(0, 0, 0, 0);
    m_areaLayout->setSpacing(0);
    layout->addWidget(m_area, 1);
    m_area->installEventFilter(this);

    m_clearMessageSearch = services.clearMessageSearch;
    m_hasMoreMessages = services.hasMoreMessages;
    m_prefetchOlderMessages = services.prefetchOlderMessages;
    m_list = new MessageTimelineList(std::move(services), m_area);
    m_list->setBubbleTapHandler([this](const NuvraChatMessage &message) {
        if (!m_state.messageSearchQuery.isEmpty())
            revealInConversation(message);
    });
    m_list->hide();
    m_list->list()->viewport()->installEventFilter(this);
    m_list->list()->installEventFilter(this);
    connect(&ThemeController::instance(), &ThemeController::changed, this,
            [this] { setTheme(TimelineTheme::current()); });
    // The shared views of the kit stand in for those the app does not hand over.
    if (!m_views.noChatPlaceholder) {
        m_views.noChatPlaceholder = [](QWidget *parent) {
            return new PanePlaceholder(icons::chatBubble, QStringLiteral("No chat selected"), parent);
        };
    }
    if (!m_views.readErrorCard) {
        m_views.readErrorCard = [](const QString &error, QWidget *parent) {
            return new EmptyPaneCard(icons::error, QStringLiteral("Could not read messages"), error, parent);
        };
    }
    if (!m_views.connectionBanner)
        m_views.connectionBanner = [](QWidget *parent) { return new RuntimeConnectionBanner(parent); };

    auto *slot = new QWidget(this);
    m_composerSlot = new QVBoxLayout(slot);
    m_composerSlot->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(slot, 0);
}

void MessageTimeline::setTheme(const TimelineTheme &theme)
{
    m_theme = theme;
    m_list->setTheme(theme);
    if ((m_view == MessageAreaView::NoMessages || m_view == MessageAreaView::NoSearchMatches) && m_current) {
        // The text's colour follows the theme.
        const MessageAreaView view = m_view;
        m_view = MessageAreaView::Nothing;
        showArea({view, m_banner});
    }
    update();
}

void MessageTimeline::setState(const MessageTimelineState &state)
{
    if (m_hasState && state == m_state)
        return;
    m_state = state;
    m_hasState = true;
    const MessageAreaDecision decision = decideMessageArea(state);
    if (decision.view == MessageAreaView::Messages) {
        m_list->setScope(scopeOf(state));
        m_list->setShowTimeToggleHint(state.showTimeToggleHint);
        updateMarks();
    }
    showArea(decision);
    updateComposer();
    if (decision.view == MessageAreaView::Messages && !state.loadingMessages && !state.hydratingMessages)
        m_list->maybePrefetchOlder();
    continueReveal();
    continueResultsKey();
}

ChatMessagesScope MessageTimeline::scopeOf(const MessageTimelineState &state)
{
    if (state.selectedChatId != m_namesChat) {
        m_namesChat = state.selectedChatId;
        m_knownNames.reset();
    }
    ChatMessagesScope scope(state.messages, state.contacts, state.ownJids, state.apiToken, state.selfPushName,
                            m_knownNames);
    // What this list names joins what earlier lists of the conversation
    // named, so a search whose results lack a sender's own messages still
    // shows mentions of the sender by name.
    const QHash<QString, QString> &names = scope.phoneToDisplayName();
    if (!m_knownNames || names.size() != m_knownNames->size() || names != *m_knownNames)
        m_knownNames = std::make_shared<const QHash<QString, QString>>(names);
    return scope;
}

void MessageTimeline::showSentMessageOf(const QString &chatId)
{
    if (m_state.selectedChatId == chatId && !m_reveal)
        m_list->scrollToNewest();
}

void MessageTimeline::revealInConversation(const NuvraChatMessage &message, bool withKeyboard)
{
    if (!m_state.selectedChatId || m_state.messageSearchQuery.isEmpty() || !m_clearMessageSearch)
        return;
    m_reveal = Reveal{*m_state.selectedChatId, messageDetailsKey(message), m_state.messageSearchQuery, withKeyboard};
    m_clearMessageSearch();
    continueReveal();
}

bool MessageTimeline::takeKeyboardAtResults(const QString &query, bool open, QWidget *from)
{
    if (!m_state.selectedChatId || query.isEmpty())
        return false;
    m_resultsKey = ResultsKey{*m_state.selectedChatId, query, m_state.messageSearchQuery, open, from};
    continueResultsKey();
    return true;
}

void MessageTimeline::continueResultsKey()
{
    if (!m_resultsKey)
        return;
    const ResultsKey &pending = *m_resultsKey;
    // Another chat, another search typed since, or the keyboard put
    // elsewhere: the user moved on.
    const QWidget *focused = QApplication::focusWidget();
    if (m_state.selectedChatId != pending.chatId || !pending.from || (focused && focused != pending.from) ||
        (m_state.messageSearchQuery != pending.query && m_state.messageSearchQuery != pending.queryBefore)) {
        m_resultsKey.reset();
        return;
    }
    // Its query on the way, or its results.
    if (m_state.messageSearchQuery != pending.query || m_state.loadingMessages || m_state.hydratingMessages)
        return;
    const bool open = pending.open;
    m_resultsKey.reset();
    if (m_view != MessageAreaView::Messages || m_list->rowEntries().isEmpty())
        return;
    // Row 0 is the newest message found, the nearest to the field.
    m_list->takeKeyboardAtRow(0);
    const NuvraChatMessage *newest = m_list->rowEntries().front().message;
    if (open && newest)
        revealInConversation(*newest, true);
}

void MessageTimeline::continueReveal()
{
    if (!m_reveal)
        return;
    // Another chat, or another search typed meanwhile: the user moved on.
    if (m_state.selectedChatId != m_reveal->chatId ||
        (!m_state.messageSearchQuery.isEmpty() && m_state.messageSearchQuery != m_reveal->query)) {
        m_reveal.reset();
        return;
    }
    // Until the search has ended the rows are still the results.
    if (!m_state.messageSearchQuery.isEmpty() || m_view != MessageAreaView::Messages)
        return;
    if (const std::optional<int> row = m_list->rowOfMessage(m_reveal->detailsKey)) {
        const bool withKeyboard = m_reveal->withKeyboard;
        m_reveal.reset();
        m_list->list()->scrollToRow(*row, NuvraChatVirtualList::RowPlacement::Centered);
        if (withKeyboard)
            m_list->takeKeyboardAtRow(*row);
        return;
    }
    if (m_state.loadingMessages || m_state.hydratingMessages)
        return;
    // Older pages until the message is among the rows; each page ends in a
    // new state, which comes back here.
    if (m_hasMoreMessages && m_hasMoreMessages() && m_prefetchOlderMessages) {
        m_prefetchOlderMessages();
        return;
    }
    // The whole conversation is loaded and the message is not in it (it was
    // deleted meanwhile): the conversation stays where it is.
    m_reveal.reset();
}

void MessageTimeline::updateMarks()
{
    // Working out the window sorts every message, so only when its inputs change.
    if (m_state.messages == m_marksFrom && m_state.contextMarksOn == m_marksOn &&
        m_state.contextWindow == m_marksWindow)
        return;
    m_marksFrom = m_state.messages;
    m_marksOn = m_state.contextMarksOn;
    m_marksWindow = m_state.contextWindow;
    m_list->setMarkedRows(markedRowKeys(m_state, appClock().now()));
}

void MessageTimeline::showArea(const MessageAreaDecision &decision)
{
    const bool sameView = decision.view == m_view && m_current;
    // The error card shows the error text; a new text is a new card.
    const bool refresh = decision.view == MessageAreaView::ReadError;
    if (!sameView || refresh) {
        if (m_current && m_current != m_list) {
            m_current->hide();
            m_current->deleteLater();
        }
        m_current = makeArea(decision.view);
        m_areaLayout->addWidget(m_current, 1);
        m_current->show();
        m_list->setVisible(m_current == m_list);
        m_view = decision.view;
    }
    if (decision.connectionBanner != m_banner || (decision.connectionBanner && !m_bannerWidget)) {
        if (m_bannerWidget) {
            m_bannerWidget->hide();
            m_bannerWidget->deleteLater();
            m_bannerWidget = nullptr;
        }
        if (decision.connectionBanner && m_views.connectionBanner) {
            m_bannerWidget = m_views.connectionBanner(m_area);
            m_areaLayout->insertWidget(0, m_bannerWidget, 0);
            m_bannerWidget->show();
        }
        m_banner = decision.connectionBanner;
    }
}

QWidget *MessageTimeline::centeredPanel(QWidget *panel)
{
    // A short panel sits in the middle; a tall one scrolls.
    auto *scroll = new QScrollArea(m_area);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->addStretch(1);
    panel->setParent(content);
    panel->setMaximumWidth(kPanelMaxWidth);
    column->addWidget(panel, 0, Qt::AlignHCenter);
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

QWidget *MessageTimeline::makeArea(MessageAreaView view)
{
    switch (view) {
    case MessageAreaView::Messages:
        return m_list;
    case MessageAreaView::SignInPanel:
        return m_views.signInPanel ? centeredPanel(m_views.signInPanel(m_area)) : new QWidget(m_area);
    case MessageAreaView::RuntimePanel:
        return m_views.runtimePanel ? centeredPanel(m_views.runtimePanel(m_area)) : new QWidget(m_area);
    case MessageAreaView::NoChatSelected:
        return orEmpty(m_views.noChatPlaceholder ? m_views.noChatPlaceholder(m_area) : nullptr, m_area);
    case MessageAreaView::ReadError: {
        auto *scroll = new QScrollArea(m_area);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        const int padding = m_compact ? 12 : 18;
        column->setContentsMargins(padding, padding, padding, padding);
        if (m_views.readErrorCard)
            column->addWidget(m_views.readErrorCard(m_state.messagesError, content));
        column->addStretch(1);
        scroll->setWidget(content);
        return scroll;
    }
    case MessageAreaView::NoMessages:
    case MessageAreaView::NoSearchMatches: {
        auto *label =
            new QLabel(view == MessageAreaView::NoSearchMatches ? QStringLiteral("No messages match your search")
                                                                : QStringLiteral("No messages here"),
                       m_area);
        label->setObjectName(QStringLiteral("nuvra_chat-message-timeline-empty"));
        label->setAlignment(Qt::AlignCenter);
        QFont font = m_theme.titleLarge.font;
        font.setWeight(QFont::Medium);
        label->setFont(font);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, m_theme.onSurfaceVariant);
        label->setPalette(palette);
        return label;
    }
    case MessageAreaView::Nothing:
        break;
    }
    return new QWidget(m_area);
}

void MessageTimeline::updateComposer()
{
    const std::optional<QString> chat = composerChatId(m_state);
    if (chat == m_composerChat)
        return;
    const std::optional<QString> previous = std::exchange(m_composerChat, chat);
    // Each chat gets a composer of its own.
    if (m_composer) {
        // Qt would hand the keyboard of a control that hides to the next
        // one (the yard's divider, where Space opens Layout Setup): it rests
        // on the window until this chat's next composer (the link back)
        // takes it again. A window in the background keeps its focus widget.
        QWidget *kept = window()->focusWidget();
        if (kept && m_composer->isAncestorOf(kept)) {
            m_keyboardLeftWith = previous;
            window()->setFocus(Qt::ActiveWindowFocusReason);
        }
        m_composer->hide();
        m_composer->deleteLater();
        m_composer = nullptr;
    }
    if (chat && m_views.composer) {
        m_composer = m_views.composer(*chat, this);
        m_composer->setObjectName(QStringLiteral("nuvra_chat-manual-composer-") + *chat);
        m_composerSlot->addWidget(m_composer);
        m_composer->show();
        // Unless the user has put the keyboard somewhere else meanwhile.
        QWidget *kept = window()->focusWidget();
        if (std::exchange(m_keyboardLeftWith, std::nullopt) == chat && (!kept || kept == window()))
            m_composer->setFocus(Qt::OtherFocusReason);
    }
}

void MessageTimeline::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_theme.surface);
}

bool MessageTimeline::eventFilter(QObject *watched, QEvent *event)
{
    // Escape in the messages goes back to typing: the composer takes the
    // keyboard.
    if (event->type() == QEvent::KeyPress && watched == m_list->list()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && m_composer &&
            m_composer->isVisible() && m_composer->focusProxy() && m_composer->focusProxy()->isEnabled()) {
            m_composer->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
    }
    // A tap on the message area that nothing in it takes drops the keyboard
    // focus (the composer loses its caret) and any text selection; the tap
    // itself goes on. The list keeps the keyboard the tap gave it, so Up and
    // Down move its cursor from there.
    if (event->type() == QEvent::MouseButtonPress && (watched == m_area || watched == m_list->list()->viewport())) {
        QWidget *focused = QApplication::focusWidget();
        if (focused && focused != m_list->list())
            focused->clearFocus();
        SelectableContentRegistry::clearAll();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvra_chat
