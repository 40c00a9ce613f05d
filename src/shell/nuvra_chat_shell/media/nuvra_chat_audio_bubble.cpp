/*
 * Draws a voice note as a play symbol, a ten-bar waveform and a label, and plays it. A tap starts
 * a MediaStream; once enough has arrived a ThreadedPlayer is made that takes the stream over, and
 * its status signals start the playback. m_loading means that a start was asked for but has not
 * happened yet, and m_ready that the player has loaded the note. One process-wide pointer names
 * the active bubble, so starting one stops another. Failure, stopping and rebinding all let go of
 * stream and player through releaseSource.
 */
#include "nuvra_chat_audio_bubble.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_log.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_addresses.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFontMetricsF>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kStopSymbol = 0xE047;
constexpr char32_t kNotPlayableSymbol = 0xE1B8;
constexpr double kPadding = 12;
// Heights in pixels within the 24 px row; the tallest, 22, leaves 1 px above and below. paintEvent
// counts to ten on its own, so its loop must change along with this array.
constexpr int kBarHeights[10] = {8, 14, 10, 18, 12, 22, 9, 16, 11, 19};

// A guarded pointer, so it reads as null once the bubble is deleted. It is shared by all bubbles,
// which is what limits playback to one at a time.
QPointer<AudioBubbleView> &activeBubble()
{
    static QPointer<AudioBubbleView> bubble;
    return bubble;
}

std::function<bool()> &audioOutputCheck()
{
    static std::function<bool()> check;
    return check;
}

// The failure in a word or two, for the label beside the waveform.
QString failureLabel(const QString &error, bool unreadable)
{
    // Tested first because the text is then the player's own wording and matches none of the known
    // ones. The later tests compare the wording itself, so a text that differs in any way from
    // those of media_files ends as the general failure.
    if (unreadable)
        return QStringLiteral("Unreadable");
    if (error == media_files::tooLargeText() || media_files::isLargerThanDiskText(error))
        return QStringLiteral("Too large");
    if (error == media_files::stalledText())
        return QStringLiteral("Stalled");
    if (media_files::isNotEnoughSpaceText(error))
        return QStringLiteral("No disk space");
    return QStringLiteral("Failed");
}

} // namespace

bool hasAudioOutput()
{
    // A check that has been set replaces the question to the system; setting an empty one brings
    // the system's answer back.
    if (const auto &check = audioOutputCheck())
        return check();
    return !QMediaDevices::defaultAudioOutput().isNull();
}

void setAudioOutputCheck(std::function<bool()> check)
{
    audioOutputCheck() = std::move(check);
}

void useMediaBackend()
{
    // Qt reads this variable when it loads its multimedia backend, so it has to be set before the
    // first player is made. A value that is already there is kept.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

// Gives null when there is no output device, so a caller must be ready to go without one.
QAudioOutput *makeAudioOutput(QObject *parent)
{
    if (QMediaDevices::defaultAudioOutput().isNull())
        return nullptr;
    return new QAudioOutput(parent);
}

QUrl playerSourceName(const QUrl &address)
{
    // The name only tells the decoder the kind of file; the token stays out.
    return address.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

AudioBubbleView::AudioBubbleView(QWidget *parent) : MediaSlotView(parent)
{
    useMediaBackend();
    setObjectName(QStringLiteral("nuvra_chat-audio-bubble"));
    m_spinner = new QTimer(this);
    m_spinner->setInterval(60);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        // 24 steps of 15 degrees make one turn, which at 60 ms a step takes 1.44 s.
        m_spinnerStep = (m_spinnerStep + 1) % 24;
        update();
    });
}

AudioBubbleView::~AudioBubbleView()
{
    // Cleared at once, so active() cannot hand out a bubble that is being destroyed.
    if (activeBubble() == this)
        activeBubble() = nullptr;
    releaseSource();
}

AudioBubbleView *AudioBubbleView::active()
{
    return activeBubble().data();
}

bool AudioBubbleView::accepts(MediaSlot::Kind kind) const
{
    return kind == MediaSlot::Kind::audio;
}

void AudioBubbleView::bind(const MediaSlot &slot)
{
    // The key decides whether this is still the same note. With an equal key only the slot is
    // replaced and a running playback goes on; with a new one everything of the old note is
    // dropped first.
    const QString key = media::messageMediaResolutionKey(slot.message());
    m_slot = slot;
    if (key == m_key)
        return;
    unbind();
    // Set a second time because unbind has just cleared it.
    m_slot = slot;
    m_key = key;
    m_fallbackSeconds = media::mediaSeconds(slot.message());
    QPointer<AudioBubbleView> self(this);
    const NuvraChatResolvedMediaURLs urls = MediaAddresses::resolve(
        this, slot.message(), [self](const QString &resolvedKey, const NuvraChatResolvedMediaURLs &resolved) {
            // An answer may come after the row was given another message or was deleted; the
            // address is taken only if the key still fits.
            if (!self || self->m_key != resolvedKey)
                return;
            self->m_url = resolved.playableURL();
            self->updateDescription();
            self->update();
        });
    m_url = urls.playableURL();
    updateDescription();
    setCursor(isPlayable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void AudioBubbleView::unbind()
{
    // A recycled row stops what it played: its message has scrolled away.
    if (activeBubble() == this || m_loading || isPlaying())
        stopPlayback();
    // Needed even after stopPlayback, which keeps a loaded player for the next start; here that
    // player belongs to the old message.
    releaseSource();
    m_key.clear();
    m_url.clear();
    m_error.clear();
    m_slot.reset();
}

bool AudioBubbleView::isPlaying() const
{
    return m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
}

bool AudioBubbleView::isBusy() const
{
    // Covers the time before there is a player, while the stream is still filling.
    if (m_loading)
        return true;
    if (!m_player)
        return false;
    const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
    return status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::BufferingMedia ||
           status == QMediaPlayer::StalledMedia;
}

void AudioBubbleView::setBusyAnimation()
{
    if (isBusy() && isPlayable())
        m_spinner->start();
    else
        m_spinner->stop();
}

void AudioBubbleView::handleTap()
{
    if (!isPlayable())
        return;
    // Loading counts as started, so a second tap during a slow load cancels it instead of asking
    // again.
    if (m_loading || isBusy() || isPlaying())
        stopPlayback();
    else
        startPlayback();
}

void AudioBubbleView::startPlayback()
{
    if (m_loading)
        return;
    // The other bubble is stopped while it is still the active one; it then clears the shared
    // pointer itself, before this bubble takes it below.
    if (AudioBubbleView *other = activeBubble(); other && other != this)
        other->stopPlayback();
    if (!hasAudioOutput()) {
        stopForMissingOutput();
        return;
    }
    activeBubble() = this;
    // Records the wish to play. onMediaStatus turns it into a call to play once the note is
    // loaded, and a stop before that withdraws it.
    m_loading = true;
    m_error.clear();
    updateDescription();
    if (m_player) {
        // The note is in (or on its way): it plays from the start once
        // loaded.
        m_player->stop();
        // A player that has already loaded the note need not report it again, so the handler is
        // called directly to get from the wish to playing.
        if (m_ready)
            onMediaStatus(QMediaPlayer::LoadedMedia);
    } else if (!m_stream) {
        // Reached only with neither a player nor a stream, so a download under way is not started
        // twice.
        openSource();
    }
    setBusyAnimation();
    update();
}

void AudioBubbleView::openSource()
{
    // The bubble is the stream's parent at first; releaseSource reads the parent to tell whether
    // the stream is still its own to delete. A note above the size limit makes the stream fail
    // instead of being cut short.
    m_stream = new MediaStream(QUrl(m_url), media_files::maxDownloadBytes(), MediaStream::OverLimit::fail, {}, this);
    connect(m_stream, &MediaStream::progressed, this, &AudioBubbleView::onStreamProgress);
    // Queued, because onStreamProgress can delete the stream, and by then the stream has finished
    // its own signal.
    connect(m_stream, &MediaStream::ended, this, &AudioBubbleView::onStreamProgress, Qt::QueuedConnection);
}

void AudioBubbleView::onStreamProgress()
{
    // A queued call can still arrive after releaseSource has dropped the stream.
    if (!m_stream)
        return;
    if (const QString failure = m_stream->failure(); !failure.isEmpty()) {
        // Only the attempt in progress fails; a note that played keeps its
        // bubble as it was.
        if (m_loading || activeBubble() == this)
            loadFailed(failure);
        else
            releaseSource();
        return;
    }
    // Tested at each progress until enough has arrived; once there is a player, further progress
    // needs nothing here.
    if (!m_player && canStartPlayer(*m_stream))
        startPlayer();
}

void AudioBubbleView::startPlayer()
{
    m_player = new ThreadedPlayer(true, this);
    // All signals are connected before open, so none of the first ones is missed.
    connect(m_player, &ThreadedPlayer::mediaStatusChanged, this, &AudioBubbleView::onMediaStatus);
    connect(m_player, &ThreadedPlayer::errorOccurred, this, &AudioBubbleView::onError);
    connect(m_player, &ThreadedPlayer::positionChanged, this, qOverload<>(&QWidget::update));
    connect(m_player, &ThreadedPlayer::durationChanged, this, qOverload<>(&QWidget::update));
    connect(m_player, &ThreadedPlayer::playbackStateChanged, this, [this] {
        setBusyAnimation();
        update();
    });
    // The player takes the stream: its decoder reads it, on the players'
    // thread, while the rest arrives.
    m_player->open(m_stream, playerSourceName(QUrl(m_url)));
}

void AudioBubbleView::releaseSource()
{
    // Ready describes the player that is about to go; clearing both together keeps the rule that
    // m_ready means there is a player.
    m_ready = false;
    if (MediaStream *stream = m_stream.data()) {
        // Cleared and disconnected before the abort, so nothing the abort sets off can come back
        // into this bubble with a stream that is going away.
        m_stream = nullptr;
        disconnect(stream, nullptr, this, nullptr);
        // A decoder waiting for its bytes sees the end; a stream handed to
        // a player goes with it.
        stream->abort();
        if (stream->parent() == this)
            delete stream;
    }
    // Later: this may run inside one of the player's own signals.
    if (ThreadedPlayer *player = std::exchange(m_player, nullptr)) {
        // The player lives on until the event loop gets to it; its late signals must not reach a
        // bubble that may have a new player by then.
        disconnect(player, nullptr, this, nullptr);
        player->deleteLater();
    }
}

void AudioBubbleView::loadFailed(const QString &text, bool unreadable)
{
    // Kept before the flag is cleared, as both the wording and the label depend on it. An error
    // "bad header" while loading reads "This voice note could not be read (bad header)" with the
    // label Unreadable; the same error during playback keeps its own text and gets its label from
    // that text.
    const bool loading = m_loading;
    m_loading = false;
    QString why = text.isEmpty() ? QStringLiteral("Failed") : text;
    // A note the player could not read while loading it is no note it can
    // play; the backend's own words follow.
    if (unreadable && loading)
        why = QStringLiteral("This voice note could not be read (%1)").arg(why);
    // This text ends up in the tooltip and the accessible name, so addresses in it are redacted
    // first.
    m_error = redactUrl(why);
    m_failureLabel = failureLabel(m_error, unreadable && loading);
    if (activeBubble() == this)
        activeBubble() = nullptr;
    // A player that failed while playing may still say it plays: it goes,
    // and the button offers Play again (which loads the note afresh).
    releaseSource();
    updateDescription();
    setBusyAnimation();
    update();
}

void AudioBubbleView::updateDescription()
{
    QString description;
    // An address comes before a failure: without one there is nothing to play, whatever the last
    // error was.
    if (!isPlayable())
        description = QStringLiteral("Audio not synced");
    else if (hasFailed())
        description = QStringLiteral("Audio failed. ") + m_error;
    else
        description = QStringLiteral("Audio");
    setAccessibleName(description);
    setToolTip(description);
}

void AudioBubbleView::stopForMissingOutput()
{
    // Nothing is wrong with the clip: the bubble stays ready for a tap once
    // a device is there.
    stopPlayback();
    AppSnackBars::showError(QStringLiteral("No audio output found"));
}

// Also ends a failed state, since the error is cleared. The loaded case uses the player without a
// test: m_ready is set only while there is a player, and releaseSource clears both.
void AudioBubbleView::stopPlayback()
{
    if (activeBubble() == this)
        activeBubble() = nullptr;
    m_loading = false;
    m_error.clear();
    updateDescription();
    // A note still loading is not downloaded on for nothing; a loaded one
    // stays for the next start.
    if (!m_ready)
        releaseSource();
    else
        m_player->stop();
    setBusyAnimation();
    update();
}

// The loaded player is kept and set back to the start, so the next tap plays without a new
// download.
void AudioBubbleView::resetAfterCompletion()
{
    if (activeBubble() == this)
        activeBubble() = nullptr;
    if (m_player) {
        m_player->stop();
        m_player->setPosition(0);
    }
    update();
}

void AudioBubbleView::onMediaStatus(QMediaPlayer::MediaStatus status)
{
    const bool loaded = status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia;
    // Once true it stays so until releaseSource, although the status moves on, for example to the
    // end of the media.
    m_ready = m_ready || (m_player && loaded);
    // Playing depends on m_loading, so a loaded report that comes after a stop does not start the
    // sound. It is cleared first, so a second report does not start it again.
    if (m_loading && m_player && loaded) {
        m_loading = false;
        m_player->play();
    } else if (status == QMediaPlayer::EndOfMedia && activeBubble() == this) {
        resetAfterCompletion();
    } else if (m_loading && status == QMediaPlayer::InvalidMedia) {
        // The error signal carries the text.
    }
    setBusyAnimation();
    update();
}

void AudioBubbleView::onError(QMediaPlayer::Error error, const QString &text)
{
    if (error == QMediaPlayer::NoError)
        return;
    // Only the attempt in progress fails; a load a stop interrupted is over.
    if (!m_loading && !(activeBubble() == this))
        return;
    // The error is always passed as unreadable; loadFailed gives that weight only while the note
    // is still loading.
    loadFailed(text, true);
}

// The first case that fits wins. While playing the label shows the position, otherwise the
// player's duration. Before there is a player it falls back on the length given in the message,
// where less than a second counts as unknown and leaves the word "Voice".
QString AudioBubbleView::labelText() const
{
    if (!isPlayable())
        return QStringLiteral("Not synced");
    if (hasFailed())
        return m_failureLabel;
    if (isBusy())
        return QStringLiteral("Loading");
    if (isPlaying())
        return media::formatAudioTime(std::chrono::milliseconds(m_player->position()));
    if (m_player && m_player->duration() > 0)
        return media::formatAudioTime(std::chrono::milliseconds(m_player->duration()));
    if (m_fallbackSeconds >= 1)
        return media::formatAudioTime(std::chrono::seconds(m_fallbackSeconds));
    return QStringLiteral("Voice");
}

QFont AudioBubbleView::labelFont()
{
    QFont font = appTheme().text.labelSmall.font;
    font.setWeight(QFont::DemiBold);
    return font;
}

QRectF AudioBubbleView::labelRect() const
{
    // After the symbol, the waveform and the label with 8 px gaps. The label
    // takes a third of the room, or its measured width where that is more
    // ("Not synced" in the narrowest bubble); the waveform takes the rest.
    const QRectF row(kPadding, kPadding, width() - 2 * kPadding, 24);
    // What is left after the 24 px symbol and two gaps. A bubble 200 px wide has a row of 176 and
    // a rest of 136: a label measuring 25 px gets a third, 45.3, while one measuring 60 px gets 60
    // and leaves the waveform 76.
    const double rest = std::max(0.0, row.width() - 24 - 16);
    const double measured = std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(labelText()));
    // The upper bound keeps a label wider than the rest from running over the symbol; paintEvent
    // then shortens the text.
    const double labelWidth = std::min(rest, std::max(rest / 3, measured));
    return QRectF(row.right() - labelWidth, row.top(), labelWidth, 24);
}

// The player's own duration is preferred to the message's whole seconds. With neither, an empty
// duration is passed on.
double AudioBubbleView::progress() const
{
    std::optional<std::chrono::milliseconds> duration;
    if (m_player && m_player->duration() > 0)
        duration = std::chrono::milliseconds(m_player->duration());
    else if (m_fallbackSeconds >= 1)
        duration = std::chrono::seconds(m_fallbackSeconds);
    return media::playbackProgress(std::chrono::milliseconds(m_player ? m_player->position() : 0), duration);
}

void AudioBubbleView::paintEvent(QPaintEvent *)
{
    // An unbound bubble has no message and draws nothing.
    if (!m_slot)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = appTheme().colors;
    const QRectF row(kPadding, kPadding, width() - 2 * kPadding, 24);

    // The play-state symbol.
    const QRectF icon(row.left(), row.top(), 24, 24);
    if (isPlayable() && isBusy()) {
        painter.setPen(QPen(colors.primary, 2.2, Qt::SolidLine, Qt::RoundCap));
        const QRectF arc = icon.adjusted(2.1, 2.1, -2.1, -2.1);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the minus sign turns
        // the three-quarter arc clockwise by 15 degrees a step.
        painter.drawArc(arc, -m_spinnerStep * 15 * 16, 270 * 16);
    } else if (!isPlayable()) {
        paintIcon(painter, icon, kNotPlayableSymbol, colors.outline, 24);
    } else {
        paintIcon(painter, icon, isPlaying() ? kStopSymbol : icons::play, colors.primary, 24);
    }

    const QRectF label = labelRect();
    const QRectF wave(icon.right() + 8, row.top(), std::max(0.0, label.left() - 8 - icon.right() - 8), 24);
    // Only a playing note has filled bars; loading, stopped and failed ones show all ten pale.
    const int filled = media::waveformFilledBars(isPlaying() ? progress() : 0);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 10; ++i) {
        // Subtracting the bar's own 3 px puts the last bar flush with the right edge: in 76 px the
        // bars start 8.1 px apart, and the tenth covers 73 to 76.
        const double x = wave.left() + (wave.width() - 3) * i / 9;
        const double h = kBarHeights[i];
        QColor color = colors.primary;
        color.setAlphaF(i < filled ? 0.95 : 0.32);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(x, wave.center().y() - h / 2, 3, h), 1.5, 1.5);
    }
    const QFont font = labelFont();
    painter.setFont(font);
    painter.setPen(hasFailed() ? colors.error : colors.onSurfaceVariant);
    painter.drawText(label, Qt::AlignRight | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(labelText(), Qt::ElideRight, label.width()));
}

void AudioBubbleView::mousePressEvent(QMouseEvent *event)
{
    // A press in the slot's pass-through area, or on a note without an address, is left to the
    // parent widget. No press position is stored then, so the release is no tap either.
    if (!m_slot || event->button() != Qt::LeftButton || m_slot->passThrough.contains(event->position()) ||
        !isPlayable()) {
        event->ignore();
        return;
    }
    m_pressAt = event->position();
}

void AudioBubbleView::mouseReleaseEvent(QMouseEvent *event)
{
    // Taken and cleared in one step, so each press gives at most one tap, even if the release is
    // turned down.
    const std::optional<QPointF> pressed = std::exchange(m_pressAt, std::nullopt);
    // Up to 18 px of movement still counts as a tap: 12 px both across and down is 17.0 and plays,
    // 13 px both ways is 18.4 and does not.
    if (!pressed || event->button() != Qt::LeftButton || QLineF(*pressed, event->position()).length() > 18) {
        event->ignore();
        return;
    }
    handleTap();
}

} // namespace nuvra_chat
