// A page-encrypted cache of 5,000 chats and 200,000 messages, one chat
// holding 20,000: times the data controller from its creation on the open
// cache to its first chat list, and from selecting the big chat to its first
// message window, and reads the process's resident memory afterwards. Then
// the cache is opened again as at a start and the big chat selected as soon
// as the chat list shows, beside the start's background reads; the load of
// the machine is printed with the figures.

#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "database/opening/nuvra_chat_encrypted_server.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "support/nuvra_chat_bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

constexpr int chatCount = 5000;
constexpr int totalMessages = 200'000;
constexpr int bigChatMessages = 20'000;
constexpr qint64 base = 1'700'000'000;
// The big chat is not the newest, so the controller first shows another.
constexpr int bigChat = 7;

QString chatId(int chat)
{
    return QStringLiteral("chat-%1@s.whatsapp.net").arg(chat);
}

void fill(NuvraChatLocalDb &db)
{
    constexpr int rest = (totalMessages - bigChatMessages) / (chatCount - 1);
    constexpr int chatsPerTransaction = 50;
    for (int first = 0; first < chatCount; first += chatsPerTransaction) {
        runToEnd(db.transaction([&db, first](NuvraChatDbSession &session) {
            for (int chat = first; chat < std::min(chatCount, first + chatsPerTransaction); ++chat) {
                const int count = chat == bigChat ? bigChatMessages : rest;
                auto row = CacheChatsCompanion::insert(chatId(chat), QStringLiteral("default"), chatId(chat));
                row.name = QStringLiteral("Chat %1").arg(chat);
                const qint64 newest = base + qint64(chatCount - chat) * 600;
                row.lastMessageAt = QDateTime::fromSecsSinceEpoch(newest, Qt::UTC);
                if (chat % 3 == 0)
                    row.lastReadAt = QDateTime::fromSecsSinceEpoch(newest - 300, Qt::UTC);
                session.insert(db.cacheChats, row);
                for (int i = 0; i < count; ++i) {
                    auto message = CacheMessagesCompanion::insert(
                        QStringLiteral("msg-%1-%2").arg(chat).arg(i), QStringLiteral("default"), chatId(chat),
                        QDateTime::fromSecsSinceEpoch(newest - qint64(count - i) * 10, Qt::UTC));
                    message.senderJid = chatId(chat);
                    message.messageText = QStringLiteral("Message %1 of a benchmark conversation").arg(i);
                    message.type = QStringLiteral("text");
                    if (i % 10 == 0) {
                        message.direction = QStringLiteral("outgoing");
                        message.keyFromMe = true;
                    }
                    if (i % 25 == 3) {
                        message.type = QStringLiteral("image");
                        message.mediaJson = QStringLiteral(R"({"mime":"image/jpeg","width":800,"height":600})");
                    }
                    session.insert(db.cacheMessages, message);
                }
            }
        }));
    }
}

qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The machine's load averages, as the kernel gives them.
QString loadAverage()
{
    QFile loads(QStringLiteral("/proc/loadavg"));
    if (!loads.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QList<QByteArray> fields = loads.readAll().split(' ');
    if (fields.size() < 3)
        return QStringLiteral("unknown");
    return QString::fromLatin1(fields.at(0) + ' ' + fields.at(1) + ' ' + fields.at(2));
}

// Runs the event loop until the controller's state satisfies done.
double millisecondsUntil(NuvraChatDataController &controller, const std::function<void()> &start,
                         const std::function<bool()> &done)
{
    QEventLoop loop;
    const auto connection = QObject::connect(&controller, &ChangeNotifier::changed, &loop, [&] {
        if (done())
            loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    start();
    if (!done())
        loop.exec();
    const double elapsed = timer.nsecsElapsed() / 1e6;
    QObject::disconnect(connection);
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    // Opened the way the app opens its cache, with its connection settings.
    const auto connection = runToEnd(sharedEncryptedNativeConnection(
        dir.filePath(QStringLiteral("nuvra_chat_cache.sqlite")), QStringLiteral("bench-passphrase")));
    NuvraChatLocalDb db(connection->server());
    QElapsedTimer timer;
    timer.start();
    fill(db);
    std::printf("filled %d messages in %d chats in %.1f s\n", totalMessages, chatCount, timer.nsecsElapsed() / 1e9);

    // The sync engine over a sidecar that has nothing: fetches come back
    // empty, so every figure is the cache's.
    fake_sidecar::FakeSidecarServer sidecar(QStringLiteral("tok"));
    if (!sidecar.listen()) {
        std::fprintf(stderr, "no sidecar: %s\n", qPrintable(sidecar.errorString()));
        return 1;
    }
    HttpNuvraChatAuthApi accountApi(QUrl(sidecar.baseUrl()), sidecar.token());
    HttpNuvraChatDataApi dataApi(QUrl(sidecar.baseUrl()), sidecar.token());
    StreamController<SidecarEvent> events;
    NuvraChatCacheSyncEngine engine(accountApi, dataApi, db, events.stream());
    NuvraChatLocalAiContextSource contextSource(db);
    const NuvraChatAvatarResolver resolver(QUrl(sidecar.baseUrl()), sidecar.token());

    std::unique_ptr<NuvraChatDataController> controller;
    const double firstList = millisecondsUntil(
        *(controller = std::make_unique<NuvraChatDataController>(true, &dataApi)),
        [&] { nuvraChatEnableLocalCache(*controller, db, contextSource, engine, resolver); },
        [&] { return controller->chats()->size() == NuvraChatDataController::initialChatPageLimit; });
    const auto bigChatRecord = [&] {
        for (const auto &chat : *controller->chats())
            if (chat.id == chatId(bigChat))
                return chat;
        std::fprintf(stderr, "the big chat is not on the first page\n");
        std::exit(1);
    }();

    // Let the first selection settle before the measured one.
    millisecondsUntil(
        *controller, [] {}, [&] { return !controller->messages()->isEmpty(); });
    const double selection = millisecondsUntil(
        *controller, [&] { nuvra_chat::detach(controller->selectChat(bigChatRecord)); },
        [&] {
            const auto messages = controller->messages();
            return controller->selectedChatId() == chatId(bigChat) && !messages->isEmpty() &&
                   messages->first().chatId == chatId(bigChat);
        });
    const qint64 rss = residentKilobytes();

    controller.reset();
    runToEnd(engine.dispose());
    db.close();
    connection->disconnect();

    // A start: the cache opened afresh (its page cache cold), and the big
    // chat opened as soon as the chat list shows, while the start's
    // background reads (the unread counts over every chat) are under way.
    const auto reopened = runToEnd(sharedEncryptedNativeConnection(
        dir.filePath(QStringLiteral("nuvra_chat_cache.sqlite")), QStringLiteral("bench-passphrase")));
    NuvraChatLocalDb startDb(reopened->server());
    NuvraChatCacheSyncEngine startEngine(accountApi, dataApi, startDb, events.stream());
    NuvraChatLocalAiContextSource startContext(startDb);
    controller = std::make_unique<NuvraChatDataController>(true, &dataApi);
    millisecondsUntil(
        *controller, [&] { nuvraChatEnableLocalCache(*controller, startDb, startContext, startEngine, resolver); },
        [&] { return controller->chats()->size() == NuvraChatDataController::initialChatPageLimit; });
    const double afterStart = millisecondsUntil(
        *controller, [&] { nuvra_chat::detach(controller->selectChat(bigChatRecord)); },
        [&] {
            const auto messages = controller->messages();
            return controller->selectedChatId() == chatId(bigChat) && !messages->isEmpty() &&
                   messages->first().chatId == chatId(bigChat);
        });
    controller.reset();
    runToEnd(startEngine.dispose());
    startDb.close();
    reopened->disconnect();

    std::printf("resident memory after both: %.1f MB\n", rss / 1024.0);
    std::printf("first full chat list (%d chats) after creating the controller: %.2f ms\n",
                NuvraChatDataController::initialChatPageLimit, firstList);
    std::printf("first message window of the 20,000-message chat after selectChat: %.2f ms\n", selection);
    std::printf("first message window of the 20,000-message chat opened as a start's chat list shows: %.2f ms\n",
                afterStart);
    std::printf("load (1, 5, 15 min): %s\n", qPrintable(loadAverage()));
    return 0;
}
