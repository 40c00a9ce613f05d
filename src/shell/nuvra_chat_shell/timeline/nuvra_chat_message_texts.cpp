/*
 * Turns chat messages into the short strings and small records that a bubble, its reply quote and
 * its reactions display. Conversation-wide facts (names, contacts, own ids) come in through a
 * ChatMessagesScope, so the functions keep no state of their own and can be called in any order.
 * Mentions take two routes: one yields styled spans from a plain phone-to-name map, the other
 * resolves names through the scope for flat text. Reactions are likewise reduced twice, to a
 * compact badge and to a sorted list.
 */
#include "nuvra_chat_message_texts.h"

#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_message_media.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

const QString kLabelGap = QStringLiteral("   ");
constexpr int kReplyPreviewCodePoints = 60;
constexpr int kReactionRowHeight = 54;

// The emoji in the media data wins; the message's trimmed text is used only when that is empty. An
// empty result makes the badge skip the reaction.
QString reactionEmojiOf(const NuvraChatMessage &reaction)
{
    const QString emoji = detail::messageMediaString(reaction.media(), "reaction_emoji");
    return emoji.isEmpty() ? trimWs(reaction.text) : emoji;
}

} // namespace

// Walks the matches left to right, with cursor marking the end of what is already emitted. If the
// map gives 12345 the name Ada, "hi @12345 ok" becomes plain "hi ", mention "@Ada" and plain "
// ok".
QList<RichTextSpan> richTextSpans(const QString &text, const QHash<QString, QString> &phoneToName)
{
    QList<RichTextSpan> spans;
    if (text.isEmpty())
        return spans;
    qsizetype cursor = 0;
    QRegularExpressionMatchIterator matches = chatMentionPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedStart() < cursor)
            continue;
        if (match.capturedStart() > cursor)
            spans.append({text.mid(cursor, match.capturedStart() - cursor), false});
        const QString name = phoneToName.value(match.captured(1));
        // The lookup key is the first capture group; the whole match is kept when the map has no
        // name for it. The span counts as a mention either way.
        spans.append({name.isEmpty() ? match.captured(0) : QLatin1Char('@') + name, true});
        cursor = match.capturedEnd();
    }
    // No span by now means there was no mention, so the whole text goes out as one plain span.
    if (spans.isEmpty())
        return {{text, false}};
    if (cursor < text.size())
        spans.append({text.mid(cursor), false});
    return spans;
}

QString joinedRichText(const QList<RichTextSpan> &spans)
{
    QString text;
    for (const RichTextSpan &span : spans)
        text += span.text;
    return text;
}

// The returned function holds a reference to the scope, not a copy, so the scope must outlive it.
ChatMentionResolver mentionResolverFor(const ChatMessagesScope &scope)
{
    return [&scope](const QString &digits) -> std::optional<QString> {
        const auto &names = scope.phoneToDisplayName();
        if (const auto it = names.constFind(digits); it != names.cend())
            return *it;
        // Someone who wrote none of the listed messages (a search's results
        // rarely hold the mentioned person's own) is named as the address
        // book names them; a bare number stays digits.
        const QString jid = digits + QLatin1Char('@') + kNuvraChatPersonJidServer;
        const QString name = trimWs(detail::contactDisplayNameForJID(jid, scope.contacts()));
        // A result starting with "+" is treated as a number, not a name, so the mention stays
        // unresolved.
        if (name.isEmpty() || name.startsWith(QLatin1Char('+')))
            return std::nullopt;
        return name;
    };
}

QString messageDisplayText(const ChatMessagesScope &scope, const QString &text)
{
    // Without a mention nothing needs the phone index, which is built lazily.
    if (!text.contains(QLatin1Char('@')))
        return trimWs(text);
    return plainChatMessageText(text, mentionResolverFor(scope));
}

QString bubbleHeaderLabelText(const ChatMessagesScope &scope, const NuvraChatMessage &message, bool detailsExpanded,
                              bool showSenderName)
{
    const QString time =
        detailsExpanded ? detail::formatFullTimestamp(message.timestamp) : detail::formatTimeOfDay(message.timestamp);
    const bool showTitle = scope.isOutgoing(message) ? detailsExpanded : showSenderName;
    const QString title = showTitle ? scope.senderTitleOf(message) : QString();
    // Without a title the gap goes too, leaving the time with no leading spaces.
    return title.isEmpty() ? time : title + kLabelGap + time;
}

QString replyPreviewText(const NuvraChatMessage &message)
{
    if (const QString text = trimWs(message.replyToText); !text.isEmpty())
        return text;
    if (const QString type = trimWs(message.replyToType); !type.isEmpty())
        return detail::messageTypeLabel(type);
    return QStringLiteral("Message");
}

qsizetype replyPreviewCut(const QString &text)
{
    qsizetype index = 0;
    int codePoints = 0;
    while (index < text.size() && codePoints < kReplyPreviewCodePoints) {
        // The bounds check comes before the look at the next unit, so a lone surrogate at the end
        // is safe to test and counts as one code point. With 59 letters and then an emoji stored
        // as a pair, the cut falls at index 61.
        const bool pair =
            text.at(index).isHighSurrogate() && index + 1 < text.size() && text.at(index + 1).isLowSurrogate();
        index += pair ? 2 : 1;
        ++codePoints;
    }
    // Cutting after whole code points never splits a surrogate pair.
    return index;
}

QString replyPreviewTextTruncated(const NuvraChatMessage &message)
{
    const QString text = replyPreviewText(message);
    const qsizetype cut = replyPreviewCut(text);
    // A text of exactly 60 code points is cut at its own length and gets no ellipsis.
    if (cut >= text.size())
        return text;
    return text.left(cut) + QChar(0x2026);
}

QString replyPreviewMetaLabel(const QString &sender, const QString &timeText)
{
    const QString who = trimWs(sender);
    const QString when = trimWs(timeText);
    if (who.isEmpty())
        return when;
    if (when.isEmpty())
        return who;
    return who + kLabelGap + when;
}

QString replySenderLabel(const ChatMessagesScope &scope, const NuvraChatMessage &message)
{
    if (const QString name = trimWs(message.replyToSenderDisplayName); !name.isEmpty())
        return name;
    const QString id = trimWs(message.replyToSenderJid);
    if (id.isEmpty())
        return {};
    if (scope.isPresent()) {
        // Own ids are tested before contacts, so a quote of the user reads as the self title even
        // if the contacts also name that id.
        if (detail::isOwnJIDValue(id, scope.ownJids()))
            return scope.selfTitle();
        if (const QString name = detail::contactDisplayNameForJID(id, scope.contacts()); !name.isEmpty())
            return name;
        if (const QString label = detail::contactFallbackLabelForJID(id, scope.contacts()); !label.isEmpty())
            return label;
    }
    return detail::senderLabel(id);
}

// Three reactions, 👍 from Ada, 👍 from Bo and ❤ from Ada, give the emojis "👍 ❤", the count "3" and
// the label "Ada, Bo and 3 reactions". Titles are deduplicated by their text, so Ada appears once.
ReactionBadgeSummary reactionBadgeSummary(const ChatMessagesScope &scope, const MessagePointers &reactions)
{
    QStringList emojiOrder;
    QHash<QString, int> counts;
    QStringList titles;
    for (const NuvraChatMessage *reaction : reactions) {
        const QString emoji = reactionEmojiOf(*reaction);
        if (emoji.isEmpty())
            continue;
        if (!counts.contains(emoji))
            emojiOrder.append(emoji);
        ++counts[emoji];
        const QString title = scope.senderTitleOf(*reaction);
        if (!titles.contains(title))
            titles.append(title);
    }
    ReactionBadgeSummary summary;
    // All fields stay empty here, which is what the summary's isEmpty() reports.
    if (emojiOrder.isEmpty())
        return summary;
    // Equal counts go by the emoji's text, so the pill reads the same after every rebuild.
    std::stable_sort(emojiOrder.begin(), emojiOrder.end(), [&counts](const QString &a, const QString &b) {
        if (counts.value(a) != counts.value(b))
            return counts.value(a) > counts.value(b);
        return a < b;
    });
    summary.emojis = emojiOrder.mid(0, 3).join(QLatin1Char(' '));
    if (emojiOrder.size() >= 4)
        summary.emojis += QStringLiteral(" +");
    if (reactions.size() >= 2)
        summary.countText = QString::number(reactions.size());
    const QString names = titles.mid(0, 4).join(QStringLiteral(", "));
    summary.label = trimWs(summary.countText.isEmpty()
                               ? names + QStringLiteral(" reacted with ") + summary.emojis
                               : names + QStringLiteral(" and ") + summary.countText + QStringLiteral(" reactions"));
    return summary;
}

QList<ReactionDetailItem> reactionDetailItems(const ChatMessagesScope &scope, const MessagePointers &reactions)
{
    QList<ReactionDetailItem> items;
    for (const NuvraChatMessage *reaction : reactions) {
        const QString emoji = trimWs(reaction->reactionEmoji());
        if (reaction->reactionRemoved() || emoji.isEmpty())
            continue;
        items.append({scope.senderTitleOf(*reaction), reaction->senderAvatarUrl, emoji, reaction->timestamp});
    }
    // The stable sort keeps reactions with equal times in the order they came in.
    std::stable_sort(items.begin(), items.end(),
                     [](const ReactionDetailItem &a, const ReactionDetailItem &b) { return a.time > b.time; });
    return items;
}

int reactionDetailsListHeight(int itemCount, int maxHeight)
{
    const int rows = std::max(0, itemCount);
    // Dividers sit only between rows: three rows take 3 * 54 + 2 = 164 px. An empty list still
    // gets 54.
    const int natural = std::max(kReactionRowHeight, kReactionRowHeight * rows + std::max(0, rows - 1));
    // The cap is applied last, so a maxHeight below 54 wins over the one-row minimum.
    return std::min(maxHeight, natural);
}

// With a height of 800, an inset of 24 and a gap of 16, 468 px remain. On a screen too short for
// the fixed parts the result stops at one row instead of going negative.
int reactionDetailsMaxListHeight(int screenHeight, int topInset, int bottomGap)
{
    // The dialog's title, padding and close area take 292 px of the screen.
    return std::max(kReactionRowHeight, screenHeight - topInset - bottomGap - 292);
}

} // namespace nuvra_chat
