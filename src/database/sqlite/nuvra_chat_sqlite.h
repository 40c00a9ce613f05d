#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_sql_value.h"

#include <QByteArray>
#include <QString>
#include <QStringEncoder>

#include <QHash>

#include <exception>
#include <list>
#include <memory>
#include <span>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace nuvra_chat
{

// A failure that SQLite reported: its result code and message, the
// statement's SQL text (never its bound values) and, for a failure of the
// disk, the system's error beside SQLite's code (a full disk that SQLite
// reports as an I/O error is still a full disk).
class NuvraChatSqliteError : public NuvraChatError
{
public:
    NuvraChatSqliteError(int code, const QString &message, const QString &sql = {}, int systemErrno = 0);
    int code() const { return m_code; }
    const QString &sql() const { return m_sql; }
    // errno of the failing system call; 0 when none is known.
    int systemErrno() const { return m_systemErrno; }

private:
    int m_code;
    QString m_sql;
    int m_systemErrno;
};

// What kept the storage from doing its work, as the user can act on it.
enum class NuvraChatStorageFailure {
    // Anything else, a refused or malformed write among them.
    other,
    // The disk (or the user's quota) is full.
    diskFull,
    // The disk failed to read or write.
    ioError,
    // Another connection, or another process, held the file for longer than
    // the busy timeout.
    busy,
    // The file or its folder could not be opened (permissions, a missing
    // folder).
    cannotOpen,
};

NuvraChatStorageFailure storageFailureOf(const NuvraChatSqliteError &error);
// Of any exception: a NuvraChatSqliteError's kind, else other.
NuvraChatStorageFailure storageFailureOf(const std::exception_ptr &error);

// One prepared statement; finalised with its owner.
class NuvraChatSqliteStatement
{
public:
    // failures counts the runs of the statement that end in an error;
    // lastSystemErrno receives the system's error of each such run.
    NuvraChatSqliteStatement(sqlite3 *db, sqlite3_stmt *statement, QString sql, quint64 *failures,
                             int *lastSystemErrno);
    ~NuvraChatSqliteStatement();
    NuvraChatSqliteStatement(const NuvraChatSqliteStatement &) = delete;
    NuvraChatSqliteStatement &operator=(const NuvraChatSqliteStatement &) = delete;

    const QString &sql() const { return m_sql; }
    // Resets the statement and binds the values to ?1..?n.
    void bind(const std::vector<SqlValue> &values);
    // Binds the values of named columns, in their order.
    void bind(const std::vector<std::pair<QString, SqlValue>> &values);
    // Binds the rows' values one row after another, as a statement of
    // several VALUES rows numbers its variables.
    void bindRows(std::span<const std::vector<std::pair<QString, SqlValue>>> rows);
    // True while a row is available.
    bool step();
    // Runs to the end, ignoring rows.
    void run();
    std::vector<QueryRow> readAll();
    void reset();

private:
    void checkCount(std::size_t given);
    void prepareBinding(std::size_t count);
    void bindOne(int index, const SqlValue &value);
    SqlValue column(int index) const;
    std::shared_ptr<const QueryRow::Columns> columns();

    sqlite3 *m_db;
    sqlite3_stmt *m_statement;
    QString m_sql;
    quint64 *m_failures;
    int *m_lastSystemErrno;
    std::shared_ptr<const QueryRow::Columns> m_columns;
    // The UTF-8 of the bound texts, by variable: SQLite reads them in place
    // until the statement is bound again or finalised. Each is encoded into
    // the buffer its variable had before, so a loop allocates none.
    std::vector<QByteArray> m_texts;
    // Stateless: a text that ends in half a pair is an error of its own,
    // never a state carried into the next text.
    QStringEncoder m_utf8{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
};

// The one connection to a database file. Not thread-safe: it lives on the
// database thread.
class NuvraChatSqliteConnection
{
public:
    // Opens for reading and writing, creating the file when missing; vfs may
    // name a registered VFS (empty: the default).
    static std::unique_ptr<NuvraChatSqliteConnection> open(const QString &path, const QByteArray &vfs = {});
    ~NuvraChatSqliteConnection();
    NuvraChatSqliteConnection(const NuvraChatSqliteConnection &) = delete;
    NuvraChatSqliteConnection &operator=(const NuvraChatSqliteConnection &) = delete;

    sqlite3 *handle() const { return m_db; }

    // Runs SQL text without variables (it may hold several statements).
    void executeScript(const QString &sql);
    // A prepared statement kept in a small cache, so that the statements of
    // a loop are compiled once.
    NuvraChatSqliteStatement &prepare(const QString &sql);
    qint64 changes() const;
    qint64 lastInsertRowid() const;
    bool inAutocommit() const;
    // Statements (scripts included) that have ended in an error so far.
    // Inside a transaction SQLite undoes such a statement's changes and
    // keeps the transaction open.
    quint64 failedStatements() const { return m_failedStatements; }
    // The system's error of the last statement that failed (0: none known).
    int lastSystemErrno() const { return m_lastSystemErrno; }

private:
    explicit NuvraChatSqliteConnection(sqlite3 *db);

    sqlite3 *m_db;
    quint64 m_failedStatements = 0;
    int m_lastSystemErrno = 0;
    // Most recently used first; the cache never holds a statement that is in
    // use by a caller beyond one call.
    std::list<std::unique_ptr<NuvraChatSqliteStatement>> m_cache;
    QHash<QString, std::list<std::unique_ptr<NuvraChatSqliteStatement>>::iterator> m_cacheIndex;
};

// Throws the error of the connection's last call when code is not OK.
void checkSqlite(sqlite3 *db, int code, const QString &sql = {});

} // namespace nuvra_chat
