// Where the app finds its runtime: the runner's reply, the fallbacks and the
// sidecar fixed for an installation.

#include "app/nuvra_chat_runtime_endpoint.h"
#include "nuvra_chat_method_channel.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QVariantMap>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_endpoint
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

// Checks how the app settles on the base URL, token and mode of its runtime. The first tests feed
// replies straight into the parser and compare endpoints with each other, with no channel
// involved. The StartupBridge tests go through the whole path instead: a handler registered under
// this channel name plays the runner, and a bridge built for each resolve asks it, uses a fixed
// sidecar in its place, or falls back to the default endpoint. The handlers live in a registry
// shared by the process, so the fixture removes them after each test.
const QString runtimeChannel = QStringLiteral("com.nuvrad.chat/runtime");

NuvraChatRuntimeEndpoint endpoint(const char *baseURL, const char *token, const char *mode)
{
    return {QString::fromUtf8(baseURL), QString::fromUtf8(token), QString::fromUtf8(mode)};
}

TEST(StartupEndpoint, RunnerRepliesAreReadOrGiveTheDefaultEndpoint)
{
    const NuvraChatRuntimeEndpoint fallback = NuvraChatRuntimeEndpoint::defaultEndpoint();
    EXPECT_EQ(fallback, endpoint("http://127.0.0.1:8791", "", "localhost_sidecar"));

    // A usable base URL decides whether a reply counts at all: without one the result is the whole
    // default endpoint, so the "tok" of the blank-URL row is dropped too. With one, a missing or
    // blank mode becomes native_runtime_bridge, not the default endpoint's localhost_sidecar,
    // which keeps the two outcomes distinguishable.
    const struct {
        const char *name;
        QVariant reply;
        NuvraChatRuntimeEndpoint expected;
    } cases[] = {
        {"whole reply",
         QVariantMap{{"baseURL", "http://127.0.0.1:8795"},
                     {"apiToken", "tok"},
                     {"mode", "native_runtime_bridge"},
                     {"platform", "macOS"}},
         endpoint("http://127.0.0.1:8795", "tok", "native_runtime_bridge")},
        {"blanks around the values are trimmed",
         QVariantMap{{"baseURL", "  http://127.0.0.1:8795 \n"}, {"apiToken", " tok "}, {"mode", " other "}},
         endpoint("http://127.0.0.1:8795", "tok", "other")},
        {"null token is empty", QVariantMap{{"baseURL", "http://h:1"}, {"apiToken", QVariant()}},
         endpoint("http://h:1", "", "native_runtime_bridge")},
        {"blank mode", QVariantMap{{"baseURL", "http://h:1"}, {"mode", "   "}},
         endpoint("http://h:1", "", "native_runtime_bridge")},
        {"browser mode is kept", QVariantMap{{"baseURL", "http://h:1"}, {"mode", "browser_wasm_runtime"}},
         endpoint("http://h:1", "", "browser_wasm_runtime")},
        {"blank base URL", QVariantMap{{"baseURL", "  "}, {"apiToken", "tok"}}, fallback},
        {"base URL not a text", QVariantMap{{"baseURL", 8791}}, fallback},
        {"no base URL", QVariantMap{{"apiToken", "tok"}}, fallback},
        {"empty map", QVariantMap{}, fallback},
        {"not a map", QVariant(QStringLiteral("http://h:1")), fallback},
        {"nothing", QVariant(), fallback},
    };
    // EXPECT lets the loop run on after a mismatch, and the name tells which row failed.
    for (const auto &c : cases)
        EXPECT_EQ(NuvraChatRuntimeEndpoint::fromNative(c.reply), c.expected) << c.name;
}

TEST(StartupEndpoint, OnlyBaseURLAndTokenMakeAnotherRuntime)
{
    const auto a = endpoint("http://h:1", "t", "native_runtime_bridge");
    // The modes differ here, yet it is still the same runtime; the next two checks change only the
    // URL and only the token.
    EXPECT_TRUE(a.sameRuntimeAs(endpoint("http://h:1", "t", "localhost_sidecar")));
    EXPECT_FALSE(a.sameRuntimeAs(endpoint("http://h:2", "t", "native_runtime_bridge")));
    EXPECT_FALSE(a.sameRuntimeAs(endpoint("http://h:1", "u", "native_runtime_bridge")));
    EXPECT_TRUE(endpoint("http://h:1", "", "browser_wasm_runtime").isBrowserHosted());
    EXPECT_FALSE(a.isBrowserHosted());
}

class StartupBridge : public ::testing::Test
{
protected:
    // The handlers capture counters on a test's stack by reference, so one left registered would
    // outlive what it refers to and could also answer a later test.
    void TearDown() override { engine::ChannelRegistry::instance().removeHandler(runtimeChannel); }

    // Without an argument the override is empty, so the runner is asked. The bridge is a local:
    // the task has to finish within runTask, before the bridge goes.
    static NuvraChatRuntimeEndpoint resolve(NuvraChatSidecarOverride sidecarOverride = {})
    {
        DefaultNuvraChatRuntimeBridge bridge(std::move(sidecarOverride));
        return runTask(bridge.resolveEndpoint());
    }

    void answer(engine::MethodHandler handler)
    {
        engine::ChannelRegistry::instance().setHandler(runtimeChannel, std::move(handler));
    }
};

TEST_F(StartupBridge, AsksTheRunnerOnTheRuntimeChannel)
{
    int calls = 0;
    answer([&calls](const engine::MethodCall &call, const engine::MethodResult &result) {
        ++calls;
        EXPECT_EQ(call.method, QStringLiteral("resolveEndpoint"));
        // An invalid QVariant means that the call carries no arguments.
        EXPECT_FALSE(call.arguments.isValid());
        result.success(QVariantMap{{"baseURL", "http://127.0.0.1:8802"}, {"apiToken", "runner-token"}});
    });
    EXPECT_EQ(resolve(), endpoint("http://127.0.0.1:8802", "runner-token", "native_runtime_bridge"));
    EXPECT_EQ(calls, 1);
}

TEST_F(StartupBridge, EveryFailureOfTheChannelGivesTheDefaultEndpoint)
{
    // No handler at all.
    EXPECT_EQ(resolve(), NuvraChatRuntimeEndpoint::defaultEndpoint());
    // The runner can also answer and still fail: first with an error, then by not knowing the
    // method.
    answer([](const engine::MethodCall &, const engine::MethodResult &result) {
        result.error(QStringLiteral("sidecar_failed"), QStringLiteral("No sidecar"));
    });
    EXPECT_EQ(resolve(), NuvraChatRuntimeEndpoint::defaultEndpoint());
    answer([](const engine::MethodCall &, const engine::MethodResult &result) { result.notImplemented(); });
    EXPECT_EQ(resolve(), NuvraChatRuntimeEndpoint::defaultEndpoint());
}

TEST_F(StartupBridge, AFixedSidecarIsUsedWithoutAskingTheRunner)
{
    int calls = 0;
    answer([&calls](const engine::MethodCall &, const engine::MethodResult &result) {
        ++calls;
        result.success(QVariantMap{{"baseURL", "http://127.0.0.1:8802"}});
    });
    // The fixed values are trimmed, and the mode build_define marks where they came from.
    EXPECT_EQ(resolve({QStringLiteral(" http://127.0.0.1:9000 "), QStringLiteral(" env-token ")}),
              endpoint("http://127.0.0.1:9000", "env-token", "build_define"));
    // A blank base URL counts as no fixed sidecar: the runner is asked, and env-token is not mixed
    // into its reply, which has no token.
    EXPECT_EQ(resolve({QStringLiteral("   "), QStringLiteral("env-token")}),
              endpoint("http://127.0.0.1:8802", "", "native_runtime_bridge"));
    // Two resolves but one call: only the second reached the runner.
    EXPECT_EQ(calls, 1);
}

TEST_F(StartupBridge, TheFixedSidecarTokenComesFromTheEnvironment)
{
    qputenv("NUVRA_CHAT_SIDECAR_TOKEN", "  from-env ");
    EXPECT_EQ(NuvraChatSidecarOverride::fromBuildAndEnvironment().apiToken, QStringLiteral("from-env"));
    // The environment belongs to the whole process, so the variable is cleared for later tests;
    // the next line also shows that it is read anew on each call.
    qunsetenv("NUVRA_CHAT_SIDECAR_TOKEN");
    EXPECT_TRUE(NuvraChatSidecarOverride::fromBuildAndEnvironment().apiToken.isEmpty());
}

} // namespace

} // namespace test_startup_endpoint
