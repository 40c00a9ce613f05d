#include "nuvra_chat_media_stream.h"

#include "core/nuvra_chat_log.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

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

QString statusFailure(int status)
{
    return QStringLiteral("HTTP ") + QString::number(status);
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

} // namespace

namespace detail
{

// The file of a download; closed by whoever lets go of it last. Emptying or
// closing a file of hundreds of megabytes frees as many pages, which takes
// the kernel a while: that is done on the pool's threads, never on the GUI
// thread.
struct SpoolFile {
    explicit SpoolFile(int fd) : fd(fd) {}
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;
    ~SpoolFile() { ::close(fd); }
    const int fd;
};

} // namespace detail

MediaStream::MediaStream(const QUrl &url, qint64 limit, OverLimit overLimit, QMap<QByteArray, QByteArray> headers,
                         QObject *parent)
    : QIODevice(parent), m_limit(limit), m_overLimit(overLimit)
{
    // Unbuffered: every read comes to readData, on whichever thread reads.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_stall = new QTimer(this);
    m_stall->setSingleShot(true);
    m_stall->setInterval(media_files::stallTimeout());
    connect(m_stall, &QTimer::timeout, this, [this] { finish(media_files::stalledText(), true); });
    try {
        m_file = std::make_shared<detail::SpoolFile>(media_files::openSpoolFile());
        m_fd = m_file->fd;
    } catch (const std::exception &error) {
        // Told a turn later, once the caller listens.
        QTimer::singleShot(0, this, [this, text = QString::fromUtf8(error.what())] { finish(text, true); });
        return;
    }
    // Video and document addresses carry the token: the guarded path asks
    // the listener guard for every hop.
    QNetworkReply *reply = media_files::sendMediaRequest(url, headers);
    m_reply = reply;
    reply->setReadBufferSize(kStreamReadBuffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, &MediaStream::onHead);
    connect(reply, &QNetworkReply::readyRead, this, &MediaStream::take);
    connect(reply, &QNetworkReply::finished, this, &MediaStream::onFinished);
    // Until the head comes, and again after every byte.
    m_stall->start();
}

MediaStream::~MediaStream()
{
    abort();
    std::unique_lock lock(m_mutex);
    m_shutOut = true;
    m_arrived.notify_all();
    // No reader may be left in the file or on the condition when they go.
    m_arrived.wait(lock, [this] { return m_reading == 0 && m_waiting == 0; });
    if (m_file)
        QThreadPool::globalInstance()->start([file = std::move(m_file)] {});
}

void MediaStream::onHead()
{
    QNetworkReply *reply = m_reply.data();
    if (!reply)
        return;
    m_stall->start();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_reason = reason.isValid() ? reason.toString() : QString();
    }
    if (status != 0 && !isSuccess(status)) {
        finish(statusFailure(status), true);
        return;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A compressed body is longer than announced once Qt unpacked it: its
    // end is where the download ends.
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!length.isValid() || (!encoding.isEmpty() && encoding != "identity"))
        return;
    const qint64 announced = length.toLongLong();
    {
        std::lock_guard lock(m_mutex);
        m_announced = announced;
    }
    if (m_overLimit == OverLimit::fail && announced > m_limit)
        finish(media_files::tooLargeText(), true);
}

void MediaStream::take()
{
    if (!m_reply || !m_reply->isOpen())
        return;
    m_stall->start();
    // Through one slice of memory, made once: a fresh buffer per arrival
    // would be fresh pages (a fault each) for every megabyte of a video.
    if (m_slice.isEmpty())
        m_slice.resize(kSliceBytes);
    bool kept = false;
    for (;;) {
        const qint64 count = m_reply->read(m_slice.data(), m_slice.size());
        if (count <= 0)
            break;
        if (!keep(m_slice.constData(), count))
            return;
        kept = true;
    }
    if (kept)
        announceProgress();
}

bool MediaStream::keep(const char *bytes, qint64 size)
{
    qint64 at = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_done)
            return false;
        at = m_received;
    }
    const bool over = size > m_limit - at;
    if (over && m_overLimit == OverLimit::fail) {
        finish(media_files::tooLargeText(), true);
        return false;
    }
    const qint64 count = over ? m_limit - at : size;
    // Only this thread writes; readers read below m_received alone.
    for (qint64 written = 0; written < count;) {
        const ssize_t n = ::pwrite(m_fd, bytes + written, size_t(count - written), at + written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            finish(QStringLiteral("Could not keep the download: ") + QString::fromLocal8Bit(std::strerror(errno)),
                   true);
            return false;
        }
        written += n;
    }
    {
        std::lock_guard lock(m_mutex);
        m_received = at + count;
    }
    m_arrived.notify_all();
    if (over) {
        finish(QString(), true);
        return false;
    }
    return true;
}

void MediaStream::announceProgress()
{
    // A fast download brings many slices per turn of the event loop; those
    // who follow it hear of them once.
    if (std::exchange(m_progressPosted, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_progressPosted = false;
            emit progressed();
        },
        Qt::QueuedConnection);
}

void MediaStream::onFinished()
{
    QNetworkReply *reply = m_reply.data();
    if (!reply)
        return;
    take();
    if (!m_reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError && status == 0)
        finish(redactUrl(reply->errorString()), true);
    else if (!isSuccess(status))
        finish(statusFailure(status), true);
    else if (reply->error() != QNetworkReply::NoError)
        finish(redactUrl(reply->errorString()), true);
    else
        finish(QString(), true);
}

void MediaStream::finish(const QString &failure, bool announce)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_done)
            return;
        m_done = true;
        m_failure = failure;
        // A failed download holds nothing a reader may still read.
        if (!failure.isEmpty())
            dropBytesLocked();
    }
    m_arrived.notify_all();
    m_stall->stop();
    if (QNetworkReply *reply = m_reply.data()) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
    if (announce)
        emit ended();
}

void MediaStream::dropBytesLocked()
{
    m_dropped = true;
    // The stream may live on a while (its page shows the failure); the
    // file's memory goes now.
    if (m_file)
        QThreadPool::globalInstance()->start([file = m_file] {
            if (::ftruncate(file->fd, 0) != 0)
                qCWarning(logShell) << "could not empty a download's file";
        });
}

void MediaStream::abort()
{
    finish(QString(), false);
    {
        std::lock_guard lock(m_mutex);
        if (!m_dropped)
            dropBytesLocked();
    }
    m_arrived.notify_all();
}

qint64 MediaStream::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

qint64 MediaStream::bytesInMemory() const
{
    return m_reply ? m_reply->bytesAvailable() : 0;
}

qint64 MediaStream::announcedBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_announced;
}

bool MediaStream::isDone() const
{
    std::lock_guard lock(m_mutex);
    return m_done;
}

QString MediaStream::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

int MediaStream::httpStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

QString MediaStream::reasonPhrase() const
{
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void MediaStream::setReadersShutOut(bool shutOut)
{
    {
        std::lock_guard lock(m_mutex);
        m_shutOut = shutOut;
    }
    m_arrived.notify_all();
}

int MediaStream::waitingReaders() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

qint64 MediaStream::sizeLocked() const
{
    if (m_done || m_announced < 0)
        return m_received;
    return std::min(m_announced, m_limit);
}

qint64 MediaStream::size() const
{
    std::lock_guard lock(m_mutex);
    return sizeLocked();
}

bool MediaStream::atEnd() const
{
    std::lock_guard lock(m_mutex);
    return pos() >= sizeLocked() && (m_done || m_announced >= 0);
}

qint64 MediaStream::bytesAvailable() const
{
    std::lock_guard lock(m_mutex);
    return std::max<qint64>(0, m_received - pos());
}

qint64 MediaStream::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    // The stream's thread receives the download: waiting there would wait
    // for ever.
    const bool mayWait = QThread::currentThread() != thread();
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_shutOut || m_dropped)
            return -1;
        if (at < m_received) {
            const qint64 count = std::min(maxSize, m_received - at);
            ++m_reading;
            lock.unlock();
            ssize_t n = 0;
            do {
                n = ::pread(m_fd, data, size_t(count), at);
            } while (n < 0 && errno == EINTR);
            lock.lock();
            --m_reading;
            if (m_shutOut)
                m_arrived.notify_all();
            return n > 0 ? qint64(n) : -1;
        }
        if (m_done || (m_announced >= 0 && at >= std::min(m_announced, m_limit)) || !mayWait)
            return -1;
        ++m_waiting;
        m_arrived.wait(lock);
        --m_waiting;
        if (m_shutOut)
            m_arrived.notify_all();
    }
}

} // namespace nuvra_chat
