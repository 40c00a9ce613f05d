/*
 * Tests dialogs and sheets shown as layers over a window: size limits, gaps between parts,
 * scrolling, results, stacking, focus and screenshots. A typical test builds a Window, gets an
 * OverlayLayer from UnifiedOverlay::present, waits with shown() until the layer is fully in, then
 * reads geometry or sends clicks and keys. Layers opened from widgets of one window are listed,
 * bottom first, by the OverlayHost found through that window. Closing happens in two steps:
 * isClosing() is true at once, but the layer may leave the host's list later, so checks on what
 * remains go through waitUntil.
 */
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;

namespace
{

// A window with some content of its own under the overlays.
struct Window {
    // Owns the whole widget tree. The field and the label are its children and die with it, so the
    // raw pointer below is good only while this widget lives.
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
    QLineEdit *field = nullptr;

    // Copies the bar colour from appTheme() into the palette once, so the test theme has to be set
    // before a Window is built.
    explicit Window(QSize size = {900, 700})
    {
        widget->setAutoFillBackground(true);
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, appTheme().barColor);
        widget->setPalette(palette);
        auto *layout = new QVBoxLayout(widget.get());
        field = new QLineEdit(widget.get());
        field->setObjectName(QStringLiteral("below"));
        layout->addWidget(field);
        layout->addWidget(new QLabel(QStringLiteral("The window's own content"), widget.get()), 1);
        widget->resize(size);
        widget->show();
        widget->activateWindow();
        // Keyboard focus only takes hold in an active window, so setFocus below and the later
        // hasFocus checks rest on this wait. EXPECT is used because the ASSERT macros contain a
        // return that a constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(widget.get()));
        field->setFocus();
    }
    OverlayHost *host() const { return OverlayHost::of(widget.get()); }
};

// Makes a button that closes the layer it stands in and passes value on as that layer's result.
// The options are set a second time after construction because the tap handler captures the
// button's own pointer, which does not exist before.
AppActionButton *closingButton(const QString &label, const QVariant &value)
{
    auto *button = new AppActionButton({.label = label});
    button->setOptions({.label = label, .onTap = [button, value] { OverlayHost::close(button, value); }});
    return button;
}

// Compares with exactly 1.0, so a layer still on its way in does not count. Tests wait for this
// before they read the box's position or click by coordinates.
bool shown(OverlayLayer *layer)
{
    return layer->presence() == 1.0;
}

// Gives null when the content is not an OverlayFrame, so it fits only layers made by
// UnifiedOverlay::present, as its callers here use it.
detail::OverlayFrame *frameOf(OverlayLayer *layer)
{
    return qobject_cast<detail::OverlayFrame *>(layer->content());
}

class Overlay : public ::testing::Test
{
protected:
    void SetUp() override { useTestTheme(); }
};

} // namespace

TEST(OverlayLimits, WidthAndHeightFollowTheWindow)
{
    // A 600 px window leaves 50 px free beside the box, while a 1200 px window gets 640, far less
    // than its own width.
    EXPECT_DOUBLE_EQ(UnifiedOverlay::widthLimit(600), 550);
    EXPECT_DOUBLE_EQ(UnifiedOverlay::widthLimit(1200), 640);
    // The first sum leaves 672. A window of 100 would give 100 - 72 - 6 - 50 = -28, and the limit
    // stops at 0 instead of going negative. The optional second argument is taken off as well:
    // with 30 the limit drops to 642.
    EXPECT_DOUBLE_EQ(UnifiedOverlay::maxContentHeight(800), 800 - 72 - 6 - 50);
    EXPECT_DOUBLE_EQ(UnifiedOverlay::maxContentHeight(100), 0);
    EXPECT_DOUBLE_EQ(UnifiedOverlay::maxContentHeight(800, 30), 800 - 30 - 72 - 6 - 50);
}

TEST_F(Overlay, BodyGapsDependOnWhatStandsAbove)
{
    Window window;
    struct Case {
        const char *name;
        // A function rather than finished options, so the widgets are created only when their case
        // runs and each one goes into a single layer.
        std::function<UnifiedOverlay::Options()> options;
        // The top of each shown part, relative to the body, in order.
        QList<int> tops;
    };
    const auto content = [] {
        auto *w = new QWidget;
        w->setFixedHeight(40);
        return w;
    };
    const auto action = [] { return new AppActionButton({.label = QStringLiteral("OK"), .onTap = [] {}}); };
    // The second part starts at the title's height plus a gap that depends on the pair: actions at
    // 32 + 24 = 56, a description at 32 + 6 = 38. The first part sits at 0 whatever it is. The
    // last case expects one top only, so an empty action list must not add a part.
    const Case cases[] = {
        {"title and actions",
         [&] { return UnifiedOverlay::Options{.title = QStringLiteral("Pin chat"), .actions = {action()}}; },
         {0, 32 + 24}},
        {"description without title",
         [&] { return UnifiedOverlay::Options{.description = QStringLiteral("Some words")}; },
         {0}},
        {"title and description",
         [&] { return UnifiedOverlay::Options{.title = QStringLiteral("T"), .description = QStringLiteral("D")}; },
         {0, 32 + 6}},
        {"content alone, empty actions",
         [&] { return UnifiedOverlay::Options{.content = content(), .actions = {}}; },
         {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OverlayLayer *layer = UnifiedOverlay::present(window.widget.get(), c.options());
        QWidget *body = frameOf(layer)->body();
        QList<int> tops;
        for (int i = 0; i < body->layout()->count(); ++i) {
            // Layout items such as spacers have no widget and are skipped. Gaps therefore show up
            // only as differences between the tops.
            if (QWidget *part = body->layout()->itemAt(i)->widget())
                tops.append(part->y());
        }
        EXPECT_EQ(tops, c.tops);
        layer->close();
        // The layer has to be gone from the host before the next case opens its own, or two cases
        // would overlap.
        ASSERT_TRUE(waitUntil([&] { return window.host()->layers().isEmpty(); }));
    }

    // When both are given, the description widget wins over the description text. No ThemedText in
    // the body proves that the text was left out, and there is no title here that could add one.
    auto *own = new QLabel(QStringLiteral("Own description view"));
    OverlayLayer *layer = UnifiedOverlay::present(
        window.widget.get(), {.description = QStringLiteral("not shown"), .descriptionWidget = own});
    EXPECT_TRUE(own->isVisible());
    EXPECT_FALSE(frameOf(layer)->body()->findChild<ThemedText *>());
    // The test sets no font on the label, so the 14 px has to reach it from outside.
    EXPECT_EQ(own->font().pixelSize(), 14);
    layer->close();
}

TEST_F(Overlay, BoxSizesFollowTheLimits)
{
    struct Case {
        const char *name;
        QSize window;
        bool asDialog;
        bool expand;
        QSize box; // -1: not checked
    };
    // 672 is the height limit of an 800 px window, 800 - 72 - 6 - 50, so the expanding sheet must
    // fill exactly what maxContentHeight allows. The other two cases check the width only.
    const Case cases[] = {
        {"actions take the whole width, narrow window", {600, 700}, true, false, {550, -1}},
        {"actions take the whole width, wide window", {1200, 700}, false, false, {640, -1}},
        {"an expanding sheet takes the whole height", {1200, 800}, false, true, {640, 672}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window window(c.window);
        auto *list = new QWidget;
        // Much smaller than the 672 px expected of the expanding sheet, so that height can only
        // come from expandContent and not from the content itself.
        list->setMinimumHeight(100);
        OverlayLayer *layer = UnifiedOverlay::present(
            window.widget.get(), {.title = QStringLiteral("Filter"),
                                  .content = list,
                                  .expandContent = c.expand,
                                  .actions = {new AppActionButton({.label = QStringLiteral("Done"), .onTap = [] {}})},
                                  .asDialog = c.asDialog});
        ASSERT_TRUE(waitUntil([&] { return shown(layer); }));
        const QRect box = layer->content()->geometry();
        EXPECT_EQ(box.width(), c.box.width());
        if (c.box.height() >= 0) {
            EXPECT_EQ(box.height(), c.box.height());
        }
        if (c.asDialog) {
            // QRect::center() works in whole pixels, so a centred dialog may be one pixel off.
            EXPECT_NEAR(box.center().y(), c.window.height() / 2, 1);
        } else {
            // QRect::bottom() is top + height - 1, hence the + 1. A sheet ends 6 px above the
            // window's lower edge, at 794 in an 800 px window.
            EXPECT_EQ(box.bottom() + 1, c.window.height() - 6);
        }
    }
}

TEST_F(Overlay, ATallBodyScrollsInsideItsLimit)
{
    Window window({900, 500});
    auto *tall = new QWidget;
    tall->setFixedHeight(2000);
    OverlayLayer *layer =
        UnifiedOverlay::present(window.widget.get(), {.title = QStringLiteral("Long"), .content = tall});
    ASSERT_TRUE(waitUntil([&] { return shown(layer); }));
    // For a 500 px window the limit is 500 - 72 - 6 - 50 = 372, so the box stops there although
    // its content is 2000 px high.
    EXPECT_EQ(layer->content()->height(), static_cast<int>(UnifiedOverlay::maxContentHeight(500)));
    auto *scroll = layer->content()->findChild<QAbstractScrollArea *>(QStringLiteral("nuvra_chat-overlay-scroll"));
    ASSERT_TRUE(scroll);
    // With 2000 px of content in a box of 372, well over 1000 px must be left to scroll. A small
    // maximum would mean that the content had been squeezed to fit.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 1000);
}

TEST_F(Overlay, ABodyThatGrowsAfterOpeningIsPlacedAgain)
{
    // Data that arrives while a dialog is open (a chart, a total) makes its
    // body taller: the box follows instead of clipping it.
    Window window({900, 700});
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(QStringLiteral("Loading")));
    OverlayLayer *layer = UnifiedOverlay::present(
        window.widget.get(), {.title = QStringLiteral("Usage"), .content = body, .asDialog = true});
    ASSERT_TRUE(waitUntil([&] { return shown(layer); }));
    // Read only after the layer is fully in, so that the later difference comes from the chart and
    // not from the opening.
    const int before = layer->content()->height();
    auto *chart = new QWidget;
    chart->setFixedHeight(200);
    column->addWidget(chart);
    // A widget added below an already visible parent is not shown at once, and a hidden one takes
    // no room in the layout.
    chart->show();
    // At least 200 more, not exactly 200, because the column may put spacing between the label and
    // the chart. The wait leaves time for the new size to travel up from the layout to the box.
    ASSERT_TRUE(waitUntil([&] { return layer->content()->height() >= before + 200; }))
        << before << " -> " << layer->content()->height();
    // The chart's corner is mapped into the layer's coordinates, the same ones the box's geometry
    // uses. This catches a box that grew but was left where the chart sticks out.
    EXPECT_TRUE(layer->content()->geometry().contains(chart->mapTo(layer, chart->rect().bottomRight())));
}

TEST_F(Overlay, LayersOpenedFromAViewCloseWhenItAsks)
{
    Window window;
    auto *view = new QWidget(window.widget.get());
    // The opener is a child of the view, not the view itself, so closing by view has to follow the
    // parent chain upwards.
    auto *inner = new QWidget(view);
    // Opened from inside the view, then one opened from that layer, and one
    // from elsewhere in the window.
    OverlayLayer *fromView = UnifiedOverlay::present(inner, {.title = QStringLiteral("From the view")});
    // This label becomes the nested layer's content. What ties that layer to the view is the first
    // argument of present, fromView.
    auto *nestedOpener = new QLabel(QStringLiteral("x"));
    OverlayLayer *nested =
        UnifiedOverlay::present(fromView, {.title = QStringLiteral("Nested"), .content = nestedOpener});
    OverlayLayer *other = UnifiedOverlay::present(window.field, {.title = QStringLiteral("Other")});
    ASSERT_TRUE(waitUntil([&] { return shown(fromView) && shown(nested) && shown(other); }));
    // The task is taken while the layer is still open. Being closed along with its view must
    // finish it with no value, just like a dismissal.
    auto fromViewResult = fromView->result();
    OverlayHost::closeLayersOpenedFrom(view);
    EXPECT_TRUE(fromView->isClosing());
    EXPECT_TRUE(nested->isClosing());
    EXPECT_FALSE(other->isClosing());
    EXPECT_EQ(runTask(std::move(fromViewResult)), std::nullopt);
    other->close();
}

TEST_F(Overlay, ResultsComeFromActionsAndBarrierTapsGiveNone)
{
    Window window;
    // An action closes with its value.
    {
        // The value goes from the tap handler through OverlayHost::close into the layer's result,
        // which can still be asked for once closing has begun.
        AppActionButton *yes = closingButton(QStringLiteral("Yes"), QStringLiteral("yes"));
        OverlayLayer *layer = UnifiedOverlay::present(
            window.widget.get(), {.title = QStringLiteral("Sure?"), .actions = {yes}, .asDialog = true});
        ASSERT_TRUE(waitUntil([&] { return shown(layer); }));
        QTest::mouseClick(yes, Qt::LeftButton);
        EXPECT_EQ(runTask(layer->result()), std::optional<QVariant>(QStringLiteral("yes")));
    }
    // A click on the barrier dismisses; a click inside the box does not.
    {
        OverlayLayer *layer = UnifiedOverlay::present(window.widget.get(), {.title = QStringLiteral("Sheet")});
        ASSERT_TRUE(waitUntil([&] { return shown(layer); }));
        const QRect box = layer->content()->geometry();
        QTest::mouseClick(layer, Qt::LeftButton, {}, box.center());
        EXPECT_FALSE(layer->isClosing());
        // The sheet sits at the bottom of a 700 px window, so y = 20 is well above its box and
        // hits the barrier.
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(box.center().x(), 20));
        EXPECT_TRUE(layer->isClosing());
        EXPECT_EQ(runTask(layer->result()), std::nullopt);
    }
    // The coroutine form answers the same way.
    {
        AppActionButton *pick = closingButton(QStringLiteral("Pick"), 7);
        auto task = UnifiedOverlay::show(window.widget.get(), {.title = QStringLiteral("Pick"), .actions = {pick}});
        // show() returns a task and no layer, so the button's visibility is the sign that the
        // overlay is open.
        ASSERT_TRUE(waitUntil([&] { return pick->isVisible(); }));
        QTest::mouseClick(pick, Qt::LeftButton);
        EXPECT_EQ(runTask(std::move(task)), std::optional<QVariant>(7));
    }
    // An empty layer list is not enough: the host itself has to be hidden too, or it would still
    // lie over the field clicked next.
    ASSERT_TRUE(waitUntil([&] { return window.host()->layers().isEmpty() && !window.host()->isVisible(); }));
    // With every layer gone, the window takes clicks again.
    QTest::mouseClick(window.widget.get(), Qt::LeftButton, {}, window.field->geometry().center());
    EXPECT_TRUE(window.field->hasFocus());
}

TEST_F(Overlay, LayersStackAndEscapeAndFocusBelongToTheTopOne)
{
    Window window;
    // The field and the button are the only focusable controls the test puts in the sheet, so Tab
    // has to wrap after two steps and Backtab from the field lands on the button.
    auto *sheetField = new QLineEdit;
    sheetField->setObjectName(QStringLiteral("sheet-field"));
    auto *sheetButton = new AppActionButton({.label = QStringLiteral("More"), .onTap = [] {}});
    OverlayLayer *sheet = UnifiedOverlay::present(
        window.widget.get(), {.title = QStringLiteral("Sheet"), .content = sheetField, .actions = {sheetButton}});
    ASSERT_TRUE(waitUntil([&] { return shown(sheet); }));
    EXPECT_TRUE(sheetField->hasFocus());
    // Tab goes round the sheet's own controls only.
    QTest::keyClick(sheetField, Qt::Key_Tab);
    EXPECT_TRUE(sheetButton->hasFocus());
    QTest::keyClick(sheetButton, Qt::Key_Tab);
    EXPECT_TRUE(sheetField->hasFocus());
    QTest::keyClick(sheetField, Qt::Key_Backtab);
    EXPECT_TRUE(sheetButton->hasFocus());
    // Focus moved below by code comes back into the top layer.
    window.field->setFocus();
    // isAncestorOf() is false for a null focus widget, so the wait simply goes on while focus is
    // between two widgets.
    ASSERT_TRUE(waitUntil([&] { return sheet->isAncestorOf(QApplication::focusWidget()); }));

    // A dialog opened from the sheet stacks above it.
    AppActionButton *ok = closingButton(QStringLiteral("OK"), true);
    // Opened with a widget inside the sheet as its parent, yet the dialog joins the window's own
    // host as a second layer instead of nesting in the sheet.
    OverlayLayer *dialog =
        UnifiedOverlay::present(sheetField, {.title = QStringLiteral("Dialog"), .actions = {ok}, .asDialog = true});
    ASSERT_TRUE(waitUntil([&] { return shown(dialog); }));
    EXPECT_EQ(window.host()->layers(), (QList<OverlayLayer *>{sheet, dialog}));
    EXPECT_TRUE(ok->hasFocus());
    // A click on the dialog's barrier never reaches the sheet below.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(dialog->isClosing());
    EXPECT_FALSE(sheet->isClosing());
    ASSERT_TRUE(waitUntil([&] { return sheet->isAncestorOf(QApplication::focusWidget()); }));

    // Escape closes the top layer only, then the next.
    OverlayLayer *second = UnifiedOverlay::present(sheetField, {.title = QStringLiteral("Again"), .asDialog = true});
    ASSERT_TRUE(waitUntil([&] { return shown(second); }));
    // Sent to whatever holds the focus, as a real key press would be. This only works if the new
    // dialog took the focus from the sheet, even without content or actions of its own.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(second->isClosing());
    EXPECT_FALSE(sheet->isClosing());
    // Focus must be back in the sheet before the second Escape, which is again sent to the focus
    // widget.
    ASSERT_TRUE(waitUntil([&] { return sheet->isAncestorOf(QApplication::focusWidget()); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isClosing());
    // Focus returns to where it was before the first layer opened.
    ASSERT_TRUE(waitUntil([&] { return window.field->hasFocus(); }));
}

TEST_F(Overlay, LayersHaveStableIdsNotTitles)
{
    Window window;
    // Equal titles on purpose: a name or id made from the title alone would be the same for both
    // layers.
    OverlayLayer *a = UnifiedOverlay::present(window.widget.get(), {.title = QStringLiteral("Same")});
    OverlayLayer *b = UnifiedOverlay::present(window.widget.get(), {.title = QStringLiteral("Same")});
    EXPECT_NE(a->objectName(), b->objectName());
    EXPECT_NE(a->id(), b->id());
}

TEST_F(Overlay, ScreensOfADialogAndASheetInLightAndDark)
{
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        // Comes before the Window, whose constructor reads the background colour from the current
        // theme.
        useTestTheme(brightness);
        const QString suffix = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        Window window({900, 640});
        OverlayLayer *dialog = UnifiedOverlay::present(
            window.widget.get(),
            {.title = QStringLiteral("Log out of WhatsApp?"),
             .description = QStringLiteral("The app stops receiving messages until you link it again."),
             .actions = {new AppActionButton({.label = QStringLiteral("Cancel"), .onTap = [] {}}),
                         new AppActionButton(
                             {.label = QStringLiteral("Log out"), .onTap = [] {}, .destructive = true})},
             .asDialog = true});
        ASSERT_TRUE(waitUntil([&] { return shown(dialog); }));
        saveScreen(window.widget.get(), QStringLiteral("overlay_dialog_") + suffix);
        // The layer may be deleted once it has closed, and a QPointer turns null then. The wait
        // below takes either null or hidden to mean that the dialog is gone.
        const QPointer<OverlayLayer> closing(dialog);
        dialog->close();

        auto *options = new QWidget;
        auto *layout = new QVBoxLayout(options);
        layout->setContentsMargins(0, 0, 0, 0);
        for (const QString &label : {QStringLiteral("All messages"), QStringLiteral("Images"),
                                     QStringLiteral("Documents"), QStringLiteral("From me")})
            layout->addWidget(new ThemedText(label, [](const AppTheme &t) { return t.text.bodyLarge; }));
        OverlayLayer *sheet = UnifiedOverlay::present(
            window.widget.get(),
            {.title = QStringLiteral("Message type"),
             .description = QStringLiteral("Show only messages of one kind"),
             .content = options,
             .actions = {new AppActionButton({.label = QStringLiteral("Done"), .onTap = [] {}, .primary = true})}});
        // The sheet opens while the dialog is still leaving, so both conditions are needed to keep
        // the dialog out of the sheet's image.
        ASSERT_TRUE(waitUntil([&] { return shown(sheet) && (!closing || closing->isHidden()); }));
        saveScreen(window.widget.get(), QStringLiteral("overlay_sheet_") + suffix);
        sheet->close();
    }
    // The loop ends in dark; this puts the default test theme back for tests that do not set one
    // themselves.
    useTestTheme();
}
