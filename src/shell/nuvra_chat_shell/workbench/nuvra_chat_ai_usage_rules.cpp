/*
 * Turns the usage records of a period into the labels, order, colours, numbers and bar heights of
 * the usage chart. A task text is first mapped to a UsageTask, and the label, rank and colour
 * functions all switch on that value, so different spellings of one task are shown alike.
 * aiUsageTaskSegments drops unused tasks, sorts the rest by rank and bounds their numbers;
 * aiUsageBarHeight scales a share against the largest one. Nothing here keeps state: the time and
 * the colours come from the caller.
 */
#include "nuvra_chat_ai_usage_rules.h"

#include "core/nuvra_chat_strings.h"

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// The value other takes every text usageTaskOf does not know. A new task needs a branch there and
// a case in each of the three switches below.
enum class UsageTask { general, summary, reply, rephrase, voice, table, other };

UsageTask usageTaskOf(const QString &task)
{
    const QString key = trimWs(task).toLower();
    if (key == QLatin1String("general") || key == QLatin1String("chat"))
        return UsageTask::general;
    if (key == QLatin1String("summary"))
        return UsageTask::summary;
    if (key == QLatin1String("reply"))
        return UsageTask::reply;
    if (key == QLatin1String("rephrase"))
        return UsageTask::rephrase;
    if (key == QLatin1String("asr") || key == QLatin1String("voice") || key == QLatin1String("voice_transcription") ||
        key == QLatin1String("transcription"))
        return UsageTask::voice;
    if (key == QLatin1String("table"))
        return UsageTask::table;
    return UsageTask::other;
}

QColor faded(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor orFallback(const QColor &color, const QColor &fallback)
{
    return color.isValid() ? color : fallback;
}

} // namespace

std::optional<NuvraChatAiUsageSummary> displayAiUsageSummary(const std::optional<NuvraChatAiUsageSummary> &summary,
                                                             const QDateTime &now)
{
    if (!summary)
        return std::nullopt;
    // The end itself is outside the period: a summary whose periodEnd equals now is dropped. One
    // without a periodEnd does not expire.
    if (summary->periodEnd && !(summary->periodEnd->toUTC() > now.toUTC()))
        return std::nullopt;
    return summary;
}

QString formatAiUsageRequestCountCompact(qint64 count)
{
    const qint64 value = std::max<qint64>(0, count);
    if (value == 1)
        return QStringLiteral("1 request");
    return QStringLiteral("%1 requests").arg(value);
}

QString formatAiUsageDialogDescription(const std::optional<NuvraChatAiUsageSummary> &summary)
{
    return formatAiUsageRequestCountCompact(summary ? summary->requestCount : 0) +
           QStringLiteral(" this period. Current quota usage and task breakdown are shown below.");
}

QString formatAiUsagePercent(double percent)
{
    // Infinity would pass std::max, so isfinite turns it into 0 first.
    const double value = std::isfinite(percent) ? std::max(0.0, percent) : 0.0;
    if (value == 0)
        return QStringLiteral("0.00%");
    // The value is already in percent, so 12.5 reads 12.50%. Smaller values get four decimals,
    // since two could show a used task as 0.00%: 0.0042 reads 0.0042%, while 0.00005 falls through
    // to the last text.
    if (value >= 0.01)
        return QString::number(value, 'f', 2) + QLatin1Char('%');
    if (value >= 0.0001)
        return QString::number(value, 'f', 4) + QLatin1Char('%');
    return QStringLiteral("<0.0001%");
}

QString aiUsageTotalLabel(const std::optional<NuvraChatAiUsageSummary> &summary)
{
    if (!summary || summary->isEmpty())
        return QStringLiteral("0.00%");
    return formatAiUsagePercent(summary->usagePercent);
}

QString aiUsageTaskDisplayLabel(const QString &task)
{
    switch (usageTaskOf(task)) {
    case UsageTask::general:
        return QStringLiteral("General");
    case UsageTask::summary:
        return QStringLiteral("Summary");
    case UsageTask::reply:
        return QStringLiteral("Reply");
    case UsageTask::rephrase:
        return QStringLiteral("Rephrase");
    case UsageTask::voice:
        return QStringLiteral("Voice transcription");
    case UsageTask::table:
        return QStringLiteral("Table");
    case UsageTask::other:
        break;
    }
    return QStringLiteral("Other");
}

int aiUsageTaskSortRank(const QString &task)
{
    switch (usageTaskOf(task)) {
    case UsageTask::general:
        return 0;
    case UsageTask::summary:
        return 1;
    case UsageTask::reply:
        return 2;
    case UsageTask::rephrase:
        return 3;
    case UsageTask::voice:
        return 4;
    case UsageTask::table:
        return 5;
    case UsageTask::other:
        break;
    }
    // Far behind the known ranks, so unknown tasks come last.
    return 99;
}

QColor aiUsageTaskColor(const QString &task, const ColorScheme &colors)
{
    switch (usageTaskOf(task)) {
    case UsageTask::general:
        return colors.primary;
    case UsageTask::summary:
        return colors.secondary;
    case UsageTask::reply:
        return orFallback(colors.tertiary, colors.secondary);
    case UsageTask::rephrase:
        return faded(colors.primary, 0.72);
    case UsageTask::voice:
        return orFallback(colors.primaryContainer, colors.primary);
    case UsageTask::table:
        return faded(colors.error, 0.82);
    case UsageTask::other:
        break;
    }
    return colors.outline;
}

QList<AiUsageTaskSegment> aiUsageTaskSegments(const std::optional<NuvraChatAiUsageSummary> &summary,
                                              const ColorScheme &colors)
{
    if (!summary)
        return {};
    QList<NuvraChatAiUsageTaskSummary> used;
    for (const auto &entry : summary->taskUsage) {
        // A task with requests but no valid share is kept and gets a bar of height 0. One without
        // requests stays only for a finite share above 0.
        const bool hasShare = std::isfinite(entry.usagePercent) && entry.usagePercent > 0;
        if (entry.requestCount >= 1 || hasShare)
            used.append(entry);
    }
    // Tasks of equal rank, such as general and chat or two unknown ones, are not merged; the
    // stable sort keeps them in the summary's order.
    std::stable_sort(used.begin(), used.end(), [](const auto &a, const auto &b) {
        return aiUsageTaskSortRank(a.task) < aiUsageTaskSortRank(b.task);
    });
    QList<AiUsageTaskSegment> segments;
    for (const auto &entry : used) {
        const QString label = trimWs(entry.label);
        segments.append({label.isEmpty() ? aiUsageTaskDisplayLabel(entry.task) : label,
                         std::max<qint64>(0, entry.requestCount),
                         std::isfinite(entry.usagePercent) && entry.usagePercent > 0 ? entry.usagePercent : 0.0,
                         aiUsageTaskColor(entry.task, colors)});
    }
    return segments;
}

int aiUsageBarHeight(double percent, double largestPercent)
{
    // Written as negations so that NaN, which fails both comparisons, also gives 0. The first test
    // keeps a zero out of the division.
    if (!(largestPercent > 0) || !(percent > 0))
        return 0;
    const double share = std::clamp(percent / largestPercent, 0.0, 1.0);
    // With a largest share of 60, a share of 30 gives 50 and a share of 1 gives 2, which is raised
    // to 4.
    return std::max(4, int(std::lround(100 * share)));
}

} // namespace nuvra_chat
