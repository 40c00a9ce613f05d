/*
 * Turns the command-line switches about sent messages into settings of the fake server. The option
 * list and the code that reads it share the name constants, so a switch is declared and looked up
 * under one spelling. The caller adds the options to its parser and parses the arguments first;
 * only then can the parsed values be applied to a server.
 */
#include "nuvra_chat_fake_sidecar_send_fates.h"

#include "nuvra_chat_fake_process.h"
#include "nuvra_chat_fake_sidecar_server.h"

#include <QCommandLineParser>

#include <array>
#include <utility>

namespace nuvra_chat::fake_sidecar
{

namespace
{

const QString sendFateName = QStringLiteral("send-fate");
const QString sendFailureName = QStringLiteral("send-failure");
const QString listedUnderOtherIdName = QStringLiteral("list-sent-under-other-id");

// A new fate needs a row here, a larger array size and a mention in the help text below. The words
// are the switch's own: "failed" selects failedAfterAnswer.
const std::array<std::pair<const char *, FakeSendFate>, 5> sendFates{{
    {"delivered", FakeSendFate::delivered},
    {"answer-stalls", FakeSendFate::answerStalls},
    {"closed-after-body", FakeSendFate::closedAfterBody},
    {"never-shown", FakeSendFate::neverShown},
    {"failed", FakeSendFate::failedAfterAnswer},
}};

} // namespace

QList<QCommandLineOption> sendFateOptions()
{
    return {
        QCommandLineOption(sendFateName,
                           QStringLiteral("What becomes of each sent message: delivered (the default); "
                                          "answer-stalls (sent with its events, then the answer's head and 10 "
                                          "bytes, and nothing more); closed-after-body (sent with its events, then "
                                          "the connection closes unanswered); never-shown (answered, never in an "
                                          "event or a page); failed (answered, then \"send.failed\")."),
                           QStringLiteral("fate"), QStringLiteral("delivered")),
        QCommandLineOption(sendFailureName,
                           QStringLiteral("The error of --send-fate failed (default \"not delivered\")."),
                           QStringLiteral("reason"), QStringLiteral("not delivered")),
        QCommandLineOption(listedUnderOtherIdName,
                           QStringLiteral("Pages list a sent message under another id than its event and answer.")),
    };
}

// Both setters run only after a match, so an unknown fate leaves the server as it was.
bool applySendFateOptions(const QCommandLineParser &parser, FakeSidecarServer &server)
{
    const QString wanted = parser.value(sendFateName);
    for (const auto &[name, fate] : sendFates) {
        // The match is exact, so "Delivered" is refused; without the switch the option's default
        // "delivered" matches the first row.
        if (wanted == QLatin1String(name)) {
            server.setSendFate(fate, parser.value(sendFailureName));
            server.setListsSentUnderOtherId(parser.isSet(listedUnderOtherIdName));
            return true;
        }
    }
    writeLogLine(QStringLiteral("fake sidecar: unknown --send-fate %1").arg(wanted));
    return false;
}

} // namespace nuvra_chat::fake_sidecar
