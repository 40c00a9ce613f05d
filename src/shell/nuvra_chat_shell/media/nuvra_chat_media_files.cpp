#include "nuvra_chat_media_files.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_transfer_stall.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "theme/nuvra_chat_app_singleton.h"
#include "utils/nuvra_chat_share_service.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include <sys/statvfs.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace nuvra_chat::media_files
{

namespace
{

qint64 &downloadLimit()
{
    static qint64 limit = 512LL * 1024 * 1024;
    return limit;
}
qint64 &posterLimit()
{
    static qint64 limit = 4LL * 1024 * 1024;
    return limit;
}
qint64 &streamStart()
{
    static qint64 bytes = 1024 * 1024;
    return bytes;
}
std::chrono::milliseconds &stallLimit()
{
    static std::chrono::milliseconds limit = std::chrono::seconds(30);
    return limit;
}
// What Qt may read of a download ahead of it being taken out: the limit then
// counts every byte, whatever length the reply announced (or did not).
constexpr qint64 kReadBufferBytes = 1024 * 1024;

std::atomic<int> &freedMemoryReleases()
{
    static std::atomic<int> count{0};
    return count;
}

bool &freedMemoryReleasePending()
{
    static bool pending = false;
    return pending;
}

ShareHandler &shareHandler()
{
    static ShareHandler handler;
    return handler;
}

std::function<DiskSpace()> &diskSpaceProbe()
{
    static std::function<DiskSpace()> probe;
    return probe;
}

DiskSpace diskSpaceOf(const struct statvfs &disk)
{
    return {qint64(disk.f_bavail) * qint64(disk.f_frsize), qint64(disk.f_blocks) * qint64(disk.f_frsize)};
}

// A disk that cannot be asked is taken as roomy: the writes themselves
// still fail when it is full.
constexpr DiskSpace kUnknownDisk{std::numeric_limits<qint64>::max() / 4, std::numeric_limits<qint64>::max() / 4};

// The user's runtime folder (memory on a desktop session, private, emptied
// at log-out), else the temporary folder.
QString runtimeOrTemporaryFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return base;
}

// The folder as the user knows it: the home folder as "~".
QString shownPath(const QString &path)
{
    const QString home = QDir::homePath();
    if (home.size() > 1 && (path == home || path.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

} // namespace

qint64 maxDownloadBytes()
{
    return downloadLimit();
}

void setMaxDownloadBytesForTesting(qint64 bytes)
{
    downloadLimit() = bytes;
}

qint64 maxPosterBytes()
{
    return posterLimit();
}

void setMaxPosterBytesForTesting(qint64 bytes)
{
    posterLimit() = bytes;
}

qint64 streamStartBytes()
{
    return streamStart();
}

void setStreamStartBytesForTesting(qint64 bytes)
{
    streamStart() = bytes;
}

std::chrono::milliseconds stallTimeout()
{
    return stallLimit();
}

void setStallTimeoutForTesting(std::chrono::milliseconds timeout)
{
    stallLimit() = timeout;
}

QString stalledText()
{
    return QStringLiteral("The download stalled: less than %1 KB arrived in %2 s")
        .arg(TransferStallWatch::minBytes / 1024)
        .arg(double(stallLimit().count()) / 1000, 0, 'g', 3);
}

QString spoolFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return QDir(base).filePath(QStringLiteral("media"));
}

qint64 spoolReserveBytes(qint64 diskSize)
{
    return std::min<qint64>(256LL * 1024 * 1024, std::max<qint64>(0, diskSize) / 20);
}

DiskSpace diskSpace(int fd)
{
    if (const auto &probe = diskSpaceProbe())
        return probe();
    struct statvfs disk = {};
    if (::fstatvfs(fd, &disk) != 0)
        return kUnknownDisk;
    return diskSpaceOf(disk);
}

DiskSpace diskSpace(const QString &folder)
{
    if (const auto &probe = diskSpaceProbe())
        return probe();
    struct statvfs disk = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return kUnknownDisk;
    return diskSpaceOf(disk);
}

void setDiskSpaceForTesting(std::function<DiskSpace()> probe)
{
    diskSpaceProbe() = std::move(probe);
}

namespace
{
const QString kNotEnoughSpace = QStringLiteral("Not enough disk space.");
} // namespace

QString notEnoughSpaceText(qint64 shortfall, const QString &folder)
{
    // Rounded up to a whole megabyte: freeing what it says is enough.
    const qint64 mebibyte = 1024 * 1024;
    const qint64 needed = (std::max<qint64>(shortfall, 1) + mebibyte - 1) / mebibyte * mebibyte;
    return kNotEnoughSpace + QStringLiteral(" Free up at least %1 on the disk that holds %2, then try again")
                                 .arg(formatBytes(needed), shownPath(QFileInfo(folder).absolutePath()));
}

bool isNotEnoughSpaceText(const QString &text)
{
    return text.startsWith(kNotEnoughSpace);
}

namespace
{
const QString kLargerThanDisk = QStringLiteral("The file is larger than the disk can hold.");
} // namespace

QString largerThanDiskText(qint64 fileBytes, qint64 diskBytes, const QString &folder)
{
    return kLargerThanDisk + QStringLiteral(" It takes %1 with what the app leaves free, and the disk that holds %2 "
                                            "has %3 in all")
                                 .arg(formatBytes(fileBytes + spoolReserveBytes(diskBytes)),
                                      shownPath(QFileInfo(folder).absolutePath()), formatBytes(diskBytes));
}

bool isLargerThanDiskText(const QString &text)
{
    return text.startsWith(kLargerThanDisk);
}

QString noRoomText(qint64 fileBytes, qint64 shortfall, const DiskSpace &disk, const QString &folder)
{
    if (fileBytes + spoolReserveBytes(disk.size) > disk.size)
        return largerThanDiskText(fileBytes, disk.size, folder);
    return notEnoughSpaceText(shortfall, folder);
}

void releaseFreedMemorySoon()
{
    auto *app = QCoreApplication::instance();
    if (!app || std::exchange(freedMemoryReleasePending(), true))
        return;
    QTimer::singleShot(0, app, [] {
        freedMemoryReleasePending() = false;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        ++freedMemoryReleases();
    });
}

int freedMemoryReleasesForTesting()
{
    return freedMemoryReleases();
}

QString tooLargeText()
{
    return QStringLiteral("The file is larger than %1 MiB").arg(double(downloadLimit()) / (1024 * 1024), 0, 'g', 4);
}

bool mayRetry(const QString &failure)
{
    return failure != tooLargeText() && !isLargerThanDiskText(failure);
}

QNetworkAccessManager &network()
{
    return applicationSingleton<QNetworkAccessManager>([] { return new QNetworkAccessManager(); });
}

NuvraChatGuardedReply *sendMediaRequest(const QUrl &url, const QMap<QByteArray, QByteArray> &headers)
{
    return sendMediaRequest(network(), url, headers);
}

NuvraChatGuardedReply *sendMediaRequest(QNetworkAccessManager &manager, const QUrl &url,
                                        const QMap<QByteArray, QByteArray> &headers)
{
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    return nuvraChatSendGuarded(manager, {.request = request, .followRedirects = true});
}

QCoro::Task<QByteArray> fetchBytes(QUrl url, QMap<QByteArray, QByteArray> headers, const QObject *owner)
{
    // The sidecar's token (header or address) goes only where the guarded
    // path lets it, redirects too.
    std::unique_ptr<QNetworkReply> reply(sendMediaRequest(url, headers));
    reply->setReadBufferSize(kReadBufferBytes);
    struct Download {
        QByteArray body;
        bool tooLarge = false;
        bool stalled = false;
    };
    const auto download = std::make_shared<Download>();
    // Too little over stallTimeout() ends it, silence or a trickle.
    auto *stall = new TransferStallWatch(
        stallTimeout(),
        [raw = reply.get(), download] {
            download->stalled = true;
            raw->abort();
        },
        reply.get());
    QObject::connect(reply.get(), &QNetworkReply::finished, stall, &TransferStallWatch::stop);
    const auto takeBody = [raw = reply.get(), download, stall] {
        if (download->tooLarge || !raw->isOpen())
            return;
        download->body += raw->readAll();
        stall->progressed(download->body.size());
        if (download->body.size() <= maxDownloadBytes())
            return;
        download->tooLarge = true;
        download->body.clear();
        raw->abort();
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), takeBody);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [raw = reply.get(), download](qint64, qint64 total) {
                         if (total > maxDownloadBytes() && !download->tooLarge) {
                             download->tooLarge = true;
                             raw->abort();
                         }
                     });
    if (owner)
        QObject::connect(owner, &QObject::destroyed, reply.get(), &QNetworkReply::abort);
    co_await qCoro(reply.get()).waitForFinished(std::chrono::hours(24));
    takeBody();
    if (download->tooLarge)
        throw NuvraChatError(tooLargeText());
    if (download->stalled)
        throw NuvraChatError(stalledText());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError && status == 0)
        throw NuvraChatError(redactUrl(reply->errorString()));
    if (status != 200)
        throw NuvraChatError(QStringLiteral("HTTP ") + QString::number(status));
    if (reply->error() != QNetworkReply::NoError)
        throw NuvraChatError(redactUrl(reply->errorString()));
    co_return std::move(download->body);
}

QString privateCopiesFolder()
{
    return QDir(runtimeOrTemporaryFolder()).filePath(QStringLiteral("nuvra_chat-open"));
}

QString diskCopiesFolder()
{
    return QDir(QFileInfo(spoolFolder()).absolutePath()).filePath(QStringLiteral("open"));
}

qint64 largeCopyBytes()
{
    return 16LL * 1024 * 1024;
}

namespace
{

// The copies made so far, by what they are a copy of: another opening of
// the same media hands on the same file.
QHash<QString, QString> &copiesByKey()
{
    static QHash<QString, QString> copies;
    return copies;
}

QString reusableCopy(const QString &key)
{
    if (key.isEmpty())
        return {};
    const QString path = copiesByKey().value(key);
    if (!path.isEmpty() && QFileInfo(path).isFile())
        return path;
    copiesByKey().remove(key);
    return {};
}

// Where a copy of `size` bytes goes: the runtime folder when it is small
// and there is room there, else the folder on disk when there is room
// there (its reserve left free, as for the spools); else it fails saying
// what to free.
QString copiesFolderFor(qint64 size)
{
    const QString memory = privateCopiesFolder();
    if (size <= largeCopyBytes()) {
        const QString runtime = runtimeOrTemporaryFolder();
        const DiskSpace room = diskSpace(runtime);
        if (room.free - spoolReserveBytes(room.size) >= size)
            return memory;
    }
    const QString disk = diskCopiesFolder();
    // Made (the user's alone) before its disk is asked about.
    QDir().mkpath(disk);
    QFile::setPermissions(disk, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const DiskSpace room = diskSpace(disk);
    const qint64 shortfall = spoolReserveBytes(room.size) + size - room.free;
    if (shortfall > 0)
        throw NuvraChatError(noRoomText(size, shortfall, room, disk));
    return disk;
}

// A new file of mode 0600 in a new folder of mode 0700 in the copies
// folder for its size, named after the file (made safe), filled by
// `write`. Answers its path; a copy that failed goes with its folder.
template <typename Write> QString writeNewPrivateCopy(const QString &fileName, qint64 size, Write write)
{
    const QString root = copiesFolderFor(size);
    if (!QDir().mkpath(root))
        throw NuvraChatError(QStringLiteral("Could not make a private folder"));
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QTemporaryDir folder(QDir(root).filePath(QStringLiteral("copy-XXXXXX")));
    if (!folder.isValid())
        throw NuvraChatError(QStringLiteral("Could not make a private folder"));
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = QDir(folder.path()).filePath(safeFileName(fileName, QStringLiteral("media")));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw NuvraChatError(file.errorString());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    write(file);
    if (!file.flush())
        throw NuvraChatError(file.errorString());
    // The copy outlives this call: the other program reads it later. The
    // app removes it when it quits or starts (removePrivateCopies).
    folder.setAutoRemove(false);
    return path;
}

// A write that failed: a full disk says so plainly, and what to free.
[[noreturn]] void throwWriteFailure(const QFile &file, qint64 fileBytes, qint64 remaining)
{
    if (file.error() == QFileDevice::ResourceError) {
        const QString folder = QFileInfo(QFileInfo(file.fileName()).absolutePath()).absolutePath();
        const DiskSpace room = diskSpace(folder);
        throw NuvraChatError(noRoomText(
            fileBytes, std::max<qint64>(1, spoolReserveBytes(room.size) + remaining - room.free), room, folder));
    }
    throw NuvraChatError(file.errorString());
}

} // namespace

QString writePrivateCopy(const QByteArray &bytes, const QString &fileName)
{
    return writeNewPrivateCopy(fileName, bytes.size(), [&bytes](QFile &file) {
        if (file.write(bytes) != bytes.size())
            throwWriteFailure(file, bytes.size(), bytes.size());
    });
}

QString writePrivateCopy(const MediaStreamBytes &bytes, const QString &fileName)
{
    if (bytes.isNull())
        throw NuvraChatError(QStringLiteral("The download is not complete"));
    return writeNewPrivateCopy(fileName, bytes.size(), [&bytes](QFile &file) {
        QByteArray slice(256 * 1024, Qt::Uninitialized);
        for (qint64 at = 0; at < bytes.size();) {
            const qint64 count = bytes.read(at, slice.data(), slice.size());
            if (count <= 0)
                throw NuvraChatError(QStringLiteral("Could not read the download"));
            if (file.write(slice.constData(), count) != count)
                throwWriteFailure(file, bytes.size(), bytes.size() - at);
            at += count;
        }
    });
}

int removePrivateCopies()
{
    copiesByKey().clear();
    int removed = 0;
    for (const QString &folder : {privateCopiesFolder(), diskCopiesFolder()}) {
        const QDir root(folder);
        if (!root.exists())
            continue;
        // Only the folders this app makes (and never through a link).
        for (const QFileInfo &entry : root.entryInfoList(
                 {QStringLiteral("copy-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks)) {
            if (QDir(entry.absoluteFilePath()).removeRecursively())
                ++removed;
        }
    }
    return removed;
}

QString noProgramText(const QString &fileName)
{
    return QStringLiteral("No program on this computer opens %1")
        .arg(safeFileName(fileName, QStringLiteral("this file")));
}

QString openFailureText(const std::exception_ptr &failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const NuvraChatError &error) {
        if (!error.message().isEmpty())
            return redactUrl(error.message());
    } catch (...) {
    }
    return QStringLiteral("Unable to open externally");
}

namespace
{

// Hands a copy of the bytes to the desktop's program: the one made before
// for the key, or a new one.
QCoro::Task<bool> openCopy(MediaStreamBytes bytes, QString fileName, QString key)
{
    if (const QString copy = reusableCopy(key); !copy.isEmpty()) {
        auto task = UrlOpener::shared().openLocalFile(copy);
        co_return co_await std::move(task);
    }
    // Hundreds of megabytes are read, decrypted and written: on the pool.
    const Completion<QString> copied;
    QThreadPool::globalInstance()->start([copied, bytes, fileName] {
        try {
            copied.complete(writePrivateCopy(bytes, fileName));
        } catch (...) {
            copied.fail(std::current_exception());
        }
    });
    const QString path = co_await copied.wait();
    if (!key.isEmpty())
        copiesByKey().insert(key, path);
    auto task = UrlOpener::shared().openLocalFile(path);
    co_return co_await std::move(task);
}

// The openings under way, by what they open (address and name).
QHash<QString, Completion<bool>> &openingsByKey()
{
    static QHash<QString, Completion<bool>> openings;
    return openings;
}

// Runs the opening, or, while one of the same key is under way, waits for
// that one and shares its outcome: two taps in a row download, copy and
// start a program once.
QCoro::Task<bool> openOnce(QString key, std::function<QCoro::Task<bool>()> open)
{
    if (key.isEmpty()) {
        auto task = open();
        co_return co_await std::move(task);
    }
    if (const auto under = openingsByKey().constFind(key); under != openingsByKey().cend()) {
        const Completion<bool> opening = *under;
        co_return co_await opening.wait();
    }
    const Completion<bool> opening;
    openingsByKey().insert(key, opening);
    std::exception_ptr failure;
    try {
        auto task = open();
        opening.complete(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        opening.fail(failure);
    openingsByKey().remove(key);
    co_return co_await opening.wait();
}

QCoro::Task<bool> copyAndOpen(MediaStreamBytes bytes, QString fileName, QString key)
{
    // No copy of the user's media in the clear for a program there is not.
    auto asked = UrlOpener::shared().hasProgramForFile(fileName);
    if (!co_await std::move(asked))
        throw NuvraChatError(noProgramText(fileName));
    auto task = openCopy(std::move(bytes), std::move(fileName), std::move(key));
    co_return co_await std::move(task);
}

QCoro::Task<bool> downloadAndOpen(QUrl url, QString fileName, QString key)
{
    // Nothing is downloaded for a file no program would open.
    auto asked = UrlOpener::shared().hasProgramForFile(fileName);
    if (!co_await std::move(asked))
        throw NuvraChatError(noProgramText(fileName));
    if (const QString copy = reusableCopy(key); !copy.isEmpty()) {
        auto task = UrlOpener::shared().openLocalFile(copy);
        co_return co_await std::move(task);
    }
    // Downloaded the way a video is: off the GUI thread, to disk, never
    // whole in memory.
    MediaStream stream(url, maxDownloadBytes(), MediaStream::OverLimit::fail);
    co_await qCoro(&stream, &MediaStream::ended);
    if (const QString failure = stream.failure(); !failure.isEmpty())
        throw NuvraChatError(failure);
    auto task = openCopy(stream.bytes(), fileName, key);
    co_return co_await std::move(task);
}

} // namespace

QCoro::Task<bool> openExternally(QUrl url, QString fileName)
{
    if (!url.isValid() || url.isRelative())
        co_return false;
    UrlOpener &opener = UrlOpener::shared();
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (web && !opener.isSidecarAddress(url) && !url.hasQuery()) {
        auto task = opener.open(url);
        co_return co_await std::move(task);
    }
    if (!web)
        co_return false;
    const QString key = url.toString(QUrl::FullyEncoded) + QLatin1Char('\n') + fileName;
    auto task = openOnce(key, [url, fileName, key] { return downloadAndOpen(url, fileName, key); });
    co_return co_await std::move(task);
}

QCoro::Task<bool> openExternally(MediaStreamBytes bytes, QString fileName, QString key)
{
    if (bytes.isNull())
        co_return false;
    if (!key.isEmpty())
        key += QLatin1Char('\n') + fileName;
    auto task = openOnce(key, [bytes, fileName, key] { return copyAndOpen(bytes, fileName, key); });
    co_return co_await std::move(task);
}

void setShareHandler(ShareHandler handler)
{
    shareHandler() = std::move(handler);
}

QCoro::Task<> share(QWidget *from, SharedFile file)
{
    if (shareHandler()) {
        auto task = shareHandler()(from, std::move(file));
        co_await std::move(task);
        co_return;
    }
    // Without a handler of its own, the app's one save-as service keeps it.
    auto task = ShareService::shared().shareFile(from, ShareFile{std::move(file.bytes), std::move(file.mimeType),
                                                                 std::move(file.fileName), QStringLiteral("Save")});
    co_await std::move(task);
}

void copyImageToClipboard(const QByteArray &bytes)
{
    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        throw NuvraChatError(QStringLiteral("The picture could not be read"));
    QGuiApplication::clipboard()->setImage(image);
}

} // namespace nuvra_chat::media_files
