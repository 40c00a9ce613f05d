#include "nuvra_chat_media_stream.h"

#include "core/nuvra_chat_log.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace nuvra_chat
{

namespace
{

// What Qt may read of the download ahead of the stream taking it out, so
// that the limit counts every byte whatever length was announced.
constexpr qint64 kStreamReadBuffer = 1024 * 1024;

QString statusFailure(int status)
{
    return QStringLiteral("HTTP ") + QString::number(status);
}

} // namespace

MediaStream::MediaStream(const QUrl &url, qint64 limit, OverLimit overLimit, QObject *parent)
    : QIODevice(parent), m_limit(limit), m_overLimit(overLimit)
{
    // Unbuffered: every read comes to readData, on whichever thread reads.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Video addresses carry the token: the guarded path asks the listener
    // guard for every hop.
    QNetworkReply *reply = media_files::sendMediaRequest(url);
    m_reply = reply;
    reply->setReadBufferSize(kStreamReadBuffer);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // Redirects were followed: this is the file's own head.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && status != 200) {
            finish(statusFailure(status), true);
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A compressed body is longer than announced once Qt unpacked it:
        // its end is where the download ends.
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
    });
    connect(reply, &QNetworkReply::readyRead, this, &MediaStream::take);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        take();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError && status == 0)
            finish(redactUrl(reply->errorString()), true);
        else if (status != 200)
            finish(statusFailure(status), true);
        else if (reply->error() != QNetworkReply::NoError)
            finish(redactUrl(reply->errorString()), true);
        else
            finish(QString(), true);
    });
}

MediaStream::~MediaStream()
{
    abort();
}

void MediaStream::take()
{
    if (!m_reply || !m_reply->isOpen())
        return;
    const QByteArray chunk = m_reply->readAll();
    if (chunk.isEmpty())
        return;
    bool over = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_done)
            return;
        const qint64 room = m_limit - m_bytes.size();
        if (chunk.size() > room) {
            over = true;
            if (m_overLimit == OverLimit::cut)
                m_bytes.append(chunk.left(room));
        } else {
            m_bytes.append(chunk);
        }
    }
    m_arrived.notify_all();
    if (over) {
        finish(m_overLimit == OverLimit::cut ? QString() : media_files::tooLargeText(), true);
        return;
    }
    emit progressed();
}

void MediaStream::finish(const QString &failure, bool announce)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_done)
            return;
        m_done = true;
        m_failure = failure;
        // A failed download holds nothing a player may still read.
        if (!failure.isEmpty())
            m_bytes.clear();
    }
    m_arrived.notify_all();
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

void MediaStream::abort()
{
    finish(QString(), false);
}

qint64 MediaStream::received() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes.size();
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

bool MediaStream::starved() const
{
    std::lock_guard lock(m_mutex);
    return m_starved;
}

void MediaStream::clearStarved()
{
    std::lock_guard lock(m_mutex);
    m_starved = false;
}

qint64 MediaStream::sizeLocked() const
{
    if (m_done || m_announced < 0)
        return m_bytes.size();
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
    return std::max<qint64>(0, m_bytes.size() - pos());
}

qint64 MediaStream::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    const bool guiThread = QThread::currentThread() == thread();
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_shutOut)
            return -1;
        if (at < m_bytes.size()) {
            const qint64 count = std::min(maxSize, m_bytes.size() - at);
            std::memcpy(data, m_bytes.constData() + at, size_t(count));
            return count;
        }
        if (m_done || (m_announced >= 0 && at >= std::min(m_announced, m_limit)))
            return -1;
        // The GUI thread feeds the download: waiting here would wait for ever.
        if (guiThread) {
            m_starved = true;
            return -1;
        }
        ++m_waiting;
        m_arrived.wait(lock);
        --m_waiting;
    }
}

} // namespace nuvra_chat
