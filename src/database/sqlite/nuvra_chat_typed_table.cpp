/*
 * Turns table and column descriptions into SQL, and supplies the helpers that compare, print,
 * serialise and hash field values. A column renders its own definition, which the CREATE TABLE and
 * ADD COLUMN statements paste in unchanged; defaults are therefore kept as finished SQL literals,
 * quoted when they are made. Conditions carry their text and variables together, and combining two
 * keeps both in the same order. One rule decides which columns an insert must supply, and both the
 * validation and the bit mask of required columns rest on it.
 */
#include "nuvra_chat_typed_table.h"

#include "core/nuvra_chat_time.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>

#include <cmath>
#include <typeinfo>

namespace nuvra_chat
{

namespace
{

QString realLiteral(double value)
{
    // A real keeps its fraction ("0.0"), so it reads as a real, not an integer.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // The shortest form of 3 is "3", which becomes "3.0"; "1e+30" already reads as a real, and
    // infinity and NaN have no digits to extend.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

namespace column_default
{

ColumnDefault none()
{
    return {};
}

// The literal is quoted here because the column definition pastes it in as it is: it's becomes
// 'it''s'.
ColumnDefault text(const QString &value)
{
    return {ColumnDefault::Kind::constant, quoteText(value)};
}

ColumnDefault integer(qint64 value)
{
    return {ColumnDefault::Kind::constant, QString::number(value)};
}

ColumnDefault real(double value)
{
    return {ColumnDefault::Kind::constant, realLiteral(value)};
}

ColumnDefault boolean(bool value)
{
    return {ColumnDefault::Kind::constant, value ? QStringLiteral("1") : QStringLiteral("0")};
}

ColumnDefault currentTime()
{
    return {ColumnDefault::Kind::currentTime, {}};
}

} // namespace column_default

// Inner quotes are doubled before the outer ones are added, otherwise the outer ones would be
// doubled too: a"b becomes "a""b".
QString quoteIdentifier(const QString &name)
{
    QString escaped = name;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString quoteText(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// The parentheses keep each side whole: without them, a OR b joined with c would read as a OR (b
// AND c). The left side's variables come first, as its marks do.
SqlExpression operator&&(const SqlExpression &a, const SqlExpression &b)
{
    SqlExpression out{QLatin1Char('(') + a.sql + QStringLiteral(") AND (") + b.sql + QLatin1Char(')'), a.variables};
    out.variables.insert(out.variables.end(), b.variables.begin(), b.variables.end());
    return out;
}

SqlExpression operator||(const SqlExpression &a, const SqlExpression &b)
{
    SqlExpression out{QLatin1Char('(') + a.sql + QStringLiteral(") OR (") + b.sql + QLatin1Char(')'), a.variables};
    out.variables.insert(out.variables.end(), b.variables.begin(), b.variables.end());
    return out;
}

// The parentheses make NOT cover the whole condition, not just the first part of an AND or OR.
SqlExpression operator!(const SqlExpression &a)
{
    return {QStringLiteral("NOT (") + a.sql + QLatin1Char(')'), a.variables};
}

// The table is only remembered here, not read, and is not owned; it must be alive whenever the
// column is asked for its table's name.
ColumnBase::ColumnBase(const TableBase *table, QString name, QString fieldName, SqlColumnType type, bool nullable,
                       ColumnDefault defaultValue)
    : m_table(table), m_name(std::move(name)), m_fieldName(std::move(fieldName)), m_type(type), m_nullable(nullable),
      m_default(std::move(defaultValue))
{
}

QString ColumnBase::tableName() const
{
    return m_table->aliasedName();
}

QString ColumnBase::sqlType() const
{
    switch (m_type) {
    case SqlColumnType::text:
        return QStringLiteral("TEXT");
    case SqlColumnType::real:
        return QStringLiteral("REAL");
    // SQLite has no storage class for booleans or times, so both are kept as integers.
    case SqlColumnType::integer:
    case SqlColumnType::boolean:
    case SqlColumnType::time:
        break;
    }
    return QStringLiteral("INTEGER");
}

// The column is a plain INTEGER to SQLite, so this check is what limits it to 0 and 1. A NULL in a
// nullable column still passes, since a CHECK rejects a row only when its result is false.
QString ColumnBase::checkConstraint() const
{
    if (m_type != SqlColumnType::boolean)
        return {};
    return QStringLiteral("CHECK (") + escapedName() + QStringLiteral(" IN (0, 1))");
}

// A required boolean with a default of false gives: "done" INTEGER NOT NULL DEFAULT 0 CHECK
// ("done" IN (0, 1)).
QString ColumnBase::definition() const
{
    QString text = escapedName() + QLatin1Char(' ') + sqlType();
    text += m_nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    switch (m_default.kind) {
    case ColumnDefault::Kind::constant:
        text += QStringLiteral(" DEFAULT ") + m_default.literal;
        break;
    case ColumnDefault::Kind::currentTime:
        // Evaluated at each insert, in whole seconds since the epoch. strftime returns text, hence
        // the cast, and SQLite takes an expression as a default only inside parentheses.
        text += QStringLiteral(" DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))");
        break;
    case ColumnDefault::Kind::none:
        break;
    }
    const QString check = checkConstraint();
    if (!check.isEmpty())
        text += QLatin1Char(' ') + check;
    return text;
}

QString ColumnBase::qualifiedName() const
{
    return quoteIdentifier(tableName()) + QLatin1Char('.') + escapedName();
}

// op goes into the text unquoted, so it must be an SQL operator and never user input; the value is
// bound. A null bound to "=" matches no row, as in any SQL comparison.
SqlExpression ColumnBase::compare(const char *op, SqlValue value) const
{
    return {escapedName() + QLatin1Char(' ') + QLatin1String(op) + QStringLiteral(" ?"), {std::move(value)}};
}

// The marks are counted before the values are moved out. An empty list renders "IN ()", which
// SQLite accepts: it matches no row, and "NOT IN ()" matches every row.
SqlExpression ColumnBase::membership(bool negated, std::vector<SqlValue> values) const
{
    QStringList marks;
    for (std::size_t i = 0; i < values.size(); ++i)
        marks << QStringLiteral("?");
    return {escapedName() + (negated ? QStringLiteral(" NOT IN (") : QStringLiteral(" IN (")) +
                marks.join(QStringLiteral(", ")) + QLatin1Char(')'),
            std::move(values)};
}

QString ValidationResult::message(const QString &partialRowText) const
{
    QString text = QStringLiteral("Sorry, ") + partialRowText + QStringLiteral(" cannot be used for that because: \n");
    for (const auto &[field, reason] : errors)
        text += QStringLiteral("• ") + field + QStringLiteral(": ") + reason + QLatin1Char('\n');
    return text;
}

// The database is kept as a bare address that serves as identity: it is compared and hashed here,
// never read through.
TableBase::TableBase(const void *database, QString actualTableName, std::optional<QString> alias)
    : m_database(database), m_actualTableName(std::move(actualTableName)), m_alias(std::move(alias))
{
}

// Matches the SQL name exactly, case included, and not the field name; returns null when no column
// has it.
const ColumnBase *TableBase::columnNamed(const QString &name) const
{
    for (const auto *column : columns()) {
        if (column->name() == name)
            return column;
    }
    return nullptr;
}

bool TableBase::isRequired(const ColumnBase &column) const
{
    if (column.isNullable() || column.defaultValue().kind != ColumnDefault::Kind::none)
        return false;
    // A single INTEGER key is SQLite's row id, which it fills itself.
    const auto key = primaryKey();
    // The key is compared by address, so column must be the table's own object, not a copy. In a
    // key of two integer columns SQLite fills neither, so both stay required.
    if (key.size() == 1 && key.front() == &column && column.type() == SqlColumnType::integer)
        return false;
    return true;
}

// The key is written as a table constraint, which serves single and composite keys alike; a lone
// INTEGER column named there is still the row id. A table that already exists is left untouched,
// so later changes to its columns need statements of their own.
QString TableBase::createTableStatement() const
{
    const auto keyList = [](const std::vector<const ColumnBase *> &key) {
        QStringList names;
        for (const auto *column : key)
            names << column->escapedName();
        return names.join(QStringLiteral(", "));
    };
    QStringList definitions;
    for (const auto *column : columns())
        definitions << column->definition();
    QString text = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoteIdentifier(m_actualTableName) +
                   QStringLiteral(" (") + definitions.join(QStringLiteral(", "));
    text += QStringLiteral(", PRIMARY KEY (") + keyList(primaryKey()) + QLatin1Char(')');
    for (const auto &unique : uniqueKeys())
        text += QStringLiteral(", UNIQUE (") + keyList(unique) + QLatin1Char(')');
    return text + QStringLiteral(");");
}

// On a table that holds rows, SQLite refuses a NOT NULL column without a default, and a default
// that is an expression, such as the current time.
QString TableBase::addColumnStatement(const ColumnBase &column) const
{
    return QStringLiteral("ALTER TABLE ") + quoteIdentifier(m_actualTableName) + QStringLiteral(" ADD COLUMN ") +
           column.definition() + QLatin1Char(';');
}

// Two aliases of one table count as different tables, as do equal tables of two databases.
bool TableBase::sameTable(const TableBase &other) const
{
    return typeid(*this) == typeid(other) && aliasedName() == other.aliasedName() && m_database == other.m_database;
}

ValidationResult TableBase::validateValues(const ColumnValues &present, bool isInserting) const
{
    ValidationResult result;
    // An update may leave out any column, so only inserts are checked.
    if (!isInserting)
        return result;
    // Both lists are in column order, so one pass matches them.
    auto next = present.begin();
    for (const auto *column : columns()) {
        // With columns id, name and age and values for id and age, name finds age waiting, counts
        // as absent and leaves it for the next column. A value out of column order would hold up
        // the pass, and the columns after it would count as absent. A null value counts as given.
        const bool given = next != present.end() && next->first == column->name();
        if (given)
            ++next;
        else if (isRequired(*column))
            result.errors.emplace_back(column->fieldName(),
                                       QStringLiteral("This value was required, but isn't present"));
    }
    return result;
}

// Bit n stands for the nth column, from 0: if only the second and fourth of four columns are
// required, the mask is 2 + 8 = 10. The 64 bits set the limit on the columns it can describe. It
// reads the column list, so that must be complete before the call.
void TableBase::noteRequiredColumns()
{
    m_requiredMask = 0;
    quint64 bit = 1;
    for (const auto *column : columns()) {
        if (isRequired(*column))
            m_requiredMask |= bit;
        bit <<= 1;
    }
}

size_t qHash(const TableBase &table, size_t seed)
{
    seed = detail::hashCombine(seed, ::qHash(table.aliasedName()));
    seed = detail::hashCombine(seed, ::qHash(table.actualTableName()));
    return detail::hashCombine(seed, ::qHash(reinterpret_cast<quintptr>(table.database())));
}

namespace detail
{

bool fieldEquals(const QDateTime &a, const QDateTime &b)
{
    return sameTimeAndSpec(a, b);
}

bool fieldEquals(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    // The presence of both is equal by now, so an empty a means that both are empty, which counts
    // as equal.
    return !a || sameTimeAndSpec(*a, *b);
}

QString fieldText(const QString &value)
{
    return value;
}
QString fieldText(qint64 value)
{
    return QString::number(value);
}
QString fieldText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
QString fieldText(double value)
{
    return realLiteral(value);
}
// Only UTC times get the "Z"; any other time is printed in its own clock time without a mark.
QString fieldText(const QDateTime &value)
{
    return value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
           (value.timeSpec() == Qt::UTC ? QStringLiteral("Z") : QString());
}

Json fieldJson(const QString &value)
{
    return toStd(value);
}
Json fieldJson(qint64 value)
{
    return value;
}
Json fieldJson(bool value)
{
    return value;
}
Json fieldJson(double value)
{
    return value;
}
// Milliseconds since the epoch name the instant only: whether the time was UTC or local is lost.
Json fieldJson(const QDateTime &value)
{
    return value.toMSecsSinceEpoch();
}

size_t fieldHash(const QString &value)
{
    return ::qHash(value);
}
size_t fieldHash(qint64 value)
{
    return ::qHash(value);
}
size_t fieldHash(bool value)
{
    return ::qHash(value);
}
size_t fieldHash(double value)
{
    return ::qHash(value);
}
// The same instant hashes differently in UTC and in another time spec, since the spec is mixed in
// as 1 or 0.
size_t fieldHash(const QDateTime &value)
{
    return hashCombine(::qHash(value.toMSecsSinceEpoch()), value.timeSpec() == Qt::UTC ? 1 : 0);
}

// The shifted copies of the seed make the result depend on order, so the same fields must be
// combined in the same sequence to give equal hashes.
size_t hashCombine(size_t seed, size_t value)
{
    return seed ^ (value + 0x9e3779b9 + (seed << 6) + (seed >> 2));
}

size_t hashColumnValues(const ColumnValues &values, size_t seed)
{
    for (const auto &[name, value] : values) {
        // The name is mixed in even when the value is of none of the kinds below, such as a null,
        // so that equal values under different columns hash apart.
        seed = hashCombine(seed, ::qHash(name));
        if (const auto *text = std::get_if<QString>(&value))
            seed = hashCombine(seed, ::qHash(*text));
        else if (const auto *integer = std::get_if<qint64>(&value))
            seed = hashCombine(seed, ::qHash(*integer));
        else if (const auto *real = std::get_if<double>(&value))
            seed = hashCombine(seed, ::qHash(*real));
    }
    return seed;
}

TextForm::TextForm(const char *className) : m_text(QString::fromLatin1(className) + QLatin1Char('(')) {}

// Appends "field: value", with a comma before all but the first: two calls after the constructor
// give "Name(a: 1, b: 2", still without the closing parenthesis.
void TextForm::add(const char *field, const QString &valueText)
{
    if (!m_first)
        m_text += QStringLiteral(", ");
    m_first = false;
    m_text += QString::fromLatin1(field) + QStringLiteral(": ") + valueText;
}

} // namespace detail

} // namespace nuvra_chat
