#pragma once

#include "app/nuvra_chat_runtime_shell_host.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "opening/nuvra_chat_opening_fixture.h"
#include "routines/fake_notification_server.h"
#include "support/nuvra_chat_test_support.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

namespace nuvra_chat::testing
{

// The app's root view as the runner shows it, against the demo data served
// by the fake sidecar on loopback, the cache opened the way the app opens it
// (the real secure-key plug-in over an in-memory keychain) and a
// notification service of the test's own on the private session bus.
class StartupTest : public OpeningTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A sidecar serving the demo account.
    std::unique_ptr<fake_sidecar::FakeSidecarServer>
    startSidecar(const QString &token = QStringLiteral("startup-token"));
    // The runner's answer on the runtime channel from now on.
    void answerEndpoint(const QString &baseURL, const QString &token,
                        const QString &mode = QStringLiteral("native_runtime_bridge"));
    // The app's composition with the test's timings and lock file.
    NuvraChatCompositionOptions options();
    // A root view over the app's own bridge and cache opener.
    NuvraChatRuntimeShellHost &startApp(NuvraChatLocalDbOpener opener = {});
    // Tears the root view down and waits for it.
    void quitApp();

    NuvraChatRuntimeBoundShell *bound() const { return host ? host->boundShell() : nullptr; }
    std::shared_ptr<NuvraChatRuntimeBundle> runtime() const { return bound() ? bound()->runtime() : nullptr; }
    // The chats the data controller shows now.
    int shownChats() const;
    bool waitForShownChats(int count);
    // The chats a first page of the demo account shows.
    int expectedShownChats() const;

    // Waits generously: the whole suite runs in parallel under sanitizers.
    static bool eventually(const std::function<bool()> &condition) { return waitUntil(condition); }

    int primaryDemoChats = 0;
    std::unique_ptr<FakeNotificationServer> notificationService;
    std::unique_ptr<NuvraChatRuntimeShellHost> host;
    // The services each built shell was given, in order.
    std::vector<NuvraChatShellServices> shellServices;
    NuvraChatRoutineForegroundTimings routineTimings;
    // Changes the composition the next startApp() uses (after the fixture's own).
    std::function<void(NuvraChatCompositionOptions &)> adjustOptions;
};

} // namespace nuvra_chat::testing
