/*
 * Copies the colours, text styles and font families the timeline paints with out of an application
 * theme into a plain value. The derived styles and the symbol font are built from that copy alone,
 * so a TimelineTheme does not follow a later theme change: its holder has to take a new one.
 */
#include "nuvra_chat_timeline_theme.h"

#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

namespace nuvra_chat
{

QColor withOpacity(const QColor &color, double opacity)
{
    QColor result = color;
    // The alpha is multiplied, not replaced: a colour already at 0.5 asked for 0.58 ends at 0.29.
    result.setAlphaF(float(color.alphaF() * opacity));
    return result;
}

TextStyle withLineHeight(TextStyle style, double multiple)
{
    style.lineHeight = multiple;
    return style;
}

double fontSizeOf(const TextStyle &style)
{
    // QFont reports a pixel size of -1 when its size was set in points, so the result is in pixels
    // for one kind of font and in points for the other.
    return style.font.pixelSize() > 0 ? style.font.pixelSize() : style.font.pointSizeF();
}

TimelineTheme TimelineTheme::fromAppTheme(const AppTheme &app)
{
    const ColorScheme &c = app.colors;
    TimelineTheme theme;
    theme.isDark = app.brightness == Brightness::Dark;
    theme.primary = c.primary;
    theme.primaryContainer = c.primaryContainer;
    theme.secondaryContainer = c.secondaryContainer;
    theme.onSecondaryContainer = c.onSecondaryContainer;
    theme.surface = c.surface;
    theme.surfaceContainerHighest = c.surfaceContainerHighest;
    theme.onSurface = c.onSurface;
    theme.onSurfaceVariant = c.onSurfaceVariant;
    theme.outline = c.outline;
    theme.outlineVariant = c.outlineVariant;
    theme.shadow = c.shadow;
    theme.selection = app.textSelection();
    theme.fontFamily = app.fontFamily;
    theme.symbolFamily = iconFontFamily();
    const TextTheme &t = app.text;
    theme.bodyLarge = t.bodyLarge;
    theme.bodyMedium = t.bodyMedium;
    theme.bodySmall = t.bodySmall;
    theme.labelLarge = t.labelLarge;
    theme.labelMedium = t.labelMedium;
    theme.labelSmall = t.labelSmall;
    theme.titleLarge = t.titleLarge;
    return theme;
}

TimelineTheme TimelineTheme::current()
{
    return fromAppTheme(appTheme());
}

TextStyle TimelineTheme::metaStyle(double opacity) const
{
    return labelSmall.withColor(withOpacity(onSurface, opacity)).withWeight(QFont::Medium);
}

TextStyle TimelineTheme::inlineActionStyle() const
{
    return labelMedium.withWeight(QFont::Medium);
}

QFont TimelineTheme::symbolFont(double pixelSize) const
{
    QFont font(symbolFamily);
    // QFont takes no pixel size below 1: 0.3 rounds to 0 and is raised to 1.
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    return font;
}

} // namespace nuvra_chat
