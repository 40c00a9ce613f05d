#pragma once

#include <QHostAddress>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

// What the test doubles share as programs: their listen address, their log
// on standard output and a clean exit on a termination signal.
namespace nuvra_chat::fake_sidecar
{

// "127.0.0.1:<port>" (port 0 for any): the address and the port; none unless
// it is a loopback address with a valid port.
std::optional<std::pair<QHostAddress, quint16>> parseLoopbackAddress(const QString &text);

// One line on standard output, flushed.
void writeLogLine(const QString &line);

// SIGTERM and SIGINT log "received SIGTERM" (or SIGINT) and end the event
// loop with status 0, so that whoever started the program sees a clean exit.
// Needs a running QCoreApplication; false when the signal pipe cannot be made.
bool quitOnTerminationSignals();

// SIGUSR1 and SIGUSR2 run these on the event loop: a way to act out, from a
// shell, what happens elsewhere (a phone scanning a code). Needs a running
// QCoreApplication; false when the signal pipe cannot be made.
bool runOnUserSignals(std::function<void()> onUser1, std::function<void()> onUser2);

} // namespace nuvra_chat::fake_sidecar
