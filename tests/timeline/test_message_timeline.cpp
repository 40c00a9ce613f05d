/*
 * Drives the real conversation pane through a series of states and looks at which widgets become
 * visible. The fixture supplies factories that return plain named labels, so a test can tell by
 * object name which view the pane chose. A state goes in through setState, and the area view, the
 * composer and the visible children are read back. The last test covers the list of reactors on
 * its own: its order, its height and its colour emojis.
 */
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_reaction_details.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "timeline_demo.h"
#include "timeline_test_messages.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The object name is what shows() searches for, so it has to match the name the test asks for. The
// parent owns the label.
QLabel *namedLabel(const QString &name, const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

// Each test gets a fresh pane with demo data; the demo conversation is loaded as a member, before
// SetUp runs.
class MessageTimelineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MessageTimelineViews views;
        views.signInPanel = [](QWidget *p) { return namedLabel(QStringLiteral("sign-in"), QStringLiteral("Link"), p); };
        views.runtimePanel = [](QWidget *p) {
            return namedLabel(QStringLiteral("runtime"), QStringLiteral("Start"), p);
        };
        views.connectionBanner = [](QWidget *p) {
            return namedLabel(QStringLiteral("banner"), QStringLiteral("Offline"), p);
        };
        views.noChatPlaceholder = [](QWidget *p) {
            return namedLabel(QStringLiteral("placeholder"), QStringLiteral("No chat selected"), p);
        };
        views.readErrorCard = [](const QString &error, QWidget *p) {
            return namedLabel(QStringLiteral("error-card"), error, p);
        };
        // Each call is recorded with its chat id, which lets a test count how many composers were
        // made and for whom.
        views.composer = [this](const QString &chat, QWidget *p) {
            composersMade.append(chat);
            return new QLineEdit(p);
        };
        pane = std::make_unique<MessageTimeline>(false, MessageTimelineServices{}, views);
        pane->setTheme(testTheme());
        pane->resize(520, 700);
        // A child counts as visible only when its window is shown too, so without this call
        // shows() would be false for everything.
        pane->show();
    }

    // A state past all the loading steps, but without messages. Tests add or take away what they
    // are about.
    MessageTimelineState connected() const
    {
        MessageTimelineState state;
        state.firstAccountReadFinished = true;
        state.linkConnected = true;
        state.chatsLoadedOnce = true;
        state.selectedChatId = demo.messages->first().chatId;
        state.ownJids = demo.ownJids;
        state.contacts = demo.contacts;
        state.selfPushName = demo.pushName;
        return state;
    }

    // A view that was made and is now hidden counts as not shown, and so does one that was never
    // made.
    bool shows(const QString &name) const
    {
        auto *widget = pane->findChild<QWidget *>(name);
        return widget && widget->isVisible();
    }

    DemoConversation demo = loadDemoConversation(QStringLiteral("Project Nightjar"));
    std::unique_ptr<MessageTimeline> pane;
    QStringList composersMade;
};

} // namespace

// One pane goes through all the states in turn, so the test also covers the change from one view
// to the next and not only the first one shown.
TEST_F(MessageTimelineTest, ShowsWhatTheStateCallsFor)
{
    MessageTimelineState state;
    pane->setState(state);
    EXPECT_EQ(pane->areaView(), MessageAreaView::Nothing);

    state = connected();
    state.linkConnected = false;
    pane->setState(state);
    EXPECT_TRUE(shows(QStringLiteral("sign-in")));
    EXPECT_EQ(pane->composer(), nullptr) << "no composer while the link is down";
    saveScreen(pane.get(), QStringLiteral("timeline_pane_sign_in"));

    // The link is still down here, so this also settles that the runtime panel takes precedence
    // over the sign-in panel.
    state.runtimeConnectionIssue = true;
    pane->setState(state);
    EXPECT_TRUE(shows(QStringLiteral("runtime")));

    // Cached messages show under the banner while the link is down.
    state.messages = demo.messages;
    // The runtime issue is still set as well; cached messages win over both panels.
    pane->setState(state);
    EXPECT_EQ(pane->areaView(), MessageAreaView::Messages);
    EXPECT_TRUE(shows(QStringLiteral("banner")));
    EXPECT_TRUE(pane->timelineList()->isVisible());
    saveScreen(pane.get(), QStringLiteral("timeline_pane_offline_with_messages"));

    // Starting again from connected() clears the link and runtime problems at once.
    state = connected();
    state.messages = demo.messages;
    pane->setState(state);
    EXPECT_FALSE(shows(QStringLiteral("banner")));
    ASSERT_NE(pane->composer(), nullptr);
    // The factory returns a line edit without a name, so the name with the chat id in it is given
    // by the pane.
    EXPECT_EQ(pane->composer()->objectName(), QStringLiteral("nuvra_chat-manual-composer-") + *state.selectedChatId);
    saveScreen(pane.get(), QStringLiteral("timeline_pane_conversation"));

    state.messages.reset();
    state.messagesError = QStringLiteral("database is locked");
    pane->setState(state);
    // Stops here on failure because the next line uses the found label without checking it. Its
    // text shows that the error reaches the factory unchanged.
    ASSERT_TRUE(shows(QStringLiteral("error-card")));
    EXPECT_EQ(pane->findChild<QLabel *>(QStringLiteral("error-card"))->text(), QStringLiteral("database is locked"));

    state.messagesError.clear();
    pane->setState(state);
    EXPECT_TRUE(shows(QStringLiteral("nuvra_chat-message-timeline-empty")));
    saveScreen(pane.get(), QStringLiteral("timeline_pane_no_messages"));

    state.selectedChatId.reset();
    pane->setState(state);
    EXPECT_TRUE(shows(QStringLiteral("placeholder")));
}

TEST_F(MessageTimelineTest, EveryChatGetsAComposerOfItsOwn)
{
    MessageTimelineState state = connected();
    state.messages = demo.messages;
    pane->setState(state);
    // Only the selected chat changes, the messages stay the same, so the second composer is due to
    // the chat id alone.
    state.selectedChatId = QStringLiteral("other@s.whatsapp.net");
    pane->setState(state);
    EXPECT_EQ(composersMade, (QStringList{demo.messages->first().chatId, QStringLiteral("other@s.whatsapp.net")}));
    // The same chat again keeps its composer.
    state.showTimeToggleHint = false;
    // The state differs from the previous one in the hint only. A composer made anew here would
    // lose what had been typed into it.
    pane->setState(state);
    EXPECT_EQ(composersMade.size(), 2);
}

TEST_F(MessageTimelineTest, ATapOnEmptySpaceTakesTheCaretFromTheComposer)
{
    MessageTimelineState state = connected();
    // A single short message leaves the upper part of the list empty, since the newest message
    // sits at the bottom; the click at 40 pixels from the top lands on that empty space.
    state.messages = std::make_shared<const NuvraChatMessageList>(
        NuvraChatMessageList{testMessage("m", "text", utc("2024-05-10T12:00:00Z"), kTestPeer, "Hello")});
    pane->setState(state);
    pane->activateWindow();
    pane->composer()->setFocus();
    // Focus arrives only when the window has become active. Without waiting for it the last check
    // could pass though the click had done nothing.
    ASSERT_TRUE(waitUntil([&] { return pane->composer()->hasFocus(); }));
    QWidget *viewport = pane->timelineList()->list()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() / 2, 40));
    EXPECT_FALSE(pane->composer()->hasFocus());
}

TEST(ReactionDetails, ListsReactorsNewestFirstWithinTheHeightGiven)
{
    const TimelineTheme theme = testTheme();
    const QDateTime t = utc("2024-05-10T12:00:00Z");
    // The times are 0, 120 and 60 seconds after t, so newest first the order is Bruno, Chiara,
    // Ada.
    QList<ReactionDetailItem> items = {
        {QStringLiteral("Ada Quist"), QString(), QString::fromUtf8("\U0001F44D"), t},
        {QStringLiteral("Bruno Lacerda with a rather long name that must be cut"), QString(),
         QString::fromUtf8("\u2764"), t.addSecs(120)},
        {QStringLiteral("Chiara Vento"), QString(), QStringLiteral("+"), t.addSecs(60)},
    };
    ReactionDetailsList list(items, theme, 500);
    EXPECT_EQ(list.items().first().title, items[1].title);
    EXPECT_EQ(list.items().last().title, items[0].title);
    // Three rows of 54 and two dividing lines, 164 in all, well below the maximum of 500.
    EXPECT_EQ(list.height(), 3 * 54 + 2);
    list.resize(320, list.height());
    list.show();
    saveScreen(&list, QStringLiteral("timeline_reaction_details"));
    // The emojis come from the colour emoji font, not as black outlines.
    const QImage shown = list.grab().toImage();
    // Rows 0 and 2 hold the heart and the thumb; row 1 has a plain plus sign and no colour to look
    // for. Rows start 55 pixels apart, 54 and the dividing line, and the emoji lies in the last 40
    // pixels of the width.
    for (const int row : {0, 2})
        EXPECT_GT(colouredPixels(shown, QRect(list.width() - 40, row * 55, 40, 54)), 20) << row;

    QList<ReactionDetailItem> many;
    for (int i = 0; i < 40; ++i)
        many.append({QStringLiteral("Person %1").arg(i), QString(), QStringLiteral("+"), t.addSecs(i)});
    // Forty rows need 2199 pixels, so the limit of 700 - 16 - 292 = 392 decides the height.
    ReactionDetailsList capped(many, theme, reactionDetailsMaxListHeight(700, 0, 16));
    EXPECT_EQ(capped.height(), 700 - 16 - 292);
    EXPECT_EQ(ReactionDetailsList({items[0]}, theme, 500).height(), 54);
}
