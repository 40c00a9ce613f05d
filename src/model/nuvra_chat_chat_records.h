#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// The value records in which the app speaks about chats. Parsers read the
// sidecar's JSON rows strictly by kind: an absent or null key takes the
// default, a member of another kind throws JsonTypeError. Times, and the
// few flags and counts that arrive in more than one form, are read loosely
// instead (see each fromJson).

namespace detail
{
// The epoch as a local time, made once: every record starts with it, and
// making it asks the C library for the zone, which reads the zone file's
// status each time (two system calls per history message).
const QDateTime &localEpochTime();
} // namespace detail

// One message as the sidecar reports it or as the cache holds it.
struct NuvraChatMessage {
    QString id;
    QString accountId;
    QString chatId;
    QString senderJid;
    QString senderDisplayName;
    QString senderAvatarUrl;
    QDateTime timestamp = detail::localEpochTime();
    QString direction = QStringLiteral("incoming");
    QString type = QStringLiteral("unknown");
    QString text;
    QString mediaJson;
    QString replyToMessageId;
    QString replyToSenderJid;
    QString replyToSenderDisplayName;
    QString replyToType;
    QString replyToText;
    QString source;
    QString keyRemoteJid;
    QString keyParticipantJid;
    bool keyFromMe = false;
    QString edit;
    QString stubType;
    QString stubParametersJson;
    QString metadataJson;

    static NuvraChatMessage fromJson(const Json &json);

    // Type trimmed and lower-cased; "unknown" when that is empty.
    QString normalizedType() const;
    // The media JSON as an object; empty when blank, invalid or not an object.
    Json media() const;
    bool isReaction() const;
    QString reactionEmoji() const;
    bool reactionRemoved() const;
    bool hasReplyPreview() const;

    bool operator==(const NuvraChatMessage &) const = default;
};

// One chat: a conversation with one WhatsApp id. Built without JSON it is a
// placeholder with the same defaults as an empty row.
struct NuvraChatChat {
    QString id;
    QString accountId;
    QString jid;
    QString name;
    QString displayName;
    QString avatarUrl;
    bool isGroup = false;
    QDateTime lastMessageAt = detail::localEpochTime();
    // The read mark: up to when the chat was read or marked, and whether the
    // mark means read.
    std::optional<QDateTime> readMarkAt;
    bool readMarkRead = true;
    // What WhatsApp's history sync reported; the three travel together.
    qint64 historyUnreadCount = 0;
    std::optional<QDateTime> historyConversationAt;
    bool historyMarkedAsUnread = false;

    static NuvraChatChat fromJson(const Json &json);

    bool operator==(const NuvraChatChat &) const = default;
};

struct NuvraChatContact {
    QString id;
    QString accountId;
    QString jid;
    // The phone-number id of a contact known by a linked identity.
    QString phoneJid;
    QString firstName;
    QString pushName;
    QString fullName;
    QString businessName;
    QString redactedPhone;

    static NuvraChatContact fromJson(const Json &json);

    bool operator==(const NuvraChatContact &) const = default;
};

struct NuvraChatMessageTypeCount {
    QString type;
    qint64 count = 0;

    static NuvraChatMessageTypeCount fromJson(const Json &json);

    bool operator==(const NuvraChatMessageTypeCount &) const = default;
};

// The sidecar's reply to a send. The outcome itself arrives later as an event.
struct NuvraChatSendResult {
    std::optional<QString> ledgerId;
    std::optional<QString> status;
    std::optional<QString> messageId;

    static NuvraChatSendResult fromJson(const Json &json);

    bool operator==(const NuvraChatSendResult &) const = default;
};

// What became of a message the sidecar took, as the sync engine learns it:
// the sidecar's "send.sent" or "send.failed" report of it, or, for one whose
// answer came, that its message was still missing once the engine's tries to
// fetch it ended.
struct NuvraChatSendOutcome {
    enum class Kind { sent, failed, notSeen };
    Kind kind = Kind::sent;
    QString chatId;
    // The sidecar's ids; either may be empty.
    QString ledgerId;
    QString messageId;
    // What the sidecar reports of it: the text sent and, when it failed, why.
    QString text;
    QString error;

    bool operator==(const NuvraChatSendOutcome &) const = default;
};

// The message that a new message quotes.
struct NuvraChatReplyReference {
    QString chatId;
    QString messageId;
    QString senderJid;
    QString senderDisplayName;
    QString type;
    QString text;

    // The chat id does not count: a reference to nothing in a known chat is empty.
    bool isEmpty() const;

    bool operator==(const NuvraChatReplyReference &) const = default;
};

// The addresses of one message's media; "" when unknown.
struct NuvraChatResolvedMediaURLs {
    QString mediaURL;
    QString thumbnailURL;
    QString downloadURL;

    QString playableURL() const;
    QString imagePreviewURL() const;
    QString stickerPreviewURL() const;
    QString openableURL() const;

    bool operator==(const NuvraChatResolvedMediaURLs &) const = default;
};

// Pulls the next chunk of a byte stream: nullopt at its end; a failed read
// throws.
using NuvraChatByteChunkSource = std::function<std::optional<QByteArray>()>;

// A file to send. The record does not own what openRead reads; whoever made
// the record does.
struct NuvraChatUploadFile {
    QString fileName;
    qint64 length = 0;
    QString mimeType;
    // Opens a new stream of the file's bytes each time it is called.
    std::function<NuvraChatByteChunkSource()> openRead;

    // A recorded voice clip held in memory, as one chunk.
    static NuvraChatUploadFile fromBytes(const QByteArray &bytes);
};

struct NuvraChatFullHistoryRequest {
    qint64 durationDays = 0;

    Json toJson() const;

    bool operator==(const NuvraChatFullHistoryRequest &) const = default;
};

// One incoming message that the user has now seen.
struct NuvraChatReadReceiptTarget {
    QString id;
    QString senderJid;
    QDateTime timestamp;

    bool operator==(const NuvraChatReadReceiptTarget &) const = default;
};

// The data layer's failure; its text is shown to the user unchanged.
class NuvraChatDataException : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// False for WhatsApp's status feed and for channels, which stay out of the
// chat list and the cache.
bool isNuvraChatPrimaryConversationChat(const NuvraChatChat &chat);

namespace detail
{

// A required time: an ISO-8601 text keeps its zone (UTC when it names one,
// local when not); anything else is the epoch as a local time.
QDateTime parseTime(const Json &value);
// An optional time: none for anything but a parseable non-empty text, and
// none for the epoch itself.
std::optional<QDateTime> parseOptionalTime(const Json &value);
// An integer as is, another number truncated toward zero, a text holding a
// decimal integer (trimmed); 0 otherwise.
qint64 parseInt(const Json &value);
// True for a status-feed or channel id.
bool isNonPrimaryConversationId(const QString &id);

} // namespace detail

} // namespace nuvra_chat
