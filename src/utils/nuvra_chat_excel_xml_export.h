#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace nuvra_chat
{

// A one-sheet XML spreadsheet workbook (the 2003 XML format that spreadsheet
// programs open as an ".xls" file). Every cell is a string cell; nothing else
// (types, styles, widths, formulas) is written. Characters that XML 1.0
// cannot hold are dropped, so the file is always well-formed.
QString buildExcelXmlWorkbook(const QStringList &header, const QList<QStringList> &rows, const QString &title);
// The workbook as UTF-8 without a byte-order mark.
QByteArray buildExcelXmlWorkbookBytes(const QStringList &header, const QList<QStringList> &rows, const QString &title);

// The worksheet name of a title: no [ ] : * ? / \, one blank per run of white
// space, "Table" when empty, at most 31 UTF-16 units (a surrogate pair is
// never split).
QString excelWorksheetName(const QString &title);
// The file name of a title, ending in ".xls": no control characters nor
// < > : " / \ | ? *, "Table" when empty, at most 255 bytes in UTF-8.
QString excelExportFileName(const QString &title);

namespace detail
{

// The five XML special characters as entities, "&" first; characters XML 1.0
// cannot hold are dropped.
QString xmlEscape(const QString &text);
// The text without the characters XML 1.0 cannot hold (control characters
// other than tab, line feed and carriage return, lone surrogates, U+FFFE and
// U+FFFF).
QString dropNonXmlCharacters(const QString &text);
// Appends one <Row> element with a string cell per text.
void writeRow(QString &buffer, const QStringList &cells);

} // namespace detail

} // namespace nuvra_chat
