// The demo backend's canned answers, driven by the real AI client, and the
// executable as the demo run starts it.
#include "cloud_test_support.h"

#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "model/ai/nuvra_chat_table_evaluation.h"
#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include <sys/stat.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_fake_backend
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The table a user has after applying a proposal, as the AI is shown it.
NuvraChatAiMaintainedTableContext contextOf(const NuvraChatTableSnapshot &table)
{
    // The row and column keys are carried over unchanged, because an update proposal names the
    // rows it changes by key and is later evaluated against the same snapshot. The id is fixed, as
    // the tests work with one table at a time.
    NuvraChatAiMaintainedTableContext context;
    context.id = QStringLiteral("table-1");
    context.name = table.name;
    context.description = table.description;
    for (const auto &column : table.columns)
        context.columns.append({column.key, column.label, column.position});
    for (const auto &row : table.rows)
        context.rows.append({row.rowKey, row.cells});
    return context;
}

class FakeBackendAnswers : public CloudFixture
{
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        // The AI calls need a session, so the client is signed in before the API is built on it.
        signIn();
        api = std::make_unique<NuvraChatCloudAiApi>(NuvraChatCloudAiApi::fromEnvironment(client.get()));
    }
    std::unique_ptr<NuvraChatCloudAiApi> api;
};

} // namespace

TEST_F(FakeBackendAnswers, AreBuiltFromTheRequestsMessages)
{
    const NuvraChatAiResult summary = runTask(api->generate(teamRequest(QStringLiteral("summary"))));
    // The window holds two messages from Anna and one each from Ben and You, which makes 4
    // messages from 3 people.
    EXPECT_EQ(summary.title, QStringLiteral("4 messages from 3 people"));
    for (const char *expected : {"Anna, Ben and You", "**Anna**: 2 messages, last: \"Great\"", "canned"})
        EXPECT_TRUE(summary.markdown.contains(QString::fromUtf8(expected))) << summary.markdown.toStdString();

    const NuvraChatAiResult reply = runTask(api->generate(teamRequest(QStringLiteral("reply"))));
    EXPECT_EQ(reply.body, QStringLiteral("Thanks, Anna! Sounds good, I'll get back to you soon."));
    EXPECT_FALSE(reply.whyReplyTheContent.isEmpty());

    NuvraChatAiRequest rephrase = teamRequest(QStringLiteral("rephrase"));
    // The canned rephrasing trims the text, reduces runs of blanks to one, raises the first letter
    // and adds a full stop: "  see   you at noon " becomes "See you at noon."
    rephrase.instruction = QStringLiteral("  see   you at noon ");
    EXPECT_EQ(runTask(api->generate(rephrase)).body, QStringLiteral("See you at noon."));

    NuvraChatAiRequest question = teamRequest(QStringLiteral("general"));
    question.instruction = QStringLiteral("Who is coming?");
    const QString answer = runTask(api->generate(question)).body;
    EXPECT_TRUE(answer.contains(QStringLiteral("\"Who is coming?\""))) << answer.toStdString();
    EXPECT_TRUE(answer.contains(QStringLiteral("4 messages from Anna, Ben and You"))) << answer.toStdString();

    // A window without messages gets an answer of its own and not an error.
    EXPECT_EQ(runTask(api->generate(teamRequest(QStringLiteral("summary"), {}))).title,
              QStringLiteral("No messages in this window"));
}

TEST_F(FakeBackendAnswers, CreateATableThenKeepItUpToDate)
{
    const NuvraChatAiResult created = runTask(api->generate(teamRequest(QStringLiteral("table"))));
    // The answer is only a proposal. Evaluating it yields the table as it would be after applying
    // it, and that snapshot is the starting point for the update below.
    const auto creation = evaluateCreateTableProposal(created.tableProposal.proposal);
    ASSERT_TRUE(creation.isApplicable());
    const NuvraChatTablePreview table = tableSnapshotToPreview(creation.after);
    EXPECT_EQ(table.columns, (QStringList{"Participant", "Messages", "Last message"}));
    ASSERT_EQ(table.rows.size(), 3);
    EXPECT_EQ(table.rows[0].value(QStringLiteral("Participant")), QStringLiteral("Anna"));
    EXPECT_EQ(table.rows[0].value(QStringLiteral("Messages")), QStringLiteral("2"));

    // A later window: Anna wrote again and Cleo joined.
    QList<NuvraChatAiMessageContext> later = teamWindow();
    later.append(aiMessage("Anna", "incoming", "Table for four?", "2025-03-04T11:30:00.000+01:00"));
    later.append(aiMessage("Cleo", "incoming", "Count me in", "2025-03-04T11:31:00.000+01:00"));
    NuvraChatAiRequest update = teamRequest(QStringLiteral("table"), later);
    // The table sent along makes this a request for an update; without it the same kind of request
    // created one above.
    update.tableContext = contextOf(creation.after);
    const NuvraChatAiResult updated = runTask(api->generate(update));
    ASSERT_EQ(updated.tableProposal.proposal.kind, QStringLiteral("update_table"));
    const auto evaluation = evaluateUpdateTableProposal(creation.after, updated.tableProposal.proposal);
    ASSERT_TRUE(evaluation.isApplicable());
    // Adding a row and changing cells loses nothing, so the proposal must not count as
    // destructive.
    EXPECT_FALSE(evaluation.isDestructive());
    const NuvraChatTablePreview after = tableSnapshotToPreview(evaluation.after);
    // Three rows plus one for Cleo. Anna stays in row 0 and goes from 2 to 3 messages, while the
    // newcomer is appended as row 3, so existing rows keep their places.
    ASSERT_EQ(after.rows.size(), 4);
    EXPECT_EQ(after.rows[0].value(QStringLiteral("Messages")), QStringLiteral("3"));
    EXPECT_EQ(after.rows[0].value(QStringLiteral("Last message")), QStringLiteral("Table for four?"));
    EXPECT_EQ(after.rows[3].value(QStringLiteral("Participant")), QStringLiteral("Cleo"));

    // The same window once more: nothing to change.
    update.tableContext = contextOf(evaluation.after);
    // The request still carries the later window, and only the table is new. It already reflects
    // those messages, so the proposal has no operations and says so in its note.
    const NuvraChatAiResult unchanged = runTask(api->generate(update));
    EXPECT_TRUE(unchanged.tableProposal.proposal.operations.isEmpty());
    EXPECT_TRUE(unchanged.tableProposal.proposal.note.startsWith(QStringLiteral("Nothing new")));
}

class FakeBackendRestart : public CloudFixture
{
};

TEST_F(FakeBackendRestart, ABackendThatKeepsItsSessionsTakesTheTokensItIssuedBeforeARestart)
{
    QTemporaryDir data;
    // A path below the temporary directory that does not exist yet, so the server has to create
    // the folder itself, and the mode checked further down is the one it chose.
    const QString folder = data.filePath(QStringLiteral("backend"));
    ASSERT_TRUE(server->keepSessionsIn(folder));
    signIn();
    // Makes a new task on each call, so the same request can be repeated after every change to the
    // server.
    const auto usage = [&] {
        return client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"operation", "usage_summary"}},
                                      std::nullopt);
    };

    // Restarted on its port over the same folder.
    const quint16 port = server->port();
    // The new server is built first, and then the assignment destroys the old one and frees its
    // port. Only after that can listen() take the same port, which it must, because the client
    // keeps the address it was given.
    server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
    // The folder is named before listening, so the kept sessions are known when the first request
    // arrives.
    ASSERT_TRUE(server->keepSessionsIn(folder));
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port)) << server->errorString().toStdString();
    // The access token it issued before is taken as it is, and the refresh
    // token renews the session once.
    EXPECT_TRUE(runTask(usage()).contains("usage_summary"));
    // The new server began with an empty request list, so this shows that the client did not have
    // to renew its session to be accepted.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/v1/token")).isEmpty());
    runTask(client->refreshSession());
    EXPECT_TRUE(runTask(usage()).contains("usage_summary"));
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);

    // Kept for this user alone.
    const auto modeOf = [](const QString &path) {
        struct stat info = {};
        // Only the permission bits are kept, so the file type does not disturb the comparison. A
        // path that cannot be read gives -1, which matches neither mode.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    EXPECT_EQ(modeOf(QDir(folder).filePath(QStringLiteral("sessions.json"))), 0600);
    EXPECT_EQ(modeOf(folder), 0700);

    // Without the folder a restart forgets them: the session is refused.
    server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port)) << server->errorString().toStdString();
    // The server knows neither the access token nor the refresh token any more, so the call ends
    // with the client signed out.
    EXPECT_THROW(runTask(usage()), NuvraChatBackendSignedOut);
}

TEST(FakeBackendProcess, PrintsTheSignInLinkAndStopsOnSigterm)
{
    QProcess process;
    process.setProgram(QStringLiteral(NUVRA_FAKE_BACKEND_BIN));
    // Port 0 lets the system choose a free port, so the test cannot collide with another server.
    // The real port is then read from what the process prints.
    process.setArguments({QStringLiteral("--addr"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--publishable-key"),
                          QStringLiteral("k")});
    process.start();
    ASSERT_TRUE(process.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    QByteArray output;
    QString baseUrl;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_TRUE(settles([&] {
        // Output arrives in pieces of any size, so it is collected and the whole text is searched
        // each time; a line may be split between two reads.
        output += process.readAllStandardOutput();
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch())
            baseUrl = QStringLiteral("http://127.0.0.1:") + match.captured(1);
        return !baseUrl.isEmpty();
    }));

    QNetworkAccessManager network;
    QNetworkRequest post(QUrl(baseUrl + QStringLiteral("/auth/v1/otp?redirect_to=nuvrachat%3A%2F%2Fauth%2Fcallback")));
    // The same key as given on the command line above.
    post.setRawHeader("apikey", "k");
    post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply = network.post(post, R"({"email":"anna@example.com"})");
    ASSERT_TRUE(settles([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The answer to the request and the printed line travel separately, so the link may show up
    // only after the reply is finished. The callback address from redirect_to has to appear
    // decoded at its start.
    ASSERT_TRUE(settles([&] {
        output += process.readAllStandardOutput();
        return output.contains("Sign-in link for anna@example.com: nuvrachat://auth/callback#access_token=");
    })) << output.constData();

    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    // A process killed by an unhandled SIGTERM would be reported as crashed. A normal exit with
    // code 0 shows that the signal was handled and the process ended by itself.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

} // namespace test_fake_backend
