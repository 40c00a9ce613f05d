#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// How a conversation's messages become the rows of its timeline: album parts
// fold into their album, quick runs of photos into one burst row, the first
// row of a day carries the day's label, the first row of a sender's run shows
// the sender, and reactions hang on the messages they answer.
//
// Messages are handled by pointer into the list the caller keeps alive (the
// data controller's published list), so 20,000 rows cost no copies.

using MessagePointers = QList<const NuvraChatMessage *>;

struct MessageTimelineRowEntry {
    QString rowKey;
    QString detailsKey;
    // On the topmost (oldest) row of each local day.
    std::optional<QString> dateLabel;
    // The newest photo of a burst, the album message of an album, or the
    // single message.
    const NuvraChatMessage *message = nullptr;
    bool startsSenderGroup = false;
    bool showsAvatar = false;
    // The album's parts, or every photo of a burst (the row's own included);
    // empty for a plain row.
    MessagePointers groupedMessages;
};

// The reactions that count for each target (reactionTargetKey), newest first:
// the newest event of each reactor on each target, unless it takes the
// reaction back.
using ReactionIndex = QHash<QString, MessagePointers>;

struct FoldedAlbums {
    MessagePointers messages;              // without the parts of loaded albums
    QHash<QString, MessagePointers> parts; // album message id -> parts, newest first
};

// Whether the message's normalized type is this (lower-case) type.
bool isMessageType(const NuvraChatMessage &message, QLatin1StringView normalizedType);
// The chat id as stored, NUL, and the trimmed message id (or, without one,
// the sender id, "-" and the time in microseconds).
QString messageDetailsKey(const NuvraChatMessage &message);
// Unique in a conversation that spans several chat ids: the chat id, "/" and
// the trimmed id, with "-burst-" and the count for a row of several
// messages; without an id the chat id, sender id, time and count joined by "-".
QString messageTimelineRowKey(const NuvraChatMessage &message, int count);
// The canonical chat id, NUL, and the trimmed message id; the id alone when
// the chat id is blank.
QString reactionTargetKey(const QString &chatId, const QString &messageId);

FoldedAlbums foldAlbumChildren(const MessagePointers &visible);
// The index of each burst's first (newest) message to the burst's length: 4
// or more photos in a row from one sender id, direction and chat id, each
// within 300 s of its neighbour.
QHash<int, int> detectImageBursts(const MessagePointers &messages, const QStringList &ownJids);
// Index 0 is the newest row.
QList<MessageTimelineRowEntry> messageTimelineRowEntries(const MessagePointers &visibleNewestFirst,
                                                         const QStringList &ownJids);
ReactionIndex reactionEventsByTarget(const QList<NuvraChatMessage> &allMessages);
MessagePointers reactionEventsForRow(const MessageTimelineRowEntry &row, const ReactionIndex &index);

namespace detail
{

// The local calendar day of a time, remembering the last day's bounds so a
// run of messages from one day costs one time-zone conversion.
class LocalDayCache
{
public:
    QDate dayOf(const QDateTime &time);

private:
    qint64 m_start = 0;
    qint64 m_end = 0;
    QDate m_day;
};

// The effective direction of messages, remembered per sender id and stored
// direction (a conversation has few of each).
class DirectionCache
{
public:
    explicit DirectionCache(const QStringList &ownJids) : m_ownJids(ownJids) {}
    QString directionOf(const NuvraChatMessage &message);

private:
    QStringList m_ownJids;
    QHash<QString, QString> m_directions;
    bool m_hasLast = false;
    QString m_lastSender;
    QString m_lastDirection;
    QString m_last;
};

} // namespace detail

} // namespace nuvra_chat
