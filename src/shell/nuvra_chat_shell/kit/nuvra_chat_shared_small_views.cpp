/*
 * Small themed widgets built from a few shared pieces: icon views, themed text and a rounded-box
 * painter. Colours and styles are passed as functions of the theme and read again at use, so a
 * theme change mostly needs a repaint, or new geometry where the font sets the size. The runtime
 * banner paints its own text and places its Retry button by hand, so its size hint, painting and
 * button placement must agree on the same widths. The scrolling row and the corner overlay work
 * through event filters on another widget.
 */
#include "nuvra_chat_shared_small_views.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// The color with its alpha multiplied by a (unlike withAlpha, which sets it).
QColor scaledAlpha(QColor color, double a)
{
    // Multiplying keeps any transparency the theme colour already has: alpha 0.5 scaled by 0.6
    // gives 0.3.
    color.setAlphaF(static_cast<float>(color.alphaF() * a));
    return color;
}

// A symbol of the icon font at a fixed size in a colour of the theme.
class IconView : public QWidget
{
public:
    // The colour function is kept, not its result, and runs at every paint, so it must be callable
    // for as long as the view lives.
    IconView(char32_t icon, int size, std::function<QColor(const AppTheme &)> color, QWidget *parent)
        : QWidget(parent), m_icon(icon), m_size(size), m_color(std::move(color))
    {
        setFixedSize(size, size);
        // update() is overloaded; qOverload<> picks the one without arguments. With this as the
        // receiver, the connection ends with the widget.
        connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintIcon(painter, rect(), m_icon, m_color(appTheme()), m_size);
    }

private:
    char32_t m_icon;
    int m_size;
    std::function<QColor(const AppTheme &)> m_color;
};

// Fills and outlines the whole widget; meant to be called from that widget's paintEvent, since it
// opens a painter on it.
void paintRoundedBox(QWidget *widget, double radius, const QColor &fill, const QColor &border)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so the half pixel of inset puts the border on whole
    // pixels inside the widget. At a width of 100 the path runs from 0.5 to 99.5 and the left
    // border covers 0 to 1.
    const QRectF box = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, fill);
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

} // namespace

// The layout takes over the child as a Qt child of the card, so a parentless widget may be passed
// in. A null child leaves an empty padded box.
CardSurface::CardSurface(QWidget *child, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    // The 1 px border sits inside the 12 px of spacing.
    layout->setContentsMargins(13, 13, 13, 13);
    if (child)
        layout->addWidget(child);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void CardSurface::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    paintRoundedBox(this, 14, c.surface, c.outlineVariant);
}

namespace
{

// Builds the card's content without a parent, because it runs as an argument to the CardSurface
// constructor, before the card exists as a widget. The card's layout then adopts the column, and
// with it the icon and the texts.
QWidget *emptyPaneColumn(char32_t icon, const QString &title, const QString &message)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The alignment keeps the fixed-size icon at the left edge instead of centring it in the width
    // of the column.
    layout->addWidget(new IconView(
                          icon, 24, [](const AppTheme &t) { return t.colors.primary; }, column),
                      0, Qt::AlignLeft);
    layout->addSpacing(10);
    auto *titleText = new ThemedText(
        title, [](const AppTheme &t) { return t.text.titleSmall.withWeight(QFont::DemiBold); }, column);
    titleText->setObjectName(QStringLiteral("nuvra_chat-empty-pane-card-title"));
    layout->addWidget(titleText);
    layout->addSpacing(6);
    auto *messageText = new ThemedText(
        message,
        [](const AppTheme &t) {
            TextStyle style = t.text.bodySmall.withColor(t.colors.onSurfaceVariant);
            style.lineHeight = 1.4;
            return style;
        },
        column);
    messageText->setObjectName(QStringLiteral("nuvra_chat-empty-pane-card-message"));
    layout->addWidget(messageText);
    return column;
}

} // namespace

EmptyPaneCard::EmptyPaneCard(char32_t icon, const QString &title, const QString &message, QWidget *parent)
    : CardSurface(emptyPaneColumn(icon, title, message), parent)
{
}

// The column sits between two equal stretches, which share the spare height and so keep it
// vertically centred.
PanePlaceholder::PanePlaceholder(char32_t icon, const QString &text, QWidget *parent) : QWidget(parent)
{
    // One function serves both icon and text, so the two fade alike. It captures nothing and is
    // copied into both, which lets it outlive this constructor.
    const auto faded = [](const AppTheme &t) { return scaledAlpha(t.colors.onSurfaceVariant, 0.6); };
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("nuvra_chat-pane-placeholder"));
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(0);
    layout->addWidget(new IconView(icon, 60, faded, column), 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto *label = new ThemedText(
        text, [faded](const AppTheme &t) { return t.text.titleMedium.withColor(faded(t)); }, column);
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(label);
    outer->addStretch(1);
    outer->addWidget(column);
    outer->addStretch(1);
}

// Uses a QLabel rather than ThemedText; the label brings word wrap and selection by mouse and
// keyboard.
StatusBanner::StatusBanner(char32_t icon, const QString &text, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(13, 13, 13, 13);
    layout->setSpacing(8);
    layout->addWidget(new IconView(
                          icon, 18, [](const AppTheme &t) { return t.colors.onSurfaceVariant; }, this),
                      0, Qt::AlignTop);
    auto *label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("nuvra_chat-status-banner-text"));
    label->setWordWrap(true);
    // Plain text keeps characters such as < and & literal; the label's default would guess whether
    // the text is markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    followTextStyle(label, [](const AppTheme &t) { return t.text.bodySmall.withColor(t.colors.onSurfaceVariant); });
    layout->addWidget(label, 1);
    // Repaints the box only; the icon and the label follow the theme through their own
    // connections.
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void StatusBanner::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    // The fill is partly transparent, so what lies behind the banner shows through and tints it.
    paintRoundedBox(this, 14, scaledAlpha(c.surfaceContainerHighest, 0.45), c.outlineVariant);
}

// A static member; inside setText the parameter of the same name hides it, while the constructor's
// initializer reads this one.
const QString RuntimeConnectionBanner::text = QStringLiteral("Runtime not connected — sending is unavailable");

namespace
{

constexpr char32_t bannerRetrySymbol = 0xE5D5;
// Icon, gap and text start 12 px in; Retry ends 8 px before the edge.
constexpr double bannerIconRow = 16 + 8;
// The 12 px before the icon plus the 12 px after the text.
constexpr double bannerPadding = 24;
constexpr int bannerRetryMargin = 8;

} // namespace

// Expands across the width but keeps the height of sizeHint(), so whatever changes that height
// must call updateGeometry().
RuntimeConnectionBanner::RuntimeConnectionBanner(QWidget *parent) : QWidget(parent), m_text(text)
{
    setObjectName(QStringLiteral("nuvra_chat-runtime-connection-banner"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The text is painted, not held by a label, so assistive tools learn it from the accessible
    // name. setText() has to keep the two in step.
    setAccessibleName(m_text);
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        // A new theme may bring another font size, which changes the height as well as the
        // colours.
        updateGeometry();
        update();
    });
}

void RuntimeConnectionBanner::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(m_text);
    updateGeometry();
    update();
}

// May be called before or after Retry is shown, and again later; an empty function makes a tap do
// nothing.
void RuntimeConnectionBanner::setRetryAction(std::function<void()> action)
{
    m_retryAction = std::move(action);
}

// Creates Retry on the first offer and keeps the same button while the offer stands, changing only
// its disabled state. When it is not offered, enabled has no effect, and withdrawing it twice is
// harmless.
void RuntimeConnectionBanner::setRetryOffered(bool offered, bool enabled)
{
    if (!offered) {
        if (m_retry) {
            // Deleted later: the tap that got here may come from it.
            m_retry->hide();
            m_retry->deleteLater();
            // Cleared at once, because sizeHint(), retryRoom() and painting take a non-null
            // pointer to mean that the button needs room. A later offer then builds a new button.
            m_retry = nullptr;
            updateGeometry();
            update();
        }
        return;
    }
    if (!m_retry) {
        AppActionButton::Options options;
        options.label = QStringLiteral("Retry");
        options.icon = bannerRetrySymbol;
        options.showIcon = true;
        options.transparent = true;
        options.key = QStringLiteral("nuvra_chat-banner-retry-runtime-button");
        // The action is read at the tap: the button keeps this handler.
        options.onTap = [this] {
            if (m_retryAction)
                m_retryAction();
        };
        m_retry = new AppActionButton(std::move(options), this);
        // A child created after its parent became visible stays hidden until it is shown
        // explicitly.
        m_retry->show();
        updateGeometry();
        update();
    }
    // Equal values mean the button is in the wrong state: disabled is true while enabled is true,
    // or both are false. Otherwise the options are left alone.
    if (m_retry->options().disabled == enabled) {
        AppActionButton::Options options = m_retry->options();
        options.disabled = !enabled;
        m_retry->setOptions(std::move(options));
    }
    // The button is in no layout, and a banner whose size stays the same gets no resize event, so
    // it has to be placed here too.
    placeRetry();
}

// The button's hinted width plus its end margin, or 0 without a button. Both sizeHint() and
// paintEvent() use it, which keeps the text clear of the button.
double RuntimeConnectionBanner::retryRoom() const
{
    return m_retry ? m_retry->sizeHint().width() + bannerRetryMargin : 0;
}

// Puts the button 8 px from the right edge, vertically centred, at its hinted size. With a width
// of 400 and a hint of 72 by 28 in a height of 36, it lands at x 320, y 4.
void RuntimeConnectionBanner::placeRetry()
{
    if (!m_retry)
        return;
    const QSize size = m_retry->sizeHint();
    m_retry->setGeometry(width() - bannerRetryMargin - size.width(), (height() - size.height()) / 2, size.width(),
                         size.height());
}

QSize RuntimeConnectionBanner::sizeHint() const
{
    const TextStyle style = appTheme().text.bodySmall;
    // The line is at least as high as the 16 px icon. With 6 px above and below, a line spacing of
    // 18 gives 30 and one of 14 gives 28.
    const double lineHeight = std::max(16.0, style.lineSpacing());
    const int height = static_cast<int>(std::ceil(lineHeight + 12));
    // Leaves 4 px above and below the button, so offering Retry can make the banner taller.
    const int retryHeight = m_retry ? m_retry->sizeHint().height() + 8 : 0;
    // The text is measured on a single line with a limit far beyond any real width, so the hint is
    // its full, unshortened width.
    return QSize(static_cast<int>(bannerPadding + bannerIconRow + TextBlock(m_text, style, 100000, 1).size().width() +
                                  retryRoom()),
                 std::max(height, retryHeight));
}

// With no minimum width a long message cannot force the window wider; only the height is held.
QSize RuntimeConnectionBanner::minimumSizeHint() const
{
    return QSize(0, sizeHint().height());
}

void RuntimeConnectionBanner::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeRetry();
}

void RuntimeConnectionBanner::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    QPainter painter(this);
    painter.fillRect(rect(), theme.colors.surfaceContainerHighest);
    const QColor color = theme.colors.onSurfaceVariant;
    // The text and its icon are centred in what Retry leaves.
    const double room = width() - retryRoom();
    // With a width of 400 and a retryRoom() of 80, room is 320 and 272 is left for text. A text
    // 200 wide makes a row of 224 that starts at 48; one that fills 272 starts at 12.
    const double available = room - bannerPadding - bannerIconRow;
    // The floor of 1 keeps the layout width positive when the banner is narrower than its icon and
    // padding.
    const TextBlock line(m_text, theme.text.bodySmall, std::max(1.0, available), 1);
    const double rowWidth = bannerIconRow + line.size().width();
    const double left = std::max(12.0, (room - rowWidth) / 2);
    const double middle = height() / 2.0;
    paintIcon(painter, QRectF(left, middle - 8, 16, 16), icons::cloudOff, color, 16);
    line.draw(painter, QPointF(left + bannerIconRow, middle - line.size().height() / 2), line.size().width(),
              Qt::AlignLeft, color);
}

// The children move into an inner widget inside a scroll area, which owns them from then on.
// Without children there is no scroll area: scrollArea() returns null and the row has no height.
AdaptiveCenterRow::AdaptiveCenterRow(const QList<QWidget *> &children, double spacing, Qt::Alignment alignment,
                                     double padding, QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_empty = children.isEmpty();
    if (m_empty) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(0);
        return;
    }
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("nuvra_chat-adaptive-center-row-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Lets the inner row grow to the width of the viewport, which gives the stretches room to
    // place it. It is not shrunk below its minimum, and that is when it scrolls.
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("nuvra_chat-adaptive-center-row"));
    auto *layout = new QHBoxLayout(row);
    const int pad = static_cast<int>(std::round(padding));
    layout->setContentsMargins(pad, 0, pad, 0);
    layout->setSpacing(static_cast<int>(std::round(spacing)));
    // Stretches on the free sides place a row that fits; they shrink to
    // nothing once the row is wider than the area.
    if (alignment & (Qt::AlignHCenter | Qt::AlignRight))
        layout->addStretch(1);
    for (QWidget *child : children)
        layout->addWidget(child);
    // Left, or no horizontal flag at all, gives only this trailing stretch; right gives only the
    // leading one; centre gives both and so splits the spare width.
    if (alignment & (Qt::AlignHCenter | Qt::AlignLeft) || !(alignment & Qt::AlignHorizontal_Mask))
        layout->addStretch(1);
    m_scroll->setWidget(row);
    // Has to follow setWidget(), which turns background filling on for the widget it is given.
    row->setAutoFillBackground(false);
    // With both scroll bars off, the area is held to exactly the row's height. It is taken once,
    // after the children are in the layout.
    m_scroll->setFixedHeight(row->sizeHint().height());
    m_scroll->viewport()->installEventFilter(this);
    outer->addWidget(m_scroll);
}

// Watches the viewport, since wheel events arrive there and not at this widget.
bool AdaptiveCenterRow::eventFilter(QObject *watched, QEvent *event)
{
    // A plain mouse wheel scrolls the row sideways: it has nothing to
    // scroll vertically.
    if (m_scroll && watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        auto *wheel = static_cast<QWheelEvent *>(event);
        const QPoint pixels = wheel->pixelDelta();
        // Pixel deltas, as from a touchpad, win over wheel steps, and a sideways part wins over a
        // vertical one. A usual wheel notch of 120 is halved to 60 px; turned down it is -120, so
        // the bar moves 60 to the right.
        const int delta = !pixels.isNull()
                              ? (pixels.x() != 0 ? pixels.x() : pixels.y())
                              : (wheel->angleDelta().x() != 0 ? wheel->angleDelta().x() : wheel->angleDelta().y()) / 2;
        QScrollBar *bar = m_scroll->horizontalScrollBar();
        // The scroll bar clamps the value to its range, so overshooting at either end is harmless.
        bar->setValue(bar->value() - delta);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// A child laid over the pane, outside any layout. It is raised only here, so children added to the
// pane later lie above it unless it is raised again.
RoundedCorners::RoundedCorners(QWidget *pane, double radius, std::function<QColor()> outsideColor)
    : QWidget(pane), m_radius(radius), m_outsideColor(std::move(outsideColor))
{
    // The overlay covers the whole pane, so without this it would take the clicks meant for the
    // widgets below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setGeometry(pane->rect());
    pane->installEventFilter(this);
    raise();
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

bool RoundedCorners::eventFilter(QObject *watched, QEvent *event)
{
    // Nothing else resizes the overlay; without this the corners would stay where the pane's old
    // edges were.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void RoundedCorners::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outside;
    outside.addRect(rect());
    QPainterPath inside;
    inside.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    // Subtracting the rounded rectangle from the full one leaves just the four corner pieces, so
    // the middle is not painted. The colour is asked for at each paint, so the function must not
    // be empty.
    painter.fillPath(outside.subtracted(inside), m_outsideColor());
}

void followTextStyle(QWidget *widget, std::function<TextStyle(const AppTheme &)> style)
{
    // Captures the style by value, because it runs again long after this call returns.
    const auto apply = [widget, style] {
        const TextStyle s = style(appTheme());
        widget->setFont(s.font);
        // Starts from the widget's own palette so that its other roles survive. Labels draw with
        // WindowText and text editors with Text, so both are set.
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, s.color);
        palette.setColor(QPalette::Text, s.color);
        widget->setPalette(palette);
    };
    apply();
    // The widget is the context object: the connection goes when it is destroyed, so the captured
    // pointer is not used after that.
    QObject::connect(&ThemeController::instance(), &ThemeController::changed, widget, apply);
}

} // namespace nuvra_chat
