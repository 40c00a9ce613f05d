// Reading and finding messages in the whole shell (the fixture of
// test_shell): one's own message comes into view, the message search ends
// with Escape from anywhere, names its mentions as the conversation does and
// opens a result in its chat; the chat column holds still under the pointer;
// the app's own icon.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"

#include <QApplication>
#include <QTextDocument>
#include <QTimer>

using nuvra_chat::testing::waitUntil;

namespace test_shell_reading
{

namespace
{

const QString planMessage = QStringLiteral("120363000000000001-m021");
const QString lateMessage = QStringLiteral("120363000000000001-m002");

// The row of a message among the timeline's rows; none when it has none.
std::optional<int> rowOf(MessageTimeline *timeline, const QString &messageId)
{
    if (!timeline)
        return std::nullopt;
    return timeline->timelineList()->rowOfMessage(climbing + QChar(u'\0') + messageId);
}

// Whether the row is laid out where the user sees it, whole.
bool rowInView(MessageTimeline *timeline, const QString &messageId)
{
    const std::optional<int> row = rowOf(timeline, messageId);
    if (!row)
        return false;
    NuvraChatVirtualList *list = timeline->timelineList()->list();
    const QRect geometry = list->rowGeometry(*row);
    return !geometry.isEmpty() && list->viewport()->rect().contains(geometry);
}

// The message texts a row shows, joined.
QString rowText(MessageTimeline *timeline, const QString &messageId)
{
    const std::optional<int> row = rowOf(timeline, messageId);
    auto *widget = row ? static_cast<MessageRowWidget *>(timeline->timelineList()->list()->rowWidget(*row)) : nullptr;
    if (!widget || !widget->rowLayout())
        return {};
    QStringList texts;
    for (const BubbleText &text : widget->rowLayout()->texts)
        texts << text.document->toPlainText();
    return texts.join(QLatin1Char('\n'));
}

class ShellReading : public Shell
{
protected:
    void openClimbingCrew(bool live = false, bool inWindow = false)
    {
        openShell({1400, 900}, live, inWindow);
        tap(row(QStringLiteral("Climbing crew")));
        ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing) && composer() != nullptr; }));
    }

    void searchMessages(const QString &text)
    {
        BottomOperationBar *bar = shell->bottomBar();
        bar->activateMessageSearch();
        QLineEdit *field = bar->searchField()->lineEdit();
        ASSERT_TRUE(eventually([&] { return field->hasFocus(); }));
        field->selectAll();
        QTest::keyClicks(field, text);
        ASSERT_TRUE(eventually([&] {
            return controller->messageSearchQuery() == text && !controller->isHydratingSelectedMessages() &&
                   !controller->isLoadingMessages();
        }));
    }

    bool searchEnded() const
    {
        return controller->messageSearchQuery().isEmpty() &&
               shell->bottomBar()->searchField()->lineEdit()->text().isEmpty() && shell->timeline() &&
               shell->timeline()->areaView() == MessageAreaView::Messages;
    }
};

} // namespace

// In the app the shell sits in a window of its own; with nothing focused (a
// tap on the message area takes the focus away) keys reach that window.
TEST_F(ShellReading, EscapeWithNothingFocusedEndsTheSearch)
{
    openClimbingCrew(/*live=*/false, /*inWindow=*/true);
    searchMessages(QStringLiteral("quickdraws"));
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    ASSERT_TRUE(eventually([] { return QApplication::focusWidget() == nullptr; }));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(eventually([&] { return searchEnded(); }));
}

TEST_F(ShellReading, YourSentMessageComesIntoViewWhenYouHadScrolledUp)
{
    openClimbingCrew(true);
    NuvraChatVirtualList *list = shell->timeline()->timelineList()->list();
    ASSERT_TRUE(eventually([&] { return list->maxOffset() > 200; }));
    // Scrolled up a little: a message arriving from someone else keeps the
    // reading position.
    list->setOffset(150);
    ASSERT_EQ(list->offset(), 150);

    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("On my way to the crag"));
    QTest::keyClick(field, Qt::Key_Return);
    std::optional<NuvraChatMessage> sent;
    ASSERT_TRUE(eventually([&] {
        sent = shownMessage([](const NuvraChatMessage &m) { return m.text == "On my way to the crag"; });
        return sent && !composer()->isSending() && rowInView(shell->timeline(), sent->id);
    })) << "offset "
        << list->offset();
    EXPECT_EQ(list->offset(), 0);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_sent_message_in_view"));
}

TEST_F(ShellReading, TheMessageSearchEndsWithEscapeFromAnywhereAndAResultOpensInItsChat)
{
    openClimbingCrew();

    // A result names a mention as the conversation does, although the
    // mentioned person wrote none of the results.
    searchMessages(QStringLiteral("quickdraws"));
    ASSERT_TRUE(eventually([&] {
        const auto messages = controller->messages();
        return messages && messages->size() == 1 && rowText(shell->timeline(), planMessage).contains("quickdraws");
    }));
    EXPECT_TRUE(rowText(shell->timeline(), planMessage).contains(QStringLiteral("@Bruno Lacerda has the quickdraws")))
        << rowText(shell->timeline(), planMessage).toStdString();
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_message_search_results"));

    // Escape ends the search from the composer and from the chat column,
    // not only from the search field.
    for (const bool fromChats : {false, true}) {
        QWidget *focus = fromChats
                             ? static_cast<QWidget *>(shell->chatNav())
                             : composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
        ASSERT_NE(focus, nullptr);
        focus->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(eventually([&] { return focus->hasFocus(); }));
        QTest::keyClick(focus, Qt::Key_Escape);
        ASSERT_TRUE(eventually([&] { return searchEnded(); })) << "from the chats: " << fromChats;
        if (!fromChats)
            searchMessages(QStringLiteral("quickdraws"));
    }
    // With no search on, Escape changes nothing.
    QTest::keyClick(shell->chatNav(), Qt::Key_Escape);
    EXPECT_TRUE(searchEnded());
    EXPECT_EQ(controller->selectedChatId(), climbing);

    // A search without a match says so.
    searchMessages(QStringLiteral("zebra crossing"));
    ASSERT_TRUE(eventually([&] { return shell->timeline()->areaView() == MessageAreaView::NoSearchMatches; }));
    auto *empty = shell->timeline()->findChild<QLabel *>(QStringLiteral("nuvra_chat-message-timeline-empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("No messages match your search"));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_message_search_no_match"));

    // A result clicked ends the search and shows the message in its chat,
    // older messages loaded until it is there.
    searchMessages(QStringLiteral("ten minutes late"));
    MessageTimeline *timeline = shell->timeline();
    ASSERT_TRUE(eventually([&] { return rowInView(timeline, lateMessage); }));
    const int row = *rowOf(timeline, lateMessage);
    QWidget *result = timeline->timelineList()->list()->rowWidget(row);
    auto *resultRow = static_cast<MessageRowWidget *>(result);
    ASSERT_NE(resultRow, nullptr);
    const QPoint onBubble = resultRow->rowLayout()->bubbleRect.bottomRight().toPoint() - QPoint(16, 10);
    QTest::mouseClick(result, Qt::LeftButton, {}, onBubble);
    ASSERT_TRUE(eventually([&] { return searchEnded() && controller->messages()->size() > 2; }));
    ASSERT_TRUE(eventually([&] { return !timeline->isRevealing() && rowInView(timeline, lateMessage); }))
        << "rows " << timeline->timelineList()->rowEntries().size();
    EXPECT_GT(timeline->timelineList()->list()->offset(), 0) << "the message lies above the newest ones";
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_message_search_result_in_its_chat"));
}

namespace
{

// Where the strip's scroll bar draws its thumb: the middle of the columns
// clearly darker than the bar's lightest, in the bar's coordinates.
std::optional<double> thumbCentre(QScrollBar *bar)
{
    // As the window shows it: the thumb is see-through over the window's colour.
    QWidget *window = bar->window();
    const QImage shown = window->grab(QRect(bar->mapTo(window, QPoint()), bar->size())).toImage();
    const int y = shown.height() / 2;
    int lightest = 0;
    for (int x = 0; x < shown.width(); ++x)
        lightest = std::max(lightest, qGray(shown.pixel(x, y)));
    QList<int> dark;
    for (int x = 0; x < shown.width(); ++x) {
        if (qGray(shown.pixel(x, y)) < lightest - 40)
            dark << x;
    }
    if (dark.isEmpty())
        return std::nullopt;
    return (dark.first() + dark.last()) / 2.0;
}

} // namespace

// The narrow layout's sideways scroll bar shows a thumb that stands where
// the page is: on the left for the chats, on the right for the AI pane.
TEST_F(ShellReading, TheNarrowStripsThumbStandsWhereThePageIs)
{
    openShell({700, 800});
    QScrollArea *strip = shell->frame()->strip();
    ASSERT_NE(strip, nullptr);
    QScrollBar *bar = strip->horizontalScrollBar();
    ASSERT_TRUE(eventually([&] { return bar->isVisible() && bar->maximum() > 0; }));
    settle();
    const std::optional<double> atChats = thumbCentre(bar);
    ASSERT_TRUE(atChats);
    EXPECT_LT(*atChats, bar->width() / 2.0);
    bar->setValue(bar->maximum());
    settle();
    const std::optional<double> atAiPane = thumbCentre(bar);
    ASSERT_TRUE(atAiPane);
    EXPECT_GT(*atAiPane, bar->width() / 2.0);
    saveScreen(shell.get(), QStringLiteral("shell_narrow_strip_at_the_ai_pane"));
}

namespace
{

NuvraChatChat chatNamed(const QString &name, int minutesAgo)
{
    NuvraChatChat chat;
    chat.id = chat.jid = name.toLower() + QStringLiteral("@s.whatsapp.net");
    chat.name = chat.displayName = name;
    chat.lastMessageAt = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    return chat;
}

ChatNavState chatsState(const QList<NuvraChatChat> &chats, std::optional<QString> selected = std::nullopt)
{
    ChatNavState state;
    state.authResolved = true;
    state.isConnected = true;
    state.chats = std::make_shared<const QList<NuvraChatChat>>(chats);
    state.selectedChatId = std::move(selected);
    return state;
}

QStringList shownOrder(const ChatNav &nav)
{
    QStringList titles;
    for (const FoldedChatItem &item : nav.view().items)
        titles << item.title;
    return titles;
}

} // namespace

// New messages re-sort the chats; under the pointer the column holds still,
// so a click opens the chat the user aimed at, and the new order comes when
// the pointer leaves. A click on the open chat closes it, as always.
TEST(ChatNavOrder, HoldsStillUnderThePointerAndFollowsWhenItLeaves)
{
    useTestTheme();
    QList<std::optional<QString>> selected;
    QWidget window;
    window.resize(320, 600);
    auto *nav = new ChatNav(ChatNavActions{.selectChat =
                                               [&](const std::optional<NuvraChatChat> &chat, const QStringList &) {
                                                   selected.append(chat ? std::optional(chat->id) : std::nullopt);
                                               }},
                            &window);
    nav->setGeometry(0, 0, 106, 600);
    const NuvraChatChat ada = chatNamed(QStringLiteral("Ada"), 1);
    const NuvraChatChat bruno = chatNamed(QStringLiteral("Bruno"), 2);
    const NuvraChatChat chiara = chatNamed(QStringLiteral("Chiara"), 3);
    nav->setState(chatsState({ada, bruno, chiara}));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow *handle = window.windowHandle();
    ASSERT_TRUE(waitUntil([&] { return nav->rowForTitle(QStringLiteral("Bruno")) != nullptr; }));

    // The pointer rests on Bruno; Chiara writes.
    const auto centreOf = [&](const QString &title) {
        ChatNavRowWidget *entry = nav->rowForTitle(title);
        return entry ? entry->mapTo(&window, entry->entryRect().center().toPoint()) : QPoint();
    };
    const QPoint onBruno = centreOf(QStringLiteral("Bruno"));
    QTest::mouseMove(handle, onBruno);
    ASSERT_TRUE(waitUntil([&] { return nav->holdsOrder(); }));
    const NuvraChatChat chiaraWrote = chatNamed(QStringLiteral("Chiara"), 0);
    nav->setState(chatsState({chiaraWrote, ada, bruno}));
    EXPECT_EQ(shownOrder(*nav), (QStringList{"Ada", "Bruno", "Chiara"}));
    EXPECT_EQ(centreOf(QStringLiteral("Bruno")), onBruno);
    // What the new state queued (layout passes, repaints) could still move
    // the row: those events come before one queued after them.
    bool queuedAfter = false;
    QTimer::singleShot(0, nav, [&queuedAfter] { queuedAfter = true; });
    ASSERT_TRUE(waitUntil([&] { return queuedAfter; }));
    EXPECT_EQ(centreOf(QStringLiteral("Bruno")), onBruno);
    saveScreen(&window, QStringLiteral("shell_chat_list_held_under_pointer"));

    // The click opens Bruno, the chat under the pointer.
    QTest::mouseClick(handle, Qt::LeftButton, {}, onBruno);
    ASSERT_EQ(selected, (QList<std::optional<QString>>{bruno.id}));
    nav->setState(chatsState({chiaraWrote, ada, bruno}, bruno.id));
    // Clicking the open chat closes it.
    QTest::mouseClick(handle, Qt::LeftButton, {}, centreOf(QStringLiteral("Bruno")));
    ASSERT_EQ(selected.size(), 2);
    EXPECT_EQ(selected.last(), std::nullopt);

    // Off the column the new order applies.
    QTest::mouseMove(handle, QPoint(250, 300));
    ASSERT_TRUE(waitUntil([&] { return !nav->holdsOrder(); }));
    EXPECT_EQ(shownOrder(*nav), (QStringList{"Chiara", "Ada", "Bruno"}));
    saveScreen(&window, QStringLiteral("shell_chat_list_after_pointer_left"));

    // Under the pointer, a chat search shows its own matches at once.
    QTest::mouseMove(handle, centreOf(QStringLiteral("Ada")));
    ASSERT_TRUE(waitUntil([&] { return nav->holdsOrder(); }));
    const NuvraChatChat brunoWrote = chatNamed(QStringLiteral("Bruno"), 0);
    ChatNavState search = chatsState({brunoWrote, chatNamed(QStringLiteral("Chiara"), 1), ada});
    search.chatSearchQuery = QStringLiteral("r");
    nav->setState(search);
    EXPECT_EQ(shownOrder(*nav), (QStringList{"Bruno", "Chiara"}));
}

// The window, the tray and the desktop entry show the round mark of the AI
// session sheet's header, drawn at each size.
TEST(AppIcon, IsTheRoundMarkTheAiSessionHeaderShows)
{
    useTestTheme();
    for (const int size : {16, 48, 256}) {
        BrandMark mark(size, true);
        QImage shown(size, size, QImage::Format_ARGB32_Premultiplied);
        shown.fill(Qt::transparent);
        mark.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(shown, nuvraChatAppIconImage(size)) << size;
        EXPECT_EQ(nuvraChatAppIcon().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  nuvraChatAppIconImage(size))
            << size;
    }
}

} // namespace test_shell_reading
