#pragma once

class QWidget;

namespace nuvra_chat
{

// Asks the display to give `window`'s top-level window the keyboard, also
// when Qt already counts it as the active window: without a window manager
// (a bare X server) Qt may count a window active whose keyboard the server
// gave to nobody, and then every key is dropped. Does nothing for a window
// that is hidden or gone.
void requestWindowKeyboard(QWidget *window);

// Once the display has given `window`'s top-level window the keyboard (now
// or at its next activation), its widgets have it too: Qt's widgets take no
// activation while a popup is open, so one that comes as a popup closes (a
// file chooser's completion list) would leave the window active with no
// widget of it taking keys.
void widgetsFollowWindowKeyboard(QWidget *window);

// Shows a top-level window and asks for the keyboard for it, so that the
// first keys typed after a start reach it where no window manager hands it
// over. The request waits until the window is on screen.
void showWithKeyboard(QWidget *window);

} // namespace nuvra_chat
