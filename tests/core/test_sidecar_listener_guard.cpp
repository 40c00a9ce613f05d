/*
 * Checks who would receive a secret before it is sent. The guard turns a URL into the loopback
 * addresses a connection may reach, asks an installed look about them and combines the answers;
 * for an open connection it judges the two ends instead. The tests install looks of their own and
 * record the questions, so they also see when none was asked. The guard is shared by the whole
 * process and has to be reset after each of its tests. The last test covers redirects, where known
 * secrets are taken out of the target URL or the hop is refused.
 */
#include "core/nuvra_chat_guarded_reply.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"

#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <vector>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_sidecar_listener_guard
{
using namespace nuvra_chat;
using Listener = NuvraChatSidecarListenerGuard::Listener;

class ListenerGuard : public ::testing::Test
{
protected:
    // The look installed by answer() captures the fixture, and the guard outlives it, so the look
    // has to be removed before the fixture is destroyed.
    void TearDown() override { guard.setListenerCheck({}); }

    // Installs a look that answers by destination and records what it was asked.
    void answer(Listener v4, Listener v6)
    {
        guard.setListenerLook([this, v4, v6](const QHostAddress &destination, quint16 port) {
            asked.push_back({destination, port});
            return destination.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6;
        });
    }

    NuvraChatSidecarListenerGuard &guard = NuvraChatSidecarListenerGuard::instance();
    // Grows with each question and is not cleared by answer().
    std::vector<std::pair<QHostAddress, quint16>> asked;
};

TEST_F(ListenerGuard, AsksForEveryLoopbackAddressAConnectionMayReach)
{
    const struct {
        const char *host;
        std::vector<QHostAddress> destinations;
    } cases[] = {
        {"127.0.0.1", {QHostAddress(QStringLiteral("127.0.0.1"))}},
        {"127.0.0.2", {QHostAddress(QStringLiteral("127.0.0.2"))}},
        {"::1", {QHostAddress(QStringLiteral("::1"))}},
        {"::ffff:127.0.0.1", {QHostAddress(QStringLiteral("127.0.0.1"))}},
        {"LocalHost", {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1"))}},
        // Not on this machine, or not only: not looked at.
        {"192.168.1.5", {}},
        {"example.com", {}},
        {"localhost.example.com", {}},
    };
    for (const auto &c : cases) {
        const QList<QHostAddress> destinations = nuvraChatLoopbackDestinations(QString::fromLatin1(c.host));
        EXPECT_EQ(std::vector<QHostAddress>(destinations.begin(), destinations.end()), c.destinations) << c.host;
    }

    answer(Listener::ThisUser, Listener::ThisUser);
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("http://[::1]:8791/x"))), Listener::ThisUser);
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("https://example.com/x"))), Listener::ThisUser);
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("wss://127.0.0.1/asr"))), Listener::ThisUser);
    // Three URLs but two questions: example.com is not on loopback and passes without a look.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(QHostAddress(QStringLiteral("::1")), quint16(8791)));
    // The URL names no port, so the default of wss, 443, is the one asked about.
    EXPECT_EQ(asked[1], std::make_pair(QHostAddress(QStringLiteral("127.0.0.1")), quint16(443)));
}

TEST_F(ListenerGuard, TheMostWorryingAnswerCountsAndCannotTellRefuses)
{
    // "localhost" stands for both loopback addresses, so a single URL brings the two answers of a
    // case together. Its path and token must not show up in the report.
    const QUrl localhost(QStringLiteral("http://localhost:8791/media/m1?token=t"));
    const struct {
        Listener v4;
        Listener v6;
        // The expected result follows a ranking: AnotherUser beats Unknown, Unknown beats
        // ThisUser, and ThisUser beats Nobody.
        Listener receiver;
    } cases[] = {
        {Listener::ThisUser, Listener::Nobody, Listener::ThisUser},
        {Listener::Nobody, Listener::Nobody, Listener::Nobody},
        {Listener::ThisUser, Listener::AnotherUser, Listener::AnotherUser},
        {Listener::AnotherUser, Listener::Unknown, Listener::AnotherUser},
        // The kernel did not tell: the token does not go.
        {Listener::Unknown, Listener::Unknown, Listener::Unknown},
        {Listener::Unknown, Listener::Nobody, Listener::Unknown},
        {Listener::ThisUser, Listener::Unknown, Listener::Unknown},
    };
    QList<QUrl> reported;
    QObject context;
    QObject::connect(&guard, &NuvraChatSidecarListenerGuard::foreignListener, &context,
                     [&reported](const QUrl &origin) { reported.append(origin); });
    // The counters run on over the life of the guard, so the test compares with their state before
    // the loop.
    const NuvraChatSidecarListenerGuard::LookTime before = guard.lookTime();
    int foreign = 0;
    for (const auto &c : cases) {
        answer(c.v4, c.v6);
        EXPECT_EQ(guard.tokenReceiver(localhost), c.receiver) << int(c.v4) << " " << int(c.v6);
        foreign += c.receiver == Listener::AnotherUser ? 1 : 0;
    }
    ASSERT_EQ(reported.size(), foreign);
    // Reports hold the origin alone: "/media/m1" and the token are gone.
    EXPECT_EQ(reported.front(), QUrl(QStringLiteral("http://localhost:8791")));
    // Each request is one look, however many addresses it asked about.
    EXPECT_EQ(guard.lookTime().looks - before.looks, qint64(std::size(cases)));

    // A check by port answers for every address; none lets everything pass.
    guard.setListenerCheck([](quint16 port) { return port == 8791 ? Listener::AnotherUser : Listener::ThisUser; });
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("http://[::1]:8791"))), Listener::AnotherUser);
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("http://127.0.0.1:8792"))), Listener::ThisUser);
    guard.setListenerCheck({});
    // The same port gave AnotherUser under the check; without one it passes.
    EXPECT_EQ(guard.tokenReceiver(QUrl(QStringLiteral("http://127.0.0.1:8791"))), Listener::ThisUser);
}

TEST_F(ListenerGuard, AConnectionCarriesTheTokenOnlyBetweenLoopbackEndsOfThisUser)
{
    using Ends = NuvraChatSidecarListenerGuard::ConnectionEnds;
    const QHostAddress v4(QHostAddress::LocalHost);
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    const auto ends = [](QHostAddress local, QHostAddress peer, quint16 peerPort) {
        return Ends{std::move(local), 40000, std::move(peer), peerPort};
    };
    // Hides the fixture's list of the same name, because here whole connections are recorded, not
    // address and port.
    std::vector<Ends> asked;
    guard.setConnectionLook([&asked](const Ends &e) {
        asked.push_back(e);
        // The peer port chooses the answer: 1 is another user, 2 cannot be told, and other ports
        // belong to this user.
        return e.peerPort == 1 ? Listener::AnotherUser : e.peerPort == 2 ? Listener::Unknown : Listener::ThisUser;
    });
    const struct {
        const char *name;
        Ends ends;
        Listener receiver;
        bool looked;
    } cases[] = {
        {"this user's, IPv4", ends(v4, v4, 8791), Listener::ThisUser, true},
        {"this user's, IPv6", ends(v6, v6, 8791), Listener::ThisUser, true},
        {"another user's", ends(v4, v4, 1), Listener::AnotherUser, true},
        {"cannot tell", ends(v4, v4, 2), Listener::Unknown, true},
        // Never looked at: no token leaves the machine, whatever a look says.
        {"another machine",
         ends(QHostAddress(QStringLiteral("192.168.1.5")), QHostAddress(QStringLiteral("192.168.1.6")), 8791),
         Listener::Nobody, false},
        {"an unspecified peer", ends(v4, QHostAddress(QHostAddress::AnyIPv4), 8791), Listener::Nobody, false},
    };
    for (const auto &c : cases) {
        asked.clear();
        EXPECT_EQ(guard.connectionReceiver(c.ends), c.receiver) << c.name;
        // For the last two cases the look would have said ThisUser. The empty list shows that
        // Nobody was decided without asking it.
        EXPECT_EQ(asked.size(), c.looked ? 1u : 0u) << c.name;
    }

    // A check by port answers for the port the connection reached; none
    // lets every connection pass.
    guard.setListenerCheck([](quint16 port) { return port == 8791 ? Listener::AnotherUser : Listener::ThisUser; });
    EXPECT_EQ(guard.connectionReceiver(ends(v4, v4, 8791)), Listener::AnotherUser);
    EXPECT_EQ(guard.connectionReceiver(ends(v4, v4, 8792)), Listener::ThisUser);
    guard.setListenerCheck({});
    EXPECT_EQ(guard.connectionReceiver(ends(v4, v4, 8791)), Listener::ThisUser);
}

TEST(GuardedRedirects, AHopToAnotherOriginKeepsNoSecretOfTheFirstRequest)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:8791/media/m1?token=s3cret&size=2")));
    request.setRawHeader("Authorization", "Bearer b3arer");
    const QStringList secrets = detail::requestSecrets(request);
    // The bearer token comes first and without its "Bearer " prefix, then the value of `token`.
    // `size=2` is not taken for a secret.
    EXPECT_EQ(secrets, (QStringList{QStringLiteral("b3arer"), QStringLiteral("s3cret")}));

    // Parameters are dropped by value, not by name: `a=b3arer` goes while `sig=abc` stays. The
    // comparison has to see decoded text, as "%73%33cret" is "s3cret". A fragment holding a secret
    // is dropped as well, but a path or user name holding one means refusal.
    const struct {
        const char *target;
        const char *hop; // empty: refused
    } cases[] = {
        {"http://127.0.0.1:9000/x?token=s3cret&keep=1", "http://127.0.0.1:9000/x?keep=1"},
        {"http://127.0.0.1:9000/x?a=b3arer&b=%73%33cret", "http://127.0.0.1:9000/x"},
        {"https://cdn.example/x?sig=abc#token=s3cret", "https://cdn.example/x?sig=abc"},
        // A secret where it cannot be dropped: no hop.
        {"http://127.0.0.1:9000/s3cret/x", ""},
        {"http://b3arer@127.0.0.1:9000/x", ""},
    };
    for (const auto &c : cases) {
        const auto hop = detail::withoutSecrets(QUrl(QString::fromLatin1(c.target)), secrets);
        // A refused hop has no value and becomes an empty string here, which matches the empty
        // `hop` of the table.
        EXPECT_EQ(hop ? hop->toString() : QString(), QString::fromLatin1(c.hop)) << c.target;
    }
}

} // namespace test_sidecar_listener_guard
