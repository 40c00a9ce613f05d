#pragma once

#include "config/nuvra_chat_backend_client.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "nuvra_chat_fake_backend_server.h"
#include "support/nuvra_chat_test_support.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace nuvra_chat::testing
{

// waitUntil with room for a loaded machine: the loopback round trips of
// these tests take milliseconds, but CI runs everything at once.
inline bool settles(const std::function<bool()> &condition, int timeoutMs = 30000)
{
    return waitUntil(condition, timeoutMs);
}

// A text message as the AI sees it.
NuvraChatAiMessageContext aiMessage(const char *sender, const char *direction, const char *text,
                                    const char *localTimestamp);
// Four messages of a group chat "Team": Anna twice, Ben, and the user.
QList<NuvraChatAiMessageContext> teamWindow();
NuvraChatAiRequest teamRequest(const QString &task, QList<NuvraChatAiMessageContext> messages = teamWindow());

// Every log line written while it lives, for checks that no secret is logged.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    QtMessageHandler m_previous;
};

// A fake backend on loopback and a client of it whose session lives in memory.
class CloudFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    // A further client of the same backend sharing the given store.
    std::unique_ptr<NuvraChatBackendClient> makeClient(std::shared_ptr<NuvraChatBackendSessionStore> store,
                                                       bool renewsSession = true);
    void signIn(const QString &email = QStringLiteral("anna@example.com"));
    // Every auth change the client reports from now on.
    QList<NuvraChatBackendAuthChange> &recordChanges();

    std::unique_ptr<fake_backend::FakeBackendServer> server;
    std::shared_ptr<NuvraChatMemoryBackendSessionStore> store;
    std::unique_ptr<NuvraChatBackendClient> client;
    QObject listenerContext;
    Subscription changeSubscription;
    QList<NuvraChatBackendAuthChange> changes;
};

} // namespace nuvra_chat::testing
