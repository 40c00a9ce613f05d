#pragma once

#include <QWidget>

namespace nuvra_chat
{

// Whether a widget's focus ring shows: only while the focus came from the
// keyboard (Tab, Shift+Tab, a shortcut) or its keys were used since. A
// click, a programmatic focus and the focus a window hands out when it
// opens show none; a window that loses and regains activation keeps the
// state it had.
class KeyboardFocusMark
{
public:
    void focusIn(Qt::FocusReason reason)
    {
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)
            m_keyboard = true;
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
