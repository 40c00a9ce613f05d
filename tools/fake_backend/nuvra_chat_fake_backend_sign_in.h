#pragma once

#include "nuvra_chat_fake_backend_server.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nuvra_chat
{
class NuvraChatBackendClient;
}

namespace nuvra_chat::fake_backend
{

// Signs the client in the way a user does: asks for a link, takes the link
// the fake "mailed" and hands it to the client. Fails when the client does
// not end up signed in. For tests of code that needs a signed-in cloud.
QCoro::Task<> signInThroughFakeBackend(NuvraChatBackendClient &client, FakeBackendServer &server, QString email);

// A client of the fake with a session kept in memory only.
std::unique_ptr<NuvraChatBackendClient> makeFakeBackendClient(const FakeBackendServer &server);

} // namespace nuvra_chat::fake_backend
