#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QList>
#include <QStringList>

namespace nuvra_chat::detail
{

// Whether a new emission changes anything a listener sees. Times compare by
// instant and by UTC-or-local, which QDateTime's == does not. A list test is
// true at once for the same list data.

bool sameNuvraChatMessage(const NuvraChatMessage &a, const NuvraChatMessage &b);
bool sameNuvraChatMessages(const QList<NuvraChatMessage> &a, const QList<NuvraChatMessage> &b);
// The history fields are left out on purpose: a change of only those keeps
// the published chat records. The read mark counts: read receipts are worked
// out from it, and a stale one would send them again and again.
bool sameNuvraChatChat(const NuvraChatChat &a, const NuvraChatChat &b);
bool sameNuvraChatChats(const QList<NuvraChatChat> &a, const QList<NuvraChatChat> &b);
bool sameNuvraChatContact(const NuvraChatContact &a, const NuvraChatContact &b);
bool sameNuvraChatContacts(const QList<NuvraChatContact> &a, const QList<NuvraChatContact> &b);
bool sameNuvraChatMessageTypeCounts(const QList<NuvraChatMessageTypeCount> &a,
                                    const QList<NuvraChatMessageTypeCount> &b);
bool sameStrings(const QStringList &a, const QStringList &b);

// Same number of entries, and every entry of a is in b with the same value.
// For any Qt associative container (QHash or QMap of chat id to count).
template <typename Map> bool sameUnreadCounts(const Map &a, const Map &b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto found = b.constFind(it.key());
        if (found == b.cend() || !(found.value() == it.value()))
            return false;
    }
    return true;
}

} // namespace nuvra_chat::detail
