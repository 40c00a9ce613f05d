#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <memory>
#include <mutex>

class QNetworkReply;
class QTimer;

namespace nuvra_chat
{

namespace detail
{
struct SpoolFile;
}

// A download that a media player (or the PDF view) reads while it arrives.
// The app fetches the address itself (the token stays in the process) and
// hands the reader this device, so playback need not wait for the whole
// file.
//
// What arrived is kept in an unlinked file of media_files::openSpoolFile(),
// not in memory: a reader seeks back, and a long video would otherwise take
// its whole length of memory. The file goes with the stream.
//
// A read of bytes that have not arrived waits for them, on any thread but
// the stream's own: that thread receives the download, so there a read
// never waits (it answers the end). Players therefore read on threads of
// their own (ThreadedPlayer). A read past what arrived once the download is
// over (finished, failed, cut at its limit, stalled or aborted) sees the
// end.
//
// A download that goes media_files::stallTimeout() without a byte fails
// with media_files::stalledText(). Destroy the reader before the stream,
// and abort() first: a reader waiting for bytes holds the player's locks
// until it is woken.
class MediaStream : public QIODevice
{
    Q_OBJECT
public:
    enum class OverLimit {
        fail, // a download longer than the limit fails (announced or counted)
        cut,  // the stream ends at the limit: the first bytes are all it holds
    };

    MediaStream(const QUrl &url, qint64 limit, OverLimit overLimit, QMap<QByteArray, QByteArray> headers = {},
                QObject *parent = nullptr);
    ~MediaStream() override;

    // Bytes that arrived so far.
    qint64 received() const;
    // Bytes of the download held in memory now, waiting in the network
    // reply to be moved to the file (at most its read buffer, 1 MiB). Ask
    // on the stream's own thread.
    qint64 bytesInMemory() const;
    // The length the reply announced; -1 when it announced none.
    qint64 announcedBytes() const;
    // The download is over: finished, failed, cut at the limit or aborted.
    bool isDone() const;
    // Why it failed ("HTTP 404", tooLargeText(), stalledText(), ...; never
    // the address); empty while it has not.
    QString failure() const;
    // The reply's HTTP status and reason phrase once its head is in (0 and
    // null before).
    int httpStatus() const;
    QString reasonPhrase() const;
    // Ends the download and wakes every waiting reader (it sees the end);
    // the bytes are dropped.
    void abort();

    // While shut out, reads see the end at once and waiting readers are
    // woken, but the download goes on: for dropping a player that may be
    // waiting in a read.
    void setReadersShutOut(bool shutOut);

    // Readers waiting for bytes now.
    int waitingReaders() const;

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

signals:
    // More bytes arrived (the first time: the reply's head is known too).
    // Arrivals between two turns of the event loop make one signal.
    void progressed();
    // The download is over, for whatever reason.
    void ended();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    void onHead();
    void take();
    void onFinished();
    bool keep(const char *bytes, qint64 size);
    void announceProgress();
    void finish(const QString &failure, bool announce);
    void dropBytesLocked();
    qint64 sizeLocked() const;

    QPointer<QNetworkReply> m_reply;
    QTimer *m_stall = nullptr;
    QByteArray m_slice;
    const qint64 m_limit;
    const OverLimit m_overLimit;
    // Shared with the tasks that empty and close it off the GUI thread.
    std::shared_ptr<detail::SpoolFile> m_file;
    int m_fd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    // Bytes in the file, all readable.
    qint64 m_received = 0;
    qint64 m_announced = -1;
    int m_status = 0;
    QString m_reason;
    bool m_done = false;
    bool m_shutOut = false;
    bool m_dropped = false;
    bool m_progressPosted = false;
    int m_waiting = 0;
    // Readers inside pread: the file stays open until they are out.
    int m_reading = 0;
    QString m_failure;
};

} // namespace nuvra_chat
