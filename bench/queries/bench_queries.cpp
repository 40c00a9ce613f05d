// A cache of 200,000 messages in 2,000 chats, one of them holding 20,000:
// times the message head view of that chat and one run of the unread counts.

#include "database/cache/nuvra_chat_cache_database.h"
#include "database/cache/nuvra_chat_cache_queries.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "support/nuvra_chat_bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

constexpr int chatCount = 2000;
constexpr int totalMessages = 200'000;
constexpr int bigChatMessages = 20'000;
constexpr int runs = 20;
constexpr qint64 base = 1'700'000'000;

QString chatId(int chat)
{
    return QStringLiteral("chat-%1@s.whatsapp.net").arg(chat);
}

void fill(NuvraChatLocalDb &db)
{
    // The big chat first, then the rest spread evenly.
    std::vector<std::pair<int, int>> plan; // chat, message count
    plan.emplace_back(0, bigChatMessages);
    const int rest = totalMessages - bigChatMessages;
    for (int chat = 1; chat < chatCount; ++chat)
        plan.emplace_back(chat, rest / (chatCount - 1) + (chat <= rest % (chatCount - 1) ? 1 : 0));
    for (const auto &[chat, count] : plan) {
        runToEnd(db.transaction([&db, chat = chat, count = count](NuvraChatDbSession &session) {
            auto row = CacheChatsCompanion::insert(chatId(chat), QStringLiteral("default"), chatId(chat));
            row.lastMessageAt = QDateTime::fromSecsSinceEpoch(base + count * 60, Qt::UTC);
            if (chat % 3 == 0)
                row.lastReadAt = QDateTime::fromSecsSinceEpoch(base + count * 30, Qt::UTC);
            if (chat % 5 == 0) {
                row.historyConversationAt = QDateTime::fromSecsSinceEpoch(base + count * 40, Qt::UTC);
                row.historyUnreadCount = qint64(3);
            }
            session.insert(db.cacheChats, row);
            for (int i = 0; i < count; ++i) {
                auto message = CacheMessagesCompanion::insert(QStringLiteral("msg-%1-%2").arg(chat).arg(i),
                                                              QStringLiteral("default"), chatId(chat),
                                                              QDateTime::fromSecsSinceEpoch(base + i * 60, Qt::UTC));
                message.senderJid = chatId(chat);
                message.messageText = QStringLiteral("Message %1 of a benchmark conversation").arg(i);
                // One message in 10 is the user's own, one in 20 a reaction.
                if (i % 10 == 0) {
                    message.direction = QStringLiteral("outgoing");
                    message.keyFromMe = true;
                }
                if (i % 20 == 7 && i > 0) {
                    message.type = QStringLiteral("reaction");
                    message.mediaJson = QStringLiteral(R"({"reaction_target_message_id":"msg-%1-%2",)"
                                                       R"("reaction_emoji":"👍"})")
                                            .arg(chat)
                                            .arg(i - 1);
                } else {
                    message.type = QStringLiteral("text");
                }
                session.insert(db.cacheMessages, message);
            }
        }));
    }
}

// Milliseconds from listening to a fresh stream to its first value.
template <typename T, typename MakeStream> double firstValue(MakeStream &make)
{
    QObject context;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    auto stream = make();
    auto subscription = stream.listen(&context, [&loop](const T &) { loop.quit(); });
    loop.exec();
    return timer.nsecsElapsed() / 1e6;
}

// The same, the median of several runs.
template <typename T, typename MakeStream> double medianFirstValue(MakeStream make)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run)
        times.push_back(firstValue<T>(make));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The median milliseconds of the unread counts' statement on a bare SQLite
// connection to the same file, on this thread, with the cache's page cache
// size: what SQLite alone takes for it on this processor, beside which the
// app's figure can be read (on this VM the same statement takes a third
// longer on some processors than on others). Negative when it failed.
double bareSqliteUnreadCounts(const QString &path)
{
    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    const QByteArray sql = detail::unreadCountsSql().toUtf8();
    const QByteArray pragma =
        QByteArrayLiteral("PRAGMA cache_size = -") + QByteArray::number(kNuvraChatCachePageCacheKib);
    double median = -1;
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, pragma.constData(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        const auto runOnce = [&]() -> double {
            sqlite3_stmt *statement = nullptr;
            QElapsedTimer timer;
            timer.start();
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
                return -1;
            int rc;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                sqlite3_column_int64(statement, 1);
            sqlite3_finalize(statement);
            return rc == SQLITE_DONE ? timer.nsecsElapsed() / 1e6 : -1;
        };
        std::vector<double> times;
        // The first run fills the page cache.
        if (runOnce() >= 0) {
            for (int run = 0; run < runs; ++run)
                times.push_back(runOnce());
            std::sort(times.begin(), times.end());
            if (times.front() >= 0)
                median = times[times.size() / 2];
        }
    }
    sqlite3_close(db);
    return median;
}

// Milliseconds to the first value of one run made after the database server
// gave its page cache back in a pause (every page read from the file
// again); a negative figure when it gave nothing back within 30 s.
template <typename T, typename MakeStream> double firstValueAfterPause(NuvraChatLocalDb &db, MakeStream make)
{
    db.takeServerStats();
    QElapsedTimer waited;
    waited.start();
    while (db.takeServerStats().pageCacheReleases == 0) {
        if (waited.elapsed() > 30000)
            return -1;
        QThread::msleep(100);
    }
    return firstValue<T>(make);
}

const char kUsage[] = R"(Usage: bench_queries [--help] [--sqlite-defaults] [--keep PATH]

Fills a cache of 200,000 messages in 2,000 chats, one of them holding
20,000, and times (medians of 20) the message head view of that chat, its
view of reactions and the unread counts over every chat (printed last,
target under 25 ms), beside the load and beside the same statement on a
bare SQLite connection (what SQLite alone takes on this processor); then
the head view and the unread counts once each after a pause in which the
page cache was given back.

  --sqlite-defaults  SQLite's default settings instead of the cache's
  --keep PATH        writes the filled file to PATH and stops, for a look at
                     the plans
Build in Release for figures.
)";

} // namespace

int main(int argc, char **argv)
{
    if (const int status = bench::checkArguments(argc, argv, kUsage, {"--sqlite-defaults"}, {"--keep"}); status >= 0)
        return status;
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    // "--keep PATH" writes the filled file there, for a look at the plans.
    const auto args = app.arguments();
    const auto keep = args.indexOf(QStringLiteral("--keep"));
    const QString path =
        keep > 0 && keep + 1 < args.size() ? args[keep + 1] : dir.filePath(QStringLiteral("bench.sqlite"));
    // The cache's own connection settings (write-ahead log, its page
    // cache) unless "--sqlite-defaults" asks for SQLite's.
    const bool defaults = args.contains(QStringLiteral("--sqlite-defaults"));
    NuvraChatDbServer::Options options{path, {}, {}};
    if (!defaults)
        options.setup = [](NuvraChatSqliteConnection &c) { configureNuvraChatCacheConnection(c); };
    NuvraChatLocalDb db(NuvraChatDbServer::start(options));
    QElapsedTimer timer;
    timer.start();
    fill(db);
    std::printf("filled %d messages in %d chats in %.1f s, %s\n", totalMessages, chatCount, timer.nsecsElapsed() / 1e9,
                defaults ? "SQLite's default settings" : "the cache's settings");
    if (keep > 0)
        return 0;

    // What runs beside the queries: the checkpoints after the fill, and
    // any job held for one.
    db.takeServerStats();
    const double head = medianFirstValue<std::vector<CachedMessage>>(
        [&db] { return db.watchChatMessagesHeadForChatIds({chatId(0)}, 200, {}, {}); });
    const double reacted = medianFirstValue<std::vector<CachedMessage>>(
        [&db] { return db.watchChatMessagesHeadForChatIds({chatId(0)}, 200, {}, QStringLiteral("reaction")); });
    const double unread = medianFirstValue<CachedUnreadCounts>([&db] { return db.watchUnreadCounts(); });
    const NuvraChatDbServerStats beside = db.takeServerStats();
    // A page cache given back between the runs would make some of them read
    // from the file.
    std::printf("beside the queries: %d checkpoints (%d on the database thread), %d jobs waited for one, %d paced; "
                "longest whole job %.1f ms; page cache given back %d times (%d on a quiet server)\n",
                beside.checkpoints, beside.checkpointsOnDatabaseThread, beside.finishWaits, beside.paceWaits,
                double(beside.longestJob.count()) / 1e3, beside.pageCacheReleases, beside.quietPageCacheReleases);
    std::printf("reacted head view of the 20,000-message chat: %.2f ms\n", reacted);
    std::printf("head view of the 20,000-message chat (window 200): %.2f ms\n", head);
    std::printf("the unread counts' statement alone on a bare SQLite connection, this thread: %.2f ms\n",
                bareSqliteUnreadCounts(path));
    std::printf("unread counts over %d chats: %.2f ms (target under 25); load %s\n", chatCount, unread,
                bench::loadAverage().c_str());
    const double headCold = firstValueAfterPause<std::vector<CachedMessage>>(
        db, [&db] { return db.watchChatMessagesHeadForChatIds({chatId(0)}, 200, {}, {}); });
    const double unreadCold = firstValueAfterPause<CachedUnreadCounts>(db, [&db] { return db.watchUnreadCounts(); });
    std::printf("after a pause that gave the page cache back (once each): head view %.2f ms, unread counts %.2f ms\n",
                headCold, unreadCold);
    return 0;
}
