#pragma once

#include "auth/nuvra_chat_cloud_auth_controller.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;

namespace nuvra_chat::detail
{

// The cloud sign-in actions that the shell puts in the bottom operation bar:
// "Back" and "Resend link" while the user is asked to check the mailbox, else
// "Sign in". It draws nuvraChatCloudSignInButtons() of the controller anew on
// every change of the controller.
class CloudSignInOperationButtons : public QWidget
{
    Q_OBJECT
public:
    // The foreground colour is that of the bar; the "Back" button uses it.
    CloudSignInOperationButtons(NuvraChatCloudAuthController *controller, QColor foreground, QWidget *parent = nullptr);

    // The row of `widget`'s window that shows `controller`'s buttons, if any.
    static CloudSignInOperationButtons *inWindowOf(const QWidget *widget,
                                                   const NuvraChatCloudAuthController *controller);
    // Takes the keyboard from a control that goes on the same news that
    // changes the row (the e-mail field once the link is sent): it waits on
    // the window and comes to the row's first button on the next turn, never
    // to whatever control follows in the window.
    void takeKeyboard();

private:
    void rebuild();
    void parkKeyboard();
    void handBackKeyboardLater();
    void handBackKeyboard();

    QPointer<NuvraChatCloudAuthController> m_controller;
    QColor m_foreground;
    QHBoxLayout *m_row;
    // The keyboard was on a button of the row and waits on the window for
    // the next one (a row of disabled buttons takes none).
    bool m_keyboardParked = false;
    // The button it was on (none: the first that takes it).
    QString m_parkedKey;
};

} // namespace nuvra_chat::detail
