/*
 * Produces the display text for what an AI request was given: a sentence cut into plain and
 * referencing segments, and the table snapshot of the prompt as Markdown. Both sentence builders
 * first finish their text, then collect Reference ranges in it and pass both to segmentsOf. The
 * ranges are offsets into that final text, so an edit after the search would shift them. The table
 * path goes from the prompt section through an AiTableSnapshotRecord to Markdown, with column
 * labels supplied by the caller.
 */
#include "nuvra_chat_ai_snapshot_text.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "nuvra_chat_ai_markdown_tables.h"
#include "nuvra_chat_ai_table_review.h"

#include <QRegularExpression>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// The sentences built below spell this phrase out themselves, and the search for it is
// case-sensitive. Changing it here alone would leave the preferences without a reference segment.
const QString kUserPreferences = QStringLiteral("user preferences");

// A half-open range of UTF-16 units in the display line: end is the first position after the
// reference.
struct Reference {
    qsizetype start = 0;
    qsizetype end = 0;
    AiSnapshotTarget target = AiSnapshotTarget::none;

    // Ranges that merely touch, such as 0 to 5 and 5 to 9, don't overlap.
    bool overlaps(const Reference &other) const { return start < other.end && other.start < end; }
};

// The reference added first wins and the later one is dropped, so the order of the calls sets the
// priority.
void addUnlessOverlapping(QList<Reference> &references, const Reference &reference)
{
    for (const auto &other : references) {
        if (reference.overlaps(other))
            return;
    }
    references.append(reference);
}

// Expects ranges that don't overlap; they may come in any order, since this sorts its own copy.
// The text between them becomes plain segments, and the segments joined together give the line
// again. "Using Context · 3 messages and user preferences." becomes "Using ", the context, " and
// ", the preferences and ".".
QList<AiInlineSegment> segmentsOf(const QString &line, QList<Reference> references)
{
    if (references.isEmpty())
        return QList<AiInlineSegment>{AiInlineSegment{line}};
    std::sort(references.begin(), references.end(),
              [](const Reference &a, const Reference &b) { return a.start < b.start; });
    QList<AiInlineSegment> segments;
    qsizetype at = 0;
    for (const auto &reference : references) {
        if (reference.start > at)
            segments.append(AiInlineSegment{line.mid(at, reference.start - at)});
        const bool table = reference.target == AiSnapshotTarget::table;
        segments.append({line.mid(reference.start, reference.end - reference.start), reference.target, table,
                         table ? table_glyphs::table : char32_t(0)});
        at = reference.end;
    }
    if (at < line.size())
        segments.append(AiInlineSegment{line.mid(at)});
    return segments;
}

std::optional<Reference> firstOccurrence(const QString &line, const QString &text, AiSnapshotTarget target)
{
    // indexOf finds an empty text at position 0, which would produce an empty reference at the
    // start of the line. Callers rely on this check when they have no table name or label.
    if (text.isEmpty())
        return std::nullopt;
    const qsizetype start = line.indexOf(text);
    if (start < 0)
        return std::nullopt;
    return Reference{start, start + text.size(), target};
}

// "due_date" becomes "Due date"; only the first character changes case.
QString humanisedKey(const QString &key)
{
    QString text = trimWs(key).replace(QLatin1Char('_'), QLatin1Char(' '));
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text.isEmpty() ? trimWs(key) : text;
}

QString escapedCell(QString text)
{
    // An unescaped pipe inside a value would end the cell and shift the rest of the row.
    return text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
}

QString markdownRow(const QStringList &cells)
{
    QStringList escaped;
    for (const auto &cell : cells)
        escaped << escapedCell(cell);
    return QStringLiteral("| ") + escaped.join(QStringLiteral(" | ")) + QStringLiteral(" |");
}

} // namespace

QString contextSnapshotLabel(int messageCount)
{
    if (messageCount <= 0)
        return QStringLiteral("Context");
    if (messageCount == 1)
        return QStringLiteral("Context \u00B7 1 message");
    return QStringLiteral("Context \u00B7 %1 messages").arg(messageCount);
}

// Adds the mention of the preferences to a finished sentence, picking the wording by how the
// sentence begins. Each rewrite contains the phrase, so a second call returns the line unchanged.
QString instructionLineWithPreferenceReference(const QString &line)
{
    const QString t = trimWs(line);
    // A line without a final full stop is returned trimmed but otherwise as it is, because the
    // rewrites below put their words in front of that stop.
    if (t.isEmpty() || t.contains(kUserPreferences) || !t.endsWith(QLatin1Char('.')))
        return t;
    const QString base = t.chopped(1);
    // Puts the phrase next to the context instead of at the end: "Given the recent 10 messages
    // context, suggest a reply." becomes "Given the recent 10 messages context and user
    // preferences, suggest a reply."
    static const QRegularExpression givenContext(QStringLiteral("^(Given .+ context), (.+)$"));
    if (const auto match = givenContext.match(base); match.hasMatch())
        return match.captured(1) + QStringLiteral(" and user preferences, ") + match.captured(2) + QLatin1Char('.');
    // A sentence that mentions a context but has another form skips these wordings and gets the
    // general ending, where "and" joins the preferences to what is already named.
    if (!base.contains(QLatin1String(" context"))) {
        if (base == QLatin1String("Summarize this chat"))
            return QStringLiteral("Summarize this chat using user preferences.");
        if (base.startsWith(QLatin1String("Suggest a reply")))
            return base + QStringLiteral(" based on user preferences.");
        if (base.startsWith(QLatin1String("Suggest the reply")))
            return base + QStringLiteral(", based on user preferences.");
        if (base.startsWith(QLatin1String("Rephrase the above draft"))) {
            QString lowered = base;
            // The R found is the first letter, as the sentence starts with "Rephrase"; it now
            // stands after a comma and so needs lower case.
            lowered.replace(lowered.indexOf(QLatin1Char('R')), 1, QLatin1Char('r'));
            return QStringLiteral("Given user preferences, ") + lowered + QLatin1Char('.');
        }
        if (base.startsWith(QLatin1String("Suggest a table")))
            return QStringLiteral("Suggest a table from user preferences.");
        if (base.startsWith(QLatin1String("Update ")))
            return base + QStringLiteral(" with user preferences.");
    }
    return base + QStringLiteral(" and user preferences.");
}

QList<AiInlineSegment> instructionLineSegments(const AiConversationMessage &turn, const QString &instructionLine)
{
    // Read from the untouched instruction line, since the display copy loses the words "the table:
    // " below.
    const QString tableName =
        turn.mode == AiWorkbenchMode::table ? nuvraChatUpdateTableNameFromInstructionLine(instructionLine) : QString();
    QString display = instructionLine;
    if (!tableName.isEmpty()) {
        // 11 is the length of "the table: ", so "Update the table: Sales" is shown as "Update
        // Sales". The two have to change together.
        const qsizetype at = display.indexOf(QLatin1String("the table: "));
        if (at >= 0)
            display.remove(at, 11);
    }
    // Must run before the references are searched, because it inserts words and moves the
    // positions behind them.
    if (!nuvraChatPromptPreferenceSection(turn.prompt).isEmpty())
        display = instructionLineWithPreferenceReference(display);

    QList<Reference> references;
    if (auto table = firstOccurrence(display, tableName, AiSnapshotTarget::table))
        references.append(*table);
    std::optional<Reference> context =
        firstOccurrence(display, nuvraChatContextLabelFromInstructionLine(instructionLine), AiSnapshotTarget::context);
    // Fallback for when the parsed label is empty or no longer appears in the display text. It
    // matches "the recent messages" as well as "the recent 10 messages".
    if (!context) {
        static const QRegularExpression recent(QStringLiteral(R"(the recent(?: \d+)? messages?)"));
        if (const auto match = recent.match(display); match.hasMatch())
            context = Reference{match.capturedStart(), match.capturedEnd(), AiSnapshotTarget::context};
    }
    // The table is already in the list, so a table name that contains the context words stays one
    // table segment.
    if (context)
        addUnlessOverlapping(references, *context);
    if (auto preferences = firstOccurrence(display, kUserPreferences, AiSnapshotTarget::preferences))
        addUnlessOverlapping(references, *preferences);
    return segmentsOf(display, references);
}

std::optional<QList<AiInlineSegment>> snapshotReferenceLineSegments(const AiConversationMessage &turn)
{
    if (isBlank(turn.prompt))
        return std::nullopt;
    const QString context = nuvraChatPromptContextSection(turn.prompt);
    const bool hasPreferences = !nuvraChatPromptPreferenceSection(turn.prompt).isEmpty();
    if (context.isEmpty() && !hasPreferences)
        return std::nullopt;
    // Left empty without a context; the search below then finds nothing and just the preferences
    // are marked.
    const QString label =
        context.isEmpty() ? QString() : contextSnapshotLabel(nuvraChatPromptContextMessageCount(context));
    QString text;
    if (!context.isEmpty() && hasPreferences)
        text = QStringLiteral("Using ") + label + QStringLiteral(" and user preferences.");
    else if (!context.isEmpty())
        text = QStringLiteral("Using ") + label + QLatin1Char('.');
    else
        text = QStringLiteral("Using user preferences.");
    QList<Reference> references;
    if (auto reference = firstOccurrence(text, label, AiSnapshotTarget::context))
        references.append(*reference);
    if (auto reference = firstOccurrence(text, kUserPreferences, AiSnapshotTarget::preferences))
        addUnlessOverlapping(references, *reference);
    return segmentsOf(text, references);
}

bool hasTableSnapshotToken(const AiConversationMessage &turn)
{
    // A table section in the prompt is not enough: the token is withheld when splitting the user
    // text gives a second part that is not empty.
    return !isBlank(turn.prompt) && turn.mode == AiWorkbenchMode::table &&
           !nuvraChatPromptTableSection(turn.prompt).isEmpty() &&
           nuvraChatUpdateTableUserMessageParts(turn.text).second.isEmpty();
}

// Collects runs of pipe lines as blocks, then recognises tables by their header and ignores blocks
// that don't parse or have another header. If two tables of the same kind occur, the later one
// overwrites what it sets.
std::optional<AiTableSnapshotRecord> parseTableSnapshotSection(const QString &section)
{
    QList<QStringList> blocks;
    QStringList current;
    for (const QString &line : section.split(QLatin1Char('\n'))) {
        // The stripped copy serves to detect an indented table line; the block keeps the line as
        // written.
        QString stripped = line;
        while (!stripped.isEmpty() && isTrimmableSpace(stripped.at(0)))
            stripped.remove(0, 1);
        if (stripped.startsWith(QLatin1Char('|'))) {
            current << line;
        } else if (!current.isEmpty()) {
            blocks << current;
            current.clear();
        }
    }
    // A section that ends with a table has no following line to close the block.
    if (!current.isEmpty())
        blocks << current;

    AiTableSnapshotRecord record;
    bool found = false;
    for (const auto &block : blocks) {
        const auto table = tableFromMarkdownTableLines(block);
        if (!table || table->columns.isEmpty())
            continue;
        if (table->columns.size() == 2 && table->columns.first() == QLatin1String("property")) {
            found = true;
            for (const auto &row : table->rows) {
                // A missing cell reads as an empty string, and properties other than the three
                // below are skipped.
                const QString property = row.value(QStringLiteral("property")).value_or(QString());
                const QString value = row.value(QStringLiteral("value")).value_or(QString());
                if (property == QLatin1String("id"))
                    record.id = value;
                else if (property == QLatin1String("name"))
                    record.name = value;
                else if (property == QLatin1String("description"))
                    record.description = value;
            }
        } else if (table->columns.first() == QLatin1String("row_key")) {
            found = true;
            // The key column is dropped from the columns but its values stay in the rows. The
            // Markdown below goes by the columns, so the keys are not displayed.
            record.columns = table->columns.mid(1);
            record.rows = table->rows;
        }
    }
    // Separates a section without a usable table from one whose table is there but has empty
    // values.
    if (!found)
        return std::nullopt;
    return record;
}

QString tableSnapshotDisplayMarkdown(const AiTableSnapshotRecord &record, const QHash<QString, QString> &labels)
{
    QString out;
    const auto line = [&out](const QString &text) { out += text + QLatin1Char('\n'); };
    if (const QString name = trimWs(record.name); !name.isEmpty()) {
        line(QStringLiteral("**") + name + QStringLiteral("**"));
        // The blank line ends the paragraph; without it Markdown would run the name into the
        // description or the table header.
        line(QString());
    }
    if (const QString description = trimWs(record.description); !description.isEmpty()) {
        line(description);
        line(QString());
    }
    if (!record.columns.isEmpty()) {
        QStringList header;
        // A supplied label wins even if it is empty; the humanised key is used just for columns
        // that have no entry.
        for (const auto &key : record.columns)
            header << (labels.contains(key) ? labels.value(key) : humanisedKey(key));
        line(markdownRow(header));
        // Markdown accepts the table only if this row has as many cells as the header: two columns
        // give "|---|---|".
        QStringList separator;
        for (qsizetype i = 0; i < record.columns.size(); ++i)
            separator << QStringLiteral("---");
        line(QLatin1Char('|') + separator.join(QLatin1Char('|')) + QLatin1Char('|'));
        for (const auto &row : record.rows) {
            QStringList cells;
            // Cells are looked up by column key, and a missing one becomes an empty cell so that
            // the later values stay under their headers.
            for (const auto &key : record.columns)
                cells << row.value(key).value_or(QString());
            line(markdownRow(cells));
        }
    }
    // Removes the line end that the last call added, along with any blank line after a name or
    // description. A record with nothing to show gives an empty string.
    while (!out.isEmpty() && out.back().isSpace())
        out.chop(1);
    return out;
}

} // namespace nuvra_chat
