/*
 * Writes the short action sentences that go with a user turn, and reads them back from stored
 * turns and prompts. On the way out, a time range and a message count become a label, then a
 * phrase such as "the Today (5 messages) context", then part of a sentence that
 * nuvraChatComposedUserMessage puts below the user's words. On the way back, the last line or
 * paragraph is compared with fixed patterns to separate the two again. Writers and readers share
 * nothing but this wording, so a changed sentence needs a matching pattern, and turns already
 * stored keep the old text.
 */
#include "nuvra_chat_ai_prompt.h"

#include "core/nuvra_chat_strings.h"

#include <QRegularExpression>

namespace nuvra_chat
{

namespace
{

// The ways a stored action line names its context.
const QString kReference =
    QStringLiteral("(?:(?:the recent(?: \\d+)? messages?|the .+ context)(?: and user preferences)?|user preferences)");

// The line patterns are fixed, so each is compiled once and kept.
bool matches(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

// Takes a 64-bit count because the number may be read from a label instead of coming from an int.
// Only 1 is singular, so 0 gives "0 messages".
QString messageCountText(qint64 count)
{
    return count == 1 ? QStringLiteral("1 message") : QString::number(count) + QStringLiteral(" messages");
}

// Joins what the sentence can refer to. A count of 5 with a preference gives "the recent 5
// messages and user preferences", a preference alone gives "user preferences", and neither gives
// an empty string, which tells the callers to leave the phrase out. kReference has to accept these
// forms.
QString referenceWithPreference(int contextMessageCount, const QString &timeRange, bool hasUserPreference)
{
    QString reference = nuvraChatContextReferencePhrase(contextMessageCount, timeRange);
    if (hasUserPreference)
        reference = reference.isEmpty() ? QStringLiteral("user preferences")
                                        : reference + QStringLiteral(" and user preferences");
    return reference;
}

QString upperFirst(const QString &text)
{
    return text.left(1).toUpper() + text.mid(1);
}

// The text after the last empty line, and what comes before it (none when
// there is no empty line).
std::pair<std::optional<QString>, QString> splitLastParagraph(const QString &text)
{
    // Searching from the end picks the last paragraph even when the user's own text contains blank
    // lines. With three newlines in a row, one stays at the end of the first part, which is why
    // callers trim it.
    const qsizetype split = text.lastIndexOf(QStringLiteral("\n\n"));
    if (split < 0)
        return {std::nullopt, text};
    return {text.left(split), text.mid(split + 2)};
}

} // namespace

namespace detail
{

// A mode that does not normalize to "update_table" gives the suggestion sentence. The name comes
// before " with " and the reference, so "Budget" and five messages give "Update the table: Budget
// with the recent 5 messages."
QString tableActionInstruction(const QString &tableMode, int contextMessageCount, bool hasUserPreference,
                               const QString &timeRange, const QString &tableName)
{
    const QString reference = referenceWithPreference(contextMessageCount, timeRange, hasUserPreference);
    if (normalizeTableMode(tableMode) == QLatin1String("update_table")) {
        const QString name = trimWs(tableName);
        const QString head =
            name.isEmpty() ? QStringLiteral("Update the table") : QStringLiteral("Update the table: ") + name;
        return reference.isEmpty() ? head + QLatin1Char('.')
                                   : head + QStringLiteral(" with ") + reference + QLatin1Char('.');
    }
    return reference.isEmpty() ? QStringLiteral("Suggest a table.")
                               : QStringLiteral("Suggest a table from ") + reference + QLatin1Char('.');
}

// Accepts one whole line only, so a paragraph that merely contains such a sentence is not taken
// for one. An update line with a table name has no pattern here; it counts when the name reader
// finds a name in it.
bool isTableInstructionLine(const QString &text)
{
    const QString line = trimWs(text);
    if (line.isEmpty() || line.contains(QLatin1Char('\n')))
        return false;
    static const QRegularExpression suggest(QStringLiteral("^Suggest a table(?: from ") + kReference +
                                            QStringLiteral(")?\\.$"));
    static const QRegularExpression update(QStringLiteral("^Update the table(?: with ") + kReference +
                                           QStringLiteral(")?\\.$"));
    return matches(suggest, line) || matches(update, line) ||
           !nuvraChatUpdateTableNameFromInstructionLine(line).isEmpty();
}

} // namespace detail

// Makes a label that states its message count where one is known. A count already in the label
// wins over contextMessageCount, and the finished forms pass through, so giving a result back with
// the same count does not add a second one.
QString nuvraChatContextDisplayLabel(int contextMessageCount, const QString &timeRange)
{
    const QString label = trimWs(timeRange);
    if (label.isEmpty())
        return {};
    if (label == QLatin1String("All")) {
        // "All" with 12 messages becomes "All 12 messages". Below 1 the count is taken as not
        // known, and the label stays "All".
        if (contextMessageCount >= 1)
            return QStringLiteral("All ") + messageCountText(contextMessageCount);
        return label;
    }
    static const QRegularExpression allCount(QStringLiteral("^All \\d+ messages?$"));
    static const QRegularExpression recentCount(QStringLiteral("^Recent \\d+ messages?$"));
    if (matches(allCount, label) || matches(recentCount, label))
        return label;
    // Completes labels that end in a bare number: "Recent 20" becomes "Recent 20 messages" and
    // "All 1" becomes "All 1 message".
    static const std::pair<QLatin1String, QRegularExpression> bareCounts[] = {
        {QLatin1String("All"), QRegularExpression(QStringLiteral("^All (\\d+)$"))},
        {QLatin1String("Recent"), QRegularExpression(QStringLiteral("^Recent (\\d+)$"))},
    };
    for (const auto &[prefix, pattern] : bareCounts) {
        const QRegularExpressionMatch match = pattern.match(label);
        if (match.hasMatch()) {
            bool ok = false;
            const qint64 number = match.captured(1).toLongLong(&ok);
            // A number too large for 64 bits fails to convert, and the label is then returned as
            // it came instead of with a wrong count.
            return ok ? prefix + QLatin1Char(' ') + messageCountText(number) : label;
        }
    }
    // Handles a number alone in brackets at the end, so "Today (12)" becomes "Today (12
    // messages)". The match starts at the bracket, and the text before it, including the space, is
    // kept.
    static const QRegularExpression parenthesisedNumber(QStringLiteral("\\((\\d+)\\)$"));
    if (const auto match = parenthesisedNumber.match(label); match.hasMatch()) {
        bool ok = false;
        const qint64 number = match.captured(1).toLongLong(&ok);
        if (!ok)
            return label;
        return label.left(match.capturedStart(0)) + QLatin1Char('(') + messageCountText(number) + QLatin1Char(')');
    }
    // Adds the count to a label that has none, so "Today" with 3 messages becomes "Today (3
    // messages)". A label that already ends in such a bracket is left alone, even if its number
    // differs.
    static const QRegularExpression parenthesisedCount(QStringLiteral("\\(\\d+ messages?\\)$"));
    if (contextMessageCount > 0 && !parenthesisedCount.match(label).hasMatch())
        return label + QStringLiteral(" (") + messageCountText(contextMessageCount) + QLatin1Char(')');
    return label;
}

// The time range is preferred, and the count alone is the fallback. "Today" with 20 messages gives
// "the Today (20 messages) context", a blank range with 1 gives "the recent message", and a blank
// range with a count below 1 gives an empty string.
QString nuvraChatContextReferencePhrase(int contextMessageCount, const QString &timeRange)
{
    const QString label = nuvraChatContextDisplayLabel(contextMessageCount, timeRange);
    if (!label.isEmpty())
        return QStringLiteral("the ") + label + QStringLiteral(" context");
    if (contextMessageCount < 1)
        return {};
    if (contextMessageCount == 1)
        return QStringLiteral("the recent message");
    return QStringLiteral("the recent %1 messages").arg(contextMessageCount);
}

// Compares the task after trimming only, so letter case matters, while the tone is also lowered.
// "general" and unknown tasks give an empty string, which nuvraChatActionBlock takes as a sign to
// write no action section.
QString nuvraChatActionInstruction(const QString &task, const QString &tone, int contextMessageCount,
                                   bool hasUserPreference, const QString &timeRange)
{
    const QString toneKey = trimWs(tone).toLower();
    const QString taskKey = trimWs(task);
    const QString reference = referenceWithPreference(contextMessageCount, timeRange, hasUserPreference);
    const bool withReference = !reference.isEmpty();

    if (taskKey == QLatin1String("summary"))
        return withReference ? QStringLiteral("Summarize this chat using ") + reference + QLatin1Char('.')
                             : QStringLiteral("Summarize this chat.");
    if (taskKey == QLatin1String("reply")) {
        QString head;
        // Some heads need a comma before "based on". nuvraChatContextLabelFromInstructionLine
        // looks for "based on the" as words, so it finds the label with either joiner.
        QString joiner = QStringLiteral(" based on ");
        if (toneKey.isEmpty() || toneKey == QLatin1String("normal")) {
            head = QStringLiteral("Suggest a reply");
        } else if (toneKey == QLatin1String("like me")) {
            head = QStringLiteral("Suggest a reply that matches the way I usually write in this chat");
            joiner = QStringLiteral(", based on ");
        } else if (toneKey == QLatin1String("warm")) {
            head = QStringLiteral("Suggest a friendly and considerate reply");
        } else if (toneKey == QLatin1String("formal")) {
            head = QStringLiteral("Suggest a polished, professional reply");
        } else if (toneKey == QLatin1String("firm")) {
            head = QStringLiteral("Suggest a clear, direct, and confident reply");
        } else if (toneKey == QLatin1String("bilingual")) {
            head = QStringLiteral("Suggest the reply in two languages");
            joiner = QStringLiteral(", based on ");
        } else {
            // A tone without its own sentence is put in by name, in lower case: "Playful" gives
            // "Suggest a reply in a playful tone".
            head = QStringLiteral("Suggest a reply in a %1 tone").arg(toneKey);
            joiner = QStringLiteral(", based on ");
        }
        return withReference ? head + joiner + reference + QLatin1Char('.') : head + QLatin1Char('.');
    }
    if (taskKey == QLatin1String("rephrase")) {
        QString core;
        if (toneKey.isEmpty() || toneKey == QLatin1String("normal"))
            core = QStringLiteral("rephrase the above draft, and keep it clear.");
        else if (toneKey == QLatin1String("like me"))
            core = QStringLiteral(
                "rephrase the above draft to match the way I usually write in this chat, and keep it clear.");
        else if (toneKey == QLatin1String("warm"))
            core = QStringLiteral("rephrase the above draft so it feels friendly and considerate, and keep it clear.");
        else if (toneKey == QLatin1String("formal"))
            core = QStringLiteral("rephrase the above draft in a polished, professional style, and keep it clear.");
        else if (toneKey == QLatin1String("firm"))
            core = QStringLiteral("rephrase the above draft so it is clear, direct, and confident.");
        else if (toneKey == QLatin1String("bilingual"))
            core = QStringLiteral("rephrase the above draft in two languages, and keep it clear.");
        else
            core = QStringLiteral("rephrase the above draft in a %1 tone, and keep it clear.").arg(toneKey);
        // The core begins in lower case because it normally follows "Given the ... context, ".
        // Without a reference it starts the sentence itself and gets a capital letter.
        return withReference ? QStringLiteral("Given ") + reference + QStringLiteral(", ") + core : upperFirst(core);
    }
    if (taskKey == QLatin1String("table"))
        return detail::tableActionInstruction(QStringLiteral("create_table"), contextMessageCount, hasUserPreference,
                                              timeRange);
    return {};
}

// Puts the user's words first and the action line after a blank line, which is the border
// nuvraChatComposedMessageParts looks for. "Keep it short" with a summary gives "Keep it short", a
// blank line and "Summarize this chat."
QString nuvraChatComposedUserMessage(const QString &tableMode, const QString &task, const QString &timeRange,
                                     const QString &tone, int contextMessageCount, const QString &tableName,
                                     const QString &userInput, const QString &userPreference)
{
    const QString normalized = detail::normalizeAITask(task);
    const bool hasPreference = !isBlank(userPreference);
    const bool isTable = normalized == QLatin1String("table");
    const QString line =
        isTable ? detail::tableActionInstruction(tableMode, contextMessageCount, hasPreference, timeRange, tableName)
                : nuvraChatActionInstruction(normalized, tone, contextMessageCount, hasPreference, timeRange);
    const QString input = trimWs(userInput);
    // A general chat turn has no action line, so the user's words are stored alone, and the
    // readers return such turns whole.
    if (normalized == QLatin1String("general"))
        return input;
    // When the input is itself recognised as an action line of this task, only the new line is
    // returned. This keeps a repeated action from showing two such sentences, and the current
    // count and range replace the old ones.
    if (input.isEmpty() || input == line || nuvraChatIsActionInstructionLine(input, normalized) ||
        (isTable && detail::isTableInstructionLine(input)))
        return line;
    return input + QStringLiteral("\n\n") + line;
}

// The task picks the pattern, so a reply line is not recognised when the task is "summary". Text
// of more than one line is refused, and so is anything under "general" or an unknown task.
bool nuvraChatIsActionInstructionLine(const QString &text, const QString &task)
{
    const QString line = trimWs(text);
    if (line.isEmpty() || line.contains(QLatin1Char('\n')))
        return false;
    const QString normalized = detail::normalizeAITask(task);
    static const QRegularExpression summary(
        QStringLiteral("^Summarize (?:this chat(?: using (?:(?:the .+ context)(?: and user "
                       "preferences)?|user preferences))?|the recent(?: \\d+)? messages? in this "
                       "chat)\\.$"));
    static const QRegularExpression reply(QStringLiteral("^Suggest (?:a|the) reply\\b.*\\.$"));
    // Both letter cases are needed because the sentence starts with "Rephrase" when there is no
    // reference and continues with "rephrase" after "Given ...,".
    static const QRegularExpression rephrase(QStringLiteral("^(?:Given ") + kReference +
                                             QStringLiteral(", )?[Rr]ephrase the above draft\\b.*\\.$"));
    if (normalized == QLatin1String("summary"))
        return matches(summary, line);
    if (normalized == QLatin1String("reply"))
        return matches(reply, line);
    if (normalized == QLatin1String("rephrase"))
        return matches(rephrase, line);
    if (normalized == QLatin1String("table"))
        return detail::isTableInstructionLine(line);
    return false;
}

QString nuvraChatUpdateTableNameFromInstructionLine(const QString &line)
{
    static const QString prefix = QStringLiteral("Update the table: ");
    const QString trimmed = trimWs(line);
    // The size check makes sure that something follows the prefix, so the length passed to mid
    // below, which leaves out the final period, cannot become negative.
    if (!trimmed.startsWith(prefix) || !trimmed.endsWith(QLatin1Char('.')) || trimmed.size() < prefix.size() + 1)
        return {};
    QString name = trimWs(trimmed.mid(prefix.size(), trimmed.size() - prefix.size() - 1));
    // Removes the reference only at the end and only in a known form. "Fish with chips with the
    // recent 5 messages" gives "Fish with chips", since " with chips" is not a reference.
    static const QRegularExpression trailingReference(QStringLiteral("\\s+with ") + kReference + QStringLiteral("$"));
    name.remove(trailingReference);
    return trimWs(name);
}

// Returns the user's words and the action line. A turn that is only an action line gives an empty
// first part, and a turn whose last paragraph is not recognised is taken entirely as the user's
// words.
std::pair<QString, QString> nuvraChatComposedMessageParts(const QString &task, const QString &text)
{
    const QString trimmed = trimWs(text);
    if (detail::normalizeAITask(task) == QLatin1String("general"))
        return {trimmed, {}};
    const auto [before, tail] = splitLastParagraph(trimmed);
    if (nuvraChatIsActionInstructionLine(tail, task))
        return {before ? trimWs(*before) : QString(), trimWs(tail)};
    return {trimmed, {}};
}

// Returns the user's words without the action line, but a turn that holds nothing else comes back
// as that line, not as an empty string. This is where it differs from
// nuvraChatComposedMessageParts.
QString nuvraChatRoutineInstructionFromComposedUserMessage(const QString &text, const QString &task)
{
    const QString trimmed = trimWs(text);
    const QString normalized = detail::normalizeAITask(task);
    if (normalized == QLatin1String("general"))
        return trimmed;
    if (normalized == QLatin1String("table")) {
        QStringList lines = trimmed.split(QLatin1Char('\n'));
        // For tables the last line is enough, with no blank line needed before it. The size check
        // leaves a lone action line in place.
        if (lines.size() > 1 && detail::isTableInstructionLine(lines.last())) {
            lines.removeLast();
            return trimWs(lines.join(QLatin1Char('\n')));
        }
        return trimmed;
    }
    if (nuvraChatIsActionInstructionLine(trimmed, task))
        return trimmed;
    const auto [before, tail] = splitLastParagraph(trimmed);
    // Without a blank line there is no earlier part to return, and the text falls through to be
    // returned whole.
    if (before && nuvraChatIsActionInstructionLine(tail, task))
        return trimWs(*before);
    return trimmed;
}

std::pair<QString, QString> nuvraChatUpdateTableUserMessageParts(const QString &text)
{
    const QString trimmed = trimWs(text);
    QStringList lines = trimmed.split(QLatin1Char('\n'));
    // Splitting gives at least one element even for empty text, so last() is valid here.
    // Suggestion lines and update lines without a table name give no name, and the text is then
    // returned undivided.
    const QString name = nuvraChatUpdateTableNameFromInstructionLine(lines.last());
    if (name.isEmpty())
        return {trimmed, {}};
    lines.removeLast();
    return {trimWs(lines.join(QLatin1Char('\n'))), name};
}

QString nuvraChatContextLabelFromInstructionLine(const QString &line)
{
    const QString trimmed = trimWs(line);
    // There is one pattern for each way a sentence introduces its context: "using" for summaries,
    // "based on" for replies, "Given" for rephrasing, "from" for suggested tables and "with" for
    // updates. "Suggest a table from the Today (5 messages) context." gives "Today (5 messages)".
    // A reference such as "the recent 5 messages" has no label and gives an empty string.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("\\busing the (.+?) context(?: and user preferences)?\\.$")),
        QRegularExpression(QStringLiteral("\\bbased on the (.+?) context(?: and user preferences)?\\.$")),
        QRegularExpression(QStringLiteral("^Given the (.+?) context(?: and user preferences)?, ")),
        QRegularExpression(QStringLiteral("\\bfrom the (.+?) context(?: and user preferences)?\\.$")),
        QRegularExpression(QStringLiteral("\\bwith the (.+?) context(?: and user preferences)?\\.$")),
    };
    for (const QRegularExpression &pattern : patterns) {
        const auto match = pattern.match(trimmed);
        if (match.hasMatch() && !isBlank(match.captured(1)))
            return trimWs(match.captured(1));
    }
    return {};
}

QString nuvraChatPromptSection(const QString &prompt, const QString &header)
{
    // These lines end a section. A new prompt section has to be added here, or its text would be
    // returned as part of the section before it. The style samples header is not in the list, so
    // samples stay inside the "Context:" section.
    static const QStringList knownHeaders = {QStringLiteral("System message:"),
                                             QStringLiteral("User message:"),
                                             QStringLiteral("User general preference for reference:"),
                                             QStringLiteral("Action fired:"),
                                             QStringLiteral("Rules:"),
                                             QStringLiteral("Output JSON format:"),
                                             QStringLiteral("Context:"),
                                             QStringLiteral("Draft proposal:"),
                                             QStringLiteral("Existing tables:"),
                                             QStringLiteral("Current table:")};
    static const QRegularExpression trailingSpace(QStringLiteral("\\s+$"));
    const QStringList lines = prompt.split(QLatin1Char('\n'));
    qsizetype start = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // remove changes the string it is called on, so it works on a copy and the line keeps its
        // trailing blanks for the result. Only the first line equal to the header starts the
        // section.
        if (QString(lines[i]).remove(trailingSpace) == header) {
            start = i;
            break;
        }
    }
    // A missing header gives the same empty string as a section without text, so callers cannot
    // tell the two apart.
    if (start < 0)
        return {};
    QStringList section;
    for (qsizetype i = start + 1; i < lines.size(); ++i) {
        if (knownHeaders.contains(QString(lines[i]).remove(trailingSpace)))
            break;
        section.append(lines[i]);
    }
    return trimWs(section.join(QLatin1Char('\n')));
}

QString nuvraChatPromptPreferenceSection(const QString &prompt)
{
    return nuvraChatPromptSection(prompt, QStringLiteral("User general preference for reference:"));
}

QString nuvraChatPromptContextSection(const QString &prompt)
{
    return nuvraChatPromptSection(prompt, QStringLiteral("Context:"));
}

// Returns the property grid together with the rows grid, since the schema heading between them is
// not one of the known headers.
QString nuvraChatPromptTableSection(const QString &prompt)
{
    return nuvraChatPromptSection(prompt, QStringLiteral("Current table:"));
}

int nuvraChatPromptContextMessageCount(const QString &prompt)
{
    // Matches the "09:30 I: " beginning that messageLines writes. Day lines do not fit it, and
    // neither does a message written without a time, so such messages are not counted.
    static const QRegularExpression messageLine(QStringLiteral("^\\d{2}:\\d{2} .+?: "));
    int count = 0;
    for (const QString &line : prompt.split(QLatin1Char('\n'))) {
        // Style samples look like context messages, so counting has to end at their header. For a
        // prompt without samples the loop runs to the last line.
        if (line.startsWith(QLatin1String("Additional messages I sent")))
            break;
        if (messageLine.match(line).hasMatch())
            ++count;
    }
    return count;
}

} // namespace nuvra_chat
