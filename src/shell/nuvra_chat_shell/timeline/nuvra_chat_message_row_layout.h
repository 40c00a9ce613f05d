#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_slot.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_bubble_text.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_location.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_texts.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"

#include <QLineF>
#include <QList>
#include <QRectF>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// Symbols of the outlined symbol font used by the timeline.
namespace timeline_symbols
{
inline constexpr char32_t expand = 0xF830;
inline constexpr char32_t collapse = 0xF507;
inline constexpr char32_t reply = 0xE15E;
inline constexpr char32_t copy = 0xE14D;
inline constexpr char32_t deleted = 0xF08C;
inline constexpr char32_t location = 0xF1DB;
inline constexpr char32_t liveLocation = 0xE569;
} // namespace timeline_symbols

// The symbol of a message type in the type chip.
char32_t messageTypeIcon(const QString &normalizedType);
// Whether a row shows its header and actions outside its bubble.
bool isMediaLikeRow(const MessageTimelineRowEntry &entry);

struct SymbolGlyph {
    QRectF rect;
    char32_t codePoint = 0;
    double pixelSize = 16;
    QColor color;
};

struct PaintedBox {
    QRectF rect;
    double radius = 0;
    QColor fill;
    QColor border;
    double borderWidth = 0;
};

// One row of the timeline laid out for a width: everything its widget paints
// and where its taps land, in row coordinates. Values only: a layout stays
// valid after the message list it came from is gone.
struct MessageRowLayout {
    QString rowKey;
    QString detailsKey;
    std::shared_ptr<const NuvraChatMessage> message;
    int width = 0;
    int height = 0;
    bool outgoing = false;

    std::optional<BubbleText> dateLabel;
    bool showsAvatar = false;
    QRectF avatarRect;
    QString avatarTitle;
    QString avatarUrl;
    QString avatarJid;

    QRectF bubbleRect;
    QColor bubbleFill;
    QColor bubbleBorder;
    // The texts a user can select, in reading order.
    QList<BubbleText> texts;
    QList<PaintedBox> boxes;
    QList<SymbolGlyph> symbols;
    std::optional<QLineF> replyRule;
    QColor replyRuleColor;

    // Tap targets: the header line opens the details, the reply preview
    // expands, a location bubble opens the place.
    std::optional<QRectF> headerTarget;
    std::optional<QRectF> replyTarget;
    std::optional<MessageLocation> location;

    // Present while the details are open.
    std::optional<QRectF> replyButton;
    std::optional<QRectF> copyButton;
    bool copyEnabled = false;
    QString copyText;

    // A media bubble's live part; a frameless bubble paints no frame.
    std::optional<MediaSlot> media;
    bool frameless = false;

    std::optional<QRectF> reactionBadge;
    ReactionBadgeSummary badge;
    QList<ReactionDetailItem> reactionItems;
    std::optional<QRectF> contextMark;
};

// What one row shows besides its message.
struct MessageRowInputs {
    const MessageTimelineRowEntry *entry = nullptr;
    MessagePointers reactions;
    bool expanded = false;
    bool showTimeToggleHint = false;
    bool marked = false;
    bool replyExpanded = false;
};

std::shared_ptr<const MessageRowLayout> layoutMessageRow(const MessageRowInputs &inputs, const ChatMessagesScope &scope,
                                                         const TimelineTheme &theme, int width);
// A cheap guess of the row's height from its text's length, for rows that
// were never laid out.
int estimateMessageRowHeight(const MessageRowInputs &inputs, int width);
// Changes whenever anything the row shows changes.
quint64 messageRowRevision(const MessageRowInputs &inputs);

// The room the inline actions take: both labels with their symbols and gaps.
double messageInlineActionGroupWidth(const TimelineTheme &theme);
// The extra width the expand/collapse symbol adds after a header label.
double messageTimeToggleExtraWidth(const TextStyle &style, bool showHint);

} // namespace nuvra_chat
