#pragma once

#include <QCache>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QThreadPool;

namespace nuvra_chat
{

// What a load produced: the image, or a failure text that never names the
// address.
struct ImageResult {
    QImage image;
    QString error;
    bool ok() const { return !image.isNull(); }
};

class ImageLoader;

// A pending load's claim on its callback. Dropping it (or cancel()) means
// the callback never runs; a download nobody waits for any more is aborted.
class ImageTicket
{
public:
    ImageTicket() = default;
    ImageTicket(ImageTicket &&other) noexcept;
    ImageTicket &operator=(ImageTicket &&other) noexcept;
    ImageTicket(const ImageTicket &) = delete;
    ImageTicket &operator=(const ImageTicket &) = delete;
    ~ImageTicket();

    void cancel();
    bool isActive() const { return m_loader && m_id != 0; }

private:
    friend class ImageLoader;
    ImageTicket(ImageLoader *loader, quint64 id) : m_loader(loader), m_id(id) {}
    QPointer<ImageLoader> m_loader;
    quint64 m_id = 0;
};

// The one image loader of the app: downloads with one network manager,
// decodes off the GUI thread straight to the size asked for and keeps
// decoded images in a memory cache bounded in bytes. Nothing goes to disk:
// the pictures are the user's messages, which the app keeps only
// encrypted, and the sidecar on the same machine serves them again. It
// logs no address: media addresses carry the sidecar's token.
class ImageLoader : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        qint64 memoryBytes = 96LL * 1024 * 1024;
        // Where earlier versions kept downloaded pictures in the clear; the
        // loader empties it when it is made. Empty: oldDiskCacheFolder().
        QString diskFolder{};
        qint64 maxDownloadBytes = 64LL * 1024 * 1024;
        // How long a download may bring less than
        // TransferStallWatch::minBytes before it fails as timed out.
        int transferTimeoutMs = 30000;
    };
    using Callback = std::function<void(const ImageResult &)>;
    // Whether a decoded image joins the memory cache. A picture shown large
    // and alone (the viewer's) is `Transient`: its view holds it while it
    // shows, and it is gone from memory once the view moves on, instead of
    // pushing the many small bubble and avatar pictures out of the cache.
    // An image in memory already is served either way; a load that shares
    // its decoding with a `Kept` one is kept.
    enum class Retention { Kept, Transient };

    static ImageLoader &shared();
    explicit ImageLoader(Settings settings, QObject *parent = nullptr);
    ~ImageLoader() override;

    // Loads `url` (http, https or a local file) decoded to cover
    // `targetSize` in device pixels, keeping its aspect ratio and never
    // enlarging it (an empty size: the full image). The callback runs later
    // on this thread, also for an image already in memory.
    ImageTicket load(const QUrl &url, const QSize &targetSize, Callback done, Retention retention = Retention::Kept);
    // The same as a coroutine; a failure throws with the failure text.
    QCoro::Task<QImage> fetch(const QUrl &url, const QSize &targetSize, Retention retention = Retention::Kept);
    // The image at once when it is in memory (for painting without a wait).
    std::optional<QImage> cached(const QUrl &url, const QSize &targetSize) const;

    // Bytes of decoded images held in memory.
    qint64 memoryBytes() const { return m_memory.totalCost(); }
    int pendingLoads() const { return static_cast<int>(m_jobs.size()); }
    int pendingDownloads() const { return static_cast<int>(m_downloads.size()); }
    void clearMemory() { m_memory.clear(); }

    // The cache key of an address: the sidecar's token parameter is left
    // out, so a new token (every app start) still finds the cached file.
    static QString addressKey(const QUrl &url);
    // The scale that makes `source` cover `target` (at most 1).
    static QSize decodeSize(const QSize &source, const QSize &target);

    // "images" in the app's cache folder, where earlier versions kept
    // downloaded pictures unencrypted.
    static QString oldDiskCacheFolder();
    // Removes those pictures (the folder's "*.img" files, never through a
    // link) and the folder when nothing else is in it; answers how many
    // files went. Blocking: call it off the GUI thread.
    static int removeOldDiskCache(const QString &folder = {});

private:
    friend class ImageTicket;
    struct Waiter {
        quint64 id;
        Callback done;
    };
    struct Job {
        QUrl url;
        QSize target;
        QString addressKey;
        QList<Waiter> waiters;
        bool decoding = false;
        bool keep = false;
    };
    struct Download {
        QPointer<QNetworkReply> reply;
        QList<QString> jobs;
    };

    void cancelWaiter(quint64 id);
    void startJob(const QString &key);
    void startDownload(const QString &address);
    void decodeBytes(const QString &key, QByteArray bytes);
    void finishJob(const QString &key, const ImageResult &result);

    Settings m_settings;
    QNetworkAccessManager *m_network = nullptr;
    std::unique_ptr<QThreadPool> m_pool;
    QCache<QString, QImage> m_memory;
    QHash<QString, Job> m_jobs;
    QHash<QString, Download> m_downloads;
    QHash<quint64, QString> m_waiterJobs;
    quint64 m_nextWaiter = 1;
};

} // namespace nuvra_chat
