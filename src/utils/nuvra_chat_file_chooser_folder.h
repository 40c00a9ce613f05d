#pragma once

#include <QString>

class QWidget;

namespace nuvra_chat
{

// What a file chooser is for: each purpose remembers its own folder.
enum class FileChooserPurpose { open, save };

// The folder a file chooser opens in: the one last used for the purpose
// while it still exists, else the user's downloads (saving) or home folder.
// Never the working folder, which for an app started from a terminal or a
// script is wherever that happened to be.
QString fileChooserFolder(FileChooserPurpose purpose);

// Remembers the folder of a file the user chose (kept in the app's settings).
void rememberFileChooserFolder(FileChooserPurpose purpose, const QString &chosenFile);

// After a file chooser closed, however: the window it was opened over takes
// the keyboard back. A window manager does so by itself; without one (a bare
// X server) the keyboard would stay with no window, out of reach of a user
// who has no mouse.
void returnKeyboardAfterFileChooser(QWidget *window);

} // namespace nuvra_chat
