/*
 * Turns a stored text into a context window, and a context window into a test on message times.
 * Windows come from a fixed preset table or, for other counts, from recentN(); fromWire() tries
 * both and falls back to the default window. timeRange() picks the bounds by the wire text,
 * counted from a present moment that the caller passes in, and includesTimestamp() tests a time
 * against them. Calendar steps are worked out in local time by the small helpers here and in
 * detail.
 */
#include "nuvra_chat_nav_context_window.h"

#include "core/nuvra_chat_strings.h"

#include <QDate>
#include <QTime>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// Lengths in seconds, the unit of addSecs: days30 is 30 × 86,400 and days365 is 365 × 86,400, with
// no regard to leap years.
constexpr qint64 day = 86'400;
constexpr qint64 week = 604'800;
constexpr qint64 days30 = 2'592'000;
constexpr qint64 days365 = 31'536'000;

const QLatin1String customRecentPrefix("recent_n:");

QDateTime localMidnight(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::LocalTime);
}

// Month 0 is December of the year before.
QDateTime firstOfMonth(int year, int month)
{
    // Only one year is borrowed, which is enough for timeRange(): it passes month - 1, so in
    // January 2025 the call (2025, 0) becomes 1 December 2024.
    if (month < 1) {
        month += 12;
        year -= 1;
    }
    return localMidnight(QDate(year, month, 1));
}

} // namespace

NuvraChatNavAiContextWindow::NuvraChatNavAiContextWindow(QString wire, QString label, std::optional<int> recentCount,
                                                         std::optional<int> years)
    : m_wire(std::move(wire)), m_label(std::move(label)), m_recentCount(recentCount), m_years(years)
{
}

const std::vector<NuvraChatNavAiContextWindow> &NuvraChatNavAiContextWindow::presets()
{
    // Built once, on the first call, and kept for the life of the program, so references to its
    // elements stay valid.
    static const std::vector<NuvraChatNavAiContextWindow> all = [] {
        struct Preset {
            const char *wire;
            const char *label;
            std::optional<int> recent;
            std::optional<int> years;
        };
        const Preset table[] = {
            {"recent5", "Recent 5", 5, {}},
            {"recent10", "Recent 10", 10, {}},
            {"recent20", "Recent 20", 20, {}},
            {"recent100", "Recent 100", 100, {}},
            {"today", "Today", {}, {}},
            {"yesterday", "Yesterday", {}, {}},
            {"hours24", "24 hours", {}, {}},
            {"from_yesterday", "From yesterday", {}, {}},
            {"this_week", "This week", {}, {}},
            {"last_week", "Last week", {}, {}},
            {"days7", "7 days", {}, {}},
            {"from_last_week", "From last week", {}, {}},
            {"this_month", "This month", {}, {}},
            {"last_month", "Last month", {}, {}},
            {"days30", "30 days", {}, {}},
            {"from_last_month", "From last month", {}, {}},
            {"this_year", "This year", {}, {}},
            {"last_year", "Last year", {}, {}},
            {"days365", "365 days", {}, {}},
            {"from_last_year", "From last year", {}, {}},
            {"years2", "2 years", {}, 2},
            {"years3", "3 years", {}, 3},
            {"years5", "5 years", {}, 5},
            {"years10", "10 years", {}, 10},
            {"all", "All", {}, {}},
        };
        std::vector<NuvraChatNavAiContextWindow> out;
        // The constructor is private, so each object is made here, inside a member function;
        // emplace_back would call it from the library and not compile.
        for (const auto &p : table)
            out.push_back(NuvraChatNavAiContextWindow(QString::fromLatin1(p.wire), QString::fromLatin1(p.label),
                                                      p.recent, p.years));
        return out;
    }();
    return all;
}

const NuvraChatNavAiContextWindow &NuvraChatNavAiContextWindow::defaultWindow()
{
    // The position is tied to the table's order: a row put in ahead of "recent10" would change the
    // default.
    return presets()[1];
}

NuvraChatNavAiContextWindow NuvraChatNavAiContextWindow::fromWire(const QString &text)
{
    const QString trimmed = trimWs(text);
    // The comparison is exact and case-sensitive, so "Today" matches no preset and ends at the
    // default window.
    for (const auto &preset : presets()) {
        if (preset.wire() == trimmed)
            return preset;
    }
    if (trimmed.startsWith(customRecentPrefix)) {
        bool ok = false;
        // An empty, non-numeric or overflowing count leaves ok false. "recent_n: 7" gives 7, while
        // "recent_n:0" and "recent_n:x" fall through to the default.
        const qint64 n = trimWs(trimmed.mid(customRecentPrefix.size())).toLongLong(&ok);
        if (ok && n > 0)
            return recentN(n);
    }
    return defaultWindow();
}

NuvraChatNavAiContextWindow NuvraChatNavAiContextWindow::recentN(qint64 n)
{
    // Clamped while still 64 bits wide, so that a huge n cannot wrap in the cast: 5000 becomes
    // 1000 and -3 becomes 1.
    const int count = static_cast<int>(std::clamp<qint64>(n, 1, 1000));
    // A count that a preset has yields that preset, so "recent_n:20" and "recent20" compare equal.
    // Presets without a count hold no value and never match.
    for (const auto &preset : presets()) {
        if (preset.recentCount() == count)
            return preset;
    }
    const QString number = QString::number(count);
    return NuvraChatNavAiContextWindow(customRecentPrefix + number, QStringLiteral("Recent ") + number, count, {});
}

bool NuvraChatNavAiContextWindow::isAll() const
{
    return m_wire == QLatin1String("all");
}

bool NuvraChatNavAiContextWindow::isCustomRecent() const
{
    return m_wire.startsWith(customRecentPrefix);
}

NuvraChatNavAiContextTimeRange NuvraChatNavAiContextWindow::timeRange(const QDateTime &nowAny) const
{
    // These windows have no time bounds; the open range returned here accepts any time.
    if (m_recentCount || isAll())
        return {};
    const QDateTime now = nowAny.toLocalTime();
    if (m_years)
        return {detail::subtractCalendarYears(now, *m_years), std::nullopt};

    // With now at Wednesday 15 January 2025, 10:00, d is that day's midnight, w Monday 13 January,
    // lastMonth 1 December 2024 and lastYear 1 January 2024.
    const QDateTime d = localMidnight(now.date());
    const QDateTime w = detail::weekStart(now);
    const int year = now.date().year();
    const int month = now.date().month();
    const QDateTime thisMonth = firstOfMonth(year, month);
    const QDateTime lastMonth = firstOfMonth(year, month - 1);
    const QDateTime thisYear = firstOfMonth(year, 1);
    const QDateTime lastYear = firstOfMonth(year - 1, 1);

    // The day and week steps are fixed durations, not calendar steps: across a
    // daylight-saving change they land an hour off local midnight.
    const QString &wire = m_wire;
    if (wire == QLatin1String("today"))
        return {d, std::nullopt};
    if (wire == QLatin1String("yesterday"))
        return {d.addSecs(-day), d};
    // The rolling windows count back from now itself, not from midnight: at 10:00 this one starts
    // at 10:00 the day before.
    if (wire == QLatin1String("hours24"))
        return {now.addSecs(-day), std::nullopt};
    if (wire == QLatin1String("from_yesterday"))
        return {d.addSecs(-day), std::nullopt};
    if (wire == QLatin1String("this_week"))
        return {w, std::nullopt};
    if (wire == QLatin1String("last_week"))
        return {w.addSecs(-week), w};
    if (wire == QLatin1String("days7"))
        return {now.addSecs(-week), std::nullopt};
    if (wire == QLatin1String("from_last_week"))
        return {w.addSecs(-week), std::nullopt};
    if (wire == QLatin1String("this_month"))
        return {thisMonth, std::nullopt};
    if (wire == QLatin1String("last_month"))
        return {lastMonth, thisMonth};
    if (wire == QLatin1String("days30"))
        return {now.addSecs(-days30), std::nullopt};
    if (wire == QLatin1String("from_last_month"))
        return {lastMonth, std::nullopt};
    if (wire == QLatin1String("this_year"))
        return {thisYear, std::nullopt};
    if (wire == QLatin1String("last_year"))
        return {lastYear, thisYear};
    if (wire == QLatin1String("days365"))
        return {now.addSecs(-days365), std::nullopt};
    if (wire == QLatin1String("from_last_year"))
        return {lastYear, std::nullopt};
    // A wire text with no branch above gets an open range rather than an empty one.
    return {};
}

bool NuvraChatNavAiContextTimeRange::contains(const QDateTime &time) const
{
    const QDateTime local = time.toLocalTime();
    if (start && local < *start)
        return false;
    // A time equal to the end is outside, so a message at Monday's midnight belongs to "this_week"
    // and not also to "last_week".
    if (end && !(local < *end))
        return false;
    return true;
}

bool NuvraChatNavAiContextWindow::includesTimestamp(const QDateTime &time, const QDateTime &now) const
{
    // A recent-N window accepts any time here; its count is not applied by this test.
    if (m_recentCount || isAll())
        return true;
    return timeRange(now).contains(time);
}

QString NuvraChatNavAiContextWindow::toString() const
{
    return QStringLiteral("NuvraChatNavAiContextWindow(") + m_wire + QLatin1Char(')');
}

namespace detail
{

QDateTime weekStart(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QDateTime midnight = localMidnight(local.date());
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday, so a Monday steps back 0 days and a
    // Sunday 6.
    return midnight.addSecs(-(local.date().dayOfWeek() - 1) * day);
}

int daysInMonth(int year, int month)
{
    // The day before the first of the following month.
    return QDate(year, month, 1).addMonths(1).addDays(-1).day();
}

QDateTime subtractCalendarYears(const QDateTime &time, int years)
{
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    const int year = date.year() - years;
    // Without the clamp, 29 February 2024 less one year would be an invalid date; with it the
    // result is 28 February 2023.
    const int dayOfMonth = std::min(date.day(), daysInMonth(year, date.month()));
    return QDateTime(QDate(year, date.month(), dayOfMonth), local.time(), Qt::LocalTime);
}

} // namespace detail

} // namespace nuvra_chat
