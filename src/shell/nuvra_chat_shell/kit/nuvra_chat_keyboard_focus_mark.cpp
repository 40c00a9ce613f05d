/*
 * One event filter on the whole application notes whether the latest press was a key or a pointer,
 * and the other parts build on that flag. A KeyboardFocusRing feeds the focus, key and mouse
 * events of its control into a KeyboardFocusMark, then refresh() turns the mark into a placed,
 * visible ring or a hidden one. KeyboardHandBack gives the focus back with the popup reason, which
 * makes the mark consult the flag, so a ring returns after a key but not after a click.
 */
#include "nuvra_chat_keyboard_focus_mark.h"

#include "theme/nuvra_chat_theme_controller.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

// Enter (of either block) on a focused button presses it, as Space does.
bool pressButtonOnEnter(QObject *receiver, QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, so that bit is masked out; Ctrl+Enter or Shift+Enter
    // still goes on to the receiver. Key events also pass through here on their way to a QWindow,
    // which is no widget and is left alone.
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !receiver->isWidgetType())
        return false;
    auto *button = qobject_cast<QAbstractButton *>(receiver);
    if (!button || !button->hasFocus() || button->property(kOwnEnterProperty).toBool())
        return false;
    // A held key clicks once: its repeats are swallowed by the return below without another click.
    if (!event->isAutoRepeat() && button->isEnabled() && button->isVisible())
        button->click();
    return true;
}

// A menu the keyboard opened starts on its first item, as desktop menus
// do, so that Enter chooses it; one the pointer opened starts on none.
void activateFirstItem(QObject *receiver)
{
    auto *menu = qobject_cast<QMenu *>(receiver);
    // An action that is already active is kept, so a menu that chose its own starting item is not
    // overridden.
    if (!menu || menu->activeAction())
        return;
    for (QAction *action : menu->actions()) {
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
            menu->setActiveAction(action);
            return;
        }
    }
}

// Watches every press in the application (one cheap switch per event).
class LastInputWatcher : public QObject
{
public:
    explicit LastInputWatcher(QObject *parent) : QObject(parent) {}
    bool keyboard = false;

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            // Set before the button is pressed, because click() runs its handlers at once and a
            // menu shown from them must already count as opened by the keyboard.
            keyboard = true;
            return pressButtonOnEnter(receiver, static_cast<QKeyEvent *>(event));
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            keyboard = false;
            break;
        case QEvent::Show:
            if (keyboard)
                activateFirstItem(receiver);
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

void watchKeyboard()
{
    lastInputWasKeyboard();
}

bool lastInputWasKeyboard()
{
    // Built on the first call and kept from then on. The QApplication must exist by then, since it
    // becomes the watcher's parent and the object being filtered.
    static LastInputWatcher *watcher = [] {
        auto *made = new LastInputWatcher(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    return watcher->keyboard;
}

void KeyboardHandBack::remember(QWidget *within)
{
    if (!within)
        return;
    // A window remembers a focusWidget() even while it is inactive; hasFocus() limits this to a
    // control that really has the keyboard.
    if (QWidget *focused = within->window()->focusWidget(); focused && focused->hasFocus())
        rememberControl(focused);
}

KeyboardHandBack KeyboardHandBack::ifFocusWithin(QWidget *control)
{
    KeyboardHandBack keyboard;
    // With nothing focused, isAncestorOf() gets null and answers false, so the result holds no
    // control.
    if (control && control->isAncestorOf(QApplication::focusWidget()))
        keyboard.remember(control);
    return keyboard;
}

bool KeyboardHandBack::canTake(const QWidget *control)
{
    return control && control->isVisible() && control->isEnabled() && control->focusPolicy() != Qt::NoFocus;
}

namespace
{

bool takesTyping(const QWidget *widget)
{
    if (const auto *line = qobject_cast<const QLineEdit *>(widget))
        return !line->isReadOnly();
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(widget))
        return !plain->isReadOnly();
    if (const auto *rich = qobject_cast<const QTextEdit *>(widget))
        return !rich->isReadOnly();
    return false;
}

} // namespace

QWidget *KeyboardHandBack::giveBack(QWidget *fallback, bool overTyping) const
{
    const QWidget *now = QApplication::focusWidget();
    // An editable field that has the focus ends the call with null, and the fallback is not tried
    // either. A read-only view or a hidden field does not count as typing.
    if (!overTyping && now && now != m_control && takesTyping(now) && now->isVisible())
        return nullptr;
    QWidget *target = canTake(m_control) ? m_control.data() : (canTake(fallback) ? fallback : nullptr);
    // The popup reason matters: KeyboardFocusMark clears its state on most other reasons. A target
    // that already has the focus gets no new event but is still returned.
    if (target && !target->hasFocus())
        target->setFocus(Qt::PopupFocusReason);
    return target;
}

KeyboardFocusRing *KeyboardFocusRing::attach(QWidget *control, double radius, QWidget *around)
{
    return new KeyboardFocusRing(control, radius, around, 0, {});
}

KeyboardFocusRing *KeyboardFocusRing::attachOutside(QWidget *control, double radius, int margin,
                                                    std::function<bool()> when)
{
    // A margin of 0 means "over the control" to place(), so anything below 1 is raised to 1 to
    // keep the ring outside.
    return new KeyboardFocusRing(control, radius, nullptr, std::max(1, margin), std::move(when));
}

KeyboardFocusRing::KeyboardFocusRing(QWidget *control, double radius, QWidget *around, int margin,
                                     std::function<bool()> when)
    : QWidget(around ? around : control), m_control(control), m_around(around), m_radius(radius), m_margin(margin),
      m_when(std::move(when))
{
    setObjectName(QStringLiteral("nuvra_chat-keyboard-focus-ring"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // A child hidden explicitly stays hidden when its parent is shown, so the ring waits for
    // refresh().
    hide();
    control->installEventFilter(this);
    if (around)
        around->installEventFilter(this);
    // A scrolling view takes the pointer on its page, not on itself.
    if (auto *area = qobject_cast<QAbstractScrollArea *>(control))
        area->viewport()->installEventFilter(this);
    // On another widget (around the control, or an ancestor when outside
    // it) the ring goes with the control.
    connect(control, &QObject::destroyed, this, &QObject::deleteLater);
}

void KeyboardFocusRing::place()
{
    QWidget *holder = m_around ? m_around.data() : m_control.data();
    QRect box = holder->rect();
    if (m_margin > 0) {
        // The nearest ancestor with room for the ring around the control
        // (the box of a bubble); the control itself when none has.
        const QRect wanted = m_control->rect().adjusted(-m_margin, -m_margin, m_margin, m_margin);
        // For a 100x30 control at (10, 10) in its parent and a margin of 3, the ring needs 106x36
        // at (7, 7), so the parent must be at least 113x43. The search stops before the window
        // itself.
        for (QWidget *w = m_control->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
            const QRect mapped(m_control->mapTo(w, wanted.topLeft()), wanted.size());
            if (w->rect().contains(mapped)) {
                holder = w;
                box = mapped;
                break;
            }
        }
    }
    // setParent() hides a widget, which is why refresh() calls setVisible() only after place().
    if (parentWidget() != holder)
        setParent(holder);
    setGeometry(box);
}

bool KeyboardFocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
        // The surrounding box and the viewport are filtered too, but only the control's own focus
        // counts. Qt has already moved the focus when it sends this event, so hasFocus() in
        // refresh() gives the new state.
        if (watched == m_control) {
            m_mark.focusIn(static_cast<QFocusEvent *>(event)->reason());
            refresh();
        }
        break;
    case QEvent::FocusOut:
        if (watched == m_control) {
            m_mark.focusOut(static_cast<QFocusEvent *>(event)->reason());
            refresh();
        }
        break;
    case QEvent::KeyPress:
        // An Enter that pressButtonOnEnter() consumes does not get here, as application filters
        // run before those of the object.
        m_mark.keyUsed();
        refresh();
        break;
    case QEvent::MouseButtonPress:
        m_mark.pointerUsed();
        refresh();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (isVisible() && m_control)
            place();
        break;
    case QEvent::Hide:
        // A ring placed on an ancestor would otherwise stay visible after its control is hidden.
        if (watched == m_control)
            refresh();
        break;
    default:
        break;
    }
    return false;
}

void KeyboardFocusRing::refresh()
{
    const bool shown = m_control && m_mark.shows(m_control) && m_control->isVisible() && (!m_when || m_when());
    if (shown) {
        place();
        raise();
    }
    // Shown only while it shows: over a scrolling page, a sibling on top
    // would make the page repaint where it could move its pixels.
    setVisible(shown);
}

void KeyboardFocusRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(appTheme().colors.primary, 2));
    painter.setBrush(Qt::NoBrush);
    // The 2 px pen is centred on its path, so a 1 px inset keeps the stroke inside the widget. A
    // 40x24 ring gives a 38x22 path, and a negative radius then becomes 11.
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = m_radius < 0 ? ring.height() / 2 : m_radius;
    painter.drawRoundedRect(ring, radius, radius);
}

} // namespace nuvra_chat
