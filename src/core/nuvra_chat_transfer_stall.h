#pragma once

#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>

class QTimer;

namespace nuvra_chat
{

// When a transfer has stalled: fewer than `minBytes` arrived over the last
// `window`, once it has run that long. Silence is one case; a peer that
// sends a byte now and then, which would restart a timer that waits for
// silence for ever, is the other.
class TransferStallRule
{
public:
    using Clock = std::chrono::steady_clock;

    TransferStallRule(std::chrono::milliseconds window, qint64 minBytes, Clock::time_point start);

    // The transfer's bytes so far (never fewer than before), counted at `now`.
    void record(Clock::time_point now, qint64 total);
    // When the transfer stalls unless more arrives: a window after the
    // moment from which less than `minBytes` is left to count.
    Clock::time_point deadline() const;

private:
    std::chrono::milliseconds m_window;
    qint64 m_minBytes;
    qint64 m_total = 0;
    // Arrivals (time, total then) whose totals are within minBytes of the
    // latest, oldest first; the first is the moment the deadline counts from.
    std::deque<std::pair<Clock::time_point, qint64>> m_arrivals;
};

// Follows a transfer on the thread it lives on and calls `onStall` once when
// it stalls by the rule above; the caller reports the bytes as they arrive.
// The timer wakes at the earliest moment the transfer could stall, not per
// arrival.
class TransferStallWatch : public QObject
{
public:
    // Transfers that bring less than this in the stall window have stalled.
    static constexpr qint64 minBytes = 16 * 1024;

    TransferStallWatch(std::chrono::milliseconds window, std::function<void()> onStall, QObject *parent = nullptr);

    void progressed(qint64 total);
    // The transfer is over: no call comes any more.
    void stop();

private:
    void check();

    TransferStallRule m_rule;
    std::function<void()> m_onStall;
    QTimer *m_timer = nullptr;
};

} // namespace nuvra_chat
