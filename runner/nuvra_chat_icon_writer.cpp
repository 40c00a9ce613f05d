// Writes the app's icon into an icon theme folder, for the desktop entry:
//   nuvra_chat_icon_writer <folder>
// gives <folder>/hicolor/<n>x<n>/apps/com.nuvrad.chat.png for each size a
// desktop looks for. The icon is the one the app's windows and tray show.

#include "nuvra_chat_desktop_activation.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char **argv)
{
    // Painting needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: nuvra_chat_icon_writer <icon theme folder>\n");
        return 2;
    }
    const QString folder = arguments.at(1);
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString apps = QStringLiteral("%1/hicolor/%2x%2/apps").arg(folder).arg(size);
        const QString file =
            QStringLiteral("%1/%2.png").arg(apps, QString::fromLatin1(nuvra_chat::runner::desktopApplicationId));
        if (!QDir().mkpath(apps) || !nuvra_chat::nuvraChatAppIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qUtf8Printable(file));
            return 1;
        }
    }
    return 0;
}
