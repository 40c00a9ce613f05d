// Opening the cache from the application side: the key from the plug-in,
// the shared server, and what happens to the file on the way.

#include "core/nuvra_chat_exceptions.h"
#include "database/cipher/nuvra_chat_cipher_codec.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/opening/nuvra_chat_encrypted_server.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "database/sqlite/nuvra_chat_typed_table.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_opening_fixture.h"
#include "support/nuvra_chat_small_disk.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <future>
#include <optional>
#include <ostream>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A failed comparison names the kind ("diskFull") instead of printing the
// enum's bytes; GoogleTest finds this by argument-dependent lookup, so it
// lives in the enum's namespace. No other test prints the enum.
namespace nuvra_chat
{
inline void PrintTo(NuvraChatStorageFailure failure, std::ostream *out)
{
    // There is no default branch: a value outside the named ones leaves the switch and is printed
    // as its number below.
    switch (failure) {
    case NuvraChatStorageFailure::other:
        *out << "other";
        return;
    case NuvraChatStorageFailure::diskFull:
        *out << "diskFull";
        return;
    case NuvraChatStorageFailure::ioError:
        *out << "ioError";
        return;
    case NuvraChatStorageFailure::busy:
        *out << "busy";
        return;
    case NuvraChatStorageFailure::cannotOpen:
        *out << "cannotOpen";
        return;
    }
    *out << "NuvraChatStorageFailure(" << static_cast<int>(failure) << ")";
}
} // namespace nuvra_chat

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

// Adds counting queries that go through an open database, and so through the shared server, where
// the fixture's rowsIn uses a connection of its own.
class CacheOpen : public nuvra_chat::testing::OpeningTest
{
protected:
    qint64 tableCount(NuvraChatLocalDb &db)
    {
        // Leaves out t, the table tests add for their own rows, so the count covers the
        // application's schema whether or not a test has made t.
        const auto rows = runTask(db.customSelect(
            QStringLiteral("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name <> 't'")));
        return rows.at(0).readInt(QStringLiteral("n"));
    }
    qint64 rowsOfT(NuvraChatLocalDb &db)
    {
        return runTask(db.customSelect(QStringLiteral("SELECT count(*) AS n FROM t")))
            .at(0)
            .readInt(QStringLiteral("n"));
    }
    QStringList filesBesideCache() const
    {
        // Lists folders as well as files and includes the cache itself. Sorting by name lets tests
        // compare the result with a fixed list.
        return QFileInfo(cacheFile()).dir().entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
};

} // namespace

TEST_F(CacheOpen, FirstStartCreatesTheKeyAndAnEncryptedFileAtTheFirstStatement)
{
    auto db = open();
    ASSERT_TRUE(db);
    // Nothing put a key into the keychain before, so the one found here was made during the open.
    ASSERT_TRUE(keychain->item.has_value());
    EXPECT_EQ(keychain->item->size(), 32);
    // Made empty and private before anything opens it; the server opens it
    // lazily.
    EXPECT_EQ(QFileInfo(cacheFile()).size(), 0) << "the server opens the file lazily";

    // This is the first statement, so it is also what makes the server open the file and create
    // the schema.
    EXPECT_EQ(tableCount(*db), 17);
    db->close();
    EXPECT_TRUE(QFile::exists(cacheFile()));
    EXPECT_FALSE(isPlainSqlite(cacheFile()));
    EXPECT_GT(QFileInfo(cacheFile()).size(), 0);

    // A second start reads the same file with the key from the keychain.
    auto again = open();
    // The count would fail under any other key, so it also shows that the stored key was used
    // again.
    EXPECT_EQ(tableCount(*again), 17);
}

TEST_F(CacheOpen, LegacyKeyIsAdoptedDeletedAndOpensItsCache)
{
    const QByteArray legacy(32, '\x42');
    // The cache exists under the legacy key before the application has ever started, and the
    // keychain is still empty. A freshly made key could not read these three rows.
    writeEncrypted(cacheFile(), passphraseOf(legacy), 3);
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    QFile file(keyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The line end is part of the test: the key has to be recognised in spite of it.
    file.write(legacy.toBase64() + "\n");
    file.close();

    auto db = open();
    EXPECT_EQ(keychain->item, legacy);
    EXPECT_FALSE(QFile::exists(keyFile()));
    EXPECT_EQ(rowsOfT(*db), 3);
}

TEST_F(CacheOpen, PluginMissingOrFailingFailsTheOpenAndKeepsTheLegacyFile)
{
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    QFile file(keyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(32, 'L').toBase64());
    file.close();

    const QString channel = QStringLiteral("com.nuvrad.chat/native_secrets");
    // With the handler gone the request never reaches the plug-in. Further down the handler is put
    // back and the backend is made to fail, so the request gets there and comes back as an error.
    engine::ChannelRegistry::instance().removeHandler(channel);
    const QString missing = openFailure();
    EXPECT_TRUE(missing.startsWith(QStringLiteral("NuvraChat native secure cache key storage is unavailable: ")))
        << missing.toStdString();

    keychain->failReads = true;
    engine::ChannelRegistry::instance().setHandler(
        channel,
        [this](const engine::MethodCall &call, const engine::MethodResult &result) { plugin->handle(call, result); });
    EXPECT_EQ(openFailure(), QStringLiteral("NuvraChat native secure cache key storage failed: secure_key_failed"));

    EXPECT_TRUE(QFile::exists(keyFile()));
    // The key is needed before the cache file is made, so neither failure leaves an empty file
    // behind.
    EXPECT_FALSE(QFile::exists(cacheFile()));
}

TEST_F(CacheOpen, TwoConcurrentOpensShareOneServerAndTheLastCloseFreesTheNames)
{
    // Both opens run inside one task, because runTask waits for its task to finish and two
    // separate calls would run one after the other.
    auto [first, second] =
        runTask([]() -> QCoro::Task<std::pair<std::unique_ptr<NuvraChatLocalDb>, std::unique_ptr<NuvraChatLocalDb>>> {
            // Both start before either awaits anything.
            auto a = openNuvraChatCacheDb();
            // A QCoro task starts running at the call, not at co_await, so this open meets
            // whatever the first has already set up.
            auto b = openNuvraChatCacheDb();
            auto firstDb = co_await std::move(a);
            auto secondDb = co_await std::move(b);
            co_return std::pair{std::move(firstDb), std::move(secondDb)};
        }());
    ASSERT_TRUE(first && second);
    // The comparison is of whole lists, so the order counts as well: server name first, then
    // control name.
    const QStringList both{QString::fromLatin1(kNuvraChatCacheServerName),
                           QString::fromLatin1(kNuvraChatCacheControlName)};
    EXPECT_EQ(NuvraChatPortRegistry::names(), both);

    // Written through one client and read through the other: the row is visible to both because
    // they use the same server.
    runTask(first->customStatement(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)")));
    runTask(first->customStatement(QStringLiteral("INSERT INTO t(body) VALUES ('shared')")));
    EXPECT_EQ(rowsOfT(*second), 1);

    first->close();
    EXPECT_EQ(NuvraChatPortRegistry::names(), both) << "one client is still connected";
    EXPECT_EQ(rowsOfT(*second), 1);
    second->close();
    EXPECT_TRUE(NuvraChatPortRegistry::names().isEmpty());

    // The next open starts a new server over the same file.
    auto third = open();
    EXPECT_EQ(NuvraChatPortRegistry::names(), both);
    EXPECT_EQ(rowsOfT(*third), 1);
    // Deliberately without close(), to cover the destructor's path.
    third.reset();
    EXPECT_TRUE(NuvraChatPortRegistry::names().isEmpty()) << "destroying an open database closes it";
}

TEST_F(CacheOpen, EmptyFileIsCreatedEncryptedLikeAMissingOne)
{
    // No open has run in this data folder yet, so the folder has to be made first.
    QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
    QFile empty(cacheFile());
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    // An empty file has no header of either kind. It must count as a new cache and not be refused
    // like a file under a foreign key.
    auto db = open();
    EXPECT_EQ(tableCount(*db), 17);
    db->close();
    EXPECT_FALSE(isPlainSqlite(cacheFile()));
    EXPECT_GT(QFileInfo(cacheFile()).size(), 0);
}

TEST_F(CacheOpen, FileUnderAnotherKeyIsRefusedAndLeftUntouched)
{
    // No master key leads to this text: a derived passphrase is 43 URL-safe characters and a '=',
    // while this one is 18 characters long and has a space.
    writeEncrypted(cacheFile(), QStringLiteral("another passphrase"), 2);
    // The whole file is kept for comparison, so that even a change of one byte during the refusal
    // would show.
    const QByteArray before = bytesOf(cacheFile());

    EXPECT_EQ(
        openFailure(),
        QStringLiteral("The Nuvra Chat cache is neither encrypted with the configured key nor readable as plaintext."));
    EXPECT_EQ(bytesOf(cacheFile()), before);
    // The listing would also show a -wal, a -shm or a half-made copy.
    EXPECT_EQ(filesBesideCache(), QStringList{QStringLiteral("nuvra_chat_cache.sqlite")});
    // The refusal is no lasting state: the file can be opened again later.
    EXPECT_EQ(rowsIn(cacheFile(), QStringLiteral("another passphrase")), 2);
}

// A cache that cannot be opened now (here: the disk is full, and SQLite
// must create the log's index to open it) is no wrong key: the failure says
// what it is, nothing beside the cache is touched, and it opens with all its
// rows once there is room again.
TEST_F(CacheOpen, AFullDiskIsNamedAsSuchAndTheCacheOpensOnceThereIsRoom)
{
    nuvra_chat::testing::SmallDisk disk(dir.filePath(QStringLiteral("disk")), 4);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root (" << disk.error().toStdString() << ")";
    // Puts the cache and its side files on the small disk, so that filling it takes the room away
    // from them.
    useDataHome(QStringLiteral("disk/data"));
    {
        auto db = open();
        runTask(db->customStatement(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)")));
        runTask(db->customStatement(QStringLiteral("INSERT INTO t (body) VALUES ('kept'), ('also kept')")));
        // The block ends the database's life before the disk is filled; the next open has to
        // create its side files again.
        db->close();
    }
    // The last connection went: the log and its index are gone with it.
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !QFileInfo::exists(cacheFile() + QStringLiteral("-shm")); }));
    // Taken once the side files are gone, so the comparison below starts from a file at rest.
    const QByteArray before = bytesOf(cacheFile());
    nuvra_chat::testing::DiskFiller filler(QDir(disk.path()).filePath(QStringLiteral("filler")));
    filler.fill();

    // Stays empty when the open succeeds or throws some other type, and an empty optional never
    // equals diskFull, so both cases fail the check.
    std::optional<NuvraChatStorageFailure> failure;
    QString text;
    try {
        open()->close();
    } catch (const NuvraChatCacheUnavailableError &error) {
        failure = error.failure();
        text = error.message();
    } catch (const std::exception &error) {
        // Kept for the failure output, so that an unexpected error can be read there.
        text = userFacingMessage(error);
    }
    EXPECT_EQ(failure, NuvraChatStorageFailure::diskFull) << text.toStdString();
    // The refusal for a wrong key has this wording; a full disk must not be reported that way.
    EXPECT_FALSE(text.contains(QLatin1String("neither encrypted"))) << text.toStdString();
    EXPECT_EQ(bytesOf(cacheFile()), before);

    // Only the room comes back. The cache is opened again as it stands, without repair.
    filler.release();
    auto db = open();
    EXPECT_EQ(rowsOfT(*db), 2);
    db->close();
}

TEST_F(CacheOpen, FailedConversionLeavesThePlaintextFileInPlace)
{
    {
        // The inner block closes the plain connection before the file's bytes are taken for
        // comparison.
        QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
        auto plain = NuvraChatSqliteConnection::open(cacheFile());
        plain->executeScript(QStringLiteral("CREATE TABLE t(body TEXT); INSERT INTO t VALUES ('kept')"));
    }
    // A folder where the encrypted copy would go, which cannot be cleared.
    const QString blocked = cacheFile() + QStringLiteral(".encrypted-migrating");
    // The folder inside keeps the blocking one from being empty, so a plain removal of a file or
    // of an empty folder does not get rid of it.
    QDir().mkpath(blocked + QStringLiteral("/inside"));
    const QByteArray before = bytesOf(cacheFile());

    const QString failure = openFailure();
    EXPECT_TRUE(failure.contains(QStringLiteral("Copying the plaintext cache failed"))) << failure.toStdString();
    // The copy has to be complete before the original is touched, so a failure at this point
    // leaves every byte as it was.
    EXPECT_EQ(bytesOf(cacheFile()), before);
    EXPECT_TRUE(isPlainSqlite(cacheFile()));
}

namespace
{

// A plaintext cache whose last writes are still in its -wal file, as a
// crash leaves it: copies of the three files taken while the writer is open.
void writeCrashedPlaintextCache(const QString &path, int rows)
{
    // The writer works on a file of its own, so that the copies at path have no connection
    // attached, as after a crash.
    const QString origin = path + QStringLiteral(".origin");
    auto writer = NuvraChatSqliteConnection::open(origin);
    // Without automatic checkpoints the rows stay in the log for as long as the writer is open.
    writer->executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                         "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"));
    // The bodies count from 0 while the ids start at 1: with 40 rows the last one has id 40 and
    // the text 'plain row 39'.
    for (int i = 0; i < rows; ++i)
        writer->executeScript(QStringLiteral("INSERT INTO t(body) VALUES ('plain row %1')").arg(i));
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        ASSERT_TRUE(QFile::copy(origin + suffix, path + suffix)) << suffix.toStdString();
    // Closing comes after copying, since the last connection to close moves the log into the main
    // file and deletes it. The origin's files then go too, so that later listings of the folder
    // show the cache alone.
    writer.reset();
    nuvra_chat::detail::removeSqliteFiles(origin);
}

} // namespace

TEST_F(CacheOpen, PlaintextCacheIsConvertedWithItsDataAndNoFilesLeftOver)
{
    // The second folder name puts a quote into the VACUUM INTO literal.
    for (const QString &home : {QStringLiteral("plain"), QStringLiteral("it's data")}) {
        SCOPED_TRACE(home.toStdString());
        useDataHome(home);
        QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
        writeCrashedPlaintextCache(cacheFile(), 40);
        // A precondition: with an empty log the test would not notice a conversion that reads the
        // main file alone and loses the last writes.
        ASSERT_GT(QFileInfo(cacheFile() + QStringLiteral("-wal")).size(), 0);
        // What an interrupted earlier conversion left behind.
        QFile leftover(cacheFile() + QStringLiteral(".encrypted-migrating"));
        // These bytes are no database, so the conversion has to discard them and cannot continue
        // from them.
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write("half a copy");
        leftover.close();

        auto db = open();
        // Converted before the open completes, and nothing beside the file.
        EXPECT_FALSE(isPlainSqlite(cacheFile()));
        EXPECT_EQ(filesBesideCache(), QStringList{QStringLiteral("nuvra_chat_cache.sqlite")});
        // All 40 rows must be there, including those that were only in the log.
        EXPECT_EQ(rowsOfT(*db), 40);
        const auto last = runTask(db->customSelect(QStringLiteral("SELECT body FROM t ORDER BY id DESC LIMIT 1")));
        EXPECT_EQ(last.at(0).readString(QStringLiteral("body")), QStringLiteral("plain row 39"));
        EXPECT_EQ(tableCount(*db), 17) << "the schema is created beside the old table";
        db->close();
        // Looks for the row text anywhere in the raw file. The check before it covers only the
        // header.
        EXPECT_FALSE(bytesOf(cacheFile()).contains("plain row"));
    }
}

namespace
{

// The names serve as trace text and as folder names, so they have to be distinct and usable in a
// path.
const char *stepName(nuvra_chat::detail::ConversionStep step)
{
    using Step = nuvra_chat::detail::ConversionStep;
    switch (step) {
    case Step::copied:
        return "copied";
    case Step::encrypted:
        return "encrypted";
    case Step::plaintextMovedAside:
        return "plaintextMovedAside";
    case Step::encryptedInPlace:
        return "encryptedInPlace";
    }
    return "?";
}

// Plays a crash: a child process converts the plaintext cache at path and
// ends right after the step, with no clean-up of any kind.
void convertAndCrashAfter(const QString &path, const QString &passphrase, nuvra_chat::detail::ConversionStep step)
{
    // The child is a copy of the whole test process. It must leave through _exit, which skips
    // destructors, exit handlers and buffered output, so nothing is tidied up and the test runner
    // does not go on twice.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child's memory only; the parent's later open runs without the hook.
        nuvra_chat::detail::setConversionStepHookForTesting([step](nuvra_chat::detail::ConversionStep reached) {
            if (reached == step)
                ::_exit(0);
        });
        // The exit code tells the outcomes apart: 0 is the wanted step, 2 an exception, and 3 a
        // conversion that ran to its end without reporting the step.
        try {
            nuvra_chat::detail::migratePlaintextToEncrypted(path, passphrase);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the conversion did not reach the step";
}

int modeOf(const QString &path)
{
    struct stat info {
    };
    // -1 equals no permission value, so a missing file fails a comparison with a mode.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type and keeps the nine permission bits: 0100644 becomes 0644.
    return int(info.st_mode & 0777);
}

// The usual umask of a desktop session, under which a file is made readable
// to every local user unless its maker says otherwise; the test process's
// own comes back at the end.
class PermissiveUmask
{
public:
    // umask returns the old mask while setting the new one. Under 022 a file asked for as 0666 is
    // made as 0644 and a folder asked for as 0777 as 0755.
    PermissiveUmask() : m_saved(::umask(022)) {}
    ~PermissiveUmask() { ::umask(m_saved); }
    // A copy would put the saved mask back a second time, possibly in the middle of another
    // object's life.
    PermissiveUmask(const PermissiveUmask &) = delete;
    PermissiveUmask &operator=(const PermissiveUmask &) = delete;

private:
    mode_t m_saved;
};

} // namespace

TEST_F(CacheOpen, AConversionCutShortAfterAnyStepIsFinishedOnTheNextStartWithNothingLostOrLeftInTheClear)
{
    using Step = nuvra_chat::detail::ConversionStep;
    // The plaintext file comes readable to all; what the conversion leaves
    // at every step is the user's alone.
    const PermissiveUmask umask;
    // The child and the later open must arrive at the same passphrase, so the key is chosen here
    // and placed in the keychain before either of them needs it.
    const QByteArray masterKey(32, '\x5a');
    for (const Step step : {Step::copied, Step::encrypted, Step::plaintextMovedAside, Step::encryptedInPlace}) {
        SCOPED_TRACE(stepName(step));
        // A folder for each step, so that what one crash leaves behind cannot help or disturb the
        // next.
        useDataHome(QString::fromLatin1(stepName(step)));
        QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
        writeCrashedPlaintextCache(cacheFile(), 40);
        // Makes sure the file really starts out readable to others; otherwise the 0600 checks
        // below would show nothing.
        ASSERT_EQ(modeOf(cacheFile()), 0644);
        keychain->item = masterKey;

        convertAndCrashAfter(cacheFile(), passphraseOf(masterKey), step);
        // In this state the cache has no file under its own name, and the next start must not take
        // that for a first start.
        if (step == Step::plaintextMovedAside) {
            EXPECT_FALSE(QFile::exists(cacheFile())) << "the crash falls between the two renames";
        }
        // Without this an empty folder would pass the loop below unchecked.
        ASSERT_FALSE(filesBesideCache().isEmpty());
        for (const QString &name : filesBesideCache())
            EXPECT_EQ(modeOf(QFileInfo(cacheFile()).dir().filePath(name)), 0600) << name.toStdString();

        // The same call for all four states: the open has to work out from the files alone how far
        // the conversion got.
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_FALSE(isPlainSqlite(cacheFile()));
        // Fewer rows would mean that a half-made copy or the main file without its log had been
        // used.
        EXPECT_EQ(rowsOfT(*db), 40);
        EXPECT_EQ(tableCount(*db), 17);
        EXPECT_EQ(modeOf(cacheFile()), 0600);
        db->close();
        db.reset(); // the server's connection closes with the last database object
        EXPECT_EQ(filesBesideCache(), QStringList{QStringLiteral("nuvra_chat_cache.sqlite")});
        // Goes through the files actually found, so a plaintext copy left over would be searched
        // too.
        for (const QString &name : filesBesideCache())
            EXPECT_FALSE(bytesOf(QFileInfo(cacheFile()).dir().filePath(name)).contains("plain row"))
                << name.toStdString();
    }
}

TEST_F(CacheOpen, TheCacheFolderAndFilesAreTheUsersAloneUnderAPermissiveUmask)
{
    const PermissiveUmask umask;
    for (const bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "files an earlier version left readable" : "a first start");
        useDataHome(QString::fromLatin1(leftOpen ? "left-open" : "first"));
        const QString folder = QFileInfo(cacheFile()).absolutePath();
        // The second round first lets a normal start build the cache and then loosens the modes by
        // hand, so that the next open has existing files to tighten and not just new ones to
        // create.
        if (leftOpen) {
            auto db = open();
            db->close();
            db.reset();
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(cacheFile()).constData(), 0644), 0);
            // Side files a crash left behind.
            for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                // Opening for writing is enough to create the file; it stays empty and gets mode
                // 0644 from the umask.
                QFile side(cacheFile() + suffix);
                ASSERT_TRUE(side.open(QIODevice::WriteOnly));
            }
        }
        auto db = open();
        // The write brings the -wal and -shm files into being, so that there is something to
        // check.
        runTask(db->customStatement(QStringLiteral("CREATE TABLE t (body TEXT); INSERT INTO t VALUES ('x')")));
        // A folder needs the execute bit to be entered, hence 0700 where the files have 0600.
        EXPECT_EQ(modeOf(folder), 0700);
        // Checked while the database is open, because the side files go when its last connection
        // closes.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            EXPECT_EQ(modeOf(cacheFile() + suffix), 0600) << suffix.toStdString();
        db->close();
    }
}

TEST_F(CacheOpen, ALaterStartStretchesThePassphraseOnceAndServesTheCacheWithAWriteAheadLog)
{
    const auto startAndRead = [this] {
        // The counter runs on over the whole process, so only the difference belongs to this
        // start.
        const int before = cipher::keyDerivationsForTesting();
        auto db = open();
        // Opening alone leaves the server's connection unopened. The statement forces it, so a
        // second derivation there would be counted.
        runTask(db->customSelect(QStringLiteral("SELECT count(*) FROM sqlite_master")));
        const int derived = cipher::keyDerivationsForTesting() - before;
        return std::pair{std::move(db), derived};
    };
    auto [firstDb, firstDerivations] = startAndRead();
    EXPECT_EQ(firstDerivations, 1) << "a new file";
    // A plain reference for the lambda below, as a structured binding itself cannot be captured
    // before C++20.
    auto &first = firstDb;
    const auto pragma = [&](const QString &name) {
        return runTask(first->customSelect(QStringLiteral("PRAGMA ") + name)).at(0);
    };
    EXPECT_EQ(pragma(QStringLiteral("journal_mode")).readString(QStringLiteral("journal_mode")), QStringLiteral("wal"));
    EXPECT_EQ(pragma(QStringLiteral("synchronous")).readInt(QStringLiteral("synchronous")), 1) << "NORMAL";
    // SQLite reads a negative cache size as KiB and a positive one as a number of pages, hence the
    // minus sign.
    EXPECT_EQ(pragma(QStringLiteral("cache_size")).readInt(QStringLiteral("cache_size")), -kNuvraChatCachePageCacheKib);
    first->close();
    first.reset();

    // The keys go with the last connection, so each later start derives
    // them again, but only once: the probe of the file and the server's
    // connection share them.
    for (int start = 0; start < 2; ++start) {
        auto [later, laterDerivations] = startAndRead();
        EXPECT_EQ(laterDerivations, 1) << "start " << start;
        later->close();
        // The database has to be gone before the next round, or its keys would still be held and
        // that start would derive none.
        later.reset();
    }
}

TEST_F(CacheOpen, StaleServerNameIsRemovedAfterAnUnansweredPing)
{
    // Endpoints of a server that died without removing its names.
    struct DeadServer final : NuvraChatCacheConnectPort {
        // Behaves like a server that never answers: it waits out the connect timeout and then
        // reports it.
        QCoro::Task<Result> connect(std::optional<int>) override
        {
            ++connects;
            co_await nuvra_chat::delay(*timeout);
            co_return Result{Outcome::timedOut, {}};
        }
        int connects = 0;
        // Points at the test's own timings, so the wait here has the same length as the configured
        // timeout.
        const int *timeout = nullptr;
    };
    struct DeadControl final : NuvraChatControlPort {
        // The reply callback is dropped, so the caller has to run into its ping timeout.
        void ping(std::function<void()>) override { ++pings; }
        int pings = 0;
    };
    nuvra_chat::detail::CacheServerTimings timings;
    // Short waits keep the test quick: 40 ms for the connection and then 20 ms for the ping.
    // TearDown puts the defaults back.
    timings.connectTimeoutMs = 40;
    timings.pingTimeoutMs = 20;
    nuvra_chat::detail::setCacheServerTimingsForTesting(timings);
    auto deadServer = std::make_shared<DeadServer>();
    deadServer->timeout = &timings.connectTimeoutMs;
    auto deadControl = std::make_shared<DeadControl>();
    ASSERT_TRUE(NuvraChatPortRegistry::registerPort(QString::fromLatin1(kNuvraChatCacheServerName), deadServer));
    ASSERT_TRUE(NuvraChatPortRegistry::registerPort(QString::fromLatin1(kNuvraChatCacheControlName), deadControl));

    auto db = open();
    // One unanswered connection and one unanswered ping are enough; the dead endpoints are not
    // tried a second time.
    EXPECT_EQ(deadServer->connects, 1);
    EXPECT_EQ(deadControl->pings, 1);
    // The test still holds the dead endpoints, so a new one cannot reuse their address and compare
    // equal by chance.
    EXPECT_NE(NuvraChatPortRegistry::lookup(QString::fromLatin1(kNuvraChatCacheServerName)), deadServer);
    EXPECT_NE(NuvraChatPortRegistry::lookup(QString::fromLatin1(kNuvraChatCacheControlName)), deadControl)
        << "the new server replaces the control name";
    EXPECT_EQ(tableCount(*db), 17);
}

TEST_F(CacheOpen, ClientsOfAPreparingServerRetryUntilItServes)
{
    nuvra_chat::detail::CacheServerTimings timings;
    timings.connectTimeoutMs = 30;
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the hook below. If the test ends early, destroying the
    // promise also makes it ready, so a waiting server is not held for good.
    auto opened = gate->get_future().share();
    auto entered = std::make_shared<std::atomic_int>(0);
    // Holds a server between taking its name and serving. entered counts the servers that get this
    // far, and it is atomic because the hook blocks a thread other than the test's.
    timings.beforePrepare = [opened, entered] {
        ++*entered;
        opened.wait();
    };
    nuvra_chat::detail::setCacheServerTimingsForTesting(timings);

    auto first = openNuvraChatCacheDb();
    // The second open must not start before the first server is inside the hook, or it might not
    // meet a server in preparation.
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return entered->load() == 1; }));
    auto second = openNuvraChatCacheDb();
    // The second client finds the name, times out and, with no control
    // name yet, tries again: it neither spawns nor removes the name.
    nuvra_chat::testing::drainEvents(150);
    // With a connect timeout of 30 ms, the 150 ms span up to five tries.
    EXPECT_FALSE(second.isReady());
    EXPECT_EQ(entered->load(), 1);
    // The control name is missing because a server registers it only after preparing; that is how
    // a client tells a slow start from a dead server.
    EXPECT_EQ(NuvraChatPortRegistry::names(), QStringList{QString::fromLatin1(kNuvraChatCacheServerName)});

    gate->set_value();
    auto a = runTask(std::move(first));
    auto b = runTask(std::move(second));
    runTask(a->customStatement(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY)")));
    // The table was made through the other client, so being able to count it shows that both ended
    // up at one server.
    EXPECT_EQ(rowsOfT(*b), 0);
    // Still one after both opens have completed: no second server was started at any point.
    EXPECT_EQ(entered->load(), 1);
}

TEST(CacheConnectionSetup, SqlTextLiteralsAndTheCipherCheck)
{
    // A quote inside the text is doubled and the whole is wrapped in quotes. Two quotes thus
    // become four, and six with the outer pair.
    const struct {
        QString text;
        QString literal;
    } cases[] = {
        {QString(), QStringLiteral("''")},
        {QStringLiteral("it's"), QStringLiteral("'it''s'")},
        {QStringLiteral("''"), QStringLiteral("''''''")},
        {QStringLiteral("a-b_c="), QStringLiteral("'a-b_c='")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nuvra_chat::quoteText(c.text), c.literal) << c.text.toStdString();

    QTemporaryDir dir;
    // SQLite without the cipher answers neither pragma.
    auto plain = NuvraChatSqliteConnection::open(dir.filePath(QStringLiteral("plain.db")));
    try {
        nuvra_chat::detail::verifyEncryptedSqlite(*plain);
        FAIL() << "expected the cipher check to fail";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Encrypted SQLite is not available for the Nuvra Chat cache."));
    }
    auto ciphered = openCipherSqlite(dir.filePath(QStringLiteral("ciphered.db")));
    // No key has been set on this connection: the check asks whether the cipher is there, not
    // whether a key fits.
    EXPECT_NO_THROW(nuvra_chat::detail::verifyEncryptedSqlite(*ciphered));
}

TEST_F(CacheOpen, TheSqliteShellWithTheExtensionReadsTheCacheWithThePassphrase)
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        GTEST_SKIP() << "the sqlite3 shell is not installed: the cache is NOT checked with it";
    // Another program stretches the key with the real round count.
    nuvraChatCipherSetKdfIterationsForTesting(0);
    auto db = open();
    EXPECT_EQ(tableCount(*db), 17);
    // Our side lets go of the file before another program opens it.
    db->close();
    ASSERT_FALSE(isPlainSqlite(cacheFile()));

    QProcess process;
    // The -cmd commands run in order and before standard input is read: the extension has to be
    // loaded before .open, and the file has to be open before the key arrives.
    process.start(shell, {QStringLiteral("-batch"), QStringLiteral("-cmd"),
                          QStringLiteral(".load ") + QStringLiteral(NUVRA_CHAT_CIPHER_EXTENSION),
                          QStringLiteral("-cmd"), QStringLiteral(".open ") + cacheFile()});
    ASSERT_TRUE(process.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    // The passphrase goes in on standard input, never on a command line.
    process.write("PRAGMA key = " + nuvra_chat::quoteText(passphraseOf(*keychain->item)).toUtf8() +
                  ";\nSELECT count(*) FROM sqlite_master WHERE type = 'table';\n");
    // The end of input is what makes the shell finish.
    process.closeWriteChannel();
    // A generous limit, as the key is stretched with the full round count here.
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.readAllStandardOutput().trimmed().split('\n').last(), "17")
        << process.readAllStandardError().toStdString();
}
