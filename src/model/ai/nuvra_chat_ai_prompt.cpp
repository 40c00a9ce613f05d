/*
 * Builds the user prompt of a request as labelled plain-text sections. buildNuvraChatAiPrompt
 * checks the task and puts the user's own instruction in front of nuvraChatActionBlock, which
 * chooses between two table prompts and a shorter form for the other tasks. All of these paths
 * write the chat through transcript, which turns messages into dated lines and replaces mentioned
 * numbers with aliases that last for that one transcript. Section headers such as "Context:" and
 * "Current table:" are matched word for word by nuvraChatPromptSection when a stored prompt is
 * read back, so a header must change in both places.
 */
#include "nuvra_chat_ai_prompt.h"

#include "core/nuvra_chat_strings.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>

namespace nuvra_chat
{

const QString kNuvraChatAiSystemText = QStringLiteral("You are Nuvra Chat AI. Help the user with the WhatsApp chat "
                                                      "provided. Do not discuss internal AI implementation details.");
const QString kNuvraChatStyleSamplesHeader = QStringLiteral("Additional messages I sent (style samples):");

namespace
{

// rulesBlock adds this after the create and update rules alike and writes no newline after it, so
// the callers decide what separates the rules from the next section.
const QString kLastTableRule = QStringLiteral("Use only the provided chat context.");

// The rules name other sections of the same prompt: "Existing table" and "Draft proposal" refer to
// the headers createTablePrompt writes. Renaming one of those headers means changing the wording
// here too.
const QStringList kCreateTableRules = {
    QStringLiteral("Suggest one maintained table definition from the user message or Context messages: table name, "
                   "description, columns, and optional seed rows."),
    QStringLiteral("Do not duplicate an Existing table with the same semantic purpose."),
    QStringLiteral("If Draft proposal exists, refine it."),
    QStringLiteral("Keep rows newest-last: older rows first, newest rows last, closest to the bottom column-name row."),
    QStringLiteral("Use a short, human-readable table.name with spaces and natural capitalization; never use "
                   "snake_case or kebab-case for table.name. Keep machine-style names only for column_key and row_key "
                   "values."),
    QStringLiteral("column_key values are internal ASCII lower_snake_case keys using only a-z, 0-9, and underscore; "
                   "put non-English display names in label."),
    QStringLiteral("row_key values are stable exact row identifiers; reuse existing row_key values exactly when "
                   "updating later."),
    QStringLiteral("Write every name, label, and cell value with natural word spacing; never run words together."),
    QStringLiteral("Do not output operations, preview_table, sources, source_message_ids, confidence, position, or "
                   "top-level title."),
};

// "stable_key" appears both as a column_key and as a key inside cells, which shows the model that
// the cells of a row are addressed by column_key and not by label or position.
const QStringList kCreateTableFormat = {
    QStringLiteral("{"),
    QStringLiteral("  \"note\": \"short Markdown note explaining why this table is useful\","),
    QStringLiteral("  \"table_proposal\": {"),
    QStringLiteral("    \"kind\": \"create_table\","),
    QStringLiteral("    \"table\": {\"name\": \"Short Table Name\", \"description\": \"short purpose\"},"),
    QStringLiteral("    \"columns\": [{\"column_key\": \"stable_key\", \"label\": \"Column\"}],"),
    QStringLiteral("    \"rows\": [{\"row_key\": \"stable-row-key\", \"cells\": {\"stable_key\": \"Value\"}}]"),
    QStringLiteral("  }"),
    QStringLiteral("}"),
};

// These rules rely on what currentTableBlock prints: the row_key column gives the model the
// identifiers to reuse, and the grid heading states the same oldest-to-newest order that the rules
// ask to keep.
const QStringList kUpdateTableRules = {
    QStringLiteral("Propose operations against Current table using evidence from Context messages or the user "
                   "message."),
    QStringLiteral("Reuse matching existing row_key; use add_row only when no full-table row represents the fact."),
    QStringLiteral("Treat existing rows as user-approved canonical records; do not rewrite complete old rows unless "
                   "explicitly asked or changing specific fields."),
    QStringLiteral("Use one set_cell per changed cell. Return operations: [] with a note when nothing material "
                   "changed."),
    QStringLiteral("Column and row order use before_* or after_* keys, or to_start/to_end for moves. Do not output "
                   "numeric position."),
    QStringLiteral("Keep row order newest-last: older rows first, newest rows last, closest to the bottom column-name "
                   "row."),
    QStringLiteral("column_key values are internal ASCII lower_snake_case keys using only a-z, 0-9, and underscore; "
                   "row_key values must match existing row_key values exactly."),
    QStringLiteral("Allowed table detail operations: set_table_name, set_table_description, clear_table_description."),
    QStringLiteral(
        "Allowed schema operations: add_column, set_column_label, move_column, delete_column, clear_schema."),
    QStringLiteral("Allowed row operations: add_row, move_row, delete_row, clear_rows."),
    QStringLiteral("Allowed cell operations: set_cell, clear_cell."),
    QStringLiteral("Use delete/clear only when the user explicitly asks to remove, delete, or clear, or when existing "
                   "data is materially contradicted."),
    QStringLiteral("Write cell values with natural word spacing. When an existing cell shows run-together words or "
                   "broken spacing, repair it with set_cell while keeping its meaning unchanged; this formatting "
                   "repair is always allowed."),
    QStringLiteral("Do not output preview_table, sources, source_message_ids, confidence, position, update_cell, "
                   "update_column, or update_row."),
};

const QStringList kUpdateTableFormat = {
    QStringLiteral("{"),
    QStringLiteral("  \"note\": \"short Markdown note explaining the proposed update, or why no update is needed\","),
    QStringLiteral("  \"table_proposal\": {"),
    QStringLiteral("    \"kind\": \"update_table\","),
    QStringLiteral("    \"operations\": [{\"type\": \"set_cell\", \"row_key\": \"stable-row-key\", \"column_key\": "
                   "\"stable_key\", \"value\": \"Value\"}]"),
    QStringLiteral("  }"),
    QStringLiteral("}"),
};

// Gives an empty string for "general" and for "table". nuvraChatActionBlock leaves out the format
// section when it gets one, and the table prompts bring their own longer formats.
QString outputFormat(const QString &task)
{
    if (task == QLatin1String("summary"))
        return QStringLiteral(R"({"short_summary": "<=50 chars", "content": "<markdown>"})");
    if (task == QLatin1String("reply"))
        return QStringLiteral(R"({"content": "<reply>", "why_reply_the_content": "<short reason>"})");
    if (task == QLatin1String("rephrase"))
        return QStringLiteral(R"({"content": "<rephrased>", "why_rephrase": "<short reason>"})");
    return {};
}

// Cuts blanks at the end only and keeps the beginning as it is. The line and table writers finish
// their last line with a newline, and removing it lets the caller put exactly one blank line
// before the next section.
QString withoutTrailingSpace(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && isTrimmableSpace(text.at(end - 1)))
        --end;
    text.truncate(end);
    return text;
}

// Turns {"A", "B"} into "- A", "- B" and the shared last rule, one to a line.
QString rulesBlock(const QStringList &rules)
{
    QString block;
    for (const QString &rule : rules)
        block += QStringLiteral("- ") + rule + QLatin1Char('\n');
    return block + QStringLiteral("- ") + kLastTableRule;
}

// Mentions in message texts are phone numbers ("@491555..."); like sender
// labels, they never reach the model as numbers. Each number becomes
// "@Contact N", numbered in order of first mention in the prompt, so the
// model still tells people apart.
class MentionAliases
{
public:
    QString replaceIn(const QString &text)
    {
        // The plus sign stays outside the captured group, so "@+12345" and "@12345" lead to the
        // same alias. At least five digits are needed, which leaves a text such as "@2024" as it
        // was written.
        static const QRegularExpression mention(QStringLiteral("@\\+?([0-9]{5,15})\\b"));
        // Most of the work is skipped for text without an at sign, since no mention can start
        // without one.
        if (!text.contains(QLatin1Char('@')))
            return text;
        QString out;
        // Marks the end of the part of the text already handled. The text between two matches is
        // copied from here, and the rest after the last match is added once the loop ends.
        qsizetype copied = 0;
        QRegularExpressionMatchIterator matches = mention.globalMatch(text);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            out += QStringView(text).mid(copied, match.capturedStart() - copied);
            // try_emplace inserts only when the number is new, and the size is read before the
            // insertion. With "@11111 @22222 @11111" the first gets 1, the second gets 2, and the
            // third finds the stored 1 again.
            const auto [alias, added] = m_aliases.try_emplace(match.captured(1), int(m_aliases.size()) + 1);
            out += QStringLiteral("@Contact ") + QString::number(alias->second);
            copied = match.capturedEnd();
        }
        out += QStringView(text).mid(copied);
        return out;
    }

private:
    // Maps the digits of a mention to its contact number. The next number comes from the size of
    // the map, so removing an entry would let two people share a number.
    std::map<QString, int> m_aliases;
};

// Puts together the type marker, the text and the quoted reply, in that order, leaving out what is
// missing. An image with the caption "Lunch" that answers "Where?" becomes «image» Lunch (re:
// "Where?"). Mentions in the text get their numbers before those in the quote, which matches the
// order in which they appear in the prompt.
QString messageBody(const NuvraChatAiMessageContext &message, MentionAliases &mentions)
{
    QString text = mentions.replaceIn(trimWs(message.text));
    const QString type = trimWs(message.type).toLower();
    if (!type.isEmpty() && type != QLatin1String("text"))
        text = text.isEmpty() ? QStringLiteral("«") + type + QStringLiteral("»")
                              : QStringLiteral("«") + type + QStringLiteral("» ") + text;
    // The two-character line break comes first in the pattern so that it turns into one space
    // instead of two.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|\\r|\\n"));
    QString quote = mentions.replaceIn(trimWs(message.replyText).replace(lineBreaks, QStringLiteral(" ")));
    // The quote is shortened after its mentions are replaced. Cutting first could leave the
    // beginning of a phone number with too few digits for the mention pattern, and those digits
    // would stay in the prompt.
    if (quote.size() > 60)
        quote = truncateUtf16(quote, 60) + QStringLiteral("…");
    if (!quote.isEmpty()) {
        const QString reference = QStringLiteral("(re: \"") + quote + QStringLiteral("\")");
        text = text.isEmpty() ? reference : text + QLatin1Char(' ') + reference;
    }
    // A message without type marker, text or quote still gets a body, so its line does not end
    // right after the sender.
    return text.isEmpty() ? QStringLiteral("«empty»") : text;
}

// Writes one entry per message as "09:30 I: Hello", with the day on a line of its own whenever it
// changes. nuvraChatPromptContextMessageCount recognises messages by this "HH:MM sender: "
// beginning, so a change to the layout has to be made there as well.
QString messageLines(const QList<NuvraChatAiMessageContext> &messages, MentionAliases &mentions)
{
    QString out;
    QString previousDay;
    for (const auto &message : messages) {
        const QString stamp = message.effectiveLocalTimestamp();
        QString day;
        QString time = stamp;
        // A stamp of at least 16 characters with a T at index 10 is split: the first 10 characters
        // are the day, and characters 11 to 15 are the time, so "YYYY-MM-DDT09:30:00" gives
        // "09:30". A stamp of another shape is printed whole in place of the time and starts no
        // new day.
        if (stamp.size() > 15 && stamp.at(10) == QLatin1Char('T')) {
            day = stamp.left(10);
            time = stamp.mid(11, 5);
        }
        if (!day.isEmpty() && day != previousDay) {
            // Separates one day from the day before with a blank line. The first day gets none,
            // because transcript already leaves one after the title.
            if (!out.isEmpty())
                out += QLatin1Char('\n');
            out += day + QLatin1Char('\n');
            previousDay = day;
        }
        // The user's own messages are written as "I" whatever the sender field holds. Other
        // senders go through safePromptLabel, so a name that looks like a phone number becomes
        // "Participant".
        const QString sender = trimWs(message.direction).toLower() == QLatin1String("outgoing")
                                   ? QStringLiteral("I")
                                   : detail::safePromptLabel(message.sender, QStringLiteral("Participant"));
        if (!time.isEmpty())
            out += time + QLatin1Char(' ');
        out += sender + QStringLiteral(": ") + messageBody(message, mentions) + QLatin1Char('\n');
    }
    return out;
}

// The id alone decides when there is one. Without it, the key is built from the message's content,
// with direction and type in lower case so that a difference in letter case there does not count.
// The "id:" prefix marks the first kind of key.
QString dedupeKey(const NuvraChatAiMessageContext &message)
{
    if (!isBlank(message.id))
        return QStringLiteral("id:") + trimWs(message.id);
    // The control character between the fields keeps their borders apart. Without it, a sender
    // "ab" with type "c" and a sender "a" with type "bc" would give the same key.
    return QStringList{trimWs(message.chatId),   trimWs(message.direction).toLower(),
                       trimWs(message.sender),   trimWs(message.type).toLower(),
                       trimWs(message.text),     message.effectiveLocalTimestamp(),
                       trimWs(message.replyText)}
        .join(QChar(0x1F));
}

// Keeps the samples that are not already among the chat messages, in their given order. A sample
// that occurs twice is kept the first time, because its key joins the same set that was filled
// from the messages.
QList<NuvraChatAiMessageContext> newStyleSamples(const NuvraChatAiRequest &request)
{
    QList<NuvraChatAiMessageContext> kept;
    if (request.styleSamples.isEmpty())
        return kept;
    QSet<QString> seen;
    for (const auto &message : request.messages)
        seen.insert(dedupeKey(message));
    for (const auto &sample : request.styleSamples) {
        const QString key = dedupeKey(sample);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(sample);
    }
    return kept;
}

// Writes the title line, the messages and, for "reply" and "rephrase", the style samples. The task
// is compared exactly as passed, so " Reply " would add no samples here. nuvraChatActionBlock
// passes the normalized name for that reason.
QString transcript(const NuvraChatAiRequest &request, const QString &task)
{
    const bool group = request.chat.isGroup;
    QString title = detail::safePromptLabel(request.chat.title, group ? QStringLiteral("Unnamed group")
                                                                      : QStringLiteral("Unnamed personal chat"));
    // A personal chat titled "You", in any letter case, is written as "myself", so the heading
    // reads "Chat with myself (personal)". A group with that title keeps it.
    if (!group && trimWs(title).toLower() == QLatin1String("you"))
        title = QStringLiteral("myself");
    QString out = QStringLiteral("Chat with ") + title + QStringLiteral(" (") +
                  (group ? QStringLiteral("group") : QStringLiteral("personal")) + QStringLiteral(")\n\n");
    // One set of aliases serves both the messages and the samples, so a number mentioned in both
    // is the same "@Contact N" throughout the prompt.
    MentionAliases mentions;
    out += messageLines(request.messages, mentions);
    if (task == QLatin1String("reply") || task == QLatin1String("rephrase")) {
        const QList<NuvraChatAiMessageContext> samples = newStyleSamples(request);
        if (!samples.isEmpty())
            out +=
                QLatin1Char('\n') + kNuvraChatStyleSamplesHeader + QLatin1Char('\n') + messageLines(samples, mentions);
    }
    return withoutTrailingSpace(out);
}

// Lists one table per line as "- Name: description", or "- Name" without a description. Tables
// whose name is blank are skipped, and "None." is written when no line is left, so the section is
// not empty.
QString existingTables(const NuvraChatAiRequest &request)
{
    QStringList lines;
    for (const auto &table : request.availableTables) {
        if (table.isEmpty())
            continue;
        const QString name = collapseWs(table.name);
        if (name.isEmpty())
            continue;
        const QString description = collapseWs(table.description);
        lines.append(QStringLiteral("- ") + name +
                     (description.isEmpty() ? QString() : QStringLiteral(": ") + description));
    }
    return lines.isEmpty() ? QStringLiteral("None.") : lines.join(QLatin1Char('\n'));
}

// Sorts a copy, so the request keeps its own order. Columns with positions b=1, a=1 and c=0 come
// out as c, a, b, because equal positions are ordered by key. Keys found only in cells follow
// after the schema columns, in the order they first appear in the rows.
QStringList tableColumnKeys(const NuvraChatAiMaintainedTableContext &table)
{
    QList<NuvraChatAiTableColumnContext> columns = table.columns;
    std::stable_sort(columns.begin(), columns.end(), [](const auto &a, const auto &b) {
        return a.position != b.position ? a.position < b.position : a.columnKey < b.columnKey;
    });
    QStringList keys;
    for (const auto &column : columns) {
        if (!isBlank(column.columnKey))
            keys.append(column.columnKey);
    }
    // Cells can name columns the schema lost; they still belong in the grid.
    for (const auto &row : table.rows) {
        for (const auto &[key, value] : row.cells) {
            const QString trimmed = trimWs(key);
            if (!trimmed.isEmpty() && !keys.contains(trimmed))
                keys.append(trimmed);
        }
    }
    return keys;
}

// The cell under the key; a cell key written with blanks around it is the
// same column (the key list holds it trimmed), so its value is not lost.
QString cellText(const NuvraChatOrderedTextMap &cells, const QString &key)
{
    if (const auto value = cells.value(key))
        return *value;
    for (const auto &[cellKey, value] : cells) {
        if (trimWs(cellKey) == key)
            return value;
    }
    // A row without a value for the column gives an empty cell, which keeps the row as wide as the
    // header.
    return {};
}

// Writes two grids: the table's properties, and then its rows under a row_key column. The
// description is left out when blank, while id and name are written even when they are empty.
QString currentTableBlock(const NuvraChatAiMaintainedTableContext &table)
{
    if (table.isEmpty())
        return QStringLiteral("Current table:\nNone selected.");
    QList<QStringList> properties = {{QStringLiteral("property"), QStringLiteral("value")},
                                     {QStringLiteral("id"), table.id},
                                     {QStringLiteral("name"), table.name}};
    if (const QString description = collapseWs(table.description); !description.isEmpty())
        properties.append({QStringLiteral("description"), description});
    QString block = QStringLiteral("Current table:\n") + detail::markdownTable(properties);
    block += QStringLiteral("\nTable schema and existing rows (full table, oldest-to-newest; newest rows last near the "
                            "bottom column-name row):\n");
    const QStringList keys = tableColumnKeys(table);
    // With no key in the schema or in the cells there is nothing to build a grid from, so the rows
    // are not listed, not even by their row_key.
    if (keys.isEmpty()) {
        block += QStringLiteral("No columns defined.");
    } else {
        // The header and the rows below it follow the same key list, which keeps a value under its
        // own column even when a row stores its cells in another order.
        QList<QStringList> grid = {QStringList{QStringLiteral("row_key")} + keys};
        for (const auto &row : table.rows) {
            QStringList cells = {row.rowKey};
            for (const QString &key : keys)
                cells.append(cellText(row.cells, key));
            grid.append(cells);
        }
        block += detail::markdownTable(grid);
    }
    return withoutTrailingSpace(block);
}

// The "table" task passed to transcript keeps style samples out of the context. The draft section
// is written only for a JSON object with content, which is what the rule "If Draft proposal
// exists" depends on.
QString createTablePrompt(const NuvraChatAiRequest &request, bool hasPreference)
{
    QString prompt = QStringLiteral("Action fired:\n") +
                     detail::tableActionInstruction(QStringLiteral("create_table"), int(request.messages.size()),
                                                    hasPreference, request.timeRange);
    prompt += QStringLiteral("\n\nRules:\n") + rulesBlock(kCreateTableRules);
    prompt += QStringLiteral("\n\nOutput JSON format:\n") + kCreateTableFormat.join(QLatin1Char('\n')) +
              QStringLiteral("\n\nContext:\n");
    prompt += transcript(request, QStringLiteral("table")) + QLatin1Char('\n');
    if (request.draftTableProposal.is_object() && !request.draftTableProposal.empty())
        prompt += QStringLiteral("\n\nDraft proposal:\n") + writeJsonIndented(request.draftTableProposal);
    prompt += QStringLiteral("\n\nExisting tables:\n") + existingTables(request) + QLatin1Char('\n');
    return prompt;
}

// Passes the table name so that the action line reads "Update the table: Name ...", the form
// nuvraChatUpdateTableNameFromInstructionLine can take apart again. The full table follows the
// chat because the operations are proposed against it.
QString updateTablePrompt(const NuvraChatAiRequest &request, bool hasPreference)
{
    QString prompt = QStringLiteral("Action fired:\n") +
                     detail::tableActionInstruction(QStringLiteral("update_table"), int(request.messages.size()),
                                                    hasPreference, request.timeRange, request.tableContext.name);
    prompt += QStringLiteral("\n\nRules:\n") + rulesBlock(kUpdateTableRules);
    prompt += QStringLiteral("\n\nOutput JSON format:\n") + kUpdateTableFormat.join(QLatin1Char('\n')) +
              QStringLiteral("\n\nContext:\n");
    prompt += transcript(request, QStringLiteral("table"));
    prompt += QStringLiteral("\n\n") + currentTableBlock(request.tableContext) + QLatin1Char('\n');
    return prompt;
}

} // namespace

namespace detail
{

QString safePromptLabel(const QString &label, const QString &fallback)
{
    const QString trimmed = trimWs(label);
    if (trimmed.isEmpty() || trimmed.toLower().contains(QLatin1Char('@')))
        return fallback;
    // Separators are dropped for the digit check only, so that a number written in groups is still
    // seen as one run. The returned label keeps its own punctuation.
    QString compact;
    for (const QChar c : trimmed) {
        if (c.isSpace() || isTrimmableSpace(c) || QStringLiteral("().-∙•·").contains(c))
            continue;
        compact.append(c);
    }
    const auto digits = std::count_if(compact.begin(), compact.end(),
                                      [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    static const QRegularExpression phoneStart(QStringLiteral("^\\+?[0-9]"));
    // Five digits anywhere, or three when the label starts like a number, count as a phone number.
    // "+1 (23)" becomes "+123" and is replaced, and so is "2024 Trip", while "Class 2024" and "3
    // Friends" are kept.
    if (digits >= 5 || (phoneStart.match(compact).hasMatch() && digits >= 3))
        return fallback;
    return trimmed;
}

QString markdownTable(const QList<QStringList> &rows)
{
    if (rows.isEmpty())
        return {};
    // A pipe would end the cell early, so it is escaped, and whitespace is collapsed because a row
    // has to stay on one line.
    const auto cell = [](const QString &text) {
        return collapseWs(text).replace(QLatin1Char('|'), QStringLiteral("\\|"));
    };
    const auto row = [&cell](const QStringList &cells) {
        QStringList written;
        for (const QString &text : cells)
            written.append(cell(text));
        return QStringLiteral("| ") + written.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    };
    QString out = row(rows.first());
    // The dashes follow the width of the first row, and shorter rows are not filled up, so callers
    // must pass rows of equal length. The header {"a", "b"} gives "| a | b |" and then
    // "|---|---|".
    QStringList dashes;
    for (qsizetype i = 0; i < rows.first().size(); ++i)
        dashes.append(QStringLiteral("---"));
    out += QLatin1Char('|') + dashes.join(QLatin1Char('|')) + QStringLiteral("|\n");
    for (qsizetype i = 1; i < rows.size(); ++i)
        out += row(rows[i]);
    return out;
}

} // namespace detail

QString nuvraChatAiContextTranscript(const NuvraChatAiRequest &request)
{
    return transcript(request, request.task);
}

// Normalizes the task before choosing a branch. It does not reject an unknown task, which ends up
// with the context section alone; the check is in buildNuvraChatAiPrompt.
QString nuvraChatActionBlock(const NuvraChatAiRequest &request)
{
    const QString task = detail::normalizeAITask(request.task);
    const QString preference = trimWs(request.userPreference);
    const bool hasPreference = !preference.isEmpty();
    QString block;
    if (task == QLatin1String("table")) {
        block = detail::tableModeFor(request) == QLatin1String("update_table")
                    ? updateTablePrompt(request, hasPreference)
                    : createTablePrompt(request, hasPreference);
    } else {
        const QString line = nuvraChatActionInstruction(task, request.tone, int(request.messages.size()), hasPreference,
                                                        request.timeRange);
        const QString format = outputFormat(task);
        // For "general" both the action line and the format are empty, so the block starts
        // directly with "Context:". For other tasks the filled sections are joined by blank lines.
        QStringList parts;
        if (!line.isEmpty())
            parts.append(QStringLiteral("Action fired:\n") + line);
        if (!format.isEmpty())
            parts.append(QStringLiteral("Output JSON format:\n") + format);
        const QString context = transcript(request, task);
        block = parts.isEmpty() ? QStringLiteral("Context:\n") + context
                                : parts.join(QStringLiteral("\n\n")) + QStringLiteral("\n\nContext:\n") + context;
    }
    // Added after the branches so that it applies to table and other prompts alike. The same flag
    // also makes the action line mention "user preferences", so the line and this section appear
    // together.
    if (hasPreference)
        block =
            QStringLiteral("User general preference for reference:\n") + preference + QStringLiteral("\n\n") + block;
    return block;
}

QString buildNuvraChatAiPrompt(const NuvraChatAiRequest &request)
{
    // Checked first, so an unknown task throws before any prompt text is built.
    if (detail::normalizeAITask(request.task).isEmpty())
        throw NuvraChatAiException(QStringLiteral("AI task must be general, summary, rephrase, reply, or table"));
    const QString instruction = trimWs(request.instruction);
    const QString block = nuvraChatActionBlock(request);
    return instruction.isEmpty() ? block : instruction + QStringLiteral("\n\n") + block;
}

} // namespace nuvra_chat
