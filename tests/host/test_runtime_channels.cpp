/*
 * Calls the runtime and deep link method channels as a client would, by channel and method name,
 * and checks the replies, the errors, the log lines and the processes that come of them. A test
 * first adjusts the shared setup or its settings, then registers a launcher built from them, and
 * only then invokes a method. The handlers sit in a registry that outlives the fixture, so they
 * are taken out again after each test. The later tests run real child processes and follow them
 * from launch to exit.
 */
#include "host_test_support.h"
#include "support/nuvra_chat_test_support.h"

#include "nuvra_chat_app_delegate.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_runtime_channels.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

using namespace nuvra_chat::runner;
using namespace nuvra_chat::host_testing;
using nuvra_chat::engine::ChannelError;
using nuvra_chat::engine::ChannelRegistry;
using nuvra_chat::engine::invokeMethod;
using nuvra_chat::engine::NotImplementedError;
using nuvra_chat::testing::runTask;

namespace
{

const QString runtimeChannel = QString::fromLatin1(runtimeChannelName);
const QString deepLinkChannel = QString::fromLatin1(runtimeDeepLinkChannelName);

class RuntimeChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(setup.path(QStringLiteral("runtime")));
        setup.environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), setup.path(QStringLiteral("runtime")));
    }
    void TearDown() override
    {
        // Background runs end first, then the events they left are delivered, and only then do the
        // handlers go. A handler left behind would answer the next test with this test's launcher.
        waitForLauncherRuns();
        nuvra_chat::testing::drainEvents();
        ChannelRegistry::instance().removeHandler(runtimeChannel);
        ChannelRegistry::instance().removeHandler(deepLinkChannel);
    }
    // Takes the settings as an argument so that a test can change them first. The launcher member
    // is null until this has run, and it is the same object the handlers use, so a test can
    // compare a reply with the launcher's own state.
    void registerWith(const LauncherSettings &settings)
    {
        launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);
        registerRuntimeChannels(ChannelRegistry::instance(), launcher);
    }

    TestLauncherSetup setup;
    std::shared_ptr<RuntimeDeepLinkLauncher> launcher;
};

} // namespace

TEST_F(RuntimeChannelTest, ResolveEndpointIgnoresItsArgumentAndAnswersTheEndpointAndWhetherASidecarIsThere)
{
    registerWith(setup.settings());
    // The fake is given the launcher's own token, so it can only be made once the launcher exists.
    // It holds the first port, which is why the reply below names that port and says found.
    RunningFake running(setup.ports.first, launcher->nativeRuntimeToken(), setup.path(QStringLiteral("runtime")));

    // The main thread stays free while the probes run.
    int ticks = 0;
    // The timer fires on this thread, and only while its event loop turns. Probes that blocked the
    // thread would leave the count at 0.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(1);
    const QVariant reply = runTask(
        invokeMethod(runtimeChannel, QStringLiteral("resolveEndpoint"), QVariantMap{{QStringLiteral("ignored"), 1}}));
    // The whole map is compared, so a missing key fails the test and so does an additional one.
    const QVariantMap expected{{QStringLiteral("baseURL"), baseURLOfPort(setup.ports.first)},
                               {QStringLiteral("apiToken"), launcher->nativeRuntimeToken()},
                               {QStringLiteral("mode"), QStringLiteral("native_runtime_bridge")},
                               {QStringLiteral("platform"), QStringLiteral("linux")},
                               {QStringLiteral("found"), true},
                               {QStringLiteral("portsHeldByAnotherUser"), false}};
    EXPECT_EQ(reply.toMap(), expected);
    EXPECT_EQ(launcher->nativeRuntimeToken().size(), 43);
    EXPECT_GT(ticks, 0);
}

TEST_F(RuntimeChannelTest, ResolveEndpointFallsBackToTheFirstPortWhenNothingCanStart)
{
    registerWith(setup.settings());
    // No fake runs here. The reply still carries a usable address and token, and only the found
    // flag tells the caller that nothing answered.
    const QVariantMap reply = runTask(invokeMethod(runtimeChannel, QStringLiteral("resolveEndpoint"))).toMap();
    EXPECT_EQ(reply.value(QStringLiteral("baseURL")).toString(), baseURLOfPort(setup.ports.first));
    EXPECT_EQ(reply.value(QStringLiteral("apiToken")).toString(), launcher->nativeRuntimeToken());
    EXPECT_FALSE(reply.value(QStringLiteral("found")).toBool());
    EXPECT_FALSE(reply.value(QStringLiteral("portsHeldByAnotherUser")).toBool());
    EXPECT_EQ(setup.log.lines().size(), 3);
}

TEST_F(RuntimeChannelTest, MethodNamesAreExact)
{
    registerWith(setup.settings());
    // Each pair misses by the case of one letter, or is a correct name sent to the other channel.
    const struct {
        QString channel;
        const char *method;
    } cases[] = {
        {runtimeChannel, "ResolveEndpoint"},      {runtimeChannel, "resolveendpoint"},
        {runtimeChannel, "startRuntimeFromURL"},  {deepLinkChannel, "StartRuntimeFromURL"},
        {deepLinkChannel, "startRuntimeFromUrl"}, {deepLinkChannel, "resolveEndpoint"},
    };
    for (const auto &c : cases) {
        // The argument is a link's text in each case, so the refusal comes from the name.
        EXPECT_THROW(runTask(invokeMethod(c.channel, QString::fromLatin1(c.method),
                                          QStringLiteral("nuvrachat://runtime/start"))),
                     NotImplementedError)
            << c.method;
    }
    EXPECT_TRUE(setup.log.lines().isEmpty());
}

TEST_F(RuntimeChannelTest, StartRuntimeFromURLRefusesWhatIsNoURLText)
{
    registerWith(setup.settings());
    // A number, a null, an empty text and a URL with a space in its host. The last one spells a
    // proper link but is a byte array: the type counts as well as the content.
    const QVariant cases[] = {QVariant(42), QVariant(), QVariant(QString()), QVariant(QStringLiteral("http://a b")),
                              QVariant(QByteArray("nuvrachat://runtime/start"))};
    for (const QVariant &argument : cases) {
        try {
            runTask(invokeMethod(deepLinkChannel, QStringLiteral("startRuntimeFromURL"), argument));
            // Reached only when the call returned. Without it an argument that was accepted would
            // pass unnoticed.
            ADD_FAILURE() << "accepted " << argument.toString().toStdString();
        } catch (const ChannelError &error) {
            EXPECT_EQ(error.code(), QStringLiteral("invalid_url"));
            EXPECT_EQ(error.message(), QStringLiteral("Invalid runtime URL."));
            EXPECT_FALSE(error.details().isValid());
        }
    }
    EXPECT_TRUE(setup.log.lines().isEmpty());
}

TEST_F(RuntimeChannelTest, StartRuntimeFromURLRepliesNullBeforeTheSidecarIsSought)
{
    auto settings = setup.settings();
    // Keeps the answer callback instead of calling it, so the start stays at the question while
    // the reply is checked.
    std::function<void(bool)> pendingAnswer;
    settings.confirmStart = [&pendingAnswer](const std::optional<QString> &, std::function<void(bool)> answer) {
        pendingAnswer = std::move(answer);
    };
    registerWith(settings);
    const QVariant reply = runTask(invokeMethod(
        deepLinkChannel, QStringLiteral("startRuntimeFromURL"),
        QStringLiteral("nuvrachat://runtime/start?token=abcdefghijklmnopqrstuvwxyz&return=http://localhost/")));
    EXPECT_TRUE(reply.isNull());
    // Calling an empty std::function throws, so the test stops here if the question was never
    // asked.
    ASSERT_TRUE(pendingAnswer);
    EXPECT_EQ(setup.log.lines(), QStringList{QStringLiteral("Nuvra Chat runtime start requested")});
    // The log is read right after this call with no waiting, so the refusal has to be handled
    // within it.
    pendingAnswer(false);
    EXPECT_EQ(setup.log.lines().last(), QStringLiteral("Nuvra Chat runtime start ignored: not confirmed"));
    EXPECT_TRUE(setup.opened.isEmpty());
}

TEST_F(RuntimeChannelTest, StartRuntimeFromURLDropsOtherLinksSilently)
{
    registerWith(setup.settings());
    // These parse as URLs, so they get a null reply where unusable text gets invalid_url. They
    // differ from a start link in the scheme, the case of the host, the path, and in having no
    // host at all.
    for (const char *link : {"https://example.com/runtime/start", "nuvrachat://Runtime/start?token=x",
                             "nuvrachat://runtime/stop", "nuvrachat:relative"}) {
        const QVariant reply =
            runTask(invokeMethod(deepLinkChannel, QStringLiteral("startRuntimeFromURL"), QString::fromLatin1(link)));
        EXPECT_TRUE(reply.isNull()) << link;
    }
    EXPECT_TRUE(setup.log.lines().isEmpty());
    EXPECT_EQ(setup.confirmations, 0);
}

TEST_F(RuntimeChannelTest, TheRunnersSettingsLaunchTheSidecarNamedByTheEnvironmentAndQuitEndsIt)
{
    // These go into the real process environment, because systemLauncherSettings takes nothing
    // from the setup. Only the ports are replaced, by the test's own.
    qputenv("NUVRA_CHAT_SIDECAR_BIN", fakeSidecarPath().toLocal8Bit());
    qputenv("NUVRA_CHAT_RUNTIME_DIR", setup.path(QStringLiteral("runtime")).toLocal8Bit());
    auto settings = systemLauncherSettings();
    settings.ports = setup.ports;
    registerWith(settings);
    AppDelegate delegate(launcher);

    const QVariantMap reply = runTask(invokeMethod(runtimeChannel, QStringLiteral("resolveEndpoint"))).toMap();
    // Unset only after the reply, since the launch happens while the endpoint is resolved. Left
    // set, they would reach later tests in the same process.
    qunsetenv("NUVRA_CHAT_SIDECAR_BIN");
    qunsetenv("NUVRA_CHAT_RUNTIME_DIR");
    const QString baseURL = reply.value(QStringLiteral("baseURL")).toString();
    const QString token = reply.value(QStringLiteral("apiToken")).toString();
    EXPECT_EQ(baseURL, baseURLOfPort(setup.ports.first));
    // The runner's own patience for a launched sidecar (ten seconds) ends
    // the endpoint's resolution, answered or not: a sanitizer build of the
    // fake can take longer than that to start on a loaded machine.
    EXPECT_TRUE(nuvra_chat::testing::waitUntil(
        [&] { return launcher->requestStatus(baseURL, QStringLiteral("/account"), token) == 200; }));
    // Read before quitting, which empties the launcher's list. The id is needed to wait for the
    // exit.
    const auto pids = launcher->launchedProcessIds();
    ASSERT_EQ(pids.size(), 1);

    delegate.applicationWillTerminate();
    EXPECT_TRUE(waitForChildExit(pids.first(), nuvra_chat::testing::defaultWaitMs));
    // The sidecar's own log line shows that it got SIGTERM and could still react, which a SIGKILL
    // would not have allowed.
    EXPECT_TRUE(readFile(setup.path(QStringLiteral("runtime/logs/desktop_sidecar.log")))
                    .contains(QStringLiteral("received SIGTERM")));
}

TEST_F(RuntimeChannelTest, ALaunchedSidecarThatExitsIsReportedAndARenewalLaunchesItAgainWithAFreshToken)
{
    // A sidecar that serves a moment, then ends with status 3; the second
    // launch keeps running.
    const QString launches = setup.path(QStringLiteral("launches.txt"));
    const QString script = setup.path(QStringLiteral("sidecar.sh"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Each launch adds a line and then counts them. The first finds 1 and exits with 3, the second
    // finds 2 and goes on. With exec the fake takes over the shell's process id, so a signal sent
    // to the launched process reaches the fake itself.
    file.write(QStringLiteral("#!/bin/sh\necho launch >> '%1'\n"
                              "if [ \"$(wc -l < '%1')\" -eq 1 ]; then exit 3; fi\nexec '%2' \"$@\"\n")
                   .arg(launches, fakeSidecarPath())
                   .toUtf8());
    // Closing writes out the buffered text, and Linux refuses to execute a file that is still open
    // for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), script);
    auto settings = setup.settings();
    // The first sidecar exits without answering, so a small count keeps that wait short.
    settings.readinessPolls = 3;
    registerWith(settings);
    const auto status = [] {
        return runTask(invokeMethod(runtimeChannel, QStringLiteral("launchedRuntimeStatus"))).toMap();
    };
    EXPECT_FALSE(status().value(QStringLiteral("exited")).toBool()) << "nothing launched yet";

    runTask(invokeMethod(runtimeChannel, QStringLiteral("resolveEndpoint")));
    // The exit is noticed some time after the launch, so the status is asked for again until it
    // shows.
    ASSERT_TRUE(
        nuvra_chat::testing::waitUntil([&] { return status().value(QStringLiteral("exited")).toBool(); }));
    EXPECT_EQ(status().value(QStringLiteral("description")).toString(), QStringLiteral("exited with status 3"));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());

    // Retry renews: the sidecar is launched anew, with a fresh token that
    // whatever bound its old port never saw.
    const QString oldToken = launcher->nativeRuntimeToken();
    const QVariantMap endpoint = runTask(invokeMethod(runtimeChannel, QStringLiteral("renewEndpoint"))).toMap();
    EXPECT_EQ(endpoint.value(QStringLiteral("apiToken")).toString(), launcher->nativeRuntimeToken());
    EXPECT_NE(launcher->nativeRuntimeToken(), oldToken);
    EXPECT_EQ(launcher->nativeRuntimeToken().size(), 43);
    const QString baseURL = endpoint.value(QStringLiteral("baseURL")).toString();
    EXPECT_TRUE(nuvra_chat::testing::waitUntil(
        [&] {
            return launcher->requestStatus(baseURL, QStringLiteral("/account"), launcher->nativeRuntimeToken()) == 200;
        }));
    // The status follows the newest launch: the earlier exit is no longer reported once a sidecar
    // runs again.
    EXPECT_FALSE(status().value(QStringLiteral("exited")).toBool());
    const auto pids = launcher->launchedProcessIds();
    ASSERT_EQ(pids.size(), 1);
    // No delegate quits in this test, so the second sidecar is ended directly and its exit
    // awaited.
    launcher->terminateLaunchedProcesses();
    EXPECT_TRUE(waitForChildExit(pids.first(), nuvra_chat::testing::defaultWaitMs));
}
