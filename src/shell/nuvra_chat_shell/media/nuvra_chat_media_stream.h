#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QString>
#include <QUrl>

#include <memory>

class QThread;

namespace nuvra_chat
{

class MediaSpool;

namespace detail
{
struct MediaStreamState;
class MediaDownload;
} // namespace detail

// The thread every MediaStream's download runs on: made on first use, ended
// with the application. Receiving, encrypting and writing a video's bytes
// cost the GUI thread nothing; it hears of them once per turn of its event
// loop.
QThread *mediaDownloadsThread();

// What a finished download holds: read at any offset on any thread, kept
// (in its encrypted file) while a copy of this lives, also after the
// stream is gone. Empty for a download that failed or is not over.
class MediaStreamBytes
{
public:
    MediaStreamBytes() = default;
    MediaStreamBytes(std::shared_ptr<const MediaSpool> spool, qint64 size);

    bool isNull() const { return !m_spool; }
    qint64 size() const { return m_size; }
    // Up to `size` bytes at the offset; how many, 0 at the end, -1 on failure.
    qint64 read(qint64 offset, char *into, qint64 size) const;

private:
    std::shared_ptr<const MediaSpool> m_spool;
    qint64 m_size = 0;
};

// A download that a media player (or the PDF view) reads while it arrives.
// The app fetches the address itself (the token stays in the process) and
// hands the reader this device, so playback need not wait for the whole
// file.
//
// The download runs on mediaDownloadsThread(), and what arrived is kept in
// a MediaSpool (an unlinked file on disk, encrypted), not in memory: a
// reader seeks back, and a long video would otherwise take its whole length
// of memory. The file goes with the stream and whatever still reads it.
// The free disk space is looked at once the reply's head is in (for the
// announced length and the reserve together, so the one figure a failure
// names is all there is to free) and again as the file grows: it leaves
// media_files::spoolReserveBytes() of its disk free, or fails with
// media_files::notEnoughSpaceText().
//
// A read of bytes that have not arrived waits for them, on any thread but
// the stream's own (the GUI thread, whose window would freeze): there it
// answers the end. Players therefore read on threads of their own
// (ThreadedPlayer). A read past what arrived once the download is over
// (finished, failed, cut at its limit, stalled or aborted) sees the end.
//
// A download that brings too little for too long (TransferStallWatch over
// media_files::stallTimeout()) fails with media_files::stalledText().
// Destroy the reader before the stream, and abort() first: a reader waiting
// for bytes holds the player's locks until it is woken.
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
    // Bytes of the download held in memory now, on their way from the
    // network to the file (at most the reply's read buffer, 1 MiB).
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
    // The whole download once it is over without failure; else empty.
    MediaStreamBytes bytes() const;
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
    // The download is over, for whatever reason but abort().
    void ended();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    void onProgress();

    std::shared_ptr<detail::MediaStreamState> m_state;
    detail::MediaDownload *m_download = nullptr;
};

// Whether a player may be opened on the stream now: once the first
// media_files::streamStartBytes() are in (or all of a shorter file), or,
// without an announced length, once the whole has arrived (a player could
// not tell where such a file ends before).
bool canStartPlayer(const MediaStream &stream);

// How much of the download has come ("3.20 MB of 500 MB", or "3.20 MB"
// without an announced length): a page shows it while it waits, so a
// download that trickles looks like one.
QString receivedText(const MediaStream &stream);

} // namespace nuvra_chat
