#include "nuvra_chat_window_keyboard.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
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

namespace
{

// Makes the window Qt's widgets' active window once the display has given it
// the keyboard and no popup or modal window is in the way, looking again at
// each change of the window with the keyboard and at each popup that closes.
class WidgetActivation : public QObject
{
public:
    explicit WidgetActivation(QWidget *top) : QObject(top), m_top(top)
    {
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &WidgetActivation::checkSoon);
        qApp->installEventFilter(this);
        checkSoon();
        // Nothing more to wait for after a while in which the user may have
        // gone elsewhere.
        QTimer::singleShot(10000, this, &QObject::deleteLater);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->windowType() == Qt::Popup)
            checkSoon();
        return false;
    }

private:
    void checkSoon() { QTimer::singleShot(0, this, &WidgetActivation::check); }
    void check()
    {
        if (!m_top || QApplication::activeWindow() == m_top) {
            deleteLater();
            return;
        }
        const QWindow *handle = m_top->windowHandle();
        if (!handle || QGuiApplication::focusWindow() != handle || QApplication::activePopupWidget() ||
            QApplication::activeModalWidget() || !m_top->isVisible())
            return;
        QApplication::setActiveWindow(m_top);
        deleteLater();
    }

    QPointer<QWidget> m_top;
};

} // namespace

void widgetsFollowWindowKeyboard(QWidget *window)
{
    if (window)
        new WidgetActivation(window->window());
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
