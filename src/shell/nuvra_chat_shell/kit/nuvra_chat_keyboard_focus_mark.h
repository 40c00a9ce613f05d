#pragma once

#include <QWidget>

namespace nuvra_chat
{

// Whether the user's latest press was a key (true) or a pointer (false);
// false before any input.
bool lastInputWasKeyboard();

// Whether a widget's focus ring shows: only while the focus came from the
// keyboard (Tab, Shift+Tab, a shortcut pressed by the user) or its keys were
// used since. A click, a programmatic focus, the focus a window hands out
// when it opens and the focus Qt moves on when the focused widget is hidden
// (which it reports as Tab) show none; a window that loses and regains
// activation keeps the state it had.
class KeyboardFocusMark
{
public:
    KeyboardFocusMark() { lastInputWasKeyboard(); }

    void focusIn(Qt::FocusReason reason)
    {
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
            m_keyboard = lastInputWasKeyboard();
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

} // namespace nuvra_chat
