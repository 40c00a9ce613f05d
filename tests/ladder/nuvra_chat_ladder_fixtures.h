#pragma once

#include "database/sqlite/nuvra_chat_db_session.h"
#include "database/sqlite/nuvra_chat_sqlite.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>
#include <vector>

namespace nuvra_chat::ladder_testing
{

// Direct access to a cache file, without the schema steps that an opening
// through the cache database runs.
class RawCache
{
public:
    explicit RawCache(const QString &path);
    ~RawCache();

    NuvraChatDbSession &session() { return *m_session; }
    void exec(const QString &sql, const std::vector<SqlValue> &values = {});
    std::vector<QueryRow> select(const QString &sql, const std::vector<SqlValue> &values = {});
    qint64 userVersion() { return m_session->userVersion(); }
    // The first column of every row, as text ("NULL" for NULL).
    QStringList column(const QString &sql, const std::vector<SqlValue> &values = {});

    // Every table's columns (by name: type, NOT NULL, default, key), CHECK
    // constraints and indexes (with their columns and order), tables by
    // name. Column order is left out: a column added later sits at the end.
    QStringList schema();
    // Every row of every table, tables by name and rows in rowid order.
    QStringList data();

private:
    std::unique_ptr<NuvraChatSqliteConnection> m_connection;
    std::unique_ptr<NuvraChatDbSession> m_session;
};

// A file made by the create step of the current build, made once per run.
QString currentSchemaFile();

// Writes a cache file as a build of the given version (1 to 41) left it: the
// current schema without the tables, columns and indexes that later versions
// added, with the older forms that later versions rebuilt, and with the
// legacy routine table of the versions that had it. Every table a version
// had keeps the seed rows of the create step.
void writeLegacyCache(const QString &path, qint64 version);

// The text form of a stored value ("NULL" for NULL).
QString valueText(const SqlValue &value);

} // namespace nuvra_chat::ladder_testing
