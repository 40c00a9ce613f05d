#pragma once

#include "nuvra_chat_typed_table.h"

#include <optional>
#include <vector>

namespace nuvra_chat
{

// SQL text with its variables, ready to run.
struct RenderedSql {
    QString sql;
    std::vector<SqlValue> variables;
};

enum class InsertMode { insert, insertOrIgnore, insertOrReplace };

namespace detail
{

RenderedSql renderSelect(const TableBase &table, const std::optional<SqlExpression> &where,
                         const std::vector<OrderingTerm> &orderBy, std::optional<qint64> limit,
                         std::optional<qint64> offset);
RenderedSql renderInsert(const TableBase &table, const ColumnValues &values, InsertMode mode);
// Insert, and on a conflict of the primary key update every given column
// from SQLite's "excluded" row. With rowCount above one the statement takes
// that many VALUES rows of the same columns (SQLite upserts them one after
// another); its variables are then those of the given row only.
RenderedSql renderUpsert(const TableBase &table, const TableBase &excluded, const ColumnValues &values,
                         std::size_t rowCount = 1);
RenderedSql renderUpdate(const TableBase &table, const std::optional<SqlExpression> &where, const ColumnValues &values);
RenderedSql renderDelete(const TableBase &table, const std::optional<SqlExpression> &where);

std::optional<SqlExpression> andWhere(const std::optional<SqlExpression> &current, const SqlExpression &next);

} // namespace detail

// A typed select of one table: where, order by, limit. A value type; it
// names the table object, which must outlive it.
template <typename T> class SelectStatement
{
public:
    explicit SelectStatement(const T &table) : m_table(&table) {}

    // Further conditions are joined with AND.
    SelectStatement &where(const SqlExpression &condition)
    {
        m_where = detail::andWhere(m_where, condition);
        return *this;
    }
    SelectStatement &orderBy(std::vector<OrderingTerm> terms)
    {
        m_orderBy = std::move(terms);
        return *this;
    }
    SelectStatement &limit(qint64 limit, std::optional<qint64> offset = std::nullopt)
    {
        m_limit = limit;
        m_offset = offset;
        return *this;
    }

    const T &table() const { return *m_table; }
    RenderedSql render() const { return detail::renderSelect(*m_table, m_where, m_orderBy, m_limit, m_offset); }

private:
    const T *m_table;
    std::optional<SqlExpression> m_where;
    std::vector<OrderingTerm> m_orderBy;
    std::optional<qint64> m_limit;
    std::optional<qint64> m_offset;
};

// Update of the rows that match (every row without a condition).
template <typename T> class UpdateStatement
{
public:
    explicit UpdateStatement(const T &table) : m_table(&table) {}
    UpdateStatement &where(const SqlExpression &condition)
    {
        m_where = detail::andWhere(m_where, condition);
        return *this;
    }
    const T &table() const { return *m_table; }
    RenderedSql render(const ColumnValues &values) const { return detail::renderUpdate(*m_table, m_where, values); }

private:
    const T *m_table;
    std::optional<SqlExpression> m_where;
};

// Delete of the rows that match (every row without a condition).
template <typename T> class DeleteStatement
{
public:
    explicit DeleteStatement(const T &table) : m_table(&table) {}
    DeleteStatement &where(const SqlExpression &condition)
    {
        m_where = detail::andWhere(m_where, condition);
        return *this;
    }
    const T &table() const { return *m_table; }
    RenderedSql render() const { return detail::renderDelete(*m_table, m_where); }

private:
    const T *m_table;
    std::optional<SqlExpression> m_where;
};

namespace sql
{
template <typename T> SelectStatement<T> select(const T &table)
{
    return SelectStatement<T>(table);
}
template <typename T> UpdateStatement<T> update(const T &table)
{
    return UpdateStatement<T>(table);
}
template <typename T> DeleteStatement<T> deleteFrom(const T &table)
{
    return DeleteStatement<T>(table);
}
} // namespace sql

} // namespace nuvra_chat
