/*
 * Decides what the chat column shows, without drawing anything. decideChatNav settles the blank
 * and status cases first, then folds the chats, filters them by the search text, applies a held
 * order, builds the rows with their divider and looks for the selected one. Rows refer to items by
 * index into the same view, so the item list has to be final before rows are built. The other
 * functions derive what a row needs from a folded entry, and the signatures that ChatNavState
 * compares in place of its pin and unread maps.
 */
#include "nuvra_chat_chat_nav_model.h"

#include "model/nuvra_chat_chat_title.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

bool chatMarkedUnread(const NuvraChatChat &chat)
{
    // A read mark decides when there is one; the history flag only speaks
    // for chats that were never marked since.
    if (chat.readMarkAt)
        return !chat.readMarkRead;
    return chat.historyMarkedAsUnread;
}

template <typename Map, typename Format> QString signatureOf(const Map &map, Format format)
{
    if (map.isEmpty())
        return {};
    // QHash gives no fixed key order, so two equal maps could list their keys differently; sorting
    // makes equal content give equal text. {b: 2, a: 1} becomes "a:1|b:2".
    QStringList keys = map.keys();
    std::sort(keys.begin(), keys.end());
    QStringList parts;
    parts.reserve(keys.size());
    for (const QString &key : keys)
        parts.append(key + QLatin1Char(':') + format(map.value(key)));
    return parts.join(QLatin1Char('|'));
}

const QStringList &emptyList()
{
    // Callers keep a reference to this list, so it has to outlive the call; a temporary would
    // dangle.
    static const QStringList empty;
    return empty;
}

} // namespace

ChatItem ChatItem::fromFolded(const FoldedChatItem &item, const QHash<QString, qint64> &unreadCounts)
{
    ChatItem row;
    row.initials = initialsForTitle(item.title);
    row.title = item.title;
    row.timeLabel = compactDate(item.lastActivityAt);
    row.avatarURL = item.primaryChat.avatarUrl;
    row.jid = item.primaryChat.jid;
    row.isGroup = item.primaryChat.isGroup;
    row.isBusiness = item.isBusiness;
    for (const NuvraChatChat &chat : item.chats) {
        // A chat without a count adds 0.
        row.unreadCount += unreadCounts.value(chat.id, 0);
        row.markedUnread = row.markedUnread || chatMarkedUnread(chat);
    }
    return row;
}

ChatItem ChatItem::status(const QString &title, const QString &label, bool error)
{
    ChatItem row;
    row.title = title;
    row.timeLabel = label;
    // The avatar of a status row shows one letter, "S" for "Sign in", unless the row reports an
    // error.
    row.initials = error ? QStringLiteral("!") : title.left(1).toUpper();
    return row;
}

QList<ChatNavListEntry> chatNavListEntries(const QList<FoldedChatItem> &items)
{
    QList<ChatNavListEntry> entries;
    entries.reserve(items.size() + 1);
    const auto firstUnpinned =
        std::find_if(items.cbegin(), items.cend(), [](const FoldedChatItem &item) { return !item.pinRank; });
    // The divider's place is the index of the first item without a pin rank, or -1 when every item
    // is pinned. Two pinned items followed by one unpinned give the rows 0, 1, divider, 2. An
    // index of 0 means that no pinned item comes first, and the test in the loop then leaves the
    // divider out.
    const int dividerBefore = firstUnpinned == items.cend() ? -1 : int(firstUnpinned - items.cbegin());
    for (int i = 0; i < items.size(); ++i) {
        if (i == dividerBefore && dividerBefore >= 1)
            entries.append(ChatNavListEntry{});
        entries.append(ChatNavListEntry{i});
    }
    return entries;
}

QString pinTargetChatIdForItem(const FoldedChatItem &item, const QHash<QString, double> &pinnedChatRanks)
{
    for (const NuvraChatChat &chat : item.chats) {
        if (pinnedChatRanks.contains(chat.id))
            return chat.id;
    }
    return item.primaryChat.id;
}

QString pinnedChatRanksSignature(const QHash<QString, double> &ranks)
{
    // 17 significant digits tell any two different doubles apart, so even the smallest change of
    // rank changes the signature.
    return signatureOf(ranks, [](double rank) { return QString::number(rank, 'g', 17); });
}

QString unreadCountsSignature(const QHash<QString, qint64> &counts)
{
    return signatureOf(counts, [](qint64 count) { return QString::number(count); });
}

QString unreadBadgeLabel(qint64 count)
{
    if (count > 99)
        return QStringLiteral("99+");
    if (count >= 1)
        return QString::number(count);
    return {};
}

bool showsUnreadBadge(qint64 count, bool markedUnread)
{
    return count >= 1 || markedUnread;
}

QString avatarFallbackText(const QString &initials, const QString &title)
{
    const QString text = initials.isEmpty() ? initialsForTitle(title) : initials;
    // Initials of four or more characters give no text at all rather than a cut one: "ABC" becomes
    // "AB", "ABCD" becomes "".
    if (text.isEmpty() || text.size() > 3)
        return {};
    return text.left(2);
}

bool ChatNavState::operator==(const ChatNavState &other) const
{
    // The shared pointers compare by address, so a new list with equal content counts as a change.
    // A changed pin or unread map goes unnoticed unless its key is renewed with it, and a field
    // added to the state has to be added here to count.
    return authResolved == other.authResolved && chatSearchQuery == other.chatSearchQuery && chats == other.chats &&
           contactsByJID == other.contactsByJID && error == other.error && isConnected == other.isConnected &&
           isLoadingChats == other.isLoadingChats && ownJIDs == other.ownJIDs &&
           persistentNavPending == other.persistentNavPending && pinnedRanksKey == other.pinnedRanksKey &&
           selectedChatId == other.selectedChatId && selectedSourceIDs == other.selectedSourceIDs &&
           selfPushName == other.selfPushName && unreadKey == other.unreadKey && canPin == other.canPin;
}

bool entryHoldsChat(const FoldedChatItem &item, const std::optional<QString> &chatId)
{
    if (!chatId)
        return false;
    return std::any_of(item.chats.cbegin(), item.chats.cend(),
                       [&](const NuvraChatChat &chat) { return chat.id == *chatId; });
}

QStringList chatIdsOf(const FoldedChatItem &item)
{
    QStringList ids;
    ids.reserve(item.chats.size());
    for (const NuvraChatChat &chat : item.chats)
        ids.append(chat.id);
    return ids;
}

namespace
{

// The items in the held order, the others after them in their own order.
QList<FoldedChatItem> inHeldOrder(const QList<FoldedChatItem> &items, const QStringList &heldOrder)
{
    // Maps each held key to its position. With no key repeated, the map's size is one past the
    // last position and serves as the place of every item that is not held.
    QHash<QString, int> place;
    for (int i = 0; i < heldOrder.size(); ++i)
        place.insert(heldOrder.at(i), i);
    QList<FoldedChatItem> ordered = items;
    // The sort must be stable, because all items that are not held share one place and would
    // otherwise lose their own order. Held b, a with items a, c, b, d gives the places 1, 2, 0, 2
    // and the order b, a, c, d.
    std::stable_sort(ordered.begin(), ordered.end(), [&place](const FoldedChatItem &a, const FoldedChatItem &b) {
        const int pa = place.value(a.key, int(place.size()));
        const int pb = place.value(b.key, int(place.size()));
        return pa < pb;
    });
    return ordered;
}

} // namespace

QStringList chatNavEntryKeys(const ChatNavView &view)
{
    QStringList keys;
    keys.reserve(view.items.size());
    for (const FoldedChatItem &item : view.items)
        keys.append(item.key);
    return keys;
}

ChatNavView decideChatNav(const ChatNavState &state, const QStringList &heldOrder)
{
    ChatNavView view;
    const bool noChats = !state.chats || state.chats->isEmpty();
    // Until sign-in is resolved and the stored navigation has arrived the view stays Nothing, so
    // no status flashes up too early.
    if (!state.authResolved || state.persistentNavPending)
        return view;
    // Being disconnected matters only without chats; chats already at hand are listed anyway. The
    // same holds for loading and for an error below.
    if (!state.isConnected && noChats) {
        view.kind = ChatNavView::Kind::Status;
        view.status = ChatItem::status(QStringLiteral("Sign in"), QStringLiteral("Now"));
        return view;
    }
    if (state.isLoadingChats && noChats)
        return view;
    if (noChats) {
        view.kind = ChatNavView::Kind::Status;
        view.status = state.error.isEmpty() ? ChatItem::status(QStringLiteral("No chats"), QStringLiteral("Read-only"))
                                            : ChatItem::status(QStringLiteral("Data"), QStringLiteral("Error"), true);
        return view;
    }

    static const NuvraChatContactsByJid noContacts;
    // Both branches are existing objects, so the reference binds without copying the index.
    const NuvraChatContactsByJid &contacts = state.contactsByJID ? *state.contactsByJID : noContacts;
    const QStringList &ownJids = state.ownJIDs ? *state.ownJIDs : emptyList();
    const QList<FoldedChatItem> folded = foldChatsForNav(*state.chats, contacts, ownJids, state.pinnedChatRanks);
    view.items = filterFoldedChatsForSearch(folded, contacts, ownJids, state.chatSearchQuery, state.selfPushName);
    if (view.items.isEmpty()) {
        view.kind = ChatNavView::Kind::Status;
        view.status = ChatItem::status(QStringLiteral("No matches"), QStringLiteral("Search chats"));
        return view;
    }
    view.kind = ChatNavView::Kind::List;
    // Reordering has to come before the entries are built, since they store indices into
    // view.items.
    if (!heldOrder.isEmpty())
        view.items = inHeldOrder(view.items, heldOrder);
    view.entries = chatNavListEntries(view.items);
    if (state.selectedChatId) {
        for (int i = 0; i < view.entries.size(); ++i) {
            const ChatNavListEntry &entry = view.entries.at(i);
            if (!entry.isDivider() && entryHoldsChat(view.items.at(entry.itemIndex), state.selectedChatId)) {
                // Counts rows, divider included, and so can differ from the item index: with two
                // pinned items before it, item 2 sits in row 3.
                view.selectedIndex = i;
                view.selectedEntrySourceIds = chatIdsOf(view.items.at(entry.itemIndex));
                break;
            }
        }
    }
    // The lists compare in order, so the same ids in another order also ask for a correction. When
    // the search hides the selected chat the entry ids are empty and nothing is corrected.
    view.correctSourceIds = state.selectedChatId && !view.selectedEntrySourceIds.isEmpty() &&
                            view.selectedEntrySourceIds != state.selectedSourceIDs;
    return view;
}

} // namespace nuvra_chat
