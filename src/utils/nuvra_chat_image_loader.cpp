/*
 * Loads pictures from local files or over HTTP and HTTPS, decodes them on a worker pool near the
 * size they are shown at, and hands the result to callbacks. A request becomes a waiter on a job,
 * one job per address and target size; jobs for the same address share a download, whose bytes are
 * then decoded for each of them. Workers get copies and post their result back as a queued call to
 * finishJob, so they never touch the job tables. Cancelling a ticket removes its waiter, and the
 * last waiter to leave a job that is not yet decoding can end the download too.
 */
#include "nuvra_chat_image_loader.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_guarded_reply.h"
#include "core/nuvra_chat_transfer_stall.h"
#include "theme/nuvra_chat_app_singleton.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// What Qt may read of a picture ahead of the loader taking it out.
constexpr qint64 kDownloadReadBuffer = 1024 * 1024;

const QString unreadableImage = QStringLiteral("The image could not be read");
const QString loadFailed = QStringLiteral("Could not load the image");

// One picture at two sizes has two keys, ending in "|40x40" and "|80x80" for example, so each size
// is decoded and cached on its own.
QString jobKey(const QString &addressKey, const QSize &target)
{
    return addressKey + QLatin1Char('|') + QString::number(target.width()) + QLatin1Char('x') +
           QString::number(target.height());
}

// Decodes on a worker thread, straight to the size that covers the target.
ImageResult decode(const QByteArray &bytes, const QSize &target)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Makes read() apply the orientation stored in the file; size() still reports the sides as
    // stored.
    reader.setAutoTransform(true);
    const QSize source = reader.size();
    if (source.isValid() && target.isValid() && !target.isEmpty()) {
        // The target is for the image as shown; a rotated file stores its
        // sides the other way round.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        // A file stored as 4000 by 3000 with a quarter turn is shown as 3000 by 4000. A 750 by
        // 1000 target is swapped to 1000 by 750, the scale is 0.25, and the picture comes out as
        // 750 by 1000 once turned.
        const QSize stored = ImageLoader::decodeSize(source, turned ? target.transposed() : target);
        if (stored != source)
            reader.setScaledSize(stored);
    }
    QImage image = reader.read();
    if (image.isNull())
        return ImageResult{{}, unreadableImage};
    // Converted here, once, so that painting never converts.
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    return ImageResult{image, {}};
}

QString failureText(QNetworkReply *reply)
{
    // The reply's own error text names the address; this one does not.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A missing status attribute reads as 0, so a reply that never got an HTTP answer goes on to
    // the error checks below.
    if (status >= 400)
        return loadFailed + QStringLiteral(" (HTTP %1)").arg(status);
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return loadFailed + QStringLiteral(" (cancelled or too large)");
    if (reply->error() == QNetworkReply::TimeoutError)
        return loadFailed + QStringLiteral(" (timed out)");
    return loadFailed;
}

} // namespace

// The moved-from ticket gets id 0, which cancel() ignores, so its destructor leaves the request
// running for the new owner.
ImageTicket::ImageTicket(ImageTicket &&other) noexcept : m_loader(other.m_loader), m_id(other.m_id)
{
    other.m_id = 0;
}

ImageTicket &ImageTicket::operator=(ImageTicket &&other) noexcept
{
    // Without this check a self-assignment would cancel the ticket's own request. Otherwise the
    // old request is given up before the new one is taken over.
    if (this != &other) {
        cancel();
        m_loader = other.m_loader;
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

ImageTicket::~ImageTicket()
{
    cancel();
}

void ImageTicket::cancel()
{
    if (m_loader && m_id != 0)
        m_loader->cancelWaiter(m_id);
    m_id = 0;
}

ImageLoader &ImageLoader::shared()
{
    return applicationSingleton<ImageLoader>([] { return new ImageLoader(Settings{}); });
}

ImageLoader::ImageLoader(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_network(new QNetworkAccessManager(this)),
      m_pool(std::make_unique<QThreadPool>())
{
    // Half the cores, but at least two threads: 8 cores give 4, and 2 cores still give 2.
    m_pool->setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
    m_memory.setMaxCost(m_settings.memoryBytes);
    // Runs on the pool so that construction does not wait for the disk; the folder is captured by
    // value because the task runs on another thread.
    m_pool->start([folder = m_settings.diskFolder.isEmpty() ? oldDiskCacheFolder() : m_settings.diskFolder] {
        removeOldDiskCache(folder);
    });
}

QString ImageLoader::oldDiskCacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images");
}

// Returns how many files were deleted; one that cannot be removed stays and is not counted.
int ImageLoader::removeOldDiskCache(const QString &folder)
{
    const QString path = folder.isEmpty() ? oldDiskCacheFolder() : folder;
    QDir dir(path);
    if (!dir.exists())
        return 0;
    int removed = 0;
    // Only the files the loader wrote there, never through a link.
    for (const QFileInfo &entry : dir.entryInfoList({QStringLiteral("*.img"), QStringLiteral("*.img.*")},
                                                    QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        if (QFile::remove(entry.absoluteFilePath()))
            ++removed;
    }
    // Gone when nothing else is in it.
    QDir().rmdir(path);
    return removed;
}

// Results posted while waiting are not delivered: destroying the QObject discards its pending
// queued calls.
ImageLoader::~ImageLoader()
{
    // Workers post back to this object; none may outlive it.
    m_pool->waitForDone();
}

// Drops what does not tell pictures apart: "/p.png?id=7&token=abc#top" gives the same key as
// "/p.png?id=7". A changed token therefore still finds the cached picture and joins a running
// download.
QString ImageLoader::addressKey(const QUrl &url)
{
    QUrl key = url.adjusted(QUrl::RemoveFragment);
    QUrlQuery query(key);
    query.removeAllQueryItems(QStringLiteral("token"));
    key.setQuery(query);
    return key.toString(QUrl::FullyEncoded);
}

// Keeps the aspect ratio and covers the target: 800 by 400 for a 100 by 100 target takes the
// larger of 0.125 and 0.25 and gives 200 by 100. The cap at 1.0 means a small source is never
// enlarged, and rounding up keeps a side from falling a pixel short. An empty or invalid size
// returns the source size unchanged.
QSize ImageLoader::decodeSize(const QSize &source, const QSize &target)
{
    if (!source.isValid() || source.isEmpty() || !target.isValid() || target.isEmpty())
        return source;
    const double scale =
        std::min(1.0, std::max(double(target.width()) / source.width(), double(target.height()) / source.height()));
    return QSize(std::max(1, int(std::ceil(source.width() * scale))),
                 std::max(1, int(std::ceil(source.height() * scale))));
}

// Looks in memory only and starts no load; the target size must match exactly. The returned image
// shares its pixels with the entry and stays valid if the entry is evicted.
std::optional<QImage> ImageLoader::cached(const QUrl &url, const QSize &targetSize) const
{
    if (const QImage *image = m_memory.object(jobKey(addressKey(url), targetSize)))
        return *image;
    return std::nullopt;
}

ImageTicket ImageLoader::load(const QUrl &url, const QSize &targetSize, Callback done, Retention retention)
{
    const QString address = addressKey(url);
    const QString key = jobKey(address, targetSize);
    const quint64 id = m_nextWaiter++;
    // This entry marks the request as still wanted. Delivery and cancellation both remove it, so a
    // callback runs at most once and not after a cancel.
    m_waiterJobs.insert(id, key);
    if (const QImage *image = m_memory.object(key)) {
        // Even a memory hit is delivered a turn later, so the caller holds its ticket before the
        // callback can run. The image is captured because the cache may evict the entry meanwhile.
        QTimer::singleShot(0, this, [this, id, image = *image, done = std::move(done)] {
            if (m_waiterJobs.remove(id))
                done(ImageResult{image, {}});
        });
        return ImageTicket(this, id);
    }
    const bool fresh = !m_jobs.contains(key);
    Job &job = m_jobs[key];
    job.waiters.append(Waiter{id, std::move(done)});
    // One waiter that asks for Kept is enough; a later one that does not cannot undo it.
    job.keep = job.keep || retention == Retention::Kept;
    if (fresh) {
        job.url = url;
        job.target = targetSize;
        job.addressKey = address;
        startJob(key);
    }
    return ImageTicket(this, id);
}

QCoro::Task<QImage> ImageLoader::fetch(const QUrl &url, const QSize &targetSize, Retention retention)
{
    const Completion<ImageResult> completion;
    // The ticket has to be a named local that lives across the wait: a discarded temporary would
    // cancel the waiter at once and the completion would never arrive.
    const ImageTicket ticket =
        load(url, targetSize, [completion](const ImageResult &r) { completion.complete(r); }, retention);
    const ImageResult result = co_await completion.wait();
    if (!result.ok())
        throw StateError(result.error);
    co_return result.image;
}

void ImageLoader::cancelWaiter(quint64 id)
{
    // An unknown or already delivered id yields an empty key, which matches no job because each
    // job key contains "|".
    const QString key = m_waiterJobs.take(id);
    const auto found = m_jobs.find(key);
    if (found == m_jobs.end())
        return;
    found->waiters.removeIf([id](const Waiter &w) { return w.id == id; });
    // A decode that has begun is not stopped: its job stays until finishJob removes it, and its
    // result may still go into the cache.
    if (!found->waiters.isEmpty() || found->decoding)
        return;
    const QString address = found->addressKey;
    m_jobs.erase(found);
    const auto download = m_downloads.find(address);
    if (download == m_downloads.end())
        return;
    download->jobs.removeAll(key);
    if (download->jobs.isEmpty()) {
        // The entry is erased before abort(), which can emit finished during the call; the
        // finished handler then finds no entry and returns. The pointer is copied first because
        // erasing destroys the entry.
        const QPointer<QNetworkReply> reply = download->reply;
        m_downloads.erase(download);
        if (reply)
            reply->abort();
    }
}

void ImageLoader::startJob(const QString &key)
{
    const Job &job = m_jobs[key];
    const QUrl url = job.url;
    const QSize target = job.target;
    const QString address = job.addressKey;
    const QString scheme = url.scheme().toLower();
    if (url.isLocalFile()) {
        // Set before the task starts, so that cancelWaiter leaves the job in place for the
        // worker's result.
        m_jobs[key].decoding = true;
        const qint64 limit = m_settings.maxDownloadBytes;
        m_pool->start([this, key, path = url.toLocalFile(), target, limit] {
            QFile file(path);
            ImageResult result;
            if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
                result.error = unreadableImage;
            else
                result = decode(file.readAll(), target);
            QMetaObject::invokeMethod(
                this, [this, key, result] { finishJob(key, result); }, Qt::QueuedConnection);
        });
        return;
    }
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        // Fails a turn later, so the callback does not run inside load().
        QTimer::singleShot(0, this, [this, key] { finishJob(key, ImageResult{{}, loadFailed}); });
        return;
    }
    // At most one download per address: a later job for it joins the one
    // in flight.
    if (const auto inFlight = m_downloads.find(address); inFlight != m_downloads.end()) {
        inFlight->jobs.append(key);
        return;
    }
    // The entry must exist before startDownload, which finds its address through the entry's jobs
    // and then fills in the reply.
    m_downloads.insert(address, Download{nullptr, {key}});
    startDownload(address);
}

void ImageLoader::startDownload(const QString &address)
{
    const auto download = m_downloads.find(address);
    if (download == m_downloads.end())
        return;
    // The jobs of one download may differ in size and token; the first one still present supplies
    // the full address to request.
    std::optional<QUrl> url;
    for (const QString &jobKeyValue : std::as_const(download->jobs)) {
        if (const auto job = m_jobs.constFind(jobKeyValue); job != m_jobs.constEnd()) {
            url = job->url;
            break;
        }
    }
    if (!url) {
        m_downloads.erase(download);
        return;
    }
    // The sidecar's picture addresses carry its token: the guarded path asks
    // the listener guard for every hop (a refused one fails a turn later).
    QNetworkRequest request(*url);
    QNetworkReply *reply = nuvraChatSendGuarded(*m_network, {.request = request, .followRedirects = true});
    download->reply = reply;
    // Qt reads a reply into its own buffer as fast as the peer sends; a
    // chunked reply announces no length. So the buffer is bounded and the
    // bytes are taken out as they come: the limit counts every byte.
    reply->setReadBufferSize(kDownloadReadBuffer);
    struct Received {
        QByteArray bytes;
        bool tooLarge = false;
        bool stalled = false;
    };
    const auto received = std::make_shared<Received>();
    const qint64 limit = m_settings.maxDownloadBytes;
    // Too little over transferTimeoutMs ends it: silence, or a byte now
    // and then.
    auto *stall = new TransferStallWatch(
        std::chrono::milliseconds(m_settings.transferTimeoutMs),
        [reply, received] {
            // Set before abort(), since the finished handler may run inside that call and reads
            // this flag to pick its message.
            received->stalled = true;
            reply->abort();
        },
        reply);
    const auto takeBytes = [reply, received, limit, stall] {
        // Aborting closes the reply, and the finished handler calls this once more; both checks
        // keep that call from reading again.
        if (received->tooLarge || !reply->isOpen())
            return;
        received->bytes += reply->readAll();
        stall->progressed(received->bytes.size());
        // A picture of exactly the limit still passes; one byte more ends the transfer.
        if (received->bytes.size() <= limit)
            return;
        received->tooLarge = true;
        received->bytes.clear();
        reply->abort();
    };
    connect(reply, &QNetworkReply::readyRead, reply, takeBytes);
    // Ends an oversized download as soon as its length is announced; an unknown length is reported
    // as -1 and never trips this.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, received, limit](qint64, qint64 total) {
        if (total > limit && !received->tooLarge) {
            received->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, address, reply, received, takeBytes, stall] {
        reply->deleteLater();
        // Takes the bytes that arrived after the last readyRead; without them the picture could be
        // cut short.
        takeBytes();
        stall->stop();
        const auto found = m_downloads.find(address);
        // The request may have been cancelled, and a newer download may already hold the same
        // address; its entry must not be touched.
        if (found == m_downloads.end() || found->reply != reply)
            return;
        const QList<QString> jobs = found->jobs;
        // Erased before any callback runs, so a callback that asks for this address again starts a
        // new download and does not join the finished one.
        m_downloads.erase(found);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (received->tooLarge || reply->error() != QNetworkReply::NoError || status >= 400) {
            // Both flags are checked before failureText, which would see only the abort they
            // caused and report a cancellation.
            const QString failure = received->tooLarge  ? QStringLiteral("The picture is too large to load")
                                    : received->stalled ? loadFailed + QStringLiteral(" (timed out)")
                                                        : failureText(reply);
            for (const QString &jobKeyValue : jobs)
                finishJob(jobKeyValue, ImageResult{{}, failure});
            return;
        }
        const QByteArray bytes = std::move(received->bytes);
        for (const QString &jobKeyValue : jobs)
            decodeBytes(jobKeyValue, bytes);
    });
}

// The jobs of a download share the same bytes without a deep copy, and each decodes them to its
// own target size.
void ImageLoader::decodeBytes(const QString &key, QByteArray bytes)
{
    const auto job = m_jobs.find(key);
    if (job == m_jobs.end())
        return;
    job->decoding = true;
    m_pool->start([this, key, target = job->target, bytes = std::move(bytes)] {
        const ImageResult result = decode(bytes, target);
        QMetaObject::invokeMethod(
            this, [this, key, result] { finishJob(key, result); }, Qt::QueuedConnection);
    });
}

void ImageLoader::finishJob(const QString &key, const ImageResult &result)
{
    const auto found = m_jobs.find(key);
    if (found == m_jobs.end())
        return;
    if (result.ok() && found->keep) {
        // The cost is in bytes, the unit of the cache's limit: 200 by 100 pixels at 4 bytes each
        // cost 80000. A picture larger than the whole cache is delivered but not stored.
        const qint64 cost = result.image.sizeInBytes();
        if (cost <= m_memory.maxCost())
            m_memory.insert(key, new QImage(result.image), cost);
    }
    // The waiters are moved out and the job erased before the callbacks, which may call load() for
    // the same key and change the table.
    const QList<Waiter> waiters = std::move(found->waiters);
    m_jobs.erase(found);
    for (const Waiter &waiter : waiters) {
        // A callback may cancel a later waiter of this same job.
        if (m_waiterJobs.remove(waiter.id))
            waiter.done(result);
    }
}

} // namespace nuvra_chat
