#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class QNetworkReply;

namespace nuvra_chat
{

class TransferStallWatch;

namespace detail
{

// What a MediaStream (on the GUI thread), its download (on the downloads
// thread) and its readers (on players' threads) share, guarded by `mutex`.
struct MediaStreamState {
    MediaStreamState(qint64 limit, MediaStream::OverLimit overLimit) : limit(limit), overLimit(overLimit) {}

    // Ends the download, once: the first caller's reason counts and the
    // call answers true. A failure drops the bytes; waiting readers wake.
    bool finish(const QString &why);
    // Lets go of the file; it closes off the GUI thread once the last
    // reader is out of it. Under `mutex`.
    void dropLocked();

    const qint64 limit;
    const MediaStream::OverLimit overLimit;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    // The file; none once dropped (or when none could be made). Readers
    // hold a copy while they read.
    std::shared_ptr<MediaSpool> spool;
    // Bytes in the file, all readable.
    qint64 received = 0;
    qint64 announced = -1;
    int status = 0;
    QString reason;
    bool done = false;
    bool shutOut = false;
    bool dropped = false;
    int waiting = 0;
    QString failure;
    // Bytes waiting in the reply's buffer.
    std::atomic<qint64> inMemory{0};
    // A progress report is on its way to the GUI thread.
    std::atomic<bool> progressPosted{false};
};

// The download of a MediaStream, on mediaDownloadsThread(): the reply, the
// stall watch and the writes to the file. What it tells the stream goes
// through its signals, queued to the stream's thread.
class MediaDownload : public QObject
{
    Q_OBJECT
public:
    struct Texts {
        QString tooLarge;
        QString stalled;
    };

    MediaDownload(std::shared_ptr<MediaStreamState> state, QUrl url, QMap<QByteArray, QByteArray> headers,
                  std::chrono::milliseconds stallWindow, Texts texts);
    ~MediaDownload() override;

    // These run on the downloads thread.
    void start();
    // The stream ended it: the reply goes.
    void stop();

signals:
    void progressed();
    void ended();

private:
    void onHead();
    void take();
    void onFinished();
    bool keep(char *bytes, qint64 size);
    // Fails the download when its disk has less than `remaining` bytes and
    // the reserve free.
    bool hasSpaceFor(qint64 remaining);
    qint64 remainingBytes() const;
    void finish(const QString &failure);
    void dropReply();

    const std::shared_ptr<MediaStreamState> m_state;
    // The file this download writes; the state's own may be dropped first.
    std::shared_ptr<MediaSpool> m_spool;
    const QUrl m_url;
    const QMap<QByteArray, QByteArray> m_headers;
    const std::chrono::milliseconds m_stallWindow;
    const Texts m_texts;
    QPointer<QNetworkReply> m_reply;
    TransferStallWatch *m_stall = nullptr;
    QByteArray m_slice;
    qint64 m_spaceLookedAt = 0;
};

} // namespace detail
} // namespace nuvra_chat
