/*
 * Answers questions about one conversation's messages: whether one is outgoing, what its sender is
 * called, when a quoted message was sent and which name belongs to a phone. The scope holds the
 * message list, contacts and own ids, and builds two lookup tables from them on first use, keeping
 * them for later calls. Without a list or contacts it works on shared empty ones, and when it is
 * not present the lookups fall back to an empty answer or to the message's own title. The builders
 * in the detail namespace fill the tables in one pass over the messages.
 */
#include "nuvra_chat_chat_messages_scope.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QSet>

#include <unordered_set>

namespace nuvra_chat
{

namespace
{

// A static, because callers get a reference that has to outlive the call; a temporary would leave
// it dangling.
const NuvraChatMessageList &emptyMessages()
{
    static const NuvraChatMessageList empty;
    return empty;
}

const NuvraChatContactsByJid &emptyContacts()
{
    static const NuvraChatContactsByJid empty;
    return empty;
}

// The sender id's user part before any device or agent suffix, taken only
// when the id has a user part before its first "@".
QString phoneKeyOf(const QString &senderJid)
{
    const qsizetype at = senderJid.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return {};
    QString user = senderJid.left(at);
    // Cuts at whichever mark comes first: "100.2:7@host" gives "100", so ids that differ just in
    // their suffix share one key.
    for (qsizetype i = 0; i < user.size(); ++i) {
        if (user.at(i) == QLatin1Char('.') || user.at(i) == QLatin1Char(':')) {
            user.truncate(i);
            break;
        }
    }
    return user;
}

} // namespace

// Marks the scope present, which the lookups below test before they use its data. The self title
// is worked out once here and reused for each sender title.
ChatMessagesScope::ChatMessagesScope(NuvraChatMessagesPtr messages, NuvraChatContactIndexPtr contacts,
                                     QStringList ownJids, QString apiToken, QString selfPushName,
                                     KnownNamesPtr knownNames)
    : m_present(true), m_messages(std::move(messages)), m_contacts(std::move(contacts)), m_ownJids(std::move(ownJids)),
      m_apiToken(std::move(apiToken)), m_selfTitle(detail::selfSenderTitle(selfPushName)),
      m_knownNames(std::move(knownNames))
{
}

const NuvraChatMessageList &ChatMessagesScope::messages() const
{
    return m_messages ? *m_messages : emptyMessages();
}

const NuvraChatContactsByJid &ChatMessagesScope::contacts() const
{
    return m_contacts ? *m_contacts : emptyContacts();
}

bool ChatMessagesScope::isOutgoing(const NuvraChatMessage &message) const
{
    return detail::isOutgoingMessageForOwnJIDs(message, m_ownJids);
}

// The id is trimmed just as the index keys are, or a padded id would miss. Messages without an id
// or a time are not in the index, so a reply to one gets nullopt.
std::optional<QDateTime> ChatMessagesScope::timestampForReply(const QString &messageId) const
{
    const QString id = trimWs(messageId);
    if (!m_present || id.isEmpty())
        return std::nullopt;
    if (!m_timestampIndex)
        m_timestampIndex = detail::buildTimestampIndex(messages());
    const auto it = m_timestampIndex->find(id);
    if (it == m_timestampIndex->end())
        return std::nullopt;
    // The index stores places in the list, so it holds good just for the list it was built from.
    return messages().at(it->second).timestamp;
}

QString ChatMessagesScope::senderTitleOf(const NuvraChatMessage &message) const
{
    if (!m_present)
        return detail::displaySenderTitle(message);
    return messageSenderTitleFromContacts(contacts(), message, m_ownJids, m_selfTitle);
}

const QHash<QString, QString> &ChatMessagesScope::phoneToDisplayName() const
{
    if (!m_phoneToName) {
        m_phoneToName = m_present ? detail::buildPhoneToDisplayName(messages(), contacts(), m_ownJids, m_selfTitle)
                                  : QHash<QString, QString>{};
        if (m_present && m_knownNames) {
            // Known names fill gaps only: a name found in this conversation's messages wins over
            // the known one for the same phone.
            for (auto it = m_knownNames->cbegin(); it != m_knownNames->cend(); ++it) {
                if (!m_phoneToName->contains(it.key()))
                    m_phoneToName->insert(it.key(), it.value());
            }
        }
    }
    return *m_phoneToName;
}

// Messages and contacts are compared by pointer, which avoids walking long lists; an equal list
// held elsewhere counts as a change. Own ids are compared as sets, so their order and repeats do
// not matter.
bool ChatMessagesScope::differsFrom(const ChatMessagesScope &other) const
{
    if (m_present != other.m_present || m_messages != other.m_messages || m_contacts != other.m_contacts)
        return true;
    if (m_apiToken != other.m_apiToken || m_selfTitle != other.m_selfTitle)
        return true;
    return QSet<QString>(m_ownJids.cbegin(), m_ownJids.cend()) !=
           QSet<QString>(other.m_ownJids.cbegin(), other.m_ownJids.cend());
}

namespace detail
{

std::unordered_map<QString, int> buildTimestampIndex(const NuvraChatMessageList &messages)
{
    // Places rather than times, in the standard map rather than Qt's: a
    // conversation of thousands of messages is indexed in a few milliseconds.
    std::unordered_map<QString, int> index;
    index.reserve(size_t(messages.size()));
    for (int i = 0; i < messages.size(); ++i) {
        const NuvraChatMessage &message = messages.at(i);
        const QString id = trimWs(message.id);
        if (id.isEmpty() || isMissingTime(message.timestamp))
            continue;
        // The last message with an id wins: the same id at places 3 and 9 ends up as 9, unless the
        // one at 9 has no time and was skipped above.
        index.insert_or_assign(id, i);
    }
    return index;
}

// The first usable title in list order names a phone, and later messages do not replace it.
QHash<QString, QString> buildPhoneToDisplayName(const NuvraChatMessageList &messages,
                                                const NuvraChatContactsByJid &contacts, const QStringList &ownJids,
                                                const QString &selfTitle)
{
    QHash<QString, QString> names;
    // Titles repeat across a sender's messages; remember them per sender,
    // display name and direction, which is all a title depends on here.
    QHash<QString, QString> titles;
    // Sender ids whose phone already has its name: most messages stop here.
    std::unordered_set<QString> settled;
    for (const NuvraChatMessage &message : messages) {
        if (settled.count(message.senderJid) > 0)
            continue;
        const QString phone = phoneKeyOf(message.senderJid);
        if (phone.isEmpty())
            continue;
        // Another sender id with the same phone has already supplied the name, so this id is
        // settled too and its later messages skip the parsing.
        if (names.contains(phone)) {
            settled.insert(message.senderJid);
            continue;
        }
        // The null characters keep the fields apart; without them "ab" with "c" and "a" with "bc"
        // would share a key.
        const QString titleKey =
            message.senderJid + QChar(u'\0') + message.senderDisplayName + QChar(u'\0') + message.direction;
        auto title = titles.constFind(titleKey);
        if (title == titles.cend())
            title =
                titles.insert(titleKey, trimWs(messageSenderTitleFromContacts(contacts, message, ownJids, selfTitle)));
        // These titles are not taken as names. The sender stays unsettled, so a later message with
        // another display name can still name the phone, while repeats of this one reuse the
        // remembered title.
        if (title->isEmpty() || *title == QLatin1String("You") || title->startsWith(QLatin1Char('+')))
            continue;
        names.insert(phone, *title);
        settled.insert(message.senderJid);
    }
    return names;
}

} // namespace detail

} // namespace nuvra_chat
