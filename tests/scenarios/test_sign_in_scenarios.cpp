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
const QString signInError = QStringLiteral("nuvra_chat-cloud-sign-in-error-text");
const QString summaries = QStringLiteral("AI summary answered");

// The cloud session kept in the keychain, for this backend; none when there is none.
std::optional<NuvraChatBackendSession> keptSession(const QString &backend)
{
    const auto store = makeSystemBackendSessionStore();
    const NuvraChatBackendSessionStore::Read kept = nuvra_chat::testing::runTask(store->read());
    if (kept.status != NuvraChatBackendSessionStore::Read::Status::Found)
        return std::nullopt;
    return nuvra_chat::detail::decodeStoredSession(kept.data, backend);
}

// The app with the fake backend, and the user's hands on its cloud sign-in.
class CloudScenario : public AppScenario
{
protected:
    // The user asks for a link (the address, the consent, "Sign in") and
    // the backend "mails" it; the link, empty when none came.
    QString askForASignInLink(const QString &address)
    {
        EXPECT_TRUE(eventually([&] {
            return drive({QStringLiteral("type"), emailField, address}) == QLatin1String("ok");
        })) << "the sign-in field never showed; shown: "
            << drive({QStringLiteral("names")}).toStdString() << "\n"
            << appEndReport();
        EXPECT_EQ(drive({QStringLiteral("click"), consentBox}), QStringLiteral("ok"));
        EXPECT_TRUE(eventually([&] {
            return drive({QStringLiteral("click"), signInButton}) == QLatin1String("ok");
        })) << "the sign-in button never became usable";
        return awaitMailedSignInLink(address);
    }

    // The app signed in to the backend through the mailed link.
    void signInThroughTheWindow(const QString &address)
    {
        const QString link = askForASignInLink(address);
        ASSERT_FALSE(link.isEmpty());
        EXPECT_EQ(runSecondStart({link}), 0);
        ASSERT_TRUE(eventually([&] {
            return drive({QStringLiteral("shown"), signInView}) == QLatin1String("no");
        })) << backendLog().toStdString();
    }

    // Asks the AI for a summary of the open chat, as the user does with its button.
    bool askForASummary()
    {
        return eventually([&] {
            // The empty conversation's task, the expanded prompt's, or the compact one's.
            for (const QString &button :
                 {QStringLiteral("nuvra_chat-ai-empty-action-summary"), QStringLiteral("nuvra_chat-ai-action-summary"),
                  QStringLiteral("nuvra_chat-ai-compact-action-summary")}) {
                if (drive({QStringLiteral("click"), button}) == QLatin1String("ok"))
                    return true;
            }
            return false;
        });
    }
};

TEST_F(CloudScenario, ASignInLinkOpenedByASecondStartSignsInTheRunningAppAlsoAfterBack)
{
    startBackend();
    useDriver();
    startApp();
    const QString address = QStringLiteral("reader@example.com");
    const QString link = askForASignInLink(address);
    ASSERT_FALSE(link.isEmpty());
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
    const auto session = keptSession(backendUrl());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user.email, address);
    EXPECT_TRUE(appRunning());
}

TEST_F(CloudScenario, ARestartedBackendKeepsTheSessionAndOneThatForgotItEndsItWithAPlainSentence)
{
    const QString backendData = dir.filePath(QStringLiteral("backend-data"));
    startBackend(backendData);
    useDriver();
    captureAppLog();
    startApp();
    const QString address = QStringLiteral("reader@example.com");
    signInThroughTheWindow(address);
    ASSERT_FALSE(HasFailure());
    // A chat open beside the AI pane.
    ASSERT_TRUE(chatListCached());
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("tap"), QStringLiteral("nuvra_chat-chat-nav-item-Ada Quist")}) ==
               QLatin1String("ok");
    })) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(askForASummary()) << drive({QStringLiteral("names")}).toStdString();
    ASSERT_TRUE(eventually([&] { return backendLog().count(summaries) == 1; })) << backendLog().toStdString();

    // The backend restarts over the folder it keeps its sessions in: the
    // session goes on, without even a renewal.
    restartBackend(backendData);
    ASSERT_TRUE(askForASummary());
    ASSERT_TRUE(eventually([&] { return backendLog().count(summaries) == 2; })) << backendLog().toStdString();
    EXPECT_EQ(backendLog().count(QStringLiteral("POST /functions/v1/nuvra_chat-ai 401")), 0);
    EXPECT_EQ(backendLog().count(QStringLiteral("POST /auth/v1/token")), 0);

    // It restarts without them: the call is refused, the renewal too, and
    // the app signs out of the cloud and says why on the sign-in page.
    restartBackend(QString());
    ASSERT_TRUE(askForASummary());
    const QString ended = QStringLiteral("Your session has ended. Sign in again.");
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("text"), signInError}) == ended;
    })) << drive({QStringLiteral("text"), signInError}).toStdString()
        << "\n"
        << backendLog().toStdString();
    EXPECT_EQ(drive({QStringLiteral("shown"), signInView}), QStringLiteral("yes"));
    EXPECT_EQ(backendLog().count(summaries), 2);
    // Renewed once, refused: one renewal however many calls were refused.
    EXPECT_EQ(backendLog().count(QStringLiteral("POST /auth/v1/token 400")), 1) << backendLog().toStdString();
    // The window says so at once; the keychain's removal follows.
    EXPECT_TRUE(eventually([&] { return !keptSession(backendUrl()); })) << "the ended session left the keychain";
    // The failed request is in the app's log, in the user's words, never the backend's.
    EXPECT_TRUE(eventually([&] { return appLog().contains(QStringLiteral("AI request failed: summary")); }));
    EXPECT_FALSE(appLog().contains(QStringLiteral("Invalid JWT"))) << appLog().toStdString();
}

} // namespace

} // namespace test_sign_in_scenarios
