#pragma once

// What the crash-torture test and its worker processes share: the cache's
// key and connection settings, the tables the workload writes, the log of
// acknowledged commits, and the checks a snapshot of the cache must pass.
//
// Every transaction a writer runs inserts one row into commits (its id and
// how many payload rows it keeps) and that many rows into payload. Rows a
// transaction writes and then rolls back (the whole transaction, or a
// savepoint inside it) are marked doomed, so that finding one shows a
// rollback that did not hold. To keep the file small, a transaction may drop
// the payload of the oldest commit still holding some, and notes its own id
// in that commit's dropped_by: a commit then holds all its rows or, once
// dropped, none.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace nuvra_chat
{
class NuvraChatSqliteConnection;
}

namespace nuvra_chat::torture
{

// The passphrase stretching is not under test: every process of a run uses
// this iteration count, which keeps a connection's opening cheap.
inline constexpr int kKdfIterations = 2;
// Commits that keep their payload; older ones are dropped.
inline constexpr int kLiveCommits = 30;

// The cache's key, a passphrase of the form the app derives from its master
// key.
QString torturePassphrase();

// Registers the cipher with the test iteration count. Before any key is set.
void prepareCipherForTorture();

// The settings of a worker's connection, after the cache's own: a page
// cache of a few pages, so that a transaction of more pages spills them
// into the log before it commits.
void configureTortureConnection(NuvraChatSqliteConnection &connection, int cachePages);

// Creates the cache in write-ahead-log mode with the workload's tables.
void createTortureCache(const QString &path);

// A commit id says which worker start wrote it: the start's number (unique
// in a run), the thread and the transaction's sequence number.
std::int64_t commitId(int start, int thread, int sequence);
QString describeCommitId(std::int64_t id);

// One line of an acknowledgement log: a commit id, what its transaction did
// besides its inserts ("s": a savepoint rolled back inside it, "-": nothing)
// and when (the monotonic clock, which all processes share).
struct Acknowledgement {
    std::int64_t id = 0;
    QByteArray flags;
    qint64 micros = 0;
};

// Appends "<id> <flags> <micros>" and syncs the log to the disk; true on
// success.
bool appendAcknowledgement(int fd, std::int64_t id, const QByteArray &flags);
// The complete lines of a log from byte offset on; offset moves past them
// (a line cut short by a kill is left for later and never completed).
std::vector<Acknowledgement> readAcknowledgements(const QString &path, qint64 &offset);

// What is wrong with the connection's snapshot: rows of rolled-back work,
// commits holding part of their rows. Empty when sound.
QStringList findBrokenCommits(NuvraChatSqliteConnection &connection);
// The acknowledged commits the snapshot lacks.
std::vector<Acknowledgement> findMissingCommits(NuvraChatSqliteConnection &connection,
                                                const std::vector<Acknowledgement> &acknowledged);
// The first missing commits in the order they were acknowledged, each with
// the savepoint rollback its transaction had, if any, and how long before
// the last acknowledgement it came.
QString describeMissingCommits(std::vector<Acknowledgement> missing, const std::vector<Acknowledgement> &acknowledged);

} // namespace nuvra_chat::torture
