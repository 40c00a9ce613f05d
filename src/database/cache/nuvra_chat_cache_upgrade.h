#pragma once

#include "database/sqlite/nuvra_chat_sql_value.h"

#include <QString>
#include <QtGlobal>

#include <vector>

namespace nuvra_chat
{

class ColumnBase;
class NuvraChatDbSession;
class NuvraChatLocalDb;
class TableBase;

namespace detail
{

// Whether the table has a column of exactly that name (case-sensitive);
// false for a table that does not exist.
bool tableHasColumn(NuvraChatDbSession &session, const QString &table, const QString &column);

// Adds the column, with its full definition, unless the table already has
// it: a table that an earlier step created whole already holds the columns
// that later steps would add.
void addColumnIfMissing(NuvraChatDbSession &session, const TableBase &table, const ColumnBase &column);

// Runs one statement of the ladder or its repairs (UTF-8 text), with
// variables bound in order.
void runStatement(NuvraChatDbSession &session, const char *statement, const std::vector<SqlValue> &variables = {});

// Brings a cache file of an older schema version to `to` in place, keeping
// the user's data, and writes the new version. The whole upgrade and the
// version write are one transaction: a failure or a crash leaves the file
// as it was, at its old version, and the next opening upgrades it again
// from there.
void runCacheUpgrade(NuvraChatDbSession &session, const NuvraChatLocalDb &db, qint64 from, qint64 to);

} // namespace detail

} // namespace nuvra_chat
