// The app's own sidecar across its endpoints: a launched sidecar that exits
// is launched again by itself a bounded number of times, and while other
// users' programs hold its ports the runner is asked again with a back-off,
// one renewal at a time. The runner is played by the test's actions.

#include "runtime/nuvra_chat_launched_runtime.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace test_launched_runtime
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using namespace std::chrono_literals;

namespace
{

QCoro::Task<std::optional<QString>> answerExit(std::optional<QString> exit)
{
    co_return exit;
}

QCoro::Task<NuvraChatRenewalOutcome> answerRenewal(NuvraChatRenewalOutcome outcome)
{
    co_return outcome;
}

QCoro::Task<bool> answerEnded(bool ended)
{
    co_return ended;
}

// The runner as the test scripts it: how its sidecar ended, and what each
// renewal comes to (the last answer repeats).
struct ScriptedRunner {
    std::optional<QString> exit;
    std::deque<NuvraChatRenewalOutcome> outcomes{NuvraChatRenewalOutcome::Found};
    // Whether the runner has a launched sidecar to end.
    bool launchedOne = true;
    int renewals = 0;
    int exitChecks = 0;
    int ends = 0;

    NuvraChatLaunchedRuntime::Actions actions()
    {
        return {
            .exitOf =
                [this] {
                    ++exitChecks;
                    return answerExit(exit);
                },
            .renew =
                [this] {
                    ++renewals;
                    const NuvraChatRenewalOutcome outcome = outcomes.front();
                    if (outcomes.size() > 1)
                        outcomes.pop_front();
                    return answerRenewal(outcome);
                },
            .endLaunched =
                [this] {
                    ++ends;
                    // The runner's renewal must come after the end, never before.
                    EXPECT_EQ(renewals, 0);
                    return answerEnded(launchedOne);
                },
        };
    }
};

NuvraChatRuntimeRecoveryTimings quickTimings(int relaunchAttempts)
{
    return {.initialBackoff = 1ms, .maxBackoff = 4ms, .relaunchAttempts = relaunchAttempts, .settledAfter = 1h};
}

TEST(RuntimeRecovery, TheBackOffDoublesFromItsStartUpToItsLimit)
{
    const NuvraChatRuntimeRecoveryTimings timings{.initialBackoff = 500ms, .maxBackoff = 8000ms};
    const std::pair<int, std::chrono::milliseconds> cases[] = {{0, 500ms},  {1, 1000ms}, {2, 2000ms},
                                                               {4, 8000ms}, {5, 8000ms}, {40, 8000ms}};
    for (const auto &[tries, wait] : cases)
        EXPECT_EQ(nuvraChatRecoveryBackoff(timings, tries), wait) << tries;
}

TEST(RuntimeRecovery, AnExitedSidecarIsLaunchedAgainByItselfABoundedNumberOfTimesThenRetryTakesOver)
{
    ScriptedRunner runner;
    runner.exit = QStringLiteral("exited with status 1");
    NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(3));

    // Each relaunched sidecar exits again before it answers (the services
    // built for it find it out of reach).
    for (int relaunch = 1; relaunch <= 3; ++relaunch) {
        launched.setReachable(false);
        ASSERT_TRUE(waitUntil([&] { return runner.renewals == relaunch && !launched.isRecovering(); })) << relaunch;
        EXPECT_FALSE(launched.hasExited()) << "the runner launched it anew";
        EXPECT_FALSE(launched.needsRetry());
    }
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return launched.needsRetry(); }));
    EXPECT_TRUE(launched.hasExited());
    EXPECT_FALSE(launched.asksAgainByItself()) << "no more relaunches by itself";
    EXPECT_EQ(runner.renewals, 3);

    // Retry launches it and counts the relaunches afresh.
    runTask(launched.retry());
    EXPECT_EQ(runner.renewals, 4);
    EXPECT_FALSE(launched.needsRetry());
    EXPECT_FALSE(launched.hasExited());
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return runner.renewals == 5; }));
}

TEST(RuntimeRecovery, ARelaunchedSidecarThatHeldCountsAsWellAgain)
{
    ScriptedRunner runner;
    runner.exit = QStringLiteral("ended by signal 9");
    NuvraChatRuntimeRecoveryTimings timings = quickTimings(1);
    timings.settledAfter = 1ms;
    NuvraChatLaunchedRuntime launched(runner.actions(), timings);

    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return runner.renewals == 1 && !launched.isRecovering(); }));
    // It answered for a while, then exited again: launched again by itself.
    launched.setReachable(true);
    ASSERT_TRUE(waitUntil([&] { return launched.relaunchesLeft() == 1; }));
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return runner.renewals == 2 && !launched.isRecovering(); }));
    // This one exits before it ever answered: the one relaunch is used up.
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return launched.needsRetry(); }));
    EXPECT_EQ(runner.renewals, 2);
}

TEST(RuntimeRecovery, ASidecarThatIsNotReapedYetIsAskedAboutAgainWhileOutOfReach)
{
    ScriptedRunner runner;
    NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(3));
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return runner.exitChecks >= 3; }));
    EXPECT_EQ(runner.renewals, 0) << "a sidecar that runs is not launched again";
    runner.exit = QStringLiteral("exited with status 2");
    ASSERT_TRUE(waitUntil([&] { return runner.renewals == 1; }));

    // Once it answers nobody asks any more.
    launched.setReachable(true);
    EXPECT_FALSE(launched.asksAgainByItself());
}

TEST(RuntimeRecovery, WhileAnotherUserHoldsEveryPortTheRunnerIsAskedAgainWithTheBackOffOneRenewalAtATime)
{
    ScriptedRunner runner;
    runner.outcomes = {NuvraChatRenewalOutcome::PortsHeldByAnotherUser};
    NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(2));

    // The guard reports every refused request: they come in bursts.
    for (int i = 0; i < 20; ++i)
        launched.noteAnotherUserListens();
    EXPECT_TRUE(launched.isRecovering());
    ASSERT_TRUE(waitUntil([&] { return runner.renewals >= 1; }));
    for (int i = 0; i < 20; ++i)
        launched.noteAnotherUserListens();
    // For as long as the ports are held: past the relaunch limit, never
    // waiting for Retry.
    ASSERT_TRUE(waitUntil([&] { return runner.renewals >= 6; }));
    EXPECT_TRUE(launched.portsHeldByAnotherUser());
    EXPECT_FALSE(launched.needsRetry());
    EXPECT_TRUE(launched.isRecovering());

    // A port came free: the sidecar is there, and nothing is asked again.
    runner.outcomes = {NuvraChatRenewalOutcome::Found};
    ASSERT_TRUE(waitUntil([&] { return !launched.portsHeldByAnotherUser(); }));
    EXPECT_FALSE(launched.asksAgainByItself());
}

TEST(RuntimeRecovery, ARenewalThatFindsNoSidecarIsTriedABoundedNumberOfTimes)
{
    ScriptedRunner runner;
    runner.outcomes = {NuvraChatRenewalOutcome::NotFound};
    NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(2));
    launched.noteAnotherUserListens();
    ASSERT_TRUE(waitUntil([&] { return launched.needsRetry(); }));
    EXPECT_EQ(runner.renewals, 3);
    EXPECT_FALSE(launched.isRecovering());
    launched.noteAnotherUserListens();
    EXPECT_FALSE(launched.asksAgainByItself()) << "only Retry asks again";
    EXPECT_EQ(runner.renewals, 3);
}

TEST(RuntimeRecovery, RetryOnASilentSidecarEndsTheOneTheRunnerLaunchedAndLaunchesAFreshOne)
{
    const struct {
        const char *what;
        bool launchedOne;
        int renewals;
    } cases[] = {
        {"the runner launched it: ended, then launched afresh", true, 1},
        {"someone else started it: left alone, nothing launched", false, 0},
    };
    for (const auto &c : cases) {
        ScriptedRunner runner;
        runner.launchedOne = c.launchedOne;
        NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(3));
        launched.setReachable(false);
        runTask(launched.restartUnresponsive());
        EXPECT_EQ(runner.ends, 1) << c.what;
        EXPECT_EQ(runner.renewals, c.renewals) << c.what;
        EXPECT_FALSE(launched.isRecovering()) << c.what;
        EXPECT_FALSE(launched.needsRetry()) << c.what;
        // Only one the app cannot end is left to the user, until a runtime answers.
        EXPECT_EQ(launched.foreignRuntimeSilent(), !c.launchedOne) << c.what;
        launched.setReachable(true);
        EXPECT_FALSE(launched.foreignRuntimeSilent()) << c.what;
    }

    // Once the user has ended the silent runtime, Retry asks the runner for
    // one in its place.
    ScriptedRunner runner;
    runner.launchedOne = false;
    NuvraChatLaunchedRuntime launched(runner.actions(), quickTimings(3));
    launched.setReachable(false);
    runTask(launched.restartUnresponsive());
    ASSERT_TRUE(launched.foreignRuntimeSilent());
    runTask(launched.retry());
    EXPECT_EQ(runner.renewals, 1);
    EXPECT_FALSE(launched.foreignRuntimeSilent()) << "a runtime was found";
}

TEST(RuntimeRecovery, NothingIsRenewedAfterDispose)
{
    ScriptedRunner runner;
    runner.exit = QStringLiteral("exited with status 1");
    NuvraChatLaunchedRuntime launched(runner.actions(), {.initialBackoff = 20ms, .maxBackoff = 20ms});
    launched.setReachable(false);
    ASSERT_TRUE(waitUntil([&] { return launched.isRecovering(); }));
    launched.dispose();
    launched.noteAnotherUserListens();
    EXPECT_FALSE(launched.asksAgainByItself());
    EXPECT_EQ(runner.renewals, 0);
}

} // namespace

} // namespace test_launched_runtime
