#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QObject>

namespace nuvra_chat
{

// Holds the application's active theme: both themes are built from one
// seed, and the system's light or dark choice picks between them. Views
// read appTheme() when they paint and repaint on changed() (stock widgets
// follow through the application palette, which is set on every change).
class ThemeController : public QObject
{
    Q_OBJECT
public:
    static ThemeController &instance();

    const AppTheme &theme() const;
    const AppTheme &lightTheme() const { return m_light; }
    const AppTheme &darkTheme() const { return m_dark; }
    Brightness brightness() const { return m_brightness; }
    QColor seed() const { return m_seed; }

    void setBrightness(Brightness brightness);
    // The seed is taken as given; seedFromAccent() turns a system accent
    // colour into one.
    void setSeed(const QColor &seed);
    void setFontFamily(const QString &family);

signals:
    void changed();

private:
    ThemeController();
    void rebuild();
    void apply();

    Brightness m_brightness = Brightness::Light;
    QColor m_seed;
    QString m_fontFamily;
    AppTheme m_light;
    AppTheme m_dark;
};

// The active theme.
const AppTheme &appTheme();

// Loads the symbol font and starts following the desktop's appearance
// settings (light or dark, accent colour) on the session bus. Safe to call
// more than once.
void startSystemTheme();

} // namespace nuvra_chat
