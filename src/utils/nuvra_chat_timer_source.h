#pragma once

#include <QHash>
#include <QObject>

#include <functional>
#include <map>

class QTimer;

namespace nuvra_chat
{

// Runs callbacks after a delay. The app uses Qt's timers; tests install a
// ManualTimerSource so that time passes only when they say so.
class TimerSource
{
public:
    virtual ~TimerSource() = default;
    // Calls `fire` once after `milliseconds`; returns an id for cancel().
    virtual quint64 start(qint64 milliseconds, std::function<void()> fire) = 0;
    // Forgets a pending timer; unknown or fired ids are ignored.
    virtual void cancel(quint64 id) = 0;
};

class QtTimerSource final : public QObject, public TimerSource
{
public:
    using QObject::QObject;
    ~QtTimerSource() override;
    quint64 start(qint64 milliseconds, std::function<void()> fire) override;
    void cancel(quint64 id) override;

private:
    quint64 m_next = 1;
    QHash<quint64, QTimer *> m_timers;
};

class ManualTimerSource final : public TimerSource
{
public:
    quint64 start(qint64 milliseconds, std::function<void()> fire) override;
    void cancel(quint64 id) override;

    // Moves time on, firing every timer that falls due, in order.
    void advance(qint64 milliseconds);
    qint64 now() const { return m_now; }
    int pendingCount() const { return static_cast<int>(m_pending.size()); }

private:
    struct Pending {
        quint64 id;
        std::function<void()> fire;
    };
    qint64 m_now = 0;
    quint64 m_next = 1;
    std::multimap<qint64, Pending> m_pending;
};

} // namespace nuvra_chat
