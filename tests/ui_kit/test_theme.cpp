/*
 * Checks the colour and text code of the theme from the bottom up. Colours are turned into hue,
 * chroma and tone and compared with known values; palettes are then read back through that same
 * conversion, and the schemes, bar colours and window palette built from a seed are measured with
 * it in turn. A fault in Hct::fromColor therefore shows up in many later tests, so look at the
 * first Hct test before the others. Status colours, the choice of seed and text layout are checked
 * on their own, with exact values or by comparing painted images.
 */
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_hct.h"
#include "theme/nuvra_chat_status_colors.h"
#include "theme/nuvra_chat_text_block.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace nuvra_chat;

namespace
{

// Hues lie on a circle, so the shorter way round counts: 359 and 1 differ by 358, and 360 - 358
// gives 2. The result lies between 0 and 180.
double hueDistance(double a, double b)
{
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

} // namespace

TEST(Hct, SrgbColoursHaveTheirKnownHueChromaAndTone)
{
    struct Case {
        QRgb rgb;
        double hue, chroma, tone;
    };
    // Worked out with the CAM16 formulas under the default viewing
    // conditions (white D65, L* 50 background, average surround).
    const Case cases[] = {
        {0xFF0000, 27.408, 113.358, 53.233}, {0x00FF00, 142.140, 108.410, 87.737}, {0x0000FF, 282.788, 87.231, 32.303},
        {0xFFFFFF, 209.492, 2.869, 100.000}, {0x4682B4, 247.812, 40.303, 52.467},  {0x6750A4, 298.981, 47.857, 40.083},
        {0xFFFF00, 111.051, 75.509, 97.138}, {0xFF00FF, 334.635, 107.400, 60.320}, {0x808080, 209.494, 1.896, 53.585},
    };
    // White and grey keep a small chroma in this model, 2.869 and 1.896, so even they have a hue
    // to compare, about 209.5.
    for (const Case &c : cases) {
        const Hct hct = Hct::fromColor(QColor::fromRgb(c.rgb));
        SCOPED_TRACE(QColor::fromRgb(c.rgb).name().toStdString());
        EXPECT_NEAR(hueDistance(hct.hue, c.hue), 0.0, 0.5);
        EXPECT_NEAR(hct.chroma, c.chroma, 0.5);
        EXPECT_NEAR(hct.tone, c.tone, 0.5);
    }
    // Black gets no hue check: with a chroma of 0 its hue means nothing.
    EXPECT_NEAR(Hct::fromColor(Qt::black).tone, 0.0, 0.5);
    EXPECT_NEAR(Hct::fromColor(Qt::black).chroma, 0.0, 0.5);
}

TEST(Hct, PaletteTonesKeepHueAndToneAndTheLargestChromaTheGamutHolds)
{
    struct Case {
        double hue, chroma;
        int tone;
        double expectedChroma; // the request, or the most sRGB holds there
    };
    // The gamut limits were found by sampling the sRGB cube's surface.
    const Case cases[] = {
        {282.788, 87.231, 10, 51.9}, {282.788, 87.231, 40, 82.5}, {282.788, 87.231, 90, 19.1},
        {282.788, 30.0, 40, 30.0},   {27.408, 113.358, 40, 95.0}, {27.408, 113.358, 80, 29.7},
        {111.051, 75.509, 40, 42.1}, {209.5, 6.0, 50, 6.0},       {209.5, 200.0, 50, 40.0},
        {80.0, 40.0, 90, 22.7},      {170.0, 40.0, 90, 40.0},     {350.0, 60.0, 30, 60.0},
        {350.0, 120.0, 30, 70.4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hue " << c.hue << " chroma " << c.chroma << " tone " << c.tone);
        const QColor color = TonalPalette(c.hue, c.chroma).tone(c.tone);
        const Hct got = Hct::fromColor(color);
        EXPECT_NEAR(got.tone, c.tone, 0.5);
        // Hue and chroma together, as the distance in the colourfulness
        // plane: 8-bit channels cannot place the hue of a pale colour to
        // half a degree, but they land within half a unit of it.
        const double rad = std::numbers::pi / 180.0;
        // Chroma is the radius and hue the angle. At chroma 6, half a unit sideways already turns
        // the hue by almost 5 degrees, while at 30 it is about 1 degree. That is why the hue is
        // checked by itself only from 30 up.
        const double da = got.chroma * std::cos(got.hue * rad) - c.expectedChroma * std::cos(c.hue * rad);
        const double db = got.chroma * std::sin(got.hue * rad) - c.expectedChroma * std::sin(c.hue * rad);
        EXPECT_LE(std::hypot(da, db), 0.5);
        if (c.expectedChroma >= 30) {
            EXPECT_NEAR(hueDistance(got.hue, c.hue), 0.0, 0.5);
        }
        EXPECT_NEAR(got.chroma, c.expectedChroma, 0.5);
    }
}

TEST(Hct, PaletteEndsAndGreys)
{
    const TonalPalette blue(282.788, 87.231);
    EXPECT_EQ(blue.tone(0), QColor(0, 0, 0));
    EXPECT_EQ(blue.tone(100), QColor(255, 255, 255));
    // Tones below the range are clamped to black, not rejected.
    EXPECT_EQ(blue.tone(-5), QColor(0, 0, 0));
    // L* 50 is sRGB 119 for a grey.
    EXPECT_EQ(TonalPalette(40, 0).tone(50), QColor(0x77, 0x77, 0x77));
    for (int tone = 0; tone <= 100; tone += 10)
        EXPECT_NEAR(Hct::fromColor(TonalPalette(120, 0).tone(tone)).tone, tone, 0.5) << tone;
}

TEST(AppThemeScheme, RolesSitAtTheirTonesInBothBrightnesses)
{
    struct Role {
        const char *name;
        // A pointer to a member lets one row read the same role from both the light and the dark
        // scheme.
        QColor ColorScheme::*color;
        int lightTone, darkTone;
    };
    // The fixed roles, such as primaryFixedDim, have the same tone in both brightnesses, while
    // most others change sides: onSurface goes from 10 to 90 as surface goes from 98 to 6.
    const Role roles[] = {
        {"primary", &ColorScheme::primary, 30, 80},
        {"onPrimary", &ColorScheme::onPrimary, 100, 10},
        {"primaryContainer", &ColorScheme::primaryContainer, 90, 20},
        {"secondary", &ColorScheme::secondary, 40, 80},
        {"onSecondary", &ColorScheme::onSecondary, 100, 20},
        {"tertiaryContainer", &ColorScheme::tertiaryContainer, 90, 30},
        {"error", &ColorScheme::error, 40, 80},
        {"primaryFixedDim", &ColorScheme::primaryFixedDim, 80, 80},
        {"onTertiaryFixedVariant", &ColorScheme::onTertiaryFixedVariant, 30, 30},
        {"surface", &ColorScheme::surface, 98, 6},
        {"surfaceDim", &ColorScheme::surfaceDim, 87, 6},
        {"surfaceBright", &ColorScheme::surfaceBright, 98, 24},
        {"surfaceContainerLowest", &ColorScheme::surfaceContainerLowest, 100, 4},
        {"surfaceContainerHighest", &ColorScheme::surfaceContainerHighest, 90, 22},
        {"onSurface", &ColorScheme::onSurface, 10, 90},
        {"onSurfaceVariant", &ColorScheme::onSurfaceVariant, 30, 80},
        {"outline", &ColorScheme::outline, 50, 60},
        {"outlineVariant", &ColorScheme::outlineVariant, 80, 30},
        {"inverseSurface", &ColorScheme::inverseSurface, 20, 90},
        {"inversePrimary", &ColorScheme::inversePrimary, 80, 40},
        {"scrim", &ColorScheme::scrim, 0, 0},
    };
    const QColor seed = QColor::fromRgba(defaultSeedColor);
    const ColorScheme light = AppTheme::generateSchemeFromPrimary(seed, Brightness::Light);
    const ColorScheme dark = AppTheme::generateSchemeFromPrimary(seed, Brightness::Dark);
    for (const Role &role : roles) {
        // The . binds before the .*, so this reads the member of light that role.color points to.
        // Half a tone of slack covers the rounding to 8-bit channels.
        EXPECT_NEAR(Hct::fromColor(light.*role.color).tone, role.lightTone, 0.5) << role.name << " light";
        EXPECT_NEAR(Hct::fromColor(dark.*role.color).tone, role.darkTone, 0.5) << role.name << " dark";
    }
    // The tint has no tone of its own; it has to be the very same colour as primary.
    EXPECT_EQ(light.surfaceTint, light.primary);
    EXPECT_EQ(dark.surfaceTint, dark.primary);
}

TEST(AppThemeScheme, SeedsTurnIntoPalettesByHue)
{
    struct Case {
        const char *name;
        QColor seed;
    };
    // A grey, the default seed, a seed whose hue is about 350 degrees, and
    // a vivid light seed whose turned hues hold little chroma at its tone.
    const Case cases[] = {{"grey", QColor(0x80, 0x80, 0x80)},
                          {"steel blue", QColor::fromRgba(defaultSeedColor)},
                          {"hue 350", TonalPalette(350, 60).tone(50)},
                          {"vivid yellow", QColor(0xFF, 0xEB, 0x3B)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Hct seed = Hct::fromColor(c.seed);
        const ColorScheme light = AppTheme::generateSchemeFromPrimary(c.seed, Brightness::Light);
        // The primary palette is clearly coloured even for a grey seed: its
        // chroma is raised to 50...
        const Hct primaryContainer = Hct::fromColor(light.primaryContainer);
        // The 0x80 grey has a chroma of about 1.9 and is raised to 50, while a seed above 50 keeps
        // its own. This compares exact colours, so the primary role must come from the same
        // palette call.
        EXPECT_EQ(light.primary, TonalPalette(seed.hue, std::max(seed.chroma, 50.0)).tone(30));
        // The bound is lower than 50 because sRGB may hold less chroma than that at tone 30,
        // depending on the hue.
        EXPECT_GT(Hct::fromColor(light.primary).chroma, 25.0);
        EXPECT_NEAR(hueDistance(Hct::fromColor(light.primary).hue, seed.hue), 0.0, 1.0);
        EXPECT_NEAR(hueDistance(primaryContainer.hue, seed.hue), 0.0, 1.0);
        // ...while the neutral roles stay near grey.
        EXPECT_LT(Hct::fromColor(light.surfaceContainer).chroma, 6.5);
        EXPECT_LT(Hct::fromColor(light.outline).chroma, 8.5);
        // A near-grey seed has too little colour for the hue of its turned palettes to be measured
        // reliably, so it is left out here.
        if (seed.chroma > 20) {
            // Secondary and tertiary turn the seed's hue by 90 and 180 degrees.
            EXPECT_NEAR(hueDistance(Hct::fromColor(light.secondary).hue, std::fmod(seed.hue + 90, 360)), 0, 1.0);
            EXPECT_NEAR(hueDistance(Hct::fromColor(light.tertiary).hue, std::fmod(seed.hue + 180, 360)), 0, 1.0);
        }
        // A turned seed is a colour at the seed's tone: its palette has no
        // more chroma than sRGB shows at that hue and tone.
        for (const auto &[degrees, role] : {std::pair{90.0, light.secondary}, std::pair{180.0, light.tertiary}}) {
            // solve() is asked for the seed's own chroma at the turned hue but can return only
            // what sRGB shows there. The role must not exceed what came back, even where its own
            // tone could hold more.
            const QColor turned = Hct::solve(std::fmod(seed.hue + degrees, 360), seed.chroma, seed.tone);
            EXPECT_LE(Hct::fromColor(role).chroma, Hct::fromColor(turned).chroma + 1.0) << degrees;
        }
    }
    // The vivid yellow's tertiary (tone 40) is a muted blue-grey.
    const QColor tertiary = AppTheme::generateSchemeFromPrimary(cases[3].seed, Brightness::Light).tertiary;
    const QColor expected(0x5d, 0x5d, 0x72);
    // The three channel differences are added up, so the 12 is shared between them: being 4 off in
    // each channel still passes.
    EXPECT_LE(std::abs(tertiary.red() - expected.red()) + std::abs(tertiary.green() - expected.green()) +
                  std::abs(tertiary.blue() - expected.blue()),
              12)
        << tertiary.name().toStdString();
    const Hct hue350 = Hct::fromColor(cases[2].seed);
    // Stops here if the seed is off, since the two hues below are worked out from 350: 350 + 90
    // wraps to 80 and 350 + 180 wraps to 170. Both are far from 0, so they need no hueDistance.
    ASSERT_NEAR(hue350.hue, 350, 0.5);
    const ColorScheme scheme = AppTheme::generateSchemeFromPrimary(cases[2].seed, Brightness::Dark);
    EXPECT_NEAR(Hct::fromColor(scheme.secondary).hue, 80, 1.0);
    EXPECT_NEAR(Hct::fromColor(scheme.tertiary).hue, 170, 1.0);
}

TEST(AppThemeScheme, BarColourIsTheFullySaturatedPrimaryAtAFixedLightness)
{
    for (const QColor seed : {QColor(0x80, 0x80, 0x80), QColor::fromRgba(defaultSeedColor), QColor(0xE0, 0x10, 0x40),
                              QColor(0x10, 0xA0, 0x30), QColor(0xFF, 0xEE, 0x00)}) {
        SCOPED_TRACE(seed.name().toStdString());
        const AppTheme light = AppTheme::lightTheme(AppTheme::generateSchemeFromPrimary(seed, Brightness::Light));
        const AppTheme dark = AppTheme::darkTheme(AppTheme::generateSchemeFromPrimary(seed, Brightness::Dark));
        EXPECT_NEAR(light.barColor.toHsl().lightnessF(), 0.95, 0.005);
        EXPECT_NEAR(dark.barColor.toHsl().lightnessF(), 0.15, 0.005);
        // Saturation gets more slack than lightness. At a lightness of 0.95 the channels span only
        // a tenth of their range, so a small error in one of them shifts the saturation far more
        // than the lightness.
        EXPECT_NEAR(light.barColor.toHsl().hslSaturationF(), 1.0, 0.03);
        EXPECT_NEAR(dark.barColor.toHsl().hslSaturationF(), 1.0, 0.03);
        EXPECT_EQ(light.status, StatusColors::light());
        EXPECT_EQ(dark.status, StatusColors::dark());
        EXPECT_EQ(light.cardColor, light.colors.surface);
        // Cards take a different role in each brightness: plain surface in the light theme, the
        // raised container colour in the dark one.
        EXPECT_EQ(dark.cardColor, dark.colors.surfaceContainerHigh);
    }
}

// A window's style derives its fills from the palette and keeps no alpha:
// every colour is opaque, and a disabled one lies between the surface and
// its text, nearer the surface for a fill than for a label.
TEST(AppThemePalette, EveryColourIsOpaqueAndDisabledOnesFadeTowardsTheSurface)
{
    const QColor seed = QColor::fromRgba(defaultSeedColor);
    for (const AppTheme &theme : {AppTheme::lightTheme(AppTheme::generateSchemeFromPrimary(seed, Brightness::Light)),
                                  AppTheme::darkTheme(AppTheme::generateSchemeFromPrimary(seed, Brightness::Dark))}) {
        SCOPED_TRACE(theme.colors.surface.name().toStdString());
        const QPalette palette = theme.palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // The bound comes from Qt, so roles that a newer Qt adds are checked too and must be
            // opaque as well.
            for (int role = 0; role < QPalette::NColorRoles; ++role) {
                EXPECT_EQ(palette.color(group, QPalette::ColorRole(role)).alpha(), 255)
                    << "group " << group << " role " << role;
            }
        }
        // Distances in tone work for both themes, though text is darker than the surface in one
        // and lighter in the other: 98 to 10 is 88 apart, 6 to 90 is 84. The order to keep is
        // surface, disabled fill, disabled label, text.
        const double surface = Hct::fromColor(theme.colors.surface).tone;
        const double text = Hct::fromColor(theme.colors.onSurface).tone;
        const double fill = Hct::fromColor(palette.color(QPalette::Disabled, QPalette::Button)).tone;
        const double label = Hct::fromColor(palette.color(QPalette::Disabled, QPalette::ButtonText)).tone;
        EXPECT_LT(std::abs(fill - surface), std::abs(label - surface));
        EXPECT_LT(std::abs(label - surface), std::abs(text - surface));
        // A disabled button must still be told apart from the surface it sits on.
        EXPECT_GT(std::abs(fill - surface), 0);
    }
}

TEST(StatusColors, LerpMovesEveryColourChannelByChannel)
{
    const StatusColors light = StatusColors::light();
    const StatusColors dark = StatusColors::dark();
    // Both ends must be exact, with no rounding left over, because whole sets are compared.
    EXPECT_EQ(light.lerp(dark, 0), light);
    EXPECT_EQ(light.lerp(dark, 1), dark);
    const StatusColors half = light.lerp(dark, 0.5);
    // #1E8E3E to #4CC26F.
    EXPECT_EQ(half.success, QColor(0x35, 0xA8, 0x57));
    // #FFFFFF to #0E2916, rounding halves away from zero.
    EXPECT_EQ(half.onSuccess, QColor(0x87, 0x94, 0x8B));
    EXPECT_EQ(StatusColors::light().info, QColor(0x1A, 0x73, 0xE8));
    EXPECT_EQ(StatusColors::dark().onWarningContainer, QColor(0xFF, 0xEC, 0xB3));
}

TEST(SeedFromAccent, UnusableAccentsFallBackToTheDefaultSeed)
{
    const QColor fallback = QColor::fromRgba(defaultSeedColor);
    EXPECT_EQ(seedFromAccent(std::nullopt), fallback);
    // Pure black counts as no accent, and so does a fully transparent colour, whatever its red,
    // green and blue. A very dark grey such as 0x20 is still taken as it is.
    EXPECT_EQ(seedFromAccent(QColor(0, 0, 0)), fallback);
    EXPECT_EQ(seedFromAccent(QColor(200, 20, 20, 0)), fallback);
    EXPECT_EQ(seedFromAccent(QColor(0x20, 0x20, 0x20)), QColor(0x20, 0x20, 0x20));
    EXPECT_EQ(seedFromAccent(QColor(0x33, 0x66, 0x99)), QColor(0x33, 0x66, 0x99));
}

TEST(TextBlock, WrapsCutsWithAnEllipsisAndMeasuresOneLine)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(14);
    const TextStyle style{font, Qt::black, 20.0 / 14.0};
    const QString text = QStringLiteral("one two three four five six seven eight nine ten");
    const TextBlock free(text, style, 100);
    // The text must need more than two lines at this width, or the block limited to two would have
    // nothing to cut.
    EXPECT_GT(free.lineCount(), 2);
    EXPECT_FALSE(free.isTruncated());
    EXPECT_NEAR(free.size().height(), 20.0 * free.lineCount(), 1.0);
    const TextBlock two(text, style, 100, 2);
    EXPECT_EQ(two.lineCount(), 2);
    EXPECT_TRUE(two.isTruncated());
    EXPECT_LE(two.size().width(), 100);

    EXPECT_FALSE(overflowsSingleLine(style, QStringLiteral("short"), 200));
    EXPECT_TRUE(overflowsSingleLine(style, text, 200));
    // A width of 0 counts as not overflowing, even for text that would not fit in 200, and so does
    // an empty text.
    EXPECT_FALSE(overflowsSingleLine(style, text, 0));
    EXPECT_FALSE(overflowsSingleLine(style, QString(), 200));
}

TEST(TextBlock, ShapedOnceDrawsTheSamePixelsAsDrawnPlainly)
{
    // Without a colour emoji font both ways of drawing would lack the emoji alike, and the
    // comparison would prove little, so the test stops here.
    ASSERT_FALSE(colorEmojiFamilies().isEmpty());
    QFont body;
    body.setFamilies(QStringList{AppTheme::defaultFontFamily()} + colorEmojiFamilies());
    body.setPixelSize(12);
    body.setHintingPreference(QFont::PreferNoHinting);
    QFont spaced = body;
    spaced.setWeight(QFont::Medium);
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    struct Case {
        QString text;
        QFont font;
        double width;
        // 0 sets no limit, as in the case whose lines wrap whole.
        int maxLines;
        Qt::Alignment alignment;
        bool colour;
    };
    // The texts are ones that are easy to break when shaped ahead: emoji joined by U+200D into
    // one, a flag made of two code points, a skin tone that changes the emoji before it, and
    // right-to-left letters mixed with digits. Cuts, alignments and letter spacing vary along with
    // them.
    const Case cases[] = {
        {QStringLiteral("item 12.4"), body, 200, 1, Qt::AlignLeft, false},
        {QStringLiteral("Column 7 label"), spaced, 200, 1, Qt::AlignHCenter, false},
        {QString::fromUtf8(
             "item 3.1 \U0001F600 and \U0001F468\u200D\U0001F469\u200D\U0001F467 with \U0001F1E9\U0001F1EA"),
         body, 200, 1, Qt::AlignLeft, true},
        {QString::fromUtf8("A longer note \U0001F680 that wraps over a few lines of the cell before it is cut"), body,
         90, 2, Qt::AlignRight, true},
        {QString::fromUtf8("Lines that wrap whole, one of them with \U0001F44B\U0001F3FD in it, and one more"), spaced,
         90, 0, Qt::AlignLeft, true},
        {QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD mixed with 123"), spaced, 60, 3, Qt::AlignLeft, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const TextStyle style{c.font, Qt::black, 16.0 / 12.0};
        const TextBlock plain(c.text, style, c.width, c.maxLines);
        const TextBlock shaped = TextBlock::shaped(c.text, style, c.width, c.maxLines);
        const auto paint = [&](const TextBlock &block) {
            QImage image(240, 80, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            // The origin lies between pixels on purpose: a block that snapped its glyphs to whole
            // pixels would differ from one that did not.
            block.draw(painter, QPointF(3.5, 2.25), c.width, c.alignment, QColor(0x44, 0x47, 0x4e));
            return image;
        };
        const QImage expected = paint(plain);
        EXPECT_EQ(paint(shaped), expected);
        int coloured = 0;
        for (int y = 0; y < expected.height(); ++y) {
            for (int x = 0; x < expected.width(); ++x) {
                const QColor p = expected.pixelColor(x, y);
                // Adds 1 for a pixel whose channels lie more than 48 apart. The text colour spans
                // only 10, from 0x44 to 0x4E, and white spans 0, so plain text blended into the
                // background stays well below that and emoji stand out.
                coloured += std::max({p.red(), p.green(), p.blue()}) - std::min({p.red(), p.green(), p.blue()}) > 48;
            }
        }
        // Guards the comparison above, which would also pass if the emoji were missing from both
        // images. Cases without emoji must stay free of colour in turn.
        EXPECT_EQ(coloured > 20, c.colour);
    }
}
