// The app as a user meets it: the real process, a sidecar that is late,
// restarts, goes away or is killed with a chat open, ports held by another
// user, and the cache read afterwards with the app's own opening code.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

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

QString messageRowsWithId(const QString &id)
{
    return QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE id = '%1'").arg(id);
}

// The user's own messages of a chat with this text (the test's own constants).
QString sentRowsWithText(const QString &chatId, const QString &text)
{
    return QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id = '%1' AND direction = 'outgoing' "
                          "AND text = '%2'")
        .arg(chatId, text);
}

const QString draftField = QStringLiteral("nuvra_chat-manual-composer-field");
const QString sendButton = QStringLiteral("nuvra_chat-composer-send-button");
const QString sendingUnavailable = QStringLiteral("nuvra_chat-composer-sending-unavailable");
const QString timelineList = QStringLiteral("nuvra_chat-message-timeline-list");
const QString connectionBanner = QStringLiteral("nuvra_chat-runtime-connection-banner");
const QString bannerRetry = QStringLiteral("nuvra_chat-banner-retry-runtime-button");

// The first chat of the demo data that has messages.
struct DemoChat {
    QString id;
    QString name;
};

DemoChat demoChatWithMessages()
{
    QFile demo(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    EXPECT_TRUE(demo.open(QIODevice::ReadOnly));
    for (const QJsonValue &value :
         QJsonDocument::fromJson(demo.readAll()).object().value(QStringLiteral("chats")).toArray()) {
        const QJsonObject chat = value.toObject();
        if (!chat.value(QStringLiteral("messages")).toArray().isEmpty())
            return {chat.value(QStringLiteral("id")).toString(), chat.value(QStringLiteral("name")).toString()};
    }
    return {};
}

// The app with a chat open at its start, as after most starts.
class AppWithAChatOpen : public AppScenario
{
protected:
    // A first run fills the cache and the user opens the chat there, so the
    // next start opens it again. Returns the chat's id.
    QString openAChatInAFirstRun()
    {
        const DemoChat chat = demoChatWithMessages();
        EXPECT_FALSE(chat.id.isEmpty());
        useDriver();
        startApp();
        auto db = openCache();
        EXPECT_NE(db, nullptr);
        if (!db)
            return {};
        EXPECT_TRUE(waitForCount(*db, chatRows, primaryDemoChats()));
        db->close();
        const QString row = QStringLiteral("nuvra_chat-chat-nav-item-") + chat.name;
        const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chat.id;
        // One tap: a second one on the selected row would clear the selection.
        EXPECT_TRUE(eventually([&] {
            return drive({QStringLiteral("tap"), row}) == QLatin1String("ok");
        })) << drive({QStringLiteral("names")}).toStdString();
        EXPECT_TRUE(eventually([&] {
            return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
                   drive({QStringLiteral("shown"), QStringLiteral("nuvra_chat-message-timeline-list")}) ==
                       QLatin1String("yes");
        })) << drive({QStringLiteral("names")}).toStdString();
        // The selection and the chat's messages are in the cache.
        const QString selected =
            QStringLiteral("SELECT COUNT(*) AS n FROM navs WHERE selected_chat_id = '%1'").arg(chat.id);
        const QString messages = QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id = '%1'").arg(chat.id);
        db = openCache();
        EXPECT_TRUE(db && waitForCount(*db, selected, 1) && waitForCount(*db, messages, 1));
        if (db)
            db->close();
        quitApp();
        db = openCache();
        EXPECT_TRUE(db && count(*db, selected) == 1) << "the selection is kept";
        if (db)
            db->close();
        // The app ended its sidecar: its port is free once it has gone.
        const auto sidecar = sidecarPid();
        EXPECT_TRUE(sidecar);
        if (sidecar)
            EXPECT_TRUE(eventually([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(*sidecar)); }));
        return chat.id;
    }
};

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

TEST_F(AppWithAChatOpen, ASidecarThatStopsAnsweringIsSaidSoAndRetryLaunchesAFreshOneWhileTheMessagesStayShown)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    startApp();
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events 200")));
    const auto hung = sidecarPid();
    ASSERT_TRUE(hung);
    // The sidecar the app launches next has a message that came meanwhile.
    const QString arrived = QStringLiteral("after-retry-1");
    setSidecarLaunch(
        {{QStringLiteral("--data"), demoDataWithNewMessage(chatId, arrived, QStringLiteral("Still there?"))}});

    // Stopped: its connections stay open and nothing answers. A message sent
    // now waits for an answer that never comes.
    ASSERT_EQ(::kill(pid_t(*hung), SIGSTOP), 0);
    QElapsedTimer sinceHung;
    sinceHung.start();
    const QString draft = QStringLiteral("Are you there");
    ASSERT_EQ(drive({QStringLiteral("type"), draftField, draft}), QStringLiteral("ok"));
    ASSERT_EQ(drive({QStringLiteral("click"), sendButton}), QStringLiteral("ok"));

    // The window says so, with Retry, over the messages it still shows; the
    // send fails and the draft stays.
    const QString notResponding = QStringLiteral("Runtime not responding — sending is unavailable");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("text"), connectionBanner}) == notResponding &&
               drive({QStringLiteral("shown"), bannerRetry}) == QLatin1String("yes");
    })) << drive({QStringLiteral("text"), connectionBanner}).toStdString()
        << "\n"
        << drive({QStringLiteral("names")}).toStdString();
    const qint64 toBanner = sinceHung.elapsed();
    EXPECT_EQ(drive({QStringLiteral("shown"), timelineList}), QStringLiteral("yes"));
    EXPECT_EQ(drive({QStringLiteral("shown"), sendingUnavailable}), QStringLiteral("yes"));
    // The field takes typing again once the send has ended (it is disabled
    // while one runs), failed: nothing was sent.
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("enabled"), draftField}) == QLatin1String("yes");
    })) << "the send still waits";
    const qint64 toFailedSend = sinceHung.elapsed();
    EXPECT_EQ(drive({QStringLiteral("text"), draftField}), draft);

    // Retry ends the stopped sidecar and launches a fresh one: the new
    // message arrives, the window is as before, and the draft is still there.
    QElapsedTimer sinceRetry;
    sinceRetry.start();
    ASSERT_EQ(drive({QStringLiteral("click"), bannerRetry}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] {
        const auto pid = sidecarPid();
        return pid && *pid != *hung;
    }));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, messageRowsWithId(arrived), 1));
    db->close();
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), connectionBanner}) == QLatin1String("no") &&
               drive({QStringLiteral("shown"), timelineList}) == QLatin1String("yes") &&
               drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
               drive({QStringLiteral("shown"), sendingUnavailable}) == QLatin1String("no");
    })) << drive({QStringLiteral("names")}).toStdString();
    const qint64 toMessages = sinceRetry.elapsed();
    EXPECT_EQ(drive({QStringLiteral("text"), draftField}), draft);
    EXPECT_TRUE(eventually([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(*hung)); }))
        << "the stopped sidecar was ended";
    std::fprintf(stderr,
                 "A stopped sidecar was said to be not responding after %lld ms, the send waiting on it had failed "
                 "after %lld ms; Retry had the messages back after %lld ms\n",
                 static_cast<long long>(toBanner), static_cast<long long>(toFailedSend),
                 static_cast<long long>(toMessages));
}

TEST_F(AppWithAChatOpen, MessagesSentBeforeAndAfterARestartOfTheSidecarAndTheAppKeepTheirOwnContent)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    const QString texts[] = {QStringLiteral("First of two"), QStringLiteral("Second of two")};
    // Each start of the app launches a sidecar of its own, which knows
    // nothing of what the one before it sent.
    for (const QString &text : texts) {
        startApp();
        ASSERT_TRUE(eventually([&] {
            return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
                   drive({QStringLiteral("shown"), sendingUnavailable}) == QLatin1String("no");
        })) << drive({QStringLiteral("names")}).toStdString();
        ASSERT_EQ(drive({QStringLiteral("type"), draftField, text}), QStringLiteral("ok"));
        ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("click"), sendButton}) == QLatin1String("ok"); }));
        auto db = openCache();
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(waitForCount(*db, sentRowsWithText(chatId, text), 1));
        db->close();
        quitApp();
    }
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    for (const QString &text : texts)
        EXPECT_EQ(count(*db, sentRowsWithText(chatId, text)), 1) << text.toStdString();
    const QString bothIds = QStringLiteral("SELECT COUNT(DISTINCT id) AS n FROM messages WHERE chat_id = '%1' AND "
                                           "direction = 'outgoing' AND text IN ('%2', '%3')")
                                .arg(chatId, texts[0], texts[1]);
    EXPECT_EQ(count(*db, bothIds), 2);
    db->close();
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
