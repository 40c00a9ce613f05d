// A sidecar that stops answering with a chat open, a hung program on the
// sidecar's first port, messages sent across a restart of the sidecar and the
// app, and the app quit by closing its window: the real app process against
// the fake sidecar executable, its window driven and its cache read back.

#include "app_scenario.h"
#include "host/host_test_support.h"

#include "support/nuvra_chat_test_support.h"

#include <QElapsedTimer>
#include <QFile>

#include <signal.h>

#include <cstdio>

namespace test_restart_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

const QString timelineList = QStringLiteral("nuvra_chat-message-timeline-list");
const QString bannerRetry = QStringLiteral("nuvra_chat-banner-retry-runtime-button");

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
        const qsizetype streams = sidecarLog().count(QStringLiteral("GET /events 200"));
        startApp();
        // This start's sidecar answers (a sidecar slow to start leaves the
        // app up without it for a while): the send goes to it.
        ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events 200"), streams + 1));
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

// Where no tray can hold the app (none on this desktop), closing the window
// quits as Quit does: the draft is kept for the next start, the sidecar ends
// with the app. Ctrl+Q quits in every case. Each start opens the chat left
// open with the keyboard in its composer's field, empty or not.
TEST_F(AppWithAChatOpen, WithNoTrayClosingTheWindowQuitsKeepingTheDraftAndCtrlQQuits)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    const QString mainWindow = QStringLiteral("nuvra_chat-main-window");
    const QString draft = QStringLiteral("Kept across a quit");
    startApp();
    ASSERT_TRUE(whileTheAppWorks(QStringLiteral("the chat's composer with the keyboard"),
                                 [&] {
                                     return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
                                            drive({QStringLiteral("focused")}) == draftField;
                                 }))
        << "focused: " << drive({QStringLiteral("focused")}).toStdString() << "\n"
        << drive({QStringLiteral("names")}).toStdString();
    ASSERT_EQ(drive({QStringLiteral("type"), draftField, draft}), QStringLiteral("ok"));
    const auto sidecar = sidecarPid();
    ASSERT_TRUE(sidecar);
    // Written as the user types: the quit below meets no write of it on its way.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(
        *db,
        QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND composer_draft = '%2'")
            .arg(chatId, draft),
        1));
    db->close();

    ASSERT_EQ(drive({QStringLiteral("close"), mainWindow}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] { return !appRunning(); })) << "the app runs on with no window";
    EXPECT_TRUE(appEndedCleanly()) << appEndReport();
    EXPECT_TRUE(eventually([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(*sidecar)); }))
        << "the sidecar ended with the app";

    startApp();
    ASSERT_TRUE(whileTheAppWorks(QStringLiteral("the chat's composer with the keyboard"),
                                 [&] {
                                     return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
                                            drive({QStringLiteral("focused")}) == draftField;
                                 }))
        << "focused: " << drive({QStringLiteral("focused")}).toStdString() << "\n"
        << drive({QStringLiteral("names")}).toStdString();
    EXPECT_EQ(drive({QStringLiteral("text"), draftField}), draft);

    ASSERT_EQ(drive({QStringLiteral("keys"), draftField, QStringLiteral("Ctrl+Q")}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] { return !appRunning(); })) << "Ctrl+Q did not quit";
    EXPECT_TRUE(appEndedCleanly()) << appEndReport();
}

// A program of the user's own listens on the sidecar's first port and
// answers nothing (a sidecar that hangs or was stopped): the app leaves that
// port to it, launches its sidecar on the next one and shows the chats.
TEST_F(AppScenario, AHungProgramOfTheUserOnTheFirstPortIsPassedOverAndTheChatsComeFromTheNext)
{
    const host_testing::HungListener hung(appPorts().first);
    ASSERT_TRUE(hung.isListening());
    captureAppLog();
    startApp();
    ASSERT_TRUE(chatListCached());
    const QStringList arguments = sidecarArguments();
    EXPECT_EQ(arguments.value(arguments.indexOf(QStringLiteral("--addr")) + 1),
              QStringLiteral("127.0.0.1:%1").arg(appPorts().first + 1))
        << arguments.join(u' ').toStdString();
}

} // namespace

} // namespace test_restart_scenarios
