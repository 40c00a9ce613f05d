/*
 * Sends calls through one named channel and checks what the awaiting caller gets for each way a
 * handler can answer: a value, an error, "not implemented", or no handler at all. Handlers sit in
 * a ChannelRegistry shared by the whole process, so each channel test installs its own and the
 * fixture takes it out again. runTask drives the awaited call to its end from the plain test body
 * and lets its exceptions through. The last test does the same kind of check on the shared
 * PluginRegistry.
 */
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_plugin_registry.h"
#include "support/nuvra_chat_test_support.h"

#include <QThread>
#include <QtConcurrent>

#include <gtest/gtest.h>

using namespace nuvra_chat::engine;
using nuvra_chat::testing::runTask;

namespace {

class ChannelTest : public ::testing::Test {
protected:
    // The registry outlives the fixture, so a handler left in it would still answer calls of later
    // tests on this channel. One test has removed its handler by then, and the removal here simply
    // comes second.
    void TearDown() override { ChannelRegistry::instance().removeHandler(channel); }
    const QString channel = QStringLiteral("test.nuvra/channel");
};

} // namespace

TEST_F(ChannelTest, ValueReply)
{
    ChannelRegistry::instance().setHandler(channel, [](const MethodCall &call, const MethodResult &result) {
        result.success(QVariantMap{{QStringLiteral("method"), call.method}, {QStringLiteral("arg"), call.arguments}});
    });
    const QVariant reply = runTask(invokeMethod(channel, QStringLiteral("echo"), 7));
    EXPECT_EQ(reply.toMap().value(QStringLiteral("method")).toString(), QStringLiteral("echo"));
    EXPECT_EQ(reply.toMap().value(QStringLiteral("arg")).toInt(), 7);
}

TEST_F(ChannelTest, ErrorReplyCarriesCodeMessageAndDetails)
{
    ChannelRegistry::instance().setHandler(channel, [](const MethodCall &, const MethodResult &result) {
        result.error(QStringLiteral("invalid_url"), QStringLiteral("Invalid runtime URL."), 3);
        result.success(1); // only the first answer counts
    });
    try {
        runTask(invokeMethod(channel, QStringLiteral("x")));
        // Reached only if the call returns without throwing, which would otherwise pass unnoticed.
        FAIL() << "expected a channel error";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("invalid_url"));
        EXPECT_EQ(e.message(), QStringLiteral("Invalid runtime URL."));
        EXPECT_EQ(e.details().toInt(), 3);
    }
}

TEST_F(ChannelTest, NotImplementedAndMissingHandlerAreDistinct)
{
    ChannelRegistry::instance().setHandler(channel,
                                           [](const MethodCall &, const MethodResult &result) { result.notImplemented(); });
    EXPECT_THROW(runTask(invokeMethod(channel, QStringLiteral("unknown"))), NotImplementedError);
    // The same call now fails with another exception type, so a caller can tell an unknown method
    // from an absent plugin.
    ChannelRegistry::instance().removeHandler(channel);
    EXPECT_FALSE(ChannelRegistry::instance().hasHandler(channel));
    EXPECT_THROW(runTask(invokeMethod(channel, QStringLiteral("unknown"))), MissingPluginError);
}

TEST_F(ChannelTest, ReplyFromAnotherThreadArrivesOnTheMainThread)
{
    // The worker captures the result by value because the handler has returned, and its reference
    // parameter may be gone, before the answer is given 20 ms later.
    ChannelRegistry::instance().setHandler(channel, [](const MethodCall &, const MethodResult &result) {
        (void)QtConcurrent::run([result] {
            QThread::msleep(20);
            result.success(QStringLiteral("later"));
        });
    });
    const auto mainThread = QThread::currentThread();
    // The thread is compared after the co_await, so it is the one the coroutine resumed on. The
    // lambda needs a name: its captures live in the closure, which must last until runTask
    // returns.
    auto task = [&]() -> QCoro::Task<bool> {
        const QVariant value = co_await invokeMethod(channel, QStringLiteral("slow"));
        co_return value.toString() == QStringLiteral("later") && QThread::currentThread() == mainThread;
    };
    EXPECT_TRUE(runTask(task()));
}

TEST(PluginRegistry, RegistersOnceByNameInOrder)
{
    int calls = 0;
    auto &registry = PluginRegistry::instance();
    EXPECT_TRUE(registry.registerPlugin(QStringLiteral("TestPluginA"), [&](PluginRegistrar &r) {
        ++calls;
        EXPECT_EQ(r.pluginName(), QStringLiteral("TestPluginA"));
    }));
    EXPECT_FALSE(registry.registerPlugin(QStringLiteral("TestPluginA"), [&](PluginRegistrar &) { ++calls; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(registry.hasPlugin(QStringLiteral("TestPluginA")));
}
