#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_view.h"

#include <QFont>
#include <QMediaPlayer>
#include <QPointer>
#include <QRectF>

#include <chrono>
#include <functional>

class QAudioOutput;
class QTimer;

namespace nuvra_chat
{

class MediaStream;
class ThreadedPlayer;

// Makes QtMultimedia use its FFmpeg backend (Debian's GStreamer set lacks
// the decoders) unless the environment chose one. Call before the first
// player is made.
void useMediaBackend();

// A sound output for a player, or none on a machine without an audio
// device (the backend cannot render to a missing device; the player then
// runs silently on its own clock).
QAudioOutput *makeAudioOutput(QObject *parent);

// Whether there is a sound output to play audio on (the sound server
// answers and has a default output). Without one an audio-only clip never
// advances, so the audio bubble says so instead of playing. Tests on a
// machine without a sound device replace the check (an empty function
// restores it); their players then run without an output.
bool hasAudioOutput();
void setAudioOutputCheck(std::function<bool()> check);

// The name a player is given with bytes of the address: the address without
// its query (and so without the token); it only tells the kind of file.
QUrl playerSourceName(const QUrl &address);

// The audio bubble's live part: play-state symbol, waveform and label, and
// the tap that starts or stops playback. One player per bubble; at most one
// bubble in the app plays at a time.
//
// A voice note comes the way a video does: the app downloads it itself
// (the backend would open a network address on the GUI thread, and the
// token stays in the process) into a MediaStream, off the GUI thread and
// kept on disk, and a ThreadedPlayer plays it while it arrives. A note of
// hundreds of megabytes costs the window nothing and the memory little.
// Once loaded it stays with the bubble (played again at once) until the
// bubble is unbound; a stop while it loads ends the download.
class AudioBubbleView : public MediaSlotView
{
    Q_OBJECT
public:
    explicit AudioBubbleView(QWidget *parent = nullptr);
    ~AudioBubbleView() override;

    bool accepts(MediaSlot::Kind kind) const override;
    void bind(const MediaSlot &slot) override;
    void unbind() override;
    void activate() override { handleTap(); }

    // The bubble that plays now, if any.
    static AudioBubbleView *active();

    bool isPlayable() const { return !m_url.isEmpty(); }
    bool isLoading() const { return m_loading; }
    bool isPlaying() const;
    bool hasFailed() const { return !m_error.isEmpty(); }
    // Why the last start failed, in a sentence (the tip and the accessible
    // name say it; the label says it in a word or two: "No disk space",
    // "Stalled", "Too large", "Unreadable" or "Failed").
    const QString &errorText() const { return m_error; }
    // The label as drawn now ("Loading", "0:03", "Voice", ...).
    QString labelText() const;
    // Where the label is drawn: at least its measured width, as room allows.
    QRectF labelRect() const;
    static QFont labelFont();
    double progress() const;
    // The player of the note, once its first bytes are in.
    ThreadedPlayer *player() const { return m_player; }
    // The download of the note, while there is one.
    MediaStream *stream() const { return m_stream.data(); }

    void handleTap();
    void stopPlayback();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void startPlayback();
    void openSource();
    void onStreamProgress();
    void startPlayer();
    void releaseSource();
    // `unreadable`: the player could not read the note it was given.
    void loadFailed(const QString &text, bool unreadable = false);
    void updateDescription();
    void stopForMissingOutput();
    void resetAfterCompletion();
    void onMediaStatus(QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer::Error error, const QString &text);
    void setBusyAnimation();
    bool isBusy() const;

    ThreadedPlayer *m_player = nullptr;
    // The download, until it is over; the player owns it once it opened.
    QPointer<MediaStream> m_stream;
    // The player has loaded the note: a start plays it at once.
    bool m_ready = false;
    QTimer *m_spinner = nullptr;
    std::optional<MediaSlot> m_slot;
    QString m_key;
    QString m_url;
    int m_fallbackSeconds = 0;
    bool m_loading = false;
    QString m_error;
    QString m_failureLabel;
    int m_spinnerStep = 0;
    std::optional<QPointF> m_pressAt;
};

} // namespace nuvra_chat
