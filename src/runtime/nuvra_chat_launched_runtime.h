#pragma once

#include "core/nuvra_chat_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// The sidecar the app launched itself: whether it has exited (and how), and
// a way to launch it again. The composition root asks when the sidecar
// cannot be reached; the runtime panel says so and its Retry relaunches.
class NuvraChatLaunchedRuntime : public ChangeNotifier
{
    Q_OBJECT
public:
    struct Actions {
        // How the launched sidecar ended; none while it runs (or when the
        // app launched none).
        std::function<QCoro::Task<std::optional<QString>>()> exitOf;
        // Launches it again (find-or-launch on its port, with its token).
        std::function<QCoro::Task<>()> relaunch;
    };

    explicit NuvraChatLaunchedRuntime(Actions actions, QObject *parent = nullptr);

    // "exited with status 1", "ended by signal 9"; empty while it runs.
    const QString &exitDescription() const { return m_exit; }
    bool hasExited() const { return !m_exit.isEmpty(); }

    // Asks again how the sidecar is; a call while one runs joins it.
    QCoro::Task<> check();
    // Launches the sidecar again when it has exited; nothing otherwise.
    QCoro::Task<> relaunch();

private:
    void setExit(const QString &exit);

    const Actions m_actions;
    QString m_exit;
    bool m_checking = false;
};

} // namespace nuvra_chat
