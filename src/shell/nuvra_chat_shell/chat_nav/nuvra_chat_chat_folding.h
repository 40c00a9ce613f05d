#pragma once

#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// One entry of the chat list: every chat id of one person, one group or the
// user's own chat. Built only by foldChatsForNav.
struct FoldedChatItem {
    // The fold key; "__self__" for the user's own chat.
    QString key{};
    QString title{};
    // The chat of the fold with the latest last message.
    NuvraChatChat primaryChat{};
    // Every chat of the fold, in the order of the input list.
    QList<NuvraChatChat> chats{};
    QDateTime lastActivityAt{};
    // None: not pinned. The own chat always has 0.
    std::optional<double> pinRank{};
    bool isBusiness = false;

    bool operator==(const FoldedChatItem &) const = default;
};

inline constexpr QLatin1StringView kNuvraChatSelfFoldKey{"__self__"};

// The chats folded into one entry per person, group and own chat, ordered:
// pinned before unpinned, the own chat first among the pinned, then the
// latest activity, then the lower-cased title. A pin's rank value takes no
// part in the order.
QList<FoldedChatItem> foldChatsForNav(const QList<NuvraChatChat> &chats, const NuvraChatContactsByJid &contactsByJid,
                                      const QStringList &ownJids, const QHash<QString, double> &pinnedChatRanks);

// The entries that match the chat search text, in their order; the list
// itself when the text has neither letters nor digits to look for.
QList<FoldedChatItem> filterFoldedChatsForSearch(const QList<FoldedChatItem> &folded,
                                                 const NuvraChatContactsByJid &contactsByJid,
                                                 const QStringList &ownJids, const QString &searchText,
                                                 const QString &selfPushName);

// Up to two upper-case letters or digits for an avatar without a picture;
// "CM" when the title has none.
QString initialsForTitle(const QString &title);

// The time of the day for today, else "month/day" without padding or year;
// "" for a missing time. `now` is the local time to compare with.
QString compactDate(const QDateTime &time, const QDateTime &now);
QString compactDate(const QDateTime &time);

namespace detail
{

QString foldKeyForChat(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid,
                       const QStringList &ownJids);
bool isBusinessChat(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid);
bool foldedChatMatchesSearch(const FoldedChatItem &item, const NuvraChatContactsByJid &contactsByJid,
                             const QString &digitQuery, const QString &textQuery, const QStringList &ownJids,
                             const QString &selfPushName);
// The text query as a substring of the normalised value, or else the digit
// query as a substring of the value's digits.
bool chatSearchTokenMatches(const QString &value, const QString &textQuery, const QString &digitQuery);
QString normalizeChatSearchText(const QString &text);
QString digitsOnly(const QString &text);

} // namespace detail

} // namespace nuvra_chat
