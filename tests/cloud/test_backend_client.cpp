// The hosted-backend client against the fake backend: sign-in through the
// link, links it must not take, the kept session, renewal and sign-out.
#include "cloud_test_support.h"

#include "config/nuvra_chat_cloud_config.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_fake_backend_sign_in.h"

#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <sys/socket.h>

#include <atomic>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_backend_client
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using LinkOutcome = NuvraChatBackendClient::LinkOutcome;

namespace
{

// Gives the tests below their own suite name and adds nothing to CloudFixture. GoogleTest builds a
// new fixture object for each test, so a server, store or client that one test destroys or fills
// does not reach the next. Most checks look at three places that have to agree: the client's
// session in memory, the item in the store, and the requests the fake server recorded.
class BackendClient : public CloudFixture
{
};

// The keychain as another process sees it: its first read still answers
// what the keychain held before the other process wrote.
class LaggingStore : public NuvraChatBackendSessionStore
{
public:
    explicit LaggingStore(std::shared_ptr<NuvraChatMemoryBackendSessionStore> shared) : m_shared(std::move(shared)) {}

    // Only the first read after staleOnce is set is answered from it. Later reads reach the shared
    // store, so a client that reads again after a refusal sees what the other client wrote.
    QCoro::Task<Read> read() override
    {
        // The exchange empties staleOnce in the same step that takes it, so the old bytes cannot
        // be served twice.
        if (auto old = std::exchange(staleOnce, std::nullopt))
            co_return Read{Read::Status::Found, *old};
        co_return co_await m_shared->read();
    }
    QCoro::Task<bool> write(QByteArray data) override { return m_shared->write(std::move(data)); }
    QCoro::Task<bool> remove() override { return m_shared->remove(); }

    // Set by the test just before the refresh that should see old data. While it is empty, the
    // store behaves like the shared one.
    std::optional<QByteArray> staleOnce;

private:
    // The same object the fixture's client uses, so a write or removal through either client is
    // seen by both.
    std::shared_ptr<NuvraChatMemoryBackendSessionStore> m_shared;
};

// A keychain whose writes wait until the test lets them through.
class HeldWritesStore : public NuvraChatBackendSessionStore
{
public:
    explicit HeldWritesStore(std::shared_ptr<NuvraChatMemoryBackendSessionStore> shared) : m_shared(std::move(shared))
    {
    }

    QCoro::Task<Read> read() override { return m_shared->read(); }
    // Only writes are held. Reads and removals pass straight through, which lets a sign-out delete
    // the item while a renewal's write is still waiting here. The data is a by-value parameter, so
    // it stays alive in the coroutine while it waits.
    QCoro::Task<bool> write(QByteArray data) override
    {
        // Counted before the wait, so the test can tell that a write has begun and is stuck at the
        // gate.
        ++heldWrites;
        co_await gate.wait();
        // The write still happens once the gate opens, even if the item was removed in the
        // meantime. A client that signed out has to cope with this late write.
        co_return co_await m_shared->write(std::move(data));
    }
    QCoro::Task<bool> remove() override { return m_shared->remove(); }

    Completion<void> gate;
    int heldWrites = 0;

private:
    std::shared_ptr<NuvraChatMemoryBackendSessionStore> m_shared;
};

// Reads one value from the part of a link after the '#', where the tokens travel as key=value
// pairs. The fragment is split while still encoded and decoded only afterwards: with "a=x%26y" the
// key a gives "x&y", whereas decoding first would cut the value at the '&'. A key that is absent
// gives an empty string.
QString fragmentValue(const QString &link, const QString &key)
{
    return QUrlQuery(QUrl(link).fragment(QUrl::FullyEncoded)).queryItemValue(key, QUrl::FullyDecoded);
}

// A call run to its end in the background, for calls that may never end:
// the test waits for done with a deadline instead of blocking on it.
struct CallOutcome {
    // Set last, after error, so whoever sees done can rely on error being final.
    bool done = false;
    // Stays null when the call returned normally.
    std::exception_ptr error;
};

// Runs the task in a detached coroutine and returns at once with a record of how it ends. The
// result value is dropped; only the end and the exception are kept. The lambda captures nothing
// and gets the task and the record as parameters, because parameters live in the coroutine frame
// while captures would die with the temporary lambda.
template <typename T>
std::shared_ptr<CallOutcome> startCall(QCoro::Task<T> task)
{
    // Shared between the coroutine and the test, so a test that stops waiting early leaves the
    // coroutine a valid place to write to.
    auto outcome = std::make_shared<CallOutcome>();
    detach(
        [](QCoro::Task<T> task, std::shared_ptr<CallOutcome> outcome) -> QCoro::Task<> {
            // Nobody awaits the detached coroutine, so an exception has to be caught here and
            // stored for the test to look at.
            try {
                co_await std::move(task);
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        }(std::move(task), outcome));
    return outcome;
}

// Whether the call ended with a time-out of the cloud client.
bool endedTimedOut(const std::shared_ptr<CallOutcome> &call)
{
    // A call that has not ended within the 30 s of settles, or that ended without an error, counts
    // as not timed out. The limits used with this helper are 300 ms to 2 s, so a false here does
    // not come from a slightly late deadline.
    if (!settles([&] { return call->done; }) || !call->error)
        return false;
    // Rethrowing is how the type behind an exception_ptr is reached. A transport error of another
    // kind, such as a refused connection, gives false just like an unrelated exception.
    try {
        std::rethrow_exception(call->error);
    } catch (const NuvraChatBackendTransportError &error) {
        return error.kind() == NuvraChatNetworkFailure::timedOut;
    } catch (...) {
    }
    return false;
}

} // namespace

// Follows one sign-in from the request to the stored session. The address is typed with capitals
// and a trailing space: the space is trimmed, the capitals stay in the pending address and in the
// request, and the session still matches although the backend reports it in lower case.
TEST_F(BackendClient, SignsInThroughTheMailedLinkAndKeepsTheSessionInTheStore)
{
    auto &seen = recordChanges();
    runTask(client->signInWithOtp(QStringLiteral("Anna@Example.com "), Json{{"app", "test"}}));
    EXPECT_EQ(client->pendingSignInEmail(), QStringLiteral("Anna@Example.com"));
    // Asking for the link alone must not create a session; that takes the tokens in the link.
    EXPECT_FALSE(client->currentSession());

    const auto otp = server->requestsTo(QStringLiteral("/auth/v1/otp"));
    ASSERT_EQ(otp.size(), 1);
    EXPECT_EQ(otp[0].queryValue(QStringLiteral("redirect_to")), QStringLiteral("nuvrachat://auth/callback"));
    EXPECT_EQ(otp[0].header("apikey"), QByteArray("test-publishable-key"));
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(parseJson(std::string_view(otp[0].body.constData(), otp[0].body.size())),
              Json::parse(R"({"email":"Anna@Example.com","data":{"app":"test"},"create_user":true})"));

    const auto link = server->lastSignInLink(QStringLiteral("anna@example.com"));
    ASSERT_TRUE(link);
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(*link))), LinkOutcome::SignedIn);

    const auto session = client->currentSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.email, QStringLiteral("anna@example.com"));
    EXPECT_EQ(session->accessToken, fragmentValue(*link, QStringLiteral("access_token")));
    EXPECT_TRUE(client->pendingSignInEmail().isEmpty());
    ASSERT_TRUE(store->item);
    // Decoding takes the backend's address because a stored session belongs to one backend.
    // Comparing the whole session shows that the store and the memory hold the same tokens, user
    // and expiry.
    EXPECT_EQ(nuvra_chat::detail::decodeStoredSession(*store->item, server->baseUrl()), session);
    // The change is waited for, so the test does not depend on listeners having run by the time
    // the call returns.
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().event, NuvraChatBackendAuthEvent::signedIn);
    EXPECT_EQ(seen.last().user, session->user);

    // The same link again, now that nothing is pending, is not taken.
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(*link))), LinkOutcome::Ignored);
}

// A link is taken only when a sign-in is pending and its tokens belong to the pending address.
// This keeps a link from someone else from signing the user in to a foreign account.
TEST_F(BackendClient, TakesOnlyALinkThatSignsInThePendingAddress)
{
    // Made directly on the server, without the client asking for it, so the tokens are real but
    // the client waits for nothing.
    const QString annaLink = server->makeSignInLink(QStringLiteral("anna@example.com"));
    // Nothing pending: even a valid link for a real account is ignored.
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(annaLink))), LinkOutcome::Ignored);

    runTask(client->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    // Recording starts after the request, so anything in the list was caused by one of the links
    // below.
    auto &seen = recordChanges();
    struct Case {
        const char *what;
        QString link;
        LinkOutcome outcome;
    };
    // Two kinds of refusal are told apart. NotASignInLink is for another scheme or another
    // nuvrachat address; Ignored is for links of the callback address whose content is missing,
    // unknown to the backend or for another account.
    const Case cases[] = {
        {"another scheme", QStringLiteral("https://example.com/auth/callback#access_token=a&refresh_token=b"),
         LinkOutcome::NotASignInLink},
        {"the runtime-start link", QStringLiteral("nuvrachat://runtime/start?token=x"), LinkOutcome::NotASignInLink},
        {"a session of another account", server->makeSignInLink(QStringLiteral("mallory@example.com")),
         LinkOutcome::Ignored},
        {"tokens the backend never gave",
         QStringLiteral("nuvrachat://auth/callback#access_token=forged&refresh_token=forged&expires_in=3600"),
         LinkOutcome::Ignored},
        {"no tokens at all", QStringLiteral("nuvrachat://auth/callback"), LinkOutcome::Ignored},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases run one after another on the same client, so each also shows that the links
        // before it did not use up the pending sign-in.
        EXPECT_EQ(runTask(client->handleSignInLink(QUrl(c.link))), c.outcome);
        EXPECT_FALSE(client->currentSession());
        EXPECT_EQ(client->pendingSignInEmail(), QStringLiteral("anna@example.com"));
    }
    EXPECT_FALSE(store->item);
    // Lets queued events run first; otherwise a change still on its way would be missed and the
    // list would look empty by accident.
    drainEvents();
    EXPECT_TRUE(seen.isEmpty());

    // The pending address's own link still works afterwards.
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com"))))),
              LinkOutcome::SignedIn);
}

TEST_F(BackendClient, ReportsAFailedLinkOfThePendingSignIn)
{
    runTask(client->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    auto &seen = recordChanges();
    // A failure comes back in the fragment like tokens do. The text shown to the user below is the
    // client's own wording and not the error_description from the link.
    const QString expired = QStringLiteral("nuvrachat://auth/callback#error=access_denied&error_code=otp_expired"
                                           "&error_description=Email+link+is+invalid+or+has+expired");
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(expired))), LinkOutcome::Failed);
    // The failure is reported as an auth change as well as by the outcome, and the address remains
    // pending afterwards.
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().event, NuvraChatBackendAuthEvent::signInFailed);
    EXPECT_EQ(seen.last().error,
              QStringLiteral("The sign-in link is invalid or has expired. Please request a new one."));
    EXPECT_EQ(client->pendingSignInEmail(), QStringLiteral("anna@example.com"));
}

// Checks the keychain at both steps: before the mail is requested, and again when the link
// arrives. A session that could not be kept is refused and not held in memory only.
TEST_F(BackendClient, WithoutAKeychainNoLinkIsSentAndNoSessionIsTaken)
{
    store->unavailable = true;
    EXPECT_THROW(runTask(client->signInWithOtp(QStringLiteral("anna@example.com"), Json::object())),
                 NuvraChatBackendKeychainError);
    // The store is tried before the network, so no mail goes out for a sign-in that could not be
    // completed.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/v1/otp")).isEmpty());

    // A keychain that goes away between the request and the link.
    store->unavailable = false;
    runTask(client->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    // The mail has been sent by now, so this time the failure can only show when the link is
    // handled.
    store->unavailable = true;
    auto &seen = recordChanges();
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com"))))),
              LinkOutcome::Failed);
    EXPECT_FALSE(client->currentSession());
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().error,
              QStringLiteral("Signing in needs the system keychain (Secret Service), which is not available."));
}

// A second client on the same store stands for the app after a restart. It has to come up with the
// same session without a request, since the access token is still valid.
TEST_F(BackendClient, RestoresTheKeptSessionAtStart)
{
    signIn();
    const auto kept = client->currentSession();
    auto restarted = makeClient(store);
    // The restarted client gets its own listener, attached before initialize so that the very
    // first change is caught.
    QList<NuvraChatBackendAuthChange> seen;
    QObject context;
    const auto subscription = restarted->authStateChanges().listen(
        &context, [&](const NuvraChatBackendAuthChange &change) { seen.append(change); });
    runTask(restarted->initialize());
    EXPECT_EQ(restarted->currentSession(), kept);
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.first().event, NuvraChatBackendAuthEvent::initialSession);
    EXPECT_EQ(seen.first().user->email, QStringLiteral("anna@example.com"));
    // Nothing needed the network.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/v1/token")).isEmpty());

    // A session kept for another backend is not used.
    auto other = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    // The same tokens, but encoded for another address. The client must neither use them nor leave
    // them in the store, since they would go to a backend that did not issue them.
    other->item = nuvra_chat::detail::encodeStoredSession(*kept, QStringLiteral("https://elsewhere.example"));
    auto foreign = makeClient(other);
    runTask(foreign->initialize());
    EXPECT_FALSE(foreign->currentSession());
    EXPECT_FALSE(other->item);
}

// Covers the two places where an expired access token is noticed, a function call and a start, and
// then what happens to a refresh token that has already been used.
TEST_F(BackendClient, RenewsAnExpiredAccessTokenBeforeACall)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    // Declared after the clock it installs, so it is destroyed first and the clock is never in use
    // after its end.
    ScopedClock useClock(clock);
    signIn();
    const auto before = *client->currentSession();
    auto &seen = recordChanges();
    // 2 * 3600 * 1000 = 7,200,000 ms, two hours, which takes the access token past its expiry
    // without any real waiting.
    clock.advanceMillis(2 * 3600 * 1000);

    const Json usage = runTask(
        client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"operation", "usage_summary"}}, std::nullopt));
    EXPECT_TRUE(usage.contains("usage_summary"));
    const auto after = *client->currentSession();
    // A renewal replaces both tokens, not just the access token. That is why the new pair has to
    // reach the store too: the old refresh token is of no more use.
    EXPECT_NE(after.accessToken, before.accessToken);
    EXPECT_NE(after.refreshToken, before.refreshToken);
    EXPECT_EQ(after.user, before.user);
    EXPECT_GT(after.expiresAt, clock.nowUtc());
    EXPECT_EQ(nuvra_chat::detail::decodeStoredSession(*store->item, server->baseUrl()), after);
    const auto renewals = server->requestsTo(QStringLiteral("/auth/v1/token"));
    ASSERT_EQ(renewals.size(), 1);
    EXPECT_EQ(renewals[0].queryValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().event, NuvraChatBackendAuthEvent::tokenRefreshed);

    // A start with an expired access token renews it before anything else.
    clock.advanceMillis(2 * 3600 * 1000);
    auto started = makeClient(store);
    runTask(started->initialize());
    ASSERT_TRUE(started->currentSession());
    EXPECT_NE(started->currentSession()->accessToken, after.accessToken);
    EXPECT_GT(started->currentSession()->expiresAt, clock.nowUtc());
    // The count covers the whole test: one renewal for the call and one for the start.
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 2);

    // The used refresh token is spent: a second client holding the old one is signed out.
    auto stale = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    // This is the pair from before the first renewal. Its access token has expired and its refresh
    // token is spent, so initialize tries a renewal, is refused, and drops the session from memory
    // and from the store.
    stale->item = nuvra_chat::detail::encodeStoredSession(before, server->baseUrl());
    auto restarted = makeClient(stale);
    runTask(restarted->initialize());
    EXPECT_FALSE(restarted->currentSession());
    EXPECT_FALSE(stale->item);
}

// Separates a backend that is failing from one that refuses the session. A 503 on the renewal
// throws but keeps everything; a refusal ends the session in memory and in the store.
TEST_F(BackendClient, ASessionTheBackendEndedSignsOutOnlyWhenTheBackendSaysSo)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    clock.advanceMillis(2 * 3600 * 1000);

    // A backend that cannot be reached says nothing about the session.
    server->setReply("POST", QStringLiteral("/auth/v1/token"),
                     {503, "application/json", R"({"msg":"Service unavailable"})", false, {}});
    EXPECT_THROW(runTask(client->refreshSession()), NuvraChatBackendAuthError);
    EXPECT_TRUE(client->currentSession());
    EXPECT_TRUE(store->item);

    // The canned 503 has to go first, or the server's own refusal of the revoked session would
    // never be reached.
    server->clearReplies();
    server->revokeAllSessions();
    auto &seen = recordChanges();
    // The access token expired two hours ago by the clock, so the call first tries a renewal, and
    // it is that renewal which is refused.
    EXPECT_THROW(runTask(client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(), std::nullopt)),
                 NuvraChatBackendSignedOut);
    EXPECT_FALSE(client->currentSession());
    EXPECT_FALSE(store->item);
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().event, NuvraChatBackendAuthEvent::signedOut);
    EXPECT_EQ(seen.last().error, "Your session has ended. Sign in again.");
}

// Runs through the ways a refused call can end, with running totals of requests. Calls go 4, 6, 7
// and renewals 1, 2, 3, so each step's cost is the difference to the step before.
TEST_F(BackendClient, ACallTheBackendRefusesWithAValidTokenRenewsOnceAndIsMadeAgain)
{
    signIn();
    const auto before = *client->currentSession();
    const auto usage = [&] {
        return client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"operation", "usage_summary"}},
                                      std::nullopt);
    };
    const auto calls = [&] { return server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).size(); };
    const auto renewals = [&] { return server->requestsTo(QStringLiteral("/auth/v1/token")).size(); };

    // The backend no longer takes the access token the clock calls valid
    // (it restarted without its sessions' tokens): renewed, and answered.
    // Two calls refused at once share one renewal.
    server->expireAccessTokens();
    // Started in the background so that two calls are under way together when the refusals arrive.
    auto second = startCall(usage());
    EXPECT_TRUE(runTask(usage()).contains("usage_summary"));
    ASSERT_TRUE(settles([&] { return second->done; }));
    EXPECT_FALSE(second->error);
    EXPECT_EQ(renewals(), 1);
    // Two refused calls and two repeats make four, while the single renewal between them served
    // both.
    EXPECT_EQ(calls(), 4);
    const auto renewed = *client->currentSession();
    EXPECT_NE(renewed.accessToken, before.accessToken);
    EXPECT_EQ(nuvra_chat::detail::decodeStoredSession(*store->item, server->baseUrl()), renewed);

    // A token refused again after the backend granted a renewal: nothing
    // can use this session, so it ends with the reason, and the call is not
    // made a third time.
    auto &seen = recordChanges();
    // Only the function path answers 401 here; the renewal still succeeds. One call, one renewal
    // and one repeat bring the totals to 6 calls and 2 renewals.
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {401, "application/json", R"({"code":401,"message":"Invalid JWT"})", false, {}});
    EXPECT_THROW(runTask(usage()), NuvraChatBackendSignedOut);
    EXPECT_EQ(renewals(), 2);
    EXPECT_EQ(calls(), 6);
    EXPECT_FALSE(client->currentSession());
    EXPECT_FALSE(store->item);
    // Looks for signedOut as the latest change instead of just any change, because the renewal or
    // sign-in before it may report changes of its own.
    const auto endedLast = [&] { return !seen.isEmpty() && seen.last().event == NuvraChatBackendAuthEvent::signedOut; };
    ASSERT_TRUE(settles(endedLast));
    EXPECT_EQ(seen.last().error, "Your session has ended. Sign in again.");

    // A backend that forgot every session refuses the renewal too: signed
    // out after one try, the call not made again.
    server->clearReplies();
    signIn();
    // Now the renewal is refused as well, so there is no repeat: one more call makes 7 and one
    // more renewal makes 3.
    server->revokeAllSessions();
    EXPECT_THROW(runTask(usage()), NuvraChatBackendSignedOut);
    EXPECT_EQ(calls(), 7);
    EXPECT_EQ(renewals(), 3);
    EXPECT_FALSE(client->currentSession());

    // A user's own sign-out gives no reason.
    signIn();
    // Removes the signedOut of the earlier steps, which would otherwise satisfy the wait below
    // before this sign-out is reported.
    seen.clear();
    runTask(client->signOut());
    ASSERT_TRUE(settles(endedLast));
    // An empty error is how a listener can tell a sign-out the user asked for from a session that
    // ended by itself, which carries a text.
    EXPECT_TRUE(seen.last().error.isEmpty());
}

// Two clients on one store stand for two processes holding the same refresh token, which the
// backend accepts only once. Before giving up, the slower one has to look in the keychain for what
// the other stored, or it would sign both out.
TEST_F(BackendClient, TwoProcessesSharingOneKeptSessionBothStaySignedIn)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    const QByteArray first = *store->item;
    auto lagging = std::make_shared<LaggingStore>(store);
    auto other = makeClient(lagging);
    runTask(other->initialize());
    ASSERT_TRUE(other->currentSession());
    clock.advanceMillis(2 * 3600 * 1000);

    // This one renews first; the backend spends the refresh token both held.
    runTask(client->refreshSession());
    const auto renewed = *client->currentSession();
    ASSERT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);

    // The other finds the renewed session in the keychain and takes it
    // without asking the backend.
    runTask(other->refreshSession());
    // Still one renewal in total: the second client compared what it held with the keychain and
    // had no need to ask.
    EXPECT_EQ(other->currentSession(), renewed);
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);

    // Renewed once more here, and the other read the keychain just before
    // that was stored: its own renewal is refused, yet the keychain then
    // holds a newer token, so it takes that and deletes nothing.
    clock.advanceMillis(2 * 3600 * 1000);
    // The copy is taken before the other client renews, so it equals the session the second client
    // already holds. Its first read therefore finds nothing newer, it sends the spent token and is
    // refused, and only the next read shows the latest pair.
    lagging->staleOnce = *store->item;
    runTask(client->refreshSession());
    const auto latest = *client->currentSession();
    runTask(other->refreshSession());
    EXPECT_EQ(other->currentSession(), latest);
    EXPECT_EQ(client->currentSession(), latest);
    ASSERT_TRUE(store->item);
    EXPECT_EQ(nuvra_chat::detail::decodeStoredSession(*store->item, server->baseUrl()), latest);
    // The first renewal, the second one by the fixture's client, and the refused one by the
    // lagging client.
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/token")).size(), 3) << "the refused attempt included";
    EXPECT_NE(*store->item, first);
}

// A client made with renewsSession=false may use the kept token while it lasts but must not renew
// it, store anything or delete anything, even once the token has expired.
TEST_F(BackendClient, AClientThatDoesNotRenewUsesTheKeptTokenAndLeavesTheKeychainAlone)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    const QByteArray kept = *store->item;
    auto background = makeClient(store, /*renewsSession=*/false);
    runTask(background->initialize());
    ASSERT_TRUE(background->currentSession());
    // Asks whether the token will still be valid two minutes from now, so a caller can check
    // before starting work that it could not finish.
    EXPECT_TRUE(background->hasAccessTokenFor(std::chrono::minutes(2)));
    const Json usage = runTask(background->invokeFunction(QStringLiteral("nuvra_chat-ai"),
                                                          Json{{"operation", "usage_summary"}}, std::nullopt));
    EXPECT_TRUE(usage.contains("usage_summary"));

    // Expired: no renewal, the call fails, and the session and the keychain
    // stay as they were for the app to renew.
    clock.advanceMillis(2 * 3600 * 1000);
    EXPECT_FALSE(background->hasAccessTokenFor(std::chrono::minutes(2)));
    // The call fails as signed out, yet the session is still held, as the checks below show. For
    // such a client this error does not mean the session is gone.
    EXPECT_THROW(runTask(background->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(), std::nullopt)),
                 NuvraChatBackendSignedOut);
    // A start with an expired token must be just as passive: it keeps the session and leaves the
    // stored item byte for byte as it was.
    auto restarted = makeClient(store, /*renewsSession=*/false);
    runTask(restarted->initialize());
    EXPECT_TRUE(background->currentSession());
    EXPECT_TRUE(restarted->currentSession());
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/v1/token")).isEmpty());
    EXPECT_EQ(store->item, kept);
    EXPECT_EQ(store->writes, 1) << "only the sign-in wrote";

    // The app still renews the kept session.
    runTask(client->refreshSession());
    EXPECT_TRUE(client->currentSession());
}

TEST_F(BackendClient, SignOutEndsTheSessionOnTheBackend)
{
    signIn();
    ASSERT_EQ(server->activeSessionCount(), 1);
    // The sign-out has to clear three places: the client, the store and the backend, whose session
    // count drops from 1 to 0.
    runTask(client->signOut());
    EXPECT_FALSE(client->currentSession());
    EXPECT_FALSE(store->item);
    EXPECT_EQ(server->activeSessionCount(), 0);
    const auto logout = server->requestsTo(QStringLiteral("/auth/v1/logout"));
    ASSERT_EQ(logout.size(), 1);
    EXPECT_EQ(logout[0].queryValue(QStringLiteral("scope")), QStringLiteral("local"));
}

TEST_F(BackendClient, SignOutWithTheBackendDownStillDropsTheSessionHere)
{
    signIn();
    auto &seen = recordChanges();
    // Destroying the server leaves nothing to answer the sign-out, so the call ends with a
    // transport error.
    server.reset();
    // The error reaches the caller, but the session is dropped all the same. Someone who signs out
    // offline must not remain signed in on this machine.
    EXPECT_THROW(runTask(client->signOut()), NuvraChatBackendTransportError);
    EXPECT_FALSE(client->currentSession());
    EXPECT_FALSE(store->item);
    ASSERT_TRUE(settles([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen.last().event, NuvraChatBackendAuthEvent::signedOut);
}

// A backend that accepts and never answers (a half-open connection after
// suspend does the same) holds no call beyond its deadline.
TEST_F(BackendClient, ABackendThatNeverAnswersHoldsNoCallPastItsDeadline)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    const QByteArray kept = *store->item;
    // A reply with hang set is never sent, so only the client's own time limits can end a call to
    // one of these four paths.
    fake_backend::FakeReply silent;
    silent.hang = true;
    for (const char *path : {"/auth/v1/token", "/auth/v1/otp", "/auth/v1/logout", "/functions/v1/nuvra_chat-ai"})
        server->setReply("POST", QString::fromLatin1(path), silent);
    clock.advanceMillis(2 * 3600 * 1000); // the access token has expired
    // Built by hand because the fixture's makeClient takes no time limits. The renewal and the
    // function call get the same limit here, and all clients share the fixture's store.
    const auto clientWith = [&](std::chrono::milliseconds requestTimeout) {
        NuvraChatBackendClient::Options options;
        options.url = QUrl(server->baseUrl());
        options.publishableKey = server->publishableKey();
        options.sessionStore = store;
        options.requestTimeout = requestTimeout;
        options.functionTimeout = requestTimeout;
        return std::make_unique<NuvraChatBackendClient>(std::move(options));
    };

    // A start with the expired session ends, keeping the session for later.
    auto hung = clientWith(std::chrono::milliseconds(300));
    // The renewal at start times out after 300 ms, but initialize ends without an error: a silent
    // backend is no proof that the session is over, so it stays in memory and in the store.
    const auto start = startCall(hung->initialize());
    ASSERT_TRUE(settles([&] { return start->done; }));
    EXPECT_FALSE(start->error);
    EXPECT_TRUE(hung->currentSession());
    EXPECT_EQ(store->item, kept);

    // Every call that waits on the dead renewal ends with it; the next call
    // renews again, and once the backend answers, that renewal succeeds.
    EXPECT_TRUE(endedTimedOut(startCall(hung->freshAccessToken())));
    // The caller allows 2000 ms, more than the renewal's 300 ms, so it is the renewal's limit that
    // ends the call.
    EXPECT_TRUE(endedTimedOut(startCall(hung->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(),
                                                             std::chrono::milliseconds(2000)))));
    const int renewals = int(server->requestsTo(QStringLiteral("/auth/v1/token")).size());
    // A lower bound and not an exact count, since a call that arrives while a renewal is still
    // running joins it and sends none of its own.
    EXPECT_GE(renewals, 2);
    server->clearReplies();
    // On a busy machine an answered renewal may still pass the short limit:
    // the call after it tries again. Anything but that time-out fails.
    QString failure;
    // Returns true to stop the polling in two cases: a token arrived, or something other than a
    // time-out went wrong. The second case leaves its text in failure, so the assertion after the
    // wait fails at once instead of after the full wait.
    const auto renewed = [&] {
        try {
            return !runTask(hung->freshAccessToken()).isEmpty();
        } catch (const NuvraChatBackendTransportError &error) {
            if (error.kind() == NuvraChatNetworkFailure::timedOut)
                return false;
            failure = userFacingMessage(error);
        } catch (const std::exception &error) {
            failure = userFacingMessage(error);
        }
        return true;
    };
    ASSERT_TRUE(waitUntil(renewed));
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    ASSERT_TRUE(hung->currentSession());
    EXPECT_GT(hung->currentSession()->expiresAt, clock.nowUtc());

    // The caller's limit covers the renewal it waits on, however long the
    // renewal itself may take.
    auto patient = clientWith(std::chrono::minutes(10));
    runTask(patient->initialize());
    ASSERT_TRUE(patient->currentSession());
    // The client started from the session renewed just above. Moving the clock expires it, so the
    // next call has to wait for a renewal.
    clock.advanceMillis(2 * 3600 * 1000);
    server->setReply("POST", QStringLiteral("/auth/v1/token"), silent);
    EXPECT_TRUE(endedTimedOut(startCall(patient->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(),
                                                                std::chrono::milliseconds(300)))));
    EXPECT_TRUE(endedTimedOut(startCall(patient->freshAccessToken(std::chrono::milliseconds(300)))));
    // The renewal has no answer and may still be within its ten minutes, so the client is also
    // destroyed with a request open.
    patient.reset();

    // The function call itself has its deadline too.
    server->clearReplies();
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), silent);
    // With no limit from the caller, the client's functionTimeout of 300 ms applies.
    EXPECT_TRUE(endedTimedOut(startCall(hung->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(),
                                                             std::nullopt))));

    // Signing out drops the session here before the backend is asked.
    server->setReply("POST", QStringLiteral("/auth/v1/logout"), silent);
    ASSERT_TRUE(hung->currentSession());
    const auto signOut = startCall(hung->signOut());
    // Checked straight after the start, with no event loop run in between: the session has to be
    // gone before the sign-out first waits for anything.
    EXPECT_FALSE(hung->currentSession());
    EXPECT_TRUE(endedTimedOut(signOut));
    EXPECT_FALSE(store->item);

    server->setReply("POST", QStringLiteral("/auth/v1/otp"), silent);
    EXPECT_TRUE(endedTimedOut(startCall(hung->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()))));
    // A request that failed leaves no address pending, so a later link is not taken on its
    // account.
    EXPECT_TRUE(hung->pendingSignInEmail().isEmpty());
}

// The backend spends a refresh token when it takes the renewal, so the
// answer of a renewal whose callers stopped waiting carries the only pair
// the session still has.
TEST_F(BackendClient, ARenewalAnsweredAfterItsDeadlineKeepsTheUserSignedIn)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    const QString tokenPath = QStringLiteral("/auth/v1/token");
    // Both orders matter. In the first, a refusal of the spent token arrives while the good pair
    // is still on its way and must not end the session. In the second, the late answer arrives
    // when no call is waiting for it.
    const struct {
        const char *what;
        bool nextCallBeforeTheAnswer;
    } cases[] = {
        {"the next call is refused before the late answer comes", true},
        {"the late answer comes before the next call", false},
    };
    // Each round has its own client on the shared store, so the second one starts from the pair
    // that the first one saved.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NuvraChatBackendClient::Options options;
        options.url = QUrl(server->baseUrl());
        options.publishableKey = server->publishableKey();
        options.sessionStore = store;
        // Short enough for the held answer to miss the deadline, after which the caller sees a
        // time-out although the backend has taken the renewal.
        options.requestTimeout = std::chrono::milliseconds(300);
        NuvraChatBackendClient slow(std::move(options));
        runTask(slow.initialize());
        ASSERT_TRUE(slow.currentSession());
        // Kept to recognise the moment when the late pair replaces the spent one.
        const QString before = slow.currentSession()->refreshToken;
        clock.advanceMillis(2 * 3600 * 1000);

        // The server's record spans both rounds, so the waits below count from this baseline and
        // not from zero.
        const auto renewals = server->requestsTo(tokenPath).size();
        server->holdNextAnswer("POST", tokenPath);
        EXPECT_TRUE(endedTimedOut(startCall(slow.freshAccessToken())));
        // Makes sure the server has really processed the renewal and is holding its answer;
        // otherwise the token would not be spent yet and the test would show nothing.
        ASSERT_TRUE(settles([&] { return server->heldAnswerCount() == 1; }));
        std::shared_ptr<CallOutcome> nextCall;
        if (c.nextCallBeforeTheAnswer) {
            // A call renews again with the spent token (one that comes while
            // the renewal has not reached its own end yet joins it instead).
            ASSERT_TRUE(settles([&] {
                // The held renewal plus a second one with the spent token. In the first round the
                // baseline is 0, so this waits for 2 requests.
                if (server->requestsTo(tokenPath).size() == renewals + 2)
                    return true;
                // Starts another call only after the previous one has ended. One that joined the
                // old renewal adds no request, so it may take more than one attempt.
                if (!nextCall || nextCall->done)
                    nextCall = startCall(slow.freshAccessToken());
                return false;
            }));
        }
        server->releaseHeldAnswers();

        // Also stops when the session has gone, so a wrong sign-out fails right away at the next
        // line and not after the whole wait.
        ASSERT_TRUE(settles([&] { return !slow.currentSession() || slow.currentSession()->refreshToken != before; }));
        ASSERT_TRUE(slow.currentSession()) << "signed out";
        const Json usage = runTask(
            slow.invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"operation", "usage_summary"}}, std::nullopt));
        EXPECT_TRUE(usage.contains("usage_summary"));
        // Only the refresh tokens are compared. If the store kept the spent one, the next start
        // would be refused and the user signed out.
        EXPECT_EQ(nuvra_chat::detail::decodeStoredSession(*store->item, server->baseUrl())->refreshToken,
                  slow.currentSession()->refreshToken)
            << "the keychain keeps the late pair";
        // The client is a local of this round, so a background call still using it has to end
        // before the round does.
        if (nextCall)
            ASSERT_TRUE(settles([&] { return nextCall->done; }));
    }
}

// Stops a renewal exactly between receiving the new pair and storing it, then signs out. The
// sign-out must win, whatever the renewal does when it resumes.
TEST_F(BackendClient, ASignOutWhileARenewalIsBeingKeptStaysSignedOut)
{
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    signIn();
    auto held = std::make_shared<HeldWritesStore>(store);
    auto renewing = makeClient(held);
    runTask(renewing->initialize());
    clock.advanceMillis(2 * 3600 * 1000);
    const auto renewal = startCall(renewing->refreshSession());
    // From here on the backend has answered and the new session is waiting to be written.
    ASSERT_TRUE(settles([&] { return held->heldWrites == 1; })) << "the renewed session is being kept";

    runTask(renewing->signOut());
    EXPECT_FALSE(store->item);
    // The held write now goes through to the store after the sign-out emptied it. The store can
    // end up empty only if the client notices the sign-out and removes the item again.
    held->gate.complete();
    ASSERT_TRUE(settles([&] { return renewal->done; }));
    EXPECT_FALSE(renewing->currentSession()) << "the renewal does not sign in again";
    EXPECT_FALSE(store->item) << "nor does it leave its session in the keychain";
}

TEST_F(BackendClient, FunctionCallsCarryTheSessionAndReportTheirStatus)
{
    // Without a session there is no token to send, so the call fails as signed out.
    EXPECT_THROW(runTask(client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(), std::nullopt)),
                 NuvraChatBackendSignedOut);
    signIn();
    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"),
                     {418, "application/json", R"({"error":"teapot"})", false, {}});
    // Caught by hand because the status and the body are checked too: both must reach the caller
    // as the backend sent them, even for a status the client has no special meaning for.
    try {
        runTask(client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"x", 1}}, std::nullopt));
        FAIL() << "expected a function error";
    } catch (const NuvraChatBackendFunctionError &error) {
        EXPECT_EQ(error.status(), 418);
        EXPECT_EQ(error.details(), Json::parse(R"({"error":"teapot"})"));
    }
    const auto call = server->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).last();
    // The session's token identifies the user, while the apikey header below carries the same
    // publishable key as the sign-in requests.
    EXPECT_EQ(call.header("authorization"), "Bearer " + client->currentSession()->accessToken.toUtf8());
    EXPECT_EQ(call.header("apikey"), QByteArray("test-publishable-key"));
    EXPECT_EQ(call.header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(call.body, QByteArray(R"({"x":1})"));

    server->setReply("POST", QStringLiteral("/functions/v1/nuvra_chat-ai"), {200, {}, {}, true, {}});
    try {
        // The caller's 200 ms take the place of the client's default limit, since nullopt would
        // have meant the default.
        runTask(
            client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json::object(), std::chrono::milliseconds(200)));
        FAIL() << "expected a time-out";
    } catch (const NuvraChatBackendTransportError &error) {
        EXPECT_TRUE(error.timedOut());
    }
}

// On loopback a port can be taken by any local user's program, so the client asks who is listening
// before it sends a key or a token.
TEST_F(BackendClient, NothingGoesToALoopbackBackendWhosePortAnotherUserHolds)
{
    signIn();
    const quint16 port = server->port();
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    // Replaces the real lookup for the whole process and names another user for this one port,
    // while the fake server in fact keeps listening and would record anything sent.
    NuvraChatSidecarListenerGuard::instance().setListenerCheck(
        [port](quint16 asked) { return asked == port ? Listener::AnotherUser : Listener::ThisUser; });
    // The guard is a single instance that outlives the test. Restoring it in a destructor also
    // covers an ASSERT that returns early.
    struct ResetGuard {
        ~ResetGuard() { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }
    } resetGuard;
    // Forgets the requests of the sign-in, so that the list below must be completely empty.
    server->clearRequests();

    // The key with an e-mail, the session's token with a call and a
    // sign-out: the first two fail as refused connections, and nothing at
    // all reaches the port.
    const auto refused = [](const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const NuvraChatBackendTransportError &failure) {
            // The kind lets callers treat this like any refused connection, while the text tells
            // the user the actual cause.
            return failure.kind() == NuvraChatNetworkFailure::connectionRefused &&
                   QString::fromUtf8(failure.what()).contains(QLatin1String("another user"));
        } catch (...) {
        }
        return false;
    };
    std::vector<std::exception_ptr> failures;
    // A generic lambda because the three tasks have different result types. A call that succeeds
    // adds a null entry, which keeps the positions in step with the calls.
    const auto attempt = [&failures](auto task) {
        try {
            runTask(std::move(task));
            failures.push_back(nullptr);
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    };
    attempt(client->signInWithOtp(QStringLiteral("bob@example.com"), Json::object()));
    attempt(client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"x", 1}}, std::nullopt));
    attempt(client->signOut());
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_TRUE(refused(failures[0])) << "sign-in";
    EXPECT_TRUE(refused(failures[1])) << "function call";
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(server->requests().isEmpty()) << server->requests().front().path.toStdString();

    // The port is this user's again: calls go out.
    NuvraChatSidecarListenerGuard::instance().setListenerCheck({});
    runTask(client->signInWithOtp(QStringLiteral("bob@example.com"), Json::object()));
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/otp")).size(), 1);
}

TEST_F(BackendClient, AResetConnectionNeverTakesTheBearerToAnotherUsersProgramOnThePort)
{
    // This user's backend on loopback takes a call and resets its connection
    // before answering; meanwhile another user's program takes its port.
    // Nothing may carry the call there again: neither a repeat of it on a
    // new connection nor the next call.
    QTcpServer backend;
    // Port 0 lets the system pick a free one, which the second server takes over later.
    ASSERT_TRUE(backend.listen(QHostAddress::LocalHost, 0));
    const quint16 port = backend.serverPort();
    QTcpServer other;
    QByteArray otherReceived;
    int otherConnections = 0;
    // Changes what the check answers for the port, from this user to another, at the moment the
    // port changes hands.
    std::atomic<bool> taken{false};
    using Listener = NuvraChatSidecarListenerGuard::Listener;
    NuvraChatSidecarListenerGuard::instance().setListenerCheck(
        [port, &taken](quint16 asked) { return asked == port && taken ? Listener::AnotherUser : Listener::ThisUser; });
    struct ResetGuard {
        ~ResetGuard() { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }
    } resetGuard;
    QObject::connect(&other, &QTcpServer::newConnection, &other, [&] {
        while (QTcpSocket *socket = other.nextPendingConnection()) {
            ++otherConnections;
            // The socket is captured by value because the loop variable is gone when data arrives.
            // The other program answers with a valid 200, so a call that did reach it would look
            // successful and be noticed below.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                otherReceived += socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
            });
        }
    });
    QByteArray backendReceived;
    QObject::connect(&backend, &QTcpServer::newConnection, &backend, [&] {
        while (QTcpSocket *socket = backend.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                backendReceived += socket->readAll();
                // A request may arrive in pieces; the blank line marks the end of its headers.
                // Waiting for it means the bearer has been received before the connection is
                // reset.
                if (taken || !backendReceived.contains("\r\n\r\n"))
                    return;
                // The port has to be released before the other server can listen on it.
                backend.close();
                ASSERT_TRUE(other.listen(QHostAddress::LocalHost, port));
                // Set before the reset is sent, so by the time the client learns of it the check
                // already names another user.
                taken = true;
                // Lingering switched on with a time of zero makes closing the socket send a reset
                // instead of an orderly end, so the client sees a broken connection.
                const linger now{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                socket->abort();
            });
        }
    });

    // One manager for both calls, so any connection or state left by the first is available to the
    // second, as it would be in the app.
    QNetworkAccessManager network;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/functions/v1/nuvra_chat-ai").arg(port));
    const QByteArray bearer = "Bearer cloud-token-never-elsewhere";
    // Sends one request and returns the error's text, or an empty string if it was answered. The
    // 60 s limit is generous so that a time-out does not hide the outcome being tested.
    const auto call = [&](const QByteArray &method) {
        nuvra_chat::detail::BackendRequest request;
        request.method = method;
        request.url = url;
        request.headers = {{"Authorization", bearer}, {"apikey", "test-publishable-key"}};
        request.body = method == "POST" ? QByteArray(R"({"x":1})") : QByteArray();
        request.limit = std::chrono::seconds(60);
        try {
            runTask(nuvra_chat::detail::sendBackendRequest(&network, request));
            return QString();
        } catch (const NuvraChatBackendTransportError &error) {
            return QString::fromUtf8(error.what());
        }
    };
    const QString first = call("POST");
    EXPECT_TRUE(backendReceived.contains(bearer));
    // An empty text would mean an answer came, and only the other program ever sends one.
    EXPECT_FALSE(first.isEmpty()) << "the call was answered by the other program";
    const QString second = call("GET");
    EXPECT_TRUE(second.contains(QLatin1String("another user"))) << second.toStdString();
    // The other program saw the connection the second call made, and no byte.
    ASSERT_TRUE(settles([&] { return otherConnections > 0; }));
    EXPECT_FALSE(otherReceived.contains(bearer)) << otherReceived.toStdString();
    EXPECT_TRUE(otherReceived.isEmpty()) << otherReceived.toStdString();
}

TEST_F(BackendClient, NeverLogsATokenOrALink)
{
    LogCapture log;
    // Switches on every level of the app's categories, because a token is most likely to slip into
    // a debug line that is normally off.
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra_chat.*=true"));
    runTask(client->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    const QString link = *server->lastSignInLink(QStringLiteral("anna@example.com"));
    // A link for another account takes the refusing path, whose log lines are checked as well.
    runTask(client->handleSignInLink(QUrl(server->makeSignInLink(QStringLiteral("mallory@example.com")))));
    runTask(client->handleSignInLink(QUrl(link)));
    // Copied now, because the renewal and the sign-out that follow replace and then drop these
    // tokens.
    const auto session = *client->currentSession();
    runTask(client->refreshSession());
    runTask(client->signOut());
    QLoggingCategory::setFilterRules(QString());

    // Without this the test would also pass if nothing had been captured at all.
    EXPECT_FALSE(log.lines().isEmpty());
    for (const QString &secret :
         {session.accessToken, session.refreshToken, link, fragmentValue(link, QStringLiteral("refresh_token"))})
        EXPECT_FALSE(log.contains(secret)) << log.lines().join(QLatin1Char('\n')).toStdString();
}

} // namespace test_backend_client

namespace test_backend_client
{

TEST_F(BackendClient, APendingSignInOutlivesTheProcessUntilItsLinkExpires)
{
    QTemporaryDir dir;
    // The config folder does not exist in the new temporary directory, so the client has to create
    // it before it can write the file.
    const QString keptFile = dir.filePath(QStringLiteral("config/pending.json"));
    // Each call stands for a new start of the app: same backend, store and file, with only the
    // link's lifetime varying.
    const auto clientKeeping = [&](std::chrono::seconds lifetime) {
        NuvraChatBackendClient::Options options;
        options.url = QUrl(server->baseUrl());
        options.publishableKey = QStringLiteral("test-publishable-key");
        options.sessionStore = store;
        options.pendingSignInFile = keptFile;
        options.linkLifetime = lifetime;
        return std::make_unique<NuvraChatBackendClient>(std::move(options));
    };

    // Asked for, then the app quits: the next start takes the link.
    auto first = clientKeeping(std::chrono::hours(1));
    runTask(first->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    first.reset();
    ASSERT_TRUE(QFile::exists(keptFile));
    QFile kept(keptFile);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray keptText = kept.readAll();
    EXPECT_TRUE(keptText.contains("anna@example.com"));
    EXPECT_FALSE(keptText.contains("token")) << "an address and a time, no secret";
    auto second = clientKeeping(std::chrono::hours(1));
    EXPECT_EQ(second->pendingSignInEmail(), QStringLiteral("anna@example.com"));
    EXPECT_EQ(runTask(second->handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com"))))),
              LinkOutcome::SignedIn);
    EXPECT_FALSE(QFile::exists(keptFile)) << "taken: nothing is pending any more";
    // Ends the session so that the next part again begins signed out, with only a pending request.
    runTask(second->signOut());

    // A link whose time has passed is no longer waited for.
    runTask(second->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    second.reset();
    // With a lifetime of zero the kept request is already over when the file is read. The address
    // is not taken up and the file is deleted.
    EXPECT_TRUE(clientKeeping(std::chrono::seconds(0))->pendingSignInEmail().isEmpty());
    EXPECT_FALSE(QFile::exists(keptFile));

    // In the process that asked, too, the request ends with its link's time.
    ManualClock clock(QDateTime::currentDateTimeUtc());
    ScopedClock useClock(clock);
    auto third = clientKeeping(std::chrono::hours(1));
    runTask(third->signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    const QString mailed = *server->lastSignInLink(QStringLiteral("anna@example.com"));
    // 3,600,000 - 1,000 = 3,599,000 ms, one second before the hour is up: still pending. One more
    // second makes exactly one hour, which already counts as expired.
    clock.advanceMillis(3600 * 1000 - 1000);
    EXPECT_EQ(third->pendingSignInEmail(), QStringLiteral("anna@example.com"));
    clock.advanceMillis(1000);
    EXPECT_TRUE(third->pendingSignInEmail().isEmpty());
    // Handled like any link that nobody asked for: it is ignored, not reported as failed.
    EXPECT_EQ(runTask(third->handleSignInLink(QUrl(mailed))), LinkOutcome::Ignored);
    EXPECT_FALSE(third->currentSession());
}

// Accepts http and https with a numeric loopback address, which covers all of 127.x.x.x and ::1.
// The name localhost is refused because a name has to be resolved and could lead elsewhere. User
// info, a query or a fragment is refused even when the host itself is loopback.
TEST(LoopbackBackendOverride, TakesOnlyAnAddressOfALoopbackIpLiteral)
{
    // A run may point the app at a backend on this machine; never at another
    // host, so that no variable can send a sign-in elsewhere.
    const struct {
        const char *text;
        bool taken;
    } cases[] = {
        {"http://127.0.0.1:8850", true},
        {"http://127.0.0.1:8850/", true},
        {"https://127.0.0.1:8850", true},
        {"http://127.8.9.10:1", true},
        {"http://[::1]:8850", true},
        {"http://localhost:8850", false},
        {"http://example.com", false},
        {"http://127.0.0.1.example.com:8850", false},
        {"http://10.0.0.1:8850", false},
        {"http://0.0.0.0:8850", false},
        {"http://user@127.0.0.1:8850", false},
        {"http://example.com@127.0.0.1:8850", false},
        {"http://127.0.0.1:8850?next=https://example.com", false},
        {"http://127.0.0.1:8850#x", false},
        {"ftp://127.0.0.1:8850", false},
        {"127.0.0.1:8850", false},
        {"", false},
    };
    for (const auto &c : cases) {
        // An empty result means the address was refused.
        const QString taken = nuvra_chat::detail::loopbackBackendUrl(QString::fromLatin1(c.text));
        EXPECT_EQ(!taken.isEmpty(), c.taken) << c.text;
        if (c.taken) {
            const QString host = QUrl(taken).host();
            EXPECT_TRUE(host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1")) << c.text;
        }
    }
}

} // namespace test_backend_client
