#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_view.h"

#include <QFont>
#include <QMediaPlayer>
#include <QPointer>
#include <QRectF>

#include <chrono>
#include <functional>

class QAudioOutput;
class QBuffer;
class QTimer;

namespace nuvra_chat
{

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

// Hands a player media bytes the app fetched itself. The backend opens a
// network address on the GUI thread and would freeze the window while it
// connects; bytes in memory open at once, and the address (with its token)
// never reaches the decoder.
void setPlayerBytes(QMediaPlayer *player, QBuffer *&buffer, const QByteArray &bytes, const QUrl &address);

// The audio bubble's live part: play-state symbol, waveform and label, and
// the tap that starts or stops playback. One player per bubble; at most one
// bubble in the app plays at a time.
class AudioBubbleView : public MediaSlotView
{
    Q_OBJECT
public:
    explicit AudioBubbleView(QWidget *parent = nullptr);
    ~AudioBubbleView() override;

    bool accepts(MediaSlot::Kind kind) const override;
    void bind(const MediaSlot &slot) override;
    void unbind() override;

    // The bubble that plays now, if any.
    static AudioBubbleView *active();

    bool isPlayable() const { return !m_url.isEmpty(); }
    bool isLoading() const { return m_loading; }
    bool isPlaying() const;
    bool hasFailed() const { return !m_error.isEmpty(); }
    // The label as drawn now ("Loading", "0:03", "Voice", ...).
    QString labelText() const;
    // Where the label is drawn: at least its measured width, as room allows.
    QRectF labelRect() const;
    static QFont labelFont();
    double progress() const;
    QMediaPlayer *player() const { return m_player; }

    void handleTap();
    void stopPlayback();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void startPlayback();
    void sourceFetched(quint64 generation, const QByteArray &bytes);
    void loadFailed(const QString &text);
    void stopForMissingOutput();
    void resetAfterCompletion();
    void onMediaStatus(QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer::Error error, const QString &text);
    void setBusyAnimation();
    bool isBusy() const;

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QTimer *m_spinner = nullptr;
    QBuffer *m_buffer = nullptr;
    QByteArray m_bytes;
    std::optional<MediaSlot> m_slot;
    QString m_key;
    QString m_url;
    int m_fallbackSeconds = 0;
    bool m_loading = false;
    QString m_error;
    quint64 m_playbackGeneration = 0;
    int m_spinnerStep = 0;
    std::optional<QPointF> m_pressAt;
};

} // namespace nuvra_chat
