#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_ai_usage.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// How the AI usage of the period is shown, without widgets.

// One bar of the usage chart.
struct AiUsageTaskSegment {
    QString label;
    qint64 requestCount = 0; // never negative
    double usagePercent = 0; // never negative, finite
    QColor color;

    bool operator==(const AiUsageTaskSegment &) const = default;
};

// None for a summary whose period has ended (compared in UTC): a finished
// period shows as no usage.
std::optional<NuvraChatAiUsageSummary> displayAiUsageSummary(const std::optional<NuvraChatAiUsageSummary> &summary,
                                                             const QDateTime &now);
// "1 request", "0 requests", "12 requests".
QString formatAiUsageRequestCountCompact(qint64 count);
// "<n requests> this period. Current quota usage and task breakdown are shown below."
QString formatAiUsageDialogDescription(const std::optional<NuvraChatAiUsageSummary> &summary);
// "0.00%", "12.50%", "0.0042%", "<0.0001%"; undefined and negative values count as 0.
QString formatAiUsagePercent(double percent);
// The total line of the dialog: "0.00%" without a summary.
QString aiUsageTotalLabel(const std::optional<NuvraChatAiUsageSummary> &summary);

// The task table: label, order and bar colour of a task text (trimmed, in
// lower case).
QString aiUsageTaskDisplayLabel(const QString &task);
int aiUsageTaskSortRank(const QString &task);
QColor aiUsageTaskColor(const QString &task, const ColorScheme &colors);

// The tasks that were used, in the table's order.
QList<AiUsageTaskSegment> aiUsageTaskSegments(const std::optional<NuvraChatAiUsageSummary> &summary,
                                              const ColorScheme &colors);
// The bar of a segment: 100 px at the largest share, at least 4 px for any
// share above 0, none for no share.
int aiUsageBarHeight(double percent, double largestPercent);

} // namespace nuvra_chat
