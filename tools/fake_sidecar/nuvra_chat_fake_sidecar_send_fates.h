#pragma once

#include <QCommandLineOption>
#include <QList>

class QCommandLineParser;

namespace nuvra_chat::fake_sidecar
{

class FakeSidecarServer;

// The executable's switches for what becomes of a sent message
// (FakeSendFate), kept apart from its other switches.
QList<QCommandLineOption> sendFateOptions();
// Sets the server's send fate from the parsed switches; false (after a log
// line) for a fate it does not know.
bool applySendFateOptions(const QCommandLineParser &parser, FakeSidecarServer &server);

} // namespace nuvra_chat::fake_sidecar
