/*
 * Runs delayed callbacks either on Qt timers or on a clock moved by hand; both drop a timer's
 * entry before calling it, so a callback can cancel its own id harmlessly.
 */
#include "nuvra_chat_timer_source.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace nuvra_chat
{

QtTimerSource::~QtTimerSource() = default;

quint64 QtTimerSource::start(qint64 milliseconds, std::function<void()> fire)
{
    const quint64 id = m_next++;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // QTimer takes an int, so negative delays become 0 and huge ones are capped.
    timer->setInterval(static_cast<int>(std::clamp<qint64>(milliseconds, 0, std::numeric_limits<int>::max())));
    connect(timer, &QTimer::timeout, this, [this, id, fire = std::move(fire)] {
        // Deletion is deferred because this timer is still emitting the signal that runs this
        // lambda.
        if (QTimer *t = m_timers.take(id))
            t->deleteLater();
        fire();
    });
    m_timers.insert(id, timer);
    timer->start();
    return id;
}

void QtTimerSource::cancel(quint64 id)
{
    if (QTimer *timer = m_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}

quint64 ManualTimerSource::start(qint64 milliseconds, std::function<void()> fire)
{
    const quint64 id = m_next++;
    // Keyed by absolute due time: 6000 started at 1000 falls due at 7000. Equal times fire in
    // starting order.
    m_pending.emplace(m_now + std::max<qint64>(0, milliseconds), Pending{id, std::move(fire)});
    return id;
}

void ManualTimerSource::cancel(quint64 id)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->second.id == id) {
            m_pending.erase(it);
            return;
        }
    }
}

void ManualTimerSource::advance(qint64 milliseconds)
{
    const qint64 target = m_now + milliseconds;
    // A callback may start or cancel timers, so the earliest one is looked
    // up afresh each time.
    while (!m_pending.empty() && m_pending.begin()->first <= target) {
        auto first = m_pending.begin();
        // The clock stops at each due time, so in advance(10000) from 0, a callback at 6000
        // starting a 3000 timer sees it fire at 9000.
        m_now = first->first;
        std::function<void()> fire = std::move(first->second.fire);
        m_pending.erase(first);
        fire();
    }
    m_now = target;
}

} // namespace nuvra_chat
