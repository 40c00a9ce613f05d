#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    KeyboardFocusRing(QWidget *control, double radius, QWidget *around, int margin, std::function<bool()> when);
    void refresh();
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
