#pragma once

#include "core/nuvra_chat_notifier.h"
#include "model/nuvra_chat_chat_records.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// The bridge between the bottom bar's AI session menu and the AI pane: the
// pane attaches its handlers while it is shown. It sends no notifications.
class NuvraChatAiSessionMenuController
{
public:
    struct Handlers {
        std::function<QCoro::Task<>()> openPrivacy{};
        std::function<QCoro::Task<>()> openTerms{};
        // Starts a usage refresh and shows the usage dialog until it closes.
        std::function<QCoro::Task<>()> showUsage{};
    };

    void attach(QObject *pane, Handlers handlers);
    // Only the attached pane detaches itself; another one changes nothing.
    void detach(QObject *pane);
    bool hasAttachedPane() const { return !m_pane.isNull(); }

    // False when no pane is attached; else the pane acts and the answer is
    // true (for the usage, once its dialog has closed).
    QCoro::Task<bool> openPrivacy();
    QCoro::Task<bool> openTerms();
    QCoro::Task<bool> showUsage();

private:
    QCoro::Task<bool> run(std::function<QCoro::Task<>()> Handlers::*handler);

    QPointer<QObject> m_pane;
    Handlers m_handlers;
};

// The composer's focus and reply controllers, which the bottom bar and the
// message rows use, are in composer/nuvra_chat_composer_handover.h.

} // namespace nuvra_chat
