#pragma once

#include "core/nuvra_chat_json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// The month's AI use of one task.
struct NuvraChatAiUsageTaskSummary {
    QString task;
    QString label;
    double usagePercent = 0;
    qint64 requestCount = 0;

    static NuvraChatAiUsageTaskSummary fromJson(const Json &json);
    Json toJson() const;

    bool operator==(const NuvraChatAiUsageTaskSummary &) const = default;
};

// The month's AI use of one cloud user, as the backend meters it.
struct NuvraChatAiUsageSummary {
    QString userId;
    double usagePercent = 0;
    qint64 requestCount = 0;
    QList<NuvraChatAiUsageTaskSummary> taskUsage;
    QString lastUsageCostEventId;
    std::optional<QDateTime> periodStart; // UTC
    std::optional<QDateTime> periodEnd;   // UTC
    std::optional<QDateTime> updatedAt;   // UTC

    static NuvraChatAiUsageSummary fromJson(const Json &json);
    Json toJson() const;
    // Nothing known: no full period, no use and no user.
    bool isEmpty() const;

    bool operator==(const NuvraChatAiUsageSummary &) const = default;
};

namespace detail
{

// The lenient number and time rules every AI reader shares.
// A finite number, or a text that parses as one after trimming.
std::optional<double> aiReal(const Json &value);
// An integer; a finite number cut toward zero; a text holding an integer.
std::optional<qint64> aiInt(const Json &value);
// An ISO-8601 text (trimmed), converted to UTC.
std::optional<QDateTime> aiTime(const Json &value);

// The reply's "usage_summary" when it is an object; the empty summary otherwise.
NuvraChatAiUsageSummary usageSummaryFromResponse(const Json &reply);
// A list of task entries, also when given as JSON text.
QList<NuvraChatAiUsageTaskSummary> aiUsageTasksFromJson(const Json &value);

} // namespace detail

} // namespace nuvra_chat
