// A worker of the crash-torture test, killed by the test at any moment.
//
//   cache_torture_worker writer|reader <cache> <ack log> <start> <seed> [--full-disk] [--watch <ack log>]...
//
// Each connection is served the way the app serves its cache: a database
// thread of its own (with the server's checkpoint policy) over a connection
// set up with the cache's key and settings, writing through the session's
// transactions. Only the page cache is small, so that transactions spill.
//
// A writer runs two such threads. Each writes transactions of 1 to 500
// pages; some roll back after their inserts, some roll a savepoint back
// midway and commit the rest. After a COMMIT returns it appends the commit
// id to its acknowledgement log and syncs it. A reader opens a fresh
// connection for most of its rounds and checks that every commit the watched
// logs acknowledged before the round is present and whole in its snapshot;
// now and then it commits a little itself (as the background routine pass
// does), so its server checkpoints too.
//
// Output: "ready" on stdout after its first commit (a writer) or check (a
// reader); "connection" for each connection, "checked" for each snapshot
// checked, and "refused <SQLite code>" for each piece of work refused. A
// fault of the storage (a failure other than a cache busy beyond the busy
// timeout, or on a full disk a full-disk or I/O error, or a broken
// snapshot, or a write refused as busy before the timeout ran out: a write
// waits for the lock) is one line "FAULT ..." on
// stderr and exit code 3. --full-disk: the cache is on a file system that
// fills up.

#include "cache_torture_workload.h"

#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/sqlite/nuvra_chat_db_server.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QFile>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

namespace torture_worker
{
using namespace nuvra_chat;
using namespace nuvra_chat::torture;

struct Arguments {
    QString role;
    QString cache;
    QString ackLog;
    int start = 0;
    quint64 seed = 0;
    bool fullDisk = false;
    QStringList watched;
};

// Thrown to roll work back on purpose.
struct Doomed {
};

[[noreturn]] void fault(const QString &what)
{
    const QByteArray line = "FAULT " + what.toUtf8() + '\n';
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, line.constData(), std::size_t(line.size()));
    // No destructors: the other thread still works on the cache.
    std::_Exit(3);
}

void sayReady()
{
    static std::once_flag said;
    std::call_once(said, [] { [[maybe_unused]] const auto ignored = ::write(STDOUT_FILENO, "ready\n", 6); });
}

bool chance(std::mt19937_64 &random, double probability)
{
    return std::bernoulli_distribution(probability)(random);
}

int between(std::mt19937_64 &random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

// The busy timeout of every connection to the cache.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Refused work is not acknowledged and is simply not there afterwards: a
// cache busy for longer than the busy timeout (work that ended sooner must
// have waited for the lock, not failed at once), and on a full disk the
// failures a write meets there.
bool isRefusal(int code, bool fullDisk, std::chrono::steady_clock::duration took = kBusyTimeout)
{
    switch (code & 0xff) {
    case SQLITE_BUSY:
        return took >= kBusyTimeout;
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return true;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        return fullDisk;
    default:
        return false;
    }
}

// Lines the test counts.
void say(const QByteArray &line)
{
    [[maybe_unused]] const auto ignored = ::write(STDOUT_FILENO, line.constData(), std::size_t(line.size()));
}

void sayRefused(int code)
{
    say("refused " + QByteArray::number(code) + '\n');
}

enum class Outcome { done, rolledBack, refused };

// What became of work that took `took` on the database thread.
struct Ran {
    std::exception_ptr error;
    std::chrono::steady_clock::duration took{};
};

Outcome outcomeOf(const Ran &ran, bool fullDisk, const QString &doing)
{
    if (!ran.error)
        return Outcome::done;
    try {
        std::rethrow_exception(ran.error);
    } catch (const Doomed &) {
        return Outcome::rolledBack;
    } catch (const NuvraChatSqliteError &failure) {
        if (isRefusal(failure.code(), fullDisk, ran.took)) {
            sayRefused(failure.code());
            return Outcome::refused;
        }
        fault(QStringLiteral("%1: %2 (SQLite code %3)").arg(doing, failure.message()).arg(failure.code()));
    } catch (const std::exception &failure) {
        fault(doing + QStringLiteral(": ") + QString::fromUtf8(failure.what()));
    }
}

// One connection to the cache and the database thread that serves it.
class ServedConnection
{
public:
    ServedConnection(const QString &path, int cachePages)
    {
        NuvraChatDbServer::Options options;
        options.path = path;
        options.vfs = cacheCipherVfs();
        options.setup = [cachePages](NuvraChatSqliteConnection &connection) {
            configureTortureConnection(connection, cachePages);
        };
        m_server = NuvraChatDbServer::start(std::move(options));
    }

    // Runs work as one job on the database thread; returns its failure and
    // how long it took there.
    Ran run(std::function<void(NuvraChatDbSession &)> work)
    {
        auto outcome = std::make_shared<std::promise<Ran>>();
        auto result = outcome->get_future();
        auto started = std::make_shared<std::chrono::steady_clock::time_point>();
        NuvraChatDbServer::Job job;
        // Called only once the connection is open (the result hands the
        // flag over to this thread).
        job.run = [work = std::move(work), outcome, started, served = &m_served](NuvraChatDbSession &session) {
            *served = true;
            *started = std::chrono::steady_clock::now();
            work(session);
            outcome->set_value({nullptr, std::chrono::steady_clock::now() - *started});
        };
        job.fail = [outcome, started](std::exception_ptr error) {
            // A failed opening never started the work: it waited for no lock.
            const auto took = *started == std::chrono::steady_clock::time_point{}
                                  ? kBusyTimeout
                                  : std::chrono::steady_clock::now() - *started;
            outcome->set_value({error, took});
        };
        m_server->post(std::move(job));
        return result.get();
    }

    // A server whose opening failed keeps failing: only a new one helps.
    bool hasServed() const { return m_served; }

private:
    std::shared_ptr<NuvraChatDbServer> m_server;
    bool m_served = false;
};

std::unique_ptr<ServedConnection> connect(const Arguments &arguments, std::mt19937_64 &random)
{
    say("connection\n");
    return std::make_unique<ServedConnection>(arguments.cache, between(random, 8, 40));
}

struct Plan {
    std::int64_t id = 0;
    std::vector<int> chunks;
    int bodyChars = 0;
    bool rollsBack = false;
    // The chunk after which a savepoint writes doomedRows and rolls back.
    int savepointAfter = -1;
    int doomedRows = 0;
    bool rewrites = false;

    int keptRows() const { return std::accumulate(chunks.begin(), chunks.end(), 0); }
    QByteArray flags() const { return savepointAfter >= 0 ? "s" : "-"; }
};

// Pages spread evenly over the orders of magnitude from fewest to most.
int pagesBetween(std::mt19937_64 &random, int fewest, int most)
{
    return int(std::exp(std::uniform_real_distribution<double>(std::log(fewest), std::log(most + 1.0))(random)));
}

Plan planTransaction(std::mt19937_64 &random, std::int64_t id)
{
    Plan plan;
    plan.id = id;
    plan.bodyChars = between(random, 200, 3400);
    const int rowsPerPage = std::max(1, 3900 / (plan.bodyChars + 16));
    plan.rollsBack = chance(random, 0.15);
    // 1 to 500 pages, most of them few; work that rolls back always
    // spills past the page cache first.
    int rows = pagesBetween(random, plan.rollsBack ? 50 : 1, 500) * rowsPerPage;
    const int chunks = std::min(rows, between(random, 1, 4));
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const int share = chunk + 1 == chunks ? rows : between(random, 1, rows - (chunks - chunk - 1));
        plan.chunks.push_back(share);
        rows -= share;
    }
    if (chance(random, 0.15)) {
        plan.savepointAfter = between(random, 0, chunks - 1);
        plan.doomedRows = pagesBetween(random, 50, 500) * rowsPerPage;
    }
    plan.rewrites = chance(random, 0.5);
    return plan;
}

void insertRows(NuvraChatDbSession &session, std::int64_t id, int rows, int bodyChars, bool doomed)
{
    session.customStatement(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                       "INSERT INTO payload(commit_id, doomed, body) "
                       "SELECT ?1, ?3, substr(hex(randomblob(?4 / 2 + 1)), 1, ?4) FROM n"),
        {SqlValue(qint64(id)), SqlValue(qint64(rows)), SqlValue(qint64(doomed)), SqlValue(qint64(bodyChars))});
}

// Keeps the file small: the payload of the oldest commits beyond the live
// ones goes, and they note who dropped it.
void dropOldPayload(NuvraChatDbSession &session, std::int64_t id)
{
    const auto live =
        session.customSelect(QStringLiteral("SELECT count(*) AS n FROM commits WHERE dropped_by IS NULL"));
    for (qint64 surplus = live.front().readInt(QStringLiteral("n")) - kLiveCommits, dropped = 0;
         surplus > 0 && dropped < 2; --surplus, ++dropped) {
        const auto oldest = session.customSelect(
            QStringLiteral("SELECT id FROM commits WHERE dropped_by IS NULL ORDER BY serial LIMIT 1"));
        const SqlValue victim(oldest.front().readInt(QStringLiteral("id")));
        session.customStatement(QStringLiteral("DELETE FROM payload WHERE commit_id = ?1"), {victim});
        session.customStatement(QStringLiteral("UPDATE commits SET dropped_by = ?2 WHERE id = ?1"),
                                {victim, SqlValue(qint64(id))});
    }
}

void runTransaction(NuvraChatDbSession &session, const Plan &plan, bool fullDisk)
{
    session.transaction([&](NuvraChatDbSession &outer) {
        outer.customStatement(
            QStringLiteral("INSERT INTO commits(id, kept_rows, doomed) VALUES (?1, ?2, ?3)"),
            {SqlValue(qint64(plan.id)), SqlValue(qint64(plan.keptRows())), SqlValue(qint64(plan.rollsBack))});
        dropOldPayload(outer, plan.id);
        for (int chunk = 0; chunk < int(plan.chunks.size()); ++chunk) {
            insertRows(outer, plan.id, plan.chunks[std::size_t(chunk)], plan.bodyChars, plan.rollsBack);
            if (chunk != plan.savepointAfter)
                continue;
            // A nested level that fails is rolled back alone and the rest
            // of the transaction goes on, as the session promises.
            try {
                outer.transaction([&](NuvraChatDbSession &inner) {
                    insertRows(inner, plan.id, plan.doomedRows, plan.bodyChars, true);
                    if (plan.rewrites)
                        inner.customStatement(QStringLiteral("UPDATE payload SET body = upper(body) "
                                                             "WHERE commit_id = ?1 AND id % 2 = 0"),
                                              {SqlValue(qint64(plan.id))});
                    throw Doomed{};
                });
            } catch (const Doomed &) {
            } catch (const NuvraChatSqliteError &failure) {
                if (!isRefusal(failure.code(), fullDisk, std::chrono::steady_clock::duration::zero()))
                    throw;
                sayRefused(failure.code());
            }
        }
        // Pages spilled early are written again: their frames in the log
        // change in place.
        if (plan.rewrites)
            outer.customStatement(
                QStringLiteral("UPDATE payload SET body = lower(body) WHERE commit_id = ?1 AND id % 3 = 0"),
                {SqlValue(qint64(plan.id))});
        if (plan.rollsBack)
            throw Doomed{};
    });
}

// Pauses between transactions; a fifth of them long enough for the
// server's checkpoint after 100 ms without a commit.
void pause(std::mt19937_64 &random)
{
    const int ms = chance(random, 0.2) ? between(random, 120, 300) : between(random, 0, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class AckLog
{
public:
    explicit AckLog(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            fault(QStringLiteral("cannot open the acknowledgement log %1").arg(path));
    }

    void acknowledge(const Plan &plan)
    {
        if (!appendAcknowledgement(m_fd, plan.id, plan.flags()))
            fault(QStringLiteral("cannot write the acknowledgement log"));
    }

private:
    int m_fd;
};

QString describePlan(const Plan &plan)
{
    return QStringLiteral("%1 (%2 rows in %3 statements%4%5)")
        .arg(describeCommitId(plan.id))
        .arg(plan.keptRows())
        .arg(plan.chunks.size())
        .arg(plan.savepointAfter >= 0 ? QStringLiteral(", a savepoint rolled back") : QString())
        .arg(plan.rollsBack ? QStringLiteral(", rolled back") : QString());
}

[[noreturn]] void writeForEver(const Arguments &arguments, int thread, AckLog &log)
{
    std::mt19937_64 random(arguments.seed * 2 + quint64(thread));
    auto connection = connect(arguments, random);
    for (int sequence = 0;; ++sequence) {
        const Plan plan = planTransaction(random, commitId(arguments.start, thread, sequence));
        const Ran ran = connection->run(
            [&plan, &arguments](NuvraChatDbSession &session) { runTransaction(session, plan, arguments.fullDisk); });
        switch (outcomeOf(ran, arguments.fullDisk, describePlan(plan))) {
        case Outcome::done:
            log.acknowledge(plan);
            sayReady();
            break;
        case Outcome::rolledBack:
            break;
        case Outcome::refused:
            if (!connection->hasServed())
                connection = connect(arguments, random);
            break;
        }
        // New connections meet the others' checkpoints and recoveries.
        if (chance(random, 0.05))
            connection = connect(arguments, random);
        pause(random);
    }
}

[[noreturn]] void readForEver(const Arguments &arguments, AckLog &log)
{
    std::mt19937_64 random(arguments.seed);
    QStringList logs = arguments.watched;
    logs << arguments.ackLog;
    std::vector<qint64> offsets(std::size_t(logs.size()), 0);
    std::vector<Acknowledgement> unchecked;
    std::unique_ptr<ServedConnection> connection;
    bool wrote = false;
    for (int sequence = 0;;) {
        if (!connection || (!wrote && chance(random, 0.75)))
            connection = connect(arguments, random);
        wrote = false;
        // Read before the snapshot begins: all of these committed before it.
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const auto acks = readAcknowledgements(logs[qsizetype(i)], offsets[i]);
            unchecked.insert(unchecked.end(), acks.begin(), acks.end());
        }
        QStringList broken;
        std::vector<Acknowledgement> missing;
        const Ran ran = connection->run([&](NuvraChatDbSession &session) {
            // One snapshot, which only reads: it keeps no writer out.
            session.transaction(
                [&](NuvraChatDbSession &snapshot) {
                    broken = findBrokenCommits(snapshot.connection());
                    missing = findMissingCommits(snapshot.connection(), unchecked);
                },
                NuvraChatTransactionBegin::deferred);
        });
        const Outcome outcome = outcomeOf(ran, arguments.fullDisk, QStringLiteral("reading the cache"));
        if (outcome == Outcome::done) {
            if (!broken.isEmpty())
                fault(QStringLiteral("a snapshot is broken: ") + broken.join(QStringLiteral("; ")));
            if (!missing.empty())
                fault(QStringLiteral("a snapshot misses commits: ") +
                      describeMissingCommits(std::move(missing), unchecked));
            unchecked.clear();
            say("checked\n");
            sayReady();
        } else if (!connection->hasServed()) {
            connection.reset();
        }
        if (connection && chance(random, 0.3)) {
            Plan plan;
            plan.id = commitId(arguments.start, 0, sequence++);
            plan.chunks = {between(random, 1, 3)};
            plan.bodyChars = between(random, 50, 500);
            const Ran written = connection->run([&plan, &arguments](NuvraChatDbSession &session) {
                runTransaction(session, plan, arguments.fullDisk);
            });
            if (outcomeOf(written, arguments.fullDisk, describePlan(plan)) == Outcome::done)
                log.acknowledge(plan);
            wrote = true;
        }
        pause(random);
    }
}

std::optional<Arguments> parse(int argc, char **argv)
{
    if (argc < 6)
        return std::nullopt;
    Arguments arguments;
    arguments.role = QString::fromLocal8Bit(argv[1]);
    arguments.cache = QFile::decodeName(argv[2]);
    arguments.ackLog = QFile::decodeName(argv[3]);
    arguments.start = std::atoi(argv[4]);
    arguments.seed = std::strtoull(argv[5], nullptr, 10);
    for (int i = 6; i < argc; ++i) {
        const QByteArray option(argv[i]);
        if (option == "--full-disk")
            arguments.fullDisk = true;
        else if (option == "--watch" && i + 1 < argc)
            arguments.watched << QFile::decodeName(argv[++i]);
        else
            return std::nullopt;
    }
    if (arguments.role != QLatin1String("writer") && arguments.role != QLatin1String("reader"))
        return std::nullopt;
    return arguments;
}

} // namespace torture_worker

int main(int argc, char **argv)
{
    using namespace torture_worker;
    // Killed with the test, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto arguments = parse(argc, argv);
    if (!arguments)
        return 2;
    prepareCipherForTorture();
    AckLog log(arguments->ackLog);
    if (arguments->role == QLatin1String("reader"))
        readForEver(*arguments, log);
    std::thread second([&] { writeForEver(*arguments, 1, log); });
    writeForEver(*arguments, 0, log);
}
