#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QImage;
class QWidget;

namespace nuvra_chat
{

// A file the user picked, dropped or pasted for the composer: a file on
// disk, or an image held in memory (a pasted one).
class ComposerFile
{
public:
    static ComposerFile fromPath(const QString &path);
    static ComposerFile fromBytes(const QString &name, const QString &mimeType, const QByteArray &bytes);
    // A pasted image as a PNG file named "pasted-image.png"; none when it
    // cannot be encoded.
    static std::optional<ComposerFile> fromImage(const QImage &image);

    const QString &name() const { return m_name; }
    // The type the file's name suggests; empty when nothing is known.
    const QString &mimeType() const { return m_mimeType; }
    const QString &path() const { return m_path; }
    // The length now, in bytes; none when it cannot be read.
    std::optional<qint64> currentLength() const;
    // All bytes; none when they cannot be read.
    std::optional<QByteArray> readAll() const;
    // A new stream of the file's bytes in chunks each time it is called; a
    // failed read throws.
    std::function<NuvraChatByteChunkSource()> reader() const;

private:
    QString m_name;
    QString m_mimeType;
    QString m_path;
    std::shared_ptr<const QByteArray> m_bytes; // a file held in memory
};

enum class ComposerPickKind { media, file };

// Asks the user for one file: photos and videos, or any file. None when the
// user picked nothing.
using ComposerFilePicker = std::function<QCoro::Task<std::optional<ComposerFile>>(ComposerPickKind, QWidget *)>;

// The desktop's file chooser, shown without blocking the window.
QCoro::Task<std::optional<ComposerFile>> pickComposerFileWithDialog(ComposerPickKind kind, QWidget *parent);

} // namespace nuvra_chat
