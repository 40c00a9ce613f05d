#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_slot.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_layout.h"

namespace nuvra_chat::detail
{

// A bubble laid out in its own coordinates (0,0 at its top left corner).
struct BubbleParts {
    QSizeF size;
    QList<BubbleText> texts;
    QList<PaintedBox> boxes;
    QList<SymbolGlyph> symbols;
    std::optional<QLineF> replyRule;
    QColor replyRuleColor;
    std::optional<QRectF> headerTarget;
    std::optional<QRectF> replyTarget;
    std::optional<QRectF> replyButton;
    std::optional<QRectF> copyButton;
    std::optional<MessageLocation> location;
    // The live part of a media bubble.
    std::optional<MediaSlot> media;
    // Drawn without the bubble frame (a sticker stands on its own).
    bool frameless = false;

    // Moves every part by the offset (to place it inside a row).
    void translate(const QPointF &offset);
};

struct BubbleInputs {
    const NuvraChatMessage *message = nullptr;
    bool outgoing = false;
    // The header line and actions go inside the bubble (false for the media
    // kinds, whose row shows them outside).
    bool withHeader = true;
    bool showSenderName = false;
    bool detailsExpanded = false;
    bool showTimeToggleHint = false;
    bool withActions = false;
    bool copyEnabled = false;
    bool replyExpanded = false;
    // The widest the row lets the bubble be.
    double maxWidth = 480;
    // The messages a row groups into one bubble (a burst, an album's parts),
    // newest first.
    const MessagePointers *grouped = nullptr;
};

// Adds a part laid out in its own coordinates at a place of the whole.
void appendParts(BubbleParts &into, BubbleParts part, const QPointF &at);

// The bubble that fits the message's type; media kinds come from the media
// bubbles.
BubbleParts layoutBubble(const BubbleInputs &inputs, const ChatMessagesScope &scope, const TimelineTheme &theme);

// The header line: its label (elided to one line, two while expanded) and
// the expand/collapse symbol after it.
BubbleParts layoutHeaderLine(const QString &label, const TimelineTheme &theme, bool showHint, bool expanded,
                             bool outgoing, double availableWidth);
// The preview of the quoted message at the bottom of a bubble.
BubbleParts layoutReplyPreview(const NuvraChatMessage &message, bool outgoing, bool expanded, double width,
                               const ChatMessagesScope &scope, const TimelineTheme &theme);
// Reply and Copy side by side.
BubbleParts layoutActionGroup(const TimelineTheme &theme, bool copyEnabled);
// A quoted text as a collapsed reply preview shows it (marks as formatting,
// list items as lines, cut after its first characters), for a quote shown
// elsewhere (the composer's pending reply).
std::shared_ptr<QTextDocument> replyQuoteDocument(const QString &text, const TimelineTheme &theme);

} // namespace nuvra_chat::detail
