/*
 * Gives the test doubles their address parsing, log output and signal-driven exit. A termination
 * signal travels as one byte through a socket pair: the handler writes it, and a notifier on the
 * event loop reads it, logs the signal and ends the loop. That split keeps logging and Qt calls
 * out of the signal handler.
 */
#include "nuvra_chat_fake_process.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra_chat::fake_sidecar
{

namespace
{

int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    // Only async-signal-safe work here: the event loop reads the byte.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

std::optional<std::pair<QHostAddress, quint16>> parseLoopbackAddress(const QString &text)
{
    // The last colon splits, so an IPv6 text keeps its own: "::1:8080" gives host "::1" and port
    // 8080.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    bool portOk = false;
    const uint port = text.mid(colon + 1).toUInt(&portOk);
    const QHostAddress host(text.left(colon));
    // The range check comes before the narrowing to 16 bits, where 70000 would turn into 4464.
    if (!portOk || port > 65535 || host.isNull() || !host.isLoopback())
        return std::nullopt;
    return std::make_pair(host, quint16(port));
}

void writeLogLine(const QString &line)
{
    // One write per line, past any stream buffer: a reader of the log file
    // may be waiting for the line, and lines from several threads must not
    // interleave.
    const QByteArray bytes = line.toUtf8() + '\n';
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // Any failure but an interruption drops the rest of the line, and the caller is not told.
        if (n <= 0)
            return;
        written += n;
    }
}

bool quitOnTerminationSignals()
{
    // The pair comes before the handlers, which would otherwise write to descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte = 0;
        [[maybe_unused]] const auto readBytes = ::read(signalPipe[0], &byte, 1);
        writeLogLine(byte == SIGTERM ? QStringLiteral("received SIGTERM") : QStringLiteral("received SIGINT"));
        QCoreApplication::exit(0);
    });
    return true;
}

} // namespace nuvra_chat::fake_sidecar
