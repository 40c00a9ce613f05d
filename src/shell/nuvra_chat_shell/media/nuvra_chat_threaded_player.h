#pragma once

#include <QImage>
#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QThread;

namespace nuvra_chat
{

class MediaStream;

namespace detail
{
class PlayerCore;
}

// The thread every ThreadedPlayer's player lives on: made on first use,
// ended with the application. The media backend is made on it by the first
// player (about half a second) and stays on it.
QThread *mediaPlayersThread();

// Lets go of a picture off the GUI thread. A frame's picture is megabytes
// of memory of its own mapping: the thread that drops the last reference
// unmaps it, at the cost of flushing the address translations of every
// core that runs the process, once per frame.
void releasePicture(QImage picture);

// A media player driven from the GUI thread whose QMediaPlayer lives on
// mediaPlayersThread(). The FFmpeg backend opens, probes and seeks a source
// on the thread its player lives on; there a MediaStream read may wait for
// bytes still arriving, while the window goes on painting (on the GUI
// thread that read could not wait: that thread receives the download).
//
// What it reports (status, state, position, duration, errors, pictures) is a
// copy kept here, updated as the player reports it, and the commands go to
// the player in order; play(), pause(), setPosition() and
// setPlaybackRate() show at once in the copy. A command waits its turn
// while the player reads bytes that have not arrived.
class ThreadedPlayer : public QObject
{
    Q_OBJECT
public:
    // With sound: an audio output where the machine has one.
    explicit ThreadedPlayer(bool withSound, QObject *parent = nullptr);
    // Shuts the stream's readers out and lets the player go on its thread;
    // the stream goes after it.
    ~ThreadedPlayer() override;

    // Opens the stream, which the player takes (its decoder reads it until
    // the player is gone): it must have no parent.
    void open(MediaStream *stream, const QUrl &sourceName);

    void play();
    void pause();
    void stop();
    void setPosition(qint64 positionMs);
    void setPlaybackRate(double rate);
    void setMuted(bool muted);
    // The size (in device pixels, at that pixel ratio) the pictures are
    // drawn at, of their shape: they come scaled to it, so that the GUI
    // thread draws them without scaling each frame. Empty: as decoded.
    void setPictureSize(const QSize &pixels, qreal devicePixelRatio);

    QMediaPlayer::MediaStatus mediaStatus() const { return m_status; }
    QMediaPlayer::PlaybackState playbackState() const { return m_state; }
    qint64 position() const { return m_position; }
    qint64 duration() const { return m_duration; }
    double playbackRate() const { return m_rate; }
    bool isMuted() const { return m_muted; }
    QMediaPlayer::Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }

signals:
    void mediaStatusChanged(QMediaPlayer::MediaStatus status);
    void playbackStateChanged(QMediaPlayer::PlaybackState state);
    void positionChanged(qint64 position);
    void durationChanged(qint64 duration);
    void errorOccurred(QMediaPlayer::Error error, const QString &text);
    // The latest frame as a picture, made off the GUI thread; frames that
    // come faster than that thread makes pictures are skipped. Hand a
    // picture that is no longer shown to releasePicture().
    void pictureChanged(const QImage &picture, qint64 startTimeUs);

private:
    // Keeps the copy of a value the player reports, and tells it on.
    template <typename Value>
    void mirror(void (detail::PlayerCore::*reported)(Value), Value ThreadedPlayer::*copy,
                void (ThreadedPlayer::*told)(Value));
    template <typename Command> void send(Command command);

    detail::PlayerCore *m_core = nullptr;
    QPointer<MediaStream> m_stream;
    QMediaPlayer::MediaStatus m_status = QMediaPlayer::NoMedia;
    QMediaPlayer::PlaybackState m_state = QMediaPlayer::StoppedState;
    qint64 m_position = 0;
    qint64 m_duration = 0;
    double m_rate = 1.0;
    bool m_muted = false;
    QMediaPlayer::Error m_error = QMediaPlayer::NoError;
    QString m_errorString;
};

} // namespace nuvra_chat
