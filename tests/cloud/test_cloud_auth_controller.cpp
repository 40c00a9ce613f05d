// The cloud e-mail sign-in controller against the fake backend.
#include "cloud_test_support.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_time.h"

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cloud_auth_controller
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// Drives the sign-in controller through a backend client against the fixture's local server, from
// typed input to the mailed link and the session that follows. Two table tests first pin the free
// functions that judge an address and word a failure. The other tests follow one path: type
// address and consent, submit, fetch the last link from the server, hand it to the client. The
// controller learns of a session from the client and not from its own call, so such tests poll
// with settles() before they check the state.
const QString kTooMany = QStringLiteral("Too many sign-in emails were requested. Please wait a bit and try again.");
const QString kRequestFailed = QStringLiteral("Request failed. Please try again.");

class CloudAuthController : public CloudFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the controller takes the raw client pointer when it
        // is made and keeps working through it.
        CloudFixture::SetUp();
        controller = std::make_unique<NuvraChatCloudAuthController>(client.get());
        // Connected before start(), so a notification sent while starting is counted too. Tests
        // therefore compare with a count saved just before the step and not with zero.
        QObject::connect(controller.get(), &ChangeNotifier::changed, [this] { ++notifications; });
        controller->start();
    }

    // Enters the two things canSubmit() asks for. Nothing is sent until submit() is called.
    void typeAddressAndConsent(const QString &address = QStringLiteral("anna@example.com"))
    {
        controller->updateEmail(address);
        controller->updatePrivacyConsent(true);
    }

    std::unique_ptr<NuvraChatCloudAuthController> controller;
    int notifications = 0;
};

} // namespace

TEST(CloudSignInRules, EmailLikeAddresses)
{
    const struct {
        const char *text;
        bool emailLike;
    } cases[] = {
        {"anna@example.com", true}, {"a@b.c", true},      {"first.last@example.co.uk", true}, {"", false},
        {"@example.com", false},    {"anna@.com", false}, {"anna@example.", false},           {"anna@example", false},
        {"anna.b@example", false},  {"anna", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nuvra_chat::detail::isEmailLike(QString::fromUtf8(c.text)), c.emailLike) << c.text;
}

TEST(CloudSignInRules, FailureTexts)
{
    // Each row throws for real, since the status and the service's code travel in the exception.
    // Status 429 or the code alone is enough for kTooMany, whatever the message says. "generate"
    // and "separate" contain the letters "rate" and must still pass through unchanged. Blanks and
    // the "Exception: " prefix are cut, so "Exception: Network is down " shows as "Network is
    // down"; when nothing or just "null" is left, kRequestFailed stands in.
    const struct {
        const char *what;
        std::function<void()> raise;
        QString shown;
    } cases[] = {
        {"a refusal with HTTP 429",
         [] { throw NuvraChatBackendAuthError(QStringLiteral("Email limit exceeded"), 429, {}); }, kTooMany},
        {"the service's rate-limit code",
         [] { throw NuvraChatBackendAuthError({}, 400, QStringLiteral("over_email_send_rate_limit")); }, kTooMany},
        {"a message naming a rate limit",
         [] { throw NuvraChatBackendAuthError(QStringLiteral("Email rate limit exceeded"), 400, {}); }, kTooMany},
        {"for security purposes, any case",
         [] { throw NuvraChatError(QStringLiteral("FOR SECURITY PURPOSES, you can only request this once")); },
         kTooMany},
        {"'rate' inside another word",
         [] { throw NuvraChatBackendAuthError(QStringLiteral("Could not generate a link"), 500, {}); },
         QStringLiteral("Could not generate a link")},
        {"'rate' inside separate", [] { throw NuvraChatError(QStringLiteral("Use a separate address")); },
         QStringLiteral("Use a separate address")},
        {"a refusal without a message", [] { throw NuvraChatBackendAuthError(QStringLiteral("  "), 500, {}); },
         kRequestFailed},
        {"only the exception prefix", [] { throw NuvraChatError(QStringLiteral("Exception: ")); }, kRequestFailed},
        {"null", [] { throw NuvraChatError(QStringLiteral("null")); }, kRequestFailed},
        {"any other failure", [] { throw NuvraChatError(QStringLiteral("Exception: Network is down ")); },
         QStringLiteral("Network is down")},
    };
    for (const auto &c : cases) {
        try {
            // Caught by reference to the base class, the error keeps its thrown type, so the
            // function under test can still reach the status and the code.
            c.raise();
        } catch (const std::exception &error) {
            EXPECT_EQ(nuvra_chat::detail::cloudSignInFailureText(error), c.shown) << c.what;
        }
    }
}

TEST_F(CloudAuthController, SubmitNeedsAnAddressAndTheConsent)
{
    EXPECT_FALSE(controller->canSubmit());
    // Blanks around the address are dropped on entry: the field reads back without them, and the
    // same address typed without blanks later counts as no change.
    controller->updateEmail(QStringLiteral(" anna@example.com "));
    EXPECT_EQ(controller->emailInput(), QStringLiteral("anna@example.com"));
    EXPECT_FALSE(controller->canSubmit());
    controller->updatePrivacyConsent(true);
    EXPECT_TRUE(controller->canSubmit());
    // Setting a value that is already there must not notify, or listeners would redraw for
    // nothing. Both setters are called again with equal values and the count has to stand still.
    const int before = notifications;
    controller->updatePrivacyConsent(true);
    controller->updateEmail(QStringLiteral("anna@example.com"));
    EXPECT_EQ(notifications, before);

    // While the request is in flight neither submit nor resend is offered.
    server->setReply("POST", QStringLiteral("/auth/v1/otp"), {200, {}, {}, true, {}});
    // Detached and not run to its end: the reply set above keeps the request open, so waiting for
    // submit() here would block the test.
    detach(controller->submit());
    // Once the request has reached the server, the controller is surely in its sending state and
    // the checks below do not race with it.
    ASSERT_TRUE(settles([&] { return server->requestsTo(QStringLiteral("/auth/v1/otp")).size() == 1; }));
    EXPECT_TRUE(controller->sending());
    EXPECT_FALSE(controller->canSubmit());
    EXPECT_FALSE(controller->canResend());
    runTask(controller->submit()); // ignored while sending
    // Still the one request from the first submit, so the second call returned without sending.
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/otp")).size(), 1);
}

TEST_F(CloudAuthController, FullSignInThroughTheLinkAndSignOut)
{
    // The consent time sent with the request comes from this clock. 10:11:12 UTC on 4 March 2025
    // has to arrive as "2025-03-04T10:11:12.000Z", which could not be compared exactly with the
    // running time.
    ManualClock clock(QDateTime(QDate(2025, 3, 4), QTime(10, 11, 12), Qt::UTC));
    ScopedClock useClock(clock);
    typeAddressAndConsent();
    runTask(controller->submit());
    EXPECT_TRUE(controller->isCheckingEmail());
    EXPECT_EQ(controller->pendingEmail(), QStringLiteral("anna@example.com"));
    EXPECT_TRUE(controller->error().isEmpty());
    EXPECT_FALSE(controller->sending());
    const auto otp = server->requestsTo(QStringLiteral("/auth/v1/otp"));
    ASSERT_EQ(otp.size(), 1);
    // The view borrows the bytes of the body, which the local otp list keeps alive during the
    // parse. The whole "data" object is compared, so an extra or missing key fails as well.
    EXPECT_EQ(parseJson(std::string_view(otp[0].body.constData(), otp[0].body.size()))["data"],
              Json::parse(R"({"nuvra_chat_sign_in_app":"Nuvra Chat",)"
                          R"("nuvra_chat_privacy_consent_at":"2025-03-04T10:11:12.000Z"})"));

    // The user opens the link from the mail; the client reports the session.
    runTask(client->handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com")))));
    // Both conditions are needed: a session without an address also counts as signed in, so
    // isSignedIn() alone would not show that the address has come through.
    ASSERT_TRUE(settles([&] { return controller->isSignedIn() && !controller->signedInEmail().isEmpty(); }));
    EXPECT_EQ(controller->signedInEmail(), QStringLiteral("anna@example.com"));
    // Signing in also ends the mailbox step: the pending address is dropped together with the
    // checking state.
    EXPECT_FALSE(controller->isCheckingEmail());
    EXPECT_TRUE(controller->pendingEmail().isEmpty());

    runTask(controller->signOut());
    EXPECT_FALSE(controller->isSignedIn());
    EXPECT_TRUE(controller->signedInEmail().isEmpty());
    EXPECT_TRUE(controller->error().isEmpty());
}

TEST_F(CloudAuthController, BackResendAndTheServicesRateLimit)
{
    // With one minute between links, the resend right after the submit comes too early and the
    // server refuses it. The controller has to turn that refusal into kTooMany.
    server->setLinkInterval(std::chrono::minutes(1));
    typeAddressAndConsent();
    runTask(controller->submit());
    ASSERT_TRUE(controller->canResend());
    runTask(controller->resend());
    EXPECT_EQ(controller->error(), kTooMany);
    EXPECT_TRUE(controller->isCheckingEmail()); // a failed resend keeps the checking state

    // Going back drops the error and the checking state but keeps the address and the consent, so
    // the user can correct the address and submit again without filling in everything anew.
    controller->backToSignIn();
    EXPECT_FALSE(controller->isCheckingEmail());
    EXPECT_TRUE(controller->error().isEmpty());
    EXPECT_EQ(controller->emailInput(), QStringLiteral("anna@example.com"));
    EXPECT_TRUE(controller->privacyConsent());
    // A second Back finds nothing to leave, so it must not notify.
    const int before = notifications;
    controller->backToSignIn();
    EXPECT_EQ(notifications, before);

    // A refused first request leaves the controller signed out.
    controller->updateEmail(QStringLiteral("bob@example"));
    controller->updateEmail(QStringLiteral("bob@example.org"));
    // This reply takes the place of the server's own answer for the path. The text in "msg" is
    // neither empty nor about a rate limit, so it is shown word for word.
    server->setReply("POST", QStringLiteral("/auth/v1/otp"),
                     {500, "application/json", R"({"msg":"Error sending magic link email"})", false, {}});
    runTask(controller->submit());
    EXPECT_EQ(controller->error(), QStringLiteral("Error sending magic link email"));
    EXPECT_FALSE(controller->isCheckingEmail());
    // Typing clears the error.
    controller->updateEmail(QStringLiteral("bob@example.net"));
    EXPECT_TRUE(controller->error().isEmpty());
}

TEST_F(CloudAuthController, WithoutABackendItSaysSoAndNeverAsksToCheckTheMailbox)
{
    // A null client is allowed. Input is still accepted and the tasks still finish: submit() ends
    // with an error sentence, and signOut() simply leaves the controller signed out.
    NuvraChatCloudAuthController offline(nullptr);
    offline.start();
    offline.updateEmail(QStringLiteral("anna@example.com"));
    offline.updatePrivacyConsent(true);
    runTask(offline.submit());
    EXPECT_EQ(offline.error(), QStringLiteral("Cloud sign-in is not available now."));
    EXPECT_FALSE(offline.isCheckingEmail());
    EXPECT_TRUE(offline.pendingEmail().isEmpty());
    runTask(offline.signOut());
    EXPECT_FALSE(offline.isSignedIn());
}

TEST_F(CloudAuthController, ALinkFailureOrAMissingKeychainShowsAsTheError)
{
    typeAddressAndConsent();
    runTask(controller->submit());
    // Switched off only after the submit, so the request goes out and a link exists. The failure
    // then comes from handling the link, not from asking for it.
    store->unavailable = true;
    runTask(client->handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com")))));
    // The controller did not start this call, so the error reaches it through the client and has
    // to be waited for.
    ASSERT_TRUE(settles([&] { return !controller->error().isEmpty(); }));
    EXPECT_EQ(controller->error(),
              QStringLiteral("Signing in needs the system keychain (Secret Service), which is not available."));
    EXPECT_FALSE(controller->isSignedIn());

    // Asking again without a keychain sends nothing.
    controller->backToSignIn();
    runTask(controller->submit());
    EXPECT_EQ(controller->error(),
              QStringLiteral("Signing in needs the system keychain (Secret Service), which is not available."));
    // The count is still the one from the first submit: the missing keychain is noticed before
    // anything is sent, so no mail goes out whose link could not be used.
    EXPECT_EQ(server->requestsTo(QStringLiteral("/auth/v1/otp")).size(), 1);
}

TEST_F(CloudAuthController, ASessionAtStartSignsInAndAFailedSignOutStillSignsOut)
{
    signIn();
    // Made after the sign-in, so this controller saw no change happen. It has to find the session
    // that the client already holds when it starts.
    NuvraChatCloudAuthController later(client.get());
    later.start();
    EXPECT_TRUE(later.isSignedIn());
    EXPECT_EQ(later.signedInEmail(), QStringLiteral("anna@example.com"));

    // Destroying the server closes its port, so the sign-out request is refused. The session still
    // has to end on this side, with the failure shown as the error.
    server.reset();
    runTask(later.signOut());
    EXPECT_FALSE(later.isSignedIn());
    EXPECT_EQ(later.error(), QStringLiteral("Could not reach the cloud service: connection refused."));
    // Nothing was typed in this start: the field offers the address that
    // was signed in.
    EXPECT_EQ(later.emailInput(), QStringLiteral("anna@example.com"));
}

TEST_F(CloudAuthController, ASessionTheBackendEndsSignsOutWithAPlainSentenceNeverTheBackendsWords)
{
    signIn();
    NuvraChatCloudAuthController later(client.get());
    later.start();
    // Without a session to lose, the signed-out state checked further down would prove nothing.
    ASSERT_TRUE(later.isSignedIn());

    // The backend forgot its sessions: an AI call is refused, the renewal too.
    server->revokeAllSessions();
    // The caller gets the exception, while the controller hears of the ended session from the
    // client. That is why its state is polled afterwards and not read at once.
    EXPECT_THROW(runTask(client->invokeFunction(QStringLiteral("nuvra_chat-ai"), Json{{"operation", "usage_summary"}},
                                                std::nullopt)),
                 NuvraChatBackendSignedOut);
    ASSERT_TRUE(settles([&] { return !later.isSignedIn(); }));
    EXPECT_EQ(later.error(), QStringLiteral("Your session has ended. Sign in again."));
    // The field offers the address that was signed in; typing another for
    // the next sign-in clears the sentence.
    EXPECT_EQ(later.emailInput(), QStringLiteral("anna@example.com"));
    // The sentence belongs to the ended session, so a new address clears it just as it clears a
    // failed request's error.
    later.updateEmail(QStringLiteral("anna.q@example.com"));
    EXPECT_TRUE(later.error().isEmpty());
}

TEST_F(CloudAuthController, ASessionWhoseUserHasNoAddressStillCountsAsSignedIn)
{
    // Built by hand, as the sign-in by mail always yields an address. The expiry lies an hour
    // ahead, so the session is still valid when it is loaded, and the second field of the user,
    // the address, stays empty.
    NuvraChatBackendSession session;
    session.accessToken = QStringLiteral("a");
    session.refreshToken = QStringLiteral("r");
    session.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    session.user = {QStringLiteral("user-9"), QString()};
    auto kept = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    // Stored in the client's own encoding together with the server's base URL, as a session kept
    // from an earlier run would be.
    kept->item = nuvra_chat::detail::encodeStoredSession(session, server->baseUrl());
    auto restarted = makeClient(kept);
    // The client has to load the stored session before the controller starts, because start()
    // takes the state it finds there.
    runTask(restarted->initialize());
    NuvraChatCloudAuthController phoneOnly(restarted.get());
    phoneOnly.start();
    EXPECT_TRUE(phoneOnly.signedInEmail().isEmpty());
    EXPECT_TRUE(phoneOnly.isSignedIn());
    EXPECT_FALSE(phoneOnly.isCheckingEmail());
}

TEST_F(CloudAuthController, SignInButtonsFollowTheState)
{
    using Action = NuvraChatCloudSignInButton::Action;
    // Turns the buttons into lines such as "key|Sign in|off", so one list comparison covers their
    // number, order, labels and whether they are enabled.
    const auto keysAndLabels = [&] {
        QStringList out;
        for (const auto &button : nuvraChatCloudSignInButtons(*controller))
            out.append(button.key + QLatin1Char('|') + button.label + (button.enabled ? "|on" : "|off"));
        return out;
    };
    EXPECT_EQ(keysAndLabels(), QStringList{"nuvra_chat-cloud-operation-sign-in-button|Sign in|off"});
    const auto signIn = nuvraChatCloudSignInButtons(*controller).first();
    EXPECT_TRUE(signIn.primary);
    EXPECT_TRUE(signIn.loginIcon);

    typeAddressAndConsent();
    EXPECT_EQ(keysAndLabels(), QStringList{"nuvra_chat-cloud-operation-sign-in-button|Sign in|on"});
    server->setReply("POST", QStringLiteral("/auth/v1/otp"), {200, {}, {}, true, {}});
    pressNuvraChatCloudSignInButton(*controller, Action::signIn);
    // Pressing returns nothing to wait on, so the test polls until the submit it started is under
    // way. The held reply then keeps "Sending..." in place.
    ASSERT_TRUE(settles([&] { return controller->sending(); }));
    EXPECT_EQ(keysAndLabels(), QStringList{"nuvra_chat-cloud-operation-sign-in-button|Sending...|off"});

    server->clearReplies();
    // The first controller is still busy with its held request, so the mailbox step is shown with
    // a second one. With the replies cleared, the server answers by itself again.
    auto answered = std::make_unique<NuvraChatCloudAuthController>(client.get());
    answered->updateEmail(QStringLiteral("anna@example.com"));
    answered->updatePrivacyConsent(true);
    runTask(answered->submit());
    EXPECT_EQ(nuvraChatCloudSignInButtons(*answered),
              (QList<NuvraChatCloudSignInButton>{
                  {Action::back, QStringLiteral("nuvra_chat-cloud-operation-back-button"), QStringLiteral("Back"),
                   false, true, false},
                  {Action::resend, QStringLiteral("nuvra_chat-cloud-operation-resend-link-button"),
                   QStringLiteral("Resend link"), true, true, false}}));
    // Back sends no request, so its effect can be checked right after the press.
    pressNuvraChatCloudSignInButton(*answered, Action::back);
    EXPECT_FALSE(answered->isCheckingEmail());
}

} // namespace test_cloud_auth_controller

namespace test_cloud_auth_controller
{

TEST_F(CloudAuthController, AfterBackTheMailedLinkStillSignsInUntilAnotherAddressIsAskedFor)
{
    // The address is misspelt on purpose: it passes the address check, so a mail really goes out
    // to it.
    typeAddressAndConsent(QStringLiteral("anna@exmaple.com"));
    runTask(controller->submit());
    ASSERT_TRUE(controller->isCheckingEmail());
    // Read now and kept, since it is tried again after a second request has replaced this one.
    const QString mistyped = *server->lastSignInLink(QStringLiteral("anna@exmaple.com"));
    controller->backToSignIn();
    EXPECT_FALSE(controller->isCheckingEmail());
    EXPECT_EQ(controller->emailInput(), QStringLiteral("anna@exmaple.com")) << "the typed address stays to mend";
    EXPECT_EQ(client->pendingSignInEmail(), QStringLiteral("anna@exmaple.com")) << "the mail is out all the same";

    // Another address asked for replaces the request: the first link is
    // refused, the new one signs in, also after Back.
    controller->updateEmail(QStringLiteral("anna@example.com"));
    runTask(controller->submit());
    ASSERT_TRUE(controller->isCheckingEmail());
    const QString mailed = *server->lastSignInLink(QStringLiteral("anna@example.com"));
    controller->backToSignIn();
    // The old link is tried first, while nobody is signed in. That shows it is ignored because its
    // request was replaced, and not because a session already exists.
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(mistyped))), NuvraChatBackendClient::LinkOutcome::Ignored);
    EXPECT_FALSE(controller->isSignedIn());
    EXPECT_EQ(runTask(client->handleSignInLink(QUrl(mailed))), NuvraChatBackendClient::LinkOutcome::SignedIn);
    ASSERT_TRUE(settles([&] { return controller->signedInEmail() == QStringLiteral("anna@example.com"); }));
    EXPECT_FALSE(controller->isCheckingEmail());
}

TEST_F(CloudAuthController, ASignInPendingFromAnEarlierStartAsksToCheckTheMailbox)
{
    QTemporaryDir dir;
    NuvraChatBackendClient::Options options;
    options.url = QUrl(server->baseUrl());
    options.publishableKey = QStringLiteral("test-publishable-key");
    options.sessionStore = store;
    // Both clients below get the same options, so this file is what carries the pending request
    // from one start to the next.
    options.pendingSignInFile = dir.filePath(QStringLiteral("pending.json"));
    {
        // The block destroys the first client before the second is made, as if the app had been
        // closed while the mail was on its way.
        NuvraChatBackendClient earlier(options);
        runTask(earlier.signInWithOtp(QStringLiteral("anna@example.com"), Json::object()));
    }
    NuvraChatBackendClient later(options);
    NuvraChatCloudAuthController restarted(&later);
    restarted.start();
    // Nothing was typed or submitted in this start. The address and the offer to resend come from
    // the request the earlier client left behind.
    EXPECT_TRUE(restarted.isCheckingEmail());
    EXPECT_EQ(restarted.pendingEmail(), QStringLiteral("anna@example.com"));
    EXPECT_TRUE(restarted.canResend());
    runTask(later.handleSignInLink(QUrl(*server->lastSignInLink(QStringLiteral("anna@example.com")))));
    ASSERT_TRUE(settles([&] { return restarted.isSignedIn() && !restarted.isCheckingEmail(); }));
    restarted.dispose();
}

} // namespace test_cloud_auth_controller
