/*
 * Renders typed selects, inserts, upserts, updates and deletes as SQL text with ? marks plus the
 * values for those marks; nothing is run here. Names are quoted into the text, while row values,
 * limits and offsets travel as variables. SQLite numbers plain ? marks from left to right, so each
 * function must append its variables in the order in which their marks appear in the text. The
 * statements that filter share one helper for the condition, and the two kinds of insert share
 * another for the column list and rows.
 */
#include "nuvra_chat_typed_statements.h"

#include <QStringList>

namespace nuvra_chat::detail
{

namespace
{

void appendWhere(RenderedSql &out, const std::optional<SqlExpression> &where)
{
    if (!where)
        return;
    // The condition's variables go behind those already in out, so every mark that comes earlier
    // in the text must have its variable there before this call.
    out.sql += QStringLiteral(" WHERE ") + where->sql;
    out.variables.insert(out.variables.end(), where->variables.begin(), where->variables.end());
}

QString placeholders(std::size_t count)
{
    QStringList marks;
    for (std::size_t i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// Names the columns once and repeats the group of marks for each row, but adds the variables of
// the given row only. Two columns with a rowCount of 3 give "(?, ?), (?, ?), (?, ?)" and two
// variables; the caller binds the other rows' values. A rowCount of 0 still renders one row.
RenderedSql insertPart(const TableBase &table, const ColumnValues &values, const QString &verb,
                       std::size_t rowCount = 1)
{
    RenderedSql out;
    out.sql = verb + QStringLiteral(" INTO ") + quoteIdentifier(table.actualTableName());
    // SQL has no empty column list, so a row without values takes this form, which inserts a
    // single row whatever rowCount says.
    if (values.empty()) {
        out.sql += QStringLiteral(" DEFAULT VALUES");
        return out;
    }
    QStringList names;
    for (const auto &[name, value] : values) {
        names << quoteIdentifier(name);
        out.variables.push_back(value);
    }
    const QString row = QLatin1Char('(') + placeholders(values.size()) + QLatin1Char(')');
    out.sql += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES ") + row;
    for (std::size_t i = 1; i < rowCount; ++i)
        out.sql += QStringLiteral(", ") + row;
    return out;
}

} // namespace

// The first condition is taken as it stands; later ones are joined by the && operator, which puts
// parentheses around both sides, so an OR inside a condition keeps its meaning.
std::optional<SqlExpression> andWhere(const std::optional<SqlExpression> &current, const SqlExpression &next)
{
    if (!current)
        return next;
    return *current && next;
}

RenderedSql renderSelect(const TableBase &table, const std::optional<SqlExpression> &where,
                         const std::vector<OrderingTerm> &orderBy, std::optional<qint64> limit,
                         std::optional<qint64> offset)
{
    RenderedSql out;
    out.sql = QStringLiteral("SELECT * FROM ") + quoteIdentifier(table.actualTableName());
    appendWhere(out, where);
    if (!orderBy.empty()) {
        QStringList terms;
        for (const auto &term : orderBy)
            terms << term.sql + (term.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"));
        out.sql += QStringLiteral(" ORDER BY ") + terms.join(QStringLiteral(", "));
    }
    if (limit) {
        out.sql += QStringLiteral(" LIMIT ?");
        out.variables.push_back(*limit);
        // SQLite accepts OFFSET only after LIMIT, so an offset given without a limit is left out.
        if (offset) {
            out.sql += QStringLiteral(" OFFSET ?");
            out.variables.push_back(*offset);
        }
    }
    return out;
}

RenderedSql renderInsert(const TableBase &table, const ColumnValues &values, InsertMode mode)
{
    switch (mode) {
    case InsertMode::insertOrIgnore:
        return insertPart(table, values, QStringLiteral("INSERT OR IGNORE"));
    case InsertMode::insertOrReplace:
        return insertPart(table, values, QStringLiteral("INSERT OR REPLACE"));
    case InsertMode::insert:
        break;
    }
    return insertPart(table, values, QStringLiteral("INSERT"));
}

RenderedSql renderUpsert(const TableBase &table, const TableBase &excluded, const ColumnValues &values,
                         std::size_t rowCount)
{
    RenderedSql out = insertPart(table, values, QStringLiteral("INSERT"), rowCount);
    // Without columns there is nothing to set on a conflict, so the plain insert of defaults is
    // returned.
    if (values.empty())
        return out;
    QStringList key;
    for (const auto *column : table.primaryKey())
        key << column->escapedName();
    QStringList sets;
    // Each assignment reads from the excluded row instead of a new mark, so the statement has no
    // variables beyond those of its VALUES rows.
    for (const auto &[name, value] : values) {
        // A column the excluded table does not know gets the same table.column form, built from
        // its name.
        const ColumnBase *alias = excluded.columnNamed(name);
        sets << quoteIdentifier(name) + QStringLiteral(" = ") +
                    (alias ? alias->qualifiedName()
                           : quoteIdentifier(excluded.aliasedName()) + QLatin1Char('.') + quoteIdentifier(name));
    }
    out.sql += QStringLiteral(" ON CONFLICT(") + key.join(QStringLiteral(", ")) + QStringLiteral(") DO UPDATE SET ") +
               sets.join(QStringLiteral(", "));
    return out;
}

RenderedSql renderUpdate(const TableBase &table, const std::optional<SqlExpression> &where, const ColumnValues &values)
{
    RenderedSql out;
    QStringList sets;
    // The SET marks stand before WHERE, so these variables must be added before the condition's.
    for (const auto &[name, value] : values) {
        sets << quoteIdentifier(name) + QStringLiteral(" = ?");
        out.variables.push_back(value);
    }
    out.sql = QStringLiteral("UPDATE ") + quoteIdentifier(table.actualTableName()) + QStringLiteral(" SET ") +
              sets.join(QStringLiteral(", "));
    appendWhere(out, where);
    return out;
}

RenderedSql renderDelete(const TableBase &table, const std::optional<SqlExpression> &where)
{
    RenderedSql out;
    out.sql = QStringLiteral("DELETE FROM ") + quoteIdentifier(table.actualTableName());
    appendWhere(out, where);
    return out;
}

} // namespace nuvra_chat::detail
