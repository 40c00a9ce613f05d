/*
 * Answers AI requests without a model, by building text from what the prompt itself contains.
 * fakeAiContent parses the prompt into a FakeAiContext of message lines and the user's draft, then
 * picks a builder by task name. The builders work from the senders, their message counts and their
 * last texts, so the same prompt gives the same answer. Summary, reply, rephrase and table answers
 * are compact JSON strings, while the general answer is plain text. Table requests also read the
 * current table back from the prompt, and the row keys made on creation are what later updates
 * match against.
 */
#include "nuvra_chat_fake_backend_ai.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"

#include <QRegularExpression>

namespace nuvra_chat::fake_backend
{

namespace
{

const QString kCannedNote = QStringLiteral("_A canned answer from the demo backend._");

// The user's own lines carry the sender "I". Only the shown name changes to "You"; counting,
// lookup and row keys go on using the raw sender.
QString displayName(const QString &sender)
{
    return sender == QLatin1String("I") ? QStringLiteral("You") : sender;
}

// "Ann", "Bob" and "Cy" become "Ann, Bob and Cy". An empty list gives an empty string, because
// value(0) tolerates a missing element where last() would not.
QString joinNames(const QStringList &names)
{
    if (names.size() <= 1)
        return names.value(0);
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

// Line breaks and runs of spaces collapse first, so the limit counts what is shown. With the
// default, 40 characters stay whole, while 41 are cut to 40, stripped of a trailing space and
// given an ellipsis.
QString quoteOf(const QString &text, int length = 40)
{
    const QString oneLine = trimWs(text).simplified();
    return oneLine.size() <= length ? oneLine : oneLine.left(length).trimmed() + QStringLiteral("…");
}

// Each run of characters outside a-z and 0-9 becomes one hyphen: "Ann O'Neil" gives "ann-o-neil".
// Letters beyond ASCII count as such characters, and a name with nothing left gives "someone", so
// the result is never empty.
QString slug(const QString &text)
{
    QString out;
    for (const QChar c : text.toLower()) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            out.append(c);
        else if (!out.endsWith(QLatin1Char('-')))
            out.append(QLatin1Char('-'));
    }
    while (out.endsWith(QLatin1Char('-')))
        out.chop(1);
    while (out.startsWith(QLatin1Char('-')))
        out.remove(0, 1);
    return out.isEmpty() ? QStringLiteral("someone") : out;
}

QString participantsLine(const FakeAiContext &context)
{
    QStringList names;
    for (const QString &sender : context.senders())
        names.append(displayName(sender));
    return joinNames(names);
}

QString summary(const FakeAiContext &context)
{
    const int count = int(context.lines.size());
    Json answer = Json::object();
    // An empty window has no participants to name, so it is answered before the sentence that
    // needs them.
    if (count == 0) {
        answer["short_summary"] = "No messages in this window";
        answer["content"] = toStd(QStringLiteral("There are no messages in the chosen window.\n\n") + kCannedNote);
        return writeJsonCompact(answer);
    }
    const QStringList senders = context.senders();
    QString body =
        QStringLiteral("**%1 %2** from %3.\n\n")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("message") : QStringLiteral("messages"), participantsLine(context));
    // One bullet per sender, in order of first appearance, such as: - **Ann**: 2 messages, last:
    // "Hello". Every sender here has at least one line, so the count is never zero.
    for (const QString &sender : senders) {
        const int own = context.countFrom(sender);
        body += QStringLiteral("- **%1**: %2 %3, last: \"%4\"\n")
                    .arg(displayName(sender))
                    .arg(own)
                    .arg(own == 1 ? QStringLiteral("message") : QStringLiteral("messages"),
                         quoteOf(context.lastTextFrom(sender)));
    }
    body += QLatin1Char('\n') + kCannedNote;
    answer["short_summary"] = toStd(QStringLiteral("%1 messages from %2 people").arg(count).arg(senders.size()));
    answer["content"] = toStd(body);
    return writeJsonCompact(answer);
}

QString reply(const FakeAiContext &context)
{
    QString other;
    // Searches from the newest line back, so the answer goes to whoever wrote last apart from the
    // user: after Ann, Bob and then "I", it is Bob.
    for (auto it = context.lines.crbegin(); it != context.lines.crend(); ++it) {
        if (it->sender != QLatin1String("I")) {
            other = it->sender;
            break;
        }
    }
    Json answer = Json::object();
    if (other.isEmpty()) {
        answer["content"] = "Just checking in: how are things on your side?";
        answer["why_reply_the_content"] = "Nobody else wrote in this window, so a friendly check-in keeps it going.";
    } else {
        answer["content"] = toStd(QStringLiteral("Thanks, %1! Sounds good, I'll get back to you soon.").arg(other));
        // Both texts go in through a single arg call, which fills the markers in one pass, so a
        // "%1" or "%2" inside the name or the quoted message stays as written.
        answer["why_reply_the_content"] = toStd(QStringLiteral("A short, friendly answer to %1's last message: \"%2\".")
                                                    .arg(other, quoteOf(context.lastTextFrom(other))));
    }
    return writeJsonCompact(answer);
}

QString rephrase(const FakeAiContext &context)
{
    QString draft = trimWs(context.draft).simplified();
    Json answer = Json::object();
    // This return also guards the access to draft[0] below, which needs at least one character.
    if (draft.isEmpty()) {
        answer["content"] = "Could you write the draft you want rephrased?";
        answer["why_rephrase"] = "There was no draft to rephrase.";
        return writeJsonCompact(answer);
    }
    // A draft of "  see   you " comes out as "See you.", while one already ending in a full stop,
    // exclamation mark or question mark keeps its ending.
    draft[0] = draft[0].toUpper();
    if (!draft.endsWith(QLatin1Char('.')) && !draft.endsWith(QLatin1Char('!')) && !draft.endsWith(QLatin1Char('?')))
        draft += QLatin1Char('.');
    answer["content"] = toStd(draft);
    answer["why_rephrase"] = "Tidied the spacing, the capital letter and the final punctuation.";
    return writeJsonCompact(answer);
}

// Returns markdown text directly, not a JSON object as the other builders do. The question is
// quoted up to 120 characters instead of the usual 40.
QString general(const FakeAiContext &context)
{
    const QString question = trimWs(context.draft).simplified();
    QString text = question.isEmpty() ? QStringLiteral("Here is what I see in this chat.")
                                      : QStringLiteral("You asked: \"%1\".").arg(quoteOf(question, 120));
    const int count = int(context.lines.size());
    if (count > 0)
        text +=
            QStringLiteral(" The chosen window holds %1 %2 from %3.")
                .arg(count)
                .arg(count == 1 ? QStringLiteral("message") : QStringLiteral("messages"), participantsLine(context));
    else
        text += QStringLiteral(" The chosen window holds no messages.");
    return text + QStringLiteral("\n\n") + kCannedNote;
}

// Keys, labels and the cells from participantCells are matched by index, so a column added or
// moved here must change in all three places.
const QStringList kTableKeys = {QStringLiteral("participant"), QStringLiteral("messages"),
                                QStringLiteral("last_message")};
const QStringList kTableLabels = {QStringLiteral("Participant"), QStringLiteral("Messages"),
                                  QStringLiteral("Last message")};

QStringList participantCells(const FakeAiContext &context, const QString &sender)
{
    return {displayName(sender), QString::number(context.countFrom(sender)), quoteOf(context.lastTextFrom(sender))};
}

QString createTable(const FakeAiContext &context)
{
    Json columns = Json::array();
    for (qsizetype i = 0; i < kTableKeys.size(); ++i)
        columns.push_back(Json{{"column_key", toStd(kTableKeys[i])}, {"label", toStd(kTableLabels[i])}});
    Json rows = Json::array();
    for (const QString &sender : context.senders()) {
        const QStringList cells = participantCells(context, sender);
        Json cellMap = Json::object();
        for (qsizetype i = 0; i < kTableKeys.size(); ++i)
            cellMap[toStd(kTableKeys[i])] = toStd(cells[i]);
        // The key depends on the sender alone, not on counts or texts, so updateTable can derive
        // it again and find this row.
        rows.push_back(Json{{"row_key", toStd(QStringLiteral("participant-") + slug(sender))}, {"cells", cellMap}});
    }
    Json proposal = Json::object();
    proposal["kind"] = "create_table";
    proposal["table"] = Json{{"name", "Chat Participants"}, {"description", "Who wrote in this chat and how often"}};
    proposal["columns"] = columns;
    proposal["rows"] = rows;
    Json answer = Json::object();
    answer["note"] = toStd(QStringLiteral("A table of the %1 people in this window, to keep up to date. %2")
                               .arg(context.senders().size())
                               .arg(kCannedNote));
    answer["table_proposal"] = proposal;
    return writeJsonCompact(answer);
}

// Compares the window with the table and emits just the differences: missing columns, then new
// rows or changed cells for each sender. Rows of people absent from the window are left alone.
QString updateTable(const FakeAiContext &context, const FakeAiTable &table)
{
    Json operations = Json::array();
    // Columns come first in the list, so the row and cell operations after them can refer to
    // columns that were missing.
    for (qsizetype i = 0; i < kTableKeys.size(); ++i) {
        if (!table.columnKeys.contains(kTableKeys[i]))
            operations.push_back(
                Json{{"type", "add_column"}, {"column_key", toStd(kTableKeys[i])}, {"label", toStd(kTableLabels[i])}});
    }
    for (const QString &sender : context.senders()) {
        const QString rowKey = QStringLiteral("participant-") + slug(sender);
        const QStringList cells = participantCells(context, sender);
        // Cell 0 of a parsed row is its row key; value(0) yields an empty string for an empty row
        // instead of failing.
        const auto existing = std::find_if(table.rows.cbegin(), table.rows.cend(),
                                           [&](const QStringList &row) { return row.value(0) == rowKey; });
        if (existing == table.rows.cend()) {
            Json cellMap = Json::object();
            for (qsizetype i = 0; i < kTableKeys.size(); ++i)
                cellMap[toStd(kTableKeys[i])] = toStd(cells[i]);
            operations.push_back(Json{{"type", "add_row"}, {"row_key", toStd(rowKey)}, {"cells", cellMap}});
            continue;
        }
        // Starts at 1, past the participant name, since the row key already ties the row to the
        // sender.
        for (qsizetype i = 1; i < kTableKeys.size(); ++i) {
            const qsizetype column = table.columnKeys.indexOf(kTableKeys[i]);
            // Rows hold the row key in front, which columnKeys leaves out, hence the + 1: with
            // "messages" at index 1 of columnKeys, its text is cell 2 of the row. A column the
            // table lacked has index -1 and so gets its value set.
            if (column >= 0 && existing->value(column + 1) == cells[i])
                continue;
            operations.push_back(Json{{"type", "set_cell"},
                                      {"row_key", toStd(rowKey)},
                                      {"column_key", toStd(kTableKeys[i])},
                                      {"value", toStd(cells[i])}});
        }
    }
    Json answer = Json::object();
    // With no differences the proposal is still sent, with an empty operations array; just the
    // note changes.
    answer["note"] =
        toStd(operations.empty() ? QStringLiteral("Nothing new in this window. ") + kCannedNote
                                 : QStringLiteral("Updated counts and last messages from this window. ") + kCannedNote);
    answer["table_proposal"] = Json{{"kind", "update_table"}, {"operations", operations}};
    return writeJsonCompact(answer);
}

// A markdown row "| a | b \| c |" split into its cells, unescaping "\|".
QStringList markdownCells(const QString &line)
{
    QString row = trimWs(line);
    // An empty list means the line is no table row, which readFakeAiCurrentTable relies on to skip
    // other text.
    if (!row.startsWith(QLatin1Char('|')) || !row.endsWith(QLatin1Char('|')))
        return {};
    row = row.mid(1, row.size() - 2);
    QStringList cells;
    QString cell;
    for (qsizetype i = 0; i < row.size(); ++i) {
        // Tested before the plain separator, or an escaped pipe would split the cell. The extra
        // step skips the pipe just added; a backslash before any other character is kept.
        if (row[i] == QLatin1Char('\\') && i + 1 < row.size() && row[i + 1] == QLatin1Char('|')) {
            cell.append(QLatin1Char('|'));
            ++i;
        } else if (row[i] == QLatin1Char('|')) {
            cells.append(trimWs(cell));
            cell.clear();
        } else {
            cell.append(row[i]);
        }
    }
    // The closing pipe was stripped above, so the last cell has no separator to end it and is
    // added here.
    cells.append(trimWs(cell));
    return cells;
}

} // namespace

// Distinct senders in order of first appearance, which sets the order of names, bullets and table
// rows in the answers.
QStringList FakeAiContext::senders() const
{
    QStringList out;
    for (const Line &line : lines) {
        if (!out.contains(line.sender))
            out.append(line.sender);
    }
    return out;
}

int FakeAiContext::countFrom(const QString &sender) const
{
    return int(std::count_if(lines.cbegin(), lines.cend(), [&](const Line &line) { return line.sender == sender; }));
}

// Looks from the end so the newest text wins; an unknown sender gives an empty string.
QString FakeAiContext::lastTextFrom(const QString &sender) const
{
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->sender == sender)
            return it->text;
    }
    return {};
}

FakeAiContext readFakeAiContext(const QString &prompt)
{
    FakeAiContext context;
    // "09:15 Ann: Hello" under a day line, or a routine's "2024-05-01 09:15
    // Ann: Hello", which carries the whole time on every line.
    static const QRegularExpression messageLine(
        QStringLiteral("^(?:\\d{4}-\\d{2}-\\d{2} )?\\d{2}:\\d{2} (.+?): (.*)$"));
    for (const QString &line : nuvraChatPromptContextSection(prompt).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Additional messages I sent")))
            break;
        // The sender ends at the first colon followed by a space: "09:15 Ann: Note: call" gives
        // "Ann" and "Note: call". Lines without a leading time, such as the further lines of a
        // longer message, do not match and are dropped.
        const auto match = messageLine.match(line);
        if (match.hasMatch())
            context.lines.append({match.captured(1), match.captured(2)});
    }
    // The user's words come first, before the first section header.
    static const QRegularExpression firstHeader(
        QStringLiteral("^(User general preference for reference:|Action fired:|Context:)$"),
        QRegularExpression::MultilineOption);
    // A header counts only when it fills a whole line. Without one the draft is empty, since the
    // user's words cannot be told from the rest, and rephrase then asks for a draft.
    const auto header = firstHeader.match(prompt);
    context.draft = header.hasMatch() ? trimWs(prompt.left(header.capturedStart())) : QString();
    return context;
}

FakeAiTable readFakeAiCurrentTable(const QString &prompt)
{
    FakeAiTable table;
    bool inRows = false;
    for (const QString &line : nuvraChatPromptTableSection(prompt).split(QLatin1Char('\n'))) {
        const QStringList cells = markdownCells(line);
        if (cells.isEmpty())
            continue;
        // The header row is known by its first cell, "row_key". That cell is dropped from
        // columnKeys but kept in the rows, so cell n + 1 of a row belongs to column n.
        if (cells.value(0) == QLatin1String("row_key")) {
            table.columnKeys = cells.mid(1);
            // Rows count only after the header, and the dashed separator line beneath it is
            // skipped.
            inRows = true;
        } else if (inRows && !cells.value(0).startsWith(QLatin1String("---"))) {
            table.rows.append(cells);
        }
    }
    return table;
}

QString fakeAiContent(const QString &task, const QString &prompt)
{
    const FakeAiContext context = readFakeAiContext(prompt);
    if (task == QLatin1String("summary"))
        return summary(context);
    if (task == QLatin1String("reply"))
        return reply(context);
    if (task == QLatin1String("rephrase"))
        return rephrase(context);
    if (task == QLatin1String("table")) {
        const QString current = nuvraChatPromptTableSection(prompt);
        // A missing section and the text "None selected." both mean there is no table to update,
        // so a new one is proposed.
        if (current.isEmpty() || current == QLatin1String("None selected."))
            return createTable(context);
        return updateTable(context, readFakeAiCurrentTable(prompt));
    }
    // Any task name not handled above ends up here.
    return general(context);
}

} // namespace nuvra_chat::fake_backend
