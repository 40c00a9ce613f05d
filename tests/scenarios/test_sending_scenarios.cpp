// What becomes of a message the user sends while the sidecar misbehaves: an
// event stream that never answers, a send cut while the sidecar is stopped
// and delivered after, and a send that is never answered while everything
// else is (a send during a history flood has an executable of its own). The real app process
// against the fake sidecar executable, its window driven and its cache read.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"

#include <signal.h>

namespace test_sending_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

using Sending = AppWithAChatOpen;

TEST_F(Sending, AStreamThatNeverAnswersItsHeadIsSaidSoAndASentMessageStillReachesTheCache)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    setSidecarLaunch({{QStringLiteral("--hold-events")}});
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events (held)")));

    // Reads and sends are answered, updates never come: the strip says so.
    const QString stopped = QStringLiteral("Updates from the runtime have stopped — new messages may not show");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("text"), connectionBanner}) == stopped;
    })) << drive({QStringLiteral("text"), connectionBanner}).toStdString()
        << "\n"
        << drive({QStringLiteral("names")}).toStdString();
    // The stream is asked for again, each time after its deadline.
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events (held)"), 3));

    const QString text = QStringLiteral("Sent while updates are stopped");
    sendFromTheComposer(text);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /messages/send 200")));
    EXPECT_TRUE(composerFieldHolds(QString()));
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(waitForCount(*db, sentRowsWithText(chatId, text), 1));
    db->close();
}

TEST_F(Sending, ASendCutWhileTheSidecarIsStoppedIsNotConfirmedAndItsDraftGoesOnceItArrives)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    const QString opened = QStringLiteral("GET /events 200");
    const qsizetype streamsBefore = sidecarLog().count(opened);
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());
    // Both event streams (the link's and the cache's) are open.
    ASSERT_TRUE(waitForSidecarLine(opened, streamsBefore + 2));
    // A first message gives both streams an event id. The stop below ends
    // them, and the sidecar reports the cut send as soon as it goes on,
    // before or after they are asked for again: a stream that has an id
    // asks for what came after it, one without starts afresh and never
    // hears of the send (its message then shows, but nothing tells it from
    // the same text sent from the phone, and its draft stays).
    const QString first = QStringLiteral("This one went");
    sendFromTheComposer(first);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(composerFieldHolds(QString()));
    {
        auto db = openCache();
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(waitForCount(*db, sentRowsWithText(chatId, first), 1));
        db->close();
    }
    const auto sidecar = sidecarPid();
    ASSERT_TRUE(sidecar);

    // The message goes into the stopped sidecar's socket; its answer never comes.
    ASSERT_EQ(::kill(pid_t(*sidecar), SIGSTOP), 0);
    const QString text = QStringLiteral("Did this one go");
    sendFromTheComposer(text);
    ASSERT_FALSE(HasFailure());
    const QString notResponding = QStringLiteral("Runtime not responding — sending is unavailable");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("text"), connectionBanner}) == notResponding;
    })) << drive({QStringLiteral("text"), connectionBanner}).toStdString();
    // Not failed: the text is kept, and the composer says it may have gone.
    EXPECT_TRUE(composerFieldHolds(text));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes"); }));

    // The sidecar goes on and sends the message it had: the kept text goes.
    ASSERT_EQ(::kill(pid_t(*sidecar), SIGCONT), 0);
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, sentRowsWithText(chatId, text), 1));
    db->close();
    EXPECT_TRUE(composerFieldHolds(QString()));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("no"); }));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), connectionBanner}) == QLatin1String("no"); }));
}

TEST_F(Sending, ASendHeldWhileTheAccountReadAnswersEndsNotConfirmedWithinItsOwnBound)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    setSidecarLaunch({{QStringLiteral("--hold-sends")}});
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());

    // Long before the answer limit of a media send, the field is free again
    // with the text kept, and the composer says the message may have gone.
    sendAndSeeItKeptAsMayHaveGone(QStringLiteral("Held by the sidecar"), QStringLiteral("POST /messages/send (held)"));
    ASSERT_FALSE(HasFailure());
    // The sidecar still answers: nothing says it is out of reach.
    EXPECT_EQ(drive({QStringLiteral("shown"), sendingUnavailable}), QStringLiteral("no"));
    EXPECT_EQ(drive({QStringLiteral("shown"), connectionBanner}), QStringLiteral("no"));
}

} // namespace

} // namespace test_sending_scenarios
