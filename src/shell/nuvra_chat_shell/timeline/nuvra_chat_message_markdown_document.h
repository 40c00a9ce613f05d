#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "utils/nuvra_chat_chat_message_markdown.h"

#include <QTextDocument>
#include <QUrl>

#include <memory>
#include <optional>

class QPainter;

namespace nuvra_chat
{

// The look of a message's markdown body.
struct MessageMarkdownStyle {
    TextStyle body;         // paragraphs, lists, quotes
    TextStyle heading;      // levels 3 to 6
    TextStyle largeHeading; // levels 1 and 2
    QColor strongColor;
    QColor linkColor;
    QColor mentionColor;
    QColor codeBackground;
    QColor quoteColor;
    QColor ruleColor;
    double blockSpacing = 6;

    static MessageMarkdownStyle forTheme(const TimelineTheme &theme, const TextStyle &base);
};

// A message text as rich text, built once per message revision: chat marks
// become markdown (normalizeChatMessageMarkdown), markdown becomes a
// document, mentions show as "@" and the name in the mention colour. Only
// web, mail and phone targets become links; images are shown by their
// description and never fetched. The document is not laid out yet.
// A message longer than kMaxMarkdownMessageLength (UTF-16 units, after
// trimming) is shown as typed: plain text with its mentions.
inline constexpr qsizetype kMaxMarkdownMessageLength = 16384;
std::unique_ptr<QTextDocument> buildMessageMarkdownDocument(const QString &text, const MessageMarkdownStyle &style,
                                                            const ChatMentionResolver &resolver);
// The same for a text that is markdown already (no chat marks to convert),
// such as an AI answer.
std::unique_ptr<QTextDocument> buildMarkdownDocument(const QString &text, const MessageMarkdownStyle &style,
                                                     const ChatMentionResolver &resolver = {});

// What a link's text must add when the text is, or holds, an address that
// names another place than the link opens ("bank.example" or "Login at
// https://bank.example" opening "evil.example"): the target's host (or
// mailbox, or number), shown as linkTargetTip shows it; none when every
// address in the text names the same place, or it holds none.
std::optional<QString> linkTargetNote(const QString &label, const QUrl &target);

// The address a link target opens, or none when it may not be a link:
// "www." targets become https; only http(s) with a host, mailto and tel pass.
std::optional<QUrl> messageLinkTarget(const QString &href);

// What hovering a link shows, as plain text: a web address's host on its own
// line above the whole address (shortened in the middle when long), or the
// mailbox or number; the label alone never says where a link goes. Nothing in
// it can pass for something else: invisible and direction characters show as
// their percent-encoded bytes, and a host whose letters mix scripts
// ("аpple.com" with a Cyrillic "а") shows in its ASCII form.
QString linkTargetTip(const QUrl &target);

// Text properties the painter reads back from a message document.
namespace markdown_property
{
// The block quote depth of a block (int).
inline constexpr int QuoteDepth = 0x100100;
// A block that stands for a horizontal rule (bool).
inline constexpr int Rule = 0x100101;
// The colour of quote borders and rules on the document (QColor).
inline constexpr int DecorationColor = 0x100102;
} // namespace markdown_property

// Draws the quote borders and rules of a message document laid out at its
// text width, at the painter's origin.
void paintMarkdownDecorations(QPainter &painter, const QTextDocument &document);

} // namespace nuvra_chat
