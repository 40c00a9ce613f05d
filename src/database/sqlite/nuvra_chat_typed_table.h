/*
 * Maps SQLite tables to C++ types for reading, writing, filtering and creating them. A result row
 * becomes a typed record through the table's map(), which lets every column read its own value. In
 * the other direction a partial row lists its present fields through toColumns(), and
 * validateIntegrity() hands that list to validateValues(). Columns point back to the table that
 * holds them, so neither can be copied, and columns() and the bit masks rely on one shared column
 * order. The declaring macro belongs where the types are needed, while the defining macro emits
 * ordinary non-inline functions and so must be expanded in just one source file per table.
 */
#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "nuvra_chat_sql_value.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvra_chat
{

// Present columns of a partial row in column order: SQL name and value.
using ColumnValues = std::vector<std::pair<QString, SqlValue>>;

// The field types a column declaration names.
namespace column_type
{
using Text = QString;
using OptText = std::optional<QString>;
using Int = qint64;
using OptInt = std::optional<qint64>;
using Bool = bool;
using Real = double;
using OptReal = std::optional<double>;
using Time = QDateTime;
using OptTime = std::optional<QDateTime>;
} // namespace column_type

// The SQL default of a column: none, a constant literal or the current time.
struct ColumnDefault {
    // The kind decides how the default is to be taken; literal has a meaning for constant alone.
    enum class Kind { none, constant, currentTime };
    Kind kind = Kind::none;
    QString literal; // the SQL literal of a constant
};

namespace column_default
{
// A column list names one of these functions with its arguments, such as none() or integer(0). The
// macro puts the namespace in front, so a new kind of default needs a function here before a list
// can use it.
ColumnDefault none();
ColumnDefault text(const QString &value);
ColumnDefault integer(qint64 value);
ColumnDefault real(double value);
ColumnDefault boolean(bool value);
ColumnDefault currentTime();
} // namespace column_default

// A piece of SQL with its variables, in order. Values are always bound.
struct SqlExpression {
    QString sql;
    // Kept beside the text rather than written into it. Code that joins expressions must join
    // these in the same order as the pieces of SQL, or values would bind to the wrong places.
    std::vector<SqlValue> variables;
};

// Being overloads, && and || evaluate both operands and never short-circuit. C++ precedence still
// applies: a || b && c groups as a || (b && c), so the C++ brackets decide which expressions are
// joined first.
SqlExpression operator&&(const SqlExpression &a, const SqlExpression &b);
SqlExpression operator||(const SqlExpression &a, const SqlExpression &b);
SqlExpression operator!(const SqlExpression &a);

// One sort key. asc() and desc() put only the escaped column name in sql and leave the direction
// to the flag, so the code that writes ORDER BY has to add it.
struct OrderingTerm {
    QString sql;
    bool descending = false;
};

// "name" with inner double quotes doubled.
QString quoteIdentifier(const QString &name);
// 'text' with inner single quotes doubled.
QString quoteText(const QString &text);

// Columns hold a pointer to their table and tables return pointers to columns, so one of the two
// must be declared ahead. Members that need the full table type, such as tableName(), cannot have
// their bodies inside ColumnBase.
class TableBase;

// One column of a table object: its SQL name, the table it belongs to, value
// type, nullability, default and (for booleans) its CHECK constraint.
class ColumnBase
{
public:
    // Called while the owning table is still being constructed, with that table's this pointer.
    // The constructor may store the pointer but must not call the table's virtual methods, since
    // the derived table is not complete yet.
    ColumnBase(const TableBase *table, QString name, QString fieldName, SqlColumnType type, bool nullable,
               ColumnDefault defaultValue);
    // A copy would still point to the table of the original and could outlive it. Columns are
    // passed by reference or pointer instead, which also keeps their address usable as identity.
    ColumnBase(const ColumnBase &) = delete;
    ColumnBase &operator=(const ColumnBase &) = delete;

    const QString &name() const { return m_name; }
    // The C++ member name from the column list, which may differ from the SQL name: an entry
    // X(chatId, "chat_id", Text, none()) has fieldName chatId and name chat_id.
    const QString &fieldName() const { return m_fieldName; }
    QString tableName() const;
    SqlColumnType type() const { return m_type; }
    bool isNullable() const { return m_nullable; }
    const ColumnDefault &defaultValue() const { return m_default; }

    QString sqlType() const;
    // Empty for all but booleans.
    QString checkConstraint() const;
    // The column's part of CREATE TABLE and ADD COLUMN.
    QString definition() const;
    QString escapedName() const { return quoteIdentifier(m_name); }
    QString qualifiedName() const;

    // The sort terms and null tests use the column name without its table; qualifiedName() is the
    // separate form for SQL that must name the table as well.
    OrderingTerm asc() const { return {escapedName(), false}; }
    OrderingTerm desc() const { return {escapedName(), true}; }
    // In SQL, comparing with NULL yields NULL and not true, so a null test needs its own operator.
    // Nothing is bound here, hence the empty variable list.
    SqlExpression isNull() const { return {escapedName() + QStringLiteral(" IS NULL"), {}}; }
    SqlExpression isNotNull() const { return {escapedName() + QStringLiteral(" IS NOT NULL"), {}}; }

protected:
    // Shared by the six typed comparisons of Column, which pass the operator as a fixed literal
    // and the value already converted. The operator is SQL text, so it must not come from user
    // input.
    SqlExpression compare(const char *op, SqlValue value) const;
    SqlExpression membership(bool negated, std::vector<SqlValue> values) const;

private:
    // Not owned. The column is a member of this table, so the pointer is valid for as long as the
    // column itself exists.
    const TableBase *m_table;
    QString m_name;
    QString m_fieldName;
    SqlColumnType m_type;
    bool m_nullable;
    ColumnDefault m_default;
};

namespace detail
{
// Gives the plain type behind a nullable one: std::optional<qint64> becomes qint64, while QString
// stays QString because only the specialization below strips the optional.
template <typename T> struct Unwrap {
    using type = T;
};
template <typename T> struct Unwrap<std::optional<T>> {
    using type = T;
};
} // namespace detail

// A typed column; T is the row field's type (optional for nullable columns).
template <typename T> class Column : public ColumnBase
{
public:
    using FieldType = T;
    using BaseType = typename detail::Unwrap<T>::type;

    // SQL type and nullability both come from T, so changing a list entry from Int to OptInt is
    // enough to make the column nullable; there is no second flag to keep in step.
    Column(const TableBase *table, QString name, QString fieldName, ColumnDefault defaultValue)
        : ColumnBase(table, std::move(name), std::move(fieldName), detail::SqlTraits<T>::type,
                     detail::SqlTraits<T>::nullable, std::move(defaultValue))
    {
    }

    // The comparisons take the plain type even for a nullable column, so an optional or a null
    // cannot be passed by mistake. Use isNull() or isNotNull() for that case.
    SqlExpression equals(const BaseType &value) const { return compare("=", toSqlValue(value)); }
    SqlExpression notEquals(const BaseType &value) const { return compare("<>", toSqlValue(value)); }
    SqlExpression isSmallerThan(const BaseType &value) const { return compare("<", toSqlValue(value)); }
    SqlExpression isSmallerOrEqual(const BaseType &value) const { return compare("<=", toSqlValue(value)); }
    SqlExpression isBiggerThan(const BaseType &value) const { return compare(">", toSqlValue(value)); }
    SqlExpression isBiggerOrEqual(const BaseType &value) const { return compare(">=", toSqlValue(value)); }

    // Accepts whatever a range-for can walk, as long as its elements convert to the column's plain
    // type. Duplicates are passed on as they are, and an empty range reaches membership() as an
    // empty list.
    template <typename Range> SqlExpression isIn(const Range &values) const
    {
        return membership(false, toValues(values));
    }
    template <typename Range> SqlExpression isNotIn(const Range &values) const
    {
        return membership(true, toValues(values));
    }

    // Reads this column from a result row under prefix + name. A missing
    // value or NULL fails for a non-null column.
    T read(const QueryRow &row, const QString &prefix) const
    {
        // With prefix "m." and column "id" the key is "m.id"; with an empty prefix it is just
        // "id". The dot is already part of the prefix, which map() adds.
        const QString key = prefix + name();
        const SqlValue *value = row.find(key);
        // The branch is chosen at compile time because returning std::nullopt would not compile
        // for a plain type such as QString. For a nullable column a key that is not in the row
        // reads the same as a stored NULL.
        if constexpr (detail::SqlTraits<T>::nullable) {
            if (!value)
                return std::nullopt;
        } else {
            // A missing key is sent through the normal conversion as a default SqlValue, so this
            // case and a stored NULL are handled in one place, and the key is passed along to
            // identify the column.
            if (!value)
                return detail::SqlTraits<T>::fromSql(SqlValue(), key);
        }
        return detail::SqlTraits<T>::fromSql(*value, key);
    }

private:
    template <typename Range> static std::vector<SqlValue> toValues(const Range &values)
    {
        // Each element is first turned into the column's plain type, so a list of int for an Int
        // column becomes qint64 before toSqlValue() picks its overload.
        std::vector<SqlValue> out;
        for (const auto &value : values)
            out.push_back(toSqlValue(BaseType(value)));
        return out;
    }
};

// A value of a partial row: absent, or present (for a nullable column a
// present value may hold null, which writes NULL).
template <typename T> class Value
{
public:
    // A new value is absent, so a partial row whose fields are left alone contributes no columns
    // to a write.
    Value() = default;
    // Implicit, so a field can be assigned a plain value directly. Value itself is excluded to
    // leave copying and moving to the normal constructors. The explicit T(...) matters for
    // nullable columns: Value<OptInt>(std::nullopt) first builds an empty optional and stores
    // that, giving a present null. Passing std::nullopt straight to m_value would clear the outer
    // optional and make the value absent.
    template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Value> && std::is_constructible_v<T, U &&>) Value(U &&value)
        : m_value(T(std::forward<U>(value)))
    {
    }
    static Value absent() { return Value(); }

    bool present() const { return m_value.has_value(); }
    // Call only when present() is true; dereferencing an empty optional is undefined behaviour.
    // The macros below and addPartial() test first.
    const T &value() const { return *m_value; }

private:
    // The outer optional means present or absent. For a nullable column T is an optional too, and
    // that inner level means null or not, so the two states stay apart.
    std::optional<T> m_value;
};

// The errors of a partial row, in column order: field name and reason.
struct ValidationResult {
    std::vector<std::pair<QString, QString>> errors;
    // An empty list is the only sign of success, so every rule that fails must leave an entry.
    bool isValid() const { return errors.empty(); }
    // The invalid-data message for the partial row's text form.
    QString message(const QString &partialRowText) const;
};

// A partial row that may not be written.
class NuvraChatInvalidDataError : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// What every table object shares: its SQL name, alias, attached database and
// columns, the DDL and the validation.
class TableBase
{
public:
    // The database pointer is kept untyped and is not owned. createAlias() passes the same pointer
    // on, so an aliased table belongs to the same database as its source.
    TableBase(const void *database, QString actualTableName, std::optional<QString> alias);
    virtual ~TableBase() = default;
    // The columns inside a table point to that very object, so a copy would hold columns tied to
    // the wrong table. createAlias() can still return a table by value, because C++17 builds the
    // returned temporary directly in the caller's object without a copy or move.
    TableBase(const TableBase &) = delete;
    TableBase &operator=(const TableBase &) = delete;

    const void *database() const { return m_database; }
    const QString &actualTableName() const { return m_actualTableName; }
    const std::optional<QString> &alias() const { return m_alias; }
    // An alias "m" on table "messages" gives "m"; without an alias the real table name is
    // returned.
    QString aliasedName() const { return m_alias.value_or(m_actualTableName); }

    // The order must be that of the column list, because bit i of the required and present masks
    // stands for the column at index i. The pointers refer to members of the table and die with
    // it.
    virtual std::vector<const ColumnBase *> columns() const = 0;
    // Not produced by the defining macro: each table writes it by hand, and isRequired() depends
    // on which key it reports.
    virtual std::vector<const ColumnBase *> primaryKey() const = 0;
    // One inner list per key, holding the columns that are unique together. The empty default
    // suits tables without such keys; the others declare an override through TABLE_EXTRA.
    virtual std::vector<std::vector<const ColumnBase *>> uniqueKeys() const { return {}; }

    const ColumnBase *columnNamed(const QString &name) const;
    // The validation of a partial row's present columns (in column order).
    ValidationResult validateValues(const ColumnValues &present, bool isInserting) const;
    // NOT NULL without a default, except a single INTEGER key (SQLite fills it).
    bool isRequired(const ColumnBase &column) const;
    // Bit i set when column i is required: a partial row whose present
    // columns (its presentColumns()) cover these needs no look at the names.
    quint64 requiredMask() const { return m_requiredMask; }
    QString createTableStatement() const;
    QString addColumnStatement(const ColumnBase &column) const;

protected:
    bool sameTable(const TableBase &other) const;
    // For the table's constructor, once its columns exist.
    void noteRequiredColumns();

private:
    const void *m_database;
    QString m_actualTableName;
    std::optional<QString> m_alias;
    // Stays zero until noteRequiredColumns() runs in the body of the derived constructor. The base
    // constructor cannot fill it, since columns() is virtual and the column members do not exist
    // yet. A zero mask would make every partial row look complete. With required mask 5, columns 0
    // and 2 are needed: a present mask of 7 covers them, while 3 does not because bit 2 is
    // missing.
    quint64 m_requiredMask = 0;
};

// Must stay in step with sameTable(): tables that compare equal have to hash equal, or lookups in
// a QHash or QSet would miss them.
size_t qHash(const TableBase &table, size_t seed = 0);

namespace detail
{

// Field-wise helpers of the generated row and partial-row records.
bool fieldEquals(const QDateTime &a, const QDateTime &b);
// Needed beside the plain date overload: without it an optional date would match the template
// below and be compared with QDateTime's own operator instead of the overload above.
bool fieldEquals(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b);
// Chosen for everything but dates, since a non-template overload wins an equal match. For a double
// this is the built-in comparison, so a NaN field makes a row unequal even to itself.
template <typename T> bool fieldEquals(const T &a, const T &b)
{
    return a == b;
}

// There is one overload for each plain type in column_type. A new column type needs its
// counterpart here and in the fieldJson() and fieldHash() sets, or the generated records will not
// compile.
QString fieldText(const QString &value);
QString fieldText(qint64 value);
QString fieldText(bool value);
QString fieldText(double value);
QString fieldText(const QDateTime &value);
// The plain overloads must be declared above this template. For types such as qint64 or QString
// the call inside it finds only names already declared at this point, because argument-dependent
// lookup does not search this namespace.
template <typename T> QString fieldText(const std::optional<T> &value)
{
    return value ? fieldText(*value) : QStringLiteral("null");
}

Json fieldJson(const QString &value);
Json fieldJson(qint64 value);
Json fieldJson(bool value);
Json fieldJson(double value);
Json fieldJson(const QDateTime &value);
template <typename T> Json fieldJson(const std::optional<T> &value)
{
    // An empty optional still produces a value, so the key stays in the row's JSON object instead
    // of being left out.
    return value ? fieldJson(*value) : Json();
}

size_t fieldHash(const QString &value);
size_t fieldHash(qint64 value);
size_t fieldHash(bool value);
size_t fieldHash(double value);
size_t fieldHash(const QDateTime &value);
template <typename T> size_t fieldHash(const std::optional<T> &value)
{
    // An empty optional hashes to a fixed 0. A real value may share that hash, which costs only a
    // collision, because equality is still decided by the comparison.
    return value ? fieldHash(*value) : 0;
}
size_t hashCombine(size_t seed, size_t value);
// Partial rows are hashed from the same toColumns() list that their operator== compares, so both
// look at the same data. Changing what one of them covers means changing the other.
size_t hashColumnValues(const ColumnValues &values, size_t seed);

// "Name(a: 1, b: x)".
class TextForm
{
public:
    // Build with the class name, add the fields in order, then take the result from finish(),
    // which appends the closing bracket to a copy and leaves the form unchanged.
    explicit TextForm(const char *className);
    void add(const char *field, const QString &valueText);
    template <typename T> void addPartial(const char *field, const Value<T> &value)
    {
        // A present 5 prints as Value(5), a present null as Value(null) and a missing field as
        // Value.absent(), so the text keeps all three states apart.
        add(field, value.present() ? QStringLiteral("Value(") + fieldText(value.value()) + QLatin1Char(')')
                                   : QStringLiteral("Value.absent()"));
    }
    QString finish() const { return m_text + QLatin1Char(')'); }

private:
    QString m_text;
    bool m_first = true;
};

} // namespace detail

} // namespace nuvra_chat

// One column list per table drives the row record, the partial row, the
// typed columns, the mapping, the validation, the text forms and the DDL.
// A list entry is X(field, "sql_name", type, default) with a type of
// nuvra_chat::column_type and a default of nuvra_chat::column_default.
#define NUVRA_CHAT_ROW_FIELD(field, sql, type, def) ::nuvra_chat::column_type::type field;
// For the entry X(chatId, "chat_id", Text, none()) this declares chatId as Value<QString>, absent
// at first. Names start with :: so that tables can be declared in any namespace.
#define NUVRA_CHAT_COMPANION_FIELD(field, sql, type, def) ::nuvra_chat::Value<::nuvra_chat::column_type::type> field;
// The columns are const public members of the table, so a condition can be written as
// table.chatId.equals(value). They are declared in list order, which is also the order in which
// they are constructed.
#define NUVRA_CHAT_COLUMN_FIELD(field, sql, type, def)                                                                 \
    const ::nuvra_chat::Column<::nuvra_chat::column_type::type> field;
// Picked by pasting the ROWID argument, WITH_ROWID or NO_ROWID, onto the macro name. The rowid
// stands outside the column list: toString() prints it, but toColumns(), the present mask,
// operator== and the hash do not include it, so code that needs it must read the field itself.
#define NUVRA_CHAT_ROWID_WITH_ROWID ::nuvra_chat::Value<qint64> rowid;
#define NUVRA_CHAT_ROWID_NO_ROWID

// TABLE_EXTRA adds declarations to the table class; the trailing arguments
// add declarations (the insert form) to the partial-row record.
#define NUVRA_CHAT_DECLARE_TABLE(TableClass, RowClass, CompanionClass, COLUMNS, ROWID, TABLE_EXTRA, ...)               \
    struct RowClass {                                                                                                  \
        COLUMNS(NUVRA_CHAT_ROW_FIELD)                                                                                  \
        bool operator==(const RowClass &other) const;                                                                  \
        QString toString() const;                                                                                      \
        ::nuvra_chat::Json toJson() const;                                                                             \
    };                                                                                                                 \
    size_t qHash(const RowClass &row, size_t seed = 0);                                                                \
    struct CompanionClass {                                                                                            \
        COLUMNS(NUVRA_CHAT_COMPANION_FIELD)                                                                            \
        NUVRA_CHAT_ROWID_##ROWID __VA_ARGS__ ::nuvra_chat::ColumnValues toColumns() const;                             \
        /* Bit i set when column i is present, in the table's column order. */                                         \
        quint64 presentColumns() const;                                                                                \
        QString toString() const;                                                                                      \
        bool operator==(const CompanionClass &other) const { return toColumns() == other.toColumns(); }                \
    };                                                                                                                 \
    size_t qHash(const CompanionClass &companion, size_t seed = 0);                                                    \
    class TableClass final : public ::nuvra_chat::TableBase                                                            \
    {                                                                                                                  \
    public:                                                                                                            \
        using Row = RowClass;                                                                                          \
        using Companion = CompanionClass;                                                                              \
        explicit TableClass(const void *database, std::optional<QString> alias = std::nullopt);                        \
        COLUMNS(NUVRA_CHAT_COLUMN_FIELD)                                                                               \
        std::vector<const ::nuvra_chat::ColumnBase *> columns() const override;                                        \
        std::vector<const ::nuvra_chat::ColumnBase *> primaryKey() const override;                                     \
        TABLE_EXTRA                                                                                                    \
        RowClass map(const ::nuvra_chat::QueryRow &row,                                                                \
                     const std::optional<QString> &tablePrefix = std::nullopt) const;                                  \
        ::nuvra_chat::ValidationResult validateIntegrity(const CompanionClass &companion,                              \
                                                         bool isInserting = false) const;                              \
        TableClass createAlias(const QString &alias) const;                                                            \
        bool operator==(const TableClass &other) const { return sameTable(other); }                                    \
    };

// Starts with && because the generated return statement begins with true, giving true && first &&
// second. Evaluation stops at the first field that differs.
#define NUVRA_CHAT_ROW_EQUAL(field, sql, type, def) &&::nuvra_chat::detail::fieldEquals(field, other.field)
#define NUVRA_CHAT_ROW_TEXT(field, sql, type, def) form.add(#field, ::nuvra_chat::detail::fieldText(field));
// The keys are the C++ field names, not the SQL names, so renaming a field in the column list
// changes the JSON that toJson() gives out.
#define NUVRA_CHAT_ROW_JSON(field, sql, type, def) json[#field] = ::nuvra_chat::detail::fieldJson(field);
// Each result becomes the seed of the next field, so every field feeds the final hash. The name
// row is the parameter of the generated free function.
#define NUVRA_CHAT_ROW_HASH(field, sql, type, def)                                                                     \
    seed = ::nuvra_chat::detail::hashCombine(seed, ::nuvra_chat::detail::fieldHash(row.field));
// Absent fields are skipped, which leaves them out of the write, while a present null is listed.
// With a = 1, b absent and c present but null, the list holds two pairs: a with 1 and c with NULL.
#define NUVRA_CHAT_COMPANION_COLUMN(field, sql, type, def)                                                             \
    if (field.present())                                                                                               \
        out.emplace_back(QStringLiteral(sql), ::nuvra_chat::toSqlValue(field.value()));
// Counts the columns: after a leading 0, three entries expand to 0 +1 +1 +1, which is 3. The
// result is a constant, so it serves both the reserve() call and the static_assert on the mask
// width.
#define NUVRA_CHAT_COLUMN_ONE(field, sql, type, def) +1
// The bit moves on for absent fields too, which ties each position to its column. With a and c
// present and b absent, the mask is 1 + 4 = 5. Moving the shift inside the test would break the
// match with requiredMask().
#define NUVRA_CHAT_COMPANION_PRESENT(field, sql, type, def)                                                            \
    if (field.present())                                                                                               \
        mask |= bit;                                                                                                   \
    bit <<= 1;
#define NUVRA_CHAT_COMPANION_TEXT(field, sql, type, def) form.addPartial(#field, field);
// Added after the listed columns, so the rowid is the last entry in the text of a partial row.
#define NUVRA_CHAT_ROWID_TEXT_WITH_ROWID form.addPartial("rowid", rowid);
#define NUVRA_CHAT_ROWID_TEXT_NO_ROWID
// The leading comma continues the initializer list after TableBase, which as the base class is
// complete before any column gets this. The default is pasted after column_default::, so the list
// entry must be a call to one of the functions there.
#define NUVRA_CHAT_COLUMN_INIT(field, sql, type, def)                                                                  \
    , field(this, QStringLiteral(sql), QStringLiteral(#field), ::nuvra_chat::column_default::def)
// Takes the address of the table's own column member. The comma after the last entry is allowed in
// a braced list.
#define NUVRA_CHAT_COLUMN_POINTER(field, sql, type, def) &field,
// The values fill the row record by position, so the record's fields and these reads must come
// from the same list. Braced initialization runs them left to right, in column order. The names
// row and prefix belong to the generated map(), where prefix is empty or ends in a dot.
#define NUVRA_CHAT_MAP_FIELD(field, sql, type, def) field.read(row, prefix),

// The definitions that follow from the column list; the primary key (and
// any unique keys and insert form) are written beside it.
#define NUVRA_CHAT_DEFINE_TABLE(TableClass, RowClass, CompanionClass, COLUMNS, ROWID, sqlName)                         \
    bool RowClass::operator==(const RowClass &other) const                                                             \
    {                                                                                                                  \
        return true COLUMNS(NUVRA_CHAT_ROW_EQUAL);                                                                     \
    }                                                                                                                  \
    QString RowClass::toString() const                                                                                 \
    {                                                                                                                  \
        ::nuvra_chat::detail::TextForm form(#RowClass);                                                                \
        COLUMNS(NUVRA_CHAT_ROW_TEXT)                                                                                   \
        return form.finish();                                                                                          \
    }                                                                                                                  \
    ::nuvra_chat::Json RowClass::toJson() const                                                                        \
    {                                                                                                                  \
        ::nuvra_chat::Json json = ::nuvra_chat::Json::object();                                                        \
        COLUMNS(NUVRA_CHAT_ROW_JSON)                                                                                   \
        return json;                                                                                                   \
    }                                                                                                                  \
    size_t qHash(const RowClass &row, size_t seed)                                                                     \
    {                                                                                                                  \
        COLUMNS(NUVRA_CHAT_ROW_HASH)                                                                                   \
        return seed;                                                                                                   \
    }                                                                                                                  \
    ::nuvra_chat::ColumnValues CompanionClass::toColumns() const                                                       \
    {                                                                                                                  \
        ::nuvra_chat::ColumnValues out;                                                                                \
        /* Room for every column at once: a row of a wide table grew the list five times. */                           \
        out.reserve(0 COLUMNS(NUVRA_CHAT_COLUMN_ONE));                                                                 \
        COLUMNS(NUVRA_CHAT_COMPANION_COLUMN)                                                                           \
        return out;                                                                                                    \
    }                                                                                                                  \
    quint64 CompanionClass::presentColumns() const                                                                     \
    {                                                                                                                  \
        static_assert((0 COLUMNS(NUVRA_CHAT_COLUMN_ONE)) <= 56, "a column mask shares its word with a kind");          \
        quint64 mask = 0;                                                                                              \
        quint64 bit = 1;                                                                                               \
        COLUMNS(NUVRA_CHAT_COMPANION_PRESENT)                                                                          \
        return mask;                                                                                                   \
    }                                                                                                                  \
    QString CompanionClass::toString() const                                                                           \
    {                                                                                                                  \
        ::nuvra_chat::detail::TextForm form(#CompanionClass);                                                          \
        COLUMNS(NUVRA_CHAT_COMPANION_TEXT)                                                                             \
        NUVRA_CHAT_ROWID_TEXT_##ROWID return form.finish();                                                            \
    }                                                                                                                  \
    size_t qHash(const CompanionClass &companion, size_t seed)                                                         \
    {                                                                                                                  \
        return ::nuvra_chat::detail::hashColumnValues(companion.toColumns(), seed);                                    \
    }                                                                                                                  \
    TableClass::TableClass(const void *database, std::optional<QString> alias)                                         \
        : ::nuvra_chat::TableBase(database, QStringLiteral(sqlName), std::move(alias)) COLUMNS(NUVRA_CHAT_COLUMN_INIT) \
    {                                                                                                                  \
        noteRequiredColumns();                                                                                         \
    }                                                                                                                  \
    std::vector<const ::nuvra_chat::ColumnBase *> TableClass::columns() const                                          \
    {                                                                                                                  \
        return {COLUMNS(NUVRA_CHAT_COLUMN_POINTER)};                                                                   \
    }                                                                                                                  \
    RowClass TableClass::map(const ::nuvra_chat::QueryRow &row, const std::optional<QString> &tablePrefix) const       \
    {                                                                                                                  \
        const QString prefix = tablePrefix ? *tablePrefix + QLatin1Char('.') : QString();                              \
        return RowClass{COLUMNS(NUVRA_CHAT_MAP_FIELD)};                                                                \
    }                                                                                                                  \
    ::nuvra_chat::ValidationResult TableClass::validateIntegrity(const CompanionClass &companion, bool isInserting)    \
        const                                                                                                          \
    {                                                                                                                  \
        return validateValues(companion.toColumns(), isInserting);                                                     \
    }                                                                                                                  \
    TableClass TableClass::createAlias(const QString &alias) const                                                     \
    {                                                                                                                  \
        return TableClass(database(), alias);                                                                          \
    }
