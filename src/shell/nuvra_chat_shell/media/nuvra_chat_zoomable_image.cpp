/*
 * Shows one still picture of the media viewer, which can be zoomed and panned, and supplies the
 * Retry button helpers for media pages. An address is taken from the item or resolved through the
 * controller, then loaded, and the result ends as a picture or an error that paintEvent draws.
 * Wheel, pinch, double click and drag all end in setTransform, which stores scale and translation
 * and reports zoom and edge changes through the callbacks. A widget point is its content point
 * times the scale plus the translation; painting, hit testing and zooming all rely on that
 * formula.
 */
#include "nuvra_chat_zoomable_image.h"

#include "core/nuvra_chat_async.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kBrokenImage = 0xE3AD;
constexpr char32_t kMediaPageRetry = 0xE5D5;

} // namespace

// Builds the button as a child of the page and leaves placing and showing it to the caller.
// placeMediaPageRetry finds the page again through the button's parent.
AppActionButton *makeMediaPageRetry(QWidget *page, const QString &key, std::function<void()> onTap)
{
    auto *retry = new AppActionButton({.label = QStringLiteral("Retry"),
                                       .icon = kMediaPageRetry,
                                       .onTap = std::move(onTap),
                                       .backgroundColor = QColor(255, 255, 255, 40),
                                       .foregroundColor = Qt::white,
                                       .showIcon = true,
                                       .key = key},
                                      page);
    // Hidden explicitly, because Qt would otherwise show the child together with its page.
    retry->hide();
    return retry;
}

// Centres the button across the page with its top 40 pixels below the middle: on an 800 by 600
// page a 120 by 40 button lands at (340, 340). The button must have a parent.
void placeMediaPageRetry(AppActionButton *retry)
{
    const QWidget *page = retry->parentWidget();
    const QSize hint = retry->sizeHint();
    retry->setGeometry(QRect(QPoint((page->width() - hint.width()) / 2, page->height() / 2 + 40), hint));
}

ZoomableImage::ZoomableImage(media::GalleryMedia item, NuvraChatDataController *controller,
                             MediaPageCallbacks callbacks, QWidget *parent)
    : QWidget(parent), m_item(std::move(item)), m_controller(controller), m_callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("nuvra_chat-image-viewer-network"));
    setMouseTracking(false);
    setAttribute(Qt::WA_AcceptTouchEvents);
    m_zoomAnimation = new QVariantAnimation(this);
    m_zoomAnimation->setDuration(200);
    m_zoomAnimation->setEasingCurve(QEasingCurve::OutCubic);
    m_tapTimer = new QTimer(this);
    m_tapTimer->setSingleShot(true);
    // A click is held back for as long as a second one could still turn it into a double click.
    m_tapTimer->setInterval(QApplication::doubleClickInterval());
    connect(m_tapTimer, &QTimer::timeout, this, [this] { handleTap(m_pendingTap); });
    QPointer<ZoomableImage> self(this);
    m_retry = makeMediaPageRetry(this, QStringLiteral("nuvra_chat-image-retry"), [self] {
        if (self)
            self->retry();
    });
    // Has to come last: with a preview address at hand, load() runs at once and already uses
    // m_retry.
    resolveUrl();
}

ZoomableImage::~ZoomableImage() = default;

// Until an address is known m_url stays unset, and the page paints its loading arc. An empty
// string instead means that no address could be had, which counts as failed.
void ZoomableImage::resolveUrl()
{
    if (!m_item.previewURL.isEmpty()) {
        m_url = m_item.previewURL;
        load();
        return;
    }
    if (!m_controller) {
        m_url = QString();
        m_failed = true;
        update();
        return;
    }
    QPointer<ZoomableImage> self(this);
    // The values go in as parameters because a coroutine copies those into its own frame. Captures
    // would die with the temporary lambda while the coroutine is still suspended.
    detach(
        [](QPointer<ZoomableImage> self, QPointer<NuvraChatDataController> controller,
           NuvraChatMessage message) -> QCoro::Task<> {
            auto task = controller->resolveMediaURLs(message);
            const NuvraChatResolvedMediaURLs urls = co_await std::move(task);
            // The page may have been destroyed during the wait.
            if (!self)
                co_return;
            self->m_url = urls.imagePreviewURL();
            self->load();
        }(self, m_controller, m_item.message),
        QStringLiteral("viewer address"));
}

// Works only after a failure with a non-empty address; it loads that address again and does not
// resolve a new one.
void ZoomableImage::retry()
{
    if (m_failed && m_url && !m_url->isEmpty())
        load();
}

void ZoomableImage::load()
{
    // The old outcome is cleared first, so a retry paints the loading arc again instead of the
    // last error.
    m_failed = false;
    m_error.clear();
    m_retry->hide();
    m_image = QImage();
    // The button stays hidden here, as retry() would ignore an empty address anyway.
    if (!m_url || m_url->isEmpty()) {
        m_failed = true;
        update();
        return;
    }
    // Decoded large enough to stay sharp when zoomed in a little. Such a
    // picture is many megabytes: this page holds it while it shows, and it
    // leaves memory with the page instead of staying in the shared cache.
    const QSize target(2560, 2560);
    m_ticket = ImageLoader::shared().load(
        QUrl(*m_url), target,
        [this](const ImageResult &result) {
            m_image = result.image;
            m_failed = !result.ok();
            if (m_failed) {
                m_error = result.error;
                placeMediaPageRetry(m_retry);
                m_retry->show();
            }
            update();
        },
        ImageLoader::Retention::Transient);
    update();
}

// Fits the whole picture into the page, centred and before any zoom. A 1600 by 900 picture on an
// 800 by 600 page gets the factor min(0.5, 0.67) = 0.5, so it is 800 by 450 with 75 pixels free
// above and below. Without a picture it is the full page, which also avoids a division by zero.
QRectF ZoomableImage::containedRect() const
{
    const QSizeF page = size();
    if (m_image.isNull() || page.isEmpty())
        return QRectF(QPointF(0, 0), page);
    const QSizeF image = m_image.size();
    const double fit = std::min(page.width() / image.width(), page.height() / image.height());
    const QSizeF shown = image * fit;
    return QRectF((page.width() - shown.width()) / 2, (page.height() - shown.height()) / 2, shown.width(),
                  shown.height());
}

void ZoomableImage::setTransform(double scale, const QPointF &translation)
{
    m_scale = scale;
    m_translation = translation;
    onTransformChanged();
}

void ZoomableImage::onTransformChanged()
{
    // The margin above 1 keeps tiny scale changes from counting: 1.04 is still unzoomed, so drags
    // are passed on and a tap beside the picture closes.
    const bool zoomed = m_scale > 1.05;
    if (zoomed != m_zoomed) {
        m_zoomed = zoomed;
        if (m_callbacks.onZoomChanged)
            m_callbacks.onZoomChanged(zoomed);
    }
    emitBoundary();
    update();
}

void ZoomableImage::emitBoundary()
{
    const std::optional<double> pageWidth = width() > 0 ? std::optional<double>(width()) : std::nullopt;
    const media::HorizontalBoundary boundary = media::horizontalBoundary(pageWidth, m_scale, m_translation.x());
    // Dragging calls this on every move, so the callback hears only of changes.
    if (m_lastBoundary && *m_lastBoundary == boundary)
        return;
    m_lastBoundary = boundary;
    if (m_callbacks.onBoundaryChanged)
        m_callbacks.onBoundaryChanged(boundary);
}

QPointF ZoomableImage::clampedTranslation(double scale, const QPointF &translation) const
{
    // The page stays covered: no margin beyond the content's edges.
    const double minX = width() * (1 - scale);
    const double minY = height() * (1 - scale);
    // At scale 2 a 400 pixel wide page allows x from -400 to 0; at scale 1 only 0 is left. The
    // inner min keeps the lower bound from exceeding the upper one, which std::clamp requires.
    return QPointF(std::clamp(translation.x(), std::min(minX, 0.0), 0.0),
                   std::clamp(translation.y(), std::min(minY, 0.0), 0.0));
}

void ZoomableImage::zoomAround(const QPointF &position, double factor)
{
    // A running double-click animation would overwrite the new transform on its next step.
    m_zoomAnimation->stop();
    const double scale = std::clamp(m_scale * factor, 1.0, maxScale);
    // The content point under the pointer stays under it.
    const QPointF content = (position - m_translation) / m_scale;
    // With scale 1, no translation and the pointer at x = 100, doubling the scale gives 100 - 100
    // * 2 = -100. Near an edge the clamp wins and the point may shift.
    setTransform(scale, clampedTranslation(scale, position - content * scale));
}

void ZoomableImage::toggleZoomAt(const QPointF &position)
{
    const double fromScale = m_scale;
    const QPointF fromTranslation = m_translation;
    double toScale = 1;
    QPointF toTranslation;
    if (!m_zoomed) {
        toScale = doubleTapScale;
        // From the unzoomed state a point p stays in place at scale 2.5, since 2.5p - 1.5p = p.
        // This factor and doubleTapScale therefore have to change together.
        toTranslation = -1.5 * position;
    }
    m_zoomAnimation->stop();
    // Drops the handler of the previous toggle, which would otherwise keep applying its own
    // captured start and end values.
    m_zoomAnimation->disconnect(this);
    m_zoomAnimation->setStartValue(0.0);
    m_zoomAnimation->setEndValue(1.0);
    // Scale and translation are interpolated apart, so the point stays put.
    connect(m_zoomAnimation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant &value) {
        const double t = value.toDouble();
        setTransform(fromScale + (toScale - fromScale) * t, fromTranslation + (toTranslation - fromTranslation) * t);
    });
    m_zoomAnimation->start();
}

void ZoomableImage::handleTap(const QPointF &position)
{
    const QRectF picture = containedRect();
    // The picture's box as painted, with zoom and pan applied. A tap inside it toggles the chrome;
    // one outside closes the viewer, but only while unzoomed. With no picture loaded, every tap
    // counts as outside.
    const QRectF shown(picture.topLeft() * m_scale + m_translation, picture.size() * m_scale);
    if (!m_image.isNull() && shown.contains(position)) {
        if (m_callbacks.onToggleChrome)
            m_callbacks.onToggleChrome();
        return;
    }
    if (!m_zoomed && m_callbacks.onClose)
        m_callbacks.onClose();
}

void ZoomableImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!m_image.isNull()) {
        painter.save();
        // Translate before scale, so that the translation stays in widget pixels and is not
        // multiplied by the zoom.
        painter.translate(m_translation);
        painter.scale(m_scale, m_scale);
        painter.drawImage(containedRect(), m_image);
        painter.restore();
        return;
    }
    const QColor white(255, 255, 255, int(255 * 0.7));
    const QPointF center = rect().center();
    if (m_failed) {
        paintIcon(painter, QRectF(center.x() - 40, center.y() - 96, 80, 80), kBrokenImage, white, 64);
        painter.setFont(appTheme().text.bodyMedium.font);
        painter.setPen(white);
        painter.drawText(QRectF(24, center.y() - 16, width() - 48, 40), Qt::AlignHCenter | Qt::AlignBottom, m_error);
        return;
    }
    painter.setPen(QPen(white, 3, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree: three quarters of a circle, starting at the
    // top.
    painter.drawArc(QRectF(center.x() - 18, center.y() - 18, 36, 36), 90 * 16, 270 * 16);
}

void ZoomableImage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeMediaPageRetry(m_retry);
    // The boundary depends on the page width, so a resize can change it without any pan.
    emitBoundary();
}

void ZoomableImage::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    m_pressAt = event->position();
    m_dragFrom = event->position();
    m_dragged = false;
    event->accept();
}

void ZoomableImage::mouseMoveEvent(QMouseEvent *event)
{
    // An unzoomed picture has nothing to pan, so the move is left to the parent.
    if (!m_dragFrom || !m_zoomed) {
        event->ignore();
        return;
    }
    const QPointF delta = event->position() - *m_dragFrom;
    // Stays set until the next press, so a drag that returns to its starting point is not taken
    // for a tap.
    if (m_pressAt && QLineF(*m_pressAt, event->position()).length() > media::tapSlop)
        m_dragged = true;
    // Each move counts from the previous one. Pointer travel beyond an edge is thus not stored up,
    // and the picture follows at once when the direction turns.
    m_dragFrom = event->position();
    setTransform(m_scale, clampedTranslation(m_scale, m_translation + delta));
}

void ZoomableImage::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        if (m_callbacks.onContextMenu)
            m_callbacks.onContextMenu(event->globalPosition().toPoint());
        return;
    }
    // The second click of a double click arrives as a double-click event and sets no press point.
    // Its release finds none here and starts no new tap.
    const std::optional<QPointF> pressed = std::exchange(m_pressAt, std::nullopt);
    m_dragFrom.reset();
    // The distance is checked again because m_dragged is set only while zoomed; an unzoomed swipe
    // is caught here.
    if (!pressed || m_dragged || QLineF(*pressed, event->position()).length() > media::tapSlop) {
        event->ignore();
        return;
    }
    // A single click waits to see whether a second one makes a double click.
    m_pendingTap = event->position();
    m_tapTimer->start();
}

void ZoomableImage::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_tapTimer->stop();
    toggleZoomAt(event->position());
}

void ZoomableImage::wheelEvent(QWheelEvent *event)
{
    // A two-finger touchpad scroll is not a zoom; it may be a back swipe.
    if (event->source() == Qt::MouseEventSynthesizedBySystem || event->phase() != Qt::NoScrollPhase) {
        event->ignore();
        return;
    }
    const double delta = event->angleDelta().y();
    if (delta == 0) {
        event->ignore();
        return;
    }
    // The exponential makes wheel steps multiply, so equal steps up and down cancel out unless a
    // scale limit was reached.
    zoomAround(event->position(), std::exp(delta / wheelSensitivity));
    event->accept();
}

bool ZoomableImage::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports the change since its last event: 0.1 becomes a factor of 1.1.
            zoomAround(gesture->position(), 1 + gesture->value());
            return true;
        }
    }
    return QWidget::event(event);
}

} // namespace nuvra_chat
