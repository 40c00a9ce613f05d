#pragma once

#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_records.h"

#include <QString>
#include <QStringList>

namespace nuvra_chat
{

// The one display title of a chat, used wherever a chat is named. Never empty.
QString resolveNuvraChatChatTitle(const NuvraChatChat &chat, const NuvraChatContactsByJid &contactsByJid,
                                  const QStringList &ownJids);

namespace detail
{

bool isSelfChat(const NuvraChatChat &chat, const QStringList &ownJids);
// The name, else "Group <short id>" for group ids, else "+<digits>", else
// "Unknown chat".
QString rawChatTitleFallback(const NuvraChatChat &chat);
// The last six characters of a longer text; a shorter text whole.
QString shortID(const QString &text);

} // namespace detail

} // namespace nuvra_chat
