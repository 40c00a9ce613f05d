#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace nuvra_chat
{

QString loadedSymbolFamily();

// A font in a colour with its line height as a multiple of the font size
// (0: the font's own).
struct TimelineTextStyle {
    QFont font;
    QColor color;
    double lineHeight = 0;

    TimelineTextStyle withColor(const QColor &c) const { return {font, c, lineHeight}; }
    TimelineTextStyle withAlpha(double alpha) const;
    TimelineTextStyle withWeight(QFont::Weight weight) const;
    TimelineTextStyle withLineHeight(double multiple) const { return {font, color, multiple}; }
    double fontSize() const { return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF(); }
    // Pixels per line: the size times the multiple, or the font's own height.
    double lineSpacing() const;
};

// The colours and type the conversation view draws with, resolved once per
// theme so that painting reads plain values.
struct TimelineTheme {
    bool isDark = false;
    QColor primary, primaryContainer, secondaryContainer, onSecondaryContainer;
    QColor surface, surfaceContainerHighest, onSurface, onSurfaceVariant, outline, outlineVariant, shadow;
    QColor selection;
    QString fontFamily;
    // The outlined symbol font, as the font database names it once loaded.
    QString symbolFamily = loadedSymbolFamily();

    TimelineTextStyle bodyLarge, bodyMedium, bodySmall;
    TimelineTextStyle labelLarge, labelMedium, labelSmall, titleLarge;

    // Light and dark looks from the default seed, in the given family.
    static TimelineTheme light(const QString &fontFamily = QStringLiteral("DejaVu Sans"));
    static TimelineTheme dark(const QString &fontFamily = QStringLiteral("DejaVu Sans"));

    // The bubbles' meta text: the small label style in the on-surface colour
    // at the given opacity, weight 500.
    TimelineTextStyle metaStyle(double alpha = 0.58) const;
    // The inline action labels: the medium label style, weight 500.
    TimelineTextStyle inlineActionStyle() const;
    // A symbol of the outlined symbol font at a pixel size and weight.
    QFont symbolFont(double pixelSize, QFont::Weight weight) const;
};

QColor withAlpha(const QColor &color, double alpha);
// The family of the loaded outlined symbol font (its file names it with a
// size suffix); the plain name when it is not loaded.
QString loadedSymbolFamily();

} // namespace nuvra_chat
