/*
 * Turns chat text with single-mark formatting into doubled Markdown marks, and replaces number
 * mentions by names. Normalising trims the text, shortens inline triple backticks to single ones,
 * then doubles paired asterisks and lastly paired tildes, with each pass reading the string the
 * one before it returned. A pass first collects ranges of code or addresses in its own input and
 * leaves marks that lie in them as typed. The ranges are offsets, which go stale once text is
 * inserted, so they are computed afresh per pass.
 */
#include "nuvra_chat_chat_message_markdown.h"

#include "core/nuvra_chat_strings.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace nuvra_chat
{

namespace
{

const QChar kBacktick = QLatin1Char('`');
const QString kTripleBacktick = QStringLiteral("```");

// Decides whether a mark touches a word. Accented letters, other scripts and the underscore do not
// count, so a mark may open or close right beside them, while in 2*3 it may not.
bool isAsciiWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

// The white space of the patterns' "\s" class: it differs from the trimming
// set (no U+0085), which matters only for what may follow a closing fence.
bool isPatternWhitespace(QChar c)
{
    const char16_t u = c.unicode();
    switch (u) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return u >= 0x2000 && u <= 0x200A;
    }
}

// What the patterns' "." refuses.
bool isLineTerminator(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x000A || u == 0x000D || u == 0x2028 || u == 0x2029;
}

bool isUrlChar(QChar c)
{
    const char16_t u = c.unicode();
    if (isPatternWhitespace(c))
        return false;
    // CJK punctuation, ideographs and full-width forms end an address, since such text often
    // follows one without a space.
    if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF))
        return false;
    return u != u'<' && u != u'>' && u != u'"' && u != u'\'';
}

bool isUrlEndRefused(QChar c)
{
    return QStringView(u".,;:!?)]}").contains(c);
}

// The length of the address prefix that starts at position, or 0.
qsizetype urlPrefixLength(const QString &text, qsizetype position)
{
    const QStringView rest = QStringView(text).mid(position);
    for (const QLatin1StringView prefix :
         {QLatin1StringView("http://"), QLatin1StringView("https://"), QLatin1StringView("www.")}) {
        if (rest.startsWith(prefix, Qt::CaseInsensitive))
            return prefix.size();
    }
    return 0;
}

// Stops at the start of the text, so position 0 gives 0.
qsizetype backslashesBefore(const QString &text, qsizetype position)
{
    qsizetype count = 0;
    while (position - count - 1 >= 0 && text.at(position - count - 1) == QLatin1Char('\\'))
        ++count;
    return count;
}

// An odd run of backslashes escapes the mark. In an even run the backslashes escape each other:
// after two of them an asterisk is still live.
bool isEscaped(const QString &text, qsizetype position)
{
    return backslashesBefore(text, position) % 2 == 1;
}

// A mark with the same character on either side is refused, so ** and ~~ already in the text are
// not doubled again.
bool isSingleDelimiter(const QString &text, qsizetype i, QChar delimiter)
{
    if (text.at(i) != delimiter)
        return false;
    if (i > 0 && text.at(i - 1) == delimiter)
        return false;
    return i + 1 >= text.size() || text.at(i + 1) != delimiter;
}

// A bullet is a mark at the start of the text or of a line with white space after it; "*bold*" at
// a line start is not one.
bool isLineLeadingBullet(const QString &text, qsizetype i)
{
    if (i != 0 && text.at(i - 1) != QLatin1Char('\n'))
        return false;
    return i + 1 < text.size() && isTrimmableSpace(text.at(i + 1));
}

// Membership in a set of possibly overlapping ranges in logarithmic time:
// a message's text comes from anyone, so nothing here may cost a scan of all
// ranges per character.
class RangeLookup
{
public:
    explicit RangeLookup(const detail::TextRanges &ranges)
    {
        // Empty ranges are dropped here, as they contain no position.
        for (const detail::TextRange &range : ranges) {
            if (range.end > range.start)
                m_merged.push_back(range);
        }
        std::sort(m_merged.begin(), m_merged.end(),
                  [](const detail::TextRange &a, const detail::TextRange &b) { return a.start < b.start; });
        // Merge overlapping ranges so that the ranges left are disjoint.
        std::vector<detail::TextRange> merged;
        for (const detail::TextRange &range : m_merged) {
            if (!merged.empty() && range.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, range.end);
            else
                merged.push_back(range);
        }
        m_merged = std::move(merged);
    }

    bool contains(qsizetype position) const
    {
        // Finds the first range that starts after the position. As the ranges are disjoint and
        // sorted, only the one before it can hold the position. With [2,5) and [4,9) merged to
        // [2,9), 8 is inside and 9 is not.
        auto after = std::upper_bound(m_merged.begin(), m_merged.end(), position,
                                      [](qsizetype p, const detail::TextRange &range) { return p < range.start; });
        return after != m_merged.begin() && position < std::prev(after)->end;
    }

private:
    std::vector<detail::TextRange> m_merged;
};

bool isUnprotectedSingleDelimiter(const QString &text, qsizetype i, QChar delimiter, const RangeLookup &protectedRanges)
{
    return isSingleDelimiter(text, i, delimiter) && !isEscaped(text, i) && !protectedRanges.contains(i);
}

bool canOpenWhatsAppDelimiter(const QString &text, qsizetype i, QChar delimiter, const RangeLookup &protectedRanges,
                              bool skipLineLeadingBullets)
{
    if (!isUnprotectedSingleDelimiter(text, i, delimiter, protectedRanges))
        return false;
    if (skipLineLeadingBullets && isLineLeadingBullet(text, i))
        return false;
    // The end of the text is tested first, because the next character is read right after.
    if (i == text.size() - 1 || isTrimmableSpace(text.at(i + 1)))
        return false;
    // An opener may not follow a word character, so a*b*c stays as typed.
    return i == 0 || !isAsciiWordChar(text.at(i - 1));
}

// Mirrors the opening rule: no white space before the mark and no word character after it.
// Position 0 is refused first, since the character before is read.
bool canCloseWhatsAppDelimiter(const QString &text, qsizetype j, QChar delimiter, const RangeLookup &protectedRanges)
{
    if (j == 0 || !isUnprotectedSingleDelimiter(text, j, delimiter, protectedRanges))
        return false;
    if (isTrimmableSpace(text.at(j - 1)))
        return false;
    return j == text.size() - 1 || !isAsciiWordChar(text.at(j + 1));
}

// For every position, the first position at or after it where the mark can
// close (or -1). Whether a mark closes does not depend on its opener, so one
// pass from the end answers every opener at once; scanning ahead per opener
// made a long message of unmatched marks quadratic.
std::vector<qsizetype> closingDelimiterIndex(const QString &text, QChar delimiter, const RangeLookup &protectedRanges)
{
    // The extra slot past the end stays -1, so an opener on the last character can look up the
    // index after its own without a bounds check.
    std::vector<qsizetype> next(size_t(text.size()) + 1, -1);
    for (qsizetype j = text.size() - 1; j >= 0; --j)
        next[size_t(j)] = canCloseWhatsAppDelimiter(text, j, delimiter, protectedRanges) ? j : next[size_t(j) + 1];
    return next;
}

// What a closing line has to match: the same character, at least this many times.
struct Fence {
    QChar character;
    qsizetype length = 0;
};

// Up to three spaces, then at least three backticks or tildes, then the rest
// of the line without a line terminator.
std::optional<Fence> fenceOpening(QStringView line)
{
    qsizetype i = 0;
    // A fourth space is left in place and read as the fence character below, which refuses the
    // line.
    while (i < line.size() && i < 3 && line.at(i) == QLatin1Char(' '))
        ++i;
    if (i >= line.size())
        return std::nullopt;
    const QChar c = line.at(i);
    if (c != kBacktick && c != QLatin1Char('~'))
        return std::nullopt;
    qsizetype run = 0;
    while (i + run < line.size() && line.at(i + run) == c)
        ++run;
    if (run < 3)
        return std::nullopt;
    // Lines are cut at \n only, so other terminators can still be in here.
    for (qsizetype k = i + run; k < line.size(); ++k) {
        if (isLineTerminator(line.at(k)))
            return std::nullopt;
    }
    return Fence{c, run};
}

// Up to three spaces, at least as many fence characters as the opening, then
// white space only.
bool closesFence(QStringView line, const Fence &fence)
{
    qsizetype i = 0;
    while (i < line.size() && i < 3 && line.at(i) == QLatin1Char(' '))
        ++i;
    qsizetype run = 0;
    while (i + run < line.size() && line.at(i + run) == fence.character)
        ++run;
    if (run < fence.length)
        return false;
    // Text after the run means the line is content: "``` x" does not close a fence, though it
    // could open one.
    for (qsizetype k = i + run; k < line.size(); ++k) {
        if (!isPatternWhitespace(line.at(k)))
            return false;
    }
    return true;
}

// Gives the index of the line's \n, or the text's length for the last line. Callers tell the two
// apart by comparing with the size.
qsizetype lineEndFrom(const QString &text, qsizetype start)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    return end < 0 ? text.size() : end;
}

} // namespace

// Built once, on the first call. Capture 1 holds the digits without the @. Fewer than five digits
// do not match; of more than fifteen, the first fifteen match and the rest stays plain text.
const QRegularExpression &chatMentionPattern()
{
    static const QRegularExpression pattern(QStringLiteral("@([0-9]{5,15})"));
    return pattern;
}

// Nested marks work because each pass sees the other's mark as a non-word character: *~x~* becomes
// **~x~** and then **~~x~~**.
QString normalizeChatMessageMarkdown(const QString &text)
{
    QString result = trimWs(text);
    result = detail::normalizeWhatsAppInlineMonospace(result);
    result = detail::normalizeWhatsAppDelimited(result, QLatin1Char('*'), QStringLiteral("**"), true);
    return detail::normalizeWhatsAppDelimited(result, QLatin1Char('~'), QStringLiteral("~~"));
}

// Formatting marks stay as typed here; only the outer white space and the mentions change.
QString plainChatMessageText(const QString &text, const ChatMentionResolver &resolver)
{
    return detail::resolveMentions(trimWs(text), resolver);
}

namespace detail
{

// Without a closing fence line, "```x```" is no fenced block, so it becomes "`x`". Real blocks are
// copied unchanged, since single backticks would destroy them.
QString normalizeWhatsAppInlineMonospace(const QString &text)
{
    if (!text.contains(kTripleBacktick))
        return text;
    const RangeLookup fenced(fencedCodeRanges(text));
    QString out;
    out.reserve(text.size());
    qsizetype position = 0;
    while (true) {
        const qsizetype open = text.indexOf(kTripleBacktick, position);
        if (open < 0)
            break;
        // Copies up to and including these backticks and searches on behind them. The block's
        // closing line lies in the same range and is passed over in the same way.
        if (fenced.contains(open)) {
            out += QStringView(text).mid(position, open + 3 - position);
            position = open + 3;
            continue;
        }
        const qsizetype close = text.indexOf(kTripleBacktick, open + 3);
        // The walk ends here; the append after the loop copies everything from position on, this
        // opener included.
        if (close < 0 || fenced.contains(close))
            break;
        out += QStringView(text).mid(position, open - position);
        const QStringView inner = QStringView(text).mid(open + 3, close - open - 3);
        // Empty, multi-line or backtick-holding content keeps its triple marks. In "```a`b```"
        // single marks would already close at the inner backtick.
        if (!inner.isEmpty() && !inner.contains(QLatin1Char('\n')) && !inner.contains(kBacktick)) {
            out += kBacktick;
            out += inner;
            out += kBacktick;
        } else {
            out += kTripleBacktick;
            out += inner;
            out += kTripleBacktick;
        }
        position = close + 3;
    }
    out += QStringView(text).mid(position);
    return out;
}

// The text between two partners is copied verbatim and not searched for further pairs: "*a *b*"
// becomes "**a *b**", as the middle mark follows a space and cannot close. Partners may stand on
// different lines.
QString normalizeWhatsAppDelimited(const QString &text, QChar delimiter, const QString &replacement,
                                   bool skipLineLeadingBullets)
{
    if (!text.contains(delimiter))
        return text;
    const RangeLookup protectedRanges(protectedInlineRanges(text));
    const std::vector<qsizetype> closing = closingDelimiterIndex(text, delimiter, protectedRanges);
    QString out;
    out.reserve(text.size() + 8);
    qsizetype i = 0;
    while (i < text.size()) {
        if (canOpenWhatsAppDelimiter(text, i, delimiter, protectedRanges, skipLineLeadingBullets)) {
            // Starts one past the opener, so a mark cannot pair with itself. The neighbouring
            // character is never the same mark, so the content is never empty.
            const qsizetype close = closing[size_t(i) + 1];
            if (close >= 0) {
                out += replacement;
                out += QStringView(text).mid(i + 1, close - i - 1);
                out += replacement;
                i = close + 1;
                continue;
            }
        }
        // A mark without a partner stays as typed; a later one may still open.
        out += text.at(i);
        ++i;
    }
    return out;
}

// Each range runs from the start of the opening line to the end of the closing one, without its
// \n. For "```\nx\n```" that is [0,9). Lines inside a closed block are skipped, so they open no
// fence of their own.
TextRanges fencedCodeRanges(const QString &text)
{
    TextRanges ranges;
    // The shortest fence of each character that found no closing line: a
    // later fence of that character at least as long finds none either (its
    // closers are a subset), so it need not scan the rest of the text again.
    std::map<char16_t, qsizetype> unclosedFrom;
    qsizetype lineStart = 0;
    // A start equal to the size is allowed: it is the empty line after a final \n.
    while (lineStart <= text.size()) {
        const qsizetype lineEnd = lineEndFrom(text, lineStart);
        qsizetype next = lineEnd + 1;
        auto fence = fenceOpening(QStringView(text).mid(lineStart, lineEnd - lineStart));
        if (fence) {
            const auto unclosed = unclosedFrom.find(fence->character.unicode());
            if (unclosed != unclosedFrom.end() && fence->length >= unclosed->second)
                fence.reset();
        }
        if (fence) {
            bool closed = false;
            qsizetype candidate = lineEnd + 1;
            while (candidate <= text.size() && lineEnd < text.size()) {
                const qsizetype candidateEnd = lineEndFrom(text, candidate);
                if (closesFence(QStringView(text).mid(candidate, candidateEnd - candidate), *fence)) {
                    ranges.append({lineStart, candidateEnd});
                    next = candidateEnd + 1;
                    closed = true;
                    break;
                }
                if (candidateEnd >= text.size())
                    break;
                candidate = candidateEnd + 1;
            }
            // An unclosed fence protects nothing: the walk goes on after its line.
            if (!closed) {
                // try_emplace keeps an earlier entry, which the minimum then lowers if this fence
                // is shorter.
                auto &shortest = unclosedFrom.try_emplace(fence->character.unicode(), fence->length).first->second;
                shortest = std::min(shortest, fence->length);
            }
        }
        if (lineEnd >= text.size())
            break;
        lineStart = next;
    }
    return ranges;
}

// Pairs a run of backticks with the next place where as many stand in a row. Only the opening run
// is tested for a backslash.
TextRanges backtickRanges(const QString &text)
{
    TextRanges ranges;
    // Run lengths that found no partner: a later run of the same length
    // searches a part of the same text and finds none either.
    std::set<qsizetype> unpaired;
    qsizetype p = 0;
    while (p < text.size()) {
        if (text.at(p) != kBacktick || isEscaped(text, p)) {
            ++p;
            continue;
        }
        qsizetype run = 0;
        while (p + run < text.size() && text.at(p + run) == kBacktick)
            ++run;
        const qsizetype close = unpaired.contains(run) ? -1 : text.indexOf(QString(run, kBacktick), p + run);
        if (close < 0)
            unpaired.insert(run);
        if (close >= 0) {
            ranges.append({p, close + run});
            p = close + run;
        } else {
            // The whole run is skipped, so its tail is not tried as a shorter opener.
            p += run;
        }
    }
    return ranges;
}

TextRanges urlRanges(const QString &text)
{
    TextRanges ranges;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype prefix = urlPrefixLength(text, start);
        if (prefix == 0) {
            ++start;
            continue;
        }
        const qsizetype bodyStart = start + prefix;
        qsizetype end = bodyStart;
        while (end < text.size() && isUrlChar(text.at(end)))
            ++end;
        // The last character may not be a sentence mark or a closing bracket.
        qsizetype last = end - 1;
        while (last >= bodyStart && isUrlEndRefused(text.at(last)))
            --last;
        // A bare prefix, or one followed by refused characters only, is no address; the search
        // resumes one character on.
        if (last < bodyStart) {
            ++start;
            continue;
        }
        ranges.append({start, last + 1});
        start = last + 1;
    }
    return ranges;
}

// Sorted by start, as insideRanges requires. Ranges may still overlap, for instance when an
// address stands in backticks.
TextRanges protectedInlineRanges(const QString &text)
{
    TextRanges ranges = backtickRanges(text);
    ranges += urlRanges(text);
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const TextRange &a, const TextRange &b) { return a.start < b.start; });
    return ranges;
}

// Expects ranges sorted by start: the first one beginning after the position ends the search.
// Overlaps do no harm, and an end is exclusive.
bool insideRanges(qsizetype position, const TextRanges &ranges)
{
    for (const TextRange &range : ranges) {
        if (range.start > position)
            return false;
        if (position < range.end)
            return true;
    }
    return false;
}

// With a resolver that gives "Ann" for 12345, "hi @12345!" becomes "hi @Ann!". Mentions in code or
// addresses are not looked up.
QString resolveMentions(const QString &text, const ChatMentionResolver &resolver)
{
    if (text.isEmpty() || !resolver)
        return text;
    QRegularExpressionMatchIterator matches = chatMentionPattern().globalMatch(text);
    if (!matches.hasNext())
        return text;
    const RangeLookup protectedRanges(protectedInlineRanges(text));
    QString out;
    qsizetype copied = 0;
    bool replaced = false;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (protectedRanges.contains(match.capturedStart()))
            continue;
        const std::optional<QString> name = resolver(match.captured(1));
        // Skipping leaves copied where it was, so a mention without a usable name goes out as
        // typed with the next piece of text.
        if (!name)
            continue;
        const QString trimmedName = trimWs(*name);
        if (trimmedName.isEmpty())
            continue;
        out += QStringView(text).mid(copied, match.capturedStart() - copied);
        out += QLatin1Char('@');
        out += trimmedName;
        // Everything before this offset is already in out; the next append starts behind the
        // mention.
        copied = match.capturedEnd();
        replaced = true;
    }
    if (!replaced)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

} // namespace detail

} // namespace nuvra_chat
