/*
 * Pins the bytes of the XML workbook built from a table, and the sheet and file names made from
 * its title. The output is first compared byte for byte, then awkward cells are handed to readers
 * that know nothing of the exporter: xmllint, QXmlStreamReader and gnumeric's ssconvert. The two
 * command-line tools are optional, and a test that needs a missing one is skipped. The tests share
 * no state; files for the tools go into temporary directories that vanish with their scope.
 */
#include "utils/nuvra_chat_excel_xml_export.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_excel_export
{
using namespace nuvra_chat;

namespace
{

// Runs xmllint over the bytes; answers its complaint, empty when well-formed.
QString xmllintComplaint(const QByteArray &bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("book.xls");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return "cannot write";
    // Closing flushes the buffered bytes, so xmllint, a separate process, sees the whole file.
    file.close();
    QProcess lint;
    lint.start("xmllint", {"--noout", path});
    // Returns false on a timeout and also when the process could not be started.
    if (!lint.waitForFinished(60000))
        return "xmllint did not finish";
    if (lint.exitStatus() != QProcess::NormalExit || lint.exitCode() != 0)
        return QString::fromUtf8(lint.readAllStandardError());
    return {};
}

} // namespace

// Every cell is written as a String, even "3". An empty row still gives an empty Row element, and
// a row shorter than the header is not padded: "only" gets one cell.
TEST(ExcelXmlExport, ASmallTableByteForByte)
{
    const QByteArray bytes =
        buildExcelXmlWorkbookBytes({"Name", "Qty"}, {{"Pen", "3"}, {"x < y & \"z\"", "it's"}, {}, {"only"}}, "Stock");
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
        "xmlns:o=\"urn:schemas-microsoft-com:office:office\" xmlns:x=\"urn:schemas-microsoft-com:office:excel\" "
        "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
        "  <Worksheet ss:Name=\"Stock\">\n"
        "    <Table>\n"
        "      <Row>\n"
        "        <Cell><Data ss:Type=\"String\">Name</Data></Cell>\n"
        "        <Cell><Data ss:Type=\"String\">Qty</Data></Cell>\n"
        "      </Row>\n"
        "      <Row>\n"
        "        <Cell><Data ss:Type=\"String\">Pen</Data></Cell>\n"
        "        <Cell><Data ss:Type=\"String\">3</Data></Cell>\n"
        "      </Row>\n"
        "      <Row>\n"
        "        <Cell><Data ss:Type=\"String\">x &lt; y &amp; &quot;z&quot;</Data></Cell>\n"
        "        <Cell><Data ss:Type=\"String\">it&apos;s</Data></Cell>\n"
        "      </Row>\n"
        "      <Row>\n"
        "      </Row>\n"
        "      <Row>\n"
        "        <Cell><Data ss:Type=\"String\">only</Data></Cell>\n"
        "      </Row>\n"
        "    </Table>\n"
        "  </Worksheet>\n"
        "</Workbook>\n";
    EXPECT_EQ(bytes, expected);
}

TEST(ExcelXmlExport, AHeaderOnlyWorkbookHasNoByteOrderMarkAndEndsWithALineFeed)
{
    const QByteArray bytes = buildExcelXmlWorkbookBytes({"A", "A", ""}, {}, "T");
    EXPECT_TRUE(bytes.startsWith("<?xml"));
    EXPECT_TRUE(bytes.endsWith("</Workbook>\n"));
    EXPECT_FALSE(bytes.contains('\r'));
    // The header is a row like any other, so a table without data has exactly one.
    EXPECT_EQ(bytes.count("<Row>"), 1);
    EXPECT_EQ(bytes.count("<Data ss:Type=\"String\">A</Data>"), 2); // equal labels are not merged
    // A blank label keeps its cell, otherwise the columns after it would shift to the left.
    EXPECT_TRUE(bytes.contains("<Data ss:Type=\"String\"></Data>"));
}

TEST(ExcelXmlExport, HostileCellsStillGiveAWellFormedFile)
{
    if (QStandardPaths::findExecutable("xmllint").isEmpty())
        GTEST_SKIP() << "xmllint is not installed";
    // 0x01, 0x0B, 0x1F and 0xFFFE cannot appear in an XML 1.0 document, not even as references.
    // Tab, line feed and carriage return can.
    const QString control = QString("a") + QChar(0x01) + QChar(0x0B) + QChar(0x1F) + "b\t\nc\r" + QChar(0xFFFE);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80 ok");
    const QString rtl = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x8F 12");
    // The first half of a surrogate pair without its second. It has no valid UTF-8 form and must
    // go, leaving "xy".
    const QString loneSurrogate = QString("x") + QChar(0xD83D) + "y";
    const QStringList hostile = {control, "]]>", "<![CDATA[", "&amp;", emoji, rtl, loneSurrogate, "'\"<>&"};
    // The hostile texts serve as header, as row and as sheet title, so all three places that take
    // text are covered.
    const QByteArray bytes = buildExcelXmlWorkbookBytes(hostile, {hostile, {control}}, control + "]]>" + emoji);
    EXPECT_EQ(xmllintComplaint(bytes), "");
    // Dropped, not replaced: the neighbours meet. A carriage return is kept as
    // a reference: a reader would make a raw one a line feed.
    EXPECT_TRUE(bytes.contains("<Data ss:Type=\"String\">ab\t\nc&#13;</Data>"));
    EXPECT_FALSE(bytes.contains('\r'));
    // An XML reader gives the cells back as they were (less what XML cannot hold).
    QXmlStreamReader reader(bytes);
    QStringList cells;
    while (!reader.atEnd()) {
        reader.readNext();
        // readElementText moves the reader on to the closing tag, so the loop goes on behind the
        // cell.
        if (reader.isStartElement() && reader.name() == QLatin1String("Data"))
            cells << reader.readElementText();
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    // Stops here if nothing was read, because first() needs a non-empty list.
    ASSERT_GE(cells.size(), 1);
    EXPECT_EQ(cells.first(), QString("ab\t\nc\r"));
    EXPECT_TRUE(bytes.contains(emoji.toUtf8()));
    EXPECT_TRUE(bytes.contains(rtl.toUtf8()));
    // XML does not allow a raw "]]>" in character data, so its ">" has to be escaped.
    EXPECT_TRUE(bytes.contains("]]&gt;"));
    EXPECT_TRUE(bytes.contains(">xy</Data>"));
}

TEST(ExcelXmlExport, WorksheetAndFileNamesAsATable)
{
    struct Case {
        QString title;
        QString sheet;
        QString file;
    };
    const QString forty(40, QLatin1Char('a'));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QList<Case> cases = {
        {"Stock", "Stock", "Stock.xls"},
        {"???", "-", "Table.xls"},
        {"   ", "Table", "Table.xls"},
        {"Untitled table", "Untitled table", "Untitled table.xls"},
        {forty, forty.left(31), forty + ".xls"},
        {"Q1: costs/plan", "Q1- costs-plan", "Q1 costs plan.xls"},
        {"a [b] *c*", "a -b- -c-", "a [b] c.xls"},
        {"tab\there  and\nline", "tab here and line", "tab here and line.xls"},
        {QString("bell") + QChar(0x07) + "x", "bellx", "bellx.xls"},
        // The 31-unit cut keeps the space before it and never splits a pair.
        {QString(29, 'b') + " c", QString(29, 'b') + " c", QString(29, 'b') + " c.xls"},
        {QString(30, 'b') + emoji + "z", QString(30, 'b'), QString(30, 'b') + emoji + "z.xls"},
        {QString(29, 'b') + emoji + "z", QString(29, 'b') + emoji, QString(29, 'b') + emoji + "z.xls"},
        // Apostrophes may not start or end a sheet name; inside one they stay.
        {"'Q1' plan'", "Q1' plan", "'Q1' plan'.xls"},
        {"''", "Table", "''.xls"},
        {QString(30, 'b') + "'c", QString(30, 'b'), QString(30, 'b') + "'c.xls"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(excelWorksheetName(c.title), c.sheet);
        EXPECT_EQ(excelExportFileName(c.title), c.file);
    }
}

TEST(ExcelXmlExport, LongFileNamesAreCutToWholeCharactersWithin255Bytes)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each emoji takes 4 bytes in UTF-8, so a hundred make 400. In the third title the 250 letters
    // and the space fill 251 bytes, the emoji no longer fits, and the space left at the end must
    // go too.
    for (const QString &title : {QString(400, 'a'), emoji.repeated(100), QString(250, 'a') + " " + emoji}) {
        const QString name = excelExportFileName(title);
        EXPECT_LE(name.toUtf8().size(), 255);
        EXPECT_TRUE(name.endsWith(".xls"));
        EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name); // no half characters
        EXPECT_FALSE(name.chopped(4).endsWith(' '));
    }
    // 255 bytes less the 4 of ".xls" leave room for 251 letters.
    EXPECT_EQ(excelExportFileName(QString(400, 'a')), QString(251, 'a') + ".xls");
}

TEST(ExcelXmlExport, ASpreadsheetProgramReadsTheWorkbook)
{
    const QString converter = QStandardPaths::findExecutable("ssconvert");
    if (converter.isEmpty())
        GTEST_SKIP() << "ssconvert (gnumeric) is not installed";
    QTemporaryDir dir;
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QByteArray bytes = buildExcelXmlWorkbookBytes(
        {"Name", "Qty"},
        {{"x < y & \"z\" " + emoji, "it's"}, {QString("a") + QChar(0x01) + "b", "]]>"}, {"cr\rend", "lf\nend"}},
        "Q1: plan");
    QFile book(dir.filePath("book.xls"));
    ASSERT_TRUE(book.open(QIODevice::WriteOnly));
    book.write(bytes);
    // Closed before the converter starts, so that it reads the complete workbook.
    book.close();
    QProcess convert;
    convert.start(converter, {book.fileName(), dir.filePath("book.csv")});
    ASSERT_TRUE(convert.waitForFinished(120000));
    ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    QFile csv(dir.filePath("book.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(csv.readAll());
    // 0x01 is gone from "ab", and the carriage return comes through as itself, which shows that
    // the program resolved the reference. ssconvert puts quotes around fields that hold quotes or
    // a line feed and doubles the inner quotes.
    EXPECT_EQ(text, "Name,Qty\n\"x < y & \"\"z\"\" " + emoji + "\",it's\nab,]]>\ncr\rend,\"lf\nend\"\n")
        << text.toStdString();
}

} // namespace test_excel_export
