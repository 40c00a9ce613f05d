// Routine notifications through a desktop notification service of the
// test's own on a private session bus.

#include "core/nuvra_chat_exceptions.h"
#include "data/ai/routines/nuvra_chat_routine_notifications.h"
#include "fake_notification_server.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>

using namespace nuvra_chat;
using nuvra_chat::testing::FakeNotificationServer;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;
using Payload = NuvraChatRoutineNotificationPayload;

TEST(RoutineNotificationPayload, EncodesWithoutABlankRunAndDecodesOnlyTexts)
{
    // The run id is optional: a blank one leaves out its key, and one with surrounding spaces is
    // trimmed before it is written.
    EXPECT_EQ((Payload{"r1", "c1", " "}).encode(), QStringLiteral(R"({"routine_id":"r1","chat_id":"c1"})"));
    EXPECT_EQ((Payload{"r1", "c1", " run-1 "}).encode(),
              QStringLiteral(R"({"routine_id":"r1","chat_id":"c1","run_id":"run-1"})"));
    // Decoding trims the values as well, and a missing run_id reads back as an empty text, not as
    // a failure.
    EXPECT_EQ(Payload::decode(QStringLiteral(R"( {"routine_id":" r1 ","chat_id":"c1"} )")), (Payload{"r1", "c1", ""}));
    // A single value of the wrong type rejects the whole payload, so a caller gets either usable
    // texts or nothing.
    for (const char *text : {"", "  ", "not json", "[1]", "\"r1\"", R"({"routine_id":5})", R"({"run_id":["a"]})"})
        EXPECT_EQ(Payload::decode(QString::fromUtf8(text)), std::nullopt) << text;
}

TEST(RoutineNotificationId, IsTheMaskedFnvHashOfTheRunElseTheRoutine)
{
    struct Case {
        QString routine;
        QString run;
        int id;
    };
    // This is 32-bit FNV-1a with the top bit cleared, so the id fits a non-negative int. Empty
    // input leaves the offset basis 0x811c9dc5, which masks to 0x011c9dc5; "a" hashes to
    // 0xe40c292c and masks to 0x640c292c. Routine "x" with run " a " gives that same id, because a
    // run id takes precedence and is trimmed. The hash takes UTF-16 units, not UTF-8 bytes: the
    // euro sign is one step and the emoji two. Changing that would change the ids of non-ASCII
    // texts.
    for (const Case &c :
         {Case{"", "", 0x011c9dc5}, Case{"a", "", 0x640c292c}, Case{"x", " a ", 0x640c292c},
          Case{" routine-1 ", "", 599763585}, Case{"routine-1", "routine-run-1700000000000000-1", 55999724},
          Case{QStringLiteral("\u00fc\u20ac"), "", 609027125}, Case{QStringLiteral("\U0001F600"), "", 1261552824}})
        EXPECT_EQ(nuvraChatRoutineNotificationId(c.routine, c.run), c.id) << c.routine.toStdString();
}

namespace
{

class RoutineNotifications : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests need a session bus of their own, and skipping in SetUp keeps the test body
        // from running without one.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no private session bus";
        ASSERT_TRUE(server.start());
    }

    // Declared before the notifications, so the service outlives them when the fixture is
    // destroyed.
    FakeNotificationServer server;
    NuvraChatRoutineNotifications notifications;
};

} // namespace

TEST_F(RoutineNotifications, ARunReplacesOnlyTheRoutineLevelNotice)
{
    // Without a run id the notice belongs to the routine itself. Blank title and body are replaced
    // by the application name and "Open App".
    runTask(
        notifications.showRoutineOpenApp(QString(), QString(), QStringLiteral("c1"), QStringLiteral("r1"), QString()));
    ASSERT_EQ(server.showing().size(), 1);
    const auto routineLevel = server.showing().front();
    EXPECT_EQ(routineLevel.summary, QStringLiteral("Nuvra Chat"));
    EXPECT_EQ(routineLevel.body, QStringLiteral("Open App"));
    EXPECT_EQ(routineLevel.appName, QStringLiteral("Nuvra Chat"));
    EXPECT_TRUE(routineLevel.actions.contains(QStringLiteral("default")));

    // A notice for a run takes away the routine-level one, whereas notices of different runs stand
    // side by side. That is why two remain after three calls: run-1 and run-2.
    runTask(notifications.showRoutineCompleted(QStringLiteral("  Scheduled Summary Task "), QStringLiteral(" "),
                                               QStringLiteral("c1"), QStringLiteral("r1"), QStringLiteral("run-1")));
    runTask(notifications.showRoutineOpenApp(QStringLiteral("Scheduled Summary Task"), QStringLiteral("Open App"),
                                             QStringLiteral("c1"), QStringLiteral("r1"), QStringLiteral("run-2")));
    auto showing = server.showing();
    ASSERT_EQ(showing.size(), 2);
    EXPECT_EQ(showing[0].summary, QStringLiteral("Scheduled Summary Task"));
    EXPECT_EQ(showing[0].body, QStringLiteral("Nuvra Chat AI finished this routine."));
    EXPECT_EQ(showing[1].body, QStringLiteral("Open App"));

    // Showing a run again replaces its notification in place.
    runTask(notifications.showRoutineCompleted(QStringLiteral("Again"), QStringLiteral("Done"), QStringLiteral("c1"),
                                               QStringLiteral("r1"), QStringLiteral("run-1")));
    showing = server.showing();
    ASSERT_EQ(showing.size(), 2);
    // The server's received list keeps earlier calls, so its second entry is the first showing of
    // run-1. The equal id proves that the notice was replaced and not closed and opened anew.
    EXPECT_EQ(showing[0].id, server.received()[1].id);
    EXPECT_EQ(showing[0].summary, QStringLiteral("Again"));
    EXPECT_EQ(server.received().last().replacesId, showing[0].id);

    // A routine-level notice does not replace those of the runs, so there are three now.
    // Cancelling by routine id, trimmed first, removes just this one.
    runTask(notifications.showRoutineOpenApp({}, {}, QStringLiteral("c1"), QStringLiteral("r1"), {}));
    ASSERT_EQ(server.showing().size(), 3);
    runTask(notifications.cancelRoutine(QStringLiteral(" r1 ")));
    EXPECT_EQ(server.showing().size(), 2) << "the runs' notifications stay";
}

TEST_F(RoutineNotifications, BodiesAreEscapedWhereTheServiceRendersMarkup)
{
    runTask(notifications.showRoutineCompleted(QStringLiteral("<b>Title</b>"), QStringLiteral("Ann & Bo <i>said</i>"),
                                               QStringLiteral("c1"), QStringLiteral("r1"), QStringLiteral("run-1")));
    // Each special character is escaped exactly once. An ampersand replaced after the angle
    // brackets would turn "&lt;" into "&amp;lt;".
    EXPECT_EQ(server.received().last().body, QStringLiteral("Ann &amp; Bo &lt;i&gt;said&lt;/i&gt;"));
    EXPECT_EQ(server.received().last().summary, QStringLiteral("<b>Title</b>")) << "a summary is never markup";
}

TEST(RoutineNotificationsPlain, BodiesStayAsWrittenWhereTheServiceShowsPlainText)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private session bus";
    // A service without body markup would show the entities literally, so here the body has to
    // pass through unchanged.
    FakeNotificationServer server(/*bodyMarkup=*/false);
    ASSERT_TRUE(server.start());
    NuvraChatRoutineNotifications notifications;
    runTask(notifications.showRoutineCompleted(QStringLiteral("T"), QStringLiteral("Ann & Bo <i>said</i>"),
                                               QStringLiteral("c1"), QStringLiteral("r1"), QStringLiteral("run-1")));
    EXPECT_EQ(server.received().last().body, QStringLiteral("Ann & Bo <i>said</i>"));
}

TEST_F(RoutineNotifications, AClickBringsThePayloadBackUntilDisposed)
{
    QObject context;
    // Declared before the subscription, whose callback refers to it, so the list is destroyed
    // after listening has ended.
    QList<Payload> taps;
    Subscription listening = notifications.taps().listen(&context, [&](const Payload &p) { taps.append(p); });
    runTask(notifications.showRoutineOpenApp({}, {}, QStringLiteral("chat@g.us"), QStringLiteral("r1"),
                                             QStringLiteral("run-1")));
    const uint shown = server.showing().front().id;

    // Clicks arrive for an unknown id, for a known id with another action, and then for the
    // default action. Just the last may be reported.
    server.click(shown + 100); // not ours
    server.click(shown, QStringLiteral("other"));
    server.click(shown);
    ASSERT_TRUE(waitUntil([&] { return !taps.isEmpty(); }));
    // Waiting on after the first tap gives a wrongly accepted click time to arrive; without it the
    // count could be checked too early.
    nuvra_chat::testing::drainEvents(100);
    ASSERT_EQ(taps.size(), 1);
    EXPECT_EQ(taps.front(), (Payload{"r1", "chat@g.us", "run-1"}));

    // A click received while the app listens goes to the stream and does not count as the payload
    // the app was launched with.
    EXPECT_EQ(runTask(notifications.takeLaunchPayload()), std::nullopt);
    runTask(notifications.dispose());
    // The same notice is clicked again, so the unchanged count can be put down to dispose and not
    // to a wrong id.
    server.click(shown);
    nuvra_chat::testing::drainEvents(200);
    EXPECT_EQ(taps.size(), 1);
}

TEST(RoutineNotificationsWithoutService, FailWhereNoServiceAnswers)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private session bus";
    NuvraChatRoutineNotifications notifications;
    // Holds as long as nothing else on this bus provides the notification service, so no fake
    // server is created here. A failed start has to leave the object uninitialized.
    EXPECT_THROW(runTask(notifications.initialize()), StateError);
    EXPECT_FALSE(notifications.isInitialized());
}
