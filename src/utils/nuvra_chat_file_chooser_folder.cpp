#include "nuvra_chat_file_chooser_folder.h"

#include "nuvra_chat_window_keyboard.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace nuvra_chat
{

namespace
{

QString settingsKey(FileChooserPurpose purpose)
{
    return purpose == FileChooserPurpose::save ? QStringLiteral("file_chooser/save_folder")
                                               : QStringLiteral("file_chooser/open_folder");
}

QString defaultFolder(FileChooserPurpose purpose)
{
    if (purpose == FileChooserPurpose::save) {
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
            return downloads;
    }
    return QDir::homePath();
}

} // namespace

QString fileChooserFolder(FileChooserPurpose purpose)
{
    const QString remembered = QSettings().value(settingsKey(purpose)).toString();
    // A folder removed or unmounted since would open the chooser somewhere
    // arbitrary; only an absolute path to a folder still there counts.
    if (!remembered.isEmpty() && QDir::isAbsolutePath(remembered) && QFileInfo(remembered).isDir())
        return remembered;
    return defaultFolder(purpose);
}

void rememberFileChooserFolder(FileChooserPurpose purpose, const QString &chosenFile)
{
    if (chosenFile.isEmpty())
        return;
    const QString folder = QFileInfo(chosenFile).absolutePath();
    if (!folder.isEmpty())
        QSettings().setValue(settingsKey(purpose), folder);
}

void returnKeyboardAfterFileChooser(QWidget *window)
{
    // Asked also when Qt already counts the window as active: Qt hands the
    // activation back to the chooser's parent by itself when the chooser
    // hides, while a bare X server gives the keyboard to nobody.
    requestWindowKeyboard(window);
    // And the window's widgets take it with the window: Qt's widgets miss
    // an activation that comes while the chooser's completion list still
    // counts as open.
    widgetsFollowWindowKeyboard(window);
}

} // namespace nuvra_chat
