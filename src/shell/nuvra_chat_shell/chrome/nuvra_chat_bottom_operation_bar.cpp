/*
 * Runs the bar at the bottom of the chat shell: a search field that serves either messages or
 * chats, filter and menu buttons, and a privacy button while no account is connected. State comes
 * in through setState and setWide, and refresh rebuilds what is visible from it; user input goes
 * out through the callbacks in BottomBarActions. Typed text waits for a debounce timer, is sent,
 * and is remembered until the state reports it back, so that an older state cannot overwrite the
 * field. The buttons start the sheets as detached coroutines.
 */
#include "nuvra_chat_bottom_operation_bar.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kFilterSymbol = 0xE152;
constexpr char32_t kDropDownSymbol = 0xE5C5;
constexpr char32_t kMoreSymbol = 0xE5D4;
constexpr char32_t kUsageSymbol = 0xEB58;
constexpr char32_t kPrivacySymbol = 0xF0DC;
constexpr char32_t kPersonSearchSymbol = 0xF106;
constexpr char32_t kSearchSymbol = 0xE8B6;
constexpr char32_t kCloseSymbol = 0xE5CD;
// The height of both the search field and the bar's content row. The field's corner radius of 22
// in its paintEvent is half of it, so the two have to change together.
constexpr int kRowHeight = 44;
constexpr int kFieldMaxWidth = 180;

QColor barForeground()
{
    return appTheme().colors.onSurfaceVariant;
}

// A symbol drawn in a square; an optional click target.
class SymbolButton : public QWidget
{
public:
    SymbolButton(int side, int iconSize, QWidget *parent) : QWidget(parent), m_iconSize(iconSize)
    {
        setFixedSize(side, side);
    }
    void setSymbol(char32_t symbol, QColor color)
    {
        m_symbol = symbol;
        m_color = color;
        update();
    }
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintIcon(painter, QRectF(rect()), m_symbol, m_color, m_iconSize);
    }
    // Ignoring the press passes it on to the parent widget. With a handler set, the press stays
    // accepted, and Qt then delivers the matching release here too.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (!onClick)
            event->ignore();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The action happens on release and only inside the button, so a press can be called off
        // by dragging away before letting go.
        if (onClick && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onClick();
        else
            event->ignore();
    }

private:
    int m_iconSize;
    char32_t m_symbol = 0;
    QColor m_color;
};

// Gives both filter buttons one look. Inactive, it is a lone filter icon; active, it shows the
// chosen filter's label on a tinted background with the drop-down symbol after it. A disabled
// button gets no tap handler at all.
AppActionButton::Options filterButtonOptions(bool active, const QString &activeLabel, bool enabled, const QString &key,
                                             std::function<void()> onTap)
{
    AppActionButton::Options options{
        .label = active ? activeLabel : QStringLiteral("Filter"),
        .icon = active ? kDropDownSymbol : kFilterSymbol,
        .foregroundColor = barForeground(),
        .transparent = true,
        .showIcon = true,
        .iconOnly = !active,
        .disabled = !enabled,
        .iconAfterLabel = active,
        .key = key,
    };
    if (active)
        options.backgroundColor = appTheme().colors.tertiaryContainer;
    if (enabled)
        options.onTap = std::move(onTap);
    return options;
}

} // namespace

QKeySequence chatSearchShortcut()
{
    // Distinct from the find key of messageSearchShortcut: both are active in the same window, and
    // Qt triggers neither of two shortcuts that share a key sequence.
    return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F);
}

QKeySequence messageSearchShortcut()
{
    // The platform's own find key, so it follows the system's convention instead of a fixed
    // combination.
    return QKeySequence(QKeySequence::Find);
}

bool bottomBarCollapsed(double bottomInset, bool composerFocused, bool promptFocused)
{
    // Both conditions are needed: an inset of 300 with neither field focused gives false, and so
    // does a focused composer with an inset of 0.
    return bottomInset > 0 && (composerFocused || promptFocused);
}

BottomSearchField::BottomSearchField(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-bottom-search-field"));
    setFixedHeight(kRowHeight);
    setMaximumWidth(kFieldMaxWidth);
    setCursor(Qt::IBeamCursor);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *leading = new SymbolButton(40, 20, this);
    // Clicks on the leading symbol fall through to the field behind it, whose mousePressEvent puts
    // the cursor into the line edit.
    leading->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_leading = leading;
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("nuvra_chat-bottom-search-input"));
    m_edit->setFrame(false);
    m_edit->setAlignment(Qt::AlignCenter);
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    followTextStyle(m_edit,
                    [](const AppTheme &theme) { return theme.text.bodyMedium.withColor(theme.colors.onSurface); });
    // The filter sees the line edit's keys and focus changes before the edit does, which is how
    // Escape, Enter and Down get their special meaning without subclassing QLineEdit.
    m_edit->installEventFilter(this);
    // The keyboard's focus shows around the whole pill.
    KeyboardFocusRing::attach(m_edit, -1, this);
    auto *trailing = new SymbolButton(40, 20, this);
    trailing->setCursor(Qt::PointingHandCursor);
    trailing->setObjectName(QStringLiteral("nuvra_chat-bottom-search-trailing"));
    // Clicking it must not take the focus from the field: the field's focus
    // decides what the button does.
    trailing->setFocusPolicy(Qt::NoFocus);
    // One button has two jobs: with the cursor in the field it clears the search, otherwise it
    // starts a chat search. refresh changes the symbol, tooltip and accessible name by the same
    // focus test, so both places must agree.
    trailing->onClick = [this] {
        if (isFieldFocused())
            emit clearRequested();
        else
            emit chatSearchRequested(Qt::MouseFocusReason);
    };
    m_trailing = trailing;
    // The button keeps out of the focus chain (see above): the keyboard
    // reaches chat search through a shortcut.
    auto *chatSearchKey = new QShortcut(chatSearchShortcut(), this);
    // Window context makes the shortcut work wherever the focus is within this window, not just in
    // the field.
    chatSearchKey->setContext(Qt::WindowShortcut);
    connect(chatSearchKey, &QShortcut::activated, this, [this] { emit chatSearchRequested(Qt::ShortcutFocusReason); });
    auto *messageSearchKey = new QShortcut(messageSearchShortcut(), this);
    messageSearchKey->setContext(Qt::WindowShortcut);
    connect(messageSearchKey, &QShortcut::activated, this, &BottomSearchField::messageSearchRequested);
    layout->addWidget(m_leading);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_trailing);
    // textEdited fires only for the user's own edits, so text set by the program never starts a
    // search. The textChanged connection below fires for both, since the colours depend on the
    // text whoever changed it.
    connect(m_edit, &QLineEdit::textEdited, this, &BottomSearchField::textEdited);
    connect(m_edit, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { refresh(); });
    refresh();
}

QSize BottomSearchField::sizeHint() const
{
    return {kFieldMaxWidth, kRowHeight};
}

bool BottomSearchField::isFieldFocused() const
{
    return m_edit->hasFocus();
}

void BottomSearchField::setChatSearch(bool chatSearch)
{
    m_chatSearch = chatSearch;
    refresh();
}

// Brings symbols, colours, tooltip and hint in line with focus, text and search mode. It does not
// touch the text itself, so calling it from textChanged cannot loop.
void BottomSearchField::refresh()
{
    const ColorScheme &c = appTheme().colors;
    const bool focused = isFieldFocused();
    const bool idle = !focused && m_edit->text().isEmpty();
    // The cast holds because the constructor creates both side widgets as SymbolButton; replacing
    // one with another type would break it.
    static_cast<SymbolButton *>(m_leading)->setSymbol(m_chatSearch ? kPersonSearchSymbol : kSearchSymbol,
                                                      idle ? c.onSurfaceVariant : c.primary);
    auto *trailing = static_cast<SymbolButton *>(m_trailing);
    if (focused) {
        trailing->setSymbol(kCloseSymbol, m_edit->text().isEmpty() ? c.onSurfaceVariant : c.primary);
        trailing->setToolTip(QStringLiteral("Clear search"));
        trailing->setAccessibleName(QStringLiteral("Clear search"));
    } else {
        trailing->setSymbol(kPersonSearchSymbol, c.onSurfaceVariant);
        trailing->setToolTip(
            QStringLiteral("Search chats (%1)").arg(chatSearchShortcut().toString(QKeySequence::NativeText)));
        trailing->setAccessibleName(QStringLiteral("Search chats"));
    }
    const QString hint = m_chatSearch ? QStringLiteral("Search chats") : QStringLiteral("Search");
    m_edit->setPlaceholderText(hint);
    m_edit->setAccessibleName(hint);
    update();
}

void BottomSearchField::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    const bool focused = isFieldFocused();
    const bool idle = !focused && m_edit->text().isEmpty();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // The half pixel inset puts the 1 pixel border on whole pixels and keeps it from being cut off
    // at the widget's edge.
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 22, 22);
    if (!idle)
        painter.fillPath(box, withAlpha(c.surface, 0.8));
    painter.setPen(QPen(focused ? c.primary : withAlpha(c.outline, 0.4), 1));
    painter.drawPath(box);
}

void BottomSearchField::mousePressEvent(QMouseEvent *event)
{
    Q_UNUSED(event);
    // Reached by presses on the pill beside the line edit; it makes the whole shape act as the
    // field.
    m_edit->setFocus(Qt::MouseFocusReason);
}

bool BottomSearchField::eventFilter(QObject *watched, QEvent *event)
{
    // Qt has already moved the focus when these events arrive, so refresh reads the new state. The
    // event is not consumed and still reaches the line edit.
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        refresh();
    // Escape clears the search and leaves the field, as its clear button does.
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare Escape counts. Returning true keeps it from the line edit and from anything
        // further up that also reacts to Escape.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            emit clearRequested();
            return true;
        }
        // The chats or messages found are the field's results: Down reaches
        // them, Enter opens the first.
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const bool down = key->key() == Qt::Key_Down;
        // The Enter key of the number pad carries KeypadModifier, so that flag is masked out,
        // while Shift+Enter and the like stay with the edit. The callback gets true for Enter and
        // false for Down; if it answers false, the key is handled as usual.
        if (m_resultsKey && (enter || down) && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
            m_resultsKey(enter))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

BottomOperationBar::BottomOperationBar(BottomBarActions actions, QWidget *parent)
    : QWidget(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("nuvra_chat-operation-bar"));
    // Single shot and restarted on each edit, so one query goes out after a pause in typing, not
    // one per letter.
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(searchDebounceMs);
    // The text is read when the timer fires, so the query is what the field holds then, not what
    // it held at the first letter.
    connect(&m_debounce, &QTimer::timeout, this, [this] { sendQuery(m_search->lineEdit()->text()); });

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("nuvra_chat-operation-bar-content"));
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    m_privacy = new AppActionButton({
        .label = QStringLiteral("Privacy"),
        .icon = kPrivacySymbol,
        .onTap = [this] { showPrivacySheet(); },
        .foregroundColor = barForeground(),
        .transparent = true,
        .showIcon = true,
        .key = QStringLiteral("nuvra_chat-presignin-privacy-button"),
    });
    auto *privacyRow = new QWidget(content);
    privacyRow->setObjectName(QStringLiteral("nuvra_chat-presignin-row"));
    auto *privacyLayout = new QHBoxLayout(privacyRow);
    privacyLayout->setContentsMargins(0, 0, 0, 0);
    privacyLayout->addStretch(1);
    privacyLayout->addWidget(m_privacy);
    privacyLayout->addStretch(1);

    // Created with empty options, like the other buttons below: the refresh at the end of the
    // constructor fills in labels, icons and handlers.
    m_messageFilter = new AppActionButton({});
    m_search = new BottomSearchField;
    connect(m_search, &BottomSearchField::textEdited, this, &BottomOperationBar::onSearchChanged);
    connect(m_search, &BottomSearchField::clearRequested, this, &BottomOperationBar::onSearchClear);
    connect(m_search, &BottomSearchField::chatSearchRequested, this, &BottomOperationBar::activateChatSearch);
    connect(m_search, &BottomSearchField::messageSearchRequested, this, &BottomOperationBar::activateMessageSearch);
    m_search->setResultsKey([this](bool open) {
        // Results are there only once the typed text has reached the
        // controller: it goes at once.
        QLineEdit *edit = m_search->lineEdit();
        // A pending query is sent early and the timer stopped, so that the same text is not sent a
        // second time after the key has moved into the results.
        if (m_debounce.isActive()) {
            m_debounce.stop();
            sendQuery(edit->text());
        }
        if (m_chatSearch)
            return m_actions.chatResultsKey && m_actions.chatResultsKey(open);
        // Blank text has no message results, so the key is left to the line edit. Chat search
        // above has no such test: its callback decides even when the field is empty.
        const QString query = trimWs(edit->text());
        return !query.isEmpty() && m_actions.messageResultsKey && m_actions.messageResultsKey(query, open, edit);
    });
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        // Remembers where the keyboard was before the search. Moves within the search field and
        // from other windows are left out, and so is a focus arriving from nowhere, where old is
        // null; none of these is a place to return to.
        if (now && now == m_search->lineEdit() && old && !m_search->isAncestorOf(old) && old->window() == window())
            m_focusBeforeSearch.rememberControl(old);
    });
    m_more = new AppActionButton({});
    m_divider = new OperationDivider;
    m_aiFilter = new AppActionButton({});
    m_aiUsage = new AppActionButton({});
    m_aiMore = new AppActionButton({});
    QList<QWidget *> children{m_messageFilter, m_search, m_more, m_divider, m_aiFilter, m_aiUsage, m_aiMore};
    if (m_actions.cloudSignInButtons) {
        // The callback is optional and may also return null. refresh therefore tests the pointer
        // again before it shows or hides the buttons.
        m_cloudSignIn = m_actions.cloudSignInButtons(nullptr);
        if (m_cloudSignIn)
            children.append(m_cloudSignIn);
    }
    m_row = new AdaptiveCenterRow(children, 10, Qt::AlignHCenter, 80, content);
    m_row->setObjectName(QStringLiteral("nuvra_chat-bottom-search-row"));
    contentLayout->addWidget(privacyRow);
    contentLayout->addWidget(m_row);

    auto *bar = new OperationBar(content, kRowHeight, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { refresh(); });
    refresh();
}

QString BottomOperationBar::activeSearchQuery() const
{
    // Each mode keeps its own query in the state, so switching modes changes which one the field
    // mirrors.
    return m_chatSearch ? m_state.chatSearchQuery : m_state.messageSearchQuery;
}

void BottomOperationBar::setState(const BottomBarState &state)
{
    // An unchanged state is dropped, which spares rebuilding all button options on repeated
    // notifications.
    if (state == m_state)
        return;
    m_state = state;
    refresh();
}

void BottomOperationBar::setWide(bool wide)
{
    if (wide == m_wide)
        return;
    m_wide = wide;
    refresh();
}

// Derives visibility, labels and handlers of the whole bar from m_state, m_wide and m_chatSearch.
// It can be called at any time after construction, and code that changes one of the three has to
// call it for the change to show.
void BottomOperationBar::refresh()
{
    const bool connected = m_state.isConnected;
    // The button's parent is the row that centres it, so hiding the parent removes the whole line.
    // One of the two rows is visible, never both.
    m_privacy->parentWidget()->setVisible(!connected);
    m_row->setVisible(connected);
    // The options are read back and only the colour is replaced, which keeps the handler set in
    // the constructor. The colour has to be renewed because the theme may have changed.
    AppActionButton::Options privacy = m_privacy->options();
    privacy.foregroundColor = barForeground();
    m_privacy->setOptions(privacy);

    const int side = m_wide ? 80 : 16;
    // The inner row is looked up by object name, so renaming it in the kit would silently leave
    // the margins as they are.
    if (auto *row = m_row->findChild<QWidget *>(QStringLiteral("nuvra_chat-adaptive-center-row")))
        row->layout()->setContentsMargins(side, 0, side, 0);

    const bool filterActive = !m_state.filter.isEmpty();
    m_messageFilter->setOptions(
        filterButtonOptions(filterActive, messageTypeFilterLabel(m_state.filter), m_state.hasSelectedChat,
                            QStringLiteral("nuvra_chat-message-filter-button"), [this] { showMessageFilterSheet(); }));
    m_more->setOptions({
        .label = QStringLiteral("More"),
        .icon = kMoreSymbol,
        .onTap = [this] { showMoreMenu(); },
        .foregroundColor = barForeground(),
        .transparent = true,
        .iconOnly = true,
        .key = QStringLiteral("nuvra_chat-more-menu"),
    });
    const bool signedIn = m_state.cloudSignedIn;
    m_aiFilter->setVisible(signedIn);
    // The usage button needs a sign-in and a wide bar; the other two AI buttons stay in the narrow
    // bar as well.
    m_aiUsage->setVisible(signedIn && m_wide);
    m_aiMore->setVisible(signedIn);
    if (m_cloudSignIn)
        m_cloudSignIn->setVisible(!signedIn);
    const bool aiActive = m_state.aiMode != NuvraChatNavAiMode::all;
    // This filter needs a selected chat and the navigation repository; with one of them absent the
    // button stays visible but disabled.
    m_aiFilter->setOptions(
        filterButtonOptions(aiActive, aiModeLabel(m_state.aiMode), m_state.hasSelectedChat && m_state.hasNavRepository,
                            QStringLiteral("nuvra_chat-ai-chat-filter-button"), [this] { showAiChatFilterSheet(); }));
    m_aiUsage->setOptions({
        .label = QStringLiteral("AI usage"),
        .icon = kUsageSymbol,
        .onTap = [this] { showAiUsageSheet(); },
        .foregroundColor = barForeground(),
        .transparent = true,
        .iconOnly = true,
        .key = QStringLiteral("nuvra_chat-ai-usage-operation"),
    });
    m_aiMore->setOptions({
        .label = QStringLiteral("More"),
        .icon = kMoreSymbol,
        .onTap = [this] { showAiSessionSheet(); },
        .foregroundColor = barForeground(),
        .transparent = true,
        .iconOnly = true,
        .key = QStringLiteral("nuvra_chat-ai-session-more-button"),
    });
    m_search->setChatSearch(m_chatSearch);
    syncFieldText();
    update();
}

// Copies the state's query into the field when the field is not leading. Example: "foo" is sent
// and the user clicks elsewhere while the state still says "". m_sentQuery holds "foo", so the
// field keeps its text; once the state reports "foo", the mark is removed and the field follows
// the state again.
void BottomOperationBar::syncFieldText()
{
    // Never while the user types, nor while what was typed is on its way to
    // the controller (the field may just have lost the keyboard, to a link
    // that dropped or a click elsewhere): the field then leads.
    const QString query = activeSearchQuery();
    if (m_sentQuery == query)
        m_sentQuery.reset();
    if (!m_search->isFieldFocused() && !m_debounce.isActive() && !m_sentQuery && m_search->lineEdit()->text() != query)
        m_search->lineEdit()->setText(query);
}

void BottomOperationBar::sendQuery(const QString &text)
{
    // The mode picks the receiver, so m_chatSearch has to be set before a query is sent.
    const auto &send = m_chatSearch ? m_actions.setChatSearchQuery : m_actions.setMessageSearchQuery;
    if (!send)
        return;
    // Set before the call, because the callback may update the state before it returns, and
    // syncFieldText must then find the mark to remove it. It is stored trimmed, so "foo " matches
    // a state holding "foo". Without a receiver no mark is set, as no answer would ever remove it.
    m_sentQuery = trimWs(text);
    send(text);
}

// Drops a query that is waiting or under way. Without this, the timer could send text after a
// clear, and a leftover mark would keep the field from following the state.
void BottomOperationBar::forgetQuery()
{
    m_debounce.stop();
    m_sentQuery.reset();
}

void BottomOperationBar::onSearchChanged(const QString &text)
{
    Q_UNUSED(text);
    m_debounce.start();
}

void BottomOperationBar::handBackKeyboard()
{
    QLineEdit *edit = m_search->lineEdit();
    // When the focus is already elsewhere it is left there, so clearing a search never pulls the
    // keyboard away from another control.
    if (!edit->hasFocus())
        return;
    // The keyboard goes back where it was before the search began; the
    // field never keeps it, or the next letter would start a search again.
    QWidget *fallback = m_actions.mainField ? m_actions.mainField() : nullptr;
    // If nothing takes the focus, or the field still has it afterwards, the field gives it up on
    // its own.
    if (!m_focusBeforeSearch.giveBack(fallback, true) || edit->hasFocus())
        edit->clearFocus();
}

// Ends the search in the current mode. In chat mode this also returns the field to message search.
// Clearing the text emits no textEdited, so the debounce that forgetQuery stopped does not start
// again.
void BottomOperationBar::onSearchClear()
{
    forgetQuery();
    m_search->lineEdit()->clear();
    handBackKeyboard();
    if (m_chatSearch) {
        m_chatSearch = false;
        refresh();
        if (m_actions.clearChatSearch)
            m_actions.clearChatSearch();
    } else if (m_actions.clearMessageSearch) {
        m_actions.clearMessageSearch();
    }
}

// Ends a message search on request from outside. While chat search is on, the field's text belongs
// to that search, so nothing happens.
void BottomOperationBar::clearMessageSearch()
{
    if (m_chatSearch)
        return;
    forgetQuery();
    m_search->lineEdit()->clear();
    handBackKeyboard();
    if (m_actions.clearMessageSearch)
        m_actions.clearMessageSearch();
}

bool BottomOperationBar::isSearchActive() const
{
    // Chat mode counts as active even with an empty field. The field's own text is tested too,
    // since it may not have reached the state yet.
    return m_chatSearch || !m_state.messageSearchQuery.isEmpty() || !m_search->lineEdit()->text().isEmpty();
}

bool BottomOperationBar::clearActiveSearch()
{
    // The return value tells the caller whether there was a search to end, so that a key press can
    // be passed on when there was none.
    if (!m_state.isConnected || !isSearchActive())
        return false;
    onSearchClear();
    return true;
}

// Switches the field to chat search. The message query is dropped first, because one field cannot
// show both, and the text is replaced before refresh so that hint, symbol and text change
// together.
void BottomOperationBar::activateChatSearch(Qt::FocusReason reason)
{
    forgetQuery();
    if (m_actions.clearMessageSearch)
        m_actions.clearMessageSearch();
    m_chatSearch = true;
    QLineEdit *edit = m_search->lineEdit();
    edit->setText(m_state.chatSearchQuery);
    refresh();
    edit->setFocus(reason);
    // From the shortcut, typing replaces the last query.
    if (reason == Qt::ShortcutFocusReason)
        edit->selectAll();
}

void BottomOperationBar::resumeSearch(const QString &query, bool chatSearch)
{
    // Only the timer needs stopping, since sendQuery overwrites the mark itself. A typed query
    // still waiting would otherwise replace the resumed one.
    m_debounce.stop();
    m_chatSearch = chatSearch;
    // The field shows it before the state says the controller has it.
    sendQuery(query);
    m_search->lineEdit()->setText(query);
    refresh();
}

void BottomOperationBar::activateMessageSearch()
{
    // Message search works on the selected chat, so without a connection or a chat the shortcut
    // does nothing.
    if (!m_state.isConnected || !m_state.hasSelectedChat)
        return;
    // Chat search is left completely, with its pending query and its results, before the field is
    // filled with the message query.
    if (m_chatSearch) {
        forgetQuery();
        m_chatSearch = false;
        if (m_actions.clearChatSearch)
            m_actions.clearChatSearch();
    }
    QLineEdit *edit = m_search->lineEdit();
    edit->setText(m_state.messageSearchQuery);
    refresh();
    edit->setFocus(Qt::ShortcutFocusReason);
    edit->selectAll();
}

void BottomOperationBar::showMessageFilterSheet()
{
    detach(runMessageFilterSheet(this, m_actions.messageFilter), QStringLiteral("message filter sheet"));
}

void BottomOperationBar::showAiChatFilterSheet()
{
    detach(runAiChatFilterSheet(this, m_actions.aiChatFilter), QStringLiteral("AI chat filter sheet"));
}

void BottomOperationBar::showMoreMenu()
{
    // The coroutine takes its callbacks by value and holds the bar through a QPointer, so it can
    // outlive the bar: the pointer goes null and the flow stops at its next test.
    detach(runWhatsAppAccountSheet(this, m_actions.account), QStringLiteral("WhatsApp account sheet"));
}

void BottomOperationBar::showAiSessionSheet()
{
    detach(runAiSessionSheet(this, m_actions.aiSession), QStringLiteral("AI session sheet"));
}

void BottomOperationBar::showAiUsageSheet()
{
    detach(runAiUsage(this, m_actions.aiSession), QStringLiteral("AI usage"));
}

void BottomOperationBar::showPrivacySheet()
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    detach(nuvra_chat::showPrivacySheet(this), QStringLiteral("privacy sheet"));
}

void BottomOperationBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().barColor);
}

} // namespace nuvra_chat
