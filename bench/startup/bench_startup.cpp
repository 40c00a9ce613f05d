// From process start to the first frame that shows a full chat list, from a
// warm page-encrypted cache of 5,000 chats and 200,000 messages, while the
// sidecar does not answer yet (its port accepts connections and says
// nothing). The parent fills the cache once, then starts the app's root view
// in child processes and times each from its start to the child's report.
// In the same run, and taking turns with the app, it times the floor of such
// a start (bench_startup_floor: a bare Qt Widgets process that paints a list
// once a second thread has stretched a key with the crypto library's PBKDF2)
// and prints both medians and the ratio of the app to its floor last, with
// the load beside it. Every start is traced (NUVRA_CHAT_STARTUP_TRACE): the
// last one's trace is printed as it came, and the medians of all say where
// the time went: each phase's own time and thread, and which of the two
// paths that run side by side (the cache key's stretching, and preparing the
// process and building the window) the first frame waited for.
// "--display" starts the children on the display the benchmark runs on
// (its QT_QPA_PLATFORM, DISPLAY), as a desktop start does; by default they
// draw offscreen.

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
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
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
    const auto followList = [&] {
        QObject::connect(root.boundShell()->runtime()->dataController.get(), &ChangeNotifier::changed, &root, check,
                         Qt::QueuedConnection);
        check();
    };
    QObject::connect(&root, &NuvraChatRuntimeShellHost::resourcesResolved, [&] {
        // The shell may be shown before the host says so: its first reads
        // can be answered while the host is still placing it.
        if (root.boundShell()->isRuntimeReady())
            followList();
        else
            QObject::connect(root.boundShell(), &NuvraChatRuntimeBoundShell::runtimeReady, followList);
    });
    const int status = app.exec();
    runToEnd(root.shutdown());
    return status;
}

// One line of a start-up trace: "<who> start-up:   123.4 ms [thread] phase".
struct Mark {
    double at = 0;
    QByteArray thread;
    QByteArray phase;
};

std::vector<Mark> parseTrace(const QByteArray &text)
{
    std::vector<Mark> marks;
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype label = line.indexOf(" start-up: ");
        const qsizetype ms = line.indexOf(" ms [");
        const qsizetype close = line.indexOf("] ", ms);
        if (label < 0 || ms < 0 || close < 0)
            continue;
        bool ok = false;
        const double at = line.mid(label + 11, ms - label - 11).trimmed().toDouble(&ok);
        if (ok)
            marks.push_back({at, line.mid(ms + 5, close - ms - 5), line.mid(close + 2).trimmed()});
    }
    return marks;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toDouble();
}

// Each phase's median time since the process started and median own time
// (since the mark before it on the same thread; the first mark of the main
// thread counts from the process's start, the first of another thread has
// none), in the order of the medians.
void printPhases(const char *title, const std::vector<std::vector<Mark>> &starts)
{
    struct Phase {
        QByteArray thread;
        std::vector<double> at;
        std::vector<double> own;
    };
    std::map<QByteArray, Phase> phases;
    for (const auto &marks : starts) {
        std::map<QByteArray, double> lastOnThread;
        // A thread other than the main one is shown by what it did first
        // ("cache: ..." makes it the cache thread): pooled threads share a
        // name, and their ids change from start to start.
        std::map<QByteArray, QByteArray> shownAs;
        for (const Mark &mark : marks) {
            if (mark.thread == "main" || shownAs.count(mark.thread))
                continue;
            const qsizetype colon = mark.phase.indexOf(':');
            shownAs[mark.thread] = colon > 0 ? mark.phase.left(colon) + " thread" : mark.thread;
        }
        for (const Mark &mark : marks) {
            Phase &phase = phases[mark.phase];
            phase.thread = mark.thread == "main" ? mark.thread : shownAs[mark.thread];
            phase.at.push_back(mark.at);
            const auto last = lastOnThread.find(mark.thread);
            if (last != lastOnThread.end())
                phase.own.push_back(mark.at - last->second);
            else if (mark.thread == "main")
                phase.own.push_back(mark.at);
            lastOnThread[mark.thread] = mark.at;
        }
    }
    std::vector<std::pair<double, QByteArray>> order;
    for (const auto &[name, phase] : phases)
        order.emplace_back(median(phase.at), name);
    std::sort(order.begin(), order.end());
    std::printf("%s\n  %7s %7s  %-18s %s\n", title, "at", "own", "thread",
                "phase (ends at its mark; own: since the thread's mark before, waits included)");
    for (const auto &[at, name] : order) {
        const Phase &phase = phases.at(name);
        const double own = median(phase.own);
        std::printf("  %7.1f %7s  %-18s %s%s\n", at, own < 0 ? "-" : QByteArray::number(own, 'f', 1).constData(),
                    phase.thread.constData(), name.constData(),
                    phase.at.size() < starts.size() ? qPrintable(QStringLiteral(" (in %1 starts)").arg(phase.at.size()))
                                                    : "");
    }
}

// The first frame needs both the stretched key (a cache thread) and the
// prepared process with its window built (the main thread): which one came
// last, start by start, and how long the rest took after it.
void printCriticalPath(const std::vector<std::vector<Mark>> &starts)
{
    const auto find = [](const std::vector<Mark> &marks, const char *phase) {
        for (const Mark &mark : marks) {
            if (mark.phase == phase)
                return mark.at;
        }
        return -1.0;
    };
    int waitedForKey = 0;
    int counted = 0;
    std::vector<double> keys, windows, slack, after;
    for (const auto &marks : starts) {
        const double key = find(marks, "cache: key stretched, file read");
        const double window = find(marks, "root view shown");
        const double frame = find(marks, "frame with the full chat list painted");
        if (key < 0 || window < 0 || frame < 0)
            continue;
        ++counted;
        keys.push_back(key);
        windows.push_back(window);
        if (key >= window)
            ++waitedForKey;
        slack.push_back(std::abs(key - window));
        after.push_back(frame - std::max(key, window));
    }
    if (counted == 0)
        return;
    std::printf("critical path (medians of %d starts): key stretched at %.1f ms (cache thread), process prepared and "
                "window shown at %.1f ms (main thread)\n",
                counted, median(keys), median(windows));
    std::printf("  the first frame waited for the key stretch in %d of %d starts, for preparing the process in %d "
                "(the other path %.1f ms earlier); from the later one to the frame: %.1f ms\n",
                waitedForKey, counted, counted - waitedForKey, median(slack), median(after));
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
    const bool onDisplay = app.arguments().contains(QStringLiteral("--display"));
    const double loadBefore = loadAverage();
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
        if (!onDisplay)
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
    std::vector<std::vector<Mark>> appStarts;
    std::vector<std::vector<Mark>> floorStarts;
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
        std::printf("run %d: app %.1f ms, floor %.1f ms (load %.2f)\n", run + 1, elapsed, floor, loadAverage());
        appStarts.push_back(parseTrace(trace));
        floorStarts.push_back(parseTrace(floorTrace));
        times.push_back(elapsed);
        floors.push_back(floor);
    }
    std::printf("start-up trace of the last run (ms since the process was started):\n%s%s", floorTrace.constData(),
                trace.constData());
    printPhases("where the floor's time went (medians, ms since the process was started):", floorStarts);
    printPhases("where the app's time went (medians, ms since the process was started):", appStarts);
    printCriticalPath(appStarts);
    const double appMedian = median(times);
    const double floor = median(floors);
    std::printf("children drawn %s\n", onDisplay ? "on the display" : "offscreen");
    std::printf("floor (bare Qt Widgets list + PKCS5_PBKDF2_HMAC SHA-512, 256,000 iterations), median of %d: %.1f ms\n",
                runs, floor);
    std::printf("process start to first frame with a full chat list (median of %d): %.1f ms\n", runs, appMedian);
    std::printf("app / floor (target at most 1.05): %.2f (load average %.2f before, %.2f after)\n", appMedian / floor,
                loadBefore, loadAverage());
    return 0;
}
