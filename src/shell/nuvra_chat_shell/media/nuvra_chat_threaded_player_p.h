#pragma once

#include <QImage>
#include <QMediaPlayer>
#include <QObject>
#include <QUrl>
#include <QVideoFrame>

#include <mutex>

class QAudioOutput;
class QThread;
class QVideoSink;

namespace nuvra_chat
{

class MediaStream;

namespace detail
{

// A thread of the media views' own (the players', the downloads'): made by
// its application singleton on first use, quit and waited for (10 s at
// most) as the application goes; objects still living on it are deleted as
// it ends.
class MediaWorkerThread : public QObject
{
public:
    MediaWorkerThread(const QString &name, const char *stuckWarning);
    ~MediaWorkerThread() override;
    QThread *thread() const { return m_thread; }

private:
    QThread *m_thread;
    const char *m_stuckWarning;
};

// The half of a ThreadedPlayer on the players' thread: the player, its
// video sink and sound output, and the stream once opened. What the player
// reports goes out through its own signals, which the GUI half hears in
// its turn; it deletes the stream (on the stream's thread) after the
// player, whose decoder reads it until then. Frames become pictures here,
// the latest one when this thread gets to it, so that neither the
// conversion nor its fresh memory costs the GUI thread.
class PlayerCore : public QObject
{
    Q_OBJECT
public:
    explicit PlayerCore(bool withSound) : m_withSound(withSound) {}
    ~PlayerCore() override;

    // These run on the players' thread.
    void build();
    void open(MediaStream *stream, const QUrl &sourceName);
    void setMuted(bool muted);
    void setPictureSize(const QSize &pixels, qreal devicePixelRatio);
    QMediaPlayer *player() const { return m_player; }

signals:
    void mediaStatusChanged(QMediaPlayer::MediaStatus status);
    void playbackStateChanged(QMediaPlayer::PlaybackState state);
    void positionChanged(qint64 position);
    void durationChanged(qint64 duration);
    void errorOccurred(QMediaPlayer::Error error, const QString &text);
    void pictureChanged(const QImage &picture, qint64 startTimeUs);

private:
    // On the backend's renderer thread.
    void takeFrame(const QVideoFrame &frame);
    void convertLatestFrame();

    const bool m_withSound;
    QMediaPlayer *m_player = nullptr;
    QVideoSink *m_sink = nullptr;
    QAudioOutput *m_output = nullptr;
    MediaStream *m_stream = nullptr;
    QSize m_pictureSize;
    qreal m_pictureRatio = 1;
    std::mutex m_frameMutex;
    QVideoFrame m_latestFrame;
    bool m_conversionPosted = false;
    bool m_closing = false;
};

} // namespace detail
} // namespace nuvra_chat
