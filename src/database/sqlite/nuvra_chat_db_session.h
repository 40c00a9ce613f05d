#pragma once

#include "nuvra_chat_sqlite.h"
#include "nuvra_chat_typed_statements.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <bit>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace nuvra_chat
{

// How an outermost transaction takes its locks. A transaction that writes
// takes the write lock when it begins: one that read first could not wait
// for it (SQLite calls no busy handler once a read has begun), and fails at
// once while another process writes or has just written. Only a
// transaction that never writes may begin deferred, and then reads one
// snapshot without keeping other writers out.
enum class NuvraChatTransactionBegin { immediate, deferred };

// The database thread's view of the connection: statements, typed
// operations, transactions and the table-change reports of its writes.
// Every call runs synchronously; only the database thread holds a session.
class NuvraChatDbSession
{
public:
    explicit NuvraChatDbSession(NuvraChatSqliteConnection &connection);
    NuvraChatDbSession(const NuvraChatDbSession &) = delete;
    NuvraChatDbSession &operator=(const NuvraChatDbSession &) = delete;

    NuvraChatSqliteConnection &connection() { return m_connection; }

    // Hand-written SQL with bound variables.
    std::vector<QueryRow> customSelect(const QString &sql, const std::vector<SqlValue> &variables = {});
    void customStatement(const QString &sql, const std::vector<SqlValue> &variables = {});
    // A write that reports the tables it names when it changed rows.
    qint64 customUpdate(const QString &sql, const std::vector<SqlValue> &variables, const QSet<QString> &updates);

    // Reports written tables; inside a transaction they wait for its commit.
    void notifyUpdates(const QSet<QString> &tables);
    // The reports of committed writes since the last call.
    QSet<QString> takeCommittedUpdates();

    qint64 userVersion();
    void setUserVersion(qint64 version);
    bool inTransaction() const { return !m_levels.empty(); }

    // Runs fn(*this) in a transaction (a savepoint when nested): committed
    // when fn returns, rolled back with its reports dropped when it throws.
    // It waits up to the busy timeout for another connection's write lock
    // (see NuvraChatTransactionBegin); begin is ignored when nested.
    //
    // SQLite 3.40 can lose commits to a crash when a transaction whose pages
    // spilled into the write-ahead log goes on after part of it was undone
    // (a nested level rolled back, or a failed statement): the log's running
    // checksum is then taken from frames the undo dropped, and recovery
    // stops before the next commit. Such a transaction is never committed:
    // it is rolled back whole and fn runs once more from the start, this time
    // with its pages kept in memory (nothing spills, so the same undo is
    // safe). The outermost fn may therefore run twice; it must leave state
    // outside the database as it found it, or set it afresh on each run.
    //
    // Some failures end the whole transaction inside SQLite (an I/O error, a
    // full disk, RAISE(ROLLBACK) in a trigger), even when a nested level
    // caught them: every later statement of the transaction then throws
    // that failure again instead of being stored on its own, and the
    // transaction fails.
    template <typename F>
    auto transaction(F &&fn, NuvraChatTransactionBegin begin = NuvraChatTransactionBegin::immediate)
        -> std::invoke_result_t<F &, NuvraChatDbSession &>
    {
        if (inTransaction())
            return runLevel(fn);
        for (bool again = false;; again = true) {
            beginOutermost(again, begin);
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F &, NuvraChatDbSession &>>) {
                    fn(*this);
                    if (commitOutermost())
                        return;
                } else {
                    auto result = fn(*this);
                    if (commitOutermost())
                        return result;
                }
            } catch (...) {
                if (!rollbackOutermost())
                    throw;
            }
        }
    }

    // Typed operations of one table.
    template <typename T> std::vector<typename T::Row> get(const SelectStatement<T> &statement)
    {
        const auto rows = run(statement.render());
        std::vector<typename T::Row> out;
        out.reserve(rows.size());
        for (const auto &row : rows)
            out.push_back(statement.table().map(row));
        return out;
    }

    // None when no row matches; more than one row is an error.
    template <typename T> std::optional<typename T::Row> getSingleOrNull(const SelectStatement<T> &statement)
    {
        auto rows = get(statement);
        if (rows.size() > 1)
            throwNotSingle(rows.size());
        if (rows.empty())
            return std::nullopt;
        return std::move(rows.front());
    }

    template <typename T> typename T::Row getSingle(const SelectStatement<T> &statement)
    {
        auto rows = get(statement);
        if (rows.size() != 1)
            throwNotSingle(rows.size());
        return std::move(rows.front());
    }

    // Returns the row id of the inserted row.
    template <typename T>
    qint64 insert(const T &table, const typename T::Companion &row, InsertMode mode = InsertMode::insert)
    {
        const auto values = row.toColumns();
        const quint64 present = row.presentColumns();
        validateInsert(table, row, values, present);
        const QString &sql = cachedSql(table, static_cast<int>(mode), present,
                                       [&] { return detail::renderInsert(table, values, mode).sql; });
        return runInsert(table, sql, values);
    }

    template <typename T> qint64 insertOnConflictUpdate(const T &table, const typename T::Companion &row)
    {
        const auto values = row.toColumns();
        const quint64 present = row.presentColumns();
        validateInsert(table, row, values, present);
        const QString &sql = cachedSql(table, upsertKind, present, [&] {
            const T excluded = table.createAlias(QStringLiteral("excluded"));
            return detail::renderUpsert(table, excluded, values).sql;
        });
        return runInsert(table, sql, values);
    }

    // The rows upserted in order, exactly as insertOnConflictUpdate would one
    // by one: a later row with the same key updates the earlier one, each
    // row is checked as it comes, and a row that fails (its check or its
    // statement) throws with the rows before it written. Consecutive rows
    // with the same present columns share statements of up to
    // upsertRowsPerStatement rows: each statement SQLite steps opens and
    // closes a cursor on the table and on each of its indexes, a cost that
    // one row per statement pays in full.
    template <typename T> void insertAllOnConflictUpdate(const T &table, std::span<const typename T::Companion> rows)
    {
        UpsertRun run;
        const UpsertSql sqlOf = [this, &table](std::size_t rowCount, quint64 present,
                                               const ColumnValues &values) -> const QString & {
            return cachedSql(table, upsertKind + upsertRowsKind(rowCount), present, [&] {
                const T excluded = table.createAlias(QStringLiteral("excluded"));
                return detail::renderUpsert(table, excluded, values, rowCount).sql;
            });
        };
        for (const auto &row : rows) {
            auto values = row.toColumns();
            const quint64 present = row.presentColumns();
            if (!run.rows.empty() && present != run.present)
                runUpserts(table, run, sqlOf);
            try {
                validateInsert(table, row, values, present);
            } catch (...) {
                // The rows before it are written, as separate upserts were.
                runUpserts(table, run, sqlOf);
                throw;
            }
            run.present = present;
            run.rows.push_back(std::move(values));
        }
        runUpserts(table, run, sqlOf);
    }
    // Measured on bench_typed_layer's message rows (callgrind, instructions
    // a row): 16 rows a statement saved 15 % of one a statement, 32 rows
    // 16 %, 64 rows little more.
    static constexpr std::size_t upsertRowsPerStatement = 32;

    // Writes the present columns on every matching row; returns the count.
    template <typename T> qint64 write(const UpdateStatement<T> &statement, const typename T::Companion &row)
    {
        const auto values = row.toColumns();
        validate(statement.table(), row, values, false);
        if (values.empty())
            return 0;
        return runWrite(statement.table(), statement.render(values));
    }

    template <typename T> qint64 go(const DeleteStatement<T> &statement)
    {
        return runWrite(statement.table(), statement.render());
    }

    std::vector<QueryRow> run(const RenderedSql &statement);

private:
    template <typename T>
    static void validate(const T &table, const typename T::Companion &row, const ColumnValues &values, bool isInserting)
    {
        // The table's validateIntegrity, on the values at hand.
        const auto result = table.validateValues(values, isInserting);
        if (!result.isValid())
            throw NuvraChatInvalidDataError(result.message(row.toString()));
    }
    // An insert with every required column present (nearly all) passes
    // without a look at the names.
    template <typename T>
    static void validateInsert(const T &table, const typename T::Companion &row, const ColumnValues &values,
                               quint64 present)
    {
        if ((table.requiredMask() & ~present) != 0)
            validate(table, row, values, true);
    }
    [[noreturn]] static void throwNotSingle(std::size_t count);

    // The inserts of one table differ only by mode and by which columns are
    // present; each shape is rendered once.
    static constexpr int upsertKind = 100;
    template <typename Render>
    const QString &cachedSql(const TableBase &table, int kind, quint64 present, Render render)
    {
        const std::pair<QString, quint64> key(table.actualTableName(), (quint64(kind) << 56) | present);
        auto found = m_sqlCache.constFind(key);
        if (found == m_sqlCache.constEnd())
            found = m_sqlCache.insert(key, render());
        return found.value();
    }

    qint64 runInsert(const TableBase &table, const QString &sql, const ColumnValues &values);
    // Binds and steps one statement of rows.size() VALUES rows.
    void runInsertRows(const TableBase &table, const QString &sql, std::span<const ColumnValues> rows);

    // Consecutive rows of one table with the same present columns.
    struct UpsertRun {
        quint64 present = 0;
        std::vector<ColumnValues> rows;
    };
    // The statement for a given count of the run's rows.
    // Its columns are the present ones, named by the values of one row.
    using UpsertSql = std::function<const QString &(std::size_t rowCount, quint64 present, const ColumnValues &)>;
    // Writes the run's rows in statements of upsertRowsPerStatement rows and
    // then of halving sizes for the rest, so that a shape keeps a few
    // statements in the connection's cache, and empties the run.
    void runUpserts(const TableBase &table, UpsertRun &run, const UpsertSql &sqlOf);
    // Statements of 1, 2, 4, ... rows are cached as kinds 0, 1, 2, ... above
    // the single-row upsert's.
    static int upsertRowsKind(std::size_t rowCount) { return static_cast<int>(std::bit_width(rowCount)) - 1; }
    qint64 runWrite(const TableBase &table, const RenderedSql &statement);

    // A nested level: a savepoint.
    template <typename F> auto runLevel(F &fn) -> std::invoke_result_t<F &, NuvraChatDbSession &>
    {
        beginSavepoint();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F &, NuvraChatDbSession &>>) {
                fn(*this);
                releaseSavepoint();
            } else {
                auto result = fn(*this);
                releaseSavepoint();
                return result;
            }
        } catch (...) {
            rollbackSavepoint();
            throw;
        }
    }

    // keepPagesInMemory: the run after an unsound partial undo.
    void beginOutermost(bool keepPagesInMemory, NuvraChatTransactionBegin begin);
    // False when the transaction was rolled back instead, to run again.
    bool commitOutermost();
    // True when fn is to run again.
    bool rollbackOutermost();
    void beginSavepoint();
    void releaseSavepoint();
    void rollbackSavepoint();
    // Throws when SQLite has ended the open transaction by itself.
    void checkTransactionGoesOn();
    // Keeps the failure that SQLite ended the open transaction with.
    void noteEndedBySqlite();
    // Whether the connection has written pages into the log ahead of a
    // commit since the outermost level began.
    bool spilledSinceBegin() const;
    // Ends the outermost level with COMMIT or ROLLBACK and lets pages spill
    // again.
    void endOutermost(const QString &sql);

    NuvraChatSqliteConnection &m_connection;
    // One set of pending reports per open transaction level.
    std::vector<QSet<QString>> m_levels;
    // The outermost level: the connection's spill and failure counts when
    // it began, whether a part of it was undone after a spill, and whether
    // its pages are kept from spilling.
    int m_spillsAtBegin = 0;
    quint64 m_failuresAtBegin = 0;
    bool m_undoneAfterSpill = false;
    bool m_spillingOff = false;
    // The failure with which SQLite rolled the open transaction back by
    // itself; 0 while it goes on.
    int m_endedWith = 0;
    // The system's error beside it (a full disk's ENOSPC), when known.
    int m_endedErrno = 0;
    QSet<QString> m_committed;
    QHash<std::pair<QString, quint64>, QString> m_sqlCache;
};

} // namespace nuvra_chat
