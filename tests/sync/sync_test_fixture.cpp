/*
 * Gives the sync tests a real encrypted cache, JSON test data, a log recorder and a fixture that
 * joins the engine to a fake server. Data set with serveChats is served by the fake server, while
 * events reach the engine through the bus or straight from push; the test then reads the resulting
 * rows back from the cache. Database calls are coroutines run to their end with runTask, so every
 * read or write here turns a nested event loop. An engine has to be made before push or barrier is
 * of use, since that choice decides which way events travel.
 */
#include "sync_test_fixture.h"

#include "core/nuvra_chat_time.h"
#include "database/cache/nuvra_chat_cache_queries.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "database/sqlite/nuvra_chat_sqlite.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QMutexLocker>

namespace nuvra_chat::testing
{

namespace
{

using namespace std::chrono_literals;

const QString passphrase = QStringLiteral("sync-test-passphrase");

// What the installed handler records. Qt's message handler is a plain function without a user
// pointer, so this state is static and shared by every LogCapture; the mutex is there because Qt
// calls the handler on whichever thread logs.
struct CapturedLines {
    QMutex mutex;
    QByteArray category;
    QStringList lines;
};

CapturedLines &captured()
{
    static CapturedLines instance;
    return instance;
}

} // namespace

EncryptedCacheFile::EncryptedCacheFile(const QString &folder)
{
    // Real key stretching costs much of a second per connection; the page
    // format is the same with fewer rounds.
    nuvraChatCipherSetKdfIterationsForTesting(16);
    m_path = QDir(folder.isEmpty() ? m_dir.path() : folder).filePath(QStringLiteral("nuvra_chat_cache.sqlite"));
    // The fewer rounds have to be set before this, as the options' setup configures the encryption
    // of a connection.
    m_server = NuvraChatDbServer::start(serverOptions());
    // Each call brings a set of table names, so a table goes up by 1 per call however many rows
    // changed. The count is guarded by m_mutex, which writesTo takes as well.
    m_listener = m_server->addChangeListener([this](const QSet<QString> &tables) {
        QMutexLocker lock(&m_mutex);
        for (const QString &table : tables)
            ++m_writes[table];
    });
    m_db = std::make_unique<NuvraChatLocalDb>(m_server);
}

// Shared by the main server and anotherConnection, because the file can only be read with the same
// cipher and passphrase.
NuvraChatDbServer::Options EncryptedCacheFile::serverOptions() const
{
    NuvraChatDbServer::Options options;
    options.path = m_path;
    options.vfs = cacheCipherVfs();
    options.setup = [](NuvraChatSqliteConnection &connection) {
        nuvra_chat::detail::configureEncryptedSqlite(connection, passphrase);
    };
    return options;
}

std::unique_ptr<NuvraChatLocalDb> EncryptedCacheFile::anotherConnection() const
{
    return std::make_unique<NuvraChatLocalDb>(NuvraChatDbServer::start(serverOptions()));
}

EncryptedCacheFile::~EncryptedCacheFile()
{
    m_db->close();
    // The listener captures this and uses m_mutex and m_writes. Both are declared after m_server
    // and so are destroyed before it, which is why the listener has to go first.
    m_server->removeChangeListener(m_listener);
}

int EncryptedCacheFile::writesTo(const QString &table) const
{
    QMutexLocker lock(&m_mutex);
    return m_writes.value(table);
}

void EncryptedCacheFile::write(const std::function<void(CacheWriter &)> &merges)
{
    // The writer lives only inside the transaction, as it works on that transaction's session. An
    // exception from merges comes out of runTask in the test.
    runTask(m_db->transaction([db = m_db.get(), merges](NuvraChatDbSession &session) {
        CacheWriter writer(session, *db);
        merges(writer);
    }));
}

// Ordered by id, like the other lists below, so that a test can compare by index whatever the
// order of writing. Ids sort as text: "m10" comes before "m2".
std::vector<CachedChat> EncryptedCacheFile::chats()
{
    return runTask(m_db->get(sql::select(m_db->cacheChats).orderBy({m_db->cacheChats.id.asc()})));
}

std::vector<CachedMessage> EncryptedCacheFile::messages()
{
    return runTask(m_db->get(sql::select(m_db->cacheMessages).orderBy({m_db->cacheMessages.id.asc()})));
}

std::vector<CachedContact> EncryptedCacheFile::contacts()
{
    return runTask(m_db->get(sql::select(m_db->cacheContacts).orderBy({m_db->cacheContacts.id.asc()})));
}

std::vector<CachedSendLedger> EncryptedCacheFile::ledger()
{
    return runTask(m_db->get(sql::select(m_db->cacheSendLedger).orderBy({m_db->cacheSendLedger.id.asc()})));
}

std::optional<CachedAccount> EncryptedCacheFile::account()
{
    // The same id that chatJson and messageJson put in account_id.
    return runTask(m_db->getSingleOrNull(
        sql::select(m_db->cacheAccounts).where(m_db->cacheAccounts.id.equals(QStringLiteral("default")))));
}

std::optional<CachedChat> EncryptedCacheFile::chat(const QString &id)
{
    return runTask(m_db->getSingleOrNull(sql::select(m_db->cacheChats).where(m_db->cacheChats.id.equals(id))));
}

std::optional<CachedMessage> EncryptedCacheFile::message(const QString &id)
{
    return runTask(m_db->getSingleOrNull(sql::select(m_db->cacheMessages).where(m_db->cacheMessages.id.equals(id))));
}

void EncryptedCacheFile::listCrossFiledReactions()
{
    runTask(m_db->run([](NuvraChatDbSession &session) { nuvra_chat::detail::prepareCrossFiledReactions(session); }));
}

// The temp schema belongs to one SQLite connection, so listCrossFiledReactions has to run on this
// object first; the list is not stored in the cache file.
QStringList EncryptedCacheFile::crossFiledReactionIds()
{
    return runTask(m_db->run([](NuvraChatDbSession &session) {
        QStringList ids;
        for (const QueryRow &row : session.customSelect(
                 QStringLiteral("SELECT message_id FROM temp.cross_filed_reactions ORDER BY message_id")))
            ids.append(row.readString(QStringLiteral("message_id")));
        return ids;
    }));
}

QDateTime testTime(int minutesAfter)
{
    // testTime(90) adds 5400 s to 10:00 UTC and gives 11:30 UTC on 1 May 2024, expressed in local
    // time. Negative minutes lie before the fixed point. The widening comes before the
    // multiplication so that it cannot overflow an int.
    return QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).addSecs(qint64(minutesAfter) * 60).toLocalTime();
}

QString isoAt(int minutesAfter)
{
    return toIso8601(testTime(minutesAfter).toUTC());
}

Json chatJson(const QString &id, int lastMessageMinute, const QString &name)
{
    return Json{{"id", toStd(id)},
                {"account_id", "default"},
                {"jid", toStd(id)},
                {"name", toStd(name.isEmpty() ? id.section(u'@', 0, 0) : name)},
                {"last_message_at", toStd(isoAt(lastMessageMinute))}};
}

Json messageJson(const QString &id, const QString &chatId, int minute, const QString &text)
{
    return Json{{"id", toStd(id)},
                {"account_id", "default"},
                {"chat_id", toStd(chatId)},
                {"sender_jid", toStd(chatId)},
                {"timestamp", toStd(isoAt(minute))},
                {"direction", "incoming"},
                {"type", "text"},
                {"text", toStd(text)}};
}

Json crossFiledReactionJson(const QString &id, const QString &chatId, const QString &targetChatId, int minute,
                            const QString &emoji)
{
    Json message = messageJson(id, chatId, minute, emoji);
    message["type"] = "reaction";
    // The reaction's details are a string that holds compact JSON, not a nested object. The target
    // message id is always "target", so a test that needs the target to exist has to give its
    // message that id.
    message["media_json"] = toStd(writeJsonCompact(Json{{"reaction_target_chat_id", toStd(targetChatId)},
                                                        {"reaction_target_message_id", "target"},
                                                        {"reaction_emoji", toStd(emoji)}}));
    return message;
}

// Starting a capture clears the shared lines and replaces the category, so two captures must not
// overlap. The state is set before the handler goes in, so no line is matched against the old
// category.
LogCapture::LogCapture(const char *category)
{
    QMutexLocker lock(&captured().mutex);
    captured().category = category;
    captured().lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

// Keeps the matching lines and passes nothing on to the previous handler, so other categories
// print nothing while a capture lives.
void LogCapture::handler(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&captured().mutex);
    if (context.category && captured().category == context.category)
        captured().lines.append(message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&captured().mutex);
    return captured().lines;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const QString &line : lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

void SyncEngineTest::SetUp()
{
    server.setKeepAliveInterval(0ms);
    // A failure here leaves SetUp with both APIs still null; TearDown runs all the same and checks
    // its pointers.
    ASSERT_TRUE(server.listen());
    accountApi = std::make_unique<HttpNuvraChatAuthApi>(QUrl(server.baseUrl()), server.token());
    dataApi = std::make_unique<HttpNuvraChatDataApi>(QUrl(server.baseUrl()), server.token());
}

void SyncEngineTest::TearDown()
{
    // The engine is disposed before the bus whose events it takes, and destroyed while the APIs,
    // the cache and the feed it was built on still exist.
    if (engine)
        runTask(engine->dispose());
    if (bus)
        runTask(bus->dispose());
    engine.reset();
}

NuvraChatCacheSyncTimings SyncEngineTest::testTimings()
{
    NuvraChatCacheSyncTimings timings;
    timings.staleHeadRefetchDelay = 150ms;
    return timings;
}

NuvraChatCacheSyncEngine &SyncEngineTest::makeEngine(Feed feedKind, NuvraChatCacheSyncTimings timings)
{
    Stream<SidecarEvent> events;
    if (feedKind == Feed::eventBus) {
        SidecarEventBusTimings busTimings;
        // Every wait the bus asks for becomes the same short delay, whatever its length, so a test
        // does not sit through the real ones.
        busTimings.wait = [](std::chrono::milliseconds) { return delay(5); };
        bus = std::make_unique<SidecarEventBus>(server.token(), QUrl(server.baseUrl()), busTimings);
        events = bus->events();
    } else {
        // A feed that is set also tells barrier to send its event this way instead of through the
        // server.
        feed = std::make_unique<StreamController<SidecarEvent>>();
        events = feed->stream();
    }
    engine = std::make_unique<NuvraChatCacheSyncEngine>(*accountApi, *dataApi, cache.db(), events, timings);
    if (feedKind == Feed::eventBus)
        engine->followEventBus(*bus);
    return *engine;
}

void SyncEngineTest::startEngine(Feed feedKind, NuvraChatCacheSyncTimings timings)
{
    runTask(makeEngine(feedKind, timings).start());
}

void SyncEngineTest::serveChats(const std::vector<Json> &chats, const std::vector<Json> &messages)
{
    auto &data = server.data();
    data.chats = Json::array();
    data.messages.clear();
    for (const Json &chat : chats)
        data.chats.push_back(chat);
    // Newest first, as the sidecar answers.
    std::vector<Json> sorted = messages;
    // Timestamps are compared as text, which matches time order only while they share one format
    // and zone, as those from isoAt do. Messages of the same minute keep the order the test gave.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json &a, const Json &b) {
        return a["timestamp"].get<std::string>() > b["timestamp"].get<std::string>();
    });
    for (const Json &message : sorted) {
        Json &list = data.messages[fake_sidecar::textOf(message, "chat_id")];
        // A chat's first message finds no array yet.
        if (!list.is_array())
            list = Json::array();
        list.push_back(message);
    }
}

void SyncEngineTest::push(const Json &event)
{
    // Needs an engine made with the direct feed; with the event bus there is no feed to add to.
    feed->add(SidecarEvent{fake_sidecar::textOf(event, "type"), event, nullptr});
}

::testing::AssertionResult SyncEngineTest::waitForCachedMessages(size_t count)
{
    size_t cached = 0;
    const ::testing::AssertionResult reached = waitUntilWhileProgressing(
        QStringLiteral("%1 messages in the cache").arg(count),
        [&] {
            cached = cache.messages().size();
            // The count has to match exactly: with 100 awaited, a cache that holds 101 goes on
            // waiting.
            return cached == count;
        },
        [&] { return qint64(cache.writesTo(QStringLiteral("messages"))); });
    // The progress in the failure counts commits, so the number of rows last seen is added.
    if (!reached)
        return ::testing::AssertionFailure() << reached.message() << "\n" << cached << " messages cached";
    return reached;
}

void SyncEngineTest::barrier()
{
    // A new id each time, so a row left by an earlier barrier cannot end this wait. The rows stay
    // in the cache and show up in chats() afterwards.
    const QString id = QStringLiteral("barrier-%1@g.us").arg(++m_barriers);
    const Json event{{"type", "group_info"}, {"chat", chatJson(id, 0)}};
    if (feed)
        push(event);
    else
        server.pushEvent(event);
    ASSERT_TRUE(waitUntil([&] { return cache.chat(id).has_value(); }))
        << "the queue did not reach " << id.toStdString();
}

int SyncEngineTest::requestsTo(const QString &path) const
{
    return int(server.requestsTo(path).size());
}

int SyncEngineTest::requestsTo(const QByteArray &method, const QString &path) const
{
    int n = 0;
    for (const auto &request : server.requestsTo(path))
        n += request.method == method ? 1 : 0;
    return n;
}

} // namespace nuvra_chat::testing
