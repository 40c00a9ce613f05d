#pragma once

#include "core/nuvra_chat_json.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_records.h"
#include "model/nuvra_chat_message_media.h"
#include "model/nuvra_chat_nav_context_window.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <string_view>

namespace nuvra_chat
{

// How every screen reads a message: whose it is, what its sender is called,
// its one-line text and its time texts. Ids, contact names and media fields
// come from the data layer's helpers (nuvra_chat_chat_identity.h and
// nuvra_chat_message_media.h), so the screens and the data layer agree.
// Nothing here fails: bad input gives "", "Unknown" or "No date".

// The title above a message: the user's own title for own messages, else the
// sender's name, the contact's name, the contact's phone, or "+<digits>".
QString messageSenderTitleFromContacts(const NuvraChatContactsByJid &contactsByJid, const NuvraChatMessage &message,
                                       const QStringList &ownJids, const QString &selfTitle);

namespace detail
{

// "outgoing" for a stored outgoing direction or an own sender; otherwise the
// stored direction trimmed and lower-cased, "incoming" when empty.
QString effectiveMessageDirection(const NuvraChatMessage &message, const QStringList &ownJids);
bool isOutgoingMessageForOwnJIDs(const NuvraChatMessage &message, const QStringList &ownJids);

QString displaySenderTitle(const NuvraChatMessage &message);
QString selfSenderTitle(const QString &name, const QString &fallback = {});

// A media flag: a boolean, a non-zero number, or the text "true" / "1".
bool messageMediaBool(const Json &media, std::string_view key);

QString messageTypeLabel(const QString &type);
QString messageBody(const NuvraChatMessage &message);
QString messageCopyText(const NuvraChatMessage &message);

// One-line labels of a location, an album and a file.
QString locationPreviewLabel(const NuvraChatMessage &message);
QString albumPreviewLabel(const NuvraChatMessage &message);
QString mediaPreviewLabel(const NuvraChatMessage &message, const QString &fallback);

// "Mon" .. "Sun" for 1 .. 7; any other number as its decimal text.
QString weekdayLabel(int weekday);
// Times are shown in local time; a missing time (year 1 or less) is kept as
// it is, tested before any conversion.
QDateTime localDisplayTime(const QDateTime &time);
QString formatTimeOfDay(const QDateTime &time);
QString formatFullTimestamp(const QDateTime &time);
QString formatMessageDate(const QDateTime &time);
bool sameMessageDay(const QDateTime &a, const QDateTime &b);

// The messages an AI context window takes from those given, oldest first:
// reactions never count; a recent-N window takes the newest N, a calendar
// window those its local-time range holds at now.
QList<NuvraChatMessage> contextWindowMessages(const QList<NuvraChatMessage> &messages, const QDateTime &now,
                                              const NuvraChatNavAiContextWindow &window);

} // namespace detail

} // namespace nuvra_chat
