#pragma once

#include "data/nav/nuvra_chat_effective_nav.h"
#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

enum class NuvraChatMicrophoneAccess; // runtime/voice/nuvra_chat_voice_recorder.h

// The rules behind the message composer and the AI prompt's voice input,
// kept free of widgets so they are tested as tables of cases.

// A byte count as the composer's cards show it: "512 B", "1.50 KB",
// "2.00 GB"; the unit is chosen before rounding, so 1,048,575 reads
// "1024 KB".
QString formatBytes(qint64 bytes);

// "image", "video" or "document" for a picked file: by its MIME type when it
// names an image or video (a GIF travels as video), else by the name's
// extension in any letter case.
QString inferOutgoingMediaKind(const QString &name, const QString &mimeType);
// "Photo", "Video" or "File".
QString attachmentKindLabel(const QString &kind);

// The limits of a staged file.
inline constexpr qint64 maxAttachmentBytes = 2147483648LL;     // 2 GiB, accepted
inline constexpr qint64 maxAttachmentPreviewBytes = 8388608LL; // 8 MiB, still previewed
// "WhatsApp files must be under 2.00 GB".
QString attachmentTooLargeMessage();

// mm:ss of whole minutes modulo 60 and whole seconds modulo 60.
QString formatVoiceDuration(qint64 milliseconds);

// Appends a final transcript to the draft: with one space, or none after a
// space or line feed and next to CJK or full-width characters.
QString joinTranscript(const QString &text, const QString &addition);
// Drops the trailing run of "." "," "，" "。" after trailing white space.
QString stripTerminalVoicePunctuation(const QString &text);
// Removes the comma a recogniser puts before "and"/"or" and, unless kept,
// the ending punctuation.
QString normalizeVoiceTranscript(const QString &text, bool keepPunctuation);

// What a voice input says when the microphone cannot be used ("No
// microphone found", "Microphone permission denied"); none when it can.
std::optional<QString> microphoneAccessProblem(NuvraChatMicrophoneAccess access);

// Voice recording: 16 kHz mono 16-bit PCM, at most 60 s.
inline constexpr qint64 voiceBytesPerSecond = 32000;
inline constexpr qint64 voiceMaxBytes = 1920000;

// The composer's own chat is the one a navigation value is about: the
// value names a chat and it is this one. A value without a chat never
// seeds or replaces a draft.
bool navTargetsChat(const NuvraChatEffectiveNav &nav, const QString &ownChatId);

// Whether a reply target applies to the composer of a chat: it is not
// empty, and it names no chat or this chat (or the composer has none).
bool replyAppliesToChat(const NuvraChatReplyReference &reply, const QString &chatId);

// The emoji rail.
using EmojiWeights = QHash<QString, double>;
inline constexpr int emojiButtonSize = 32;
inline constexpr int emojiGap = 6;
inline constexpr int emojiRailMaxRows = 5;
// The 94 emojis in their built-in order.
const QStringList &composerEmojis();
// The first six, weighted so the default order is the built-in order.
EmojiWeights defaultEmojiWeights();
// Heaviest first; equal weights (none counts as 0) keep the built-in order.
QStringList orderedComposerEmojis(const EmojiWeights &weights);
// The small addition of a pick, growing with the local date and time:
// 0.0 followed by yyyyMMddhhmmss.
double composerEmojiTimeFraction(const QDateTime &localTime);
// A weight raised by one pick; other emojis are left alone. An emoji that
// is not built in changes nothing.
EmojiWeights bumpedEmojiWeights(const EmojiWeights &weights, const QString &emoji, const QDateTime &localTime);
// The stored text: a JSON object of emoji -> number, defaults included.
QString emojiWeightsToJson(const EmojiWeights &weights);
// The defaults overlaid with the stored built-in emojis that carry numbers;
// none when the text is not a JSON object.
std::optional<EmojiWeights> emojiWeightsFromJson(const QString &text);
// Rows of the rail for a width (a width that is not known counts as 384):
// the heaviest row last, next to the composer.
QList<QStringList> emojiRailRows(const QStringList &ordered, int width);
int emojiRailVisibleRows(int rowCount);
int emojiRailHeight(int rowCount);

} // namespace nuvra_chat
