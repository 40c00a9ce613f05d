#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;
class QVariantAnimation;

namespace nuvra_chat
{

class AppActionButton;
class NuvraChatDataController;

// What an image or video page tells the media viewer.
struct MediaPageCallbacks {
    std::function<void(const QPoint &globalPosition)> onContextMenu{};
    std::function<void()> onToggleChrome{};
    std::function<void()> onClose{};
    std::function<void(bool)> onZoomChanged{};
    std::function<void(media::HorizontalBoundary)> onBoundaryChanged{};
    std::function<void(bool)> onChromeVisibilityChanged{};
};

// The Retry of a media page whose load failed: light on the page's black,
// hidden until shown. placeMediaPageRetry puts it below the middle of its
// page, under the failure the page draws there.
AppActionButton *makeMediaPageRetry(QWidget *page, const QString &key, std::function<void()> onTap);
void placeMediaPageRetry(AppActionButton *retry);

// One image page of the media viewer: the picture fitted into the page,
// zoomed between 1x and 6x with the wheel, a pinch or a double click (2.5x
// around the point, and back), panned while zoomed. A click on the picture
// toggles the viewer's chrome; a click beside it closes the viewer while
// not zoomed. A picture that fails to load says why, with Retry.
class ZoomableImage : public QWidget
{
    Q_OBJECT
public:
    // A scale of 200 px of wheel movement per factor e.
    static constexpr double wheelSensitivity = 200;
    static constexpr double maxScale = 6;
    static constexpr double doubleTapScale = 2.5;

    ZoomableImage(media::GalleryMedia item, NuvraChatDataController *controller, MediaPageCallbacks callbacks,
                  QWidget *parent = nullptr);
    ~ZoomableImage() override;

    const media::GalleryMedia &item() const { return m_item; }
    // The transform: content point p shows at scale * p + translation.
    double scale() const { return m_scale; }
    QPointF translation() const { return m_translation; }
    bool isZoomed() const { return m_zoomed; }
    std::optional<QString> url() const { return m_url; }
    bool hasImage() const { return !m_image.isNull(); }
    bool hasFailed() const { return m_failed; }
    const QString &errorText() const { return m_error; }
    // Loads the picture again after a failure.
    void retry();
    // The picture's box in page coordinates before the transform.
    QRectF containedRect() const;

    void setTransform(double scale, const QPointF &translation);
    // Double click at a page position (animated).
    void toggleZoomAt(const QPointF &position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    void resolveUrl();
    void load();
    void onTransformChanged();
    void emitBoundary();
    void zoomAround(const QPointF &position, double factor);
    QPointF clampedTranslation(double scale, const QPointF &translation) const;
    void handleTap(const QPointF &position);

    media::GalleryMedia m_item;
    QPointer<NuvraChatDataController> m_controller;
    MediaPageCallbacks m_callbacks;
    std::optional<QString> m_url;
    QImage m_image;
    bool m_failed = false;
    QString m_error;
    AppActionButton *m_retry = nullptr;
    ImageTicket m_ticket;
    double m_scale = 1;
    QPointF m_translation;
    bool m_zoomed = false;
    std::optional<media::HorizontalBoundary> m_lastBoundary;
    QVariantAnimation *m_zoomAnimation = nullptr;
    QTimer *m_tapTimer = nullptr;
    QPointF m_pendingTap;
    std::optional<QPointF> m_pressAt;
    std::optional<QPointF> m_dragFrom;
    bool m_dragged = false;
};

} // namespace nuvra_chat
