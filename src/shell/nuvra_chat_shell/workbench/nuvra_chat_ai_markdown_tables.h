#pragma once

#include "model/ai/nuvra_chat_ai_records.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// Markdown tables of AI texts are lifted out and shown as table cards, so
// wide tables scroll sideways instead of being squeezed; the same line
// rules read the table snapshots kept in stored prompts. All pure.

// The cells of a table line: outer pipes dropped, "\" escapes the next
// character (a lone trailing "\" stays); untrimmed, at least one cell.
QStringList splitMarkdownTableRow(const QString &line);
bool isMarkdownTableRow(const QString &line);
// A row whose every cell is at least three hyphens with optional colons.
bool isMarkdownTableSeparator(const QString &line);
// Header line, separator line, data lines; none without a separator.
std::optional<NuvraChatAiTable> tableFromMarkdownTableLines(const QStringList &lines);

// One piece of a markdown body: a text, or a table.
struct AiMarkdownSegment {
    QString text;
    std::optional<NuvraChatAiTable> table;

    bool operator==(const AiMarkdownSegment &) const = default;
};
// Tables outside code fences become table segments; the text around them
// becomes trimmed text segments. A body without tables is one segment
// holding the whole markdown.
QList<AiMarkdownSegment> splitAiMarkdownFlowTableSegments(const QString &markdown);

// The markdown led by the title as a first-level heading, unless it
// already starts with a heading of the same words.
QString markdownWithTitle(const QString &title, const QString &markdown);
bool markdownStartsWithHeading(const QString &markdown, const QString &title);

} // namespace nuvra_chat
