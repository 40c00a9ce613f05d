// Messages sent during a history flood whose events wait behind it, as in a
// sidecar with one queue of events: the app caches them from the send's
// answer, and a quit in the middle of the flood keeps them. An executable of
// its own: a made-up account and its flood take minutes on a busy machine.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"

namespace test_flood_send_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

TEST_F(AppScenario, MessagesSentDuringAHistoryFloodAreCachedAheadOfTheFloodAndKeptAcrossAQuit)
{
    // A flood with the events of a send made meanwhile queued behind all of
    // it, as in a sidecar with one queue. Its last event waits for a file
    // this test never writes, so the flood outlasts the app's steps however
    // slowly a busy machine takes them; a quiet run sends during its writes.
    const int total = 12000;
    setSidecarLaunch(
        {{QStringLiteral("--generated"), QStringLiteral("12x%1").arg(total), QStringLiteral("--stream-history"),
          QStringLiteral("--history-rate"), QStringLiteral("150"), QStringLiteral("--send-events-after-history"),
          QStringLiteral("--history-ends-with-file"), dir.filePath(QStringLiteral("flood-may-end"))}});
    useDriver();
    captureAppLog();
    startApp();
    // The sidecar builds the whole account before it listens: on a busy
    // machine under the sanitizers that alone can take a minute.
    const int sidecarStart = 300000;
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("POST /history/full 200"), 1, sidecarStart));
    // The newest chat of the made-up account.
    const QString chatId = QStringLiteral("491700000000@s.whatsapp.net");
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("tap"), QStringLiteral("nuvra_chat-chat-nav-item-Alex 0")}) == QLatin1String("ok");
    })) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    // The flood goes chat by chat: once it has passed this one, nothing in it
    // tells of the chat's new messages (its chat object with the new time).
    // Its first events of the chat are those the app fetched when the chat
    // opened, which add no row: the wait follows the app's commits instead.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(waitForCount(*db, QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id = '%1'").arg(chatId),
                             total / 12, QStringLiteral("SELECT data_version AS n FROM pragma_data_version")));

    // Two, one after the other: the app's own fetches of the chat when it
    // is opened (its head, the context of its AI pane) run late behind the
    // flood's writes and may bring the first; nothing but the send brings
    // the second.
    const QString texts[] = {QStringLiteral("Sent during the flood"), QStringLiteral("Sent again during the flood")};
    for (const QString &text : texts) {
        const qsizetype sends = sidecarLog().count(QStringLiteral("POST /messages/send 200"));
        // The window thread takes its turns between the flood's events:
        // the send is waited for while the app works through them.
        ASSERT_EQ(drive({QStringLiteral("type"), draftField, text}), QStringLiteral("ok"));
        ASSERT_TRUE(whileTheAppWorks(QStringLiteral("a send button that takes the click"), [&] {
            return drive({QStringLiteral("click"), sendButton}) == QLatin1String("ok");
        }));
        ASSERT_TRUE(whileTheAppWorks(QStringLiteral("the send at the sidecar"), [&] {
            return sidecarLog().count(QStringLiteral("POST /messages/send 200")) >= sends + 1;
        }));
        ASSERT_TRUE(waitForCount(*db, sentRowsWithText(chatId, text), 1));
    }
    // They came ahead of their own events, which wait for the end of the flood.
    EXPECT_FALSE(sidecarLog().contains(QStringLiteral("history sent"))) << "the flood was over first";
    EXPECT_LT(count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE id LIKE 'gen-%'")), total);
    db->close();
    db.reset();

    // The desktop session ends mid-flood; the message is there at the next start.
    quitApp();
    db = openCache();
    ASSERT_NE(db, nullptr);
    for (const QString &text : texts)
        EXPECT_EQ(count(*db, sentRowsWithText(chatId, text)), 1) << text.toStdString();
    db->close();
    db.reset();
    const qsizetype chatReads = sidecarLog().count(QStringLiteral("GET /chats 200"));
    startApp();
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /chats 200"), chatReads + 1, sidecarStart));
    db = openCache();
    ASSERT_NE(db, nullptr);
    for (const QString &text : texts)
        EXPECT_EQ(count(*db, sentRowsWithText(chatId, text)), 1) << text.toStdString();
    db->close();
}

} // namespace

} // namespace test_flood_send_scenarios
