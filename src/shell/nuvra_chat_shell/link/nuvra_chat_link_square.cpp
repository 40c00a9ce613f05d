/*
 * Paints either a QR code on a white card or a plain square with a spinner or a symbol, and
 * cross-fades when the code comes or goes. setLook() takes a picture of the old look before it
 * swaps the state, and paintEvent() blends that picture with the new look until the fade ends. The
 * spinner's animation runs only while the widget is visible, has no code and is asked to spin. A
 * left press and release that both land on the card emit tapped().
 */
#include "nuvra_chat_link_square.h"

#include "nuvra_chat_link_panel_model.h"

#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>

namespace nuvra_chat
{

LinkSquare::LinkSquare(bool bordered, Keys keys, QWidget *parent)
    : QWidget(parent), m_bordered(bordered), m_keys(std::move(keys)), m_fade(new QVariantAnimation(this)),
      m_spin(new QVariantAnimation(this))
{
    m_fade->setDuration(fadeMs);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    connect(m_fade, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(m_fade, &QVariantAnimation::finished, this, [this] {
        // An empty pixmap is what tells paintEvent() that no fade is running.
        m_fadingOut = QPixmap();
        update();
    });
    m_spin->setDuration(1000);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    // A loop count of -1 turns until updateSpinner() stops it.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    setObjectName(m_keys.withoutCode);
    // The size hint is the upper limit, so a layout gives no extra room but may shrink the widget
    // to its minimum hint.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

QSize LinkSquare::sizeHint() const
{
    // Room for the card around a code in both looks, so that the panel does
    // not move when the code comes or goes.
    const int outer = m_side + 2 * cardMargin;
    return QSize(outer, outer);
}

QSize LinkSquare::minimumSizeHint() const
{
    const int outer = std::min(m_side, linkPanelMinSide) + 2 * cardMargin;
    return QSize(outer, outer);
}

// Centred in the widget: with an outer side of 200 in a width of 300 it starts at x = 50. Painting
// and the tap test share it, so taps count where the card lies.
QRectF LinkSquare::cardRect() const
{
    const double outer = m_side + 2 * cardMargin;
    return QRectF((width() - outer) / 2, (height() - outer) / 2, outer, outer);
}

void LinkSquare::setSide(int side)
{
    if (side == m_side)
        return;
    m_side = side;
    updateGeometry();
    update();
}

void LinkSquare::setLook(const Look &look)
{
    if (look == m_look)
        return;
    // Encodes again only when the text has changed. An empty result selects the plain square.
    std::optional<QrMatrix> matrix = look.qrCode == m_look.qrCode ? m_matrix : encodeQrCode(look.qrCode);
    const bool showedCode = m_matrix.has_value();
    const bool showsCode = matrix.has_value();
    // One code replacing another is swapped without starting a fade, as is any change while
    // hidden.
    if (showedCode != showsCode && isVisible()) {
        // Sized in device pixels to stay sharp: at a ratio of 2 a widget 200 wide gets 400, and
        // the ratio set next maps it back to 200.
        m_fadingOut = QPixmap(size() * devicePixelRatioF());
        m_fadingOut.setDevicePixelRatio(devicePixelRatioF());
        m_fadingOut.fill(Qt::transparent);
        QPainter painter(&m_fadingOut);
        // Must run before m_matrix and m_look are replaced below, since paintLook() reads them.
        paintLook(painter);
        // stop() does not emit finished, so the pixmap just made survives the restart.
        m_fade->stop();
        m_fade->start();
    }
    m_matrix = std::move(matrix);
    m_look = look;
    setObjectName(showsCode ? m_keys.withCode : m_keys.withoutCode);
    // Reads the new matrix and look, so it has to follow their assignment.
    updateSpinner();
    update();
}

bool LinkSquare::isFading() const
{
    return m_fade->state() == QAbstractAnimation::Running;
}

void LinkSquare::setTapEnabled(bool enabled)
{
    m_tapEnabled = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void LinkSquare::updateSpinner()
{
    // Visibility is part of the condition, which is why the show and hide events call this as
    // well.
    const bool spinning = isVisible() && !m_matrix && m_look.spinner;
    if (spinning && m_spin->state() != QAbstractAnimation::Running)
        m_spin->start();
    else if (!spinning)
        m_spin->stop();
}

void LinkSquare::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateSpinner();
}

void LinkSquare::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateSpinner();
}

void LinkSquare::paintLook(QPainter &painter) const
{
    const ColorScheme &colors = appTheme().colors;
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF whole = cardRect();
    const QRectF inner = whole.adjusted(cardMargin, cardMargin, -cardMargin, -cardMargin);
    if (m_matrix) {
        // Half a pixel inwards keeps the 1 px outline, centred on the path, inside the card.
        const QRectF card = whole.adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(card, cornerRadius, cornerRadius);
        // Fixed white, with black modules below, keeps the code dark on light in every theme.
        painter.fillPath(path, Qt::white);
        painter.setPen(QPen(colors.outline, 1));
        painter.drawPath(path);
        paintQrCode(painter, inner, *m_matrix, Qt::black);
        return;
    }
    const QRectF square = inner.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(square, cornerRadius, cornerRadius);
    painter.fillPath(path, colors.surfaceContainerHighest);
    if (m_bordered) {
        painter.setPen(QPen(colors.outline, 1));
        painter.drawPath(path);
    }
    // The spinner wins over a symbol when the look has both.
    if (m_look.spinner) {
        const QRectF ring(whole.center() - QPointF(spinnerSize / 2.0, spinnerSize / 2.0),
                          QSizeF(spinnerSize, spinnerSize));
        painter.setPen(QPen(colors.primary, 3, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, counter-clockwise from three o'clock. Angle
        // 0 starts at the top and a growing angle moves the start clockwise; the negative span
        // draws clockwise too.
        const double angle = m_spin->currentValue().toDouble();
        // A three-quarter ring that turns.
        painter.drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), int((90 - angle) * 16), int(-270 * 16));
    } else if (m_look.symbol != 0) {
        const QRectF box(whole.center() - QPointF(m_look.symbolSize / 2.0, m_look.symbolSize / 2.0),
                         QSizeF(m_look.symbolSize, m_look.symbolSize));
        paintIcon(painter, box, m_look.symbol, colors.onSurfaceVariant, m_look.symbolSize);
    }
}

void LinkSquare::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_fadingOut.isNull()) {
        paintLook(painter);
        return;
    }
    // At t = 0.25 the old picture is drawn at 0.75 and the new look at 0.25 over it.
    const double t = m_fade->currentValue().toDouble();
    painter.setOpacity(1 - t);
    painter.drawPixmap(QPointF(0, 0), m_fadingOut);
    painter.setOpacity(t);
    paintLook(painter);
}

void LinkSquare::mousePressEvent(QMouseEvent *event)
{
    // Remembers whether the press began on the card, so a drag that enters from outside is no tap.
    m_pressed = m_tapEnabled && event->button() == Qt::LeftButton && cardRect().contains(event->position());
    event->accept();
}

void LinkSquare::mouseReleaseEvent(QMouseEvent *event)
{
    // Tapping may have been disabled since the press, so it is checked again.
    const bool tap = m_pressed && m_tapEnabled && cardRect().contains(event->position());
    m_pressed = false;
    event->accept();
    // Emitted last, when the press is cleared and the event accepted, so a slot finds the square
    // settled.
    if (tap)
        emit tapped();
}

} // namespace nuvra_chat
