/*
 * Checks how background work and its results get back to the thread that waits for them. Tasks are
 * run to their end with runTask or let go with detach, and a Completion joins one producer to
 * several awaiting tasks. Streams queue values, errors and the end for the listener's context, so
 * a test has to run the event loop before it looks at what arrived. Notifiers and Selector work
 * without that queue and call back inside notifyListeners. The helper coroutines suspend before
 * they act, so their effects and failures come after the call has returned.
 */
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_stream.h"
#include "support/nuvra_chat_test_support.h"

#include <QThread>
#include <QtConcurrent>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_async
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace {

// Suspends first, so the exception is thrown when the task is resumed and has to travel through
// the task, not out of the call.
QCoro::Task<int> failing()
{
    co_await delay(1);
    throw StateError(QStringLiteral("boom"));
}

// Writes through the pointer after the caller has gone on, so the flag must outlive the task. The
// test waits for the flag before it leaves its scope.
QCoro::Task<> setFlagLater(bool *flag)
{
    co_await delay(1);
    *flag = true;
}

QCoro::Task<bool> setFlagAndAnswerLater(bool *flag)
{
    co_await delay(1);
    *flag = true;
    co_return true;
}

// Throws a standard exception where failing() throws StateError, so that detach is seen to swallow
// both.
QCoro::Task<> throwLater()
{
    co_await delay(1);
    throw std::runtime_error("fails in the background");
}

// The Completion is taken by value because the coroutine frame must hold its own copy while it is
// suspended. Copies share one state: completing any of them wakes this wait.
QCoro::Task<int> sum(Completion<int> completion, int add) { co_return co_await completion.wait() + add; }

} // namespace

TEST(Async, DetachRunsToTheEndAndSwallowsFailures)
{
    bool flag = false;
    detach(setFlagLater(&flag));
    detach(throwLater(), QStringLiteral("test task"));
    // A task's value nobody wants is dropped the same way.
    bool answered = false;
    detach(setFlagAndAnswerLater(&answered));
    detach(failing(), QStringLiteral("test task with a value"));
    EXPECT_TRUE(waitUntil([&] { return flag && answered; }));
    nuvra_chat::testing::drainEvents(); // the failing one has ended without terminating
}

// A task that never ends stops the test process with where it was run,
// instead of hanging it silently until the executable's time-out.
TEST(RunTaskDeathTest, ATaskThatNeverEndsNamesWhereItWasRun)
{
    // In this style GoogleTest starts the test program anew for the child instead of only forking,
    // which matters once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Completion<int> never;
    // Nobody completes never, so the sum stays suspended until the 200 ms are over. The pattern
    // leaves the line number open, so that edits above do not break it.
    EXPECT_DEATH(runTask(sum(never, 1), std::chrono::milliseconds(200)),
                 "the task run at .*test_async\\.cpp:[0-9]+ did not end within 200 ms");
}

TEST(Async, CompletionIsAwaitedByManyAndCompletesOnce)
{
    Completion<int> completion;
    // Both sums are created before there is a value, so two waits are pending on one state. The
    // value 40 then gives 40 + 1 = 41 and 40 + 2 = 42.
    auto first = sum(completion, 1);
    auto second = sum(completion, 2);
    QtConcurrent::run([completion] { completion.complete(40); }).waitForFinished();
    // A second completion is refused with false and changes nothing: with 7 the sums would be 8
    // and 9.
    EXPECT_FALSE(completion.complete(7));
    EXPECT_EQ(runTask(std::move(first)), 41);
    EXPECT_EQ(runTask(std::move(second)), 42);

    Completion<int> failed;
    // The failure is stored before anyone waits, so wait() must also give it to a waiter that
    // comes late.
    failed.fail(std::make_exception_ptr(StateError(QStringLiteral("no"))));
    EXPECT_THROW(runTask(failed.wait()), StateError);
    EXPECT_THROW(runTask(failing()), StateError);
}

TEST(Stream, DeliversValuesErrorsAndDoneInOrderOnTheListenersThread)
{
    QObject context;
    StreamController<int> controller;
    std::vector<int> values;
    int errors = 0;
    bool done = false;
    // The listener's callbacks write these locals without a lock, which is right only because they
    // run on the thread of context, the one that reads them.
    Qt::HANDLE deliveredOn = nullptr;
    auto subscription = controller.stream().listen(
        &context, StreamListener<int>{[&](const int &v) {
                                          values.push_back(v);
                                          deliveredOn = QThread::currentThreadId();
                                      },
                                      [&](std::exception_ptr) { ++errors; }, [&] { done = true; }});
    QtConcurrent::run([&] {
        controller.add(1);
        controller.add(2);
        controller.addError(std::make_exception_ptr(std::runtime_error("x")));
        controller.add(3);
    }).waitForFinished();
    // Closed after the adds, so the end has to be queued behind the values and the error. Waiting
    // for done therefore means that the rest has arrived.
    controller.close();
    EXPECT_TRUE(values.empty()); // never delivered synchronously
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(deliveredOn, QThread::currentThreadId());
}

TEST(Stream, CancelStopsDeliveryAndRunsOnListenOnCancel)
{
    int listens = 0;
    int cancels = 0;
    QObject context;
    StreamController<int> controller([&] { ++listens; }, [&] { ++cancels; });
    std::vector<int> a;
    std::vector<int> b;
    auto first = controller.stream().listen(&context, [&](const int &v) { a.push_back(v); });
    auto second = controller.stream().listen(&context, [&](const int &v) { b.push_back(v); });
    // The first callback runs for the first listener only: two listeners make one call.
    EXPECT_EQ(listens, 1);
    controller.add(1);
    first.cancel(); // the queued value is dropped too
    controller.add(2);
    nuvra_chat::testing::drainEvents();
    EXPECT_TRUE(a.empty());
    // Cancelling the first subscription leaves the second alone, which gets the value queued
    // before the cancel and the one added after it.
    EXPECT_EQ(b, (std::vector<int>{1, 2}));
    EXPECT_EQ(cancels, 0);
    // Replacing the handle ends the subscription it held. It was the last one, so the cancel
    // callback runs now, and not when first was cancelled.
    second = Subscription();
    EXPECT_EQ(cancels, 1);
}

TEST(Stream, ListenerContextDestroyedStopsDelivery)
{
    StreamController<int> controller;
    std::vector<int> values;
    auto context = std::make_unique<QObject>();
    auto subscription = controller.stream().listen(context.get(), [&](const int &v) { values.push_back(v); });
    controller.add(1);
    // The value is already queued but no event has been processed, so it has to be dropped along
    // with its context. The subscription handle is still alive here.
    context.reset();
    nuvra_chat::testing::drainEvents();
    EXPECT_TRUE(values.empty());
}

TEST(Stream, AContextDestroyedWhileAnotherThreadAddsNeverReceivesAValue)
{
    // The window between a producer finding the context alive and posting to
    // it is narrow; many short rounds make it likely to be hit.
    for (int round = 0; round < 1000; ++round) {
        StreamController<int> controller;
        auto context = std::make_unique<QObject>();
        // Shared by the producer and the spinning loop below, so it has to be atomic.
        std::atomic_int added = 0;
        auto subscription = controller.stream().listen(context.get(), [](const int &) {});
        std::thread producer([&] {
            for (int i = 0; i < 200; ++i) {
                controller.add(i);
                ++added;
            }
        });
        // Lets the producer get going: the context is destroyed after at least 20 of its 200 adds,
        // so the rest can collide with it.
        while (added < 20) {
        }
        context.reset();
        // The producer refers to this round's locals and must have ended before they go out of
        // scope.
        producer.join();
        // Handles what was posted before the round ends. The test has no expectation of its own: a
        // value sent to a dead context shows as a crash.
        QCoreApplication::processEvents();
    }
}

TEST(Stream, ReplayValueHandsTheLastValueToNewListeners)
{
    QObject context;
    ReplayValue<QString> holder(QStringLiteral("a"));
    // Added before anyone listens, so "b" replaces "a" and is what a new listener gets first. "a"
    // is never seen.
    holder.add(QStringLiteral("b"));
    std::vector<QString> seen;
    auto subscription = holder.stream().listen(&context, [&](const QString &v) { seen.push_back(v); });
    holder.add(QStringLiteral("c"));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(holder.value(), QStringLiteral("c"));
}

TEST(Stream, ListeningToAClosedStreamGetsItsLastValueAndDone)
{
    QObject context;
    StreamController<int> plain;
    plain.close();
    ReplayValue<int> replaying(7);
    replaying.close();

    bool plainDone = false;
    // Value and error callbacks may be left empty. A closed plain stream has nothing to replay, so
    // only the end arrives.
    auto first = plain.stream().listen(&context, StreamListener<int>{{}, {}, [&] { plainDone = true; }});
    std::vector<int> seen;
    bool replayDone = false;
    auto second = replaying.stream().listen(
        &context, StreamListener<int>{[&](const int &v) { seen.push_back(v); }, {}, [&] { replayDone = true; }});
    EXPECT_TRUE(waitUntil([&] { return plainDone && replayDone; }));
    EXPECT_EQ(seen, (std::vector<int>{7}));
}

TEST(Selector, CallsBackOnlyWhenTheSelectedValueChanges)
{
    ChangeNotifier first;
    ChangeNotifier second;
    int a = 1;
    int b = 1;
    std::vector<std::pair<int, int>> seen;
    // Starts from the pair {1, 1}, which is not reported. The notifications then see {1, 1}, {1,
    // 2}, {1, 2} and {3, 2}, and only the second and the fourth differ from the pair before.
    Selector<std::pair<int, int>> selector({&first, &second}, [&] { return std::pair{a, b}; },
                                           [&](const std::pair<int, int> &v) { seen.push_back(v); });
    first.notifyListeners();
    b = 2;
    second.notifyListeners();
    first.notifyListeners();
    a = 3;
    first.notifyListeners();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {3, 2}}));
}

} // namespace test_async
