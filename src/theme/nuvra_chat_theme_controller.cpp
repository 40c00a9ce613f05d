#include "nuvra_chat_theme_controller.h"

#include "core/nuvra_chat_startup_trace.h"
#include "theme/nuvra_chat_app_singleton.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_portal_appearance.h"
#include "theme/nuvra_chat_theme_log.h"

#include <QApplication>
#include <QDBusConnection>
#include <QThreadPool>

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logTheme, "nuvra_chat.theme")

ThemeController::ThemeController()
    : m_seed(QColor::fromRgba(defaultSeedColor)), m_fontFamily(AppTheme::defaultFontFamily())
{
    rebuild();
}

ThemeController &ThemeController::instance()
{
    return applicationSingleton<ThemeController>([] { return new ThemeController(); });
}

const AppTheme &ThemeController::theme() const
{
    return m_brightness == Brightness::Dark ? m_dark : m_light;
}

void ThemeController::setBrightness(Brightness brightness)
{
    if (brightness == m_brightness)
        return;
    m_brightness = brightness;
    apply();
}

void ThemeController::setSeed(const QColor &seed)
{
    if (!seed.isValid() || seed.rgb() == m_seed.rgb())
        return;
    m_seed = seed.toRgb();
    rebuild();
}

void ThemeController::setFontFamily(const QString &family)
{
    if (family.isEmpty() || family == m_fontFamily)
        return;
    m_fontFamily = family;
    rebuild();
}

void ThemeController::rebuild()
{
    m_light = AppTheme::lightTheme(AppTheme::generateSchemeFromPrimary(m_seed, Brightness::Light), m_fontFamily);
    m_dark = AppTheme::darkTheme(AppTheme::generateSchemeFromPrimary(m_seed, Brightness::Dark), m_fontFamily);
    apply();
}

void ThemeController::apply()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const AppTheme &active = theme();
        QApplication::setPalette(active.palette());
        QApplication::setFont(active.getTextStyle(active.colors.onSurface).font);
    }
    emit changed();
}

const AppTheme &appTheme()
{
    return ThemeController::instance().theme();
}

void startSystemTheme()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Connecting to the session bus (a few round trips, waited for) and
    // registering the symbol font (it reads the whole file) go on beside the
    // themes: the desktop's appearance is read over the bus below, and the
    // first use of the font waits for it. Both are safe to use from any
    // thread, and the application's pool ends its work before the
    // application does.
    QThreadPool::globalInstance()->start([] { QDBusConnection::sessionBus(); });
    QThreadPool::globalInstance()->start([] {
        markStartupPhase("appearance: loading the symbol font");
        loadIconFont();
        markStartupPhase("appearance: symbol font loaded");
    });
    ThemeController::instance();
    markStartupPhase("appearance: light and dark themes built");
    auto *portal =
        new PortalAppearance(ThemeController::instance(), QDBusConnection::sessionBus(), &ThemeController::instance());
    portal->start();
    markStartupPhase("appearance: desktop's appearance asked for");
}

} // namespace nuvra_chat
