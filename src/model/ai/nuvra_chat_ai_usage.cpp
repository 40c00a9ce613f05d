/*
 * Reads AI usage figures from loosely typed JSON and writes them back in one fixed shape. A
 * summary reader pulls its own numbers and times through the lenient helpers and hands its task
 * list to the list reader, which builds one record per entry. A number of the wrong kind becomes
 * zero and an unreadable time stays unset, so a partly damaged reply still gives a usable summary.
 * Writing uses the keys that reading tries first, so the output can be read back.
 */
#include "nuvra_chat_ai_usage.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <cmath>
#include <limits>

namespace nuvra_chat
{

namespace detail
{

std::optional<double> aiReal(const Json &value)
{
    const std::optional<double> number = lenientDouble(value);
    // A number read from text may still be infinite or not a number, and JSON has no form for
    // either, so both are turned away before they can reach a summary.
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return number;
}

std::optional<qint64> aiInt(const Json &value)
{
    // Unsigned values are tested first because the integer test below is true for them as well,
    // and reading a value above 9223372036854775807 as signed would wrap to a negative count.
    if (value.is_number_unsigned()) {
        // Beyond the signed range an integer has no reading here.
        const auto unsignedValue = value.get<quint64>();
        if (unsignedValue > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Outside the integer range a number has no integer reading.
        if (!std::isfinite(number) || std::abs(number) >= 9.2e18)
            return std::nullopt;
        return qint64(std::trunc(number));
    }
    if (value.is_string()) {
        bool ok = false;
        // The whole text must be an integer: " 12 " gives 12, but "12.5" gives nothing, although
        // the JSON number 12.5 gives 12.
        const qint64 parsed = trimWs(toQString(value.get_ref<const std::string &>())).toLongLong(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

std::optional<QDateTime> aiTime(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto parsed = parseIso8601(trimWs(toQString(value.get_ref<const std::string &>())));
    if (!parsed)
        return std::nullopt;
    return parsed->toUTC();
}

NuvraChatAiUsageSummary usageSummaryFromResponse(const Json &reply)
{
    const Json &summary = member(reply, "usage_summary");
    return summary.is_object() ? NuvraChatAiUsageSummary::fromJson(summary) : NuvraChatAiUsageSummary{};
}

QList<NuvraChatAiUsageTaskSummary> aiUsageTasksFromJson(const Json &value)
{
    Json list = value;
    if (value.is_string()) {
        const QString text = trimWs(toQString(value.get_ref<const std::string &>()));
        // Blank or broken text becomes null, which the array test below turns into an empty list.
        list = text.isEmpty() ? Json() : tryParseJson(text).value_or(Json());
    }
    QList<NuvraChatAiUsageTaskSummary> tasks;
    if (!list.is_array())
        return tasks;
    for (const Json &item : list) {
        if (!item.is_object())
            continue;
        NuvraChatAiUsageTaskSummary task = NuvraChatAiUsageTaskSummary::fromJson(item);
        // Drops an entry that says nothing. One with a task and no use is kept, and so is one with
        // use and no task, which is labelled "Other" if it brings no label.
        if (isBlank(task.task) && task.usagePercent == 0 && task.requestCount == 0)
            continue;
        tasks.append(std::move(task));
    }
    return tasks;
}

} // namespace detail

namespace
{

QString defaultTaskLabel(const QString &task)
{
    const QString key = trimWs(task).toLower();
    if (key == QLatin1String("general") || key == QLatin1String("chat"))
        return QStringLiteral("General");
    if (key == QLatin1String("summary"))
        return QStringLiteral("Summary");
    if (key == QLatin1String("reply"))
        return QStringLiteral("Reply");
    if (key == QLatin1String("rephrase"))
        return QStringLiteral("Rephrase");
    if (key == QLatin1String("table"))
        return QStringLiteral("Table");
    if (key == QLatin1String("asr"))
        return QStringLiteral("Voice");
    return QStringLiteral("Other");
}

void putTime(Json &json, const char *key, const std::optional<QDateTime> &time)
{
    // An unset time leaves its key out instead of writing null.
    if (time)
        json[key] = toStd(toIso8601(time->toUTC()));
}

} // namespace

NuvraChatAiUsageTaskSummary NuvraChatAiUsageTaskSummary::fromJson(const Json &json)
{
    NuvraChatAiUsageTaskSummary summary;
    const QString task = readString(json, "task");
    const QString taskKey = trimWs(task).toLower();
    // "Chat" and "GENERAL" both become "general". Other tasks keep their letter case and lose only
    // outer spaces.
    summary.task = (taskKey == QLatin1String("chat") || taskKey == QLatin1String("general")) ? QStringLiteral("general")
                                                                                             : trimWs(task);
    const QString label = trimWs(readString(json, "label"));
    // The general task takes this label even if the reply sends another one, and a label reading
    // "chat" is replaced under any task.
    if (summary.task == QLatin1String("general") || label.toLower() == QLatin1String("chat"))
        summary.label = QStringLiteral("General");
    else if (!label.isEmpty())
        summary.label = label;
    else
        summary.label = defaultTaskLabel(summary.task);
    summary.usagePercent = detail::aiReal(member(json, "usage_percent")).value_or(0);
    summary.requestCount = detail::aiInt(member(json, "request_count")).value_or(0);
    return summary;
}

Json NuvraChatAiUsageTaskSummary::toJson() const
{
    Json json = Json::object();
    json["task"] = toStd(task);
    json["label"] = toStd(label);
    json["usage_percent"] = usagePercent;
    json["request_count"] = requestCount;
    return json;
}

NuvraChatAiUsageSummary NuvraChatAiUsageSummary::fromJson(const Json &json)
{
    NuvraChatAiUsageSummary summary;
    summary.userId = readString(json, "user_id");
    summary.lastUsageCostEventId = readString(json, "last_usage_cost_event_id");
    summary.usagePercent = detail::aiReal(member(json, "usage_percent")).value_or(0);
    summary.requestCount = detail::aiInt(member(json, "request_count")).value_or(0);
    for (const char *key : {"task_usage", "tasks", "task_usage_json"}) {
        const Json &value = member(json, key);
        // The first key that is not null wins, even if it holds no usable entries: an empty
        // "task_usage" hides a filled "tasks".
        if (!value.is_null()) {
            summary.taskUsage = detail::aiUsageTasksFromJson(value);
            break;
        }
    }
    summary.periodStart = detail::aiTime(member(json, "period_start"));
    summary.periodEnd = detail::aiTime(member(json, "period_end"));
    summary.updatedAt = detail::aiTime(member(json, "updated_at"));
    return summary;
}

Json NuvraChatAiUsageSummary::toJson() const
{
    Json json = Json::object();
    if (!isBlank(userId))
        json["user_id"] = toStd(trimWs(userId));
    json["usage_percent"] = usagePercent;
    json["request_count"] = requestCount;
    Json tasks = Json::array();
    for (const auto &task : taskUsage)
        tasks.push_back(task.toJson());
    json["task_usage"] = std::move(tasks);
    if (!isBlank(lastUsageCostEventId))
        json["last_usage_cost_event_id"] = toStd(trimWs(lastUsageCostEventId));
    putTime(json, "period_start", periodStart);
    putTime(json, "period_end", periodEnd);
    putTime(json, "updated_at", updatedAt);
    return json;
}

bool NuvraChatAiUsageSummary::isEmpty() const
{
    // One missing period end is enough for the first condition. Task entries, the last event id
    // and the update time are not looked at, so a summary holding just those counts as empty.
    return (!periodStart || !periodEnd) && usagePercent == 0 && requestCount == 0 && userId.isEmpty();
}

} // namespace nuvra_chat
