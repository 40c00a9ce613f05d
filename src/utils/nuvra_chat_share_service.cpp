#include "nuvra_chat_share_service.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"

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
    // A dialog that goes with its window ends the wait too.
    const bool finished = co_await signalOrEnd(dialog.data(), &QDialog::finished);
    if (!finished || !dialog)
        co_return std::nullopt;
    dialog->deleteLater();
    if (dialog->result() != QDialog::Accepted)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

// The longest name the usual Linux file systems take, in UTF-8 bytes.
constexpr qsizetype kMaxNameBytes = 255;
// What follows the last dot is kept through a cut only when it is this
// short: a longer one is part of the name, not an ending a program reads.
constexpr qsizetype kMaxKeptSuffixBytes = 32;

QString withoutOuterSpaceAndLeadingDots(QString name)
{
    // Each step can uncover work for the other (". .." is ".." once
    // trimmed, " ." is "." once stripped): repeat until nothing changes.
    QString before;
    do {
        before = name;
        name = name.trimmed();
        while (name.startsWith(u'.'))
            name.remove(0, 1);
    } while (name != before);
    return name;
}

// The longest start of `text` of at most `maxBytes` UTF-8 bytes that ends
// between two characters, never inside one.
QString leftUtf8Bytes(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const qsizetype size = QStringView(text).mid(end, units).toUtf8().size();
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

QString cappedToNameBytes(const QString &name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    const qsizetype suffixBytes = suffix.toUtf8().size();
    if (suffix.isEmpty() || suffixBytes > kMaxKeptSuffixBytes)
        return leftUtf8Bytes(name, kMaxNameBytes);
    return leftUtf8Bytes(name.left(dot), kMaxNameBytes - suffixBytes) + suffix;
}

} // namespace

QString safeFileName(const QString &name, const QString &fallback)
{
    QString base;
    base.reserve(name.size());
    for (const char32_t c : name.toUcs4()) {
        if (isInvisibleOrControl(c))
            continue;
        if (c == U'\\')
            base.append(u'/');
        else
            base.append(QStringView(QChar::fromUcs4(c)));
    }
    base = withoutOuterSpaceAndLeadingDots(base.section(u'/', -1));
    base = cappedToNameBytes(base).trimmed();
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        return fallback;
    return base;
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
