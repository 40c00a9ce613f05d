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
class ThemedText;

// The panel shown while the sidecar cannot be reached: what is wrong (the
// runtime is starting, or it does not take this app's token), the failure
// text, and "Retry", which reconnects and then reloads the chat data; a
// sidecar the app launched that has exited is named as such, and Retry
// launches it again first.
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
    static QCoro::Task<> reconnectAndReload(QPointer<NuvraChatAuthController> controller,
                                            QPointer<NuvraChatDataController> dataController,
                                            QPointer<NuvraChatLaunchedRuntime> launched);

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
