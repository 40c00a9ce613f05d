#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace nuvra_chat
{

// A file name that stays inside a folder and reads as it will be written:
// the last path part of `name`, without leading dots, outer white space,
// control characters, direction overrides or zero-width characters (which
// can make a name show another extension than it has), cut to the 255 UTF-8
// bytes a file system takes (at a character's end, keeping a short
// extension); `fallback` when nothing, "." or ".." is left. Names come from
// senders, so every suggested name goes through it.
QString safeFileName(const QString &name, const QString &fallback);

// One file handed to the user to keep or pass on.
struct ShareFile {
    QByteArray bytes;
    QString mimeType;
    QString fileName; // suggested name; made safe (safeFileName) before it is shown
    QString subject;
};

// The desktop's stand-in for a share sheet: a save-as dialog that suggests
// the file's name; the bytes are written where the user chose. Dismissing the
// dialog is not a failure.
class ShareService
{
public:
    // Asks where to save: answers the chosen path, or none when dismissed.
    using PathPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget *from, ShareFile file)>;

    static ShareService &shared();

    // Replaces the dialog (tests pick a path without a dialog); an empty
    // picker restores the dialog.
    void setPathPicker(PathPicker picker);

    // Completes when the dialog has closed and the file is written; throws a
    // NuvraChatError with the reason when it cannot be written.
    QCoro::Task<> shareFile(QWidget *from, ShareFile file);

private:
    PathPicker m_picker;
};

} // namespace nuvra_chat
