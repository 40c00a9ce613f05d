#include "nuvra_chat_share_service.h"

#include "core/nuvra_chat_exceptions.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace nuvra_chat
{

namespace
{

// A save-as dialog that runs without a nested event loop: the window stays
// live while it is open.
QCoro::Task<std::optional<QString>> pickWithDialog(QWidget *from, ShareFile file)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    // Not deleted on close: the awaited finished() reaches this coroutine
    // through the dialog's own event queue, which a self-deleting dialog
    // takes with it, and the save would never end.
    QPointer<QFileDialog> dialog = new QFileDialog(from ? from->window() : nullptr, file.subject);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!file.mimeType.isEmpty())
        dialog->setMimeTypeFilters({file.mimeType, QStringLiteral("application/octet-stream")});
    dialog->setDirectory(folder);
    // A name typed without an ending gets the suggested one's.
    const QString suffix = QFileInfo(file.fileName).suffix();
    if (!suffix.isEmpty())
        dialog->setDefaultSuffix(suffix);
    dialog->selectFile(file.fileName);
    dialog->open();
    const auto result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

bool isInvisibleOrControl(QChar c)
{
    const char16_t u = c.unicode();
    // C0, C1 and DEL; bidi marks and overrides, zero-width characters, BOM.
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
        return true;
    return u == 0x2028 || u == 0x2029; // line and paragraph separators
}

} // namespace

QString safeFileName(const QString &name, const QString &fallback)
{
    QString base;
    base.reserve(name.size());
    for (const QChar c : name) {
        if (!isInvisibleOrControl(c))
            base.append(c == u'\\' ? QChar(u'/') : c);
    }
    base = base.section(u'/', -1).trimmed();
    while (base.startsWith(u'.'))
        base.remove(0, 1);
    base = base.trimmed();
    return base.isEmpty() ? fallback : base;
}

ShareService &ShareService::shared()
{
    static ShareService service;
    return service;
}

void ShareService::setPathPicker(PathPicker picker)
{
    m_picker = std::move(picker);
}

QCoro::Task<> ShareService::shareFile(QWidget *from, ShareFile file)
{
    file.fileName = safeFileName(file.fileName, QStringLiteral("file"));
    std::optional<QString> path;
    if (m_picker) {
        const auto picker = m_picker;
        path = co_await picker(from, file);
    } else {
        path = co_await pickWithDialog(from, file);
    }
    if (!path || path->isEmpty())
        co_return;
    // Written beside the target and renamed over it, so a failed write never
    // leaves a half file under the chosen name.
    QSaveFile out(*path);
    if (!out.open(QIODevice::WriteOnly))
        throw NuvraChatError(out.errorString());
    if (out.write(file.bytes) != file.bytes.size() || !out.commit())
        throw NuvraChatError(out.errorString());
}

} // namespace nuvra_chat
