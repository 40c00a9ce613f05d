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

class QTimer;

namespace nuvra_chat
{

class AppActionButton;
class MediaStream;
class ThreadedPlayer;

// One still frame of a video for a bubble whose thumbnail is missing or
// failed: the frame at 250 ms (at 0 for clips of 500 ms or less). It reads
// no more than media_files::maxPosterBytes() of the video; when the frame
// is not in those bytes it fails (the bubble keeps its placeholder). The
// player runs muted, off the GUI thread, only until that frame arrives and
// is released then.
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
    void onPicture(const QImage &picture, qint64 startTimeUs);
    void fail();
    void release();

    QUrl m_source;
    QPointer<MediaStream> m_stream;
    ThreadedPlayer *m_player = nullptr;
    QImage m_frame;
    qint64 m_target = 0;
    bool m_failed = false;
};

// One video page of the media viewer: plays as soon as the first bytes are
// in (media_files::streamStartBytes(), or the whole file when its length
// is not announced; a file whose opening needs bytes further on, its index
// at the end, plays once they are in), draws the frames itself (so the
// viewer's chrome can lie over them), and shows its controls on a click:
// back and forward 10 s, play and pause, time, mute, speed, exit and a seek
// bar; moving the pointer over the picture shows them too. While playing
// they hide 3 s after the last interaction. A seek past what has arrived
// lands once it is in. Until a frame shows, the page says how much has
// arrived; a download that fails or stalls shows why, with Retry. The
// player opens, probes and seeks off the GUI
// thread (ThreadedPlayer), the video's bytes wait in a file
// (MediaStream).
class VideoMediaPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int hideAfterMs = 3000;

    VideoMediaPage(media::GalleryMedia item, NuvraChatDataController *controller, MediaPageCallbacks callbacks,
                   QWidget *parent = nullptr);
    ~VideoMediaPage() override;

    const media::GalleryMedia &item() const { return m_item; }
    ThreadedPlayer *player() const { return m_ready ? m_player : nullptr; }
    // The download of the shown video, while there is one.
    MediaStream *stream() const;
    const QString &errorText() const { return m_error; }
    // How much of the video has come ("3.20 MB of 500 MB"), shown under the
    // spinner while nothing plays: a download that trickles shows it.
    QString progressText() const;
    bool controlsVisible() const { return m_controlsVisible; }
    double speed() const { return m_speed; }
    bool isMuted() const;
    bool hasFrame() const { return !m_frame.isNull(); }
    // The time the controls show: position " / " length ("" without a player).
    QString timeText() const;
    // The picture of the latest frame, made at the size it is drawn at.
    const QImage &frame() const { return m_frame; }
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
    // Loads the video again after a failure.
    void retry();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setup();
    void open(const QString &address);
    void onStreamProgress();
    void startPlayer();
    void dropPlayer();
    void becomeReadyIfLoaded();
    void showFailure(const QString &text);
    // Nothing to show yet: no picture, no failure.
    bool isWaiting() const;
    QRectF spinnerRect() const;
    QRectF progressRect() const;
    // Tells the player the size its pictures are drawn at.
    void updatePictureSize();
    qint64 shownPosition() const;
    void scheduleHide();
    void showSpeedMenu();
    void paintControls(QPainter &painter);
    std::optional<Control> controlAt(const QPointF &point) const;
    double shownFraction() const;

    media::GalleryMedia m_item;
    QPointer<NuvraChatDataController> m_controller;
    MediaPageCallbacks m_callbacks;
    ThreadedPlayer *m_player = nullptr;
    QPointer<MediaStream> m_stream;
    QString m_address;
    QTimer *m_hideTimer = nullptr;
    QTimer *m_spinner = nullptr;
    int m_spinnerStep = 0;
    AppActionButton *m_retry = nullptr;
    QImage m_frame;
    // The video's width by its height, once a picture showed it.
    double m_shape = 0;
    QSize m_pictureSize;
    QString m_error;
    bool m_ready = false;
    bool m_controlsVisible = false;
    bool m_muted = false;
    double m_speed = 1.0;
    std::optional<double> m_dragValue;
    std::optional<QPointF> m_pressAt;
};

} // namespace nuvra_chat
