/*
 * Computes the size and the parts of a media message's bubble, in coordinates from the bubble's
 * top left corner. layoutMediaBubble picks one layout by group or message type; each layout
 * settles a content width first, then stacks its rows downwards with a running y. Captions and
 * reply previews go through captionFor and appendCaptionAndReply, so they look alike in the
 * different bubbles. Where a live view takes over, the result carries a MediaSlot with the
 * messages and the area. Layout reads only the direct addresses and waits for nothing.
 */
#include "nuvra_chat_media_bubble_layout.h"

#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"

#include <cmath>

namespace nuvra_chat::media
{

using detail::appendParts;
using detail::BubbleInputs;
using detail::BubbleParts;

namespace
{

// Space between a bubble's edge and its content. The maximum widths below include it on both
// sides, so a file bubble of 320 has 296 for its content.
constexpr double kPadding = 12;
constexpr double kFramedMediaMax = 240;
// Also limits the caption bubble under a sticker.
constexpr double kUnavailableMax = 260;
constexpr double kAlbumMax = 280;
constexpr double kFileMax = 320;
constexpr double kFileNameWrapSlack = 2;
// The document's symbol beside its name.
constexpr double kFileIconSize = 32;
constexpr double kFileIconGap = 10;
constexpr char32_t kFileSymbol = 0xE873;
constexpr char32_t kPdfFileSymbol = 0xE415;
constexpr char32_t kAlbumSymbol = 0xE413;

// Outgoing parts end at the right edge of their column, others start at its left: a part 100 wide
// in a column of 180 goes to x 80 or to 0.
double alignedX(double partWidth, double columnWidth, bool outgoing)
{
    return outgoing ? columnWidth - partWidth : 0;
}

// A caption in the message markdown body, line height 1.4, with its natural
// (unwrapped) width.
struct Caption {
    // Null when the message has no text. The bubble's text part shares this document, so laying it
    // out again at another width changes what is drawn.
    std::shared_ptr<QTextDocument> document;
    double naturalWidth = 0;
};

Caption captionFor(const NuvraChatMessage &message, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const QString text = trimWs(message.text);
    if (text.isEmpty())
        return {};
    const MessageMarkdownStyle style = MessageMarkdownStyle::forTheme(theme, withLineHeight(theme.bodyMedium, 1.4));
    std::shared_ptr<QTextDocument> document = buildMessageMarkdownDocument(text, style, mentionResolverFor(scope));
    // Laid out without a width limit, so that idealWidth gives the unwrapped width. The document
    // must be laid out again at its final width before it is placed.
    layOutDocument(*document, -1);
    return {document, document->isEmpty() ? 0 : std::ceil(document->idealWidth())};
}

// Caption, then reply preview, at `left`, `width` wide, from `y`; answers the
// new bottom.
double appendCaptionAndReply(BubbleParts &bubble, const Caption &caption, const BubbleInputs &inputs,
                             const ChatMessagesScope &scope, const TimelineTheme &theme, double left, double y,
                             double width, double captionGap)
{
    if (caption.document) {
        // The gap belongs to the caption: without one, the reply preview starts right at the given
        // y.
        y += captionGap;
        // The extra half pixel gives a line that just fills the width some room before it wraps.
        // audioBubble measures with the same width and has to stay in step.
        const double height = layOutDocument(*caption.document, width + 0.5);
        bubble.texts.append(BubbleText{caption.document, QPointF(left, y), true});
        y += height;
    }
    if (inputs.message->hasReplyPreview()) {
        BubbleParts preview =
            detail::layoutReplyPreview(*inputs.message, inputs.outgoing, inputs.replyExpanded, width, scope, theme);
        // Read before the preview is moved into the bubble.
        const double height = preview.size.height();
        appendParts(bubble, std::move(preview), QPointF(left, y));
        y += height;
    }
    return y;
}

// The symbol of the kind and its "unavailable" text, side by side.
BubbleParts unavailableRow(const QString &kind, const TimelineTheme &theme, double maxWidth)
{
    const QColor color = theme.onSurfaceVariant;
    const TextStyle style = theme.bodyMedium.withWeight(QFont::DemiBold).withColor(color);
    // 28 is the symbol's 20 and a gap of 8.
    auto document = plainTextDocument(mediaUnavailableText(kind), style, std::max(0.0, maxWidth - 28), 2);
    const QSizeF textSize = document->size();
    // The lower of text and symbol is centred on the other: text 34 high puts the symbol at y 7,
    // text 16 high gives a row of 20 with the text at y 2.
    const double height = std::max(20.0, textSize.height());
    BubbleParts row;
    row.symbols.append({QRectF(0, (height - 20) / 2, 20, 20), messageTypeIcon(kind), 20, color});
    row.texts.append(BubbleText{std::move(document), QPointF(28, (height - textSize.height()) / 2), false});
    row.size = QSizeF(28 + textSize.width(), height);
    return row;
}

// The standard bubble around the unavailable row, the caption and the reply.
BubbleParts unavailableBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme,
                              const QString &kind)
{
    // At most 260 - 24 = 236; a row allowed only 200 leaves 176. Widths below the padding give 0,
    // not a negative width.
    const double maxContent = std::max(0.0, std::min(kUnavailableMax, inputs.maxWidth) - 2 * kPadding);
    BubbleParts row = unavailableRow(kind, theme, maxContent);
    const Caption caption = captionFor(*inputs.message, scope, theme);
    double content = std::max(row.size.width(), caption.naturalWidth);
    // A reply preview takes the full width allowed, whatever the row and the caption need.
    if (inputs.message->hasReplyPreview())
        content = maxContent;
    // Rounded up so that the measured text still fits, then held to the limit: a row of 150.2 and
    // a caption of 180.4 give 181.
    content = std::min(std::ceil(content), maxContent);
    BubbleParts bubble;
    const double rowHeight = row.size.height();
    appendParts(bubble, std::move(row), QPointF(kPadding, kPadding));
    const double y =
        appendCaptionAndReply(bubble, caption, inputs, scope, theme, kPadding, kPadding + rowHeight, content, 8);
    bubble.size = QSizeF(content + 2 * kPadding, y + kPadding);
    return bubble;
}

// Fills in what the single-message slots share. The slot holds its own copy of the message, and
// the caller still has to set the area.
MediaSlot slotFor(MediaSlot::Kind kind, const NuvraChatMessage &message, bool outgoing)
{
    MediaSlot slot;
    slot.kind = kind;
    slot.messages = {message};
    slot.outgoing = outgoing;
    return slot;
}

// A picture (image or video poster) over its caption and reply preview.
BubbleParts pictureBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme,
                          MediaSlot::Kind kind)
{
    const NuvraChatMessage &message = *inputs.message;
    // The picture alone decides the bubble's width. A long caption wraps below it and never widens
    // the bubble: under a picture 240 wide it gets 216.
    const QSizeF picture = pictureSize(message, std::min(kFramedMediaMax, inputs.maxWidth));
    const double width = picture.width();
    BubbleParts bubble;
    MediaSlot slot = slotFor(kind, message, inputs.outgoing);
    slot.rect = QRectF(QPointF(0, 0), picture);
    const Caption caption = captionFor(message, scope, theme);
    double y = picture.height();
    const double inner = std::max(0.0, width - 2 * kPadding);
    // The 10 at the bottom is added only when something stands below the picture; a bare picture
    // fills its bubble to the edge. A picture 180 high with a caption of 20 gives 180 + 8 + 20 +
    // 10 = 218.
    if (caption.document || message.hasReplyPreview())
        y = appendCaptionAndReply(bubble, caption, inputs, scope, theme, kPadding, y, inner, 8) + 10;
    bubble.size = QSizeF(width, y);
    // The frame is the whole bubble while rect is only the picture, so the two differ as soon as
    // there is a caption or a reply preview.
    slot.frame = QRectF(QPointF(0, 0), bubble.size);
    bubble.media = slot;
    return bubble;
}

BubbleParts imageBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatResolvedMediaURLs urls = directResolvedMediaURLs(*inputs.message);
    // Decided on the direct addresses alone: an address that only the data controller could
    // resolve does not count here, and the message gets the unavailable row.
    if (inlineImagePreviewURL(urls.mediaURL, urls.thumbnailURL).isEmpty())
        return unavailableBubble(inputs, scope, theme, QStringLiteral("image"));
    return pictureBubble(inputs, scope, theme, MediaSlot::Kind::image);
}

BubbleParts videoBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatResolvedMediaURLs urls = directResolvedMediaURLs(*inputs.message);
    // A thumbnail alone is enough for the picture layout.
    if (urls.mediaURL.isEmpty() && urls.thumbnailURL.isEmpty())
        return unavailableBubble(inputs, scope, theme, QStringLiteral("video"));
    return pictureBubble(inputs, scope, theme, MediaSlot::Kind::video);
}

// A sticker stands without a frame, and its caption and reply preview get a bubble of their own
// beneath it. Both share one column as wide as the wider of them, and each is aligned in it by
// direction.
BubbleParts stickerBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    if (directResolvedMediaURLs(message).stickerPreviewURL().isEmpty())
        return unavailableBubble(inputs, scope, theme, QStringLiteral("sticker"));
    const QSizeF sticker = stickerSize(message, inputs.maxWidth);
    const Caption caption = captionFor(message, scope, theme);
    const bool captionBubble = caption.document || message.hasReplyPreview();

    // The caption's own bubble, laid out first to know the column's width.
    BubbleParts below;
    if (captionBubble) {
        const double maxContent = std::max(0.0, std::min(kUnavailableMax, inputs.maxWidth) - 2 * kPadding);
        double content = message.hasReplyPreview() ? maxContent : std::min(caption.naturalWidth, maxContent);
        content = std::ceil(content);
        // No caption gap, because the padding above already separates the text from the box's
        // edge.
        const double y =
            appendCaptionAndReply(below, caption, inputs, scope, theme, kPadding, kPadding, content, 0) + kPadding;
        below.size = QSizeF(content + 2 * kPadding, y);
        // Put first in the list, ahead of boxes the reply preview has added, so that parts drawn
        // in list order come out on top of it. It needs the finished size, so it cannot be added
        // earlier.
        below.boxes.prepend(
            {QRectF(QPointF(0, 0), below.size), 14, inputs.outgoing ? theme.primaryContainer : QColor(Qt::transparent),
             inputs.outgoing ? QColor(Qt::transparent) : theme.outlineVariant, inputs.outgoing ? 0.0 : 0.7});
    }
    const double column = std::max(sticker.width(), below.size.width());
    BubbleParts bubble;
    bubble.frameless = true;
    MediaSlot slot = slotFor(MediaSlot::Kind::sticker, message, inputs.outgoing);
    // An outgoing sticker 120 wide over a caption bubble of 200 starts at x 80, so their right
    // edges meet.
    slot.rect = QRectF(QPointF(alignedX(sticker.width(), column, inputs.outgoing), 0), sticker);
    bubble.media = slot;
    double y = sticker.height();
    if (captionBubble) {
        y += 6;
        const double height = below.size.height();
        appendParts(bubble, below, QPointF(alignedX(below.size.width(), column, inputs.outgoing), y));
        y += height;
    }
    bubble.size = QSizeF(column, y);
    return bubble;
}

// The grid is the whole bubble: no padding, caption or reply preview is added. Only the grouped
// messages are read here, not inputs.message.
BubbleParts burstBubble(const BubbleInputs &inputs, const MessagePointers &grouped)
{
    // The row hands the newest first; the grid starts with the oldest.
    QList<NuvraChatMessage> oldestFirst;
    oldestFirst.reserve(grouped.size());
    for (auto it = grouped.crbegin(); it != grouped.crend(); ++it)
        oldestFirst.append(**it);
    const BurstGrid grid = burstGrid(int(oldestFirst.size()), inputs.maxWidth);
    BubbleParts bubble;
    MediaSlot slot;
    slot.kind = MediaSlot::Kind::burst;
    slot.outgoing = inputs.outgoing;
    // The slot gets the whole group, however many tiles the grid made for it.
    slot.messages = std::move(oldestFirst);
    slot.rect = QRectF(QPointF(0, 0), grid.size);
    slot.frame = slot.rect;
    slot.tiles = grid.tiles;
    slot.overflow = grid.overflow;
    bubble.media = slot;
    bubble.size = grid.size;
    return bubble;
}

// A symbol beside a title and an optional second line, then caption and reply preview. No media
// slot is set, so the album consists of texts and symbols only.
BubbleParts albumBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const double maxContent = std::max(0.0, std::min(kAlbumMax, inputs.maxWidth) - 2 * kPadding);
    const QString label = detail::albumPreviewLabel(message);
    // 32 is the symbol's 22 and a gap of 10, which leaves at most 256 - 32 = 224 for the text.
    const double textMax = std::max(0.0, maxContent - 32);
    auto title = plainTextDocument(QStringLiteral("Album"), theme.bodyLarge.withWeight(QFont::DemiBold), textMax, 1);
    std::shared_ptr<QTextDocument> subtitle;
    // A label that only says "Album" would repeat the title, so the second line is left out.
    if (label != QLatin1String("Album"))
        subtitle = plainTextDocument(label, theme.bodySmall.withColor(theme.onSurfaceVariant), textMax, 2);
    const double textWidth = std::max(title->size().width(), subtitle ? subtitle->size().width() : 0.0);
    const double textHeight = title->size().height() + (subtitle ? subtitle->size().height() : 0.0);
    const Caption caption = captionFor(message, scope, theme);
    double content = std::max(32 + textWidth, caption.naturalWidth);
    if (message.hasReplyPreview())
        content = maxContent;
    content = std::min(std::ceil(content), maxContent);

    BubbleParts bubble;
    // With 40 of text the symbol sits 9 below the row's top; text lower than 22 is centred on the
    // symbol instead.
    const double rowHeight = std::max(22.0, textHeight);
    bubble.symbols.append(
        {QRectF(kPadding, kPadding + (rowHeight - 22) / 2, 22, 22), kAlbumSymbol, 22, theme.onSurfaceVariant});
    double textY = kPadding + (rowHeight - textHeight) / 2;
    // Read before the title is moved away; the second line is placed by it.
    const double titleHeight = title->size().height();
    bubble.texts.append(BubbleText{std::move(title), QPointF(kPadding + 32, textY), false});
    if (subtitle)
        bubble.texts.append(BubbleText{std::move(subtitle), QPointF(kPadding + 32, textY + titleHeight), false});
    const double y =
        appendCaptionAndReply(bubble, caption, inputs, scope, theme, kPadding, kPadding + rowHeight, content, 8);
    bubble.size = QSizeF(content + 2 * kPadding, y + kPadding);
    return bubble;
}

BubbleParts audioBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const double preferred = audioBubbleWidth(mediaSeconds(message));
    // The preferred width, held between 136 and the room there is, where the room wins: with 300
    // available, 100 becomes 136, 220 stays and 400 becomes 300. With only 120 available the
    // bubble is 120.
    const double width = std::max(std::min(136.0, inputs.maxWidth), std::min(preferred, inputs.maxWidth));
    const double content = std::max(0.0, width - 2 * kPadding);
    BubbleParts bubble;
    const Caption caption = captionFor(message, scope, theme);
    // Height kept free for the play symbol, waveform and label, which the live audio view paints;
    // nothing is put there by this layout.
    const double controls = 24;
    double y = kPadding + controls;
    // Where the reply preview will begin, worked out with the same gap and width that
    // appendCaptionAndReply uses below. From y 36, a caption 20 high gives 64; without one it
    // stays 36. A change to either place must be made in both.
    const double beforeReply = caption.document ? y + 8 + layOutDocument(*caption.document, content + 0.5) : y;
    y = appendCaptionAndReply(bubble, caption, inputs, scope, theme, kPadding, y, content, 8);
    bubble.size = QSizeF(width, y + kPadding);
    MediaSlot slot = slotFor(MediaSlot::Kind::audio, message, inputs.outgoing);
    // The slot covers the whole bubble, caption included, so the band of the reply preview has to
    // be marked apart in passThrough.
    slot.rect = QRectF(QPointF(0, 0), bubble.size);
    slot.frame = slot.rect;
    if (message.hasReplyPreview())
        slot.passThrough = QRectF(0, beforeReply, width, y - beforeReply);
    bubble.media = slot;
    return bubble;
}

// The document's size as the sender's file has it; empty when unknown.
QString fileSizeText(const NuvraChatMessage &message)
{
    // file_size is read only when file_length is missing; a file_length of 0 is not replaced and
    // gives no text.
    std::optional<double> bytes = detail::numMediaField(message, "file_length");
    if (!bytes)
        bytes = detail::numMediaField(message, "file_size");
    // The upper bound keeps the cast below within qint64, which ends near 9.2e18, and NaN or
    // infinity never reaches it.
    if (!bytes || !std::isfinite(*bytes) || *bytes <= 0 || *bytes > 1e18)
        return {};
    return formatBytes(qint64(*bytes));
}

// Stacks header, symbol with name and size, caption, reply preview and actions, of which only the
// name is sure to be there. The width is the largest that one of these asks for, within the limit.
// Without an openable address the bubble looks the same but for its colours and gets no slot.
BubbleParts fileBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const NuvraChatResolvedMediaURLs urls = directResolvedMediaURLs(message);
    const bool openable = !urls.openableURL().isEmpty();
    const double maxContent = std::max(0.0, std::min(kFileMax, inputs.maxWidth) - 2 * kPadding);
    const QString label = detail::mediaPreviewLabel(message, QStringLiteral("Document"));
    const TextStyle labelStyle =
        theme.bodyLarge.withWeight(QFont::Medium).withColor(openable ? theme.primary : theme.onSurface);
    const TextStyle meta = theme.metaStyle();
    const QString size = fileSizeText(message);
    const QString header = inputs.withHeader
                               ? bubbleHeaderLabelText(scope, message, inputs.detailsExpanded, inputs.showSenderName)
                               : QString();
    const Caption caption = captionFor(message, scope, theme);
    // The symbol stands beside the name and the size line.
    const double textLeft = kFileIconSize + kFileIconGap;
    // 32 + 10 = 42 go to the symbol and its gap, so text has at most 296 - 42 = 254.
    const double maxText = std::max(0.0, maxContent - textLeft);
    // The name's measured width plus the hair of room text bubbles give it:
    // laid out at exactly its measured width, a short name could wrap at its
    // hyphen.
    double textWidth = std::ceil(measureTextWidth(label, labelStyle, maxText)) + kFileNameWrapSlack;
    if (!size.isEmpty())
        textWidth = std::max(textWidth, std::ceil(measureTextWidth(size, meta, maxText)));
    double content = std::max(textLeft + textWidth, caption.naturalWidth);
    if (!header.isEmpty())
        content = std::max(content, measureTextWidth(header, meta, maxContent) +
                                        messageTimeToggleExtraWidth(meta, inputs.showTimeToggleHint));
    if (inputs.withActions)
        content = std::max(content, messageInlineActionGroupWidth(theme));
    if (message.hasReplyPreview())
        content = maxContent;
    content = std::min(std::ceil(content), maxContent);
    // Taken back from the final width, since another part may have widened the bubble or the limit
    // cut it. A name measured 100.2 asks for 101 + 2 = 103 and a content of 145; with a reply
    // preview the content is 296 and the text gets 254.
    textWidth = std::max(0.0, content - textLeft);

    BubbleParts bubble;
    double y = kPadding;
    if (!header.isEmpty()) {
        BubbleParts line = detail::layoutHeaderLine(header, theme, inputs.showTimeToggleHint, inputs.detailsExpanded,
                                                    inputs.outgoing, content);
        const double height = line.size.height();
        appendParts(bubble, line, QPointF(kPadding + alignedX(line.size.width(), content, inputs.outgoing), y));
        y += height + 8;
    }
    // The tappable area starts below the header line, which stays outside it.
    const double tapTop = y;
    auto labelDocument = plainTextDocument(label, labelStyle, textWidth, 4);
    std::shared_ptr<QTextDocument> sizeDocument;
    double textHeight = labelDocument->size().height();
    if (!size.isEmpty()) {
        sizeDocument = plainTextDocument(size, meta, textWidth, 1);
        textHeight += sizeDocument->size().height();
    }
    // A short name sits centred beside the symbol.
    const double rowHeight = std::max(kFileIconSize, textHeight);
    const double textTop = y + (rowHeight - textHeight) / 2;
    // Read before the document is moved into the bubble, as the size line is placed under it.
    const double labelHeight = labelDocument->size().height();
    bubble.texts.append(BubbleText{std::move(labelDocument), QPointF(kPadding + textLeft, textTop), false});
    if (sizeDocument)
        bubble.texts.append(
            BubbleText{std::move(sizeDocument), QPointF(kPadding + textLeft, textTop + labelHeight), false});
    bubble.symbols.append(
        SymbolGlyph{QRectF(kPadding, y + (rowHeight - kFileIconSize) / 2, kFileIconSize, kFileIconSize),
                    isPdfMessage(message) ? kPdfFileSymbol : kFileSymbol, kFileIconSize,
                    openable ? theme.primary : theme.onSurfaceVariant});
    y += rowHeight;
    double tapBottom = y;
    if (caption.document) {
        y += 8;
        const double height = layOutDocument(*caption.document, content + 0.5);
        bubble.texts.append(BubbleText{caption.document, QPointF(kPadding, y), true});
        y += height;
        // The caption belongs to the tappable area; the reply preview and the actions do not.
        tapBottom = y;
    }
    // The caption is already placed, so an empty one is passed. Placing it apart is what lets
    // tapBottom be taken between caption and reply preview.
    y = appendCaptionAndReply(bubble, Caption{}, inputs, scope, theme, kPadding, y, content, 0);
    if (inputs.withActions) {
        BubbleParts group = detail::layoutActionGroup(theme, inputs.copyEnabled);
        y += 6;
        const double height = group.size.height();
        appendParts(bubble, group, QPointF(kPadding + alignedX(group.size.width(), content, inputs.outgoing), y));
        y += height;
    }
    bubble.size = QSizeF(content + 2 * kPadding, y + kPadding);
    if (openable) {
        MediaSlot slot = slotFor(MediaSlot::Kind::file, message, inputs.outgoing);
        // With a header 16 high the area starts at 12 + 16 + 8 = 36; a row of 40 and a caption of
        // 20 end it at 104, so it is 68 high.
        slot.rect = QRectF(kPadding, tapTop, content, tapBottom - tapTop);
        slot.apiToken = scope.apiToken();
        bubble.media = slot;
    }
    return bubble;
}

} // namespace

QString mediaUnavailableText(const QString &kind)
{
    if (kind == QLatin1String("video"))
        return QStringLiteral("No video available");
    if (kind == QLatin1String("sticker"))
        return QStringLiteral("No sticker available");
    // Any kind other than video and sticker gets the text for images.
    return QStringLiteral("Image. Unavailable");
}

// A non-empty group goes before the message's own type. Otherwise inputs.message must be set, as
// it is read without a check. An empty result means the type has no media layout, and the caller
// has to lay the message out another way.
std::optional<BubbleParts> layoutMediaBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope,
                                             const TimelineTheme &theme)
{
    if (inputs.grouped && !inputs.grouped->isEmpty())
        return burstBubble(inputs, *inputs.grouped);
    const QString type = inputs.message->normalizedType();
    if (type == QLatin1String("image"))
        return imageBubble(inputs, scope, theme);
    if (type == QLatin1String("video"))
        return videoBubble(inputs, scope, theme);
    if (type == QLatin1String("sticker"))
        return stickerBubble(inputs, scope, theme);
    if (type == QLatin1String("album"))
        return albumBubble(inputs, scope, theme);
    if (type == QLatin1String("audio"))
        return audioBubble(inputs, scope, theme);
    if (type == QLatin1String("document"))
        return fileBubble(inputs, scope, theme);
    return std::nullopt;
}

} // namespace nuvra_chat::media
