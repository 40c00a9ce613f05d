/*
 * Shows a conversation as a virtual list of message rows and acts as that list's delegate. A new
 * scope is turned into row entries and a reaction index; each row's inputs are then gathered from
 * these and the view state (open details, hover, marks, cursor), hashed into a revision and laid
 * out through a cache. View changes end in a reload, and the revision decides which layouts are
 * made anew. Row widgets report clicks and hovering through one shared set of handlers, which work
 * through the services given at construction. Older messages are asked for as the top comes near.
 */
#include "nuvra_chat_message_timeline_list.h"

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_reaction_details.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace nuvra_chat
{

namespace
{

// Older messages are asked for while the oldest loaded row is this close.
constexpr int kPrefetchDistance = 1200;

// Own ids are compared as sets, so the same ids in another order, or repeated, do not cause a
// rebuild.
QSet<QString> asSet(const QStringList &list)
{
    return QSet<QString>(list.cbegin(), list.cend());
}

} // namespace

// Wires the handlers first and makes the list last, since the list asks this object for its rows
// and the row widgets keep a pointer to the handlers.
MessageTimelineList::MessageTimelineList(MessageTimelineServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_theme(TimelineTheme::current())
{
    m_handlers.toggleDetails = [this](const QString &key) { toggleMessageDetails(key); };
    m_handlers.toggleReplyPreview = [this](const QString &rowKey) {
        // remove() tells whether the key was there: an open preview closes, a closed one is added
        // and opens.
        if (!m_expandedReplies.remove(rowKey))
            m_expandedReplies.insert(rowKey);
        reload();
    };
    m_handlers.reply = [this](const MessageRowLayout &row) { replyTo(row); };
    m_handlers.copy = [this](const MessageRowLayout &row) { copyMessage(row); };
    // Notices, links and reaction details are called without a test for an empty callback, so each
    // one the caller left out gets its default here.
    fillDefaultServices();
    m_handlers.openLink = [this](const QUrl &url) { detach(openLinkSaying(url), QStringLiteral("Opening a link")); };
    m_handlers.openLocation = [this](const MessageLocation &location) {
        detach(openLocationSaying(location), QStringLiteral("Opening a place"));
    };
    m_handlers.showReactions = [this](const MessageRowLayout &row) {
        if (!row.reactionItems.isEmpty())
            m_services.showReactionDetails(row.reactionItems);
    };
    // Rows may report in either order when the pointer crosses from A to B. If B's entry comes
    // before A's exit, the exit finds B as the hovered key and returns, so B keeps its mark and no
    // reload is spent.
    m_handlers.hover = [this](const QString &rowKey, bool inside) {
        // The expand mark shows on the message under the pointer.
        if (inside)
            m_hoveredKey = rowKey;
        else if (m_hoveredKey == rowKey)
            m_hoveredKey.reset();
        else
            return;
        reload();
    };
    // A picture can arrive while there is no list: this painter is made before it, and the
    // destructor clears the pointer. Hence the test before repainting.
    m_avatars = std::make_unique<ContactAvatarPainter>(m_services.avatarUrlForJid, [this] {
        if (m_list)
            m_list->viewport()->update();
    });
    m_avatars->setReferenceResolver(m_services.avatarReferences);
    m_handlers.paintAvatar = m_services.paintAvatar;
    if (!m_handlers.paintAvatar) {
        m_handlers.paintAvatar = [this](QPainter &painter, const QRectF &rect, const MessageRowLayout &row) {
            m_avatars->paint(painter, rect, {row.avatarTitle, QString(), row.avatarUrl, row.avatarJid, false});
        };
    }

    m_list = new NuvraChatVirtualList(this);
    m_list->setObjectName(QStringLiteral("nuvra_chat-message-timeline-list"));
    m_list->setStartEdge(NuvraChatVirtualList::StartEdge::Bottom);
    m_list->setContentMargins(QMargins(12, 12, 12, 12));
    m_list->setCacheExtent(900);
    m_list->setDelegate(this);
    m_list->viewport()->setAutoFillBackground(false);
    // The keyboard's ring is on the cursor's message; the list rings itself
    // only when it has no message to mark.
    m_list->setFocusRingWhen([this] { return !showsCursor(); });
    // Focus and key events of the list pass through eventFilter(), which drives the keyboard
    // cursor.
    m_list->installEventFilter(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    // The cursor's ring is placed by hand over its row, so it has to be placed again whenever the
    // content scrolls.
    connect(m_list, &NuvraChatVirtualList::offsetChanged, this, [this] {
        maybePrefetchOlder();
        placeCursorRing();
    });
}

MessageTimelineList::~MessageTimelineList()
{
    // The list asks its delegate (this object) while it goes; it goes first,
    // with nothing of this object watching its focus as it goes.
    m_list->removeEventFilter(this);
    m_list->setFocusRingWhen({});
    delete m_list;
    m_list = nullptr;
}

// An address the opener refuses is said by the opener; one it may hand on
// that nothing opens is said here, as a file's is.
QCoro::Task<> MessageTimelineList::openLinkSaying(QUrl url)
{
    // The list may be destroyed while the opener is at work. The guard is tested after the wait
    // and before notify(), which uses this object.
    const QPointer<MessageTimelineList> self(this);
    auto task = m_services.openUrl(url, UrlOpener::Purpose::Link);
    if (!co_await std::move(task) && self && UrlOpener::shared().canOpen(url))
        notify(TimelineNotice::Warning, QStringLiteral("No program on this computer opens this link"));
}

QCoro::Task<> MessageTimelineList::openLocationSaying(MessageLocation location)
{
    const QPointer<MessageTimelineList> self(this);
    // The flag is shared with the callback, which may be called for more than one address. It only
    // ever goes from false to true, so a single refused address is enough to keep the second
    // notice away.
    const auto refused = std::make_shared<bool>(false);
    auto task = openLocation(std::move(location), [refused, open = m_services.openUrl](const QUrl &url) {
        *refused = *refused || !UrlOpener::shared().canOpen(url, UrlOpener::Purpose::Location);
        return open(url, UrlOpener::Purpose::Location);
    });
    if (!co_await std::move(task) && self && !*refused)
        notify(TimelineNotice::Warning, QStringLiteral("No program on this computer opens this place"));
}

void MessageTimelineList::fillDefaultServices()
{
    if (!m_services.showNotice) {
        m_services.showNotice = [](TimelineNotice kind, const QString &text) {
            switch (kind) {
            case TimelineNotice::Info:
                AppSnackBars::showInfo(text);
                break;
            case TimelineNotice::Success:
                AppSnackBars::showSuccess(text);
                break;
            case TimelineNotice::Warning:
                AppSnackBars::showWarning(text);
                break;
            case TimelineNotice::Error:
                AppSnackBars::showError(text);
                break;
            }
        };
    }
    if (!m_services.openUrl) {
        m_services.openUrl = [](const QUrl &url, UrlOpener::Purpose purpose) {
            return UrlOpener::shared().open(url, purpose);
        };
    }
    if (!m_services.showReactionDetails)
        m_services.showReactionDetails = [this](const QList<ReactionDetailItem> &items) { showReactionDialog(items); };
}

// The painter needs a widget to repaint before the list that uses it exists, so it gets an empty
// shared pointer that is filled once the list is made. The list's paint callback owns the painter,
// and the guarded pointer turns a picture that arrives after the dialog closed into a no-op.
void MessageTimelineList::showReactionDialog(const QList<ReactionDetailItem> &items)
{
    const QWidget *top = window();
    const int maxHeight = reactionDetailsMaxListHeight(top->height(), 0, int(OperationBar::actionButtonsBottomInset()));
    // The dialog's pictures load for as long as it is open; a reactor is
    // shown by the address the reaction carries, never looked up by id.
    auto repaintTarget = std::make_shared<QPointer<QWidget>>();
    auto avatars = std::make_shared<ContactAvatarPainter>(nullptr, [repaintTarget] {
        if (*repaintTarget)
            (*repaintTarget)->update();
    });
    auto *list = new ReactionDetailsList(
        items, m_theme, maxHeight, [avatars](QPainter &painter, const QRectF &rect, const ReactionDetailItem &item) {
            avatars->paint(painter, rect, {item.title, QString(), item.avatarUrl, QString(), false});
        });
    *repaintTarget = list->viewport();
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Reactions");
    options.content = list;
    options.asDialog = true;
    options.key = QStringLiteral("nuvra_chat-reaction-details");
    UnifiedOverlay::present(this, options);
}

void MessageTimelineList::setTheme(const TimelineTheme &theme)
{
    m_theme = theme;
    // The theme is not among a row's inputs, so the raised generation is what makes the cached
    // layouts stale.
    ++m_generation;
    reload();
}

// Takes the scope in every case, but rebuilds and reloads only when it differs from the last one.
void MessageTimelineList::setScope(const ChatMessagesScope &scope)
{
    const qsizetype before = m_scope.messages().size();
    const bool scopeChanged = scope.differsFrom(m_scope);
    m_scope = scope;
    if (!scopeChanged)
        return;
    // Titles, own ids and mentions may all read differently now.
    ++m_generation;
    rebuildRows();
    reload();
    // More messages than before may still leave the top close, so the question is put again. It
    // waits for the event loop, after this update is done, and the flag folds several updates in
    // one turn into one check.
    if (m_scope.messages().size() > before && !m_prefetchScheduled) {
        m_prefetchScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_prefetchScheduled = false;
            maybePrefetchOlder();
        });
    }
}

void MessageTimelineList::setShowTimeToggleHint(bool show)
{
    if (show == m_showHint)
        return;
    m_showHint = show;
    reload();
}

// No set and an empty set both mark nothing, yet they count as different values, so going from one
// to the other reloads.
void MessageTimelineList::setMarkedRows(const std::optional<QSet<QString>> &detailsKeys)
{
    if (detailsKeys == m_marked)
        return;
    m_marked = detailsKeys;
    reload();
}

// Derives the rows anew only when the list or the own ids changed. m_visible points into the
// message list, so m_derivedFrom must keep holding the list those pointers came from. A null list
// never takes the early return: it leaves the rows, the reactions and the visible messages empty.
void MessageTimelineList::rebuildRows()
{
    const NuvraChatMessagesPtr &messages = m_scope.messageList();
    if (messages == m_derivedFrom && asSet(m_scope.ownJids()) == asSet(m_derivedOwnJids) && messages)
        return;
    m_derivedFrom = messages;
    m_derivedOwnJids = m_scope.ownJids();
    m_visible.clear();
    m_reactions.clear();
    m_rows.clear();
    if (messages) {
        // Reading every reaction's media takes as long as all the rows do;
        // both only read the shared list, so they run side by side.
        QFuture<ReactionIndex> reactions = QtConcurrent::run([messages] { return reactionEventsByTarget(*messages); });
        m_visible.reserve(messages->size());
        for (const NuvraChatMessage &message : *messages) {
            // A reaction gets no row of its own; it reaches its target's row through the reaction
            // index.
            if (!isMessageType(message, QLatin1StringView("reaction")))
                m_visible.append(&message);
        }
        m_rows = messageTimelineRowEntries(m_visible, m_derivedOwnJids);
        // Waits here until the other thread is done, so nothing reads a half-filled index.
        m_reactions = reactions.result();
    }
    // The open details belong to a message; when it is gone, so are they.
    if (m_expanded) {
        bool found = false;
        for (const NuvraChatMessage *message : std::as_const(m_visible)) {
            if (messageDetailsKey(*message) == *m_expanded) {
                found = true;
                break;
            }
        }
        if (!found)
            m_expanded.reset();
    }
}

void MessageTimelineList::reload()
{
    m_list->reloadRows();
}

// A check made while the list was hidden returned at once; showing it makes up for that.
void MessageTimelineList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    maybePrefetchOlder();
}

// Offset 0 is the newest end, and maxOffset() the oldest. With a maximum of 5000, offset 3900
// leaves 1100 and asks for more, while 3000 leaves 2000 and does not. Content that scrolls by no
// more than the distance asks wherever it stands.
void MessageTimelineList::maybePrefetchOlder()
{
    if (!isVisible() || !m_services.hasMoreMessages || !m_services.hasMoreMessages())
        return;
    const int extent = m_list->maxOffset();
    if (extent <= kPrefetchDistance || extent - m_list->offset() <= kPrefetchDistance) {
        if (m_services.prefetchOlderMessages)
            m_services.prefetchOlderMessages();
    }
}

// One message at most has its details open: opening another replaces the key, and the same key
// again closes it. Both directions are recorded.
void MessageTimelineList::toggleMessageDetails(const QString &detailsKey)
{
    if (m_services.recordMessageTimeToggle)
        m_services.recordMessageTimeToggle();
    if (m_expanded == detailsKey)
        m_expanded.reset();
    else
        m_expanded = detailsKey;
    reload();
}

void MessageTimelineList::collapseMessageDetails()
{
    if (!m_expanded)
        return;
    m_expanded.reset();
    reload();
}

void MessageTimelineList::notify(TimelineNotice kind, const QString &text) const
{
    m_services.showNotice(kind, text);
}

// The reference is filled from the message before the details collapse, because the reload may
// give the row a new layout.
void MessageTimelineList::replyTo(const MessageRowLayout &row)
{
    const NuvraChatMessage &message = *row.message;
    NuvraChatReplyReference reference;
    reference.chatId = message.chatId;
    reference.messageId = message.id;
    reference.senderJid = message.senderJid;
    reference.senderDisplayName = m_scope.senderTitleOf(message);
    reference.type = message.normalizedType();
    reference.text = detail::messageBody(message);
    if (m_services.setReplyTo)
        m_services.setReplyTo(reference);
    collapseMessageDetails();
    notify(TimelineNotice::Info, QStringLiteral("Replying"));
}

void MessageTimelineList::copyMessage(const MessageRowLayout &row)
{
    // Read before collapsing, as the reload may replace the layout this row refers to.
    const QString text = detail::messageCopyText(*row.message);
    collapseMessageDetails();
    if (text.isEmpty()) {
        notify(TimelineNotice::Error, QStringLiteral("Nothing to copy"));
        return;
    }
    QGuiApplication::clipboard()->setText(text);
    notify(TimelineNotice::Success, QStringLiteral("Copied"));
}

// A row can stand for several grouped messages, so the key of any of them leads to the row that
// shows it. Nothing is returned for a message without a row, such as a reaction.
std::optional<int> MessageTimelineList::rowOfMessage(const QString &detailsKey) const
{
    for (int row = 0; row < m_rows.size(); ++row) {
        const MessageTimelineRowEntry &entry = m_rows.at(row);
        if (entry.detailsKey == detailsKey)
            return row;
        for (const NuvraChatMessage *grouped : entry.groupedMessages) {
            if (messageDetailsKey(*grouped) == detailsKey)
                return row;
        }
    }
    return std::nullopt;
}

// An empty handler must leave tapBubble empty too, rather than wrap a function that cannot be
// called.
void MessageTimelineList::setBubbleTapHandler(std::function<void(const NuvraChatMessage &message)> handler)
{
    if (!handler) {
        m_handlers.tapBubble = nullptr;
        return;
    }
    m_handlers.tapBubble = [handler = std::move(handler)](const MessageRowLayout &row) {
        if (row.message)
            handler(*row.message);
    };
}

void MessageTimelineList::scrollToNewest()
{
    m_list->setOffset(0);
}

// Only rows the list holds live have a widget; for others the answer is null, even if the message
// is loaded.
MessageRowWidget *MessageTimelineList::rowWidget(const QString &rowKey) const
{
    for (int row : m_list->liveRows()) {
        if (m_rows.at(row).rowKey == rowKey)
            return static_cast<MessageRowWidget *>(m_list->rowWidget(row));
    }
    return nullptr;
}

// Gathers everything that can change a row's look. The revision and the layout both read it, so a
// new input that affects drawing belongs here and in the revision, or the cache would go on giving
// the old layout. The entry points into m_rows and is good only until the next rebuild.
MessageRowInputs MessageTimelineList::inputsFor(int row) const
{
    MessageRowInputs inputs;
    inputs.entry = &m_rows.at(row);
    inputs.reactions = reactionEventsForRow(*inputs.entry, m_reactions);
    inputs.expanded = m_expanded == inputs.entry->detailsKey;
    // The mark shows for any of three reasons: it is on for all rows, the pointer is over this
    // one, or the visible cursor is on it.
    inputs.showTimeToggleHint = m_showHint || (m_hoveredKey && *m_hoveredKey == inputs.entry->rowKey) ||
                                (m_cursorShown && m_cursorKey && *m_cursorKey == inputs.entry->rowKey);
    inputs.marked = m_marked && m_marked->contains(inputs.entry->detailsKey);
    inputs.replyExpanded = m_expandedReplies.contains(inputs.entry->rowKey);
    return inputs;
}

// A cached layout is used only if both revision and width match: a row laid out at 600 is laid out
// again at 500 and replaces the earlier entry. The shared pointer keeps a replaced layout alive
// for a widget or menu that still holds it.
std::shared_ptr<const MessageRowLayout> MessageTimelineList::layoutFor(int row, int width)
{
    const quint64 revision = rowRevision(row);
    const QString &key = m_rows.at(row).rowKey;
    if (const CachedLayout *cached = m_layouts.find(key);
        cached && cached->revision == revision && cached->width == width)
        return cached->layout;
    auto layout = layoutMessageRow(inputsFor(row), m_scope, m_theme, width);
    m_layouts.insert(key, CachedLayout{revision, width, layout});
    return layout;
}

int MessageTimelineList::rowCount() const
{
    return int(m_rows.size());
}

QString MessageTimelineList::rowKey(int row) const
{
    return m_rows.at(row).rowKey;
}

// The generation stands for what the row's inputs leave out, the theme and the scope. The
// multiplier is odd, so two different generations never give the same 64-bit product, and a raised
// generation changes the revision of a row whose inputs stayed the same. Generation 0 leaves the
// row's own revision as it is.
quint64 MessageTimelineList::rowRevision(int row) const
{
    return messageRowRevision(inputsFor(row)) ^ (m_generation * 0x9e3779b97f4a7c15ULL);
}

int MessageTimelineList::estimatedRowHeight(int row, int width) const
{
    // Reactions are left out of the guess: looking them up for every row of
    // a long conversation would cost more than the guess is worth.
    MessageRowInputs inputs;
    inputs.entry = &m_rows.at(row);
    return estimateMessageRowHeight(inputs, width);
}

// The exact height needs the full layout, which stays in the cache for bindRowWidget() to use at
// the same width.
int MessageTimelineList::rowHeight(int row, int width)
{
    return layoutFor(row, width)->height;
}

// The widget is not tied to a row until it is bound. It keeps pointers to this object's theme and
// handlers, so it must not outlive them; the destructor deletes the list first.
QWidget *MessageTimelineList::createRowWidget(int, QWidget *parent)
{
    return new MessageRowWidget(&m_theme, &m_handlers, parent);
}

void MessageTimelineList::bindRowWidget(QWidget *widget, int row, int width)
{
    auto *rowWidget = static_cast<MessageRowWidget *>(widget);
    rowWidget->bind(layoutFor(row, width));
    // updateCursorMarks() reaches only the rows live at that moment, so a row that comes into
    // reach later gets its mark here.
    rowWidget->setKeyboardCurrent(m_cursorShown && m_cursorKey && *m_cursorKey == m_rows.at(row).rowKey);
}

void MessageTimelineList::releaseRowWidget(QWidget *widget)
{
    auto *rowWidget = static_cast<MessageRowWidget *>(widget);
    // An expanded reply preview lives as long as its row is in the list's reach.
    if (const MessageRowLayout *layout = rowWidget->rowLayout())
        m_expandedReplies.remove(layout->rowKey);
    rowWidget->unbind();
}

} // namespace nuvra_chat
