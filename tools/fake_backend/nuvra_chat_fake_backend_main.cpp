// The fake backend as a program for the demo run: a loopback listener, one
// log line per request on standard output (with the sign-in links it
// "mails"), and a clean exit on SIGTERM or SIGINT.
#include "nuvra_chat_fake_backend_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace nuvra_chat::fake_backend;

namespace
{

int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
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
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat_fake_backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A stand-in for the hosted backend (sign-in, AI, speech-to-text), for tests and the demo."));
    parser.addHelpOption();
    const QCommandLineOption addr(QStringLiteral("addr"),
                                  QStringLiteral("Listen address (127.0.0.1:<port>, port 0 for any)."),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1:8850"));
    const QCommandLineOption key(QStringLiteral("publishable-key"),
                                 QStringLiteral("The publishable key every request must carry."), QStringLiteral("key"),
                                 QStringLiteral("demo-publishable-key"));
    const QCommandLineOption linkInterval(
        QStringLiteral("link-interval"),
        QStringLiteral("Seconds before another sign-in link may be sent to the same address (default 30)."),
        QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption transcript(
        QStringLiteral("transcript"), QStringLiteral("What the speech-to-text sessions hear."), QStringLiteral("text"));
    parser.addOptions({addr, key, linkInterval, transcript});
    parser.process(app);

    const QString address = parser.value(addr);
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon < 0 ? 0 : address.mid(colon + 1).toUInt(&portOk);
    const QHostAddress host(colon < 0 ? address : address.left(colon));
    if (!portOk || port > 65535 || host.isNull() || !host.isLoopback()) {
        logLine(QStringLiteral("fake backend: --addr must be a loopback address with a port, got %1").arg(address));
        return 2;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        logLine(QStringLiteral("fake backend: cannot create the signal pipe"));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const auto readBytes = ::read(signalPipe[0], &byte, 1);
        logLine(byte == SIGTERM ? QStringLiteral("received SIGTERM") : QStringLiteral("received SIGINT"));
        QCoreApplication::exit(0);
    });

    FakeBackendServer server(parser.value(key));
    server.setLinkInterval(std::chrono::seconds(parser.value(linkInterval).toInt()));
    if (parser.isSet(transcript))
        server.setAsrTranscript(parser.value(transcript));
    QObject::connect(&server, &FakeBackendServer::logLine, &app, &logLine);
    if (!server.listen(host, quint16(port))) {
        logLine(QStringLiteral("fake backend: cannot listen on %1: %2").arg(address, server.errorString()));
        return 1;
    }
    logLine(QStringLiteral("fake backend listening on %1:%2").arg(host.toString()).arg(server.port()));
    logLine(QStringLiteral("fake backend: the AI answers are canned; sign-in links are printed here"));
    return app.exec();
}
