#include "nuvra_chat_sqlite.h"

#include "database/cipher/nuvra_chat_wal_batching.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nuvra_chat
{

namespace
{

constexpr std::size_t statementCacheSize = 64;
// A bound text up to this size (as UTF-8, at most) is encoded into the
// buffer its variable kept from the row before.
constexpr qsizetype reusedTextBytes = 64 * 1024;

QString sqliteMessage(sqlite3 *db, int code)
{
    const char *text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return QString::fromUtf8(text ? text : "unknown error");
}

// Plain files write their log through the same batching as the cache.
const char *plainFileVfs()
{
    return nuvraChatWalBatchingRegister() == SQLITE_OK ? kNuvraChatWalBatchingVfsName : nullptr;
}

// The system's error of a failed disk access, for the failures whose
// cause it is: a failed write of the log's gathered frames first (SQLite
// reports it as an I/O error and does not ask for a failed commit's cause),
// else what SQLite kept of the last one.
int systemErrnoOf(sqlite3 *db, int code)
{
    const int gathered = nuvraChatTakeWalWriteFailure();
    switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
        if (gathered != 0)
            return gathered;
        return db ? sqlite3_system_errno(db) : 0;
    default:
        return 0;
    }
}

QString withSystemError(const QString &message, int systemErrno)
{
    if (systemErrno == 0)
        return message;
    return QStringLiteral("%1 (system error %2: %3)")
        .arg(message)
        .arg(systemErrno)
        .arg(QString::fromLocal8Bit(std::strerror(systemErrno)));
}

} // namespace

NuvraChatSqliteError::NuvraChatSqliteError(int code, const QString &message, const QString &sql, int systemErrno)
    : NuvraChatError(QStringLiteral("SqliteException(%1): %2%3")
                         .arg(code)
                         .arg(withSystemError(message, systemErrno),
                              sql.isEmpty() ? QString() : QStringLiteral(", while running: ") + sql)),
      m_code(code), m_sql(sql), m_systemErrno(systemErrno)
{
}

NuvraChatStorageFailure storageFailureOf(const NuvraChatSqliteError &error)
{
    if (error.systemErrno() == ENOSPC || error.systemErrno() == EDQUOT)
        return NuvraChatStorageFailure::diskFull;
    switch (error.code() & 0xff) {
    case SQLITE_FULL:
        return NuvraChatStorageFailure::diskFull;
    case SQLITE_IOERR:
        return NuvraChatStorageFailure::ioError;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return NuvraChatStorageFailure::busy;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
        return NuvraChatStorageFailure::cannotOpen;
    default:
        return NuvraChatStorageFailure::other;
    }
}

NuvraChatStorageFailure storageFailureOf(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const NuvraChatSqliteError &failure) {
        return storageFailureOf(failure);
    } catch (...) {
    }
    return NuvraChatStorageFailure::other;
}

void checkSqlite(sqlite3 *db, int code, const QString &sql)
{
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE)
        return;
    const int extended = db ? sqlite3_extended_errcode(db) : code;
    throw NuvraChatSqliteError(extended, sqliteMessage(db, code), sql, systemErrnoOf(db, extended));
}

NuvraChatSqliteStatement::NuvraChatSqliteStatement(sqlite3 *db, sqlite3_stmt *statement, QString sql, quint64 *failures,
                                                   int *lastSystemErrno)
    : m_db(db), m_statement(statement), m_sql(std::move(sql)), m_failures(failures), m_lastSystemErrno(lastSystemErrno)
{
}

NuvraChatSqliteStatement::~NuvraChatSqliteStatement()
{
    sqlite3_finalize(m_statement);
}

void NuvraChatSqliteStatement::reset()
{
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

void NuvraChatSqliteStatement::checkCount(std::size_t given)
{
    const int expected = sqlite3_bind_parameter_count(m_statement);
    if (expected != static_cast<int>(given))
        throw NuvraChatSqliteError(
            SQLITE_RANGE, QStringLiteral("The statement has %1 variables, %2 were given").arg(expected).arg(given),
            m_sql);
}

void NuvraChatSqliteStatement::bindOne(int index, const SqlValue &value)
{
    int rc = SQLITE_OK;
    if (const auto *integer = std::get_if<qint64>(&value)) {
        rc = sqlite3_bind_int64(m_statement, index, *integer);
    } else if (const auto *real = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(m_statement, index, *real);
    } else if (const auto *text = std::get_if<QString>(&value)) {
        // The file keeps UTF-8. A text is converted here and bound in place
        // (it stays in m_texts until the next binding): SQLite would
        // otherwise copy the UTF-16 and convert it again on every step, two
        // allocations per value. The buffer only grows, so a loop allocates
        // none; its size need not be the text's, whose length goes with it.
        QByteArray &utf8 = m_texts[std::size_t(index - 1)];
        const qsizetype most = m_utf8.requiredSpace(text->size());
        if (most > reusedTextBytes) {
            // A long text gets a buffer of its own size, which the next
            // binding lets go.
            utf8 = QByteArray(most, Qt::Uninitialized);
        } else if (utf8.size() < most || utf8.size() > reusedTextBytes) {
            utf8 = QByteArray(std::max(most, qsizetype(64)), Qt::Uninitialized);
        }
        const qsizetype length = m_utf8.appendToBuffer(utf8.data(), *text) - utf8.constData();
        if (!m_utf8.hasError()) {
            rc = sqlite3_bind_text(m_statement, index, utf8.constData(), static_cast<int>(length), SQLITE_STATIC);
        } else {
            // A lone surrogate, which the encoder replaces: SQLite's own
            // conversion keeps it as it is (pairs come out the same either
            // way, so only this case needs it).
            m_utf8.resetState();
            rc = sqlite3_bind_text16(m_statement, index, text->utf16(), static_cast<int>(text->size() * 2),
                                     SQLITE_TRANSIENT);
        }
    } else {
        rc = sqlite3_bind_null(m_statement, index);
    }
    checkSqlite(m_db, rc, m_sql);
}

void NuvraChatSqliteStatement::prepareBinding(std::size_t count)
{
    // Every variable is bound below, so the old values need no clearing.
    sqlite3_reset(m_statement);
    checkCount(count);
    if (m_texts.size() < count)
        m_texts.resize(count);
}

void NuvraChatSqliteStatement::bind(const std::vector<SqlValue> &values)
{
    prepareBinding(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        bindOne(static_cast<int>(i) + 1, values[i]);
}

void NuvraChatSqliteStatement::bind(const std::vector<std::pair<QString, SqlValue>> &values)
{
    prepareBinding(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        bindOne(static_cast<int>(i) + 1, values[i].second);
}

void NuvraChatSqliteStatement::bindRows(std::span<const std::vector<std::pair<QString, SqlValue>>> rows)
{
    std::size_t count = 0;
    for (const auto &row : rows)
        count += row.size();
    prepareBinding(count);
    int index = 1;
    for (const auto &row : rows)
        for (const auto &value : row)
            bindOne(index++, value.second);
}

bool NuvraChatSqliteStatement::step()
{
    // A cause left by a failure that was handled before this statement.
    nuvraChatTakeWalWriteFailure();
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Reset first so the statement does not hold its locks while the error
    // travels to the caller.
    const int extended = sqlite3_extended_errcode(m_db);
    const QString message = sqliteMessage(m_db, rc);
    const int systemErrno = systemErrnoOf(m_db, extended);
    sqlite3_reset(m_statement);
    ++*m_failures;
    *m_lastSystemErrno = systemErrno;
    throw NuvraChatSqliteError(extended, message, m_sql, systemErrno);
}

void NuvraChatSqliteStatement::run()
{
    while (step()) {
    }
    sqlite3_reset(m_statement);
}

std::shared_ptr<const QueryRow::Columns> NuvraChatSqliteStatement::columns()
{
    if (!m_columns) {
        auto columns = std::make_shared<QueryRow::Columns>();
        const int count = sqlite3_column_count(m_statement);
        for (int i = 0; i < count; ++i) {
            const QString name = QString::fromUtf8(sqlite3_column_name(m_statement, i));
            columns->names.push_back(name);
            // The first of two equal names wins, as a lookup by name expects.
            if (!columns->index.contains(name))
                columns->index.insert(name, i);
        }
        m_columns = std::move(columns);
    }
    return m_columns;
}

SqlValue NuvraChatSqliteStatement::column(int index) const
{
    switch (sqlite3_column_type(m_statement, index)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(m_statement, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_statement, index);
    case SQLITE_NULL:
        return SqlValue();
    default: {
        const auto *data = static_cast<const char16_t *>(sqlite3_column_text16(m_statement, index));
        const int bytes = sqlite3_column_bytes16(m_statement, index);
        return QString(reinterpret_cast<const QChar *>(data), bytes / 2);
    }
    }
}

std::vector<QueryRow> NuvraChatSqliteStatement::readAll()
{
    std::vector<QueryRow> rows;
    while (step()) {
        const auto cols = columns();
        std::vector<SqlValue> values;
        values.reserve(cols->names.size());
        for (int i = 0; i < static_cast<int>(cols->names.size()); ++i)
            values.push_back(column(i));
        rows.emplace_back(cols, std::move(values));
    }
    sqlite3_reset(m_statement);
    return rows;
}

NuvraChatSqliteConnection::NuvraChatSqliteConnection(sqlite3 *db) : m_db(db) {}

std::unique_ptr<NuvraChatSqliteConnection> NuvraChatSqliteConnection::open(const QString &path, const QByteArray &vfs)
{
    sqlite3 *db = nullptr;
    const QByteArray file = path.toUtf8();
    const char *vfsName = vfs.isEmpty() ? plainFileVfs() : vfs.constData();
    const int rc = sqlite3_open_v2(file.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfsName);
    if (rc != SQLITE_OK) {
        const QString message = sqliteMessage(db, rc);
        const int extended = db ? sqlite3_extended_errcode(db) : rc;
        const int systemErrno = systemErrnoOf(db, extended);
        sqlite3_close_v2(db);
        throw NuvraChatSqliteError(extended, message, {}, systemErrno);
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<NuvraChatSqliteConnection>(new NuvraChatSqliteConnection(db));
}

NuvraChatSqliteConnection::~NuvraChatSqliteConnection()
{
    m_cacheIndex.clear();
    m_cache.clear();
    sqlite3_close_v2(m_db);
}

void NuvraChatSqliteConnection::executeScript(const QString &sql)
{
    char *error = nullptr;
    const QByteArray text = sql.toUtf8();
    nuvraChatTakeWalWriteFailure();
    const int rc = sqlite3_exec(m_db, text.constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errmsg(m_db));
        sqlite3_free(error);
        ++m_failedStatements;
        const int extended = sqlite3_extended_errcode(m_db);
        m_lastSystemErrno = systemErrnoOf(m_db, extended);
        throw NuvraChatSqliteError(extended, message, sql, m_lastSystemErrno);
    }
}

NuvraChatSqliteStatement &NuvraChatSqliteConnection::prepare(const QString &sql)
{
    // A loop runs one statement again and again, mostly with the very text
    // it ran before (the session keeps its rendered SQL): that is found
    // without hashing the text.
    if (!m_cache.empty()) {
        const QString &latest = m_cache.front()->sql();
        if (latest.size() == sql.size() && (latest.constData() == sql.constData() || latest == sql))
            return *m_cache.front();
    }
    const auto found = m_cacheIndex.find(sql);
    if (found != m_cacheIndex.end()) {
        m_cache.splice(m_cache.begin(), m_cache, found.value());
        return *m_cache.front();
    }
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare16_v3(m_db, sql.utf16(), static_cast<int>(sql.size() * 2), SQLITE_PREPARE_PERSISTENT,
                                        &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        checkSqlite(m_db, rc, sql);
    }
    if (!statement)
        throw NuvraChatSqliteError(SQLITE_MISUSE, QStringLiteral("The SQL text holds no statement"), sql);
    m_cache.push_front(
        std::make_unique<NuvraChatSqliteStatement>(m_db, statement, sql, &m_failedStatements, &m_lastSystemErrno));
    m_cacheIndex.insert(sql, m_cache.begin());
    if (m_cache.size() > statementCacheSize) {
        m_cacheIndex.remove(m_cache.back()->sql());
        m_cache.pop_back();
    }
    return *m_cache.front();
}

qint64 NuvraChatSqliteConnection::changes() const
{
    return sqlite3_changes64(m_db);
}

qint64 NuvraChatSqliteConnection::lastInsertRowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

bool NuvraChatSqliteConnection::inAutocommit() const
{
    return sqlite3_get_autocommit(m_db) != 0;
}

} // namespace nuvra_chat
