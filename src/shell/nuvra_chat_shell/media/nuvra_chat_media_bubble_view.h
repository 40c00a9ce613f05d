#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_slot.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

namespace nuvra_chat
{

class VideoPosterFrame;

// The live part of a media bubble inside a timeline row. The row creates one
// for its slot and binds it again whenever the virtual list reuses the row.
class MediaSlotView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual bool accepts(MediaSlot::Kind kind) const = 0;
    virtual void bind(const MediaSlot &slot) = 0;
    virtual void unbind() = 0;
    // What a tap does (opens the picture, the video, the file; plays the
    // note), for the keyboard's Enter on the row.
    virtual void activate() {}

    // The view for a kind of slot.
    static MediaSlotView *create(MediaSlot::Kind kind, QWidget *parent);
};

// Pictures of a bubble: the image, the video poster, the sticker, the tiles
// of a burst, and the tap area of a document.
class MediaBubbleView : public MediaSlotView
{
    Q_OBJECT
public:
    explicit MediaBubbleView(QWidget *parent = nullptr);
    ~MediaBubbleView() override;

    bool accepts(MediaSlot::Kind kind) const override;
    void bind(const MediaSlot &slot) override;
    void unbind() override;
    void activate() override;

    enum class TileState { none, loading, loaded, failed };
    // What a tile shows now (tests and the benchmark).
    TileState tileState(int index) const;
    QString tileUrl(int index) const;
    const std::optional<MediaSlot> &slot() const { return m_slot; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Tile {
        NuvraChatMessage message;
        QRectF rect;
        NuvraChatResolvedMediaURLs urls;
        QString key;
        QString url;
        QString fallback;
        QImage image;
        TileState state = TileState::none;
        bool onFallback = false;
        ImageTicket ticket;
    };

    void resolveTile(int index);
    void applyAddresses(int index, const NuvraChatResolvedMediaURLs &urls);
    void startLoad(int index);
    void loadFinished(int index, const QString &url, const ImageResult &result);
    QSize targetSize(const Tile &tile) const;
    void tapTile(int index);
    void openFile();
    void paintTile(QPainter &painter, const Tile &tile) const;
    void paintVideoOverlay(QPainter &painter, const QRectF &box, const NuvraChatMessage &message) const;
    void paintUnavailable(QPainter &painter, const QRectF &box, const QString &kind) const;
    int tileAt(const QPointF &point) const;
    QRectF frameInView() const;
    int tileCount() const { return int(m_tiles.size()); }
    void updatePoster();

    std::optional<MediaSlot> m_slot;
    std::vector<Tile> m_tiles;
    std::optional<QPointF> m_pressAt;
    quint64 m_generation = 0;
    // The frame of a video whose thumbnail is missing or failed.
    QPointer<VideoPosterFrame> m_poster;
};

} // namespace nuvra_chat
