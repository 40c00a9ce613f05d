#include "nuvra_chat_media_stream.h"

#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_transfer_stall.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_spool.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream_p.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player_p.h"
#include "theme/nuvra_chat_app_singleton.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nuvra_chat
{

namespace
{

// What Qt may read of the download ahead of the stream taking it out, so
// that the limit counts every byte whatever length was announced, and so
// that no more than this waits in memory.
constexpr qint64 kStreamReadBuffer = 1024 * 1024;
// What one read takes out of the reply on its way to the file.
constexpr qsizetype kSliceBytes = 256 * 1024;
// How often a growing download looks at the free space of its disk.
constexpr qint64 kSpaceLookStep = 16 * 1024 * 1024;

QString statusFailure(int status)
{
    return QStringLiteral("HTTP ") + QString::number(status);
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

class MediaDownloadsThread : public detail::MediaWorkerThread
{
public:
    // Downloads still running are let go as the thread ends.
    MediaDownloadsThread()
        : MediaWorkerThread(QStringLiteral("media downloads"), "the media downloads did not end at exit")
    {
    }
};

// The network manager of the calling thread (the downloads thread), made
// there on first use and deleted as the thread ends (its replies with it).
QNetworkAccessManager &downloadsNetwork()
{
    static thread_local QNetworkAccessManager *network = nullptr;
    if (!network) {
        network = new QNetworkAccessManager();
        QObject::connect(
            QThread::currentThread(), &QThread::finished, network,
            [] {
                delete network;
                network = nullptr;
            },
            Qt::DirectConnection);
    }
    return *network;
}

} // namespace

QThread *mediaDownloadsThread()
{
    return applicationSingleton<MediaDownloadsThread>([] { return new MediaDownloadsThread(); }).thread();
}

MediaStreamBytes::MediaStreamBytes(std::shared_ptr<const MediaSpool> spool, qint64 size)
    : m_spool(std::move(spool)), m_size(size)
{
}

qint64 MediaStreamBytes::read(qint64 offset, char *into, qint64 size) const
{
    if (!m_spool || offset < 0)
        return -1;
    const qint64 count = std::min(size, m_size - offset);
    if (count <= 0)
        return 0;
    return m_spool->read(offset, into, count);
}

namespace detail
{

bool MediaStreamState::finish(const QString &why)
{
    {
        const std::lock_guard lock(mutex);
        if (done)
            return false;
        done = true;
        failure = why;
        // A failed download holds nothing a reader may still read.
        if (!why.isEmpty())
            dropLocked();
    }
    arrived.notify_all();
    return true;
}

void MediaStreamState::dropLocked()
{
    dropped = true;
    // The stream may live on a while (its page shows the failure); the
    // file goes now, closed on the pool's thread.
    if (spool)
        QThreadPool::globalInstance()->start([file = std::move(spool)]() mutable { file.reset(); });
}

MediaDownload::MediaDownload(std::shared_ptr<MediaStreamState> state, QUrl url, QMap<QByteArray, QByteArray> headers,
                             std::chrono::milliseconds stallWindow, Texts texts)
    : m_state(std::move(state)), m_spool(m_state->spool), m_url(std::move(url)), m_headers(std::move(headers)),
      m_stallWindow(stallWindow), m_texts(std::move(texts))
{
}

MediaDownload::~MediaDownload()
{
    dropReply();
}

void MediaDownload::start()
{
    m_stall = new TransferStallWatch(
        m_stallWindow, [this] { finish(m_texts.stalled); }, this);
    // The free space is first looked at once the length is known: a figure
    // asked for before it would be only part of what the file needs.
    {
        const std::lock_guard lock(m_state->mutex);
        if (m_state->done)
            return;
    }
    // Video and document addresses carry the token: the guarded path asks
    // the listener guard for every hop.
    QNetworkReply *reply = media_files::sendMediaRequest(downloadsNetwork(), m_url, m_headers);
    m_reply = reply;
    reply->setReadBufferSize(kStreamReadBuffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, &MediaDownload::onHead);
    connect(reply, &QNetworkReply::readyRead, this, &MediaDownload::take);
    connect(reply, &QNetworkReply::finished, this, &MediaDownload::onFinished);
}

void MediaDownload::stop()
{
    if (m_stall)
        m_stall->stop();
    dropReply();
    m_spool.reset();
}

void MediaDownload::onHead()
{
    QNetworkReply *reply = m_reply.data();
    if (!reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->status = status;
        m_state->reason = reason.isValid() ? reason.toString() : QString();
    }
    if (status != 0 && !isSuccess(status)) {
        finish(statusFailure(status));
        return;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A compressed body is longer than announced once Qt unpacked it: its
    // end is where the download ends.
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!length.isValid() || (!encoding.isEmpty() && encoding != "identity")) {
        // Without a length only the reserve can be asked for, now and as
        // the file grows.
        hasSpaceFor(0);
        return;
    }
    const qint64 announced = length.toLongLong();
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->announced = announced;
    }
    if (m_state->overLimit == MediaStream::OverLimit::fail && announced > m_state->limit) {
        finish(m_texts.tooLarge);
        return;
    }
    // The whole length and the reserve must fit before it starts to come:
    // one figure says all there is to free.
    hasSpaceFor(remainingBytes());
}

void MediaDownload::take()
{
    if (!m_reply || !m_reply->isOpen())
        return;
    m_state->inMemory = m_reply->bytesAvailable();
    // Through one slice of memory, made once: a fresh buffer per arrival
    // would be fresh pages (a fault each) for every megabyte of a video.
    if (m_slice.isEmpty())
        m_slice.resize(kSliceBytes);
    bool kept = false;
    for (;;) {
        const qint64 count = m_reply->read(m_slice.data(), m_slice.size());
        if (count <= 0)
            break;
        if (!keep(m_slice.data(), count))
            return;
        kept = true;
    }
    m_state->inMemory = m_reply->bytesAvailable();
    if (!kept)
        return;
    // Those who follow the stream hear of many slices once per turn of
    // their event loop.
    if (!m_state->progressPosted.exchange(true))
        emit progressed();
}

bool MediaDownload::keep(char *bytes, qint64 size)
{
    qint64 at = 0;
    {
        const std::lock_guard lock(m_state->mutex);
        if (m_state->done)
            return false;
        at = m_state->received;
    }
    const bool over = size > m_state->limit - at;
    if (over && m_state->overLimit == MediaStream::OverLimit::fail) {
        finish(m_texts.tooLarge);
        return false;
    }
    const qint64 count = over ? m_state->limit - at : size;
    // Only this thread writes; readers read below `received` alone.
    if (const int error = count > 0 ? m_spool->write(at, bytes, count) : 0) {
        const qint64 remaining = std::max(count, remainingBytes());
        if (error != ENOSPC && error != EDQUOT)
            finish(QStringLiteral("Could not keep the download: ") + QString::fromLocal8Bit(std::strerror(error)));
        else if (hasSpaceFor(remaining)) {
            const media_files::DiskSpace disk = m_spool->diskSpace();
            finish(
                media_files::noRoomText(at + remaining, media_files::spoolReserveBytes(disk.size) + remaining, disk));
        }
        return false;
    }
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->received = at + count;
    }
    m_state->arrived.notify_all();
    m_stall->progressed(at + count);
    if (over) {
        finish(QString());
        return false;
    }
    // Other programs fill the disk too: what is left is looked at again
    // as the file grows.
    if (at + count - m_spaceLookedAt >= kSpaceLookStep) {
        m_spaceLookedAt = at + count;
        return hasSpaceFor(remainingBytes());
    }
    return true;
}

qint64 MediaDownload::remainingBytes() const
{
    const std::lock_guard lock(m_state->mutex);
    if (m_state->announced < 0)
        return 0;
    return std::max<qint64>(0, std::min(m_state->announced, m_state->limit) - m_state->received);
}

bool MediaDownload::hasSpaceFor(qint64 remaining)
{
    if (!m_spool)
        return false;
    const media_files::DiskSpace disk = m_spool->diskSpace();
    const qint64 shortfall = media_files::spoolReserveBytes(disk.size) + remaining - disk.free;
    if (shortfall <= 0)
        return true;
    qint64 received = 0;
    {
        const std::lock_guard lock(m_state->mutex);
        received = m_state->received;
    }
    finish(media_files::noRoomText(received + remaining, shortfall, disk));
    return false;
}

void MediaDownload::onFinished()
{
    QNetworkReply *reply = m_reply.data();
    if (!reply)
        return;
    take();
    if (!m_reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError && status == 0)
        finish(redactUrl(reply->errorString()));
    else if (!isSuccess(status))
        finish(statusFailure(status));
    else if (reply->error() != QNetworkReply::NoError)
        finish(redactUrl(reply->errorString()));
    else
        finish(QString());
}

void MediaDownload::finish(const QString &failure)
{
    const bool endedHere = m_state->finish(failure);
    stop();
    if (endedHere)
        emit ended();
}

void MediaDownload::dropReply()
{
    if (QNetworkReply *reply = m_reply.data()) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
    m_state->inMemory = 0;
}

} // namespace detail

MediaStream::MediaStream(const QUrl &url, qint64 limit, OverLimit overLimit, QMap<QByteArray, QByteArray> headers,
                         QObject *parent)
    : QIODevice(parent), m_state(std::make_shared<detail::MediaStreamState>(limit, overLimit))
{
    // Unbuffered: every read comes to readData, on whichever thread reads.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    try {
        m_state->spool = std::make_shared<MediaSpool>();
    } catch (const std::exception &error) {
        m_state->finish(QString::fromUtf8(error.what()));
        // Told a turn later, once the caller listens.
        QTimer::singleShot(0, this, &MediaStream::ended);
        return;
    }
    m_download = new detail::MediaDownload(m_state, url, std::move(headers), media_files::stallTimeout(),
                                           {media_files::tooLargeText(), media_files::stalledText()});
    m_download->moveToThread(mediaDownloadsThread());
    connect(m_download, &detail::MediaDownload::progressed, this, &MediaStream::onProgress, Qt::QueuedConnection);
    connect(m_download, &detail::MediaDownload::ended, this, &MediaStream::ended, Qt::QueuedConnection);
    QMetaObject::invokeMethod(m_download, &detail::MediaDownload::start, Qt::QueuedConnection);
}

MediaStream::~MediaStream()
{
    abort();
    if (m_download) {
        disconnect(m_download, nullptr, this, nullptr);
        m_download->deleteLater();
    }
    std::unique_lock lock(m_state->mutex);
    m_state->shutOut = true;
    m_state->arrived.notify_all();
    // No reader may be left on the condition when the stream goes.
    m_state->arrived.wait(lock, [this] { return m_state->waiting == 0; });
}

void MediaStream::onProgress()
{
    m_state->progressPosted = false;
    emit progressed();
}

void MediaStream::abort()
{
    m_state->finish(QString());
    {
        const std::lock_guard lock(m_state->mutex);
        if (!m_state->dropped)
            m_state->dropLocked();
    }
    m_state->arrived.notify_all();
    if (m_download)
        QMetaObject::invokeMethod(m_download, &detail::MediaDownload::stop, Qt::QueuedConnection);
}

qint64 MediaStream::received() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

qint64 MediaStream::bytesInMemory() const
{
    return m_state->inMemory;
}

qint64 MediaStream::announcedBytes() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->announced;
}

bool MediaStream::isDone() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->done;
}

QString MediaStream::failure() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->failure;
}

int MediaStream::httpStatus() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

QString MediaStream::reasonPhrase() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->reason;
}

MediaStreamBytes MediaStream::bytes() const
{
    const std::lock_guard lock(m_state->mutex);
    if (!m_state->done || !m_state->failure.isEmpty() || !m_state->spool)
        return {};
    return MediaStreamBytes(m_state->spool, m_state->received);
}

void MediaStream::setReadersShutOut(bool shutOut)
{
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->shutOut = shutOut;
    }
    m_state->arrived.notify_all();
}

int MediaStream::waitingReaders() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->waiting;
}

qint64 MediaStream::size() const
{
    const std::lock_guard lock(m_state->mutex);
    if (m_state->done || m_state->announced < 0)
        return m_state->received;
    return std::min(m_state->announced, m_state->limit);
}

bool MediaStream::atEnd() const
{
    const qint64 length = size();
    const std::lock_guard lock(m_state->mutex);
    return pos() >= length && (m_state->done || m_state->announced >= 0);
}

qint64 MediaStream::bytesAvailable() const
{
    const std::lock_guard lock(m_state->mutex);
    return std::max<qint64>(0, m_state->received - pos());
}

qint64 MediaStream::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    // On the stream's own thread (the GUI's) a wait would freeze the window.
    const bool mayWait = QThread::currentThread() != thread();
    detail::MediaStreamState &state = *m_state;
    std::unique_lock lock(state.mutex);
    for (;;) {
        if (state.shutOut || state.dropped)
            return -1;
        if (at < state.received) {
            const qint64 count = std::min(maxSize, state.received - at);
            // The file stays open while this read is in it, dropped or not.
            const std::shared_ptr<const MediaSpool> spool = state.spool;
            lock.unlock();
            return spool ? spool->read(at, data, count) : -1;
        }
        if (state.done || (state.announced >= 0 && at >= std::min(state.announced, state.limit)) || !mayWait)
            return -1;
        ++state.waiting;
        state.arrived.wait(lock);
        --state.waiting;
        if (state.shutOut)
            state.arrived.notify_all();
    }
}

bool canStartPlayer(const MediaStream &stream)
{
    if (!stream.failure().isEmpty())
        return false;
    const qint64 announced = stream.announcedBytes();
    return stream.isDone() ||
           (announced > 0 && stream.received() >= std::min(announced, media_files::streamStartBytes()));
}

QString receivedText(const MediaStream &stream)
{
    const qint64 announced = stream.announcedBytes();
    QString text = formatBytes(stream.received());
    if (announced > 0)
        text += QStringLiteral(" of ") + formatBytes(announced);
    return text;
}

} // namespace nuvra_chat
