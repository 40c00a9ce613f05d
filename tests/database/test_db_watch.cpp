/*
 * Checks how live queries on the local database react to writes. A test listens to a watched
 * query, writes through the same m_db, and compares the sequence of values that the listener
 * collected. Deliveries arrive asynchronously, so a test first waits for the initial value, then
 * writes, and waits again for the value it expects. Where nothing more may arrive, settle() gives
 * stray re-runs time to show up before the count is compared. The last tests cover the ends of a
 * stream: closing, a failing query and a stream of one fixed value.
 */
#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>
#include <QTemporaryDir>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_db_watch
{
using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace
{

class DbWatchTest : public ::testing::Test
{
protected:
    DbWatchTest() : m_db(NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("cache.sqlite")), {}, {}})) {}

    // Every value the chat list delivers: its chat ids.
    Subscription listenToChats(std::vector<QStringList> &values)
    {
        // Ordering by id makes the delivered lists comparable whatever order the rows were
        // inserted in. The listener keeps a reference to values, so the tests declare that vector
        // before the subscription and it is destroyed after it.
        return m_db.watch(sql::select(m_db.cacheChats).orderBy({m_db.cacheChats.id.asc()}))
            .listen(&m_context, [&values](const std::vector<CachedChat> &chats) {
                QStringList ids;
                for (const auto &chat : chats)
                    ids << chat.id;
                values.push_back(ids);
            });
    }

    // Lets every re-run that a write may have caused arrive.
    void settle()
    {
        // The select is a round trip to the database made after the write under test; draining
        // events then lets pending deliveries reach the listener. The wait is bounded, so an
        // unchanged count afterwards means that nothing came within that time.
        runTask(m_db.customSelect(QStringLiteral("SELECT 1")));
        drainEvents(30);
    }

    // The third argument is derived from the id: chat("c1") passes c1, a and c1@s. Chats with
    // different ids can therefore be stored side by side, while a repeated id makes the insert
    // fail, which the transaction test relies on.
    static CacheChatsCompanion chat(const QString &id) { return CacheChatsCompanion::insert(id, "a", id + "@s"); }

    // Must stay declared before m_db, whose initialiser asks it for the file's path. Members are
    // destroyed in reverse order, so the directory is removed after the database object is gone.
    QTemporaryDir m_dir;
    NuvraChatLocalDb m_db;
    QObject m_context;
};

TEST_F(DbWatchTest, ReRunsAfterAWriteToADeclaredTableOnly)
{
    std::vector<QStringList> values;
    auto subscription = listenToChats(values);
    // Listening alone delivers a first value, here the empty list. Without this wait the insert
    // below could get in before the first run, and the counts that follow would be one too low.
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));
    EXPECT_TRUE(values.front().isEmpty());

    runTask(m_db.insert(m_db.cacheChats, chat("c1")));
    ASSERT_TRUE(waitUntil([&] { return values.size() == 2; }));
    EXPECT_EQ(values.back(), QStringList{"c1"});

    // Neither of these two writes touches the chats table. Raw SQL names the tables it writes in
    // the last argument, here navs.
    runTask(m_db.insert(m_db.cacheContacts, CacheContactsCompanion::insert("k", "a", "k@s")));
    runTask(m_db.customUpdate(QStringLiteral("UPDATE navs SET ai_mode = 'table'"), {}, {QStringLiteral("navs")}));
    // A write that changes no row reports nothing.
    runTask(m_db.go(sql::deleteFrom(m_db.cacheChats).where(m_db.cacheChats.id.equals("none"))));
    settle();
    EXPECT_EQ(values.size(), 2u);

    // The insert of c2 goes to the watched table, so a subscription that was still live would
    // receive a third value.
    subscription.cancel();
    runTask(m_db.insert(m_db.cacheChats, chat("c2")));
    settle();
    EXPECT_EQ(values.size(), 2u);
}

TEST_F(DbWatchTest, WritesOfATransactionNotifyOnceAtCommit)
{
    std::vector<QStringList> values;
    auto subscription = listenToChats(values);
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));

    // Two values in total means the initial empty list plus one list of three: neither c1 alone
    // nor c1 with c2 is ever delivered.
    runTask(m_db.transaction([this](NuvraChatDbSession &session) {
        for (const char *id : {"c1", "c2", "c3"})
            session.insert(m_db.cacheChats, chat(QString::fromLatin1(id)));
    }));
    settle();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.back(), (QStringList{"c1", "c2", "c3"}));

    // A transaction that fails is rolled back and reports nothing.
    EXPECT_THROW(runTask(m_db.transaction([this](NuvraChatDbSession &session) {
                     // This insert succeeds; the next one fails because c1 was stored by the first
                     // transaction. The exception leaves the function and takes c4 back with it.
                     session.insert(m_db.cacheChats, chat("c4"));
                     session.insert(m_db.cacheChats, chat("c1"));
                 })),
                 NuvraChatSqliteError);
    settle();
    EXPECT_EQ(values.size(), 2u);
    // Reads the table itself instead of the stream: three rows, not four, show that c4 is really
    // gone and not merely unreported.
    EXPECT_EQ(runTask(m_db.get(sql::select(m_db.cacheChats))).size(), 3u);
}

TEST_F(DbWatchTest, NestedTransactionRollsBackOnlyItsOwnWrites)
{
    runTask(m_db.transaction([this](NuvraChatDbSession &session) {
        session.insert(m_db.cacheChats, chat("outer"));
        // The exception has to be caught inside the outer function. If it escaped, the outer
        // transaction would fail too, and the row "outer" would be lost with the inner one.
        try {
            session.transaction([this](NuvraChatDbSession &inner) {
                inner.insert(m_db.cacheChats, chat("inner"));
                throw StateError(QStringLiteral("stop"));
            });
        } catch (const StateError &) {
        }
    }));
    const auto chats = runTask(m_db.get(sql::select(m_db.cacheChats)));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().id, "outer");
}

TEST_F(DbWatchTest, ABurstOfWritesCoalescesReRunsAndEndsWithTheLastValue)
{
    std::vector<QStringList> values;
    auto subscription = listenToChats(values);
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));

    constexpr int writes = 1000;
    std::vector<QCoro::Task<qint64>> pending;
    pending.reserve(writes);
    // The tasks are collected without waiting for any of them, so that writes pile up faster than
    // the query is re-run. Padding to four digits (7 becomes c0007) makes the text order of the
    // ids match their numeric order.
    for (int i = 0; i < writes; ++i)
        pending.push_back(m_db.insert(m_db.cacheChats, chat(QStringLiteral("c%1").arg(i, 4, 10, QLatin1Char('0')))));
    for (auto &task : pending)
        runTask(std::move(task));
    // back() is valid here because the initial value has already arrived. The number of deliveries
    // before the full list depends on timing, so the test waits for the content and not for a
    // count.
    ASSERT_TRUE(waitUntil([&] { return values.back().size() == writes; }));
    settle();
    EXPECT_EQ(values.back().size(), writes);
    // One re-run per write would give about 1001 values. The limit is loose because the exact
    // number varies from run to run.
    EXPECT_LT(values.size(), 50u) << "re-runs did not coalesce";
}

TEST_F(DbWatchTest, ASecondListenerGetsTheLatestValueAndCloseEndsTheStream)
{
    auto stream =
        m_db.watchSingleOrNull(sql::select(m_db.cacheAccounts).where(m_db.cacheAccounts.id.equals("default")));
    std::vector<std::optional<CachedAccount>> first;
    auto a = stream.listen(&m_context, [&](const std::optional<CachedAccount> &v) { first.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return first.size() == 1; }));
    // No row matches yet, and the stream reports that as an empty optional instead of staying
    // silent.
    EXPECT_EQ(first.front(), std::nullopt);
    runTask(m_db.insert(m_db.cacheAccounts, CacheAccountsCompanion::insert("default", "me@s")));
    ASSERT_TRUE(waitUntil([&] { return first.size() == 2; }));
    ASSERT_TRUE(first.back().has_value());
    EXPECT_EQ(first.back()->jid, "me@s");

    std::vector<std::optional<CachedAccount>> second;
    bool done = false;
    // Nothing is written between the insert and this call, so the value comes from listening
    // alone. It must be the stored account, not the empty optional that the first listener started
    // with.
    auto b = stream.listen(
        &m_context, StreamListener<std::optional<CachedAccount>>{
                        [&](const std::optional<CachedAccount> &v) { second.push_back(v); }, {}, [&] { done = true; }});
    ASSERT_TRUE(waitUntil([&] { return second.size() == 1; }));
    EXPECT_TRUE(second.front().has_value());

    // Closing has two effects to check: the listener's done callback runs, and a query made
    // afterwards throws StateError.
    m_db.close();
    EXPECT_TRUE(waitUntil([&] { return done; }));
    EXPECT_THROW(runTask(m_db.customSelect(QStringLiteral("SELECT 1"))), StateError);
}

TEST_F(DbWatchTest, AFailingQueryIsAnErrorEventOnTheStream)
{
    // The missing table does not make this call throw. The failure reaches the listener through
    // its error callback, the second member of StreamListener; value and done stay unset.
    auto stream = m_db.watchCustomSelect(QStringLiteral("SELECT * FROM no_such_table"), {}, {QStringLiteral("chats")});
    bool failed = false;
    auto s = stream.listen(&m_context,
                           StreamListener<std::vector<QueryRow>>{{}, [&](std::exception_ptr) { failed = true; }, {}});
    EXPECT_TRUE(waitUntil([&] { return failed; }));
}

TEST_F(DbWatchTest, SingleValueStreamsDeliverOnceAndEnd)
{
    // Uses no database. The value is 0 so that a stream which mistook zero for "no value" would
    // fail the test.
    auto stream = NuvraChatDbClient::singleValue<qint64>(0);
    std::vector<qint64> values;
    bool done = false;
    auto s = stream.listen(
        &m_context, StreamListener<qint64>{[&](const qint64 &v) { values.push_back(v); }, {}, [&] { done = true; }});
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(values, std::vector<qint64>{0});

    // A listener that comes after the end gets the value too.
    std::vector<qint64> later;
    bool laterDone = false;
    auto second = stream.listen(
        &m_context,
        StreamListener<qint64>{[&](const qint64 &v) { later.push_back(v); }, {}, [&] { laterDone = true; }});
    ASSERT_TRUE(waitUntil([&] { return laterDone; }));
    EXPECT_EQ(later, std::vector<qint64>{0});
    // The late listener got its own delivery; the first one was not called a second time.
    EXPECT_EQ(values, std::vector<qint64>{0});
}

} // namespace

} // namespace test_db_watch
