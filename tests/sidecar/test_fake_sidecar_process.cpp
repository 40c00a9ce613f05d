// The fake sidecar executable as the launcher sees it: its command line, the
// two probes and a clean exit on SIGTERM.
#include "core/nuvra_chat_json.h"
#include "support/nuvra_chat_test_support.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace
{

using nuvra_chat::testing::waitUntil;

// A status of 0 means no HTTP answer came at all, for instance on a refused connection, so it
// can't be mistaken for a code the server sent.
struct Reply {
    int status = 0;
    QByteArray body;
};

// Blocks the caller in a local event loop until the reply finishes. Each call builds its own
// manager, so no kept-alive connection or cached state carries over from one request to the next.
Reply get(const QString &url, const QByteArray &authorization = {})
{
    QNetworkAccessManager manager;
    // Keeps a proxy configured on the machine from getting between the test and the loopback port.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    // With an empty value the header is left out entirely, which is how the tests make a request
    // without a token.
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    // Connected before the loop runs: the signal is the only thing that ends exec().
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return result;
}

int statusOf(const QString &url, const QByteArray &authorization = {})
{
    return get(url, authorization).status;
}

// An answer that isn't a JSON array gives -1, so a refused or broken request differs from a valid
// empty list, which gives 0.
qsizetype chatCount(const QString &baseUrl, const QByteArray &authorization)
{
    const Reply reply = get(baseUrl + "/chats", authorization);
    const auto chats = nuvra_chat::tryParseJson(QString::fromUtf8(reply.body));
    return chats && chats->is_array() ? qsizetype(chats->size()) : -1;
}

// Runs one sidecar at a time. A test may call start() again after killing the process and clearing
// baseUrl and output; runtimeDir stays the same for the whole test, so the second run finds what
// the first one left there.
class FakeSidecarProcess : public ::testing::Test
{
protected:
    void start(const QString &token, const QStringList &extra = {})
    {
        process.setProgram(QStringLiteral(NUVRA_FAKE_SIDECAR_BIN));
        // Port 0 lets the system pick a free port, so the real one has to be read from the
        // program's output.
        process.setArguments(QStringList{"--addr", "127.0.0.1:0", "--runtime-dir", runtimeDir.path(), "--log-level",
                                         "OFF", "--api-token", token} +
                             extra);
        process.start();
        ASSERT_TRUE(process.waitForStarted(nuvra_chat::testing::defaultWaitMs));
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        ASSERT_TRUE(waitUntil(
            [&] {
                output += process.readAllStandardOutput();
                const auto match = listening.match(QString::fromUtf8(output));
                if (match.hasMatch())
                    baseUrl = QStringLiteral("http://127.0.0.1:") + match.captured(1);
                return !baseUrl.isEmpty();
            }))
            << output.constData();
    }

    // Also runs when an assertion has cut the test short, so no sidecar outlives its test.
    void TearDown() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(nuvra_chat::testing::defaultWaitMs);
        }
    }

    QTemporaryDir runtimeDir;
    QProcess process;
    QByteArray output;
    QString baseUrl;
};

TEST_F(FakeSidecarProcess, AnswersTheLauncherProbesAndEndsOnSigterm)
{
    start(QStringLiteral("tok-123"));
    EXPECT_EQ(statusOf(baseUrl + "/health"), 200);
    EXPECT_EQ(statusOf(baseUrl + "/account", "Bearer tok-123"), 200);
    EXPECT_EQ(statusOf(baseUrl + "/account", "Bearer other"), 401);
    EXPECT_EQ(statusOf(baseUrl + "/account"), 401);

    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    // A process that dies of an unhandled signal is reported as CrashExit, so this shows that
    // SIGTERM was caught.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // Adds what was written after start() stopped reading; the token check below then covers
    // standard output from launch to exit.
    output += process.readAllStandardOutput();
    EXPECT_TRUE(output.contains("received SIGTERM")) << output.constData();
    // The log never carries the token.
    EXPECT_FALSE(output.contains("tok-123"));
}

TEST_F(FakeSidecarProcess, ServesTheDemoDataSetUnlessToldOtherwise)
{
    start(QStringLiteral("t"));
    EXPECT_EQ(chatCount(baseUrl, "Bearer t"), 30);
    // Media addresses carry the token in the query, as image views load them.
    EXPECT_EQ(statusOf(baseUrl + "/media/491555010001-m007?token=t"), 200);
    EXPECT_EQ(statusOf(baseUrl + "/media/491555010001-m007?token=x"), 401);
    process.kill();
    process.waitForFinished(nuvra_chat::testing::defaultWaitMs);
    baseUrl.clear();
    output.clear();

    start(QStringLiteral("t"), {"--empty"});
    EXPECT_EQ(chatCount(baseUrl, "Bearer t"), 0);
}

// The canned history's times, chat by chat.
QStringList chatTimes(const QString &baseUrl, const QByteArray &authorization)
{
    QStringList times;
    const auto chats = nuvra_chat::tryParseJson(QString::fromUtf8(get(baseUrl + "/chats", authorization).body));
    // An answer that isn't an array yields an empty list, which the caller's size check turns into
    // a failure.
    for (const auto &chat : chats && chats->is_array() ? *chats : nuvra_chat::Json::array())
        times.append(nuvra_chat::readString(chat, "last_message_at"));
    return times;
}

TEST_F(FakeSidecarProcess, TheDemoHistoryStaysPutAcrossRestartsInOneRuntimeFolder)
{
    const QStringList quiet{"--live-interval", "0"};
    start(QStringLiteral("t"), quiet);
    const QStringList first = chatTimes(baseUrl, "Bearer t");
    // Checked before the restart, since two failed reads, or two lists of blank times, would
    // otherwise compare equal at the end.
    ASSERT_EQ(first.size(), 30);
    ASSERT_FALSE(first.contains(QString()));
    process.kill();
    process.waitForFinished(nuvra_chat::testing::defaultWaitMs);
    baseUrl.clear();
    output.clear();

    start(QStringLiteral("t"), quiet);
    EXPECT_EQ(chatTimes(baseUrl, "Bearer t"), first);
}

// Sends raw bytes to the port and gives back the status line of the answer
// (empty when the connection closed without one).
QByteArray statusLineFor(const QString &baseUrl, const QByteArray &request)
{
    // A raw socket can announce a body it never sends, which an HTTP client class would not do.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(QUrl(baseUrl).port()));
    if (!socket.waitForConnected(10000))
        return "(no connection)";
    socket.write(request);
    QByteArray answer;
    // Stops at the first line end or when the connection drops, so a server that closes without
    // answering doesn't use up the whole wait.
    waitUntil([&] {
        answer += socket.readAll();
        return answer.contains("\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    });
    answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

TEST_F(FakeSidecarProcess, AnyLocalCallerIsRefusedBeforeItsBodyIsReadAndSizesAreCapped)
{
    start(QStringLiteral("tok"));
    // No request here delivers the body it announces: the second claims 1000000 bytes and sends
    // the 7 of "partial". A server that waited for the rest would send no status line, and the
    // comparison would fail.
    const struct {
        QByteArray request;
        QByteArray status;
    } cases[] = {
        // Without the token nothing of the body is awaited, whatever it claims.
        {"POST /messages/send HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
        {"POST /messages/send HTTP/1.1\r\nContent-Length: 1000000\r\n\r\npartial", "HTTP/1.1 401 Unauthorized"},
        {"POST /messages/send HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
         "HTTP/1.1 401 Unauthorized"},
        // With it, sizes beyond any real upload are refused.
        {"POST /messages/send HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 9223372036854775807\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
        {"POST /messages/send HTTP/1.1\r\nAuthorization: Bearer tok\r\nTransfer-Encoding: chunked\r\n\r\n"
         "7fffffffffffffff\r\nx",
         "HTTP/1.1 413 Content Too Large"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(statusLineFor(baseUrl, c.request), c.status) << c.request.constData();
    // Still serving.
    EXPECT_EQ(statusOf(baseUrl + "/account", "Bearer tok"), 200);
    EXPECT_EQ(process.state(), QProcess::Running);
}

TEST_F(FakeSidecarProcess, RefusesANonLoopbackAddressOrAMissingToken)
{
    // Each argument list breaks one rule only: the first has a token but listens on all
    // interfaces, the second is on loopback but has no token.
    for (const QStringList &arguments :
         {QStringList{"--addr", "0.0.0.0:0", "--api-token", "t"}, QStringList{"--addr", "127.0.0.1:0"}}) {
        QProcess bad;
        bad.start(QStringLiteral(NUVRA_FAKE_SIDECAR_BIN), arguments);
        // A sidecar that accepted the arguments would keep serving, and this wait would run out.
        ASSERT_TRUE(bad.waitForFinished(30000));
        EXPECT_NE(bad.exitCode(), 0) << arguments.join(' ').toStdString();
    }
}

} // namespace
