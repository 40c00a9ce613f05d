// The app and the runner's launcher together, as the executable joins them:
// a launched sidecar dies and a program of another user takes its port.

#include "data/controller/nuvra_chat_data_controller.h"
#include "host/host_test_support.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_runtime_channels.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <signal.h>

#include <algorithm>
#include <atomic>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_sidecar_takeover
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// A listener that records every byte it is sent and answers every request
// with 200, as a program that wants to pass for the sidecar would.
class RecordingListener : public QObject
{
public:
    bool listen(quint16 port)
    {
        if (!m_server.listen(QHostAddress::LocalHost, port))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return true;
    }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer m_server;
};

class SidecarTakeover : public StartupTest
{
protected:
    void TearDown() override
    {
        StartupTest::TearDown();
        engine::ChannelRegistry::instance().removeHandler(QString::fromLatin1(runner::runtimeDeepLinkChannelName));
        NuvraChatSidecarListenerGuard::instance().setListenerCheck({});
        if (launcher) {
            host_testing::waitForLauncherRuns();
            const QList<pid_t> pids = launcher->launchedProcessIds();
            launcher->terminateLaunchedProcesses();
            for (const pid_t pid : pids)
                host_testing::waitForChildExit(pid, nuvra_chat::testing::defaultWaitMs);
        }
    }

    bool answersOn(const NuvraChatRuntimeEndpoint &endpoint) const
    {
        const auto bundle = runtime();
        if (!bundle || !bundle->ready || !bundle->endpoint.sameRuntimeAs(endpoint))
            return false;
        const auto chats = bundle->dataController->chats();
        return !bundle->authController->hasRuntimeConnectionIssue() && chats && !chats->empty();
    }

    host_testing::TestLauncherSetup setup{3};
    std::shared_ptr<runner::RuntimeDeepLinkLauncher> launcher;
};

TEST_F(SidecarTakeover, AKilledSidecarsPortTakenByAnotherUserGetsNoTokenAndTheAppMovesToAFreshSidecar)
{
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), host_testing::fakeSidecarPath());
    runner::LauncherSettings settings = setup.settings();
    // Another user's program is played by the launcher's owner seam: the
    // killed sidecar's port reads as another user's from the moment of the kill.
    const auto foreignPort = std::make_shared<std::atomic<int>>(0);
    settings.portOwner = [foreignPort](quint16 port) {
        return int(port) == foreignPort->load() ? runner::PortOwner::OtherUser : runner::loopbackPortOwner(port);
    };
    launcher = std::make_shared<runner::RuntimeDeepLinkLauncher>(settings);
    runner::registerRuntimeChannels(engine::ChannelRegistry::instance(), launcher);
    runner::installSidecarListenerGuard(launcher);

    startApp();
    ASSERT_TRUE(eventually([&] { return runtime() && answersOn(runtime()->endpoint); }));
    const NuvraChatRuntimeEndpoint first = runtime()->endpoint;
    const quint16 port = quint16(QUrl(first.baseURL).port());
    const QList<pid_t> launched = launcher->launchedProcessIds();
    ASSERT_EQ(launched.size(), 1);

    std::shared_ptr<NuvraChatRuntimeBundle> killed = runtime();
    ASSERT_EQ(::kill(launched.front(), SIGKILL), 0);
    // The app sees the sidecar gone (out of reach, and the runner reports
    // its exit); only then does the other program bind the port. Requests
    // looked at while nobody listened never go out, however late the HTTP
    // stack would connect. (Requests that were on their way at the moment of
    // the death are sent again at once by the HTTP stack, before anything can
    // look at the port: a program that binds it in that very instant can
    // receive them.)
    ASSERT_TRUE(eventually(
        [&] { return killed->authController->hasRuntimeConnectionIssue() && killed->launchedRuntime->hasExited(); }));
    killed.reset();
    foreignPort->store(port);
    RecordingListener other;
    ASSERT_TRUE(eventually([&] { return other.listen(port); })) << "the killed sidecar's port never came free";

    // The app goes back through the launcher: a fresh token, on another port.
    ASSERT_TRUE(eventually([&] {
        const auto bundle = runtime();
        return bundle && !bundle->endpoint.sameRuntimeAs(first) && answersOn(bundle->endpoint);
    }));
    const NuvraChatRuntimeEndpoint renewed = runtime()->endpoint;
    EXPECT_NE(renewed.apiToken, first.apiToken);
    EXPECT_FALSE(renewed.apiToken.isEmpty());
    EXPECT_NE(QUrl(renewed.baseURL).port(), int(port));
    const QList<pid_t> now = launcher->launchedProcessIds();
    EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](pid_t pid) { return pid != launched.front(); }))
        << "the fresh sidecar is one the launcher started";

    // Nothing that carries a token ever reached the other program.
    EXPECT_FALSE(other.received.contains("Authorization")) << other.received.left(400).toStdString();
    EXPECT_FALSE(other.received.contains(first.apiToken.toUtf8()));
    EXPECT_FALSE(other.received.contains(renewed.apiToken.toUtf8()));
}

} // namespace

} // namespace test_startup_sidecar_takeover
