#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <mutex>

class QNetworkReply;

namespace nuvra_chat
{

// A download a media player reads while it arrives. The app fetches the
// address itself (the token stays in the process) and hands the player this
// device, so playback need not wait for the whole file.
//
// The player's decoder reads on threads of its own, where a read of bytes
// that have not arrived waits for them. It also reads on the GUI thread
// (while opening and seeking), which is the thread that feeds the download:
// there a read never waits, it fails and marks the stream starved(), and the
// caller opens again once more has arrived. A read past the end of what
// arrived once the download is over (finished, failed, cut at its limit or
// aborted) sees the end.
//
// The bytes that arrived stay in memory (a player seeks back), bounded by
// the limit. Destroy the player before the stream, and abort() first: a
// reader waiting for bytes holds the player's locks until it is woken.
class MediaStream : public QIODevice
{
    Q_OBJECT
public:
    enum class OverLimit {
        fail, // a download longer than the limit fails (announced or counted)
        cut,  // the stream ends at the limit: the first bytes are all it holds
    };

    MediaStream(const QUrl &url, qint64 limit, OverLimit overLimit, QObject *parent = nullptr);
    ~MediaStream() override;

    // Bytes that arrived so far.
    qint64 received() const;
    // The length the reply announced; -1 when it announced none.
    qint64 announcedBytes() const;
    // The download is over: finished, failed, cut at the limit or aborted.
    bool isDone() const;
    // Why it failed ("HTTP 404", tooLargeText(), ...; never the address);
    // empty while it has not.
    QString failure() const;
    // Ends the download and wakes every waiting reader (it sees the end).
    void abort();

    // While shut out, reads see the end at once and waiting readers are
    // woken, but the download goes on: for dropping a player that may be
    // waiting in a read, to open another one on the same bytes.
    void setReadersShutOut(bool shutOut);

    // Readers waiting for bytes now.
    int waitingReaders() const;

    // Whether a read on the GUI thread asked for bytes that had not arrived.
    bool starved() const;
    void clearStarved();

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

signals:
    // More bytes arrived (the first time: the reply's head is known too).
    void progressed();
    // The download is over, for whatever reason.
    void ended();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    void take();
    void finish(const QString &failure, bool announce);
    qint64 sizeLocked() const;

    QPointer<QNetworkReply> m_reply;
    const qint64 m_limit;
    const OverLimit m_overLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    QByteArray m_bytes;
    qint64 m_announced = -1;
    bool m_done = false;
    bool m_starved = false;
    bool m_shutOut = false;
    int m_waiting = 0;
    QString m_failure;
};

} // namespace nuvra_chat
