/*
 * Chooses the title of a chat by trying sources from the most to the least specific. The user's
 * own chat becomes "You", a group goes straight to the raw fallback, and other chats try contact
 * names, the chat's own names and contact labels before that same fallback, whose last resort is a
 * fixed text.
 */
#include "nuvra_chat_chat_title.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

namespace detail
{

// With no own ids known, no chat is taken for the user's own.
bool isSelfChat(const NuvraChatChat &chat, const QStringList &ownJids)
{
    if (ownJids.isEmpty() || chat.isGroup)
        return false;
    return isOwnJIDValue(chat.jid, ownJids) || isOwnJIDValue(chat.id, ownJids);
}

QString shortID(const QString &text)
{
    return text.size() > 6 ? text.right(6) : text;
}

QString rawChatTitleFallback(const NuvraChatChat &chat)
{
    if (const QString name = trimWs(chat.name); !name.isEmpty())
        return name;
    const QString baseId = isBlank(chat.jid) ? chat.id : chat.jid;
    // For a group whose user part is "123456789" the title becomes "Group 456789".
    const QString user = nuvraChatCanonicalJIDUser(baseId);
    // The suffix test is exact: an upper-case server part is not a group id.
    if (baseId.endsWith(QString(QLatin1Char('@')) + kNuvraChatGroupJidServer, Qt::CaseSensitive))
        return QStringLiteral("Group ") + shortID(user);
    if (!user.isEmpty())
        return QLatin1Char('+') + user;
    return QStringLiteral("Unknown chat");
}

} // namespace detail

QString resolveNuvraChatChatTitle(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid,
                                  const QStringList &ownJids)
{
    if (detail::isSelfChat(chat, ownJids))
        return QStringLiteral("You");
    if (chat.isGroup)
        return detail::rawChatTitleFallback(chat);

    // The order is the precedence: a contact's name beats the names stored in the chat, and the
    // contact labels come last.
    const QString title = firstNonEmptyString({
        detail::contactDisplayNameForJID(chat.jid, contactsByJid),
        detail::contactDisplayNameForJID(chat.id, contactsByJid),
        chat.name,
        chat.displayName,
        detail::contactFallbackLabelForJID(chat.jid, contactsByJid),
        detail::contactFallbackLabelForJID(chat.id, contactsByJid),
    });
    return title.isEmpty() ? detail::rawChatTitleFallback(chat) : title;
}

} // namespace nuvra_chat
