/*
 * Turns one chat message into a bubble's geometry: texts, boxes, symbols and touch areas with
 * their positions, plus the bubble's size. The entry point tries the media layout first and
 * otherwise picks a builder by the message's normalized type. A builder measures its pieces,
 * settles on one content width within the space allowed, then stacks the pieces downwards with a
 * running y. Pieces such as the header, the reply preview and the actions are laid out from their
 * own origin and moved into place when they are appended. The message pointer in the inputs must
 * be set, as it is dereferenced without a check.
 */
#include "nuvra_chat_bubble_layout.h"

#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_layout.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextList>

#include <cmath>

namespace nuvra_chat::detail
{

namespace
{

constexpr double kTextBubbleMaxWidth = 480;
constexpr double kBubblePadding = 12;
// The widest text column of a bubble: 480 less 12 px on both sides, so 456.
constexpr double kMeasureWidth = kTextBubbleMaxWidth - 2 * kBubblePadding;
// Goes with the content limit below: the location card adds 46 px beside its texts, and 46 + 290
// is 336. Changing one of the two means changing the other.
constexpr double kLocationTextMax = 290;
constexpr double kLocationContentMax = 336;
constexpr double kDeletedMaxWidth = 320;
constexpr double kGenericMaxWidth = 360;
constexpr double kActionGap = 12;
constexpr double kActionSymbol = 16;
constexpr double kActionHeight = 20;
// Layouts round line widths: a hair of room keeps a text laid out at its
// measured width from wrapping its last word.
constexpr double kReplyWrapSlack = 2;

// Left edge of a part of this width inside a column, by direction.
double alignedX(double partWidth, double columnWidth, bool outgoing)
{
    // An outgoing part 60 px wide in a 200 px column starts at x 140, an incoming one at 0. A part
    // wider than its column gets a negative x when outgoing, so it grows to the left.
    return outgoing ? columnWidth - partWidth : 0;
}

// The header line at the top of a bubble's content, at its end for own
// messages; answers the height it took.
double appendHeader(BubbleParts &bubble, const QString &label, const BubbleInputs &inputs, const TimelineTheme &theme,
                    double contentWidth, double left, double y)
{
    BubbleParts header = layoutHeaderLine(label, theme, inputs.showTimeToggleHint, inputs.detailsExpanded,
                                          inputs.outgoing, contentWidth);
    // The height is kept here, and the position is worked out next, because the header is moved
    // away when it is appended.
    const double height = header.size.height();
    const QPointF at(left + alignedX(header.size.width(), contentWidth, inputs.outgoing), y);
    appendParts(bubble, std::move(header), at);
    return height;
}

Qt::Alignment textAlignment(bool outgoing)
{
    return outgoing ? Qt::AlignRight : Qt::AlignLeft;
}

// Only the body of a text bubble sets the markdown flag. Quoted previews are built from chat marks
// as well, but leave it false.
BubbleText textAt(std::shared_ptr<QTextDocument> document, double x, double y, bool markdown = false)
{
    return BubbleText{std::move(document), QPointF(x, y), markdown};
}

// The quoted message's sender and time, as the meta line shows it.
QString replyMetaFor(const NuvraChatMessage &message, const ChatMessagesScope &scope, bool fullTime)
{
    // When the scope has no timestamp for the quoted message, the time stays empty and the label
    // is made from the sender and an empty string.
    const std::optional<QDateTime> quoted = scope.timestampForReply(message.replyToMessageId);
    QString time;
    if (quoted)
        time = fullTime ? formatFullTimestamp(*quoted) : formatTimeOfDay(*quoted);
    return replyPreviewMetaLabel(replySenderLabel(scope, message), time);
}

TextStyle replyTextStyle(const TimelineTheme &theme)
{
    return withLineHeight(theme.bodySmall, 1.3).withColor(withOpacity(theme.onSurface, 0.55));
}

// The quoted text in the reply's faded style: chat marks show as the
// message itself shows them, and nothing grows past that style (a heading,
// bold text, a link).
MessageMarkdownStyle replyMarkdownStyle(const TimelineTheme &theme)
{
    const TextStyle text = replyTextStyle(theme);
    MessageMarkdownStyle style = MessageMarkdownStyle::forTheme(theme, text);
    style.body = text;
    // Headings keep the size of the quote and differ from its text only in weight, so a quoted
    // heading cannot make the preview taller than plain lines would be.
    style.heading = text.withWeight(QFont::DemiBold);
    style.largeHeading = style.heading;
    style.strongColor = text.color;
    style.linkColor = text.color;
    style.quoteColor = text.color;
    return style;
}

// Cuts what the document shows where the collapsed preview cuts a text,
// with an ellipsis after it; the kept text keeps its looks.
void cutReplyDocument(QTextDocument &document)
{
    // The raw text has one character for each cursor position, paragraph separators included, so
    // an index into it can be used directly as a position in the document.
    const QString shown = document.toRawText();
    const qsizetype cut = replyPreviewCut(shown);
    // A cut at or past the end means the whole text already shows, and no ellipsis is added.
    if (cut >= shown.size())
        return;
    QTextCursor cursor(&document);
    cursor.setPosition(int(cut));
    // Read before the selection is extended: a cursor reports the format of the character just
    // before it, which is the last one kept here. The ellipsis therefore looks like the text it
    // follows.
    const QTextCharFormat format = cursor.charFormat();
    // Keeping the anchor at the cut selects everything after it, later paragraphs too, and
    // removing that joins them into the paragraph being cut.
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.insertText(QString(QChar(0x2026)), format);
}

// The quoted text as the bubble shows it: marks as formatting, mentions as
// names; while collapsed, cut after the first code points that show.
std::shared_ptr<QTextDocument> quoteDocument(const QString &text, bool expanded, bool outgoing,
                                             const ChatMentionResolver &resolver, const TimelineTheme &theme)
{
    std::shared_ptr<QTextDocument> document = buildMessageMarkdownDocument(text, replyMarkdownStyle(theme), resolver);
    // A list item of the quote is a line of its own with its mark written
    // before it: list indents and bullets drawn beside the text make a
    // ragged edge in a small, end-aligned quote.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Paragraphs outside a list have no list object and stay as they are.
        QTextList *list = block.textList();
        if (!list)
            continue;
        const QTextListFormat::Style style = list->format().style();
        const bool bullet = style == QTextListFormat::ListDisc || style == QTextListFormat::ListCircle ||
                            style == QTextListFormat::ListSquare;
        const QString mark = bullet ? QString() : list->itemText(block);
        list->remove(block);
        QTextCursor start(block);
        // The format has to be read after the removal. Taking a block out of a QTextList gives it
        // the list's indent as its own, which is cleared next, while a format read earlier would
        // still name the list and put the block back into it.
        QTextBlockFormat plain = block.blockFormat();
        plain.setIndent(0);
        start.setBlockFormat(plain);
        // The mark becomes ordinary text, so it wraps, aligns and counts towards the preview's
        // length like the rest. A quoted "- milk" reads "• milk".
        start.insertText((mark.isEmpty() ? QStringLiteral("\u2022") : mark) + QLatin1Char(' '), block.charFormat());
    }
    // Comes after the list marks are written, so that they are part of the text being measured and
    // cut.
    if (!expanded)
        cutReplyDocument(*document);
    // Only the alignment is set in this format, and merging it leaves the other paragraph
    // settings, such as line height, untouched. It is applied last so that it covers all the
    // paragraphs that remain.
    QTextBlockFormat alignment;
    alignment.setAlignment(textAlignment(outgoing));
    QTextCursor all(document.get());
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(alignment);
    return document;
}

std::shared_ptr<QTextDocument> replyTextDocument(const NuvraChatMessage &message, bool expanded, bool outgoing,
                                                 const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    return quoteDocument(replyPreviewText(message), expanded, outgoing, mentionResolverFor(scope), theme);
}

// The preview of the quoted message at the bottom of a bubble.
BubbleParts replyPreviewParts(const NuvraChatMessage &message, bool outgoing, bool expanded, double width,
                              const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    BubbleParts parts;
    // The preview starts with 8 px of space, then a rule in a 0.7 px band, then 8 px more, so its
    // texts begin at y 16.7. The line's coordinates are the middle of that band, hence the 0.35.
    double y = 8;
    parts.replyRule = QLineF(0, y + 0.35, width, y + 0.35);
    parts.replyRuleColor = withOpacity(outgoing ? theme.primary : theme.outline, 0.4);
    y += 0.7 + 8;
    const Qt::Alignment align = textAlignment(outgoing);
    // The meta line uses the full timestamp while the preview is expanded and the time of day
    // otherwise.
    if (const QString meta = replyMetaFor(message, scope, expanded); !meta.isEmpty()) {
        auto document = plainTextDocument(meta, theme.metaStyle(0.46), width, 0, align);
        const double x = alignedX(document->size().width(), width, outgoing);
        // Both the x and the height are taken before the document is moved into the parts.
        const double height = document->size().height();
        parts.texts.append(textAt(std::move(document), x, y));
        y += height;
    }
    if (auto document = replyTextDocument(message, expanded, outgoing, scope, theme); !document->isEmpty()) {
        // The first pass, without a width, finds how long the longest line is. The second one sets
        // the document to that width plus the slack, but not beyond the column: an ideal width of
        // 120.3 gives 121 + 2 = 123.
        layOutDocument(*document, -1);
        layOutDocument(*document, std::min(width, std::ceil(document->idealWidth()) + kReplyWrapSlack));
        // Making the document only as wide as its text and then shifting it keeps short quotes at
        // the bubble's end for own messages.
        const double x = alignedX(document->size().width(), width, outgoing);
        const double height = document->size().height();
        parts.texts.append(textAt(std::move(document), x, y));
        y += height;
    }
    parts.size = QSizeF(width, y);
    // The touch area spans the full width and height, including the space around the rule.
    parts.replyTarget = QRectF(QPointF(0, 0), parts.size);
    return parts;
}

// How wide the collapsed reply text is when nothing wraps.
double measuredReplyTextWidth(const NuvraChatMessage &message, const ChatMessagesScope &scope,
                              const TimelineTheme &theme)
{
    // Measures the collapsed form whatever the current state is, so expanding a long quote adds
    // lines instead of widening the bubble. The direction does not matter for a width taken
    // without wrapping.
    const auto document = replyTextDocument(message, false, false, scope, theme);
    if (document->isEmpty())
        return 0;
    layOutDocument(*document, -1);
    return std::min(kMeasureWidth, document->idealWidth());
}

// The actions footer: a 6 px gap, then the group at the end (outgoing) or
// start (incoming) of the content.
double appendActions(BubbleParts &bubble, const BubbleInputs &inputs, const TimelineTheme &theme, double y,
                     double contentWidth, double left)
{
    BubbleParts group = layoutActionGroup(theme, inputs.copyEnabled);
    y += 6;
    appendParts(bubble, group, QPointF(left + alignedX(group.size.width(), contentWidth, inputs.outgoing), y));
    // The answer is the y below the buttons, not a height, so callers assign it where they would
    // add the height of a header.
    return y + group.size.height();
}

BubbleParts textBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const QString text = trimWs(message.text);
    const MessageMarkdownStyle markdownStyle = MessageMarkdownStyle::forTheme(theme, theme.bodyMedium);
    std::shared_ptr<QTextDocument> body;
    double bodyWidth = 0;
    if (!text.isEmpty()) {
        body = buildMessageMarkdownDocument(text, markdownStyle, mentionResolverFor(scope));
        // The bubble fits the text as shown (marks gone, mentions as names):
        // its longest line unwrapped, or the whole width when it wraps.
        layOutDocument(*body, -1);
        // A body whose longest line is 130.2 px asks for 131, and one that would need 900 asks for
        // 456 and wraps.
        bodyWidth = body->isEmpty() ? 0 : std::min(kMeasureWidth, std::ceil(body->idealWidth()));
    }
    const bool reply = message.hasReplyPreview();
    // With 300 px available the content may take 276; with 1000 it stops at 456. Below 24 px the
    // limit is 0 rather than negative.
    const double maxContent = std::max(0.0, std::min(kTextBubbleMaxWidth, inputs.maxWidth) - 2 * kBubblePadding);
    BubbleParts bubble;

    // The plain case: with no header and no quote the bubble hugs the body. Without a body it is
    // just its padding, 24 by 24 px.
    if (!inputs.withHeader && !reply) {
        const double width = std::min(bodyWidth, maxContent);
        double height = 0;
        if (body) {
            // The half pixel keeps rounding in the layout from wrapping the last word of a line
            // measured at exactly this width. It is not counted in the bubble's size.
            height = layOutDocument(*body, width + 0.5);
            bubble.texts.append(textAt(body, kBubblePadding, kBubblePadding, true));
        }
        bubble.size = QSizeF(width + 2 * kBubblePadding, height + 2 * kBubblePadding);
        return bubble;
    }

    const TextStyle meta = theme.metaStyle();
    const QString label = inputs.withHeader
                              ? bubbleHeaderLabelText(scope, message, inputs.detailsExpanded, inputs.showSenderName)
                              : QString();
    // The content is as wide as its widest piece: a 120 px body under a 150 px header gives 150.
    // The pieces are measured against the general limit first and cut to the space available at
    // the end.
    double content = 0;
    if (!label.isEmpty())
        content =
            measureTextWidth(label, meta, kMeasureWidth) + messageTimeToggleExtraWidth(meta, inputs.showTimeToggleHint);
    if (inputs.withActions)
        content = std::max(content, messageInlineActionGroupWidth(theme));
    content = std::max(content, bodyWidth);
    if (reply) {
        const TextStyle replyMeta = theme.metaStyle(0.46);
        // Both meta lines count, so opening the preview never widens the bubble.
        content = std::max(content, measureTextWidth(replyMetaFor(message, scope, false), replyMeta, kMeasureWidth));
        content = std::max(content, measureTextWidth(replyMetaFor(message, scope, true), replyMeta, kMeasureWidth));
        content = std::max(content, measuredReplyTextWidth(message, scope, theme));
    }
    // Rounded up before the limit is applied, so the result can never exceed the space available.
    content = std::min(std::ceil(content), maxContent);

    double y = kBubblePadding;
    // An empty label still takes up a header line here, since the header's height falls back to
    // one line of text.
    if (inputs.withHeader)
        y += appendHeader(bubble, label, inputs, theme, content, kBubblePadding, y) + 4;
    if (body) {
        // The same document was laid out without wrapping for measuring. This pass at the final
        // width gives the lines that are shown, and its height is the one that counts.
        const double height = layOutDocument(*body, content + 0.5);
        bubble.texts.append(textAt(body, kBubblePadding, y, true));
        y += height;
    }
    if (reply) {
        BubbleParts preview = replyPreviewParts(message, inputs.outgoing, inputs.replyExpanded, content, scope, theme);
        appendParts(bubble, preview, QPointF(kBubblePadding, y));
        y += preview.size.height();
    }
    if (inputs.withActions)
        y = appendActions(bubble, inputs, theme, y, content, kBubblePadding);
    bubble.size = QSizeF(content + 2 * kBubblePadding, y + kBubblePadding);
    return bubble;
}

BubbleParts locationBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const MessageLocation location = MessageLocation::fromMessage(message);
    const bool opens = location.canOpen();
    const TextStyle titleStyle = withLineHeight(theme.bodyMedium.withWeight(QFont::DemiBold), 1.3)
                                     .withColor(opens ? theme.primary : theme.onSurface);
    const TextStyle subtitleStyle = withLineHeight(theme.bodySmall.withColor(withOpacity(theme.onSurface, 0.6)), 1.35);
    const TextStyle meta = theme.metaStyle();
    const QString label = bubbleHeaderLabelText(scope, message, inputs.detailsExpanded, inputs.showSenderName);

    const auto measured = [](const QString &text, const TextStyle &style) {
        // A blank title or subtitle asks for no width.
        return isBlank(text) ? 0.0 : measureTextWidth(text, style, kLocationTextMax);
    };
    const double textWidth =
        std::min(kLocationTextMax,
                 std::ceil(std::max(measured(location.title, titleStyle), measured(location.subtitle, subtitleStyle))));
    // The 46 px are the 36 px tile and a 10 px gap before the texts.
    const double cardWidth = 46 + textWidth;
    // The header may take the bubble's whole width, beyond the card's texts.
    const double headerWidth = measureTextWidth(label, meta, kLocationContentMax) +
                               messageTimeToggleExtraWidth(meta, inputs.showTimeToggleHint);
    const double actionsWidth = inputs.withActions ? messageInlineActionGroupWidth(theme) : 0;
    const double maxContent = std::max(0.0, std::min(kLocationContentMax, inputs.maxWidth - 24));
    // The limit was raised to at least 0 above, which std::clamp needs: its upper bound must not
    // lie below the lower one.
    const double content = std::clamp(std::ceil(std::max({headerWidth, actionsWidth, cardWidth})), 0.0, maxContent);
    // The card keeps its own width when the header or the actions make the bubble wider, and is
    // then aligned as a unit. In a narrow bubble it shrinks to the content.
    const double cardRowWidth = std::min(cardWidth, content);

    BubbleParts bubble;
    const double left = 12;
    double y = 10;
    y += appendHeader(bubble, label, inputs, theme, content, left, y) + 6;

    const double cardLeft = left + alignedX(cardRowWidth, content, inputs.outgoing);
    const QRectF tile(cardLeft, y, 36, 36);
    bubble.boxes.append({tile, 10, theme.secondaryContainer, QColor(), 0});
    bubble.symbols.append({tile, location.live ? timeline_symbols::liveLocation : timeline_symbols::location, 22,
                           theme.onSecondaryContainer});
    // Undoes the 46 px added above, so the texts get exactly what is left beside the tile, and
    // none if the bubble is narrower than that.
    const double columnWidth = std::max(0.0, cardRowWidth - 46);
    double textY = y;
    auto title = plainTextDocument(location.title, titleStyle, columnWidth, 2);
    const double titleHeight = title->size().height();
    bubble.texts.append(textAt(std::move(title), cardLeft + 46, textY));
    textY += titleHeight;
    if (!location.subtitle.isEmpty()) {
        textY += 4;
        auto subtitle = plainTextDocument(location.subtitle, subtitleStyle, columnWidth, 3);
        const double subtitleHeight = subtitle->size().height();
        bubble.texts.append(textAt(std::move(subtitle), cardLeft + 46, textY));
        textY += subtitleHeight;
    }
    // The row is as tall as the taller of tile and texts. A 20 px title with a 17 px subtitle
    // takes 20 + 4 + 17 = 41 px, while a title alone leaves the height at 36.
    y = std::max(y + 36, textY);
    if (message.hasReplyPreview()) {
        BubbleParts preview = replyPreviewParts(message, inputs.outgoing, inputs.replyExpanded, content, scope, theme);
        appendParts(bubble, preview, QPointF(left, y));
        y += preview.size.height();
    }
    if (inputs.withActions)
        y = appendActions(bubble, inputs, theme, y, content, left);
    bubble.size = QSizeF(content + 24, y + 10);
    // Only a location that can be opened is attached to the bubble; the same condition gave the
    // title its primary colour.
    if (opens)
        bubble.location = location;
    return bubble;
}

// The deleted and generic bubbles share one shape: the header, a line of
// content, the reply preview at the bubble's full width, the actions.
struct ContentLine {
    // Laid out from its own origin; the frame decides where the line goes.
    BubbleParts parts;
    // The width the line asks for, which the frame weighs against the header and the actions.
    double naturalWidth = 0;
};

// The kinds differ only in their maximum width, their vertical padding and the line made by the
// callback. The side padding is 12 px for all of them, which is where the 24 comes from.
BubbleParts framedBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme,
                         double kindMaxWidth, double verticalPadding,
                         const std::function<ContentLine(double maxContent)> &contentLine)
{
    const NuvraChatMessage &message = *inputs.message;
    const double maxOuter = std::min(kindMaxWidth, inputs.maxWidth);
    const double maxContent = std::max(0.0, maxOuter - 24);
    const TextStyle meta = theme.metaStyle();
    const QString label = inputs.withHeader
                              ? bubbleHeaderLabelText(scope, message, inputs.detailsExpanded, inputs.showSenderName)
                              : QString();
    // The callback runs once, right away, and before the final width is known, so it lays its
    // texts out against the most the bubble may hold. With a 320 px kind and enough room that is
    // 296.
    const ContentLine line = contentLine(maxContent);
    double content = line.naturalWidth;
    if (!label.isEmpty())
        content = std::max(content, measureTextWidth(label, meta, maxContent) +
                                        messageTimeToggleExtraWidth(meta, inputs.showTimeToggleHint));
    if (inputs.withActions)
        content = std::max(content, messageInlineActionGroupWidth(theme));
    // A reply preview takes the bubble's whole width.
    if (message.hasReplyPreview())
        content = maxContent;
    content = std::min(std::ceil(content), maxContent);

    BubbleParts bubble;
    const double left = 12;
    double y = verticalPadding;
    if (inputs.withHeader)
        y += appendHeader(bubble, label, inputs, theme, content, left, y) + 6;
    // The line is aligned by its own width, so a short one in a bubble widened by a header or a
    // quote still sits at the sender's side.
    appendParts(bubble, line.parts, QPointF(left + alignedX(line.parts.size.width(), content, inputs.outgoing), y));
    y += line.parts.size.height();
    if (message.hasReplyPreview()) {
        BubbleParts preview = replyPreviewParts(message, inputs.outgoing, inputs.replyExpanded, content, scope, theme);
        appendParts(bubble, preview, QPointF(left, y));
        y += preview.size.height();
    }
    if (inputs.withActions)
        y = appendActions(bubble, inputs, theme, y, content, left);
    bubble.size = QSizeF(content + 24, y + verticalPadding);
    return bubble;
}

BubbleParts deletedBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    // Own deleted messages get a fixed sentence, others the text that the message's body gives.
    const QString text = inputs.outgoing ? QStringLiteral("You deleted this message") : messageBody(*inputs.message);
    return framedBubble(inputs, scope, theme, kDeletedMaxWidth, 10, [&](double maxContent) {
        const TextStyle style = theme.bodyMedium.withColor(withOpacity(theme.onSurface, 0.64));
        // The 24 px are the 18 px symbol and a 6 px gap before the text.
        const double textMax = std::max(0.0, maxContent - 24);
        auto document = plainTextDocument(text, style, textMax, 2, textAlignment(inputs.outgoing), QFont::StyleItalic);
        const QSizeF textSize = document->size();
        ContentLine line;
        // The line is at least as tall as the symbol, and symbol and text are each centred in it.
        // A 20 px text puts the symbol at y 1, and a 40 px one at y 11.
        const double height = std::max(18.0, textSize.height());
        line.parts.symbols.append(
            {QRectF(0, (height - 18) / 2, 18, 18), timeline_symbols::deleted, 18, withOpacity(theme.onSurface, 0.54)});
        line.parts.texts.append(textAt(std::move(document), 24, (height - textSize.height()) / 2));
        line.parts.size = QSizeF(24 + textSize.width(), height);
        line.naturalWidth = line.parts.size.width();
        return line;
    });
}

BubbleParts genericBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    const NuvraChatMessage &message = *inputs.message;
    const QString type = message.normalizedType();
    const QString label = messageTypeLabel(type);
    QString body = messageBody(message);
    if (body.isEmpty())
        body = QStringLiteral("Unsupported message");
    return framedBubble(inputs, scope, theme, kGenericMaxWidth, 12, [&](double maxContent) {
        const TextStyle chipStyle = theme.labelSmall.withColor(theme.onSurfaceVariant).withWeight(QFont::DemiBold);
        // The chip is 8 px of padding, a 16 px icon, a 5 px gap, the label and 8 px of padding.
        // That is 37 px besides the label, so 336 px of content leave it 299.
        const double labelMax = std::max(0.0, maxContent - 8 - 16 - 5 - 8);
        auto chipLabel = plainTextDocument(label, chipStyle, labelMax, 1);
        const double chipWidth = 8 + 16 + 5 + chipLabel->size().width() + 8;
        const double chipHeight = 26;
        const TextStyle bodyStyle = theme.bodyMedium;
        const double bodyNatural = measureTextWidth(body, bodyStyle, maxContent);

        ContentLine line;
        BubbleParts &parts = line.parts;
        // A wrapping row: chip and body side by side when both fit, else the
        // body on a run of its own below the chip.
        const bool oneRun = chipWidth + 8 + bodyNatural <= maxContent;
        const double bodyMax = oneRun ? maxContent - chipWidth - 8 : maxContent;
        auto bodyDocument = plainTextDocument(body, bodyStyle, bodyMax, 3, textAlignment(inputs.outgoing));
        const QSizeF bodySize = bodyDocument->size();
        double chipY = 0;
        double bodyX = 0;
        double bodyY = 0;
        if (oneRun) {
            // Sharing a row, chip and body are both centred on the taller of the two.
            const double runHeight = std::max(chipHeight, bodySize.height());
            chipY = (runHeight - chipHeight) / 2;
            bodyX = chipWidth + 8;
            bodyY = (runHeight - bodySize.height()) / 2;
            parts.size = QSizeF(chipWidth + 8 + bodySize.width(), runHeight);
        } else {
            // On separate runs the chip stays at the top and the body starts 6 px under it, at y
            // 32.
            bodyY = chipHeight + 6;
            parts.size = QSizeF(std::max(chipWidth, bodySize.width()), bodyY + bodySize.height());
        }
        const QRectF chip(0, chipY, chipWidth, chipHeight);
        parts.boxes.append({chip, 8, withOpacity(theme.surfaceContainerHighest, 0.72), theme.outlineVariant, 1});
        parts.symbols.append(
            {QRectF(chip.left() + 8, chip.top() + 5, 16, 16), messageTypeIcon(type), 16, theme.primary});
        const double labelY = chip.top() + (chipHeight - chipLabel->size().height()) / 2;
        parts.texts.append(textAt(std::move(chipLabel), chip.left() + 8 + 16 + 5, labelY));
        parts.texts.append(textAt(std::move(bodyDocument), bodyX, bodyY));
        line.naturalWidth = parts.size.width();
        return line;
    });
}

} // namespace

// Moves everything that has a position. A new positioned member of the parts has to be added here
// and in appendParts, or it stays behind when a piece is placed inside a bubble.
void BubbleParts::translate(const QPointF &offset)
{
    for (BubbleText &text : texts)
        text.position += offset;
    for (PaintedBox &box : boxes)
        box.rect.translate(offset);
    for (SymbolGlyph &symbol : symbols)
        symbol.rect.translate(offset);
    if (replyRule)
        replyRule->translate(offset);
    // Goes through pointers so that the members themselves are moved; targets that are not set are
    // skipped.
    for (std::optional<QRectF> *target : {&headerTarget, &replyTarget, &replyButton, &copyButton}) {
        if (*target)
            (*target)->translate(offset);
    }
    if (media)
        media->translate(offset);
}

// The part is taken by value, so moving it leaves the caller's object alone, and callers may still
// read its size afterwards. The receiving bubble's size is not changed: each builder sets it once
// everything is stacked.
void appendParts(BubbleParts &into, BubbleParts part, const QPointF &at)
{
    part.translate(at);
    into.texts += part.texts;
    into.boxes += part.boxes;
    into.symbols += part.symbols;
    if (part.replyRule) {
        into.replyRule = part.replyRule;
        into.replyRuleColor = part.replyRuleColor;
    }
    // A target that is set replaces the one already there, and one that is not set leaves it
    // alone. A header, a quote and the actions can thus be appended one after another without
    // clearing each other's touch areas.
    for (auto target :
         {&BubbleParts::headerTarget, &BubbleParts::replyTarget, &BubbleParts::replyButton, &BubbleParts::copyButton}) {
        if (part.*target)
            into.*target = part.*target;
    }
    if (part.location)
        into.location = part.location;
    if (part.media)
        into.media = part.media;
}

// Gives the preview on its own, from origin (0, 0) and exactly as wide as asked; the caller has to
// place it.
BubbleParts layoutReplyPreview(const NuvraChatMessage &message, bool outgoing, bool expanded, double width,
                               const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    return replyPreviewParts(message, outgoing, expanded, width, scope, theme);
}

BubbleParts layoutHeaderLine(const QString &label, const TimelineTheme &theme, bool showHint, bool expanded,
                             bool outgoing, double availableWidth)
{
    const TextStyle style = theme.metaStyle();
    const double hintRoom = messageTimeToggleExtraWidth(style, showHint);
    // The room for the toggle symbol is taken off first, so a long label gives way and the symbol
    // keeps its place.
    const double labelMax = std::max(0.0, availableWidth - hintRoom);
    BubbleParts parts;
    double labelWidth = 0;
    // Holds the line's height when there is no label to measure.
    double height = style.lineSpacing();
    if (!label.isEmpty()) {
        auto document = plainTextDocument(label, style, labelMax, expanded ? 2 : 1, textAlignment(outgoing));
        labelWidth = document->size().width();
        height = document->size().height();
        parts.texts.append(textAt(std::move(document), 0, 0));
    }
    if (showHint) {
        // A square as large as the font, 3 px after the label and centred on one line's height. It
        // stays beside the first line when an expanded label takes two.
        const double size = fontSizeOf(style);
        parts.symbols.append({QRectF(labelWidth + 3, (style.lineSpacing() - size) / 2, size, size),
                              expanded ? timeline_symbols::collapse : timeline_symbols::expand, size, style.color});
    }
    parts.size = QSizeF(labelWidth + hintRoom, height);
    // The whole line reacts to a touch, not just the symbol.
    parts.headerTarget = QRectF(QPointF(0, 0), parts.size);
    return parts;
}

// Lays out only the two button areas, without texts or symbols. The flag does not affect them:
// both buttons keep their place whether or not copying is enabled.
BubbleParts layoutActionGroup(const TimelineTheme &theme, bool copyEnabled)
{
    Q_UNUSED(copyEnabled);
    const QFontMetricsF metrics(theme.inlineActionStyle().font);
    // If "Reply" measures 31.2 px, its button is 32 + 16 + 8 = 56 px wide and the copy button
    // starts at 68. Bubbles reserve this space through messageInlineActionGroupWidth, so the two
    // widths have to agree for the group to fit.
    const double replyWidth = std::ceil(metrics.horizontalAdvance(QStringLiteral("Reply"))) + kActionSymbol + 8;
    const double copyWidth = std::ceil(metrics.horizontalAdvance(QStringLiteral("Copy"))) + kActionSymbol + 8;
    BubbleParts parts;
    parts.replyButton = QRectF(0, 0, replyWidth, kActionHeight);
    parts.copyButton = QRectF(replyWidth + kActionGap, 0, copyWidth, kActionHeight);
    parts.size = QSizeF(replyWidth + kActionGap + copyWidth, kActionHeight);
    return parts;
}

BubbleParts layoutBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme)
{
    // Asked before the type is looked at, so a message that the media layout accepts never reaches
    // the builders below.
    if (std::optional<BubbleParts> media = media::layoutMediaBubble(inputs, scope, theme))
        return std::move(*media);
    const QString type = inputs.message->normalizedType();
    if (type == QLatin1String("text"))
        return textBubble(inputs, scope, theme);
    if (type == QLatin1String("location") || type == QLatin1String("live_location")) {
        // The inputs are const and belong to the caller, so the change is made on a copy.
        BubbleInputs located = inputs;
        // The location bubble always carries its own header line.
        located.withHeader = true;
        return locationBubble(located, scope, theme);
    }
    if (type == QLatin1String("deleted"))
        return deletedBubble(inputs, scope, theme);
    // Also takes types this code does not know, which are shown with a type chip and a fallback
    // text when the body is empty.
    return genericBubble(inputs, scope, theme);
}

// The collapsed quote aligned to the start, for text that comes without a message. The mention
// resolver passed is empty, as there is no scope here to look names up in.
std::shared_ptr<QTextDocument> replyQuoteDocument(const QString &text, const TimelineTheme &theme)
{
    return quoteDocument(text, false, false, {}, theme);
}

} // namespace nuvra_chat::detail
