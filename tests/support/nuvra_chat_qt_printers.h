#pragma once

// How GoogleTest prints the Qt values tests compare: as Qt's debug output
// writes them ("text" with its escapes, QUrl("..."), QDateTime(...)),
// instead of each value's bytes ("2-byte object <61-00>"). GoogleTest finds
// a PrintTo by argument-dependent lookup, in the value's own namespace: the
// global one, where Qt's classes live.
//
// Every source of test code sees these (tests/CMakeLists.txt includes this
// header into each one): a value printed one way in one source and another
// way in the next would be two meanings of one template in one executable.
// Lists (QStringList, QList<QUrl>, QVariantMap) are printed element by
// element through these by GoogleTest's container printer.

#include <QByteArray>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTime>
#include <QUrl>
#include <QVariant>

#include <ostream>

// A namespace of its own: every test source sees this header, and one that
// says `using namespace nuvra_chat;` must still find GoogleTest's `testing`.
namespace nuvra_chat_qt_printers
{
template <typename T> void printAsQtDebugs(const T &value, std::ostream *out)
{
    QString text;
    QDebug(&text).nospace() << value;
    *out << text.toStdString();
}
} // namespace nuvra_chat_qt_printers

QT_BEGIN_NAMESPACE
#define NUVRA_CHAT_QT_PRINTER(Type)                                                                                  \
    inline void PrintTo(const Type &value, std::ostream *out)                                                          \
    {                                                                                                                  \
        nuvra_chat_qt_printers::printAsQtDebugs(value, out);                                                     \
    }
NUVRA_CHAT_QT_PRINTER(QString)
NUVRA_CHAT_QT_PRINTER(QStringView)
NUVRA_CHAT_QT_PRINTER(QChar)
NUVRA_CHAT_QT_PRINTER(QByteArray)
NUVRA_CHAT_QT_PRINTER(QUrl)
NUVRA_CHAT_QT_PRINTER(QDate)
NUVRA_CHAT_QT_PRINTER(QTime)
NUVRA_CHAT_QT_PRINTER(QDateTime)
NUVRA_CHAT_QT_PRINTER(QVariant)
NUVRA_CHAT_QT_PRINTER(QJsonValue)
NUVRA_CHAT_QT_PRINTER(QJsonObject)
NUVRA_CHAT_QT_PRINTER(QJsonArray)
NUVRA_CHAT_QT_PRINTER(QJsonDocument)
NUVRA_CHAT_QT_PRINTER(QPoint)
NUVRA_CHAT_QT_PRINTER(QPointF)
NUVRA_CHAT_QT_PRINTER(QSize)
NUVRA_CHAT_QT_PRINTER(QSizeF)
NUVRA_CHAT_QT_PRINTER(QRect)
NUVRA_CHAT_QT_PRINTER(QRectF)
NUVRA_CHAT_QT_PRINTER(QColor)
#undef NUVRA_CHAT_QT_PRINTER
QT_END_NAMESPACE
