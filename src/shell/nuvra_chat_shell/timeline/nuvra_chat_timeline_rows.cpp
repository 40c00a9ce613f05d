/*
 * Builds the timeline's rows from messages ordered newest first, and the index of reactions those
 * rows look up. messageTimelineRowEntries folds album parts into their albums, finds image bursts
 * in what remains, and then walks the list once to set each row's date label, sender group and
 * keys. Reactions are indexed separately over the whole message list, and reactionEventsForRow
 * joins the two through reactionTargetKey. Rows and index hold pointers to the messages, so the
 * message list has to outlive both. The two caches at the end spare repeated day and direction
 * lookups during the walks.
 */
#include "nuvra_chat_timeline_rows.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_message_media.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QSet>

#include <cstdlib>

namespace nuvra_chat
{

namespace
{

const QChar kNul(u'\0');

QString microsText(const QDateTime &time)
{
    return QString::number(time.toMSecsSinceEpoch() * 1000);
}

bool isType(const NuvraChatMessage &message, QLatin1StringView type)
{
    return isMessageType(message, type);
}

// Only a media object that names an album association can make a message an
// album part; testing the raw text first spares parsing every message.
std::optional<QString> albumParentId(const NuvraChatMessage &message)
{
    if (!message.mediaJson.contains(QLatin1String("MEDIA_ALBUM")))
        return std::nullopt;
    const Json media = message.media();
    const Json &association = member(media, "message_association_type");
    if (!association.is_string() || association.get_ref<const std::string &>() != "MEDIA_ALBUM")
        return std::nullopt;
    // An empty parent id is still returned as a value, but foldAlbumChildren collects no empty
    // album ids, so such a part stays a row of its own.
    return detail::messageMediaString(media, "parent_message_id");
}

} // namespace

bool isMessageType(const NuvraChatMessage &message, QLatin1StringView normalizedType)
{
    // The same answer as comparing normalizedType(), without making a copy:
    // this runs for every message of long conversations.
    QStringView type(message.type);
    while (!type.isEmpty() && isTrimmableSpace(type.front()))
        type = type.mid(1);
    while (!type.isEmpty() && isTrimmableSpace(type.back()))
        type.chop(1);
    // Only the message's type is trimmed, so normalizedType has to come without outer spaces: "
    // Image " matches "image".
    return type.compare(normalizedType, Qt::CaseInsensitive) == 0;
}

// Keys are made for every row of long conversations: one allocation each.
QString joined(std::initializer_list<QStringView> parts)
{
    qsizetype size = 0;
    for (const QStringView part : parts)
        size += part.size();
    QString text;
    text.reserve(size);
    for (const QStringView part : parts)
        text.append(part);
    return text;
}

// Without an id, the sender and the time stand in for it, so two such messages of one sender in
// the same chat and millisecond share a key.
QString messageDetailsKey(const NuvraChatMessage &message)
{
    const QString id = trimWs(message.id);
    const QChar nul = kNul;
    if (!id.isEmpty())
        return joined({message.chatId, QStringView(&nul, 1), id});
    return joined({message.chatId, QStringView(&nul, 1), message.senderJid, u"-", microsText(message.timestamp)});
}

// The count is part of the key, so a burst or album that grows becomes a new row: message m in
// chat c gives "c/m" alone and "c/m-burst-4" as a group of four.
QString messageTimelineRowKey(const NuvraChatMessage &message, int count)
{
    const QString id = trimWs(message.id);
    if (id.isEmpty()) {
        return joined({message.chatId, u"-", message.senderJid, u"-", microsText(message.timestamp), u"-",
                       QString::number(count)});
    }
    if (count == 1)
        return joined({message.chatId, u"/", id});
    return joined({message.chatId, u"/", id, u"-burst-", QString::number(count)});
}

QString reactionTargetKey(const QString &chatId, const QString &messageId)
{
    // Both the indexed reactions and the rows pass through here, so chat ids that differ only in
    // form meet under one key.
    const QString chat = detail::canonicalJID(chatId);
    const QString id = trimWs(messageId);
    return chat.isEmpty() ? id : chat + kNul + id;
}

FoldedAlbums foldAlbumChildren(const MessagePointers &visible)
{
    // The album ids need a pass of their own: a part may stand before its album in the list, and a
    // part whose album is not visible has to stay a row.
    QSet<QString> albumIds;
    for (const NuvraChatMessage *message : visible) {
        if (isType(*message, QLatin1StringView("album"))) {
            const QString id = trimWs(message->id);
            if (!id.isEmpty())
                albumIds.insert(id);
        }
    }
    FoldedAlbums folded;
    if (albumIds.isEmpty()) {
        folded.messages = visible;
        return folded;
    }
    folded.messages.reserve(visible.size());
    for (const NuvraChatMessage *message : visible) {
        const std::optional<QString> parent = albumParentId(*message);
        if (parent && albumIds.contains(*parent))
            folded.parts[*parent].append(message);
        else
            folded.messages.append(message);
    }
    return folded;
}

// Maps the index of a burst's first, newest image to its length; the indexes hold only for the
// very list passed in.
QHash<int, int> detectImageBursts(const MessagePointers &messages, const QStringList &ownJids)
{
    detail::DirectionCache directions(ownJids);
    QHash<int, int> bursts;
    int index = 0;
    while (index < messages.size()) {
        const NuvraChatMessage &first = *messages.at(index);
        if (!isType(first, QLatin1StringView("image"))) {
            ++index;
            continue;
        }
        const QString firstDirection = directions.directionOf(first);
        int length = 1;
        while (index + length < messages.size()) {
            const NuvraChatMessage &candidate = *messages.at(index + length);
            const NuvraChatMessage &previous = *messages.at(index + length - 1);
            if (!isType(candidate, QLatin1StringView("image")) || candidate.senderJid != first.senderJid ||
                directions.directionOf(candidate) != firstDirection || candidate.chatId != first.chatId)
                break;
            // Whole seconds, truncated towards zero.
            const qint64 seconds =
                (previous.timestamp.toMSecsSinceEpoch() - candidate.timestamp.toMSecsSinceEpoch()) / 1000;
            // Each image is compared with its neighbour, not with the first one, so four images
            // taken 4 minutes apart form one burst although it spans 12 minutes. A gap of 300.9 s
            // is cut to 300 and still joins; 301 s breaks the run.
            if (std::llabs(seconds) > 300)
                break;
            ++length;
        }
        // Runs of two or three images stay separate rows.
        if (length >= 4)
            bursts.insert(index, length);
        // The image that broke the run is looked at next as a possible start. The length is at
        // least 1, so the walk always moves on.
        index += length;
    }
    return bursts;
}

QList<MessageTimelineRowEntry> messageTimelineRowEntries(const MessagePointers &visibleNewestFirst,
                                                         const QStringList &ownJids)
{
    // Folding has to come before the burst search: parts that are images would otherwise be
    // counted into bursts, and the burst indexes would not fit the folded list walked below.
    const FoldedAlbums folded = foldAlbumChildren(visibleNewestFirst);
    const MessagePointers &messages = folded.messages;
    const QHash<int, int> bursts = detectImageBursts(messages, ownJids);
    detail::DirectionCache directions(ownJids);
    detail::LocalDayCache days;

    QList<MessageTimelineRowEntry> rows;
    rows.reserve(messages.size());
    int start = 0;
    while (start < messages.size()) {
        const int length = bursts.value(start, 1);
        const NuvraChatMessage &first = *messages.at(start);
        // With the newest first, this is the oldest message of the row, and next is the older
        // message after it. For a row without a burst, first and last are the same.
        const NuvraChatMessage &last = *messages.at(start + length - 1);
        const NuvraChatMessage *next = start + length < messages.size() ? messages.at(start + length) : nullptr;

        MessageTimelineRowEntry row;
        row.message = &first;
        // A day's label goes to the row with its oldest message, which is found when the next
        // message falls on another day or there is none.
        const bool newDay = next == nullptr || days.dayOf(next->timestamp) != days.dayOf(last.timestamp);
        if (newDay)
            row.dateLabel = detail::formatMessageDate(last.timestamp);
        // newDay is true whenever next is null, so testing it first keeps the null pointer from
        // being read.
        row.startsSenderGroup = newDay || next->senderJid != first.senderJid ||
                                directions.directionOf(*next) != directions.directionOf(first);
        row.showsAvatar = row.startsSenderGroup;

        int count = 1;
        // An album's list holds only its parts, so the album itself is added to the count: three
        // parts give 4. A burst's list already includes its first image.
        if (const auto parts = folded.parts.isEmpty() ? folded.parts.cend() : folded.parts.constFind(trimWs(first.id));
            parts != folded.parts.cend()) {
            row.groupedMessages = *parts;
            count = int(parts->size()) + 1;
        } else if (length > 1) {
            row.groupedMessages = messages.mid(start, length);
            count = length;
        }
        row.rowKey = messageTimelineRowKey(first, count);
        row.detailsKey = messageDetailsKey(first);
        rows.append(std::move(row));
        start += length;
    }
    return rows;
}

ReactionIndex reactionEventsByTarget(const QList<NuvraChatMessage> &allMessages)
{
    ReactionIndex index;
    QSet<QString> seen;
    for (const NuvraChatMessage &message : allMessages) {
        if (!isMessageType(message, QLatin1StringView("reaction")))
            continue;
        // The media is read once per reaction; the rules below are the
        // message record's own (reactionEmoji, reactionRemoved) on that read.
        const Json media = message.media();
        const QString targetId = detail::messageMediaString(media, "reaction_target_message_id");
        if (targetId.isEmpty())
            continue;
        const QString targetChat = detail::messageMediaString(media, "reaction_target_chat_id");
        const QString target = reactionTargetKey(targetChat.isEmpty() ? message.chatId : targetChat, targetId);
        // The reactor is known by address, else by display name, else by the event's own id; in
        // the last case each event counts as a reactor of its own.
        QString reactor = detail::canonicalJID(message.senderJid);
        if (reactor.isEmpty())
            reactor = trimWs(message.senderDisplayName);
        if (reactor.isEmpty())
            reactor = message.id;
        // Only the newest event of each reactor on each target counts; a
        // removal also hides that reactor's older reactions there.
        const QString pair = target + kNul + reactor;
        if (seen.contains(pair))
            continue;
        // Marked as seen before the removal is tested: when a removal comes first in the list, the
        // older reaction of the same reactor is then skipped instead of showing again. This
        // depends on the list being newest first.
        seen.insert(pair);
        QString emoji = detail::messageMediaString(media, "reaction_emoji");
        if (emoji.isEmpty())
            emoji = trimWs(message.text);
        // An event without an emoji in its media or text is dropped whatever its removal flag
        // says.
        if (lenientBool(member(media, "reaction_removed"), emoji.isEmpty()) || emoji.isEmpty())
            continue;
        index[target].append(&message);
    }
    return index;
}

MessagePointers reactionEventsForRow(const MessageTimelineRowEntry &row, const ReactionIndex &index)
{
    QStringList keys;
    keys.append(reactionTargetKey(row.message->chatId, row.message->id));
    for (const NuvraChatMessage *grouped : row.groupedMessages) {
        const QString key = reactionTargetKey(grouped->chatId, grouped->id);
        // A burst's list contains the row's own message too; without this test its reactions would
        // be added twice.
        if (!keys.contains(key))
            keys.append(key);
    }
    MessagePointers reactions;
    for (const QString &key : keys)
        reactions += index.value(key);
    return reactions;
}

namespace detail
{

QDate LocalDayCache::dayOf(const QDateTime &time)
{
    // The remembered day is tested first: asking a local time for its date
    // costs a time-zone conversion.
    const qint64 msecs = time.isValid() ? time.toMSecsSinceEpoch() : 0;
    // The end is exclusive, so a message at exactly midnight belongs to the new day.
    if (time.isValid() && m_day.isValid() && msecs >= m_start && msecs < m_end)
        return m_day;
    if (isMissingTime(time))
        return time.date();
    const QDate day = time.toLocalTime().date();
    // Both bounds are taken from local midnights rather than by adding 24 hours, so days of 23 or
    // 25 hours at a clock change come out right.
    const qint64 start = QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    const qint64 end = QDateTime(day.addDays(1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    // Where a zone skips midnight the bounds may not hold the time; then the
    // day is simply not remembered.
    if (msecs >= start && msecs < end) {
        m_day = day;
        m_start = start;
        m_end = end;
    }
    return day;
}

QString DirectionCache::directionOf(const NuvraChatMessage &message)
{
    // Neighbouring messages mostly share their sender.
    if (m_hasLast && message.senderJid == m_lastSender && message.direction == m_lastDirection)
        return m_last;
    // Answers are kept by sender and direction text for one set of own ids; a cache must not be
    // reused with another set.
    const QString key = message.senderJid + QChar(u'\0') + message.direction;
    auto it = m_directions.find(key);
    if (it == m_directions.end())
        it = m_directions.insert(key, effectiveMessageDirection(message, m_ownJids));
    m_hasLast = true;
    m_lastSender = message.senderJid;
    m_lastDirection = message.direction;
    m_last = *it;
    return m_last;
}

} // namespace detail

} // namespace nuvra_chat
