/*
 * Runs each QMediaPlayer on one shared worker thread while its GUI-thread half sends it commands
 * and keeps copies of what it reports. Commands and reports cross as queued calls, so each side
 * runs on its own thread and the commands keep their order; build() is queued first, for the later
 * ones need its player. A frame is kept on the backend's thread, made into a picture on the
 * players' thread and then told to the GUI thread. At the end readers are shut out first, then the
 * player goes, and the stream last.
 */
#include "nuvra_chat_threaded_player.h"

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_audio_bubble.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player_p.h"
#include "theme/nuvra_chat_app_singleton.h"

#include <QAudioOutput>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>
#include <QVideoSink>

#include <chrono>

namespace nuvra_chat
{

namespace
{

class MediaPlayersThread : public detail::MediaWorkerThread
{
public:
    // Players let go on the thread (their deletes run as it ends); one
    // still reading bytes that never come would hold it for ever.
    MediaPlayersThread()
        : MediaWorkerThread(QStringLiteral("media players"), "a media player still waits for bytes at exit")
    {
    }
};

} // namespace

QThread *mediaPlayersThread()
{
    return applicationSingleton<MediaPlayersThread>([] { return new MediaPlayersThread(); }).thread();
}

namespace detail
{

// The thread gets no parent: the destructor must be free to leave it undeleted.
MediaWorkerThread::MediaWorkerThread(const QString &name, const char *stuckWarning)
    : m_thread(new QThread), m_stuckWarning(stuckWarning)
{
    m_thread->setObjectName(name);
    m_thread->start();
}

MediaWorkerThread::~MediaWorkerThread()
{
    // quit() takes effect only when the thread returns to its event loop, which a blocked read
    // prevents. So the wait has an end, and a thread still running then is left as it is:
    // destroying a running QThread aborts the process.
    m_thread->quit();
    if (m_thread->wait(QDeadlineTimer(std::chrono::seconds(10))))
        delete m_thread;
    else
        qCWarning(logShell) << m_stuckWarning;
}

// Runs as the first queued command, not in the constructor, which runs on the GUI thread: child
// objects must be made on the thread their parent lives on. Without sound m_output stays null,
// which setMuted() allows for.
void PlayerCore::build()
{
    m_player = new QMediaPlayer(this);
    m_sink = new QVideoSink(this);
    m_player->setVideoSink(m_sink);
    if (m_withSound) {
        m_output = makeAudioOutput(this);
        m_player->setAudioOutput(m_output);
    }
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &PlayerCore::mediaStatusChanged);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &PlayerCore::playbackStateChanged);
    connect(m_player, &QMediaPlayer::positionChanged, this, &PlayerCore::positionChanged);
    connect(m_player, &QMediaPlayer::durationChanged, this, &PlayerCore::durationChanged);
    connect(m_player, &QMediaPlayer::errorOccurred, this, &PlayerCore::errorOccurred);
    // Frames come on the backend's renderer thread.
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &PlayerCore::takeFrame, Qt::DirectConnection);
}

void PlayerCore::takeFrame(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    // Guards the latest frame and both flags, which the backend's thread and the players' thread
    // share.
    const std::lock_guard lock(m_frameMutex);
    m_latestFrame = frame;
    // One conversion waits at a time. If three frames come while the players' thread is busy, the
    // first posts the call, the other two only replace m_latestFrame, and the third is the one
    // converted.
    if (m_closing || std::exchange(m_conversionPosted, true))
        return;
    QMetaObject::invokeMethod(this, &PlayerCore::convertLatestFrame, Qt::QueuedConnection);
}

void PlayerCore::convertLatestFrame()
{
    QVideoFrame frame;
    {
        // The flag is cleared together with taking the frame, so one that arrives during the
        // conversion posts a call of its own. The slow work below runs without the lock and does
        // not hold up the backend's thread.
        const std::lock_guard lock(m_frameMutex);
        frame = std::exchange(m_latestFrame, QVideoFrame());
        m_conversionPosted = false;
    }
    QImage picture = frame.toImage();
    if (picture.isNull())
        return;
    // Scaled here, once, rather than by the GUI thread's painter at every
    // paint. The size keeps the picture's shape to a pixel; made exact, a
    // page that measures the shape from the picture asks for it again.
    if (!m_pictureSize.isEmpty() && picture.size() != m_pictureSize)
        picture = picture.scaled(m_pictureSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // At ratio 2 a picture of 1600x900 pixels measures 800x450 in the widget's units.
    picture.setDevicePixelRatio(m_pictureRatio);
    emit pictureChanged(picture, frame.startTime());
}

void PlayerCore::open(MediaStream *stream, const QUrl &sourceName)
{
    m_stream = stream;
    // Opening reads and probes the first bytes here, waiting for them as
    // they arrive.
    m_player->setSourceDevice(stream, sourceName);
}

void PlayerCore::setMuted(bool muted)
{
    if (m_output)
        m_output->setMuted(muted);
}

void PlayerCore::setPictureSize(const QSize &pixels, qreal devicePixelRatio)
{
    // Counts from the next frame converted; a picture already sent is not made again.
    m_pictureSize = pixels;
    m_pictureRatio = devicePixelRatio;
}

PlayerCore::~PlayerCore()
{
    {
        // No conversion is asked of this object any more.
        const std::lock_guard lock(m_frameMutex);
        m_closing = true;
    }
    if (m_player) {
        // stop() would otherwise report through an object already being destroyed.
        disconnect(m_player, nullptr, this, nullptr);
        m_player->stop();
        // Its decoder threads end here: nobody reads the stream after this.
        delete std::exchange(m_player, nullptr);
    }
    // Posted, because a QObject must be deleted on the thread it lives on. The call holds only the
    // stream's pointer and so may run after this object is gone.
    if (MediaStream *stream = std::exchange(m_stream, nullptr))
        QMetaObject::invokeMethod(
            stream, [stream] { delete stream; }, Qt::QueuedConnection);
}

} // namespace detail

ThreadedPlayer::ThreadedPlayer(bool withSound, QObject *parent) : QObject(parent)
{
    useMediaBackend();
    // Made without a parent: Qt does not move an object that has one to another thread.
    m_core = new detail::PlayerCore(withSound);
    m_core->moveToThread(mediaPlayersThread());
    using Core = detail::PlayerCore;
    mirror(&Core::mediaStatusChanged, &ThreadedPlayer::m_status, &ThreadedPlayer::mediaStatusChanged);
    mirror(&Core::playbackStateChanged, &ThreadedPlayer::m_state, &ThreadedPlayer::playbackStateChanged);
    mirror(&Core::positionChanged, &ThreadedPlayer::m_position, &ThreadedPlayer::positionChanged);
    mirror(&Core::durationChanged, &ThreadedPlayer::m_duration, &ThreadedPlayer::durationChanged);
    // An error carries two values, which mirror() cannot pass on, so it is wired by hand.
    connect(
        m_core, &Core::errorOccurred, this,
        [this](QMediaPlayer::Error error, const QString &text) {
            m_error = error;
            m_errorString = text;
            emit errorOccurred(error, text);
        },
        Qt::QueuedConnection);
    connect(m_core, &Core::pictureChanged, this, &ThreadedPlayer::pictureChanged, Qt::QueuedConnection);
    send([](Core &core) { core.build(); });
}

ThreadedPlayer::~ThreadedPlayer()
{
    disconnect(m_core, nullptr, this, nullptr);
    // A decoder waiting for bytes holds the player's locks: it sees the end
    // now, and the player goes on its own thread.
    if (m_stream)
        m_stream->setReadersShutOut(true);
    // Runs on the core's own thread, behind the commands already queued there.
    m_core->deleteLater();
}

// The copy is written before the signal goes out, so a slot that asks position() or
// playbackState() gets the value just told.
template <typename Value>
void ThreadedPlayer::mirror(void (detail::PlayerCore::*reported)(Value), Value ThreadedPlayer::*copy,
                            void (ThreadedPlayer::*told)(Value))
{
    connect(
        m_core, reported, this,
        [this, copy, told](Value value) {
            this->*copy = value;
            emit(this->*told)(value);
        },
        Qt::QueuedConnection);
}

// The core is also the call's context object: Qt drops calls still queued when it is destroyed, so
// the captured pointer is not used after that.
template <typename Command> void ThreadedPlayer::send(Command command)
{
    QMetaObject::invokeMethod(
        m_core, [core = m_core, command = std::move(command)] { command(*core); }, Qt::QueuedConnection);
}

void ThreadedPlayer::open(MediaStream *stream, const QUrl &sourceName)
{
    Q_ASSERT(stream && !m_stream);
    // Taken from its parent, whose end would delete it while the decoder still reads it.
    stream->setParent(nullptr);
    m_stream = stream;
    m_status = QMediaPlayer::LoadingMedia;
    send([stream, sourceName](detail::PlayerCore &core) { core.open(stream, sourceName); });
}

void ThreadedPlayer::play()
{
    // Set without a signal, which follows once the player reports. A second click before that
    // already sees the new state.
    m_state = QMediaPlayer::PlayingState;
    send([](detail::PlayerCore &core) { core.player()->play(); });
}

void ThreadedPlayer::pause()
{
    m_state = QMediaPlayer::PausedState;
    send([](detail::PlayerCore &core) { core.player()->pause(); });
}

void ThreadedPlayer::stop()
{
    m_state = QMediaPlayer::StoppedState;
    send([](detail::PlayerCore &core) { core.player()->stop(); });
}

void ThreadedPlayer::setPosition(qint64 positionMs)
{
    m_position = positionMs;
    send([positionMs](detail::PlayerCore &core) { core.player()->setPosition(positionMs); });
}

void ThreadedPlayer::setPlaybackRate(double rate)
{
    // The player's rate is not mirrored back, so this copy is what playbackRate() tells.
    m_rate = rate;
    send([rate](detail::PlayerCore &core) { core.player()->setPlaybackRate(rate); });
}

void ThreadedPlayer::setMuted(bool muted)
{
    m_muted = muted;
    send([muted](detail::PlayerCore &core) { core.setMuted(muted); });
}

void ThreadedPlayer::setPictureSize(const QSize &pixels, qreal devicePixelRatio)
{
    send([pixels, devicePixelRatio](detail::PlayerCore &core) { core.setPictureSize(pixels, devicePixelRatio); });
}

void releasePicture(QImage picture)
{
    if (picture.isNull())
        return;
    // The task must hold the last reference for the memory to go on the pool's thread, so callers
    // move their picture in rather than keep a copy. Emptying it inside the task drops that
    // reference there.
    QThreadPool::globalInstance()->start([picture = std::move(picture)]() mutable { picture = QImage(); });
}

} // namespace nuvra_chat
