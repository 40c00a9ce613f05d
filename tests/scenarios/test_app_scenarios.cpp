// The app as a user meets it: the real process, a sidecar that is late,
// restarts or goes away, and the cache read afterwards with the app's own
// opening code.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"

namespace test_app_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

const QString chatRows = QStringLiteral("SELECT COUNT(*) AS n FROM chats");

QString chatRowsWithId(const QString &id)
{
    // The id is the test's own constant, never outside input.
    return QStringLiteral("SELECT COUNT(*) AS n FROM chats WHERE id = '%1'").arg(id);
}

TEST_F(AppScenario, ASidecarThatIsLateAtTheFirstStartStillFillsTheChatList)
{
    // The sidecar loads its session for a while: the app comes up without it.
    setSidecarLaunch({{QStringLiteral("--start-delay"), QStringLiteral("4000")}});
    startApp();
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("listening in 4000 ms")); }));
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("GET /chats 200")); }));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, chatRows, primaryDemoChats()));
    db->close();
    db.reset();

    // What was written is committed: it is there after the app has gone.
    quitApp();
    db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_GE(count(*db, chatRows), primaryDemoChats());
    db->close();
}

TEST_F(AppScenario, ASidecarThatIsLateWithAWarmCachePullsWhatChangedWhileTheAppWasClosed)
{
    startApp();
    {
        ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("GET /chats 200")); }));
        auto db = openCache();
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(waitForCount(*db, chatRows, primaryDemoChats()));
        db->close();
    }
    quitApp();

    // While the app was closed a chat arrived; the next start finds the
    // sidecar slow to answer.
    const QString newcomer = QStringLiteral("491555017777@s.whatsapp.net");
    setSidecarLaunch({{QStringLiteral("--start-delay"), QStringLiteral("4000"), QStringLiteral("--data"),
                       demoDataWithNewChat(newcomer, QStringLiteral("newcomer-1"), QStringLiteral("Hello there"))}});
    startApp();
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(count(*db, chatRowsWithId(newcomer)), 0);
    ASSERT_TRUE(waitForCount(*db, chatRowsWithId(newcomer), 1));
    EXPECT_GE(count(*db, chatRows), primaryDemoChats() + 1);
    db->close();
}

TEST_F(AppScenario, ASidecarThatDropsAndComesBackIsCaughtUpWith)
{
    startApp();
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("GET /events 200")); }));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, chatRows, primaryDemoChats()));

    // The sidecar dies; it comes back on its port with its token, its event
    // numbering started over, and a chat that arrived meanwhile.
    killSidecar();
    const QString newcomer = QStringLiteral("491555016666@s.whatsapp.net");
    startSidecarByHand({QStringLiteral("--data"), demoDataWithNewChat(newcomer, QStringLiteral("while-down-1"),
                                                                      QStringLiteral("Are you there?"))});
    ASSERT_TRUE(waitForCount(*db, chatRowsWithId(newcomer), 1));
    // The app streams from the new sidecar again: its link state and its events.
    ASSERT_TRUE(eventually([&] { return handSidecarLog().count(QStringLiteral("GET /events 200")) >= 2; }));
    db->close();
    db.reset();
    quitApp();
    db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(count(*db, chatRowsWithId(newcomer)), 1);
    db->close();
}

TEST_F(AppScenario, QuittingDuringAHistoryFloodKeepsWhatWasWrittenAndTheNextStartCompletesIt)
{
    // An account whose history arrives as a flood of events once the app
    // asks for it (its cache is nearly empty after the first pull).
    const int total = 2000;
    const QString messageRows = QStringLiteral("SELECT COUNT(*) AS n FROM messages");
    setSidecarLaunch(
        {{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total), QStringLiteral("--stream-history")}});
    startApp();
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("POST /history/full 200")); }));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, messageRows, 300));
    // Mid-flood: the desktop session ends the app.
    const qint64 seen = count(*db, messageRows);
    db->close();
    db.reset();
    quitApp();

    db = openCache();
    ASSERT_NE(db, nullptr);
    const qint64 kept = count(*db, messageRows);
    EXPECT_GE(kept, seen) << "a write the app made before it quit is there";
    EXPECT_LE(kept, total);
    EXPECT_EQ(nuvra_chat::testing::runTask(db->run([](NuvraChatDbSession &session) {
                  return session.customSelect(QStringLiteral("PRAGMA quick_check"))
                      .front()
                      .readString(QStringLiteral("quick_check"));
              })),
              QStringLiteral("ok"));

    // The next start asks again for what is missing; every message is
    // there once, none twice.
    startApp();
    ASSERT_TRUE(waitForCount(*db, messageRows, total));
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(DISTINCT id) AS n FROM messages")), total);
    db->close();
}

TEST_F(AppScenario, ASidecarRestartedDuringAHistoryFloodLosesNothingAndDoublesNothing)
{
    const int total = 2000;
    const QString messageRows = QStringLiteral("SELECT COUNT(*) AS n FROM messages");
    const QStringList account{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total),
                              QStringLiteral("--stream-history")};
    setSidecarLaunch({account});
    startApp();
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("POST /history/full 200")); }));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, messageRows, 300));

    // Mid-flood the sidecar dies and comes back: a new event numbering, the
    // same account.
    killSidecar();
    startSidecarByHand(account);
    ASSERT_TRUE(waitForCount(*db, messageRows, total));
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(DISTINCT id) AS n FROM messages")), total);
    EXPECT_EQ(count(*db, messageRows), total);
    db->close();
}

} // namespace

} // namespace test_app_scenarios
