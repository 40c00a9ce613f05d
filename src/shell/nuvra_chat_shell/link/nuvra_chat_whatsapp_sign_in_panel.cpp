/*
 * Runs the sign-in view: it shows the current QR code and asks the controller for a new one on a
 * tap, on the button, or by itself after the first show. The controller owns the sign-in; its
 * change signal leads to sync, which derives the panel state and pushes it into all the widgets.
 * All three ways of asking end in startSignIn, so the panel changes only when the controller
 * reports something.
 */
#include "nuvra_chat_whatsapp_sign_in_panel.h"

#include "nuvra_chat_link_panel_parts.h"
#include "nuvra_chat_link_square.h"
#include "nuvra_chat_linked_device_steps.h"

#include "core/nuvra_chat_async.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "theme/nuvra_chat_icon_font.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t generateSymbol = 0xEF6B;
constexpr int tipsMaxWidth = 430;

} // namespace

WhatsAppSignInPanel::WhatsAppSignInPanel(NuvraChatAuthController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *layout = linkPanelColumn(this);

    m_title = linkPanelTitle(1, this);
    layout->addWidget(m_title);

    m_qr =
        new LinkSquare(true, {QStringLiteral("nuvra_chat-login-qr"), QStringLiteral("nuvra_chat-login-empty")}, this);
    connect(m_qr, &LinkSquare::tapped, this, &WhatsAppSignInPanel::startSignIn);
    layout->addWidget(m_qr, 0, Qt::AlignHCenter);

    m_status = linkPanelNote(this);
    layout->addWidget(m_status);

    AppActionButton::Options generate;
    generate.label = QStringLiteral("Generate QR");
    generate.icon = generateSymbol;
    generate.showIcon = true;
    generate.primary = true;
    generate.key = QStringLiteral("nuvra_chat-generate-qr-button");
    generate.onTap = [this] { startSignIn(); };
    m_generate = new AppActionButton(generate, this);
    layout->addWidget(m_generate, 0, Qt::AlignHCenter);

    m_tips = new LinkedDeviceTipsText(
        [this] {
            // The dialog runs detached with this panel as its origin; without a controller it
            // would have no code to show, so it is not opened.
            if (m_controller)
                detach(showLinkedDeviceStepsDialog(this, m_controller), QStringLiteral("Linked device steps"));
        },
        this);
    m_tips->setMaximumWidth(tipsMaxWidth);
    layout->addWidget(m_tips, 0, Qt::AlignHCenter);

    if (m_controller)
        connect(m_controller, &ChangeNotifier::changed, this, &WhatsAppSignInPanel::sync);
    // Fills the widgets once before any signal has come.
    sync();
}

void WhatsAppSignInPanel::sync()
{
    if (m_controller)
        m_state = signInPanelState(m_controller->snapshot(), m_controller->busy(), m_controller->error());
    m_title->setText(m_state.title);
    LinkSquare::Look look;
    // The code comes straight from the snapshot, while the spinner, the texts and what is enabled
    // come from the derived state.
    look.qrCode = m_controller ? m_controller->snapshot().qrCode : QString();
    look.spinner = m_state.showSpinner;
    look.symbol = icons::qrCode;
    look.symbolSize = 56;
    m_qr->setLook(look);
    m_qr->setTapEnabled(m_state.qrTapEnabled);
    m_status->setText(m_state.status);
    // An empty status is hidden so that it takes no room in the column.
    m_status->setVisible(!m_state.status.isEmpty());
    m_generate->setVisible(m_state.showGenerate);
}

void WhatsAppSignInPanel::startSignIn()
{
    if (m_controller)
        detach(m_controller->startSignIn(), QStringLiteral("Sign-in start"));
}

void WhatsAppSignInPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_firstShowSeen)
        return;
    // Set before the timer is started, so hiding and showing the panel again cannot queue a second
    // automatic request.
    m_firstShowSeen = true;
    // Once the panel is on screen (not while it is being built), and only
    // if it still is by then.
    QTimer::singleShot(0, this, &WhatsAppSignInPanel::startSignInIfIdle);
}

void WhatsAppSignInPanel::startSignInIfIdle()
{
    // The event loop has run since the show event, so the panel may be hidden again and the
    // controller gone.
    if (!isVisible() || !m_controller)
        return;
    // Asked only now, so a sign-in that began in the meantime is seen and not started twice.
    if (signInPanelStartsSignIn(m_controller->snapshot(), m_controller->busy()))
        startSignIn();
}

void WhatsAppSignInPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The side depends on the panel's width and is worked out again on each resize.
    m_qr->setSide(linkPanelSquareSide(width()));
}

} // namespace nuvra_chat
