#include "nuvra_chat_db_session.h"

#include "core/nuvra_chat_exceptions.h"

#include <sqlite3.h>

#include <utility>

namespace nuvra_chat
{

NuvraChatDbSession::NuvraChatDbSession(NuvraChatSqliteConnection &connection) : m_connection(connection) {}

std::vector<QueryRow> NuvraChatDbSession::run(const RenderedSql &statement)
{
    checkTransactionGoesOn();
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
    checkTransactionGoesOn();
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
    checkTransactionGoesOn();
    // A pragma takes no variables; the version is an integer, never text.
    m_connection.executeScript(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

void NuvraChatDbSession::throwNotSingle(std::size_t count)
{
    throw StateError(QStringLiteral("Expected exactly one row, the query returned %1").arg(count));
}

qint64 NuvraChatDbSession::runInsert(const TableBase &table, const QString &sql, const ColumnValues &values)
{
    runInsertRows(table, sql, std::span<const ColumnValues>(&values, 1));
    return m_connection.lastInsertRowid();
}

void NuvraChatDbSession::runInsertRows(const TableBase &table, const QString &sql, std::span<const ColumnValues> rows)
{
    checkTransactionGoesOn();
    auto &prepared = m_connection.prepare(sql);
    prepared.bindRows(rows);
    prepared.run();
    if (m_connection.changes() > 0) {
        // One name into the open level's set: no set is built per row.
        if (m_levels.empty())
            m_committed.insert(table.actualTableName());
        else
            m_levels.back().insert(table.actualTableName());
    }
}

void NuvraChatDbSession::runUpserts(const TableBase &table, UpsertRun &run, const UpsertSql &sqlOf)
{
    const std::vector<ColumnValues> taken = std::exchange(run.rows, {});
    if (taken.empty())
        return;
    // Far below SQLite's limit on a statement's variables, whatever the
    // table's width.
    constexpr std::size_t mostVariables = 4096;
    const std::size_t columns = taken.front().size();
    std::size_t most = upsertRowsPerStatement;
    // A row without columns is written with DEFAULT VALUES, one a statement.
    if (columns == 0)
        most = 1;
    while (most > 1 && most * columns > mostVariables)
        most /= 2;
    const std::span<const ColumnValues> rows(taken);
    for (std::size_t done = 0; done < rows.size();) {
        std::size_t count = most;
        while (count > rows.size() - done)
            count /= 2;
        const auto part = rows.subspan(done, count);
        try {
            runInsertRows(table, sqlOf(count, run.present, part.front()), part);
        } catch (const std::exception &) {
            // SQLite undid the whole statement (or nothing was bound). One
            // statement a row writes the rows before the failing one and
            // fails at it with its own error, as separate upserts would;
            // a transaction that SQLite ended goes no further.
            if (count == 1 || (!m_levels.empty() && m_connection.inAutocommit()))
                throw;
            for (const ColumnValues &values : part)
                runInsertRows(table, sqlOf(1, run.present, values), std::span<const ColumnValues>(&values, 1));
        }
        done += count;
    }
}

qint64 NuvraChatDbSession::runWrite(const TableBase &table, const RenderedSql &statement)
{
    return customUpdate(statement.sql, statement.variables, {table.actualTableName()});
}

namespace
{

QString savepointName(std::size_t level)
{
    return QStringLiteral("nuvra_chat_%1").arg(level);
}

} // namespace

void NuvraChatDbSession::beginOutermost(bool keepPagesInMemory, NuvraChatTransactionBegin begin)
{
    if (keepPagesInMemory) {
        m_connection.executeScript(QStringLiteral("PRAGMA cache_spill = OFF"));
        m_spillingOff = true;
    }
    try {
        m_connection.executeScript(begin == NuvraChatTransactionBegin::immediate ? QStringLiteral("BEGIN IMMEDIATE")
                                                                                 : QStringLiteral("BEGIN"));
    } catch (...) {
        endOutermost({});
        throw;
    }
    int highest = 0;
    sqlite3_db_status(m_connection.handle(), SQLITE_DBSTATUS_CACHE_SPILL, &m_spillsAtBegin, &highest, 0);
    m_failuresAtBegin = m_connection.failedStatements();
    m_undoneAfterSpill = false;
    m_levels.emplace_back();
}

bool NuvraChatDbSession::spilledSinceBegin() const
{
    int spills = 0;
    int highest = 0;
    sqlite3_db_status(m_connection.handle(), SQLITE_DBSTATUS_CACHE_SPILL, &spills, &highest, 0);
    return spills != m_spillsAtBegin;
}

bool NuvraChatDbSession::commitOutermost()
{
    // Nothing to commit: the failure is left to rollbackOutermost.
    checkTransactionGoesOn();
    // A statement that failed was undone by SQLite like a nested level.
    if (spilledSinceBegin() && m_connection.failedStatements() != m_failuresAtBegin)
        m_undoneAfterSpill = true;
    if (m_undoneAfterSpill) {
        // Pages kept in memory cannot spill: a run that did is not run again.
        const bool ranWithoutSpilling = m_spillingOff;
        m_levels.pop_back();
        endOutermost(QStringLiteral("ROLLBACK"));
        if (ranWithoutSpilling)
            throw StateError(QStringLiteral("A transaction kept in memory wrote pages into the log"));
        return false;
    }
    // A failure here leaves the level to rollbackOutermost.
    m_connection.executeScript(QStringLiteral("COMMIT"));
    m_committed.unite(m_levels.back());
    m_levels.pop_back();
    endOutermost({});
    return true;
}

bool NuvraChatDbSession::rollbackOutermost()
{
    if (m_levels.empty())
        return false;
    // fn may have failed only because a nested level's writes were kept;
    // a transaction SQLite ended is not run again: what fn did after the
    // end was never stored, and it fails.
    const bool again = m_undoneAfterSpill && !m_spillingOff && m_endedWith == 0 && !m_connection.inAutocommit();
    m_levels.pop_back();
    endOutermost(QStringLiteral("ROLLBACK"));
    return again;
}

void NuvraChatDbSession::endOutermost(const QString &sql)
{
    m_endedWith = 0;
    m_endedErrno = 0;
    // A failed rollback (SQLite may have ended the transaction itself) must
    // not hide the error that caused it, nor a commit that went through.
    try {
        if (!sql.isEmpty() && !m_connection.inAutocommit())
            m_connection.executeScript(sql);
    } catch (const std::exception &) {
    }
    if (std::exchange(m_spillingOff, false)) {
        try {
            m_connection.executeScript(QStringLiteral("PRAGMA cache_spill = ON"));
        } catch (const std::exception &) {
        }
    }
}

void NuvraChatDbSession::checkTransactionGoesOn()
{
    if (m_levels.empty())
        return;
    // Once SQLite has ended the transaction, a statement would run on its
    // own and be stored at once, outside what the caller sees fail.
    if (m_endedWith == 0 && !m_connection.inAutocommit())
        return;
    noteEndedBySqlite();
    // With the failure's own code, so that callers tell a full disk from a
    // refused write as they would have at the failing statement.
    throw NuvraChatSqliteError(m_endedWith,
                               QStringLiteral("The transaction was ended by an earlier failure (%1); "
                                              "nothing it wrote was kept.")
                                   .arg(QString::fromUtf8(sqlite3_errstr(m_endedWith))),
                               {}, m_endedErrno);
}

void NuvraChatDbSession::noteEndedBySqlite()
{
    if (m_endedWith != 0)
        return;
    // No call has reached SQLite since the failing one.
    const int code = sqlite3_extended_errcode(m_connection.handle());
    m_endedWith = code != SQLITE_OK ? code : SQLITE_ABORT;
    m_endedErrno =
        (code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_FULL ? m_connection.lastSystemErrno() : 0;
}

void NuvraChatDbSession::beginSavepoint()
{
    checkTransactionGoesOn();
    m_connection.executeScript(QStringLiteral("SAVEPOINT ") + savepointName(m_levels.size()));
    m_levels.emplace_back();
}

void NuvraChatDbSession::releaseSavepoint()
{
    m_connection.executeScript(QStringLiteral("RELEASE ") + savepointName(m_levels.size() - 1));
    const QSet<QString> inner = m_levels.back();
    m_levels.pop_back();
    m_levels.back().unite(inner);
}

void NuvraChatDbSession::rollbackSavepoint()
{
    if (m_levels.size() < 2)
        return;
    m_levels.pop_back();
    // The failure ended the whole transaction (an I/O error, a full disk,
    // RAISE(ROLLBACK)): there is no level left to undo, and the outer ones
    // must not go on in its place.
    if (m_connection.inAutocommit()) {
        noteEndedBySqlite();
        return;
    }
    const QString name = savepointName(m_levels.size());
    try {
        if (spilledSinceBegin()) {
            // Undone now, the transaction could not be committed soundly
            // (see transaction()): the level's writes stay until the whole
            // transaction is rolled back to run again.
            m_undoneAfterSpill = true;
            m_connection.executeScript(QStringLiteral("RELEASE ") + name);
        } else {
            m_connection.executeScript(QStringLiteral("ROLLBACK TO ") + name + QStringLiteral("; RELEASE ") + name);
        }
    } catch (const std::exception &) {
    }
}

} // namespace nuvra_chat
