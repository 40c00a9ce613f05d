#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// Chat texts carry the messenger's own inline marks (*bold*, ~strike~,
// ```mono```) and mentions written as "@" and a phone number. These turn
// such a text into markdown a standard renderer reads the same way, and into
// the plain form used to measure and copy it. Positions are UTF-16 indexes.

// A phone number (the digits of a mention) to a display name, or none.
using ChatMentionResolver = std::function<std::optional<QString>(const QString &digits)>;

// "@" followed by 5 to 15 ASCII digits (greedy); group 1 holds the digits.
const QRegularExpression &chatMentionPattern();

// The trimmed text with the chat marks rewritten as markdown: ```x``` on one
// line becomes `x`, a single-star pair a double-star pair and a single-tilde
// pair a double-tilde pair. Code spans, fenced blocks and web addresses are
// left exactly as typed, and so are marks that cannot open or close.
QString normalizeChatMessageMarkdown(const QString &text);

// The trimmed text with every mention the resolver knows written as "@" and
// the name; mentions inside code spans or web addresses stay as typed.
QString plainChatMessageText(const QString &text, const ChatMentionResolver &resolver);

namespace detail
{

struct TextRange {
    qsizetype start = 0;
    qsizetype end = 0; // exclusive

    bool operator==(const TextRange &) const = default;
};
using TextRanges = QList<TextRange>;

QString normalizeWhatsAppInlineMonospace(const QString &text);
QString normalizeWhatsAppDelimited(const QString &text, QChar delimiter, const QString &replacement,
                                   bool skipLineLeadingBullets = false);

// Fenced blocks that have their own closing line, from the opening line's
// start to the closing line's end.
TextRanges fencedCodeRanges(const QString &text);
// Backtick spans: a run of n backticks up to the next run of n.
TextRanges backtickRanges(const QString &text);
// Web addresses starting with http://, https:// or www.; never ending in a
// sentence mark or a closing bracket.
TextRanges urlRanges(const QString &text);
// Backtick spans and web addresses, sorted by start.
TextRanges protectedInlineRanges(const QString &text);
bool insideRanges(qsizetype position, const TextRanges &ranges);

QString resolveMentions(const QString &text, const ChatMentionResolver &resolver);

} // namespace detail

} // namespace nuvra_chat
