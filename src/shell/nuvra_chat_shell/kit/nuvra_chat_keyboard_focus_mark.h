#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace nuvra_chat
{

// Whether the user's latest press was a key (true) or a pointer (false);
// false before any input.
bool lastInputWasKeyboard();

// Starts the application's watch of the keyboard (once; asking
// lastInputWasKeyboard() or making a KeyboardFocusMark starts it too). Besides
// noting the latest input, it presses a focused button on Enter (of either
// block) as Space does, for every button of the application, and opens a
// menu the keyboard opened with its first item active. A button that gives
// Enter a use of its own sets this property to true.
void watchKeyboard();
inline constexpr char kOwnEnterProperty[] = "nuvra_chat_own_enter";
// Set on a container (a QWidget *): Tab reaches its controls after that
// widget's, wherever the container is laid out, so the order does not
// change as the container moves beside or before it.
inline constexpr char kTabAfterProperty[] = "nuvra_chat_tab_after";

// Whether a widget's focus ring shows: only while the focus came from the
// keyboard (Tab, Shift+Tab, a shortcut pressed by the user) or its keys were
// used since. A click, a programmatic focus, the focus a window hands out
// when it opens and the focus Qt moves on when the focused widget is hidden
// (which it reports as Tab) show none; a window that loses and regains
// activation keeps the state it had, and so does a control that gets the
// focus back when a popup or layer closes (with a ring when a key closed it).
class KeyboardFocusMark
{
public:
    KeyboardFocusMark() { lastInputWasKeyboard(); }

    void focusIn(Qt::FocusReason reason)
    {
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
            m_keyboard = lastInputWasKeyboard();
        // The focus handed back when a popup or layer closes: a ring when
        // the keyboard closed it.
        else if (reason == Qt::PopupFocusReason)
            m_keyboard = m_keyboard || lastInputWasKeyboard();
        else if (!keepsState(reason))
            m_keyboard = false;
    }
    void focusOut(Qt::FocusReason reason)
    {
        if (!keepsState(reason))
            m_keyboard = false;
    }
    void keyUsed() { m_keyboard = true; }
    void pointerUsed() { m_keyboard = false; }
    bool shows(const QWidget *widget) const { return m_keyboard && widget->hasFocus(); }

private:
    static bool keepsState(Qt::FocusReason reason)
    {
        return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
    }

    bool m_keyboard = false;
};

// The control that had the keyboard when something began (a search, a
// sheet, an action), given the keyboard back when that ends. A control that
// is gone, hidden or disabled by then leaves it to a fallback (the pane's
// main field). Handed back as a popup hands it back: with a ring when the
// user's latest input was a key.
class KeyboardHandBack
{
public:
    // Remembers the focused control of the control's window (or `control`
    // itself when given and focused). Nothing focused: keeps what it had.
    void remember(QWidget *within);
    // One that remembers the focused control only where it is inside
    // `control` (a composer about to disable its own controls).
    static KeyboardHandBack ifFocusWithin(QWidget *control);
    void rememberControl(QWidget *control)
    {
        m_control = control;
        m_held = control != nullptr;
    }
    // Whether a control had the keyboard when remembered (gone or not).
    bool held() const { return m_held; }
    // Answers the control that took the keyboard, or none. Where the user
    // went on typing in another field meanwhile, the keyboard stays there
    // (unless `overTyping`).
    QWidget *giveBack(QWidget *fallback = nullptr, bool overTyping = false) const;

    static bool canTake(const QWidget *control);

private:
    QPointer<QWidget> m_control;
    bool m_held = false;
};

// A ring over a control while it has the keyboard focus, for controls that
// draw none themselves (text views, lines with links, painted buttons). It
// is a child of the control (or of `around`, the box the control sits in,
// such as a search field's pill), drawn over its content; it takes no
// pointer and is shown only while it shows. A radius below 0 rounds the
// ends fully.
class KeyboardFocusRing : public QWidget
{
public:
    static KeyboardFocusRing *attach(QWidget *control, double radius = 8, QWidget *around = nullptr);
    // The ring `margin` pixels outside the control, on the nearest ancestor
    // with room for it: for text that runs up to the control's edges, which
    // a ring inside would cross.
    // `when`, if given, says whether the control wants the ring at all now.
    static KeyboardFocusRing *attachOutside(QWidget *control, double radius, int margin,
                                            std::function<bool()> when = {});

    bool shows() const { return isVisible(); }
    // Looks again at whether the ring shows (after `when` may have changed).
    void refresh();
    // Whether the control wants the ring at all now (a list that rings its
    // current row instead); none: always.
    void setWhen(std::function<bool()> when) { m_when = std::move(when); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    KeyboardFocusRing(QWidget *control, double radius, QWidget *around, int margin, std::function<bool()> when);
    // Puts the ring where it belongs now, on the widget it is drawn on.
    void place();

    QPointer<QWidget> m_control;
    QPointer<QWidget> m_around;
    double m_radius;
    // Outside the control by this much, on an ancestor; 0: over the control
    // (or the box it sits in).
    int m_margin;
    std::function<bool()> m_when;
    KeyboardFocusMark m_mark;
};

} // namespace nuvra_chat
