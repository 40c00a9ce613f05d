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
class ThemedText;

// The panel shown while the sidecar cannot be reached: what is wrong (the
// runtime is starting, or it does not take this app's token), the failure
// text, and "Retry", which reconnects and then reloads the chat data.
class LocalRuntimePanel : public QWidget
{
    Q_OBJECT
public:
    LocalRuntimePanel(NuvraChatAuthController *controller, NuvraChatDataController *dataController,
                      QWidget *parent = nullptr);

    const RuntimePanelState &state() const { return m_state; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    QCoro::Task<> retry();

    QPointer<NuvraChatAuthController> m_controller;
    QPointer<NuvraChatDataController> m_dataController;
    RuntimePanelState m_state;
    ThemedText *m_title;
    LinkSquare *m_square;
    ThemedText *m_explanation;
    QLabel *m_error;
    AppActionButton *m_retry;
};

} // namespace nuvra_chat
