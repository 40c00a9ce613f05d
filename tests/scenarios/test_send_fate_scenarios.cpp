// What the user sees of a message whose send the sidecar leaves in another
// way than with its answer: an answer that stalls after the message showed,
// a connection closed after the message went out, an answer that never
// comes. The real app process against the fake sidecar executable, its
// window driven and its cache read.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

namespace test_send_fate_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;
using nuvra_chat::testing::runTask;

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

    // The window drawn now, for a reviewer: it must show the composer's note.
    void saveTheNote(const QString &state)
    {
        const QString file =
            nuvra_chat::testing::screenFilePath(QStringLiteral("scenario-send-not-confirmed-") + state);
        ASSERT_EQ(drive({QStringLiteral("grab"), sendNotConfirmed, file}), QStringLiteral("ok"));
        const QImage picture(file);
        ASSERT_FALSE(picture.isNull()) << file.toStdString();
        EXPECT_GT(picture.width(), 400) << file.toStdString();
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
    sendAndSeeItKeptAsMayHaveGone(text, QStringLiteral("POST /messages/send (held)"));
    ASSERT_FALSE(HasFailure());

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

// The stopped sidecar never answers the send; Retry puts a fresh one in its
// place (new services in the window), then the app is quit and started
// again: each time the text is there, and so is the word that it may
// already have gone.
TEST_F(SendFates, TheMayHaveGoneNoteStaysWithItsTextOverARetryAQuitAndTheNextStart)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events 200")));
    const auto stopped = sidecarPid();
    ASSERT_TRUE(stopped);
    ASSERT_EQ(::kill(pid_t(*stopped), SIGSTOP), 0);
    const QString text = QStringLiteral("Did this one reach them");
    sendFromTheComposer(text);
    ASSERT_FALSE(HasFailure());
    const QString retry = QStringLiteral("nuvra_chat-banner-retry-runtime-button");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), retry}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(composerFieldHolds(text));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes"); }));

    ASSERT_EQ(drive({QStringLiteral("click"), retry}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] {
        const auto pid = sidecarPid();
        return pid && *pid != *stopped && drive({QStringLiteral("shown"), connectionBanner}) == QLatin1String("no");
    })) << drive({QStringLiteral("names")}).toStdString();
    EXPECT_TRUE(composerFieldHolds(text));
    EXPECT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes");
    })) << "forgotten when the services were made anew";

    quitApp();
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(composerFieldHolds(text));
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes");
    })) << "forgotten at the quit";
    saveTheNote(QStringLiteral("after-restart"));
    EXPECT_EQ(drive({QStringLiteral("text"), sendNotConfirmed}),
              QStringLiteral("Your last message may already have been sent. Check the chat before sending it again."));
}

// The sidecar took the message and answered, then showed it nowhere: the
// text came back as one that may have gone. It went while the app was
// closed, and the sidecar started next lists it under the answer's id (its
// report went to no one): at the next start the kept text goes.
TEST_F(SendFates, AMessageThatWentWhileTheAppWasClosedTakesItsKeptTextAtTheNextStart)
{
    const QString chatId = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    captureAppLog();
    setSidecarLaunch({{QStringLiteral("--send-fate"), QStringLiteral("never-shown")}});
    startWithTheUpdatesFlowing(chatId);
    ASSERT_FALSE(HasFailure());
    const QString text = QStringLiteral("Sent while nobody looked");
    sendAndSeeItKeptAsMayHaveGone(text, QStringLiteral("POST /messages/send 200"));
    ASSERT_FALSE(HasFailure());
    quitApp();

    // The id the sidecar's answer gave, as the cache keeps it beside the draft.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    const auto rows = runTask(db->customSelect(
        QStringLiteral("SELECT composer_unconfirmed_sends AS kept FROM nav_chat_states WHERE chat_id = ?"), {chatId}));
    db->close();
    ASSERT_EQ(rows.size(), 1u);
    const QJsonArray kept = QJsonDocument::fromJson(rows.front().readString(QStringLiteral("kept")).toUtf8()).array();
    ASSERT_EQ(kept.size(), 1);
    const QString messageId = kept.at(0).toObject().value(QStringLiteral("message_id")).toString();
    ASSERT_FALSE(messageId.isEmpty());

    setSidecarLaunch({{QStringLiteral("--data"), demoDataWithNewMessage(chatId, messageId, text, true)}});
    startWithTheComposer(chatId);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(composerFieldHolds(QString()));
    EXPECT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("no"); }));
    quitApp();
    db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(count(*db, messageRowsWithId(messageId)), 1);
    EXPECT_EQ(count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND "
                                        "(composer_draft <> '' OR composer_unconfirmed_sends <> '')")
                             .arg(chatId)),
              0)
        << "the sent text came back as a draft";
    db->close();
}

} // namespace

} // namespace test_send_fate_scenarios
