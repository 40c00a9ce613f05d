// A sign-in link as a user meets it: asked for in the running app, opened
// from the mail, which starts the app a second time; the second start hands
// the link to the running one, which signs in, also when the user went Back
// from "check your email" meanwhile. Against the fake backend on a loopback
// port of its own.

#include "app_scenario.h"

#include "config/nuvra_chat_backend_session.h"
#include "support/nuvra_chat_test_support.h"

namespace test_sign_in_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

const QString emailField = QStringLiteral("nuvra_chat-cloud-email-field");
const QString consentBox = QStringLiteral("nuvra_chat-cloud-privacy-checkbox");
const QString signInButton = QStringLiteral("nuvra_chat-cloud-operation-sign-in-button");
const QString backButton = QStringLiteral("nuvra_chat-cloud-operation-back-button");
const QString signInView = QStringLiteral("nuvra_chat-cloud-sign-in");

TEST_F(AppScenario, ASignInLinkOpenedByASecondStartSignsInTheRunningAppAlsoAfterBack)
{
    startBackend();
    useDriver();
    startApp();

    // The user asks for a link: the address, the consent, "Sign in".
    const QString address = QStringLiteral("reader@example.com");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("type"), emailField, address}) == QLatin1String("ok");
    })) << "the sign-in field never showed; shown: "
        << drive({QStringLiteral("names")}).toStdString() << "\n"
        << appEndReport();
    ASSERT_EQ(drive({QStringLiteral("click"), consentBox}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("click"), signInButton}) == QLatin1String("ok"); }))
        << "the sign-in button never became usable";
    QString link;
    ASSERT_TRUE(eventually([&] {
        link = mailedSignInLink(address);
        return !link.isEmpty();
    })) << backendLog().toStdString();
    // The app waits for the mail; the user goes Back before it comes.
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), backButton}) == QLatin1String("yes"); }));
    ASSERT_EQ(drive({QStringLiteral("click"), backButton}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), signInButton}) == QLatin1String("yes"); }));

    // The mail's link starts the app again: that start hands the link over and ends.
    EXPECT_EQ(runSecondStart({link}), 0);

    // The running app signed in: its sign-in view went, and the keychain
    // holds a session of the address for this backend.
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), signInView}) == QLatin1String("no") &&
               drive({QStringLiteral("shown"), backButton}) == QLatin1String("no");
    })) << backendLog().toStdString();
    const auto store = makeSystemBackendSessionStore();
    const NuvraChatBackendSessionStore::Read kept = nuvra_chat::testing::runTask(store->read());
    ASSERT_EQ(kept.status, NuvraChatBackendSessionStore::Read::Status::Found);
    const auto session = nuvra_chat::detail::decodeStoredSession(kept.data, backendUrl());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user.email, address);
    EXPECT_TRUE(appRunning());
}

} // namespace

} // namespace test_sign_in_scenarios
