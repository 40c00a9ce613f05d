#pragma once

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace nuvra_chat
{

using NuvraChatChatListPtr = std::shared_ptr<const QList<NuvraChatChat>>;
using NuvraChatContactIndexPtr = std::shared_ptr<const NuvraChatContactsByJid>;
using NuvraChatUnreadCountsPtr = std::shared_ptr<const QHash<QString, qint64>>;
using NuvraChatOwnJidsPtr = std::shared_ptr<const QStringList>;

// What one row of the chat column shows.
struct ChatItem {
    QString initials;
    QString title;
    QString timeLabel;
    QString avatarURL;
    QString jid;
    bool isGroup = false;
    bool isBusiness = false;
    qint64 unreadCount = 0;
    bool markedUnread = false;

    // The unread count sums every chat of the entry; the entry is marked
    // unread when any of its chats is.
    static ChatItem fromFolded(const FoldedChatItem &item, const QHash<QString, qint64> &unreadCounts);
    // A status row drawn like an entry ("!" as initials for an error).
    static ChatItem status(const QString &title, const QString &label, bool error = false);

    bool operator==(const ChatItem &) const = default;
};

// One row of the list: an entry, or the divider below which the pinned
// entries lie.
struct ChatNavListEntry {
    int itemIndex = -1;
    bool isDivider() const { return itemIndex < 0; }
    bool operator==(const ChatNavListEntry &) const = default;
};

// The items with one divider before the first unpinned item, when pinned
// items come before it; no divider when nothing or everything is pinned.
QList<ChatNavListEntry> chatNavListEntries(const QList<FoldedChatItem> &items);

// The chat whose pin a pin toggle of the entry changes: its first pinned chat
// in fold order, else the primary chat.
QString pinTargetChatIdForItem(const FoldedChatItem &item, const QHash<QString, double> &pinnedChatRanks);

// Texts that compare two maps by content: "key:value" sorted by key, joined
// with "|"; "" for an empty map.
QString pinnedChatRanksSignature(const QHash<QString, double> &ranks);
QString unreadCountsSignature(const QHash<QString, qint64> &counts);

// The badge over an entry's avatar: "99+" above 99, the number from 1, a
// plain dot ("" with showsUnreadBadge) for a chat marked unread.
QString unreadBadgeLabel(qint64 count);
bool showsUnreadBadge(qint64 count, bool markedUnread);

// The text of an avatar without a picture: the initials (else those of the
// title), shown only when they have one to three characters, at most two.
QString avatarFallbackText(const QString &initials, const QString &title);

// Everything the chat column reads. Compared like the column's selector:
// texts and flags by value, lists and maps by identity, except the pin and
// unread maps, which compare by their signatures (content).
struct ChatNavState {
    bool authResolved = false;
    QString chatSearchQuery;
    NuvraChatChatListPtr chats;
    NuvraChatContactIndexPtr contactsByJID;
    QString error;
    bool isConnected = false;
    bool isLoadingChats = false;
    NuvraChatOwnJidsPtr ownJIDs;
    bool persistentNavPending = false;
    // Not compared; pinnedRanksKey stands for it.
    QHash<QString, double> pinnedChatRanks;
    QString pinnedRanksKey;
    std::optional<QString> selectedChatId;
    QStringList selectedSourceIDs;
    QString selfPushName;
    // Not compared; unreadKey stands for it.
    NuvraChatUnreadCountsPtr unreadCounts;
    QString unreadKey;
    // Long press pins only with a navigation repository.
    bool canPin = false;

    bool operator==(const ChatNavState &other) const;
};

// What the column shows for a state.
struct ChatNavView {
    enum class Kind { Nothing, Status, List };
    Kind kind = Kind::Nothing;
    ChatItem status;
    QList<FoldedChatItem> items;
    QList<ChatNavListEntry> entries;
    // The entry of the selected chat; none when the search hides it.
    std::optional<int> selectedIndex;
    // The chat ids of the selected entry, fold order.
    QStringList selectedEntrySourceIds;
    // The open conversation must be widened to the selected entry's ids.
    bool correctSourceIds = false;
};

// heldOrder: the entry keys in the order to keep (the list under the
// pointer holds still); entries it does not name follow in their own order.
ChatNavView decideChatNav(const ChatNavState &state, const QStringList &heldOrder = {});
// The keys of the entries the view lists, in order.
QStringList chatNavEntryKeys(const ChatNavView &view);

// Whether an entry is the selected conversation.
bool entryHoldsChat(const FoldedChatItem &item, const std::optional<QString> &chatId);
QStringList chatIdsOf(const FoldedChatItem &item);

} // namespace nuvra_chat
