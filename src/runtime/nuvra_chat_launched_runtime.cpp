#include "nuvra_chat_launched_runtime.h"

#include "core/nuvra_chat_async.h"

#include <QLoggingCategory>
#include <QPointer>

#include <utility>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logLaunchedRuntime, "nuvra_chat.runtime")

constexpr std::chrono::milliseconds kLongestRecheck{2000};

} // namespace

NuvraChatLaunchedRuntime::NuvraChatLaunchedRuntime(Actions actions, NuvraChatRuntimeRecoveryTimings timings,
                                                   QObject *parent)
    : ChangeNotifier(parent), m_actions(std::move(actions)), m_timings(timings)
{
    m_renewal.setSingleShot(true);
    m_recheck.setSingleShot(true);
    m_settled.setSingleShot(true);
    connect(&m_renewal, &QTimer::timeout, this, [this] { detach(renew(), QStringLiteral("Runtime renewal")); });
    connect(&m_recheck, &QTimer::timeout, this, [this] { detach(check(), QStringLiteral("Launched runtime check")); });
    connect(&m_settled, &QTimer::timeout, this, [this] {
        // The last relaunch has held: a later exit is relaunched by itself again.
        m_relaunches = 0;
        if (std::exchange(m_gaveUp, false))
            notifyListeners();
    });
}

std::chrono::milliseconds nuvraChatRecoveryBackoff(const NuvraChatRuntimeRecoveryTimings &timings, int tries)
{
    std::chrono::milliseconds wait = timings.initialBackoff;
    for (int i = 0; i < tries && wait < timings.maxBackoff; ++i)
        wait *= 2;
    return std::min(wait, timings.maxBackoff);
}

void NuvraChatLaunchedRuntime::dispose()
{
    m_disposed = true;
    m_renewal.stop();
    m_recheck.stop();
    m_settled.stop();
}

void NuvraChatLaunchedRuntime::setReachable(bool reachable)
{
    if (m_disposed || m_reachable == reachable)
        return;
    m_reachable = reachable;
    if (reachable) {
        m_recheck.stop();
        m_checks = 0;
        // A sidecar answers: nothing is left to renew, and what the panel
        // said of the last one is over.
        m_renewal.stop();
        m_portsHeld = false;
        m_foreignSilent = false;
        m_exit.clear();
        if (m_relaunches > 0)
            m_settled.start(m_timings.settledAfter);
        notifyListeners();
        return;
    }
    m_settled.stop();
    detach(check(), QStringLiteral("Launched runtime check"));
}

void NuvraChatLaunchedRuntime::noteAnotherUserListens()
{
    // The renewal under way, or one waiting out the back-off after the
    // ports were found held, answers this too: the guard reports every
    // refused request, and they come in bursts. A relaunch waiting out its
    // back-off after an exit goes at once: the port is another's now. After
    // the renewals gave up, only Retry asks again.
    if (m_disposed || m_gaveUp || m_renewing || (m_renewal.isActive() && m_reason == Reason::AnotherUser))
        return;
    qCWarning(logLaunchedRuntime) << "Another user's program listens on the sidecar's port; asking the runner "
                                     "for a sidecar with a fresh token";
    m_renewal.stop();
    schedule(Reason::AnotherUser, std::chrono::milliseconds(0));
}

QCoro::Task<> NuvraChatLaunchedRuntime::retry()
{
    m_relaunches = 0;
    m_failures = 0;
    m_gaveUp = false;
    if (m_renewing)
        co_return;
    if (!hasExited() && !m_portsHeld && !m_foreignSilent) {
        notifyListeners();
        co_return;
    }
    m_renewal.stop();
    m_reason = m_portsHeld ? Reason::AnotherUser : Reason::Exited;
    co_await renew();
}

QCoro::Task<> NuvraChatLaunchedRuntime::restartUnresponsive()
{
    m_relaunches = 0;
    m_failures = 0;
    m_gaveUp = false;
    if (m_disposed || m_renewing || !m_actions.endLaunched)
        co_return;
    QPointer<NuvraChatLaunchedRuntime> self(this);
    // Shown as on its way back while the runner ends it.
    m_renewing = true;
    notifyListeners();
    bool ended = false;
    try {
        ended = co_await m_actions.endLaunched();
    } catch (...) {
        // Nothing known to be ended: nothing to launch in its place.
    }
    if (!self)
        co_return;
    m_renewing = false;
    if (!ended && !m_disposed) {
        // Nothing of the runner's own was running: what hangs there is a
        // runtime someone else started, which the app must not end.
        if (!std::exchange(m_foreignSilent, true))
            qCWarning(logLaunchedRuntime) << "The sidecar that stopped answering was not launched by this app; "
                                             "it is left to the user to end";
    }
    if (m_disposed || !ended) {
        notifyListeners();
        co_return;
    }
    qCWarning(logLaunchedRuntime) << "The sidecar had stopped answering; it was ended and is launched again";
    m_renewal.stop();
    m_reason = Reason::Exited;
    co_await renew();
}

QCoro::Task<> NuvraChatLaunchedRuntime::check()
{
    if (m_disposed || m_checking || !m_actions.exitOf)
        co_return;
    m_checking = true;
    QPointer<NuvraChatLaunchedRuntime> self(this);
    std::optional<QString> exit;
    bool known = false;
    try {
        exit = co_await m_actions.exitOf();
        known = true;
    } catch (...) {
        // Not knowing is no news: the panel keeps what it says.
    }
    if (!self)
        co_return;
    m_checking = false;
    if (known)
        setExit(exit.value_or(QString()));
    if (m_disposed || m_reachable != false)
        co_return;
    if (hasExited()) {
        schedule(Reason::Exited, {});
        co_return;
    }
    // A sidecar that died this instant may not be reaped yet, and one out of
    // reach may still die: asked again while the runtime stays out of reach
    // (a look at the runner's children, so at least every few seconds).
    m_recheck.start(std::min(backoff(m_checks++), kLongestRecheck));
}

void NuvraChatLaunchedRuntime::schedule(Reason reason, std::chrono::milliseconds delay)
{
    if (m_disposed || isRecovering() || m_gaveUp)
        return;
    if (reason == Reason::Exited) {
        if (m_relaunches >= m_timings.relaunchAttempts) {
            m_gaveUp = true;
            qCWarning(logLaunchedRuntime).noquote() << "The sidecar has" << m_exit << "again; it was launched again"
                                                    << m_relaunches << "times by itself, so Retry is left to the user";
            notifyListeners();
            return;
        }
        delay = backoff(m_relaunches++);
        qCWarning(logLaunchedRuntime).noquote()
            << "The sidecar has" << m_exit << "; launching it again in" << delay.count() << "ms";
    }
    m_reason = reason;
    m_renewal.start(delay);
    notifyListeners();
}

QCoro::Task<> NuvraChatLaunchedRuntime::renew()
{
    if (m_disposed || m_renewing || !m_actions.renew)
        co_return;
    m_renewal.stop();
    m_renewing = true;
    notifyListeners();
    QPointer<NuvraChatLaunchedRuntime> self(this);
    NuvraChatRenewalOutcome outcome = NuvraChatRenewalOutcome::NotFound;
    try {
        outcome = co_await m_actions.renew();
    } catch (...) {
        // Counted as a renewal that found nothing.
    }
    if (!self)
        co_return;
    m_renewing = false;
    if (m_disposed)
        co_return;
    renewed(outcome);
}

void NuvraChatLaunchedRuntime::renewed(NuvraChatRenewalOutcome outcome)
{
    switch (outcome) {
    case NuvraChatRenewalOutcome::Found:
        m_failures = 0;
        m_portsHeld = false;
        m_foreignSilent = false;
        // Launched anew (the runner has forgotten the last exit) or found;
        // what the link controller said was of the sidecar before it.
        m_exit.clear();
        m_reachable.reset();
        m_recheck.stop();
        m_checks = 0;
        notifyListeners();
        return;
    case NuvraChatRenewalOutcome::PortsHeldByAnotherUser: {
        // For as long as it lasts: each try costs a look at each port, and
        // the back-off keeps them seconds apart.
        const std::chrono::milliseconds wait = backoff(m_failures++);
        if (!std::exchange(m_portsHeld, true))
            qCWarning(logLaunchedRuntime) << "Another user's programs hold every port of the sidecar; the cached "
                                             "chats stay, and the runner is asked again";
        else
            qCInfo(logLaunchedRuntime) << "Every port of the sidecar is still held by another user's programs; "
                                          "asking again in"
                                       << wait.count() << "ms";
        m_reason = Reason::AnotherUser;
        m_renewal.start(wait);
        notifyListeners();
        return;
    }
    case NuvraChatRenewalOutcome::NotFound:
        break;
    }
    m_portsHeld = false;
    if (++m_failures > m_timings.relaunchAttempts) {
        m_gaveUp = true;
        qCWarning(logLaunchedRuntime) << "No sidecar could be found or launched; Retry is left to the user";
        notifyListeners();
        return;
    }
    if (m_reason == Reason::Exited) {
        schedule(Reason::Exited, {});
        return;
    }
    m_renewal.start(backoff(m_failures - 1));
    notifyListeners();
}

void NuvraChatLaunchedRuntime::setExit(const QString &exit)
{
    if (exit == m_exit)
        return;
    m_exit = exit;
    notifyListeners();
}

} // namespace nuvra_chat
