/*
 * Takes a backend client through the e-mail link sign-in against the fake, reading the "mailed"
 * link straight from the server object, and builds clients whose URL and key come from that
 * server.
 */
#include "nuvra_chat_fake_backend_sign_in.h"

#include "config/nuvra_chat_backend_client.h"

namespace nuvra_chat::fake_backend
{

QCoro::Task<> signInThroughFakeBackend(NuvraChatBackendClient &client, FakeBackendServer &server, QString email)
{
    co_await client.signInWithOtp(email, Json::object());
    const auto link = server.lastSignInLink(email);
    if (!link)
        throw StateError(QStringLiteral("The fake backend sent no sign-in link"));
    if (co_await client.handleSignInLink(QUrl(*link)) != NuvraChatBackendClient::LinkOutcome::SignedIn)
        throw StateError(QStringLiteral("The sign-in link did not sign the client in"));
}

std::unique_ptr<NuvraChatBackendClient> makeFakeBackendClient(const FakeBackendServer &server)
{
    NuvraChatBackendClient::Options options;
    // The server has to be listening by now: its URL carries the port, which with the default of 0
    // is chosen in listen().
    options.url = QUrl(server.baseUrl());
    options.publishableKey = server.publishableKey();
    options.sessionStore = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    return std::make_unique<NuvraChatBackendClient>(std::move(options));
}

} // namespace nuvra_chat::fake_backend
