#include "nuvra_chat_cloud_sign_in_buttons.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"

#include <QHBoxLayout>

namespace nuvra_chat::detail
{

namespace
{
constexpr char32_t kLoginIcon = 0xEA77; // "login" of the symbol font
} // namespace

CloudSignInOperationButtons::CloudSignInOperationButtons(NuvraChatCloudAuthController *controller, QColor foreground,
                                                         QWidget *parent)
    : QWidget(parent), m_controller(controller), m_foreground(foreground), m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(10);
    if (m_controller)
        connect(m_controller, &ChangeNotifier::changed, this, &CloudSignInOperationButtons::rebuild);
    rebuild();
}

void CloudSignInOperationButtons::rebuild()
{
    while (QLayoutItem *item = m_row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!m_controller)
        return;
    // The buttons stay 10 px apart, centred in the row.
    m_row->addStretch();
    for (const NuvraChatCloudSignInButton &button : nuvraChatCloudSignInButtons(*m_controller)) {
        AppActionButton::Options options;
        options.label = button.label;
        options.key = button.key;
        options.primary = button.primary;
        options.disabled = !button.enabled;
        if (button.loginIcon) {
            options.icon = kLoginIcon;
            options.showIcon = true;
        }
        if (!button.primary) {
            options.transparent = true;
            options.foregroundColor = m_foreground;
        }
        const QPointer<NuvraChatCloudAuthController> controller = m_controller;
        options.onTap = [controller, action = button.action] {
            if (controller)
                pressNuvraChatCloudSignInButton(*controller, action);
        };
        auto *widget = new AppActionButton(std::move(options), this);
        m_row->addWidget(widget);
        // A layout shows and places new children only later; the row is made
        // whole at once (show here, activate below).
        widget->show();
    }
    m_row->addStretch();
    m_row->activate();
}

} // namespace nuvra_chat::detail
