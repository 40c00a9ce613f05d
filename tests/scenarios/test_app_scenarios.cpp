// The app as a user meets it: the real process, a sidecar that is late,
// restarts or goes away, and the cache read afterwards with the app's own
// opening code.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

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
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("listening in 4000 ms")));
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /chats 200")));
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

TEST_F(AppScenario, AnAppEndedWhileItStartsQuitsCleanlyAndStartsAgain)
{
    // The desktop session ends the app while it is still starting: it
    // already listens for later starts and is opening its cache.
    startApp();
    quitAppWhileItStarts();

    // The cut-short start left nothing that keeps the next one from its chats.
    startApp();
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /chats 200")));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, chatRows, primaryDemoChats()));
    db->close();
    db.reset();
    quitApp();
}

TEST_F(AppScenario, ASidecarThatIsLateWithAWarmCachePullsWhatChangedWhileTheAppWasClosed)
{
    startApp();
    {
        ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /chats 200")));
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
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events 200")));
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

} // namespace

} // namespace test_app_scenarios
