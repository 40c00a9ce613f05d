/*
 * Takes a still frame from the start of a video, and plays a whole video on a page that paints its
 * own picture and controls. Both feed a download into a ThreadedPlayer, which takes the stream
 * over when it opens it. The page first finds an address, then starts the download, makes the
 * player once enough bytes are in, and plays when the media is loaded. Failures of the download or
 * the player meet in showFailure(), which ends both; retry() clears what is left and begins again.
 * Player signals may arrive while a player is being dropped, so players are let go through the
 * event loop.
 */
#include "nuvra_chat_video_player.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_log.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_audio_bubble.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>

#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kReplay10 = 0xE059;
constexpr char32_t kForward10 = 0xE056;
constexpr char32_t kPause = 0xE034;
constexpr char32_t kPlay = 0xE037;
constexpr char32_t kVolumeOff = 0xE04F;
constexpr char32_t kVolumeUp = 0xE050;
constexpr char32_t kExitFullscreen = 0xE5D1;

// The larger of the two scales makes the image fill the box, and the caller clips what hangs over.
// A 100x100 image in a 200x100 box gets scale 2 and becomes 200x200, with 50 outside above and
// below. An empty image returns the box, which also avoids a division by zero.
QRectF coverRect(const QSizeF &image, const QRectF &box)
{
    if (image.isEmpty())
        return box;
    const double scale = std::max(box.width() / image.width(), box.height() / image.height());
    const QSizeF size = image * scale;
    return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                  size.height());
}

} // namespace

VideoPosterFrame::VideoPosterFrame(const QUrl &source, QObject *parent) : QObject(parent), m_source(source)
{
    // Only the first bytes: a long video is never pulled in for one frame.
    m_stream = new MediaStream(source, media_files::maxPosterBytes(), MediaStream::OverLimit::cut, {}, this);
    // Queued, so that open() runs from the event loop and not inside the download's own handlers.
    connect(m_stream, &MediaStream::ended, this, &VideoPosterFrame::open, Qt::QueuedConnection);
}

void VideoPosterFrame::open()
{
    // A download that ended with no bytes counts as failed too, even without a failure text.
    if (!m_stream || !m_stream->failure().isEmpty() || m_stream->received() == 0) {
        fail();
        return;
    }
    m_player = new ThreadedPlayer(false, this);
    connect(m_player, &ThreadedPlayer::mediaStatusChanged, this, &VideoPosterFrame::onStatus);
    connect(m_player, &ThreadedPlayer::errorOccurred, this, &VideoPosterFrame::fail);
    connect(m_player, &ThreadedPlayer::pictureChanged, this, &VideoPosterFrame::onPicture);
    // Every byte it will get is in: no read waits. The bytes go with the
    // player, after its decoder has stopped reading.
    m_player->open(m_stream, playerSourceName(m_source));
}

// The outcome is settled once: an error after the frame was taken is ignored, as is a second
// error, and changed() is not emitted again.
void VideoPosterFrame::fail()
{
    if (m_failed || !m_frame.isNull())
        return;
    m_failed = true;
    release();
    emit changed();
}

VideoPosterFrame::~VideoPosterFrame()
{
    release();
}

void VideoPosterFrame::onStatus(QMediaPlayer::MediaStatus status)
{
    // A released player lives until the event loop deletes it and may still report; m_player is
    // null by then.
    if (!m_player)
        return;
    // The first bytes hold no frame at the target.
    if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia) {
        fail();
        return;
    }
    if (status != QMediaPlayer::LoadedMedia)
        return;
    // In milliseconds: a clip of 3000 is shown at 250, while one of 500 or less, or of unknown
    // length (0), is shown at its start.
    m_target = m_player->duration() > 500 ? 250 : 0;
    m_player->setPosition(m_target);
    // The backend hands out frames only while running; nothing is heard
    // (there is no audio output) and it stops at the first frame.
    m_player->play();
}

void VideoPosterFrame::onPicture(const QImage &picture, qint64 startTimeUs)
{
    // The start time is in microseconds, the target in milliseconds. Frames from before the seek
    // are passed over, but one up to 60 ms early is taken, since the frame showing at the target
    // starts before it: for 250, a frame at 190 passes and one at 189 does not.
    if (!m_player || startTimeUs / 1000 + 60 < m_target)
        return;
    m_frame = picture;
    release();
    emit changed();
}

// Leaves m_player null, which the handlers test, so a second call does nothing.
void VideoPosterFrame::release()
{
    // Later: this may run inside one of the player's own signals.
    if (ThreadedPlayer *player = std::exchange(m_player, nullptr))
        player->deleteLater();
}

VideoMediaPage::VideoMediaPage(media::GalleryMedia item, NuvraChatDataController *controller,
                               MediaPageCallbacks callbacks, QWidget *parent)
    : QWidget(parent), m_item(std::move(item)), m_controller(controller), m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("nuvra_chat-video-viewer"));
    setMouseTracking(true);
    m_hideTimer = new QTimer(this);
    m_hideTimer->setSingleShot(true);
    m_hideTimer->setInterval(hideAfterMs);
    connect(m_hideTimer, &QTimer::timeout, this, [this] { setControlsVisible(false); });
    // The spinner turns while nothing shows: a page that waits looks alive.
    m_spinner = new QTimer(this);
    m_spinner->setInterval(60);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        // The timer stops itself once there is something to show or an error; retry() starts it
        // again.
        if (!isWaiting()) {
            m_spinner->stop();
            return;
        }
        // 24 steps of 15 degrees make a whole turn, so the wrap does not show; at 60 ms a step a
        // turn takes 1.44 s.
        m_spinnerStep = (m_spinnerStep + 1) % 24;
        // The pen is 3 wide, so 1.5 pixels of the arc lie outside its rectangle; the margin of 2
        // repaints them too.
        update(spinnerRect().toAlignedRect().adjusted(-2, -2, 2, 2));
    });
    m_spinner->start();
    QPointer<VideoMediaPage> self(this);
    m_retry = makeMediaPageRetry(this, QStringLiteral("nuvra_chat-video-retry"), [self] {
        if (self)
            self->retry();
    });
    // Comes last, since it may lead to showFailure(), which needs the timers and the retry button
    // made above.
    setup();
}

VideoMediaPage::~VideoMediaPage()
{
    m_hideTimer->stop();
    // The download ends with the page; a decoder waiting for its bytes
    // sees the end, and the player goes on its own thread.
    if (m_stream)
        m_stream->abort();
    delete m_player;
    releasePicture(std::exchange(m_frame, QImage()));
}

MediaStream *VideoMediaPage::stream() const
{
    return m_stream.data();
}

// The item's own preview address is used as it is. Otherwise the controller is asked for one, and
// without a controller the empty address makes open() show its error.
void VideoMediaPage::setup()
{
    if (!m_item.previewURL.isEmpty()) {
        open(m_item.previewURL);
        return;
    }
    if (!m_controller) {
        open(QString());
        return;
    }
    QPointer<VideoMediaPage> self(this);
    // The coroutine gets its values as parameters, not as captures: parameters are copied into its
    // frame, while captures would die with this temporary lambda as soon as the coroutine first
    // waits.
    detach(
        [](QPointer<VideoMediaPage> self, QPointer<NuvraChatDataController> controller,
           NuvraChatMessage message) -> QCoro::Task<> {
            QString address;
            try {
                auto task = controller->resolveMediaURLs(message);
                const NuvraChatResolvedMediaURLs urls = co_await std::move(task);
                // The download address stands in when there is no media address. With neither,
                // open() gets an empty string and shows the error.
                address = urls.mediaURL.isEmpty() ? urls.downloadURL : urls.mediaURL;
            } catch (const std::exception &error) {
                // The page may have been closed during the wait, so it is looked at again before
                // each use.
                if (self)
                    self->showFailure(QString::fromUtf8(error.what()));
                co_return;
            }
            if (self)
                self->open(address);
        }(self, m_controller, m_item.message),
        QStringLiteral("video address"));
}

void VideoMediaPage::open(const QString &address)
{
    if (address.isEmpty()) {
        m_error = QStringLiteral("Media unavailable");
        update();
        return;
    }
    // Kept for retry(), which then need not resolve the address again, and for the source name
    // given to the player.
    m_address = address;
    m_stream = new MediaStream(QUrl(address), media_files::maxDownloadBytes(), MediaStream::OverLimit::fail, {}, this);
    // Arrivals are told once per turn of the event loop, outside the
    // download's own handlers.
    connect(m_stream, &MediaStream::progressed, this, &VideoMediaPage::onStreamProgress);
    connect(m_stream, &MediaStream::ended, this, &VideoMediaPage::onStreamProgress, Qt::QueuedConnection);
}

void VideoMediaPage::retry()
{
    if (m_error.isEmpty())
        return;
    dropPlayer();
    if (MediaStream *stream = m_stream.data()) {
        // Reports still on their way from the old stream must not reach the new attempt.
        // ThreadedPlayer::open() takes the stream's parent away, so a stream that still has this
        // page as its parent was never handed over and is the page's to delete.
        disconnect(stream, nullptr, this, nullptr);
        // A stream handed to a player goes with it.
        if (stream->parent() == this)
            delete stream;
        m_stream = nullptr;
    }
    m_error.clear();
    m_retry->hide();
    releasePicture(std::exchange(m_frame, QImage()));
    // With the error and the old picture gone the page waits again, and the timer had stopped
    // itself.
    m_spinner->start();
    update();
    // An empty address means the failure came while looking for one, so the search is done again;
    // a known address is simply downloaded anew.
    if (m_address.isEmpty())
        setup();
    else
        open(m_address);
}

// Runs for each report of arrivals and once more at the end. A failure is looked at first and
// shown even when the player already runs. The test of m_player makes the player only once for
// each attempt.
void VideoMediaPage::onStreamProgress()
{
    if (!m_stream || !m_error.isEmpty())
        return;
    const QString failure = m_stream->failure();
    if (!failure.isEmpty()) {
        showFailure(failure);
        return;
    }
    // While nothing shows, the page tells how much has come.
    if (isWaiting())
        update(progressRect().toAlignedRect());
    // Once open, the player reads what it needs as it comes.
    if (!m_player && canStartPlayer(*m_stream))
        startPlayer();
}

void VideoMediaPage::startPlayer()
{
    m_player = new ThreadedPlayer(true, this);
    // While no picture size is set the player does not scale, so the first picture tells the true
    // shape. That shape is then kept: later pictures come scaled to whole pixels and would give it
    // slightly changed.
    connect(m_player, &ThreadedPlayer::pictureChanged, this, [this](const QImage &picture) {
        // The first picture comes as decoded: its shape is the video's.
        if (m_shape <= 0 && picture.height() > 0)
            m_shape = double(picture.width()) / picture.height();
        // The picture replaced is handed over without another reference here, so its memory goes
        // off the GUI thread.
        releasePicture(std::exchange(m_frame, picture));
        updatePictureSize();
        update();
    });
    connect(m_player, &ThreadedPlayer::mediaStatusChanged, this, [this] {
        becomeReadyIfLoaded();
        update();
    });
    connect(m_player, &ThreadedPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString &text) { showFailure(text); });
    // The time and the seek bar show only with the controls; the picture
    // repaints with its frames.
    connect(m_player, &ThreadedPlayer::positionChanged, this, [this] {
        if (m_controlsVisible)
            update();
    });
    // When playback starts, this starts the time until the controls hide; when it pauses, it stops
    // that time and the controls stay.
    connect(m_player, &ThreadedPlayer::playbackStateChanged, this, [this] {
        if (m_controlsVisible)
            scheduleHide();
        update();
    });
    // A new player starts with sound on, so the page's choice is given to it again after a retry.
    m_player->setMuted(m_muted);
    // Both are cleared for the new player: a size left from the one before would make
    // updatePictureSize() find nothing changed and send nothing, and an old shape would keep the
    // first picture from being measured.
    m_pictureSize = QSize();
    m_shape = 0;
    // The player takes the stream: its decoder reads it until the player
    // is gone, on its own thread, after the page. The page keeps watching
    // the download. The decoder's memory is handed back once it is gone.
    connect(m_stream, &QObject::destroyed, qApp, [] { media_files::releaseFreedMemorySoon(); });
    m_player->open(m_stream, playerSourceName(QUrl(m_address)));
}

void VideoMediaPage::dropPlayer()
{
    // Cleared so that the next player is started by becomeReadyIfLoaded() in its turn.
    m_ready = false;
    // Later: this may run inside one of the player's own signals.
    if (ThreadedPlayer *player = std::exchange(m_player, nullptr)) {
        // The player lives until the event loop deletes it; cut off here, it cannot report into
        // the next attempt.
        disconnect(player, nullptr, this, nullptr);
        player->deleteLater();
    }
}

// Starts playback once for each player. Without m_ready, a later change to BufferedMedia would
// start a video the user has paused.
void VideoMediaPage::becomeReadyIfLoaded()
{
    if (!m_player || m_ready || !m_error.isEmpty())
        return;
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) {
        m_ready = true;
        m_player->play();
    }
}

// The first failure is the one kept. m_error is set before the download and the player are ended,
// so that whatever they report as they stop is ignored here and in onStreamProgress().
void VideoMediaPage::showFailure(const QString &text)
{
    if (!m_error.isEmpty())
        return;
    // The backend's text may name the address; it never carries it out.
    m_error = redactUrl(text.isEmpty() ? QStringLiteral("Unknown error") : text);
    // Nothing more to read: the download ends (its bytes go) and so does
    // the player.
    if (m_stream)
        m_stream->abort();
    dropPlayer();
    setControlsVisible(false);
    placeMediaPageRetry(m_retry);
    m_retry->setVisible(media_files::mayRetry(m_error));
    update();
}

// Asks the player for pictures of just the size they are drawn at, in device pixels: a box of
// 800x450 at ratio 1.5 asks for 1200x675. It waits for the first picture, as the box is only a
// guess until the shape is known.
void VideoMediaPage::updatePictureSize()
{
    if (!m_player || m_shape <= 0)
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (videoRect().size() * ratio).toSize();
    // This runs for every picture, so an unchanged size must not send a command each time.
    if (pixels == m_pictureSize)
        return;
    m_pictureSize = pixels;
    m_player->setPictureSize(pixels, ratio);
}

void VideoMediaPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Until a frame of the new size comes, as while paused, paintEvent() scales the old picture
    // into the new box.
    updatePictureSize();
    placeMediaPageRetry(m_retry);
}

QString VideoMediaPage::progressText() const
{
    return m_stream ? receivedText(*m_stream) : QString();
}

// The same condition under which paintEvent() draws the spinner. The two must change together, or
// the spinner would be drawn standing still or its timer would run for nothing.
bool VideoMediaPage::isWaiting() const
{
    return m_error.isEmpty() && !player() && m_frame.isNull();
}

QRectF VideoMediaPage::spinnerRect() const
{
    const QPointF center = rect().center();
    return QRectF(center.x() - 18, center.y() - 18, 36, 36);
}

// Starts 30 below the middle, about 12 below the spinner's lower edge.
QRectF VideoMediaPage::progressRect() const
{
    return QRectF(0, height() / 2.0 + 30, width(), 24);
}

qint64 VideoMediaPage::shownPosition() const
{
    if (!m_player)
        return 0;
    // At the end the player rests on the last frame's time, a frame short of
    // the length: an ended clip shows its whole length.
    if (m_player->mediaStatus() == QMediaPlayer::EndOfMedia)
        return std::max(m_player->position(), m_player->duration());
    return m_player->position();
}

QString VideoMediaPage::timeText() const
{
    if (!player())
        return {};
    return media::formatPlayerTime(std::chrono::milliseconds(shownPosition())) + QStringLiteral(" / ") +
           media::formatPlayerTime(std::chrono::milliseconds(m_player->duration()));
}

bool VideoMediaPage::isMuted() const
{
    return m_muted;
}

// The largest box of the video's shape that fits the page, in the middle; 16:9 is assumed until
// the first picture. The full width is tried first: on a page of 1000x500 it would need a height
// of 562.5, so the height decides and the box is about 889x500, with some 55 left free on either
// side.
QRectF VideoMediaPage::videoRect() const
{
    const double ratio = m_shape > 0 ? m_shape : 16.0 / 9.0;
    const QSizeF page = size();
    QSizeF box(page.width(), page.width() / ratio);
    if (box.height() > page.height())
        box = QSizeF(page.height() * ratio, page.height());
    return QRectF((page.width() - box.width()) / 2, (page.height() - box.height()) / 2, box.width(), box.height());
}

// Painting, clicks and tooltips all take their places from here, so a control moved here moves for
// all of them. The side buttons, 44 wide, stand 28 from the middle one, which is 56 wide. From the
// bottom of the picture up come a margin of 8, the seek bar of 24, a gap of 4 and the row of 34,
// together 70.
QRectF VideoMediaPage::controlRect(Control control) const
{
    const QRectF box = videoRect();
    const QPointF center = box.center();
    const double bottom = box.bottom() - 8;
    switch (control) {
    case Control::seekBack:
        return QRectF(center.x() - 28 - 28 - 44, center.y() - 22, 44, 44);
    case Control::playPause:
        return QRectF(center.x() - 28, center.y() - 28, 56, 56);
    case Control::seekForward:
        return QRectF(center.x() + 28 + 28, center.y() - 22, 44, 44);
    case Control::seekBar:
        return QRectF(box.left() + 12, bottom - 24, box.width() - 24, 24);
    case Control::mute:
        return QRectF(box.left() + 12 + 120, bottom - 24 - 4 - 34, 34, 34);
    case Control::speed:
        return QRectF(box.right() - 12 - 34 - 4 - 56, bottom - 24 - 4 - 34, 56, 34);
    case Control::exit:
        return QRectF(box.right() - 12 - 34, bottom - 24 - 4 - 34, 34, 34);
    }
    return {};
}

// Hidden controls are not found, so a click on a hidden button only brings the controls up. Where
// a small picture makes the rectangles overlap, the one earlier in the list wins; the seek bar
// comes last.
std::optional<VideoMediaPage::Control> VideoMediaPage::controlAt(const QPointF &point) const
{
    if (!m_controlsVisible || !player())
        return std::nullopt;
    for (const Control control : {Control::seekBack, Control::playPause, Control::seekForward, Control::mute,
                                  Control::speed, Control::exit, Control::seekBar}) {
        if (controlRect(control).contains(point))
            return control;
    }
    return std::nullopt;
}

void VideoMediaPage::setControlsVisible(bool visible)
{
    // Asking for controls already shown restarts the time until they hide, which is how pointer
    // moves keep them up. The callback is told only of real changes.
    if (visible == m_controlsVisible) {
        if (visible)
            scheduleHide();
        return;
    }
    m_controlsVisible = visible;
    update();
    if (m_callbacks.onChromeVisibilityChanged)
        m_callbacks.onChromeVisibilityChanged(visible);
    if (visible)
        scheduleHide();
    else
        m_hideTimer->stop();
}

// Called after each interaction to begin the wait anew. Unless the video plays, the timer stays
// stopped and the controls remain.
void VideoMediaPage::scheduleHide()
{
    m_hideTimer->stop();
    if (player() && m_player->playbackState() == QMediaPlayer::PlayingState)
        m_hideTimer->start();
}

void VideoMediaPage::togglePlayPause()
{
    if (!player())
        return;
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    else
        m_player->play();
    // play() and pause() change the player's copy of the state at once, so this already sees the
    // new one: after a pause the controls stay up.
    scheduleHide();
}

void VideoMediaPage::seekBy(std::chrono::milliseconds delta)
{
    if (!player())
        return;
    // Counts from the position shown, so going back from an ended clip counts from its whole
    // length. setPosition() changes the copy at once, and a second press builds on the first: from
    // 60 s to 50, then 40.
    m_player->setPosition(media::seekTarget(std::chrono::milliseconds(shownPosition()), delta,
                                            std::chrono::milliseconds(m_player->duration()))
                              .count());
    scheduleHide();
}

void VideoMediaPage::toggleMute()
{
    if (!player())
        return;
    m_muted = !m_muted;
    m_player->setMuted(m_muted);
    update();
    scheduleHide();
}

void VideoMediaPage::setSpeed(double speed)
{
    if (!player())
        return;
    m_speed = speed;
    m_player->setPlaybackRate(speed);
    update();
    scheduleHide();
}

void VideoMediaPage::seekToFraction(double fraction)
{
    if (!player())
        return;
    m_player->setPosition(media::fractionToDuration(fraction, std::chrono::milliseconds(m_player->duration())).count());
    scheduleHide();
}

// During a drag the knob follows the pointer, although playback goes on below it. A length not yet
// known gives 0 instead of a division by zero.
double VideoMediaPage::shownFraction() const
{
    if (m_dragValue)
        return *m_dragValue;
    if (!player() || m_player->duration() < 1)
        return 0;
    return std::clamp(double(shownPosition()) / double(m_player->duration()), 0.0, 1.0);
}

void VideoMediaPage::showSpeedMenu()
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("nuvra_chat-video-speed-menu"));
    for (const double speed : media::playbackSpeeds()) {
        QAction *action = menu->addAction(media::speedLabel(speed), this, [this, speed] { setSpeed(speed); });
        action->setCheckable(true);
        // Comparing doubles exactly works here, because setSpeed() is given its values from this
        // same list.
        action->setChecked(speed == m_speed);
    }
    // The controls stay up while the menu is open; setSpeed() starts the time again after a
    // choice.
    m_hideTimer->stop();
    menu->popup(mapToGlobal(controlRect(Control::speed).bottomLeft().toPoint()));
}

// One of three states is drawn, tested in this order: the error, the waiting, or the picture with
// its controls. An error hides a picture that is still held.
void VideoMediaPage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The page's own black: its light texts and controls are made for it,
    // wherever the page is shown.
    painter.fillRect(rect(), Qt::black);
    const QColor dim(255, 255, 255, int(255 * 0.7));
    if (!m_error.isEmpty()) {
        QFont font = appTheme().text.bodyMedium.font;
        painter.setFont(font);
        painter.setPen(dim);
        painter.drawText(QRectF(24, 0, width() - 48, height() / 2.0 + 24),
                         Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap,
                         QStringLiteral("Video could not be played: ") + m_error);
        return;
    }
    if (!player() && m_frame.isNull()) {
        painter.setPen(QPen(dim, 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. Step 0
        // starts at 90, the top, and step 6 at 0, the right side, so the arc turns clockwise with
        // a quarter left open.
        painter.drawArc(spinnerRect(), (90 - m_spinnerStep * 15) * 16, 270 * 16);
        painter.setFont(appTheme().text.bodySmall.font);
        painter.drawText(progressRect(), Qt::AlignHCenter | Qt::AlignTop, progressText());
        return;
    }
    const QRectF box = videoRect();
    if (!m_frame.isNull()) {
        // The size in widget units, with the picture's pixel ratio taken out, so that it can be
        // compared with the box.
        const QSizeF natural = m_frame.deviceIndependentSize();
        QRectF target = coverRect(natural, box);
        // A picture the player made at the box's size is drawn as it is, on
        // whole pixels: no scaling at every paint.
        if (std::abs(target.width() - natural.width()) <= 1 && std::abs(target.height() - natural.height()) <= 1)
            target = QRectF(QPointF(std::round(box.center().x() - natural.width() / 2),
                                    std::round(box.center().y() - natural.height() / 2)),
                            natural);
        painter.save();
        // coverRect() may reach beyond the box; the clip cuts that off.
        painter.setClipRect(box);
        painter.drawImage(target, m_frame);
        painter.restore();
    }
    if (m_controlsVisible && player())
        paintControls(painter);
}

void VideoMediaPage::paintControls(QPainter &painter)
{
    const QRectF box = videoRect();
    painter.fillRect(box, QColor(0, 0, 0, int(255 * 0.4)));
    // The symbol takes 55 percent of the button: 30 pixels in the middle one of 56, 24 in those of
    // 44.
    const auto circle = [&](Control control, char32_t symbol) {
        const QRectF r = controlRect(control);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 0xAA));
        painter.drawEllipse(r);
        paintIcon(painter, r, symbol, Qt::white, int(r.width() * 0.55));
    };
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState;
    circle(Control::seekBack, kReplay10);
    circle(Control::playPause, playing ? kPause : kPlay);
    circle(Control::seekForward, kForward10);

    // The shade is 80 high, enough to lie behind the seek bar and the row above it, which take 70.
    const QRectF bar(box.left(), box.bottom() - 80, box.width(), 80);
    QLinearGradient gradient(bar.topLeft(), bar.bottomLeft());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    gradient.setColorAt(1, QColor(0, 0, 0, 128));
    painter.fillRect(bar, gradient);

    QFont font = appTheme().text.bodySmall.font;
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRectF mute = controlRect(Control::mute);
    // The time has 108 pixels: it starts 12 inside the picture and ends 12 before the mute button,
    // which stands at 132.
    painter.drawText(QRectF(box.left() + 12, mute.top(), mute.left() - box.left() - 24, mute.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, timeText());
    paintIcon(painter, mute, isMuted() ? kVolumeOff : kVolumeUp, Qt::white, 22);
    QFont speedFont = font;
    speedFont.setPixelSize(13);
    speedFont.setWeight(QFont::DemiBold);
    painter.setFont(speedFont);
    painter.drawText(controlRect(Control::speed), Qt::AlignCenter, media::speedLabel(m_speed));
    paintIcon(painter, controlRect(Control::exit), kExitFullscreen, Qt::white, 22);

    // The control is 24 high for the pointer, while the line drawn along its middle is only 3.
    const QRectF seek = controlRect(Control::seekBar);
    const double y = seek.center().y();
    const double x = seek.left() + seek.width() * shownFraction();
    const QColor primary = appTheme().colors.primary;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, int(255 * 0.35)));
    painter.drawRoundedRect(QRectF(seek.left(), y - 1.5, seek.width(), 3), 1.5, 1.5);
    painter.setBrush(primary);
    painter.drawRoundedRect(QRectF(seek.left(), y - 1.5, x - seek.left(), 3), 1.5, 1.5);
    painter.drawEllipse(QPointF(x, y), 6, 6);
}

void VideoMediaPage::mousePressEvent(QMouseEvent *event)
{
    // Accepted, so that the release comes to this widget as well: the right button opens its menu
    // then.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    m_pressAt = event->position();
    if (controlAt(event->position()) == Control::seekBar) {
        // Scrubbing keeps the controls up until the seek is done.
        m_hideTimer->stop();
        const QRectF seek = controlRect(Control::seekBar);
        // The place along the bar as a fraction: 100 pixels into a bar of 400 gives 0.25. Set by
        // the press alone, so a plain click on the bar seeks too when it is released.
        m_dragValue = std::clamp((event->position().x() - seek.left()) / seek.width(), 0.0, 1.0);
        update();
    }
    event->accept();
}

void VideoMediaPage::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragValue) {
        const QRectF seek = controlRect(Control::seekBar);
        // Past either end the value stays at 0 or 1. The player is asked to seek only at the
        // release, not for each move.
        m_dragValue = std::clamp((event->position().x() - seek.left()) / seek.width(), 0.0, 1.0);
        update();
        return;
    }
    // Moving the pointer over the picture shows the controls, as a click
    // does, and each move counts as an interaction that keeps them up.
    if (!event->buttons() && player() && videoRect().contains(event->position()))
        setControlsVisible(true);
}

void VideoMediaPage::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        if (m_callbacks.onContextMenu)
            m_callbacks.onContextMenu(event->globalPosition().toPoint());
        return;
    }
    // Taking the value ends the drag, and a release that ends one is not also treated as a click.
    if (const std::optional<double> drag = std::exchange(m_dragValue, std::nullopt)) {
        seekToFraction(*drag);
        update();
        return;
    }
    // A click needs a press on this page and a release within 18 pixels of it: moved by 10 across
    // and 10 down (about 14) it still counts, by 15 and 15 (about 21) it does not.
    const std::optional<QPointF> pressed = std::exchange(m_pressAt, std::nullopt);
    if (!pressed || QLineF(*pressed, event->position()).length() > 18)
        return;
    if (const std::optional<Control> control = controlAt(event->position())) {
        switch (*control) {
        case Control::seekBack:
            seekBy(std::chrono::seconds(-10));
            break;
        case Control::playPause:
            togglePlayPause();
            break;
        case Control::seekForward:
            seekBy(std::chrono::seconds(10));
            break;
        case Control::mute:
            toggleMute();
            break;
        case Control::speed:
            showSpeedMenu();
            break;
        case Control::exit:
            if (m_callbacks.onClose)
                m_callbacks.onClose();
            break;
        // A press on the bar has become a drag, handled above. This is reached by a press just
        // beside the bar that is released on it, and does nothing.
        case Control::seekBar:
            break;
        }
        return;
    }
    // Clicks beside the picture do nothing.
    if (player() && videoRect().contains(event->position()))
        setControlsVisible(!m_controlsVisible);
}

bool VideoMediaPage::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        QString tip;
        // The seek bar stands in for no control at all: like the three middle buttons it has no
        // tip, and the empty text hides one still shown from before.
        switch (controlAt(help->pos()).value_or(Control::seekBar)) {
        case Control::mute:
            tip = isMuted() ? QStringLiteral("Unmute") : QStringLiteral("Mute");
            break;
        case Control::speed:
            tip = QStringLiteral("Playback speed");
            break;
        case Control::exit:
            tip = QStringLiteral("Exit fullscreen");
            break;
        default:
            break;
        }
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(event);
}

} // namespace nuvra_chat
