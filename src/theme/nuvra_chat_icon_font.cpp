#include "nuvra_chat_icon_font.h"

#include "theme/nuvra_chat_theme_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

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

// The font file is WOFF2, packed: every face made from it unpacks the whole
// file again (the font database's look at it, then the face of every thread
// that draws it; tens of milliseconds each). Unpacked once here, the
// database takes the plain font as it is. The packed file where that fails.
QByteArray unpackedFont(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray packed = file.readAll();
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return packed;
    QByteArray plain;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte *>(packed.constData()), FT_Long(packed.size()), 0,
                           &face) == 0) {
        // Table tag 0: the whole font as the face reads it, unpacked.
        FT_ULong length = 0;
        if (FT_Load_Sfnt_Table(face, 0, 0, nullptr, &length) == 0 && length > 0) {
            plain.resize(qsizetype(length));
            if (FT_Load_Sfnt_Table(face, 0, 0, reinterpret_cast<FT_Byte *>(plain.data()), &length) != 0)
                plain.clear();
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return plain.isEmpty() ? packed : plain;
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
        const QByteArray data = path.isEmpty() ? QByteArray() : unpackedFont(path);
        const int id = data.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(data);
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
