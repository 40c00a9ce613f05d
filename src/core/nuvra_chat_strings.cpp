/*
 * Cleans up texts by one shared notion of white space. Trimming, collapsing, the blank test and
 * the choice of the first non-empty text all ask isTrimmableSpace, so a change to its list changes
 * them together. Cutting to a length and the test for invisible characters work without it.
 */
#include "nuvra_chat_strings.h"

namespace nuvra_chat {

bool isTrimmableSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return false;
    }
}

bool isInvisibleOrControl(char32_t c)
{
    // Takes a whole code point: half of a surrogate pair has the category Other_Surrogate and
    // yields false.
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString trimWs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmableSpace(text.at(start)))
        ++start;
    while (end > start && isTrimmableSpace(text.at(end - 1)))
        --end;
    if (start == 0 && end == text.size())
        return text;
    return text.mid(start, end - start);
}

QString collapseWs(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool inSpace = false;
    for (const QChar c : text) {
        if (isTrimmableSpace(c)) {
            inSpace = true;
            continue;
        }
        // The blank is written only once another character follows, so runs at either end vanish:
        // "  a \n b " becomes "a b".
        if (inSpace && !out.isEmpty())
            out += QLatin1Char(' ');
        inSpace = false;
        out += c;
    }
    return out;
}

bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (!isTrimmableSpace(c))
            return false;
    }
    return true;
}

namespace {

template <typename Candidates>
QString firstNonEmptyOf(const Candidates &candidates)
{
    for (const auto &candidate : candidates) {
        QString trimmed = trimWs(candidate);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return {};
}

} // namespace

QString firstNonEmptyString(std::initializer_list<QString> candidates) { return firstNonEmptyOf(candidates); }

QString firstNonEmptyString(const QStringList &candidates) { return firstNonEmptyOf(candidates); }

QString truncateUtf16(const QString &text, qsizetype maxUnits)
{
    if (maxUnits <= 0)
        return {};
    if (text.size() <= maxUnits)
        return text;
    qsizetype cut = maxUnits;
    // The last unit kept must not be the first half of a pair whose second half is cut off. An
    // emoji of two units cut to maxUnits 1 therefore gives an empty text, not a broken one.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

} // namespace nuvra_chat
