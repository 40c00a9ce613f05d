#include "nuvra_chat_excel_xml_export.h"

#include "core/nuvra_chat_strings.h"

#include <QRegularExpression>

namespace nuvra_chat
{

namespace detail
{

QString dropNonXmlCharacters(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(text.at(++i));
            continue;
        }
        if (c.isSurrogate())
            continue;
        if (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D)
            continue;
        if (u == 0xFFFE || u == 0xFFFF)
            continue;
        out.append(c);
    }
    return out;
}

QString xmlEscape(const QString &text)
{
    QString out = dropNonXmlCharacters(text);
    // "&" goes first so that the entities written next are not escaped again.
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    out.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    // A reader turns a raw carriage return into a line feed (XML's line-end
    // rule); written as a reference it stays what the cell holds.
    out.replace(QLatin1Char('\r'), QLatin1String("&#13;"));
    return out;
}

void writeRow(QString &buffer, const QStringList &cells)
{
    buffer += QLatin1String("      <Row>\n");
    for (const QString &cell : cells) {
        buffer += QLatin1String("        <Cell><Data ss:Type=\"String\">");
        buffer += xmlEscape(cell);
        buffer += QLatin1String("</Data></Cell>\n");
    }
    buffer += QLatin1String("      </Row>\n");
}

} // namespace detail

namespace
{

// The longest prefix whose UTF-8 form fits in `maxBytes`, in whole characters.
QString cutUtf8(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size();
        const char16_t u = text.at(i).unicode();
        const qsizetype size = pair ? 4 : (u < 0x80 ? 1 : (u < 0x800 ? 2 : 3));
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

} // namespace

QString excelWorksheetName(const QString &title)
{
    static const QRegularExpression forbidden(QStringLiteral(R"([\[\]:*?/\\]+)"));
    QString name = detail::dropNonXmlCharacters(title);
    name.replace(forbidden, QStringLiteral("-"));
    name = collapseWs(name);
    // Spreadsheet programs refuse a sheet name that starts or ends with an
    // apostrophe (and silently call the sheet "Sheet1"): those are dropped,
    // also where the cut leaves one at the end.
    const auto dropEndApostrophes = [](QString &text) {
        while (text.startsWith(QLatin1Char('\'')))
            text.remove(0, 1);
        while (text.endsWith(QLatin1Char('\'')))
            text.chop(1);
    };
    dropEndApostrophes(name);
    // The cut is not trimmed again: a sheet name may end in a blank.
    if (name.size() >= 32)
        name = truncateUtf16(name, 31);
    dropEndApostrophes(name);
    if (name.isEmpty())
        return QStringLiteral("Table");
    return name;
}

QString excelExportFileName(const QString &title)
{
    static const QRegularExpression forbidden(QStringLiteral(R"([\x{0000}-\x{001F}<>:"/\\|?*]+)"));
    // A lone surrogate has no UTF-8 form, so it cannot be part of a file name.
    QString stem = detail::dropNonXmlCharacters(title);
    stem.replace(forbidden, QStringLiteral(" "));
    stem = collapseWs(stem);
    if (stem.isEmpty())
        stem = QStringLiteral("Table");
    // 255 bytes is the longest name the common file systems take; the cut
    // keeps whole characters and drops a blank it leaves at the end.
    static constexpr qsizetype maxBytes = 255 - 4;
    if (stem.toUtf8().size() > maxBytes)
        stem = trimWs(cutUtf8(stem, maxBytes));
    return stem + QStringLiteral(".xls");
}

QString buildExcelXmlWorkbook(const QStringList &header, const QList<QStringList> &rows, const QString &title)
{
    QString buffer;
    buffer += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    buffer += QLatin1String("<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
                            "xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
                            "xmlns:x=\"urn:schemas-microsoft-com:office:excel\" "
                            "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n");
    buffer += QLatin1String("  <Worksheet ss:Name=\"");
    buffer += detail::xmlEscape(excelWorksheetName(title));
    buffer += QLatin1String("\">\n");
    buffer += QLatin1String("    <Table>\n");
    detail::writeRow(buffer, header);
    for (const QStringList &row : rows)
        detail::writeRow(buffer, row);
    buffer += QLatin1String("    </Table>\n");
    buffer += QLatin1String("  </Worksheet>\n");
    buffer += QLatin1String("</Workbook>\n");
    return buffer;
}

QByteArray buildExcelXmlWorkbookBytes(const QStringList &header, const QList<QStringList> &rows, const QString &title)
{
    return buildExcelXmlWorkbook(header, rows, title).toUtf8();
}

} // namespace nuvra_chat
