/*
 * Brings chat ids to one canonical form and finds contacts and display texts through it.
 * canonicalJID is the base on which own-id checks, contact lookup and user parts rest, so two ids
 * that differ only in their suffixes are treated as one. A display name and a phone label are
 * separate questions, and both answer with empty text when the contact is not found, which lets a
 * caller try the next source. No state is kept, and the contact map is only read.
 */
#include "nuvra_chat_chat_identity.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

namespace detail
{

QString canonicalJID(const QString &value)
{
    const QString trimmed = trimWs(value);
    if (trimmed.isEmpty())
        return {};
    const qsizetype at = trimmed.indexOf(QLatin1Char('@'));
    if (at < 0)
        return trimmed;
    QString user = trimmed.left(at);
    const QString server = trimmed.mid(at + 1);
    // A separator at the very start of the user part is not a suffix.
    if (const qsizetype dot = user.indexOf(QLatin1Char('.')); dot > 0)
        user.truncate(dot);
    if (const qsizetype colon = user.indexOf(QLatin1Char(':')); colon > 0)
        user.truncate(colon);
    // Returns the uncut text, so "123:7@" keeps its ":7".
    if (user.isEmpty() || server.isEmpty())
        return trimmed;
    return user + QLatin1Char('@') + server;
}

bool isOwnJIDValue(const QString &value, const QStringList &ownJids)
{
    if (ownJids.isEmpty())
        return false;
    const QString canonical = canonicalJID(value);
    // Without this, a blank id would match a blank entry in the own list.
    if (canonical.isEmpty())
        return false;
    for (const QString &own : ownJids) {
        if (canonicalJID(own) == canonical)
            return true;
    }
    return false;
}

std::optional<NuvraChatContact> contactForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid)
{
    const QString trimmed = trimWs(value);
    if (trimmed.isEmpty())
        return std::nullopt;
    if (const auto it = contactsByJid.constFind(trimmed); it != contactsByJid.cend())
        return *it;
    if (const auto it = contactsByJid.constFind(canonicalJID(trimmed)); it != contactsByJid.cend())
        return *it;
    return std::nullopt;
}

QString contactDisplayNameForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid)
{
    const std::optional<NuvraChatContact> contact = contactForJID(value, contactsByJid);
    // Only one step is followed: the phone contact's own phoneJid is not looked up.
    std::optional<NuvraChatContact> phoneContact;
    if (contact && !isBlank(contact->phoneJid))
        phoneContact = contactForJID(contact->phoneJid, contactsByJid);

    // The phone-number entry usually carries the address-book name, so it is
    // asked first and completely.
    QList<const NuvraChatContact *> candidates;
    // The list points into the two optionals above, which must outlive it and stay unchanged.
    if (phoneContact)
        candidates.append(&*phoneContact);
    if (contact)
        candidates.append(&*contact);
    for (const NuvraChatContact *candidate : candidates) {
        const QString name = firstNonEmptyString(
            {candidate->fullName, candidate->businessName, candidate->pushName, candidate->firstName});
        if (!name.isEmpty())
            return name;
    }
    // A second pass, so that any name of either contact beats a redacted phone.
    for (const NuvraChatContact *candidate : candidates) {
        if (!isBlank(candidate->redactedPhone))
            return trimWs(candidate->redactedPhone);
    }
    return {};
}

QString contactFallbackLabelForJID(const QString &value, const NuvraChatContactsByJid &contactsByJid)
{
    const std::optional<NuvraChatContact> contact = contactForJID(value, contactsByJid);
    // Checked here because senderLabel would turn a blank id into "Unknown".
    if (!contact || isBlank(contact->phoneJid))
        return {};
    return senderLabel(trimWs(contact->phoneJid));
}

QString senderLabel(const QString &value)
{
    if (isBlank(value))
        return QStringLiteral("Unknown");
    // The user part can be empty for an id that is not blank, as in "@g.us".
    const QString user = nuvraChatCanonicalJIDUser(value);
    return user.isEmpty() ? QStringLiteral("Unknown") : QLatin1Char('+') + user;
}

} // namespace detail

QString nuvraChatCanonicalJIDUser(const QString &value)
{
    const QString canonical = detail::canonicalJID(value);
    if (canonical.isEmpty())
        return {};
    const qsizetype at = canonical.indexOf(QLatin1Char('@'));
    // Without "@" nothing was cut, so "123:7" comes back whole.
    return at < 0 ? canonical : canonical.left(at);
}

} // namespace nuvra_chat
