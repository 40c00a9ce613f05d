/*
 * Exercises the message list inside a real window with simulated mouse, keyboard and hover events.
 * The services it calls are wired to counters and lists in the fixture, and links that would leave
 * the app are recorded. Rows are addressed by key because the list keeps widgets only for rows
 * near the view; the helpers scroll to a message and then fetch its widget. Offset 0 is the newest
 * message at the bottom and grows towards older ones, which the paging and arrival tests rely on
 * when they compare positions.
 */
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_reaction_details.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "timeline_demo.h"
#include "timeline_test_messages.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The point inside a bubble text where a given piece of its text is drawn.
QPointF pointOfText(const BubbleText &text, const QString &needle, int offset = 0)
{
    // The cursor that comes back has the match selected, and it is null when the text is missing,
    // which is reported with the text searched for.
    const QTextCursor found = text.document->find(needle);
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    const int position = found.selectionStart() + offset;
    const QTextBlock block = text.document->findBlock(position);
    // Text layout positions count from the start of their block, not of the document, hence the
    // subtraction here and for the x position.
    const QTextLine line = block.layout()->lineForTextPosition(position - block.position());
    const QRectF blockRect = text.document->documentLayout()->blockBoundingRect(block);
    // One pixel to the right of the boundary, so that the point falls on the character and not
    // between two of them.
    const double x = line.cursorToX(position - block.position()) + 1;
    // Adds up three origins: the text within the row, the block within the document and the line
    // within the block. Vertically it aims at the middle of the line.
    return text.position + blockRect.topLeft() + QPointF(x, line.y() + line.height() / 2);
}

// A missing rectangle is recorded as a failure, but the test goes on with the point (0, 0).
QPointF centerOf(const std::optional<QRectF> &rect)
{
    EXPECT_TRUE(rect.has_value());
    return rect ? rect->center() : QPointF();
}

// Each test sees one list in its own window. Service calls end up in the members at the bottom,
// and a test reads them to learn what the list asked for.
class TimelineListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        theme = testTheme();
        MessageTimelineServices services;
        // The callbacks read the members at the time of each call, so a test can change hasMore or
        // onPrefetch while the list is already showing.
        services.hasMoreMessages = [this] { return hasMore; };
        services.prefetchOlderMessages = [this] {
            ++prefetches;
            if (onPrefetch)
                onPrefetch();
        };
        services.recordMessageTimeToggle = [this] { ++toggles; };
        services.setReplyTo = [this](const NuvraChatReplyReference &reference) { replies.append(reference); };
        // The desktop is outside the app: what would leave it is recorded.
        UrlOpener::shared().setLauncher([this](const QUrl &url) {
            // Returning true reports the address as opened, so a geo address is not followed by
            // the web search and each tap leaves one entry.
            opened.append(url);
            return true;
        });
        window.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        timeline = new MessageTimelineList(services, &window);
        layout->addWidget(timeline);
        // Needs the timeline to exist, because it passes the theme on to it.
        applyTheme(theme);
        window.resize(520, 900);
        window.show();
    }

    // The opener is shared by the whole process, and the launcher captures this fixture; left in
    // place it would point at a destroyed object in the next test.
    void TearDown() override { UrlOpener::shared().setLauncher(nullptr); }

    static QString notice()
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }

    // The window's own background follows the theme too, otherwise the dark screenshots would have
    // a light surround.
    void applyTheme(const TimelineTheme &t)
    {
        theme = t;
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, theme.surface);
        window.setPalette(palette);
        timeline->setTheme(theme);
    }

    // Replaces the whole list, as the app does with each update, and then lets pending events run
    // so that the geometry is settled when a test reads it.
    void showConversation(const NuvraChatMessageList &messages)
    {
        current = std::make_shared<const NuvraChatMessageList>(messages);
        timeline->setScope(ChatMessagesScope(current, contacts, {kTestOwn}, QString(), QStringLiteral("Me")));
        QApplication::processEvents();
    }

    // Searches from the newest row on and scrolls to the match first, since a row far from the
    // view has no widget. The view therefore moves as a side effect. The returned pointer is good
    // only until the list changes its rows; tests ask again after anything that does.
    MessageRowWidget *rowOf(const std::function<bool(const NuvraChatMessage &)> &match) const
    {
        const auto &entries = timeline->rowEntries();
        for (int row = 0; row < entries.size(); ++row) {
            if (!match(*entries.at(row).message))
                continue;
            timeline->list()->scrollToRow(row);
            return timeline->rowWidget(entries.at(row).rowKey);
        }
        return nullptr;
    }

    // Takes the newest message that contains the text, in its raw form with formatting marks. An
    // empty text matches the first row.
    MessageRowWidget *rowWithText(const QString &text) const
    {
        return rowOf([&](const NuvraChatMessage &m) { return m.text.contains(text); });
    }

    // Names the row that covers the height of 300 in the view, as the place where a reader would
    // be looking. The key is empty if that height falls between two rows.
    QString readingRowKey() const
    {
        for (int row : timeline->list()->liveRows()) {
            const QRect r = timeline->list()->rowGeometry(row);
            if (r.top() <= 300 && r.bottom() >= 300)
                return timeline->rowEntries().at(row).rowKey;
        }
        return {};
    }

    // Gives a null rectangle for a key that has no widget at the moment.
    QRect geometryOfKey(const QString &key) const
    {
        MessageRowWidget *widget = timeline->rowWidget(key);
        return widget ? widget->geometry() : QRect();
    }

    // Message i is i minutes older than the newest, so numbered(60, 15, newest) continues
    // numbered(0, 60, newest) without a gap or a repeated id. Every third message is an own one.
    static NuvraChatMessageList numbered(int from, int count, const QDateTime &newest)
    {
        NuvraChatMessageList list;
        for (int i = from; i < from + count; ++i) {
            const QString sender = i % 3 == 0 ? kTestOwn : kTestPeer;
            list.append(testMessage(QStringLiteral("n%1").arg(i), QStringLiteral("text"), newest.addSecs(-60 * i),
                                    sender, QStringLiteral("Message number %1 with a few words").arg(i)));
        }
        return list;
    }

    TimelineTheme theme;
    QWidget window;
    MessageTimelineList *timeline = nullptr;
    NuvraChatMessagesPtr current;
    NuvraChatContactIndexPtr contacts = std::make_shared<NuvraChatContactsByJid>();
    bool hasMore = false;
    int prefetches = 0;
    // Set by the paging tests to play the part of the data source; empty means a request is
    // counted but not answered.
    std::function<void()> onPrefetch;
    int toggles = 0;
    QList<NuvraChatReplyReference> replies;
    QList<QUrl> opened;
};

} // namespace

TEST_F(TimelineListTest, DemoConversationInLightAndDark)
{
    const DemoConversation demo = loadDemoConversation(QStringLiteral("Climbing crew"));
    timeline->setScope(demo.scope());
    QApplication::processEvents();

    // Reactions have no row of their own, so they are left out of the expected number.
    qsizetype visible = 0;
    for (const NuvraChatMessage &m : *demo.messages)
        visible += m.isReaction() ? 0 : 1;
    EXPECT_EQ(timeline->rowEntries().size(), visible);
    EXPECT_EQ(timeline->list()->offset(), 0);
    // The newest message sits at the bottom edge of the list.
    const QRect newest = timeline->list()->rowGeometry(0);
    // QRect's bottom is top + height - 1, so a row that ends 12 pixels above the edge has its
    // bottom at the viewport height less 13.
    EXPECT_EQ(newest.bottom(), timeline->list()->viewport()->height() - 13);

    MessageRowWidget *location = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("location"); });
    ASSERT_NE(location, nullptr);
    EXPECT_TRUE(location->rowLayout()->location);
    MessageRowWidget *deleted = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("deleted"); });
    ASSERT_NE(deleted, nullptr);
    // The long message shows its formatting, not the marks, and its mention as the name.
    MessageRowWidget *plan = rowWithText(QStringLiteral("Plan for"));
    ASSERT_NE(plan, nullptr);
    // The first text of this row is its header line and the second its body.
    const QString body = plan->rowLayout()->texts.at(1).document->toPlainText();
    EXPECT_TRUE(body.startsWith(QStringLiteral("Plan for Saturday:"))) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("@Bruno Lacerda has the quickdraws"))) << body.toStdString();
    EXPECT_TRUE(plan->rowLayout()->outgoing);
    // Reactions hang under the messages they answer.
    int badges = 0;
    // Visits each row by its text because the badge is known only once a row has been laid out,
    // and that requires scrolling to it.
    for (const MessageTimelineRowEntry &entry : timeline->rowEntries()) {
        if (MessageRowWidget *widget = rowWithText(entry.message->text); widget && widget->rowLayout()->reactionBadge)
            ++badges;
    }
    EXPECT_EQ(badges, 2);

    // The searches above have moved the view, so the offset is put back before the picture is
    // taken.
    timeline->list()->setOffset(0);
    saveScreen(&window, QStringLiteral("timeline_demo_light"));
    timeline->list()->setOffset(timeline->list()->maxOffset());
    saveScreen(&window, QStringLiteral("timeline_demo_top_light"));
    applyTheme(testTheme(true));
    saveScreen(&window, QStringLiteral("timeline_demo_top_dark"));
    timeline->list()->setOffset(0);
    saveScreen(&window, QStringLiteral("timeline_demo_dark"));
}

TEST_F(TimelineListTest, DetailsOfferReplyAndCopy)
{
    const DemoConversation demo = loadDemoConversation(QStringLiteral("Climbing crew"));
    timeline->setScope(demo.scope());
    QApplication::processEvents();

    MessageRowWidget *plan = rowWithText(QStringLiteral("Plan for"));
    ASSERT_NE(plan, nullptr);
    // The key is kept as a value because it is compared after the click, when the row may have
    // been laid out again.
    const QString details = plan->rowLayout()->detailsKey;
    QTest::mouseClick(plan, Qt::LeftButton, {}, centerOf(plan->rowLayout()->headerTarget).toPoint());
    EXPECT_EQ(timeline->expandedDetailsKey(), details);
    // Opening the details reports one toggle through the service; these reports feed the count
    // that eventually hides the hint.
    EXPECT_EQ(toggles, 1);
    // The row is fetched again, since the open details bring new buttons and another header.
    plan = rowWithText(QStringLiteral("Plan for"));
    auto *copy = plan->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-action-copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isVisible());
    // Open, an own message is headed by the push name and three spaces, before the full time.
    EXPECT_TRUE(plan->rowLayout()->texts.first().document->toPlainText().startsWith(QStringLiteral("Demo User   ")));
    saveScreen(&window, QStringLiteral("timeline_details_open"));

    QTest::mouseClick(copy, Qt::LeftButton);
    // The clipboard gets the text as it was written, with the asterisks, while the bubble shows
    // the word formatted.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("Plan for *Saturday*:")));
    EXPECT_EQ(notice(), QStringLiteral("Copied"));
    // Copying also closes the details, as replying does further down.
    EXPECT_EQ(timeline->expandedDetailsKey(), std::nullopt);

    // A deleted message has nothing to copy.
    MessageRowWidget *deleted = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("deleted"); });
    QTest::mouseClick(deleted, Qt::LeftButton, {}, centerOf(deleted->rowLayout()->headerTarget).toPoint());
    deleted = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("deleted"); });
    // The copy button is there but disabled, so the row of actions keeps its shape.
    EXPECT_FALSE(deleted->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-action-copy"))->isEnabled());
    saveScreen(&window, QStringLiteral("timeline_deleted_details"));

    // Reply hands the message to the composer, titled as the timeline titles it.
    auto *reply = deleted->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-action-reply"));
    QTest::mouseClick(reply, Qt::LeftButton);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies.first().type, QStringLiteral("deleted"));
    // The reply carries the words the timeline shows for the deleted message, so the composer has
    // something to quote.
    EXPECT_EQ(replies.first().text, QStringLiteral("This message was deleted"));
    EXPECT_EQ(replies.first().senderDisplayName, deleted->rowLayout()->message->senderDisplayName);
    EXPECT_EQ(notice(), QStringLiteral("Replying"));
    EXPECT_EQ(timeline->expandedDetailsKey(), std::nullopt);
}

TEST_F(TimelineListTest, TextIsSelectedByDraggingAndCopiedWithTheKeyboard)
{
    const DemoConversation demo = loadDemoConversation(QStringLiteral("Climbing crew"));
    timeline->setScope(demo.scope());
    QApplication::processEvents();
    MessageRowWidget *plan = rowWithText(QStringLiteral("Plan for"));
    ASSERT_NE(plan, nullptr);
    // Refers into the row's layout. Both end points are worked out before the mouse goes down.
    const BubbleText &body = plan->rowLayout()->texts.at(1);

    // From "meet" across the line break to the end of "rope".
    const QPoint from = pointOfText(body, QStringLiteral("meet"), 0).toPoint();
    // Offset 4 is the position just behind the last letter of "rope", so the whole word is inside
    // the selection.
    const QPoint to = pointOfText(body, QStringLiteral("rope"), 4).toPoint();
    QTest::mousePress(plan, Qt::LeftButton, {}, from);
    // A short move first, so that the press is taken as a drag before the pointer jumps to its
    // end.
    QTest::mouseMove(plan, from + QPoint(30, 0));
    QTest::mouseMove(plan, to);
    QTest::mouseRelease(plan, Qt::LeftButton, {}, to);
    EXPECT_EQ(timeline->expandedDetailsKey(), std::nullopt) << "a drag is no tap";
    // The line break arrives as an ordinary newline, and the text is the one shown, without
    // formatting marks.
    EXPECT_EQ(plan->selectedText(), QStringLiteral("meet at the car park at 07:30\nbring the old new rope"));
    saveScreen(&window, QStringLiteral("timeline_selection"));

    // Emptied first, so that a copy left over from elsewhere cannot satisfy the comparison.
    QGuiApplication::clipboard()->clear();
    plan->setFocus();
    QTest::keyClick(plan, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), plan->selectedText());

    // Dragging across a header line selects and does not open the details.
    const QRectF header = *plan->rowLayout()->headerTarget;
    // Press and release both lie inside the header, one pixel from its ends. Only the movement
    // between them tells this from the tap that opens the details.
    QTest::mousePress(plan, Qt::LeftButton, {}, QPoint(int(header.left()) + 1, int(header.center().y())));
    QTest::mouseMove(plan, QPoint(int(header.right()) - 1, int(header.center().y())));
    QTest::mouseRelease(plan, Qt::LeftButton, {}, QPoint(int(header.right()) - 1, int(header.center().y())));
    EXPECT_EQ(timeline->expandedDetailsKey(), std::nullopt);
    EXPECT_FALSE(plan->selectedText().isEmpty());

    // Selecting in another bubble drops this selection.
    MessageRowWidget *other = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("location"); });
    const BubbleText &title = other->rowLayout()->texts.at(1);
    // A plain press and release is enough; nothing has to be selected in the other bubble for the
    // first selection to go.
    QTest::mousePress(other, Qt::LeftButton, {}, title.rect().center().toPoint());
    QTest::mouseRelease(other, Qt::LeftButton, {}, title.rect().center().toPoint());
    plan = rowWithText(QStringLiteral("Plan for"));
    EXPECT_FALSE(plan->hasSelection());
    // The registry is reached through a static call and is not part of the fixture, so it is
    // emptied here to leave no selection behind for the next test.
    SelectableContentRegistry::clearAll();
}

TEST_F(TimelineListTest, LinksLocationsRepliesAndReactions)
{
    const DemoConversation demo = loadDemoConversation(QStringLiteral("Climbing crew"));
    timeline->setScope(demo.scope());
    QApplication::processEvents();

    MessageRowWidget *plan = rowWithText(QStringLiteral("Plan for"));
    const QPoint link = pointOfText(plan->rowLayout()->texts.at(1), QStringLiteral("example.org"), 2).toPoint();
    // Hovering it says where it goes before anything opens.
    QHelpEvent hover(QEvent::ToolTip, link, plan->mapToGlobal(link));
    // Sent directly, so the test does not have to wait for the delay before a tool tip appears.
    QApplication::sendEvent(plan, &hover);
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("https://example.org/weather/innsbruck")))
        << QToolTip::text().toStdString();
    // Shows that hovering alone opens nothing, which makes the size of 1 after the click
    // meaningful.
    EXPECT_TRUE(opened.isEmpty());
    QTest::mouseClick(plan, Qt::LeftButton, {}, link);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://example.org/weather/innsbruck")));

    // A tap on the place opens the maps application's address.
    MessageRowWidget *place = rowOf([](const NuvraChatMessage &m) { return m.type == QLatin1String("location"); });
    // Aims at the title of the place. The launcher accepts the geo address, so exactly one more
    // entry is recorded and no web address follows.
    QTest::mouseClick(place, Qt::LeftButton, {}, place->rowLayout()->texts.at(1).rect().center().toPoint());
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.last().scheme(), QStringLiteral("geo"));

    // The quoted message's time switches to the full time when the preview opens.
    MessageRowWidget *answer = rowWithText(QStringLiteral("Agreed with this"));
    ASSERT_NE(answer, nullptr);
    // Fetches the row anew on each call because opening the preview changes its layout, and
    // returns the first text whose centre lies in the reply area. A dash marks the full time: the
    // date is written as 2024-05-10, while the short time has only a colon.
    const auto metaText = [&] {
        answer = rowWithText(QStringLiteral("Agreed with this"));
        for (const BubbleText &text : answer->rowLayout()->texts) {
            if (answer->rowLayout()->replyTarget->contains(text.rect().center()))
                return text.document->toPlainText();
        }
        return QString();
    };
    EXPECT_FALSE(metaText().contains(QLatin1Char('-')));
    QTest::mouseClick(answer, Qt::LeftButton, {}, centerOf(answer->rowLayout()->replyTarget).toPoint());
    EXPECT_TRUE(metaText().contains(QLatin1Char('-'))) << metaText().toStdString();
    saveScreen(&window, QStringLiteral("timeline_reply_expanded"));

    // The reaction pill lists who reacted.
    const ReactionIndex index = reactionEventsByTarget(*demo.messages);
    // An entry with just the message filled in is enough for looking up the reactions that point
    // to it.
    MessageRowWidget *reacted = rowOf([&](const NuvraChatMessage &m) {
        MessageTimelineRowEntry entry;
        entry.message = &m;
        return !reactionEventsForRow(entry, index).isEmpty();
    });
    ASSERT_NE(reacted, nullptr);
    auto *badge = reacted->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-reaction-badge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_FALSE(badge->toolTip().isEmpty());
    QTest::mouseClick(badge, Qt::LeftButton);
    OverlayLayer *dialog = OverlayHost::of(&window)->topLayer();
    ASSERT_NE(dialog, nullptr);
    auto *details = dialog->findChild<ReactionDetailsList *>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->items().size(), 1);
    // Waits until the dialog has come in completely, so the picture does not catch it halfway.
    ASSERT_TRUE(waitUntil([&] { return dialog->presence() == 1; }));
    saveScreen(&window, QStringLiteral("timeline_reactions_dialog"));
    dialog->close();
}

// The keyboard's cursor: it starts on the newest message when the list
// takes the keyboard, rings it (and shows its expand mark), Up and Down
// move it, Enter opens its link or place, and the Menu key or Shift+F10
// offer what the pointer can do with it.
TEST_F(TimelineListTest, TheKeyboardCursorMovesOpensAndOffersTheMessagesActions)
{
    const DemoConversation demo = loadDemoConversation(QStringLiteral("Climbing crew"));
    timeline->setScope(demo.scope());
    // With the hint off, the expand marks checked below depend on the cursor and the pointer.
    timeline->setShowTimeToggleHint(false);
    QApplication::processEvents();
    window.activateWindow();
    // Keyboard focus goes only to an active window, so the test stops here if it does not become
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    NuvraChatVirtualList *list = timeline->list();
    // Resolves the key afresh on each call and never holds on to a widget, because moving the
    // cursor scrolls and may replace rows. Gives null when there is no cursor or its row has no
    // widget.
    const auto cursorRow = [&]() -> MessageRowWidget * {
        return timeline->cursorKey() ? timeline->rowWidget(*timeline->cursorKey()) : nullptr;
    };
    const auto showsExpandMark = [](const MessageRowWidget *row) {
        for (const SymbolGlyph &symbol : row->rowLayout()->symbols) {
            if (symbol.codePoint == timeline_symbols::expand)
                return true;
        }
        return false;
    };
    // Up towards older messages, then Down towards newer ones.
    const auto moveToRow = [&](const std::function<bool(const MessageRowLayout &)> &match) {
        // Looks before every press, so a cursor already on a matching row does not move. Up to 40
        // presses go each way, which bounds the search when nothing matches.
        for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
            for (int press = 0; press < 40; ++press) {
                if (cursorRow() && match(*cursorRow()->rowLayout()))
                    return true;
                QTest::keyClick(list, key);
            }
        }
        // The last press of the loop has not been looked at yet.
        return cursorRow() && match(*cursorRow()->rowLayout());
    };
    const auto moveTo = [&](const std::function<bool(const NuvraChatMessage &)> &match) {
        return moveToRow([&](const MessageRowLayout &row) { return match(*row.message); });
    };

    // Arriving by Tab: the newest message in sight takes the cursor.
    // As a Tab press hands it over: after a key.
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
    QApplication::sendEvent(&window, &shift);
    // Dropped first so that the next call really delivers a focus event, with Tab as its reason;
    // setting focus on a widget that has it would do nothing.
    list->clearFocus();
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->hasFocus());
    ASSERT_TRUE(timeline->cursorKey().has_value());
    MessageRowWidget *first = cursorRow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isKeyboardCurrent());
    const QList<int> live = list->liveRows();
    // Live rows can lie partly or wholly outside the view, so the first one that is entirely
    // inside is the one to compare with.
    for (const int row : live) {
        if (list->viewport()->rect().contains(list->rowGeometry(row))) {
            EXPECT_EQ(timeline->rowEntries().at(row).rowKey, first->rowLayout()->rowKey) << "the newest in sight";
            break;
        }
    }
    ASSERT_TRUE(moveTo([](const NuvraChatMessage &m) { return m.text.startsWith(QStringLiteral("Plan for")); }));
    MessageRowWidget *plan = cursorRow();
    EXPECT_TRUE(plan->isKeyboardCurrent());
    EXPECT_TRUE(showsExpandMark(plan));
    // Key and area are kept as values; the widget may be a different one by the time they are used
    // again.
    const QString planKey = plan->rowLayout()->rowKey;
    const QRect planArea = plan->geometry();
    // Taken while the ring is drawn, to be compared with the same bubble after the cursor has left
    // it.
    const QImage ringed = list->viewport()->grab(planArea).toImage();
    saveScreen(&window, QStringLiteral("timeline_keyboard_cursor"));
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral("https://example.org/weather/innsbruck")));

    // Up leaves the ring and the mark behind and takes them to older messages.
    ASSERT_TRUE(moveTo([](const NuvraChatMessage &m) { return m.type == QLatin1String("location"); }));
    // Looked up by its key, which also shows that the row is still live after the cursor moved on.
    plan = timeline->rowWidget(planKey);
    ASSERT_NE(plan, nullptr);
    EXPECT_FALSE(plan->isKeyboardCurrent());
    EXPECT_FALSE(showsExpandMark(plan));
    EXPECT_TRUE(showsExpandMark(cursorRow()));
    // Uses the present geometry because the view may have scrolled. The two pictures can be
    // compared only if their size is the same, which is checked below.
    const QImage plain = list->viewport()->grab(plan->geometry()).toImage();
    // Counts the pixels that are closer to the primary colour with the ring than without it; 40 is
    // well under a full outline but more than stray differences at the edges of letters.
    EXPECT_GE(nuvra_chat::testing::pixelsTurnedTowards(ringed, plain, theme.primary), 40) << "a ring round the bubble";
    EXPECT_EQ(plan->geometry().size(), planArea.size());
    // The keypad's Enter is a different key from Return, which was used above, and has to work as
    // well.
    QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.last().scheme(), QStringLiteral("geo"));

    // Shift+F10 offers Reply, Copy and Open; Reply takes the message.
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    QMenu *menu = timeline->cursorMenu();
    ASSERT_NE(menu, nullptr);
    QStringList offered;
    // Disabled entries get a suffix, so that one comparison covers names, order and which ones can
    // be used.
    for (QAction *action : menu->actions())
        offered.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Reply"), QStringLiteral("Copy"), QStringLiteral("Open")}));
    // Opened from the keyboard, it starts on Reply.
    EXPECT_EQ(menu->activeAction(), menu->actions().first());
    saveScreen(&window, QStringLiteral("timeline_keyboard_menu"));
    // Picks the entry that is active from the start, so Reply takes one key after opening the
    // menu.
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies.first().type, QStringLiteral("location"));

    // A message with reactions offers them too (the pointer's reaction pill),
    // and a text without a link has nothing to open.
    const auto offeredNow = [&] {
        // Closes the menu after reading it, so that the next key press reaches the list and a
        // second menu can open. Without a menu the result is empty.
        QStringList names;
        if (QMenu *shown = timeline->cursorMenu()) {
            for (QAction *action : shown->actions())
                names.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
            shown->close();
        }
        return names;
    };
    // Matches on the row's layout and not on the message, because the reactions are other messages
    // attached to it.
    ASSERT_TRUE(moveToRow([](const MessageRowLayout &row) { return !row.reactionItems.isEmpty(); }));
    QTest::keyClick(list, Qt::Key_Menu);
    EXPECT_TRUE(offeredNow().contains(QStringLiteral("Reactions")));
    ASSERT_TRUE(moveTo([](const NuvraChatMessage &m) { return m.text.startsWith(QStringLiteral("Haha, classic")); }));
    QTest::keyClick(list, Qt::Key_Menu);
    EXPECT_EQ(offeredNow(),
              (QStringList{QStringLiteral("Reply"), QStringLiteral("Copy"), QStringLiteral("Open (off)")}));
    QTest::keyClick(list, Qt::Key_Return);
    // Still the two addresses from before: Enter on a message without a link or place is ignored.
    EXPECT_EQ(opened.size(), 2) << "nothing to open";

    // Down goes back towards the newest; the pointer shows the expand mark
    // of the message under it.
    const QString before = *timeline->cursorKey();
    QTest::keyClick(list, Qt::Key_Down);
    // The row just left is used for the hover check, because it no longer has the cursor and so
    // shows no mark of its own.
    EXPECT_NE(*timeline->cursorKey(), before);
    MessageRowWidget *hovered = timeline->rowWidget(before);
    ASSERT_NE(hovered, nullptr);
    EXPECT_FALSE(showsExpandMark(hovered));
    QEnterEvent enter(QPointF(5, 5), hovered->mapToGlobal(QPointF(5, 5)), hovered->mapToGlobal(QPointF(5, 5)));
    // Enter and leave are sent to the row directly, so the result does not depend on where the
    // real pointer is.
    QApplication::sendEvent(hovered, &enter);
    hovered = timeline->rowWidget(before);
    EXPECT_TRUE(showsExpandMark(hovered));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(hovered, &leave);
    EXPECT_FALSE(showsExpandMark(timeline->rowWidget(before)));
}

TEST_F(TimelineListTest, OlderPagesLoadWithoutMovingTheView)
{
    const QDateTime newest = utc("2024-05-10T18:00:00Z");
    NuvraChatMessageList loaded = numbered(0, 60, newest);
    hasMore = true;
    // Answers from the event loop and not within the call, as a real source would; the list is
    // never replaced while it is still in the middle of asking.
    onPrefetch = [&] {
        // The data controller answers with a longer list, older messages at its end.
        QTimer::singleShot(0, &window, [&] {
            // Pages of 15 take the list from 60 to 75, 90, 105 and 120, where it stops growing.
            if (loaded.size() >= 120)
                return;
            loaded += numbered(int(loaded.size()), 15, newest);
            showConversation(loaded);
        });
    };
    showConversation(loaded);
    const int firstPrefetches = prefetches;

    // Stops 900 pixels short of the oldest end, near enough for the list to ask for more while
    // there are still rows above the one being read.
    timeline->list()->setOffset(timeline->list()->maxOffset() - 900);
    const QString reading = readingRowKey();
    ASSERT_FALSE(reading.isEmpty());
    const QRect before = geometryOfKey(reading);
    // Waits for both the data and the rows, since the list shows a new page only after it has been
    // given a new scope.
    ASSERT_TRUE(waitUntil([&] { return loaded.size() > 60 && timeline->rowEntries().size() == loaded.size(); }));
    EXPECT_GT(prefetches, firstPrefetches);
    // Older messages are added above the view. Position and size of the row being read must be the
    // same to the pixel, or the text would jump under the reader.
    EXPECT_EQ(geometryOfKey(reading), before);
    saveScreen(&window, QStringLiteral("timeline_paging_kept"));

    // Without more history nothing more is asked for.
    hasMore = false;
    const int asked = prefetches;
    // Goes to the very end of what is loaded, where a request would be due if there were more to
    // get.
    timeline->list()->setOffset(timeline->list()->maxOffset());
    EXPECT_EQ(prefetches, asked);
}

TEST_F(TimelineListTest, AShortConversationKeepsAskingForOlderMessages)
{
    // Three messages do not fill the 900 pixel window, so there is nothing to scroll, and requests
    // that came only from scrolling would never be made.
    NuvraChatMessageList loaded = numbered(0, 3, utc("2024-05-10T18:00:00Z"));
    hasMore = true;
    onPrefetch = [&] {
        QTimer::singleShot(0, &window, [&] {
            if (loaded.size() >= 12)
                return;
            loaded += numbered(int(loaded.size()), 3, utc("2024-05-10T18:00:00Z"));
            showConversation(loaded);
        });
    };
    showConversation(loaded);
    EXPECT_TRUE(waitUntil([&] { return loaded.size() >= 12; }));
    // From 3 to 12 messages in steps of three takes three answers, so at least three requests must
    // have been made.
    EXPECT_GE(prefetches, 3);
}

TEST_F(TimelineListTest, ANewMessageDoesNotMoveAScrolledView)
{
    const QDateTime newest = utc("2024-05-10T18:00:00Z");
    // Numbering starts at 1; the message put in front later is 90 seconds newer than the first one
    // here.
    NuvraChatMessageList loaded = numbered(1, 80, newest);
    showConversation(loaded);

    // The offset counts from the newest end, so a message added there would push the view along
    // unless the list raises its offset by the height of the new row.
    timeline->list()->setOffset(800);
    const QString reading = readingRowKey();
    const QRect before = geometryOfKey(reading);
    loaded.prepend(testMessage(QStringLiteral("new1"), QStringLiteral("text"), newest.addSecs(30), kTestPeer,
                               QStringLiteral("Just arrived")));
    showConversation(loaded);
    // The same row has the same rectangle, although its index has gone up by one.
    EXPECT_EQ(geometryOfKey(reading), before);
    saveScreen(&window, QStringLiteral("timeline_new_message_scrolled_up"));

    // At the bottom the new message shows at once.
    timeline->list()->setOffset(0);
    loaded.prepend(testMessage(QStringLiteral("new2"), QStringLiteral("text"), newest.addSecs(60), kTestOwn,
                               QStringLiteral("And another one")));
    showConversation(loaded);
    const QRect arrived = timeline->list()->rowGeometry(0);
    EXPECT_EQ(timeline->rowEntries().first().message->id, QStringLiteral("new2"));
    // The new row ends where the newest row always ends at offset 0, 12 pixels above the lower
    // edge.
    EXPECT_EQ(arrived.bottom(), timeline->list()->viewport()->height() - 13);
    saveScreen(&window, QStringLiteral("timeline_new_message_at_bottom"));
}
