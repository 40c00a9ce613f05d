// The encrypted cache under writer processes and a reader that are killed
// (SIGKILL) at random moments and started again: after every round, once
// all of them are killed, a fresh connection must open the cache, find it
// sound, find no trace of rolled-back work and find every commit a writer
// acknowledged. Once on a disk with room, once on a small one that fills up
// and empties again.
//
// Rounds and kills are fixed in number, with a cap on the time: a loaded
// machine runs fewer rounds, never a longer test. Every run prints its seed;
// NUVRA_CHAT_TORTURE_SEED=<seed> plays the same transactions and kill
// schedule again (how far a worker got when killed depends on the machine).
// A failing round keeps its crash image under torture-failures/ in the build
// folder.

#include "cache_torture_workload.h"

#include "core/nuvra_chat_exceptions.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "support/nuvra_chat_small_disk.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

extern char **environ;

namespace test_cache_torture
{
using namespace nuvra_chat;
using namespace nuvra_chat::torture;
using nuvra_chat::testing::waitUntil;
using nuvra_chat::testing::DiskFiller;
using nuvra_chat::testing::SmallDisk;

// A worker process of the test, ended only by SIGKILL.
class Worker
{
public:
    Worker(const QStringList &arguments, const QString &outputBase)
        : m_output(outputBase + QStringLiteral(".out")), m_errors(outputBase + QStringLiteral(".err"))
    {
        std::vector<QByteArray> texts{QByteArrayLiteral(NUVRA_CHAT_TORTURE_WORKER)};
        for (const QString &argument : arguments)
            texts.push_back(QFile::encodeName(argument));
        std::vector<char *> argv;
        for (QByteArray &text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, QFile::encodeName(m_output).constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, QFile::encodeName(m_errors).constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&m_pid, argv.front(), &files, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }

    ~Worker() { kill(); }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    bool isReady() const { return output().contains("ready\n"); }

    // True once it ended by itself (a fault, or it could not start).
    bool hasEnded()
    {
        if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_pid = 0;
        return m_pid <= 0;
    }

    // Kills it and waits for its end; false when it had ended by itself.
    bool kill()
    {
        if (hasEnded())
            return false;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
        }
        m_pid = 0;
        return true;
    }

    // What a worker that ended by itself said.
    QString endReport() const
    {
        QString report = QString::fromUtf8(readAll(m_errors)).trimmed();
        if (report.isEmpty())
            report = QStringLiteral("no message");
        if (m_pid < 0)
            return QStringLiteral("the worker did not start");
        if (WIFEXITED(m_status))
            return QStringLiteral("exit code %1: %2").arg(WEXITSTATUS(m_status)).arg(report);
        return QStringLiteral("signal %1: %2").arg(WTERMSIG(m_status)).arg(report);
    }

    QByteArray output() const { return readAll(m_output); }

private:
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString m_output;
    QString m_errors;
    pid_t m_pid = -1;
    int m_status = 0;
};

struct Settings {
    int writers = 2;
    int rounds = 6;
    int killsPerRound = 8;
    // No round starts after this.
    std::chrono::seconds timeCap{40};
    bool fullDisk = false;
    // Called between kills, and before the check of a round.
    std::function<void(std::mt19937_64 &)> betweenKills;
    std::function<void()> beforeCheck;
    // Called when no worker has got going when the next one is to be
    // killed: on a full disk none may (a process that is the cache's only
    // user must grow the log's index file to open it), which is no fault.
    std::function<void()> noWorkerReady;
};

// What a run did, printed at its end.
struct Tally {
    int rounds = 0;
    int kills = 0;
    int connections = 0;
    int snapshotsChecked = 0;
    std::map<int, int> refusals;

    void countOutput(const QByteArray &output)
    {
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("refused "))
                ++refusals[line.mid(8).toInt()];
            connections += line == "connection";
            snapshotsChecked += line == "checked";
        }
    }
};

quint64 chooseSeed()
{
    bool given = false;
    const quint64 seed = qEnvironmentVariable("NUVRA_CHAT_TORTURE_SEED").toULongLong(&given);
    return given ? seed : std::random_device()() * 4294967296ULL + std::random_device()();
}

int between(std::mt19937_64 &random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

// The workers run on their own for a while: the kill moments are the
// workload's chance, not a wait for anything.
void letRun(std::mt19937_64 &random)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(between(random, 150, 1200)));
}

quint32 bigEndian32(const QByteArray &bytes, int at)
{
    return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16) |
           (quint32(quint8(bytes[at + 2])) << 8) | quint32(quint8(bytes[at + 3]));
}

// The stored header bytes a reader without the key takes for the page size,
// and where page 1 is in the log: what an unopenable cache needs looked at.
QString describeCacheFiles(const QString &path)
{
    QFile database(path);
    const QByteArray header = database.open(QIODevice::ReadOnly) ? database.read(100) : QByteArray();
    QString text = QStringLiteral("the file has %1 bytes, its stored bytes 16-17 are %2")
                       .arg(database.size())
                       .arg(QString::fromLatin1(header.mid(16, 2).toHex(' ')));
    QFile wal(path + QStringLiteral("-wal"));
    const QByteArray walHeader = wal.open(QIODevice::ReadOnly) ? wal.read(32) : QByteArray();
    if (walHeader.size() < 32)
        return text + QStringLiteral("; no log");
    const qint64 frameSize = qint64(bigEndian32(walHeader, 8)) + 24;
    if (frameSize < 512 + 24)
        return text + QStringLiteral("; the log's header names no page size");
    const qint64 frames = (wal.size() - 32) / frameSize;
    QStringList pageOneFrames;
    for (qint64 frame = 0; frame < frames; ++frame) {
        const QByteArray frameHeader = wal.seek(32 + frame * frameSize) ? wal.read(4) : QByteArray();
        if (frameHeader.size() == 4 && bigEndian32(frameHeader, 0) == 1)
            pageOneFrames << QString::number(frame + 1);
    }
    return text + QStringLiteral("; the log has %1 frames, page 1 in frames [%2]")
                      .arg(frames)
                      .arg(pageOneFrames.join(QLatin1Char(' ')));
}

class CacheTorture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        prepareCipherForTorture();
        m_seed = chooseSeed();
        ASSERT_TRUE(m_folder.isValid());
        std::cout << "cache torture seed " << m_seed << " (NUVRA_CHAT_TORTURE_SEED replays it)" << std::endl;
    }

    QString logPath(int slot) const { return m_folder.filePath(QStringLiteral("acks-%1").arg(slot)); }

    void runRounds(const QString &cacheFolder, const Settings &settings);

    quint64 m_seed = 0;
    QTemporaryDir m_folder;

private:
    std::unique_ptr<Worker> startWorker(const Settings &settings, int slot);
    QStringList checkCache(const Settings &settings);
    void keepCrashImage(int round, const Settings &settings);

    QString m_cache;
    int m_starts = 0;
    Tally m_tally;
};

std::unique_ptr<Worker> CacheTorture::startWorker(const Settings &settings, int slot)
{
    const int start = ++m_starts;
    const bool reader = slot == settings.writers;
    QStringList arguments{reader ? QStringLiteral("reader") : QStringLiteral("writer"), m_cache, logPath(slot),
                          QString::number(start), QString::number(m_seed + quint64(start) * 7919)};
    if (settings.fullDisk)
        arguments << QStringLiteral("--full-disk");
    for (int writer = 0; reader && writer < settings.writers; ++writer)
        arguments << QStringLiteral("--watch") << logPath(writer);
    return std::make_unique<Worker>(arguments, m_folder.filePath(QStringLiteral("start-%1").arg(start)));
}

QStringList CacheTorture::checkCache(const Settings &settings)
{
    std::vector<Acknowledgement> acknowledged;
    for (int slot = 0; slot <= settings.writers; ++slot) {
        qint64 offset = 0;
        const auto acks = readAcknowledgements(logPath(slot), offset);
        acknowledged.insert(acknowledged.end(), acks.begin(), acks.end());
    }
    QStringList problems;
    try {
        auto connection = openCipherSqlite(m_cache);
        // The files stay as the crash left them: the next round starts from
        // them, with the log to recover.
        sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        detail::configureEncryptedSqlite(*connection, torturePassphrase());
        configureNuvraChatCacheConnection(*connection);
        QStringList integrity;
        for (const auto &row : connection->prepare(QStringLiteral("PRAGMA integrity_check")).readAll())
            integrity << row.readString(QStringLiteral("integrity_check")).split(QLatin1Char('\n'));
        if (integrity != QStringList{QStringLiteral("ok")})
            problems << QStringLiteral("integrity_check (%1 lines): ").arg(integrity.size()) +
                            integrity.mid(0, 6).join(QStringLiteral("; "));
        problems << findBrokenCommits(*connection);
        auto missing = findMissingCommits(*connection, acknowledged);
        if (!missing.empty())
            problems << describeMissingCommits(std::move(missing), acknowledged);
    } catch (const std::exception &error) {
        problems << QStringLiteral("a fresh connection cannot read the cache (%1); %2")
                        .arg(userFacingMessage(error), describeCacheFiles(m_cache));
    }
    return problems;
}

void CacheTorture::keepCrashImage(int round, const Settings &settings)
{
    const QString build = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR");
    if (build.isEmpty())
        return;
    const QString kept =
        QDir(build).filePath(QStringLiteral("torture-failures/seed-%1-round-%2").arg(m_seed).arg(round));
    QDir().mkpath(kept);
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::copy(m_cache + suffix, QDir(kept).filePath(QFileInfo(m_cache).fileName() + suffix));
    for (int slot = 0; slot <= settings.writers; ++slot)
        QFile::copy(logPath(slot), QDir(kept).filePath(QFileInfo(logPath(slot)).fileName()));
    std::cout << "crash image kept in " << kept.toStdString() << std::endl;
}

void CacheTorture::runRounds(const QString &cacheFolder, const Settings &settings)
{
    m_cache = QDir(cacheFolder).filePath(QStringLiteral("nuvra_chat_cache.sqlite"));
    createTortureCache(m_cache);
    std::mt19937_64 random(m_seed);
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < settings.rounds; ++round) {
        if (round > 0 && std::chrono::steady_clock::now() - began > settings.timeCap)
            break;
        SCOPED_TRACE(QStringLiteral("seed %1, round %2").arg(m_seed).arg(round).toStdString());
        ++m_tally.rounds;
        QStringList faults;
        std::vector<std::unique_ptr<Worker>> workers;
        for (int slot = 0; slot <= settings.writers; ++slot)
            workers.push_back(startWorker(settings, slot));
        const auto anyEnded = [&] {
            return std::any_of(workers.begin(), workers.end(), [](const auto &worker) { return worker->hasEnded(); });
        };
        const bool allReady = waitUntil([&] {
            return anyEnded() ||
                   std::all_of(workers.begin(), workers.end(), [](const auto &worker) { return worker->isReady(); });
        });
        if (!allReady)
            faults << QStringLiteral("the workers did not get going");
        for (int kills = 0; kills < settings.killsPerRound && faults.isEmpty() && !anyEnded(); ++kills) {
            letRun(random);
            if (settings.betweenKills)
                settings.betweenKills(random);
            std::vector<int> ready;
            const auto someReady = [&] {
                ready.clear();
                for (int slot = 0; slot < int(workers.size()); ++slot) {
                    if (workers[std::size_t(slot)]->isReady())
                        ready.push_back(slot);
                }
                return !ready.empty() || anyEnded();
            };
            if (!someReady() && settings.noWorkerReady)
                settings.noWorkerReady();
            waitUntil(someReady);
            if (ready.empty()) {
                if (!anyEnded())
                    faults << QStringLiteral("no worker got going again after a kill");
                break;
            }
            const auto slot = std::size_t(ready[std::size_t(between(random, 0, int(ready.size()) - 1))]);
            if (!workers[slot]->kill())
                break;
            m_tally.countOutput(workers[slot]->output());
            ++m_tally.kills;
            workers[slot] = startWorker(settings, int(slot));
        }
        if (faults.isEmpty())
            letRun(random);
        for (auto &worker : workers) {
            if (worker->kill())
                ++m_tally.kills;
            else
                faults << worker->endReport();
            m_tally.countOutput(worker->output());
        }
        if (settings.beforeCheck)
            settings.beforeCheck();
        faults << checkCache(settings);
        std::cout << "round " << round << " checked after " << m_tally.kills << " kills in all, "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s"
                  << std::endl;
        if (!faults.isEmpty()) {
            keepCrashImage(round, settings);
            ADD_FAILURE() << faults.join(QStringLiteral("\n")).toStdString();
            break;
        }
    }
    qint64 acknowledged = 0;
    for (int slot = 0; slot <= settings.writers; ++slot) {
        qint64 offset = 0;
        acknowledged += qint64(readAcknowledgements(logPath(slot), offset).size());
    }
    std::cout << "cache torture: " << m_tally.rounds << " rounds, " << m_tally.kills << " kills, " << acknowledged
              << " acknowledged commits, " << m_tally.connections << " connections opened, " << m_tally.snapshotsChecked
              << " snapshots checked live, refusals by SQLite code:";
    for (const auto &[code, count] : m_tally.refusals)
        std::cout << ' ' << code << " x" << count;
    std::cout << std::endl;
    EXPECT_GT(acknowledged, 0);
}

TEST_F(CacheTorture, KilledWritersAndReaderLoseNoAcknowledgedCommit)
{
    runRounds(m_folder.path(), Settings{});
}

TEST_F(CacheTorture, AFullDiskLosesNoAcknowledgedCommit)
{
    SmallDisk disk(m_folder.filePath(QStringLiteral("disk")), 48);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root (" << disk.error().toStdString() << ")";
    DiskFiller filler(QDir(disk.path()).filePath(QStringLiteral("filler")));
    Settings settings;
    settings.rounds = 3;
    settings.killsPerRound = 6;
    settings.timeCap = std::chrono::seconds(15);
    settings.fullDisk = true;
    settings.betweenKills = [&filler](std::mt19937_64 &random) {
        if (filler.isFull())
            filler.release();
        else if (between(random, 0, 2) != 0)
            filler.fill();
    };
    settings.beforeCheck = [&filler] { filler.release(); };
    settings.noWorkerReady = [&filler] { filler.release(); };
    runRounds(disk.path(), settings);
}

} // namespace test_cache_torture
