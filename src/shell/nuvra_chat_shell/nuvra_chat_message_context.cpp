/*
 * Turns a message record into the texts shown for it (ownership, sender title, one-line body,
 * times) and picks the messages of an AI context window. Ownership rests on
 * effectiveMessageDirection(), which the outgoing test and through it the sender title use.
 * messageBody() branches on the normalized type and hands documents, albums and locations to the
 * preview helpers; messageCopyText() falls back on it. The time formatters test for a missing time
 * before they convert to local time. Apart from two constant tables nothing is kept between calls,
 * so the functions can be called in any order.
 */
#include "nuvra_chat_message_context.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QHash>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace detail
{

namespace
{

// Expects a count that is already rounded, since 1 is compared exactly. The 'f' format with no
// decimals keeps large counts out of exponent notation: 1 gives "1 photo", 3 gives "3 photos".
QString countLabel(double count, const char *one, const char *many)
{
    if (count == 1)
        return QStringLiteral("1 ") + QLatin1String(one);
    return QString::number(count, 'f', 0) + QLatin1Char(' ') + QLatin1String(many);
}

} // namespace

QString effectiveMessageDirection(const NuvraChatMessage &message, const QStringList &ownJids)
{
    const QString stored = trimWs(message.direction).toLower();
    // An own sender outweighs the stored direction, so a message stored as "incoming" but sent
    // from one of ownJids still counts as outgoing.
    if (stored == QLatin1String("outgoing") || isOwnJIDValue(message.senderJid, ownJids))
        return QStringLiteral("outgoing");
    return stored.isEmpty() ? QStringLiteral("incoming") : stored;
}

bool isOutgoingMessageForOwnJIDs(const NuvraChatMessage &message, const QStringList &ownJids)
{
    return effectiveMessageDirection(message, ownJids) == QLatin1String("outgoing");
}

// Works from the message alone, without the contact list that messageSenderTitleFromContacts()
// consults between these two steps.
QString displaySenderTitle(const NuvraChatMessage &message)
{
    const QString name = trimWs(message.senderDisplayName);
    return name.isEmpty() ? senderLabel(message.senderJid) : name;
}

QString selfSenderTitle(const QString &name, const QString &fallback)
{
    const QString title = firstNonEmptyString({name, fallback});
    return title.isEmpty() ? QStringLiteral("You") : title;
}

bool messageMediaBool(const Json &media, std::string_view key)
{
    // The false is the fallback for a value that cannot be read as a flag, so callers need no test
    // of their own for it.
    return lenientBool(member(media, key), false);
}

// The lookup is exact and case-sensitive, so it expects lower-case type names. A type that is not
// in the table is still readable: "some_type" becomes "some type".
QString messageTypeLabel(const QString &type)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("text"), QStringLiteral("Text")},
        {QStringLiteral("image"), QStringLiteral("Image")},
        {QStringLiteral("document"), QStringLiteral("Document")},
        {QStringLiteral("audio"), QStringLiteral("Audio")},
        {QStringLiteral("video"), QStringLiteral("Video")},
        {QStringLiteral("ptv"), QStringLiteral("Video note")},
        {QStringLiteral("album"), QStringLiteral("Album")},
        {QStringLiteral("sticker"), QStringLiteral("Sticker")},
        {QStringLiteral("reaction"), QStringLiteral("Reacted")},
        {QStringLiteral("location"), QStringLiteral("Location")},
        {QStringLiteral("live_location"), QStringLiteral("Live location")},
        {QStringLiteral("contact"), QStringLiteral("Contact")},
        {QStringLiteral("contacts"), QStringLiteral("Contact")},
        {QStringLiteral("call"), QStringLiteral("Call")},
        {QStringLiteral("poll_creation"), QStringLiteral("Poll")},
        {QStringLiteral("poll_update"), QStringLiteral("Poll")},
        {QStringLiteral("poll_result_snapshot"), QStringLiteral("Poll")},
        {QStringLiteral("poll_add_option"), QStringLiteral("Poll")},
        {QStringLiteral("template"), QStringLiteral("Template")},
        {QStringLiteral("highly_structured"), QStringLiteral("Template")},
        {QStringLiteral("interactive"), QStringLiteral("Interactive")},
        {QStringLiteral("interactive_response"), QStringLiteral("Interactive")},
        {QStringLiteral("comment"), QStringLiteral("Comment")},
        {QStringLiteral("enc_comment"), QStringLiteral("Comment")},
        {QStringLiteral("pin_in_chat"), QStringLiteral("Pinned")},
        {QStringLiteral("ephemeral_setting"), QStringLiteral("Disappearing")},
        {QStringLiteral("deleted"), QStringLiteral("Deleted")},
    };
    if (const auto it = labels.constFind(type); it != labels.cend())
        return *it;
    // A copy is needed because replace() changes the string in place and the argument is const.
    QString label = type;
    return label.replace(QLatin1Char('_'), QLatin1Char(' '));
}

// The most specific text wins: the place's name, then the message text, caption, address and
// comment. Only when all five are empty does the label depend on whether the location is live,
// which either the media flag or the message type can say.
QString locationPreviewLabel(const NuvraChatMessage &message)
{
    const Json media = message.media();
    const QString named = firstNonEmptyString(
        {messageMediaString(media, "location_name"), message.text, messageMediaString(media, "location_caption"),
         messageMediaString(media, "location_address"), messageMediaString(media, "location_comment")});
    if (!named.isEmpty())
        return named;
    if (messageMediaBool(media, "location_is_live") || message.normalizedType() == QLatin1String("live_location"))
        return QStringLiteral("Live location");
    return QStringLiteral("Location");
}

QString albumPreviewLabel(const NuvraChatMessage &message)
{
    const Json media = message.media();
    // Halves round away from zero.
    const double images = std::round(numMediaValue(media, "album_expected_image_count").value_or(0));
    const double videos = std::round(numMediaValue(media, "album_expected_video_count").value_or(0));
    QStringList parts;
    if (images > 0)
        parts.append(countLabel(images, "photo", "photos"));
    if (videos > 0)
        parts.append(countLabel(videos, "video", "videos"));
    return parts.isEmpty() ? QStringLiteral("Album") : parts.join(QStringLiteral(" · "));
}

QString mediaPreviewLabel(const NuvraChatMessage &message, const QString &fallback)
{
    const Json media = message.media();
    // The order matters: the file name keys come before the MIME type and the kind, so a real name
    // is preferred and the technical values serve only when no name is there.
    for (const char *key : {"file_name", "filename", "name", "mime_type", "mimetype", "kind"}) {
        const QString value = messageMediaString(media, key);
        if (!value.isEmpty())
            return value;
    }
    return fallback;
}

QString messageBody(const NuvraChatMessage &message)
{
    const QString type = message.normalizedType();
    // Tested before the text, so that text still stored with a deleted message is not shown.
    if (type == QLatin1String("deleted"))
        return QStringLiteral("This message was deleted");
    // Text comes before the type cases, so an image or video with a caption shows the caption and
    // the fixed labels below serve messages without text.
    if (const QString text = trimWs(message.text); !text.isEmpty())
        return text;
    if (type == QLatin1String("image"))
        return QStringLiteral("Image message");
    if (type == QLatin1String("document"))
        return mediaPreviewLabel(message, QStringLiteral("Document"));
    if (type == QLatin1String("audio"))
        return QStringLiteral("Voice or audio message");
    if (type == QLatin1String("video"))
        return QStringLiteral("Video message");
    if (type == QLatin1String("album"))
        return albumPreviewLabel(message);
    if (type == QLatin1String("sticker"))
        return QStringLiteral("Sticker");
    if (type == QLatin1String("reaction")) {
        // A reaction without an emoji stands for one that was taken back.
        const QString emoji = message.reactionEmoji();
        return emoji.isEmpty() ? QStringLiteral("Reaction removed") : QStringLiteral("Reacted with ") + emoji;
    }
    if (type == QLatin1String("location") || type == QLatin1String("live_location"))
        return locationPreviewLabel(message);
    // Types without a case here, a "text" message with blank text among them, give an empty body
    // that the caller has to handle.
    return {};
}

QString messageCopyText(const NuvraChatMessage &message)
{
    // The notice that messageBody() gives for a deleted message is not content, so nothing is
    // copied. Other messages without text copy their label, such as "Image message".
    if (message.normalizedType() == QLatin1String("deleted"))
        return {};
    const QString text = trimWs(message.text);
    return text.isEmpty() ? messageBody(message) : text;
}

QString weekdayLabel(int weekday)
{
    static const char *const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The range test guards the array index; weekday 1 reads names[0], "Mon".
    if (weekday >= 1 && weekday <= 7)
        return QLatin1String(names[weekday - 1]);
    return QString::number(weekday);
}

QDateTime localDisplayTime(const QDateTime &time)
{
    return isMissingTime(time) ? time : time.toLocalTime();
}

QString formatTimeOfDay(const QDateTime &time)
{
    if (isMissingTime(time))
        return {};
    return time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString formatFullTimestamp(const QDateTime &time)
{
    if (isMissingTime(time))
        return {};
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString formatMessageDate(const QDateTime &time)
{
    if (isMissingTime(time))
        return QStringLiteral("No date");
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

// Both times are converted before the dates are compared, because the day depends on the time
// zone. At UTC+2, 23:30 UTC on the 1st and 00:30 UTC on the 2nd are 01:30 and 02:30 on the 2nd,
// hence the same day.
bool sameMessageDay(const QDateTime &a, const QDateTime &b)
{
    return localDisplayTime(a).date() == localDisplayTime(b).date();
}

// Filters out reactions first, so they use up no places in a recent-N window, then selects from a
// newest-first copy and turns the result round. The list passed in may be in any order and is left
// unchanged.
QList<NuvraChatMessage> contextWindowMessages(const QList<NuvraChatMessage> &messages, const QDateTime &now,
                                              const NuvraChatNavAiContextWindow &window)
{
    QList<NuvraChatMessage> newestFirst;
    for (const NuvraChatMessage &message : messages) {
        if (!message.isReaction())
            newestFirst.append(message);
    }
    // Stable, so messages with equal timestamps keep their input order here and have it flipped by
    // the reverse below. A newest-first input therefore comes out oldest first among equal times
    // too.
    std::stable_sort(newestFirst.begin(), newestFirst.end(),
                     [](const NuvraChatMessage &a, const NuvraChatMessage &b) { return a.timestamp > b.timestamp; });
    QList<NuvraChatMessage> kept;
    if (const std::optional<int> count = window.recentCount()) {
        // A count of zero or less keeps nothing, and one larger than the list keeps the whole
        // list. With five messages and a count of 3, the three newest stay.
        kept = newestFirst.mid(0, std::max(0, *count));
    } else {
        // The span depends on the clock alone, so it is worked out once for all rows.
        const NuvraChatNavAiContextTimeRange range = window.timeRange(now);
        for (const NuvraChatMessage &message : newestFirst) {
            if (range.contains(message.timestamp))
                kept.append(message);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

} // namespace detail

// Tries the sources in order and returns the first that is not empty. Own messages are settled
// before any contact lookup, so they carry selfTitle, else the message's own sender name, else
// "You", even if the user's id is also among the contacts.
QString messageSenderTitleFromContacts(const NuvraChatContactsByJid &contactsByJid, const NuvraChatMessage &message,
                                       const QStringList &ownJids, const QString &selfTitle)
{
    if (detail::isOutgoingMessageForOwnJIDs(message, ownJids))
        return detail::selfSenderTitle(selfTitle, message.senderDisplayName);
    if (const QString name = trimWs(message.senderDisplayName); !name.isEmpty())
        return name;
    if (const QString name = detail::contactDisplayNameForJID(message.senderJid, contactsByJid); !name.isEmpty())
        return name;
    if (const QString label = detail::contactFallbackLabelForJID(message.senderJid, contactsByJid); !label.isEmpty())
        return label;
    return detail::senderLabel(message.senderJid);
}

} // namespace nuvra_chat
