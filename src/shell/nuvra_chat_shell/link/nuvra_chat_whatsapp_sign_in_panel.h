#pragma once

#include "nuvra_chat_link_panel_model.h"

#include <QPointer>
#include <QWidget>

class QLabel;

namespace nuvra_chat
{

class AppActionButton;
class LinkSquare;
class LinkedDeviceTipsText;
class NuvraChatAuthController;
class ThemedText;

// The WhatsApp sign-in panel: a title, the linking QR code (a tap asks for a
// fresh one), the failure or the link's reason, "Generate QR" while no code
// is on its way, and the linked-device tips with the steps dialog. Shown for
// an idle account, it asks for a code by itself once, right after it first
// appears.
class WhatsAppSignInPanel : public QWidget
{
    Q_OBJECT
public:
    explicit WhatsAppSignInPanel(NuvraChatAuthController *controller, QWidget *parent = nullptr);

    const SignInPanelState &state() const { return m_state; }

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void sync();
    void startSignIn();
    void startSignInIfIdle();

    QPointer<NuvraChatAuthController> m_controller;
    SignInPanelState m_state;
    bool m_firstShowSeen = false;
    ThemedText *m_title;
    LinkSquare *m_qr;
    QLabel *m_status;
    AppActionButton *m_generate;
    LinkedDeviceTipsText *m_tips;
};

} // namespace nuvra_chat
