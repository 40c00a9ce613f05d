/*
 * Passes the AI session menu's requests to the attached pane, and holds the composer's focus and
 * reply state for listeners. The menu methods share one path that picks a handler by member
 * pointer and awaits it. The setters store a value and notify only when it really changes.
 */
#include "nuvra_chat_shell_controllers.h"

#include "nuvra_chat_shell_log.h"

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logShell, "nuvra_chat.shell")

void NuvraChatAiSessionMenuController::attach(QObject *pane, Handlers handlers)
{
    m_pane = pane;
    m_handlers = std::move(handlers);
}

// When panes are swapped, the old one may detach after the new one has attached; the comparison
// keeps the new pane's handlers in place.
void NuvraChatAiSessionMenuController::detach(QObject *pane)
{
    if (pane != m_pane.data())
        return;
    m_pane = nullptr;
    m_handlers = {};
}

QCoro::Task<bool> NuvraChatAiSessionMenuController::run(std::function<QCoro::Task<>()> Handlers::*handler)
{
    // The pointer clears itself when the pane is destroyed, so handlers left behind without a
    // detach are not called.
    if (!m_pane)
        co_return false;
    // A copy: the pane may detach while its handler runs.
    const std::function<QCoro::Task<>()> call = m_handlers.*handler;
    if (!call)
        co_return false;
    co_await call();
    co_return true;
}

QCoro::Task<bool> NuvraChatAiSessionMenuController::openPrivacy()
{
    return run(&Handlers::openPrivacy);
}

QCoro::Task<bool> NuvraChatAiSessionMenuController::openTerms()
{
    return run(&Handlers::openTerms);
}

QCoro::Task<bool> NuvraChatAiSessionMenuController::showUsage()
{
    return run(&Handlers::showUsage);
}

void ComposerFocusController::setComposerFocused(bool focused)
{
    if (focused == m_composer)
        return;
    // Stored before the notification, so that listeners asking back already see the new value.
    m_composer = focused;
    notifyListeners();
}

void ComposerFocusController::setPromptFocused(bool focused)
{
    if (focused == m_prompt)
        return;
    m_prompt = focused;
    notifyListeners();
}

void ComposerReplyController::setReplyTo(const std::optional<NuvraChatReplyReference> &reference)
{
    if (reference == m_replyTo)
        return;
    m_replyTo = reference;
    notifyListeners();
}

} // namespace nuvra_chat
