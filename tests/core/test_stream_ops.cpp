/*
 * Checks helpers that turn a stream into a task for its first value, or into another stream with
 * its values mapped or repeats removed. Values go in through a controller and come out in a
 * listener, so the stream tests wait for delivery before they compare.
 */
#include "core/nuvra_chat_stream_ops.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_stream_ops
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

TEST(StreamOps, FirstValueTakesTheFirstAndFailsOnErrorOrAnEmptyEnd)
{
    ReplayValue<int> replaying(7);
    EXPECT_EQ(runTask(firstValueOf(replaying.stream())), 7);

    StreamController<int> failing;
    auto pending = firstValueOf(failing.stream());
    failing.addError(std::make_exception_ptr(StateError(QStringLiteral("boom"))));
    EXPECT_THROW(runTask(std::move(pending)), StateError);

    StreamController<int> empty;
    // The stream ends without a value, so the task has nothing to return and must fail, not wait
    // forever.
    auto never = firstValueOf(empty.stream());
    empty.close();
    EXPECT_THROW(runTask(std::move(never)), StateError);
}

TEST(StreamOps, AMappedStreamLivesWhileListenedToAndPassesTheEndOn)
{
    auto source = std::make_unique<StreamController<int>>();
    QObject context;
    std::vector<QString> values;
    bool ended = false;
    // The mapped stream is a temporary that is gone after this statement, so the subscription has
    // to keep the mapping going for the values added below.
    Subscription listening =
        mapStream(source->stream(), [](const int &v) { return QString::number(v * 2); })
            .listen(&context,
                    StreamListener<QString>{[&](const QString &v) { values.push_back(v); }, {}, [&] { ended = true; }});
    source->add(1);
    source->add(21);
    ASSERT_TRUE(waitUntil([&] { return values.size() == 2; }));
    EXPECT_EQ(values, (std::vector<QString>{"2", "42"}));
    source->close();
    ASSERT_TRUE(waitUntil([&] { return ended; }));
}

TEST(StreamOps, ADistinctStreamDropsRepeatsAndStartsAfreshOnEachListening)
{
    StreamController<int> source;
    // Equal when both are even or both are odd.
    const auto stream = distinctStream(source.stream(), [](const int &a, const int &b) { return a % 2 == b % 2; });
    QObject context;
    std::vector<int> values;
    auto listening = stream.listen(&context, [&](const int &v) { values.push_back(v); });
    for (int v : {1, 3, 4, 6, 7})
        source.add(v);
    ASSERT_TRUE(waitUntil([&] { return values.size() == 3; }));
    // Each value is compared with the last one passed on: 3 has the parity of 1 and is dropped, 4
    // passes, 6 is dropped like 4, and 7 passes.
    EXPECT_EQ(values, (std::vector<int>{1, 4, 7}));

    listening.cancel();
    values.clear();
    listening = stream.listen(&context, [&](const int &v) { values.push_back(v); });
    // 9 is odd like the 7 before it, so it would be dropped if the last value were shared between
    // listenings.
    source.add(9);
    // A new listening passes its first value although it repeats the last.
    EXPECT_TRUE(waitUntil([&] { return !values.empty() && values.back() == 9; }));
}

} // namespace test_stream_ops
