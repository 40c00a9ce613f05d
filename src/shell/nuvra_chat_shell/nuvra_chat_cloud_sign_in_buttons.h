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

private:
    void rebuild();
    void handBackKeyboard(const QString &key);

    QPointer<NuvraChatCloudAuthController> m_controller;
    QColor m_foreground;
    QHBoxLayout *m_row;
    // The keyboard was on a button of the row and waits on the window for
    // the next one (a row of disabled buttons takes none).
    bool m_keyboardParked = false;
    QString m_parkedKey;
};

} // namespace nuvra_chat::detail
