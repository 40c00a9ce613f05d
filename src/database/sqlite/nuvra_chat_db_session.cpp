#include "nuvra_chat_db_session.h"

#include "core/nuvra_chat_exceptions.h"

namespace nuvra_chat
{

NuvraChatDbSession::NuvraChatDbSession(NuvraChatSqliteConnection &connection) : m_connection(connection) {}

std::vector<QueryRow> NuvraChatDbSession::run(const RenderedSql &statement)
{
    auto &prepared = m_connection.prepare(statement.sql);
    prepared.bind(statement.variables);
    return prepared.readAll();
}

std::vector<QueryRow> NuvraChatDbSession::customSelect(const QString &sql, const std::vector<SqlValue> &variables)
{
    return run({sql, variables});
}

void NuvraChatDbSession::customStatement(const QString &sql, const std::vector<SqlValue> &variables)
{
    auto &prepared = m_connection.prepare(sql);
    prepared.bind(variables);
    prepared.run();
}

qint64 NuvraChatDbSession::customUpdate(const QString &sql, const std::vector<SqlValue> &variables,
                                        const QSet<QString> &updates)
{
    customStatement(sql, variables);
    const qint64 changed = m_connection.changes();
    if (changed > 0)
        notifyUpdates(updates);
    return changed;
}

void NuvraChatDbSession::notifyUpdates(const QSet<QString> &tables)
{
    if (m_levels.empty())
        m_committed.unite(tables);
    else
        m_levels.back().unite(tables);
}

QSet<QString> NuvraChatDbSession::takeCommittedUpdates()
{
    return std::exchange(m_committed, {});
}

qint64 NuvraChatDbSession::userVersion()
{
    const auto rows = customSelect(QStringLiteral("PRAGMA user_version"));
    return rows.empty() ? 0 : rows.front().readInt(QStringLiteral("user_version"));
}

void NuvraChatDbSession::setUserVersion(qint64 version)
{
    // A pragma takes no variables; the version is an integer, never text.
    m_connection.executeScript(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

void NuvraChatDbSession::throwNotSingle(std::size_t count)
{
    throw StateError(QStringLiteral("Expected exactly one row, the query returned %1").arg(count));
}

qint64 NuvraChatDbSession::runInsert(const TableBase &table, const QString &sql, const ColumnValues &values)
{
    auto &prepared = m_connection.prepare(sql);
    prepared.bind(values);
    prepared.run();
    if (m_connection.changes() > 0) {
        // One name into the open level's set: no set is built per row.
        if (m_levels.empty())
            m_committed.insert(table.actualTableName());
        else
            m_levels.back().insert(table.actualTableName());
    }
    return m_connection.lastInsertRowid();
}

qint64 NuvraChatDbSession::runWrite(const TableBase &table, const RenderedSql &statement)
{
    return customUpdate(statement.sql, statement.variables, {table.actualTableName()});
}

void NuvraChatDbSession::begin()
{
    if (m_levels.empty())
        m_connection.executeScript(QStringLiteral("BEGIN"));
    else
        m_connection.executeScript(QStringLiteral("SAVEPOINT nuvra_chat_%1").arg(m_levels.size()));
    m_levels.emplace_back();
}

void NuvraChatDbSession::commit()
{
    if (m_levels.size() == 1) {
        m_connection.executeScript(QStringLiteral("COMMIT"));
        m_committed.unite(m_levels.back());
        m_levels.pop_back();
        return;
    }
    m_connection.executeScript(QStringLiteral("RELEASE nuvra_chat_%1").arg(m_levels.size() - 1));
    const QSet<QString> inner = m_levels.back();
    m_levels.pop_back();
    m_levels.back().unite(inner);
}

void NuvraChatDbSession::rollback()
{
    if (m_levels.empty())
        return;
    m_levels.pop_back();
    // A failed rollback (SQLite may have ended the transaction itself) must
    // not hide the error that caused it.
    try {
        if (m_levels.empty()) {
            if (!m_connection.inAutocommit())
                m_connection.executeScript(QStringLiteral("ROLLBACK"));
        } else {
            const auto name = QStringLiteral("nuvra_chat_%1").arg(m_levels.size());
            m_connection.executeScript(QStringLiteral("ROLLBACK TO ") + name + QStringLiteral("; RELEASE ") + name);
        }
    } catch (const std::exception &) {
    }
}

} // namespace nuvra_chat
