/*
 * Runs the deep link launcher from a link to its visible effects. A test starts a fake sidecar
 * where it needs one, passes a link to the fixture's handle(), which returns once the background
 * run has ended, and then reads what the run left behind. The shared setup records opened
 * addresses, the hosts put to the user for confirmation and log lines, while the launcher reports
 * the processes it started. Those records grow with each link handled in a test, so loops look
 * only at the newest log lines.
 */
#include "host_test_support.h"
#include "support/nuvra_chat_test_support.h"

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace nuvra_chat::runner;
using namespace nuvra_chat::host_testing;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::waitUntil;

namespace
{

const QString linkToken = QStringLiteral("link-token-0123456789abcdefXYZ");
// The log texts are compared literally, so a change of wording in the launcher has to be repeated
// here.
const QString requested = QStringLiteral("Nuvra Chat runtime start requested");
const QString weakToken = QStringLiteral("Nuvra Chat runtime start ignored: missing strong token");
const QString invalidReturn = QStringLiteral("Nuvra Chat runtime start ignored: invalid return URL");

// Links are handled against a fake sidecar of the link's token on the first
// port of the test's range, so that every run finds it.
class RuntimeLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(setup.path(QStringLiteral("runtime")));
        // This is the same path the tests pass to RunningFake, so the launcher and the fakes meet
        // in one runtime directory. It is set before the launcher is built from the settings.
        setup.environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), setup.path(QStringLiteral("runtime")));
        launcher = std::make_shared<RuntimeDeepLinkLauncher>(setup.settings());
    }

    // Handles the link and waits until its background run has ended.
    void handle(const QString &link)
    {
        launcher->handle(link);
        waitForLauncherRuns();
        // Draining comes after the wait: what a run leaves queued for this thread has to be
        // delivered before the setup's records are read.
        drainEvents();
    }
    QString base() const { return baseURLOfPort(setup.ports.first); }
    // The tests compare whole addresses, so the order matters here: runtime first, then token,
    // with the base address left unencoded.
    QString fragmentFor(const QString &token) const
    {
        return QStringLiteral("nuvraChatRuntime=%1&nuvraChatToken=%2").arg(base(), token);
    }

    // Declared before the launcher, so it is destroyed after the fixture has let go of the
    // launcher.
    TestLauncherSetup setup;
    std::shared_ptr<RuntimeDeepLinkLauncher> launcher;
};

} // namespace

TEST_F(RuntimeLinkTest, ALinkOnLocalhostOpensItsReturnAddressWithTheRuntimeInTheFragment)
{
    RunningFake running(setup.ports.first, linkToken, setup.path(QStringLiteral("runtime")));
    // The return address is percent-encoded because its own & and # would otherwise end the
    // parameter or the link's query. Of its parts, x=1 and y=2 survive; the old token, the old
    // runtime and the route "/chats" before the question mark are dropped.
    handle(QStringLiteral("nuvrachat://runtime/start?token=%1&return=%2")
               .arg(linkToken, QString::fromLatin1(QUrl::toPercentEncoding(
                                   QStringLiteral("http://localhost:3000/app?x=1&nuvraChatToken=old#/chats?y=2&"
                                                  "nuvraChatRuntime=old")))));
    EXPECT_EQ(setup.opened, QStringList{QStringLiteral("http://localhost:3000/app?x=1#y=2&") + fragmentFor(linkToken)});
    EXPECT_EQ(setup.confirmedHosts, QList<std::optional<QString>>{QStringLiteral("localhost")});
    EXPECT_EQ(setup.log.lines(), QStringList{requested});
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
}

TEST_F(RuntimeLinkTest, TheLaterOfTwoTokensCountsAndAStrayRuntimeHostMeansTheDefaultRange)
{
    RunningFake running(setup.ports.first, linkToken, setup.path(QStringLiteral("runtime")));
    // The first token has 28 characters and would be strong enough by itself, so only the rule
    // that the last one wins explains the second token in the opened address.
    handle(QStringLiteral("nuvrachat://runtime/start?token=first-token-0123456789abcdef&runtime=http://example.com:%1"
                          "&token=%2&return=https://web.example.test/done")
               .arg(setup.ports.first + 1)
               .arg(linkToken));
    EXPECT_EQ(setup.opened, QStringList{QStringLiteral("https://web.example.test/done#") + fragmentFor(linkToken)});
}

TEST_F(RuntimeLinkTest, WithoutAReturnAddressTheSidecarIsStillSoughtButNothingOpens)
{
    RunningFake running(setup.ports.first, linkToken, setup.path(QStringLiteral("runtime")));
    // Three ways to have no usable return address: none given, a scheme other than http or https,
    // and a host that is not allowed.
    for (const QString &returnPart : {QString(), QStringLiteral("&return=ftp://localhost/"),
                                      QStringLiteral("&return=https://evil.example.test/")}) {
        handle(QStringLiteral("nuvrachat://runtime/start?token=%1").arg(linkToken) + returnPart);
        // The log keeps the lines of earlier rounds, so only the last two belong to this link.
        EXPECT_EQ(setup.log.lines().mid(setup.log.lines().size() - 2), (QStringList{requested, invalidReturn}))
            << returnPart.toStdString();
    }
    EXPECT_TRUE(setup.opened.isEmpty());
    // The question names no host that will not receive the token.
    EXPECT_EQ(setup.confirmedHosts, QList<std::optional<QString>>(3, std::nullopt));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
    // The request path in the fake's output proves that the sidecar was asked although no page
    // could be opened.
    EXPECT_TRUE(running.output().contains(QStringLiteral("/account")));
}

TEST_F(RuntimeLinkTest, WhenAnotherUserHoldsEveryPortTheReturnAddressIsNotOpened)
{
    // The page would send the link's token to the address it is handed.
    auto settings = setup.settings();
    settings.portOwner = [](quint16) { return PortOwner::OtherUser; };
    // The owner check is replaced in the settings first, then the fixture's launcher is swapped,
    // because handle() goes through that member.
    launcher = std::make_shared<RuntimeDeepLinkLauncher>(settings);
    handle(QStringLiteral("nuvrachat://runtime/start?token=%1&return=https://web.example.test/done").arg(linkToken));
    EXPECT_TRUE(setup.opened.isEmpty()) << setup.opened.join(u' ').toStdString();
    EXPECT_TRUE(setup.log.lines().contains(QStringLiteral("Nuvra Chat runtime start failed: no runtime answers")));
    EXPECT_TRUE(launcher->launchedProcessIds().isEmpty());
}

TEST_F(RuntimeLinkTest, WeakOrMisplacedTokensStopBeforeAnyProbe)
{
    const QString twentyThree = QStringLiteral("abcdefghijklmnopqrstuvw");
    // Blanks around a token do not count: the first link decodes to 26 characters but only 23
    // remain after trimming. The second has its token in the fragment, which is not part of the
    // query. The third has 20 letters and two flags, which make 28 UTF-16 units but only 22
    // characters as a reader counts them.
    for (const QString &link : {
             QStringLiteral("nuvrachat://runtime/start?token=%20%20") + twentyThree + QStringLiteral("%0A"),
             QStringLiteral("nuvrachat://runtime/start?return=http://localhost/#token=") + linkToken,
             QStringLiteral("nuvrachat://runtime/start?token=") + linkToken.left(20) +
                 QString::fromUtf8("%F0%9F%87%A9%F0%9F%87%AA%F0%9F%87%A9%F0%9F%87%AA"),
         }) {
        handle(link);
        EXPECT_EQ(setup.log.lines().mid(setup.log.lines().size() - 2), (QStringList{requested, weakToken}))
            << link.toStdString();
    }
    // The token is judged before the user is asked anything.
    EXPECT_EQ(setup.confirmations, 0);
}

TEST_F(RuntimeLinkTest, OtherLinksAreIgnoredWithoutALogLine)
{
    // Scheme and host are matched with their letter case, and the path as a whole. The first three
    // links carry a strong token, so it is their address alone that rules them out.
    for (const char *link : {"nuvrachat://Runtime/start?token=link-token-0123456789abcdefXYZ",
                             "NUVRACHAT://runtime/start?token=link-token-0123456789abcdefXYZ",
                             "nuvrachat://runtime/start/more?token=link-token-0123456789abcdefXYZ",
                             "nuvrachat://runtime/start%zz", "https://runtime/start"})
        handle(QString::fromLatin1(link));
    // Not even the "requested" line appears, so links are filtered before the first log entry.
    EXPECT_TRUE(setup.log.lines().isEmpty());
    EXPECT_EQ(setup.confirmations, 0);
}

TEST_F(RuntimeLinkTest, ADeclinedLinkStartsNothing)
{
    setup.acceptConfirmation = false;
    handle(QStringLiteral("nuvrachat://runtime/start?token=%1&return=https://web.example.test/").arg(linkToken));
    EXPECT_EQ(setup.confirmedHosts, QList<std::optional<QString>>{QStringLiteral("web.example.test")});
    // The whole log is compared: after the refusal no further line may follow.
    EXPECT_EQ(setup.log.lines(),
              (QStringList{requested, QStringLiteral("Nuvra Chat runtime start ignored: not confirmed")}));
    EXPECT_TRUE(setup.opened.isEmpty());
}

TEST_F(RuntimeLinkTest, ALinksTokenStartsItsOwnSidecarBesideTheRunnersOne)
{
    setup.environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), fakeSidecarPath());
    // The runner's own sidecar runs on the first port; the link's token is
    // refused there, so the link's sidecar starts on the next one.
    RunningFake runnersOwn(setup.ports.first, launcher->nativeRuntimeToken(), setup.path(QStringLiteral("runtime")));
    handle(QStringLiteral("nuvrachat://runtime/start?token=%1&return=http://127.0.0.1:9/").arg(linkToken));
    // Stops the test here if nothing was opened, since first() needs a non-empty list.
    ASSERT_EQ(setup.opened.size(), 1);
    EXPECT_EQ(setup.opened.first(), QStringLiteral("http://127.0.0.1:9/#nuvraChatRuntime=%1&nuvraChatToken=%2")
                                        .arg(baseURLOfPort(setup.ports.first + 1), linkToken));
    // A copy taken before termination, so that the exit of these processes can be awaited
    // afterwards.
    const auto pids = launcher->launchedProcessIds();
    EXPECT_EQ(pids.size(), 1);
    launcher->terminateLaunchedProcesses();
    for (const pid_t pid : pids)
        EXPECT_TRUE(waitForChildExit(pid, nuvra_chat::testing::defaultWaitMs));
    // The launcher did not start this one, so ending its own processes must leave it running.
    EXPECT_TRUE(runnersOwn.isRunning());
}
