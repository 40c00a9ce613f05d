/*
 * Turns the raw text of a model's answer into a result record. The text passes through a chain:
 * thinking is cut away, the last fenced block is picked, and that candidate is decoded as a JSON
 * object, with repairs tried along the way. For the table task the decoded object is then reshaped
 * so that its proposal has one fixed key, a kind and a readable table name. Text that does not
 * decode is kept and shown as the body. The helpers share no state apart from constant patterns,
 * but the order of the chain matters, since each step expects what the one before it left.
 */
#include "nuvra_chat_ai_reply_parser.h"

#include "core/nuvra_chat_strings.h"

#include <QRegularExpression>

namespace nuvra_chat::detail
{

namespace
{

const QString kFence = QStringLiteral("```");

// One decoding pass: an object, "not an object" (stop), or undecodable.
enum class Decoded { object, other, failed };

Decoded tryDecode(const QString &text, Json &out)
{
    std::optional<Json> value = tryParseJson(text);
    if (!value)
        return Decoded::failed;
    if (!value->is_object())
        return Decoded::other;
    // The output is written on this path alone, so a caller must not read it after any other
    // outcome.
    out = std::move(*value);
    return Decoded::object;
}

std::optional<Json> decodeOnce(const QString &text, bool &stopped)
{
    Json object;
    // The text is tried untouched before the repaired form, so valid JSON is read exactly as
    // written and the comma repair decides nothing for it.
    for (const QString &attempt : {text, removeTrailingCommas(text)}) {
        switch (tryDecode(attempt, object)) {
        case Decoded::object:
            return object;
        case Decoded::other:
            // Tells decodeJsonObject not to go on to its brace search. Without the flag, [{"a":1}]
            // would parse as a list, be refused, and then yield {"a":1} from between its braces.
            stopped = true;
            return std::nullopt;
        case Decoded::failed:
            break;
        }
    }
    return std::nullopt;
}

QString textOf(const Json &object, const char *key)
{
    return jsonText(member(object, key));
}

Json normalizeForTable(const Json &decoded, const QString &tableMode)
{
    // A null "table_proposal" gives way to "proposal". Whichever is used, the result is stored
    // under "table_proposal" below, so the result reader has one key to look at.
    const char *proposalKey = member(decoded, "table_proposal").is_null() ? "proposal" : "table_proposal";
    const Json &found = member(decoded, proposalKey);
    if (!found.is_object())
        return decoded;
    Json proposal = found;
    const QString mode = normalizeTableMode(tableMode);
    // A kind written by the model stands. The requested mode fills in only when the kind is blank.
    if (trimWs(textOf(proposal, "kind")).isEmpty() && !mode.isEmpty())
        proposal["kind"] = toStd(mode);
    if (normalizeTableMode(textOf(proposal, "kind")) == QLatin1String("create_table")) {
        const Json &existing = member(proposal, "table");
        Json table = existing.is_object() ? existing : Json::object();
        const QString displayName = createTableDisplayName(textOf(table, "name"), textOf(decoded, "title"));
        // With neither a name nor a title to use, the proposal's table is left as it came, so no
        // empty table object is added to it.
        if (!displayName.isEmpty()) {
            table["name"] = toStd(displayName);
            proposal["table"] = std::move(table);
        }
    }
    Json normalized = decoded;
    normalized["table_proposal"] = std::move(proposal);
    return normalized;
}

} // namespace

QString fallbackAITitle(const QString &task)
{
    if (task == QLatin1String("general"))
        return QStringLiteral("Answer");
    if (task == QLatin1String("summary"))
        return QStringLiteral("Summary report");
    if (task == QLatin1String("table"))
        return QStringLiteral("Maintained table");
    if (task == QLatin1String("reply"))
        return QStringLiteral("Suggested reply");
    if (task == QLatin1String("rephrase"))
        return QStringLiteral("Rephrased draft");
    return QStringLiteral("AI result");
}

QString stripThinking(const QString &content)
{
    // The lazy match ends at the nearest closing tag, so with two blocks the text between them
    // survives. The word boundary keeps a tag such as <thinking> from matching.
    static const QRegularExpression block(QStringLiteral("<think\\b[^>]*>.*?</think>"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    QString text = trimWs(content);
    text.remove(block);
    // An unclosed opening (or a stray close) leaves the answer after the
    // last closing tag.
    const qsizetype close = text.lastIndexOf(QLatin1String("</think>"), -1, Qt::CaseInsensitive);
    // The 8 is the length of the closing tag: "draft</think> 42" becomes "42" after trimming.
    if (close >= 0)
        text = text.mid(close + 8);
    return trimWs(text);
}

std::optional<QString> lastFencedBlock(const QString &text)
{
    // A language word other than json is not part of the opening, so it stays at the front of the
    // captured content.
    static const QRegularExpression fenced(QStringLiteral("```(?:json)?\\s*([\\s\\S]*?)```"),
                                           QRegularExpression::CaseInsensitiveOption);
    std::optional<QString> last;
    auto it = fenced.globalMatch(text);
    while (it.hasNext()) {
        const QString content = trimWs(it.next().captured(1));
        if (!content.isEmpty())
            last = content;
    }
    return last;
}

QString removeEnclosingFence(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (!trimmed.startsWith(kFence))
        return text;
    const qsizetype lineBreak = trimmed.indexOf(QLatin1Char('\n'));
    const qsizetype lastFence = trimmed.lastIndexOf(kFence);
    // The whole first line goes, with any language word on it. A lone opening fence gives
    // lastFence 0, which no line break can precede, so such text comes back unchanged.
    if (lineBreak >= 0 && lineBreak < lastFence)
        return trimWs(trimmed.mid(lineBreak + 1, lastFence - lineBreak - 1));
    return text;
}

QString removeTrailingCommas(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            out.append(c);
            if (escaped)
                escaped = false;
            else if (c == QLatin1Char('\\'))
                escaped = true;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char(',')) {
            qsizetype next = i + 1;
            while (next < text.size() && (text.at(next) == QLatin1Char(' ') || text.at(next) == QLatin1Char('\t') ||
                                          text.at(next) == QLatin1Char('\n') || text.at(next) == QLatin1Char('\r')))
                ++next;
            // Only the comma is dropped and the spacing after it is kept: [1, 2, ] becomes [1, 2
            // ].
            if (next < text.size() && (text.at(next) == QLatin1Char('}') || text.at(next) == QLatin1Char(']')))
                continue;
        }
        out.append(c);
    }
    return out;
}

std::optional<Json> decodeJsonObject(const QString &text)
{
    bool stopped = false;
    if (auto object = decodeOnce(text, stopped))
        return object;
    if (stopped)
        return std::nullopt;
    const qsizetype first = text.indexOf(QLatin1Char('{'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    // Catches a missing brace as well as braces in the wrong order, such as "} {". Otherwise prose
    // around the object is cut off: from 'Here: {"a":1} done' the slice is {"a":1}.
    if (first < 0 || first >= last)
        return std::nullopt;
    return decodeOnce(text.mid(first, last - first + 1), stopped);
}

QString humanizeMachineTableName(const QString &text)
{
    // At least one separator is required, so a single word such as "orders" is not machine-style
    // and createTableDisplayName keeps it as written.
    static const QRegularExpression machine(QStringLiteral("^[a-z][a-z0-9]*(?:[_-][a-z0-9]+)+$"));
    const QString trimmed = trimWs(text);
    if (!machine.match(trimmed).hasMatch())
        return {};
    static const QRegularExpression separators(QStringLiteral("[_-]+"));
    QStringList words;
    for (const QString &part : trimmed.split(separators, Qt::SkipEmptyParts)) {
        if (isBlank(part))
            continue;
        const QString lower = part.toLower();
        words.append(lower.left(1).toUpper() + lower.mid(1));
    }
    return words.join(QLatin1Char(' '));
}

QString createTableDisplayName(const QString &name, const QString &title)
{
    // The name comes before the title in either form, so "q3_sales" with the title "Report" gives
    // "Q3 Sales". The title counts only when the name is blank.
    if (const QString humanized = humanizeMachineTableName(name); !humanized.isEmpty())
        return humanized;
    if (const QString trimmed = trimWs(name); !trimmed.isEmpty())
        return trimmed;
    if (const QString humanized = humanizeMachineTableName(title); !humanized.isEmpty())
        return humanized;
    return trimWs(title);
}

NuvraChatAiResult parseAIWorkbenchContent(const QString &content, const QString &model, const QString &tableMode,
                                          const QString &task)
{
    const QString stripped = stripThinking(content);
    NuvraChatAiResult result;
    // Provider, model and task are set here and not copied from the decoded object, so values the
    // model writes for them have no effect.
    result.provider = QStringLiteral("qwen");
    result.model = model;
    result.task = task;
    // Returns before any fence or JSON handling, so a code block or a JSON sample in a chat answer
    // stays whole.
    if (task == QLatin1String("general")) {
        result.title = QStringLiteral("Answer");
        result.body = result.markdown = result.rawJson = stripped;
        return result;
    }

    const QString candidate = removeEnclosingFence(lastFencedBlock(stripped).value_or(stripped));
    std::optional<Json> normalized = decodeJsonObject(candidate);
    if (normalized && task == QLatin1String("table"))
        normalized = normalizeForTable(*normalized, tableMode);

    NuvraChatAiResult read;
    if (normalized) {
        read = NuvraChatAiResult::fromJson(*normalized);
    } else {
        read.body = read.markdown = read.rawJson = candidate;
    }
    result.title = isBlank(read.title) ? fallbackAITitle(task) : read.title;
    // Body is settled before markdown because markdown falls back to it. An object without a body
    // shows its own JSON text, the candidate.
    result.body = isBlank(read.body) ? candidate : read.body;
    result.markdown = isBlank(read.markdown) ? result.body : read.markdown;
    result.whyReplyTheContent = read.whyReplyTheContent;
    result.whyRephrase = read.whyRephrase;
    result.table = read.table;
    result.tableProposal = read.tableProposal;
    result.sources = read.sources;
    // For a decoded answer this is the object after reshaping, so a kind or table name filled in
    // for a table task appears here too.
    result.rawJson = normalized ? writeJsonIndented(*normalized) : candidate;
    return result;
}

} // namespace nuvra_chat::detail
