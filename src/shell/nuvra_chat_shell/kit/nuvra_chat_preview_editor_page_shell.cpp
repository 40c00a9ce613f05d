/*
 * Frames a full page: a rounded page area that holds the body and its notices, above a bar with
 * the title between two actions. The bar can slide away, driven by m_barPresence, which runs from
 * 0 to 1. Each change goes through layoutBar(), which resizes the slot around the bar, and the
 * page area takes up the height that is freed. The title is a widget of its own that chooses
 * between two text styles by its width, so it checks again whenever its text, its size or the
 * theme changes.
 */
#include "nuvra_chat_preview_editor_page_shell.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"

#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr int pageBarRowHeight = 56;
constexpr double pageRadius = 24;
constexpr int actionSlotWidth = 54;
const QString editHint = QStringLiteral("Edit table name and description");

// The page area: the body over a rounded fill.
class PageArea : public QWidget
{
public:
    PageArea(std::optional<QColor> background, QWidget *parent) : QWidget(parent), m_background(background)
    {
        // Colours are read from the theme while painting, so a repaint is all a theme change
        // needs.
        connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), pageRadius, pageRadius);
        painter.fillPath(path, m_background.value_or(appTheme().colors.surface));
    }

private:
    std::optional<QColor> m_background;
};

// A fixed-width slot holding one action against one of its sides.
QWidget *actionSlot(QWidget *action, Qt::Alignment side, QWidget *parent)
{
    auto *slot = new QWidget(parent);
    slot->setFixedWidth(actionSlotWidth);
    auto *layout = new QHBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    // A slot without an action keeps its width, so the title between two equal slots stays centred
    // in the bar.
    if (action)
        layout->addWidget(action, 0, side | Qt::AlignVCenter);
    return slot;
}

} // namespace

PreviewEditorPageShell::PreviewEditorPageShell(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options))
{
    if (!m_options.pageKey.isEmpty())
        setObjectName(m_options.pageKey);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The desktop has no top safe area; the strip stays for the layout's
    // sake at 0 px.
    m_topSafeArea = new QWidget(this);
    m_topSafeArea->setObjectName(QStringLiteral("nuvra_chat-preview-page-top-safe-area"));
    m_topSafeArea->setFixedHeight(0);
    layout->addWidget(m_topSafeArea);

    m_pageArea = new PageArea(m_options.backgroundColor, this);
    m_pageArea->setObjectName(QStringLiteral("nuvra_chat-preview-page-yard"));
    auto *areaLayout = new QVBoxLayout(m_pageArea);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    if (m_options.body)
        areaLayout->addWidget(m_options.body);
    // The corners take the same colour that paintEvent() fills behind the page, so the area
    // appears cut out of the bar's surface. It is given as a function, not as a colour fixed at
    // construction.
    new RoundedCorners(m_pageArea, pageRadius, [] { return appTheme().barColor; });
    m_snackBars = new CustomSnackBarOverlay(m_pageArea);
    // The only stretching item in the column, so it grows by whatever height the bar slot gives
    // up.
    layout->addWidget(m_pageArea, 1);

    m_barContent = new QWidget;
    auto *barLayout = new QHBoxLayout(m_barContent);
    barLayout->setSpacing(0);
    barLayout->addWidget(actionSlot(m_options.leadingAction, Qt::AlignLeft, m_barContent));
    m_titleView = new PreviewEditorTitle(m_options.title, m_options.description, m_options.titleMaxLines,
                                         m_options.shrinkLongTitle, m_options.onTitleTap, m_barContent);
    barLayout->addWidget(m_titleView, 1);
    barLayout->addWidget(actionSlot(m_options.trailingAction, Qt::AlignRight, m_barContent));

    // The bar sits in the slot without a layout, which lets layoutBar() place it at a negative y
    // and have the slot clip it.
    m_barSlot = new QWidget(this);
    m_bar = new OperationBar(m_barContent, pageBarRowHeight, m_barSlot);
    m_bar->setObjectName(QStringLiteral("nuvra_chat-preview-page-operation-bar"));
    layout->addWidget(m_barSlot);

    m_barAnimation = new QVariantAnimation(this);
    m_barAnimation->setDuration(barAnimationMs);
    m_barAnimation->setStartValue(0.0);
    m_barAnimation->setEndValue(1.0);
    connect(m_barAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_barPresence = value.toDouble();
        layoutBar();
    });
    // The first state is applied directly, without animation, so a page created with its bar
    // hidden never shows the bar leaving.
    m_barPresence = m_options.operationBarVisible ? 1 : 0;
    m_barSlot->setObjectName(m_options.operationBarVisible
                                 ? QStringLiteral("nuvra_chat-preview-page-operation-bar-slot")
                                 : QStringLiteral("nuvra_chat-preview-page-operation-bar-hidden"));
    layoutBar();
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void PreviewEditorPageShell::setTitle(const QString &title, const std::optional<QString> &description)
{
    // Stored as well as shown, to keep options() in step with what is on screen.
    m_options.title = title;
    m_options.description = description;
    m_titleView->setTexts(title, description);
}

void PreviewEditorPageShell::setOperationBarVisible(bool visible)
{
    // Compares with the state last asked for, not with how far the bar has come, so repeating a
    // request does not restart a running animation.
    if (visible == m_options.operationBarVisible)
        return;
    m_options.operationBarVisible = visible;
    // The name changes when the animation starts, not when it ends: during the exit the slot
    // already carries the hidden name.
    m_barSlot->setObjectName(visible ? QStringLiteral("nuvra_chat-preview-page-operation-bar-slot")
                                     : QStringLiteral("nuvra_chat-preview-page-operation-bar-hidden"));
    // The bar grows in decelerating and leaves accelerating, from wherever
    // a change under way has brought it.
    m_barAnimation->stop();
    QEasingCurve curve(visible ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    m_barAnimation->setEasingCurve(curve);
    // The duration stays at barAnimationMs however short the way is: turning back at 0.3 still
    // takes the full 180 ms to reach 1.
    m_barAnimation->setStartValue(m_barPresence);
    m_barAnimation->setEndValue(visible ? 1.0 : 0.0);
    m_barAnimation->start();
}

void PreviewEditorPageShell::layoutBar()
{
    // The bar keeps its full height throughout and only the slot shrinks. For a bar 70 px high at
    // presence 0.5 the slot is 35 px and the bar lies at y = -35, so its lower half shows.
    const int full = m_bar->height();
    const int shown = static_cast<int>(std::round(full * m_barPresence));
    m_barSlot->setFixedHeight(shown);
    // Anchored at its bottom edge: the bar's top is what disappears.
    m_bar->setGeometry(0, shown - full, width(), full);
    // Hidden outright at zero height, which also takes its controls out of the Tab order.
    m_bar->setVisible(shown > 0);
    // The opacity effect is there only during the movement. Passing nullptr at either end deletes
    // it, and the next change makes a new one.
    if (m_barPresence > 0 && m_barPresence < 1) {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_bar->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(m_bar);
            m_bar->setGraphicsEffect(effect);
        }
        effect->setOpacity(m_barPresence);
    } else if (m_bar->graphicsEffect()) {
        m_bar->setGraphicsEffect(nullptr);
    }
}

void PreviewEditorPageShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Measured on the window, not on this widget. In a window 800 px wide that the page fills, the
    // title gets at most 800 - 2 * 80 - 2 * 54 = 532 px.
    const int side = barSideSpace(window()->width());
    m_barContent->layout()->setContentsMargins(side, 0, side, 0);
    layoutBar();
}

void PreviewEditorPageShell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Shows around the rounded corners of the page area and behind the bar while it is partly
    // transparent.
    painter.fillRect(rect(), appTheme().barColor);
}

int PreviewEditorPageShell::barSideSpace(int windowWidth)
{
    // The step is sharp: 750 px gives 80 on each side, 749 px gives 16.
    return windowWidth >= 750 ? 80 : 16;
}

std::optional<QString> PreviewEditorPageShell::descriptionLine(const std::optional<QString> &description)
{
    // No description and a blank one differ: the first removes the line, while a string of spaces
    // still shows the placeholder.
    if (!description)
        return std::nullopt;
    const QString trimmed = description->trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Description") : trimmed;
}

PreviewEditorTitle::PreviewEditorTitle(const QString &title, const std::optional<QString> &description, int maxLines,
                                       bool shrinkLongTitle, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), m_maxLines(std::max(1, maxLines)), m_shrinkLongTitle(shrinkLongTitle),
      m_onTap(std::move(onTap))
{
    setFixedHeight(56);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    // Together with the stretch at the end this centres the lines vertically, also when the
    // description is hidden and the title stands alone.
    layout->addStretch(1);
    m_title = new ThemedText(
        title, [](const AppTheme &t) { return t.appBarTitle; }, this);
    m_title->setObjectName(QStringLiteral("nuvra_chat-preview-page-title"));
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setMaxLines(m_maxLines);
    // The texts cover the button, so they must let the mouse through for clicks and hover to reach
    // it.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_title);
    m_description = new ThemedText(
        {},
        [](const AppTheme &t) {
            TextStyle style = t.text.bodySmall.withColor(t.colors.onSurfaceVariant);
            style.lineHeight = 1.1;
            return style;
        },
        this);
    m_description->setObjectName(QStringLiteral("nuvra_chat-preview-page-description"));
    m_description->setAlignment(Qt::AlignHCenter);
    m_description->setMaxLines(1);
    m_description->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_description);
    layout->addStretch(1);

    // The tap handler alone decides whether this acts as a button. Without one it takes no focus
    // and paintEvent() draws neither hover nor focus marks.
    if (m_onTap) {
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setAccessibleDescription(editHint);
        connect(this, &QAbstractButton::clicked, this, [this] { m_onTap(); });
    } else {
        setFocusPolicy(Qt::NoFocus);
    }
    connect(&ThemeController::instance(), &ThemeController::changed, this, &PreviewEditorTitle::refresh);
    // Comes last because it needs both text widgets and m_onTap, and ends in refresh(), which sets
    // the first title style.
    setTexts(title, description);
}

void PreviewEditorTitle::setTexts(const QString &title, const std::optional<QString> &description)
{
    // Stored before refresh() runs, since usesShrunkStyle() measures this value.
    m_titleTextValue = title;
    m_descriptionValue = PreviewEditorPageShell::descriptionLine(description);
    m_title->setText(title);
    m_description->setText(m_descriptionValue.value_or(QString()));
    m_description->setVisible(m_descriptionValue.has_value());
    // Holds the whole title even where the bar limits it to m_maxLines, and doubles as the
    // accessible name when the title can be tapped.
    const QString tooltip = m_descriptionValue ? title + QLatin1Char('\n') + *m_descriptionValue : title;
    setToolTip(tooltip);
    if (m_onTap)
        setAccessibleName(tooltip);
    refresh();
}

bool PreviewEditorTitle::usesShrunkStyle() const
{
    // Measures with the normal style even while the small one is shown. Measuring the small style
    // would report that the title fits and switch it back. The test is for a single line, whatever
    // m_maxLines allows.
    return m_shrinkLongTitle && overflowsSingleLine(appTheme().appBarTitle, m_titleTextValue, width());
}

void PreviewEditorTitle::refresh()
{
    if (usesShrunkStyle()) {
        // Takes titleSmall but keeps the colour and font family of the normal title. The style is
        // passed as a function of the theme, not as a finished value.
        m_title->setStyle([](const AppTheme &t) {
            TextStyle style = t.text.titleSmall;
            style.color = t.appBarTitle.color;
            style.font.setFamily(t.appBarTitle.font.family());
            return style;
        });
    } else {
        m_title->setStyle([](const AppTheme &t) { return t.appBarTitle; });
    }
}

QSize PreviewEditorTitle::sizeHint() const
{
    // The width comes from the title alone, in its present style, so a long description does not
    // widen the hint. The height matches the fixed 56 px.
    return QSize(m_title->sizeHint().width(), 56);
}

void PreviewEditorTitle::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    // The width decides the style, so every resize has to check it again.
    refresh();
}

void PreviewEditorTitle::paintEvent(QPaintEvent *)
{
    if (!m_onTap)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset so that the 2 px focus ring, drawn centred on this edge, stays inside the widget. At a
    // height of 56 px the box is 48 px high.
    const QRectF box = QRectF(rect()).adjusted(2, 4, -2, -4);
    if (isDown() || underMouse()) {
        QColor veil = appTheme().colors.onSurface;
        // Pressed wins over hovered, as the pointer is usually over the button in both cases. The
        // child texts paint later, so the veil lies beneath them.
        veil.setAlphaF(isDown() ? 0.10f : 0.06f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(veil);
        painter.drawRoundedRect(box, 12, 12);
    }
    // hasFocus() is needed as well, because m_keyboardFocus is not reset when the focus leaves.
    if (m_keyboardFocus && hasFocus()) {
        painter.setPen(QPen(appTheme().colors.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 12, 12);
    }
}

void PreviewEditorTitle::focusInEvent(QFocusEvent *event)
{
    // Every reason except a mouse click counts as keyboard focus, including the popup reason with
    // which OverlayHost hands the focus back after a layer closes. It is set before the base class
    // handles the event, so a repaint from there sees the new value.
    m_keyboardFocus = event->reason() != Qt::MouseFocusReason;
    QAbstractButton::focusInEvent(event);
}

} // namespace nuvra_chat
