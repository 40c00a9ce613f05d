/*
 * Supports tests that run a backend client against an in-process fake server and inspect what gets
 * logged. The fixture starts the server first, then builds clients from its URL and key, so
 * sign-in and auth-change recording depend on SetUp having succeeded. Log capture keeps its lines
 * in one mutex-guarded list shared by the whole process, because Qt's message handler is a plain
 * function with no object to carry state.
 */
#include "cloud_test_support.h"

#include "nuvra_chat_fake_backend_sign_in.h"

namespace nuvra_chat::testing
{

namespace
{
QMutex g_logMutex;
QStringList g_lines;
} // namespace

// Empties the shared list, so a capture begun while another is active also discards the lines of
// the outer one.
LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

void LogCapture::handler(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    // The category goes in front, so a search can match it too: category "net" and message "down"
    // are stored as "net down". Nothing is passed on to the previous handler.
    g_lines.append(QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool LogCapture::contains(const QString &text) const
{
    // Searches a copy, so the mutex is free again while the lines are compared.
    const QStringList all = lines();
    return std::any_of(all.cbegin(), all.cend(), [&](const QString &line) { return line.contains(text); });
}

NuvraChatAiMessageContext aiMessage(const char *sender, const char *direction, const char *text,
                                    const char *localTimestamp)
{
    NuvraChatAiMessageContext m;
    m.chatId = QStringLiteral("team");
    m.sender = QString::fromUtf8(sender);
    m.direction = QString::fromUtf8(direction);
    m.type = QStringLiteral("text");
    m.text = QString::fromUtf8(text);
    m.localTimestamp = QString::fromUtf8(localTimestamp);
    return m;
}

QList<NuvraChatAiMessageContext> teamWindow()
{
    return {aiMessage("Anna", "incoming", "Lunch at noon?", "2025-03-04T11:00:00.000+01:00"),
            aiMessage("Ben", "incoming", "Works for me", "2025-03-04T11:02:00.000+01:00"),
            aiMessage("Me", "outgoing", "See you there", "2025-03-04T11:05:00.000+01:00"),
            aiMessage("Anna", "incoming", "Great", "2025-03-04T11:06:00.000+01:00")};
}

NuvraChatAiRequest teamRequest(const QString &task, QList<NuvraChatAiMessageContext> messages)
{
    NuvraChatAiRequest r;
    r.task = task;
    r.timeRange = QStringLiteral("Recent 10");
    r.chat = {QStringLiteral("team"), QStringLiteral("Team"), true};
    r.messages = std::move(messages);
    return r;
}

void CloudFixture::SetUp()
{
    server = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
    // A failed assertion returns from here, leaving store and client null.
    ASSERT_TRUE(server->listen()) << server->errorString().toStdString();
    store = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    client = makeClient(store);
}

// Passing the fixture's own store gives a second client that shares its session store with the
// first.
std::unique_ptr<NuvraChatBackendClient> CloudFixture::makeClient(std::shared_ptr<NuvraChatBackendSessionStore> store,
                                                                 bool renewsSession)
{
    NuvraChatBackendClient::Options options;
    options.renewsSession = renewsSession;
    options.url = QUrl(server->baseUrl());
    options.publishableKey = server->publishableKey();
    options.sessionStore = std::move(store);
    return std::make_unique<NuvraChatBackendClient>(std::move(options));
}

void CloudFixture::signIn(const QString &email)
{
    runTask(fake_backend::signInThroughFakeBackend(*client, *server, email));
}

// Returns the live list, so changes arriving later show up through the same reference.
QList<NuvraChatBackendAuthChange> &CloudFixture::recordChanges()
{
    changeSubscription = client->authStateChanges().listen(
        &listenerContext, [this](const NuvraChatBackendAuthChange &change) { changes.append(change); });
    return changes;
}

} // namespace nuvra_chat::testing
