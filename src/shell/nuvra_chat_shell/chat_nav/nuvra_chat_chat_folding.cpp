/*
 * Merges the chats that lead to one contact under different ids into a single navigation entry,
 * then orders, searches and labels such entries. Folding gives each chat a key, gathers chats with
 * equal keys, lets the most recent one stand for the group and sorts pinned entries first.
 * Searching runs on that folded list and keeps its order, looking at the title as well as each
 * gathered chat and its contacts. No state is held between calls: contacts, own ids and pin ranks
 * come in as arguments, and only the short form of the date label reads the app clock.
 */
#include "nuvra_chat_chat_folding.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_chat_title.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// The smallest rank any chat of the fold has; a rank that does not compare
// (NaN) never replaces one found before it.
std::optional<double> pinRankForSources(const QList<NuvraChatChat> &chats, const QHash<QString, double> &ranks)
{
    std::optional<double> best;
    if (ranks.isEmpty())
        return best;
    for (const NuvraChatChat &chat : chats) {
        const auto it = ranks.constFind(chat.id);
        if (it == ranks.cend())
            continue;
        if (!best || *it < *best)
            best = *it;
    }
    return best;
}

// Serves as the sort's less-than. Only the presence of a rank counts here, not its value: entries
// ranked 1 and 5 are both simply pinned, and the later activity decides between them. The self
// entry leads the pinned ones however old its last message is.
bool comesBefore(const FoldedChatItem &a, const FoldedChatItem &b)
{
    const bool aPinned = a.pinRank.has_value();
    const bool bPinned = b.pinRank.has_value();
    if (aPinned != bPinned)
        return aPinned;
    if (aPinned) {
        const bool aSelf = a.key == kNuvraChatSelfFoldKey;
        const bool bSelf = b.key == kNuvraChatSelfFoldKey;
        if (aSelf != bSelf)
            return aSelf;
    }
    if (a.lastActivityAt != b.lastActivityAt)
        return a.lastActivityAt > b.lastActivityAt;
    // Lower-cased text is compared by character code, not by the rules of a locale.
    return a.title.toLower() < b.title.toLower();
}

// The contact behind an id and the contact of its phone id, either may be
// missing.
std::pair<std::optional<NuvraChatContact>, std::optional<NuvraChatContact>>
contactsBehind(const QString &value, const NuvraChatContactsByJid &contactsByJid)
{
    std::optional<NuvraChatContact> contact = detail::contactForJID(value, contactsByJid);
    std::optional<NuvraChatContact> phoneContact;
    if (contact)
        phoneContact = detail::contactForJID(contact->phoneJid, contactsByJid);
    return {std::move(contact), std::move(phoneContact)};
}

} // namespace

namespace detail
{

QString foldKeyForChat(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid,
                       const QStringList &ownJids)
{
    // Tested before the group and contact steps, so all chats with oneself share the one fixed key
    // whatever their ids are.
    if (isSelfChat(chat, ownJids))
        return QString(kNuvraChatSelfFoldKey);
    // A group keeps its own id, so it never goes through the contact lookup below.
    if (chat.isGroup)
        return chat.id;
    std::optional<NuvraChatContact> contact = contactForJID(chat.jid, contactsByJid);
    if (!contact)
        contact = contactForJID(chat.id, contactsByJid);
    // A chat under a linked identity folds with the chat under the phone
    // number its contact names.
    if (contact) {
        const QString phone = trimWs(contact->phoneJid);
        if (!phone.isEmpty())
            return canonicalJID(phone);
    }
    // Without a phone number from a contact, the chat's own id is the key. The raw id stands in
    // when nothing canonical comes out, so that such chats do not all fold together under an empty
    // key.
    const QString canonical = canonicalJID(firstNonEmptyString({chat.jid, chat.id}));
    return canonical.isEmpty() ? chat.id : canonical;
}

bool isBusinessChat(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid)
{
    if (chat.isGroup)
        return false;
    for (const QString &value : {chat.jid, chat.id}) {
        const auto [contact, phoneContact] = contactsBehind(value, contactsByJid);
        if ((contact && !contact->businessName.isEmpty()) || (phoneContact && !phoneContact->businessName.isEmpty()))
            return true;
    }
    return false;
}

QString normalizeChatSearchText(const QString &text)
{
    return trimWs(text).toLower();
}

// Keeps ASCII digits only, so a number matches however it is punctuated: "+1 (555) 01" becomes
// "155501".
QString digitsOnly(const QString &text)
{
    QString digits;
    digits.reserve(text.size());
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    return digits;
}

// Expects textQuery already normalized and digitQuery already reduced to digits; only value is
// converted here. The empty checks matter because every string contains the empty string, so an
// empty query would otherwise match everything.
bool chatSearchTokenMatches(const QString &value, const QString &textQuery, const QString &digitQuery)
{
    if (!textQuery.isEmpty() && normalizeChatSearchText(value).contains(textQuery))
        return true;
    return !digitQuery.isEmpty() && digitsOnly(value).contains(digitQuery);
}

bool foldedChatMatchesSearch(const FoldedChatItem &item, const NuvraChatContactsByJid &contactsByJid,
                             const QString &digitQuery, const QString &textQuery, const QStringList &ownJids,
                             const QString &selfPushName)
{
    // The two queries are both strings and stand in the opposite order in this function's
    // parameters, so the compiler would not notice a swap.
    const auto matches = [&](const QString &value) { return chatSearchTokenMatches(value, textQuery, digitQuery); };
    if (matches(item.title))
        return true;
    // The self entry is titled "You", so the account's own name has to be tried separately.
    if (item.key == kNuvraChatSelfFoldKey && matches(selfPushName))
        return true;
    for (const NuvraChatChat &chat : item.chats) {
        if (matches(chat.id) || matches(chat.jid) || matches(chat.name) || matches(chat.displayName))
            return true;
        if (isSelfChat(chat, ownJids) && matches(selfPushName))
            return true;
        for (const QString &value : {chat.jid, chat.id}) {
            const auto [contact, phoneContact] = contactsBehind(value, contactsByJid);
            // Pointers spare a copy of each contact; they refer to the pair of this loop pass.
            for (const auto *found : {&contact, &phoneContact}) {
                if (!*found)
                    continue;
                const NuvraChatContact &c = **found;
                if (matches(c.jid) || matches(c.phoneJid) || matches(c.firstName) || matches(c.pushName) ||
                    matches(c.fullName) || matches(c.businessName) || matches(c.redactedPhone))
                    return true;
            }
        }
    }
    return false;
}

} // namespace detail

QList<FoldedChatItem> foldChatsForNav(const QList<NuvraChatChat> &chats, const NuvraChatContactsByJid &contactsByJid,
                                      const QStringList &ownJids, const QHash<QString, double> &pinnedChatRanks)
{
    // The hash has no dependable order, so this list remembers the order in which keys were first
    // seen.
    QStringList keys;
    QHash<QString, QList<NuvraChatChat>> byKey;
    for (const NuvraChatChat &chat : chats) {
        const QString key = detail::foldKeyForChat(chat, contactsByJid, ownJids);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            keys.append(key);
            it = byKey.insert(key, {});
        }
        it->append(chat);
    }

    QList<FoldedChatItem> items;
    items.reserve(keys.size());
    for (const QString &key : keys) {
        // Each key was stored together with a chat, so the group has at least one and first() is
        // valid.
        QList<NuvraChatChat> &group = byKey[key];
        const NuvraChatChat *primary = &group.first();
        for (const NuvraChatChat &chat : group) {
            // Strictly later: on equal times the chat earlier in the list stays.
            if (chat.lastMessageAt > primary->lastMessageAt)
                primary = &chat;
        }
        FoldedChatItem item;
        item.key = key;
        item.primaryChat = *primary;
        item.lastActivityAt = primary->lastMessageAt;
        const bool self = key == kNuvraChatSelfFoldKey;
        item.title = self ? QStringLiteral("You") : resolveNuvraChatChatTitle(*primary, contactsByJid, ownJids);
        // The self entry counts as pinned even when no rank is stored for it.
        item.pinRank = self ? std::optional<double>(0) : pinRankForSources(group, pinnedChatRanks);
        item.isBusiness = std::any_of(group.cbegin(), group.cend(), [&](const NuvraChatChat &chat) {
            return detail::isBusinessChat(chat, contactsByJid);
        });
        // Moved last: primary points into the group, and the business check reads it too.
        item.chats = std::move(group);
        items.append(std::move(item));
    }
    // Stable, so entries that compare equal stay in the order their keys were first seen.
    std::stable_sort(items.begin(), items.end(), comesBefore);
    return items;
}

QList<FoldedChatItem> filterFoldedChatsForSearch(const QList<FoldedChatItem> &folded,
                                                 const NuvraChatContactsByJid &contactsByJid,
                                                 const QStringList &ownJids, const QString &searchText,
                                                 const QString &selfPushName)
{
    const QString textQuery = detail::normalizeChatSearchText(searchText);
    const QString digitQuery = detail::digitsOnly(searchText);
    // Blank input is no search: the whole list comes back.
    if (textQuery.isEmpty() && digitQuery.isEmpty())
        return folded;
    QList<FoldedChatItem> matching;
    for (const FoldedChatItem &item : folded) {
        if (detail::foldedChatMatchesSearch(item, contactsByJid, digitQuery, textQuery, ownJids, selfPushName))
            matching.append(item);
    }
    return matching;
}

// Everything but ASCII letters, digits and spaces acts as a word break: "Jean-Luc Picard" gives
// "JL", "Ana" gives "AN", and a title with nothing usable gives "CM".
QString initialsForTitle(const QString &title)
{
    QString cleaned = title;
    for (QChar &c : cleaned) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == ' ';
        if (!keep)
            c = QLatin1Char(' ');
    }
    const QStringList pieces = cleaned.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return QStringLiteral("CM");
    if (pieces.size() == 1)
        return pieces.first().left(2).toUpper();
    return (pieces.at(0).left(1) + pieces.at(1).left(1)).toUpper();
}

QString compactDate(const QDateTime &time, const QDateTime &now)
{
    if (isMissingTime(time))
        return {};
    const QDate day = time.toLocalTime().date();
    // Both sides are turned to local time first, so "today" changes at the user's midnight, not at
    // UTC's.
    if (day == now.toLocalTime().date())
        return detail::formatTimeOfDay(time);
    // Month before day, without padding or year: 5 March shows as "3/5".
    return QStringLiteral("%1/%2").arg(day.month()).arg(day.day());
}

QString compactDate(const QDateTime &time)
{
    return compactDate(time, appClock().now());
}

} // namespace nuvra_chat
