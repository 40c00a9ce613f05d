#include "nuvra_chat_launched_runtime.h"

#include <QPointer>

namespace nuvra_chat
{

NuvraChatLaunchedRuntime::NuvraChatLaunchedRuntime(Actions actions, QObject *parent)
    : ChangeNotifier(parent), m_actions(std::move(actions))
{
}

QCoro::Task<> NuvraChatLaunchedRuntime::check()
{
    if (m_checking || !m_actions.exitOf)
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
}

QCoro::Task<> NuvraChatLaunchedRuntime::relaunch()
{
    if (!hasExited() || !m_actions.relaunch)
        co_return;
    QPointer<NuvraChatLaunchedRuntime> self(this);
    try {
        co_await m_actions.relaunch();
    } catch (...) {
        co_return;
    }
    if (self)
        setExit(QString());
}

void NuvraChatLaunchedRuntime::setExit(const QString &exit)
{
    if (exit == m_exit)
        return;
    m_exit = exit;
    notifyListeners();
}

} // namespace nuvra_chat
