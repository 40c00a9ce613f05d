/*
 * Keeps the monthly AI usage rows: one path writes a summary, one query reads the newest period
 * back. Both public writers end in the same store routine, which checks and converts the summary
 * before it hands a transaction to the database. The one-off load and the watch share one query
 * helper, so they agree on which period is the latest. User ids are trimmed on the way in and on
 * the way out, so a row is found under the id it was stored with.
 */
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_nav_repository.h"

namespace nuvra_chat
{

namespace
{

QString taskUsageJson(const QList<NuvraChatAiUsageTaskSummary> &tasks)
{
    Json array = Json::array();
    for (const auto &task : tasks)
        array.push_back(task.toJson());
    return writeJsonCompact(array);
}

NuvraChatAiUsageSummary usageSummaryFromRow(const AiUsageMonthlySummaryRow &row)
{
    NuvraChatAiUsageSummary summary;
    summary.userId = row.userId;
    summary.usagePercent = row.usagePercent;
    summary.requestCount = row.requestCount;
    // A malformed stored list reads as no per-task entries.
    summary.taskUsage = detail::aiUsageTasksFromJson(Json(toStd(row.taskUsageJson)));
    summary.lastUsageCostEventId = row.lastUsageCostEventId;
    summary.periodStart = row.periodStart.toUTC();
    summary.periodEnd = row.periodEnd.toUTC();
    summary.updatedAt = row.updatedAt.toUTC();
    return summary;
}

// The user's latest period. A blank user id reads nothing: it must never
// show another user's usage.
std::optional<NuvraChatAiUsageSummary> latestUsage(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                                   const QString &userId)
{
    if (userId.isEmpty())
        return std::nullopt;
    const auto &t = db.aiUsageMonthlySummaries;
    // Latest means the greatest period start, not the last write: a March row updated after the
    // April row still loses to April.
    const auto rows =
        session.get(sql::select(t).where(t.userId.equals(userId)).orderBy({t.periodStart.desc()}).limit(1));
    if (rows.empty())
        return std::nullopt;
    return usageSummaryFromRow(rows.front());
}

} // namespace

QCoro::Task<> NuvraChatNavRepository::upsertAiUsageSummary(NuvraChatAiUsageSummary summary)
{
    return storeAiUsageSummary(std::move(summary), false);
}

QCoro::Task<> NuvraChatNavRepository::replaceAiUsageSummary(NuvraChatAiUsageSummary summary)
{
    return storeAiUsageSummary(std::move(summary), true);
}

QCoro::Task<> NuvraChatNavRepository::storeAiUsageSummary(NuvraChatAiUsageSummary summary, bool removeOtherPeriods)
{
    const QString userId = trimWs(summary.userId);
    // Both ends of the period are dereferenced below, so this check has to come before them.
    if (userId.isEmpty() || !summary.periodStart || !summary.periodEnd)
        return detail::readyTask();
    // The same UTC value goes into the row and into the delete condition below, so the period
    // being written is recognised as the one to keep.
    const QDateTime periodStart = summary.periodStart->toUTC();
    auto row = AiUsageMonthlySummariesCompanion::insert(userId, periodStart, summary.periodEnd->toUTC());
    row.usagePercent = summary.usagePercent;
    row.requestCount = summary.requestCount;
    row.taskUsageJson = taskUsageJson(summary.taskUsage);
    row.lastUsageCostEventId = trimWs(summary.lastUsageCostEventId);
    // A summary that carries no time of its own is stamped with the current one.
    row.updatedAt = summary.updatedAt.value_or(appClock().now()).toUTC();
    const NuvraChatLocalDb *db = &m_db;
    // One transaction: a watcher never sees the user without a row between
    // the removal of the old periods and the write of the new one.
    return m_db.transaction([db, row, userId, periodStart, removeOtherPeriods](NuvraChatDbSession &session) {
        const auto &t = db->aiUsageMonthlySummaries;
        // With January and February stored and a February summary coming in, January is deleted
        // here and February is updated in place below.
        if (removeOtherPeriods)
            session.go(sql::deleteFrom(t).where(t.userId.equals(userId) && t.periodStart.notEquals(periodStart)));
        session.insertOnConflictUpdate(t, row);
    });
}

QCoro::Task<std::optional<NuvraChatAiUsageSummary>> NuvraChatNavRepository::loadLatestAiUsageSummary(QString userId)
{
    const QString id = trimWs(userId);
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db, id](NuvraChatDbSession &session) { return latestUsage(session, *db, id); });
}

Stream<std::optional<NuvraChatAiUsageSummary>> NuvraChatNavRepository::watchLatestAiUsageSummary(QString userId)
{
    const QString id = trimWs(userId);
    const NuvraChatLocalDb *db = &m_db;
    // The table name ties the stream to writes of the usage table; the query itself narrows the
    // result to this user.
    return m_db.watchQuery<std::optional<NuvraChatAiUsageSummary>>(
        {db->aiUsageMonthlySummaries.actualTableName()},
        [db, id](NuvraChatDbSession &session) { return latestUsage(session, *db, id); });
}

} // namespace nuvra_chat
