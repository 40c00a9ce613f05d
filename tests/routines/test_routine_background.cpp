// `nuvra_chat --run-due-routines` run as a process against a real encrypted
// cache, on a private session bus with a notification service of the
// test's own and, where a test asks for it, a keychain.

#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_pass.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_master_key.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "fake_notification_server.h"
#include "nuvra_chat_keychain_store.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "support/nuvra_chat_test_keyring.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <qt6keychain/keychain.h>

using namespace nuvra_chat;
using nuvra_chat::testing::FakeNotificationServer;
using nuvra_chat::testing::runTask;

namespace
{

const QString chat = QStringLiteral("team@g.us");
const QString channel = QString::fromLatin1(native_secrets::NuvraChatNativeSecretsPlugin::channelName);

// An unreadable file gives an empty digest, so a cache file that vanished between two calls shows
// up as a difference.
QByteArray digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

struct ProcessRun {
    int exitCode = -1;
    QString errors;
};

// A typical test picks a keychain with useKeychain(), fills a cache with makeCache(), runs the
// real program with runEntryPoint() and then looks at runs() and at the notifications received
// here. The keychain comes first because opening the cache needs its key. This process and the
// program share the data folder through the environment.
class BackgroundEntryPoint : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no private session bus";
        ASSERT_TRUE(home.isValid());
        m_previousName = QCoreApplication::applicationName();
        m_previousDomain = QCoreApplication::organizationDomain();
        // The same data folder as the app's: the names the runner sets.
        QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
        // Set in this process, so that its own cache calls use the temporary folder and a child
        // started with the system environment inherits the same places.
        qputenv("HOME", home.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
        QDir().mkpath(home.filePath(QStringLiteral("data")));
        ASSERT_TRUE(notifications.start());
    }

    void TearDown() override
    {
        // The handler calls through plugin, so it is removed before plugin is freed.
        engine::ChannelRegistry::instance().removeHandler(channel);
        plugin.reset();
        QCoreApplication::setApplicationName(m_previousName);
        QCoreApplication::setOrganizationDomain(m_previousDomain);
    }

    // The handler serves this process alone; a started program asks its own keychain. A system
    // backend therefore lets both find the same key, while a memory backend keeps the key from the
    // program.
    void useKeychain(std::unique_ptr<native_secrets::KeychainBackend> backend)
    {
        plugin = std::make_unique<native_secrets::NuvraChatNativeSecretsPlugin>(std::move(backend));
        engine::ChannelRegistry::instance().setHandler(
            channel, [this](const engine::MethodCall &call, const engine::MethodResult &result) {
                plugin->handle(call, result);
            });
    }

    // A cache whose chat data is fresh, with n routines due over the last
    // hour, earliest first.
    void makeCache(int dueRoutines)
    {
        auto db = runTask(openNuvraChatCacheDb());
        const QDateTime now = QDateTime::currentDateTime();
        auto chatRow = CacheChatsCompanion::insert(chat, QStringLiteral("default"), chat);
        chatRow.updatedAt = now;
        runTask(db->insert(db->cacheChats, chatRow));
        auto message =
            CacheMessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("default"), chat, now.addSecs(-120));
        runTask(db->insert(db->cacheMessages, message));
        NuvraChatRoutineRepository routines(*db);
        for (int i = 0; i < dueRoutines; ++i) {
            // Two digits with a leading zero: i = 3 gives r03, so the ids sort as text in the
            // order of their due times.
            const QString id = QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0'));
            runTask(db->insert(
                db->aiWorkbenchMessages,
                AiWorkbenchMessagesCompanion::insert(id, chat, QStringLiteral("general"), QStringLiteral("user"))));
            runTask(routines.saveRoutine({id, true, {}}));
            AiWorkbenchMessagesCompanion due;
            // Written after saveRoutine() so that the past time is the one stored. Routine 0 is
            // due 3600 s ago and routine 11 is due 3600 - 660 = 2940 s ago, or 49 minutes; with
            // more than 60 routines the later ones would no longer be overdue.
            due.routineNextDueAt = std::optional<QDateTime>(now.addSecs(-3600 + 60 * i));
            runTask(db->write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(id)), due));
        }
        // Closed so that this process does not hold the database while the program opens it or a
        // test takes its digest.
        db->close();
    }

    // Opens the cache anew through this process's keychain handler, so it also works where the
    // program itself has no key. Rowid order gives the runs as they were inserted.
    std::vector<AiRoutineRun> runs()
    {
        auto db = runTask(openNuvraChatCacheDb());
        auto query = sql::select(db->aiRoutineRuns).orderBy({OrderingTerm{QStringLiteral("rowid")}});
        auto out = runTask(db->get(query));
        db->close();
        return out;
    }

    // The default argument is evaluated at each call, so it includes the variables SetUp() has
    // set. The wait is at most 240000 ms, four minutes; past that the exit code is the default -1,
    // and the QProcess going out of scope kills the program.
    ProcessRun runEntryPoint(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(NUVRA_CHAT_BIN), {QStringLiteral("--run-due-routines")});
        // The notification service lives in this process: keep its events
        // flowing while the pass runs.
        if (!nuvra_chat::testing::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 240000))
            return {};
        return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError())};
    }

    QTemporaryDir home;
    FakeNotificationServer notifications;
    std::unique_ptr<native_secrets::NuvraChatNativeSecretsPlugin> plugin;

private:
    QString m_previousName;
    QString m_previousDomain;
};

} // namespace

// Twelve routines are due and ten runs are expected, r00 to r09: a pass stops at ten and takes the
// earliest due first, leaving r10 and r11 without a run.
TEST_F(BackgroundEntryPoint, RunsTenDueRoutinesAndAnnouncesEach)
{
    if (!nuvra_chat::testing::startUnlockedKeyring(home.path()))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on the private bus";
    useKeychain(native_secrets::makeSystemKeychainBackend(native_secrets::defaultKeychainLockPath()));
    makeCache(12);

    const ProcessRun run = runEntryPoint();
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();

    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 10u) << run.errors.toStdString();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(recorded[i].routineId, QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')));
        EXPECT_EQ(recorded[i].trigger, QStringLiteral("background"));
        EXPECT_NE(recorded[i].status, QStringLiteral("running")) << "every run ended";
        EXPECT_TRUE(parseJson(recorded[i].freshnessJson)["can_run"].get<bool>()) << "the data was checked";
    }
    // This build talks to no cloud, so every run ends without an answer and
    // asks the user to open the app.
    ASSERT_EQ(notifications.showing().size(), 10);
    EXPECT_EQ(notifications.showing()[0].summary, QStringLiteral("Scheduled General Task"));
    EXPECT_TRUE(notifications.showing()[0].body.startsWith(QStringLiteral("Open App")));
}

TEST_F(BackgroundEntryPoint, LeavesTheCacheAloneWithoutAKeychain)
{
    useKeychain(std::make_unique<native_secrets::MemoryKeychainBackend>());
    makeCache(2);
    const QString file = nuvraChatCacheDbFilePath();
    // The digest covers the content of the database file; the listing also catches files added or
    // removed beside it.
    const QByteArray before = digestOf(file);
    const QStringList filesBefore = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files);

    // No session bus at all: no keychain can be asked for the cache key.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The address names a socket in the temporary folder that nothing listens on. It goes to the
    // program alone; this process keeps its own bus and key.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
    const ProcessRun run = runEntryPoint(environment);
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // The exit code is 0 here as well, so the error text is what tells this case from a pass that
    // ran.
    EXPECT_TRUE(run.errors.contains(QStringLiteral("the cache could not be opened"))) << run.errors.toStdString();
    // Compared before runs(), which opens the cache itself and could alter the files.
    EXPECT_EQ(digestOf(file), before);
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files), filesBefore);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(notifications.received().isEmpty());
}

TEST_F(BackgroundEntryPoint, MakesNoKeyWhenTheKeychainLostTheCachesKey)
{
    if (!nuvra_chat::testing::startUnlockedKeyring(home.path()))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on the private bus";
    // The cache's key is in this process's keychain only: the desktop
    // keychain the entry point asks has none (cleared, or reset).
    useKeychain(std::make_unique<native_secrets::MemoryKeychainBackend>());
    makeCache(2);
    const QString service = QString::fromLatin1(native_secrets::NuvraChatNativeSecretsPlugin::service);
    const QString account = QString::fromLatin1(native_secrets::NuvraChatNativeSecretsPlugin::account);
    {
        // An earlier test of this process may have left a key there.
        QKeychain::DeletePasswordJob clear(service);
        // The job is on the stack, so it must not delete itself when finished.
        clear.setAutoDelete(false);
        // Without the fallback the job keeps to the real keychain rather than plain-text settings.
        clear.setInsecureFallback(false);
        clear.setKey(account);
        bool done = false;
        QObject::connect(&clear, &QKeychain::Job::finished, [&] { done = true; });
        clear.start();
        // Waits for the job to end without looking at its error: there may be no entry to delete,
        // and the NotFound check below proves the result.
        ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return done; }));
    }
    // A second backend, apart from the memory one the plugin uses, so the test sees the desktop
    // keychain as the program does.
    auto desktop = native_secrets::makeSystemKeychainBackend(native_secrets::defaultKeychainLockPath());
    ASSERT_EQ(runTask(desktop->read(service, account)).status, native_secrets::KeychainRead::Status::NotFound);
    const QString file = nuvraChatCacheDbFilePath();
    const QByteArray before = digestOf(file);

    const ProcessRun run = runEntryPoint();
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QStringLiteral("the cache could not be opened"))) << run.errors.toStdString();
    EXPECT_EQ(runTask(desktop->read(service, account)).status, native_secrets::KeychainRead::Status::NotFound)
        << "no key was made for a cache it could never open";
    EXPECT_EQ(digestOf(file), before);
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(notifications.received().isEmpty());
}

TEST_F(BackgroundEntryPoint, WaitsForNoOneWhileTheAppRunsAPass)
{
    if (!nuvra_chat::testing::startUnlockedKeyring(home.path()))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on the private bus";
    useKeychain(native_secrets::makeSystemKeychainBackend(native_secrets::defaultKeychainLockPath()));
    makeCache(1);
    QProcess holder;
    holder.start(QStringLiteral(NUVRA_ROUTINE_LOCK_HOLDER), {nuvraChatRoutinePassLockPath()});
    // The holder prints its line once it has the lock, so waiting for it makes sure the lock is
    // taken before the program starts.
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readLine().trimmed(), "locked");

    const ProcessRun run = runEntryPoint();
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(notifications.received().isEmpty());
    // Closing its input ends the holder's read loop, and its exit releases the lock. Waiting for
    // that avoids a kill from the QProcess destructor.
    holder.closeWriteChannel();
    holder.waitForFinished(30000);
}

// Neither a keychain nor a cache is set up, so the program meets an empty data folder and must not
// create a database just to find no routines in it.
TEST_F(BackgroundEntryPoint, WithoutACacheThereIsNothingToDo)
{
    const ProcessRun run = runEntryPoint();
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_FALSE(QFile::exists(nuvraChatCacheDbFilePath())) << "no cache is made";
}
