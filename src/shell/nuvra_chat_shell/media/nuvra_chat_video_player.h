#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"

#include <QImage>
#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <optional>

class QAudioOutput;
class QTimer;
class QVideoFrame;
class QVideoSink;

namespace nuvra_chat
{

class MediaStream;

// One still frame of a video for a bubble whose thumbnail is missing or
// failed: the frame at 250 ms (at 0 for clips of 500 ms or less). It reads
// no more than media_files::maxPosterBytes() of the video; when the frame
// is not in those bytes it fails (the bubble keeps its placeholder). The
// player runs muted only until that frame arrives and is released then.
class VideoPosterFrame : public QObject
{
    Q_OBJECT
public:
    VideoPosterFrame(const QUrl &source, QObject *parent = nullptr);
    ~VideoPosterFrame() override;

    QUrl source() const { return m_source; }
    const QImage &frame() const { return m_frame; }
    bool hasFailed() const { return m_failed; }

signals:
    void changed();

private:
    void open();
    void onStatus(QMediaPlayer::MediaStatus status);
    void onFrame(const QVideoFrame &frame);
    void fail();
    void release();

    QUrl m_source;
    QPointer<MediaStream> m_stream;
    QMediaPlayer *m_player = nullptr;
    QVideoSink *m_sink = nullptr;
    QImage m_frame;
    qint64 m_target = 0;
    bool m_failed = false;
};

// One video page of the media viewer: plays as soon as the first bytes are
// in (media_files::streamStartBytes(); when the opening needs bytes further
// on it tries again each time twice as much has arrived, so a file with its
// index at the end plays once it is whole), draws the frames
// itself (so the viewer's chrome can lie over them), and shows its controls
// on a click: back and forward 10 s, play and pause, time, mute, speed, exit
// and a seek bar. While playing they hide 3 s after the last interaction.
class VideoMediaPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int hideAfterMs = 3000;

    VideoMediaPage(media::GalleryMedia item, NuvraChatDataController *controller, MediaPageCallbacks callbacks,
                   QWidget *parent = nullptr);
    ~VideoMediaPage() override;

    const media::GalleryMedia &item() const { return m_item; }
    QMediaPlayer *player() const { return m_ready ? m_player : nullptr; }
    const QString &errorText() const { return m_error; }
    bool controlsVisible() const { return m_controlsVisible; }
    double speed() const { return m_speed; }
    bool isMuted() const;
    bool hasFrame() const { return !m_frame.isNull(); }
    // The box the video is drawn in.
    QRectF videoRect() const;

    enum class Control { seekBack, playPause, seekForward, mute, speed, exit, seekBar };
    QRectF controlRect(Control control) const;

    void setControlsVisible(bool visible);
    void togglePlayPause();
    void seekBy(std::chrono::milliseconds delta);
    void toggleMute();
    void setSpeed(double speed);
    void seekToFraction(double fraction);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    void setup();
    void open(const QString &address);
    void onStreamProgress();
    void startPlayer();
    void dropPlayer();
    void becomeReadyIfLoaded();
    void showFailure(const QString &text);
    // Seeks now, or once the download is whole: a seek reads on the GUI
    // thread, which must not wait for bytes it is the one to receive.
    void seekTo(qint64 positionMs);
    qint64 shownPosition() const;
    void scheduleHide();
    void showSpeedMenu();
    void paintControls(QPainter &painter);
    std::optional<Control> controlAt(const QPointF &point) const;
    double shownFraction() const;

    media::GalleryMedia m_item;
    QPointer<NuvraChatDataController> m_controller;
    MediaPageCallbacks m_callbacks;
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QVideoSink *m_sink = nullptr;
    QPointer<MediaStream> m_stream;
    QString m_address;
    // How much has to have arrived before the next try to open; 0: the
    // first try, at media_files::streamStartBytes().
    qint64 m_openAt = 0;
    bool m_opening = false;
    std::optional<qint64> m_pendingSeek;
    QTimer *m_hideTimer = nullptr;
    QImage m_frame;
    QString m_error;
    bool m_ready = false;
    bool m_controlsVisible = false;
    double m_speed = 1.0;
    // The volume a machine without an audio device pretends to have.
    float m_silentVolume = 1.0f;
    std::optional<double> m_dragValue;
    std::optional<QPointF> m_pressAt;
};

} // namespace nuvra_chat
