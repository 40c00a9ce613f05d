// The fake sidecar as a program: the sidecar's command line, a loopback
// listener, one log line per request on standard output, and a clean exit on
// SIGTERM so that the launcher's quit can be observed.
#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_fake_sidecar_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace nuvra_chat::fake_sidecar;

namespace
{

int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    // Only async-signal-safe work here: the event loop reads the byte.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void logLine(const QString &line)
{
    static QTextStream out(stdout);
    out << line << Qt::endl;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat_fake_sidecar"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A stand-in for the WhatsApp sidecar, for tests and the demo."));
    parser.addHelpOption();
    const QCommandLineOption addr(QStringLiteral("addr"),
                                  QStringLiteral("Listen address (127.0.0.1:<port>, port 0 for any)."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1:8791"));
    const QCommandLineOption runtimeDir(QStringLiteral("runtime-dir"),
                                        QStringLiteral("Runtime folder (unused by the fake)."), QStringLiteral("dir"));
    const QCommandLineOption logLevel(QStringLiteral("log-level"), QStringLiteral("Log level (accepted, ignored)."),
                                      QStringLiteral("level"));
    const QCommandLineOption apiToken(QStringLiteral("api-token"),
                                      QStringLiteral("Bearer token every request but /health must carry."),
                                      QStringLiteral("token"));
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
    parser.addOptions({addr, runtimeDir, logLevel, apiToken, dataSet, empty, live, unlinked, qrInterval, linkAfter});
    parser.process(app);

    const QString token = parser.value(apiToken);
    if (token.isEmpty()) {
        logLine(QStringLiteral("fake sidecar: --api-token is required"));
        return 2;
    }
    const QString address = parser.value(addr);
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon < 0 ? 0 : address.mid(colon + 1).toUInt(&portOk);
    const QHostAddress host(colon < 0 ? address : address.left(colon));
    if (!portOk || port > 65535 || host.isNull() || !host.isLoopback()) {
        logLine(QStringLiteral("fake sidecar: --addr must be a loopback address with a port, got %1").arg(address));
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        logLine(QStringLiteral("fake sidecar: cannot create the signal pipe"));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    FakeSidecarServer server(token);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&server] {
        char byte = 0;
        [[maybe_unused]] const auto readBytes = ::read(signalPipe[0], &byte, 1);
        if (byte == SIGUSR1) {
            logLine(server.simulateScan(std::chrono::milliseconds(1500))
                        ? QStringLiteral("link: the phone scanned the code")
                        : QStringLiteral("link: no code to scan"));
            return;
        }
        if (byte == SIGUSR2) {
            server.simulateRemoteLogout();
            logLine(QStringLiteral("link: the phone logged this device out"));
            return;
        }
        logLine(byte == SIGTERM ? QStringLiteral("received SIGTERM") : QStringLiteral("received SIGINT"));
        QCoreApplication::exit(0);
    });

    if (!parser.isSet(empty)) {
        try {
            server.data() = FakeSidecarData::loadDataSet(parser.value(dataSet));
        } catch (const std::exception &error) {
            logLine(QStringLiteral("fake sidecar: %1").arg(nuvra_chat::userFacingMessage(error)));
            return 1;
        }
        logLine(QStringLiteral("fake sidecar: serving %1 chats from %2")
                    .arg(server.data().chats.size())
                    .arg(parser.value(dataSet)));
        server.setLiveMessageInterval(std::chrono::seconds(parser.value(live).toInt()));
    }
    if (parser.isSet(unlinked))
        server.unlink();
    server.setQrRotation(std::chrono::seconds(parser.value(qrInterval).toInt()), 6);
    const int scanDelay = parser.value(linkAfter).toInt();
    if (scanDelay > 0) {
        QTimer *pretendPhone = new QTimer(&server);
        pretendPhone->setSingleShot(true);
        pretendPhone->setInterval(std::chrono::seconds(scanDelay));
        QObject::connect(pretendPhone, &QTimer::timeout, &server,
                         [&server] { server.simulateScan(std::chrono::milliseconds(1500)); });
        QObject::connect(&server, &FakeSidecarServer::requestReceived, pretendPhone,
                         [pretendPhone](const RecordedRequest &request) {
                             if (request.path == QLatin1String("/auth/start") && !pretendPhone->isActive())
                                 pretendPhone->start();
                         });
    }
    QObject::connect(&server, &FakeSidecarServer::logLine, &app, &logLine);
    if (!server.listen(host, quint16(port))) {
        logLine(QStringLiteral("fake sidecar: cannot listen on %1: %2").arg(address, server.errorString()));
        return 1;
    }
    logLine(QStringLiteral("fake sidecar listening on %1:%2").arg(host.toString()).arg(server.port()));
    return app.exec();
}
