// The window-level paths of the swipe area see QTest input only when it is
// routed through the window, as real input is.
#define QTEST_QPA_MOUSE_HANDLING

#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_haptics.h"

#include <QLabel>
#include <QPointer>
#include <QPointingDevice>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;
using Release = SwipeBackGesture::Release;

namespace
{

// Drives the gesture with moves 10 ms apart unless told otherwise.
struct Driver {
    QList<BackHaptic> haptics;
    QList<bool> dragging;
    bool leftAllowed = true;
    bool rightAllowed = true;
    // The hooks capture this, so a Driver must not be copied or moved. The flags and lists they
    // use are declared above the gesture and so exist before it does.
    SwipeBackGesture gesture{
        SwipeBackGesture::Hooks{[this](NuvraChatSwipeBackDirection d) {
                                    return d == NuvraChatSwipeBackDirection::Left ? leftAllowed : rightAllowed;
                                },
                                [this](bool on) { dragging.append(on); }, [this](BackHaptic h) { haptics.append(h); }}};
    // Counted in microseconds: move() takes milliseconds and multiplies by 1000, so a default move
    // adds 10000.
    qint64 time = 0;
    QPointF at{200, 200};

    void down(int pointer = 1, bool mayStart = true) { gesture.pointerDown(pointer, at, time, mayStart); }
    // Steps are relative and add up in at. A down() after an up() therefore starts where the last
    // pointer left off, not at (200, 200). The default width of 400 puts the dismiss threshold at
    // 112 px.
    void move(double dx, double dy = 0, qint64 ms = 10, int pointer = 1, double width = 400)
    {
        at += QPointF(dx, dy);
        time += ms * 1000;
        gesture.pointerMove(pointer, at, time, width);
    }
    Release up(int pointer = 1, double width = 400) { return gesture.pointerUp(pointer, width); }
};

} // namespace

TEST(SwipeBackGesture, DismissThresholdIsAShareOfTheWidthWithinBounds)
{
    // The share is 28 %: 400 gives 112 and 500 gives 140. 320 would give 89.6 and is raised to 96;
    // 800 would give 224 and is cut to 180. The last two widths lie far outside both bounds.
    const std::pair<double, double> cases[] = {{320, 96}, {400, 112}, {500, 140}, {800, 180}, {100, 96}, {2000, 180}};
    for (const auto &[width, threshold] : cases)
        EXPECT_DOUBLE_EQ(SwipeBackGesture::dismissThreshold(width), threshold) << width;
}

TEST(SwipeBackGesture, ReleasesCloseFarOrFastDragsOnly)
{
    struct Case {
        const char *name;
        // Moves of 10 ms each; the last decides the speed.
        QList<double> moves;
        Release expected;
    };
    // A 400 px page: threshold 112 px, fling speed 900 px/s past 32 px.
    const Case cases[] = {
        {"120 px", {20, 50, 50}, Release::Dismiss},
        {"40 px at 1000 px/s", {20, 10, 10, 10, 10}, Release::Dismiss},
        {"30 px at 2000 px/s", {19, 11, 20}, Release::SettleBack},
        {"60 px slowly", {20, 20, 20, 1, 1, 1}, Release::SettleBack},
        {"press and release", {}, Release::Nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.down();
        // The move that takes hold adds nothing to the offset. {20, 10, 10, 10, 10} ends at 40 px,
        // past the 32 px minimum, at 10 px per 10 ms or 1000 px/s, so it closes. {19, 11, 20}
        // stays short of 32 px however fast it is: even if the 19 took hold, only 31 px would
        // follow.
        for (double dx : c.moves)
            d.move(dx);
        EXPECT_EQ(d.up(), c.expected);
        // A press that never moved must leave no trace: no click and no shift of the page.
        if (c.moves.isEmpty()) {
            EXPECT_TRUE(d.haptics.isEmpty());
            EXPECT_EQ(d.gesture.offset(), 0);
        }
    }
}

TEST(SwipeBackGesture, MostlyVerticalMovesNeverMoveThePage)
{
    struct Case {
        const char *name;
        double dx, dy;
    };
    // A tie goes to the vertical side, as the 20/20 case shows, and the sign of dy makes no
    // difference.
    const Case cases[] = {{"vertical first", 10, 19}, {"equal at 20 px", 20, 20}, {"vertical up", -5, -30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.down();
        d.move(c.dx, c.dy);
        // The direction is settled once per press. The gesture has already let go of the pointer,
        // so even 150 px sideways, enough to close the page, is ignored until the next press.
        d.move(150, 0);
        EXPECT_EQ(d.gesture.offset(), 0);
        EXPECT_FALSE(d.gesture.isTracking());
        EXPECT_EQ(d.up(), Release::Nothing);
    }
}

TEST(SwipeBackGesture, TheDragFollowsOneWayFromWhereItTookHold)
{
    Driver d;
    d.down();
    d.move(10);
    EXPECT_FALSE(d.gesture.isDragging());
    d.move(10); // 20 px: takes hold here, so the page starts at 0
    EXPECT_TRUE(d.gesture.isDragging());
    EXPECT_EQ(d.gesture.offset(), 0);
    d.move(100);
    EXPECT_EQ(d.gesture.offset(), 100);
    d.move(20);
    // 100 + 20 = 120 px, past the 112 px threshold of a 400 px page.
    EXPECT_TRUE(d.gesture.isArmed());
    // Back left past the starting point: the page stops at rest, unarmed.
    d.move(-300);
    EXPECT_EQ(d.gesture.offset(), 0);
    EXPECT_FALSE(d.gesture.isArmed());
    // Engage when the drag takes hold, Armed on crossing the threshold, and Engage again when the
    // move back disarms it. The list is compared before the release, so nothing here comes from
    // up().
    EXPECT_EQ(d.haptics, (QList<BackHaptic>{BackHaptic::Engage, BackHaptic::Armed, BackHaptic::Engage}));
    EXPECT_EQ(d.up(), Release::Nothing);
    EXPECT_EQ(d.dragging, (QList<bool>{true, false}));
}

TEST(SwipeBackGesture, ThePageVetoesDirectionsAndPointersCanBeBlocked)
{
    {
        Driver d;
        // Positive dx asks the hook about Right. A refusal when the drag would take hold drops the
        // pointer altogether, which is why isTracking() is false as well.
        d.rightAllowed = false;
        d.down();
        d.move(40);
        EXPECT_FALSE(d.gesture.isDragging());
        EXPECT_FALSE(d.gesture.isTracking());
    }
    {
        Driver d;
        d.rightAllowed = false;
        d.down();
        // Left is still allowed. The first -40 px take hold and the next -30 px become the offset,
        // so offsets to the left are negative.
        d.move(-40);
        d.move(-30);
        EXPECT_EQ(d.gesture.offset(), -30);
    }
    {
        // A second finger while one is followed starts nothing.
        Driver d;
        d.down(1);
        EXPECT_FALSE(d.gesture.pointerDown(2, {10, 10}, 0, true));
        EXPECT_EQ(d.gesture.trackedPointer(), 1);
    }
    {
        // A blocked pointer never moves the page; once lifted the next can.
        Driver d;
        // The block comes before the press and is remembered by pointer id. The up() that ends
        // this press clears it, so the same id can swipe right afterwards: 30 px to take hold,
        // then 130 px, past 112.
        d.gesture.block(1);
        d.down(1);
        d.move(150);
        EXPECT_EQ(d.gesture.offset(), 0);
        EXPECT_EQ(d.up(1), Release::Nothing);
        EXPECT_FALSE(d.gesture.isBlocked(1));
        d.down(1);
        d.move(30);
        d.move(130);
        EXPECT_EQ(d.up(1), Release::Dismiss);
    }
    {
        // Blocking the followed pointer mid-drag puts the page back.
        Driver d;
        d.down();
        d.move(40);
        d.move(50);
        // Unlike a cancel, this resets the offset at once and reports the end of the drag without
        // waiting for the release.
        d.gesture.block(1);
        EXPECT_EQ(d.gesture.offset(), 0);
        EXPECT_EQ(d.dragging, (QList<bool>{true, false}));
    }
    {
        // A cancel after a drag settles back with a click.
        Driver d;
        d.down();
        d.move(40);
        d.move(50);
        // Drops the click from taking hold, so that the list below shows what the cancel alone
        // adds.
        d.haptics.clear();
        EXPECT_EQ(d.gesture.pointerCancel(1), Release::SettleBack);
        EXPECT_EQ(d.haptics, QList<BackHaptic>{BackHaptic::Engage});
        // The cancel leaves the offset at 50, so there is still a distance for the page to settle
        // over.
        EXPECT_EQ(d.gesture.offset(), 50);
    }
}

namespace
{

// A window with content, and a page pushed over it inside a swipe area.
struct PushedPage {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    NuvraChatInteractiveSwipeBack *area = nullptr;
    QLabel *blocker = nullptr;
    // Stays null when nothing was pushed and turns null once the layer is deleted, so onDismiss
    // tests it before closing.
    QPointer<OverlayLayer> layer;
    bool closed = false;
    QList<HapticFeedback> haptics;
    // Declared after haptics, which its callback appends to, so the list is built before the sink
    // and destroyed after it.
    ScopedHapticSink sink{[this](HapticFeedback f) { haptics.append(f); }};
    int dismissCalls = 0;
    bool acceptDismiss = true;

    explicit PushedPage(bool push = true)
    {
        window->resize(800, 600);
        auto *layout = new QVBoxLayout(window.get());
        layout->addWidget(new QLabel(QStringLiteral("Main window")));
        window->show();
        // The tests send input to the native window, so it has to be on screen before the first
        // press.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));

        auto *body = new QWidget;
        auto *bodyLayout = new QVBoxLayout(body);
        blocker = new QLabel(QStringLiteral("A handle that keeps its pointer"));
        // The blocker is the filter's parent and deletes it along with itself.
        blocker->installEventFilter(new BlockOnPress(blocker));
        bodyLayout->addWidget(blocker);
        auto *page = new PreviewEditorPageShell({.title = QStringLiteral("Document"), .body = body});
        // The returned value tells the area whether the page really went. With false the layer
        // stays open and the area has to bring the page back.
        area = new NuvraChatInteractiveSwipeBack(page, {.onDismiss = [this]() -> QCoro::Task<bool> {
                                                     ++dismissCalls;
                                                     if (acceptDismiss && layer)
                                                         layer->close();
                                                     co_return acceptDismiss;
                                                 }});
        if (push) {
            layer = NuvraChatSwipeBackPageRoute::push(window.get(), area);
            QObject::connect(layer, &OverlayLayer::closed, [this] { closed = true; });
            // Waits for the layer to be fully present, so a test's first press does not land while
            // the page is still coming in.
            EXPECT_TRUE(waitUntil([this] { return layer->presence() == 1.0; }));
        } else {
            // Here the area is a plain child covering the window, with no route and no layer, so
            // layer stays null.
            area->setParent(window.get());
            area->setGeometry(window->rect());
            area->show();
        }
    }

    QWindow *handle() const { return window->windowHandle(); }

    // The steps are relative to each other, and from is in window coordinates. The release follows
    // 1 ms after the last move at the same point, so the drag ends without a pause that would slow
    // it down.
    void drag(QPoint from, QList<QPoint> steps, int stepMs = 10)
    {
        QTest::mousePress(handle(), Qt::LeftButton, {}, from);
        QPoint at = from;
        for (const QPoint &step : steps) {
            at += step;
            QTest::mouseMove(handle(), at, stepMs);
        }
        QTest::mouseRelease(handle(), Qt::LeftButton, {}, at, 1);
    }

    // Calls blockPointer on its own press, as a column handle does.
    struct BlockOnPress : QObject {
        using QObject::QObject;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::MouseButtonPress)
                NuvraChatInteractiveSwipeBack::blockPointer(
                    static_cast<QWidget *>(watched),
                    NuvraChatInteractiveSwipeBack::pointerIdOf(static_cast<QPointerEvent *>(event)));
            // The press is watched, not consumed, so it carries on to the label as usual. The
            // block may reach the gesture before or after its own pointerDown, since either order
            // leaves the page at rest.
            return false;
        }
    };
};

} // namespace

TEST(InteractiveSwipeBack, AMouseDragFromTheLeftEdgeClosesThePage)
{
    useTestTheme();
    PushedPage p;
    // An 800 px width has the largest threshold, 180 px. The first 20 px take hold and three steps
    // of 60 reach exactly 180, which already arms the page: the second of the three haptics below
    // comes from that.
    p.drag({5, 300}, {{20, 0}, {60, 0}, {60, 0}, {60, 0}});
    ASSERT_TRUE(waitUntil([&] { return p.dismissCalls == 1; }));
    EXPECT_TRUE(p.closed);
    EXPECT_EQ(p.haptics, (QList<HapticFeedback>{HapticFeedback::SelectionClick, HapticFeedback::LightImpact,
                                                HapticFeedback::MediumImpact}));
}

TEST(InteractiveSwipeBack, MouseDragsElsewhereOnThePageAreLeftToThePage)
{
    useTestTheme();
    PushedPage p;
    p.drag({300, 300}, {{40, 0}, {200, 0}});
    // A close would arrive through the event loop, so the checks for nothing happening first give
    // it time to turn up.
    nuvra_chat::testing::drainEvents(50);
    EXPECT_EQ(p.dismissCalls, 0);
    EXPECT_EQ(p.area->pageOffset(), 0);
    EXPECT_TRUE(p.haptics.isEmpty());
}

TEST(InteractiveSwipeBack, ThePageFollowsAndSettlesBackWhenLetGoEarly)
{
    useTestTheme();
    PushedPage p;
    QTest::mousePress(p.handle(), Qt::LeftButton, {}, {5, 300});
    QTest::mouseMove(p.handle(), {25, 300}, 10);
    // 60 px in 100 ms is 600 px/s, under the 900 px/s of a fling, and 60 px is far from the 180 px
    // threshold. The release must therefore settle back.
    QTest::mouseMove(p.handle(), {85, 300}, 100);
    EXPECT_EQ(p.area->pageOffset(), 60);
    EXPECT_EQ(p.area->child()->x(), 60);
    saveScreen(p.window.get(), QStringLiteral("swipe_back_dragging"));
    QTest::mouseRelease(p.handle(), Qt::LeftButton, {}, {85, 300}, 100);
    // Pressing during the settle stops the page where it is.
    ASSERT_TRUE(waitUntil([&] { return p.area->pageOffset() < 50; }));
    QTest::mousePress(p.handle(), Qt::LeftButton, {}, {5, 300});
    // One pixel is too little to start a new drag, so whatever offset is read next is where the
    // press stopped the page.
    QTest::mouseMove(p.handle(), {6, 300}, 10);
    const double stopped = p.area->pageOffset();
    EXPECT_GT(stopped, 0);
    // Had the settle kept running, the offset would have changed in this time. The release below
    // lets it go on to 0.
    nuvra_chat::testing::drainEvents(250);
    EXPECT_EQ(p.area->pageOffset(), stopped);
    QTest::mouseRelease(p.handle(), Qt::LeftButton, {}, {6, 300}, 10);
    ASSERT_TRUE(waitUntil([&] { return p.area->pageOffset() == 0; }));
    EXPECT_EQ(p.dismissCalls, 0);
}

TEST(InteractiveSwipeBack, APageThatRefusesToCloseSlidesBack)
{
    useTestTheme();
    PushedPage p;
    // onDismiss is still called, but it answers false and leaves the layer open.
    p.acceptDismiss = false;
    p.drag({5, 300}, {{20, 0}, {100, 0}, {100, 0}});
    ASSERT_TRUE(waitUntil([&] { return p.dismissCalls == 1; }));
    ASSERT_TRUE(waitUntil([&] { return p.area->pageOffset() == 0; }));
    EXPECT_FALSE(p.closed);
    EXPECT_EQ(p.haptics.last(), HapticFeedback::SelectionClick);
    // It can be swiped again.
    p.drag({5, 300}, {{20, 0}, {100, 0}, {100, 0}});
    ASSERT_TRUE(waitUntil([&] { return p.dismissCalls == 2; }));
}

TEST(InteractiveSwipeBack, APageWithNothingBelowNeverMoves)
{
    useTestTheme();
    PushedPage p(false);
    p.drag({5, 300}, {{20, 0}, {100, 0}, {100, 0}});
    nuvra_chat::testing::drainEvents(50);
    EXPECT_EQ(p.dismissCalls, 0);
    EXPECT_EQ(p.area->pageOffset(), 0);
}

TEST(InteractiveSwipeBack, AControlCanKeepItsPointerFromTheSwipe)
{
    useTestTheme();
    PushedPage p;
    const QPoint onBlocker = p.blocker->mapTo(p.window.get(), QPoint(2, p.blocker->height() / 2));
    // The press has to start near the left edge. Further in, the page would stay still for being
    // dragged elsewhere, and the test would pass without the block.
    ASSERT_LE(onBlocker.x(), 32);
    p.drag(onBlocker, {{20, 0}, {100, 0}, {100, 0}});
    nuvra_chat::testing::drainEvents(50);
    EXPECT_EQ(p.dismissCalls, 0);
    EXPECT_EQ(p.area->pageOffset(), 0);
    // After it is lifted, the next press can swipe.
    p.drag({5, 300}, {{20, 0}, {100, 0}, {100, 0}});
    ASSERT_TRUE(waitUntil([&] { return p.dismissCalls == 1; }));
}

TEST(InteractiveSwipeBack, ATwoFingerTouchpadScrollClosesThePage)
{
    useTestTheme();
    PushedPage p;
    // The events name a touchpad that can scroll as their device, which tells them apart from the
    // notches of a mouse wheel.
    QPointingDevice touchpad(QStringLiteral("test touchpad"), 4242, QInputDevice::DeviceType::TouchPad,
                             QPointingDevice::PointerType::Finger,
                             QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, 2, 0);
    ulong time = 1000;
    const auto scroll = [&](QPoint pixels, Qt::ScrollPhase phase) {
        time += 10;
        const QPointF at(400, 300);
        QWheelEvent event(at, p.window->mapToGlobal(at), pixels, pixels * 2, Qt::NoButton, Qt::NoModifier, phase, false,
                          Qt::MouseEventNotSynthesized, &touchpad);
        // These events are built by hand, so they carry their own clock. Steps of 10 ms give the
        // gesture a speed to work with: 25 px each is 2500 px/s.
        event.setTimestamp(time);
        QCoreApplication::sendEvent(p.handle(), &event);
    };
    // A vertical scroll is left to the page.
    scroll({0, 0}, Qt::ScrollBegin);
    for (int i = 0; i < 5; ++i)
        scroll({1, -12}, Qt::ScrollUpdate);
    scroll({0, 0}, Qt::ScrollEnd);
    EXPECT_EQ(p.area->pageOffset(), 0);
    // A horizontal one moves it and, far enough, closes it.
    scroll({0, 0}, Qt::ScrollBegin);
    for (int i = 0; i < 8; ++i)
        scroll({25, 0}, Qt::ScrollUpdate);
    // Eight updates add up to 200 px. The check asks for only half of that, since part of the way
    // is used up in taking hold.
    EXPECT_GT(p.area->pageOffset(), 100);
    scroll({0, 0}, Qt::ScrollEnd);
    ASSERT_TRUE(waitUntil([&] { return p.dismissCalls == 1; }));
}
