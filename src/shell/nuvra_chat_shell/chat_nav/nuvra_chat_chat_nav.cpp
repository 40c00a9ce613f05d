/*
 * Shows the chat column and handles its pointer and keyboard input. A new state enters through
 * setState, rebuild turns it into a view with decideChatNav, and the virtual list then asks the
 * delegate methods for keys, heights and widgets of the rows it needs. Row numbers index
 * m_view.entries and hold only until the next rebuild, so the keyboard position and the held order
 * are carried across one as entry keys. Selecting and pinning only call out through m_actions; the
 * column shows their effect once a new ChatNavState comes in.
 */
#include "nuvra_chat_chat_nav.h"

#include "core/nuvra_chat_async.h"
#include "model/nuvra_chat_chat_title.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>

namespace nuvra_chat
{

namespace
{

// createRowWidget picks the widget class by this kind, while bindRowWidget casts by isDivider() of
// the row. Both must agree, or the cast hits the wrong class.
constexpr int kRowKindEntry = 0;
constexpr int kRowKindDivider = 1;
// The strip alone; the gap above it is added wherever a divider row is measured.
constexpr double kDividerHeight = 17;
constexpr char32_t kPushPinSymbol = 0xF10D;
// The overlay result that stands for a press on the button; any other result, or none, counts as a
// refusal.
const QString kTogglePin = QStringLiteral("toggle-pin");

// The thin line between the pinned entries and the others.
class ChatNavDivider : public QWidget
{
public:
    explicit ChatNavDivider(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-pin-divider"));
        // Presses go through to the widget beneath, so the line itself is no click target.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Set by bindRowWidget. The row's height includes this gap, so painting starts below it.
    double gapAbove = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const double stripTop = gapAbove;
        // With a gap of 4, y is 4 + 8.5 = 12.5 and the line fills 12 to 13, one whole pixel row.
        const double y = stripTop + kDividerHeight / 2;
        painter.fillRect(QRectF(12, y - 0.5, width() - 24, 1), appTheme().colors.outlineVariant);
    }
};

// Asks whether to pin or unpin the chat; true when the user chose to.
QCoro::Task<bool> askChatPinAction(QWidget *from, QString title, bool isPinned)
{
    auto *button = new AppActionButton({
        .label = isPinned ? QStringLiteral("Unpin chat") : QStringLiteral("Pin chat"),
        .icon = kPushPinSymbol,
        .showIcon = true,
        .key = QStringLiteral("nuvra_chat-chat-pin-context-action"),
    });
    // Becomes null when the button is destroyed, so a late tap closes nothing.
    QPointer<AppActionButton> guard = button;
    // The handler captures the button it belongs to, so it can only be added after the button
    // exists: the options are read back, extended and set again.
    AppActionButton::Options options = button->options();
    options.onTap = [guard] {
        if (guard)
            OverlayHost::close(guard, kTogglePin);
    };
    button->setOptions(options);
    UnifiedOverlay::Options overlay{
        .title = title,
        .description = isPinned ? QStringLiteral("Pinned chat") : QStringLiteral("Chat"),
        .actions = {button},
        .asDialog = true,
        .key = QStringLiteral("nuvra_chat-chat-pin-dialog"),
    };
    // The coroutine waits here until the overlay ends. The widget in `from` may be gone by then
    // and is not touched afterwards.
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(overlay));
    co_return result && result->toString() == kTogglePin;
}

// The parameters are taken by value because they live on in the coroutine while the dialog is
// open; references could dangle by the time the user answers.
QCoro::Task<> runPinDialog(QPointer<ChatNav> nav, QString title, bool isPinned, QString target,
                           std::function<void(const QString &)> toggle)
{
    if (!nav)
        co_return;
    const bool toggled = co_await askChatPinAction(nav, title, isPinned);
    // The column may have been destroyed during the wait, so the pointer is checked a second time.
    // The toggle may be an empty function.
    if (toggled && nav && toggle)
        toggle(target);
}

} // namespace

ChatNav::ChatNav(ChatNavActions actions, QWidget *parent) : QWidget(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("nuvra_chat-chat-nav-list"));
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Chats"));
    // Made before the status row, which takes the painter's pointer. The callback tests both
    // widgets because they are still null at this point.
    m_avatars = std::make_unique<ContactAvatarPainter>(m_actions.avatarURLForJid, [this] {
        if (m_list)
            m_list->viewport()->update();
        if (m_status)
            m_status->update();
    });
    m_avatars->setReferenceResolver(m_actions.avatarReferences);

    m_list = new NuvraChatCenteredReverseList(this);
    // The focus stays on the column, whose keyPressEvent moves through the entries; the list must
    // not take it away.
    m_list->setFocusPolicy(Qt::NoFocus);
    // Neither the list nor its viewport fills its background, so the bar colour painted by
    // paintEvent shows through.
    m_list->setAutoFillBackground(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setDelegate(this);
    m_list->setOnEndReached([this] {
        if (m_actions.prefetchMoreChats)
            m_actions.prefetchMoreChats();
    });
    m_list->hide();

    m_status = new ChatNavRowWidget(m_avatars.get(), this);
    m_status->hide();

    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        // Styles and colours of every row follow the theme.
        ++m_generation;
        // No real width equals -1, so the next estimate measures its sample row anew with the new
        // styles.
        m_estimateWidth = -1;
        // The values go but the size stays, because chatItemAt indexes the cache by row.
        m_itemCache.assign(m_itemCache.size(), std::nullopt);
        m_list->reloadRows();
        update();
    });
}

ChatNav::~ChatNav()
{
    // The list is a child widget and is deleted by the QWidget base, after this class's members
    // are gone. Without the reset it could still call a delegate that no longer exists.
    m_list->setDelegate(nullptr);
}

void ChatNav::setState(const ChatNavState &state)
{
    // The flag lets the first state through even when it equals a default-constructed one.
    if (m_hasState && state == m_state)
        return;
    m_state = state;
    m_hasState = true;
    rebuild();
}

// The keyboard's key is read before m_view is replaced, since m_keyboardIndex is a row of the old
// view. If the keyboard is on row 2 and a new message moves that chat to row 0, the lookup by key
// sets the index to 0; if the chat is no longer listed, the index becomes empty.
void ChatNav::rebuild()
{
    ++m_rebuilds;
    ++m_generation;
    // The keyboard stays on its chat when the list is sorted anew (a
    // message came in), not on the place that chat had.
    const QString keyboardKey =
        m_keyboardIndex && *m_keyboardIndex < rowCount() ? rowKey(*m_keyboardIndex) : m_keyboardEntryToFind;
    // New messages re-sort the chats; under the pointer the entries stay
    // where they are, so a click opens the chat the user aimed at (a click
    // on the open chat closes it). A chat that is new to the list joins at
    // the far end until the pointer leaves.
    const bool hold = m_heldOrder && m_heldSearch == m_state.chatSearchQuery;
    m_view = decideChatNav(m_state, hold ? *m_heldOrder : QStringList());
    // The held order is taken again from the new view, so chats that joined or left are part of it
    // at the next rebuild. After a changed search this starts holding the order of the new
    // results.
    if (m_heldOrder) {
        m_heldOrder = chatNavEntryKeys(m_view);
        m_heldSearch = m_state.chatSearchQuery;
    }
    const qsizetype sourceRows = m_state.chats ? m_state.chats->size() : 0;
    // Cached items belong to the old entries, and the size has to match the new ones before the
    // list asks for a row.
    m_itemCache.assign(size_t(m_view.entries.size()), std::nullopt);
    m_keyboardIndex = rowOfKey(keyboardKey);
    // True only in the rebuild that first lists the awaited entry, so the list scrolls to it once
    // and later rebuilds leave the scroll position alone.
    const bool foundEntryToFind = m_keyboardIndex && !m_keyboardEntryToFind.isEmpty();
    if (foundEntryToFind)
        m_keyboardEntryToFind.clear();

    switch (m_view.kind) {
    case ChatNavView::Kind::Nothing:
        m_list->hide();
        m_status->hide();
        break;
    case ChatNavView::Kind::Status:
        m_list->hide();
        m_status->setEntry(m_view.status, true, 0);
        m_status->show();
        break;
    case ChatNavView::Kind::List:
        m_status->hide();
        m_list->show();
        // The last argument reports growth of the chats behind the entries. If they go from 50 to
        // 80 while the folded entries stay at 30, it is still true. m_sourceRows must therefore be
        // updated only after this call.
        m_list->setRows(int(m_view.entries.size()), m_view.selectedIndex, sourceRows > m_sourceRows);
        if (foundEntryToFind)
            m_list->scrollToRow(*m_keyboardIndex, NuvraChatVirtualList::RowPlacement::Centered);
        break;
    }
    m_sourceRows = sourceRows;
    // The handler ignores its event, so null will do. It is called because the status row may have
    // just appeared or changed its height without any resize of the column.
    resizeEvent(nullptr);

    if (m_view.correctSourceIds && m_actions.applySelectedChatSourceIds) {
        // After the current pass, never while the column is being built; a
        // rebuild in between posts its own correction.
        const quint64 generation = m_generation;
        // Copied because m_view may be replaced before the timer fires. With `this` as the context
        // object, the call is dropped if the column is destroyed first.
        const QStringList ids = m_view.selectedEntrySourceIds;
        QTimer::singleShot(0, this, [this, generation, ids] {
            if (generation == m_generation)
                m_actions.applySelectedChatSourceIds(ids);
        });
    }
    // rowRevision knows nothing of the keyboard, so the live rows get their marks here and not
    // through a new binding.
    updateKeyboardMarks();
    update();
}

void ChatNav::resizeEvent(QResizeEvent *)
{
    m_list->setGeometry(rect());
    if (m_status->isVisible()) {
        const int h = qCeil(layoutChatNavRow(m_view.status, width()).height);
        // Centres the row: in a column 600 high, a row of 61 starts at 269, the half pixel being
        // cut off.
        m_status->setGeometry(0, (height() - h) / 2, width(), h);
    }
}

void ChatNav::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().barColor);
}

int ChatNav::rowCount() const
{
    return int(m_view.entries.size());
}

QString ChatNav::rowKey(int row) const
{
    const ChatNavListEntry &entry = m_view.entries.at(row);
    // A fixed key; the leading control character sets it apart from fold keys of printable text.
    if (entry.isDivider())
        return QStringLiteral("\x01pin-divider");
    return m_view.items.at(entry.itemIndex).key;
}

// Builds the item on first use and keeps it. The row must not be a divider, and the reference
// holds only until a rebuild or a theme change empties the cache.
const ChatItem &ChatNav::chatItemAt(int row) const
{
    std::optional<ChatItem> &cached = m_itemCache[size_t(row)];
    if (!cached) {
        static const QHash<QString, qint64> noCounts;
        const ChatNavListEntry &entry = m_view.entries.at(row);
        cached = ChatItem::fromFolded(m_view.items.at(entry.itemIndex),
                                      m_state.unreadCounts ? *m_state.unreadCounts : noCounts);
    }
    return *cached;
}

double ChatNav::gapAbove(int row) const
{
    // The list grows upwards: the spacing to the next entry lies above.
    return row + 1 < rowCount() ? chat_nav::itemSpacing : 0;
}

bool ChatNav::isSelectedEntry(int row) const
{
    const ChatNavListEntry &entry = m_view.entries.at(row);
    return !entry.isDivider() && entryHoldsChat(m_view.items.at(entry.itemIndex), m_state.selectedChatId);
}

// A chat row hashes what it shows, so unchanged content keeps its revision across rebuilds, and
// anything newly drawn in a row has to be added here. The gap belongs to it because a row that
// stops being the top one grows by the spacing. A divider mixes in the generation and changes with
// each rebuild and theme change.
quint64 ChatNav::rowRevision(int row) const
{
    if (m_view.entries.at(row).isDivider())
        return qHash(gapAbove(row)) ^ m_generation;
    const ChatItem &item = chatItemAt(row);
    size_t seed = qHashMulti(0, item.title, item.timeLabel, item.avatarURL, item.jid, item.initials);
    seed = qHashMulti(seed, item.unreadCount, item.markedUnread, item.isGroup, item.isBusiness, isSelectedEntry(row),
                      gapAbove(row));
    return seed;
}

int ChatNav::estimatedRowHeight(int row, int width) const
{
    Q_UNUSED(width);
    if (m_view.entries.at(row).isDivider())
        return int(kDividerHeight + gapAbove(row));
    // Most titles take one line: an entry of that kind is the guess.
    if (m_estimateWidth != width) {
        // The sample is laid out once per width and shared by all chat rows. The guess never calls
        // chatItemAt, so rows far from view need no item built.
        ChatItem typical;
        typical.title = QStringLiteral("Ag");
        typical.timeLabel = QStringLiteral("00:00");
        m_estimate = qCeil(layoutChatNavRow(typical, width).height);
        m_estimateWidth = width;
    }
    return int(m_estimate + gapAbove(row));
}

int ChatNav::rowHeight(int row, int width)
{
    if (m_view.entries.at(row).isDivider())
        return qCeil(kDividerHeight + gapAbove(row));
    // Rounded up so that no fraction is cut off: 60.2 plus a gap of 4 gives 65.
    return qCeil(layoutChatNavRow(chatItemAt(row), width).height + gapAbove(row));
}

int ChatNav::rowKind(int row) const
{
    return m_view.entries.at(row).isDivider() ? kRowKindDivider : kRowKindEntry;
}

QWidget *ChatNav::createRowWidget(int kind, QWidget *parent)
{
    if (kind == kRowKindDivider)
        return new ChatNavDivider(parent);
    return new ChatNavRowWidget(m_avatars.get(), parent);
}

void ChatNav::bindRowWidget(QWidget *widget, int row, int width)
{
    Q_UNUSED(width);
    if (m_view.entries.at(row).isDivider()) {
        static_cast<ChatNavDivider *>(widget)->gapAbove = gapAbove(row);
        widget->update();
        return;
    }
    auto *rowWidget = static_cast<ChatNavRowWidget *>(widget);
    rowWidget->setEntry(chatItemAt(row), isSelectedEntry(row), gapAbove(row));
    rowWidget->setKeyboardCurrent(m_focusMark.shows(this) && m_keyboardIndex == row);
    // The handlers capture the row number of this binding, so a widget reused for another row has
    // to be bound again to act on that one.
    rowWidget->setOnTap([this, row] {
        // A click shows no keyboard mark; the arrow keys bring it back.
        m_focusMark.pointerUsed();
        activateEntry(row);
        // Comes after activateEntry, which moves the keyboard to the tapped row.
        updateKeyboardMarks();
    });
    rowWidget->setOnLongPress([this, row] { longPressEntry(row); });
}

// Gives nullptr for a divider before the cast, since its widget is of another class, and also for
// an index out of range or a view that is no list.
ChatNavRowWidget *ChatNav::rowForEntry(int entryIndex) const
{
    if (m_view.kind != ChatNavView::Kind::List || entryIndex < 0 || entryIndex >= rowCount() ||
        m_view.entries.at(entryIndex).isDivider())
        return nullptr;
    return static_cast<ChatNavRowWidget *>(m_list->rowWidget(entryIndex));
}

// Among equal titles the lowest row counts. If that row has no live widget the answer is nullptr,
// even when a later one with the same title has.
ChatNavRowWidget *ChatNav::rowForTitle(const QString &title) const
{
    for (int row = 0; row < rowCount(); ++row) {
        const ChatNavListEntry &entry = m_view.entries.at(row);
        if (!entry.isDivider() && m_view.items.at(entry.itemIndex).title == title)
            return rowForEntry(row);
    }
    return nullptr;
}

void ChatNav::activateEntry(int entryIndex)
{
    selectEntry(entryIndex, true);
}

void ChatNav::openEntry(int entryIndex)
{
    selectEntry(entryIndex, false);
}

// On the selected entry a tap calls selectChat without a chat and Enter calls enterOpenChat. On
// another entry both call selectChat with the fold's primary chat and the ids of the whole fold.
void ChatNav::selectEntry(int entryIndex, bool tap)
{
    if (entryIndex < 0 || entryIndex >= rowCount() || m_view.entries.at(entryIndex).isDivider())
        return;
    const FoldedChatItem &item = m_view.items.at(m_view.entries.at(entryIndex).itemIndex);
    // The arrow keys go on from the entry last tapped or opened.
    m_keyboardIndex = entryIndex;
    // A tap on the selected entry clears the selection; Enter only opens,
    // and on the open chat hands on to it.
    if (entryHoldsChat(item, m_state.selectedChatId)) {
        if (tap && m_actions.selectChat)
            m_actions.selectChat(std::nullopt, chatIdsOf(item));
        else if (!tap && m_actions.enterOpenChat)
            m_actions.enterOpenChat();
        return;
    }
    if (m_actions.selectChat)
        m_actions.selectChat(item.primaryChat, chatIdsOf(item));
}

// Row 0 is at the bottom, so this is the lowest chat in the column.
std::optional<int> ChatNav::firstEntry() const
{
    if (m_view.kind != ChatNavView::Kind::List)
        return std::nullopt;
    for (int row = 0; row < rowCount(); ++row) {
        if (!m_view.entries.at(row).isDivider())
            return row;
    }
    return std::nullopt;
}

bool ChatNav::takeKeyboardAtFirstEntry()
{
    const std::optional<int> first = firstEntry();
    if (!first)
        return false;
    takeKeyboardAtRow(*first);
    return true;
}

QString ChatNav::keyboardEntryKey() const
{
    return m_keyboardIndex && *m_keyboardIndex < rowCount() ? rowKey(*m_keyboardIndex) : QString();
}

std::optional<int> ChatNav::rowOfKey(const QString &key) const
{
    // An empty key ends the loop before its first pass. rebuild relies on this: with no keyboard
    // row and no awaited entry, the index stays empty.
    for (int row = 0; !key.isEmpty() && row < rowCount(); ++row) {
        if (rowKey(row) == key)
            return row;
    }
    return std::nullopt;
}

void ChatNav::takeKeyboardAtEntry(const QString &entryKey)
{
    if (const std::optional<int> row = rowOfKey(entryKey)) {
        takeKeyboardAtRow(*row);
        return;
    }
    // Not listed yet (the chats are still loading): found by the rebuild
    // that lists it.
    m_keyboardEntryToFind = entryKey;
    // rebuild prefers the key of a current keyboard row to the awaited one, so the old row is let
    // go.
    m_keyboardIndex.reset();
    setFocus(Qt::TabFocusReason);
    m_focusMark.keyUsed();
}

void ChatNav::takeKeyboardAtRow(int row)
{
    m_keyboardEntryToFind.clear();
    // Set before setFocus, because focusInEvent would otherwise choose the selected or the first
    // row by itself.
    m_keyboardIndex = row;
    setFocus(Qt::TabFocusReason);
    // setFocus sends no focus event when the column already has the focus, so the key use is noted
    // here as well.
    m_focusMark.keyUsed();
    m_list->scrollToRow(row, NuvraChatVirtualList::RowPlacement::Centered);
    // Marks reach live rows only, and the target may become live only through the scrolling above.
    updateKeyboardMarks();
}

bool ChatNav::openFirstEntry()
{
    const std::optional<int> first = firstEntry();
    if (!first)
        return false;
    openEntry(*first);
    return true;
}

std::optional<int> ChatNav::lastEntry() const
{
    if (m_view.kind != ChatNavView::Kind::List)
        return std::nullopt;
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (!m_view.entries.at(row).isDivider())
            return row;
    }
    return std::nullopt;
}

void ChatNav::longPressEntry(int entryIndex)
{
    if (!m_state.canPin || entryIndex < 0 || entryIndex >= rowCount() || m_view.entries.at(entryIndex).isDivider())
        return;
    const FoldedChatItem &item = m_view.items.at(m_view.entries.at(entryIndex).itemIndex);
    static const QStringList noIds;
    const QStringList &ownJids = m_state.ownJIDs ? *m_state.ownJIDs : noIds;
    // The own chat is always first and cannot be unpinned.
    if (detail::isSelfChat(item.primaryChat, ownJids))
        return;
    static const NuvraChatContactsByJid noContacts;
    const QString title = resolveNuvraChatChatTitle(
        item.primaryChat, m_state.contactsByJID ? *m_state.contactsByJID : noContacts, ownJids);
    // Title, pin state and target id are worked out now, as `item` points into m_view and a
    // rebuild may replace that while the dialog is open.
    detach(runPinDialog(this, title, item.pinRank.has_value(), pinTargetChatIdForItem(item, m_state.pinnedChatRanks),
                        m_actions.toggleChatPin),
           QStringLiteral("chat pin dialog"));
}

void ChatNav::moveKeyboard(int delta)
{
    const int count = rowCount();
    if (m_view.kind != ChatNavView::Kind::List || count == 0)
        return;
    // Starts at the keyboard's row, else the selected one, else just outside the list: of five
    // rows, Up then lands on row 0 and Down on row 4. The loop steps over a divider, so with one
    // at row 2, Up from row 1 gives row 3. Past either end nothing moves; there is no wrapping.
    int index = m_keyboardIndex.value_or(m_view.selectedIndex.value_or(delta > 0 ? -1 : count));
    do {
        index += delta;
    } while (index >= 0 && index < count && m_view.entries.at(index).isDivider());
    if (index < 0 || index >= count)
        return;
    takeKeyboardAtRow(index);
}

void ChatNav::updateKeyboardMarks()
{
    for (const int row : m_list->liveRows()) {
        // An empty index equals no row, so without a keyboard position every mark is cleared.
        if (auto *widget = rowForEntry(row))
            widget->setKeyboardCurrent(m_focusMark.shows(this) && m_keyboardIndex == row);
    }
}

void ChatNav::keyPressEvent(QKeyEvent *event)
{
    // Entry 0 sits at the bottom: Up goes to higher entries.
    switch (event->key()) {
    case Qt::Key_Up:
        moveKeyboard(+1);
        return;
    case Qt::Key_Down:
        moveKeyboard(-1);
        return;
    // The list grows upwards from entry 0: Home goes to the top entry, End
    // to the bottom one.
    case Qt::Key_Home:
    case Qt::Key_End:
        if (const auto row = event->key() == Qt::Key_Home ? lastEntry() : firstEntry())
            takeKeyboardAtRow(*row);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (m_keyboardIndex)
            openEntry(*m_keyboardIndex);
        return;
    case Qt::Key_Menu:
        if (m_keyboardIndex)
            longPressEntry(*m_keyboardIndex);
        return;
    case Qt::Key_F10:
        // F10 without Shift falls through to the base class, which leaves the event to the parent
        // widget.
        if ((event->modifiers() & Qt::ShiftModifier) && m_keyboardIndex) {
            longPressEntry(*m_keyboardIndex);
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void ChatNav::focusInEvent(QFocusEvent *event)
{
    // Arriving focus needs a row to act on: the selected entry, or row 0 when there is none or the
    // index names a divider.
    if (!m_keyboardIndex && m_view.kind == ChatNavView::Kind::List && rowCount() > 0) {
        m_keyboardIndex = m_view.selectedIndex.value_or(0);
        if (m_view.entries.at(*m_keyboardIndex).isDivider())
            m_keyboardIndex = 0;
    }
    m_focusMark.focusIn(event->reason());
    // The row the keyboard is on comes into sight, so the focus never rests
    // where nobody sees it.
    if (m_focusMark.shows(this) && m_keyboardIndex) {
        const QRect shown = m_list->rowGeometry(*m_keyboardIndex);
        // An empty rectangle counts as out of sight, and so does a row that is only partly within
        // the viewport.
        if (shown.isEmpty() || !m_list->viewport()->rect().contains(shown))
            m_list->scrollToRow(*m_keyboardIndex, NuvraChatVirtualList::RowPlacement::Centered);
    }
    updateKeyboardMarks();
    QWidget::focusInEvent(event);
}

void ChatNav::enterEvent(QEnterEvent *event)
{
    // The order is taken from the view on screen, so entering the column moves nothing.
    m_heldOrder = chatNavEntryKeys(m_view);
    m_heldSearch = m_state.chatSearchQuery;
    QWidget::enterEvent(event);
}

void ChatNav::leaveEvent(QEvent *event)
{
    releaseHeldOrder();
    QWidget::leaveEvent(event);
}

void ChatNav::hideEvent(QHideEvent *event)
{
    // Let go on the next turn, never inside the hiding: a list hidden with
    // its window being destroyed must not build rows under it.
    if (m_heldOrder)
        QTimer::singleShot(0, this, [this] {
            // The column may be visible again by the time this runs; then the order stays held.
            if (!isVisible())
                releaseHeldOrder();
        });
    QWidget::hideEvent(event);
}

void ChatNav::releaseHeldOrder()
{
    if (!m_heldOrder)
        return;
    const QStringList held = *m_heldOrder;
    // Reset before rebuild, which would otherwise apply the held order once more.
    m_heldOrder.reset();
    // A trial view without the held order shows whether anything moved: held A, B, C against a
    // fresh C, A, B rebuilds, while equal keys spare the work.
    if (m_hasState && chatNavEntryKeys(decideChatNav(m_state)) != held)
        rebuild();
}

void ChatNav::focusOutEvent(QFocusEvent *event)
{
    // The keyboard put elsewhere before the entry it came back for was
    // listed: the entry is no longer looked for. A window in the background
    // keeps it.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        m_keyboardEntryToFind.clear();
    // m_keyboardIndex is kept, so focus that comes back resumes on the same row.
    m_focusMark.focusOut(event->reason());
    updateKeyboardMarks();
    QWidget::focusOutEvent(event);
}

} // namespace nuvra_chat
