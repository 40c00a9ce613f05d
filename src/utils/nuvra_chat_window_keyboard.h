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

// Shows a top-level window and asks for the keyboard for it, so that the
// first keys typed after a start reach it where no window manager hands it
// over. The request waits until the window is on screen.
void showWithKeyboard(QWidget *window);

} // namespace nuvra_chat
