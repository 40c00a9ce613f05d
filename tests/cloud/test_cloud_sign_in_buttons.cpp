// The cloud sign-in buttons of the operation bar, driven through the real
// controller against the fake backend.
#include "cloud_test_support.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/nuvra_chat_cloud_sign_in_buttons.h"
#include "support/nuvra_chat_screen_support.h"

#include <QTest>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cloud_sign_in_buttons
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// Shows the sign-in buttons in an operation bar and checks that they follow the controller both
// ways: its state decides which buttons exist and how they look, and clicks on them reach the fake
// server through it. SetUp starts the controller before the buttons are built on it, then shows
// the bar and waits for its window, which the clicks and screenshots need. Tests look a button up
// by its key again after each change of state.
class CloudSignInButtons : public CloudFixture
{
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        useTestTheme();
        controller = std::make_unique<NuvraChatCloudAuthController>(client.get());
        controller->start();
        buttons = new nuvra_chat::detail::CloudSignInOperationButtons(controller.get(), QColor(0x1d, 0x1b, 0x20));
        bar = std::make_unique<OperationBar>(buttons, 44);
        bar->resize(420, int(OperationBar::effectiveHeight(44)));
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    }

    // Returns null when the bar has no button with this key, which the tests use to check that one
    // is gone. A pointer should not be kept across a change of state, because the buttons may be
    // replaced.
    AppActionButton *button(const char *key) const { return bar->findChild<AppActionButton *>(QString::fromUtf8(key)); }

    // Declared before the bar, so it is destroyed after it: the buttons work on a raw pointer to
    // this controller.
    std::unique_ptr<NuvraChatCloudAuthController> controller;
    nuvra_chat::detail::CloudSignInOperationButtons *buttons = nullptr;
    std::unique_ptr<OperationBar> bar;
};

} // namespace

TEST_F(CloudSignInButtons, SignInThenCheckTheMailboxThenBack)
{
    AppActionButton *signIn = button("nuvra_chat-cloud-operation-sign-in-button");
    ASSERT_TRUE(signIn);
    EXPECT_FALSE(signIn->isActive());
    saveScreen(bar.get(), QStringLiteral("cloud_sign_in_buttons_disabled"));

    controller->updateEmail(QStringLiteral("anna@example.com"));
    controller->updatePrivacyConsent(true);
    // Looked up again, since the change of input may have replaced the button found above.
    signIn = button("nuvra_chat-cloud-operation-sign-in-button");
    ASSERT_TRUE(signIn && signIn->isActive());
    saveScreen(bar.get(), QStringLiteral("cloud_sign_in_buttons_ready"));

    // The reply is held back, so the bar stays at "Sending..." long enough to be checked and
    // saved.
    server->setReply("POST", QStringLiteral("/auth/v1/otp"), {200, {}, {}, true, {}});
    QTest::mouseClick(signIn, Qt::LeftButton);
    ASSERT_TRUE(settles([&] {
        auto *sending = button("nuvra_chat-cloud-operation-sign-in-button");
        return sending && sending->options().label == QLatin1String("Sending...");
    }));
    EXPECT_FALSE(button("nuvra_chat-cloud-operation-sign-in-button")->isActive());
    saveScreen(bar.get(), QStringLiteral("cloud_sign_in_buttons_sending"));
}

TEST_F(CloudSignInButtons, CheckingTheMailboxOffersBackAndResend)
{
    controller->updateEmail(QStringLiteral("anna@example.com"));
    controller->updatePrivacyConsent(true);
    runTask(controller->submit());
    // The bar may catch up with the controller a little later, so the test waits for the button
    // and not just for the submit.
    ASSERT_TRUE(settles([&] { return button("nuvra_chat-cloud-operation-resend-link-button") != nullptr; }));
    EXPECT_FALSE(button("nuvra_chat-cloud-operation-sign-in-button"));
    EXPECT_TRUE(button("nuvra_chat-cloud-operation-resend-link-button")->isActive());
    saveScreen(bar.get(), QStringLiteral("cloud_sign_in_buttons_checking_mailbox"));

    QTest::mouseClick(button("nuvra_chat-cloud-operation-resend-link-button"), Qt::LeftButton);
    // Two requests: one from the submit above and one from this click.
    ASSERT_TRUE(settles([&] { return server->requestsTo(QStringLiteral("/auth/v1/otp")).size() == 2; }));
    // A request that has arrived is not yet answered. Back is pressed only when the resend is
    // over, so its answer cannot interfere.
    ASSERT_TRUE(settles([&] { return !controller->sending(); }));

    QTest::mouseClick(button("nuvra_chat-cloud-operation-back-button"), Qt::LeftButton);
    EXPECT_FALSE(controller->isCheckingEmail());
    ASSERT_TRUE(settles([&] { return button("nuvra_chat-cloud-operation-sign-in-button") != nullptr; }));
    EXPECT_FALSE(button("nuvra_chat-cloud-operation-back-button"));
}

} // namespace test_cloud_sign_in_buttons
