/*
 * Tests the short notices from AppSnackBars at two levels. The SnackBarCenter, one shared
 * instance, holds the current notice and its hide timer, and each CustomSnackBarOverlay draws that
 * notice over its own pane. Hide times run on a manual clock that moves only when a test advances
 * it, while slides run in real time and are waited for. A notice therefore cannot time out while a
 * test waits for an animation. Dismissing goes through the center, so it reaches every presenter.
 */
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_timer_source.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;

namespace
{

class SnackBars : public ::testing::Test
{
protected:
    // The center outlives each test, so a notice left by an earlier one is dismissed here, after
    // the manual clock is in place.
    void SetUp() override
    {
        useTestTheme();
        center().setTimerSource(&timers);
        center().dismiss();
    }
    // The clock is a member of the fixture and is destroyed with it, so the center must let go of
    // it here. Dismissing comes first, while the clock that holds any pending hide timer is still
    // installed.
    void TearDown() override
    {
        center().dismiss();
        center().setTimerSource(nullptr);
    }
    static SnackBarCenter &center() { return SnackBarCenter::instance(); }
    QString shownText() const { return center().current() ? center().current()->message : QString(); }

    ManualTimerSource timers;
    QList<HapticFeedback> haptics;
    // Declared after the list its handler appends to. Members are destroyed in reverse order, so
    // the sink goes first and can never write to a dead list.
    ScopedHapticSink sink{[this](HapticFeedback f) { haptics.append(f); }};
};

} // namespace

TEST_F(SnackBars, EachKindTakesItsColoursIconAndHaptic)
{
    const AppTheme &theme = appTheme();
    struct Case {
        const char *name;
        std::function<void()> post;
        QColor background, foreground;
        char32_t icon;
        std::optional<HapticFeedback> haptic;
    };
    // The posts are wrapped in lambdas so that each runs inside the loop, after the haptics of the
    // case before have been cleared. An info notice is the one kind without haptic feedback.
    const Case cases[] = {
        {"error", [] { AppSnackBars::showError(QStringLiteral("m")); }, theme.colors.error, theme.colors.onError,
         icons::error, HapticFeedback::HeavyImpact},
        {"success", [] { AppSnackBars::showSuccess(QStringLiteral("m")); }, theme.status.success,
         theme.status.onSuccess, icons::check, HapticFeedback::LightImpact},
        {"warning", [] { AppSnackBars::showWarning(QStringLiteral("m")); }, theme.status.warning,
         theme.status.onWarning, icons::warning, HapticFeedback::MediumImpact},
        {"info", [] { AppSnackBars::showInfo(QStringLiteral("m")); }, theme.colors.inverseSurface,
         theme.colors.onInverseSurface, icons::info, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        haptics.clear();
        c.post();
        // Stops the test when there is no notice, since the lines below dereference it.
        ASSERT_TRUE(center().current());
        EXPECT_EQ(center().current()->background, c.background);
        EXPECT_EQ(center().current()->foreground, c.foreground);
        EXPECT_EQ(center().current()->icon, c.icon);
        EXPECT_FALSE(center().current()->persistent);
        if (c.haptic)
            EXPECT_EQ(haptics, QList<HapticFeedback>{*c.haptic});
        else
            EXPECT_TRUE(haptics.isEmpty());
    }
}

TEST_F(SnackBars, ANewNoticeReplacesTheShownOneAndKeepsOnlyItsOwnHideTime)
{
    AppSnackBars::showError(QStringLiteral("first"));
    // The id tells the two notices apart, as the second one must be a new notice and not the first
    // with its text changed.
    const int firstId = center().current()->id;
    timers.advance(2000);
    AppSnackBars::showSuccess(QStringLiteral("second"));
    EXPECT_EQ(shownText(), QStringLiteral("second"));
    EXPECT_NE(center().current()->id, firstId);
    // The first notice's 6 s pass; its timer was cancelled.
    timers.advance(4000);
    EXPECT_EQ(shownText(), QStringLiteral("second"));
    // The second notice was posted at 2000 ms and lives 6000 ms. This step ends at 7999 ms, with
    // the notice still up, and the last millisecond takes it away at 8000.
    timers.advance(1999);
    EXPECT_EQ(shownText(), QStringLiteral("second"));
    timers.advance(1);
    EXPECT_FALSE(center().current());
    // Shows that the replaced notice left no timer behind.
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST_F(SnackBars, PersistentInfoStaysUntilItsHandleOrANewerNotice)
{
    AppSnackBars::showWarning(QStringLiteral("normal"));
    // The warning still has its own hide timer pending when the persistent notice takes its place.
    // The 60 s below would run that timer out if it had not been cancelled.
    timers.advance(1000);
    const AppSnackBarHandle handle = AppSnackBars::showInfo(QStringLiteral("working"), true);
    EXPECT_TRUE(center().current()->persistent);
    timers.advance(60000);
    EXPECT_EQ(shownText(), QStringLiteral("working"));
    // The hide time plays no part here: only the handle, or a newer notice, takes a persistent
    // notice away.
    handle.dismiss();
    EXPECT_FALSE(center().current());

    // A handle of an older notice leaves a newer one alone.
    const AppSnackBarHandle older = AppSnackBars::showInfo(QStringLiteral("older"), true);
    AppSnackBars::showError(QStringLiteral("newer"));
    // A handle is bound to the notice it came from. Without that, a task that finishes late would
    // remove a message the user has not read yet.
    older.dismiss();
    EXPECT_EQ(shownText(), QStringLiteral("newer"));
}

TEST_F(SnackBars, PresenterSlidesTheNoticeInAndOutOverItsPane)
{
    QWidget pane;
    pane.resize(420, 300);
    // The pane owns the presenter as its child, so nothing here deletes it. It stays hidden until
    // there is a notice to show.
    auto *presenter = new CustomSnackBarOverlay(&pane);
    pane.show();
    EXPECT_FALSE(presenter->isVisible());

    AppSnackBars::showError(QStringLiteral("Could not send the message"));
    ASSERT_TRUE(waitUntil([&] { return presenter->presence() == 1.0; }));
    EXPECT_TRUE(presenter->isVisible());
    const QRectF bar = presenter->visibleBarRect();
    EXPECT_EQ(bar.left(), 8);
    EXPECT_EQ(bar.top(), 8);
    // The bar keeps 8 px free on both sides, so a 420 px pane leaves 404.
    EXPECT_EQ(bar.width(), 420 - 16);
    // 12 px above and below one 24 px line of the large body style.
    EXPECT_NEAR(bar.height(), 48, 1);

    // A long message wraps over several lines and the bar grows.
    AppSnackBars::showInfo(QString(QStringLiteral("A much longer notice that needs more than one line ")).repeated(3));
    ASSERT_TRUE(waitUntil([&] { return presenter->presence() == 1.0; }));
    // Two lines already make 12 + 2 * 24 + 12 = 72, so more than 70 means that the text has
    // wrapped.
    EXPECT_GT(presenter->visibleBarRect().height(), 70);

    center().dismiss();
    // The presenter may hold on to the notice while the bar slides out, so its own state is waited
    // for instead of the center's.
    ASSERT_TRUE(waitUntil([&] { return !presenter->currentNotice(); }));
    EXPECT_FALSE(presenter->isVisible());
}

TEST_F(SnackBars, ANoticeGoesBelowAConnectionStripShownInItsPane)
{
    // The strip that says the runtime is out of reach, inside the pane's views.
    QWidget pane;
    pane.resize(420, 300);
    auto *messages = new QWidget(&pane);
    messages->setGeometry(0, 30, 420, 270);
    auto *strip = new QWidget(messages);
    // The test gives the presenter no pointer to the strip. The object name is what marks it, so
    // it must stay equal to the one the presenter looks for.
    strip->setObjectName(QStringLiteral("nuvra_chat-runtime-connection-banner"));
    // These coordinates are relative to the messages widget, which itself starts at 30. In the
    // pane the strip ends at 30 + 40 = 70, and the notice follows 8 px below, at 78. Leaving out
    // the parent's offset would give 48.
    strip->setGeometry(0, 0, 420, 40);
    auto *presenter = new CustomSnackBarOverlay(&pane);
    pane.show();

    AppSnackBars::showError(QStringLiteral("The sidecar did not confirm the send"));
    ASSERT_TRUE(waitUntil([&] { return presenter->presence() == 1.0; }));
    EXPECT_EQ(presenter->visibleBarRect().top(), 30 + 40 + 8);
    saveScreen(&pane, QStringLiteral("snack_bar_below_connection_strip"));

    // Without the strip the notice is at the top again.
    strip->hide();
    AppSnackBars::showError(QStringLiteral("Could not send the message"));
    ASSERT_TRUE(waitUntil([&] { return presenter->presence() == 1.0; }));
    EXPECT_EQ(presenter->visibleBarRect().top(), 8);
}

TEST_F(SnackBars, DragsAndFlingsHideTheNoticeForEveryPresenter)
{
    QWidget window;
    window.resize(840, 300);
    auto *left = new QWidget(&window);
    left->setGeometry(0, 0, 420, 300);
    auto *right = new QWidget(&window);
    right->setGeometry(420, 0, 420, 300);
    auto *dragged = new CustomSnackBarOverlay(left);
    auto *other = new CustomSnackBarOverlay(right);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // One step of a drag: the distance moved and the pause before it. Together they set the speed.
    struct Move {
        int dy;
        int delayMs;
    };
    struct Case {
        const char *name;
        QList<Move> moves;
        bool hides;
        int exitSign; // +1 leaves downwards, -1 upwards
    };
    // The slow drag covers 20 px in 200 ms, about 100 px/s, and the notice stays. The upward one
    // covers only 18 px, but in 30 ms, which makes 600 px/s, and hides it. So distance alone does
    // not decide.
    const Case cases[] = {
        {"30 px down", {{10, 20}, {10, 20}, {10, 20}}, true, +1},
        {"20 px down, slowly", {{10, 100}, {10, 100}}, false, 0},
        {"upward fling at 600 px/s", {{-6, 10}, {-6, 10}, {-6, 10}}, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Persistent, so that only the gesture can hide it.
        AppSnackBars::showInfo(QStringLiteral("Swipe me"), true);
        ASSERT_TRUE(waitUntil([&] { return dragged->presence() == 1.0 && other->presence() == 1.0; }));
        const QRectF rest = dragged->visibleBarRect();
        // The press has to land on the bar itself, so its place is taken from the bar once it has
        // come to rest.
        QPoint at = rest.center().toPoint();
        QTest::mousePress(dragged, Qt::LeftButton, {}, at);
        for (const Move &move : c.moves) {
            at.ry() += move.dy;
            QTest::mouseMove(dragged, at, move.delayMs);
        }
        // The release follows 1 ms after the last move, so the drag does not seem to have come to
        // a stop first.
        QTest::mouseRelease(dragged, Qt::LeftButton, {}, at, 1);
        // The gesture must clear the notice in the center, not just in the dragged presenter; that
        // is what makes the other pane's bar leave too.
        EXPECT_EQ(!center().current(), c.hides);
        if (!c.hides) {
            // The notice survived the gesture, so it is removed by hand to let the next case start
            // empty.
            center().dismiss();
        } else {
            // The dragged bar leaves the way it was pushed; the other
            // presenter's bar leaves upwards. Asked of the presenters, not
            // read off a frame midway: a busy machine may run the whole exit
            // before the test looks.
            EXPECT_EQ(dragged->slideSide(), c.exitSign);
            EXPECT_EQ(other->slideSide(), -1);
        }
        // Both presenters must have finished with this notice before the next one is posted.
        ASSERT_TRUE(waitUntil([&] { return !dragged->currentNotice() && !other->currentNotice(); }));
    }
}

// A notice that hides by itself is not picked up by a presenter that comes later; only the next
// post reaches it.
TEST_F(SnackBars, APresenterBuiltWhileANoticeShowsWaitsForTheNextOne)
{
    AppSnackBars::showSuccess(QStringLiteral("Saved"));
    QWidget pane;
    pane.resize(400, 200);
    auto *late = new CustomSnackBarOverlay(&pane);
    pane.show();
    // Gives a presenter that wrongly picked up the old notice time to show it before the checks.
    nuvra_chat::testing::drainEvents(50);
    EXPECT_FALSE(late->currentNotice());
    EXPECT_FALSE(late->isVisible());
    AppSnackBars::showSuccess(QStringLiteral("Saved again"));
    // Checked without a wait: the presenter takes a new notice over during the post itself, and
    // only the slide needs time.
    EXPECT_TRUE(late->currentNotice());
}

// A persistent notice stays until it is dismissed: a presenter built while
// it shows (a view rebuilt after the notice was posted) shows it too.
TEST_F(SnackBars, APresenterBuiltWhileAPersistentNoticeShowsShowsIt)
{
    const AppSnackBarHandle lasting = AppSnackBars::showInfo(QStringLiteral("Your disk is full."), true);
    QWidget pane;
    pane.resize(400, 200);
    auto *late = new CustomSnackBarOverlay(&pane);
    pane.show();
    ASSERT_TRUE(waitUntil([&] { return late->isVisible() && late->presence() >= 1.0; }));
    ASSERT_TRUE(late->currentNotice());
    EXPECT_EQ(late->currentNotice()->message, QStringLiteral("Your disk is full."));
    // The handle is older than the presenter, yet dismissing it must clear the notice there as
    // well.
    lasting.dismiss();
    EXPECT_TRUE(waitUntil([&] { return !late->currentNotice(); }));
}

TEST_F(SnackBars, ScreensOfEachKindInLightAndDark)
{
    // The icons are drawn from this font, so without it the images would not show them properly.
    ASSERT_TRUE(loadIconFont());
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        // Set before the pane is built, as its palette copies the surface colour of the current
        // theme.
        useTestTheme(brightness);
        const QString suffix = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        QWidget pane;
        pane.setAutoFillBackground(true);
        QPalette palette = pane.palette();
        palette.setColor(QPalette::Window, appTheme().colors.surface);
        pane.setPalette(palette);
        pane.resize(480, 120);
        auto *presenter = new CustomSnackBarOverlay(&pane);
        pane.show();
        const std::pair<const char *, std::function<void()>> kinds[] = {
            {"error", [] { AppSnackBars::showError(QStringLiteral("Could not send the message")); }},
            {"success", [] { AppSnackBars::showSuccess(QStringLiteral("Table saved")); }},
            {"warning", [] { AppSnackBars::showWarning(QStringLiteral("Unable to open externally")); }},
            {"info", [] { AppSnackBars::showInfo(QStringLiteral("Summarising the last 200 messages…")); }},
        };
        for (const auto &[name, post] : kinds) {
            post();
            ASSERT_TRUE(waitUntil([&] { return presenter->presence() == 1.0; }));
            // Both placeholders are filled in one call, giving names such as
            // snack_bar_error_light.
            saveScreen(&pane, QStringLiteral("snack_bar_%1_%2").arg(QLatin1String(name), suffix));
        }
        // Leaves no notice in the center when the pane goes, so the dark pass starts empty.
        center().dismiss();
    }
    // Puts the default test theme back after the dark pass.
    useTestTheme();
}
