// The app as a user meets it: the real process, a sidecar that is late,
// restarts, goes away or is killed with a chat open, ports held by another
// user, and the cache read afterwards with the app's own opening code.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <QFile>

#include <unistd.h>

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
    ASSERT_TRUE(chatListCached());

    // What was written is committed: it is there after the app has gone.
    quitApp();
    auto db = openCache();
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
    ASSERT_TRUE(chatListCached());
    quitApp();
}

TEST_F(AppScenario, ASidecarThatIsLateWithAWarmCachePullsWhatChangedWhileTheAppWasClosed)
{
    startApp();
    ASSERT_TRUE(chatListCached());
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

TEST_F(AppWithAChatOpen, ASidecarKilledWithItIsLaunchedAgainByTheAppAndTheChatCarriesOn)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    letTheAppRelaunchItsSidecar();
    startApp();
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    const QString unavailable = QStringLiteral("nuvra_chat-composer-sending-unavailable");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(eventually([&] { return sidecarLog().contains(QStringLiteral("GET /events 200")); }));
    const auto firstPid = sidecarPid();
    ASSERT_TRUE(firstPid);
    const QStringList firstArguments = sidecarArguments();

    // The sidecar the app launches next has one more message in the open chat.
    const QString arrived = QStringLiteral("after-relaunch-1");
    setSidecarLaunch(
        {{QStringLiteral("--data"), demoDataWithNewMessage(chatId, arrived, QStringLiteral("Are you back?"))}});
    killSidecar();
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), unavailable}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();

    // Launched again by the app itself, with a fresh token.
    ASSERT_TRUE(eventually([&] {
        const auto pid = sidecarPid();
        return pid && *pid != *firstPid;
    }));
    const QStringList arguments = sidecarArguments();
    const qsizetype token = arguments.indexOf(QStringLiteral("--api-token"));
    ASSERT_GE(token, 0);
    EXPECT_NE(arguments.value(token + 1),
              firstArguments.value(firstArguments.indexOf(QStringLiteral("--api-token")) + 1));

    // The chat's messages carry on: the new one arrives, and sending is back.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, messageRowsWithId(arrived), 1));
    db->close();
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
               drive({QStringLiteral("shown"), unavailable}) == QLatin1String("no");
    })) << drive({QStringLiteral("names")}).toStdString();
}

TEST_F(AppWithAChatOpen, WhileAnotherUserHoldsEveryPortItsCachedMessagesStayReadableAndNothingIsRebuilt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs a process that may become one";
    openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(holdPortsAsAnotherUser());

    letTheAppRelaunchItsSidecar();
    captureAppLog();
    startApp();
    // The open chat's messages show from the cache, under the strip with its Retry.
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), QStringLiteral("nuvra_chat-message-timeline-list")}) ==
                   QLatin1String("yes") &&
               drive({QStringLiteral("shown"), QStringLiteral("nuvra_chat-banner-retry-runtime-button")}) ==
                   QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    // The runner is asked again, seconds apart, and the services stay.
    ASSERT_TRUE(eventually([&] { return appLog().count(QStringLiteral("still held by another user")) >= 3; }));
    EXPECT_EQ(appLog().count(QStringLiteral("rebuilding the services")), 0);
    EXPECT_FALSE(sidecarPid()) << "no sidecar was launched";
    EXPECT_EQ(drive({QStringLiteral("shown"), QStringLiteral("nuvra_chat-message-timeline-list")}),
              QStringLiteral("yes"));
}

} // namespace

} // namespace test_app_scenarios
