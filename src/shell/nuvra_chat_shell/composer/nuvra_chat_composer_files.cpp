/*
 * Gives a file on disk and a block of bytes in memory one common shape, so that length, full read
 * and chunked read work alike for both. Each read looks at m_bytes first and falls back to the
 * path when it is null, so a file on disk is consulted anew on every call. The picker coroutine at
 * the end turns the user's choice into such a path-backed value, or none.
 */
#include "nuvra_chat_composer_files.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMimeDatabase>
#include <QPointer>

namespace nuvra_chat
{

namespace
{

// The upper bound of one chunk: 150,000 bytes in memory come out as 65,536, 65,536 and 18,928.
constexpr qint64 chunkBytes = 64 * 1024;

// Looks at the extension only, so the file is never opened. The database's default type, its
// answer for an unknown extension, becomes an empty string.
QString mimeTypeByName(const QString &name)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    return type.isDefault() ? QString() : type.name();
}

} // namespace

ComposerFile ComposerFile::fromPath(const QString &path)
{
    ComposerFile file;
    file.m_path = path;
    file.m_name = QFileInfo(path).fileName();
    file.m_mimeType = mimeTypeByName(file.m_name);
    return file;
}

ComposerFile ComposerFile::fromBytes(const QString &name, const QString &mimeType, const QByteArray &bytes)
{
    ComposerFile file;
    file.m_name = name;
    file.m_mimeType = mimeType;
    file.m_bytes = std::make_shared<const QByteArray>(bytes);
    return file;
}

std::optional<ComposerFile> ComposerFile::fromImage(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return std::nullopt;
    return fromBytes(QStringLiteral("pasted-image.png"), QStringLiteral("image/png"), png);
}

std::optional<qint64> ComposerFile::currentLength() const
{
    if (m_bytes)
        return m_bytes->size();
    // A directory or a vanished file has no length, while an empty file has length 0.
    const QFileInfo info(m_path);
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    return info.size();
}

std::optional<QByteArray> ComposerFile::readAll() const
{
    if (m_bytes)
        return *m_bytes;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    // An empty result alone cannot tell a failed read from an empty file; the error state can.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::function<NuvraChatByteChunkSource()> ComposerFile::reader() const
{
    if (m_bytes) {
        // The closure shares ownership of the bytes, so a stream may outlive this ComposerFile.
        // Each call starts a new stream at offset 0.
        return [bytes = m_bytes]() -> NuvraChatByteChunkSource {
            return [bytes, offset = qint64(0)]() mutable -> std::optional<QByteArray> {
                if (offset >= bytes->size())
                    return std::nullopt;
                // mid() stops at the end of the data, so the last chunk may be shorter and the
                // offset then lands exactly on the size.
                const QByteArray chunk = bytes->mid(offset, chunkBytes);
                offset += chunk.size();
                return chunk;
            };
        };
    }
    return [path = m_path]() -> NuvraChatByteChunkSource {
        // The file is opened when a stream is requested, not when reader() is called. QFile cannot
        // be copied, so the stream holds it through a shared pointer.
        auto file = std::make_shared<QFile>(path);
        if (!file->open(QIODevice::ReadOnly))
            throw NuvraChatError(QStringLiteral("The selected file cannot be read"));
        return [file]() -> std::optional<QByteArray> {
            const QByteArray chunk = file->read(chunkBytes);
            // Must come before the empty check: read() also returns nothing on failure, which
            // would otherwise pass for the end of the file.
            if (file->error() != QFileDevice::NoError)
                throw NuvraChatError(QStringLiteral("The selected file cannot be read"));
            if (chunk.isEmpty())
                return std::nullopt;
            return chunk;
        };
    };
}

QCoro::Task<std::optional<ComposerFile>> pickComposerFileWithDialog(ComposerPickKind kind, QWidget *parent)
{
    // Becomes null if the parent deletes the dialog during the wait, which the check after the
    // wait relies on.
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (kind == ComposerPickKind::media) {
        dialog->setWindowTitle(QStringLiteral("Photo or video"));
        dialog->setNameFilter(QStringLiteral("Photos and videos (*.jpg *.jpeg *.png *.webp *.heic *.heif *.gif "
                                             "*.mp4 *.m4v *.mov *.3gp *.3gpp *.webm *.mkv *.avi)"));
    } else {
        dialog->setWindowTitle(QStringLiteral("File"));
    }
    // finished() comes for every ending but the dialog's deletion with its
    // parent, which ends the wait too. The awaited signal reaches this
    // coroutine through the dialog's own event queue, so the dialog must not
    // delete itself on close: that would drop the wake-up with it.
    auto chosen = std::make_shared<QStringList>();
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                     [chosen](const QStringList &files) { *chosen = files; });
    dialog->open();
    co_await signalOrEnd(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
    // Stays empty when the dialog was cancelled or deleted.
    if (chosen->isEmpty())
        co_return std::nullopt;
    co_return ComposerFile::fromPath(chosen->first());
}

} // namespace nuvra_chat
