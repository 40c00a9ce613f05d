#pragma once

#include "theme/nuvra_chat_status_colors.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

enum class Brightness { Light, Dark };

// The colour roles of one brightness, every one always present.
struct ColorScheme {
    Brightness brightness = Brightness::Light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor primaryFixed, primaryFixedDim, onPrimaryFixed, onPrimaryFixedVariant;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor secondaryFixed, secondaryFixedDim, onSecondaryFixed, onSecondaryFixedVariant;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor tertiaryFixed, tertiaryFixedDim, onTertiaryFixed, onTertiaryFixedVariant;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor onSurface, onSurfaceVariant, outline, outlineVariant;
    QColor shadow, scrim, inverseSurface, onInverseSurface, inversePrimary, surfaceTint;

    bool operator==(const ColorScheme &) const = default;
};

// A font in a colour, with the line height as a multiple of the font size
// (0: the font's own).
struct TextStyle {
    QFont font;
    QColor color;
    double lineHeight = 0;

    TextStyle withColor(const QColor &c) const { return TextStyle{font, c, lineHeight}; }
    TextStyle withWeight(QFont::Weight weight) const;
    // Pixels between two baselines of this style.
    double lineSpacing() const;
};

// The standard type scale, in the application's font family.
struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
};

// The application's theme for one brightness. Every view reads its colours
// and text styles from the active theme (appTheme()).
struct AppTheme {
    Brightness brightness = Brightness::Light;
    ColorScheme colors;
    StatusColors status;
    // The colour of the window background, the top app bar, the chat column
    // and every operation bar.
    QColor barColor;
    QString fontFamily;
    TextTheme text;
    TextStyle appBarTitle;
    QColor cardColor;
    double cardRadius = 12;

    // The scheme of one brightness from a seed colour, through HCT tonal
    // palettes.
    static ColorScheme generateSchemeFromPrimary(const QColor &primary, Brightness brightness);
    static AppTheme lightTheme(const ColorScheme &scheme, const QString &fontFamily = defaultFontFamily());
    static AppTheme darkTheme(const ColorScheme &scheme, const QString &fontFamily = defaultFontFamily());
    // A 14 px style in the application's font family and the given colour.
    TextStyle getTextStyle(const QColor &color) const;
    // What selected text stands on: the primary colour, see-through.
    QColor textSelection() const;

    // The palette stock widgets take, so that forms follow the theme too.
    QPalette palette() const;

    // The family named by the design when it is installed, else a sans
    // serif that Debian ships.
    static QString defaultFontFamily();
};

// The installed fonts that draw emoji in colour, best first ("Noto Color
// Emoji" where it is installed); found once by drawing an emoji with each
// font whose name speaks of emoji, as a name alone does not tell a colour
// font from a black-and-white one.
const QStringList &colorEmojiFamilies();
// A font for text that is emoji only (the emoji rail, reactions): the colour
// emoji fonts first, then the text family. The text family alone would draw
// emoji from the first font of the system's fallback that has them, often
// a black-and-white one.
QFont emojiFont(int pixelSize, const QString &textFamily);

// The seed used when the system has no usable accent colour.
inline constexpr QRgb defaultSeedColor = 0xFF4682B4;

// The system accent colour as a seed: none, a fully transparent colour or
// black gives the default seed.
QColor seedFromAccent(const std::optional<QColor> &accent);

// The color with its alpha set to alpha (0 to 1).
inline QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

namespace detail
{

// The primary colour made fully saturated at the given HSL lightness.
QColor barColorOf(const QColor &primary, Brightness brightness);

} // namespace detail

} // namespace nuvra_chat
