/*
 * Pure functions that turn sizes, file names, transcripts, chat ids and emoji weights into what
 * the composer shows or decides. For the emoji rail they form a chain: weights come from the
 * defaults or from stored JSON, a pick raises one of them, sorting by weight gives the order, and
 * the order is cut into rows whose count gives the height. Weights are passed and returned by
 * value, so the caller has to keep and store the result.
 */
#include "nuvra_chat_composer_rules.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "runtime/voice/nuvra_chat_voice_recorder.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

QString formatBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Stops at TB, the last entry of the table, so larger counts just show a bigger number of TB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // Keeps about three digits: 1,536 bytes read "1.50 KB", 15,360 read "15.0 KB" and 153,600 read
    // "150 KB".
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString inferOutgoingMediaKind(const QString &name, const QString &mimeType)
{
    const QString mime = mimeType.toLower();
    // A MIME type that is neither image nor video, or an empty one, does not settle the matter;
    // the name's extension decides then.
    if (mime.startsWith(QLatin1String("image/")))
        return mime == QLatin1String("image/gif") ? QStringLiteral("video") : QStringLiteral("image");
    if (mime.startsWith(QLatin1String("video/")))
        return QStringLiteral("video");
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name without a dot is taken as the extension itself, so "PNG" counts as an image.
    const QString extension = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    static const QStringList images = {"jpg", "jpeg", "png", "webp", "heic", "heif"};
    static const QStringList videos = {"mp4", "m4v", "mov", "3gp", "3gpp", "webm", "mkv", "avi", "gif"};
    if (images.contains(extension))
        return QStringLiteral("image");
    if (videos.contains(extension))
        return QStringLiteral("video");
    return QStringLiteral("document");
}

QString attachmentKindLabel(const QString &kind)
{
    if (kind == QLatin1String("image"))
        return QStringLiteral("Photo");
    if (kind == QLatin1String("video"))
        return QStringLiteral("Video");
    return QStringLiteral("File");
}

QString attachmentTooLargeMessage()
{
    return QStringLiteral("WhatsApp files must be under ") + formatBytes(maxAttachmentBytes);
}

QString formatVoiceDuration(qint64 milliseconds)
{
    // Negative durations count as 0 and part seconds are dropped. 3,725,000 ms are 3,725 s, or 62
    // minutes and 5 seconds, shown as "02:05" because the minutes wrap at 60.
    const qint64 seconds = std::max<qint64>(0, milliseconds) / 1000;
    return QStringLiteral("%1:%2")
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> microphoneAccessProblem(NuvraChatMicrophoneAccess access)
{
    switch (access) {
    case NuvraChatMicrophoneAccess::granted:
        return std::nullopt;
    case NuvraChatMicrophoneAccess::refused:
        return QStringLiteral("Microphone permission denied");
    case NuvraChatMicrophoneAccess::missing:
        return QStringLiteral("No microphone found");
    }
    // Reached only by a value that no case names; it counts as no problem.
    return std::nullopt;
}

namespace
{

bool isCjkOrFullWidth(QChar c)
{
    // Tests a single UTF-16 unit, so characters stored as surrogate pairs are outside these
    // ranges.
    const char16_t u = c.unicode();
    return (u >= 0x3000 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF);
}

// Trailing white space as the transcript rules count it.
QString withoutTrailingSpace(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

} // namespace

QString joinTranscript(const QString &text, const QString &addition)
{
    // Trimmed at both ends, so the spacing depends only on the draft's end and the first visible
    // character: "hello" and "world" give "hello world". A blank addition leaves the draft
    // untouched.
    const QString added = addition.trimmed();
    if (added.isEmpty())
        return text;
    if (text.isEmpty())
        return added;
    const QChar last = text.back();
    const QChar first = added.front();
    const bool tight =
        last == QLatin1Char(' ') || last == QLatin1Char('\n') || isCjkOrFullWidth(last) || isCjkOrFullWidth(first);
    return tight ? text + added : text + QLatin1Char(' ') + added;
}

QString stripTerminalVoicePunctuation(const QString &text)
{
    const QString trimmed = withoutTrailingSpace(text);
    qsizetype end = trimmed.size();
    static const QString marks = QStringLiteral(".,\uFF0C\u3002");
    // Removes marks only, so white space in front of them stays: "ok ." becomes "ok ", and
    // "Wait.., " becomes "Wait".
    while (end > 0 && marks.contains(trimmed.at(end - 1)))
        --end;
    return trimmed.left(end);
}

QString normalizeVoiceTranscript(const QString &text, bool keepPunctuation)
{
    QString result = withoutTrailingSpace(text);
    if (result.isEmpty())
        return result;
    // Needs a letter before the comma and white space after it, so "red, and blue" becomes "red
    // and blue" but "3, or 4" stays. The word boundary keeps "a, order" from matching. The
    // captures put the original letter case back.
    static const QRegularExpression commaBeforeJoin(QStringLiteral("([A-Za-z])\\s*,\\s+((?:and|or)\\b)"),
                                                    QRegularExpression::CaseInsensitiveOption);
    result.replace(commaBeforeJoin, QStringLiteral("\\1 \\2"));
    return keepPunctuation ? result : stripTerminalVoicePunctuation(result);
}

bool navTargetsChat(const NuvraChatEffectiveNav &nav, const QString &ownChatId)
{
    const QString navChat = trimWs(nav.selectedChatId.value_or(QString()));
    return !navChat.isEmpty() && navChat == trimWs(ownChatId);
}

bool replyAppliesToChat(const NuvraChatReplyReference &reply, const QString &chatId)
{
    if (reply.isEmpty())
        return false;
    const QString replyChat = trimWs(reply.chatId);
    const QString chat = trimWs(chatId);
    // A blank id on either side matches every chat; only two different named chats rule the reply
    // out.
    return replyChat.isEmpty() || chat.isEmpty() || replyChat == chat;
}

// Built on the first call and shared by reference afterwards. Its order matters beyond display: it
// breaks ties between equal weights and fixes the order in which weights are stored.
const QStringList &composerEmojis()
{
    // Three carry the emoji variation selector (U+FE0F); the others are one
    // code point each.
    static const QStringList emojis = [] {
        // clang-format off
        const char *const utf8[] = {
            "😂", "\u2764\uFE0F", "🤣", "👍", "😭", "🙏", "😘", "🥰", "😍", "😊",
            "😁", "😅", "😆", "😎", "😉", "🙂", "😇", "😋", "🤗", "🤩",
            "🥳", "😌", "😔", "😢", "🥹", "😡", "😤", "😱", "😮", "😴",
            "🤔", "🙄", "😬", "🤐", "🤭", "🤫", "😜", "😝", "😏", "😒",
            "😳", "🤯", "🥲", "😈", "💀", "💩", "👋", "👏", "🙌", "👌",
            "🤌", "🤝", "👊", "\u270C\uFE0F", "🤞", "💪", "👀", "💯", "✅", "❌",
            "✨", "🔥", "🎉", "🎊", "\u2B50", "🌟", "💫", "⚡", "\u2600\uFE0F", "🌈",
            "🌹", "🌸", "🍀", "🍕", "🍻", "\u2615", "🎂", "🎁", "🏆", "🚀",
            "💡", "📌", "📣", "🫶", "💖", "💕", "💔", "💙", "💚", "💛",
            "🧡", "💜", "🤍", "🖤",
        };
        // clang-format on
        QStringList list;
        for (const char *emoji : utf8)
            list.append(QString::fromUtf8(emoji));
        return list;
    }();
    return emojis;
}

// The steps leave room for new picks: another emoji's first pick weighs about 1.02, which puts it
// between the fifth (1.1) and the sixth (0.1).
EmojiWeights defaultEmojiWeights()
{
    const QStringList &all = composerEmojis();
    return {{all[0], 5.1}, {all[1], 4.1}, {all[2], 3.1}, {all[3], 2.1}, {all[4], 1.1}, {all[5], 0.1}};
}

QStringList orderedComposerEmojis(const EmojiWeights &weights)
{
    QStringList ordered = composerEmojis();
    // The sort must be stable, since most emojis usually share the weight 0 and would otherwise
    // lose their built-in order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const QString &a, const QString &b) { return weights.value(a, 0.0) > weights.value(b, 0.0); });
    return ordered;
}

double composerEmojiTimeFraction(const QDateTime &localTime)
{
    const QDate d = localTime.date();
    const QTime t = localTime.time();
    // Padding to two digits keeps every field at its place, so a later time gives a larger number;
    // without it, month 3 and month 12 would shift the digits behind them.
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString text = QStringLiteral("0.0") + QString::number(d.year()) + two(d.month()) + two(d.day()) +
                         two(t.hour()) + two(t.minute()) + two(t.second());
    return text.toDouble();
}

EmojiWeights bumpedEmojiWeights(const EmojiWeights &weights, const QString &emoji, const QDateTime &localTime)
{
    if (!composerEmojis().contains(emoji))
        return weights;
    EmojiWeights next = weights;
    // A pick adds a little over 1, so the number of picks dominates and the time decides between
    // emojis picked equally often from the same start.
    next[emoji] = weights.value(emoji, 0.0) + 1.0 + composerEmojiTimeFraction(localTime);
    return next;
}

QString emojiWeightsToJson(const EmojiWeights &weights)
{
    // Built-in order keeps the stored text stable between saves.
    Json object = Json::object();
    for (const QString &emoji : composerEmojis()) {
        if (weights.contains(emoji))
            object[toStd(emoji)] = weights.value(emoji);
    }
    return writeJsonCompact(object);
}

std::optional<EmojiWeights> emojiWeightsFromJson(const QString &text)
{
    const std::optional<Json> parsed = tryParseJson(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    EmojiWeights weights = defaultEmojiWeights();
    const QStringList &all = composerEmojis();
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const QString emoji = toQString(it.key());
        // Unknown keys and values that are not numbers are skipped, so a default weight survives a
        // bad entry, and "{}" gives exactly the defaults.
        if (all.contains(emoji) && it.value().is_number())
            weights[emoji] = it.value().get<double>();
    }
    return weights;
}

QList<QStringList> emojiRailRows(const QStringList &ordered, int width)
{
    const int available = width >= 0 ? width : 384;
    // A row of n buttons has n - 1 gaps, so one gap is added to the width before dividing: (384 +
    // 6) / 38 gives 10 per row. The minimum of 1 matters for narrow widths, where a step of 0
    // would keep the loop below from ending.
    const int perRow = std::max(1, (available + emojiGap) / (emojiButtonSize + emojiGap));
    QList<QStringList> rows;
    for (qsizetype i = 0; i < ordered.size(); i += perRow)
        rows.append(ordered.mid(i, perRow));
    // Puts the heaviest row last. With 94 emojis at 10 per row, the short row of 4 comes first.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

int emojiRailVisibleRows(int rowCount)
{
    return std::min(rowCount, emojiRailMaxRows);
}

int emojiRailHeight(int rowCount)
{
    const int visible = emojiRailVisibleRows(rowCount);
    // Five visible rows take 5 * 32 + 4 * 6 = 184 pixels. No rows must be handled apart, as the
    // formula would give -6.
    return visible <= 0 ? 0 : visible * emojiButtonSize + (visible - 1) * emojiGap;
}

} // namespace nuvra_chat
