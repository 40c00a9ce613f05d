// The cloud account views, the session menu's handlers and the usage
// display on a real AI pane, against the demo backend (sign-in links, the AI
// function and its metered usage), the fake sidecar and a real encrypted
// cache, on the offscreen platform.

#include "ai_pane/ai_pane_fixture.h"

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_time.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_account_controls.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_usage_view.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "support/nuvra_chat_screen_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gmock/gmock.h>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using ::testing::ElementsAre;

namespace
{

class AiAccountControlsTest : public nuvra_chat::testing::AiPaneTest
{
protected:
    void SetUp() override
    {
        AiPaneTest::SetUp();
        useTestTheme(Brightness::Light);
        guest = fake_backend::makeFakeBackendClient(*backend);
        cloudAuth = std::make_unique<NuvraChatCloudAuthController>(guest.get());
        cloudAuth->start();
        UrlOpener::shared().setLauncher([this](const QUrl &url) {
            opened << url;
            return true;
        });
    }

    void TearDown() override
    {
        delete window;
        drainEvents(50);
        UrlOpener::shared().setLauncher({});
        cloudAuth.reset();
        guest.reset();
        AiPaneTest::TearDown();
    }

    AnalysisPane *makePane(QWidget *parent)
    {
        AnalysisPaneServices s = services(true);
        s.cloudAuthController = cloudAuth.get();
        s.sessionMenuController = &menu;
        auto *pane = new AnalysisPane(s, parent);
        pane->setGeometry(parent->rect());
        installed = pane->routineAccountControls();
        return pane;
    }

    void open()
    {
        if (!pane)
            start();
        window = new QWidget;
        window->resize(480, 760);
        paneView = makePane(window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    template <typename T = QWidget> T *find(const QString &key) const { return window->findChild<T *>(key); }

    // A usage summary of the guest's current period, as the backend meters it.
    NuvraChatAiUsageSummary usageOf(const QString &userId, qint64 requests, double percent) const
    {
        NuvraChatAiUsageSummary summary;
        summary.userId = userId;
        summary.requestCount = requests;
        summary.usagePercent = percent;
        const QDateTime now = appClock().nowUtc();
        summary.periodStart = now.addDays(-3);
        summary.periodEnd = now.addDays(20);
        summary.updatedAt = now;
        summary.taskUsage = {{QStringLiteral("summary"), QString(), percent * 0.75, requests - 1},
                             {QStringLiteral("reply"), QString(), percent * 0.25, 1}};
        return summary;
    }

    // Opens the usage dialog and answers its total line once it shows.
    QString openUsageDialog()
    {
        detach(installed.usage->showUsageDialog());
        EXPECT_TRUE(eventually([&] { return find(QStringLiteral("nuvra_chat-ai-usage-summary")) != nullptr; }));
        drainEvents(150);
        return find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-total"))->text();
    }
    void closeUsageDialog()
    {
        QPointer<QWidget> content = find(QStringLiteral("nuvra_chat-ai-usage-summary"));
        OverlayHost::close(content);
        // The layer goes with a deferred delete, which waiting does not run.
        ASSERT_TRUE(eventually([&] { return !content || !content->isVisible(); }));
        drainEvents(50);
    }

    std::unique_ptr<NuvraChatBackendClient> guest;
    std::unique_ptr<NuvraChatCloudAuthController> cloudAuth;
    NuvraChatAiSessionMenuController menu;
    QWidget *window = nullptr;
    AnalysisPane *paneView = nullptr;
    AiPaneRoutineAccountControls installed;
    QList<QUrl> opened;
};

TEST_F(AiAccountControlsTest, SignInFromTheAccountViewThenSignOut)
{
    account.facts.loaded = false;
    // An address typed before the pane was made shows in its field.
    cloudAuth->updateEmail(QStringLiteral(" old@example.com"));
    open();
    backend->clearRequests();
    // The WhatsApp account is not there yet: the signed-out row.
    EXPECT_EQ(paneView->controller().content(), AnalysisPaneController::Content::signedOut);
    ASSERT_TRUE(find(QStringLiteral("nuvra_chat-ai-signed-out-message"))->isVisible());
    saveScreen(window, QStringLiteral("ai_account_signed_out_row"));
    account.facts.loaded = true;
    account.notifyListeners();
    ASSERT_TRUE(eventually([&] { return find(QStringLiteral("nuvra_chat-cloud-sign-in"))->isVisible(); }));

    auto *field = find<QLineEdit>(QStringLiteral("nuvra_chat-cloud-email-field"));
    auto *consent = find<QCheckBox>(QStringLiteral("nuvra_chat-cloud-privacy-checkbox"));
    ASSERT_TRUE(field && consent);
    EXPECT_EQ(field->text(), QStringLiteral("old@example.com"));
    EXPECT_EQ(field->cursorPosition(), field->text().size());
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(cloudAuth->emailInput().isEmpty());
    // A blank typed first goes at the next edit that changes the address.
    QTest::keyClicks(field, QStringLiteral(" m"));
    EXPECT_EQ(field->text(), QStringLiteral("m"));
    EXPECT_EQ(field->cursorPosition(), 1);
    QTest::keyClicks(field, QStringLiteral("ia@example.com"));
    EXPECT_EQ(cloudAuth->emailInput(), QStringLiteral("mia@example.com"));
    saveScreen(window, QStringLiteral("ai_account_sign_in_form"));

    // Tab from the field reaches the consent box, which shows the ring the
    // other controls show: around the box, not only the style's faint mark
    // inside it.
    const QRect aroundBox(consent->mapTo(window, QPoint(-6, -6)), consent->size() + QSize(12, 12));
    const auto outsideTheBox = [&] {
        QImage picture = window->grab(aroundBox).toImage();
        QPainter painter(&picture);
        painter.fillRect(QRect(QPoint(6, 6), consent->size()), Qt::black);
        return picture;
    };
    const QImage plain = outsideTheBox();
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(consent->hasFocus());
    saveScreen(window, QStringLiteral("ai_account_consent_from_the_keyboard"));
    EXPECT_GT(nuvra_chat::testing::pixelsTurnedPrimary(outsideTheBox(), plain), 40);
    field->setFocus();

    // Enter without the consent sends nothing.
    QTest::keyClick(field, Qt::Key_Return);
    drainEvents(100);
    EXPECT_TRUE(backend->requestsTo(QStringLiteral("/auth/v1/otp")).isEmpty());
    EXPECT_FALSE(cloudAuth->isCheckingEmail());

    // The legal pages open on the maker's site.
    auto *copy = find<QLabel>(QStringLiteral("nuvra_chat-cloud-privacy-text"));
    emit copy->linkActivated(QStringLiteral("privacy"));
    emit copy->linkActivated(QStringLiteral("terms"));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/privacy"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/tos"));
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
    // From the keyboard: Tab from the box lands on a link, not on the text
    // as a whole, and Enter opens it; Tab again, the next link.
    opened.clear();
    consent->setFocus();
    QTest::keyClick(consent, Qt::Key_Tab);
    ASSERT_TRUE(copy->hasFocus());
    QTest::keyClick(copy, Qt::Key_Return);
    QTest::keyClick(copy, Qt::Key_Tab);
    ASSERT_TRUE(copy->hasFocus());
    QTest::keyClick(copy, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/privacy"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/tos"));
    opened.clear();

    QTest::mouseClick(consent, Qt::LeftButton);
    EXPECT_TRUE(cloudAuth->privacyConsent());
    QTest::keyClick(field, Qt::Key_Return);
    // While the link is on its way the consent cannot change.
    EXPECT_TRUE(cloudAuth->sending());
    EXPECT_FALSE(consent->isEnabled());
    ASSERT_TRUE(eventually([&] { return cloudAuth->isCheckingEmail(); }));
    auto *checking = find<ThemedText>(QStringLiteral("nuvra_chat-cloud-check-email-text"));
    ASSERT_TRUE(eventually([&] { return checking->isVisible() && !field->isVisible(); }));
    EXPECT_EQ(checking->text(), QStringLiteral("Open the email sent to mia@example.com and tap the link to return to "
                                               "Nuvra Chat."));
    EXPECT_EQ(find<ThemedText>(QStringLiteral("nuvra_chat-cloud-sign-in-headline"))->text(),
              QStringLiteral("Check your email"));
    saveScreen(window, QStringLiteral("ai_account_check_email"));

    // A second link too soon is refused: the error shows below, still in
    // the check-your-e-mail state.
    backend->setLinkInterval(std::chrono::minutes(5));
    runTask(cloudAuth->resend());
    ASSERT_FALSE(cloudAuth->error().isEmpty());
    ASSERT_TRUE(eventually([&] { return find(QStringLiteral("nuvra_chat-cloud-sign-in-error"))->isVisible(); }));
    EXPECT_EQ(find<ThemedText>(QStringLiteral("nuvra_chat-cloud-sign-in-error-text"))->text(), cloudAuth->error());
    saveScreen(window, QStringLiteral("ai_account_check_email_error"));

    // The link from the mail signs in: the pane shows the workbench and
    // pulls the new user's usage at once.
    const QString userId = backend->userIdFor(QStringLiteral("mia@example.com"));
    const auto link = backend->lastSignInLink(QStringLiteral("mia@example.com"));
    ASSERT_TRUE(link);
    runTask(guest->handleSignInLink(QUrl(*link)));
    ASSERT_TRUE(eventually([&] { return cloudAuth->isSignedIn() && installed.usage->cloudUserId() == userId; }));
    ASSERT_TRUE(eventually([&] { return installed.usage->usage() && installed.usage->usage()->userId == userId; }));
    // What the user spent meanwhile is stored; the display follows the store.
    NuvraChatAiUsageSummary spent = usageOf(userId, 4, 12.5);
    spent.periodStart = installed.usage->usage()->periodStart;
    spent.periodEnd = installed.usage->usage()->periodEnd;
    runTask(nav->upsertAiUsageSummary(spent));
    ASSERT_TRUE(eventually([&] { return installed.usage->usage() && installed.usage->usage()->requestCount == 4; }));
    EXPECT_NE(paneView->controller().content(), AnalysisPaneController::Content::cloudSignIn);
    EXPECT_EQ(openUsageDialog(), QStringLiteral("12.50%"));
    EXPECT_EQ(find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-description"))->text(),
              QStringLiteral("4 requests this period. Current quota usage and task breakdown are shown below."));
    auto *chart = find<AiUsageTaskBarChart>(QStringLiteral("nuvra_chat-ai-usage-task-chart"));
    ASSERT_TRUE(chart);
    EXPECT_THAT(chart->barHeights(), ElementsAre(100, 33));
    saveScreen(window, QStringLiteral("ai_usage_dialog"));
    // In the desktop's own font too the dialog holds the whole total
    // without scrolling.
    closeUsageDialog();
    ThemeController::instance().setFontFamily(AppTheme::defaultFontFamily());
    const QSize narrow = window->size();
    window->resize(1280, 800);
    paneView->setGeometry(window->rect());
    EXPECT_EQ(openUsageDialog(), QStringLiteral("12.50%"));
    const auto *scroll = find<QScrollArea>(QStringLiteral("nuvra_chat-overlay-scroll"));
    ASSERT_TRUE(scroll);
    auto *total = find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-total"));
    const QRect totalOnScreen(total->mapTo(scroll->viewport(), QPoint(0, 0)), total->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(totalOnScreen))
        << "total at " << totalOnScreen.y() << "+" << totalOnScreen.height() << " in " << scroll->viewport()->height();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    saveScreen(window, QStringLiteral("ai_usage_dialog_desktop_font"));
    closeUsageDialog();
    useTestTheme();
    window->resize(narrow);
    paneView->setGeometry(window->rect());
    openUsageDialog();

    // Signing out clears the shown usage at once, dialog and all.
    runTask(cloudAuth->signOut());
    ASSERT_TRUE(eventually([&] { return !installed.usage->usage(); }));
    EXPECT_EQ(find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-total"))->text(), QStringLiteral("0.00%"));
    EXPECT_FALSE(find(QStringLiteral("nuvra_chat-ai-usage-task-chart")));
    saveScreen(window, QStringLiteral("ai_usage_dialog_signed_out"));
    closeUsageDialog();
}

TEST_F(AiAccountControlsTest, UsageFromAStoredSummaryAndAfterARun)
{
    runTask(fake_backend::signInThroughFakeBackend(*guest, *backend, QStringLiteral("anna@example.com")));
    const QString userId = guest->currentSession()->user.id;
    // A stored period that has ended, and stored so recently that the pane's
    // first pull leaves it alone: it shows as no usage.
    start();
    NuvraChatAiUsageSummary ended = usageOf(userId, 9, 40);
    ended.periodStart = appClock().nowUtc().addDays(-40);
    ended.periodEnd = appClock().nowUtc().addDays(-10);
    runTask(nav->upsertAiUsageSummary(ended));
    open();
    ASSERT_EQ(installed.usage->cloudUserId(), userId);
    ASSERT_TRUE(installed.usage->hasUsageSync());
    ASSERT_TRUE(installed.usage->pullTimerActive());
    ASSERT_TRUE(eventually([&] { return installed.usage->usage() && installed.usage->usage()->requestCount == 9; }));
    EXPECT_EQ(openUsageDialog(), QStringLiteral("0.00%"));
    EXPECT_EQ(find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-description"))->text().left(10),
              QStringLiteral("0 requests"));
    saveScreen(window, QStringLiteral("ai_usage_dialog_period_ended"));

    // An AI answer brings the usage of the current period; the open dialog
    // follows it.
    select(anna);
    ASSERT_TRUE(runTask(paneView->controller().generate(AiWorkbenchMode::summary)));
    ASSERT_TRUE(eventually([&] {
        const auto usage = installed.usage->usage();
        return usage && usage->requestCount >= 1 && usage->periodEnd && *usage->periodEnd > appClock().nowUtc();
    }));
    ASSERT_TRUE(eventually([&] {
        return find<ThemedText>(QStringLiteral("nuvra_chat-ai-usage-description"))->text().left(10) !=
               QStringLiteral("0 requests");
    }));
    // The dialog grows with what arrived: its total (and chart) lie inside
    // its box, none of it clipped.
    const auto insideBox = [&](const QString &name) {
        QWidget *part = find(name);
        OverlayLayer *layer = part ? OverlayHost::layerOf(part) : nullptr;
        return layer && layer->contentRect().contains(QRect(part->mapTo(layer, QPoint()), part->size()));
    };
    ASSERT_TRUE(eventually([&] {
        return insideBox(QStringLiteral("nuvra_chat-ai-usage-total")) &&
               (!find(QStringLiteral("nuvra_chat-ai-usage-task-chart")) ||
                insideBox(QStringLiteral("nuvra_chat-ai-usage-task-chart")));
    }));
    drainEvents(150);
    saveScreen(window, QStringLiteral("ai_usage_dialog_after_run"));
    closeUsageDialog();

    // The usage stored with the answer is fresh: opening the dialog again
    // at once asks the cloud for nothing.
    backend->clearRequests();
    openUsageDialog();
    drainEvents(300);
    closeUsageDialog();
    EXPECT_TRUE(backend->requestsTo(QStringLiteral("/functions/v1/nuvra_chat-ai")).isEmpty());

    // The prompt's usage button opens the same dialog; a click takes no
    // focus (Tab reaches it).
    auto *button = find<QAbstractButton>(QStringLiteral("nuvra_chat-ai-usage-button"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(button->toolTip(), QStringLiteral("AI usage"));
    button->click();
    ASSERT_TRUE(eventually([&] {
        for (auto *content : window->findChildren<QWidget *>(QStringLiteral("nuvra_chat-ai-usage-summary"))) {
            if (content->isVisible())
                return true;
        }
        return false;
    }));
}

TEST_F(AiAccountControlsTest, TheSessionMenuReachesOnlyTheAttachedPane)
{
    runTask(fake_backend::signInThroughFakeBackend(*guest, *backend, QStringLiteral("anna@example.com")));
    // No pane: the bottom bar is told so.
    EXPECT_FALSE(runTask(menu.showUsage()));
    EXPECT_FALSE(runTask(menu.openTerms()));
    open();
    EXPECT_TRUE(menu.hasAttachedPane());
    EXPECT_TRUE(runTask(menu.openPrivacy()));
    EXPECT_TRUE(runTask(menu.openTerms()));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/privacy"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/tos"));

    // A newer pane takes over; the old one going away leaves it attached.
    auto *second = new QWidget;
    second->resize(400, 600);
    AnalysisPane *newer = makePane(second);
    delete paneView;
    paneView = nullptr;
    EXPECT_TRUE(menu.hasAttachedPane());
    bool shown = false;
    detach([](NuvraChatAiSessionMenuController *menu, bool *shown) -> QCoro::Task<> {
        *shown = co_await menu->showUsage();
    }(&menu, &shown));
    ASSERT_TRUE(
        eventually([&] { return second->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-usage-summary")); }));
    OverlayHost::close(second->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-usage-summary")));
    ASSERT_TRUE(eventually([&] { return shown; }));
    delete newer;
    EXPECT_FALSE(runTask(menu.showUsage()));
    delete second;
}

TEST_F(AiAccountControlsTest, ACacheThatOpensAfterThePaneBringsTheUsage)
{
    runTask(fake_backend::signInThroughFakeBackend(*guest, *backend, QStringLiteral("anna@example.com")));
    start(false);
    window = new QWidget;
    window->resize(480, 760);
    AnalysisPaneServices s = services(false);
    s.cloudAuthController = cloudAuth.get();
    s.sessionMenuController = &menu;
    paneView = new AnalysisPane(s, window);
    installed = paneView->routineAccountControls();
    EXPECT_FALSE(installed.usage->hasUsageSync());
    EXPECT_FALSE(installed.usage->usage());

    s.navRepository = nav.get();
    s.effectiveNav = {&navHolder, [this] { return navHolder.value; }};
    paneView->controller().updateServices(s);
    ASSERT_TRUE(installed.usage->hasUsageSync());
    // The first pull fetches the user's period and the store shows it.
    const QString userId = guest->currentSession()->user.id;
    ASSERT_TRUE(eventually([&] { return installed.usage->usage() && installed.usage->usage()->userId == userId; }));
    EXPECT_TRUE(menu.hasAttachedPane());
}

} // namespace
