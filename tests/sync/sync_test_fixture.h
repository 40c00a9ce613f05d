#pragma once

#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "data/sync/nuvra_chat_cache_sync_writer.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"

#include <QDateTime>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace nuvra_chat::testing
{

using CacheWriter = nuvra_chat::detail::NuvraChatCacheSyncWriter;

// A cache database in a page-encrypted file of its own, with a count of the
// committed writes per table (a batch written in one transaction counts once).
class EncryptedCacheFile
{
public:
    // In a temporary folder, or in the folder given (a small disk of its own).
    explicit EncryptedCacheFile(const QString &folder = {});
    ~EncryptedCacheFile();

    NuvraChatLocalDb &db() { return *m_db; }
    const QString &path() const { return m_path; }
    // Committed database jobs that wrote the table so far.
    int writesTo(const QString &table) const;

    // Another connection to the file, as another process keeps one.
    std::unique_ptr<NuvraChatLocalDb> anotherConnection() const;

    // Runs the writer's merges in one transaction and waits.
    void write(const std::function<void(CacheWriter &)> &merges);

    std::vector<CachedChat> chats();
    std::vector<CachedMessage> messages();
    std::vector<CachedContact> contacts();
    std::vector<CachedSendLedger> ledger();
    std::optional<CachedAccount> account();
    std::optional<CachedChat> chat(const QString &id);
    std::optional<CachedMessage> message(const QString &id);

    // Starts the connection's list of reactions filed under another chat, as
    // the first screen that shows reactions does; from then on the list's
    // triggers run with every message write.
    void listCrossFiledReactions();
    QStringList crossFiledReactionIds();

private:
    NuvraChatDbServer::Options serverOptions() const;

    QTemporaryDir m_dir;
    QString m_path;
    std::shared_ptr<NuvraChatDbServer> m_server;
    std::unique_ptr<NuvraChatLocalDb> m_db;
    quint64 m_listener = 0;
    mutable QMutex m_mutex;
    QHash<QString, int> m_writes;
};

// A fixed point in time the tests' data is written around.
QDateTime testTime(int minutesAfter = 0);
QString isoAt(int minutesAfter);

// Sidecar JSON of the tests' chats and messages.
Json chatJson(const QString &id, int lastMessageMinute, const QString &name = {});
Json messageJson(const QString &id, const QString &chatId, int minute, const QString &text = QStringLiteral("hi"));
// A reaction filed under chatId to a message of targetChatId.
Json crossFiledReactionJson(const QString &id, const QString &chatId, const QString &targetChatId, int minute,
                            const QString &emoji);

// Collects the log lines of one category while it lives.
class LogCapture
{
public:
    explicit LogCapture(const char *category);
    ~LogCapture();
    QStringList lines() const;
    int count(const QString &text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    QtMessageHandler m_previous;
};

// The engine against the fake sidecar on loopback and an encrypted cache.
// Its events come from the real event bus, or straight from the test when
// the order of deliveries must be exact.
class SyncEngineTest : public ::testing::Test
{
protected:
    enum class Feed { direct, eventBus };

    void SetUp() override;
    void TearDown() override;

    // Timings that keep the tests short; the batching ones as in the app.
    static NuvraChatCacheSyncTimings testTimings();
    NuvraChatCacheSyncEngine &makeEngine(Feed feed = Feed::direct, NuvraChatCacheSyncTimings timings = testTimings());
    void startEngine(Feed feed = Feed::direct, NuvraChatCacheSyncTimings timings = testTimings());

    // Sidecar data: the connected account and these chats, each with its messages.
    void serveChats(const std::vector<Json> &chats, const std::vector<Json> &messages = {});

    // Direct feed: one event as the bus would deliver it.
    void push(const Json &event);
    // Waits until everything queued so far has run: a chat event is queued
    // behind it and its row shows when it has been written.
    void barrier();

    int requestsTo(const QString &path) const;
    int requestsTo(const QByteArray &method, const QString &path) const;

    // Waits until the cache holds `count` messages, for as long as its
    // commits to the message table go on: a history of thousands of
    // messages takes minutes to write on a busy machine.
    ::testing::AssertionResult waitForCachedMessages(size_t count);

    EncryptedCacheFile cache;
    fake_sidecar::FakeSidecarServer server{QStringLiteral("tok")};
    std::unique_ptr<HttpNuvraChatAuthApi> accountApi;
    std::unique_ptr<HttpNuvraChatDataApi> dataApi;
    std::unique_ptr<SidecarEventBus> bus;
    std::unique_ptr<StreamController<SidecarEvent>> feed;
    std::unique_ptr<NuvraChatCacheSyncEngine> engine;

private:
    int m_barriers = 0;
};

} // namespace nuvra_chat::testing
