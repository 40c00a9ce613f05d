#include "nuvra_chat_icon_font.h"

#include "theme/nuvra_chat_theme_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>

namespace nuvra_chat
{

namespace
{

const QString fontFileName = QStringLiteral("material-symbols-outlined.woff2");
const QString fallbackFamily = QStringLiteral("Material Symbols Outlined");

QString findFontFile()
{
    const QStringList folders{QStringLiteral(NUVRA_CHAT_FONT_DIR),
                              QCoreApplication::applicationDirPath() + QStringLiteral("/fonts")};
    for (const QString &folder : folders) {
        const QString path = QDir(folder).filePath(fontFileName);
        if (QFile::exists(path))
            return path;
    }
    return {};
}

struct LoadedFont {
    bool ok = false;
    QString family = fallbackFamily;
};

const LoadedFont &loadedFont()
{
    static const LoadedFont font = [] {
        LoadedFont result;
        const QString path = findFontFile();
        const int id = path.isEmpty() ? -1 : QFontDatabase::addApplicationFont(path);
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qCWarning(logTheme) << "The symbol font could not be loaded; run scripts/bootstrap to fetch it";
            return result;
        }
        result.ok = true;
        result.family = families.first();
        return result;
    }();
    return font;
}

} // namespace

bool loadIconFont()
{
    return loadedFont().ok;
}

QString iconFontFamily()
{
    return loadedFont().family;
}

QFont iconFont(int pixelSize)
{
    QFont font(iconFontFamily());
    font.setPixelSize(pixelSize);
    // Glyphs are looked up by code point; ligature shaping is not wanted.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QString iconText(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1);
}

void paintIcon(QPainter &painter, const QRectF &rect, char32_t codePoint, const QColor &color, int pixelSize)
{
    painter.save();
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, iconText(codePoint));
    painter.restore();
}

} // namespace nuvra_chat
