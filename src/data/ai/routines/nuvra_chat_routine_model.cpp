/*
 * Converts routine settings, schedule kinds and run statuses to and from their stored text, and
 * builds the short labels shown for routines. Reading is lenient: fromJsonString() wraps
 * fromJson() and turns unusable text into the defaults, while number lists drop the elements they
 * cannot use. Ranges are not checked here; nextDueAtFor() deals with them when it looks for a
 * slot. The label functions keep no state, and only nuvraChatNextRunLabel() depends on the clock.
 */
#include "nuvra_chat_routine_model.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <cmath>
#include <limits>

namespace nuvra_chat
{

namespace
{

// The numeric elements of a JSON array, each cut toward zero; every other
// element is dropped, and anything but an array gives no values.
QList<int> integerList(const Json &json, const char *key)
{
    QList<int> out;
    const Json &value = member(json, key);
    if (!value.is_array())
        return out;
    for (const Json &element : value) {
        if (element.is_number_integer()) {
            // An unsigned value is capped before it becomes signed, since one above the qint64
            // range would turn negative: 18446744073709551615 gives 2147483647 here, not -1.
            const qint64 number = element.is_number_unsigned()
                                      ? qint64(std::min<quint64>(element.get<quint64>(), quint64(INT_MAX)))
                                      : element.get<qint64>();
            out.append(int(std::clamp<qint64>(number, INT_MIN, INT_MAX)));
        } else if (element.is_number_float()) {
            // 540.9 becomes 540 and -1.5 becomes -1. The finite test must come before the cast,
            // because NaN passes through clamp and converting it to int is undefined.
            const double number = std::trunc(element.get<double>());
            if (std::isfinite(number))
                out.append(int(std::clamp<double>(number, INT_MIN, INT_MAX)));
        }
    }
    return out;
}

// Elements that are not strings or are blank after trimming are dropped; order and duplicates stay
// as stored.
QStringList trimmedTexts(const Json &json, const char *key)
{
    QStringList out;
    const Json &value = member(json, key);
    if (!value.is_array())
        return out;
    for (const Json &element : value) {
        if (!element.is_string())
            continue;
        const QString text = trimWs(toQString(element.get<std::string>()));
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

Json integersJson(const QList<int> &values)
{
    Json out = Json::array();
    for (int value : values)
        out.push_back(value);
    return out;
}

} // namespace

// Daily is returned after the switch, so a value outside the enum also gives "daily", the same
// fallback the parser below uses. With no default label, a compiler can warn when a new kind is
// not handled.
QString toWire(NuvraChatRoutineScheduleKind kind)
{
    switch (kind) {
    case NuvraChatRoutineScheduleKind::weekly:
        return QStringLiteral("weekly");
    case NuvraChatRoutineScheduleKind::monthly:
        return QStringLiteral("monthly");
    case NuvraChatRoutineScheduleKind::daily:
        break;
    }
    return QStringLiteral("daily");
}

NuvraChatRoutineScheduleKind nuvraChatScheduleKindFromWire(const QString &text)
{
    const QString key = trimWs(text).toLower();
    if (key == QLatin1String("weekly"))
        return NuvraChatRoutineScheduleKind::weekly;
    if (key == QLatin1String("monthly"))
        return NuvraChatRoutineScheduleKind::monthly;
    return NuvraChatRoutineScheduleKind::daily;
}

QString toWire(NuvraChatRoutineRunStatus status)
{
    switch (status) {
    case NuvraChatRoutineRunStatus::pending:
        return QStringLiteral("pending");
    case NuvraChatRoutineRunStatus::running:
        return QStringLiteral("running");
    case NuvraChatRoutineRunStatus::completed:
        return QStringLiteral("completed");
    case NuvraChatRoutineRunStatus::failed:
        return QStringLiteral("failed");
    case NuvraChatRoutineRunStatus::needsAttention:
        break;
    }
    // Reached for needsAttention, and for a value outside the enum, so an unknown status never
    // reads as completed.
    return QStringLiteral("needs_attention");
}

// Each text field hands its own default to readString() as the fallback. The keys must stay the
// same as those in toJson(), or stored routines lose the setting when they are read back.
NuvraChatRoutineConfig NuvraChatRoutineConfig::fromJson(const Json &json)
{
    requireJsonObject(json, "routine configuration");
    NuvraChatRoutineConfig config;
    config.title = readString(json, "title", config.title);
    config.sourceMode = readString(json, "source_mode", config.sourceMode);
    config.instruction = readString(json, "instruction", config.instruction);
    config.contextWindow = readString(json, "context_window", config.contextWindow);
    config.replyStyle = readString(json, "reply_style", config.replyStyle);
    config.tableId = readString(json, "table_id", config.tableId);
    config.tableName = readString(json, "table_name", config.tableName);
    config.scheduleKind = nuvraChatScheduleKindFromWire(readString(json, "schedule_kind", QStringLiteral("daily")));
    // A missing, empty or wholly non-numeric list becomes 540, which is 09:00 (540 / 60 = 9). An
    // out-of-range time such as 1500 is kept as it is and only clamped to 1439, 23:59, when the
    // next slot is computed.
    config.scheduleTimes = integerList(json, "schedule_times");
    if (config.scheduleTimes.isEmpty())
        config.scheduleTimes = {540};
    // Unlike the times, the day lists get no fallback: a weekly routine without weekdays, or a
    // monthly one without month days, has no next slot.
    config.scheduleWeekdays = integerList(json, "schedule_weekdays");
    config.scheduleMonthDays = integerList(json, "schedule_month_days");
    config.skipDates = trimmedTexts(json, "skip_dates");
    config.timezone = readString(json, "timezone", config.timezone);
    return config;
}

NuvraChatRoutineConfig NuvraChatRoutineConfig::fromJsonString(const QString &text)
{
    if (isBlank(text))
        return {};
    const auto json = tryParseJson(text);
    if (!json || !json->is_object())
        return {};
    // One field that makes fromJson() throw a NuvraChatError discards the whole configuration,
    // including the fields already read, so the caller never gets a half-filled one.
    try {
        return fromJson(*json);
    } catch (const NuvraChatError &) {
        return {};
    }
}

// Writes every field, also those still at their default, so a later change of a default does not
// alter routines already stored.
Json NuvraChatRoutineConfig::toJson() const
{
    Json json = Json::object();
    json["title"] = toStd(title);
    json["source_mode"] = toStd(sourceMode);
    json["instruction"] = toStd(instruction);
    json["context_window"] = toStd(contextWindow);
    json["reply_style"] = toStd(replyStyle);
    json["table_id"] = toStd(tableId);
    json["table_name"] = toStd(tableName);
    json["schedule_kind"] = toStd(toWire(scheduleKind));
    json["schedule_times"] = integersJson(scheduleTimes);
    json["schedule_weekdays"] = integersJson(scheduleWeekdays);
    json["schedule_month_days"] = integersJson(scheduleMonthDays);
    Json dates = Json::array();
    for (const QString &date : skipDates)
        dates.push_back(toStd(date));
    json["skip_dates"] = dates;
    json["timezone"] = toStd(timezone);
    return json;
}

QString NuvraChatRoutineConfig::toJsonString() const
{
    return writeJsonCompact(toJson());
}

// can_run and checked_at are written in every case; the other keys are left out when there is no
// value, so a reader must take a missing key as "none". Times are stored in UTC.
Json NuvraChatRoutineFreshness::toJson() const
{
    Json json = Json::object();
    json["can_run"] = canRun;
    json["checked_at"] = toStd(toIso8601(checkedAt.toUTC()));
    if (dueAt)
        json["due_at"] = toStd(toIso8601(dueAt->toUTC()));
    if (chatUpdatedAt)
        json["chat_updated_at"] = toStd(toIso8601(chatUpdatedAt->toUTC()));
    if (const QString trimmed = trimWs(reason); !trimmed.isEmpty())
        json["reason"] = toStd(trimmed);
    return json;
}

QString nuvraChatRoutineTypeLabel(const QString &sourceMode)
{
    const QString mode = trimWs(sourceMode).toLower();
    if (mode == QLatin1String("summary"))
        return QStringLiteral("Summary");
    if (mode == QLatin1String("reply"))
        return QStringLiteral("Reply");
    if (mode == QLatin1String("table"))
        return QStringLiteral("Table");
    return QStringLiteral("General");
}

QString nuvraChatRoutineScheduledTitle(const QString &sourceMode)
{
    return QStringLiteral("Scheduled ") + nuvraChatRoutineTypeLabel(sourceMode) + QStringLiteral(" Task");
}

QString nuvraChatRoutineStackTitle(const QString &sourceMode, qint64 count)
{
    const QString label = nuvraChatRoutineTypeLabel(sourceMode);
    if (count < 1)
        return QStringLiteral("All ") + label + QStringLiteral(" Tasks");
    return QStringLiteral("All %1 %2 Tasks").arg(count).arg(label);
}

// The instruction wins whenever it has any text. The table name is used only in table mode, so a
// name left over from an earlier mode does not show.
QString nuvraChatRoutineDescription(const QString &instruction, const QString &sourceMode, const QString &tableName)
{
    const QString line = collapseWs(instruction);
    if (!line.isEmpty())
        return line;
    const QString table = trimWs(tableName);
    if (trimWs(sourceMode).toLower() == QLatin1String("table") && !table.isEmpty())
        return QStringLiteral("Maintain table: ") + table;
    return QStringLiteral("Runs on a schedule in this chat.");
}

// The length is measured after whitespace is collapsed, and the ellipsis comes on top of
// maxLength. With 6, "Check new orders" is cut to "Check ", loses the trailing space and gives
// "Check…"; with 7 it gives "Check n…", 8 units long.
QString nuvraChatRoutineClip(const QString &text, int maxLength)
{
    const QString line = collapseWs(text);
    if (maxLength <= 0 || maxLength >= line.size())
        return line;
    QString cut = line.left(maxLength);
    qsizetype end = cut.size();
    while (end > 0 && isTrimmableSpace(cut.at(end - 1)))
        --end;
    cut.truncate(end);
    return cut + QChar(0x2026);
}

QString nuvraChatRoutineNotificationBody(const QString &chatTitle, const QString &description,
                                         const QString &statusWord)
{
    const QString shownDescription =
        isBlank(description) ? QStringLiteral("Open Nuvra Chat to review this routine.") : description;
    // Blank parts are left out before joining, so a chat without a title leaves no doubled
    // separator. The description has a fallback, so the body is never empty.
    QStringList parts;
    for (const QString &part : {statusWord, chatTitle, shownDescription}) {
        const QString trimmed = trimWs(part);
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString nuvraChatNextRunLabel(const std::optional<QDateTime> &time)
{
    if (!time)
        return QStringLiteral("No upcoming run");
    const QDateTime when = time->toLocalTime();
    const QDateTime now = appClock().now();
    const QString clock = when.toString(QStringLiteral("HH:mm"));
    const QDate day = when.date();
    const QDate today = now.date();
    if (day == today)
        return QStringLiteral("Today ") + clock;
    if (day == today.addDays(1))
        return QStringLiteral("Tomorrow ") + clock;
    const qint64 days = today.daysTo(day);
    // A weekday name is clear only up to 6 days ahead, since day 7 has the same name as today. The
    // year must match too: on 30 December, a run on 2 January shows its full date, although 1
    // January seen from 31 December is still "Tomorrow". A past day gives a negative count and
    // also shows in full.
    if (days >= 2 && days <= 6 && day.year() == today.year()) {
        static const char *const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        // Qt numbers the days from 1 for Monday to 7 for Sunday, hence the minus 1.
        return QLatin1String(names[day.dayOfWeek() - 1]) + QLatin1Char(' ') + clock;
    }
    return QStringLiteral("%1-%2-%3 %4")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'))
        .arg(clock);
}

} // namespace nuvra_chat
