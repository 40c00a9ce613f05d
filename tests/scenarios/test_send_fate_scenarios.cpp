// What the user sees of a message whose send the sidecar leaves in another
// way than with its answer: an answer that stalls after the message showed,
// a connection closed after the message went out, an answer that never
// comes. The real app process against the fake sidecar executable, its
// window driven and its cache read.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"

namespace test_send_fate_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

class SendFates : public AppWithAChatOpen
{
protected:
    // Starts the app with the chat open and waits until both of its event
    // streams (the link's and the cache's) are open: the sidecar's report of
    // a send reaches only a stream that is open when it is sent, and only
    // that report tells the user's message from the same text sent elsewhere.
    void startWithTheUpdatesFlowing(const QString &chatId)
    {
        const QString opened = QStringLiteral("GET /events 200");
        const qsizetype before = sidecarLog().count(opened);
        startWithTheComposer(chatId);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(waitForSidecarLine(opened, before + 2));
    }
};

// The sidecar sends the message and its events, then each of these ends the
// answer without confirming it: the message shows, and its text goes from
// the field as after any send, once.
TEST_F(SendFates, AMessageThatShowsWhileItsAnswerIsLostLeavesTheFieldAsASentOneDoes)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    struct Case {
        QString fate;
        QString logged;
        QString text;
    };
    const Case cases[] = {
        {QStringLiteral("answer-stalls"), QStringLiteral("POST /messages/send 200"),
         QStringLiteral("The answer stalls after this")},
        {QStringLiteral("closed-after-body"), QStringLiteral("POST /messages/send (closed)"),
         QStringLiteral("The connection closes after this")},
    };
    for (const Case &fate : cases) {
        SCOPED_TRACE(fate.fate.toStdString());
        setSidecarLaunch({{QStringLiteral("--send-fate"), fate.fate}});
        startWithTheUpdatesFlowing(chatId);
        ASSERT_FALSE(HasFailure());
        sendFromTheComposer(fate.text);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(waitForSidecarLine(fate.logged));
        auto db = openCache();
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(waitForCount(*db, sentRowsWithText(chatId, fate.text), 1));
        db->close();
        // A stalled answer ends at the send's bound (30 s), a closed one at once.
        EXPECT_TRUE(composerFieldHolds(QString()));
        EXPECT_EQ(drive({QStringLiteral("shown"), sendNotConfirmed}), QStringLiteral("no"));
        quitApp();
        db = openCache();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(count(*db, sentRowsWithText(chatId, fate.text)), 1);
        EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND "
                                            "composer_draft <> ''")
                                 .arg(chatId)),
                  0)
            << "the sent text came back as a draft";
        db->close();
    }
}

TEST_F(SendFates, TheMayHaveGoneNoteShowsOnlyWhileTheFieldHoldsTheTextWhoseAnswerWasLost)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    setSidecarLaunch({{QStringLiteral("--hold-sends")}});
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());

    const QString text = QStringLiteral("Held by the sidecar");
    sendFromTheComposer(text);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /messages/send (held)")));
    ASSERT_TRUE(composerFieldHolds(text));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes"); }));

    // Another text is not the one that may have gone: the note goes, and
    // comes back with the text.
    ASSERT_EQ(drive({QStringLiteral("type"), draftField, QStringLiteral("!")}), QStringLiteral("ok"));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("no"); }));
    ASSERT_EQ(drive({QStringLiteral("keys"), draftField, QStringLiteral("Backspace")}), QStringLiteral("ok"));
    ASSERT_TRUE(composerFieldHolds(text));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes"); }));
}

// The sidecar takes the message and answers, then reports it failed, or it
// never shows anywhere: the field is free at once, and the text comes back.
TEST_F(SendFates, ATakenMessageThatFailsOrNeverShowsComesBackToTheComposer)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    struct Case {
        QStringList sidecar;
        QString text;
        // Back as one that may have gone: the composer says so.
        bool mayHaveGone;
    };
    const Case cases[] = {
        {{QStringLiteral("--send-fate"), QStringLiteral("failed"), QStringLiteral("--send-failure"),
          QStringLiteral("not delivered: phone offline")},
         QStringLiteral("The phone is offline"),
         false},
        {{QStringLiteral("--send-fate"), QStringLiteral("never-shown")}, QStringLiteral("Never seen again"), true},
    };
    for (const Case &fate : cases) {
        SCOPED_TRACE(fate.sidecar.join(QLatin1Char(' ')).toStdString());
        setSidecarLaunch({fate.sidecar});
        startWithTheUpdatesFlowing(chatId);
        ASSERT_FALSE(HasFailure());
        const qsizetype sends = sidecarLog().count(QStringLiteral("POST /messages/send 200"));
        sendFromTheComposer(fate.text);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /messages/send 200"), sends + 1));
        EXPECT_TRUE(composerFieldHolds(fate.text));
        const QString noteShown = fate.mayHaveGone ? QStringLiteral("yes") : QStringLiteral("no");
        EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == noteShown; }));
        auto db = openCache();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(count(*db, sentRowsWithText(chatId, fate.text)), 0);
        db->close();
        quitApp();
        // Kept as the chat's draft.
        db = openCache();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND "
                                            "composer_draft = '%2'")
                                 .arg(chatId, fate.text)),
                  1);
        db->close();
        // The next case starts from an empty field.
        startWithTheComposer(chatId);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(composerFieldHolds(fate.text));
        ASSERT_EQ(drive({QStringLiteral("click"), QStringLiteral("nuvra_chat-composer-clear-draft-button")}),
                  QStringLiteral("ok"));
        ASSERT_TRUE(composerFieldHolds(QString()));
        quitApp();
    }
}

} // namespace

} // namespace test_send_fate_scenarios
