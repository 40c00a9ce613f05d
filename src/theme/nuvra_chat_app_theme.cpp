#include "nuvra_chat_app_theme.h"

#include "theme/nuvra_chat_hct.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <QHash>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace nuvra_chat
{

namespace
{

// The three seeds of the scheme and their six palettes.
struct Palettes {
    TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;

    explicit Palettes(const QColor &seed)
    {
        const Hct hct = Hct::fromColor(seed);
        // A turned seed is a colour: the seed's chroma at the new hue and
        // the seed's tone, as far as sRGB holds it there. Its palette takes
        // that colour's own hue and chroma, not the chroma asked for.
        const auto turned = [&](double degrees) {
            const Hct colour = Hct::fromColor(Hct::solve(std::fmod(hct.hue + degrees, 360.0), hct.chroma, hct.tone));
            return TonalPalette(colour.hue, colour.chroma);
        };
        primary = TonalPalette(hct.hue, std::max(hct.chroma, 50.0));
        secondary = turned(90.0);
        tertiary = turned(180.0);
        neutral = TonalPalette(hct.hue, 6.0);
        neutralVariant = TonalPalette(hct.hue, 8.0);
        error = TonalPalette(25.0, 84.0);
    }
};

// Tones of one accent role family: the colour, on it, its container, on the
// container.
struct AccentTones {
    int color, on, container, onContainer;
};

void fillAccent(const TonalPalette &palette, AccentTones tones, QColor &color, QColor &on, QColor &container,
                QColor &onContainer)
{
    color = palette.tone(tones.color);
    on = palette.tone(tones.on);
    container = palette.tone(tones.container);
    onContainer = palette.tone(tones.onContainer);
}

void fillFixed(const TonalPalette &palette, QColor &fixed, QColor &fixedDim, QColor &onFixed, QColor &onFixedVariant)
{
    fillAccent(palette, {90, 80, 10, 30}, fixed, fixedDim, onFixed, onFixedVariant);
}

// The text family, then the colour emoji fonts: an emoji the text family
// lacks comes in colour rather than from the first font of the system's
// fallback that has it (often a black-and-white one).
QFont textFont(const QString &family)
{
    QFont font;
    font.setFamilies(QStringList{family} + colorEmojiFamilies());
    return font;
}

TextStyle style(const QString &family, double size, double height, QFont::Weight weight, double letterSpacing,
                const QColor &color)
{
    QFont font = textFont(family);
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setHintingPreference(QFont::PreferNoHinting);
    return TextStyle{font, color, height / size};
}

// The 2021 type scale.
TextTheme typeScale(const QString &family, const QColor &color)
{
    return TextTheme{
        style(family, 57, 64, QFont::Normal, -0.25, color), style(family, 45, 52, QFont::Normal, 0, color),
        style(family, 36, 44, QFont::Normal, 0, color),     style(family, 32, 40, QFont::Normal, 0, color),
        style(family, 28, 36, QFont::Normal, 0, color),     style(family, 24, 32, QFont::Normal, 0, color),
        style(family, 22, 28, QFont::Normal, 0, color),     style(family, 16, 24, QFont::Medium, 0.15, color),
        style(family, 14, 20, QFont::Medium, 0.1, color),   style(family, 16, 24, QFont::Normal, 0.5, color),
        style(family, 14, 20, QFont::Normal, 0.25, color),  style(family, 12, 16, QFont::Normal, 0.4, color),
        style(family, 14, 20, QFont::Medium, 0.1, color),   style(family, 12, 16, QFont::Medium, 0.5, color),
        style(family, 11, 16, QFont::Medium, 0.5, color),
    };
}

AppTheme themeOf(const ColorScheme &scheme, Brightness brightness, const QString &fontFamily)
{
    AppTheme theme;
    theme.brightness = brightness;
    theme.colors = scheme;
    theme.status = brightness == Brightness::Light ? StatusColors::light() : StatusColors::dark();
    theme.barColor = detail::barColorOf(scheme.primary, brightness);
    theme.fontFamily = fontFamily;
    theme.text = typeScale(fontFamily, scheme.onSurface);
    theme.appBarTitle = theme.text.titleMedium;
    theme.cardColor = brightness == Brightness::Light ? scheme.surface : scheme.surfaceContainerHigh;
    return theme;
}

// The surface's text colour at a share of its strength over the surface.
QColor onSurfaceShare(const ColorScheme &c, double share)
{
    const auto channel = [share](int surface, int text) {
        return int(std::lround(surface + (text - surface) * share));
    };
    return QColor(channel(c.surface.red(), c.onSurface.red()), channel(c.surface.green(), c.onSurface.green()),
                  channel(c.surface.blue(), c.onSurface.blue()));
}

} // namespace

TextStyle TextStyle::withWeight(QFont::Weight weight) const
{
    TextStyle copy = *this;
    copy.font.setWeight(weight);
    return copy;
}

double TextStyle::lineSpacing() const
{
    if (lineHeight > 0)
        return lineHeight * font.pixelSize();
    return QFontMetricsF(font).lineSpacing();
}

namespace
{

ColorScheme schemeFromPrimary(const QColor &primary, Brightness brightness);

} // namespace

ColorScheme AppTheme::generateSchemeFromPrimary(const QColor &primary, Brightness brightness)
{
    // A scheme takes hundreds of tone searches (milliseconds), and a start
    // asks for the same few several times (the themes, the app's icon at
    // each size): each seed's is worked out once. Seeds come from the
    // desktop's accent colour, so there are only ever a handful.
    static std::mutex guard;
    static QHash<QPair<QRgb, int>, ColorScheme> made;
    const QPair<QRgb, int> key(primary.rgba(), int(brightness));
    {
        const std::lock_guard lock(guard);
        if (const auto found = made.constFind(key); found != made.cend())
            return *found;
    }
    ColorScheme scheme = schemeFromPrimary(primary, brightness);
    const std::lock_guard lock(guard);
    if (made.size() >= 32)
        made.clear();
    made.insert(key, scheme);
    return scheme;
}

namespace
{

ColorScheme schemeFromPrimary(const QColor &primary, Brightness brightness)
{
    const Palettes p(primary);
    const bool light = brightness == Brightness::Light;
    ColorScheme s;
    s.brightness = brightness;
    const AccentTones primaryTones = light ? AccentTones{30, 100, 90, 10} : AccentTones{80, 10, 20, 90};
    const AccentTones otherTones = light ? AccentTones{40, 100, 90, 10} : AccentTones{80, 20, 30, 90};
    fillAccent(p.primary, primaryTones, s.primary, s.onPrimary, s.primaryContainer, s.onPrimaryContainer);
    fillAccent(p.secondary, otherTones, s.secondary, s.onSecondary, s.secondaryContainer, s.onSecondaryContainer);
    fillAccent(p.tertiary, otherTones, s.tertiary, s.onTertiary, s.tertiaryContainer, s.onTertiaryContainer);
    fillAccent(p.error, otherTones, s.error, s.onError, s.errorContainer, s.onErrorContainer);
    fillFixed(p.primary, s.primaryFixed, s.primaryFixedDim, s.onPrimaryFixed, s.onPrimaryFixedVariant);
    fillFixed(p.secondary, s.secondaryFixed, s.secondaryFixedDim, s.onSecondaryFixed, s.onSecondaryFixedVariant);
    fillFixed(p.tertiary, s.tertiaryFixed, s.tertiaryFixedDim, s.onTertiaryFixed, s.onTertiaryFixedVariant);

    const auto n = [&](int lightTone, int darkTone) { return p.neutral.tone(light ? lightTone : darkTone); };
    const auto nv = [&](int lightTone, int darkTone) { return p.neutralVariant.tone(light ? lightTone : darkTone); };
    s.surface = n(98, 6);
    s.surfaceDim = n(87, 6);
    s.surfaceBright = n(98, 24);
    s.surfaceContainerLowest = n(100, 4);
    s.surfaceContainerLow = n(96, 10);
    s.surfaceContainer = n(94, 12);
    s.surfaceContainerHigh = n(92, 17);
    s.surfaceContainerHighest = n(90, 22);
    s.onSurface = n(10, 90);
    s.onSurfaceVariant = nv(30, 80);
    s.outline = nv(50, 60);
    s.outlineVariant = nv(80, 30);
    s.shadow = n(0, 0);
    s.scrim = n(0, 0);
    s.inverseSurface = n(20, 90);
    s.onInverseSurface = n(95, 20);
    s.inversePrimary = p.primary.tone(light ? 80 : 40);
    s.surfaceTint = s.primary;
    return s;
}

} // namespace

AppTheme AppTheme::lightTheme(const ColorScheme &scheme, const QString &fontFamily)
{
    return themeOf(scheme, Brightness::Light, fontFamily);
}

AppTheme AppTheme::darkTheme(const ColorScheme &scheme, const QString &fontFamily)
{
    return themeOf(scheme, Brightness::Dark, fontFamily);
}

TextStyle AppTheme::getTextStyle(const QColor &color) const
{
    QFont font = textFont(fontFamily);
    font.setPixelSize(14);
    return TextStyle{font, color, 0};
}

QColor AppTheme::textSelection() const
{
    QColor color = colors.primary;
    color.setAlphaF(float(color.alphaF() * (brightness == Brightness::Dark ? 0.34 : 0.28)));
    return color;
}

QPalette AppTheme::palette() const
{
    const ColorScheme &c = colors;
    QPalette p;
    p.setColor(QPalette::Window, c.surface);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, c.surfaceContainerLowest);
    p.setColor(QPalette::AlternateBase, c.surfaceContainerLow);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(QPalette::Button, c.surfaceContainerHigh);
    p.setColor(QPalette::ButtonText, c.onSurface);
    p.setColor(QPalette::BrightText, c.error);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::LinkVisited, c.tertiary);
    p.setColor(QPalette::ToolTipBase, c.inverseSurface);
    p.setColor(QPalette::ToolTipText, c.onInverseSurface);
    p.setColor(QPalette::Light, c.surfaceBright);
    p.setColor(QPalette::Midlight, c.outlineVariant);
    p.setColor(QPalette::Mid, c.outline);
    p.setColor(QPalette::Dark, c.outline);
    p.setColor(QPalette::Shadow, c.shadow);
    // The faded disabled colours are laid on the surface here, opaque: the
    // window's style derives fills from the palette and drops the alpha on
    // the way, so a faint translucent button fill came out nearly black
    // under its faded label in the file chooser.
    const QColor disabledText = onSurfaceShare(c, 0.38);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, onSurfaceShare(c, 0.12));
    return p;
}

QString AppTheme::defaultFontFamily()
{
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : {QStringLiteral("Google Sans Flex"), QStringLiteral("Inter"),
                                  QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")}) {
        if (installed.contains(family))
            return family;
    }
    return QFont().family();
}

namespace
{

// Whether the family draws the emoji in colour: some pixel of it is neither
// white nor grey.
bool drawsEmojiInColor(const QString &family)
{
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font;
    font.setFamilies({family});
    font.setPixelSize(28);
    font.setStyleStrategy(QFont::NoFontMerging);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::fromUtf8("\U0001F600"));
    painter.end();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 48)
                return true;
        }
    }
    return false;
}

} // namespace

const QStringList &colorEmojiFamilies()
{
    static const QStringList families = [] {
        QStringList found;
        for (const QString &family : QFontDatabase::families()) {
            if (family.contains(QLatin1String("moji"), Qt::CaseInsensitive) && drawsEmojiInColor(family))
                found.append(family);
        }
        // The font most desktops ship comes first when there are several.
        std::stable_sort(found.begin(), found.end(), [](const QString &a, const QString &b) {
            return a == QLatin1String("Noto Color Emoji") && b != a;
        });
        return found;
    }();
    return families;
}

QFont emojiFont(int pixelSize, const QString &textFamily)
{
    QFont font;
    font.setFamilies(QStringList(colorEmojiFamilies()) << textFamily);
    font.setPixelSize(pixelSize);
    return font;
}

QColor seedFromAccent(const std::optional<QColor> &accent)
{
    if (!accent || !accent->isValid())
        return QColor::fromRgba(defaultSeedColor);
    const QColor rgb = accent->toRgb();
    if (rgb.alpha() <= 0 || (rgb.red() <= 0 && rgb.green() <= 0 && rgb.blue() <= 0))
        return QColor::fromRgba(defaultSeedColor);
    return rgb;
}

namespace detail
{

QColor barColorOf(const QColor &primary, Brightness brightness)
{
    const QColor hsl = primary.toHsl();
    // Grey has no hue (-1): it is read as hue 0, as HSL conversions do.
    const float hue = std::max(0.0f, hsl.hslHueF());
    const float lightness = brightness == Brightness::Light ? 0.95f : 0.15f;
    // Kept to 8-bit channels, as every other theme colour is, so that what
    // is painted is exactly this colour.
    const QColor exact = QColor::fromHslF(hue, 1.0f, lightness).toRgb();
    return QColor(qRound(exact.redF() * 255), qRound(exact.greenF() * 255), qRound(exact.blueF() * 255));
}

} // namespace detail

} // namespace nuvra_chat
