#include "nuvra_chat_media_files.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "theme/nuvra_chat_app_singleton.h"
#include "utils/nuvra_chat_share_service.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <memory>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return QStringLiteral("The download stalled: nothing arrived for %1 s")
        .arg(double(stallLimit().count()) / 1000, 0, 'g', 3);
}

QString spoolFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return QDir(base).filePath(QStringLiteral("nuvra_chat-media"));
}

int openSpoolFile()
{
    const QString folder = spoolFolder();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw NuvraChatError(QStringLiteral("Could not make a private folder for the download"));
    const QByteArray path = QFile::encodeName(folder);
    // Unlinked from its birth: nothing of it shows in the folder, and it is
    // gone with its descriptor whatever ends the process.
    int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        QByteArray name = path + "/spool-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.constData());
    }
    if (fd < 0)
        throw NuvraChatError(QStringLiteral("Could not make a file for the download: ") +
                             QString::fromLocal8Bit(std::strerror(errno)));
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    return fd;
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

QNetworkAccessManager &network()
{
    return applicationSingleton<QNetworkAccessManager>([] { return new QNetworkAccessManager(); });
}

NuvraChatGuardedReply *sendMediaRequest(const QUrl &url, const QMap<QByteArray, QByteArray> &headers)
{
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    return nuvraChatSendGuarded(network(), {.request = request, .followRedirects = true});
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
    // Every sign of life (the head, a byte) gives the download another
    // stallTimeout(); silence for that long ends it.
    auto *stall = new QTimer(reply.get());
    stall->setSingleShot(true);
    stall->setInterval(stallTimeout());
    QObject::connect(stall, &QTimer::timeout, reply.get(), [raw = reply.get(), download] {
        download->stalled = true;
        raw->abort();
    });
    stall->start();
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, stall, qOverload<>(&QTimer::start));
    QObject::connect(reply.get(), &QNetworkReply::finished, stall, &QTimer::stop);
    const auto takeBody = [raw = reply.get(), download, stall] {
        if (download->tooLarge || !raw->isOpen())
            return;
        stall->start();
        download->body += raw->readAll();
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

// Private copies live in a folder of their own under the user's runtime
// folder (memory-backed, private, emptied at log-out), not among everyone's
// temporary files.
QString privateCopiesFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    return QDir(base).filePath(QStringLiteral("nuvra_chat-open"));
}

QString writePrivateCopy(const QByteArray &bytes, const QString &fileName)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return writePrivateCopy(buffer, fileName);
}

QString writePrivateCopy(QIODevice &source, const QString &fileName)
{
    const QString root = privateCopiesFolder();
    if (!QDir().mkpath(root))
        throw NuvraChatError(QStringLiteral("Could not make a private folder"));
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QTemporaryDir folder(QDir(root).filePath(QStringLiteral("copy-XXXXXX")));
    if (!folder.isValid())
        throw NuvraChatError(QStringLiteral("Could not make a private folder"));
    // The copy outlives this call: the other program reads it later. Old
    // copies are removed by removeOldPrivateCopies.
    folder.setAutoRemove(false);
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = QDir(folder.path()).filePath(safeFileName(fileName, QStringLiteral("media")));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw NuvraChatError(file.errorString());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    while (!source.atEnd()) {
        const QByteArray slice = source.read(1024 * 1024);
        // A copy cut short is no copy of the file: it goes.
        if (slice.isEmpty() || file.write(slice) != slice.size()) {
            const QString error = slice.isEmpty() ? QStringLiteral("The file could not be read") : file.errorString();
            file.remove();
            throw NuvraChatError(error);
        }
    }
    return path;
}

int removeOldPrivateCopies(std::chrono::seconds olderThan)
{
    const QDir root(privateCopiesFolder());
    if (!root.exists())
        return 0;
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-olderThan.count());
    int removed = 0;
    // Only the folders this app makes (and never through a link).
    for (const QFileInfo &entry : root.entryInfoList({QStringLiteral("copy-*")}, QDir::Dirs | QDir::NoDotAndDotDot |
                                                                                     QDir::Hidden | QDir::NoSymLinks)) {
        if (entry.lastModified().toUTC() > limit)
            continue;
        if (QDir(entry.absoluteFilePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

QCoro::Task<bool> openExternally(QUrl url, QString fileName)
{
    if (!url.isValid() || url.isRelative())
        co_return false;
    UrlOpener &opener = UrlOpener::shared();
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (web && !opener.isSidecarAddress(url) && !url.hasQuery())
        co_return opener.open(url);
    if (!web)
        co_return false;
    const QByteArray bytes = co_await fetchBytes(url);
    co_return opener.openLocalFile(writePrivateCopy(bytes, fileName));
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
