#pragma once

#include <QString>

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

} // namespace nuvra_chat
