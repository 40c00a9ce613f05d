/*
 * Measures, paints and drives a pill-shaped button from one Options value. setOptions() stores the
 * value, and apply() passes it on to the Qt properties for text, tooltip and enabled state. The
 * size hint and the painting read the stored options again on each call, so no derived colour or
 * width is cached. sizeHint() and paintEvent() add up the same content parts and have to stay in
 * step. Focus events record whether the focus came by keyboard, which decides about the inner
 * focus ring.
 */
#include "nuvra_chat_app_action_button.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdlib>

namespace nuvra_chat
{

namespace
{

constexpr int buttonHeight = 44;
constexpr double glyphSize = 20;
constexpr double iconLabelGap = 6;
constexpr double borderWidth = 1;

// With an icon alone, 11 makes the button a circle: 20 + 2 * (11 + 1) = 44, the same as
// buttonHeight. A change to the glyph size, border or height has to keep this sum.
double horizontalPadding(const AppActionButton::Options &options)
{
    return options.iconOnly ? 11 : 14;
}

} // namespace

AppActionButton::AppActionButton(Options options, QWidget *parent) : QAbstractButton(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // The handler is looked up at click time, so options replaced later take effect without a new
    // connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (isActive() && m_options.onTap)
            m_options.onTap();
    });
    // The label is measured in the theme's font, so a theme change can alter the width as well as
    // the colours.
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        updateGeometry();
        update();
    });
    setOptions(std::move(options));
    // A ring in the primary colour vanishes on a fill of that colour: such a
    // button shows the keyboard's focus with a ring around it instead.
    KeyboardFocusRing::attachOutside(this, -1, 3, [this] { return fillHidesRing(); });
}

// Adds up the differences of the three colour channels, a sum from 0 to 765. A primary of (0, 100,
// 200) against a fill of (20, 120, 220) gives 60, which is under 90, so the ring would be lost. A
// fill of at most half opacity does not count, as what lies behind it shows through.
bool AppActionButton::fillHidesRing() const
{
    const ColorScheme &scheme = appTheme().colors;
    const QColor fill = colorsFor(m_options, scheme).fill;
    const QColor &primary = scheme.primary;
    const int distance = std::abs(fill.red() - primary.red()) + std::abs(fill.green() - primary.green()) +
                         std::abs(fill.blue() - primary.blue());
    return fill.alpha() > 128 && distance < 90;
}

void AppActionButton::setOptions(Options options)
{
    m_options = std::move(options);
    apply();
}

void AppActionButton::apply()
{
    // An empty key leaves the object name from earlier options in place.
    if (!m_options.key.isEmpty())
        setObjectName(m_options.key);
    setText(m_options.label);
    setAccessibleName(m_options.label);
    // An icon alone says nothing without its label: the label becomes the
    // tooltip.
    setToolTip(m_options.iconOnly ? m_options.label : QString());
    // Qt drops clicks and keys for a disabled widget, so the check in the click handler is a
    // second barrier.
    setEnabled(isActive());
    updateGeometry();
    update();
}

bool AppActionButton::isActive() const
{
    return m_options.onTap && !m_options.disabled;
}

bool AppActionButton::showsIcon() const
{
    // An icon given with neither iconOnly nor showIcon stays unpainted.
    if (!m_options.icon)
        return false;
    return m_options.iconOnly || m_options.showIcon;
}

bool AppActionButton::showsLabel() const
{
    // iconOnly without an icon falls back to the label, so that the button is not blank.
    return !m_options.iconOnly || !m_options.icon;
}

// Fill, border and content are each chosen by their own chain, so flags can mix: transparent with
// primary gives a clear fill, a primary border and onPrimary content.
AppActionButton::Colors AppActionButton::colorsFor(const Options &o, const ColorScheme &c)
{
    // Same condition as isActive(), repeated because a static method has just the options passed
    // in. It comes first, so an inactive button ignores custom colours too.
    if (!(o.onTap && !o.disabled))
        return Colors{withAlpha(c.onSurfaceVariant, 0.12), withAlpha(c.onSurfaceVariant, 0.24),
                      withAlpha(c.onSurfaceVariant, 0.38)};
    Colors colors;
    if (o.backgroundColor)
        colors.fill = *o.backgroundColor;
    else if (o.transparent)
        colors.fill = Qt::transparent;
    else if (o.primary)
        colors.fill = c.primary;
    else if (o.destructive)
        colors.fill = c.error;
    else
        colors.fill = withAlpha(c.surface, 0.8);

    // A custom background does not reach the border, which follows the primary and destructive
    // flags alone.
    if (o.primary)
        colors.border = c.primary;
    else if (o.destructive)
        colors.border = c.error;
    else
        colors.border = withAlpha(c.outline, 0.4);

    if (o.foregroundColor)
        colors.content = *o.foregroundColor;
    else if (o.primary)
        colors.content = c.onPrimary;
    else if (o.destructive)
        colors.content = c.onError;
    else
        colors.content = c.primary;
    return colors;
}

QSize AppActionButton::sizeHint() const
{
    double content = 0;
    if (showsIcon())
        content += glyphSize;
    if (showsLabel()) {
        if (content > 0)
            content += iconLabelGap;
        content += QFontMetricsF(appTheme().text.labelLarge.font).horizontalAdvance(m_options.label);
    }
    // An icon with a label 50 wide gives 20 + 6 + 50 = 76, plus 2 * (14 + 1), so 106. Rounding up
    // keeps a fractional text width from being cut.
    const double width = content + 2 * (horizontalPadding(m_options) + borderWidth);
    return QSize(static_cast<int>(std::ceil(width)), buttonHeight);
}

void AppActionButton::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const Colors colors = colorsFor(m_options, theme.colors);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so the frame moves in by half the border to keep the whole
    // stroke inside the widget. At 44 px high the frame is 43 high and the radius 21.5.
    const QRectF frame = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    const double radius = frame.height() / 2;
    QPainterPath path;
    path.addRoundedRect(frame, radius, radius);
    painter.fillPath(path, colors.fill);
    if (isActive() && (isDown() || underMouse())) {
        // The pressed and hovered states lay a veil of the content colour.
        painter.fillPath(path, withAlpha(colors.content, isDown() ? 0.12 : 0.08));
    }
    painter.setPen(QPen(colors.border, borderWidth));
    painter.drawPath(path);
    // Uses the same test that the constructor hands to the outside ring. Inset and radius both
    // change by 2, which keeps the ring concentric with the pill.
    if (m_keyboardFocus && hasFocus() && !fillHidesRing()) {
        painter.setPen(QPen(theme.colors.primary, 2));
        painter.drawRoundedRect(frame.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
    }

    const QFont font = theme.text.labelLarge.font;
    const double labelWidth = showsLabel() ? QFontMetricsF(font).horizontalAdvance(m_options.label) : 0;
    const double contentWidth =
        (showsIcon() ? glyphSize : 0) + (showsIcon() && showsLabel() ? iconLabelGap : 0) + labelWidth;
    // x is a cursor shared by both lambdas: each draws at x and then moves it past its part and
    // the gap, so the call order below alone sets which part comes first.
    double x = (width() - contentWidth) / 2;
    const auto drawIcon = [&] {
        paintIcon(painter, QRectF(x, (buttonHeight - glyphSize) / 2, glyphSize, glyphSize), *m_options.icon,
                  colors.content, static_cast<int>(glyphSize));
        x += glyphSize + (showsLabel() ? iconLabelGap : 0);
    };
    const auto drawLabel = [&] {
        painter.setFont(font);
        painter.setPen(colors.content);
        painter.drawText(QRectF(x, 0, labelWidth + 1, buttonHeight), Qt::AlignVCenter | Qt::AlignLeft, m_options.label);
        x += labelWidth + (showsIcon() ? iconLabelGap : 0);
    };
    if (showsIcon() && !m_options.iconAfterLabel)
        drawIcon();
    if (showsLabel())
        drawLabel();
    if (showsIcon() && m_options.iconAfterLabel)
        drawIcon();
}

// A mouse click leaves the flag false, and so does a return to the window. Focus set from code
// counts as keyboard focus, since setFocus() without an argument reports OtherFocusReason.
void AppActionButton::focusInEvent(QFocusEvent *event)
{
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason || event->reason() == Qt::OtherFocusReason ||
                      (event->reason() == Qt::PopupFocusReason && lastInputWasKeyboard());
    QAbstractButton::focusInEvent(event);
}

void AppActionButton::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
}

} // namespace nuvra_chat
