#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QColor>
#include <QFont>
#include <QString>

namespace nuvra_chat
{

// The colour at a fraction of its own opacity.
QColor withOpacity(const QColor &color, double opacity);
// The style with its line height as a multiple of its font size.
TextStyle withLineHeight(TextStyle style, double multiple);
double fontSizeOf(const TextStyle &style);

// The roles of the application theme the conversation view draws with,
// taken out once per theme so that painting reads plain values.
struct TimelineTheme {
    bool isDark = false;
    QColor primary, primaryContainer, secondaryContainer, onSecondaryContainer;
    QColor surface, surfaceContainerHighest, onSurface, onSurfaceVariant, outline, outlineVariant, shadow;
    QColor selection;
    QString fontFamily;
    QString symbolFamily;

    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall, titleLarge;

    static TimelineTheme fromAppTheme(const AppTheme &theme);
    // The application's active theme.
    static TimelineTheme current();

    // The bubbles' meta text: the small label style in the on-surface colour
    // at the given opacity, weight 500.
    TextStyle metaStyle(double opacity = 0.58) const;
    // The inline action labels: the medium label style, weight 500.
    TextStyle inlineActionStyle() const;
    // A symbol of the outlined symbol font at a pixel size.
    QFont symbolFont(double pixelSize) const;
};

} // namespace nuvra_chat
