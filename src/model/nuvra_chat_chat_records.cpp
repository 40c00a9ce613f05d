/*
 * Turns JSON rows into the app's chat records and answers small questions about the finished
 * values. A fromJson function first checks that it was given an object, then copies the row key by
 * key; times go through the loose parsers in detail, so an unreadable time does not reject the
 * row. A message keeps its media as JSON text, which the reaction methods decode when asked. The
 * number helpers keep counts inside the qint64 range, and the id test in detail decides which
 * chats count as primary.
 */
#include "nuvra_chat_chat_records.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <cmath>
#include <limits>

namespace nuvra_chat
{

namespace
{

// A real number cut toward zero, held inside the integer range so that a
// huge value cannot overflow the conversion.
qint64 truncateToInt(double value)
{
    // NaN compares false with both bounds below and would reach the cast, where converting it is
    // undefined.
    if (std::isnan(value))
        return 0;
    const double cut = std::trunc(value);
    // As a double this literal rounds up to 2^63, one more than qint64 can hold, so the test must
    // be >= and not >.
    if (cut >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (cut <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(cut);
}

// The value must already be known to be a number. Integers are not passed through double, which
// would lose digits above 2^53: 9007199254740993 would come back as 9007199254740992.
qint64 numberToInt(const Json &value)
{
    // is_number_integer() is also true for unsigned values, so they are excluded here and get
    // their own range check.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<quint64>();
        // 9223372036854775808 is one too large and becomes 9223372036854775807 instead of wrapping
        // to a negative number.
        return unsignedValue > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                           : qint64(unsignedValue);
    }
    return truncateToInt(value.get<double>());
}

// Any JSON number, truncated toward zero; a member of another kind fails.
qint64 readTruncatedInt(const Json &object, std::string_view key)
{
    const Json &value = member(object, key);
    // Null has to be handled before the kind test, which would throw on it. A number such as 2.9
    // gives 2, while the text "2" throws, unlike in detail::parseInt.
    if (value.is_null())
        return 0;
    if (!value.is_number())
        throw JsonTypeError(QStringLiteral("Expected num for \"%1\" but found %2")
                                .arg(toQString(std::string(key)), jsonKindName(value)));
    return numberToInt(value);
}

// The emoji of a reaction: the media's own, else the message text. Takes the
// decoded media so that a caller that already has it does not decode it again.
QString reactionEmojiIn(const Json &media, const QString &text)
{
    const Json &emoji = member(media, "reaction_emoji");
    // An emoji that is blank or not a string counts as not given, and the message text is used.
    if (emoji.is_string()) {
        const QString trimmed = trimWs(toQString(emoji.get_ref<const std::string &>()));
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return trimWs(text);
}

// The first candidate that is non-empty as it stands (no trimming).
QString firstNonEmpty(const QString &first, const QString &second)
{
    return first.isEmpty() ? second : first;
}

} // namespace

namespace detail
{

// Built on first use, so even a record created during static initialisation finds it ready.
const QDateTime &localEpochTime()
{
    static const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime);
    return epoch;
}

QDateTime parseTime(const Json &value)
{
    if (value.is_string()) {
        // A text that does not parse falls through to the epoch, so a bad time costs the row its
        // time and nothing else.
        if (auto parsed = parseIso8601(toQString(value.get_ref<const std::string &>())))
            return *parsed;
    }
    return epochLocal();
}

std::optional<QDateTime> parseOptionalTime(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = toQString(value.get_ref<const std::string &>());
    if (text.isEmpty())
        return std::nullopt;
    auto parsed = parseIso8601(text);
    // Zero milliseconds is what parseTime returns for "no time", so a stored epoch such as
    // "1970-01-01T00:00:00Z" is read back as absent.
    if (!parsed || parsed->toMSecsSinceEpoch() == 0)
        return std::nullopt;
    return parsed;
}

// Does not throw on another kind. Text and numbers differ at the edges: the number 42.5 gives 42
// but the text "42.5" gives 0, and a number that is too large is held at the limit while such a
// text gives 0.
qint64 parseInt(const Json &value)
{
    if (value.is_number())
        return numberToInt(value);
    if (value.is_string()) {
        bool ok = false;
        const qint64 parsed = trimWs(toQString(value.get_ref<const std::string &>())).toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

// Case and surrounding spaces do not matter. The status feed must match as a whole, so
// "123@broadcast" is still primary, while for channels the ending is enough. An empty id is no
// evidence either way and gives false.
bool isNonPrimaryConversationId(const QString &id)
{
    const QString normalized = trimWs(id).toLower();
    if (normalized.isEmpty())
        return false;
    return normalized == QLatin1String("status@broadcast") || normalized.endsWith(QLatin1String("@newsletter"));
}

} // namespace detail

NuvraChatMessage NuvraChatMessage::fromJson(const Json &json)
{
    requireJsonObject(json, "message");
    NuvraChatMessage message;
    message.id = readString(json, "id");
    message.accountId = readString(json, "account_id");
    message.chatId = readString(json, "chat_id");
    message.senderJid = readString(json, "sender_jid");
    // Both keys are read before one is chosen, so a push name of the wrong kind fails the row even
    // when a display name is there.
    message.senderDisplayName =
        firstNonEmptyString({readString(json, "sender_display_name"), readString(json, "sender_push_name")});
    message.senderAvatarUrl = readString(json, "sender_avatar_url");
    message.timestamp = detail::parseTime(member(json, "timestamp"));
    // These two defaults repeat the initialisers in the record; change them together, or a row
    // without the keys will differ from a record built without JSON.
    message.direction = readString(json, "direction", QStringLiteral("incoming"));
    message.type = readString(json, "type", QStringLiteral("unknown"));
    message.text = readString(json, "text");
    // Kept as text and not checked here: broken media JSON does not fail the row, it only makes
    // media() return an empty object.
    message.mediaJson = readString(json, "media_json");
    message.replyToMessageId = readString(json, "reply_to_message_id");
    message.replyToSenderJid = readString(json, "reply_to_sender_jid");
    message.replyToSenderDisplayName = readString(json, "reply_to_sender_display_name");
    message.replyToType = readString(json, "reply_to_type");
    message.replyToText = readString(json, "reply_to_text");
    message.source = readString(json, "source");
    message.keyRemoteJid = readString(json, "key_remote_jid");
    message.keyParticipantJid = readString(json, "key_participant_jid");
    message.keyFromMe = lenientBool(member(json, "key_from_me"), false);
    message.edit = readString(json, "edit");
    message.stubType = readString(json, "stub_type");
    message.stubParametersJson = readString(json, "stub_parameters_json");
    message.metadataJson = readString(json, "metadata_json");
    return message;
}

QString NuvraChatMessage::normalizedType() const
{
    const QString normalized = trimWs(type).toLower();
    return normalized.isEmpty() ? QStringLiteral("unknown") : normalized;
}

// Parses the text again on every call. A caller that needs several values should keep the result,
// and must keep it alive while it holds references into it.
Json NuvraChatMessage::media() const
{
    if (isBlank(mediaJson))
        return Json::object();
    return parseJsonObjectOrEmpty(mediaJson);
}

bool NuvraChatMessage::isReaction() const
{
    return normalizedType() == QLatin1String("reaction");
}

QString NuvraChatMessage::reactionEmoji() const
{
    return reactionEmojiIn(media(), text);
}

bool NuvraChatMessage::reactionRemoved() const
{
    // Held in a local so that the flag and the emoji are looked up in one parse.
    const Json mediaObject = media();
    // A reaction that says nothing about removal is taken back exactly when
    // it carries no emoji.
    return lenientBool(member(mediaObject, "reaction_removed"), isBlank(reactionEmojiIn(mediaObject, text)));
}

// One non-blank field is enough, so a quoted message of which only the type is known still has a
// preview. The same five fields decide NuvraChatReplyReference::isEmpty.
bool NuvraChatMessage::hasReplyPreview() const
{
    return !isBlank(replyToMessageId) || !isBlank(replyToSenderDisplayName) || !isBlank(replyToSenderJid) ||
           !isBlank(replyToText) || !isBlank(replyToType);
}

NuvraChatChat NuvraChatChat::fromJson(const Json &json)
{
    requireJsonObject(json, "chat");
    NuvraChatChat chat;
    chat.id = readString(json, "id");
    chat.accountId = readString(json, "account_id");
    chat.jid = readString(json, "jid");
    chat.name = readString(json, "name");
    chat.displayName = readString(json, "display_name");
    chat.avatarUrl = readString(json, "avatar_url");
    chat.isGroup = readBool(json, "is_group", false);
    chat.lastMessageAt = detail::parseTime(member(json, "last_message_at"));
    // Unlike last_message_at, a missing mark stays distinct from a time. Since readMarkRead is
    // true by default, only readMarkAt tells whether there is a mark.
    chat.readMarkAt = detail::parseOptionalTime(member(json, "read_mark_at"));
    chat.readMarkRead = readBool(json, "read_mark_read", true);
    chat.historyUnreadCount = readTruncatedInt(json, "history_unread_count");
    chat.historyConversationAt = detail::parseOptionalTime(member(json, "history_conversation_at"));
    chat.historyMarkedAsUnread = readBool(json, "history_marked_as_unread", false);
    return chat;
}

NuvraChatContact NuvraChatContact::fromJson(const Json &json)
{
    requireJsonObject(json, "contact");
    NuvraChatContact contact;
    contact.jid = readString(json, "jid");
    // Falls back to the jid, which therefore has to be read first.
    contact.id = readOptionalString(json, "id").value_or(contact.jid);
    contact.accountId = readString(json, "account_id");
    contact.phoneJid = readString(json, "phone_jid");
    contact.firstName = readString(json, "first_name");
    contact.pushName = readString(json, "push_name");
    contact.fullName = readString(json, "full_name");
    contact.businessName = readString(json, "business_name");
    contact.redactedPhone = readString(json, "redacted_phone");
    return contact;
}

NuvraChatMessageTypeCount NuvraChatMessageTypeCount::fromJson(const Json &json)
{
    requireJsonObject(json, "message type count");
    return {readString(json, "type"), readInt(json, "count")};
}

NuvraChatSendResult NuvraChatSendResult::fromJson(const Json &json)
{
    requireJsonObject(json, "send result");
    // The braces fill the fields by position and all three have the same type, so a changed order
    // would still compile and mix up the ids.
    return {readOptionalString(json, "ledger_id"), readOptionalString(json, "status"),
            readOptionalString(json, "message_id")};
}

bool NuvraChatReplyReference::isEmpty() const
{
    return isBlank(messageId) && isBlank(senderJid) && isBlank(senderDisplayName) && isBlank(type) && isBlank(text);
}

// The thumbnail is not a candidate: when it is the only known address, the result is empty.
QString NuvraChatResolvedMediaURLs::playableURL() const
{
    return firstNonEmpty(mediaURL, downloadURL);
}

QString NuvraChatResolvedMediaURLs::imagePreviewURL() const
{
    return firstNonEmpty(mediaURL, thumbnailURL);
}

// Prefers the thumbnail, the reverse of imagePreviewURL.
QString NuvraChatResolvedMediaURLs::stickerPreviewURL() const
{
    return firstNonEmpty(thumbnailURL, mediaURL);
}

QString NuvraChatResolvedMediaURLs::openableURL() const
{
    return firstNonEmpty(downloadURL, mediaURL);
}

// The name and type are fixed, whatever the bytes hold. The closures capture the array by value,
// so the record stays usable after the caller's own array is gone.
NuvraChatUploadFile NuvraChatUploadFile::fromBytes(const QByteArray &bytes)
{
    NuvraChatUploadFile file;
    file.fileName = QStringLiteral("voice.wav");
    file.length = bytes.size();
    file.mimeType = QStringLiteral("audio/wav");
    // Each opening hands out the whole clip once, even an empty one.
    file.openRead = [bytes]() -> NuvraChatByteChunkSource {
        // The delivered flag belongs to one stream, so opening again starts from the beginning.
        // For an empty clip the first pull gives an empty chunk and the second nullopt; a reader
        // must not take an empty chunk for the end.
        return [bytes, delivered = false]() mutable -> std::optional<QByteArray> {
            if (delivered)
                return std::nullopt;
            delivered = true;
            return bytes;
        };
    };
    return file;
}

Json NuvraChatFullHistoryRequest::toJson() const
{
    Json json = Json::object();
    json["duration_days"] = durationDays;
    return json;
}

// Either id alone can rule a chat out. A chat with two empty ids counts as primary.
bool isNuvraChatPrimaryConversationChat(const NuvraChatChat &chat)
{
    return !detail::isNonPrimaryConversationId(chat.id) && !detail::isNonPrimaryConversationId(chat.jid);
}

} // namespace nuvra_chat
