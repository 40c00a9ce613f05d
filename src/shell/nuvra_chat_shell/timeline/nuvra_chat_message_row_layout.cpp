/*
 * Turns one timeline row into positioned parts for a given width. layoutMessageRow runs top to
 * bottom: date label, then a column with the bubble, its reactions and its buttons, beside an
 * avatar slot. Pieces built by the detail helpers are shifted into row coordinates and gathered in
 * one parts object, which is moved into the layout at the end. estimateMessageRowHeight guesses
 * the height by arithmetic alone and shares the spacing constants and isMediaLikeRow with the
 * layout, so a change to the vertical spacing belongs in both. messageRowRevision hashes the
 * inputs so that a changed row can be told from an unchanged one.
 */
#include "nuvra_chat_message_row_layout.h"

#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_bubble_layout.h"

#include <QFontMetricsF>
#include <QHash>

#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr double kAvatarSize = 36;
constexpr double kAvatarGap = 8;
// Floor for the column width: a row 200 wide would leave 110 after the side room, so the column
// gets 132 instead.
constexpr double kMinColumnWidth = 132;
// Avatar, gap and the room kept free on the far side of a bubble.
constexpr double kRowSideRoom = 90;
// How far the reaction badge reaches below the bubble; the laid out height and the estimate both
// grow by it.
constexpr double kReactionSpace = 14;
constexpr double kContextMarkSize = 15;

// Mixes a value into the running seed. The result depends on the order of the calls, so the same
// values combined in another order give another hash.
void combine(size_t &seed, size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Only the fields listed here count: a change in another field of the message leaves
// messageRowRevision as it was. A new field that affects the drawn row has to be added.
void hashMessage(size_t &seed, const NuvraChatMessage &m)
{
    for (const QString *field : {&m.id, &m.chatId, &m.senderJid, &m.senderDisplayName, &m.senderAvatarUrl, &m.direction,
                                 &m.type, &m.text, &m.mediaJson, &m.replyToMessageId, &m.replyToSenderJid,
                                 &m.replyToSenderDisplayName, &m.replyToType, &m.replyToText})
        combine(seed, ::qHash(*field));
    // Hashed as an instant, so the same moment expressed in two time zones gives the same value.
    combine(seed, ::qHash(m.timestamp.toMSecsSinceEpoch()));
}

QFont badgeEmojiFont(const TimelineTheme &theme)
{
    return emojiFont(14, theme.fontFamily);
}

TextStyle badgeCountStyle(const TimelineTheme &theme)
{
    return withLineHeight(theme.labelSmall.withColor(theme.onSurfaceVariant).withWeight(QFont::Bold), 1.1);
}

// Pads the emojis by 7 on each side and adds the count only when there is one. Emojis 17.2 wide
// without a count give 7 + 18 + 7 = 32 by ceil(2 + 16.1 + 2) = 21; a count 7.4 wide adds 4 + 8 - 1
// = 11, for a width of 43.
QSizeF reactionBadgeSize(const ReactionBadgeSummary &badge, const TimelineTheme &theme)
{
    const double emojiWidth = QFontMetricsF(badgeEmojiFont(theme)).horizontalAdvance(badge.emojis);
    double width = 7 + std::ceil(emojiWidth) + 7;
    double lineHeight = 14 * 1.15;
    if (!badge.countText.isEmpty()) {
        const TextStyle count = badgeCountStyle(theme);
        width += 4 + std::ceil(QFontMetricsF(count.font).horizontalAdvance(badge.countText)) - 1;
        lineHeight = std::max(lineHeight, count.lineSpacing());
    }
    return QSizeF(width, std::ceil(2 + lineHeight + 2));
}

} // namespace

// Returns a private use code point, which shows as an icon only in a font that maps it. An
// unlisted type gets the same icon as text.
char32_t messageTypeIcon(const QString &normalizedType)
{
    static const QHash<QString, char32_t> icons = {
        {QStringLiteral("text"), 0xE0CB},
        {QStringLiteral("image"), 0xE3F4},
        {QStringLiteral("document"), 0xE873},
        {QStringLiteral("audio"), 0xE1B8},
        {QStringLiteral("video"), 0xE037},
        {QStringLiteral("ptv"), 0xE037},
        {QStringLiteral("album"), 0xE413},
        {QStringLiteral("sticker"), 0xEA22},
        {QStringLiteral("reaction"), 0xE1D3},
        {QStringLiteral("location"), 0xF1DB},
        {QStringLiteral("live_location"), 0xF1DB},
        {QStringLiteral("contact"), 0xF0D3},
        {QStringLiteral("contacts"), 0xF0D3},
        {QStringLiteral("call"), 0xF0D4},
        {QStringLiteral("poll_creation"), 0xE172},
        {QStringLiteral("poll_update"), 0xE172},
        {QStringLiteral("poll_result_snapshot"), 0xE172},
        {QStringLiteral("poll_add_option"), 0xE172},
        {QStringLiteral("template"), 0xEF42},
        {QStringLiteral("highly_structured"), 0xEF42},
        {QStringLiteral("interactive"), 0xE913},
        {QStringLiteral("interactive_response"), 0xE913},
        {QStringLiteral("comment"), 0xE24C},
        {QStringLiteral("enc_comment"), 0xE24C},
        {QStringLiteral("pin_in_chat"), 0xF10D},
        {QStringLiteral("ephemeral_setting"), 0xE425},
        {QStringLiteral("deleted"), 0xF08C},
    };
    return icons.value(normalizedType, 0xE0CB);
}

// Decides whether header and buttons sit outside the bubble (true) or inside it (false). A row
// with grouped messages is media-like whatever the type of its main message.
bool isMediaLikeRow(const MessageTimelineRowEntry &entry)
{
    if (!entry.groupedMessages.isEmpty())
        return true;
    static const QLatin1StringView mediaTypes[] = {QLatin1StringView("image"), QLatin1StringView("video"),
                                                   QLatin1StringView("audio"), QLatin1StringView("sticker"),
                                                   QLatin1StringView("album")};
    // Asked for every row when a long conversation is estimated: the common
    // text type is ruled out by its length first.
    const NuvraChatMessage &message = *entry.message;
    if (message.type.size() == 4 && isMessageType(message, QLatin1StringView("text")))
        return false;
    for (const QLatin1StringView type : mediaTypes) {
        if (isMessageType(message, type))
            return true;
    }
    return false;
}

// Lays out the whole group with the copy button enabled and keeps only its width.
double messageInlineActionGroupWidth(const TimelineTheme &theme)
{
    return detail::layoutActionGroup(theme, true).size.width();
}

// Room for the hint is the font size plus 3, so 14 for a size of 11; 11 also stands in when the
// style gives no positive size.
double messageTimeToggleExtraWidth(const TextStyle &style, bool showHint)
{
    if (!showHint)
        return 0;
    const double size = fontSizeOf(style);
    return (size > 0 ? size : 11) + 3;
}

// The entry and its message must not be null, as both are dereferenced unchecked.
std::shared_ptr<const MessageRowLayout> layoutMessageRow(const MessageRowInputs &inputs, const ChatMessagesScope &scope,
                                                         const TimelineTheme &theme, int width)
{
    const MessageTimelineRowEntry &entry = *inputs.entry;
    const NuvraChatMessage &message = *entry.message;
    auto layout = std::make_shared<MessageRowLayout>();
    layout->rowKey = entry.rowKey;
    layout->detailsKey = entry.detailsKey;
    // A copy, not an empty message filled in: making an empty message asks
    // the local time zone for its default time.
    layout->message = std::make_shared<const NuvraChatMessage>(message);
    layout->width = width;
    layout->outgoing = scope.isOutgoing(message);
    const bool outgoing = layout->outgoing;
    const bool mediaLike = isMediaLikeRow(entry);
    const double rowWidth = width;
    const double columnMax = std::max(kMinColumnWidth, rowWidth - kRowSideRoom);
    layout->copyText = detail::messageCopyText(message);
    layout->copyEnabled = !layout->copyText.isEmpty();

    double y = 0;
    if (entry.dateLabel) {
        y += 24;
        TextStyle style = theme.labelMedium.withWeight(QFont::Medium).withColor(theme.onSurfaceVariant);
        style.font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
        auto document = plainTextDocument(*entry.dateLabel, style, rowWidth, 1, Qt::AlignHCenter);
        // The size has to be read before the document is moved into the label below.
        const QSizeF size = document->size();
        layout->dateLabel = BubbleText{std::move(document), QPointF((rowWidth - size.width()) / 2, y), false};
        y += size.height() + 12;
    }
    y += entry.startsSenderGroup ? 10 : 3;
    // The avatar and the column both start here, below the date label and the gap between rows.
    const double lineTop = y;

    // Items of the bubble column are placed at the column's end for own
    // messages and at its start for others.
    const auto columnX = [&](double itemWidth) {
        // In a row 600 wide, an item 200 wide starts at 600 - 36 - 8 - 200 = 356 for an own
        // message and at 44 for others. The avatar's room is kept even when no avatar shows.
        return outgoing ? rowWidth - kAvatarSize - kAvatarGap - itemWidth : kAvatarSize + kAvatarGap;
    };
    // Everything the column holds is gathered here and handed to the layout at the end.
    detail::BubbleParts content;
    const auto place = [&](detail::BubbleParts parts, double itemY) {
        // Computed before the parts are moved away. The returned rectangle is in row coordinates
        // and tells the caller where the next item may start.
        const QRectF rect(QPointF(columnX(parts.size.width()), itemY), parts.size);
        detail::appendParts(content, std::move(parts), rect.topLeft());
        return rect;
    };

    double columnY = lineTop;
    const bool actions = inputs.expanded;
    // Media-like rows carry the header line above the bubble; for the others layoutBubble puts it
    // inside, through withHeader below.
    if (mediaLike) {
        const QString label = bubbleHeaderLabelText(scope, message, inputs.expanded, entry.startsSenderGroup);
        const QRectF header = place(
            detail::layoutHeaderLine(label, theme, inputs.showTimeToggleHint, inputs.expanded, outgoing, columnMax),
            columnY);
        columnY = header.bottom() + 4;
    }
    detail::BubbleInputs bubbleInputs;
    bubbleInputs.message = &message;
    bubbleInputs.outgoing = outgoing;
    bubbleInputs.withHeader = !mediaLike;
    bubbleInputs.showSenderName = entry.startsSenderGroup;
    bubbleInputs.detailsExpanded = inputs.expanded;
    bubbleInputs.showTimeToggleHint = inputs.showTimeToggleHint;
    bubbleInputs.withActions = actions && !mediaLike;
    bubbleInputs.copyEnabled = layout->copyEnabled;
    bubbleInputs.replyExpanded = inputs.replyExpanded;
    bubbleInputs.maxWidth = columnMax;
    bubbleInputs.grouped = &entry.groupedMessages;
    detail::BubbleParts bubble = detail::layoutBubble(bubbleInputs, scope, theme);
    // Must be read before place takes over the bubble's parts.
    layout->frameless = bubble.frameless;
    const QRectF bubbleRect = place(std::move(bubble), columnY);
    layout->bubbleRect = bubbleRect;
    layout->bubbleFill = outgoing ? theme.primaryContainer : QColor(Qt::transparent);
    layout->bubbleBorder = outgoing ? QColor(Qt::transparent) : theme.outlineVariant;
    columnY = bubbleRect.bottom();

    // The space below the bubble depends on there being reactions, not on the badge having
    // content, which is also how estimateMessageRowHeight counts it.
    const bool hasReactions = !inputs.reactions.isEmpty();
    if (hasReactions) {
        layout->badge = reactionBadgeSummary(scope, inputs.reactions);
        layout->reactionItems = reactionDetailItems(scope, inputs.reactions);
        if (!layout->badge.isEmpty()) {
            const QSizeF size = reactionBadgeSize(layout->badge, theme);
            const double x = outgoing ? bubbleRect.right() - 10 - size.width() : bubbleRect.left() + 10;
            // The badge straddles the bubble's lower edge: one 21 high ends 14 below the edge and
            // so covers the last 7 of the bubble.
            layout->reactionBadge = QRectF(QPointF(x, bubbleRect.bottom() + kReactionSpace - size.height()), size);
        }
        columnY += kReactionSpace;
    }
    if (inputs.marked) {
        // Centred on the bubble together with the reaction space: a bubble from 40 to 100 has its
        // mark centred at 70, or at 77 with reactions. The 21 used for own messages is the mark's
        // 15 plus the same gap of 6.
        const double centerY = (bubbleRect.top() + bubbleRect.bottom() + (hasReactions ? kReactionSpace : 0)) / 2;
        const double x = outgoing ? bubbleRect.left() - 21 : bubbleRect.right() + 6;
        layout->contextMark = QRectF(x, centerY - kContextMarkSize / 2, kContextMarkSize, kContextMarkSize);
    }
    // Runs after the reactions have moved columnY down, so the buttons do not land on the badge.
    if (mediaLike && actions) {
        const QRectF group = place(detail::layoutActionGroup(theme, layout->copyEnabled), columnY + 4);
        columnY = group.bottom();
    }

    layout->showsAvatar = entry.showsAvatar;
    layout->avatarRect = QRectF(outgoing ? rowWidth - kAvatarSize : 0, lineTop, kAvatarSize, kAvatarSize);
    if (entry.showsAvatar) {
        layout->avatarTitle = scope.senderTitleOf(message);
        layout->avatarUrl = message.senderAvatarUrl;
        layout->avatarJid = message.senderJid;
    }
    // The row is never shorter than the avatar slot, even without an avatar, and is rounded up so
    // that no fraction of the content is cut off.
    layout->height = int(std::ceil(std::max(lineTop + kAvatarSize, columnY)));
    // Empties the gathered content, so everything must have been placed by now.
    layout->texts = std::move(content.texts);
    layout->boxes = std::move(content.boxes);
    layout->symbols = std::move(content.symbols);
    layout->replyRule = content.replyRule;
    layout->replyRuleColor = content.replyRuleColor;
    layout->headerTarget = content.headerTarget;
    layout->replyTarget = content.replyTarget;
    layout->location = content.location;
    layout->replyButton = content.replyButton;
    layout->copyButton = content.copyButton;
    layout->media = content.media;
    return layout;
}

// Measures no text and ignores the expanded states, so the real height can differ. In a row 400
// wide, 100 characters without a line break get 400 - 90 - 24 = 286 of text width, hence ceil(750
// / 286) = 3 lines and 12 + 16 + 4 + 60 + 12 = 104, plus the gap above.
int estimateMessageRowHeight(const MessageRowInputs &inputs, int width)
{
    const MessageTimelineRowEntry &entry = *inputs.entry;
    double height = entry.dateLabel ? 24 + 16 + 12 : 0;
    height += entry.startsSenderGroup ? 10 : 3;
    if (isMediaLikeRow(entry)) {
        height += 16 + 4 + 70;
    } else {
        // The text width stops growing at 456, which is reached at a row width of 570.
        const double textWidth = std::max(60.0, std::min(456.0, std::max(kMinColumnWidth, width - kRowSideRoom) - 24));
        const QString &text = entry.message->text;
        // About 7.5 px per character of the body style.
        const double lines = std::ceil(text.size() * 7.5 / textWidth) + text.count(QLatin1Char('\n'));
        // An empty text still counts as one line.
        height += 12 + 16 + 4 + std::max(1.0, lines) * 20 + 12;
    }
    if (entry.message->hasReplyPreview())
        height += 48;
    if (!inputs.reactions.isEmpty())
        height += kReactionSpace;
    return int(std::max(height, kAvatarSize + 3));
}

// Covers the row's content and state but not the width, theme or scope: equal revisions say
// nothing about those.
quint64 messageRowRevision(const MessageRowInputs &inputs)
{
    const MessageTimelineRowEntry &entry = *inputs.entry;
    size_t seed = 0;
    hashMessage(seed, *entry.message);
    combine(seed, ::qHash(entry.rowKey));
    combine(seed, ::qHash(entry.dateLabel.value_or(QString())));
    // One bit per flag: a marked row that starts a sender group gives 1 + 16 = 17. The last bit
    // tells an empty date label from none, which hash alike in the line above.
    combine(seed, size_t(entry.startsSenderGroup) | size_t(entry.showsAvatar) << 1 | size_t(inputs.expanded) << 2 |
                      size_t(inputs.showTimeToggleHint) << 3 | size_t(inputs.marked) << 4 |
                      size_t(inputs.replyExpanded) << 5 | size_t(bool(entry.dateLabel)) << 6);
    for (const NuvraChatMessage *grouped : entry.groupedMessages)
        hashMessage(seed, *grouped);
    for (const NuvraChatMessage *reaction : inputs.reactions)
        hashMessage(seed, *reaction);
    return seed;
}

} // namespace nuvra_chat
