#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace nuvra_chat
{

// One value bound to or read from a statement. The cache keeps no BLOBs.
using SqlValue = std::variant<std::monostate, qint64, double, QString>;

inline bool isSqlNull(const SqlValue &value)
{
    return std::holds_alternative<std::monostate>(value);
}

// The value kinds of the cache's columns.
enum class SqlColumnType { text, integer, boolean, real, time };

// A time is stored as whole seconds since the epoch: the milliseconds divided
// by 1000 with the remainder dropped. It reads back as the local time of that
// second.
qint64 timeToSqlSeconds(const QDateTime &time);
QDateTime timeFromSqlSeconds(qint64 seconds);

// Conversions between field values and stored values; a NULL or a value that
// cannot be read as the kind throws (the mapping of a row then fails).
namespace detail
{

template <typename T> struct SqlTraits;

template <> struct SqlTraits<QString> {
    static constexpr SqlColumnType type = SqlColumnType::text;
    static constexpr bool nullable = false;
    static SqlValue toSql(const QString &value) { return value; }
    static QString fromSql(const SqlValue &value, const QString &column);
};

template <> struct SqlTraits<qint64> {
    static constexpr SqlColumnType type = SqlColumnType::integer;
    static constexpr bool nullable = false;
    static SqlValue toSql(qint64 value) { return value; }
    static qint64 fromSql(const SqlValue &value, const QString &column);
};

template <> struct SqlTraits<bool> {
    static constexpr SqlColumnType type = SqlColumnType::boolean;
    static constexpr bool nullable = false;
    static SqlValue toSql(bool value) { return qint64(value ? 1 : 0); }
    static bool fromSql(const SqlValue &value, const QString &column);
};

template <> struct SqlTraits<double> {
    static constexpr SqlColumnType type = SqlColumnType::real;
    static constexpr bool nullable = false;
    static SqlValue toSql(double value) { return value; }
    static double fromSql(const SqlValue &value, const QString &column);
};

template <> struct SqlTraits<QDateTime> {
    static constexpr SqlColumnType type = SqlColumnType::time;
    static constexpr bool nullable = false;
    // An invalid time has no stored form: it is written as NULL.
    static SqlValue toSql(const QDateTime &value);
    static QDateTime fromSql(const SqlValue &value, const QString &column);
};

template <typename T> struct SqlTraits<std::optional<T>> {
    static constexpr SqlColumnType type = SqlTraits<T>::type;
    static constexpr bool nullable = true;
    static SqlValue toSql(const std::optional<T> &value) { return value ? SqlTraits<T>::toSql(*value) : SqlValue(); }
    static std::optional<T> fromSql(const SqlValue &value, const QString &column)
    {
        if (isSqlNull(value))
            return std::nullopt;
        return SqlTraits<T>::fromSql(value, column);
    }
};

} // namespace detail

// Binds a field value: texts, integers, booleans (0/1), reals, times
// (seconds) and optional values of those (NULL when absent).
template <typename T> SqlValue toSqlValue(const T &value)
{
    return detail::SqlTraits<T>::toSql(value);
}
inline SqlValue toSqlValue(int value)
{
    return qint64(value);
}
inline SqlValue toSqlValue(const char *value)
{
    return QString::fromUtf8(value);
}

// One result row: values under their result column names.
class QueryRow
{
public:
    struct Columns {
        std::vector<QString> names;
        QHash<QString, int> index;
    };

    QueryRow(std::shared_ptr<const Columns> columns, std::vector<SqlValue> values);

    const std::vector<QString> &columnNames() const { return m_columns->names; }
    const std::vector<SqlValue> &values() const { return m_values; }
    // The value under a name, or nullptr when the row has no such column.
    const SqlValue *find(const QString &name) const;

    // Typed reads; a missing column or a NULL throws.
    template <typename T> T read(const QString &name) const
    {
        return detail::SqlTraits<T>::fromSql(require(name), name);
    }
    QString readString(const QString &name) const { return read<QString>(name); }
    qint64 readInt(const QString &name) const { return read<qint64>(name); }
    bool readBool(const QString &name) const { return read<bool>(name); }
    double readDouble(const QString &name) const { return read<double>(name); }
    QDateTime readTime(const QString &name) const { return read<QDateTime>(name); }

    // The value of a column that must exist (NULL allowed).
    const SqlValue &require(const QString &name) const;

private:
    std::shared_ptr<const Columns> m_columns;
    std::vector<SqlValue> m_values;
};

} // namespace nuvra_chat
