#include "nuvra_chat_keyboard_focus_mark.h"

#include <QApplication>
#include <QEvent>

namespace nuvra_chat
{

namespace
{

// Watches every press in the application (one cheap switch per event).
class LastInputWatcher : public QObject
{
public:
    explicit LastInputWatcher(QObject *parent) : QObject(parent) {}
    bool keyboard = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            keyboard = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            keyboard = false;
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

bool lastInputWasKeyboard()
{
    static LastInputWatcher *watcher = [] {
        auto *made = new LastInputWatcher(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    return watcher->keyboard;
}

} // namespace nuvra_chat
