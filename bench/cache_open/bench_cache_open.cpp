// Time of opening the cache the way the application does, with the real
// key stretching: a first start (new file), a later start (existing file)
// and a start that converts a plaintext cache. "open" is the awaited
// openNuvraChatCacheDb(); "first statement" is the first query after it,
// which is when the server opens the file (key stretching, schema).

#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "support/nuvra_chat_bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

// One start's two waits in milliseconds, kept apart so that main can take the median of each on
// its own.
struct Timing {
    double openMs = 0;
    double firstStatementMs = 0;
};

// Opens whatever cache XDG_DATA_HOME points to at the time of the call and leaves the file in
// place, so a second call under the same folder measures a later start.
Timing timedOpen()
{
    QElapsedTimer timer;
    timer.start();
    auto db = runToEnd(openNuvraChatCacheDb());
    const double open = double(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    // Counting sqlite_master makes SQLite read the schema from the file, and it works whatever
    // tables exist.
    runToEnd(db->customSelect(QStringLiteral("SELECT count(*) FROM sqlite_master")));
    const double first = double(timer.nsecsElapsed()) / 1e6;
    // Both times are taken by now, so closing is not counted, and the next open starts without
    // this connection.
    db->close();
    return {open, first};
}

// The location is looked up on each call, so it follows the XDG_DATA_HOME that main changes
// between starts. A plaintext file is converted only if this is the path the application opens.
QString cacheFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/nuvra_chat_cache.sqlite");
}

void writePlaintextCache(int rows)
{
    // The round's folder is new, and SQLite creates a missing file but not a missing directory.
    QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
    auto db = NuvraChatSqliteConnection::open(cacheFile());
    // The script ends with BEGIN, so all the inserts share one transaction until the COMMIT below;
    // otherwise each row would be committed on its own.
    db->executeScript(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); BEGIN"));
    auto &insert = db->prepare(QStringLiteral("INSERT INTO t(body) VALUES (?)"));
    for (int i = 0; i < rows; ++i) {
        insert.bind(std::vector<SqlValue>{SqlValue(QStringLiteral("a message body of some length, row %1").arg(i))});
        insert.run();
    }
    db->executeScript(QStringLiteral("COMMIT"));
}

// Sorts its own copy, so the caller's order stays. Of 9, 3, 5, 4, 8 it gives 5; an even count
// gives the upper middle value, and an empty vector is not allowed.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto store = std::make_unique<native_secrets::MemoryKeychainBackend>();
    native_secrets::NuvraChatNativeSecretsPlugin plugin(std::move(store));
    // Has to be set before the first open. The handler holds the plugin by reference, so the
    // plugin must outlive every call on the channel.
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/native_secrets"),
        [&plugin](const engine::MethodCall &call, const engine::MethodResult &result) { plugin.handle(call, result); });

    constexpr int rounds = 5;
    constexpr int plaintextRows = 20000;
    std::vector<double> newOpen, newFirst, laterOpen, laterFirst, convertOpen, convertFirst;
    for (int round = 0; round < rounds; ++round) {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("new%1").arg(round))));
        const Timing created = timedOpen();
        newOpen.push_back(created.openMs);
        newFirst.push_back(created.firstStatementMs);
        // Same folder as the call above, whose file makes this the later start; the order of the
        // two calls matters.
        const Timing later = timedOpen();
        laterOpen.push_back(later.openMs);
        laterFirst.push_back(later.firstStatementMs);

        // Another folder, so that the plaintext file does not meet the cache made above.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("plain%1").arg(round))));
        writePlaintextCache(plaintextRows);
        const Timing converted = timedOpen();
        convertOpen.push_back(converted.openMs);
        convertFirst.push_back(converted.firstStatementMs);
    }
    std::printf("cache open, median of %d rounds, default key stretching:\n", rounds);
    // The total is the sum of two medians, not the median of sums: opens of 1, 2, 3 with first
    // statements of 30, 10, 20 give 22, while the per-round sums have the median 23.
    std::printf("  first start (no file):       open %7.1f ms, first statement %7.1f ms, total %7.1f ms\n",
                median(newOpen), median(newFirst), median(newOpen) + median(newFirst));
    std::printf("  later start (encrypted file): open %7.1f ms, first statement %7.1f ms, total %7.1f ms\n",
                median(laterOpen), median(laterFirst), median(laterOpen) + median(laterFirst));
    std::printf("  plaintext start (%d rows): open %7.1f ms, first statement %7.1f ms, total %7.1f ms\n", plaintextRows,
                median(convertOpen), median(convertFirst), median(convertOpen) + median(convertFirst));
    return 0;
}
