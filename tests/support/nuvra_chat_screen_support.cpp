#include "nuvra_chat_screen_support.h"

#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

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

namespace
{
QString screenPath(const QString &name)
{
    QString root = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR");
    if (root.isEmpty())
        root = QCoreApplication::applicationDirPath();
    QDir dir(root);
    dir.mkpath(QStringLiteral("screens"));
    return dir.filePath(QStringLiteral("screens/") + name + QStringLiteral(".png"));
}
} // namespace

QString saveScreen(QWidget *widget, const QString &name)
{
    const QString path = screenPath(name);
    // The picture is what a user would see: layouts still waiting for the
    // event loop (a label's new text) are settled first.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget->grab().save(path);
    return path;
}

QString saveScreen(const QImage &picture, const QString &name)
{
    const QString path = screenPath(name);
    picture.save(path);
    return path;
}

} // namespace nuvra_chat::testing
