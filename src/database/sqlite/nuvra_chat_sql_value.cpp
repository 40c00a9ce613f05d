/*
 * Converts between stored SQL values and typed fields, and looks values up by column name in a
 * result row. A typed read gets its value from require(), then passes it to the fromSql() of the
 * wanted type, which tries the variant's alternatives in turn. What remains after them is NULL,
 * which throws. Times, and booleans not stored as reals, go through the integer reader and follow
 * its rules.
 */
#include "nuvra_chat_sql_value.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"

#include <cmath>

namespace nuvra_chat
{

namespace
{

[[noreturn]] void throwNull(const QString &column)
{
    throw StateError(QStringLiteral("Null or missing value for the non-null column \"%1\"").arg(column));
}

[[noreturn]] void throwUnreadable(const QString &column, const QString &kind)
{
    throw StateError(QStringLiteral("The value of column \"%1\" cannot be read as %2").arg(column, kind));
}

} // namespace

// Before 1970 this moves a time forward: -1500 ms becomes second -1, not -2.
qint64 timeToSqlSeconds(const QDateTime &time)
{
    // Division truncates toward zero, so the sub-second part is dropped.
    return time.toMSecsSinceEpoch() / 1000;
}

QDateTime timeFromSqlSeconds(qint64 seconds)
{
    return fromUnixSeconds(seconds);
}

namespace detail
{

QString SqlTraits<QString>::fromSql(const SqlValue &value, const QString &column)
{
    if (const auto *text = std::get_if<QString>(&value))
        return *text;
    if (const auto *integer = std::get_if<qint64>(&value))
        return QString::number(*integer);
    // Gives the fewest digits that still parse back to the same double, so 0.1 becomes "0.1".
    if (const auto *real = std::get_if<double>(&value))
        return QString::number(*real, 'g', QLocale::FloatingPointShortest);
    throwNull(column);
}

qint64 SqlTraits<qint64>::fromSql(const SqlValue &value, const QString &column)
{
    if (const auto *integer = std::get_if<qint64>(&value))
        return *integer;
    if (const auto *real = std::get_if<double>(&value)) {
        if (!std::isfinite(*real))
            throwUnreadable(column, QStringLiteral("an integer"));
        return static_cast<qint64>(std::trunc(*real));
    }
    if (const auto *text = std::get_if<QString>(&value)) {
        bool ok = false;
        // Stricter than the real case above: " 42 " reads as 42, but "2.9" and an empty text
        // throw.
        const qint64 parsed = text->trimmed().toLongLong(&ok);
        if (!ok)
            throwUnreadable(column, QStringLiteral("an integer"));
        return parsed;
    }
    throwNull(column);
}

bool SqlTraits<bool>::fromSql(const SqlValue &value, const QString &column)
{
    // Reals are tested before the integer reader can truncate them: 0.5 is true here, but there it
    // would become 0 and read as false.
    if (const auto *real = std::get_if<double>(&value))
        return *real != 0;
    return SqlTraits<qint64>::fromSql(value, column) != 0;
}

double SqlTraits<double>::fromSql(const SqlValue &value, const QString &column)
{
    if (const auto *real = std::get_if<double>(&value))
        return *real;
    if (const auto *integer = std::get_if<qint64>(&value))
        return static_cast<double>(*integer);
    if (const auto *text = std::get_if<QString>(&value)) {
        bool ok = false;
        const double parsed = text->trimmed().toDouble(&ok);
        if (!ok)
            throwUnreadable(column, QStringLiteral("a real"));
        return parsed;
    }
    throwNull(column);
}

SqlValue SqlTraits<QDateTime>::toSql(const QDateTime &value)
{
    if (!value.isValid())
        return SqlValue();
    return timeToSqlSeconds(value);
}

QDateTime SqlTraits<QDateTime>::fromSql(const SqlValue &value, const QString &column)
{
    return timeFromSqlSeconds(SqlTraits<qint64>::fromSql(value, column));
}

} // namespace detail

QueryRow::QueryRow(std::shared_ptr<const Columns> columns, std::vector<SqlValue> values)
    : m_columns(std::move(columns)), m_values(std::move(values))
{
}

const SqlValue *QueryRow::find(const QString &name) const
{
    const auto it = m_columns->index.constFind(name);
    if (it == m_columns->index.constEnd())
        return nullptr;
    // The column index must match the order and length of m_values. The pointer leads into this
    // row and must not outlive it.
    return &m_values[static_cast<std::size_t>(it.value())];
}

// A NULL is returned as it is and only a missing column throws, so even an optional read fails on
// a misspelt name.
const SqlValue &QueryRow::require(const QString &name) const
{
    if (const auto *value = find(name))
        return *value;
    throwNull(name);
}

} // namespace nuvra_chat
