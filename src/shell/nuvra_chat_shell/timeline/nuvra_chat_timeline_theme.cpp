#include "nuvra_chat_timeline_theme.h"

#include <QFontDatabase>
#include <QFontMetricsF>

namespace nuvra_chat
{

namespace
{

QFont fontOf(const QString &family, int pixelSize, QFont::Weight weight)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The standard type scale: size, weight and line height of each role.
void fillTypeScale(TimelineTheme &theme)
{
    const QString &family = theme.fontFamily;
    const QColor text = theme.onSurface;
    theme.bodyLarge = {fontOf(family, 16, QFont::Normal), text, 24.0 / 16};
    theme.bodyMedium = {fontOf(family, 14, QFont::Normal), text, 20.0 / 14};
    theme.bodySmall = {fontOf(family, 12, QFont::Normal), text, 16.0 / 12};
    theme.labelLarge = {fontOf(family, 14, QFont::Medium), text, 20.0 / 14};
    theme.labelMedium = {fontOf(family, 12, QFont::Medium), text, 16.0 / 12};
    theme.labelSmall = {fontOf(family, 11, QFont::Medium), text, 16.0 / 11};
    theme.titleLarge = {fontOf(family, 22, QFont::Normal), text, 28.0 / 22};
}

} // namespace

QString loadedSymbolFamily()
{
    // A symbol drawn in a family that is not loaded sends the font system
    // looking for a fallback for every glyph, which is slow and wrong.
    const QString name = QStringLiteral("Material Symbols Outlined");
    for (const QString &family : QFontDatabase::families()) {
        if (family.startsWith(name))
            return family;
    }
    return name;
}

QColor withAlpha(const QColor &color, double alpha)
{
    QColor result = color;
    result.setAlphaF(float(color.alphaF() * alpha));
    return result;
}

TimelineTextStyle TimelineTextStyle::withAlpha(double alpha) const
{
    return {font, nuvra_chat::withAlpha(color, alpha), lineHeight};
}

TimelineTextStyle TimelineTextStyle::withWeight(QFont::Weight weight) const
{
    QFont weighted = font;
    weighted.setWeight(weight);
    return {weighted, color, lineHeight};
}

double TimelineTextStyle::lineSpacing() const
{
    if (lineHeight > 0)
        return fontSize() * lineHeight;
    return QFontMetricsF(font).height();
}

TimelineTheme TimelineTheme::light(const QString &fontFamily)
{
    TimelineTheme theme;
    theme.isDark = false;
    theme.primary = QColor::fromRgb(0xFF2F628Cu);
    theme.primaryContainer = QColor::fromRgb(0xFFCEE5FFu);
    theme.secondaryContainer = QColor::fromRgb(0xFFD6E4F7u);
    theme.onSecondaryContainer = QColor::fromRgb(0xFF0F1D2Au);
    theme.surface = QColor::fromRgb(0xFFF8F9FFu);
    theme.surfaceContainerHighest = QColor::fromRgb(0xFFE1E2E8u);
    theme.onSurface = QColor::fromRgb(0xFF191C20u);
    theme.onSurfaceVariant = QColor::fromRgb(0xFF42474Eu);
    theme.outline = QColor::fromRgb(0xFF72777Fu);
    theme.outlineVariant = QColor::fromRgb(0xFFC2C7CFu);
    theme.shadow = QColor::fromRgb(0xFF000000u);
    theme.selection = withAlpha(theme.primary, 0.28);
    theme.fontFamily = fontFamily;
    fillTypeScale(theme);
    return theme;
}

TimelineTheme TimelineTheme::dark(const QString &fontFamily)
{
    TimelineTheme theme;
    theme.isDark = true;
    theme.primary = QColor::fromRgb(0xFF9BCBFBu);
    theme.primaryContainer = QColor::fromRgb(0xFF0E4A72u);
    theme.secondaryContainer = QColor::fromRgb(0xFF3A4857u);
    theme.onSecondaryContainer = QColor::fromRgb(0xFFD6E4F7u);
    theme.surface = QColor::fromRgb(0xFF111418u);
    theme.surfaceContainerHighest = QColor::fromRgb(0xFF32353Au);
    theme.onSurface = QColor::fromRgb(0xFFE1E2E8u);
    theme.onSurfaceVariant = QColor::fromRgb(0xFFC2C7CFu);
    theme.outline = QColor::fromRgb(0xFF8C9199u);
    theme.outlineVariant = QColor::fromRgb(0xFF42474Eu);
    theme.shadow = QColor::fromRgb(0xFF000000u);
    theme.selection = withAlpha(theme.primary, 0.34);
    theme.fontFamily = fontFamily;
    fillTypeScale(theme);
    return theme;
}

TimelineTextStyle TimelineTheme::metaStyle(double alpha) const
{
    return labelSmall.withColor(withAlpha(onSurface, alpha)).withWeight(QFont::Medium);
}

TimelineTextStyle TimelineTheme::inlineActionStyle() const
{
    return labelMedium.withWeight(QFont::Medium);
}

QFont TimelineTheme::symbolFont(double pixelSize, QFont::Weight weight) const
{
    QFont font(symbolFamily);
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setWeight(weight);
    return font;
}

} // namespace nuvra_chat
