/*
 * Builds the bar above the body and draws the brand mark that the bar and the app icon share.
 * TopAppBar puts one TitleToggle, holding the mark, the brand name, a separator and the chat
 * title, into a scroll area that shows no scroll bars. New state, new chrome progress and a click
 * on the title each change a field and then call refresh(), which derives texts, visibility, fade
 * and margins from those fields. The bar's height takes a path of its own through setBarHeight().
 */
#include "nuvra_chat_top_app_bar.h"

#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

// Not a whole number of pixels: BrandMark rounds it up, so the widget and the mark filling it are
// 16 px wide.
constexpr double kBrandIconSize = 15.4;

// Makes one text of the title row. The mouse passes through the label, so a click on it reaches
// the TitleToggle around it. Plain text keeps a chat title that contains tags from being read as
// markup. The opacity is captured by value and so stays valid after this call returns.
QLabel *titleLabel(const QString &key, QWidget *parent, double opacity = 1)
{
    auto *label = new QLabel(parent);
    label->setObjectName(key);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    followTextStyle(label, [opacity](const AppTheme &) {
        TextStyle style = topAppBarTitleStyle();
        style.color = withAlpha(style.color, opacity);
        return style;
    });
    return label;
}

// The whole title row is one button that shows or hides the brand.
class TitleToggle : public QAbstractButton
{
public:
    // TabFocus lets the Tab key stop here while a mouse click leaves the focus where it was.
    explicit TitleToggle(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-top-app-bar-title-toggle"));
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        m_focusMark.focusIn(event->reason());
        QAbstractButton::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        m_focusMark.focusOut(event->reason());
        QAbstractButton::focusOutEvent(event);
    }
    // The child widgets draw the mark and the texts themselves, so the focus ring is all that is
    // left to paint.
    void paintEvent(QPaintEvent *) override
    {
        // The window hands the title the focus when it opens: a ring only
        // for focus that came from the keyboard.
        if (!m_focusMark.shows(this))
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(appTheme().colors.primary, 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }

private:
    KeyboardFocusMark m_focusMark;
};

} // namespace

void paintBrandMark(QPainter &painter, const QRectF &rect, bool roundIcon)
{
    paintBrandMark(painter, rect, roundIcon, appTheme().colors);
}

// Draws into any rectangle by working in fractions of its size. The round form swaps the two
// colours: the disc takes the primary colour, the bubble the one meant to lie on it, and the spark
// is primary again. The painter's state is saved and restored, so the caller's pen and brush
// survive.
void paintBrandMark(QPainter &painter, const QRectF &rect, bool roundIcon, const ColorScheme &c)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bubbleArea = rect;
    QColor bubbleColor = c.primary;
    QColor markColor = c.onPrimary;
    if (roundIcon) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(c.primary);
        painter.drawEllipse(rect);
        // An inset of 24% on each side leaves 52% for the bubble: a disc 100 px wide holds a
        // bubble area 52 px wide.
        const double inset = rect.width() * 0.24;
        bubbleArea = rect.adjusted(inset, inset, -inset, -inset);
        bubbleColor = c.onPrimary;
        markColor = c.primary;
    }
    // A rounded bubble with a tail at its lower left, and a spark of two
    // strokes inside it.
    const double w = bubbleArea.width();
    const double h = bubbleArea.height();
    // The body takes the upper 82% of the height and leaves the rest to the tail.
    const QRectF body(bubbleArea.left(), bubbleArea.top(), w, h * 0.82);
    QPainterPath bubble;
    bubble.addRoundedRect(body, w * 0.3, w * 0.3);
    QPainterPath tail;
    // The tail begins and ends inside the body, so uniting the two leaves no seam. In a 100 px
    // square the body ends at 82 and the tail runs from (18, 72) down to (12, 100) and back up to
    // (46, 80).
    tail.moveTo(bubbleArea.left() + w * 0.18, body.bottom() - h * 0.1);
    tail.lineTo(bubbleArea.left() + w * 0.12, bubbleArea.bottom());
    tail.lineTo(bubbleArea.left() + w * 0.46, body.bottom() - h * 0.02);
    tail.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(bubbleColor);
    painter.drawPath(bubble.united(tail));
    const QPointF centre = body.center();
    const double arm = w * 0.22;
    // The stroke is a tenth of the bubble's width but at least 1 px: a round icon of 16 px has a
    // bubble 8.32 px wide, whose stroke would otherwise be 0.83 px.
    QPen pen(markColor, std::max(1.0, w * 0.1), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(QPointF(centre.x() - arm, centre.y()), QPointF(centre.x() + arm, centre.y()));
    painter.drawLine(QPointF(centre.x(), centre.y() - arm), QPointF(centre.x(), centre.y() + arm));
    painter.restore();
}

QImage nuvraChatAppIconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the corners outside the disc are never painted, so
    // they have to be cleared first.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintBrandMark(painter, QRectF(0, 0, size, size), true,
                   AppTheme::generateSchemeFromPrimary(QColor::fromRgba(defaultSeedColor), Brightness::Light));
    // The painter has to let go of the image before it is returned.
    painter.end();
    return image;
}

QIcon nuvraChatAppIcon()
{
    // Drawn at each size a desktop asks for, so small ones stay sharp.
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(nuvraChatAppIconImage(size)));
    return icon;
}

BrandMark::BrandMark(double size, bool roundIcon, QWidget *parent) : QWidget(parent), m_roundIcon(roundIcon)
{
    setFixedSize(qCeil(size), qCeil(size));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void BrandMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintBrandMark(painter, QRectF(rect()), m_roundIcon);
}

TextStyle topAppBarTitleStyle()
{
    const AppTheme &theme = appTheme();
    TextStyle style = theme.text.titleMedium.withWeight(QFont::DemiBold);
    style.color = theme.colors.onSurface;
    return style;
}

double appBarTitleLineHeight(const TextStyle &style)
{
    // Measures a capital and a letter with a descender; at a width of 1e6 the two cannot wrap.
    return TextBlock(QStringLiteral("Ag"), style, 1e6, 1).size().height();
}

TopAppBar::TopAppBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-top-app-bar"));
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row is stretched to the viewport, which gives the two stretches around the toggle the
    // room to centre it. A row that needs more width than the bar has stays scrollable instead of
    // forcing the bar wider.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);

    m_row = new QWidget;
    auto *rowLayout = new QHBoxLayout(m_row);
    rowLayout->setContentsMargins(16, 0, 16, 0);
    rowLayout->addStretch(1);

    m_toggle = new TitleToggle(m_row);
    auto *toggleLayout = new QHBoxLayout(m_toggle);
    toggleLayout->setContentsMargins(4, 2, 4, 2);
    toggleLayout->setSpacing(0);
    m_brandIcon = new BrandMark(kBrandIconSize, false, m_toggle);
    m_brandIcon->setObjectName(QStringLiteral("nuvra_chat-top-app-bar-brand-icon"));
    m_brandName = titleLabel(QStringLiteral("nuvra_chat-top-app-bar-brand-name"), m_toggle);
    m_brandName->setText(QStringLiteral("Nuvra Chat"));
    m_separator = titleLabel(QStringLiteral("nuvra_chat-top-app-bar-brand-separator"), m_toggle, 0.72);
    m_separator->setText(QStringLiteral("\u203A"));
    m_separator->setContentsMargins(6, 0, 6, 0);
    m_currentTitle = titleLabel(QStringLiteral("nuvra_chat-top-app-bar-current-title"), m_toggle);
    toggleLayout->addWidget(m_brandIcon, 0, Qt::AlignVCenter);
    toggleLayout->addSpacing(6);
    toggleLayout->addWidget(m_brandName, 0, Qt::AlignVCenter);
    toggleLayout->addWidget(m_separator, 0, Qt::AlignVCenter);
    toggleLayout->addWidget(m_currentTitle, 0, Qt::AlignVCenter);
    rowLayout->addWidget(m_toggle, 0, Qt::AlignVCenter);
    rowLayout->addStretch(1);
    m_scroll->setWidget(m_row);
    // setWidget turns the row's background fill on; the bar's colour shows
    // through only once it is off again.
    m_row->setAutoFillBackground(false);
    connect(m_toggle, &QAbstractButton::clicked, this, &TopAppBar::toggleBrandPrefix);

    // The effect has to be in place before refresh() runs at the end, because refresh() casts and
    // uses it without a check. The scroll area owns it.
    auto *effect = new QGraphicsOpacityEffect(m_scroll);
    effect->setOpacity(1);
    effect->setEnabled(false);
    m_scroll->setGraphicsEffect(effect);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    refresh();
}

void TopAppBar::setState(const TopAppBarState &state)
{
    if (state == m_state)
        return;
    m_state = state;
    refresh();
}

void TopAppBar::setBarHeight(double height)
{
    if (height == m_barHeight)
        return;
    m_barHeight = height;
    // The exact height is kept for the comparison above, while the widget gets whole pixels: 33.6
    // becomes 34.
    setFixedHeight(qRound(height));
    updateGeometry();
}

void TopAppBar::setChromeProgress(double progress)
{
    // Clamped before the comparison, so a progress that overshoots to 1.2 while the bar is full
    // counts as no change.
    progress = std::clamp(progress, 0.0, 1.0);
    if (progress == m_progress)
        return;
    m_progress = progress;
    refresh();
}

bool TopAppBar::contentShown() const
{
    return m_progress > 0.01;
}

void TopAppBar::toggleBrandPrefix()
{
    m_brandPrefix = !m_brandPrefix;
    refresh();
}

QSize TopAppBar::sizeHint() const
{
    // Asks for the greatest width a widget can have, so the bar fills what its layout can give.
    return {QWIDGETSIZE_MAX, qRound(m_barHeight)};
}

void TopAppBar::refresh()
{
    m_title = topAppBarTitle(m_state);
    const QString trimmed = trimWs(m_title);
    // Without a title the brand shows even if it was switched off, so the row is never blank. The
    // separator needs both sides: with the brand off and the title "Team (3 messages)", that title
    // stands alone.
    const bool brand = m_brandPrefix || trimmed.isEmpty();
    m_brandIcon->setVisible(brand);
    m_brandName->setVisible(brand);
    m_separator->setVisible(brand && !trimmed.isEmpty());
    m_currentTitle->setVisible(!trimmed.isEmpty());
    m_currentTitle->setText(trimmed);
    const QString label = brand ? QStringLiteral("Hide Nuvra Chat label") : QStringLiteral("Show Nuvra Chat label");
    m_toggle->setAccessibleName(label);
    m_toggle->setToolTip(label);

    const bool shown = contentShown();
    m_scroll->setVisible(shown);
    auto *effect = static_cast<QGraphicsOpacityEffect *>(m_scroll->graphicsEffect());
    // The effect works only during the fade, above 0.01 and below 1. A full bar is drawn directly,
    // without the detour through an offscreen picture.
    effect->setEnabled(shown && m_progress < 1);
    effect->setOpacity(m_progress);
    // The handler does not read its event, which is what makes the null pointer acceptable here.
    // Code added to it must not use the event.
    resizeEvent(nullptr);
}

void TopAppBar::resizeEvent(QResizeEvent *)
{
    m_scroll->setGeometry(rect());
    // The side margins jump from 16 to 80 px at a width of 750. They replace the margins set in
    // the constructor, which already calls refresh().
    const int side = width() >= 750 ? 80 : 16;
    m_row->layout()->setContentsMargins(side, 0, side, 0);
}

void TopAppBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().barColor);
}

} // namespace nuvra_chat
