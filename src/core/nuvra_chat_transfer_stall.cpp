#include "nuvra_chat_transfer_stall.h"

#include <QTimer>

#include <algorithm>

namespace nuvra_chat
{

TransferStallRule::TransferStallRule(std::chrono::milliseconds window, qint64 minBytes, Clock::time_point start)
    : m_window(window), m_minBytes(minBytes)
{
    // Nothing had arrived at the start: a transfer that brings less than
    // minBytes in all stalls a window after it.
    m_arrivals.emplace_back(start, 0);
}

void TransferStallRule::record(Clock::time_point now, qint64 total)
{
    if (total <= m_total)
        return;
    m_total = total;
    m_arrivals.emplace_back(now, total);
    // An arrival at most minBytes short of the total can never again be the
    // start of a window that brought enough: the total only grows. What is
    // kept is at most minBytes arrivals of a byte or more.
    while (m_arrivals.front().second <= m_total - m_minBytes)
        m_arrivals.pop_front();
}

TransferStallRule::Clock::time_point TransferStallRule::deadline() const
{
    return m_arrivals.front().first + m_window;
}

TransferStallWatch::TransferStallWatch(std::chrono::milliseconds window, std::function<void()> onStall, QObject *parent)
    : QObject(parent), m_rule(window, minBytes, TransferStallRule::Clock::now()), m_onStall(std::move(onStall))
{
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, &TransferStallWatch::check);
    m_timer->start(window);
}

void TransferStallWatch::progressed(qint64 total)
{
    m_rule.record(TransferStallRule::Clock::now(), total);
}

void TransferStallWatch::stop()
{
    m_timer->stop();
    m_onStall = nullptr;
}

void TransferStallWatch::check()
{
    if (!m_onStall)
        return;
    // The deadline only moves later as bytes come: until it passes, the
    // timer sleeps until then.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_rule.deadline() - TransferStallRule::Clock::now());
    if (left.count() > 0) {
        m_timer->start(left);
        return;
    }
    std::exchange(m_onStall, nullptr)();
}

} // namespace nuvra_chat
