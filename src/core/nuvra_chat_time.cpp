/*
 * Converts times between ISO-8601 text, unix numbers and QDateTime, and supplies the process's
 * "now". Reading tries a fixed-position parser first and falls back to a regular expression; both
 * build a QDate and a QTime and give nothing when either is invalid. A text with a zone becomes a
 * UTC time, one without stays local, and writing marks only UTC, so the two kinds survive a round
 * trip. The current time comes through one atomic pointer to a clock, which a scope object swaps
 * and later puts back.
 */
#include "nuvra_chat_time.h"

#include <QRegularExpression>

#include <chrono>

namespace nuvra_chat {

namespace {

// The form nearly every time arrives in ("2024-05-01T10:20:30.123Z": UTC,
// the extended date, whole seconds, any fraction), read without the regular
// expression, which cost more than the rest of a message's fields together.
// Nothing for any other form, which the full reading below then takes.
std::optional<QDateTime> parseUtcFast(QStringView text)
{
    const qsizetype size = text.size();
    // Nineteen characters of date and time plus the zone letter make 20, so the fixed positions
    // read below all exist.
    if (size < 20 || (text[size - 1] != u'Z' && text[size - 1] != u'z'))
        return std::nullopt;
    // Cleared by the first character that is no digit and checked once after all fields are read;
    // until then the numbers may be nonsense and must not be used.
    bool digits = true;
    const auto number = [&](qsizetype from, qsizetype count) {
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t c = text[i].unicode();
            digits = digits && c >= u'0' && c <= u'9';
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    if (text[4] != u'-' || text[7] != u'-' || (text[10] != u'T' && text[10] != u' ') || text[13] != u':' ||
        text[16] != u':')
        return std::nullopt;
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    int millis = 0;
    if (size > 20) {
        // A fraction: a separator and at least one digit before the zone.
        if ((text[19] != u'.' && text[19] != u',') || size < 22)
            return std::nullopt;
        // Twenty characters come before the fraction and one after it. "2024-05-01T10:20:30.5Z"
        // has 22, so one digit, and the loop fills up with zeros: 5, 50, 500 ms.
        const qsizetype fractionDigits = size - 21;
        for (qsizetype i = 0; i < 3; ++i)
            millis = millis * 10 + (i < fractionDigits ? number(20 + i, 1) : 0);
        if (fractionDigits > 3)
            number(23, fractionDigits - 3);
    }
    if (!digits)
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millis);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

} // namespace

std::optional<QDateTime> parseIso8601(const QString &text)
{
    if (auto fast = parseUtcFast(text))
        return fast;
    // The date in the extended form ("2024-05-01") or the basic one
    // ("20240501"), whose year has exactly four digits.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:([+-]?\d{4,6})-(\d\d)-(\d\d)|(\d{4})(\d\d)(\d\d)))"
        R"((?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?)"
        R"(\s*(?:(Z|z)|([+-])(\d\d)(?::?(\d\d))?)?$)"));
    const auto match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    // Groups 1 to 3 hold the extended date and 4 to 6 the basic one. Only one alternative can
    // match, so an empty group 1 means the basic form.
    const int dateGroup = match.captured(1).isEmpty() ? 4 : 1;
    const int year = match.captured(dateGroup).toInt();
    const int month = match.captured(dateGroup + 1).toInt();
    const int day = match.captured(dateGroup + 2).toInt();
    const int hour = match.captured(7).isEmpty() ? 0 : match.captured(7).toInt();
    const int minute = match.captured(8).isEmpty() ? 0 : match.captured(8).toInt();
    const int second = match.captured(9).isEmpty() ? 0 : match.captured(9).toInt();
    const QString fraction = match.captured(10);
    // Padded before it is cut, so that the digits keep their place value: "5" gives 500, "12"
    // gives 120 and "123456" gives 123.
    const int millis = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();

    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millis);
    // The pattern checks only the count of digits; month 13, hour 24 or 30 February are refused
    // here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    if (!match.captured(11).isEmpty())
        return QDateTime(date, time, Qt::UTC);
    if (!match.captured(12).isEmpty()) {
        const int sign = match.captured(12) == QLatin1String("-") ? -1 : 1;
        const int offsetHours = match.captured(13).toInt();
        const int offsetMinutes = match.captured(14).toInt();
        if (offsetHours >= 24 || offsetMinutes >= 60)
            return std::nullopt;
        // The instant is what matters; peers' offsets are not kept.
        QDateTime utc(date, time, Qt::UTC);
        // The offset is taken away to reach UTC: 10:00 with "+02:00" adds -7200 seconds and gives
        // 08:00. With "+02" the minutes group is empty and counts as 0.
        return utc.addSecs(-sign * (qint64(offsetHours) * 60 + offsetMinutes) * 60);
    }
    const QDateTime local(date, time, Qt::LocalTime);
    if (!local.isValid())
        return std::nullopt;
    return local;
}

QString toIso8601(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    const bool utc = time.timeSpec() == Qt::UTC;
    // A time with any other spec, such as a fixed offset, is turned into local time first, because
    // the text without "Z" is read back as local.
    const QDateTime own = utc ? time : time.toLocalTime();
    QString text = own.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (utc)
        text += QLatin1Char('Z');
    return text;
}

QString toIsoDate(const QDateTime &time) { return time.date().toString(QStringLiteral("yyyy-MM-dd")); }

qint64 toUnixSeconds(const QDateTime &time)
{
    // Plain division would cut towards zero and put -1 ms into second 0. Adding 999 first gives
    // -(1000 / 1000) = -1, while exactly -1000 ms stays at -1 and -1001 ms becomes -2.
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
    // Only UTC or not is compared, so a fixed offset and local time count as the same kind. Two
    // invalid times were already found equal above.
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
// Not an owner: whatever it points to must live as long as it is installed.
std::atomic<const Clock *> currentClock{&systemClockInstance};
} // namespace

// The reference is to the clock installed at this moment. Ask again for each use instead of
// keeping it, since a replacement may be gone once its scope ends.
const Clock &appClock() { return *currentClock.load(); }

// The swap and the reading of the old clock are one step. The replacement must outlive this
// object.
ScopedClock::ScopedClock(const Clock &replacement) : m_previous(currentClock.exchange(&replacement)) {}

// Nested scopes must end in reverse order. If the outer one ended first, the inner one would then
// put the outer's replacement back for good.
ScopedClock::~ScopedClock() { currentClock.store(m_previous); }

} // namespace nuvra_chat
