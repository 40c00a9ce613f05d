// From process start to the first frame that shows a full chat list, from a
// warm page-encrypted cache of 5,000 chats and 200,000 messages, while the
// sidecar does not answer yet (its port accepts connections and says
// nothing). The parent fills the cache once, then starts the app's root view
// in child processes and times each from its start to the child's report.
// In the same run, and taking turns with the app, it times the floor of such
// a start (bench_startup_floor: a bare Qt Widgets process that paints a list
// once a second thread has stretched a key with the crypto library's PBKDF2)
// and prints both medians and the ratio of the app to its floor last. The
// last start of the app prints its start-up trace (NUVRA_CHAT_STARTUP_TRACE).

#include "app/nuvra_chat_app_entry.h"
#include "app/nuvra_chat_runtime_shell_host.h"
#include "core/nuvra_chat_startup_trace.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_master_key.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "support/nuvra_chat_bench_secrets.h"
#include "support/nuvra_chat_bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

constexpr int chatCount = 5000;
constexpr int totalMessages = 200'000;
constexpr qint64 base = 1'700'000'000;
constexpr int runs = 9;

QString chatId(int chat)
{
    return QStringLiteral("chat-%1@s.whatsapp.net").arg(chat);
}

void fill(NuvraChatLocalDb &db)
{
    constexpr int perChat = totalMessages / chatCount;
    constexpr int chatsPerTransaction = 100;
    for (int first = 0; first < chatCount; first += chatsPerTransaction) {
        auto task = db.transaction([&db, first](NuvraChatDbSession &session) {
            for (int chat = first; chat < std::min(chatCount, first + chatsPerTransaction); ++chat) {
                auto row = CacheChatsCompanion::insert(chatId(chat), QStringLiteral("default"), chatId(chat));
                row.name = QStringLiteral("Chat %1").arg(chat);
                const qint64 newest = base + qint64(chatCount - chat) * 600;
                row.lastMessageAt = QDateTime::fromSecsSinceEpoch(newest, Qt::UTC);
                session.insert(db.cacheChats, row);
                for (int i = 0; i < perChat; ++i) {
                    auto message = CacheMessagesCompanion::insert(
                        QStringLiteral("msg-%1-%2").arg(chat).arg(i), QStringLiteral("default"), chatId(chat),
                        QDateTime::fromSecsSinceEpoch(newest - qint64(perChat - i) * 10, Qt::UTC));
                    message.senderJid = chatId(chat);
                    message.messageText = QStringLiteral("Message %1 of a benchmark conversation").arg(i);
                    message.type = QStringLiteral("text");
                    session.insert(db.cacheMessages, message);
                }
            }
        });
        runToEnd(std::move(task));
    }
}

// The timed process: the app's root view as the runner shows it.
int runApp(int argc, char **argv)
{
    markStartupPhase("main");
    QApplication app(argc, argv);
    markStartupPhase("application object made");
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    const auto secrets = bench::installFixedKeySecrets();
    // The runner knows the sidecar's port, but the sidecar answers nothing yet.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost);
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held.append(socket);
    });
    const QString baseURL = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/runtime"),
        [baseURL](const engine::MethodCall &, const engine::MethodResult &r) {
            r.success(QVariantMap{{QStringLiteral("baseURL"), baseURL},
                                  {QStringLiteral("apiToken"), QStringLiteral("bench-token")},
                                  {QStringLiteral("mode"), QStringLiteral("native_runtime_bridge")}});
        });

    // As the runner does: the cache's opening (and its key stretching)
    // starts before the process is prepared and the window is built.
    startNuvraChatCacheOpening();
    prepareNuvraChatProcess();
    markStartupPhase("process prepared (appearance, backend client)");
    std::unique_ptr<QWidget> rootWidget(createNuvraChatRootWidget());
    auto &root = *qobject_cast<NuvraChatRuntimeShellHost *>(rootWidget.get());
    root.resize(1280, 800);
    root.show();
    markStartupPhase("root view shown");

    const int fullList = NuvraChatDataController::initialChatPageLimit;
    bool reported = false;
    auto check = [&] {
        auto *bound = root.boundShell();
        if (reported || !bound || !bound->isRuntimeReady())
            return;
        const auto chats = bound->runtime()->dataController->chats();
        if (!chats || chats->size() < fullList)
            return;
        reported = true;
        markStartupPhase("full chat list in the data controller");
        // The frame that shows the list.
        root.repaint();
        markStartupPhase("frame with the full chat list painted");
        std::printf("frame\n");
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    };
    QObject::connect(&root, &NuvraChatRuntimeShellHost::resourcesResolved, [&] {
        QObject::connect(root.boundShell(), &NuvraChatRuntimeBoundShell::runtimeReady, [&] {
            QObject::connect(root.boundShell()->runtime()->dataController.get(), &ChangeNotifier::changed, &root, check,
                             Qt::QueuedConnection);
            check();
        });
    });
    const int status = app.exec();
    runToEnd(root.shutdown());
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--app") == 0)
        return runApp(argc, argv);

    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    // "--data <folder>" keeps the filled cache there (and reuses it on the
    // next run), so that one start can be profiled on its own:
    // XDG_DATA_HOME=<folder> QT_QPA_PLATFORM=offscreen bench_startup --app
    const qsizetype dataArgument = app.arguments().indexOf(QStringLiteral("--data"));
    const QString dataHome = dataArgument > 0 && dataArgument + 1 < app.arguments().size()
                                 ? app.arguments().at(dataArgument + 1)
                                 : dir.filePath(QStringLiteral("data"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    if (!QFile::exists(nuvraChatCacheDbFilePath())) {
        const auto secrets = bench::installFixedKeySecrets();
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<NuvraChatLocalDb> db = runToEnd(openNuvraChatCacheDb());
        fill(*db);
        db->close();
        std::printf("filled %d messages in %d chats in %.1f s\n", totalMessages, chatCount, timer.nsecsElapsed() / 1e9);
    }

    // One start of a child: the milliseconds from its start to its "frame"
    // line, and what it wrote to stderr meanwhile (the app's trace).
    const auto timeChild = [&](const QString &program, const QStringList &arguments, bool traced,
                               QByteArray *errors) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (traced)
            environment.insert(QStringLiteral("NUVRA_CHAT_STARTUP_TRACE"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        if (!errors)
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        if (traced) {
            // The trace counts from the moment the child was asked for.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            environment.insert(QStringLiteral("NUVRA_CHAT_STARTUP_TRACE_ORIGIN"),
                               QString::number(qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec));
            child.setProcessEnvironment(environment);
        }
        child.start(program, arguments);
        double elapsed = -1;
        while (child.state() != QProcess::NotRunning || child.bytesAvailable() > 0) {
            if (child.canReadLine() || child.waitForReadyRead(60000)) {
                if (child.readLine().trimmed() == "frame") {
                    elapsed = timer.nsecsElapsed() / 1e6;
                    break;
                }
            } else {
                // Nothing for a minute, or the child ended.
                break;
            }
        }
        // The figure is taken: the child's teardown (which waits for its
        // requests to the silent sidecar) is not part of it.
        if (errors)
            *errors = child.readAllStandardError();
        child.kill();
        child.waitForFinished(60000);
        if (errors)
            *errors += child.readAllStandardError();
        return elapsed;
    };

    const QString floorProgram = QString::fromUtf8(NUVRA_BENCH_STARTUP_FLOOR);
    std::vector<double> times;
    std::vector<double> floors;
    QByteArray trace;
    QByteArray floorTrace;
    for (int run = 0; run < runs; ++run) {
        // Turns: the floor, then the app, so that both meet the same load.
        const double floor = timeChild(floorProgram, {}, true, &floorTrace);
        if (floor < 0) {
            std::fprintf(stderr, "run %d: the floor program painted no list\n", run + 1);
            return 1;
        }
        // Every start of the app is traced (a few lines on stderr): a start
        // that shows no list then says how far it came.
        const double elapsed = timeChild(QCoreApplication::applicationFilePath(), {QStringLiteral("--app")}, true, &trace);
        if (elapsed < 0) {
            std::fprintf(stderr, "run %d: the app showed no full chat list\n%s", run + 1, trace.constData());
            return 1;
        }
        std::printf("run %d: app %.1f ms, floor %.1f ms\n", run + 1, elapsed, floor);
        times.push_back(elapsed);
        floors.push_back(floor);
    }
    std::printf("start-up trace of the last run (ms since the process was started):\n%s%s", floorTrace.constData(),
                trace.constData());
    std::sort(times.begin(), times.end());
    std::sort(floors.begin(), floors.end());
    const double appMedian = times[times.size() / 2];
    const double floor = floors[floors.size() / 2];
    std::printf("floor (bare Qt Widgets list + PKCS5_PBKDF2_HMAC SHA-512, 256,000 iterations), median of %d: %.1f ms\n",
                runs, floor);
    std::printf("process start to first frame with a full chat list (median of %d): %.1f ms\n", runs, appMedian);
    std::printf("app / floor (target at most 1.10): %.2f\n", appMedian / floor);
    return 0;
}
