#include "nuvra_chat_custom_snack_bar_overlay.h"

#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QEasingCurve>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr double outerMargin = 8;
constexpr double paddingX = 16;
constexpr double paddingY = 12;
constexpr double iconSize = 20;
constexpr double iconGap = 8;
constexpr double radius = 16;
// Velocity is measured over the moves of the last tenth of a second.
constexpr qint64 velocityWindowMs = 100;

QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.25, 0.1), QPointF(0.25, 1.0), QPointF(1.0, 1.0));
    return curve;
}

// The text as the bar lays it out for a given width.
TextBlock messageBlock(const QString &message, double barWidth)
{
    const double textWidth = barWidth - 2 * paddingX - iconSize - iconGap;
    return TextBlock(message, appTheme().text.bodyLarge, textWidth);
}

} // namespace

CustomSnackBarOverlay::CustomSnackBarOverlay(QWidget *pane) : QWidget(pane)
{
    setObjectName(QStringLiteral("nuvra_chat-snack-bar-overlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
    m_controller = new QVariantAnimation(this);
    m_controller->setStartValue(0.0);
    m_controller->setEndValue(1.0);
    m_controller->setDuration(animationMs);
    m_controller->setEasingCurve(easeOut());
    connect(m_controller, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setProgress(value.toDouble()); });
    connect(m_controller, &QAbstractAnimation::finished, this, [this] {
        if (m_controller->direction() != QAbstractAnimation::Backward)
            return;
        m_current.reset();
        hide();
        m_lastDismissDirection = DismissDirection::Up;
    });
    connect(&SnackBarCenter::instance(), &SnackBarCenter::changed, this, &CustomSnackBarOverlay::onNotifierChanged);
    connect(&ThemeController::instance(), &ThemeController::changed, this, &CustomSnackBarOverlay::relayout);
    if (pane)
        pane->installEventFilter(this);
    // A short notice posted before this presenter existed is not played
    // again here; a persistent one (posted before the window's views were
    // built or rebuilt) stays until it is dismissed, so it shows here too,
    // once the pane has its size.
    QTimer::singleShot(0, this, [this] {
        const auto &shown = SnackBarCenter::instance().current();
        if (shown && shown->persistent && !m_current)
            onNotifierChanged();
    });
}

CustomSnackBarOverlay::~CustomSnackBarOverlay() = default;

bool CustomSnackBarOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize) {
            relayout();
        } else if (event->type() == QEvent::ChildAdded && isVisible()) {
            // A pane child added later would stack above the bar.
            QTimer::singleShot(0, this, [this] { raise(); });
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CustomSnackBarOverlay::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The slide's last step already repainted every place the bar had.
    m_drawnBar = QRect();
}

void CustomSnackBarOverlay::onNotifierChanged()
{
    const std::optional<SnackBarData> &published = SnackBarCenter::instance().current();
    if (published) {
        m_lastDismissDirection = DismissDirection::Up;
        m_current = published;
        // The bar is painted text: its name is what it says, for screen
        // readers and anything else that reads the window.
        setAccessibleName(published->message);
        m_slideFrom = -1;
        relayout();
        show();
        raise();
        m_controller->stop();
        m_controller->setDirection(QAbstractAnimation::Forward);
        m_controller->setCurrentTime(0);
        setProgress(0);
        m_controller->start();
        return;
    }
    if (!m_current)
        return;
    m_slideFrom = m_lastDismissDirection == DismissDirection::Down ? 1 : -1;
    m_controller->setDirection(QAbstractAnimation::Backward);
    if (m_controller->state() != QAbstractAnimation::Running)
        m_controller->start();
}

QRectF CustomSnackBarOverlay::barRect() const
{
    if (!m_current || !parentWidget())
        return {};
    const double barWidth = parentWidget()->width() - 2 * outerMargin;
    const TextBlock text = messageBlock(m_current->message, barWidth);
    const double contentHeight = std::max(iconSize, text.size().height());
    return QRectF(outerMargin, m_topInset + outerMargin, barWidth, contentHeight + 2 * paddingY);
}

QRectF CustomSnackBarOverlay::visibleBarRect() const
{
    const QRectF rest = barRect();
    return rest.translated(0, m_slideFrom * rest.height() * (1.0 - m_progress));
}

void CustomSnackBarOverlay::relayout()
{
    QWidget *pane = parentWidget();
    if (!pane)
        return;
    // The strip that says the runtime is out of reach stays readable: a
    // notice (often about the same trouble) goes below it.
    m_topInset = 0;
    const auto *strip = pane->findChild<QWidget *>(QStringLiteral("nuvra_chat-runtime-connection-banner"));
    if (strip && strip->isVisible())
        m_topInset = std::max(0, strip->mapTo(pane, QPoint(0, strip->height())).y());
    const QRectF bar = barRect();
    setGeometry(0, 0, pane->width(), static_cast<int>(std::ceil(bar.bottom())) + 1);
    setProgress(m_progress);
}

void CustomSnackBarOverlay::setProgress(double value)
{
    m_progress = value;
    // Only the bar itself takes the pointer; the margins around it leave
    // clicks to the pane. The mask also keeps the bar's last place for this
    // step: what lies under a place the bar left is then repainted with the
    // overlay, opaque widgets included. Left to the pane's own repaint, an
    // opaque widget there (the sign-in page of the AI pane) counts as
    // unchanged and keeps the bar's trail.
    const QRect bar = visibleBarRect().toAlignedRect();
    setMask(QRegion(bar).united(m_drawnBar).intersected(rect()));
    m_drawnBar = bar;
    update();
}

void CustomSnackBarOverlay::paintEvent(QPaintEvent *)
{
    if (!m_current || !parentWidget())
        return;
    const QRectF bar = visibleBarRect();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(std::clamp(m_progress, 0.0, 1.0));
    QPainterPath path;
    path.addRoundedRect(bar, radius, radius);
    painter.fillPath(path, m_current->background);

    const TextBlock text = messageBlock(m_current->message, bar.width());
    const double rowWidth = iconSize + iconGap + text.size().width();
    const double innerWidth = bar.width() - 2 * paddingX;
    const double contentHeight = bar.height() - 2 * paddingY;
    const double left = bar.left() + paddingX + std::max(0.0, (innerWidth - rowWidth) / 2);
    const QRectF iconRect(left, bar.top() + paddingY + (contentHeight - iconSize) / 2, iconSize, iconSize);
    paintIcon(painter, iconRect, m_current->icon, m_current->foreground, static_cast<int>(iconSize));
    const QPointF textTopLeft(iconRect.right() + iconGap,
                              bar.top() + paddingY + (contentHeight - text.size().height()) / 2);
    text.draw(painter, textTopLeft, text.size().width(), Qt::AlignHCenter, m_current->foreground);
}

void CustomSnackBarOverlay::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_current) {
        event->ignore();
        return;
    }
    m_dragOffset = 0;
    m_dragLastY = event->position().y();
    m_samples = {Sample{static_cast<qint64>(event->timestamp()), event->position().y()}};
    event->accept();
}

void CustomSnackBarOverlay::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragLastY)
        return;
    const double y = event->position().y();
    m_dragOffset += y - *m_dragLastY;
    m_dragLastY = y;
    m_samples.append(Sample{static_cast<qint64>(event->timestamp()), y});
    if (std::abs(m_dragOffset) >= dragDismissDistance) {
        m_dragLastY.reset();
        dismissByGesture(m_dragOffset >= 0 ? DismissDirection::Down : DismissDirection::Up);
    }
}

void CustomSnackBarOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragLastY)
        return;
    m_dragLastY.reset();
    const double velocity = releaseVelocity(static_cast<qint64>(event->timestamp()));
    if (velocity != 0 && std::abs(velocity) >= flingDismissSpeed)
        dismissByGesture(velocity > 0 ? DismissDirection::Down : DismissDirection::Up);
    else
        m_dragOffset = 0;
}

double CustomSnackBarOverlay::releaseVelocity(qint64 releaseTime) const
{
    // The speed between the oldest and the newest sample of the window that
    // ends at the release.
    const Sample *newest = m_samples.isEmpty() ? nullptr : &m_samples.last();
    if (!newest || releaseTime - newest->time > velocityWindowMs)
        return 0;
    const Sample *oldest = newest;
    for (const Sample &sample : m_samples) {
        if (newest->time - sample.time <= velocityWindowMs) {
            oldest = &sample;
            break;
        }
    }
    const qint64 dt = newest->time - oldest->time;
    return dt > 0 ? (newest->y - oldest->y) * 1000.0 / static_cast<double>(dt) : 0;
}

void CustomSnackBarOverlay::dismissByGesture(DismissDirection direction)
{
    if (!SnackBarCenter::instance().current())
        return;
    m_lastDismissDirection = direction;
    m_dragOffset = 0;
    SnackBarCenter::instance().dismiss();
}

} // namespace nuvra_chat
