// The app through a history flood: quit in the middle of one, a sidecar
// restarted in the middle of one (with a new event numbering, or keeping its
// events for a resume), and one delivered twice; the cache is read
// with the app's own opening code.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <QRegularExpression>

namespace test_flood_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

TEST_F(AppScenario, QuittingDuringAHistoryFloodKeepsWhatWasWrittenAndTheNextStartCompletesIt)
{
    // An account whose history arrives as a flood of events once the app
    // asks for it (its cache is nearly empty after the first pull). The
    // flood lasts some seconds however fast the app takes it, so that the
    // quit comes in its middle.
    const int total = 2000;
    const QString messageRows = QStringLiteral("SELECT COUNT(*) AS n FROM messages");
    setSidecarLaunch({{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total),
                       QStringLiteral("--stream-history"), QStringLiteral("--history-rate"), QStringLiteral("400")}});
    startApp();
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /history/full 200")));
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
    const QString historyRequest = QStringLiteral("POST /history/full 200");
    const qsizetype requestsBefore = sidecarLog().count(historyRequest);
    startApp();
    if (kept < total) {
        ASSERT_TRUE(waitForSidecarLine(historyRequest, requestsBefore + 1))
            << "the next start asks for the rest of the history";
    }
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
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /history/full 200")));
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

TEST_F(AppScenario, ASidecarThatKeepsItsEventsAcrossARestartReplaysWhatTheAppMissed)
{
    // Mid-flood the sidecar restarts in place: its connections drop, its
    // port refuses for a while, the history goes on into its kept events,
    // and it comes back with the same numbering. The app resumes its stream
    // after its last event; nothing else brings the rest of the history.
    // The history is paced: unpaced, a fast build could drop the streams
    // before the app had read a single event, and an app with no event to
    // resume after rightly pulls the chats again instead.
    const int total = 2000;
    const QString messageRows = QStringLiteral("SELECT COUNT(*) AS n FROM messages");
    setSidecarLaunch({{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total),
                       QStringLiteral("--stream-history"), QStringLiteral("--history-rate"), QStringLiteral("400"),
                       QStringLiteral("--restart-mid-history"), QStringLiteral("800")}});
    startApp();
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("listening again on port")));
    ASSERT_TRUE(waitForCount(*db, messageRows, total));
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(DISTINCT id) AS n FROM messages")), total);
    EXPECT_EQ(count(*db, messageRows), total);
    db->close();

    // The rest came as a replay after an event the app had, not as a start over.
    const QString log = sidecarLog();
    const QString afterRestart = log.mid(log.indexOf(QStringLiteral("listening again on port")));
    EXPECT_TRUE(afterRestart.contains(
        QRegularExpression(QStringLiteral("GET /events 200 \\(stream, [1-9][0-9]* events replayed after [1-9]"))))
        << afterRestart.left(3000).toStdString() << "\n"
        << appEndReport();
    EXPECT_FALSE(afterRestart.contains(QStringLiteral("reset for unknown")));
}

TEST_F(AppScenario, AHistoryDeliveredTwiceIsKeptOnce)
{
    // A sidecar that sends the whole history again (as after a relink),
    // then one new message.
    const int total = 1200;
    setSidecarLaunch({{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total),
                       QStringLiteral("--stream-history"), QStringLiteral("--history-passes"), QStringLiteral("2")}});
    startApp();
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /history/full 200")));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    // Events are stored in order: once the last one is in, both copies were
    // merged. The second copy adds no rows: the wait follows the app's
    // commits instead.
    ASSERT_TRUE(waitForCount(*db, QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE id = 'history-end'"), 1,
                             QStringLiteral("SELECT data_version AS n FROM pragma_data_version")));
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM messages")), total + 1);
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(DISTINCT id) AS n FROM messages")), total + 1);
    db->close();
}

} // namespace

} // namespace test_flood_scenarios
