/*
 * Fixes the theme that screen tests draw under, writes pictures to disk and measures them by
 * counting pixels. Both ways of saving take their path from the same helper and hand it back. The
 * counts return plain numbers, leaving thresholds for pass or fail to the caller.
 */
#include "nuvra_chat_screen_support.h"

#include "nuvra_chat_test_support.h"

#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace nuvra_chat::testing
{

void useTestTheme(Brightness brightness)
{
    loadIconFont();
    ThemeController &theme = ThemeController::instance();
    theme.setFontFamily(QStringLiteral("DejaVu Sans"));
    theme.setSeed(QColor::fromRgba(defaultSeedColor));
    theme.setBrightness(brightness);
}

// Delivers only pending layout requests, for all objects; other queued events stay queued.
QString saveScreen(QWidget *widget, const QString &name)
{
    const QString path = screenFilePath(name);
    // The picture is what a user would see: layouts still waiting for the
    // event loop (a label's new text) are settled first.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget->grab().save(path);
    return path;
}

QString saveScreen(const QImage &picture, const QString &name)
{
    const QString path = screenFilePath(name);
    picture.save(path);
    return path;
}

int colouredPixels(const QImage &image, const QRect &part)
{
    int count = 0;
    // Clipping keeps pixelColor inside the picture; a part wholly outside leaves an empty area and
    // counts 0.
    const QRect area = part.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Greys have no spread between channels; (200, 120, 130) spreads 80 and counts, (200,
            // 140, 150) spreads 60 and does not.
            if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 64)
                ++count;
        }
    }
    return count;
}

int pixelsTurnedTowards(const QImage &after, const QImage &before, const QColor &colour)
{
    const auto distance = [&](QRgb pixel) {
        return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green()) +
               std::abs(qBlue(pixel) - colour.blue());
    };
    int count = 0;
    for (int y = 0; y < std::min(after.height(), before.height()); ++y) {
        for (int x = 0; x < std::min(after.width(), before.width()); ++x) {
            // Distances sum three channel differences: going from 300 away to 210 counts, to 211
            // does not, and moving away gives a negative result.
            if (distance(before.pixel(x, y)) - distance(after.pixel(x, y)) >= 90)
                ++count;
        }
    }
    return count;
}

int pixelsTurnedPrimary(const QImage &focused, const QImage &unfocused)
{
    return pixelsTurnedTowards(focused, unfocused, appTheme().colors.primary);
}

} // namespace nuvra_chat::testing
