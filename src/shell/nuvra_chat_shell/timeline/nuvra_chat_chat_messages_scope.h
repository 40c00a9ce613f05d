#pragma once

#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <unordered_map>

namespace nuvra_chat
{

// The lists the data controller publishes (the same names it declares, so
// both headers may meet in one file).
using NuvraChatMessageList = QList<NuvraChatMessage>;
using NuvraChatMessagesPtr = std::shared_ptr<const QList<NuvraChatMessage>>;
using NuvraChatContactIndexPtr = std::shared_ptr<const NuvraChatContactsByJid>;

// What every row and bubble of one conversation reads besides its own
// message: the conversation's messages, the contacts, the user's own ids and
// title, and two indices built from the messages. A default-made scope is
// "no conversation": its lookups give the plain answers a message gives on
// its own (the stored direction, the sender's own name).
class ChatMessagesScope
{
public:
    // Names the conversation's earlier message lists taught the view.
    using KnownNamesPtr = std::shared_ptr<const QHash<QString, QString>>;

    ChatMessagesScope() = default;
    // knownNames: names of senders learned from earlier lists of the same
    // conversation; a search or filter that narrows the list keeps them.
    ChatMessagesScope(NuvraChatMessagesPtr messages, NuvraChatContactIndexPtr contacts, QStringList ownJids,
                      QString apiToken, QString selfPushName, KnownNamesPtr knownNames = {});

    bool isPresent() const { return m_present; }
    const NuvraChatMessageList &messages() const;
    const NuvraChatMessagesPtr &messageList() const { return m_messages; }
    const NuvraChatContactsByJid &contacts() const;
    const QStringList &ownJids() const { return m_ownJids; }
    const QString &apiToken() const { return m_apiToken; }
    const QString &selfTitle() const { return m_selfTitle; }

    bool isOutgoing(const NuvraChatMessage &message) const;
    // The time of the quoted message when the conversation holds it.
    std::optional<QDateTime> timestampForReply(const QString &messageId) const;
    QString senderTitleOf(const NuvraChatMessage &message) const;
    // The user part of a sender's phone id to the sender's title; the newest
    // message's title wins, and a phone none of the messages has keeps the
    // name learned before.
    const QHash<QString, QString> &phoneToDisplayName() const;

    // Whether dependants must redraw: another message list or contacts map,
    // other own ids (as a set), token or title. The indices follow the list.
    bool differsFrom(const ChatMessagesScope &other) const;

private:
    bool m_present = false;
    NuvraChatMessagesPtr m_messages;
    NuvraChatContactIndexPtr m_contacts;
    QStringList m_ownJids;
    QString m_apiToken;
    QString m_selfTitle;
    KnownNamesPtr m_knownNames;
    // Built on first use: a list of thousands of messages is indexed only
    // when a reply or a mention asks.
    mutable std::optional<std::unordered_map<QString, int>> m_timestampIndex;
    mutable std::optional<QHash<QString, QString>> m_phoneToName;
};

namespace detail
{

// The trimmed id of each message with a time to its place in the list; a
// later message with the same id takes the entry.
std::unordered_map<QString, int> buildTimestampIndex(const NuvraChatMessageList &messages);
QHash<QString, QString> buildPhoneToDisplayName(const NuvraChatMessageList &messages,
                                                const NuvraChatContactsByJid &contacts, const QStringList &ownJids,
                                                const QString &selfTitle);

} // namespace detail

} // namespace nuvra_chat
