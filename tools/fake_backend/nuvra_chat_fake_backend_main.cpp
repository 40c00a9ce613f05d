// The fake backend as a program for the demo run: a loopback listener, one
// log line per request on standard output (with the sign-in links it
// "mails"), and a clean exit on SIGTERM or SIGINT.
#include "nuvra_chat_fake_backend_server.h"
#include "nuvra_chat_fake_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>

using namespace nuvra_chat::fake_backend;
using nuvra_chat::fake_sidecar::parseLoopbackAddress;
using nuvra_chat::fake_sidecar::quitOnTerminationSignals;
using nuvra_chat::fake_sidecar::writeLogLine;

// Sets the server up step by step and returns early when a step fails: 2 for an address that
// cannot be used, 1 for a setup step that failed. Otherwise the exit code is that of the event
// loop.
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
    const QCommandLineOption data(
        QStringLiteral("data"),
        QStringLiteral("A folder where the users and sessions are kept, so that a restart keeps them signed in."),
        QStringLiteral("folder"));
    parser.addOptions({addr, key, linkInterval, transcript, data});
    // process() ends the program itself for --help and for options it does not know, so the code
    // below runs with a valid command line.
    parser.process(app);

    const QString address = parser.value(addr);
    const auto listenAt = parseLoopbackAddress(address);
    if (!listenAt) {
        writeLogLine(
            QStringLiteral("fake backend: --addr must be a loopback address with a port, got %1").arg(address));
        return 2;
    }
    // Done before the server exists, so a termination signal during the later setup already has
    // its handler.
    if (!quitOnTerminationSignals()) {
        writeLogLine(QStringLiteral("fake backend: cannot create the signal pipe"));
        return 1;
    }

    FakeBackendServer server(parser.value(key));
    // The kept sessions are loaded before listen(), so the first request after a restart already
    // finds its tokens.
    if (parser.isSet(data) && !server.keepSessionsIn(parser.value(data))) {
        writeLogLine(QStringLiteral("fake backend: cannot keep sessions in %1").arg(parser.value(data)));
        return 1;
    }
    // With 0 seconds requestLink() skips its rate check, and links can be requested back to back.
    server.setLinkInterval(std::chrono::seconds(parser.value(linkInterval).toInt()));
    // The option has no default value, so without it the server's own transcript stays in place.
    if (parser.isSet(transcript))
        server.setAsrTranscript(parser.value(transcript));
    // Connected before listen(), so that no request goes unlogged.
    QObject::connect(&server, &FakeBackendServer::logLine, &app, &writeLogLine);
    if (!server.listen(listenAt->first, listenAt->second)) {
        writeLogLine(QStringLiteral("fake backend: cannot listen on %1: %2").arg(address, server.errorString()));
        return 1;
    }
    writeLogLine(QStringLiteral("fake backend listening on %1:%2").arg(listenAt->first.toString()).arg(server.port()));
    writeLogLine(QStringLiteral("fake backend: the AI answers are canned; sign-in links are printed here"));
    return app.exec();
}
