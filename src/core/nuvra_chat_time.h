#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <optional>

namespace nuvra_chat {

// Reads the ISO-8601 forms peers send: "2024-05-01" (or "20240501"), then
// "T" or a space and "HH:mm", "HH:mm:ss" (or "HHmmss") with any number of
// fraction digits, then "Z", "+hh:mm", "+hhmm", "+hh" or no zone (local
// time). Fractions below a millisecond are dropped. nullopt for anything
// else, also for a local time that the clocks skip (a daylight-saving gap).
std::optional<QDateTime> parseIso8601(const QString &text);

// "2024-05-01T10:20:30.000Z" for UTC times, without the "Z" for local ones;
// always three fraction digits.
QString toIso8601(const QDateTime &time);

// "yyyy-MM-dd" of the time as it is given (UTC stays UTC, local stays local).
QString toIsoDate(const QDateTime &time);

// Whole unix seconds (floor) and back; fromUnixSeconds gives a local time.
qint64 toUnixSeconds(const QDateTime &time);
QDateTime fromUnixSeconds(qint64 seconds);
QDateTime fromUnixSecondsUtc(qint64 seconds);
QDateTime fromUnixMillis(qint64 millis);

// The same instant *and* both UTC or both local time (QDateTime's == only
// compares instants).
bool sameTimeAndSpec(const QDateTime &a, const QDateTime &b);

// The epoch as a local time: the stand-in for a missing time.
QDateTime epochLocal();

// A time whose year is 1 or less (or an invalid one) stands for "no time".
bool isMissingTime(const QDateTime &time);

// The source of "now", in microseconds since the epoch. Code asks appClock();
// tests install their own with ScopedClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMicros() const = 0;

    QDateTime now() const;    // local
    QDateTime nowUtc() const; // UTC
};

class SystemClock final : public Clock {
public:
    qint64 nowMicros() const override;
};

// A clock that moves only when told.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 micros = 0) : m_micros(micros) {}
    explicit ManualClock(const QDateTime &time) : m_micros(time.toMSecsSinceEpoch() * 1000) {}
    qint64 nowMicros() const override { return m_micros.load(); }
    void setMicros(qint64 micros) { m_micros = micros; }
    void setTime(const QDateTime &time) { m_micros = time.toMSecsSinceEpoch() * 1000; }
    void advanceMillis(qint64 millis) { m_micros += millis * 1000; }

private:
    std::atomic<qint64> m_micros;
};

const Clock &appClock();

// Replaces the process clock for the lifetime of this object.
class ScopedClock {
public:
    explicit ScopedClock(const Clock &replacement);
    ~ScopedClock();
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    const Clock *m_previous;
};

} // namespace nuvra_chat
