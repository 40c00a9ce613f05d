// The app's data folder on a small disk of its own that the test fills and
// frees: the way back once there is room again, for what the user typed
// meanwhile and for the pull the full disk cut short.

#include "app_scenario.h"

#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_small_disk.h"
#include "support/nuvra_chat_test_support.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <functional>

namespace test_full_disk_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;
using nuvra_chat::testing::DiskFiller;
using nuvra_chat::testing::SmallDisk;

namespace
{

const QString composerField = QStringLiteral("nuvra_chat-manual-composer-field");

class FullDiskScenario : public AppWithAChatOpen
{
protected:
    void SetUp() override
    {
        AppWithAChatOpen::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        disk = std::make_unique<SmallDisk>(dir.filePath(QStringLiteral("data")), 24);
        if (!disk->isMounted())
            GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root (" << disk->error().toStdString()
                         << ")";
        filler = std::make_unique<DiskFiller>(dir.filePath(QStringLiteral("data/filler")));
        captureAppLog();
    }

    void TearDown() override
    {
        if (filler)
            filler->release();
        AppWithAChatOpen::TearDown();
        filler.reset();
        disk.reset();
    }

    // The cache's log file, wherever the app keeps the cache under its data folder.
    QString logFile() const
    {
        QDirIterator files(dir.filePath(QStringLiteral("data")), {QStringLiteral("*-wal")}, QDir::Files,
                           QDirIterator::Subdirectories);
        return files.hasNext() ? files.next() : QString();
    }

    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<DiskFiller> filler;
};

QString chatRowsWithId(const QString &id)
{
    // The id is the test's own constant, never outside input.
    return QStringLiteral("SELECT COUNT(*) AS n FROM chats WHERE id = '%1'").arg(id);
}

// The app starts on a full disk and runs without its cache; the user opens a
// chat and types. Room comes back while they type: the app opens its cache
// and builds its services over it, and the chat stays open with the draft in
// its composer, the keyboard still there, and the draft stored in the cache.
TEST_F(FullDiskScenario, ADraftTypedWithoutTheCacheIsKeptWhenTheCacheOpens)
{
    openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    filler->fill();
    startApp();
    ASSERT_TRUE(eventually([&] { return appLog().contains(QStringLiteral("; running without it")); }))
        << appLog().right(3000).toStdString();

    // Without the cache nothing opens the chat by itself: the user does.
    const QString chatId = tapTheChat();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(drive({QStringLiteral("focus"), composerField}), QStringLiteral("ok"));
    QString typed = QStringLiteral("Typed on a full disk");
    ASSERT_EQ(drive({QStringLiteral("type"), composerField, typed}), QStringLiteral("ok"));

    // Room again while the draft is being typed, word by word (a few dozen
    // words at most: the app tries its cache again only every few seconds).
    filler->release();
    const QString rebuilt = QStringLiteral("The cache opened; building the services over it");
    int words = 0;
    ASSERT_TRUE(eventually([&] {
        if (appLog().contains(rebuilt))
            return true;
        const QString word = QStringLiteral(" more");
        if (words < 40 && drive({QStringLiteral("type"), composerField, word}) == QLatin1String("ok")) {
            typed += word;
            ++words;
        }
        return false;
    })) << appLog().right(3000).toStdString();

    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
               drive({QStringLiteral("text"), composerField}) == typed &&
               drive({QStringLiteral("focused")}) == composerField;
    })) << "composer: "
        << drive({QStringLiteral("text"), composerField}).toStdString()
        << "\nfocused: " << drive({QStringLiteral("focused")}).toStdString() << "\nwanted: " << typed.toStdString()
        << "\n"
        << drive({QStringLiteral("names")}).toStdString();

    // Stored, not only shown: the open chat and its draft are in the cache.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(waitForCount(
        *db, QStringLiteral("SELECT COUNT(*) AS n FROM navs WHERE selected_chat_id = '%1'").arg(chatId), 1));
    EXPECT_TRUE(waitForCount(*db,
                             QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND "
                                            "composer_draft = '%2'")
                                 .arg(chatId, typed),
                             1));
    db->close();
}

// Keys typed on the keyboard one at a time while a condition is awaited; the
// typed text grows by each key the app took.
class KeyboardTyping
{
public:
    // `typeKey` types one key; false when it did not go in.
    explicit KeyboardTyping(std::function<bool(QChar)> typeKey) : m_typeKey(std::move(typeKey)) { m_pace.start(); }

    // Types a key every `paceMs` until `done` holds and `after` more keys
    // went in after that.
    bool until(const std::function<bool()> &done, int paceMs, int after = 5)
    {
        int more = -1;
        return nuvra_chat::testing::waitUntil(
            [&] {
                if (more < 0 && done())
                    more = after;
                if (more == 0)
                    return true;
                if (m_pace.elapsed() >= paceMs) {
                    m_pace.restart();
                    const QChar key = QLatin1Char(char('a' + m_typed.size() % 26));
                    if (m_typeKey(key)) {
                        m_typed += key;
                        if (more > 0)
                            --more;
                    }
                }
                return false;
            },
            90000);
    }
    const QString &typed() const { return m_typed; }

private:
    std::function<bool(QChar)> m_typeKey;
    QElapsedTimer m_pace;
    QString m_typed;
};

// The app starts on a full disk; the user opens one chat and types, opens
// another, types and picks a message to reply to. The disk gets back just
// enough for the cache to open, not to store that work. The window stays
// with it all (the open chat, the drafts, the reply, the keyboard) and keys
// typed on reach the field, also while the window moves onto the cache once
// room is back; then the cache holds both drafts and the open chat.
TEST_F(FullDiskScenario, WorkTheCacheCannotStoreYetStaysInTheWindowUntilItIsStored)
{
    const QString earlier = openAChatInAFirstRun();
    ASSERT_FALSE(HasFailure());
    filler->fill();
    startApp();
    ASSERT_TRUE(eventually([&] { return appLog().contains(QStringLiteral("; running without it")); }))
        << appLog().right(3000).toStdString();

    const QString first = tapTheChat(1);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(drive({QStringLiteral("focus"), composerField}), QStringLiteral("ok"));
    const QString firstDraft = QStringLiteral("For the first chat");
    ASSERT_EQ(drive({QStringLiteral("type"), composerField, firstDraft}), QStringLiteral("ok"));
    const QString open = tapTheChat(2);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(open, earlier);
    // A message to reply to, from the keyboard: the newest, through its menu.
    const QString list = QStringLiteral("nuvra_chat-message-timeline-list");
    const QString replyCard = QStringLiteral("nuvra_chat-composer-reply-preview");
    ASSERT_EQ(drive({QStringLiteral("focus"), list}), QStringLiteral("ok"));
    ASSERT_EQ(drive({QStringLiteral("keys"), list, QStringLiteral("Up")}), QStringLiteral("ok"));
    ASSERT_EQ(drive({QStringLiteral("keys"), list, QStringLiteral("Menu")}), QStringLiteral("ok"));
    const QString menu = QStringLiteral("nuvra_chat-message-menu");
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), menu}) == QLatin1String("yes"); }));
    // A menu opened from the keyboard starts on its first item, Reply.
    ASSERT_EQ(drive({QStringLiteral("keys"), menu, QStringLiteral("Return")}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), replyCard}) == QLatin1String("yes") &&
               drive({QStringLiteral("focused")}) == composerField;
    })) << drive({QStringLiteral("names")}).toStdString();
    const QString replyText = drive({QStringLiteral("text"), QStringLiteral("nuvra_chat-composer-reply-text")});
    KeyboardTyping typing([this](QChar key) {
        return drive({QStringLiteral("keyboard"), QString(key)}) == QLatin1String("ok");
    });

    // Room for the opening, not for the work: the window keeps all of it,
    // and what is typed goes on reaching the field.
    filler->giveBack(40 * 1024);
    ASSERT_TRUE(typing.until([&] { return appLog().contains(QStringLiteral("without the cache failed")); }, 15))
        << appLog().right(3000).toStdString();
    const QString openComposer = QStringLiteral("nuvra_chat-manual-composer-") + open;
    const auto windowKeepsTheWork = [&] {
        return drive({QStringLiteral("shown"), openComposer}) == QLatin1String("yes") &&
               drive({QStringLiteral("text"), composerField}) == typing.typed() &&
               drive({QStringLiteral("focused")}) == composerField &&
               drive({QStringLiteral("text"), QStringLiteral("nuvra_chat-composer-reply-text")}) == replyText;
    };
    const auto report = [&] {
        return "composer: " + drive({QStringLiteral("text"), composerField}).toStdString() +
               "\ntyped: " + typing.typed().toStdString() +
               "\nfocused: " + drive({QStringLiteral("focused")}).toStdString() + "\n" +
               drive({QStringLiteral("names")}).toStdString() + "\n" + appLog().right(3000).toStdString();
    };
    ASSERT_TRUE(eventually(windowKeepsTheWork)) << report();

    // Room again: the work is stored, the window moves onto the cache, and
    // the keys typed across that move (fast, so that some fall between its
    // old content going and the field of the new one taking the keyboard)
    // all reach the field.
    filler->release();
    ASSERT_TRUE(typing.until(
        [&] {
            return appLog().contains(QStringLiteral("the services over the cache take the window")) &&
                   drive({QStringLiteral("focused")}) == composerField;
        },
        3))
        << report();
    ASSERT_TRUE(eventually(windowKeepsTheWork)) << report();

    auto db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(
        waitForCount(*db, QStringLiteral("SELECT COUNT(*) AS n FROM navs WHERE selected_chat_id = '%1'").arg(open), 1));
    const QString draftOf =
        QStringLiteral("SELECT COUNT(*) AS n FROM nav_chat_states WHERE chat_id = '%1' AND composer_draft = '%2'");
    EXPECT_TRUE(waitForCount(*db, draftOf.arg(first, firstDraft), 1));
    EXPECT_TRUE(waitForCount(*db, draftOf.arg(open, typing.typed()), 1));
    db->close();
}

// The disk fills up just as the app pulls from a sidecar that came back:
// the pull cannot store what it fetched. The window says the disk is full,
// and once there is room the app pulls again by itself: the chat that
// arrived meanwhile is cached.
TEST_F(FullDiskScenario, APullCutShortByAFullDiskRunsAgainOnceThereIsRoom)
{
    startApp();
    ASSERT_TRUE(chatListCached());
    ASSERT_TRUE(waitForSidecarLine(QStringLiteral("GET /events 200")));
    killSidecar();

    // The cache's log file back to nothing, so that the next write must
    // grow it on the full disk.
    auto db = openCache();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(eventually([&] {
        nuvra_chat::testing::runTask(db->customSelect(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
        return QFileInfo(logFile()).size() == 0;
    })) << logFile().toStdString();
    db->close();
    db.reset();
    filler->fill();

    // The sidecar comes back with a new chat; the app pulls from it at once.
    const qsizetype failuresBefore = appLog().count(QStringLiteral("Cache sync task failed"));
    const QString newcomer = QStringLiteral("491555018888@s.whatsapp.net");
    startSidecarByHand({QStringLiteral("--data"), demoDataWithNewChat(newcomer, QStringLiteral("while-full-1"),
                                                                      QStringLiteral("Anyone there?"))});
    ASSERT_TRUE(eventually([&] { return appLog().count(QStringLiteral("Cache sync task failed")) > failuresBefore; }))
        << appLog().right(3000).toStdString();
    ASSERT_TRUE(eventually([&] {
        return appLog().contains(QStringLiteral("The disk is full: new messages are not stored in the cache"));
    })) << appLog().right(3000).toStdString();

    filler->release();
    db = openCache();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(waitForCount(*db, chatRowsWithId(newcomer), 1));
    db->close();
    EXPECT_TRUE(eventually([&] { return appLog().contains(QStringLiteral("The cache stores new messages again")); }));
}

} // namespace

} // namespace test_full_disk_scenarios
