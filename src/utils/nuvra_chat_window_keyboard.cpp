#include "nuvra_chat_window_keyboard.h"

#include <QWidget>
#include <QWindow>

namespace nuvra_chat
{

void requestWindowKeyboard(QWidget *window)
{
    if (!window)
        return;
    QWidget *top = window->window();
    // Through the window itself: QWidget::activateWindow asks nothing for a
    // window Qt counts as active, and Qt's idea of the active window is no
    // proof that the display agrees. Asking again for a window that has the
    // keyboard is harmless.
    if (top->isVisible() && top->windowHandle())
        top->windowHandle()->requestActivate();
}

void showWithKeyboard(QWidget *window)
{
    if (!window)
        return;
    window->show();
    // Before the window is mapped the platform keeps the request and makes
    // it once the window is there.
    window->activateWindow();
}

} // namespace nuvra_chat
