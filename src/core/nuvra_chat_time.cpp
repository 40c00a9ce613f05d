#include "nuvra_chat_time.h"

#include <QRegularExpression>

#include <chrono>

namespace nuvra_chat {

std::optional<QDateTime> parseIso8601(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-(\d\d)-(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d{1,6}))?)?)?)?)"
        R"(\s*(?:(Z|z)|([+-])(\d\d)(?::?(\d\d))?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    const int year = match.captured(1).toInt();
    const int month = match.captured(2).toInt();
    const int day = match.captured(3).toInt();
    const int hour = match.captured(4).isEmpty() ? 0 : match.captured(4).toInt();
    const int minute = match.captured(5).isEmpty() ? 0 : match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    const QString fraction = match.captured(7);
    const int millis = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();

    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millis);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    if (!match.captured(8).isEmpty())
        return QDateTime(date, time, Qt::UTC);
    if (!match.captured(9).isEmpty()) {
        const int sign = match.captured(9) == QLatin1String("-") ? -1 : 1;
        const int offsetMinutes = match.captured(10).toInt() * 60 + match.captured(11).toInt();
        if (offsetMinutes >= 24 * 60)
            return std::nullopt;
        // The instant is what matters; peers' offsets are not kept.
        QDateTime utc(date, time, Qt::UTC);
        return utc.addSecs(-sign * qint64(offsetMinutes) * 60);
    }
    return QDateTime(date, time, Qt::LocalTime);
}

QString toIso8601(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    const bool utc = time.timeSpec() == Qt::UTC;
    const QDateTime own = utc ? time : time.toLocalTime();
    QString text = own.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (utc)
        text += QLatin1Char('Z');
    return text;
}

QString toIsoDate(const QDateTime &time) { return time.date().toString(QStringLiteral("yyyy-MM-dd")); }

qint64 toUnixSeconds(const QDateTime &time)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    // Floor, so that times before the epoch round towards the past too.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

QDateTime fromUnixSeconds(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime); }

QDateTime fromUnixSecondsUtc(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

QDateTime fromUnixMillis(qint64 millis) { return QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime); }

bool sameTimeAndSpec(const QDateTime &a, const QDateTime &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    return (a.timeSpec() == Qt::UTC) == (b.timeSpec() == Qt::UTC) && a.toMSecsSinceEpoch() == b.toMSecsSinceEpoch();
}

QDateTime epochLocal() { return fromUnixSeconds(0); }

bool isMissingTime(const QDateTime &time) { return !time.isValid() || time.date().year() <= 1; }

QDateTime Clock::now() const { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::LocalTime); }

QDateTime Clock::nowUtc() const { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::UTC); }

qint64 SystemClock::nowMicros() const
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
const SystemClock systemClockInstance;
std::atomic<const Clock *> currentClock{&systemClockInstance};
} // namespace

const Clock &appClock() { return *currentClock.load(); }

ScopedClock::ScopedClock(const Clock &replacement) : m_previous(currentClock.exchange(&replacement)) {}

ScopedClock::~ScopedClock() { currentClock.store(m_previous); }

} // namespace nuvra_chat
