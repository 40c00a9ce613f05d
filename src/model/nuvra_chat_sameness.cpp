/*
 * Decides whether two records, or two lists of records, are the same. The list tests share
 * sameLists(), which compares sizes, then data pointers, and goes through the elements in order
 * only if those do not settle it. The record tests go field by field where times need
 * sameTimeAndSpec(), and otherwise use the record's own ==.
 */
#include "nuvra_chat_sameness.h"

#include "core/nuvra_chat_time.h"

namespace nuvra_chat::detail
{

namespace
{

template <typename T, typename Same> bool sameLists(const QList<T> &a, const QList<T> &b, Same same)
{
    // Tested before the pointers, so that a shared data pointer afterwards means the same elements
    // and not just the same start.
    if (a.size() != b.size())
        return false;
    if (&a == &b || a.constData() == b.constData())
        return true;
    // Position matters: the same elements in another order count as a difference.
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i]))
            return false;
    }
    return true;
}

} // namespace

bool sameNuvraChatMessage(const NuvraChatMessage &a, const NuvraChatMessage &b)
{
    // A field added to the message has to be added here too, or a change of it alone goes
    // unnoticed.
    return a.id == b.id && a.accountId == b.accountId && a.chatId == b.chatId && a.senderJid == b.senderJid &&
           a.senderDisplayName == b.senderDisplayName && a.senderAvatarUrl == b.senderAvatarUrl &&
           sameTimeAndSpec(a.timestamp, b.timestamp) && a.direction == b.direction && a.type == b.type &&
           a.text == b.text && a.mediaJson == b.mediaJson && a.replyToMessageId == b.replyToMessageId &&
           a.replyToSenderJid == b.replyToSenderJid && a.replyToSenderDisplayName == b.replyToSenderDisplayName &&
           a.replyToType == b.replyToType && a.replyToText == b.replyToText && a.source == b.source &&
           a.keyRemoteJid == b.keyRemoteJid && a.keyParticipantJid == b.keyParticipantJid &&
           a.keyFromMe == b.keyFromMe && a.edit == b.edit && a.stubType == b.stubType &&
           a.stubParametersJson == b.stubParametersJson && a.metadataJson == b.metadataJson;
}

bool sameNuvraChatMessages(const QList<NuvraChatMessage> &a, const QList<NuvraChatMessage> &b)
{
    return sameLists(a, b, sameNuvraChatMessage);
}

bool sameNuvraChatChat(const NuvraChatChat &a, const NuvraChatChat &b)
{
    // Both read marks must be present or both absent before they are compared; this is what makes
    // reading b's mark valid once a's is known to exist.
    return a.id == b.id && a.accountId == b.accountId && a.jid == b.jid && a.name == b.name &&
           a.displayName == b.displayName && a.avatarUrl == b.avatarUrl && a.isGroup == b.isGroup &&
           sameTimeAndSpec(a.lastMessageAt, b.lastMessageAt) && a.readMarkRead == b.readMarkRead &&
           a.readMarkAt.has_value() == b.readMarkAt.has_value() &&
           (!a.readMarkAt || sameTimeAndSpec(*a.readMarkAt, *b.readMarkAt));
}

bool sameNuvraChatChats(const QList<NuvraChatChat> &a, const QList<NuvraChatChat> &b)
{
    return sameLists(a, b, sameNuvraChatChat);
}

bool sameNuvraChatContact(const NuvraChatContact &a, const NuvraChatContact &b)
{
    return a == b;
}

bool sameNuvraChatContacts(const QList<NuvraChatContact> &a, const QList<NuvraChatContact> &b)
{
    return sameLists(a, b, sameNuvraChatContact);
}

bool sameNuvraChatMessageTypeCounts(const QList<NuvraChatMessageTypeCount> &a,
                                    const QList<NuvraChatMessageTypeCount> &b)
{
    return sameLists(a, b,
                     [](const NuvraChatMessageTypeCount &x, const NuvraChatMessageTypeCount &y) { return x == y; });
}

bool sameStrings(const QStringList &a, const QStringList &b)
{
    return sameLists(a, b, [](const QString &x, const QString &y) { return x == y; });
}

} // namespace nuvra_chat::detail
