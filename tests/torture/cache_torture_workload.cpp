/*
 * Keeps in one place what separate processes must do identically to share one encrypted cache:
 * open it, number their commits, log them and judge the result. The cipher set-up comes first in a
 * process, then the tables are created once, and after that connections can be configured. An
 * acknowledgement proves something only if it is appended after its commit succeeded. The reading
 * side collects log lines by byte offset, looks each id up in the cache and turns the gaps into
 * text. Processes share nothing in memory, just the cache and the log files.
 */
#include "cache_torture_workload.h"

#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_cache_key.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/sqlite/nuvra_chat_sqlite.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace nuvra_chat::torture
{

namespace
{

// Room for sequences 0 to 4194303 and threads 0 to 3. commitId does not mask its arguments, so a
// larger value would run into the neighbouring field and two transactions could get the same id.
constexpr int kSequenceBits = 22;
constexpr int kThreadBits = 2;

// The query must name its count column n; a result without rows counts as 0.
qint64 countOf(NuvraChatSqliteConnection &connection, const QString &sql)
{
    const auto rows = connection.prepare(sql).readAll();
    return rows.empty() ? 0 : rows.front().readInt(QStringLiteral("n"));
}

} // namespace

QString torturePassphrase()
{
    // A fixed master key lets each process derive the same passphrase without being handed one.
    return nuvraChatPassphraseForMasterKey(QByteArray(32, '\x5a'));
}

void prepareCipherForTorture()
{
    cacheCipherVfs();
    nuvraChatCipherSetKdfIterationsForTesting(kKdfIterations);
}

void configureTortureConnection(NuvraChatSqliteConnection &connection, int cachePages)
{
    // The key has to be set before any statement that reads the file.
    detail::configureEncryptedSqlite(connection, torturePassphrase());
    configureNuvraChatCacheConnection(connection);
    // A positive cache_size counts pages, a negative one kibibytes. It lasts only as long as the
    // connection, so each new one needs it again.
    connection.executeScript(QStringLiteral("PRAGMA cache_size = %1").arg(cachePages));
}

void createTortureCache(const QString &path)
{
    auto connection = openCipherSqlite(path);
    detail::configureEncryptedSqlite(*connection, torturePassphrase());
    configureNuvraChatCacheConnection(*connection);
    // Plain CREATE statements fail if the tables exist, so this runs once per cache file. An
    // insert that leaves out serial gets the next higher one, which gives the order of commits
    // that ids, grouped by worker start, do not. The partial index covers just the commits not yet
    // dropped.
    connection->executeScript(QStringLiteral(
        "CREATE TABLE commits(serial INTEGER PRIMARY KEY, id INTEGER NOT NULL UNIQUE, kept_rows INTEGER NOT NULL, "
        "  doomed INTEGER NOT NULL, dropped_by INTEGER);"
        "CREATE INDEX commits_live ON commits(serial) WHERE dropped_by IS NULL;"
        "CREATE TABLE payload(id INTEGER PRIMARY KEY, commit_id INTEGER NOT NULL, doomed INTEGER NOT NULL, "
        "  body TEXT NOT NULL);"
        "CREATE INDEX payload_by_commit ON payload(commit_id);"));
}

std::int64_t commitId(int start, int thread, int sequence)
{
    // Widened before shifting, since an int would overflow from start 128 on. Start 3, thread 1,
    // sequence 5 give 50331648 + 4194304 + 5 = 54525957.
    return (std::int64_t(start) << (kSequenceBits + kThreadBits)) | (std::int64_t(thread) << kSequenceBits) |
           std::int64_t(sequence);
}

QString describeCommitId(std::int64_t id)
{
    // Undoes commitId: 54525957 >> 24 is 3, (54525957 >> 22) & 3 is 1, and the low 22 bits are 5.
    return QStringLiteral("commit %1 (worker start %2, thread %3, transaction %4)")
        .arg(id)
        .arg(id >> (kSequenceBits + kThreadBits))
        .arg((id >> kSequenceBits) & ((1 << kThreadBits) - 1))
        .arg(id & ((1 << kSequenceBits) - 1));
}

bool appendAcknowledgement(int fd, std::int64_t id, const QByteArray &flags)
{
    // One write per line: a kill cannot cut it, and the two threads of a
    // writer never interleave within a line.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 micros = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    // The flags must hold no space or newline, because the reader splits on both and skips a line
    // that has not exactly three fields.
    const QByteArray line = QByteArray::number(qint64(id)) + ' ' + (flags.isEmpty() ? "-" : flags) + ' ' +
                            QByteArray::number(micros) + '\n';
    ssize_t written = 0;
    do {
        written = ::write(fd, line.constData(), std::size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    // A short write, as on a disk filling up, counts as failure. False does not prove the log
    // unchanged: the line may be there with only its sync failed.
    return written == line.size() && ::fsync(fd) == 0;
}

std::vector<Acknowledgement> readAcknowledgements(const QString &path, qint64 &offset)
{
    std::vector<Acknowledgement> found;
    QFile file(path);
    // A log that cannot be opened yet gives an empty result and leaves the offset alone, so a
    // later call starts at the same place.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return found;
    const QByteArray bytes = file.readAll();
    // Without a newline lastIndexOf gives -1, so complete is 0 and the offset stays. With "7 -
    // 10\n8 s" it is 7: the first line is taken and the next call starts at the 8.
    const qsizetype complete = bytes.lastIndexOf('\n') + 1;
    // The empty piece after the last newline has one field and drops out at the size test.
    for (const QByteArray &line : bytes.left(complete).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3)
            found.push_back({fields[0].toLongLong(), fields[1], fields[2].toLongLong()});
    }
    offset += complete;
    return found;
}

QStringList findBrokenCommits(NuvraChatSqliteConnection &connection)
{
    QStringList problems;
    if (const qint64 n = countOf(connection, QStringLiteral("SELECT count(*) AS n FROM commits WHERE doomed != 0")))
        problems << QStringLiteral("%1 commits of transactions that rolled back are present").arg(n);
    if (const qint64 n = countOf(connection, QStringLiteral("SELECT count(*) AS n FROM payload WHERE doomed != 0")))
        problems
            << QStringLiteral("%1 rows written by rolled-back work (a transaction or a savepoint) are present").arg(n);
    // The WHERE clause uses the alias present, which SQLite allows. A live commit with kept_rows 5
    // and 3 rows found reads "holds 3 rows, not 5"; a dropped one with 2 left reads "holds 2 rows,
    // not 0". At most ten are listed, so the list is no total.
    const auto partial =
        connection
            .prepare(QStringLiteral("SELECT c.id AS id, c.kept_rows AS kept, c.dropped_by IS NOT NULL AS dropped, "
                                    "  (SELECT count(*) FROM payload p WHERE p.commit_id = c.id) AS present "
                                    "FROM commits c "
                                    "WHERE present != CASE WHEN c.dropped_by IS NULL THEN c.kept_rows ELSE 0 END "
                                    "LIMIT 10"))
            .readAll();
    for (const auto &row : partial)
        problems << QStringLiteral("%1 holds %2 rows, not %3")
                        .arg(describeCommitId(row.readInt(QStringLiteral("id"))))
                        .arg(row.readInt(QStringLiteral("present")))
                        .arg(row.readInt(QStringLiteral("dropped")) ? 0 : row.readInt(QStringLiteral("kept")));
    // Through the index of payload by commit, not the rows themselves.
    if (const qint64 n = countOf(connection, QStringLiteral("SELECT count(*) AS n FROM (SELECT DISTINCT commit_id "
                                                            "FROM payload) p WHERE NOT EXISTS "
                                                            "(SELECT 1 FROM commits c WHERE c.id = p.commit_id)")))
        problems << QStringLiteral("rows of %1 commits that are not present").arg(n);
    // A commit sets dropped_by in the same transaction that inserts its own row, so a mark without
    // that row means only part of a transaction survived.
    if (const qint64 n = countOf(connection, QStringLiteral("SELECT count(*) AS n FROM commits c "
                                                            "WHERE dropped_by IS NOT NULL AND NOT EXISTS "
                                                            "(SELECT 1 FROM commits d WHERE d.id = c.dropped_by)")))
        problems << QStringLiteral("%1 commits dropped by a commit that is not present").arg(n);
    return problems;
}

// On a live cache the acknowledgements must be read before the connection's snapshot begins;
// otherwise a commit made in between would be reported as missing.
std::vector<Acknowledgement> findMissingCommits(NuvraChatSqliteConnection &connection,
                                                const std::vector<Acknowledgement> &acknowledged)
{
    std::vector<Acknowledgement> missing;
    // Prepared once and bound anew for each id; the UNIQUE constraint supplies the index for the
    // lookup.
    auto &lookup = connection.prepare(QStringLiteral("SELECT 1 FROM commits WHERE id = ?1"));
    for (const auto &ack : acknowledged) {
        lookup.bind(std::vector<SqlValue>{SqlValue(qint64(ack.id))});
        if (lookup.readAll().empty())
            missing.push_back(ack);
    }
    return missing;
}

// Needs a non-empty acknowledged list, since the latest entry is dereferenced unchecked. That
// holds when missing is non-empty and was drawn from the same list. The list of missing commits is
// taken by value because it gets sorted here.
QString describeMissingCommits(std::vector<Acknowledgement> missing, const std::vector<Acknowledgement> &acknowledged)
{
    const auto byTime = [](const Acknowledgement &a, const Acknowledgement &b) { return a.micros < b.micros; };
    std::sort(missing.begin(), missing.end(), byTime);
    const qint64 last = std::max_element(acknowledged.begin(), acknowledged.end(), byTime)->micros;
    QStringList named;
    // Names up to four, earliest first. With the last acknowledgement at 5000000 and a missing one
    // at 4987100, the gap of 12900 microseconds is printed as 12 ms.
    for (std::size_t i = 0; i < missing.size() && i < 4; ++i)
        named << QStringLiteral("%1%2, acknowledged %3 ms before the last one")
                     .arg(describeCommitId(missing[i].id))
                     .arg(missing[i].flags.contains('s') ? QStringLiteral(" with a savepoint rolled back") : QString())
                     .arg((last - missing[i].micros) / 1000);
    return QStringLiteral("%1 of %2 acknowledged commits are missing, the first: %3")
        .arg(missing.size())
        .arg(acknowledged.size())
        .arg(named.join(QStringLiteral("; ")));
}

} // namespace nuvra_chat::torture
