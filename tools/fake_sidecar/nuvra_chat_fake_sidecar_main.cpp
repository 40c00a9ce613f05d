// The fake sidecar as a program: the sidecar's command line, a loopback
// listener, one log line per request on standard output, and a clean exit on
// SIGTERM so that the launcher's quit can be observed.
#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_fake_process.h"
#include "nuvra_chat_fake_sidecar_send_fates.h"
#include "nuvra_chat_fake_sidecar_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>

using namespace nuvra_chat::fake_sidecar;

namespace
{

// Event streams that fail other than by hanging before their head.
struct EventStreamFaults {
    const QCommandLineOption unavailable{
        QStringLiteral("events-unavailable"),
        QStringLiteral("Answer every GET /events with 503 while every other request is answered.")};
    const QCommandLineOption silent{
        QStringLiteral("events-silent-after-head"),
        QStringLiteral("Answer every GET /events with its head and then nothing, not even a keep-alive.")};

    // The options are members so that apply() can ask the parser about the same objects that were
    // added here. The command line must be processed between the two.
    explicit EventStreamFaults(QCommandLineParser &parser) { parser.addOptions({unavailable, silent}); }

    // Sets replies by method and path, so only GET /events is affected.
    void apply(const QCommandLineParser &parser, FakeSidecarServer &server) const
    {
        if (parser.isSet(unavailable))
            server.setReply("GET", QStringLiteral("/events"),
                            {503, "application/json", R"({"error":"event stream unavailable"})", false, {}});
        if (parser.isSet(silent)) {
            FakeReply head{200, "text/event-stream", {}, false, {}};
            // The head alone is sent as the reply's status and content type describe it; this flag
            // is what keeps the stream quiet afterwards.
            head.silentAfterHead = true;
            server.setReply("GET", QStringLiteral("/events"), head);
        }
    }
};

} // namespace

// Reads the options, checks them, fills the server with data, applies the special modes, and only
// then listens and enters the event loop, so the first client already meets the finished setup.
// Returns 2 for a command line it cannot use and 1 when loading, the signal pipe or listening
// fails.
int main(int argc, char *argv[])
{
    // The demo media (pictures, pages of PDFs, video frames) are drawn with
    // QPainter and its fonts, which need a GUI application; the server never
    // shows a window, so it needs no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen while this object is built, so the variable has to be set
    // before it. A value already in the environment is kept.
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat_fake_sidecar"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A stand-in for the WhatsApp sidecar, for tests and the demo."));
    parser.addHelpOption();
    // Adds its two options to the parser as it is built, so it has to come before the command line
    // is processed.
    const EventStreamFaults streamFaults(parser);
    const QCommandLineOption addr(QStringLiteral("addr"),
                                  QStringLiteral("Listen address (127.0.0.1:<port>, port 0 for any)."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1:8791"));
    const QCommandLineOption runtimeDir(QStringLiteral("runtime-dir"),
                                        QStringLiteral("Runtime folder (keeps the data set's base time)."),
                                        QStringLiteral("dir"));
    const QCommandLineOption logLevel(QStringLiteral("log-level"), QStringLiteral("Log level (accepted, ignored)."),
                                      QStringLiteral("level"));
    const QCommandLineOption apiToken(QStringLiteral("api-token"),
                                      QStringLiteral("Bearer token every request but /health must carry."),
                                      QStringLiteral("token"));
    // The default path is a macro that must be defined as a string literal when this file is
    // compiled.
    const QCommandLineOption dataSet(QStringLiteral("data"),
                                     QStringLiteral("JSON data set to serve (default: the demo data set)."),
                                     QStringLiteral("file"), QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    const QCommandLineOption empty(QStringLiteral("empty"), QStringLiteral("Serve a linked account without chats."));
    const QCommandLineOption live(QStringLiteral("live-interval"),
                                  QStringLiteral("Seconds between incoming demo messages; 0 for none (default 45)."),
                                  QStringLiteral("seconds"), QStringLiteral("45"));
    const QCommandLineOption unlinked(
        QStringLiteral("unlinked"),
        QStringLiteral("Start with no linked WhatsApp account: the app asks for a QR scan."));
    const QCommandLineOption qrInterval(QStringLiteral("qr-interval"),
                                        QStringLiteral("Seconds before a waiting QR code is replaced; after six codes "
                                                       "the wait ends with \"timeout\" (default 20, 0 for never)."),
                                        QStringLiteral("seconds"), QStringLiteral("20"));
    const QCommandLineOption linkAfter(
        QStringLiteral("link-after"),
        QStringLiteral("Seconds after a QR code is asked for until a pretend phone scans "
                       "it (default 0: only on SIGUSR1). SIGUSR2 logs the phone out."),
        QStringLiteral("seconds"), QStringLiteral("0"));
    const QCommandLineOption startDelay(
        QStringLiteral("start-delay"),
        QStringLiteral("Milliseconds to wait before listening, as a sidecar that loads its session (default 0)."),
        QStringLiteral("milliseconds"), QStringLiteral("0"));
    // The value's name lacks its outer angle brackets because the help text adds them, which makes
    // it read "<chats>x<messages>".
    const QCommandLineOption generated(
        QStringLiteral("generated"),
        QStringLiteral("Serve a made-up account of <chats>x<messages> instead of a data set."),
        QStringLiteral("chats>x<messages"));
    const QCommandLineOption streamHistory(
        QStringLiteral("stream-history"),
        QStringLiteral("The first full-history request sends every held message as a history event."));
    const QCommandLineOption historyPasses(
        QStringLiteral("history-passes"),
        QStringLiteral("With --stream-history: send the history this many times, then one new message "
                       "\"history-end\" (default 1: once, nothing after)."),
        QStringLiteral("count"), QStringLiteral("1"));
    const QCommandLineOption historyRate(
        QStringLiteral("history-rate"),
        QStringLiteral("With --stream-history: at most this many history events a second (default 0: as fast as "
                       "the app takes them)."),
        QStringLiteral("events"), QStringLiteral("0"));
    const QCommandLineOption restartMidHistory(
        QStringLiteral("restart-mid-history"),
        QStringLiteral("With --stream-history: after this many history events, restart in place: every connection "
                       "drops, the port refuses for --restart-pause while the history goes on into the kept events, "
                       "then the same port serves again with the same event numbering (\"since\" replays the rest)."),
        QStringLiteral("events"), QStringLiteral("0"));
    const QCommandLineOption restartPause(QStringLiteral("restart-pause"),
                                          QStringLiteral("Milliseconds the port refuses during --restart-mid-history "
                                                         "(default 2000)."),
                                          QStringLiteral("milliseconds"), QStringLiteral("2000"));
    const QCommandLineOption holdEvents(
        QStringLiteral("hold-events"),
        QStringLiteral("Take every GET /events and never answer it, not even its head (a stream that hangs)."));
    const QCommandLineOption holdSends(
        QStringLiteral("hold-sends"),
        QStringLiteral("Take every POST /messages/send and never answer it; every other request is answered."));
    const QCommandLineOption sendEventsAfterHistory(
        QStringLiteral("send-events-after-history"),
        QStringLiteral("With --stream-history: the events of a send made while the history goes out wait behind "
                       "all of it, as in a sidecar with one queue of events."));
    const QCommandLineOption historyEndsWithFile(
        QStringLiteral("history-ends-with-file"),
        QStringLiteral("With --stream-history: the history's last event, and its end, wait until this file exists "
                       "(a flood that goes on until a test ends it)."),
        QStringLiteral("file"));
    // An option has to be added before process() runs: the parser ends the program on one it does
    // not know.
    parser.addOptions({addr,          runtimeDir,    logLevel,    apiToken,
                       dataSet,       empty,         live,        unlinked,
                       qrInterval,    linkAfter,     startDelay,  generated,
                       streamHistory, historyPasses, historyRate, restartMidHistory,
                       restartPause,  holdEvents,    holdSends,   sendEventsAfterHistory});
    parser.addOptions(sendFateOptions());
    parser.addOption(historyEndsWithFile);
    // Handles the help option and parse errors by ending the program itself, so the code below
    // sees only known options. Their values are still plain text and are checked one by one.
    parser.process(app);

    const QString token = parser.value(apiToken);
    // A token given as an empty text counts as missing.
    if (token.isEmpty()) {
        writeLogLine(QStringLiteral("fake sidecar: --api-token is required"));
        return 2;
    }
    const QString address = parser.value(addr);
    // Checked before any data is loaded, so a bad address fails fast. The parsed host and port are
    // used further down by the listening step.
    const auto listenAt = parseLoopbackAddress(address);
    if (!listenAt) {
        writeLogLine(
            QStringLiteral("fake sidecar: --addr must be a loopback address with a port, got %1").arg(address));
        return 2;
    }
    if (!quitOnTerminationSignals()) {
        writeLogLine(QStringLiteral("fake sidecar: cannot create the signal pipe"));
        return 1;
    }

    FakeSidecarServer server(token);
    // A generated account goes before --empty and --data. With --empty alone neither branch runs,
    // and the server keeps the data it was built with.
    if (parser.isSet(generated)) {
        const QStringList size = parser.value(generated).split(QLatin1Char('x'));
        const int chats = size.value(0).toInt();
        const int messages = size.value(1).toInt();
        // "200x50" gives 200 and 50. The count of parts is checked too, because for "200" the
        // missing second part would read as 0, which is allowed for messages. A first part that is
        // no number also reads as 0 and is turned down.
        if (size.size() != 2 || chats <= 0 || messages < 0) {
            writeLogLine(QStringLiteral("fake sidecar: --generated wants <chats>x<messages>"));
            return 2;
        }
        // Takes the present time at every start, unlike the data set below, which is loaded with a
        // kept base time.
        server.data() = FakeSidecarData::generatedAccount(chats, messages, QDateTime::currentDateTime());
        writeLogLine(QStringLiteral("fake sidecar: serving a made-up account of %1 chats and %2 messages")
                         .arg(chats)
                         .arg(messages));
    } else if (!parser.isSet(empty)) {
        try {
            // The history stays where it was across restarts: the app's
            // cache keeps what earlier runs showed and sent.
            server.data() = FakeSidecarData::loadDataSet(
                parser.value(dataSet), keptBaseTime(parser.value(runtimeDir), QDateTime::currentDateTimeUtc()));
        } catch (const std::exception &error) {
            // A data set that cannot be loaded ends the program here, before a port is opened.
            writeLogLine(QStringLiteral("fake sidecar: %1").arg(nuvra_chat::userFacingMessage(error)));
            return 1;
        }
        writeLogLine(QStringLiteral("fake sidecar: serving %1 chats from %2")
                         .arg(server.data().chats.size())
                         .arg(parser.value(dataSet)));
        // Set only for a loaded data set, so the option has no effect on a generated or empty
        // account. A value that is no number reads as 0, which means none.
        server.setLiveMessageInterval(std::chrono::seconds(parser.value(live).toInt()));
    }
    // Has to follow the loading: unlink() puts the loaded account's identity aside so that a later
    // scan can give it back, and loading afterwards would replace the unlinked state.
    if (parser.isSet(unlinked))
        server.unlink();
    server.setStreamsHistoryOnRequest(parser.isSet(streamHistory));
    server.setHistoryPasses(parser.value(historyPasses).toInt());
    // A rate is spread over slices of 50 ms: 1000 events a second go out as 50 per slice.
    server.setHistoryRate(parser.value(historyRate).toInt());
    server.setLiveEventsAfterHistory(parser.isSet(sendEventsAfterHistory));
    server.setHistoryEndsWithFile(parser.value(historyEndsWithFile));
    // The default of 0 events means no restart. A number above 0 also lifts the limit on kept
    // events, so that a client coming back can be sent all it missed.
    server.setRestartDuringHistory(parser.value(restartMidHistory).toLongLong(),
                                   std::chrono::milliseconds(parser.value(restartPause).toInt()));
    // The first code counts as one of the six. Five ticks replace it and the sixth ends the wait,
    // so with 20 seconds a wait lasts between 100 and 120 seconds, depending on how soon the first
    // tick comes.
    server.setQrRotation(std::chrono::seconds(parser.value(qrInterval).toInt()), 6);
    streamFaults.apply(parser, server);
    // One reply serves both holds. Each is tied to a method and path, so --hold-sends leaves the
    // event stream answering.
    FakeReply held;
    held.hang = true;
    if (parser.isSet(holdEvents))
        server.setReply("GET", QStringLiteral("/events"), held);
    if (parser.isSet(holdSends))
        server.setReply("POST", QStringLiteral("/messages/send"), held);
    // A send option that cannot be applied counts as a bad command line.
    if (!applySendFateOptions(parser, server))
        return 2;
    // Shared by SIGUSR1 and the pretend phone. The scan works only while a code is waiting;
    // pairing then takes 1.5 seconds before the account is connected.
    const auto scan = [&server] {
        writeLogLine(server.simulateScan(std::chrono::milliseconds(1500))
                         ? QStringLiteral("link: the phone scanned the code")
                         : QStringLiteral("link: no code to scan"));
    };
    const auto phoneLogout = [&server] {
        server.simulateRemoteLogout();
        writeLogLine(QStringLiteral("link: the phone logged this device out"));
    };
    // The order matters: the first action belongs to SIGUSR1, the second to SIGUSR2.
    if (!runOnUserSignals(scan, phoneLogout)) {
        writeLogLine(QStringLiteral("fake sidecar: cannot create the signal pipe"));
        return 1;
    }
    const int scanDelay = parser.value(linkAfter).toInt();
    // With 0, a negative number or a text that is no number, only the signal scans.
    if (scanDelay > 0) {
        QTimer *pretendPhone = new QTimer(&server);
        pretendPhone->setSingleShot(true);
        pretendPhone->setInterval(std::chrono::seconds(scanDelay));
        QObject::connect(pretendPhone, &QTimer::timeout, &server, scan);
        QObject::connect(&server, &FakeSidecarServer::requestReceived, pretendPhone,
                         [pretendPhone](const RecordedRequest &request) {
                             // A request made while the timer runs does not put the scan off: with
                             // 5 seconds, codes asked for at 0 and 3 are scanned at 5. Once it has
                             // fired, the next request starts a new wait.
                             if (request.path == QLatin1String("/auth/start") && !pretendPhone->isActive())
                                 pretendPhone->start();
                         });
    }
    // Connected before listening, so that lines logged while serving, such as those of a restart,
    // reach the output from the start.
    QObject::connect(&server, &FakeSidecarServer::logLine, &app, &writeLogLine);
    // Holds references to locals of main, which stay valid because the event loop runs inside
    // main. The address pair is copied.
    const auto listen = [&server, &address, at = *listenAt] {
        if (!server.listen(at.first, at.second)) {
            writeLogLine(QStringLiteral("fake sidecar: cannot listen on %1: %2").arg(address, server.errorString()));
            return false;
        }
        // Logs the port in use rather than the one asked for, since port 0 lets the system choose
        // and this line is where the choice can be read.
        writeLogLine(QStringLiteral("fake sidecar listening on %1:%2").arg(at.first.toString()).arg(server.port()));
        return true;
    };
    // Negative values are raised to 0, which listens at once.
    const int delayMs = std::max(0, parser.value(startDelay).toInt());
    if (delayMs == 0) {
        // The event loop has not started yet, so a failure can simply be returned.
        if (!listen())
            return 1;
    } else {
        writeLogLine(QStringLiteral("fake sidecar: listening in %1 ms").arg(delayMs));
        // Runs inside the event loop, where returning a status from main is no longer possible;
        // exit(1) makes exec() return it instead. Signals and timers are already served during the
        // delay, while the port still refuses.
        QTimer::singleShot(delayMs, &server, [&listen] {
            if (!listen())
                QCoreApplication::exit(1);
        });
    }
    // The server was built after the application object and is therefore destroyed before it, so
    // its timers and sockets go while the application still exists.
    return app.exec();
}
