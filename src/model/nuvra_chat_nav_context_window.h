#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace nuvra_chat
{

// A span of time in which a message belongs to a context window: start
// inclusive, end exclusive; a missing bound is open.
struct NuvraChatNavAiContextTimeRange {
    std::optional<QDateTime> start;
    std::optional<QDateTime> end;

    bool contains(const QDateTime &time) const;
};

// The user's choice of which messages of a chat the AI sees: the newest N,
// a calendar span (in local time), or all of them. Compared by its wire text.
class NuvraChatNavAiContextWindow
{
public:
    // The 25 presets in lookup order.
    static const std::vector<NuvraChatNavAiContextWindow> &presets();
    // The window used wherever a stored text cannot be read ("recent10").
    static const NuvraChatNavAiContextWindow &defaultWindow();

    static NuvraChatNavAiContextWindow fromWire(const QString &text);
    // n is clamped to 1..1000; 5, 10, 20 and 100 give the presets.
    static NuvraChatNavAiContextWindow recentN(qint64 n);

    const QString &wire() const { return m_wire; }
    const QString &label() const { return m_label; }
    std::optional<int> recentCount() const { return m_recentCount; }
    std::optional<int> years() const { return m_years; }

    bool isAll() const;
    bool isCustomRecent() const;

    NuvraChatNavAiContextTimeRange timeRange(const QDateTime &now) const;
    bool includesTimestamp(const QDateTime &time, const QDateTime &now) const;

    bool operator==(const NuvraChatNavAiContextWindow &other) const { return m_wire == other.m_wire; }
    QString toString() const;

private:
    NuvraChatNavAiContextWindow(QString wire, QString label, std::optional<int> recentCount, std::optional<int> years);

    QString m_wire;
    QString m_label;
    std::optional<int> m_recentCount;
    std::optional<int> m_years;
};

inline size_t qHash(const NuvraChatNavAiContextWindow &window, size_t seed = 0)
{
    return qHash(window.wire(), seed);
}

namespace detail
{

// Local midnight of the time's date, less a fixed 86,400 s per day back to
// Monday.
QDateTime weekStart(const QDateTime &time);
// The same local wall time n years earlier, the day clamped to the month.
QDateTime subtractCalendarYears(const QDateTime &time, int years);
int daysInMonth(int year, int month);

} // namespace detail

} // namespace nuvra_chat
