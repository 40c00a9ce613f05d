#include "nuvra_chat_main_window.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

namespace {

void loadIconFont()
{
    const QString path = QDir(QStringLiteral(NUVRA_CHAT_FONT_DIR)).filePath(QStringLiteral("material-symbols-outlined.woff2"));
    if (QFile::exists(path))
        QFontDatabase::addApplicationFont(path);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QApplication::setApplicationDisplayName(QStringLiteral("Nuvra Chat"));
    QApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    QApplication::setDesktopFileName(QStringLiteral("nuvra_chat"));
    loadIconFont();

    nuvra_chat::runner::MainWindow window;
    window.show();
    return app.exec();
}
