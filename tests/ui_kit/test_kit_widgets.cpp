/*
 * Checks the kit's widgets by building and showing them, then reading back geometry, colours,
 * texts and handler calls. Rules that need no widget, such as insets, button colours and the
 * description line, are called directly with tables of values. Tests of the KitWidgets fixture
 * start from the test theme, and PageFixture wraps a whole page for the page shell tests. Changes
 * that arrive through the event loop are polled with waitUntil. Some tests also save a picture of
 * what they show, and the last one drives a file dialog through a save and a dismissal.
 */
#include "core/nuvra_chat_notifier.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_share_service.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;

namespace
{

// Sets the theme again before each test, so one that switched to dark leaves nothing behind for
// the next one here.
class KitWidgets : public ::testing::Test
{
protected:
    void SetUp() override { useTestTheme(); }
};

// Works on a copy, so the theme's own colour is not changed.
QColor alpha(QColor c, double a)
{
    c.setAlphaF(static_cast<float>(a));
    return c;
}

} // namespace

TEST(OperationBarInset, FollowsTheBottomSafeArea)
{
    // Up to 40 the expected inset is three quarters of b but at least 6: 8 gives 6 and 20 gives
    // 15. At 41 and 57 it is b + 6, so 47 and 63, while 55.5 and 56 both give 24. The pairs 40 and
    // 41, 56 and 57 pin the places where the rule changes.
    const std::pair<double, double> cases[] = {{0, 6},   {8, 6},     {20, 15}, {40, 30},
                                               {41, 47}, {55.5, 24}, {56, 24}, {57, 63}};
    for (const auto &[b, inset] : cases)
        EXPECT_DOUBLE_EQ(OperationBar::actionButtonsBottomInset(b), inset) << "b = " << b;
    // The height adds 6 above the row, the row itself and the inset below it: 6 + 44 + 6 = 56
    // without a safe area, and 6 + 56 + 63 = 125 with one of 57.
    EXPECT_DOUBLE_EQ(OperationBar::effectiveHeight(44), 56);
    EXPECT_DOUBLE_EQ(OperationBar::effectiveHeight(56, 57), 56 + 6 + 63);
}

TEST_F(KitWidgets, OperationBarIsSixAboveTheRowAndTheInsetBelow)
{
    auto *row = new QWidget;
    OperationBar bar(row, 44);
    bar.resize(300, bar.height());
    bar.show();
    EXPECT_EQ(bar.height(), 56);
    EXPECT_EQ(row->geometry(), QRect(0, 6, 300, 44));
    const QImage image = bar.grab().toImage();
    // y = 2 lies in the 6 px above the row, so this pixel belongs to the bar and not to the row.
    EXPECT_EQ(image.pixelColor(150, 2), appTheme().barColor);
}

TEST_F(KitWidgets, ButtonColoursFollowTheFirstMatchingRule)
{
    const ColorScheme &c = appTheme().colors;
    const auto tap = [] {};
    using Options = AppActionButton::Options;
    using Colors = AppActionButton::Colors;
    struct Case {
        const char *name;
        Options options;
        Colors expected;
    };
    // Expected colours are listed as background, border, foreground. The disabled look wins over
    // primary, and a missing handler counts as disabled, so the last row loses its own background.
    // An override or transparency replaces only its own part: the overrides row keeps the error
    // border because it is also destructive.
    const Case cases[] = {
        {"plain", Options{.onTap = tap}, {alpha(c.surface, 0.8), alpha(c.outline, 0.4), c.primary}},
        {"primary", Options{.onTap = tap, .primary = true}, {c.primary, c.primary, c.onPrimary}},
        {"destructive", Options{.onTap = tap, .destructive = true}, {c.error, c.error, c.onError}},
        {"primary wins over destructive",
         Options{.onTap = tap, .primary = true, .destructive = true},
         {c.primary, c.primary, c.onPrimary}},
        {"transparent primary keeps its border",
         Options{.onTap = tap, .primary = true, .transparent = true},
         {Qt::transparent, c.primary, c.onPrimary}},
        {"overrides",
         Options{
             .onTap = tap, .backgroundColor = QColor(1, 2, 3), .foregroundColor = QColor(4, 5, 6), .destructive = true},
         {QColor(1, 2, 3), c.error, QColor(4, 5, 6)}},
        {"disabled with a handler",
         Options{.onTap = tap, .primary = true, .disabled = true},
         {alpha(c.onSurfaceVariant, 0.12), alpha(c.onSurfaceVariant, 0.24), alpha(c.onSurfaceVariant, 0.38)}},
        {"no handler",
         Options{.backgroundColor = QColor(1, 2, 3)},
         {alpha(c.onSurfaceVariant, 0.12), alpha(c.onSurfaceVariant, 0.24), alpha(c.onSurfaceVariant, 0.38)}},
    };
    for (const Case &test : cases)
        EXPECT_EQ(AppActionButton::colorsFor(test.options, c), test.expected) << test.name;
}

TEST_F(KitWidgets, ButtonsRunTheirHandlerOnlyWhenEnabled)
{
    // Declared before the window, so the counter outlives the buttons whose handlers refer to it.
    int taps = 0;
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *enabled = new AppActionButton({.label = QStringLiteral("Send"), .onTap = [&] { ++taps; }});
    auto *disabled = new AppActionButton({.label = QStringLiteral("Send"), .onTap = [&] { ++taps; }, .disabled = true});
    auto *noHandler = new AppActionButton({.label = QStringLiteral("Send")});
    layout->addWidget(enabled);
    layout->addWidget(disabled);
    layout->addWidget(noHandler);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The two buttons that must not react are clicked first, while the count is still 0, so a tap
    // they let through cannot be mistaken for one of the working button.
    QTest::mouseClick(disabled, Qt::LeftButton);
    QTest::mouseClick(noHandler, Qt::LeftButton);
    EXPECT_EQ(taps, 0);
    EXPECT_FALSE(disabled->isEnabled());
    QTest::mouseClick(enabled, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
    // Key events need the focus on the button. Return and Space each add one tap to the one from
    // the mouse, which makes 3.
    enabled->setFocus(Qt::TabFocusReason);
    QTest::keyClick(enabled, Qt::Key_Return);
    QTest::keyClick(enabled, Qt::Key_Space);
    EXPECT_EQ(taps, 3);
}

TEST_F(KitWidgets, ButtonContentRules)
{
    const auto tap = [] {};
    // All four buttons carry the same label, so a difference in width comes from the icon alone:
    // 26 px when it is shown, none when showIcon is set without an icon.
    const AppActionButton labelOnly({.label = QStringLiteral("Apply"), .onTap = tap});
    const AppActionButton showIconWithoutIcon({.label = QStringLiteral("Apply"), .onTap = tap, .showIcon = true});
    const AppActionButton withIcon(
        {.label = QStringLiteral("Apply"), .icon = icons::check, .onTap = tap, .showIcon = true});
    const AppActionButton iconOnly(
        {.label = QStringLiteral("Apply"), .icon = icons::check, .onTap = tap, .showIcon = true, .iconOnly = true});
    EXPECT_EQ(labelOnly.sizeHint().height(), 44);
    EXPECT_EQ(showIconWithoutIcon.sizeHint(), labelOnly.sizeHint());
    EXPECT_EQ(withIcon.sizeHint().width(), labelOnly.sizeHint().width() + 26);
    // The label is not drawn in the 44 px square, so it has to remain reachable as tooltip and
    // accessible name.
    EXPECT_EQ(iconOnly.sizeHint(), QSize(44, 44));
    EXPECT_EQ(iconOnly.toolTip(), QStringLiteral("Apply"));
    EXPECT_EQ(iconOnly.accessibleName(), QStringLiteral("Apply"));
}

TEST_F(KitWidgets, PageTitleDescriptionLine)
{
    // No description gives no line, a blank one gives the placeholder, and other text is trimmed.
    EXPECT_EQ(PreviewEditorPageShell::descriptionLine(std::nullopt), std::nullopt);
    EXPECT_EQ(PreviewEditorPageShell::descriptionLine(QStringLiteral("  \t ")), QStringLiteral("Description"));
    EXPECT_EQ(PreviewEditorPageShell::descriptionLine(QStringLiteral(" Leads ")), QStringLiteral("Leads"));
    // The two widths sit on either side of the switch, which comes at exactly 750 px.
    EXPECT_EQ(PreviewEditorPageShell::barSideSpace(749), 16);
    EXPECT_EQ(PreviewEditorPageShell::barSideSpace(750), 80);
}

namespace
{

// Owns one shown page, 600 px high and as wide as the test asks. The title handler captures this,
// so a fixture has to stay where it was built: a moved one would leave the handler counting in the
// old object.
struct PageFixture {
    std::unique_ptr<PreviewEditorPageShell> page;
    int titleTaps = 0;

    PageFixture(const QString &title, std::optional<QString> description, int width, bool shrink = false)
    {
        auto *body = new QLabel(QStringLiteral("Body"));
        body->setAlignment(Qt::AlignCenter);
        page = std::make_unique<PreviewEditorPageShell>(PreviewEditorPageShell::Options{
            .pageKey = QStringLiteral("nuvra_chat-test-page"),
            .title = title,
            .description = std::move(description),
            .body = body,
            .leadingAction = new AppActionButton(
                {.label = QStringLiteral("Back"), .icon = 0xE5C4, .onTap = [] {}, .iconOnly = true}),
            .trailingAction = new AppActionButton(
                {.label = QStringLiteral("Export"), .icon = 0xF090, .onTap = [] {}, .iconOnly = true}),
            .onTitleTap = [this] { ++titleTaps; },
            .titleMaxLines = 2,
            .shrinkLongTitle = shrink,
        });
        page->resize(width, 600);
        page->show();
        // The googletest ASSERT macros return from the function and cannot be used in a
        // constructor, so a failure is recorded here and the test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    // Gives null when no child has that name, which the waits for the hidden bar use to see
    // whether the widget exists yet.
    QWidget *find(const char *name) const { return page->findChild<QWidget *>(QLatin1String(name)); }
    PreviewEditorTitle *title() const { return page->findChild<PreviewEditorTitle *>(); }
};

} // namespace

TEST_F(KitWidgets, PageShellFramesTheBodyUnderItsBar)
{
    PageFixture f(QStringLiteral("Leads"), QStringLiteral("  "), 900);
    QWidget *area = f.find("nuvra_chat-preview-page-yard");
    QWidget *bar = f.find("nuvra_chat-preview-page-operation-bar");
    ASSERT_TRUE(area && bar);
    EXPECT_EQ(f.page->objectName(), QStringLiteral("nuvra_chat-test-page"));
    // 6 + 56 + 6: a 56 px row with the smallest inset below it.
    EXPECT_EQ(bar->height(), 68);
    // QRect::bottom() is the last pixel row inside the rectangle, so 1 is added to get the edge,
    // here 600 - 68 = 532.
    EXPECT_EQ(area->geometry().bottom() + 1, f.page->height() - 68);
    EXPECT_EQ(f.title()->descriptionText()->text(), QStringLiteral("Description"));
    EXPECT_EQ(f.title()->toolTip(), QStringLiteral("Leads\nDescription"));
    EXPECT_EQ(f.title()->accessibleDescription(), QStringLiteral("Edit table name and description"));
    // 80 px of side space at 900 px, then the 54 px action slot.
    const QWidget *back = f.page->findChildren<AppActionButton *>().value(0);
    EXPECT_EQ(back->mapTo(f.page.get(), QPoint(0, 0)).x(), 80);
    saveScreen(f.page.get(), QStringLiteral("page_shell_light"));
    QTest::mouseClick(f.title(), Qt::LeftButton);
    EXPECT_EQ(f.titleTaps, 1);

    // 700 px is under the 750 px switch, so the side space falls to 16. Without a description the
    // text widget still exists but stays hidden.
    PageFixture narrow(QStringLiteral("Leads"), std::nullopt, 700);
    EXPECT_FALSE(narrow.title()->descriptionText()->isVisible());
    const QWidget *narrowBack = narrow.page->findChildren<AppActionButton *>().value(0);
    EXPECT_EQ(narrowBack->mapTo(narrow.page.get(), QPoint(0, 0)).x(), 16);
}

TEST_F(KitWidgets, LongTitlesShrinkOnlyWhenTheyWouldWrap)
{
    PageFixture fits(QStringLiteral("Leads"), std::nullopt, 900, true);
    EXPECT_FALSE(fits.title()->usesShrunkStyle());
    EXPECT_EQ(fits.title()->titleText()->currentStyle().font.pixelSize(), 16);

    const QString longTitle =
        QStringLiteral("Every customer who asked about the spring offer in the last month of the year");
    // At 700 px this title needs more than one line. Shrinking takes the font from 16 to 14 px and
    // must leave the colour as it was.
    PageFixture wraps(longTitle, std::nullopt, 700, true);
    EXPECT_TRUE(wraps.title()->usesShrunkStyle());
    EXPECT_EQ(wraps.title()->titleText()->currentStyle().font.pixelSize(), 14);
    EXPECT_EQ(wraps.title()->titleText()->currentStyle().color, appTheme().appBarTitle.color);
    // Two lines of 20 px at most, with 1 px of tolerance.
    EXPECT_LE(wraps.title()->titleText()->height(), 2 * 20 + 1);
    saveScreen(wraps.page.get(), QStringLiteral("page_shell_long_title"));

    // The same title and width with the option off: length alone must not shrink a title.
    PageFixture plain(longTitle, std::nullopt, 700, false);
    EXPECT_FALSE(plain.title()->usesShrunkStyle());
}

TEST_F(KitWidgets, HidingThePageBarGivesItsSpaceToThePage)
{
    PageFixture f(QStringLiteral("Leads"), std::nullopt, 800);
    QWidget *area = f.find("nuvra_chat-preview-page-yard");
    const int before = area->height();
    f.page->setOperationBarVisible(false);
    // This wait has to come first, because the next one uses the found widget without a null
    // check.
    ASSERT_TRUE(waitUntil([&] { return f.find("nuvra_chat-preview-page-operation-bar-hidden"); }));
    ASSERT_TRUE(waitUntil([&] { return f.find("nuvra_chat-preview-page-operation-bar-hidden")->height() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return area->height() == before + 68; }));
    EXPECT_FALSE(f.find("nuvra_chat-preview-page-operation-bar")->isVisible());
    f.page->setOperationBarVisible(true);
    ASSERT_TRUE(waitUntil([&] { return area->height() == before; }));
    EXPECT_TRUE(f.find("nuvra_chat-preview-page-operation-bar")->isVisible());
}

TEST(ListenableSelector, RebuildsOnlyWhenASelectedFieldChanges)
{
    // The defaulted comparison goes field by field, and a shared_ptr compares the pointer, not the
    // list behind it. That is why a new list with equal items is reported as a change below.
    struct Selected {
        int count = 0;
        QString title;
        std::shared_ptr<const QStringList> ids;
        bool operator==(const Selected &) const = default;
    };
    ChangeNotifier first;
    ChangeNotifier second;
    Selected source{1, QStringLiteral("a"), std::make_shared<const QStringList>(QStringList{QStringLiteral("x")})};
    int unrelated = 0;
    int rebuilds = 0;
    Selector<Selected> selector(
        {&first, &second}, [&] { return source; }, [&](const Selected &) { ++rebuilds; });

    // No field of Selected changes here, so the notification must end without a rebuild.
    ++unrelated;
    first.notifyListeners();
    EXPECT_EQ(rebuilds, 0);
    source.title = QStringLiteral("b");
    second.notifyListeners();
    EXPECT_EQ(rebuilds, 1);
    // A new list object with the same items counts as a change.
    source.ids = std::make_shared<const QStringList>(*source.ids);
    first.notifyListeners();
    EXPECT_EQ(rebuilds, 2);

    // After the sources are replaced, the old ones no longer call back; the
    // value is re-read without a report.
    ChangeNotifier replacement;
    // Changed before rebind, so reading 2 afterwards shows that the value was taken again, while
    // the rebuild count stays where it was.
    source.count = 2;
    selector.rebind({&replacement});
    EXPECT_EQ(selector.value().count, 2);
    EXPECT_EQ(rebuilds, 2);
    source.count = 3;
    // count is already 3 here, so a selector still tied to the old source would report it.
    first.notifyListeners();
    EXPECT_EQ(rebuilds, 2);
    replacement.notifyListeners();
    EXPECT_EQ(rebuilds, 3);
}

TEST_F(KitWidgets, AdaptiveRowCentresWhatFitsAndScrollsWhatDoesNot)
{
    // A fixed size keeps the layout from stretching a chip, so positions can be worked out from
    // the widths alone.
    const auto chip = [](int width) {
        auto *w = new QWidget;
        w->setFixedSize(width, 32);
        return w;
    };
    QWidget holder;
    holder.resize(400, 60);
    auto *layout = new QVBoxLayout(&holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *one = chip(100);
    auto *row = new AdaptiveCenterRow({one}, 4, Qt::AlignHCenter, 8);
    layout->addWidget(row);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
    // One 100 px chip fits into 400 px and is centred: (400 - 100) / 2 = 150.
    EXPECT_EQ(one->mapTo(&holder, QPoint(0, 0)).x(), 150);

    QWidget narrow;
    narrow.resize(300, 60);
    auto *narrowLayout = new QVBoxLayout(&narrow);
    narrowLayout->setContentsMargins(0, 0, 0, 0);
    QList<QWidget *> chips{chip(150), chip(150), chip(150)};
    auto *wide = new AdaptiveCenterRow(chips, 4, Qt::AlignHCenter, 8);
    narrowLayout->addWidget(wide);
    narrow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&narrow));
    QScrollBar *bar = wide->scrollArea()->horizontalScrollBar();
    // The content is 8 + 450 + 8 + 8 = 474 px wide: three chips, two gaps of 4 and 8 at each end.
    // With 300 px visible, 174 are left to scroll.
    EXPECT_EQ(bar->maximum(), 8 + 150 * 3 + 4 * 2 + 8 - 300);
    EXPECT_EQ(chips[0]->mapTo(&narrow, QPoint(0, 0)).x(), 8);
    EXPECT_EQ(chips[1]->x() - chips[0]->x(), 154);
    bar->setValue(bar->maximum());
    // Scrolled to the end, the last chip's right edge is at 292, so the padding after it can be
    // scrolled into view too.
    EXPECT_EQ(chips[2]->mapTo(&narrow, QPoint(0, 0)).x() + 150, 300 - 8);

    const AdaptiveCenterRow empty({}, 4, Qt::AlignHCenter, 8);
    // A row without widgets asks for no height and so takes no room in a layout.
    EXPECT_TRUE(empty.isEmptyRow());
    EXPECT_EQ(empty.sizeHint().height(), 0);
}

TEST_F(KitWidgets, ScreensOfTheSharedSmallViews)
{
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        // The theme is set before the widgets are built, and they are destroyed at the end of the
        // round, so no widget lives through a change of theme.
        useTestTheme(brightness);
        const QString suffix = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        QWidget window;
        window.setAutoFillBackground(true);
        window.resize(360, 560);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new RuntimeConnectionBanner);
        layout->addWidget(new EmptyPaneCard(icons::error, QStringLiteral("Could not read messages"),
                                            QStringLiteral("The cache could not be opened: disk I/O error")));
        layout->addWidget(new StatusBanner(icons::tableRows, QStringLiteral("No rows yet")));
        layout->addWidget(new PanePlaceholder(icons::chatBubble, QStringLiteral("No chat selected")), 1);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(new AppActionButton({.label = QStringLiteral("Cancel"), .onTap = [] {}}));
        buttons->addWidget(
            new AppActionButton({.label = QStringLiteral("Delete"), .onTap = [] {}, .destructive = true}));
        buttons->addWidget(new AppActionButton({.label = QStringLiteral("Save"),
                                                .icon = icons::check,
                                                .onTap = [] {},
                                                .primary = true,
                                                .showIcon = true}));
        // Without a handler this one is drawn in the disabled colours.
        buttons->addWidget(new AppActionButton({.label = QStringLiteral("Off")}));
        layout->addLayout(buttons);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        saveScreen(&window, QStringLiteral("small_views_") + suffix);

        // The light page is already saved by the page shell test, so only the dark one is added
        // here.
        if (brightness == Brightness::Dark) {
            PageFixture f(QStringLiteral("Leads"), QStringLiteral("Everyone who asked for a quote"), 900);
            saveScreen(f.page.get(), QStringLiteral("page_shell_dark"));
        }
    }
    // Puts the default test theme back for tests that do not use the fixture and so set none
    // themselves.
    useTestTheme();
}

TEST_F(KitWidgets, RuntimeBannerCutsItsTextOnOneLine)
{
    RuntimeConnectionBanner banner;
    banner.resize(180, banner.sizeHint().height());
    banner.show();
    EXPECT_EQ(banner.objectName(), QStringLiteral("nuvra_chat-runtime-connection-banner"));
    // The hint is read after the banner was narrowed to 180 px and must still be 28; text that
    // wrapped would need more.
    EXPECT_EQ(banner.sizeHint().height(), 28);
    saveScreen(&banner, QStringLiteral("runtime_banner_narrow"));
}

// The save-as dialog itself (tests elsewhere replace it with a path picker):
// A menu the keyboard opened starts on its first item that can be chosen,
// so that Enter chooses it; one the pointer opened starts on none.
TEST_F(KitWidgets, AMenuOpenedFromTheKeyboardStartsOnItsFirstItem)
{
    watchKeyboard();
    QWidget window;
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const struct {
        const char *what;
        bool fromKeyboard;
        bool firstEnabled;
        // An empty text stands for a menu without an active item.
        QString active;
    } cases[] = {
        {"from the keyboard", true, true, QStringLiteral("Reply")},
        {"from the keyboard, its first item disabled", true, false, QStringLiteral("Copy")},
        {"from the pointer", false, true, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The popup call below is the same in every round, so this key or click is what tells a
        // keyboard opening from a pointer one.
        if (c.fromKeyboard)
            QTest::keyClick(&window, Qt::Key_Menu);
        else
            QTest::mouseClick(&window, Qt::RightButton);
        // The menu deletes itself on closing, and the QPointer then turns null, which is how the
        // end of the round sees that it is gone.
        QPointer<QMenu> menu = new QMenu(&window);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QString chosen;
        menu->addAction(QStringLiteral("Reply"), [&chosen] { chosen = QStringLiteral("Reply"); })
            ->setEnabled(c.firstEnabled);
        menu->addSeparator();
        menu->addAction(QStringLiteral("Copy"), [&chosen] { chosen = QStringLiteral("Copy"); });
        // popup returns at once, unlike exec, so the test keeps control and can send keys to the
        // open menu.
        menu->popup(window.mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(waitUntil([&] { return menu && menu->isVisible(); }));
        EXPECT_EQ(menu->activeAction() ? menu->activeAction()->text() : QString(), c.active);
        saveScreen(menu.data(),
                   QStringLiteral("kit_menu_opened_%1").arg(c.fromKeyboard ? c.active.toLower() : "by_pointer"));
        // Return chooses the active item. With none active nothing is chosen, and chosen stays
        // empty like c.active.
        QTest::keyClick(menu, Qt::Key_Return);
        EXPECT_EQ(chosen, c.active);
        // Choosing an item closes the menu by itself; with none chosen it may still be open.
        if (menu)
            menu->close();
        // The actions refer to this round's chosen, and an open popup would take the next round's
        // input, so the menu has to be gone before the round ends.
        ASSERT_TRUE(waitUntil([&] { return !menu; }));
    }
}

// a save ends when the dialog closes, with the file written or, dismissed,
// without it. It opens in the downloads or the home folder, never the
// working folder, and next time in the folder last saved to.
TEST(ShareDialog, ASaveEndsWhenTheDialogClosesEitherWay)
{
    QTemporaryDir folder;
    QTemporaryDir settings;
    QTemporaryDir working;
    // A QSettings built without arguments is stored under the organization name, so there has to
    // be one; a name that is already set is kept.
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("nuvra_chat_tests"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().clear();
    const QString workingBefore = QDir::currentPath();
    // Giving the process a working folder of its own makes it differ from the downloads and home
    // folders, so the check on where the dialog opens can tell them apart.
    QDir::setCurrent(working.path());
    // Runs on every return, a failed ASSERT included. Being declared after the temporary folders,
    // it goes first and leaves the working folder before that is deleted.
    const auto backToWorkingFolder = qScopeGuard([&] { QDir::setCurrent(workingBefore); });
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QWidget window;
    window.resize(400, 300);
    window.show();
    // EXPECT is used because ASSERT cannot return from a lambda that has a value to give; on a
    // timeout the caller gets null or a dialog not yet visible.
    const auto dialogShown = [] {
        QFileDialog *dialog = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            return dialog && dialog->isVisible();
        }));
        return dialog;
    };
    const QString path = folder.filePath(QStringLiteral("table.xml"));
    // The order matters: the accepted save leaves behind the folder in which the dismissed one is
    // expected to open.
    for (const bool accept : {true, false}) {
        bool ended = false;
        // The coroutine outlives the lambda object it was called on, so captures would dangle
        // after the first suspension, while parameters are copied into its frame. The task itself
        // is not kept, so its end is seen through ended.
        [](QWidget *from, bool *ended) -> QCoro::Task<> {
            co_await ShareService::shared().shareFile(
                from, ShareFile{QByteArrayLiteral("<rows/>"), QStringLiteral("application/xml"),
                                QStringLiteral("table.xml"), QStringLiteral("Export")});
            *ended = true;
        }(&window, &ended);
        QFileDialog *dialog = dialogShown();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("xml"));
        // Canonical paths resolve symbolic links, so two spellings of one folder compare equal.
        const QString opensIn = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
        if (accept) {
            EXPECT_NE(opensIn, QFileInfo(working.path()).canonicalFilePath());
            EXPECT_TRUE(opensIn == QFileInfo(downloads).canonicalFilePath() ||
                        opensIn == QFileInfo(QDir::homePath()).canonicalFilePath())
                << opensIn.toStdString();
        } else {
            EXPECT_EQ(opensIn, QFileInfo(folder.path()).canonicalFilePath()) << "the folder saved to before";
        }
        dialog->selectFile(path);
        // accept is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
        ASSERT_TRUE(waitUntil([&] { return ended; })) << (accept ? "accepted" : "dismissed");
        if (accept) {
            QFile written(path);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            EXPECT_EQ(written.readAll(), QByteArrayLiteral("<rows/>"));
            // Removed so that the dismissed round can show that it wrote no file.
            QFile::remove(path);
        } else {
            EXPECT_FALSE(QFile::exists(path));
        }
    }
}
