#pragma once

#include "nuvra_chat_link_panel_model.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;

namespace nuvra_chat
{

class AppActionButton;
class LinkSquare;
class NuvraChatAuthController;
class NuvraChatDataController;
class NuvraChatLaunchedRuntime;
class RuntimeConnectionBanner;
class ThemedText;

// What the app knows of its own sidecar now; nothing without one.
LaunchedRuntimeFacts launchedRuntimeFacts(const NuvraChatLaunchedRuntime *launched);

// Retry, from the runtime panel or the connection banner: a sidecar that
// exited, or whose ports other users' programs hold, is asked for again
// first, and one the app launched that stopped answering is ended and
// launched afresh; then the link controller reconnects and the chat data is
// reloaded.
// It runs apart from the view that asked, which goes as soon as the sidecar
// answers (or the services are built anew for a new one).
QCoro::Task<> retryRuntimeConnection(QPointer<NuvraChatAuthController> controller,
                                     QPointer<NuvraChatDataController> dataController,
                                     QPointer<NuvraChatLaunchedRuntime> launched);

// The strip above the messages while the link is down: what the link
// controller and the app's own sidecar say, and Retry while the runtime
// cannot be reached.
RuntimeConnectionBanner *makeRuntimeConnectionBanner(NuvraChatAuthController *controller,
                                                     NuvraChatDataController *dataController,
                                                     NuvraChatLaunchedRuntime *launched, QWidget *parent);

// The panel shown while the sidecar cannot be reached: what is wrong (the
// runtime is starting, it does not take this app's token, or another user's
// programs hold its ports), the failure text, and "Retry", which reconnects
// and then reloads the chat data; a sidecar the app launched that has exited
// is named as such (while it is launched again by itself, and after), and
// Retry launches it again first.
class LocalRuntimePanel : public QWidget
{
    Q_OBJECT
public:
    // `launched`: the sidecar the app launched (none: the app launched none).
    LocalRuntimePanel(NuvraChatAuthController *controller, NuvraChatDataController *dataController,
                      QWidget *parent = nullptr, NuvraChatLaunchedRuntime *launched = nullptr);

    const RuntimePanelState &state() const { return m_state; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void retry();

    QPointer<NuvraChatAuthController> m_controller;
    QPointer<NuvraChatDataController> m_dataController;
    QPointer<NuvraChatLaunchedRuntime> m_launched;
    RuntimePanelState m_state;
    ThemedText *m_title;
    LinkSquare *m_square;
    ThemedText *m_explanation;
    QLabel *m_error;
    AppActionButton *m_retry;
};

} // namespace nuvra_chat
