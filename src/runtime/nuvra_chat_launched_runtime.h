#pragma once

#include "core/nuvra_chat_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace nuvra_chat
{

// What asking the runner for the runtime anew came to.
enum class NuvraChatRenewalOutcome {
    // A sidecar answers (or was launched): the app is on it now, its
    // services built anew when the address or token changed.
    Found,
    // Programs of another user hold every port the sidecar may use: the
    // services and the cached view stay as they are.
    PortsHeldByAnotherUser,
    // No sidecar could be found or launched: the services stay as they are.
    NotFound,
};

// Durations and limits of the recovery; tests shorten them.
struct NuvraChatRuntimeRecoveryTimings {
    // The back-off between tries (the event stream's): the first after
    // `initialBackoff`, each next one after twice as long, at most `maxBackoff`.
    std::chrono::milliseconds initialBackoff{500};
    std::chrono::milliseconds maxBackoff{8000};
    // A sidecar that keeps exiting is launched again this many times by
    // itself; then only Retry launches it.
    int relaunchAttempts = 5;
    // A sidecar that has answered this long since its last relaunch counts
    // as well again: its next exit is relaunched by itself again.
    std::chrono::milliseconds settledAfter{std::chrono::seconds(60)};
};

// The wait before a renewal after `tries` earlier ones: initialBackoff,
// doubled per try, at most maxBackoff.
std::chrono::milliseconds nuvraChatRecoveryBackoff(const NuvraChatRuntimeRecoveryTimings &timings, int tries);

// The app's own sidecar, across the services built for each of its
// endpoints (the composition root keeps one): whether the sidecar the runner
// launched has exited (and how), whether other users' programs hold its
// ports, and the way back to a sidecar that answers.
//
// A launched sidecar that exits is launched again by itself (a fresh token,
// through the runner) after a growing back-off, at most `relaunchAttempts`
// times until one has answered for `settledAfter`; then Retry does it. When
// another user's program listens on the sidecar's port the runner is asked
// for a sidecar elsewhere at once, and while every port is held so, again
// with the same back-off, for as long as it lasts. One renewal runs at a time.
class NuvraChatLaunchedRuntime : public ChangeNotifier
{
    Q_OBJECT
public:
    struct Actions {
        // How the launched sidecar ended; none while it runs (or when the
        // app launched none).
        std::function<QCoro::Task<std::optional<QString>>()> exitOf;
        // Asks the runner for the runtime anew (a fresh token, then
        // find-or-launch) and moves the app there when a sidecar answers.
        std::function<QCoro::Task<NuvraChatRenewalOutcome>()> renew;
        // Has the runner end the sidecar it launched (it stopped answering);
        // false when it launched none that still runs.
        std::function<QCoro::Task<bool>()> endLaunched;
    };

    NuvraChatLaunchedRuntime(Actions actions, NuvraChatRuntimeRecoveryTimings timings = {}, QObject *parent = nullptr);

    // "exited with status 1", "ended by signal 9"; empty while it runs.
    const QString &exitDescription() const { return m_exit; }
    bool hasExited() const { return !m_exit.isEmpty(); }
    // The last renewal found every port held by another user's programs.
    bool portsHeldByAnotherUser() const { return m_portsHeld; }
    // Retry on a runtime that stopped answering found nothing the runner
    // launched to end: the silent runtime is one Nuvra Chat did not start,
    // and only the user can end it. Over once a runtime answers.
    bool foreignRuntimeSilent() const { return m_foreignSilent; }
    // A renewal waits for its turn or runs: the app is on its way back by itself.
    bool isRecovering() const { return m_renewing || m_renewal.isActive(); }
    // The automatic relaunches have run out: only Retry launches it again.
    bool needsRetry() const { return m_gaveUp; }
    // The relaunches left before Retry is needed; a relaunch that held for
    // `settledAfter` gives them all back.
    int relaunchesLeft() const { return std::max(0, m_timings.relaunchAttempts - m_relaunches); }
    // A look at the runner or a renewal is under way or waits for its time.
    // When none is, the runner is asked nothing until something is reported.
    bool asksAgainByItself() const { return isRecovering() || m_checking || m_recheck.isActive(); }
    // The renewals that came to something else than a sidecar since the last
    // one that answered (automatic relaunches and renewals alike).
    int failedRenewals() const { return m_failures; }

    // What the link controller says of the runtime: it answers (true) or is
    // out of reach (false). Out of reach, the runner is asked whether its
    // sidecar has exited, again with the back-off while it stays so.
    void setReachable(bool reachable);
    // Another user's program listens on the sidecar's port.
    void noteAnotherUserListens();
    // Retry: the automatic relaunches are counted afresh, and a sidecar that
    // exited or has no free port is asked for at once, as is one in place of
    // a silent runtime the app did not start (once the user has ended it).
    QCoro::Task<> retry();
    // Retry on a sidecar that is there but stopped answering: the runner
    // ends the one it launched and a fresh one is launched. A sidecar the
    // runner did not launch is left alone (the caller reconnects), and
    // foreignRuntimeSilent says so.
    QCoro::Task<> restartUnresponsive();
    // The app quits: nothing more is checked, relaunched or renewed.
    void dispose();

private:
    enum class Reason { Exited, AnotherUser };

    // Asks the runner how the sidecar is; a call while one runs is dropped.
    QCoro::Task<> check();
    void schedule(Reason reason, std::chrono::milliseconds delay);
    QCoro::Task<> renew();
    void renewed(NuvraChatRenewalOutcome outcome);
    std::chrono::milliseconds backoff(int tries) const { return nuvraChatRecoveryBackoff(m_timings, tries); }
    void setExit(const QString &exit);

    const Actions m_actions;
    const NuvraChatRuntimeRecoveryTimings m_timings;
    QString m_exit;
    bool m_portsHeld = false;
    bool m_foreignSilent = false;
    bool m_checking = false;
    bool m_renewing = false;
    bool m_gaveUp = false;
    bool m_disposed = false;
    std::optional<bool> m_reachable;
    Reason m_reason = Reason::Exited;
    // Renewals since the last sidecar that answered, and relaunches since
    // the last one that stayed.
    int m_failures = 0;
    int m_relaunches = 0;
    int m_checks = 0;
    QTimer m_renewal;
    QTimer m_recheck;
    QTimer m_settled;
};

} // namespace nuvra_chat
