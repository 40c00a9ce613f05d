/*
 * Turns chat messages, tables and settings into the JSON of an AI request, and turns the AI's JSON
 * reply into a result record that can be stored and read back. On the way out, fromMessage copies
 * a message into a context, and the request's toJson nests the JSON of the chat, tables, messages
 * and samples. On the way in, the result's fromJson accepts both a fresh reply and the stored
 * form, so its key choices must stay in step with the result's toJson. The rest maps enum values
 * to fixed texts and normalizes task names, table modes and local times.
 */
#include "nuvra_chat_ai_records.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <cstdlib>
#include <functional>

namespace nuvra_chat
{

namespace detail
{

// Matching ignores case and surrounding space, so " Draft-Reply " becomes "reply". Text outside
// the listed aliases gives an empty string, which callers must treat as unknown rather than as a
// default task.
QString normalizeAITask(const QString &task)
{
    const QString key = trimWs(task).toLower();
    if (key == QLatin1String("general") || key == QLatin1String("chat"))
        return QStringLiteral("general");
    if (key == QLatin1String("summary") || key == QLatin1String("report"))
        return QStringLiteral("summary");
    if (key == QLatin1String("rephrase"))
        return QStringLiteral("rephrase");
    if (key == QLatin1String("table") || key == QLatin1String("tables") || key == QLatin1String("table_maintain") ||
        key == QLatin1String("table-maintain"))
        return QStringLiteral("table");
    if (key == QLatin1String("reply") || key == QLatin1String("draft_reply") || key == QLatin1String("draft-reply"))
        return QStringLiteral("reply");
    return {};
}

// An explicit mode wins and the table is then not looked at. Without one, the context's isEmpty
// decides, and that ignores the description: a table with only a description still gives
// "create_table".
QString tableModeFor(const NuvraChatAiRequest &request)
{
    if (!request.tableMode.isEmpty())
        return normalizeTableMode(request.tableMode);
    return request.tableContext.isEmpty() ? QStringLiteral("create_table") : QStringLiteral("update_table");
}

QString zoneOffsetText(const QDateTime &localTime)
{
    const int offset = localTime.offsetFromUtc();
    // The sign is taken off before dividing, because the remainder of a negative number would be
    // negative too. For -12600 seconds this gives 210 minutes, so 3 and 30, and the text "-03:30".
    // Zero gives "+00:00", and seconds beyond a whole minute are dropped.
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString localTimestampText(const QDateTime &time)
{
    // Converted once, so that the clock time and the offset describe the same local value. The
    // offset is the one in force at that moment, so summer and winter dates in one zone can
    // differ.
    const QDateTime local = time.toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + zoneOffsetText(local);
}

QString zoneLabelText(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QString offset = zoneOffsetText(local);
    const QString zone = trimWs(local.timeZoneAbbreviation());
    // Some zones have no abbreviation, or one that equals the offset; this check avoids texts such
    // as "+01:00 (+01:00)".
    if (!zone.isEmpty() && zone != offset)
        return zone + QStringLiteral(" (") + offset + QLatin1Char(')');
    return offset;
}

} // namespace detail

namespace
{

// The order of the keys is their priority: the first text that is not blank is returned trimmed,
// and later keys are not read at all. If none has text the result is empty.
QString nonBlankMember(const Json &json, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString text = trimWs(readString(json, key));
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// A text key that must be read when present, with a fallback read only when
// it is absent, so that a fallback key of the wrong kind is never touched.
QString presentOr(const Json &json, const char *key, const std::function<QString()> &fallback)
{
    // An explicit null counts as absent and runs the fallback, but an empty string counts as
    // present and is returned as it is. That lets a stored empty text stay empty.
    return member(json, key).is_null() ? fallback() : readString(json, key);
}

} // namespace

// The chat's id is left out; only the title and the kind of chat go into the request.
Json NuvraChatAiChatContext::toJson() const
{
    Json json = Json::object();
    json["title"] = toStd(title);
    json["type"] = isGroup ? "group" : "personal";
    return json;
}

NuvraChatAiMessageContext NuvraChatAiMessageContext::fromMessage(const NuvraChatMessage &message,
                                                                 const QString &direction, const QString &sender)
{
    NuvraChatAiMessageContext context;
    context.id = message.id;
    context.chatId = message.chatId;
    const QString givenDirection = trimWs(direction);
    // A blank direction counts as not given, so passing "  " keeps the message's own.
    context.direction = givenDirection.isEmpty() ? message.direction : givenDirection;
    context.sender = firstNonEmptyString({sender, message.senderDisplayName, message.senderJid});
    // Last resort when neither the caller nor the message names a sender: the direction stands in,
    // so the AI can still tell the two sides apart. It must run after the direction is settled.
    if (context.sender.isEmpty())
        context.sender = context.direction;
    context.type = message.normalizedType();
    context.text = message.text;
    // The UTC text, local text and zone label all come from the same instant. Change them
    // together, since the effective getters prefer the stored local texts over the UTC one.
    context.timestamp = toIso8601(message.timestamp.toUTC());
    context.localTimestamp = detail::localTimestampText(message.timestamp);
    context.timezone = detail::zoneLabelText(message.timestamp);
    context.replyText = message.replyToText;
    return context;
}

QString NuvraChatAiMessageContext::effectiveLocalTimestamp() const
{
    if (const QString stored = trimWs(localTimestamp); !stored.isEmpty())
        return stored;
    const QString utc = trimWs(timestamp);
    if (utc.isEmpty())
        return {};
    const auto parsed = parseIso8601(utc);
    // A time that can't be parsed is passed on trimmed but otherwise unchanged, so the information
    // is not lost.
    return parsed ? detail::localTimestampText(*parsed) : utc;
}

QString NuvraChatAiMessageContext::effectiveTimezone() const
{
    if (const QString stored = trimWs(timezone); !stored.isEmpty())
        return stored;
    const auto parsed = parseIso8601(trimWs(timestamp));
    // Here the unparsed text would be no use as a zone, so a missing or unreadable time gives the
    // plain word "local".
    return parsed ? detail::zoneLabelText(*parsed) : QStringLiteral("local");
}

Json NuvraChatAiMessageContext::toJson() const
{
    Json json = Json::object();
    json["sender"] = toStd(sender);
    json["direction"] = toStd(direction);
    json["type"] = toStd(type);
    json["text"] = toStd(text);
    // The key "timestamp" carries local time with its offset, not the UTC field of the same name.
    // The ids of the message and chat are not written.
    json["timestamp"] = toStd(effectiveLocalTimestamp());
    if (const QString zone = effectiveTimezone(); !isBlank(zone))
        json["timezone"] = toStd(zone);
    if (!isBlank(replyText))
        json["reply_text"] = toStd(replyText);
    return json;
}

bool NuvraChatAiMaintainedTableContext::isEmpty() const
{
    // The description does not count, so a table that has nothing else is written as an empty
    // object and its description is dropped.
    return isBlank(id) && isBlank(name) && columns.isEmpty() && rows.isEmpty();
}

Json NuvraChatAiMaintainedTableContext::toJson() const
{
    if (isEmpty())
        return Json::object();
    // Starts from the short form so that id, name and description are written in one place, then
    // adds the contents. For a table that is not empty, "columns" and "rows" are present even when
    // they hold nothing.
    Json json = toInventoryJson();
    Json columnList = Json::array();
    for (const auto &column : columns)
        columnList.push_back(Json{{"column_key", toStd(column.columnKey)}, {"label", toStd(column.label)}});
    json["columns"] = std::move(columnList);
    Json rowList = Json::array();
    for (const auto &row : rows)
        rowList.push_back(Json{{"row_key", toStd(row.rowKey)}, {"cells", row.cells.toJson()}});
    json["rows"] = std::move(rowList);
    return json;
}

Json NuvraChatAiMaintainedTableContext::toInventoryJson() const
{
    if (isEmpty())
        return Json::object();
    Json json = Json::object();
    json["id"] = toStd(id);
    json["name"] = toStd(name);
    if (!isBlank(description))
        json["description"] = toStd(description);
    return json;
}

Json NuvraChatAiRequest::toJson() const
{
    Json json = Json::object();
    json["task"] = toStd(task);
    json["scope"] = toStd(scope);
    json["time_range"] = toStd(timeRange);
    json["output_format"] = toStd(outputFormat);
    json["tone"] = toStd(tone);
    json["instruction"] = toStd(instruction);
    if (const QString preference = trimWs(userPreference); !preference.isEmpty())
        json["user_preference"] = toStd(preference);
    json["columns"] = Json::array();
    json["enable_search"] = false;
    json["search_mode"] = "adaptive";
    json["enable_thinking"] = true;
    json["table_mode"] = toStd(tableMode);
    // Only this table is sent with its columns and rows; the available tables below are sent in
    // short form. With no table chosen this is an empty object.
    json["table_context"] = tableContext.toJson();
    Json tables = Json::array();
    for (const auto &table : availableTables) {
        // An empty table would become a bare {} in the list, telling the AI nothing, so it is
        // skipped.
        if (!table.isEmpty())
            tables.push_back(table.toInventoryJson());
    }
    json["available_tables"] = std::move(tables);
    // The field starts as an empty object, which means no draft; the key is then left out instead
    // of being sent empty.
    if (draftTableProposal.is_object() && !draftTableProposal.empty())
        json["draft_table_proposal"] = draftTableProposal;
    json["chat"] = chat.toJson();
    Json messageList = Json::array();
    for (const auto &message : messages)
        messageList.push_back(message.toJson());
    json["messages"] = std::move(messageList);
    Json samples = Json::array();
    for (const auto &sample : styleSamples)
        samples.push_back(sample.toJson());
    json["style_samples"] = std::move(samples);
    return json;
}

NuvraChatAiTable NuvraChatAiTable::fromJson(const Json &json)
{
    NuvraChatAiTable table;
    const Json &columns = member(json, "columns");
    // The kind is checked first because looping over a JSON object would walk its values and take
    // them for column labels. Anything but an array leaves the list empty.
    if (columns.is_array()) {
        for (const Json &column : columns)
            table.columns.append(detail::jsonText(column));
    }
    const Json &rows = member(json, "rows");
    if (rows.is_array()) {
        for (const Json &row : rows) {
            // A row that is not an object is skipped and the others are kept, so the row count may
            // be lower than in the reply.
            if (row.is_object())
                table.rows.append(detail::textMapFromJson(row));
        }
    }
    return table;
}

NuvraChatAiSource NuvraChatAiSource::fromJson(const Json &json)
{
    // The values are matched to the fields by position. Both are strings, so reordering the
    // struct's fields would still compile but swap them.
    return {readString(json, "id"), readString(json, "label")};
}

NuvraChatAiResult NuvraChatAiResult::fromJson(const Json &json)
{
    NuvraChatAiResult result;
    result.provider = readString(json, "provider");
    result.model = readString(json, "model");
    result.task = readString(json, "task");
    result.clientRequestId = readString(json, "client_request_id");
    result.usageCostEventId = readString(json, "usage_cost_event_id");
    result.usagePercent = detail::aiReal(member(json, "usage_percent"));
    result.usageSummary = detail::usageSummaryFromResponse(json);
    // "short_summary" is preferred over "title". The stored form writes the same text under both,
    // so either choice reads it back.
    result.title = presentOr(json, "short_summary", [&json] { return readString(json, "title"); });
    // Shared fallback for body and markdown: a reply with only "note" fills both fields with that
    // text. Stored results hold both keys, so they do not reach it.
    const auto prose = [&json] { return nonBlankMember(json, {"content", "note", "description"}); };
    result.body = presentOr(json, "body", prose);
    result.markdown = presentOr(json, "markdown", prose);
    result.whyReplyTheContent = readString(json, "why_reply_the_content");
    result.whyRephrase = readString(json, "why_rephrase");
    result.rawJson = readString(json, "raw_json");
    if (const Json &table = member(json, "table"); table.is_object())
        result.table = NuvraChatAiTable::fromJson(table);
    if (const Json &sources = member(json, "sources"); sources.is_array()) {
        for (const Json &source : sources) {
            if (source.is_object())
                result.sources.append(NuvraChatAiSource::fromJson(source));
        }
    }
    // Gets the whole object, not one member, because toJson spreads the proposal's payload over
    // the top level.
    result.tableProposal = NuvraChatAiTableProposalResult::fromJson(json);
    return result;
}

Json NuvraChatAiResult::toJson() const
{
    Json json = Json::object();
    json["provider"] = toStd(provider);
    json["model"] = toStd(model);
    json["task"] = toStd(task);
    if (!clientRequestId.isEmpty())
        json["client_request_id"] = toStd(clientRequestId);
    if (!usageCostEventId.isEmpty())
        json["usage_cost_event_id"] = toStd(usageCostEventId);
    // Tests whether a value is set, not whether it is non-zero, so a known 0 percent is still
    // written and stays distinct from unknown.
    if (usagePercent)
        json["usage_percent"] = *usagePercent;
    if (!usageSummary.isEmpty())
        json["usage_summary"] = usageSummary.toJson();
    json["title"] = toStd(title);
    json["short_summary"] = toStd(title);
    json["body"] = toStd(body);
    json["markdown"] = toStd(markdown);
    // Derived for readers of "content": with blank markdown and body "Hi" it is "Hi". The empty
    // markdown is written as well, so reading back does not fill it from here.
    json["content"] = toStd(isBlank(markdown) ? body : markdown);
    if (!whyReplyTheContent.isEmpty())
        json["why_reply_the_content"] = toStd(whyReplyTheContent);
    if (!whyRephrase.isEmpty())
        json["why_rephrase"] = toStd(whyRephrase);
    json["raw_json"] = toStd(rawJson);
    if (!table.isEmpty()) {
        Json rows = Json::array();
        for (const auto &row : table.rows)
            rows.push_back(row.toJson());
        Json columns = Json::array();
        for (const auto &column : table.columns)
            columns.push_back(toStd(column));
        json["table"] = Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
    }
    // Copied after the result's own keys, so a payload key with the same name replaces the value
    // written above. Sources come later and, when there are any, win over a payload key "sources".
    for (auto it = tableProposal.proposal.payload.begin(); it != tableProposal.proposal.payload.end(); ++it)
        json[it.key()] = it.value();
    if (!sources.isEmpty()) {
        Json list = Json::array();
        for (const auto &source : sources)
            list.push_back(Json{{"id", toStd(source.id)}, {"label", toStd(source.label)}});
        json["sources"] = std::move(list);
    }
    return json;
}

QString toWire(NuvraChatAiWorkbenchStatus status)
{
    // There is no default case, so compilers that warn about unhandled enum values can point out a
    // new status here. The empty text after the switch is reached only by a value outside the
    // enum.
    switch (status) {
    case NuvraChatAiWorkbenchStatus::active:
        return QStringLiteral("active");
    case NuvraChatAiWorkbenchStatus::processing:
        return QStringLiteral("processing");
    case NuvraChatAiWorkbenchStatus::created:
        return QStringLiteral("created");
    case NuvraChatAiWorkbenchStatus::applied:
        return QStringLiteral("applied");
    case NuvraChatAiWorkbenchStatus::cancelled:
        return QStringLiteral("cancelled");
    case NuvraChatAiWorkbenchStatus::replaced:
        return QStringLiteral("replaced");
    case NuvraChatAiWorkbenchStatus::failed:
        return QStringLiteral("failed");
    case NuvraChatAiWorkbenchStatus::timedOut:
        return QStringLiteral("timed_out");
    case NuvraChatAiWorkbenchStatus::interrupted:
        return QStringLiteral("interrupted");
    }
    return {};
}

std::optional<NuvraChatAiWorkbenchStatus> aiWorkbenchStatusFromWire(const QString &text)
{
    // Tries each status through toWire, so the texts live in one place. This relies on the values
    // running from 0 without gaps and on interrupted being last; a status added after it would not
    // be found. The match is exact: "timed_out" is found at 7, while "timedOut" gives nullopt.
    for (int i = 0; i <= int(NuvraChatAiWorkbenchStatus::interrupted); ++i) {
        const auto status = NuvraChatAiWorkbenchStatus(i);
        if (toWire(status) == text)
            return status;
    }
    return std::nullopt;
}

QString toWire(NuvraChatAiArtifactKind kind)
{
    switch (kind) {
    case NuvraChatAiArtifactKind::summary:
        return QStringLiteral("summary");
    case NuvraChatAiArtifactKind::reply:
        return QStringLiteral("reply");
    case NuvraChatAiArtifactKind::tableExplanation:
        return QStringLiteral("table_explanation");
    }
    return {};
}

std::optional<NuvraChatAiArtifactKind> aiArtifactKindFromWire(const QString &text)
{
    // The kinds are listed by hand, so a new one must be added here as well as in toWire, or its
    // text will not be recognized when read.
    for (const auto kind : {NuvraChatAiArtifactKind::summary, NuvraChatAiArtifactKind::reply,
                            NuvraChatAiArtifactKind::tableExplanation}) {
        if (toWire(kind) == text)
            return kind;
    }
    return std::nullopt;
}

// The texts match the enumerator names but are written out, so renaming an enumerator does not
// change the keys built from them.
QString nameOf(NuvraChatAiUsagePullType type)
{
    switch (type) {
    case NuvraChatAiUsagePullType::sheetOpen:
        return QStringLiteral("sheetOpen");
    case NuvraChatAiUsagePullType::periodic:
        return QStringLiteral("periodic");
    case NuvraChatAiUsagePullType::resume:
        return QStringLiteral("resume");
    case NuvraChatAiUsagePullType::signIn:
        return QStringLiteral("signIn");
    }
    return {};
}

} // namespace nuvra_chat
