/*
 * Drives the shell's widgets one at a time, without the whole shell around them. A typical test
 * builds a widget with lambdas that record their calls, puts it in a Window, hands it a state with
 * setState, and then sends it mouse and key events. It checks what the widget shows and which
 * lambdas ran, in what order. The widgets only report a wish such as a selection or a search; the
 * test plays the controller and must pass the resulting state back itself. Opening overlays,
 * search pauses and detached coroutines finish later in the event loop, so tests poll for them
 * with waitUntil before they compare.
 */
#include "core/nuvra_chat_async.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_account_sheets.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_controllers.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard_layout_dialogs.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_table_proposal_card.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;
using Mode = NuvraChatNavYardLayoutMode;

namespace
{

// The JID that listState names as the account's own. A chat built with this id becomes the own
// chat, which the column puts below the divider; a list without it has no divider.
const QString own = QStringLiteral("4915550000000@s.whatsapp.net");

// Builds a chat whose last message lies minutesAgo before a fixed noon, so the order never depends
// on when the test runs. The smaller the number, the newer the chat: 5 gives 11:55 and 20 gives
// 11:40, so the first sorts ahead of the second.
NuvraChatChat chat(const QString &id, int minutesAgo, const QString &name, bool group = false)
{
    NuvraChatChat c;
    c.id = c.jid = id;
    c.name = name;
    c.isGroup = group;
    c.lastMessageAt = QDateTime(QDate(2024, 5, 10), QTime(12, 0), Qt::LocalTime).addSecs(-minutesAgo * 60);
    return c;
}

// Gives a signed-in, connected state with no selection and no unread counts; tests that need those
// set them afterwards. The list is moved into a shared const object, so a test that later appends
// to its own list must build a new pointer and call setState again for the column to see the
// change.
ChatNavState listState(QList<NuvraChatChat> chats, bool canPin = true)
{
    ChatNavState state;
    state.authResolved = true;
    state.isConnected = true;
    state.canPin = canPin;
    state.chats = std::make_shared<const QList<NuvraChatChat>>(std::move(chats));
    state.ownJIDs = std::make_shared<const QStringList>(QStringList{own});
    return state;
}

// A window that holds one widget under test.
struct Window {
    // Owns the top-level widget and, through Qt's parent chain, the child put into it. Locals
    // declared before the Window are destroyed after it, so lambdas inside the widget that refer
    // to them stay valid while it is torn down.
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();

    // Takes over the child, shows the window and waits until it is active, because focus and
    // shortcuts need an active window. A constructor cannot use ASSERT, which returns early, so a
    // window that fails to activate is only recorded and the test runs on.
    Window(QWidget *child, QSize size)
    {
        auto *layout = new QVBoxLayout(widget.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
        widget->resize(size);
        widget->show();
        widget->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(widget.get()));
    }
    // Null while no overlay is open; tests use this to prove that nothing opened or that
    // everything has closed.
    OverlayLayer *topLayer() const { return OverlayHost::of(widget.get())->topLayer(); }
    template <typename T> T *find(const QString &name) const { return widget->findChild<T *>(name); }
    // In the top overlay only: closing overlays may still hold older copies.
    template <typename T> T *findInTop(const QString &name) const
    {
        // Without an open layer the result is null as well, so callers can poll this until the
        // overlay and its widget are there.
        OverlayLayer *layer = topLayer();
        return layer ? layer->findChild<T *>(name) : nullptr;
    }
    void doubleClick(QWidget *target, QPoint at) const
    {
        // The event goes to the native window, not straight to the target, so Qt itself chooses
        // the widget under the point and passes on what that widget ignores. The tests of the yard
        // depend on that route. The target must be a descendant of the window for mapTo to work.
        QTest::mouseDClick(widget->windowHandle(), Qt::LeftButton, {}, target->mapTo(widget.get(), at));
    }
};

// A null widget fails the test here, but the ASSERT only leaves this helper: the calling test goes
// on with its next line.
void click(QWidget *widget, QPoint at = {})
{
    ASSERT_NE(widget, nullptr);
    // QPoint(0, 0) counts as null, so a click on the exact top left corner cannot be asked for; it
    // lands in the centre.
    QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
}

class ShellWidgets : public ::testing::Test
{
protected:
    // The theme is reached through the global appTheme(), so it is set before each test and again
    // after it; a test that changed it would not hand its change to the next.
    void SetUp() override { useTestTheme(); }
    void TearDown() override { useTestTheme(); }
};

} // namespace

// Walks through the column's ways to act on a chat: tap, arrow keys with Return, and the context
// action for pins. The steps build on each other, since the keyboard position left by one part
// decides which chat the next part acts on.
TEST_F(ShellWidgets, ChatColumnSelectsByMouseAndKeyboardAndOffersPins)
{
    // One selectChat call as received. An empty chat means that the selection was cleared; ids
    // holds the source ids that came with it.
    struct Call {
        std::optional<QString> chat;
        QStringList ids;
    };
    QList<Call> selections;
    QStringList toggled;
    auto *nav = new ChatNav({
        .selectChat =
            [&](const std::optional<NuvraChatChat> &c, const QStringList &ids) {
                selections.append({c ? std::optional(c->id) : std::nullopt, ids});
            },
        .toggleChatPin = [&](const QString &id) { toggled.append(id); },
    });
    nav->setFixedWidth(106);
    Window window(nav, {106, 640});
    // The ages of 1, 5, 9 and 20 minutes fix the order of the entries. The own chat has an empty
    // name and is looked up by its entry number below, the others by title.
    ChatNavState state = listState({chat(own, 1, {}), chat(QStringLiteral("1@s.whatsapp.net"), 5, "Ada Quist"),
                                    chat(QStringLiteral("2@s.whatsapp.net"), 9, "Bruno"),
                                    chat(QStringLiteral("3@g.us"), 20, "Climbing crew", true)});
    state.selectedChatId = QStringLiteral("2@s.whatsapp.net");
    state.selectedSourceIDs = {QStringLiteral("2@s.whatsapp.net")};
    state.unreadCounts = std::make_shared<const QHash<QString, qint64>>(
        QHash<QString, qint64>{{QStringLiteral("1@s.whatsapp.net"), 3}, {QStringLiteral("3@g.us"), 140}});
    // The key is computed from the map it stands for, so counts and key have to be set together. A
    // new map under an old key would look unchanged to the column.
    state.unreadKey = unreadCountsSignature(*state.unreadCounts);
    nav->setState(state);
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Ada Quist")) != nullptr; }));
    drainEvents(400);
    saveScreen(window.widget.get(), QStringLiteral("shell_chat_column_light"));

    // The own chat is entry 0 at the bottom, then the divider, then the rest.
    ASSERT_EQ(nav->view().entries.size(), 5);
    // With the own chat at 0 and the divider at 1, Ada Quist is entry 2, Bruno 3 and Climbing crew
    // 4. The keyboard steps below count on these numbers, and the size check above keeps index 1
    // in range.
    EXPECT_TRUE(nav->view().entries[1].isDivider());
    ChatNavRowWidget *self = nav->rowForEntry(0);
    ChatNavRowWidget *ada = nav->rowForTitle(QStringLiteral("Ada Quist"));
    ASSERT_NE(self, nullptr);
    EXPECT_GT(self->geometry().top(), ada->geometry().top()) << "the first entry sits lowest";
    EXPECT_EQ(ada->item().unreadCount, 3);
    EXPECT_TRUE(nav->rowForTitle(QStringLiteral("Bruno"))->isSelected());

    // A tap selects with every chat id; a tap on the selected entry clears.
    click(ada, ada->entryRect().center().toPoint());
    // No setState followed the click on the other entry, so the state still names this chat as the
    // selected one and the tap reports an empty selection. The click alone does not move the
    // selection.
    click(nav->rowForTitle(QStringLiteral("Bruno")),
          nav->rowForTitle(QStringLiteral("Bruno"))->entryRect().center().toPoint());
    ASSERT_EQ(selections.size(), 2);
    EXPECT_EQ(selections[0].chat, QStringLiteral("1@s.whatsapp.net"));
    EXPECT_EQ(selections[0].ids, QStringList{QStringLiteral("1@s.whatsapp.net")});
    EXPECT_FALSE(selections[1].chat.has_value());

    // Keyboard: from the selected entry, Up goes to the entry above it.
    nav->setFocus();
    ASSERT_TRUE(waitUntil([&] { return nav->hasFocus(); }));
    // Entries are numbered from the bottom, so Up raises the index: from the selected entry 3 to
    // entry 4, the group, which Return then selects.
    QTest::keyClick(nav, Qt::Key_Up);
    QTest::keyClick(nav, Qt::Key_Return);
    ASSERT_EQ(selections.size(), 3);
    EXPECT_EQ(selections[2].chat, QStringLiteral("3@g.us"));
    // The three steps go from 4 to 3, from 3 to 2, and from 2 past the divider at 1 to the own
    // chat at 0.
    QTest::keyClick(nav, Qt::Key_Down);
    QTest::keyClick(nav, Qt::Key_Down);
    QTest::keyClick(nav, Qt::Key_Down); // skips the divider
    EXPECT_EQ(nav->keyboardIndex(), 0);

    // The own chat offers no pin; another entry does.
    // The dialog opens at once when it opens (below): nothing to wait for.
    QTest::keyClick(nav, Qt::Key_F10, Qt::ShiftModifier);
    // The key acts on the entry under the keyboard, which the steps above left at 0, the own chat.
    // On another entry a dialog would be open by now.
    EXPECT_EQ(window.topLayer(), nullptr);
    // The dialog covers the window: give it a window of a real size (the
    // column keeps its 106 px).
    window.widget->resize(480, 640);
    ASSERT_TRUE(waitUntil([&] { return window.widget->width() == 480 && nav->width() == 106; }));
    QTest::mouseClick(ada, Qt::RightButton, {}, ada->entryRect().center().toPoint());
    EXPECT_NE(window.topLayer(), nullptr) << "the dialog opens at once";
    // The layer exists before it is fully shown. Waiting for a presence of 1.0 keeps the picture
    // and the click on the action from meeting a dialog that is still coming in.
    ASSERT_TRUE(waitUntil([&] { return window.topLayer() && window.topLayer()->presence() == 1.0; }));
    saveScreen(window.widget.get(), QStringLiteral("shell_chat_pin_dialog"));
    auto *pin = window.find<AppActionButton>(QStringLiteral("nuvra_chat-chat-pin-context-action"));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->options().label, QStringLiteral("Pin chat"));
    click(pin);
    // The pin call need not have come when click returns, so it is awaited before the exact
    // comparison, which also proves that it came once and for the right chat.
    ASSERT_TRUE(waitUntil([&] { return !toggled.isEmpty(); }));
    EXPECT_EQ(toggled, QStringList{QStringLiteral("1@s.whatsapp.net")});
}

// Covers three states of the column: chats that cannot be pinned, no connection, and a state that
// equals the one before it.
TEST_F(ShellWidgets, ChatColumnWithoutRepositoryHasNoPinsAndStatusRows)
{
    auto *nav = new ChatNav({});
    Window window(nav, {106, 400});
    nav->setState(listState({chat(QStringLiteral("1@s.whatsapp.net"), 5, "Ada")}, false));
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Ada")) != nullptr; }));
    // Calls the long press directly instead of holding the mouse down. Entry 0 is an ordinary chat
    // here, as the list lacks the own one, so it is canPin being false that keeps the dialog away.
    nav->longPressEntry(0);
    EXPECT_EQ(window.topLayer(), nullptr);

    // Neither chats nor a connection: the status row takes the place of the list, so exactly one
    // of the two may be visible.
    ChatNavState signIn = listState({});
    signIn.isConnected = false;
    nav->setState(signIn);
    ASSERT_TRUE(nav->statusRow()->isVisible());
    EXPECT_EQ(nav->statusRow()->item().title, QStringLiteral("Sign in"));
    EXPECT_FALSE(nav->list()->isVisible());
    drainEvents(50);
    saveScreen(window.widget.get(), QStringLiteral("shell_chat_column_sign_in"));

    // A rebuild only for a changed state: equal unread counts in a new map
    // change nothing.
    ChatNavState counted = listState({chat(QStringLiteral("1@s.whatsapp.net"), 5, "Ada")});
    counted.unreadCounts = std::make_shared<const QHash<QString, qint64>>(QHash<QString, qint64>{{"x", 1}});
    counted.unreadKey = unreadCountsSignature(*counted.unreadCounts);
    nav->setState(counted);
    const int rebuilds = nav->rebuildCount();
    // The copy keeps the old unreadKey while the map below becomes a new object with equal
    // content. If setState compared the map's address, the rebuild count would rise here.
    ChatNavState same = counted;
    same.unreadCounts = std::make_shared<const QHash<QString, qint64>>(QHash<QString, qint64>{{"x", 1}});
    nav->setState(same);
    EXPECT_EQ(nav->rebuildCount(), rebuilds);
}

// Offset 0 is the bottom of this list and maxOffset its top, where the oldest chats are and where
// more have to be fetched. The test counts the requests through scrolling, through a page that
// adds an entry, and through one that adds none.
TEST_F(ShellWidgets, ReverseListAsksForMoreOnceNearTheTopAndCentresTheSelection)
{
    int prefetches = 0;
    auto *nav = new ChatNav({.prefetchMoreChats = [&] { ++prefetches; }});
    Window window(nav, {106, 500});
    QList<NuvraChatChat> chats;
    for (int i = 0; i < 40; ++i)
        chats.append(chat(QStringLiteral("%1@s.whatsapp.net").arg(100 + i), i, QStringLiteral("Chat %1").arg(i)));
    ChatNavState state = listState(chats);
    // Ids start at 100 and ages rise with them, so 120 is the chat titled "Chat 20". With no own
    // chat there is no divider, which makes it entry 20, the row whose place is checked below.
    state.selectedChatId = QStringLiteral("120@s.whatsapp.net");
    state.selectedSourceIDs = {*state.selectedChatId};
    nav->setState(state);
    NuvraChatCenteredReverseList *list = nav->list();
    // The selection comes to the middle of the column.
    ASSERT_TRUE(waitUntil([&] {
        const QRect row = list->rowGeometry(20);
        return !list->isScrollingToSelection() && row.isValid() &&
               std::abs(row.center().y() - list->viewport()->height() / 2) <= 2;
    }));
    EXPECT_EQ(prefetches, 0);

    // Comes near the top, reaches it, backs off by 500 px and reaches it again. The list has the
    // same length throughout, so these four moves may cause one request in all.
    list->setOffset(list->maxOffset() - 100);
    list->setOffset(list->maxOffset());
    list->setOffset(list->maxOffset() - 500);
    list->setOffset(list->maxOffset());
    EXPECT_EQ(prefetches, 1) << "once per length of the list";
    // One more chat makes 41 entries. The new length allows another request the next time the top
    // is reached.
    chats.append(chat(QStringLiteral("999@s.whatsapp.net"), 999, QStringLiteral("Older")));
    state.chats = std::make_shared<const QList<NuvraChatChat>>(chats);
    nav->setState(state);
    list->setOffset(list->maxOffset());
    EXPECT_EQ(prefetches, 2);

    // A page whose chats all fold into entries already shown (the same
    // people under their linked identities) changes no entry: the list asks
    // for the next page by itself, as no scroll is left to ask.
    const qsizetype entries = nav->view().entries.size();
    for (int i = 0; i < 3; ++i) {
        NuvraChatChat device = chat(QStringLiteral("%1:%2@s.whatsapp.net").arg(100 + i).arg(7), i, QString());
        chats.append(device);
    }
    state.chats = std::make_shared<const QList<NuvraChatChat>>(chats);
    nav->setState(state);
    ASSERT_EQ(nav->view().entries.size(), entries) << "the page folded into existing entries";
    EXPECT_TRUE(waitUntil([&] { return prefetches == 3; }));
    // An answer that brings nothing asks nothing more: the column is not
    // even rebuilt, so nothing is left to ask later.
    const int rebuilds = nav->rebuildCount();
    nav->setState(state);
    EXPECT_EQ(nav->rebuildCount(), rebuilds);
    EXPECT_EQ(prefetches, 3);
}

// The yard splits its width between two panes. A double click on a pane switches between that pane
// alone and both; the divider tells a click from a drag by how far the pointer went.
TEST_F(ShellWidgets, YardDoubleClickGivesThePaneTheYardAndSmallDividerMovesStoreNothing)
{
    QList<Mode> stored;
    int setups = 0;
    auto *left = new QLabel(QStringLiteral("conversation"));
    auto *right = new QLabel(QStringLiteral("AI"));
    // What storeChatMode returns. False tells the yard that nobody stored the mode, so it has to
    // remember it itself; that is why currentMode changes below although no new state arrives.
    bool storeInRepository = false;
    auto *yard = new Yard(left, right,
                          {.storeChatMode =
                               [&](Mode mode) {
                                   stored.append(mode);
                                   return storeInRepository;
                               },
                           .openLayoutSetup = [&] { ++setups; }});
    Window window(yard, {1000, 600});
    yard->setState({.hasNav = false, .selectedChatId = "a", .setupAvailable = true});
    // Two equal panes of 496 px make 992 and leave 8 of the 1000 px between them. The drag at the
    // end is measured from this number.
    ASSERT_DOUBLE_EQ(yard->geometryNow().left, 496);

    window.doubleClick(left, {100, 100});
    ASSERT_EQ(stored, QList<Mode>{Mode::chatOnly});
    EXPECT_EQ(yard->currentMode(), Mode::chatOnly) << "without a stored value the yard keeps it";
    // The hidden pane is not reduced to zero but keeps a strip of 12 px. The width is right at
    // once, while the opacity below has to be waited for.
    EXPECT_DOUBLE_EQ(yard->geometryNow().right, 12);
    ASSERT_TRUE(waitUntil([&] { return yard->rightPane()->opacity() == 0.0; }));
    saveScreen(window.widget.get(), QStringLiteral("shell_yard_chat_only"));
    // The same gesture on the pane that now has the yard brings both back, so it is a toggle and
    // not a one-way switch.
    window.doubleClick(left, {300, 100});
    EXPECT_EQ(yard->currentMode(), Mode::both);

    // A wobble of the divider is a click: it opens the setup and stores no mode.
    QWidget *divider = yard->divider();
    // Drops the two modes stored by the double clicks, so that whatever is found afterwards comes
    // from the divider.
    stored.clear();
    // The divider moves while it is dragged: positions are kept in the
    // window's terms.
    const QPoint start = divider->mapToGlobal(QPoint(4, 300));
    const auto at = [&](int dx) { return divider->mapFromGlobal(start + QPoint(dx, 0)); };
    // The pointer travels 10 px, which still counts as a click: the setup opens once, and the
    // split stays at 0.5 instead of keeping the small shift.
    QTest::mousePress(divider, Qt::LeftButton, {}, at(0));
    QTest::mouseMove(divider, at(10));
    QTest::mouseRelease(divider, Qt::LeftButton, {}, at(10));
    EXPECT_TRUE(stored.isEmpty());
    EXPECT_EQ(setups, 1);
    EXPECT_DOUBLE_EQ(yard->splitRatio(), 0.5);

    // A real drag stores "both" once and follows the pointer.
    storeInRepository = true;
    QTest::mousePress(divider, Qt::LeftButton, {}, at(0));
    // Two moves within one press check that the mode is stored once per drag and not once per
    // move. The pane ends at 496 + 100 = 596 px, with 1 px allowed for rounding, and the setup
    // count stays at 1 because a drag is no click.
    QTest::mouseMove(divider, at(36));
    QTest::mouseMove(divider, at(100));
    EXPECT_TRUE(yard->isDragging());
    QTest::mouseRelease(divider, Qt::LeftButton, {}, at(100));
    EXPECT_EQ(stored, QList<Mode>{Mode::both});
    EXPECT_EQ(setups, 1);
    EXPECT_NEAR(yard->geometryNow().left, 596, 1);
}

TEST_F(ShellWidgets, YardDoubleClickOnTextSelectsAWordAndKeepsTheLayout)
{
    QList<Mode> stored;
    auto *left = new QWidget;
    auto *column = new QVBoxLayout(left);
    auto *line = new QLineEdit(QStringLiteral("one two three"), left);
    auto *draft = new QPlainTextEdit(QStringLiteral("a draft of a message"), left);
    auto *label = new QLabel(QStringLiteral("selectable words"), left);
    // Without this flag a double click on the label would count for the pane, as it does on the
    // plain labels in the test above.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(line);
    column->addWidget(draft);
    column->addWidget(label);
    // Keeps a piece of bare pane below the three text widgets. The last double click lands there,
    // 20 px above the lower edge.
    column->addStretch(1);
    // Returning false makes the yard keep a changed mode itself, so a wrongly handled double click
    // would show both in stored and in currentMode.
    auto *yard = new Yard(left, new QLabel(QStringLiteral("AI")), {.storeChatMode = [&](Mode mode) {
                              stored.append(mode);
                              return false;
                          }});
    Window window(yard, {1000, 600});
    yard->setState({.hasNav = false, .selectedChatId = "a"});

    // For the plain text edit the target is its viewport, the child widget that receives the mouse
    // in a Qt scroll area.
    const QList<std::pair<const char *, QWidget *>> textTargets{
        {"line edit", line}, {"plain text edit", draft->viewport()}, {"selectable label", label}};
    for (const auto &[name, target] : textTargets) {
        window.doubleClick(target, QPoint(10, target->height() / 2));
        EXPECT_TRUE(stored.isEmpty()) << name;
        EXPECT_EQ(yard->currentMode(), Mode::both) << name;
    }
    EXPECT_FALSE(draft->textCursor().selectedText().isEmpty()) << "the double click selected a word";
    // A double click beside the text still gives the pane the yard.
    window.doubleClick(left, QPoint(100, left->height() - 20));
    EXPECT_EQ(stored, QList<Mode>{Mode::chatOnly});
}

// Focus alone must not draw a ring; a key press has to be behind it. The title button is checked
// by comparing pixels, the chat column by asking its rows for the keyboard mark.
TEST_F(ShellWidgets, FocusRingsShowOnlyForKeyboardFocus)
{
    QList<std::optional<QString>> selections;
    auto *nav = new ChatNav({.selectChat = [&](const std::optional<NuvraChatChat> &c, const QStringList &) {
        selections.append(c ? std::optional(c->id) : std::nullopt);
    }});
    nav->setFixedWidth(106);
    auto *bar = new TopAppBar;
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    layout->addWidget(nav, 1);
    Window window(holder, {400, 640});
    bar->setBarHeight(54);
    bar->setState({.authResolved = true, .isConnected = true});
    nav->setState(listState({chat(QStringLiteral("1@s.whatsapp.net"), 5, "Ada Quist"),
                             chat(QStringLiteral("2@s.whatsapp.net"), 9, "Bruno"),
                             chat(QStringLiteral("3@g.us"), 20, "Climbing crew", true)}));
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Bruno")) != nullptr; }));
    drainEvents(100);

    // The title's ring is drawn on its 1 px edge: compare that edge.
    QAbstractButton *title = bar->titleToggle();
    // Grabs the button afresh on each call and cuts out the pixel row at y = 1, so two calls can
    // be compared as images.
    const auto edge = [&] { return title->grab().toImage().copy(0, 1, title->width(), 1); };
    // Focus changes and the grab are synchronous: each picture shows the
    // focus just given, with nothing to wait for (the ring for Tab below).
    title->clearFocus();
    const QImage plain = edge();
    title->setFocus(Qt::ActiveWindowFocusReason); // what a window hands out when it opens
    EXPECT_EQ(edge(), plain) << "no ring for focus the window gave";
    title->clearFocus();
    title->setFocus(Qt::TabFocusReason); // what Qt reports when it moves focus off a hidden widget
    EXPECT_EQ(edge(), plain) << "no ring without a key pressed";
    title->clearFocus();
    // Tab is sent until the title has the focus, four times at most, so the test does not depend
    // on the exact tab order and cannot loop for ever. The ASSERT below reports the case where it
    // was not reached.
    for (int i = 0; i < 4 && !title->hasFocus(); ++i)
        QTest::keyClick(window.widget.get(), Qt::Key_Tab);
    ASSERT_TRUE(title->hasFocus());
    drainEvents(50);
    EXPECT_NE(edge(), plain) << "a ring for Tab";

    // A click on a chat gives the column focus without the keyboard mark;
    // an arrow key shows it.
    // The middle entry: an arrow key moves either way.
    ChatNavRowWidget *bruno = nav->rowForTitle(QStringLiteral("Bruno"));
    click(bruno, bruno->entryRect().center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return nav->hasFocus(); }));
    ASSERT_EQ(selections.size(), 1);
    // Counts the marks over all three rows instead of looking at one, so a mark left behind on a
    // second row would show up as 2. It needs the three rows to exist, as rowForTitle is not
    // checked for null.
    const auto marked = [&] {
        int count = 0;
        for (const QString &name :
             {QStringLiteral("Ada Quist"), QStringLiteral("Bruno"), QStringLiteral("Climbing crew")})
            count += nav->rowForTitle(name)->isKeyboardCurrent() ? 1 : 0;
        return count;
    };
    EXPECT_EQ(marked(), 0);
    QTest::keyClick(nav, Qt::Key_Down);
    EXPECT_EQ(marked(), 1);
}

// The keyboard stays on its chat when a message comes in and the list is
// sorted anew, and the chat it is on comes into sight when Tab comes back.
TEST_F(ShellWidgets, ChatColumnKeepsTheKeyboardOnItsChatInSight)
{
    auto *nav = new ChatNav({.selectChat = [](const std::optional<NuvraChatChat> &, const QStringList &) {}});
    nav->setFixedWidth(106);
    Window window(nav, {106, 320});
    QList<NuvraChatChat> chats;
    for (int i = 0; i < 30; ++i)
        chats.append(chat(QStringLiteral("%1@s.whatsapp.net").arg(i + 1), 10 + i, QStringLiteral("Chat %1").arg(i)));
    nav->setState(listState(chats));
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Chat 0")) != nullptr; }));
    nav->setFocus();
    ASSERT_TRUE(waitUntil([&] { return nav->hasFocus(); }));
    QTest::keyClick(nav, Qt::Key_Up);
    // A chat scrolled far enough out of sight has no row, so a null row counts as not marked.
    const auto keyboardOn = [&](const QString &title) {
        ChatNavRowWidget *row = nav->rowForTitle(title);
        return row && row->isKeyboardCurrent();
    };
    ASSERT_TRUE(nav->keyboardIndex().has_value());
    // Takes two steps: the keyboard index points into entries, and the entry's itemIndex points
    // into items. The title is read from there, not assumed, and follows the chat when its index
    // changes.
    const QString marked = nav->view().items.at(nav->view().entries.at(*nav->keyboardIndex()).itemIndex).title;
    ASSERT_TRUE(keyboardOn(marked)) << marked.toStdString();

    // Chat 20 gets a message: it goes to the bottom, every chat below it
    // moves (the pointer is elsewhere: under it the order would hold).
    QEvent left(QEvent::Leave);
    QCoreApplication::sendEvent(nav, &left);
    // Chat 0 is 10 minutes old, so its time is 11:50; one minute more makes Chat 20 the newest at
    // 11:51. The 20 chats that were newer than it each move by one place.
    chats[20].lastMessageAt = chats[0].lastMessageAt.addSecs(60);
    nav->setState(listState(chats));
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Chat 20")) != nullptr; }));
    EXPECT_TRUE(keyboardOn(marked));

    // Scrolled away, the list brings the chat back when Tab returns to it.
    auto *list = nav->findChild<NuvraChatVirtualList *>();
    ASSERT_NE(list, nullptr);
    nav->clearFocus();
    list->setOffset(list->maxOffset());
    // Makes sure that the chat's row is really gone. Otherwise the check after the focus returns
    // could pass without the list having scrolled.
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(marked) == nullptr; }));
    nav->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] {
        ChatNavRowWidget *row = nav->rowForTitle(marked);
        return row && row->isKeyboardCurrent() && list->viewport()->rect().contains(row->geometry());
    }));
}

TEST_F(ShellWidgets, ProposalStatusLineIsAsWideAsItsBoldStatusAndTime)
{
    // The status is painted DemiBold: measured regular, its time was cut
    // ("Table created 08:3").
    const QDateTime at(QDate(2024, 5, 10), QTime(8, 30), Qt::LocalTime);
    for (const QString &status : {QStringLiteral("Table created"), QStringLiteral("Kept the same table")}) {
        AiProposalStatusLine line(status, at);
        QFont bold = appTheme().text.labelMedium.font;
        bold.setWeight(QFont::DemiBold);
        // The least width that shows everything: the status in DemiBold, 8 px, and the time in the
        // regular weight. The hint may be larger, hence the comparison with GE. A short and a long
        // status are tried, since the difference between the weights grows with the text.
        const int needed =
            QFontMetrics(bold).horizontalAdvance(status) + 8 +
            QFontMetrics(appTheme().text.labelMedium.font).horizontalAdvance(detail::formatTimeOfDay(at));
        EXPECT_GE(line.sizeHint().width(), needed) << status.toStdString();
    }
}

TEST_F(ShellWidgets, YardFollowsTheNavigationOnlyForChatAndMode)
{
    auto *yard = new Yard(new QLabel, new QLabel, {});
    Window window(yard, {900, 500});
    yard->setState({.hasNav = true, .defaultMode = Mode::both, .selectedChatId = "a"});
    // Taken after the first state, so that only layouts caused by later states are counted.
    const int layouts = yard->layoutCount();
    yard->setState({.hasNav = true, .defaultMode = Mode::both, .selectedChatId = "a", .selectedChatPinned = true});
    EXPECT_EQ(yard->layoutCount(), layouts) << "a pin only redraws the grip";
    // Chat and mode change together and still cost one layout. The chat's own mode wins over the
    // default of both, which leaves the chat pane its strip of 12 px.
    yard->setState({.hasNav = true, .defaultMode = Mode::both, .chatMode = Mode::aiOnly, .selectedChatId = "b"});
    EXPECT_EQ(yard->layoutCount(), layouts + 1);
    EXPECT_DOUBLE_EQ(yard->geometryNow().left, 12);
}

// Opens the setup for one chat and clicks through its chips. The lambdas write all three kinds of
// change into one list, so the end of the test can check their order as well as their content.
TEST_F(ShellWidgets, LayoutSetupWritesToTheChatItWasOpenedFor)
{
    auto *host = new QWidget;
    Window window(host, {900, 700});
    QList<QString> writes;
    YardLayoutSetupInput input{
        .chatTitle = QStringLiteral("Climbing crew"),
        .isGroup = true,
        .hasNav = true,
        .defaultMode = Mode::both,
        .chatMode = std::nullopt,
        .setChatMode = [&](Mode mode) { writes.append(QStringLiteral("chat:") + toWire(mode)); },
        .clearChatMode = [&] { writes.append(QStringLiteral("clear")); },
        .setDefaultMode = [&](Mode mode) { writes.append(QStringLiteral("default:") + toWire(mode)); },
    };
    // The sheet's coroutine ends only when the sheet closes, so it is detached; waiting for it
    // here would keep the test from clicking in it.
    detach(showYardLayoutSetup(host, input));
    ASSERT_TRUE(waitUntil([&] { return window.topLayer() && window.topLayer()->presence() == 1.0; }));
    auto *content = window.find<YardLayoutSetupContent>(QStringLiteral("nuvra_chat-yard-layout-setup-content"));
    ASSERT_NE(content, nullptr);
    // Looks the chip up by name on every call, so no pointer is kept across the opening and
    // closing of dialogs. It gives null while the dialog with that chip is not open, which the
    // wait below uses.
    const auto chip = [&](const char *key) { return window.find<YardLayoutChip>(QString::fromUtf8(key)); };
    EXPECT_TRUE(chip("nuvra_chat-yard-layout-app-default")->isSelected());
    EXPECT_FALSE(chip("nuvra_chat-yard-layout-both")->isSelected());
    saveScreen(window.widget.get(), QStringLiteral("shell_layout_setup"));

    click(chip("nuvra_chat-yard-layout-ai"));
    EXPECT_TRUE(chip("nuvra_chat-yard-layout-ai")->isSelected());
    EXPECT_FALSE(chip("nuvra_chat-yard-layout-app-default")->isSelected());
    click(chip("nuvra_chat-yard-layout-app-default"), {20, 19});
    EXPECT_TRUE(chip("nuvra_chat-yard-layout-app-default")->isSelected());
    EXPECT_FALSE(chip("nuvra_chat-yard-layout-ai")->isSelected());

    // Opens a second dialog above the setup. From here topLayer() means that dialog, so the next
    // waits look first for its chip and then for its full presence.
    click(window.find<QAbstractButton>(QStringLiteral("nuvra_chat-yard-layout-app-default-menu")));
    ASSERT_TRUE(waitUntil([&] { return chip("nuvra_chat-yard-default-chat") != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return window.topLayer()->presence() == 1.0; }));
    saveScreen(window.widget.get(), QStringLiteral("shell_layout_default_dialog"));
    click(chip("nuvra_chat-yard-default-chat"));
    ASSERT_TRUE(waitUntil([&] { return content->defaultLayoutMode() == Mode::chatOnly; }));
    EXPECT_TRUE(content->usesDefaultLayout());
    // The chat has no mode of its own after the clear, so it takes on the new default at once. The
    // list below shows that this is not written to the chat: the last write is the default alone.
    EXPECT_EQ(content->chatLayoutMode(), Mode::chatOnly);
    EXPECT_EQ(writes, (QStringList{"chat:ai_only", "clear", "default:chat_only"}));
    EXPECT_EQ(yardLayoutSetupDescription(QStringLiteral("Ada"), false),
              QStringLiteral("Set the normal chat pane and AI chat pane visibility in the chat with Ada."));
}

// One field serves two searches, and its trailing button has two meanings: with the focus in the
// field it clears, without it it switches to chat search. The calls list shows which query or
// clear the bar passes on, and when.
TEST_F(ShellWidgets, BottomBarDebouncesSearchAndSwitchesToChatSearch)
{
    QStringList calls;
    auto *bar = new BottomOperationBar({
        .setChatSearchQuery = [&](const QString &q) { calls.append(QStringLiteral("chat:") + q); },
        .setMessageSearchQuery = [&](const QString &q) { calls.append(QStringLiteral("message:") + q); },
        .clearChatSearch = [&] { calls.append(QStringLiteral("clear chat")); },
        .clearMessageSearch = [&] { calls.append(QStringLiteral("clear message")); },
    });
    Window window(bar, {900, 60});
    BottomBarState state{.isConnected = false};
    bar->setState(state);
    EXPECT_TRUE(window.find<QWidget>(QStringLiteral("nuvra_chat-presignin-privacy-button"))->isVisible());
    EXPECT_FALSE(bar->searchField()->isVisible());

    state.isConnected = true;
    // The chat query sits in the state while the field still serves the message search. It appears
    // only after the switch below, where the field shows "ann".
    state.chatSearchQuery = QStringLiteral("ann");
    bar->setState(state);
    ASSERT_TRUE(bar->searchField()->isVisible());
    EXPECT_FALSE(window.find<AppActionButton>(QStringLiteral("nuvra_chat-message-filter-button"))->isActive())
        << "no chat selected";
    EXPECT_TRUE(window.find<AppActionButton>(QStringLiteral("nuvra_chat-more-menu"))->isActive());

    QLineEdit *edit = bar->searchField()->lineEdit();
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("hi"));
    // Comes before the pause after typing has run out, so "hi" is never sent and the clear is the
    // only call.
    click(bar->searchField()->trailingButton());
    EXPECT_FALSE(bar->isSearchPending()) << "the clear ends the search that waited for its pause";
    EXPECT_EQ(calls, QStringList{QStringLiteral("clear message")});

    calls.clear();
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("lunch"));
    // Five keys lead to one call with the whole word, because each key starts the pause again.
    ASSERT_TRUE(waitUntil([&] { return !calls.isEmpty(); }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("message:lunch")});

    // The person button (field not focused) switches to chat search.
    calls.clear();
    // Without this the button would still mean "clear" and the switch to chat search would not
    // happen.
    edit->clearFocus();
    click(bar->searchField()->trailingButton());
    EXPECT_TRUE(bar->isChatSearch());
    EXPECT_EQ(edit->text(), QStringLiteral("ann"));
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Search chats"));
    QTest::keyClicks(edit, QStringLiteral("a"));
    // The first call is the clear of the message search that comes with the switch. The second
    // follows the pause and carries the query from the state with the typed letter added: "ann"
    // and "a" give "anna".
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (QStringList{"clear message", "chat:anna"}));
    click(bar->searchField()->trailingButton());
    EXPECT_FALSE(bar->isChatSearch());
    EXPECT_EQ(calls.last(), QStringLiteral("clear chat"));
    // The keyboard reaches chat search too.
    edit->clearFocus();
    QTest::keySequence(window.widget.get(), chatSearchShortcut());
    EXPECT_TRUE(bar->isChatSearch());
    EXPECT_TRUE(edit->hasFocus());
    click(bar->searchField()->trailingButton());
    ASSERT_FALSE(bar->isChatSearch());
    saveScreen(window.widget.get(), QStringLiteral("shell_bottom_bar_connected"));

    // Narrow: no usage button, 16 px side space.
    state.cloudSignedIn = true;
    state.hasSelectedChat = true;
    state.filter = QStringLiteral("image");
    bar->setState(state);
    EXPECT_TRUE(window.find<QWidget>(QStringLiteral("nuvra_chat-ai-usage-operation"))->isVisible());
    EXPECT_EQ(window.find<AppActionButton>(QStringLiteral("nuvra_chat-message-filter-button"))->options().label,
              QStringLiteral("Images"));
    EXPECT_FALSE(window.find<AppActionButton>(QStringLiteral("nuvra_chat-ai-chat-filter-button"))->isActive())
        << "no navigation repository";
    // Only the width changes, not the state: the usage button goes, while the session menu's
    // button stays.
    bar->setWide(false);
    EXPECT_FALSE(window.find<QWidget>(QStringLiteral("nuvra_chat-ai-usage-operation"))->isVisible());
    EXPECT_TRUE(window.find<QWidget>(QStringLiteral("nuvra_chat-ai-session-more-button"))->isVisible());
}

// Covers the keyboard's way through both searches. The test never takes "lunch" out of the state
// until it says so, which is why the field can show it again after a visit to chat search.
TEST_F(ShellWidgets, EscapeClearsTheSearchAndControlFSearchesTheOpenChat)
{
    QStringList calls;
    auto *bar = new BottomOperationBar({
        .setChatSearchQuery = [&](const QString &q) { calls.append(QStringLiteral("chat:") + q); },
        .setMessageSearchQuery = [&](const QString &q) { calls.append(QStringLiteral("message:") + q); },
        .clearChatSearch = [&] { calls.append(QStringLiteral("clear chat")); },
        .clearMessageSearch = [&] { calls.append(QStringLiteral("clear message")); },
    });
    Window window(bar, {900, 60});
    BottomBarState state{.isConnected = true, .messageSearchQuery = QStringLiteral("lunch")};
    bar->setState(state);
    QLineEdit *edit = bar->searchField()->lineEdit();

    // Without an open chat there are no messages to search.
    QTest::keySequence(window.widget.get(), messageSearchShortcut());
    EXPECT_FALSE(edit->hasFocus());
    EXPECT_EQ(messageSearchShortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));

    // Control+F leaves chat search for the open chat's messages, with the
    // query selected for typing over.
    state.hasSelectedChat = true;
    bar->setState(state);
    QTest::keySequence(window.widget.get(), chatSearchShortcut());
    ASSERT_TRUE(bar->isChatSearch());
    QTest::keySequence(window.widget.get(), messageSearchShortcut());
    EXPECT_FALSE(bar->isChatSearch());
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(edit->text(), QStringLiteral("lunch"));
    EXPECT_EQ(edit->selectedText(), QStringLiteral("lunch"));
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Search"));
    // Each change of search clears the one that is left: first the message search on the way to
    // chat search, then the chat search on the way back.
    EXPECT_EQ(calls, (QStringList{"clear message", "clear chat"}));
    saveScreen(window.widget.get(), QStringLiteral("shell_bottom_bar_message_search_key"));

    // Escape clears the field and gives the keyboard back, in either search.
    calls.clear();
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_FALSE(edit->hasFocus());
    EXPECT_EQ(calls, QStringList{QStringLiteral("clear message")});
    state.messageSearchQuery.clear(); // as the navigation reports the clear
    bar->setState(state);
    QTest::keySequence(window.widget.get(), chatSearchShortcut());
    QTest::keyClicks(edit, QStringLiteral("ann"));
    // Pressed before the pause has run out. Escape has to clear the field, leave chat search and
    // drop the waiting query, or "chat:ann" would still be sent after the clear.
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_FALSE(bar->isChatSearch());
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_EQ(calls.last(), QStringLiteral("clear chat"));
    EXPECT_FALSE(bar->isSearchPending()) << "the clear ends the search that waited for its pause";
    EXPECT_FALSE(calls.contains(QStringLiteral("chat:ann")));
}

// The field mirrors the controller's query, which a message search gets
// back only through the navigation's store. Text typed there stays while
// it waits for its pause or for that answer, though the field lose the
// keyboard (the link drops and hides it) and the state meanwhile still
// says the older query; once the answer is in, the field follows the
// state again.
TEST_F(ShellWidgets, ASearchOnItsWayToTheControllerIsNotWrittenOverByTheOlderQuery)
{
    QStringList sent;
    auto *bar = new BottomOperationBar({
        .setMessageSearchQuery = [&](const QString &q) { sent.append(q); },
    });
    Window window(bar, {900, 60});
    BottomBarState state{.hasSelectedChat = true, .isConnected = true, .messageSearchQuery = QStringLiteral("old")};
    bar->setState(state);
    QLineEdit *edit = bar->searchField()->lineEdit();
    ASSERT_EQ(edit->text(), QStringLiteral("old"));

    // The first pass drops the link while the text still waits for its pause, the second after it
    // was sent but before the state answers. Both must end the same way, and both start from
    // "old", which the end of the loop puts back.
    for (const bool waitForThePause : {false, true}) {
        SCOPED_TRACE(waitForThePause ? "sent, not yet answered" : "typed, not yet sent");
        sent.clear();
        edit->setFocus();
        edit->selectAll();
        // The space at the end makes the typed text differ from the trimmed answer, so the field
        // has to recognise "rain" as the answer to "rain ".
        QTest::keyClicks(edit, QStringLiteral("rain "));
        if (waitForThePause)
            ASSERT_TRUE(waitUntil([&] { return !sent.isEmpty(); }));
        // The link drops: the row hides and the field loses the keyboard.
        edit->clearFocus();
        state.isConnected = false;
        bar->setState(state);
        EXPECT_EQ(edit->text(), QStringLiteral("rain "));
        state.isConnected = true;
        bar->setState(state);
        EXPECT_EQ(edit->text(), QStringLiteral("rain "));
        // In the first pass the pause runs out here, even though the field was hidden in between.
        // In the second the text has already gone out, and the comparison below shows that the
        // reconnection did not send it again.
        ASSERT_TRUE(waitUntil([&] { return !sent.isEmpty(); }));
        EXPECT_EQ(sent, QStringList{QStringLiteral("rain ")});

        // The answer, trimmed as the controller keeps it; from then on the
        // state leads again.
        state.messageSearchQuery = QStringLiteral("rain");
        bar->setState(state);
        // Stands for any later change of the query. If the field still waited for its answer it
        // would keep "rain "; following the state at once shows that the wait is over.
        state.messageSearchQuery = QStringLiteral("old");
        bar->setState(state);
        EXPECT_EQ(edit->text(), QStringLiteral("old"));
    }
}

TEST_F(ShellWidgets, TopBarTogglesTheBrandAndHidesWhenCompact)
{
    auto *bar = new TopAppBar;
    Window window(bar, {900, 60});
    bar->setBarHeight(54);
    bar->setState({.authResolved = true,
                   .hasSelectedChat = true,
                   .isConnected = true,
                   .messageCount = 12,
                   .selectedChatTitle = QStringLiteral("Ada Quist")});
    auto *title = window.find<QLabel>(QStringLiteral("nuvra_chat-top-app-bar-current-title"));
    EXPECT_EQ(title->text(), QStringLiteral("Ada Quist (12 messages)"));
    EXPECT_TRUE(window.find<QWidget>(QStringLiteral("nuvra_chat-top-app-bar-brand-name"))->isVisible());
    saveScreen(window.widget.get(), QStringLiteral("shell_top_bar"));
    click(bar->titleToggle());
    EXPECT_FALSE(window.find<QWidget>(QStringLiteral("nuvra_chat-top-app-bar-brand-name"))->isVisible());
    EXPECT_EQ(bar->titleToggle()->accessibleName(), QStringLiteral("Show Nuvra Chat label"));

    // Without a title the brand shows whatever the flag says.
    bar->setState({.authResolved = true, .isConnected = true});
    EXPECT_TRUE(window.find<QWidget>(QStringLiteral("nuvra_chat-top-app-bar-brand-name"))->isVisible());
    EXPECT_EQ(bar->titleToggle()->accessibleName(), QStringLiteral("Hide Nuvra Chat label"));

    // The limit itself belongs to the hidden side: at 0.01 the content is still gone, and anything
    // above it, here 0.011, shows it.
    bar->setChromeProgress(0.01);
    EXPECT_FALSE(bar->contentShown());
    bar->setChromeProgress(0.011);
    EXPECT_TRUE(bar->contentShown());
}

TEST_F(ShellWidgets, FailedLogoutKeepsTheLocalArchiveAndSaysSo)
{
    auto *host = new QWidget;
    Window window(host, {900, 700});
    QStringList calls;
    // The only sign of a failed log-out. The logout coroutine below returns normally in both runs,
    // so this text decides whether the archive is cleared and the chats are reloaded.
    QString error;
    WhatsAppAccountIo io{
        .busy = [] { return false; },
        .deviceId = [] { return QStringLiteral(" 4915550000000:7@s.whatsapp.net "); },
        .logout = [&]() -> QCoro::Task<> {
            calls.append(QStringLiteral("logout"));
            co_return;
        },
        .error = [&] { return error; },
        .clearLocalArchive = [&]() -> QCoro::Task<> {
            calls.append(QStringLiteral("clear"));
            co_return;
        },
        .reloadChats = [&]() -> QCoro::Task<> {
            calls.append(QStringLiteral("reload"));
            co_return;
        },
    };
    // Opens the account sheet, asks to log out, ticks the removal of local data and confirms. It
    // returns right after the last click, before the log-out has run its course, so callers wait
    // for the result themselves.
    const auto logOutWithRemoval = [&] {
        detach(runWhatsAppAccountSheet(host, io));
        AppActionButton *logout = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            logout = window.findInTop<AppActionButton>(QStringLiteral("nuvra_chat-whatsapp-logout-button"));
            return logout && window.topLayer() && window.topLayer()->presence() == 1.0;
        }));
        click(logout);
        QAbstractButton *remove = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            remove = window.findInTop<QAbstractButton>(QStringLiteral("nuvra_chat-whatsapp-logout-remove-data"));
            return remove && window.topLayer() && window.topLayer()->presence() == 1.0;
        }));
        click(remove);
        saveScreen(window.widget.get(), QStringLiteral("shell_whatsapp_logout_confirm"));
        click(window.findInTop<QWidget>(QStringLiteral("nuvra_chat-whatsapp-logout-confirm")));
    };

    error = QStringLiteral("Sidecar returned HTTP 500");
    logOutWithRemoval();
    ASSERT_TRUE(waitUntil([&] { return SnackBarCenter::instance().current().has_value(); }));
    EXPECT_EQ(calls, QStringList{QStringLiteral("logout")}) << "nothing removed after a failed log-out";
    EXPECT_TRUE(SnackBarCenter::instance().current()->message.contains(QStringLiteral("was kept")));
    // The snack bar centre is shared by the whole process; a message left in it would be found by
    // the next wait or the next test.
    SnackBarCenter::instance().dismiss();

    calls.clear();
    error.clear();
    // The overlays of the first run have to be gone, or the helper could find their buttons
    // instead of those of the new sheet.
    ASSERT_TRUE(waitUntil([&] { return window.topLayer() == nullptr; }));
    logOutWithRemoval();
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 3; }));
    // The order matters as much as the number: the archive goes only after the log-out, and the
    // chats are reloaded only once it is gone.
    EXPECT_EQ(calls, (QStringList{"logout", "clear", "reload"}));
}

TEST_F(ShellWidgets, EnterInMoreActionsDoesNotLogOut)
{
    auto *host = new QWidget;
    Window window(host, {900, 700});
    int logouts = 0;
    WhatsAppAccountIo io{
        .busy = [] { return false; },
        .deviceId = [] { return QStringLiteral("4915550000000:7@s.whatsapp.net"); },
        .logout = [&]() -> QCoro::Task<> {
            ++logouts;
            co_return;
        },
    };
    detach(runWhatsAppAccountSheet(host, io));
    AppActionButton *logout = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        logout = window.findInTop<AppActionButton>(QStringLiteral("nuvra_chat-whatsapp-logout-button"));
        return logout && window.topLayer() && window.topLayer()->presence() == 1.0;
    }));
    // The red action does not hold the focus the sheet hands out, so Enter
    // neither logs out nor asks to.
    EXPECT_FALSE(logout->hasFocus());
    // The focus sits on the layer itself. That gives Return a receiver that triggers nothing, and
    // Tab a place to start from.
    EXPECT_EQ(QApplication::focusWidget(), window.topLayer());
    saveScreen(window.widget.get(), QStringLiteral("shell_more_actions_opened"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(window.findInTop<QWidget>(QStringLiteral("nuvra_chat-whatsapp-logout-confirm")), nullptr);
    EXPECT_EQ(logouts, 0);
    // Tab still reaches it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(logout->hasFocus());
    // Closes the sheet before the test ends, because its lambdas refer to locals that go out of
    // scope here.
    QTest::keyClick(window.topLayer(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window.topLayer() == nullptr; }));
}

// First runs the session sheet with a menu controller that has no pane attached, then attaches one
// and checks that the controller hands the request over to it.
TEST_F(ShellWidgets, AiSessionSheetOpensLegalPagesWithoutAnAiPane)
{
    auto *host = new QWidget;
    Window window(host, {900, 700});
    QList<QUrl> opened;
    // Replaces the launcher of the shared opener, so no browser starts. The lambda refers to a
    // local, which is why the launcher is reset on the last line.
    UrlOpener::shared().setLauncher([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    NuvraChatAiSessionMenuController menu;
    AiSessionIo io{
        .signedInEmail = [] { return QStringLiteral("ada@example.org"); },
        .openPrivacy = [&] { return menu.openPrivacy(); },
        .openTerms = [&] { return menu.openTerms(); },
        .showUsage = [&] { return menu.showUsage(); },
    };
    detach(runAiSessionSheet(host, io));
    ASSERT_TRUE(waitUntil([&] { return window.topLayer() && window.topLayer()->presence() == 1.0; }));
    saveScreen(window.widget.get(), QStringLiteral("shell_ai_session_sheet"));
    click(window.find<QWidget>(QStringLiteral("nuvra_chat-ai-session-privacy-row")));
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first().path(), QStringLiteral("/privacy"));
    EXPECT_EQ(opened.first().scheme(), QStringLiteral("https"));

    // With no pane attached showUsage gives false, and the caller turns that into the message
    // checked below. runTask returns when the coroutine has finished, so no polling is needed.
    runTask(runAiUsage(host, io));
    ASSERT_TRUE(SnackBarCenter::instance().current().has_value());
    EXPECT_EQ(SnackBarCenter::instance().current()->message, QStringLiteral("AI usage is not available."));
    SnackBarCenter::instance().dismiss();

    // An attached pane handles them itself.
    QObject pane;
    int usage = 0;
    menu.attach(&pane, {.showUsage = [&]() -> QCoro::Task<> {
        ++usage;
        co_return;
    }});
    EXPECT_TRUE(runTask(menu.showUsage()));
    QObject other;
    // Detaching is tied to the object that attached. A pane that is not the attached one changes
    // nothing, so an old pane that goes away late cannot cut off its successor.
    menu.detach(&other);
    EXPECT_TRUE(menu.hasAttachedPane());
    menu.detach(&pane);
    EXPECT_FALSE(runTask(menu.showUsage()));
    EXPECT_EQ(usage, 1);
    // An address of blanks alone counts as none, so the sentence names no account.
    EXPECT_EQ(aiSessionDescription(QStringLiteral("  ")), QStringLiteral("You are logged in to Nuvra Chat AI."));
    EXPECT_TRUE(aiSessionLogoutDescription({}).startsWith(QStringLiteral("This signs you out")));
    UrlOpener::shared().setLauncher({});
}

// A link in an AI answer leaves the app through the link opener, which gives
// an address without a scheme its web one.
TEST_F(ShellWidgets, ALinkInAnAiAnswerOpensThroughTheLinkOpener)
{
    QList<QUrl> opened;
    UrlOpener::shared().setLauncher([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    AiMarkdownText answer(QStringLiteral("See [the notes](www.example.org/notes)."),
                          [](const AppTheme &theme) { return theme.text.bodyMedium; });
    // Emits the signal directly instead of clicking, so the test needs neither a window nor the
    // link's place in the text. The address has no scheme, as written in the markdown.
    emit answer.anchorClicked(QUrl(QStringLiteral("www.example.org/notes")));
    EXPECT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    // Reset before the ASSERT, whose early return would skip it and leave the shared opener with a
    // lambda that refers to a dead local. The wait above is an EXPECT for the same reason.
    UrlOpener::shared().setLauncher({});
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://www.example.org/notes")));
}
