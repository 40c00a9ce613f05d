#include "nuvra_chat_cloud_sign_in_buttons.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTimer>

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
    // The buttons are made anew on every step of the sign-in: the keyboard
    // that was on one stays in the row (on the button of the same key, else
    // the first), and once the row is empty (signed in) it goes to the AI
    // prompt, never to whatever control follows in the window.
    QWidget *focused = QApplication::focusWidget();
    const bool parkedStill = m_keyboardParked && (!focused || focused == window());
    const bool hadKeyboard = (focused && isAncestorOf(focused)) || parkedStill;
    if (focused && isAncestorOf(focused))
        m_parkedKey = focused->objectName();
    if (hadKeyboard)
        parkKeyboard();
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
    if (hadKeyboard)
        handBackKeyboardLater();
}

CloudSignInOperationButtons *CloudSignInOperationButtons::inWindowOf(const QWidget *widget,
                                                                     const NuvraChatCloudAuthController *controller)
{
    if (!widget || !controller)
        return nullptr;
    for (auto *row : widget->window()->findChildren<CloudSignInOperationButtons *>()) {
        if (row->m_controller == controller)
            return row;
    }
    return nullptr;
}

void CloudSignInOperationButtons::takeKeyboard()
{
    m_parkedKey.clear();
    parkKeyboard();
    handBackKeyboardLater();
}

void CloudSignInOperationButtons::parkKeyboard()
{
    // Parked on the window while the row has no button that takes it.
    m_keyboardParked = true;
    window()->setFocus(Qt::OtherFocusReason);
}

void CloudSignInOperationButtons::handBackKeyboardLater()
{
    // On the next turn: the AI pane changes on the same news and shows its
    // prompt only then. Unless the user put the keyboard somewhere meanwhile.
    QTimer::singleShot(0, this, [this] {
        QWidget *now = QApplication::focusWidget();
        if (m_keyboardParked && (!now || now == window()))
            handBackKeyboard();
    });
}

void CloudSignInOperationButtons::handBackKeyboard()
{
    const QString &key = m_parkedKey;
    QWidget *first = nullptr;
    for (auto *button : findChildren<AppActionButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!KeyboardHandBack::canTake(button))
            continue;
        if (button->objectName() == key) {
            m_keyboardParked = false;
            button->setFocus(Qt::PopupFocusReason);
            return;
        }
        if (!first)
            first = button;
    }
    if (!first) {
        for (QWidget *prompt : window()->findChildren<QWidget *>(QStringLiteral("nuvra_chat-ai-prompt-field"))) {
            if (KeyboardHandBack::canTake(prompt))
                first = prompt;
        }
    }
    if (first) {
        m_keyboardParked = false;
        first->setFocus(Qt::PopupFocusReason);
    }
}

} // namespace nuvra_chat::detail
