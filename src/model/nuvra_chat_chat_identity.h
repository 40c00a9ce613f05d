#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// The server parts WhatsApp gives group ids and person ids.
inline constexpr QLatin1StringView kNuvraChatGroupJidServer{"g.us"};
inline constexpr QLatin1StringView kNuvraChatPersonJidServer{"s.whatsapp.net"};

// Contacts by WhatsApp id. Its owner files one contact under several keys
// (stored id, canonical id, phone id, canonical phone id); readers only look.
using NuvraChatContactsByJid = QHash<QString, NuvraChatContact>;

// The user part of an id's canonical form: the canonical form cut before its
// first "@", the whole of it without "@", "" for a blank id.
QString nuvraChatCanonicalJIDUser(const QString &value);

namespace detail
{

// The trimmed id with the device (":") and agent (".") suffixes cut from its
// user part, so every device of one user maps to one id. Ids without "@", or
// whose user or server part would be empty, come back only trimmed.
QString canonicalJID(const QString &value);
inline QString canonicalJIDUser(const QString &value)
{
    return nuvraChatCanonicalJIDUser(value);
}

// Whether the id is one of the user's own, compared in canonical form.
bool isOwnJIDValue(const QString &value, const QStringList &ownJids);

// The contact under the trimmed id, else under its canonical form.
std::optional<NuvraChatContact> contactForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid);

// The best name of the contact behind an id, the phone contact's first; then
// a redacted phone; "" when there is nothing to show.
QString contactDisplayNameForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid);

// "+<digits>" of the contact's phone id when it has one; "" otherwise.
QString contactFallbackLabelForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid);

// "+" and the id's canonical user part; "Unknown" when there is none.
QString senderLabel(const QString &value);

} // namespace detail

} // namespace nuvra_chat
