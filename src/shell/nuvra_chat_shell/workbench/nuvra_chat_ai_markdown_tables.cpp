/*
 * Splits a markdown body into text and table segments and reads pipe-separated lines into a table
 * record. splitAiMarkdownFlowTableSegments walks the lines once, tracks code fences and hands each
 * run of table lines to tableFromMarkdownTableLines; both use the same row and separator tests.
 * The functions share no state beyond constant patterns, so they can be called in any order. The
 * heading helpers stand apart: markdownWithTitle asks markdownStartsWithHeading whether the title
 * is already there.
 */
#include "nuvra_chat_ai_markdown_tables.h"

#include "core/nuvra_chat_strings.h"

#include <QRegularExpression>

namespace nuvra_chat
{

namespace
{

QString cellText(const QString &cell)
{
    return trimWs(cell).replace(QStringLiteral("\\|"), QStringLiteral("|"));
}

QString leftTrimmed(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isTrimmableSpace(text.at(start)))
        ++start;
    return text.mid(start);
}

// Looks at the first three marks only, so "```cpp" and a run of four backticks both give "```". An
// empty result means the line is no fence.
QString fenceMarkerOf(const QString &line)
{
    const QString stripped = leftTrimmed(line);
    if (stripped.startsWith(QLatin1String("```")))
        return QStringLiteral("```");
    if (stripped.startsWith(QLatin1String("~~~")))
        return QStringLiteral("~~~");
    return {};
}

} // namespace

QStringList splitMarkdownTableRow(const QString &line)
{
    QString t = trimWs(line);
    if (t.startsWith(QLatin1Char('|')))
        t.remove(0, 1);
    if (t.endsWith(QLatin1Char('|')))
        t.chop(1);
    QStringList cells;
    QString buffer;
    bool escape = false;
    for (qsizetype i = 0; i < t.size(); ++i) {
        // A surrogate pair is one character: it is copied whole.
        const qsizetype width = t.at(i).isHighSurrogate() && i + 1 < t.size() && t.at(i + 1).isLowSurrogate() ? 2 : 1;
        const QString character = t.mid(i, width);
        i += width - 1;
        if (escape) {
            buffer += character;
            escape = false;
        } else if (character == QLatin1String("\\")) {
            escape = true;
        } else if (character == QLatin1String("|")) {
            cells << buffer;
            buffer.clear();
        } else {
            buffer += character;
        }
    }
    if (escape)
        buffer += QLatin1Char('\\');
    // Added even when empty, so cells keep their positions: "a||b" gives "a", "" and "b".
    cells << buffer;
    return cells;
}

bool isMarkdownTableRow(const QString &line)
{
    const QString t = trimWs(line);
    return t.contains(QLatin1Char('|')) && t.size() >= 2;
}

// "| --- | :---: |" passes and "| -- |" fails for want of a third hyphen. The row test comes first
// and asks for a pipe, so a plain "---" rule is not taken for a separator.
bool isMarkdownTableSeparator(const QString &line)
{
    static const QRegularExpression separatorCell(QStringLiteral("^:?-{3,}:?$"));
    if (!isMarkdownTableRow(line))
        return false;
    for (const QString &cell : splitMarkdownTableRow(line)) {
        if (!separatorCell.match(trimWs(cell)).hasMatch())
            return false;
    }
    return true;
}

std::optional<NuvraChatAiTable> tableFromMarkdownTableLines(const QStringList &lines)
{
    if (lines.size() < 2 || !isMarkdownTableSeparator(lines.at(1)))
        return std::nullopt;
    NuvraChatAiTable table;
    const QStringList header = splitMarkdownTableRow(lines.at(0));
    for (qsizetype i = 0; i < header.size(); ++i) {
        const QString label = cellText(header.at(i));
        // Unnamed columns are numbered from 1: "| Name | |" gives "Name" and "Column 2".
        table.columns << (label.isEmpty() ? QStringLiteral("Column %1").arg(i + 1) : label);
    }
    for (qsizetype r = 2; r < lines.size(); ++r) {
        const QStringList cells = splitMarkdownTableRow(lines.at(r));
        NuvraChatOrderedTextMap row;
        // The header sets the width: a short row is filled up with empty cells, and cells beyond
        // the last column are dropped.
        for (qsizetype c = 0; c < table.columns.size(); ++c)
            row.insert(table.columns.at(c), c < cells.size() ? cellText(cells.at(c)) : QString());
        table.rows.append(row);
    }
    return table;
}

QList<AiMarkdownSegment> splitAiMarkdownFlowTableSegments(const QString &markdown)
{
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    QList<AiMarkdownSegment> segments;
    QStringList pending;
    QString openFence;
    // Blank text makes no segment, but the pending lines are cleared all the same.
    const auto flush = [&] {
        const QString text = trimWs(pending.join(QLatin1Char('\n')));
        if (!text.isEmpty())
            segments.append({text, std::nullopt});
        pending.clear();
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const QString marker = fenceMarkerOf(line);
        if (!marker.isEmpty()) {
            // A fence closes only with its own marker, so "~~~" inside a "```" block is plain
            // content. A fence left open keeps the rest of the body as text.
            if (openFence.isEmpty())
                openFence = marker;
            else if (openFence == marker)
                openFence.clear();
            pending << line;
            continue;
        }
        if (!openFence.isEmpty()) {
            pending << line;
            continue;
        }
        if (i + 1 < lines.size() && isMarkdownTableRow(line) && isMarkdownTableSeparator(lines.at(i + 1))) {
            QStringList block = {line, lines.at(i + 1)};
            qsizetype next = i + 2;
            while (next < lines.size() && isMarkdownTableRow(lines.at(next)))
                block << lines.at(next++);
            if (auto table = tableFromMarkdownTableLines(block)) {
                flush();
                segments.append({QString(), std::move(table)});
            } else {
                pending << block;
            }
            // The loop's own increment moves on to the first line after the table: with a header
            // at 4 and two data rows, next is 8 and i becomes 7.
            i = next - 1;
            continue;
        }
        pending << line;
    }
    flush();
    // Reached when the body is blank; it is passed on untrimmed, so callers get at least one
    // segment.
    if (segments.isEmpty())
        segments.append({markdown, std::nullopt});
    return segments;
}

QString markdownWithTitle(const QString &title, const QString &markdown)
{
    const QString t = trimWs(title);
    const QString text = trimWs(markdown);
    if (t.isEmpty() || markdownStartsWithHeading(text, t))
        return text;
    return text.isEmpty() ? QStringLiteral("# ") + t : QStringLiteral("# ") + t + QStringLiteral("\n\n") + text;
}

// The heading level, the case and the space after the marks do not count: "##Plan" matches the
// title "plan".
bool markdownStartsWithHeading(const QString &markdown, const QString &title)
{
    static const QRegularExpression headingMarks(QStringLiteral(R"(^#{1,6}\s*)"));
    const QString stripped = leftTrimmed(markdown);
    const QString firstLine = trimWs(stripped.section(QLatin1Char('\n'), 0, 0));
    if (!firstLine.startsWith(QLatin1Char('#')))
        return false;
    QString words = firstLine;
    words.remove(headingMarks);
    return trimWs(words).toLower() == trimWs(title).toLower();
}

} // namespace nuvra_chat
